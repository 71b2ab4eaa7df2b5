// Reads that fail for another reason than the end of the data: pages another
// program overwrote while the file was open, or before. The answers stay
// what they would be without the rows that could not be read (the marker,
// parked channels, the open's codes), and one line names the database and
// says what SQLite met, so that lost data never passes for the end.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cfloat>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OutputFailure.h"
#include "SeqReadHelpers.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/ZELDataFileInterface.h"

using namespace tlbtest;

namespace {

constexpr double M = kNoValue;
// More pages than SQLite keeps cached, so that the reader meets the
// overwritten ones on disk.
constexpr size_t kRows = 300000;

long long FileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return static_cast<long long>(file.tellg());
}

class ReadFailures : public ::testing::Test {
 protected:
  // One message of kRows rows, a time every 0.01 s from kStart, values 0, 1, ...
  std::string Recording() {
    FxDatabase layout;
    FxMessage m = Msg("A", "CAN1", {Sig("a"), Sig("b")}, {});
    m.generatedRows = kRows;
    m.generate = [](size_t i, double* row) {
      row[0] = kStart + static_cast<double>(i) * 0.01;
      row[1] = static_cast<double>(i);
      row[2] = -static_cast<double>(i);
    };
    layout.messages.push_back(m);
    const std::string path = dir.File("recording.db");
    WriteSignalDb(path, layout);
    return path;
  }

  // The line a failed read of db says.
  static std::string Line(const std::string& code, const std::string& db, const std::string& message) {
    return code + " error from: " + db + " (" + message + ")\n";
  }

  TempDir dir;
};

}  // namespace

// The second half of the file overwritten while the reader stands in the
// first: the walk ends early with the marker, as before, but says why.
TEST_F(ReadFailures, AWalkIntoPagesOverwrittenWhileOpenSaysSoOnce) {
  const std::string db = Recording();
  OpenedFile f(db, Script({{"a"}, {"b"}}));
  ASSERT_TRUE(f.ok());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(GetNextRecord(f.values, f.count), kStart + (i + 1) * 0.01);
  OverwriteBytes(db, FileSize(db) / 2, FileSize(db));

  size_t steps = 100;
  const std::string printed = Printed([&] {
    while (GetNextRecord(f.values, f.count) != M) ++steps;
    EXPECT_EQ(GetNextRecord(f.values, f.count), M);
  });
  EXPECT_LT(steps, kRows - 1) << "the walk went through the overwritten pages";
  EXPECT_GT(steps, kRows / 4);
  EXPECT_EQ(printed, Line("SQLITE_CORRUPT", db, "database disk image is malformed"));
  // The values read last are still the rows' own.
  EXPECT_EQ(f.Values(), (std::vector<double>{static_cast<double>(steps), -static_cast<double>(steps)}));
}

// Jumps into pages that cannot be read: the answers are those of a table
// that cannot be read, and each jump says what it met, once: neither the
// end of its read transaction nor a second look at the same table says it
// again.
TEST_F(ReadFailures, JumpsIntoOverwrittenPagesSaySoOnce) {
  const std::string db = Recording();
  OpenedFile f(db, Script({{"a"}}));
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 10.005), kStart + 10.0);
  ASSERT_EQ(GetNextRecord(f.values, f.count), kStart + 10.01);
  // The reader must drop the read it holds for the next jump, so another
  // program's bytes count from here on.
  OverwriteBytes(db, FileSize(db) / 2, FileSize(db));
  const std::string line = Line("SQLITE_CORRUPT", db, "database disk image is malformed");
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "JumpAfterTimestamp" : "JumpBeforeTimestamp");
    // 60 % into the table: overwritten, and not among the pages the
    // learning pass left cached (the table's end).
    const std::string printed = Printed([&] {
      (void)(after ? JumpAfterTimestamp(f.values, f.count, kStart + 1800.005)
                   : JumpBeforeTimestamp(f.values, f.count, kStart + 1800.005));
    });
    EXPECT_EQ(printed, line);
  }
}

