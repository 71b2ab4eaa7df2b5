// Readers against what other connections do to a database: a write lock
// they wait for, sleeping through their caller's hook, and the journal of a
// writer killed in its transaction, which they have SQLite roll back when
// the file may be written and report when it may not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define TLB_TEST_WITH_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TLB_TEST_WITH_LEAK_CHECK 1
#endif
#endif
#ifdef TLB_TEST_WITH_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/DbExport.h"
#include "signaldb/ExportIndex.h"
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

// A data file on db that made the jump to S + 4.5 (its answer and values
// kept) and then stands with every table on its last row, its query run to
// the end: it holds no read of its own, so another connection may take any
// lock, and the next jump's first read meets whatever that left.
struct IdleFile {
  explicit IdleFile(const std::string& db) : file(db, kScript) {
    landed = JumpBeforeTimestamp(file.values, file.count, S + 4.5);
    values = file.Values();
    (void)JumpBeforeTimestamp(file.values, file.count, S + 1e6);
  }
  OpenedFile file;
  double landed = 0.0;
  std::vector<double> values;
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
  IdleFile idle(db);
  ASSERT_TRUE(idle.file.ok());
  WriteLock lock(db, kFallback);
  FreeingHook hook(lock, kFreeAt);
  double locked = 0;
  {
    const ScopedLockWaitHook scope(hook);
    locked = JumpBeforeTimestamp(idle.file.values, idle.file.count, S + 4.5);
  }
  EXPECT_EQ(locked, idle.landed);
  EXPECT_EQ(idle.file.Values(), idle.values);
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

// ---- Threads ended in a wait -----------------------------------------------------

// Ends the thread at the first sleep of a wait, as pthread_exit does (a
// cancellation, or a Python thread that takes the interpreter lock back while
// its interpreter finalizes): by a forced unwind through the call.
class EndingHook final : public LockWaitHook {
 public:
  void BeforeSleep() override {}
  void AfterSleep() override { pthread_exit(nullptr); }
};

// Runs call on a thread of its own whose waits end the thread; true when the
// thread ended inside the call rather than the call returning.
bool EndedInItsWait(const std::function<void()>& call) {
  struct Work {
    const std::function<void()>& call;
    bool returned;
  } work{call, false};
  pthread_t thread;
  const int created = pthread_create(
      &thread, nullptr,
      [](void* argument) -> void* {
        auto* w = static_cast<Work*>(argument);
#ifdef TLB_TEST_WITH_LEAK_CHECK
        // What SQLite allocated for a call ended in its middle is never
        // freed: its connection cannot be closed safely any more.
        __lsan_disable();
#endif
        EndingHook hook;
        const ScopedLockWaitHook scope(hook);
        w->call();
        w->returned = true;
        return nullptr;
      },
      &work);
  EXPECT_EQ(created, 0);
  if (created != 0) return false;
  pthread_join(thread, nullptr);
  return !work.returned;
}

// The forced unwind passes every entry point on its way out (one that
// swallowed it would abort the process), and a registered file whose call
// was ended stays unclosed: its connection is as the ended call left it.
TEST(OtherWriters, ThreadEndedInAWaitLeavesEveryEntryPoint) {
  TempDir dir;
  const std::string db = dir.File("locked.db");
  WriteSignalDb(db, Layout());
  const std::string hitList = "{\"Channels\": " + kChannels + ", \"HitList\": [{\"FilenameAndPath\": \"" + db +
                              "\", \"Hits\": [{\"StartTime\": 2, \"EndTime\": 5}]}]}";
  const std::string output = dir.File("output");
  const struct {
    const char* what;
    std::function<void()> call;
  } calls[] = {
      {"OpenDataFile",
       [&] {
         double* values = nullptr;
         double* stamps = nullptr;
         int count = 0;
         int stampCount = 0;
         (void)OpenDataFile(db.c_str(), kScript.c_str(), &values, &count, &stamps, &stampCount);
       }},
      {"ValidateSignals", [&] { (void)ValidateSignals(db.c_str(), kScript.c_str(), output.c_str()); }},
      {"OutputHitsToFile", [&] { (void)OutputHitsToFile(hitList.c_str(), output.c_str()); }},
      {"ExportToMdf", [&] { (void)ExportToMdf(db.c_str(), (output + ".mf4").c_str()); }},
  };
  const std::string alone = Records(db, kScript);
  constexpr std::chrono::seconds kFallback{5};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    const WriteLock lock(db, kFallback);
    EXPECT_TRUE(EndedInItsWait(call.call));
  }

