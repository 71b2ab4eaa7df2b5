// The signal database format definitions and the parts of the open-data-file
// model that no C function of sequential reading reaches on its own: alias
// resolution, the raw resolution count, and the shared array block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SeqReadHelpers.h"
#include "SignalDbFixture.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/SignalDbSchema.h"

using namespace tlbtest;

// Channels 1 to 500 of a message go to its base table, 501 to 1000 to the "_0002" table, and so on
// in steps of 500; the message id is padded to four digits, so 10000 keeps all five. Channel 0
// stays in the base table as Signal0.
TEST(SignalDbSchema, SplitRuleNamesTablesAndColumns) {
  const struct {
    int messageId, messageChannel;
    const char* table;
    const char* column;
  } cases[] = {
      {7, 1, "MessageData0007", "Signal1"},           {7, 500, "MessageData0007", "Signal500"},
      {7, 501, "MessageData0007_0002", "Signal501"},  {7, 1000, "MessageData0007_0002", "Signal1000"},
      {7, 1001, "MessageData0007_0003", "Signal1001"}, {10000, 501, "MessageData10000_0002", "Signal501"},
      {12, 0, "MessageData0012", "Signal0"},  // never written; must not reach a later table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.messageId) + "/" + std::to_string(c.messageChannel));
    EXPECT_EQ(signaldb::DataTableNameForSignal(c.messageId, c.messageChannel), c.table);
    EXPECT_EQ(signaldb::SignalColumnName(c.messageChannel), c.column);
  }
  // Even 0 signals count as one table. The second table of 500 signals ends at 500, below its
  // first signal 501; of 1001 signals it ends at 1000, since signal 1001 belongs to the third.
  const struct {
    int signals, tables, lastOfSecond;
  } counts[] = {{0, 1, 0}, {1, 1, 1}, {500, 1, 500}, {501, 2, 501}, {1000, 2, 1000}, {1001, 3, 1000}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.signals);
    EXPECT_EQ(signaldb::DataTableCount(c.signals), c.tables);
    // An empty second table reads as last < first.
    EXPECT_EQ(signaldb::LastSignalOfTable(2, c.signals), c.lastOfSecond);
  }
  EXPECT_EQ(signaldb::FirstSignalOfTable(2), 501);
}

// Column numbers continue from the table's first signal, so table 2 begins at Signal501. A true
// flag gives DOUBLE and a false one INTEGER; kUnsigned64 gives a column with no declared type. An
// empty list leaves only TIME_VAL. The insert has one placeholder for the time plus one per
// signal.
TEST(SignalDbSchema, DataTableStatementsFollowTheFormat) {
  EXPECT_EQ(signaldb::CreateDataTableSql(3, 2, {true, false}),
            "CREATE TABLE MessageData0003_0002 (TIME_VAL DOUBLE, Signal501 DOUBLE, Signal502 INTEGER)");
  EXPECT_EQ(signaldb::CreateDataTableSql(12, 1, std::vector<bool>{}), "CREATE TABLE MessageData0012 (TIME_VAL DOUBLE)");
  using signaldb::SignalColumn;
  EXPECT_EQ(signaldb::CreateDataTableSql(
                2, 1, {SignalColumn::kUnsigned64, SignalColumn::kInteger, SignalColumn::kDouble}),
            "CREATE TABLE MessageData0002 (TIME_VAL DOUBLE, Signal1, Signal2 INTEGER, Signal3 DOUBLE)");
  EXPECT_EQ(signaldb::InsertDataRowSql(1, 1, 2), "INSERT INTO MessageData0001 VALUES (?, ?, ?)");
  EXPECT_EQ(signaldb::CreateTimeIndexSql(4),
            "CREATE INDEX IF NOT EXISTS MessageIndex0004 ON MessageData0004 (TIME_VAL)");
}

