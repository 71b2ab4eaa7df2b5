#pragma once
// One message of a signal database as the export holds it in memory: the
// Messages row, and one SignalList per Channels row of the message (entry 0
// stands for the message itself). The value caches hold the rows that the
// forced-rate priming reads; everything else the export takes straight from
// its queries.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#ifndef TLB_EXPORT
#define TLB_EXPORT __attribute__((visibility("default")))
#endif

class CArbitration {
 public:
  // Rows of a message buffered per data table by the priming read.
  static constexpr int kCacheSlots = 100;

  // How the stored values of a signal are to be read (Channels.SignalType).
  enum Kind : int32_t {
    kPlain = 0,         // all-channels fallback, no states
    kText = 1,          // "Text"
    kMessage = 2,       // entry 0
    kPhysical = 3,      // any other text ("Double"): physical values stored
    kStateEncoded = 4,  // "State Encoded"
    kRawValue = 8,      // "RawValue"
  };

  class SignalList {
   public:
    SignalList();

    // Sequence set, and mask -1 or sharing a bit with CollectionMask.
    [[nodiscard]] bool IsInCollection(int32_t mask) const {
      return Sequence != 0 && (mask == -1 || (CollectionMask & mask) != 0);
    }
    [[nodiscard]] bool HasText() const { return kind == kText || kind == kStateEncoded; }
    [[nodiscard]] bool IsPhysical() const { return kind == kPhysical; }
    [[nodiscard]] bool IsFloatingPoint() const { return kind == kPhysical || DataType == 3 || DataType == 4; }
    [[nodiscard]] bool IsBigInt() const { return DataType < 3 && BitLength >= 33; }
    // States keyed by raw values while the scaling is not the identity: the
    // export then writes physical values and must key the texts by them.
    [[nodiscard]] bool IsStateEncodedHybrid() const;
    [[nodiscard]] bool IsMultiplexed() const { return MUXValue != -1 && MUXValue != -2; }
    [[nodiscard]] double GetScaledValue(double x) const { return Slope * x + Offset; }
    // 8, 16, 32 or 64 for the integer DataTypes (0 to 2), else 0.
    [[nodiscard]] int GetIntSize() const;
    [[nodiscard]] int GetSignalBytes() const;

    [[nodiscard]] double GetMinValue() const { return m_min; }
    [[nodiscard]] double GetMaxValue() const { return m_max; }
    void SetMinValue(double v) { m_min = v; }
    void SetMaxValue(double v) { m_max = v; }

    [[nodiscard]] const uint64_t* GetDataPtr() const { return m_cache; }
    [[nodiscard]] bool ValueChanged() const { return m_changed; }
    void ResetCache();
    // REQUIRES: 0 <= slot < kCacheSlots.
    void SetExportValue(int slot, double value);
    void SetExportValue(int slot, uint64_t value);
    [[nodiscard]] double GetExportValue(int slot) const;

    int32_t Sequence = 0;
    int32_t CollectionMask = 0;
    std::wstring Name;
    int64_t ID = 0;
    int32_t kind = kPlain;
    int32_t MessageChannel = 0;
    std::map<double, std::wstring> states;
    std::wstring Units, DAQRate, Formula;
    int32_t Decimals = -1;
    double Slope = 1.0;
    double Offset = 0.0;
    uint16_t DataType = 3;
    uint16_t StartByte = 0;
    uint16_t BitLength = 32;
    uint8_t StartBit = 0;
    uint8_t BigEndian = 0;
    int32_t MUXValue = -1;
    // Why the export cannot read the channel (an identifier that names no
    // column), said only if it is exported; empty when it can.
    std::string refusal;

   private:
    void Store(int slot, uint64_t bits);

    double m_min = 0.0;
    double m_max = 0.0;
    bool m_changed = false;
    uint64_t m_cache[kCacheSlots];
  };

  CArbitration() = default;

  void ResetCache();
  // 8 time bytes plus the bytes of every entry from 1 on in the collection.
  [[nodiscard]] uint64_t GetRecordSize(int timeBits, int32_t mask) const;
  // Smallest positive Sequence of the entries from 1 on; 0 without one.
  [[nodiscard]] int32_t GetFirstSequence() const;
  void SetValue(int slot, int entry, double value) { m_signals[entry].SetExportValue(slot, value); }
  void SetValue(int slot, int entry, uint64_t value) { m_signals[entry].SetExportValue(slot, value); }
  // Entry 0's cached time at the cache index; the no-value marker without
  // entries or past the cache.
  [[nodiscard]] double GetTimeStamp() const;
  [[nodiscard]] double GetFirstTimeStamp() const { return m_firstTime; }
  [[nodiscard]] double GetLastTimeStamp() const { return m_lastTime; }
  [[nodiscard]] bool IsTimeValid(double t) const { return t >= m_firstTime; }
  [[nodiscard]] bool IsTimeInRange(double t) const { return t >= m_firstTime && t < m_lastTime; }

  std::vector<SignalList>& Signals() { return m_signals; }
  [[nodiscard]] const std::vector<SignalList>& Signals() const { return m_signals; }
  [[nodiscard]] int32_t MessageId() const { return m_messageId; }
  void SetMessageId(int32_t id) { m_messageId = id; }
  void SetTimeStamps(double first, double last) {
    m_firstTime = first;
    m_lastTime = last;
  }

  // A host may set this to have the priming read also take the raw message
  // bytes (column BLOB); nothing inside the library sets it.
  TLB_EXPORT static bool m_bUseMessageBytes;

  std::wstring ArbId;
  std::wstring Network;
  uint64_t MessageCount = 0;
  std::vector<uint8_t> messageBytes;

 private:
  int16_t m_cacheIndex = 0;
  int32_t m_messageId = 0;
  std::vector<SignalList> m_signals;
  double m_firstTime = 0.0;
  double m_lastTime = 0.0;
};
