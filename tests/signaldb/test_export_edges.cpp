// Signal database -> MDF export at the edges of what a file can say: forced
// rates over infinite and missing times, starts that a header cannot hold,
// and the size limit of version 3 files, checked before anything is written.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "ExportTestUtil.h"
#include "SignalDbFixture.h"
#include "TimeZone.h"
#include "interface/MDF2DB.h"
#include "signaldb/DbExport.h"

namespace fs = std::filesystem;
using namespace tlbtest;

namespace {

const double kInf = HUGE_VAL;

using ExportEdges = ExportFolder;

// ---- Forced rate over infinite and missing times ---------------------------------

// The span is that of the finite times. A row at +inf is never reached by a
// sample; one at -inf stands before every sample, so its values hold until
// the message's first finite row; a NULL time (what a NaN is stored as) is
// no time at all. Every export runs in a child whose processor time is
// bounded: counting samples one by one up to 2^32 fails the test rather
// than hang it.
TEST_F(ExportEdges, ForcedRateSamplesTheFiniteSpanOfInfiniteAndMissingTimes) {
  constexpr double T = 1000.0;
  struct Case {
    const char* what;
    std::vector<std::vector<double>> a, b;  // rows of message A (signal VA), of B (VB) if any
    std::vector<double> va, vb;             // at the samples T, T + 0.5, T + 1, T + 1.5
    // Those a gap of 0.6 s keeps: each sample skips on to the one before
    // the next row.
    std::vector<size_t> gapSamples;
  } cases[] = {
      {"+inf last", {{T, 1}, {T + 1, 2}, {T + 2, 3}, {kInf, 4}}, {}, {1, 1, 2, 2}, {}, {0, 2}},
      {"+inf first", {{kInf, 4}, {T, 1}, {T + 1, 2}, {T + 2, 3}}, {}, {1, 1, 2, 2}, {}, {0, 2}},
      {"-inf first, held until the next row",
       {{-kInf, 7}, {T + 1, 8}, {T + 2, 9}},
       {{T, 1}, {T + 1, 2}, {T + 2, 3}},
       {7, 7, 8, 8},
       {1, 1, 2, 2},
       {0, 2}},
      {"NULL time between rows", {{T, 1}, {kNull, 5}, {T + 1, 2}, {T + 2, 3}}, {}, {1, 1, 2, 2}, {}, {0, 2}},
      {"NULL time last", {{T, 1}, {T + 1, 2}, {T + 2, 3}, {kNull, 4}}, {}, {1, 1, 2, 2}, {}, {0, 2}},
      {"every kind at once",
       {{-kInf, 0}, {T, 1}, {kNull, 5}, {T + 1, 2}, {T + 2, 3}, {kInf, 4}},
       {{T + 0.5, 6}, {kInf, 7}},
       {1, 1, 2, 2},
       {6, 6, 6, 6},
       {0, 1, 2}},
  };
  enum Mode { kEntryPoint, kStreamed, kLookup };
  for (const Case& c : cases) {
    FxDatabase layout;
    layout.messages = {Msg("A", "N", {Sig("VA")}, c.a)};
    if (!c.b.empty()) layout.messages.push_back(Msg("B", "N", {Sig("VB")}, c.b));
    for (const char* settings : {"", "ForceRateGap=0.6\n"}) {
      for (Mode mode : {kEntryPoint, kStreamed, kLookup}) {
        const std::string what = std::string(c.what) + (*settings ? ", gap" : "") +
                                 (mode == kEntryPoint ? ", entry point" : mode == kStreamed ? ", streamed" : ", lookup");
        WriteSignalDb(db, layout);  // afresh: the entry point adds the time index
        WriteSettings(settings);
        const std::string out = dir.File("out.dat");
        const ChildOutcome run = RunWithCpuLimit(20, [&] {
          if (mode == kEntryPoint) return ExportToMdfForceRate(db.c_str(), out.c_str(), 0.5);
          ExportOptions options;
          options.forceRateByLookup = mode == kLookup;
          return ExportWith(db, out, 500, options);
        });
        EXPECT_TRUE(run.exited) << what << ": the export did not end";
        EXPECT_EQ(run.result, 1) << what << ": " << run.printed;
        if (run.result != 1) continue;
        const ReadMdf mdf = ReadExport(out);
        ASSERT_EQ(mdf.groups.size(), 1u) << what;
        const ReadGroup& g = mdf.groups[0];
        const std::vector<size_t> samples = *settings ? c.gapSamples : std::vector<size_t>{0, 1, 2, 3};
        ASSERT_EQ(g.times.size(), samples.size()) << what;
        for (size_t r = 0; r < samples.size(); ++r) {
          const size_t s = samples[r];
          EXPECT_NEAR(mdf.start + g.times[r], T + 0.5 * s, 1e-6) << what << " record " << r;
          EXPECT_EQ(g.channels[0].values[r], c.va[s]) << what << " VA record " << r;
          if (!c.b.empty()) {
            EXPECT_EQ(g.channels[1].values[r], c.vb[s]) << what << " VB record " << r;
          }
        }
      }
    }
  }
}

// Without a finite time there is no span to sample: the rows are exported
// as they are, as for a single time.
TEST_F(ExportEdges, ForcedRateWithoutAFiniteTimeExportsTheRows) {
  FxDatabase layout;
  layout.messages = {Msg("A", "N", {Sig("VA")}, {{-kInf, 1}, {kNull, 2}, {kInf, 3}})};
  for (const char* settings : {"", "ForceRateGap=0.6\n"}) {
    WriteSignalDb(db, layout);
    WriteSettings(settings);
    const ChildOutcome run =
        RunWithCpuLimit(20, [&] { return ExportToMdfForceRate(db.c_str(), dir.File("out.dat").c_str(), 0.5); });
    ASSERT_TRUE(run.exited) << settings << ": the export did not end";
    ASSERT_EQ(run.result, 1) << settings << run.printed;
    const ReadMdf mdf = ReadExport(dir.File("out.dat"));
    ASSERT_EQ(mdf.groups.size(), 1u);
    EXPECT_EQ(mdf.groups[0].channels[0].values, (std::vector<double>{1, 2, 3})) << settings;
    ASSERT_EQ(mdf.groups[0].times.size(), 3u);
    EXPECT_EQ(mdf.start + mdf.groups[0].times[0], -kInf) << settings;
    EXPECT_EQ(mdf.start + mdf.groups[0].times[2], kInf) << settings;
  }
}

// ---- Starts the headers can and cannot hold -----------------------------------

// Seconds since 2007-01-01 of a UTC date and time.
double DbSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  tm t = tzfix::Tm(year, month, day, hour, minute, second);
  return static_cast<double>(timegm(&t)) - 1167609600.0;
}