// Speed lives in two messages, EngineData on CAN1 and BrakeData on CAN2, because brake copies
// engine and keeps its first signal; Rpm lives in EngineData only. The first rows hold Speed 11
// and Rpm 100 for the engine and 22 for the brake. wdb is db widened byte by byte for the
// wide-path entry points.
class SeqReadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    FxDatabase layout;
    FxMessage engine;
    engine.name = "EngineData";
    engine.network = "CAN1";
    engine.signals.resize(2);
    engine.signals[0].name = "Speed";
    engine.signals[1].name = "Rpm";
    engine.rows = {Row(kStart, {11, 100})};
    FxMessage brake = engine;
    brake.name = "BrakeData";
    brake.network = "CAN2";
    brake.signals.resize(1);
    brake.rows = {Row(kStart, {22})};
    layout.messages = {engine, brake};
    db = dir.File("model.db");
    wdb.assign(db.begin(), db.end());
    WriteSignalDb(db, layout);
  }

  // Leaves name, message and network empty, so that only the script name and the aliases guide
  // resolution.
  static CChannelInfo AliasChannel(const std::string& nameInScript, std::vector<CChannelDefinition> aliases) {
    CChannelInfo ch("", "", "");
    ch.nameInScript = nameInScript;
    ch.aliases = std::move(aliases);
    return ch;
  }

  TempDir dir;
  std::string db;
  std::wstring wdb;
};

// The third candidate matches through the "Brake*" message pattern, so the fourth is never reached
// and speed resolves to BrakeData. Channels with no matching alias, or no aliases at all, get one
// line each and are not counted. Alias resolution fills in names only and leaves byTable empty.
TEST_F(SeqReadModel, AliasesAreTriedInOrderAndTheFirstMatchResolves) {
  FileInfo file;
  // Candidates: {channelName, network, message, units}.
  file.channels.push_back(AliasChannel("speed", {{"VehSpeed", "", "", ""},     // not in the file
                                                 {"Speed", "CAN3", "", ""},    // wrong network
                                                 {"Speed", "", "Brake*", ""},  // resolves
                                                 {"Speed", "", "Engine*", ""}}));
  file.channels.push_back(AliasChannel("temp", {{"Temp", "", "", ""}}));
  file.channels.push_back(AliasChannel("none", {}));
  int resolved = 0;
  const std::string printed = Printed([&] { resolved = file.LoadChannelsFromAliases(wdb.c_str()); });
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(printed, "Channel temp was not found in file " + db + "\nChannel none was not found in file " + db + "\n");
  const CChannelInfo& speed = file.channels[0];
  EXPECT_EQ(speed.name, "Speed");
  EXPECT_EQ(speed.message, "BrakeData");
  EXPECT_EQ(speed.network, "CAN2");
  EXPECT_TRUE(file.byTable.empty());

  // The resolved names then resolve exactly through the channel query.
  EXPECT_EQ(file.LoadDbChannels(wdb.c_str()), 1);
  // BrakeData is the second message written, so its first signal lands in MessageData0002, column
  // Signal1.
  EXPECT_EQ(file.channels[0].tableName, "MessageData0002");
  EXPECT_EQ(file.channels[0].columnName, "Signal1");
}

