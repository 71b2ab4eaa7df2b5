// Every real MDF sample file that the reader can read is converted into a
// signal database and read back through the sequential reader's C functions
// (OpenDataFile, GetNextRecord) with a generated channel script: record counts
// per message, and every record's time and values of a few channels per
// message against the MDF reader's own values. Each file's channel statistics
// are written too and must describe the same groups.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "SignalDbFixture.h"
#include "TestData.h"
#include "TimeZone.h"
#include "foundation/jsonxx.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"
#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/HDBlockOp.h"
#include "mdf/IDBlockOp.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/SignalDbSchema.h"

namespace fs = std::filesystem;
using namespace tlbtest;

namespace {

// Channels read back per message.
constexpr size_t kChannelsPerMessage = 4;

// A channel group as the builder should see it.
struct ExpectedGroup {
  CCGBlockOp* group;
  CCNBlockOp* master;
  std::vector<CCNBlockOp*> data;  // non-master channels holding numbers, in chain order
  std::vector<std::string> noNumber;  // names of the non-master channels holding none
  int ordinal;                    // among the file's groups that have channels
};

// The line naming the channels of a group that hold no number, or nothing.
std::string NoNumberLine(const ExpectedGroup& g) {
  if (g.noNumber.empty()) return "";
  std::string line = "Channel group " + std::to_string(g.ordinal) + ": channels left out, their values are not numbers: ";
  for (size_t i = 0; i < g.noNumber.size(); ++i) line += (i ? ", " : "") + g.noNumber[i];
  return line + "\n";
}

// The groups of the file that have channels, in file order.
std::vector<ExpectedGroup> GroupsOf(CMDFFileOp& mdf) {
  std::vector<ExpectedGroup> groups;
  int ordinal = 0;
  for (CDGBlockOp* dg = mdf.GetIDBlock()->GetHeader()->GetFirstDG(); dg != nullptr; dg = dg->GetNexDG()) {
    for (CCGBlockOp* cg = dg->GetFirstCG(); cg != nullptr; cg = cg->GetNextCG()) {
      if (cg->GetFirstCN() == nullptr) continue;
      ExpectedGroup g{cg, nullptr, {}, {}, ++ordinal};
      for (CCNBlockOp* c = cg->GetFirstCN(); c != nullptr; c = c->GetNextCN()) {
        if (c->IsTimeChannel()) {
          if (g.master == nullptr) g.master = c;
        } else if (c->HoldsNumber()) {
          g.data.push_back(c);
        } else {
          g.noNumber.push_back(c->GetName());
        }
      }
      groups.push_back(std::move(g));
    }
  }
  return groups;
}

// The sample files with text formulas that their channels' values can reach
// (formulas are not evaluated), with the line that each conversion and each
// statistics call prints for them, by group ordinal.
struct FormulaLine {
  const char* file;
  int ordinal;
  const char* line;
};
const FormulaLine kFormulaLines[] = {
    {"asam-examples/conversion/text_conversion/Vector_AlgebraicConversionQuadratic.mf4", 1,
     "Channel group 1: channel Data channel has a formula (\"X * X + 1\") that is not evaluated; its raw values are "
     "stored\n"},
    {"asam-examples/conversion/text_conversion/Vector_AlgebraicConversionRational.mf4", 1,
     "Channel group 1: channel Data channel has a formula (\"1 / X\") that is not evaluated; its raw values are "
     "stored\n"},
    {"asam-examples/conversion/text_conversion/Vector_AlgebraicConversionSinus.mf4", 1,
     "Channel group 1: channel Data channel has a formula (\"sin(X)\") that is not evaluated; its raw values are "
     "stored\n"},
    {"asam-examples/conversion/text_conversion/dSPACE_AlgebraicConversion.mf4", 1,
     "Channel group 1: channel Signal_AlgebraicConversion has a formula (\"3*X*(X+42)\") that is not evaluated; its "
     "raw values are stored\n"},
    {"asam-examples/conversion/partial_conversion/Vector_PartialConversionLinearIdentityAlgebraic.mf4", 1,
     "Channel group 1: the text table of channel Data channel holds a formula (\"X - X * X\") that is not "
     "evaluated; the raw values that reach it are stored\n"},
    {"asam-examples/conversion/partial_conversion/Vector_StatusStringTableConversionAlgebraic.mf4", 1,
     "Channel group 1: the text table of channel Data channel holds a formula (\"10/(X-10)\") that is not "
     "evaluated; the raw values that reach it are stored\n"},
};

// The formula lines of a group of the sample file at path; counts the
// table's entries used.
std::string FormulaLines(const std::string& path, int ordinal, size_t& used) {
  std::string lines;
  for (const FormulaLine& f : kFormulaLines) {
    if (path == TestDataDir() + "/" + f.file && f.ordinal == ordinal) {
      lines += f.line;
      ++used;
    }
  }
  return lines;
}

const char* At(const CCNBlockOp& c, const std::vector<char>& record) {
  return record.data() + c.GetByteOffset() + c.GetStartBit() / 8;
}

// The value the sequential reader must show for a channel: its physical
// value (a state code for a text conversion); NaN (stored as NULL) shows as
// the no-value marker.
double Shown(const CCNBlockOp& c, const std::vector<char>& record) {
  const double v = c.getValue(At(c, record));
  return std::isnan(v) ? kNoValue : v;
}

// Glob patterns match these characters specially; escape them.
std::string Literal(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

struct Picked {
  CCNBlockOp* channel;
};

// Reads one message back: opens it with a script of the picked channels and
// steps through every record, comparing time stamps and values.
void ReadBack(const std::string& db, const ExpectedGroup& g, const std::string& message, const std::string& network,
              const std::vector<Picked>& picked, double start) {
  std::string script = "{\"Channels\": [";
  for (size_t i = 0; i < picked.size(); ++i) {
    script += std::string(i ? ", " : "") + "{\"name\": " + jsonxx::escape_string(picked[i].channel->GetName(), true) +
              ", \"message_name\": " + jsonxx::escape_string(Literal(message), true) +
              ", \"network_name\": " + jsonxx::escape_string(Literal(network), true) + "}";
  }
  script += "]}";

  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0, stampCount = 0;
  const double opened = OpenDataFile(db.c_str(), script.c_str(), &values, &count, &stamps, &stampCount);
  ASSERT_TRUE(values != nullptr && FindDataFile(values) != nullptr) << "script " << script << " answered " << opened;
  ASSERT_EQ(count, static_cast<int>(picked.size()));

  std::vector<char> record(std::max<size_t>(g.group->GetDataRecordSize(), 1));
  const uint64_t n = g.group->GetRecordCount();
  // Equal time stamps are stepped over together; compare record by record
  // only where time strictly rises.
  bool rising = true;
  double previous = -kNoValue;
  for (uint64_t r = 0; r < n && rising; ++r) {
    ASSERT_TRUE(g.group->ReadRecord(record.data(), r));
    const double t = g.master->getValue(At(*g.master, record));
    rising = t > previous;
    previous = t;
  }
  if (rising && n > 0) {
    uint64_t mismatches = 0;
    for (uint64_t r = 0; r < n; ++r) {
      if (r > 0) {
        const double t = GetNextRecord(values, count);
        ASSERT_NE(t, kNoValue) << "data ended after " << r << " of " << n << " records";
      }
      ASSERT_TRUE(g.group->ReadRecord(record.data(), r));
      const double time = start + g.master->getValue(At(*g.master, record));
      for (size_t i = 0; i < picked.size(); ++i) {
        const double want = Shown(*picked[i].channel, record);
        if (stamps[i] != time || values[i] != want) {
          if (++mismatches <= 3) {
            ADD_FAILURE() << picked[i].channel->GetName() << " record " << r << ": time " << stamps[i] << " vs "
                          << time << ", value " << values[i] << " vs " << want;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(GetNextRecord(values, count), kNoValue);
  }
  EXPECT_EQ(CloseDataFile(values, count), 1);
}

TEST(ConvertRealFiles, EveryReadableFileConvertsAndReadsBack) {
  TLB_REQUIRE_TESTDATA();
  const std::vector<std::string> files = SampleMdfFiles();
  ASSERT_GE(files.size(), 60u);
  TempDir dir;
  size_t filesRead = 0, messagesRead = 0, listsOpened = 0, formulaLines = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    CMDFFileOp mdf;
    if (!mdf.ReadFile(path.c_str())) continue;  // not readable: nothing to convert
    const std::vector<ExpectedGroup> groups = GroupsOf(mdf);
    std::string lines, listLines;
    size_t listed = 0;
    std::vector<const ExpectedGroup*> messages;
    for (const ExpectedGroup& g : groups) {
      if (g.master == nullptr) {
        lines += "Channel group " + std::to_string(g.ordinal) + " left out: it has no master channel\n";
      } else if (g.group->GetRecordCount() > 0 && !g.group->CanReadRecords()) {
        lines += "Channel group " + std::to_string(g.ordinal) +
                 (g.group->IsDataCompressed() ? " left out: its data is compressed\n"
                                              : " left out: its records cannot be read\n");
      } else {
        lines += NoNumberLine(g) + FormulaLines(path, g.ordinal, formulaLines);
        messages.push_back(&g);
      }
      listLines += NoNumberLine(g);
      listed += g.data.size();
    }

    const std::string db = dir.File("real.db");
    int result = 0;
    EXPECT_EQ(Printed([&] { result = CreateDatabase(path.c_str(), db.c_str()); }), lines);
    ASSERT_EQ(result, groups.empty() ? 0 : 1);
    if (groups.empty()) continue;
    ++filesRead;

    const Table rows = Rows(db, "SELECT ID, Name, Network, SignalCount, MessageCount FROM Messages ORDER BY ID");
    ASSERT_EQ(rows.size(), messages.size());
    const double start = mdf.GetMeasurementStartTimestamp();
    for (size_t m = 0; m < messages.size(); ++m) {
      const ExpectedGroup& g = *messages[m];
      const std::string id = std::to_string(m + 1);
      SCOPED_TRACE("message " + id);
      EXPECT_EQ(rows[m][3], Cell(static_cast<long long>(g.data.size())));
      EXPECT_EQ(rows[m][4], Cell(static_cast<long long>(g.group->GetRecordCount())));
      EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM " + signaldb::DataTableName(static_cast<int>(m + 1), 1)),
                Cell(static_cast<long long>(g.group->GetRecordCount())));

      // The signals of the message, in column order, and which of them can
      // be named unambiguously in a channel script.
      const Table signals = Rows(db,
                                 "SELECT Name, SignalType, (SELECT COUNT(*) FROM Channels d WHERE d.Name = c.Name) "
                                 "FROM Channels c WHERE MessageId = " + id + " ORDER BY MessageChannel");
      ASSERT_EQ(signals.size(), g.data.size());
      std::vector<Picked> candidates;
      for (size_t i = 0; i < g.data.size(); ++i) {
        EXPECT_EQ(signals[i][0], Cell(g.data[i]->GetName()));
        if (signals[i][2] == Cell(1) && !g.data[i]->GetName().empty()) candidates.push_back({g.data[i]});
      }
      if (candidates.empty()) continue;
      // First, last and some in between.
      std::vector<Picked> picked;
      const size_t step = std::max<size_t>(1, candidates.size() / kChannelsPerMessage);
      for (size_t i = 0; i < candidates.size() && picked.size() + 1 < kChannelsPerMessage; i += step) {
        picked.push_back(candidates[i]);
      }
      if (picked.back().channel != candidates.back().channel) picked.push_back(candidates.back());
      ReadBack(db, g, rows[m][1].t, rows[m][2].t, picked, start);
      ++messagesRead;
    }

    // The statistics describe the same groups.
    const std::string json = dir.File("stats.json");
    ASSERT_EQ(Printed([&] { result = GetChannelStatistics(path.c_str(), json.c_str()); }), lines);
    ASSERT_EQ(result, 1);
    jsonxx::Object document;
    ASSERT_TRUE(document.parse(ReadText(json)));
    ASSERT_TRUE(document.has<jsonxx::Array>("Channels"));
    const jsonxx::Array& entries = document.get<jsonxx::Array>("Channels");
    size_t e = 0;
    for (const ExpectedGroup* g : messages) {
      for (CCNBlockOp* c : g->data) {
        ASSERT_TRUE(entries.has<jsonxx::Object>(static_cast<unsigned>(e)));
        const jsonxx::Object& entry = entries.get<jsonxx::Object>(static_cast<unsigned>(e++));
        EXPECT_EQ(entry.get<jsonxx::String>("name"), c->GetName());
        EXPECT_EQ(entry.get<jsonxx::Number>("num_records"), static_cast<jsonxx::Number>(g->group->GetRecordCount()));
      }
    }
    EXPECT_EQ(entries.size(), e);

    // The channel list leaves out the same channels, with the same lines.
    const std::string list = dir.File("list.json");
    ASSERT_EQ(Printed([&] { result = GetChannels(path.c_str(), list.c_str()); }), listLines);
    ASSERT_EQ(result, 1);
    ASSERT_TRUE(document.parse(ReadText(list)));
    EXPECT_EQ(document.get<jsonxx::Array>("Channels").size(), listed);

    // The demo files hold a string channel among uniquely named ones: their
    // channel list opens the database built from them.
    if (lines.find("$CalibrationLog") != std::string::npos) {
      double* values = nullptr;
      double* stamps = nullptr;
      int count = 0, stampCount = 0;
      OpenDataFile(db.c_str(), list.c_str(), &values, &count, &stamps, &stampCount);
      ASSERT_NE(values, nullptr) << "the channel list did not open the database";
      EXPECT_EQ(static_cast<size_t>(count), listed);
      EXPECT_EQ(CloseDataFile(values, count), 1);
      ++listsOpened;
    }
  }
  EXPECT_GE(listsOpened, 8u);
  EXPECT_EQ(formulaLines, std::size(kFormulaLines));
  EXPECT_GE(filesRead, 60u);
  EXPECT_GE(messagesRead, 100u);
}

// The databases of one measurement written as version 3.20 and as version 4
// hold the same absolute times, whichever time zone converts them.
TEST(ConvertRealFiles, Version3And4CopiesGiveTheSameTimesInEveryTimeZone) {
  TLB_REQUIRE_TESTDATA();
  TempDir dir;
  auto firstTime = [&](const char* name) {
    const std::string db = dir.File("times.db");
    EXPECT_EQ(Printed([&] {
                EXPECT_EQ(CreateDatabase((TestDataDir() + "/" + name).c_str(), db.c_str()), 1) << name;
              }),
              "Channel group 4: channels left out, their values are not numbers: $CalibrationLog\n");
    const Cell first = Value(db, "SELECT MIN(TIME_VAL) FROM " + signaldb::DataTableName(1, 1));
    EXPECT_EQ(first.kind, Cell::kReal) << name;
    return first.d;
  };
  for (const char* zone : tzfix::kTimeZones) {
    tzfix::ScopedTimeZone tz(zone);
    SCOPED_TRACE(zone);
    EXPECT_NEAR(firstTime("asammdf/ASAP2_Demo_V161_3.20.mdf"), firstTime("asammdf/ASAP2_Demo_V161_4.10.mf4"), 1e-6);
  }
}

// Every record of every "State Encoded" signal: the ChannelStates row whose
// NumVal equals the stored value holds the text that the file's conversion
// gives the record's raw value, and no row means the conversion gives none.
// Some records of the demo files, read by hand from their tables, name the
// texts outright.
TEST(ConvertRealFiles, StateTextOfEveryRecordIsTheFilesText) {
  TLB_REQUIRE_TESTDATA();
  struct Known {
    const char* file;
    const char* channel;
    int64_t raw;
    const char* text;  // "" for the empty text of a table without a default
  };
  const std::vector<Known> known = {
      // version 3: ranges numbered from the last entry, no default text
      {"asammdf/ASAP2_Demo_V161_3.00.mdf", "ASAM.M.SCALAR.UBYTE.TAB_VERB_NO_DEFAULT_VALUE", 2, "red"},
      {"asammdf/ASAP2_Demo_V161_3.00.mdf", "ASAM.M.SCALAR.UBYTE.TAB_VERB_NO_DEFAULT_VALUE", 7, "violet"},
      {"asammdf/ASAP2_Demo_V161_3.00.mdf", "ASAM.M.SCALAR.UBYTE.TAB_VERB_NO_DEFAULT_VALUE", 0, ""},
      {"asammdf/ASAP2_Demo_V161_3.00.mdf", "ASAM.M.SCALAR.UBYTE.VTAB_RANGE_DEFAULT_VALUE", 104, "hundredfour"},
      {"asammdf/ASAP2_Demo_V161_3.00.mdf", "ASAM.M.SCALAR.UBYTE.VTAB_RANGE_DEFAULT_VALUE", 11, ""},
      {"asammdf/ASAP2_Demo_V161_3.20.mdf", "ASAM.M.SCALAR.UBYTE.TAB_VERB_DEFAULT_VALUE", 2, "Square"},
      // version 4 range tables, one of them with a default reference of 0
      {"asammdf/ASAP2_Demo_V161_4.10.mf4", "ASAM.M.SCALAR.UBYTE.VTAB_RANGE_NO_DEFAULT_VALUE", 104, "hundredfour"},
      {"asammdf/ASAP2_Demo_V161_4.10.mf4", "ASAM.M.SCALAR.UBYTE.VTAB_RANGE_DEFAULT_VALUE", 8, ""},
      // version 4 value-to-text: keys, and the default text
      {"asammdf/ASAP2_Demo_V161_4.10.mf4", "ASAM.M.SCALAR.UBYTE.TAB_VERB_NO_DEFAULT_VALUE", 2, "red"},
      {"asammdf/ASAP2_Demo_V171.mf4", "ASAM.M.SCALAR.UBYTE.TAB_VERB_DEFAULT_VALUE", 3, "Sinus"},
      {"asammdf/ASAP2_Demo_V171.mf4", "ASAM.M.SCALAR.UBYTE.TAB_VERB_DEFAULT_VALUE", 0, "unknown signal type"},
      {"asammdf/ASAP2_Demo_V171.mf4", "ASAM.M.SCALAR.UBYTE.VTAB_RANGE_DEFAULT_VALUE", 200, "out of range value"},
  };
  std::vector<bool> seen(known.size(), false);
  TempDir dir;
  size_t checked = 0;
  for (const std::string& path : SampleMdfFiles()) {
    SCOPED_TRACE(path);
    CMDFFileOp mdf;
    if (!mdf.ReadFile(path.c_str())) continue;
    const std::string db = dir.File("states.db");
    int result = 0;
    (void)Printed([&] { result = CreateDatabase(path.c_str(), db.c_str()); });
    if (result != 1) continue;
    std::vector<ExpectedGroup> groups = GroupsOf(mdf);
    std::vector<const ExpectedGroup*> messages;
    for (const ExpectedGroup& g : groups) {
      if (g.master != nullptr && (g.group->GetRecordCount() == 0 || g.group->CanReadRecords())) messages.push_back(&g);
    }
    const Table encoded = Rows(db, "SELECT ID, MessageId, MessageChannel FROM Channels WHERE SignalType = 'State Encoded'");
    for (const Row& row : encoded) {
      const size_t m = static_cast<size_t>(row[1].i);
      const int position = static_cast<int>(row[2].i);
      ASSERT_LE(m, messages.size());
      const ExpectedGroup& g = *messages[m - 1];
      CCNBlockOp* c = g.data[static_cast<size_t>(position - 1)];
      SCOPED_TRACE(c->GetName());
      const StateMap states = c->GetConversion()->GetStates();
      const std::string column = "Signal" + std::to_string(position);
      const Table stored = Rows(db, "SELECT (SELECT StateText FROM ChannelStates WHERE ChannelId = " +
                                        std::to_string(row[0].i) + " AND NumVal = d." + column + ") FROM " +
                                        signaldb::DataTableName(static_cast<int>(m), 1 + (position - 1) / 500) +
                                        " d ORDER BY rowid");
      ASSERT_EQ(stored.size(), g.group->GetRecordCount());
      std::vector<char> record(std::max<size_t>(g.group->GetDataRecordSize(), 1));
      uint64_t mismatches = 0;
      for (uint64_t r = 0; r < stored.size(); ++r) {
        ASSERT_TRUE(g.group->ReadRecord(record.data(), r));
        const auto state = states.find(c->getValue(At(*c, record)));
        const Cell want = state == states.end() ? Cell() : Cell(state->second);
        if (stored[r][0] != want && ++mismatches <= 3) {
          ADD_FAILURE() << "record " << r << ": " << stored[r][0] << " where the file gives " << want;
        }
        const int64_t raw = c->IsFloat() ? static_cast<int64_t>(c->GetFloat(At(*c, record))) : c->GetInteger(At(*c, record));
        for (size_t k = 0; k < known.size(); ++k) {
          if (path.size() >= std::strlen(known[k].file) &&
              path.compare(path.size() - std::strlen(known[k].file), std::string::npos, known[k].file) == 0 &&
              c->GetName() == known[k].channel && raw == known[k].raw) {
            EXPECT_EQ(stored[r][0], Cell(known[k].text)) << "raw " << raw;
            seen[k] = true;
          }
        }
        ++checked;
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
  EXPECT_GE(checked, 10000u);
  for (size_t k = 0; k < known.size(); ++k) EXPECT_TRUE(seen[k]) << known[k].file << " " << known[k].channel << " raw " << known[k].raw;
}

}  // namespace
