/*
 * Maps a loaded signal to the form it is written in and to its MDF channel description. Describe
 * takes bits, data type and scaling from FormOf, so the description matches the bytes written.
 */
#include "signaldb/ExportDescriptions.h"

#include "foundation/LibUtils.h"

namespace dbexport {

bool WritesScaled(const CArbitration::SignalList& s) {
  return !s.IsPhysical() && (s.IsStateEncodedHybrid() || s.IsMultiplexed());
}

WrittenForm FormOf(const CArbitration::SignalList& s) {
  // Physical values and scaled states are written as plain doubles.
  if (s.IsPhysical() || WritesScaled(s)) return {64, 4, 1.0, 0.0};
  // A signal with GetIntSize 16 keeps 16 bits, its DataType and its scaling; with size 0 and
  // DataType 3 it becomes a 32-bit float.
  if (s.GetIntSize() != 0) return {s.GetIntSize(), s.DataType, s.Slope, s.Offset};
  if (s.DataType == 3) return {32, 3, s.Slope, s.Offset};
  return {64, 4, s.Slope, s.Offset};
}

std::string MessageComment(const CArbitration& arb) {
  std::string comment = Utf8FromWide(arb.Signals()[0].Name);
  if (!arb.Network.empty()) comment += " | " + Utf8FromWide(arb.Network);
  return comment;
}

MdfChannelInfo Describe(const CArbitration::SignalList& s, const std::string& comment, bool stateTexts,
                        uint32_t startByte) {
  MdfChannelInfo info;
  info.name = Utf8FromWide(s.Name);
  info.unit = Utf8FromWide(s.Units);
  info.comment = comment;
  if (stateTexts && s.HasText()) {
    const bool scaled = WritesScaled(s);
    // Where values are written scaled, states are keyed through GetScaledValue, so the texts match
    // the values written; two states that land on one key keep the later text.
    for (const auto& [value, text] : s.states) info.valueTexts[scaled ? s.GetScaledValue(value) : value] = Utf8FromWide(text);
  }
  // Only the low byte of Decimals is kept.
  info.decimals = static_cast<uint8_t>(s.Decimals & 0xFF);
  info.minimum = s.GetMinValue();
  info.maximum = s.GetMaxValue();
  info.channelType = 0;
  info.startByte = startByte;
  const WrittenForm form = FormOf(s);
  info.bitCount = static_cast<uint16_t>(form.bits);
  info.dataType = static_cast<uint16_t>(form.dataType);
  info.factor = form.factor;
  info.offset = form.offset;
  return info;
}

MdfChannelInfo TimeChannel(const std::string& comment) {
  MdfChannelInfo info;
  info.SetTimeField(64);
  info.comment = comment;
  return info;
}

}  // namespace dbexport