// For both loaders, a path that cannot be opened gives -2 silently, and a file that is not SQLite
// gives -2 with one "Invalid database" line. In either case no connection stays open, and Close
// still succeeds.
TEST_F(SeqReadModel, ResolutionAnswersMinusTwoForUnusableDatabases) {
  const std::string text = dir.File("text.db");
  FILE* out = std::fopen(text.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs("plain text, not SQLite, but long enough to be read as a header page of a database\n", out);
  std::fclose(out);
  const std::wstring wtext(text.begin(), text.end());
  const std::wstring wmissing = L"/nonexistent/dir/missing.db";

  for (bool aliases : {false, true}) {
    SCOPED_TRACE(aliases ? "aliases" : "channel script");
    FileInfo file;
    file.channels.push_back(CChannelInfo("Speed", "", ""));
    file.channels.back().aliases = {{"Speed", "", "", ""}};
    auto load = [&](const std::wstring& path) {
      return aliases ? file.LoadChannelsFromAliases(path.c_str()) : file.LoadDbChannels(path.c_str());
    };
    int result = 0;
    std::string printed = Printed([&] { result = load(wmissing); });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(printed, "");
    printed = Printed([&] { result = load(wtext); });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(printed, "Invalid database " + text + "\n");
    EXPECT_EQ(file.db, nullptr);
    EXPECT_TRUE(file.Close());
  }
}

// Speed matches both messages and Rpm one, so three rows are counted across two message ids. Close
// releases the connection and empties byTable.
TEST_F(SeqReadModel, ANameInTwoMessagesIsCountedTwice) {
  FileInfo file;
  file.channels.push_back(CChannelInfo("Speed", "", ""));
  file.channels.push_back(CChannelInfo("Rpm", "", ""));
  EXPECT_EQ(file.LoadDbChannels(wdb.c_str()), 3);
  EXPECT_EQ(file.byMessageId.size(), 2u);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(file.db, nullptr);
  EXPECT_TRUE(file.byTable.empty());
}

// numChannels records the rows matched. The case where one channel is missing and another is found
// twice also counts 2 but fails, so resolution checks each channel and not only the total.
TEST_F(SeqReadModel, EveryScriptChannelMustMatchExactlyOneRow) {
  // Speed lives in EngineData/CAN1 and BrakeData/CAN2, Rpm in EngineData only.
  const struct {
    const char* label;
    std::vector<CChannelInfo> script;
    int rows;  // what LoadDbChannels counts
    bool resolved;
  } cases[] = {
      {"each once", {{"Speed", "Engine*", ""}, {"Rpm", "", ""}}, 2, true},
      {"one name, two messages, told apart", {{"Speed", "", "CAN2"}, {"Speed", "Engine*", ""}}, 2, true},
      {"one channel asked twice", {{"Rpm", "", ""}, {"Rpm", "", ""}}, 2, true},
      {"found twice", {{"Speed", "", ""}, {"Rpm", "", ""}}, 3, false},
      {"missing, balanced by one found twice", {{"Nope", "", ""}, {"Speed", "", ""}}, 2, false},
      {"missing", {{"Nope", "", ""}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileInfo file;
    file.channels = c.script;
    // Starts as the opposite of the expected result, so a call that never assigns it fails the
    // check.
    bool resolved = !c.resolved;
    (void)Printed([&] { resolved = file.ResolveEveryChannel(wdb.c_str()); });
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(file.numChannels, c.rows);
  }
  FileInfo unusable;
  unusable.channels.push_back(CChannelInfo("Rpm", "", ""));
  EXPECT_FALSE(unusable.ResolveEveryChannel(L"/nonexistent/dir/missing.db"));
}

// The shared block is the very pair of arrays the open returned (11 and 100 come from EngineData's
// first row). It stays alive and writable after CloseDataFile. Once the file is closed, its values
// pointer no longer finds a file, so GetNextRecord answers kNoValue, and a new open gets arrays of
// its own.
TEST_F(SeqReadModel, SharedArraysStayReadableAfterTheFileIsClosed) {
  OpenedFile f(db, Script({{"Speed", "Engine*"}, {"Rpm"}}));
  ASSERT_TRUE(f.ok());
  std::shared_ptr<DataArrays> share = FindDataFile(f.values)->ShareArrays();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->values.data(), f.values);
  EXPECT_EQ(share->timeStamps.data(), f.timeStamps);
  EXPECT_EQ(CloseDataFile(f.values, f.count), 1);
  // The block outlives the open data file (AddressSanitizer would flag a
  // read of released memory), and its address is not a handle any more.
  EXPECT_EQ(share->values[0], 11);
  EXPECT_EQ(share->values[1], 100);
  share->values[0] = 1.5;
  EXPECT_EQ(GetNextRecord(share->values.data(), 2), kNoValue);
  OpenedFile g(db, Script({{"Rpm"}}));
  ASSERT_TRUE(g.ok());
  EXPECT_NE(g.values, share->values.data());
}