// A channel query that cannot read its rows: the open fails as for a
// database that cannot be queried, with SQLite's word instead of a channel
// "not found"; the tables of a file that is no signal database still get
// "Invalid database".
TEST_F(ReadFailures, AChannelQueryThatCannotReadItsRowsSaysWhyInsteadOfNotFound) {
  const std::string script = Script({{"a"}});
  const std::string notEnough = "File does not have enough signals for script " + script + "\n";
  for (const char* table : {"Channels", "Messages"}) {
    SCOPED_TRACE(table);
    const std::string db = Recording();
    const auto [from, to] = RootPageBytes(db, table);
    OverwriteBytes(db, from, to);
    double result = -1.0;
    const std::string printed = Printed([&] {
      OpenedFile f(db, script);
      result = f.result;
      EXPECT_FALSE(f.ok());
    });
    EXPECT_EQ(result, 0.0);
    EXPECT_EQ(printed, Line("SQLITE_CORRUPT", db, "database disk image is malformed") + notEnough);
  }
}

// A data table that cannot be read at all, beside one that starts later:
// the open still succeeds for the other's sake, and each call says the
// failure once, however often it meets it: the open reads the table's span
// and then its first row, a jump before the later table's start looks it up
// again on its second pass, and every call meets it once more at the end of
// its read transaction.
TEST_F(ReadFailures, ATableThatCannotBeReadIsSaidOncePerCall) {
  FxDatabase layout;
  FxMessage a = Msg("A", "CAN1", {Sig("a")}, {});
  FxMessage b = Msg("B", "CAN1", {Sig("b")}, {});
  for (int i = 0; i < 10; ++i) {
    a.rows.push_back(Row(kStart + i, {static_cast<double>(i)}));
    b.rows.push_back(Row(kStart + 5 + i, {100.0 + i}));
  }
  layout.messages = {a, b};
  const std::string db = dir.File("broken_table.db");
  WriteSignalDb(db, layout);
  const auto [from, to] = RootPageBytes(db, "MessageData0001");
  OverwriteBytes(db, from, to);
  const std::string line = Line("SQLITE_CORRUPT", db, "database disk image is malformed");

  std::unique_ptr<OpenedFile> f;
  EXPECT_EQ(Printed([&] { f = std::make_unique<OpenedFile>(db, Script({{"a"}, {"b"}})); }), line);
  ASSERT_TRUE(f->ok());
  EXPECT_EQ(f->result, kStart);
  EXPECT_EQ(Printed([&] { EXPECT_EQ(JumpBeforeTimestamp(f->values, f->count, kStart + 1) - kStart, 5.0); }), line);
  EXPECT_EQ(f->Values()[1], 100.0);
  EXPECT_EQ(Printed([&] { EXPECT_EQ(JumpAfterTimestamp(f->values, f->count, kStart + 7.5) - kStart, 8.0); }), line);
  EXPECT_EQ(Printed([&] { (void)SetCursorsToStart(f->values, f->count); }), line);
}

namespace {

// Another connection's write lock on db for the object's life.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &writer_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(writer_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HeldWriteLock() {
    sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(writer_);
  }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

 private:
  sqlite3* writer_ = nullptr;
};

}  // namespace

