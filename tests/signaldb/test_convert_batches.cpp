// The statements the builder runs, in order, as SQLite's statement trace
// sees them on the builder's own connection: the PRAGMAs around the load,
// commits after just over 50000 executions, message tables written outside
// the transaction, and bound values never spliced into SQL.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "interface/MDF2DB.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

std::vector<std::string>* g_trace = nullptr;  // borrowed: the recording test's list

int OnTrace(unsigned type, void*, void*, void* sql) {
  if (type == SQLITE_TRACE_STMT && g_trace != nullptr) g_trace->push_back(static_cast<const char*>(sql));
  return 0;
}

// Every connection opened while installed (the builder's included) reports
// each statement run to OnTrace.
int TraceConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnTrace, nullptr);
  return SQLITE_OK;
}

// Records the statements run by every connection opened during fn.
template <typename Fn>
std::vector<std::string> Trace(Fn fn) {
  std::vector<std::string> trace;
  g_trace = &trace;
  using Entry = void (*)();
  sqlite3_auto_extension(reinterpret_cast<Entry>(TraceConnection));
  fn();
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(TraceConnection));
  g_trace = nullptr;
  return trace;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The trace with each run of consecutive data-row INSERTs folded into one
// entry "<n> x <statement>", which makes the commit pattern readable.
std::vector<std::string> Folded(const std::vector<std::string>& trace) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < trace.size()) {
    if (!StartsWith(trace[i], "INSERT INTO MessageData")) {
      out.push_back(trace[i++]);
      continue;
    }
    size_t j = i;
    while (j < trace.size() && StartsWith(trace[j], "INSERT INTO MessageData")) ++j;
    // Within a run the tables of a message alternate; count rows of the first.
    size_t rows = 0;
    for (size_t k = i; k < j; ++k) rows += trace[k] == trace[i];
    out.push_back(std::to_string(rows) + " x " + trace[i] + (j - i != rows ? " (+ further tables)" : ""));
    i = j;
  }
  return out;
}

// One message of `signals` u8 signals and `records` records.
std::string WideFile(const TempDir& dir, int signals, uint64_t records) {
  std::vector<mdffix::Channel> channels = {Master("t")};
  for (int i = 1; i <= signals; ++i) channels.push_back(Ch("S" + std::to_string(i), kU, 8, 7 + i));
  return WriteMdf(File4({Group(channels, static_cast<uint32_t>(8 + signals), records,
                               [](uint64_t r, std::vector<uint8_t>& rec) {
                                 mdffix::PutF64(rec, 0, static_cast<double>(r));
                                 rec[8] = static_cast<uint8_t>(r);
                               })}),
                  dir.File("wide.mf4"));
}