  SCOPED_TRACE("a jump in an open file");
  OpenedFile file(db, kScript);
  ASSERT_TRUE(file.ok());
  // No read of the file's own holds the database when the lock is taken.
  JumpBeforeTimestamp(file.values, file.count, S + 1e6);
  {
    const WriteLock lock(db, kFallback);
    EXPECT_TRUE(EndedInItsWait([&] { (void)JumpBeforeTimestamp(file.values, file.count, S + 4.5); }));
  }
  // Closing it would wait for ever on the ended call's connection.
  EXPECT_EQ(CloseDataFile(file.values, file.count), 0);
  EXPECT_EQ(FindDataFile(file.values), nullptr);
  EXPECT_EQ(Records(db, kScript), alone) << "the database reads as before";
}

// ---- Journals of dead writers --------------------------------------------------------

// Leaves at db what a writer killed in its transaction leaves: a database
// file holding some of the transaction's pages and, beside it, the rollback
// journal with the pages as they were (a hot journal). The writer is a
// child process that is killed, so its locks die with it as a real
// writer's do.
void KillWriterInTransaction(const std::string& db) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(conn,
                     "PRAGMA journal_mode = DELETE; BEGIN;"
                     "UPDATE Channels SET Name = Name || '_half_written';"
                     "UPDATE MessageData0001 SET Signal1 = -1;",
                     nullptr, nullptr, nullptr) == SQLITE_OK) {
      // The changed pages go to the file, the journal synced before them,
      // as when a transaction outgrows its cache or is being committed.
      sqlite3_db_cacheflush(conn);
    }
    raise(SIGKILL);
    _exit(1);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The file itself holds the half-written transaction: a reader that
  // ignored the journal would read it.
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + db + "?immutable=1";
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_stmt* changed = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM Channels WHERE Name LIKE '%_half_written'", -1,
                               &changed, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(changed), SQLITE_ROW);
  EXPECT_GT(sqlite3_column_int(changed, 0), 0);
  sqlite3_finalize(changed);
  sqlite3_close(raw);
  ASSERT_TRUE(FileExists(widestring((db + "-journal").c_str()).c_str()));
}

// The line of a reader that could not have the journal rolled back for want
// of the right to write, with SQLite's code for what it was refused.
std::string JournalLine(const std::string& db, const std::string& code) {
  return "Database " + db + " holds an unfinished transaction: only a connection allowed to write it can roll back "
         "its journal " + db + "-journal (" + code + ")\n";
}

// Each reading entry point that meets the journal of a dead writer, and a
// jump in a file opened before the writer died, has SQLite roll it back
// (the database may be written) and reads the data as it was before that
// writer's transaction, without a line.
TEST(OtherWriters, ReadersRollBackTheJournalOfADeadWriter) {
  TempDir dir;
  const std::string db = dir.File("dead_writer.db");
  WriteSignalDb(db, Layout());
  const std::string before = FileBytes(db);
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.what);
    const std::string intact = reader.run(db, dir.path());
    ASSERT_NE(intact.find(reader.sign), std::string::npos) << intact;
    KillWriterInTransaction(db);
    if (HasFatalFailure()) return;
    EXPECT_EQ(reader.run(db, dir.path()), intact);
    EXPECT_FALSE(FileExists(widestring((db + "-journal").c_str()).c_str()));
    EXPECT_TRUE(FileBytes(db) == before) << "the database is as it was before the dead writer";
  }

  // A data file opened before the writer died: its next positioning meets
  // the journal first and has it rolled back as an open does.
  SCOPED_TRACE("a jump in a file opened before");
  IdleFile idle(db);
  ASSERT_TRUE(idle.file.ok());
  KillWriterInTransaction(db);
  if (HasFatalFailure()) return;
  const std::string printed = Printed([&] {
    EXPECT_EQ(JumpBeforeTimestamp(idle.file.values, idle.file.count, S + 4.5), idle.landed);
    EXPECT_EQ(idle.file.Values(), idle.values);
  });
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(FileExists(widestring((db + "-journal").c_str()).c_str()));
  EXPECT_TRUE(FileBytes(db) == before) << "the database is as it was before the dead writer";
}