// A database locked past the wait is no invalid database: the open and the
// jumps say SQLite's "database is locked", once each, and answer as for a
// database that cannot be read; once the lock is gone they read as ever.
TEST_F(ReadFailures, ALockHeldPastTheWaitIsSaidAsALock) {
  const std::string db = Recording();
  const std::string script = Script({{"a"}});
  const std::string locked = Line("SQLITE_BUSY", db, "database is locked");
  NoWaiting impatient;
  const ScopedLockWaitHook hook(impatient);

  OpenedFile f(db, script);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 2999.995), kStart + 2999.99);  // read to the end
  {
    const HeldWriteLock lock(db);
    const std::string printed = Printed([&] {
      OpenedFile second(db, script);
      EXPECT_EQ(second.result, 0.0);
      EXPECT_FALSE(second.ok());
      EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 10.005), -DBL_MAX);
      EXPECT_EQ(f.Values()[0], M);
    });
    EXPECT_EQ(printed, locked + "File does not have enough signals for script " + script + "\n" + locked);
  }
  const std::string printed = Printed([&] {
    EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 10.005), kStart + 10.0);
    EXPECT_EQ(f.Values()[0], 1000.0);
  });
  EXPECT_EQ(printed, "");
}

namespace {

// A: a, 0 to 9, every second from kStart; B: b, 100 to 109, half a second
// later each.
std::string TwoMessages(const TempDir& dir) {
  FxDatabase layout;
  FxMessage a = Msg("A", "CAN1", {Sig("a")}, {});
  FxMessage b = Msg("B", "CAN1", {Sig("b")}, {});
  for (int i = 0; i < 10; ++i) {
    a.rows.push_back(Row(kStart + i, {static_cast<double>(i)}));
    b.rows.push_back(Row(kStart + i + 0.5, {100.0 + i}));
  }
  layout.messages = {a, b};
  const std::string path = dir.File("two.db");
  WriteSignalDb(path, layout);
  return path;
}

}  // namespace

// A SetCursorsToStart whose read cannot start (a lock held past the wait)
// fails as a jump does: one line, the marker in every slot and as its
// answer, and no statement left to read on from. Once the lock is gone the
// steps end the data, instead of going on from where the file stood before,
// until the file is positioned anew.
TEST_F(ReadFailures, AStartThatCannotReadShowsTheMarkerAndDoesNotResume) {
  const std::string db = TwoMessages(dir);
  OpenedFile f(db, Script({{"a"}, {"b"}}));
  ASSERT_TRUE(f.ok());
  // Both tables stand on their last row, their queries run to the end: the
  // file holds no read, and the writer below gets its lock.
  ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 100), kStart + 9.5);
  {
    NoWaiting impatient;
    const ScopedLockWaitHook hook(impatient);
    const HeldWriteLock lock(db);
    // The answer stays the earliest first record time, which needs no read.
    const std::string printed = Printed([&] { EXPECT_EQ(SetCursorsToStart(f.values, f.count), kStart); });
    EXPECT_EQ(printed, Line("SQLITE_BUSY", db, "database is locked"));
    EXPECT_EQ(f.Values(), (std::vector<double>{M, M}));
    EXPECT_EQ(f.Stamps(), (std::vector<double>{M, M}));
  }
  const std::string printed = Printed([&] {
    EXPECT_EQ(GetNextRecord(f.values, f.count), M);
    EXPECT_EQ(f.Values(), (std::vector<double>{M, M}));
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(SetCursorsToStart(f.values, f.count), kStart);
  EXPECT_EQ(f.Values(), (std::vector<double>{0.0, 100.0}));
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 1);
  EXPECT_EQ(f.Values(), (std::vector<double>{1.0, 100.0}));
}