TEST(ConvertBatches, StatementOrderOfASmallFile) {
  TempDir dir;
  auto fill = [](uint64_t r, std::vector<uint8_t>& rec) { mdffix::PutF64(rec, 0, static_cast<double>(r)); };
  const std::string mdf =
      WriteMdf(File4({Group({Master("t", 0, "Engine 'X' | CAN1"),
                             WithConversion(Ch("Gear", kU, 8, 8), mdffix::Cc4ValueToText({{0, "P"}, {1, "R"}}))},
                            9, 2, fill),
                      Group({Master("t2"), Ch("V", kU, 8, 8)}, 9, 1, fill)}),
               dir.File("small.mf4"));
  const std::string db = dir.File("small.db");
  const std::vector<std::string> trace = Trace([&] { ASSERT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); });

  const std::vector<std::string> expected = {
      "PRAGMA page_size=65536",
      "PRAGMA journal_mode=MEMORY",
      "PRAGMA synchronous=OFF",
      "PRAGMA cache_size=-2000",
      "CREATE TABLE Messages (ID INTEGER PRIMARY KEY, Name TEXT, ArbId TEXT, SignalCount INTEGER, DataTableName "
      "TEXT, Network TEXT, MinTime DOUBLE, MaxTime DOUBLE, MinDelta DOUBLE, MaxDelta DOUBLE, MessageCount INTEGER, "
      "Rate DOUBLE, MessageChanges INTEGER, DataBytes INTEGER)",
      "CREATE TABLE UnmatchedMessages (ID INTEGER PRIMARY KEY, Name TEXT, ArbId TEXT, Network TEXT, MinTime DOUBLE, "
      "MaxTime DOUBLE, MinDelta DOUBLE, MaxDelta DOUBLE, MessageCount INTEGER, Rate DOUBLE)",
      "CREATE TABLE Channels (ID INTEGER PRIMARY KEY, MessageId INTEGER, MessageChannel INTEGER, Name TEXT, "
      "SignalType TEXT, MinVal DOUBLE, MaxVal DOUBLE, AvgVal DOUBLE, Median DOUBLE, StdDev DOUBLE, Network TEXT, "
      "Units TEXT, DAQRate TEXT, Decimals INTEGER, NumChanges INTEGER, Formula TEXT, Slope DOUBLE, Offset DOUBLE, "
      "DataType INTEGER, StartByte INTEGER, BitLength INTEGER, StartBit INTEGER, BigEndian INTEGER, MUXValue "
      "INTEGER, Sequence INTEGER, CollectionMask INTEGER)",
      "CREATE TABLE ErrorMessages (TIME_VAL DOUBLE, ArbId TEXT, Description TEXT, ByteData TEXT, Network TEXT)",
      "CREATE TABLE ChannelStates (ChannelId INTEGER, StateText TEXT, NumVal DOUBLE)",
      "CREATE TABLE Network_Statistics (Network TEXT, TotalMessages INTEGER, MatchedMessages INTEGER, "
      "UnmatchedMessages INTEGER, ErrorMessages INTEGER, LongMessageParts INTEGER, MinTime DOUBLE, MaxTime DOUBLE, "
      "Rate DOUBLE)",
      "BEGIN TRANSACTION",
      // Each message's tables and state rows outside the transaction.
      "COMMIT TRANSACTION",
      "CREATE TABLE MessageData0001 (TIME_VAL DOUBLE, Signal1 INTEGER)",
      "INSERT INTO ChannelStates VALUES (1, ?, ?)",
      "INSERT INTO ChannelStates VALUES (1, ?, ?)",
      "BEGIN TRANSACTION",
      "2 x INSERT INTO MessageData0001 VALUES (?, ?)",
      "COMMIT TRANSACTION",
      "CREATE TABLE MessageData0002 (TIME_VAL DOUBLE, Signal1 INTEGER)",
      "BEGIN TRANSACTION",
      "1 x INSERT INTO MessageData0002 VALUES (?, ?)",
      "COMMIT TRANSACTION",
      "INSERT INTO Channels (ID, Name, CollectionMask) VALUES (0, 'Collection Key', 1)",
      "INSERT INTO Messages VALUES (1, ?, '', 1, 'MessageData0001', ?, ?, ?, 0, 0, ?, 0, 0, 8)",
      "INSERT INTO Channels VALUES (1, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, -1, 0, ?, ?, ?, 0, 8, 8, 0, 1, -1, 1, 1)",
      "INSERT INTO Messages VALUES (2, ?, '', 1, 'MessageData0002', ?, ?, ?, 0, 0, ?, 0, 0, 8)",
      "INSERT INTO Channels VALUES (2, 2, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, -1, 0, ?, ?, ?, 0, 8, 8, 0, 1, -1, 2, 1)",
      "PRAGMA journal_mode=DELETE",
      "PRAGMA synchronous=FULL",
      "PRAGMA shrink_memory",
  };
  const std::vector<std::string> folded = Folded(trace);
  ASSERT_GE(folded.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(folded.begin(), folded.begin() + static_cast<long>(expected.size())), expected);

  // Then the network statistics, in autocommit mode; no text from the file
  // appears in any statement.
  const std::vector<std::string> rest(folded.begin() + static_cast<long>(expected.size()), folded.end());
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(StartsWith(rest[0], "SELECT ")) << rest[0];
  for (const std::string& sql : rest) EXPECT_NE(sql, "BEGIN TRANSACTION");
  for (const std::string& sql : trace) {
    EXPECT_EQ(sql.find("Engine"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("CAN1"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("Gear"), std::string::npos) << sql;
  }
  EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM Network_Statistics"), Cell(2));
  // The pages the benchmarks' and tests' databases are written with.
  const std::string fixture = dir.File("fixture.db");
  WriteSignalDb(fixture, FxDatabase{});
  EXPECT_EQ(Value(db, "PRAGMA page_size"), Cell(65536));
  EXPECT_EQ(Value(fixture, "PRAGMA page_size"), Value(db, "PRAGMA page_size"));
}

// A commit follows the first record whose executions take the count past
// 50000: the 50001st record with one data table, the 25001st with two.
TEST(ConvertBatches, CommitsFollowJustOverFiftyThousandExecutions) {
  struct Case {
    int signals;
    uint64_t records;
    std::vector<std::string> load;  // the folded trace from the first data row on
  } cases[] = {
      {1, 120000,
       {"50001 x INSERT INTO MessageData0001 VALUES (?, ?)", "COMMIT TRANSACTION", "BEGIN TRANSACTION",
        "50001 x INSERT INTO MessageData0001 VALUES (?, ?)", "COMMIT TRANSACTION", "BEGIN TRANSACTION",
        "19998 x INSERT INTO MessageData0001 VALUES (?, ?)", "COMMIT TRANSACTION"}},
      {501, 25002,
       {"25001 x INSERT INTO MessageData0001 VALUES (?" + std::string(500 * 3, ' ') + ") (+ further tables)",
        "COMMIT TRANSACTION", "BEGIN TRANSACTION",
        "1 x INSERT INTO MessageData0001 VALUES (?" + std::string(500 * 3, ' ') + ") (+ further tables)",
        "COMMIT TRANSACTION"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signals) + " signals");
    // ", ?" for every signal of the first table.
    for (std::string& line : c.load) {
      const size_t at = line.find(std::string(500 * 3, ' '));
      if (at != std::string::npos) {
        std::string params;
        for (int i = 0; i < 500; ++i) params += ", ?";
        line.replace(at, 500 * 3, params);
      }
    }
    TempDir dir;
    const std::string mdf = WideFile(dir, c.signals, c.records);
    const std::string db = dir.File("wide.db");
    const std::vector<std::string> folded =
        Folded(Trace([&] { ASSERT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); }));
    size_t first = 0;
    while (first < folded.size() && folded[first].find(" x INSERT INTO MessageData") == std::string::npos) ++first;
    ASSERT_LE(first + c.load.size(), folded.size());
    EXPECT_EQ(std::vector<std::string>(folded.begin() + static_cast<long>(first),
                                       folded.begin() + static_cast<long>(first + c.load.size())),
              c.load);
    EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM MessageData0001"), Cell(static_cast<long long>(c.records)));
  }
}

}  // namespace
