// Reads that fail for another reason than the end of the data: pages another
// program overwrote while the file was open, or before. The answers stay
// what they would be without the rows that could not be read (the marker,
// parked channels, the open's codes), and one line names the database and
// says what SQLite met, so that lost data never passes for the end.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cfloat>
#include <fstream>
#include <string>
#include <vector>

#include "SeqReadHelpers.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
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
// that cannot be read, and each jump says what it met.
TEST_F(ReadFailures, JumpsIntoOverwrittenPagesSaySo) {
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
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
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

namespace {

// A caller that will not wait for a lock: the reads that meet one fail at
// once, as after the whole time-out.
class NoWaiting final : public LockWaitHook {
 public:
  void BeforeSleep() override {}
  void AfterSleep() override {}
  bool StopsWaiting() override { return true; }
};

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