// A commit of another connection moved a table's last time, and the
// positioning that should read the new bounds could not read the table (its
// reads interrupted here). The next positioning reads them again, instead
// of answering from the bounds of the open until yet another commit.
TEST_F(ReadFailures, BoundsThatCouldNotBeReadAfterACommitAreReadAtTheNextPositioning) {
  FxDatabase layout;
  FxMessage a = Msg("A", "CAN1", {Sig("a")}, {});
  a.generatedRows = 5000;
  a.generate = [](size_t i, double* row) {
    row[0] = kStart + static_cast<double>(i) * 0.01;
    row[1] = static_cast<double>(i);
  };
  layout.messages.push_back(a);
  const std::string db = dir.File("appended.db");
  WriteSignalDb(db, layout);
  OpenedFile f(db, Script({{"a"}}));
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 100), kStart + 49.99);
  {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(writer, "INSERT INTO MessageData0001 VALUES (400000080.0, -1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(writer);
  }

  // Statements of a few steps (a transaction's start, the data version) run
  // on; a read of the table does not.
  sqlite3* reader = FindDataFile(f.values)->db;
  sqlite3_progress_handler(reader, 1000, [](void*) { return 1; }, nullptr);
  const std::string printed = Printed([&] { (void)JumpAfterTimestamp(f.values, f.count, kStart + 70); });
  sqlite3_progress_handler(reader, 0, nullptr, nullptr);
  EXPECT_EQ(printed, Line("SQLITE_INTERRUPT", db, "interrupted"));

  EXPECT_EQ(JumpAfterTimestamp(f.values, f.count, kStart + 70), kStart + 80);
  EXPECT_EQ(f.Values()[0], -1.0);
}

// The sanitizers' own checks need file descriptors (a pipe tells them
// whether memory can be read): in a process that has none left they report
// faults of their own, so the sanitized build leaves that case out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A database that SQLite cannot open at all (no such file, a folder, no
// descriptor left) gets only the line each reading entry point has always
// given for it. Each call runs in a child process, which may use up its
// file descriptors.
TEST_F(ReadFailures, ADatabaseThatCannotBeOpenedGetsOnlyTheReadersOwnLine) {
  const std::string script = Script({{"a"}});
  const std::string folder = dir.File("folder.db");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string out = dir.File("out");
  const struct {
    const char* what;
    std::string db;
    bool descriptorsUsedUp;
  } causes[] = {
      {"no such file", dir.File("missing.db"), false},
      {"a folder", folder, false},
      {"no file descriptor left", Recording(), true},
  };
  const struct {
    const char* what;
    std::function<void(const std::string& db)> run;
    std::function<std::string(const std::string& db)> scriptNamed;  // in "not enough signals"
  } readers[] = {
      {"OpenDataFile",
       [&](const std::string& db) {
         double* values = nullptr;
         double* stamps = nullptr;
         int count = 0;
         (void)OpenDataFile(db.c_str(), script.c_str(), &values, &count, &stamps, &count);
       },
       [&](const std::string&) { return script; }},
      {"ValidateSignals", [&](const std::string& db) { (void)ValidateSignals(db.c_str(), script.c_str(), out.c_str()); },
       [&](const std::string&) { return out; }},
      {"OutputHitsToFile",
       [&](const std::string& db) {
         const std::string hits = "{\"Channels\": [{\"name\": \"a\"}], \"HitList\": [{\"FilenameAndPath\": \"" + db +
                                  "\", \"Hits\": [{\"StartTime\": 2, \"EndTime\": 5}]}]}";
         (void)OutputHitsToFile(hits.c_str(), out.c_str());
       },
       [](const std::string& db) { return db; }},
  };
  for (const auto& cause : causes) {
    if (cause.descriptorsUsedUp && kSanitized) continue;
    for (const auto& reader : readers) {
      SCOPED_TRACE(std::string(reader.what) + " on " + cause.what);
      const ChildOutcome child = RunInChild(
          [&] {
            if (!cause.descriptorsUsedUp) return true;
            const rlimit few{64, 64};
            if (setrlimit(RLIMIT_NOFILE, &few) != 0) return false;
            while (open("/dev/null", O_RDONLY) >= 0) {
            }
            return errno == EMFILE;
          },
          [&] {
            reader.run(cause.db);
            return 0;
          });
      ASSERT_TRUE(child.exited && child.result == 0) << child.printed;
      // The hit extraction goes on to the output, which may need a descriptor.
      const std::string lines = "File does not have enough signals for script " + reader.scriptNamed(cause.db) + "\n";
      EXPECT_EQ(child.printed.substr(0, lines.size()), lines);
    }
  }
}