// A journal that cannot be rolled back for another reason than the right to
// write: another program's read lock (taken in a child process, on the
// bytes SQLite's shared locks use) keeps the restoring connection from its
// exclusive lock. The open says SQLite's "database is locked" as for any
// failed read, and does not blame permissions.
TEST(OtherWriters, AJournalKeptByAnotherReadersLockIsSaidAsALock) {
  TempDir dir;
  const std::string db = dir.File("dead_writer.db");
  WriteSignalDb(db, Layout());
  KillWriterInTransaction(db);
  if (HasFatalFailure()) return;

  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // SQLite's unix locks: the shared range starts two bytes past the
    // pending byte at 1 GiB and spans 510 bytes.
    const int fd = open(db.c_str(), O_RDWR);
    struct flock shared = {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    shared.l_start = 0x40000000 + 2;
    shared.l_len = 510;
    const char taken = fd >= 0 && fcntl(fd, F_SETLK, &shared) == 0 ? '1' : '0';
    (void)!write(ready[1], &taken, 1);
    char any;
    (void)!read(release[0], &any, 1);
    _exit(0);
  }
  char taken = '0';
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  std::string printed;
  {
    NoWaiting impatient;
    const ScopedLockWaitHook hook(impatient);
    printed = Printed([&] {
      OpenedFile file(db, kScript);
      EXPECT_FALSE(file.ok());
    });
  }
  (void)!write(release[1], "x", 1);
  waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  ASSERT_EQ(taken, '1') << "the child could not take its read lock";
  EXPECT_EQ(printed, "SQLITE_BUSY error from: " + db + " (database is locked)\n" +
                         "File does not have enough signals for script " + kScript + "\n");
  EXPECT_TRUE(FileExists(widestring((db + "-journal").c_str()).c_str()));
}

// Where the database or its folder may not be written, the reader cannot
// have the journal rolled back: each entry point fails as for a file it
// cannot use, with a line that names the journal (not "Invalid database"),
// and the journal stays. A read-only file opens read-only and meets the
// journal as the reader did (the file stays as it is); in a read-only
// folder the roll back restores the file but cannot delete the journal.
// The readers run in a child process that file modes bind: chmod alone does
// not stop root, so a root child becomes "nobody".
TEST(OtherWriters, ReadersThatMayNotWriteNameTheJournal) {
  const struct {
    const char* label;
    mode_t fileModes;  // of the database and its journal
    std::string code;  // SQLite's, in the line
    bool fileKept;
  } cases[] = {
      {"a read-only database", 0444, "SQLITE_READONLY[776]", true},
      {"a read-only folder", 0666, "SQLITE_IOERR[2570]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TempDir out;
    const std::string db = dir.File("dead_writer.db");
    WriteSignalDb(db, Layout());
    const std::string before = FileBytes(db);
    KillWriterInTransaction(db);
    if (HasFatalFailure()) return;
    const std::string file = FileBytes(db);
    const std::string journal = FileBytes(db + "-journal");
    ASSERT_EQ(chmod(db.c_str(), c.fileModes), 0);
    ASSERT_EQ(chmod((db + "-journal").c_str(), c.fileModes), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    ASSERT_EQ(chmod(out.path().c_str(), 0777), 0);
    struct RestoreModes {
      const TempDir& dir;
      ~RestoreModes() { chmod(dir.path().c_str(), 0755); }
    } restore{dir};

    const bool writable = (c.fileModes & 0002) != 0;
    const ChildOutcome child = RunBoundByFileModes([&] {
      if (access(db.c_str(), R_OK) != 0 || (access(db.c_str(), W_OK) == 0) != writable ||
          access(dir.path().c_str(), W_OK) == 0) {
        std::printf("skip: the file modes do not bind here (is the folder reachable?)");
        return 0;
      }
      for (const Reader& reader : kReaders) {
        const std::string answer = std::string(reader.what) + '\0' + reader.run(db, out.path()) + '\0';
        std::fwrite(answer.data(), 1, answer.size(), stdout);
      }
      return 0;
    });
    ASSERT_TRUE(child.exited && child.result == 0) << child.printed;
    const std::string& report = child.printed;
    if (report.compare(0, 5, "skip:") == 0) GTEST_SKIP() << report;
    std::map<std::string, std::string> answers;  // reader -> its text
    for (size_t at = 0; at < report.size();) {
      const size_t nameEnd = report.find('\0', at);
      const size_t textEnd = report.find('\0', nameEnd + 1);
      ASSERT_NE(textEnd, std::string::npos) << report;
      answers[report.substr(at, nameEnd - at)] = report.substr(nameEnd + 1, textEnd - nameEnd - 1);
      at = textEnd + 1;
    }

    const std::string line = JournalLine(db, c.code);
    EXPECT_EQ(answers["sequential reading"],
              "start 0\n" + line + "File does not have enough signals for script " + kScript + "\n");
    const std::string validated = out.File("validated.json");
    EXPECT_EQ(answers["validation"],
              "0\n" + line + "File does not have enough signals for script " + validated + "\n");
    EXPECT_FALSE(FileExists(widestring(validated.c_str()).c_str()));
    const std::string hits = answers["hit extraction"];
    EXPECT_EQ(hits.substr(0, hits.find("start")),
              "0\n" + line + "File does not have enough signals for script " + db + "\n");
    for (const auto& answer : answers) EXPECT_EQ(answer.second.find("Invalid database"), std::string::npos);
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_TRUE(FileBytes(db) == (c.fileKept ? file : before)) << "the database is not as expected";
    EXPECT_TRUE(FileBytes(db + "-journal") == journal) << "the journal was changed";
  }
}

}  // namespace
