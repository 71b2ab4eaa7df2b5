// Writes the fixture files of the Python tests with the shared C++ fixture
// writers, so that no test language re-implements MDF or database writing,
// and lists the channels of an MDF file the way the reader walks them.
//
//   tlb_fixture_tool seqdb <path>         the sequential-reading database
//   tlb_fixture_tool mdf <3|4> <path>     the validation MDF file
//   tlb_fixture_tool demo <path>          the main job's demo MDF 4 file
//   tlb_fixture_tool virtual <path>       an MDF 4 file whose master is virtual
//   tlb_fixture_tool texts <3|4> <path>   the MDF file of non-ASCII texts
//       (mdffix::TextsFile: names, units, comments and state texts in
//       Latin-1 or UTF-8 bytes in version 3, UTF-8 in version 4)
//   tlb_fixture_tool channels <mdf path>  one line per channel of the walk:
//       hex(name) TAB hex(comment) TAB group number TAB 1 for a time channel
//     (hex, because names in real files need not be UTF-8 or free of tabs)
//   tlb_fixture_tool write <db path> <sql>  runs the SQL as another program
//       writing the database would, without waiting for any lock; the exit
//       status is SQLite's primary result code (0 committed, 5 busy)
//
// The contents are described beside each writer; the Python tests state
// their expectations against these descriptions.

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"