// Header start + master value = TIME_VAL for every start the header holds;
// any other start is refused with a line before anything is written, never
// moved. A version 3 header without a stamp gives its start as date and time
// texts, read in the reading machine's time zone: the test reads in UTC.
TEST_F(ExportEdges, HeaderStartPlusRecordTimeIsTheRowTimeOrTheStartIsRefused) {
  tzfix::ScopedTimeZone utc("UTC0");
  struct Case {
    const char* what;
    double start;
    bool v3, v4;  // written by each version
  } cases[] = {
      {"1960-01-01", DbSeconds(1960, 1, 1), true, false},
      {"1969-12-30", DbSeconds(1969, 12, 30), true, false},
      {"half a second before 1970", DbSeconds(1970, 1, 1) - 0.5, true, false},
      {"1970-01-01 00:00:00", DbSeconds(1970, 1, 1), true, true},
      {"ordinary", kFixtureStart + 0.75, true, true},
      {"2554-07-21 23:34:33, the last second of MDF 4", DbSeconds(2554, 7, 21, 23, 34, 33), true, true},
      {"2554-07-21 23:34:34", DbSeconds(2554, 7, 21, 23, 34, 34), true, false},
      {"1601-01-01", DbSeconds(1601, 1, 1), true, false},
      {"1600-12-31 23:59:59", DbSeconds(1600, 12, 31, 23, 59, 59), false, false},
      {"9999-12-31 23:59:59", DbSeconds(9999, 12, 31, 23, 59, 59), true, false},
      {"10000-01-01", DbSeconds(10000, 1, 1), false, false},
  };
  for (const Case& c : cases) {
    const std::vector<double> rows = {c.start, c.start + 0.25, c.start + 1.5};
    FxDatabase layout;
    layout.messages = {Msg("M", "N", {Sig("V")}, {{rows[0], 1}, {rows[1], 2}, {rows[2], 3}})};
    WriteSignalDb(db, layout);
    for (const char* name : {"out.dat", "out.mf4"}) {
      const bool holds = std::string(name) == "out.dat" ? c.v3 : c.v4;
      for (double rate : {-1.0, 0.25}) {
        const std::string what = std::string(c.what) + ", " + name + (rate > 0 ? ", forced rate" : "");
        const std::string out = dir.File(name);
        int result = -1;
        const std::string printed = Printed([&] {
          result = rate > 0 ? ExportToMdfForceRate(db.c_str(), out.c_str(), rate) : ExportToMdf(db.c_str(), out.c_str());
        });
        if (!holds) {
          EXPECT_EQ(result, 0) << what;
          EXPECT_EQ(printed.rfind("MDF export refused: a start ", 0), 0u) << what << ": " << printed;
          EXPECT_NE(printed.find(out), std::string::npos) << what << ": " << printed;
          EXPECT_FALSE(Exists(out)) << what;
          EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"in.db"})) << what;
          continue;
        }
        ASSERT_EQ(result, 1) << what << ": " << printed;
        const ReadMdf mdf = ReadExport(out);
        ASSERT_TRUE(mdf.ok) << what;
        ASSERT_EQ(mdf.groups.size(), 1u) << what;
        const std::vector<double>& times = mdf.groups[0].times;
        const std::vector<double> expected =
            rate > 0 ? std::vector<double>{rows[0], rows[0] + 0.25, rows[0] + 0.5, rows[0] + 0.75, rows[0] + 1.0,
                                           rows[0] + 1.25}
                     : rows;
        ASSERT_EQ(times.size(), expected.size()) << what;
        // A start cut to the second, so the master values stay within a second.
        EXPECT_GE(mdf.start, std::floor(c.start) - 1e-3) << what;
        EXPECT_LE(mdf.start, c.start) << what;
        for (size_t r = 0; r < times.size(); ++r) {
          // Late starts leave doubles a few ulps of room.
          const double tolerance = 1e-6 + std::fabs(expected[r]) * 1e-15;
          EXPECT_NEAR(mdf.start + times[r], expected[r], tolerance) << what << " record " << r;
        }
        std::remove(out.c_str());
      }
    }
  }
}

