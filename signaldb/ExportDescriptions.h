#pragma once
// How the export describes a signal to an MDF writer: the bits, data type
// and scaling it is written with, its channel description, and the master
// channel. Every shape (a group per message, per channel, or resampled)
// describes a signal through these, so that all of them write it alike.
//
// Pure functions of the loaded catalogue: nothing here reads the database
// or writes a file.
#include <cstdint>
#include <string>

#include "mdf/MDFFile.h"
#include "signaldb/Arbitration.h"

namespace dbexport {

// Bits, data type, factor and offset of a signal as written.
struct WrittenForm {
  int bits;
  int dataType;
  double factor;
  double offset;
};

// Whether its values are written scaled (states keyed by scaled values).
bool WritesScaled(const CArbitration::SignalList& s);
// Physical values and scaled states as plain doubles; else integers at
// their width, DataType 3 as 32-bit floats and anything else as doubles,
// each with the signal's Slope and Offset.
WrittenForm FormOf(const CArbitration::SignalList& s);

// The message name, and " | " and its network where it has one.
std::string MessageComment(const CArbitration& arb);
// The description of a signal at startByte; its state texts when
// stateTexts (keyed by scaled values where WritesScaled).
MdfChannelInfo Describe(const CArbitration::SignalList& s, const std::string& comment, bool stateTexts,
                        uint32_t startByte);
// The master channel: 64-bit seconds at byte 0.
MdfChannelInfo TimeChannel(const std::string& comment);

}  // namespace dbexport
