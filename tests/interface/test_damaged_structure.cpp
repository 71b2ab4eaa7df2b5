// Signal databases whose structure other tools edited or a disk cut short:
// objects read as tables that are none, identifiers a channel row cannot
// have, columns a channel names that its table lacks, and files cut short.
// Every entry point that reads such a database refuses it once, with a line
// naming the database and the object, channel or file; none runs without
// end, none reads one channel's data for another, and none answers success
// with data it never read. What other tools do to a sound database (retyped
// identifiers, bytes appended, added indexes) changes no answer.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"
#include "tests/seqread/SeqReadHelpers.h"
#include "tests/signaldb/ExportTestUtil.h"

using namespace tlbtest;

namespace {

constexpr double S = 400000000.0;

// EngineData/HS CAN: A = i and B = 100 + i every 0.5 s from S to S + 10;
// Slow/HS CAN: C = 1000 + i every second, with the texts of two values.
FxDatabase Layout() {
  FxDatabase layout;
  std::vector<std::vector<double>> engine, slow;
  for (int i = 0; i <= 20; ++i) engine.push_back({S + 0.5 * i, 1.0 * i, 100.0 + i});
  for (int i = 0; i <= 10; ++i) slow.push_back({S + i, 1000.0 + i});
  FxSignal c = Sig("C");
  c.signalType = signaldb::kSignalTypeStateEncoded;
  c.states = {{1000.0, "first"}, {1010.0, "last"}};
  layout.messages = {Msg("EngineData", "HS CAN", {Sig("A"), Sig("B")}, engine), Msg("Slow", "HS CAN", {c}, slow)};
  return layout;
}

const std::string kChannels =
    R"([{"name": "A", "message_name": "EngineData", "network_name": "HS CAN"},)"
    R"( {"name": "B", "message_name": "EngineData", "network_name": "HS CAN"},)"
    R"( {"name": "C", "message_name": "Slow", "network_name": "HS CAN"}])";
const std::string kScript = "{\"Channels\": " + kChannels + "}";

// A hit list of the script's channels in db, one hit from 2 s to 5 s.
std::string HitList(const std::string& db) {
  return "{\"Channels\": " + kChannels + ", \"HitList\": [{\"FilenameAndPath\": \"" + db +
         "\", \"Hits\": [{\"StartTime\": 2, \"EndTime\": 5}]}]}";
}

// What an entry point reads (or checks) of a database.
enum Reads : unsigned {
  kNames = 1,       // Messages and Channels, for the channels' names
  kStatistics = 2,  // Network_Statistics, for the measurement's bounds
  kRows = 4,        // the channels' rows and their data tables
  kStates = 8,      // ChannelStates
};

// An entry point that reads a signal database, run in a child process that
// a loop without end cannot hold: its answer as an exit status.
struct EntryPoint {
  const char* what;
  unsigned reads;
  bool exports;  // says a fault within its own line, "MDF export failed (<fault>): <db>"
  int refusal;   // its answer (as an exit status) for a database it refuses
  std::function<int(const std::string& db, const std::string& out)> run;
};

const EntryPoint kEntryPoints[] = {
    {"OpenDataFile", kNames | kStatistics | kRows, false, 0,
     [](const std::string& db, const std::string&) {
       OpenedFile file(db, kScript);
       if (!file.ok()) return 0;
       // Every step, and a jump into each table.
       while (GetNextRecord(file.values, file.count) != kNoValue) {
       }
       (void)JumpBeforeTimestamp(file.values, file.count, 5.25);
       return 1;
     }},
    {"ValidateSignals", kNames | kStatistics, false, 0,
     [](const std::string& db, const std::string& out) {
       return ValidateSignals(db.c_str(), kScript.c_str(), (out + "/validated.json").c_str());
     }},
    // A database it cannot use is skipped with a line: the answer stays 0,
    // and the output holds no record.
    {"OutputHitsToFile", kNames | kStatistics | kRows, false, 0,
     [](const std::string& db, const std::string& out) {
       if (OutputHitsToFile(HitList(db).c_str(), (out + "/hits.mf4").c_str()) != kHitsWritten) return 2;
       uint64_t records = 0;
       for (const ReadGroup& g : ReadExport(out + "/hits.mf4").groups) records += g.recordCount;
       return records > 0 ? 1 : 0;
     }},
    {"ExportToMdf", kNames | kRows | kStates, true, 0,
     [](const std::string& db, const std::string& out) {
       // In a folder without export settings.
       return chdir(out.c_str()) == 0 ? ExportToMdf(db.c_str(), (out + "/out.mf4").c_str()) : 2;
     }},
    {"ExportToMdfForceRate", kNames | kRows | kStates, true, 0,
     [](const std::string& db, const std::string& out) {
       return chdir(out.c_str()) == 0 ? ExportToMdfForceRate(db.c_str(), (out + "/out.dat").c_str(), 0.5) : 2;
     }},
};

// What an entry point did with a database in a fresh folder.
ChildOutcome RunApart(const EntryPoint& entry, const std::string& db) {
  TempDir out;
  // Seconds of processor time: a few milliseconds suffice, a view that
  // never ends would take all of them.
  return RunWithCpuLimit(10, [&] { return entry.run(db, out.path()); });
}

// How often text occurs in printed.
size_t Count(const std::string& printed, const std::string& text) {
  size_t n = 0;
  for (size_t at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) ++n;
  return n;
}

// A fault of a database: what it touches, and how the lines name it.
struct Fault {
  unsigned touches;  // Reads: the entry points that read any of these refuse the database
  std::string subject;  // the object or channel; empty: the file itself
  std::string tail;     // the rest of the sentence
  std::string exportSays = "";  // the export's sentence where it meets the fault elsewhere
  bool notATable = false;       // the readers first say "Invalid database <db>"
  bool exportReads = false;     // the export reads the database all the same
};

class DamagedStructure : public ::testing::Test {
 protected:
  // The fixture's database with sql run on it.
  void Edit(const std::string& sql) {
    WriteSignalDb(db, Layout());
    Alter(db, sql);
  }