// ---- The version 3 size limit ---------------------------------------------------

// The offset of the last data group's records: the farthest a link of the
// file points.
uint64_t LastDataOffset(const std::string& bytes) {
  auto u32 = [&](uint64_t at) {
    uint64_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + static_cast<uint64_t>(i)));
    return v;
  };
  uint64_t dg = u32(64 + 4);
  uint64_t data = 0;
  for (int guard = 0; dg != 0 && guard < 1000; ++guard) {
    data = u32(dg + 16);
    dg = u32(dg + 4);
  }
  return data;
}

// Names over 31 bytes (a text block each), units, factors, state texts and a
// group name: every block a channel can bring.
FxDatabase BlockRichDatabase() {
  FxSignal speed = Sig("Speed", false, 0.5, -10.0);
  speed.units = "km/h";
  speed.daqRate = "10ms";
  speed.bitLength = 16;
  FxSignal gear = Sig("Gear selected by the driver, as the gearbox reports it", false);
  gear.signalType = "State Encoded";
  gear.bitLength = 8;
  gear.states = {{0.0, "N"}, {1.0, "D"}, {2.0, "A state text longer than thirty-one bytes"}};
  FxSignal temp = Sig("Temp");
  temp.signalType = "Double";
  temp.units = "degC";
  FxSignal door = Sig("Door", false);
  door.signalType = "State Encoded";
  door.states = {{0.0, "Closed"}, {1.0, "Open"}};
  FxSignal lat = Sig("Latitude of the vehicle in degrees north");
  FxDatabase layout;
  layout.messages = {Msg("Engine", "CAN1", {speed, gear, temp},
                         {{kFixtureStart, 100, 0, -40.5}, {kFixtureStart + 0.5, 7, 1, 21.75},
                          {kFixtureStart + 1.0, -7, 2, 22.0}}),
                     Msg("Body", "", {door, lat}, {{kFixtureStart + 0.25, 1, 48.125}, {kFixtureStart + 2.0, 0, 48.5}})};
  return layout;
}