namespace {

using tlbtest::kNull;

constexpr double kStart = 400000000.0;  // about 12.7 years after 2007-01-01

// Four messages, S = 400000000.0:
//   EngineData on "HS CAN": EngineSpeed (double), Throttle (integer, stored
//     raw, read as 0.5 * raw + 1)
//       S: 800, 10   S+10: 1500, NULL   S+20: 1500, 14   S+25: 1500, 14
//       S+30: 1600, 14
//   ABS_1 on "HS CAN": VehSpeed (double)      S: 0.0   S+15: 42.5
//   Body on "LS CAN": DoorOpen (integer)      S+5: 1
//   Idle on "LS CAN": IdleRequest, VehSpeed (both double), no rows: a
//     message that was never recorded, and a second home for VehSpeed
void WriteSeqDb(const std::string& path) {
  using tlbtest::Msg;
  using tlbtest::Sig;
  const double s = kStart;
  tlbtest::FxDatabase layout;
  layout.messages = {
      Msg("EngineData", "HS CAN", {Sig("EngineSpeed", true), Sig("Throttle", false, 0.5, 1.0)},
          {{s, 800, 10}, {s + 10, 1500, kNull}, {s + 20, 1500, 14}, {s + 25, 1500, 14}, {s + 30, 1600, 14}}),
      Msg("ABS_1", "HS CAN", {Sig("VehSpeed", true)}, {{s, 0.0}, {s + 15, 42.5}}),
      Msg("Body", "LS CAN", {Sig("DoorOpen", false)}, {{s + 5, 1}}),
      Msg("Idle", "LS CAN", {Sig("IdleRequest", true), Sig("VehSpeed", true)}, {}),
  };
  tlbtest::WriteSignalDb(path, layout);
}

mdffix::Channel TimeChannel(int version) {
  mdffix::Channel time;
  time.name = "time";
  time.isTime = true;
  time.dataType = version == 3 ? 3 : 4;
  time.bitCount = 64;
  return time;
}

mdffix::Channel ValueChannel(int version, const char* name, const char* comment, uint32_t byteOffset) {
  mdffix::Channel c;
  c.name = name;
  c.comment = comment;
  c.dataType = version == 3 ? 3 : 4;
  c.bitCount = 64;
  c.byteOffset = byteOffset;
  return c;
}

// One data group per channel group, three records each (t = 0, 0.1, 0.2),
// every value a double:
//   group 1: VehSpeed "ABS_1 | HS CAN", EngineSpeed "EngineData | HS CAN"
//   group 2: Temp without comment (message Group0002, no network)
//   group 3: VehSpeed "ABS_2 | LS CAN" (the same name in another message)
void WriteValidationMdf(int version, const std::string& path) {
  struct GroupDesc {
    std::vector<mdffix::Channel> values;
  };
  const std::vector<GroupDesc> groups = {
      {{ValueChannel(version, "VehSpeed", "ABS_1 | HS CAN", 8),
        ValueChannel(version, "EngineSpeed", "EngineData | HS CAN", 16)}},
      {{ValueChannel(version, "Temp", "", 8)}},
      {{ValueChannel(version, "VehSpeed", "ABS_2 | LS CAN", 8)}},
  };
  mdffix::File file;
  file.version = version;
  for (const GroupDesc& desc : groups) {
    mdffix::ChannelGroup cg;
    cg.channels.push_back(TimeChannel(version));
    cg.channels.insert(cg.channels.end(), desc.values.begin(), desc.values.end());
    cg.recordSize = static_cast<uint32_t>(8 * cg.channels.size());
    cg.recordCount = 3;
    mdffix::DataGroup dg;
    for (uint64_t r = 0; r < cg.recordCount; ++r) {
      std::vector<uint8_t> record(cg.recordSize, 0);
      mdffix::PutF64(record, 0, 0.1 * static_cast<double>(r));
      for (size_t c = 1; c < cg.channels.size(); ++c) {
        mdffix::PutF64(record, 8 * c, 10.0 * static_cast<double>(c) + static_cast<double>(r));
      }
      dg.data.insert(dg.data.end(), record.begin(), record.end());
    }
    dg.groups.push_back(cg);
    file.dataGroups.push_back(dg);
  }
  mdffix::WriteMdf(file, path);
}

// A small measurement for the main job, MDF 4 with two channel groups:
//   "EngineData | HS CAN" at 100 Hz for 20 s: EngineSpeed (double, rpm) and
//     Throttle (uint16 raw, physical 0.5 * raw, %)
//   "Transmission | HS CAN" at 10 Hz: Gear (uint8 with texts P R N D)
void WriteDemoMdf(const std::string& path) {
  mdffix::File file;
  file.version = 4;
  file.startTimeNs = 1700000000ull * 1000000000ull;

  mdffix::ChannelGroup engine;
  engine.channels.push_back(TimeChannel(4));
  mdffix::Channel speed = ValueChannel(4, "EngineSpeed", "EngineData | HS CAN", 8);
  speed.unit = "rpm";
  mdffix::Channel throttle = ValueChannel(4, "Throttle", "EngineData | HS CAN", 16);
  throttle.dataType = 0;
  throttle.bitCount = 16;
  throttle.conversion = mdffix::Cc4Linear(0.0, 0.5, "%");
  // The builder names a message after its group's first channel, the master.
  engine.channels[0].comment = "EngineData | HS CAN";
  engine.channels = {engine.channels[0], speed, throttle};
  engine.recordSize = 18;
  engine.recordCount = 2000;
  mdffix::DataGroup engineData;
  for (uint64_t r = 0; r < engine.recordCount; ++r) {
    const double t = 0.01 * static_cast<double>(r);
    std::vector<uint8_t> record(engine.recordSize, 0);
    mdffix::PutF64(record, 0, t);
    mdffix::PutF64(record, 8, 800.0 + 1200.0 * (0.5 + 0.5 * std::sin(t / 3.0)));
    mdffix::PutBits(record, 16, 0, 16, static_cast<uint64_t>(40 + 60 * (0.5 + 0.5 * std::sin(t / 2.0))));
    engineData.data.insert(engineData.data.end(), record.begin(), record.end());
  }
  engineData.groups.push_back(engine);

  mdffix::ChannelGroup transmission;
  mdffix::Channel gear = ValueChannel(4, "Gear", "Transmission | HS CAN", 8);
  gear.dataType = 0;
  gear.bitCount = 8;
  gear.conversion = mdffix::Cc4ValueToText({{0, "P"}, {1, "R"}, {2, "N"}, {3, "D"}});
  transmission.channels = {TimeChannel(4), gear};
  transmission.channels[0].comment = "Transmission | HS CAN";
  transmission.recordSize = 9;
  transmission.recordCount = 200;
  mdffix::DataGroup transmissionData;
  for (uint64_t r = 0; r < transmission.recordCount; ++r) {
    std::vector<uint8_t> record(transmission.recordSize, 0);
    mdffix::PutF64(record, 0, 0.1 * static_cast<double>(r));
    mdffix::PutBits(record, 8, 0, 8, r < 20 ? 0 : r < 30 ? 2 : 3);
    transmissionData.data.insert(transmissionData.data.end(), record.begin(), record.end());
  }
  transmissionData.groups.push_back(transmission);

  file.dataGroups = {engineData, transmissionData};
  mdffix::WriteMdf(file, path);
}

// One group of five records whose master "t" is virtual: no bits in the
// record, time 0.01 * r + 5 s for record r (a linear conversion of the record
// index). VehSpeed "ABS_1 | HS CAN" (double at byte 0) holds 10 * r; Index is
// a virtual data channel, r itself.
void WriteVirtualMdf(const std::string& path) {
  mdffix::Channel speed = ValueChannel(4, "VehSpeed", "ABS_1 | HS CAN", 0);
  const mdffix::File file = mdffix::File4(
      {mdffix::Group({mdffix::VirtualMaster("t", mdffix::Cc4Linear(5, 0.01)), speed, mdffix::VirtualCh("Index", 6)},
                     8, 5, [](uint64_t r, std::vector<uint8_t>& record) {
                       mdffix::PutF64(record, 0, 10.0 * static_cast<double>(r));
                     })});
  mdffix::WriteMdf(file, path);
}

// One group of four records whose master "t" is virtual with the algebraic
// conversion X*X/100, and Druck_ü (u8 at byte 0, raw 10 * r) with the
// formula "√X": neither formula is evaluated.
void WriteFormulaMdf(const std::string& path) {
  const mdffix::File file = mdffix::File4(
      {mdffix::Group({mdffix::VirtualMaster("t", mdffix::Cc4Formula("X*X/100")),
                      mdffix::WithConversion(mdffix::Ch("Druck_\xc3\xbc", mdffix::kU, 8, 0),
                                             mdffix::Cc4Formula("\xe2\x88\x9aX"))},
                     1, 4,
                     [](uint64_t r, std::vector<uint8_t>& record) { record[0] = static_cast<uint8_t>(10 * r); })});
  mdffix::WriteMdf(file, path);
}

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Numbers channel groups in walk order from 1, as signal validation does.
int ListChannels(const std::string& path) {
  CMDFFileOp mdf;
  if (!mdf.ReadFile(path.c_str())) {
    std::fprintf(stderr, "not readable as MDF: %s\n", path.c_str());
    return 2;
  }
  const void* currentGroup = nullptr;
  int groupNumber = 0;
  for (CCNBlockOp* c = mdf.GetNextChannel(true); c != nullptr; c = mdf.GetNextChannel(false)) {
    if (c->GetChannelGroup() != currentGroup) {
      currentGroup = c->GetChannelGroup();
      ++groupNumber;
    }
    std::printf("%s\t%s\t%d\t%d\t%d\n", Hex(c->GetName()).c_str(), Hex(c->GetComment()).c_str(), groupNumber,
                c->IsTimeChannel() ? 1 : 0, c->HoldsNumber() ? 1 : 0);
  }
  return 0;
}

// A writer with no busy wait: a lock held by anyone else fails it at once.
int WriteAsAnotherProgram(const char* path, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) std::fprintf(stderr, "%s: %s\n", path, sqlite3_errmsg(db));
  sqlite3_close(db);  // a transaction that could not commit is rolled back
  return rc & 0xff;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tlb_fixture_tool seqdb <path>\n"
               "       tlb_fixture_tool mdf <3|4> <path>\n"
               "       tlb_fixture_tool demo <path>\n"
               "       tlb_fixture_tool virtual <path>\n"
               "       tlb_fixture_tool formula <path>\n"
               "       tlb_fixture_tool texts <3|4> <path>\n"
               "       tlb_fixture_tool channels <mdf path>\n"
               "       tlb_fixture_tool write <db path> <sql>\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "seqdb" && argc == 3) {
      WriteSeqDb(argv[2]);
      return 0;
    }
    if (command == "mdf" && argc == 4 && (std::strcmp(argv[2], "3") == 0 || std::strcmp(argv[2], "4") == 0)) {
      WriteValidationMdf(std::atoi(argv[2]), argv[3]);
      return 0;
    }
    if (command == "texts" && argc == 4 && (std::strcmp(argv[2], "3") == 0 || std::strcmp(argv[2], "4") == 0)) {
      mdffix::WriteMdf(mdffix::TextsFile(std::atoi(argv[2])), argv[3]);
      return 0;
    }
    if (command == "demo" && argc == 3) {
      WriteDemoMdf(argv[2]);
      return 0;
    }
    if (command == "virtual" && argc == 3) {
      WriteVirtualMdf(argv[2]);
      return 0;
    }
    if (command == "formula" && argc == 3) {
      WriteFormulaMdf(argv[2]);
      return 0;
    }
    if (command == "channels" && argc == 3) return ListChannels(argv[2]);
    if (command == "write" && argc == 4) return WriteAsAnotherProgram(argv[2], argv[3]);
    return Usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tlb_fixture_tool: %s\n", e.what());
    return 1;
  }
}
