// Readers against what other connections do to a database: a write lock
// they wait for, sleeping through their caller's hook.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/DbExport.h"
#include "tests/seqread/SeqReadHelpers.h"

using namespace tlbtest;

namespace {

constexpr double S = 400000000.0;

// EngineData/HS CAN: A, B every second from S to S + 10; Slow/HS CAN: C
// every 2 s.
FxDatabase Layout() {
  FxDatabase layout;
  std::vector<std::vector<double>> engine, slow;
  for (int i = 0; i <= 10; ++i) engine.push_back({S + i, 2.0 * i, 100.0 + i});
  for (int i = 0; i <= 10; i += 2) slow.push_back({S + i, 1000.0 + i});
  layout.messages = {Msg("EngineData", "HS CAN", {Sig("A"), Sig("B")}, engine),
                     Msg("Slow", "HS CAN", {Sig("C")}, slow)};
  return layout;
}

const std::string kChannels =
    R"([{"name": "A", "message_name": "EngineData", "network_name": "HS CAN"},)"
    R"( {"name": "C", "message_name": "Slow", "network_name": "HS CAN"}])";
const std::string kScript = "{\"Channels\": " + kChannels + "}";

// Every record of an open data file: the start, then each step's time
// (relative to the start) and values.
std::string Records(const std::string& db, const std::string& script) {
  OpenedFile file(db, script);
  std::ostringstream text;
  text.precision(17);
  text << "start " << file.result;
  if (!file.ok()) return text.str();
  for (double t = SetCursorsToStart(file.values, file.count); t != kNoValue;
       t = GetNextRecord(file.values, file.count)) {
    text << '\n' << t - file.result << ':';
    for (double v : file.Values()) text << ' ' << v;
  }
  return text.str();
}

// A reading entry point run on a database: what it answered, printed and
// wrote, as one text. out is a folder for its output. A reading that found
// the data shows sign in its text.
struct Reader {
  const char* what;
  const char* sign;
  std::function<std::string(const std::string& db, const std::string& out)> run;
};

const Reader kReaders[] = {
    {"sequential reading", "\n2: 4 1002\n",
     [](const std::string& db, const std::string&) {
       std::string records;
       const std::string lines = Printed([&] { records = Records(db, kScript); });
       return records + '\n' + lines;
     }},
    {"validation", "\"name_in_script\": \"C\"",
     [](const std::string& db, const std::string& out) {
       const std::string output = out + "/validated.json";
       int result = 0;
       const std::string lines =
           Printed([&] { result = ValidateSignals(db.c_str(), kScript.c_str(), output.c_str()); });
       return std::to_string(result) + '\n' + lines + FileBytes(output);
     }},
    {"hit extraction", "\n0: 4 1002\n",
     [](const std::string& db, const std::string& out) {
       const std::string hitList = "{\"Channels\": " + kChannels +
                                   ", \"HitList\": [{\"FilenameAndPath\": \"" + db +
                                   "\", \"Hits\": [{\"StartTime\": 2, \"EndTime\": 5, \"Description\": \"hit\"}]}]}";
       const std::string output = out + "/hits.db";
       int result = 0;
       const std::string lines = Printed([&] { result = OutputHitsToFile(hitList.c_str(), output.c_str()); });
       // The output names its messages after its data groups, and starts
       // when it was written. What reading it prints is no answer of the
       // extraction.
       std::string records;
       (void)Printed([&] { records = Records(output, Script({{"A"}, {"C"}})); });
       return std::to_string(result) + '\n' + lines + records.substr(records.find('\n') + 1) + '\n';
     }},
};

// ---- Write locks ---------------------------------------------------------------

// Another connection's write lock (BEGIN EXCLUSIVE: no reader may start),
// freed by Free(), or by a thread of its own after fallback, so that a
// reader that never reaches its hook is not held for the whole busy
// time-out.
class WriteLock {
 public:
  WriteLock(const std::string& db, std::chrono::milliseconds fallback) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &conn_), SQLITE_OK);
    held_ = sqlite3_exec(conn_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(held_) << "the lock must be free when it is taken";
    fallback_ = std::thread([this, fallback] {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!freed_.wait_for(hold, fallback, [this] { return !held_; })) {
        byFallback_ = true;
        FreeLocked();
      }
    });
  }
  ~WriteLock() {
    Free();
    fallback_.join();
    sqlite3_close(conn_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void Free() {
    const std::lock_guard<std::mutex> hold(mutex_);
    FreeLocked();
  }
  bool FreedByFallback() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return byFallback_;
  }

 private:
  void FreeLocked() {
    if (!held_) return;
    EXPECT_EQ(sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    held_ = false;
    freed_.notify_all();
  }

  sqlite3* conn_ = nullptr;  // owned
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
  bool byFallback_ = false;
  std::thread fallback_;
};

// Counts the sleeps of a wait and frees the lock in sleep number freeAt.
class FreeingHook final : public LockWaitHook {
 public:
  FreeingHook(WriteLock& lock, int freeAt) : lock_(lock), freeAt_(freeAt) {}
  void BeforeSleep() override {
    if (++sleeps_ == freeAt_) lock_.Free();
  }
  void AfterSleep() override {}
  int sleeps() const { return sleeps_; }

 private:
  WriteLock& lock_;
  const int freeAt_;
  int sleeps_ = 0;
};

// Every reading entry point, and a jump in a file already open, waits for
// another connection's write lock by sleeping through its caller's hook
// (the Python modules release the interpreter lock there), and answers as
// without the lock.
TEST(OtherWriters, ReadersWaitForAWriteLockThroughTheirCallersHook) {
  TempDir dir;
  const std::string db = dir.File("locked.db");
  WriteSignalDb(db, Layout());
  constexpr int kFreeAt = 3;
  constexpr std::chrono::seconds kFallback{3};
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.what);
    const std::string alone = reader.run(db, dir.path());
    ASSERT_NE(alone.find(reader.sign), std::string::npos) << alone;
    WriteLock lock(db, kFallback);
    FreeingHook hook(lock, kFreeAt);
    std::string locked;
    {
      const ScopedLockWaitHook scope(hook);
      locked = reader.run(db, dir.path());
    }
    EXPECT_EQ(locked, alone);
    EXPECT_EQ(hook.sleeps(), kFreeAt);
    EXPECT_FALSE(lock.FreedByFallback()) << "the reader waited without its hook";
  }

  SCOPED_TRACE("a jump in an open file");
  OpenedFile file(db, kScript);
  ASSERT_TRUE(file.ok());
  const double alone = JumpBeforeTimestamp(file.values, file.count, S + 4.5);
  const std::vector<double> aloneValues = file.Values();
  // Every table stands on its last row with its query run to the end, so the
  // file holds no read of its own when the lock is taken.
  JumpBeforeTimestamp(file.values, file.count, S + 1e6);
  WriteLock lock(db, kFallback);
  FreeingHook hook(lock, kFreeAt);
  double locked = 0;
  {
    const ScopedLockWaitHook scope(hook);
    locked = JumpBeforeTimestamp(file.values, file.count, S + 4.5);
  }
  EXPECT_EQ(locked, alone);
  EXPECT_EQ(file.Values(), aloneValues);
  EXPECT_EQ(hook.sleeps(), kFreeAt);
  EXPECT_FALSE(lock.FreedByFallback());
}

// The forced-rate export's index step never waits for a lock, and gives the
// connection its wait back afterwards: the reads of the export that follow
// wait for a write lock as before.
TEST(OtherWriters, ExportIndexStepLeavesTheConnectionWaiting) {
  TempDir dir;
  const std::string db = dir.File("export.db");
  WriteSignalDb(db, Layout());
  CppSQLite3DB conn;
  conn.open(widestring(db.c_str()).c_str(), false);
  conn.setBusyTimeout(20000);
  std::map<intptr_t, CArbitration*> noMessages;
  CreateIndices(conn, noMessages, nullptr);
  EXPECT_EQ(conn.busyTimeout(), 20000);
  const WriteLock lock(db, std::chrono::milliseconds(200));
  try {
    CppSQLite3Query q = conn.execQuery(L"SELECT count(*) FROM Messages");
    EXPECT_EQ(q.getIntField(0), 2);
  } catch (const CppSQLite3Exception& e) {
    ADD_FAILURE() << "the read did not wait for the lock: " << mbstring(e.errorMessage());
  }
}

}  // namespace
