// Real sample files: converted into a database, exported again as MDF 3 and
// MDF 4 (grouped; a few also per channel and resampled), each output read
// back through the MDF reader against the database rows, and the MDF 4
// output converted once more into a database with the same rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "ExportTestUtil.h"
#include "SignalDbFixture.h"
#include "TestData.h"
#include "interface/MDF2DB.h"
#include "signaldb/SignalDbSchema.h"

namespace fs = std::filesystem;
using namespace tlbtest;

namespace {

// Unsigned 64-bit values above INT64_MAX are stored as their digits.
double Num(const Cell& c) {
  // A text cell is parsed with std::stoull, which throws on anything but digits and so fails the
  // test. Values above 2^53 round when turned into a double.
  if (c.kind == Cell::kText) return static_cast<double>(std::stoull(c.t));
  return c.kind == Cell::kInt ? static_cast<double>(c.i) : c.d;
}

// One channel of the Channels table. `column` is its MessageChannel value, which the signaldb
// helpers turn into a data table and a column name.
struct DbSignal {
  std::string name, unit, type;
  int column;
  int dataType;
  double slope, offset;
  std::map<double, std::string> states;  // keyed as written
};

struct DbMessage {
  int id;
  std::string name, network;
  std::vector<DbSignal> signals;
};

// Messages and their channels come in ID order. The tests match output groups and channels to this
// order one by one, so changing the ORDER BY clauses would pair the wrong rows.
std::vector<DbMessage> Catalogue(const std::string& db) {
  std::vector<DbMessage> messages;
  for (const Row& m : Rows(db, "SELECT ID, Name, Network FROM Messages ORDER BY ID")) {
    DbMessage msg{static_cast<int>(m[0].i), m[1].t, m[2].t, {}};
    for (const Row& c : Rows(db, "SELECT ID, Name, Units, SignalType, MessageChannel, DataType, Slope, Offset "
                                 "FROM Channels WHERE MessageId = " + std::to_string(msg.id) + " ORDER BY ID")) {
      DbSignal s{c[1].t, c[2].t, c[3].t, static_cast<int>(c[4].i), static_cast<int>(c[5].i), Num(c[6]), Num(c[7]), {}};
      // With a slope or offset other than 1 and 0, state texts are keyed by physical value rather
      // than raw value. For example, slope 0.5 and offset -10 put the text for raw 2 under -9.
      // States of a channel that is not "State Encoded" are dropped.
      const bool hybrid = s.slope != 1.0 || s.offset != 0.0;
      for (const Row& st : Rows(db, "SELECT NumVal, StateText FROM ChannelStates WHERE ChannelId = " + std::to_string(c[0].i))) {
        if (s.type == "State Encoded") s.states[hybrid ? s.slope * Num(st[0]) + s.offset : Num(st[0])] = st[1].t;
      }
      msg.signals.push_back(std::move(s));
    }
    messages.push_back(std::move(msg));
  }
  return messages;
}

// The value a reader must see for a stored cell.
double Expected(const DbSignal& s, const Cell& stored) {
  // "Double" channels store the physical value itself. Every other channel stores a raw value that
  // is scaled here. For dataType 3 the raw value is first rounded through float, so the exact ==
  // comparisons in the callers see what passed through single precision.
  if (s.type == "Double") return Num(stored);
  double raw = Num(stored);
  if (s.dataType == 3) raw = static_cast<float>(raw);
  return s.slope * raw + s.offset;
}

// Compares one group of the output with its message's rows; false when a
// mismatch was reported.
void CompareGroup(const std::string& db, const DbMessage& m, double start, const ReadGroup& g,
                  const std::vector<const DbSignal*>& signals, const std::string& what) {
  std::string sql = "SELECT TIME_VAL";
  for (const DbSignal* s : signals) sql += ", " + signaldb::SignalColumnName(s->column);
  // Row times come from data table 1. Each table's columns are then filled by row position, so
  // every table must list its rows in the same order. Rows a table lacks keep Row's default cells.
  const Table rows = [&] {
    // Signals of one table at a time would be exact; the first table is
    // enough for the files at hand, and a wider message is read per table.
    Table all;
    std::map<int, std::vector<size_t>> byTable;
    for (size_t k = 0; k < signals.size(); ++k) byTable[signaldb::DataTableNumber(signals[k]->column)].push_back(k);
    const Table times = Rows(db, "SELECT TIME_VAL FROM " + signaldb::DataTableName(m.id, 1));
    all.assign(times.size(), Row(signals.size() + 1));
    for (size_t r = 0; r < times.size(); ++r) all[r][0] = times[r][0];
    for (const auto& [table, ks] : byTable) {
      std::string q = "SELECT TIME_VAL";
      for (size_t k : ks) q += ", " + signaldb::SignalColumnName(signals[k]->column);
      const Table part = Rows(db, q + " FROM " + signaldb::DataTableName(m.id, table));
      for (size_t r = 0; r < part.size() && r < all.size(); ++r) {
        for (size_t j = 0; j < ks.size(); ++j) all[r][ks[j] + 1] = part[r][j + 1];
      }
    }
    return all;
  }();
  // The group must hold one record per row of data table 1, and one channel per signal asked for,
  // in the same order.
  ASSERT_EQ(g.recordCount, rows.size()) << what;
  ASSERT_EQ(g.channels.size(), signals.size()) << what;
  uint64_t mismatches = 0;
  for (size_t k = 0; k < signals.size(); ++k) {
    const DbSignal& s = *signals[k];
    const ReadChannel& c = g.channels[k];
    EXPECT_EQ(c.name, s.name) << what;
    // A version 3 conversion block names an empty unit "-".
    const bool v3Dash = what.rfind("out.dat", 0) == 0 && s.unit.empty() && c.unit == "-";
    if (!v3Dash) {
      EXPECT_EQ(c.unit, s.unit) << what << " " << s.name;
    }
    // The comment is the message name, joined by " | " to the network when there is one. The
    // sub-second test finds each group's row times by this text.
    EXPECT_EQ(c.comment, m.network.empty() ? m.name : m.name + " | " + m.network) << what << " " << s.name;
    if (!s.states.empty()) {
      EXPECT_EQ(c.states, s.states) << what << " " << s.name;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      // The header's start plus the record's time gives back TIME_VAL.
      const bool timeOk = std::fabs(start + g.times[r] - Num(rows[r][0])) <= 1e-6;
      const Cell& cell = rows[r][k + 1];
      // A NULL cell accepts any read value. NaN is checked separately because NaN == NaN is false.
      const bool valueOk = cell.kind == Cell::kNull || c.values[r] == Expected(s, cell) ||
                           (std::isnan(c.values[r]) && std::isnan(Expected(s, cell)));
      // Only the first three mismatches are reported one by one. The total is still counted and
      // checked below, so a bad column yields four failures, not thousands.
      if ((!timeOk || !valueOk) && ++mismatches <= 3) {
        ADD_FAILURE() << what << " " << s.name << " record " << r << ": time " << g.times[r] << " value "
                      << c.values[r] << " want " << Expected(s, cell);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << what;
}

// 17 significant digits print a double so that it reads back exactly. The SQL comparison "TIME_VAL
// <= t" then uses the very sample time.
std::string Exact(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The first and last TIME_VAL of the messages that have channels.
std::pair<double, double> RowSpan(const std::string& db, const std::vector<DbMessage>& messages) {
  // Messages without channels, or whose data table is empty (MIN gives NULL), are skipped. If none
  // remain, the pair stays {DBL_MAX, -DBL_MAX}, so "last > first" is false.
  double first = DBL_MAX, last = -DBL_MAX;
  for (const DbMessage& m : messages) {
    if (m.signals.empty()) continue;
    const Row span = Rows(db, "SELECT MIN(TIME_VAL), MAX(TIME_VAL) FROM " + signaldb::DataTableName(m.id, 1))[0];
    if (span[0].kind == Cell::kNull) continue;
    first = std::min(first, Num(span[0]));
    last = std::max(last, Num(span[1]));
  }
  return {first, last};
}

// Files whose start lies well inside a second: the header holds whole
// seconds, so every record's time must be written relative to what the
// header holds, in every shape and both versions.
TEST(ExportRealFiles, AbsoluteTimesSurviveASubSecondStart) {
  TLB_REQUIRE_TESTDATA();
  const std::string files[] = {TestDataDir() + "/asammdf/test_meas_4.00.mf4",
                               TestDataDir() + "/asam-examples/datatypes/integer_types/ETAS_IntegerTypes.mf4"};
  TempDir dir;
  // The settings file is written and later removed by its bare name, so the working folder must be
  // the temporary one.
  InFolder here(dir.path());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::string db = dir.File("real.db");
    ASSERT_EQ(CreateDatabase(path.c_str(), db.c_str()), 1);
    const std::vector<DbMessage> messages = Catalogue(db);
    const double start = Num(Value(db, "SELECT MIN(MinTime) FROM Messages"));
    // The start must lie more than 0.1 s from a whole second. With a start of 12.3, a header cut
    // to 12 would shift every time by 0.3 unless the records make up for it.
    ASSERT_GT(std::fabs(start - std::floor(start)), 0.1) << "the file must start inside a second";
    // TIME_VAL of every message, by the comment its channels carry.
    std::map<std::string, std::vector<double>> times;
    for (const DbMessage& m : messages) {
      std::vector<double>& t = times[m.network.empty() ? m.name : m.name + " | " + m.network];
      for (const Row& r : Rows(db, "SELECT TIME_VAL FROM " + signaldb::DataTableName(m.id, 1))) t.push_back(Num(r[0]));
    }
    const auto [first, last] = RowSpan(db, messages);
    const double period = 0.05;
    // The span must hold more than ten periods of 0.05 s, that is more than half a second of rows.
    ASSERT_GT((last - first) / period, 10.0);
    for (const char* name : {"out.dat", "out.mf4"}) {
      for (const char* shape : {"grouped", "per channel", "forced rate"}) {
        SCOPED_TRACE(std::string(name) + ", " + shape);
        WriteSettings(std::string(shape) == "per channel" ? "GroupMessages=0\n" : "");
        const std::string out = dir.File(name);
        const double rate = std::string(shape) == "forced rate" ? period : -1.0;
        ASSERT_EQ(ExportToMdfForceRate(db.c_str(), out.c_str(), rate), 1);
        const ReadMdf mdf = ReadExport(out);
        ASSERT_TRUE(mdf.ok);
        ASSERT_FALSE(mdf.groups.empty());
        size_t checked = 0;
        for (const ReadGroup& g : mdf.groups) {
          ASSERT_FALSE(g.channels.empty());
          std::vector<double> want;
          if (rate > 0) {
            // Each group of a forced-rate export is expected to sample from the first row time of
            // all messages, in steps of the period. Record i is expected at first + i * 0.05.
            for (size_t i = 0; i < g.times.size(); ++i) want.push_back(first + static_cast<double>(i) * period);
          } else {
            want = times[g.channels[0].comment];
          }
          ASSERT_EQ(g.times.size(), want.size());
          for (size_t r = 0; r < want.size(); ++r) {
            ASSERT_NEAR(mdf.start + g.times[r], want[r], 1e-6) << "record " << r;
          }
          checked += want.size();
        }
        EXPECT_GT(checked, 10u);
      }
    }
  }
}

TEST(ExportRealFiles, ConvertedFilesExportAndReadBack) {
  TLB_REQUIRE_TESTDATA();
  const std::vector<std::string> files = SampleMdfFiles();
  // At least 60 sample files are expected, of which at least 50 must convert and export (checked
  // at the end). Files that fail to convert or carry no signal are skipped quietly.
  ASSERT_GE(files.size(), 60u);
  TempDir dir;
  InFolder here(dir.path());
  size_t exported = 0, otherShapes = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::string db = dir.File("real.db");
    int converted = 0;
    Printed([&] { converted = CreateDatabase(path.c_str(), db.c_str()); });
    if (converted != 1) continue;
    const std::vector<DbMessage> messages = Catalogue(db);
    bool anySignal = false;
    for (const DbMessage& m : messages) anySignal = anySignal || !m.signals.empty();
    if (!anySignal) continue;

    for (const char* name : {"out.dat", "out.mf4"}) {
      const std::string out = dir.File(name);
      int result = 0;
      const std::string printed = Printed([&] { result = ExportToMdf(db.c_str(), out.c_str()); });
      // Only the version 3 output may be refused, and only with a message that points to ".mf4".
      // The version 4 output must always succeed.
      if (result == 0 && std::string(name) == "out.dat") {
        // Beyond what version 3 can describe: refused with a pointer to ".mf4".
        EXPECT_NE(printed.find(".mf4"), std::string::npos) << printed;
        continue;
      }
      ASSERT_EQ(result, 1) << name << ": " << printed;
      const ReadMdf mdf = ReadExport(out);
      ASSERT_TRUE(mdf.ok) << name;
      // Groups pair with messages in catalogue order, skipping messages without channels. The
      // check after the loop makes sure no extra group was written.
      size_t g = 0;
      for (const DbMessage& m : messages) {
        if (m.signals.empty()) continue;
        ASSERT_LT(g, mdf.groups.size()) << name;
        std::vector<const DbSignal*> signals;
        for (const DbSignal& s : m.signals) signals.push_back(&s);
        CompareGroup(db, m, mdf.start, mdf.groups[g++], signals, std::string(name) + " message " + m.name);
      }
      EXPECT_EQ(g, mdf.groups.size()) << name;
    }
    ++exported;

    // The MDF 4 output converts into the same rows once more.
    const std::string again = dir.File("again.db");
    int reconverted = 0;
    // This reconverts the "out.mf4" left by the last pass of the loop above. The new database's
    // messages are taken in order, without skipping any.
    Printed([&] { reconverted = CreateDatabase(dir.File("out.mf4").c_str(), again.c_str()); });
    ASSERT_EQ(reconverted, 1);
    const std::vector<DbMessage> second = Catalogue(again);
    size_t m2 = 0;
    for (const DbMessage& m : messages) {
      if (m.signals.empty()) continue;
      ASSERT_LT(m2, second.size());
      const DbMessage& n = second[m2++];
      EXPECT_EQ(n.name, m.name);
      EXPECT_EQ(n.network, m.network);
      ASSERT_EQ(n.signals.size(), m.signals.size());
      const std::string table = signaldb::DataTableName(m.id, 1), table2 = signaldb::DataTableName(n.id, 1);
      EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM " + table), Value(again, "SELECT COUNT(*) FROM " + table2));
      // Physical values agree exactly, absolute times to the microsecond.
      for (size_t k = 0; k < m.signals.size() && k < 3; ++k) {
        const std::string col = signaldb::SignalColumnName(m.signals[k].column);
        const Table a = Rows(db, "SELECT " + col + " FROM " + signaldb::DataTableNameForSignal(m.id, m.signals[k].column));
        const Table b = Rows(again, "SELECT " + col + " FROM " + signaldb::DataTableNameForSignal(n.id, n.signals[k].column));
        ASSERT_EQ(a.size(), b.size());
        for (size_t r = 0; r < a.size(); ++r) {
          if (a[r][0].kind == Cell::kNull) continue;
          ASSERT_EQ(Expected(n.signals[k], b[r][0]), Expected(m.signals[k], a[r][0]))
              << m.signals[k].name << " row " << r;
        }
      }
      const Table ta = Rows(db, "SELECT TIME_VAL FROM " + table);
      const Table tb = Rows(again, "SELECT TIME_VAL FROM " + table2);
      for (size_t r = 0; r < ta.size() && r < tb.size(); ++r) {
        ASSERT_NEAR(Num(tb[r][0]), Num(ta[r][0]), 1e-6) << "row " << r;
      }
    }

    // A few files also per channel and resampled.
    if (otherShapes < 3) {
      ++otherShapes;
      WriteSettings("GroupMessages=0\n");
      // The per-channel export must print nothing. Its groups are expected one per signal, in
      // message order and then channel order.
      ASSERT_EQ(Printed([&] { EXPECT_EQ(ExportToMdf(db.c_str(), dir.File("each.mf4").c_str()), 1); }), "");
      const ReadMdf each = ReadExport(dir.File("each.mf4"));
      size_t g = 0;
      for (const DbMessage& m : messages) {
        for (const DbSignal& s : m.signals) {
          ASSERT_LT(g, each.groups.size());
          CompareGroup(db, m, each.start, each.groups[g++], {&s}, "per channel " + s.name);
        }
      }
      // The settings are removed so the resampled export below runs with defaults.
      std::remove("tlbexport.cfg");

      // Resampled at a tenth of the span: every sample holds the first row
      // of the last time at or before it.
      const DbMessage& m = messages.front();
      if (m.signals.empty()) continue;
      const auto [first, last] = RowSpan(db, messages);
      // The rate is a tenth of the span, floored to a millisecond and never below 1 ms. A span of
      // 12.3456 s gives floor(1234.56) / 1000 = 1.234 s.
      const double rate = std::max(0.001, std::floor((last - first) * 100.0) / 1000.0);
      if (!(last > first)) continue;
      ASSERT_EQ(ExportToMdfForceRate(db.c_str(), dir.File("rate.mf4").c_str(), rate), 1);
      const ReadMdf resampled = ReadExport(dir.File("rate.mf4"));
      ASSERT_EQ(resampled.groups.size(), 1u);
      const ReadGroup& rg = resampled.groups[0];
      // The expected period and count use the rate truncated to whole milliseconds. A 12.3456 s
      // span at 1234 ms gives 12345.6 / 1234, which truncates to 10 records.
      const double period = static_cast<int>(rate * 1000.0) / 1000.0;
      EXPECT_EQ(rg.recordCount, static_cast<uint64_t>((last - first) * 1000.0 / static_cast<int>(rate * 1000.0)));
      const DbSignal& s = m.signals.front();
      const ReadChannel* c = nullptr;
      // A forced-rate export writes a single group holding every message's channels. The channel
      // is therefore found by its name and by a comment that starts with its message name.
      for (const ReadChannel& rc : rg.channels) {
        if (rc.name == s.name && rc.comment.rfind(m.name, 0) == 0) {
          c = &rc;
          break;
        }
      }
      ASSERT_NE(c, nullptr);
      const std::string table = signaldb::DataTableNameForSignal(m.id, s.column);
      const std::string col = signaldb::SignalColumnName(s.column);
      for (uint64_t i = 0; i < rg.recordCount; ++i) {
        const double t = static_cast<double>(i) * period + first;
        ASSERT_NEAR(resampled.start + rg.times[i], t, 1e-6);
        // This looks up the row with the latest time at or before t, or the first row when t comes
        // before every row. Among rows sharing that time, "ORDER BY rowid LIMIT 1" takes the
        // first, and NULL values are skipped.
        const Cell row = Value(db, "SELECT " + col + " FROM " + table + " WHERE TIME_VAL = COALESCE((SELECT MAX(TIME_VAL) FROM " +
                                       table + " WHERE TIME_VAL <= " + Exact(t) + "), (SELECT MIN(TIME_VAL) FROM " +
                                       table + ")) ORDER BY rowid LIMIT 1");
        if (row.kind == Cell::kNull) continue;
        ASSERT_EQ(c->values[i], Expected(s, row)) << "sample " << i;
      }
    }
  }
  EXPECT_GE(exported, 50u);
}

}  // namespace