  // The line an entry point says for the fault.
  std::string Line(const EntryPoint& entry, const Fault& fault) const {
    if (!entry.exports) return (fault.subject.empty() ? db : fault.subject + " of " + db) + fault.tail;
    const std::string said = !fault.exportSays.empty() ? fault.exportSays
                             : fault.subject.empty()   ? "the database file" + fault.tail
                                                       : fault.subject + fault.tail;
    return "MDF export failed (" + said + "): " + db;
  }

  // Runs every entry point on the database: those that read what the fault
  // touches refuse it once, with its line; the others read it as usual.
  void ExpectRefused(const std::string& what, const Fault& fault) {
    for (const EntryPoint& entry : kEntryPoints) {
      SCOPED_TRACE(what + " / " + entry.what);
      const ChildOutcome outcome = RunApart(entry, db);
      if (!outcome.exited) {
        ADD_FAILURE() << "ran out of processor time; printed:\n" << outcome.printed;
        continue;
      }
      const std::string line = Line(entry, fault);
      if ((entry.reads & fault.touches) == 0 || (entry.exports && fault.exportReads)) {
        EXPECT_NE(outcome.result, entry.refusal) << outcome.printed;
        EXPECT_EQ(Count(outcome.printed, line), 0u) << outcome.printed;
        continue;
      }
      EXPECT_EQ(outcome.result, entry.refusal);
      EXPECT_EQ(Count(outcome.printed, line + "\n"), 1u) << line << "\n" << outcome.printed;
      if (fault.notATable && !entry.exports) {
        EXPECT_EQ(Count(outcome.printed, "Invalid database " + db + "\n"), 1u) << outcome.printed;
      }
    }
  }