// The plan knows the file's size before its first byte: the refusal comes
// exactly where the last group's records would start past the farthest
// offset a link may hold (a limit lowered here, 4 GiB for real), names the
// size the file would have had, and leaves nothing behind.
TEST_F(ExportEdges, Version3SizeIsPlannedExactlyAndRefusedBeforeWriting) {
  WriteSignalDb(db, BlockRichDatabase());
  // A group name holding a NUL byte ("10", NUL, "ms"): the writer takes the
  // name as a C string, and the plan must count what it writes.
  Alter(db, "UPDATE Channels SET DAQRate = CAST(X'3130006D73' AS TEXT) WHERE Name = 'Speed'");
  struct Shape {
    const char* what;
    const char* settings;
    int rateMs;
  } shapes[] = {
      {"grouped", "", -1},
      {"grouped without state texts", "WriteStateText=0\n", -1},
      {"per channel", "GroupMessages=0\n", -1},
      {"forced rate", "", 250},
      {"forced rate with a gap", "ForceRateGap=0.6\n", 250},
  };
  for (const Shape& s : shapes) {
    WriteSettings(s.settings);
    const std::string out = dir.File("out.dat");
    ASSERT_EQ(ExportWith(db, out, s.rateMs, ExportOptions{}), 1) << s.what;
    const std::string written = FileBytes(out);
    const uint64_t lastData = LastDataOffset(written);
    ASSERT_GT(lastData, 272u) << s.what;
    std::remove(out.c_str());

    ExportOptions reach;
    reach.mdf3MaxLink = lastData;
    ASSERT_EQ(ExportWith(db, out, s.rateMs, reach), 1) << s.what << ": the links reach exactly that far";
    EXPECT_EQ(FileBytes(out), written) << s.what;
    std::remove(out.c_str());

    ExportOptions shortOf;
    shortOf.mdf3MaxLink = lastData - 1;
    int result = -1;
    const std::string printed = Printed([&] { result = ExportWith(db, out, s.rateMs, shortOf); });
    EXPECT_EQ(result, 0) << s.what;
    EXPECT_EQ(printed, "MDF export refused: a file of " + std::to_string(written.size()) +
                           " bytes, whose last data group starts past offset " + std::to_string(lastData - 1) +
                           ", the farthest its links reach; an \".mf4\" output has no such limit: " + out + "\n")
        << s.what;
    EXPECT_EQ(printed.find("MDF 3 writer"), std::string::npos) << s.what << ": refused before the writer saw it";
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"in.db", "tlbexport.cfg"})) << s.what;
  }
  // Version 4 links are 64 bits wide: the same limit does not apply.
  ExportOptions tiny;
  tiny.mdf3MaxLink = 300;
  EXPECT_EQ(ExportWith(db, dir.File("out.mf4"), -1, tiny), 1);
}

}  // namespace