  TempDir dir;
  std::string db = dir.File("edited.db");
};

// A view runs whatever query it holds; one that never ends used to keep
// every call busy for ever.
TEST_F(DamagedStructure, ObjectsReadAsTablesThatAreNoPlainTablesAreRefused) {
  // A recursive sequence without end that yields no row.
  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
  const struct {
    const char* object;
    const char* sql;
    const char* kind;
    unsigned touches;
  } cases[] = {
      {"Channels",
       "ALTER TABLE Channels RENAME TO ChannelRows; CREATE VIEW Channels AS {endless}"
       "SELECT c.* FROM ChannelRows c, n WHERE n.i = 0",
       "a view", kNames},
      {"Messages", "ALTER TABLE Messages RENAME TO MessageRows; CREATE VIEW Messages AS SELECT * FROM MessageRows",
       "a view", kNames},
      {"Network_Statistics",
       "ALTER TABLE Network_Statistics RENAME TO NetworkRows; CREATE VIEW Network_Statistics AS {endless}"
       "SELECT s.* FROM NetworkRows s, n WHERE n.i = 0",
       "a view", kStatistics},
      {"ChannelStates",
       "ALTER TABLE ChannelStates RENAME TO StateRows; CREATE VIEW ChannelStates AS {endless}"
       "SELECT s.* FROM StateRows s, n WHERE n.i = 0",
       "a view", kStates},
      {"MessageData0001",
       "ALTER TABLE MessageData0001 RENAME TO Rows1; CREATE VIEW MessageData0001 AS {endless}"
       "SELECT r.* FROM Rows1 r, n WHERE n.i = 0",
       "a view", kRows},
      {"MessageData0002",
       "ALTER TABLE MessageData0002 RENAME TO Rows2; CREATE VIRTUAL TABLE MessageData0002 USING fts4(TIME_VAL, "
       "Signal1); INSERT INTO MessageData0002 SELECT * FROM Rows2",
       "a virtual table", kRows},
  };
  for (const auto& c : cases) {
    std::string sql = c.sql;
    const size_t at = sql.find("{endless}");
    if (at != std::string::npos) sql.replace(at, 9, endless);
    Edit(sql);
    Fault fault{c.touches, c.object, std::string(" is ") + c.kind + ", not a plain table"};
    fault.notATable = true;
    ExpectRefused(c.object, fault);
  }
}

// Another program may put a view in a table's place while a file is open:
// the reads that meet it fail, with a line, instead of running it.
TEST_F(DamagedStructure, AViewPutInATablesPlaceWhileTheFileIsOpenIsNotRun) {
  Edit("PRAGMA journal_mode=WAL");  // so that a writer can commit while the file is read
  const ChildOutcome outcome = RunWithCpuLimit(10, [&] {
    OpenedFile file(db, kScript);
    if (!file.ok()) return 1;
    Alter(db,
          "DROP TABLE MessageData0001; CREATE VIEW MessageData0001 AS WITH RECURSIVE n(i) AS "
          "(SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT n.i AS TIME_VAL, n.i AS Signal1, n.i AS Signal2 "
          "FROM n WHERE n.i = 0");
    (void)JumpAfterTimestamp(file.values, file.count, 2.0);
    while (GetNextRecord(file.values, file.count) != kNoValue) {
    }
    (void)SetCursorsToStart(file.values, file.count);
    return 0;
  });
  ASSERT_TRUE(outcome.exited) << "ran out of processor time; printed:\n" << outcome.printed;
  EXPECT_EQ(outcome.result, 0) << outcome.printed;
  EXPECT_NE(outcome.printed.find("SQLITE_ERROR error from: " + db), std::string::npos) << outcome.printed;
}

// Identifiers name a channel's array slot, data table and column: one cut
// to 32 bits, read from text or a real that holds no whole number, or 0
// (which stands for "not resolved") used to give a channel another
// channel's values or slot.
TEST_F(DamagedStructure, ChannelRowsWhoseIdentifiersOrColumnsCannotBeReadAreRefusedNamingTheChannel) {
  const std::string range = ", not a whole number from 1 to 2147483647";
  const std::string idRange = ", not a whole number from 1 to 9223372036854775807";
  const struct {
    const char* what;
    const char* sql;
    Fault fault;
  } cases[] = {
      {"ID 0", "DELETE FROM Channels WHERE ID = 0; UPDATE Channels SET ID = 0 WHERE Name = 'A'",
       {kRows, "Channel A", " has Channels.ID 0" + idRange}},
      {"ID negative", "UPDATE Channels SET ID = -2 WHERE Name = 'B'",
       {kRows, "Channel B", " has Channels.ID -2" + idRange}},
      // The export meets a message's identifier in Messages first.
      {"message ID beyond 32 bits",
       "UPDATE Messages SET ID = 4294967297 WHERE ID = 2;"
       "UPDATE Channels SET MessageId = 4294967297 WHERE MessageId = 2",
       {kRows, "Channel C", " has Channels.MessageId 4294967297" + range,
        "message ID 4294967297 in Messages is beyond 32 bits"}},
      {"message ID 0", "UPDATE Messages SET ID = 0 WHERE ID = 2; UPDATE Channels SET MessageId = 0 WHERE MessageId = 2",
       {kRows, "Channel C", " has Channels.MessageId 0" + range, "message ID 0 in Messages" + range}},
      {"MessageChannel 0", "UPDATE Channels SET MessageChannel = 0 WHERE Name = 'A'",
       {kRows, "Channel A", " has Channels.MessageChannel 0" + range}},
      // The export takes the row's place instead (see below).
      {"MessageChannel NULL", "UPDATE Channels SET MessageChannel = NULL WHERE Name = 'B'",
       {kRows, "Channel B", " has Channels.MessageChannel NULL" + range, "", false, true}},
      {"MessageChannel beyond 32 bits", "UPDATE Channels SET MessageChannel = 4294967297 WHERE Name = 'B'",
       {kRows, "Channel B", " has Channels.MessageChannel 4294967297" + range}},
      {"MessageChannel text", "UPDATE Channels SET MessageChannel = '1x' WHERE Name = 'B'",
       {kRows, "Channel B", " has Channels.MessageChannel '1x' (TEXT)" + range}},
      {"MessageChannel real", "UPDATE Channels SET MessageChannel = 1.5 WHERE Name = 'B'",
       {kRows, "Channel B", " has Channels.MessageChannel 1.5 (REAL)" + range}},
      {"MessageChannel past the columns", "UPDATE Channels SET MessageChannel = 3 WHERE Name = 'B'",
       {kRows, "Channel B", " has Channels.MessageChannel 3, but MessageData0001 has no column Signal3"}},
      {"no TIME_VAL", "ALTER TABLE MessageData0002 RENAME COLUMN TIME_VAL TO T",
       {kRows, "MessageData0002", " has no column TIME_VAL"}},
  };
  for (const auto& c : cases) {
    Edit(c.sql);
    ExpectRefused(c.what, c.fault);
  }
}

// The checks refuse nothing that is sound: identifiers at the ends of
// their range, and column names in another case, read each channel's own
// row.
TEST_F(DamagedStructure, IdentifiersAtTheEndsOfTheirRangeReadTheirOwnRows) {
  Edit(
      "UPDATE Channels SET ID = 2147483647 WHERE Name = 'C';"
      "UPDATE Messages SET ID = 2147483647 WHERE ID = 2;"
      "UPDATE Channels SET MessageId = 2147483647 WHERE MessageId = 2;"
      "ALTER TABLE MessageData0002 RENAME TO MessageData2147483647;"
      "ALTER TABLE MessageData0001 RENAME COLUMN Signal2 TO SIGNAL2");
  std::string printed;
  std::vector<std::vector<double>> rows;
  printed = Printed([&] {
    OpenedFile f(db, kScript);
    ASSERT_TRUE(f.ok());
    do {
      rows.push_back(f.Values());
    } while (GetNextRecord(f.values, f.count) != kNoValue);
  });
  EXPECT_EQ(printed, "");
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0], (std::vector<double>{0, 100, 1000}));
  EXPECT_EQ(rows[20], (std::vector<double>{20, 120, 1010}));

  const std::string out = dir.File("out.mf4");
  ASSERT_EQ(ExportToMdf(db.c_str(), out.c_str()), 1);
  const ReadMdf mdf = ReadExport(out);
  for (const auto& [name, first, last] : {std::tuple{"A", 0.0, 20.0}, {"B", 100.0, 120.0}, {"C", 1000.0, 1010.0}}) {
    const ReadChannel* channel = mdf.Find(name);
    ASSERT_NE(channel, nullptr) << name;
    EXPECT_EQ(channel->values.front(), first) << name;
    EXPECT_EQ(channel->values.back(), last) << name;
  }
}

// Messages.SignalCount bounds the channels the export takes from a
// message's rows: cut to 32 bits, a count of 2^32 + 1 used to keep one.
TEST_F(DamagedStructure, ASignalCountBeyond32BitsKeepsEveryChannelOfItsMessage) {
  Edit("UPDATE Messages SET SignalCount = 4294967297 WHERE ID = 1");
  const std::string out = dir.File("out.mf4");
  ASSERT_EQ(ExportToMdf(db.c_str(), out.c_str()), 1);
  const ReadMdf mdf = ReadExport(out);
  for (const char* name : {"A", "B", "C"}) EXPECT_NE(mdf.Find(name), nullptr) << name;
}

// SQLite reads the missing bytes of a page cut short as zeros and says
// nothing: the calls used to answer success with zeros, or with nothing.
TEST_F(DamagedStructure, AFileCutShortIsRefusedNamingTheFile) {
  const long long kPage = 65536;  // the builder's page size, which the fixture keeps
  WriteSignalDb(db, Layout());
  const long long whole = static_cast<long long>(FileBytes(db).size());
  ASSERT_EQ(whole % kPage, 0);
  ASSERT_EQ(truncate(db.c_str(), whole - 100), 0);
  ExpectRefused("cut inside its last page",
                {kNames | kStatistics | kRows | kStates, "",
                 " is cut short: " + std::to_string(whole - 100) + " bytes, where its " +
                     std::to_string(whole / kPage) + " pages of 65536 bytes take " + std::to_string(whole)});
}

// A WAL database's main file may lack the pages its WAL holds: it is read
// whole, without a line.
TEST_F(DamagedStructure, AWalDatabaseWhosePagesSitInItsWalIsReadWhole) {
  WriteSignalDb(db, Layout());
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // The writer stays open, and never copies its pages back: they stay in
  // the WAL.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE Filler (x); INSERT INTO Filler SELECT zeroblob(200000);"
                         "INSERT INTO MessageData0002 VALUES (400000011.0, 1011);"
                         // As the tool that appends a row keeps its message's row
                         // up to date: only the WAL is under test here.
                         "UPDATE Messages SET MessageCount = MessageCount + 1, MaxTime = 400000011.0 WHERE ID = 2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  long long pages = 0;
  {
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(writer, "PRAGMA page_count", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    pages = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
  }
  ASSERT_LT(static_cast<long long>(FileBytes(db).size()), pages * 65536);
  int steps = 0;
  const std::string printed = Printed([&] {
    OpenedFile f(db, kScript);
    ASSERT_TRUE(f.ok());
    while (GetNextRecord(f.values, f.count) != kNoValue) ++steps;
    EXPECT_EQ(f.values[2], 1011.0);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(steps, 21);
  sqlite3_close(writer);
}

// The current folder for a scope: the export reads its settings there.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// An MDF file the calls wrote: each group's times and each channel's name,
// texts and values.
void Describe(std::ostream& out, const std::string& path) {
  if (!std::filesystem::exists(path)) {
    out << "no file\n";
    return;
  }
  for (const ReadGroup& g : ReadExport(path).groups) {
    out << "group";
    for (double t : g.times) out << ' ' << t;
    out << '\n';
    for (const ReadChannel& c : g.channels) {
      out << c.name;
      for (const auto& [value, text] : c.states) out << " [" << value << ' ' << text << ']';
      for (double v : c.values) out << ' ' << v;
      out << '\n';
    }
  }
}

// What every entry point answers for db: the open, each step and a jump,
// the validated script, the hits, and the grouped, per-channel and
// resampled exports, as text.
std::string Answers(const std::string& db) {
  TempDir folder;
  const InFolder in(folder.path());
  std::ostringstream out;
  out.precision(17);
  {
    OpenedFile f(db, kScript);
    out << "open " << f.result << '\n';
    for (double t = f.result; f.ok() && t != kNoValue; t = GetNextRecord(f.values, f.count)) {
      for (double v : f.Values()) out << v << ' ';
      for (double stamp : f.Stamps()) out << stamp << ' ';
      out << '\n';
    }
    if (f.ok()) out << "jump " << JumpBeforeTimestamp(f.values, f.count, 5.25) << '\n';
  }
  out << "validated " << ValidateSignals(db.c_str(), kScript.c_str(), folder.File("validated.json").c_str()) << ' '
      << FileBytes(folder.File("validated.json")) << '\n';
  out << "hits " << OutputHitsToFile(HitList(db).c_str(), folder.File("hits.mf4").c_str()) << '\n';
  Describe(out, folder.File("hits.mf4"));
  out << "grouped " << ExportToMdf(db.c_str(), folder.File("grouped.mf4").c_str()) << '\n';
  Describe(out, folder.File("grouped.mf4"));
  WriteSettings("GroupMessages=0\n");
  out << "per channel " << ExportToMdf(db.c_str(), folder.File("channels.mf4").c_str()) << '\n';
  Describe(out, folder.File("channels.mf4"));
  std::filesystem::remove("tlbexport.cfg");
  out << "resampled " << ExportToMdfForceRate(db.c_str(), folder.File("rate.dat").c_str(), 0.5) << '\n';
  Describe(out, folder.File("rate.dat"));
  return out.str();
}

// The names of the columns a CREATE TABLE statement of the format makes.
std::vector<std::string> ColumnsOf(const std::string& create) {
  std::vector<std::string> columns;
  std::istringstream list(create.substr(create.find('(') + 1));
  for (std::string column; std::getline(list, column, ',');) {
    const size_t name = column.find_first_not_of(' ');
    columns.push_back(column.substr(name, column.find(' ', name) - name));
  }
  return columns;
}

// SQL that makes table anew, its rows in their order, with the columns
// named in exprs given by those expressions: CREATE TABLE ... AS gives each
// column the type of its expression, as a tool that retypes columns does.
std::string Rebuilt(const std::string& table, const char* create, const std::map<std::string, std::string>& exprs) {
  std::string select;
  for (const std::string& column : ColumnsOf(create)) {
    const auto expr = exprs.find(column);
    select += (select.empty() ? "" : ", ") + (expr != exprs.end() ? expr->second : column) + " AS " + column;
  }
  return "CREATE TABLE Rebuilt AS SELECT " + select + " FROM " + table + " ORDER BY rowid; DROP TABLE " + table +
         "; ALTER TABLE Rebuilt RENAME TO " + table + ";";
}

// Other tools keep a database sound while they change how it is stored:
// identifiers retyped to REAL or held as text (which SQLite's join matches
// all the same), IDs beyond 32 bits, bytes after the last page. Each used
// to be refused by every reader, or exported without a channel; now every
// entry point answers as for the builder's database, without a line.
TEST_F(DamagedStructure, SoundEditsOfOtherToolsGiveTheBuildersAnswers) {
  WriteSignalDb(db, Layout());
  const std::string expected = Answers(db);
  ASSERT_NE(expected.find("C [1000 first] [1010 last]"), std::string::npos) << expected;
  const auto real = [](const char* column) { return std::string("CAST(") + column + " AS REAL)"; };
  const auto untypedText = [](const char* column) { return std::string("'' || ") + column; };
  const auto decimalText = [](const char* column) {
    return std::string("CAST(") + column + " || '.0' AS TEXT)";
  };
  const struct {
    const char* what;
    std::string sql;
    long long appended;  // bytes added after the last page
  } cases[] = {
      {"identifiers retyped to REAL (a GUI editor)",
       Rebuilt("Channels", signaldb::kCreateChannels,
               {{"ID", real("ID")}, {"MessageId", real("MessageId")}, {"MessageChannel", real("MessageChannel")}}) +
           Rebuilt("Messages", signaldb::kCreateMessages, {{"ID", real("ID")}}),
       0},
      {"identifiers as text in untyped columns (a CSV import)",
       Rebuilt("Channels", signaldb::kCreateChannels,
               {{"ID", untypedText("ID")},
                {"MessageId", untypedText("MessageId")},
                {"MessageChannel", untypedText("MessageChannel")}}) +
           Rebuilt("Messages", signaldb::kCreateMessages, {{"ID", untypedText("ID")}}),
       0},
      {"MessageId and MessageChannel REAL (a pandas round trip)",
       Rebuilt("Channels", signaldb::kCreateChannels,
               {{"MessageId", real("MessageId")}, {"MessageChannel", real("MessageChannel")}}),
       0},
      {"identifiers as decimal text in TEXT columns",
       Rebuilt("Channels", signaldb::kCreateChannels,
               {{"ID", decimalText("ID")},
                {"MessageId", decimalText("MessageId")},
                {"MessageChannel", decimalText("MessageChannel")}}),
       0},
      {"Channels.ID beyond 32 bits",
       "UPDATE Channels SET ID = ID + 4294967296 WHERE ID > 0;"
       "UPDATE ChannelStates SET ChannelId = ChannelId + 4294967296 WHERE ChannelId > 0",
       0},
      {"bytes after the last page", "", 100},
      // Read in the order of its key, having no row numbers to order by.
      {"Channels made WITHOUT ROWID",
       "ALTER TABLE Channels RENAME TO Rows; " + std::string(signaldb::kCreateChannels) +
           " WITHOUT ROWID; INSERT INTO Channels SELECT * FROM Rows; DROP TABLE Rows",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSignalDb(db, Layout());
    if (!c.sql.empty()) Alter(db, c.sql);
    if (c.appended > 0) std::ofstream(db, std::ios::binary | std::ios::app) << std::string(c.appended, 'x');
    std::string answers;
    const std::string printed = Printed([&] { answers = Answers(db); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(answers, expected);
  }
}

// The rows of ID 0 are read as the other identifiers: with the IDs held as
// text, "ID = 0" in SQL matched no "Collection Key" row (so channels outside
// the collection were exported) and no header text.
TEST_F(DamagedStructure, TheCollectionKeyAndHeaderTextsAreFoundWhateverTypeTheirIdsHave) {
  const auto retyped = [](const char* as) {
    const std::string id = std::string(as) == "text" ? "'' || ID" : "CAST(ID || '.0' AS TEXT)";
    const std::string channelId =
        std::string(as) == "text" ? "'' || ChannelId" : "CAST(ChannelId || '.0' AS TEXT)";
    return Rebuilt("Channels", signaldb::kCreateChannels, {{"ID", id}}) +
           Rebuilt("ChannelStates", signaldb::kCreateChannelStates, {{"ChannelId", channelId}});
  };
  const struct {
    const char* what;
    std::string sql;
  } cases[] = {
      {"as built", ""},
      {"IDs as text in untyped columns (a CSV import)", retyped("text")},
      {"IDs as decimal text in TEXT columns", retyped("decimal")},
  };
  FxDatabase layout = Layout();
  layout.headerStates = {{1, "Ann"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSignalDb(db, layout);
    // B outside the collection the key row names.
    Alter(db, "UPDATE Channels SET CollectionMask = 2 WHERE Name = 'B';" + c.sql);
    const std::string out = dir.File("out.dat");
    int result = 0;
    EXPECT_EQ(Printed([&] { result = ExportToMdf(db.c_str(), out.c_str()); }), "");
    ASSERT_EQ(result, 1);
    const ReadMdf mdf = ReadExport(out);
    EXPECT_NE(mdf.Find("A"), nullptr);
    EXPECT_EQ(mdf.Find("B"), nullptr);
    EXPECT_NE(mdf.Find("C"), nullptr);
    EXPECT_EQ(FileBytes(out).substr(64 + 36, 3), "Ann") << "the header's author";
  }
}

// The export reads only the channels it exports: a channel left out (its
// Sequence 0) whose identifiers or column could not be read used to make
// the whole export answer 0.
TEST_F(DamagedStructure, TheExportChecksOnlyTheChannelsItExports) {
  const char* cases[] = {
      "UPDATE Channels SET Sequence = 0, MessageChannel = 3 WHERE Name = 'B'",
      "UPDATE Channels SET Sequence = 0, MessageChannel = 'x' WHERE Name = 'B'",
      "UPDATE Channels SET Sequence = 0, ID = -1 WHERE Name = 'B'",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    Edit(sql);
    const std::string out = dir.File("out.mf4");
    int result = 0;
    EXPECT_EQ(Printed([&] { result = ExportToMdf(db.c_str(), out.c_str()); }), "");
    EXPECT_EQ(result, 1);
    if (result != 1) continue;
    const ReadMdf mdf = ReadExport(out);
    EXPECT_EQ(mdf.Find("B"), nullptr);
    ASSERT_NE(mdf.Find("A"), nullptr);
    ASSERT_NE(mdf.Find("C"), nullptr);
    EXPECT_EQ(mdf.Find("A")->values.back(), 20.0);
    EXPECT_EQ(mdf.Find("C")->values.back(), 1010.0);
  }
}

// Where a tool left MessageChannel empty, the export takes the row's place
// among its message's rows, as its loader fills them; one that is present
// still names the column. It used to answer 0.
TEST_F(DamagedStructure, TheExportTakesTheRowsPlaceForAnEmptyMessageChannel) {
  // Each channel's values in the grouped and the resampled export.
  const auto exported = [&](const char* name, double rate) {
    const std::string out = dir.File(name);
    int result = 0;
    EXPECT_EQ(Printed([&] { result = ExportToMdfForceRate(db.c_str(), out.c_str(), rate); }), "") << name;
    EXPECT_EQ(result, 1) << name;
    std::map<std::string, std::vector<double>> values;
    const ReadMdf mdf = ReadExport(out);
    for (const char* channel : {"A", "B", "C"}) {
      if (const ReadChannel* c = mdf.Find(channel)) values[channel] = c->values;
    }
    return values;
  };
  WriteSignalDb(db, Layout());
  const auto grouped = exported("built.mf4", -1);
  const auto resampled = exported("built.dat", 0.5);
  ASSERT_EQ(grouped.size(), 3u);

  const struct {
    const char* what;
    const char* sql;
    const char* aReads;  // the channel whose values A shows; B and C show their own
  } cases[] = {
      {"NULL in every row", "UPDATE Channels SET MessageChannel = NULL", "A"},
      {"NULL where another row names the column",
       "UPDATE Channels SET MessageChannel = NULL WHERE Name = 'B'; "
       "UPDATE Channels SET MessageChannel = 2 WHERE Name = 'A'",
       "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Edit(c.sql);
    for (const auto& [asBuilt, name, rate] :
         {std::tuple{&grouped, "out.mf4", -1.0}, std::tuple{&resampled, "out.dat", 0.5}}) {
      auto expected = *asBuilt;
      expected["A"] = expected[c.aReads];
      EXPECT_EQ(exported(name, rate), expected) << name;
    }
  }
}

// A data table SQLite fails to read ends every shape of the export with 0
// and SQLite's line naming the database and the table; the forced rate
// used to answer 1 with no line, the per-message shape to blame a row
// count.
TEST_F(DamagedStructure, AnUnreadableDataTableEndsEveryExportShapeNamingTheTable) {
  const struct {
    const char* what;
    std::function<void()> damage;
  } damages[] = {
      {"the schema gives it an index's root page",
       [&] {
         Alter(db,
               "CREATE INDEX Names ON Channels(Name); PRAGMA writable_schema = ON; UPDATE sqlite_master SET "
               "rootpage = (SELECT rootpage FROM sqlite_master WHERE name = 'Names') WHERE name = 'MessageData0001'");
       }},
      {"its root page overwritten",
       [&] {
         const auto [from, to] = RootPageBytes(db, "MessageData0001");
         OverwriteBytes(db, from, to);
       }},
  };
  const struct {
    const char* what;
    const char* settings;
    double rate;
  } shapes[] = {{"grouped", "", -1}, {"per channel", "GroupMessages=0\n", -1}, {"resampled", "", 0.5}};
  for (const auto& damage : damages) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(damage.what) + " / " + shape.what);
      WriteSignalDb(db, Layout());
      damage.damage();
      TempDir folder;
      const InFolder in(folder.path());
      WriteSettings(shape.settings);
      const std::string out = folder.File("out.mf4");
      int result = 1;
      const std::string printed =
          Printed([&] { result = ExportToMdfForceRate(db.c_str(), out.c_str(), shape.rate); });
      EXPECT_EQ(result, 0);
      EXPECT_EQ(printed, "SQLITE_CORRUPT error from: " + db + " (table MessageData0001)\n");
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

// Where several rows of one name match, the readers take them in the order
// of the Channels rows, whatever index another tool added: the alias
// resolution takes the first, which an index in the other order used to
// change.
TEST_F(DamagedStructure, RowsOfOneNameAreTakenInTheOrderOfTheChannelsRows) {
  // C also in EngineData, as a later row.
  const std::string secondC =
      "INSERT INTO Channels (ID, MessageId, MessageChannel, Name, SignalType, Slope, Offset, DataType, BitLength, "
      "Sequence, CollectionMask) VALUES (10, 1, 1, 'C', 'RawValue', 1, 0, 4, 64, 10, 1);";
  const std::string aliases = R"({"Channels": [{"name_in_script": "c", "OptionalList": [{"channel_name": "C"}]}]})";
  for (const std::string index : {"", "CREATE INDEX Names ON Channels(Name, ID DESC)"}) {
    SCOPED_TRACE(index);
    Edit(secondC + index);
    const std::string out = dir.File("validated.json");
    ASSERT_EQ(ValidateSignals(db.c_str(), aliases.c_str(), out.c_str()), 1);
    EXPECT_NE(FileBytes(out).find("\"message_name\": \"Slow\""), std::string::npos) << FileBytes(out);
  }
}

}  // namespace
