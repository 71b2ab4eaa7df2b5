// The wide-character SQLite wrapper, run against real database files.
#include "foundation/CppSQLite3U.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// SQLite runs every auto extension on each new connection: that is how the
// tests see the raw handle behind a CppSQLite3DB without the wrapper
// exposing it, and so can count the statements still alive on it.
sqlite3* g_lastOpened = nullptr;

// Has the signature SQLite calls auto extensions with. It only records the connection and returns
// SQLITE_OK, so the open goes on as it would without the extension.
int CaptureHandle(sqlite3* db, const char**, const sqlite3_api_routines*) {
  g_lastOpened = db;
  return SQLITE_OK;
}

// Walks SQLite's list of a connection's prepared statements: sqlite3_next_stmt(db, nullptr) gives
// the first, and each later call gives the one after s. The count is every statement not yet
// finalized, which lets tests see whether a wrapper copy or destructor finalized a statement once,
// twice or never.
int LiveStatements(sqlite3* db) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    ++count;
  }
  return count;
}

// How many of this process's file descriptors refer to path.
int OpenDescriptors(const std::string& path) {
  int count = 0;
  // Each entry of /proc/self/fd is a symlink to what that descriptor refers to. Without /proc the
  // function returns -1, which fails every comparison against 0 or 1.
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* entry = readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    // readlink writes no terminating NUL, so the target is built from exactly n bytes. The entries
    // "." and ".." are not links and give n = -1, so they are skipped. The match is exact, so path
    // must be spelled the way the kernel reports it.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
  }
  closedir(fds);
  return count;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

// Runs op, which must throw CppSQLite3Exception, and returns the exception.
CppSQLite3Exception Catch(const std::function<void()>& op) {
  // Returns a copy of the caught exception, so it relies on CppSQLite3Exception copying its
  // message (see CopiesOwnTheirMessage). An exception of any other type is not caught here and
  // fails the test through gtest.
  try {
    op();
  } catch (const CppSQLite3Exception& e) {
    return e;
  }
  // If op returns normally, the failure is recorded without aborting the test. Code -12345 matches
  // no code a caller expects, so the caller's own checks fail as well.
  ADD_FAILURE() << "no CppSQLite3Exception thrown";
  return CppSQLite3Exception(-12345, L"not thrown");
}

// Checks the whole formatted message "NAME[code]: text", not just the code.
void ExpectThrows(const std::function<void()>& op, int code, const std::wstring& message) {
  const CppSQLite3Exception e = Catch(op);
  EXPECT_EQ(e.errorCode(), code);
  EXPECT_EQ(std::wstring(e.errorMessage()), message);
}

// The fixture registers the handle-capturing extension once for the whole suite and gives each
// test its own temporary directory for database files.
class SQLiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sqlite3_auto_extension takes a void(*)(void), so the entry point is cast. Once it is
    // registered, every connection opened in this suite passes through CaptureHandle, including
    // one opened on another thread.
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&CaptureHandle));
  }
  static void TearDownTestSuite() {
    // Unregistered so that connections opened by later suites are not recorded.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&CaptureHandle));
  }

  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/tlb_sqlite_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Deletes the database files together with anything SQLite left beside them. The path comes
    // from mkdtemp and holds no quote, so single quotes are enough to pass it to the shell as one
    // argument.
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Widens byte by byte, which is exact only for ASCII. The mkdtemp path is ASCII, and tests that
  // need non-ASCII names append wide characters to WPath("") instead.
  std::wstring WPath(const std::string& name) const {
    const std::string p = Path(name);
    return std::wstring(p.begin(), p.end());
  }

  // Opens name in db and returns the raw handle behind it.
  sqlite3* Open(CppSQLite3DB& db, const std::string& name = "test.db") {
    // Cleared first, so the value returned can only come from this open; if no new connection
    // reaches CaptureHandle, the result is nullptr, which callers check.
    g_lastOpened = nullptr;
    db.open(WPath(name).c_str());
    return g_lastOpened;
  }

  static int Count(CppSQLite3DB& db, const wchar_t* table) {
    // The table argument is spliced into the SQL, so a caller may append a clause, e.g.
    // L"sqlite_master WHERE type = 'index'". count(*) always yields one row, so field 0 is read
    // without checking eof.
    CppSQLite3Query q = db.execQuery((std::wstring(L"SELECT count(*) FROM ") + table).c_str());
    return q.getIntField(0);
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------
// Exception

TEST(CppSQLite3ExceptionTest, CodeNamesFollowSQLiteAndWrapperCodes) {
  // SQLite's names of its primary result codes, in code order.
  const char* const primary[] = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
      "SQLITE_BUSY",     "SQLITE_LOCKED",    "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
      "SQLITE_IOERR",    "SQLITE_CORRUPT",   "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
      "SQLITE_PROTOCOL", "SQLITE_EMPTY",     "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
      "SQLITE_RANGE",    "SQLITE_NOTADB",    "SQLITE_NOTICE",   "SQLITE_WARNING",
  };
  // The index into primary must equal the code for codes 0 through 28. The assert stops the loop
  // from reading past the end if a name is added or dropped.
  ASSERT_EQ(std::size(primary), 29u);
  for (int code = 0; code < 29; ++code) {
    EXPECT_EQ(Narrow(CppSQLite3Exception::errorCodeAsString(code)), primary[code]) << "code " << code;
  }
  // Extended codes carry their primary code in the low byte. SQLITE_IOERR_READ is 10 | (1 << 8) =
  // 266, so it gets SQLITE_IOERR's name. 29 + 256 = 285 has low byte 29, which has no name, so it
  // is unknown like 29 itself.
  const struct {
    int code;
    const char* name;
  } others[] = {
      {100, "SQLITE_ROW"},     {101, "SQLITE_DONE"},    {1000, "CPPSQLITE_ERROR"},
      // Extended codes by their primary code.
      {SQLITE_IOERR_READ, "SQLITE_IOERR"},  {SQLITE_BUSY_SNAPSHOT, "SQLITE_BUSY"},
      {SQLITE_READONLY_DBMOVED, "SQLITE_READONLY"}, {SQLITE_CANTOPEN_ISDIR, "SQLITE_CANTOPEN"},
      {29, "UNKNOWN_ERROR"},   {29 + 256, "UNKNOWN_ERROR"}, {-1, "UNKNOWN_ERROR"},
      {99, "UNKNOWN_ERROR"},   {102, "UNKNOWN_ERROR"},  {999, "UNKNOWN_ERROR"},
  };
  for (const auto& c : others) {
    EXPECT_EQ(Narrow(CppSQLite3Exception::errorCodeAsString(c.code)), c.name) << "code " << c.code;
  }
}

TEST(CppSQLite3ExceptionTest, MessageIsNameCodeAndText) {
  // Each case gives the code, the text passed in, and the full message that must result. A null
  // text leaves nothing after "]: ".
  const struct {
    int code;
    const wchar_t* text;
    const wchar_t* message;
  } cases[] = {
      {1000, L"Database not open", L"CPPSQLITE_ERROR[1000]: Database not open"},
      {1, nullptr, L"SQLITE_ERROR[1]: "},
      {266, L"disk I/O error", L"SQLITE_IOERR[266]: disk I/O error"},
      {26, L"file is not a database", L"SQLITE_NOTADB[26]: file is not a database"},
      {-2147483647 - 1, L"x", L"UNKNOWN_ERROR[-2147483648]: x"},
      {19, L"UNIQUE constraint failed: t.v", L"SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.v"},
  };
  for (const auto& c : cases) {
    // DONT_DELETE_MSG is passed because these texts are literals that the exception must not
    // release, unlike the sqlite3_malloc64 text in ReleasedTextIsCopiedBeforeSQLiteFreesIt.
    const CppSQLite3Exception e(c.code, c.text, DONT_DELETE_MSG);
    EXPECT_EQ(e.errorCode(), c.code);
    EXPECT_EQ(std::wstring(e.errorMessage()), c.message);
  }
  // A text far longer than any fixed message buffer is kept whole.
  const std::wstring longText(5000, L'x');
  // 5000 characters plus the 17-character prefix "SQLITE_ERROR[1]: ": the expected message is
  // compared whole, so any cut at a buffer size fails the test.
  const CppSQLite3Exception e(1, longText.c_str());
  EXPECT_EQ(std::wstring(e.errorMessage()), L"SQLITE_ERROR[1]: " + longText);
}

TEST(CppSQLite3ExceptionTest, CopiesOwnTheirMessage) {
  // Holds one copy made by the copy constructor (push_back) and one made by assignment. Both must
  // outlive original and assigned, which are destroyed at the end of the inner block.
  std::vector<CppSQLite3Exception> kept;
  {
    std::wstring text = L"no such table: Messages";
    CppSQLite3Exception original(1, text.c_str());
    text.assign(text.size(), L'#');  // the exception copied the text, not the pointer
    kept.push_back(original);
    CppSQLite3Exception assigned(2, L"other");
    assigned = original;
    kept.push_back(assigned);
  }
  for (const CppSQLite3Exception& e : kept) {
    EXPECT_EQ(e.errorCode(), 1);
    EXPECT_EQ(std::wstring(e.errorMessage()), L"SQLITE_ERROR[1]: no such table: Messages");
  }
}

TEST(CppSQLite3ExceptionTest, ReleasedTextIsCopiedBeforeSQLiteFreesIt) {
  const std::wstring text = L"released";
  // The size includes the terminating NUL, text.size() + 1 wide characters, so the copy below
  // carries the end marker.
  auto* owned = static_cast<wchar_t*>(sqlite3_malloc64((text.size() + 1) * sizeof(wchar_t)));
  ASSERT_NE(owned, nullptr);
  std::wmemcpy(owned, text.c_str(), text.size() + 1);
  // true hands the sqlite3_malloc64 buffer to the exception. The message must already be copied
  // when the buffer is released; SQLITE_NOMEM is 7 in the expected text.
  const CppSQLite3Exception e(SQLITE_NOMEM, owned, true);  // the sanitizer build sees a leak or double free
  EXPECT_EQ(std::wstring(e.errorMessage()), L"SQLITE_NOMEM[7]: released");
}

// ---------------------------------------------------------------------------
// Connection

TEST_F(SQLiteTest, UnopenedConnectionThrowsDatabaseNotOpen) {
  CppSQLite3DB db;
  const std::wstring message = L"CPPSQLITE_ERROR[1000]: Database not open";
  // Both ways of preparing SQL check for a connection first and give CPPSQLITE_ERROR (1000), not
  // an SQLite code.
  ExpectThrows([&] { (void)db.execQuery(L"SELECT 1"); }, CPPSQLITE_ERROR, message);
  ExpectThrows([&] { (void)db.compileStatement(L"SELECT 1"); }, CPPSQLITE_ERROR, message);
  db.setBusyTimeout(10);  // stored only: no connection to apply it to
}

TEST_F(SQLiteTest, OpenCreatesMissingFileReadWrite) {
  struct stat st;
  // stat fails here, proving the file does not exist before the open.
  ASSERT_NE(stat(Path("new.db").c_str(), &st), 0);
  {
    CppSQLite3DB db;
    ASSERT_NE(Open(db, "new.db"), nullptr);
    db.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();
    db.compileStatement(L"INSERT INTO t VALUES (7)").execDML();
  }
  // The first connection has been destroyed by now. The file existing and a second connection
  // reading back 7 show the autocommitted rows outlived it.
  EXPECT_EQ(stat(Path("new.db").c_str(), &st), 0);
  CppSQLite3DB again;
  Open(again, "new.db");
  CppSQLite3Query q = again.execQuery(L"SELECT v FROM t");
  ASSERT_FALSE(q.eof());
  EXPECT_EQ(q.getIntField(0), 7);
}

TEST_F(SQLiteTest, OpenFailureThrowsSQLiteCodeAndText) {
  CppSQLite3DB db;
  // missing-dir does not exist inside the fresh temporary directory, so SQLite cannot create the
  // file and reports SQLITE_CANTOPEN (14).
  const CppSQLite3Exception e = Catch([&] { Open(db, "missing-dir/x.db"); });
  EXPECT_EQ(e.errorCode(), SQLITE_CANTOPEN);
  EXPECT_EQ(std::wstring(e.errorMessage()), L"SQLITE_CANTOPEN[14]: unable to open database file");
  // Whatever handle SQLite returned is the destructor's to close (the
  // sanitizer build reports a leak otherwise).
}

// A file that is no SQLite database opens (SQLite reads nothing yet) and
// fails at the first statement; the user is told what the file is not, in
// place of a bare code name.
TEST_F(SQLiteTest, FileThatIsNoDatabaseIsReportedAsSuch) {
  {
    FILE* f = std::fopen(Path("notes.db").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Over a hundred bytes of non-SQLite text, so the header SQLite reads at the first statement
    // is present but wrong.
    std::fputs("{\"Channels\": []} is JSON, not SQLite, and long enough to fill a header of a hundred bytes.\n", f);
    std::fclose(f);
  }
  CppSQLite3DB db;
  db.open(WPath("notes.db").c_str(), false);
  const CppSQLite3Exception e = Catch([&] { (void)db.execQuery(L"SELECT * FROM Channels"); });
  EXPECT_EQ(e.errorCode(), SQLITE_NOTADB);
  EXPECT_EQ(Narrow(e.errorMessage()), "SQLITE_NOTADB[26]: file is not a database");
  EXPECT_TRUE(IsNotADatabase(e.errorCode()));

  const struct {
    int code;
    const char* line;
  } cases[] = {
      {SQLITE_NOTADB, "Not a signal database: /d/x.db"},
      {SQLITE_NOTADB | (1 << 8), "Not a signal database: /d/x.db"},
      {SQLITE_CANTOPEN, "SQLITE_CANTOPEN error from: /d/x.db"},
      {SQLITE_ERROR, "SQLITE_ERROR error from: /d/x.db"},
      {SQLITE_IOERR_READ, "SQLITE_IOERR error from: /d/x.db"},
      {CPPSQLITE_ERROR, "CPPSQLITE_ERROR error from: /d/x.db"},
  };
  // DatabaseFailureLine gives a narrow line. A code whose low byte is SQLITE_NOTADB says the file
  // is not a signal database; 26 | (1 << 8) = 282 qualifies. Any other code gives its primary name
  // followed by " error from: " and the path, e.g. SQLITE_IOERR_READ gives "SQLITE_IOERR error
  // from: /d/x.db".
  for (const auto& c : cases) {
    EXPECT_EQ(DatabaseFailureLine(c.code, L"/d/x.db"), c.line) << c.code;
    EXPECT_EQ(IsNotADatabase(c.code), (c.code & 0xFF) == SQLITE_NOTADB) << c.code;
  }
}

TEST_F(SQLiteTest, SecondOpenMovesTheConnectionToTheNewFile) {
  CppSQLite3DB db;
  Open(db, "first.db");
  db.compileStatement(L"CREATE TABLE first_only (v)").execDML();
  // The write to first.db leaves exactly one descriptor on it, so the later count of 0 shows the
  // reopen released it.
  EXPECT_EQ(OpenDescriptors(Path("first.db")), 1);
  Open(db, "second.db");
  EXPECT_EQ(OpenDescriptors(Path("first.db")), 0);  // not stranded
  db.compileStatement(L"CREATE TABLE second_only (v)").execDML();
  // group_concat over sqlite_master lists every table of the file now open. Only "second_only"
  // shows that the connection moved, and that first_only stayed behind in first.db.
  CppSQLite3Query q = db.execQuery(L"SELECT group_concat(name) FROM sqlite_master");
  std::wstring names;
  ASSERT_TRUE(q.getStringField(0, names));
  EXPECT_EQ(names, L"second_only");
}

TEST_F(SQLiteTest, PathIsNarrowedUnderTheCurrentLocale) {
  struct LocaleGuard {
    // setlocale's result may be overwritten by the next call, so the name is copied into a
    // std::string before the locale changes. The destructor restores it even when an ASSERT below
    // returns early.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    ~LocaleGuard() { std::setlocale(LC_ALL, previous.c_str()); }
  } guard;
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  {
    CppSQLite3DB db;
    // "é€.db": two UTF-8 characters, not their low bytes 0xE9 0xAC.
    db.open((WPath("") + L"\u00e9\u20ac.db").c_str());
    db.compileStatement(L"CREATE TABLE t (v)").execDML();
  }
  struct stat st;
  // The UTF-8 bytes of é and € must appear in the file name, so the wide path was converted under
  // the UTF-8 locale set above.
  EXPECT_EQ(stat(Path("\xc3\xa9\xe2\x82\xac.db").c_str(), &st), 0);
}

TEST_F(SQLiteTest, PrepareFailureCarriesSQLiteCodeAndText) {
  CppSQLite3DB db;
  Open(db);
  const struct {
    const wchar_t* sql;
    const wchar_t* message;
  } cases[] = {
      {L"SELEC 1", L"SQLITE_ERROR[1]: near \"SELEC\": syntax error"},
      {L"SELECT * FROM Channels", L"SQLITE_ERROR[1]: no such table: Channels"},
  };
  for (const auto& c : cases) {
    // execQuery and compileStatement both prepare the SQL, so both must report the same SQLite
    // code and SQLite's own text behind the prefix.
    ExpectThrows([&] { (void)db.execQuery(c.sql); }, SQLITE_ERROR, c.message);
    ExpectThrows([&] { (void)db.compileStatement(c.sql); }, SQLITE_ERROR, c.message);
  }
}

TEST_F(SQLiteTest, SqlWithoutAStatementHasNoVirtualMachine) {
  CppSQLite3DB db;
  Open(db);
  const std::wstring message = L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer";
  // SQL with no statement in it prepares without error but yields no statement handle. execQuery
  // fails at once, while compileStatement succeeds and every later use of the result fails.
  ExpectThrows([&] { (void)db.execQuery(L"   "); }, CPPSQLITE_ERROR, message);
  CppSQLite3Statement blank = db.compileStatement(L"-- nothing but a comment");
  ExpectThrows([&] { blank.execDML(); }, CPPSQLITE_ERROR, message);
  ExpectThrows([&] { (void)blank.execQuery(); }, CPPSQLITE_ERROR, message);
  ExpectThrows([&] { blank.bind(1, 1.0); }, CPPSQLITE_ERROR, message);
}

// A query run at once, and a statement kept between its preparation and
// its step (the export's index statement, its lookups), both meet the
// schema as it is at the step.
TEST_F(SQLiteTest, StatementsArePreparedAgainAfterAnotherConnectionChangedTheSchema) {
  CppSQLite3DB reader;
  CppSQLite3DB writer;
  Open(reader);
  Open(writer);
  writer.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();
  writer.compileStatement(L"INSERT INTO t VALUES (41)").execDML();
  // Count through the reader makes it cache the one-table schema, so the writer's CREATE TABLE u
  // below makes that cache stale.
  EXPECT_EQ(Count(reader, L"t"), 1);  // the reader now holds the schema in memory
  CppSQLite3Statement select = reader.compileStatement(L"SELECT v + 1 FROM t");
  CppSQLite3Statement index = reader.compileStatement(L"CREATE INDEX IF NOT EXISTS tv ON t (v)");
  writer.compileStatement(L"CREATE TABLE u (w INTEGER)").execDML();
  {
    // The first step of this query meets a stale schema.
    CppSQLite3Query q = reader.execQuery(L"SELECT v + 1 FROM t");
    ASSERT_FALSE(q.eof());
    // 41 + 1: the query ran against the changed schema instead of failing on the stale one.
    EXPECT_EQ(q.getIntField(0), 42);
  }
  {
    CppSQLite3Query q = select.execQuery();
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.getIntField(0), 42);
  }
  // The borrowed statement's query was left mid-step, holding its read. reset ends that read so
  // the writer's DROP TABLE can get its lock.
  select.reset();
  writer.compileStatement(L"DROP TABLE u").execDML();
  // This statement was compiled before two schema changes by the writer. It must still create its
  // index, which the writer then counts as the single index in the file.
  index.execDML();
  EXPECT_EQ(Count(writer, L"sqlite_master WHERE type = 'index'"), 1);
}

TEST_F(SQLiteTest, BusyTimeoutAppliesWhetherSetBeforeOrAfterOpen) {
  CppSQLite3DB locker;
  Open(locker);
  locker.compileStatement(L"CREATE TABLE t (v)").execDML();
  constexpr int kTimeoutMs = 200;
  // The same waiter check runs with the time-out set before the open and then after it, since a
  // value set before opening is only stored until a connection exists.
  for (bool beforeOpen : {true, false}) {
    CppSQLite3DB waiter;
    if (beforeOpen) waiter.setBusyTimeout(kTimeoutMs);
    Open(waiter);
    if (!beforeOpen) waiter.setBusyTimeout(kTimeoutMs);
    // locker's exclusive transaction keeps waiter from reading t until the COMMIT at the end of
    // the iteration.
    CppSQLite3Statement begin = locker.compileStatement(L"BEGIN EXCLUSIVE");
    begin.execDML();
    const auto start = std::chrono::steady_clock::now();
    const CppSQLite3Exception e = Catch([&] { (void)waiter.execQuery(L"SELECT * FROM t"); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.errorCode(), SQLITE_BUSY) << "before open: " << beforeOpen;
    // It waited for the lock (a connection without a time-out gives up at
    // once), but not for the default 60 s.
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs * 3 / 4)) << "before open: " << beforeOpen;
    EXPECT_LT(waited, std::chrono::seconds(20)) << "before open: " << beforeOpen;
    locker.compileStatement(L"COMMIT").execDML();
  }
}

// A LockWaitHook that counts the sleeps it brackets, notes any call out of
// order or from a thread other than the one that made it, and runs an
// action (typically: free the lock) in its sleep number actAt.
class CountingHook final : public LockWaitHook {
 public:
  // With the default actAt of 0 the action never runs: sleeps_ is already 1 when first compared,
  // so an empty action_ is never called.
  explicit CountingHook(int actAt = 0, std::function<void()> action = {})
      : actAt_(actAt), action_(std::move(action)) {}

  void BeforeSleep() override {
    // A second BeforeSleep without an AfterSleep in between, or a call from a thread other than
    // the one that built the hook, marks the hook as out of order.
    if (asleep_ || std::this_thread::get_id() != owner_) disorder_ = true;
    asleep_ = true;
    // The action runs inside the sleep, on the waiting thread. For
    // WaitForALockSleepsThroughTheThreadsHook that means the lock is released between the third
    // sleep and the next retry.
    if (++sleeps_ == actAt_) action_();
  }
  void AfterSleep() override {
    // An AfterSleep with no open BeforeSleep is also out of order.
    if (!asleep_ || std::this_thread::get_id() != owner_) disorder_ = true;
    asleep_ = false;
  }

  int sleeps() const { return sleeps_; }
  // Every sleep was bracketed once, before and after, on the owner's thread.
  bool InOrder() const { return !disorder_ && !asleep_; }

 private:
  // Captured when the hook is constructed, so the thread that builds the hook is the one allowed
  // to call it.
  const std::thread::id owner_ = std::this_thread::get_id();
  const int actAt_;
  const std::function<void()> action_;
  int sleeps_ = 0;
  bool asleep_ = false;
  bool disorder_ = false;
};

// A wait for another connection's lock sleeps through the waiting thread's
// hook, each sleep bracketed once, until the lock is free; then the call
// goes on as if there had been no lock.
TEST_F(SQLiteTest, WaitForALockSleepsThroughTheThreadsHook) {
  CppSQLite3DB locker;
  Open(locker);
  locker.compileStatement(L"CREATE TABLE t (v)").execDML();
  locker.compileStatement(L"INSERT INTO t VALUES (7)").execDML();
  CppSQLite3DB waiter;
  Open(waiter);
  // 10 s is far longer than the test runs, so the query succeeds only because the hook's third
  // sleep commits locker's transaction. That is why the count below is exactly 3.
  waiter.setBusyTimeout(10000);  // only the hook frees the lock in time
  locker.compileStatement(L"BEGIN EXCLUSIVE").execDML();
  CountingHook hook(3, [&] { locker.compileStatement(L"COMMIT").execDML(); });
  {
    // The hook is in force only while scope lives. Here it covers the execQuery that waits.
    const ScopedLockWaitHook scope(hook);
    CppSQLite3Query q = waiter.execQuery(L"SELECT v FROM t");
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.getIntField(0), 7);
  }
  EXPECT_EQ(hook.sleeps(), 3);
  EXPECT_TRUE(hook.InOrder());
}

// A hook serves its own scope and thread: an inner scope takes over and
// hands back to the outer one, a wait outside every scope or on another
// thread sleeps without any, and a time-out of 0 fails at once without a
// sleep.
TEST_F(SQLiteTest, LockWaitHookServesItsScopeAndThreadOnly) {
  CppSQLite3DB locker;
  Open(locker);
  locker.compileStatement(L"CREATE TABLE t (v)").execDML();
  CppSQLite3DB waiter;
  Open(waiter);
  waiter.setBusyTimeout(30);
  // True only when the read fails with SQLITE_BUSY. Any other outcome, including success, makes
  // the expectations below fail.
  auto waitFails = [&waiter] {
    return Catch([&] { (void)waiter.execQuery(L"SELECT * FROM t"); }).errorCode() == SQLITE_BUSY;
  };
  locker.compileStatement(L"BEGIN EXCLUSIVE").execDML();

  CountingHook outer;
  CountingHook inner;
  {
    const ScopedLockWaitHook outerScope(outer);
    {
      const ScopedLockWaitHook innerScope(inner);
      EXPECT_TRUE(waitFails());
    }
    EXPECT_GT(inner.sleeps(), 0);
    EXPECT_EQ(outer.sleeps(), 0) << "the inner hook stands in for the outer one";
    // Saved so the next wait, after the inner scope ended, can be shown to add nothing to inner.
    const int innerSleeps = inner.sleeps();
    EXPECT_TRUE(waitFails());
    EXPECT_EQ(inner.sleeps(), innerSleeps) << "an ended scope's hook is not called";
    EXPECT_GT(outer.sleeps(), 0) << "the outer hook is back";

    const int outerSleeps = outer.sleeps();
    // A separate thread with its own connection and a 30 ms time-out. It must wait and fail busy
    // without calling outer, which is in scope only on this thread.
    std::thread other([&] {
      CppSQLite3DB elsewhere;
      elsewhere.setBusyTimeout(30);
      elsewhere.open(WPath("test.db").c_str());
      EXPECT_EQ(Catch([&] { (void)elsewhere.execQuery(L"SELECT * FROM t"); }).errorCode(), SQLITE_BUSY);
    });
    other.join();
    EXPECT_EQ(outer.sleeps(), outerSleeps) << "another thread's wait";

    // With a time-out of 0 the read fails at once, so no hook is called and the 5 s bound holds
    // easily.
    waiter.setBusyTimeout(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFails());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(outer.sleeps(), outerSleeps) << "a time-out of 0 does not sleep";
  }
  const int outerSleeps = outer.sleeps();
  // Back at 30 ms after the outer scope ended, so the wait does sleep, but no hook may count it.
  waiter.setBusyTimeout(30);
  EXPECT_TRUE(waitFails());
  EXPECT_EQ(outer.sleeps(), outerSleeps) << "outside every scope";
  EXPECT_TRUE(inner.InOrder());
  EXPECT_TRUE(outer.InOrder());
  // Releases the exclusive lock before the connections are destroyed at the end of the test.
  locker.compileStatement(L"COMMIT").execDML();
}

// ---------------------------------------------------------------------------
// Statements

TEST_F(SQLiteTest, BoundValuesReadBackWithTheirTypes) {
  CppSQLite3DB db;
  Open(db);
  db.compileStatement(L"CREATE TABLE t (id INTEGER, s TEXT, d REAL, i INTEGER)").execDML();
  const struct {
    const wchar_t* s;
    double d;
    long long i;
  } rows[] = {
      {L"HS CAN | EngineData", 1.7976931348623157e308, 9007199254740993LL},  // not exact as a double
      {L"", -0.125, -9223372036854775807LL - 1},
      {L"a'b\"c; DROP TABLE t", 4.9e-324, 9223372036854775807LL},
  };
  CppSQLite3Statement insert = db.compileStatement(L"INSERT INTO t VALUES (?, ?, ?, ?)");
  long long id = 0;
  for (const auto& r : rows) {
    insert.bind(1, id++);
    insert.bind(2, r.s);
    insert.bind(3, r.d);
    insert.bind(4, r.i);
    // Each execDML resets the statement, so the next bind and run need no explicit reset.
    EXPECT_EQ(insert.execDML(), 1);  // execDML resets, so the statement runs again
  }
  insert.bind(1, id);
  // The cast picks the wide-text overload; the null pointer is bound as SQL NULL.
  insert.bind(2, static_cast<const wchar_t*>(nullptr));  // a null text is SQL NULL
  EXPECT_EQ(insert.execDML(), 1);

  CppSQLite3Query q = db.execQuery(L"SELECT s, d, i FROM t ORDER BY id");
  ASSERT_EQ(q.numFields(), 3);
  std::wstring s;
  for (const auto& r : rows) {
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.fieldDataType(0), SQLITE_TEXT);
    EXPECT_EQ(q.fieldDataType(1), SQLITE_FLOAT);
    EXPECT_EQ(q.fieldDataType(2), SQLITE_INTEGER);
    ASSERT_TRUE(q.getStringField(0, s));
    EXPECT_EQ(s, r.s);
    EXPECT_EQ(q.getFloatField(1), r.d);
    EXPECT_EQ(q.getInt64Field(2), r.i);
    q.nextRow();
  }
  // The fourth row, bound with a null text, reads back as NULL.
  ASSERT_FALSE(q.eof());
  EXPECT_EQ(q.fieldDataType(0), SQLITE_NULL);
  q.nextRow();
  EXPECT_TRUE(q.eof());
  EXPECT_EQ(Count(db, L"t"), 4);
}

// Unsigned 64-bit values go in as INTEGERs up to INT64_MAX and as 20 digits
// above, through one text buffer for every row, and come back exactly; the
// column orders them as numbers.
TEST_F(SQLiteTest, Unsigned64ValuesRoundTripExactly) {
  CppSQLite3DB db;
  Open(db);
  db.compileStatement(L"CREATE TABLE t (id INTEGER, u)").execDML();
  const struct {
    uint64_t value;
    int type;
    const char* stored;
  } rows[] = {
      {UINT64_MAX, SQLITE_TEXT, "18446744073709551615"},
      {0, SQLITE_INTEGER, "0"},
      {uint64_t{1} << 63, SQLITE_TEXT, "09223372036854775808"},
      {INT64_MAX, SQLITE_INTEGER, "9223372036854775807"},
      {(uint64_t{1} << 63) + 1029, SQLITE_TEXT, "09223372036854776837"},
      {10000000000000000000ULL, SQLITE_TEXT, "10000000000000000000"},
  };
  CppSQLite3Statement insert = db.compileStatement(L"INSERT INTO t VALUES (?, ?)");
  // One UInt64Text serves every row's bind, so it must stay alive until the statement runs.
  UInt64Text text;
  long long id = 0;
  for (const auto& r : rows) {
    insert.bind(1, id++);
    // Values up to INT64_MAX are stored as INTEGER, larger ones as 20-digit text. 2^63 =
    // 9223372036854775808 has 19 digits and so gets a leading zero: "09223372036854775808".
    insert.bind(2, r.value, text);
    EXPECT_EQ(insert.execDML(), 1);
  }

  CppSQLite3Query q = db.execQuery(L"SELECT u, CAST(u AS TEXT) FROM t ORDER BY id");
  std::wstring stored;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.fieldDataType(0), r.type);
    ASSERT_TRUE(q.getStringField(1, stored));
    EXPECT_EQ(Narrow(stored), r.stored);
    // Preset to 1, which is none of the expected values, so a read that wrote nothing is caught.
    uint64_t value = 1;
    EXPECT_TRUE(q.getUInt64Field(0, value));
    EXPECT_EQ(value, r.value);
    q.nextRow();
  }
  EXPECT_TRUE(q.eof());

  // Column u has no declared type, so the text stays text. SQLite orders integers before text: 0
  // (id 1) and INT64_MAX (id 3) come first. The texts then order by their characters, and the
  // 20-digit padding makes that match their numbers: id 2, 4, 5, 0, giving "1,3,2,4,5,0".
  CppSQLite3Query ordered = db.execQuery(L"SELECT group_concat(id) FROM (SELECT id FROM t ORDER BY u)");
  ASSERT_TRUE(ordered.getStringField(0, stored));
  EXPECT_EQ(stored, L"1,3,2,4,5,0");
}

// What the exact reading accepts besides the two stored forms, and what it
// refuses (leaving the value alone).
TEST_F(SQLiteTest, Unsigned64CellsOutsideTheStoredFormsAreReadOrRefused) {
  CppSQLite3DB db;
  Open(db);
  const struct {
    const wchar_t* literal;
    bool ok;
    uint64_t value;
  } cells[] = {
      {L"-1", true, UINT64_MAX},  // an INTEGER is taken as its bits
      {L"'00000000000000000042'", true, 42},
      {L"'7'", true, 7},
      {L"4.0", true, 4},
      {L"9223372036854775808.0", true, uint64_t{1} << 63},
      {L"''", false, 0},
      {L"'-1'", false, 0},
      {L"'+1'", false, 0},
      {L"' 1'", false, 0},
      {L"'1 '", false, 0},
      {L"'1a'", false, 0},
      {L"'1.5'", false, 0},
      {L"'18446744073709551616'", false, 0},
      {L"'99999999999999999999'", false, 0},
      {L"'000000000000000000001'", false, 0},  // 21 digits
      {L"1.5", false, 0},
      {L"-1.0", false, 0},
      {L"18446744073709551616.0", false, 0},
      {L"NULL", false, 0},
      {L"x'31'", false, 0},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(Narrow(c.literal));
    CppSQLite3Query q = db.execQuery((std::wstring(L"SELECT ") + c.literal).c_str());
    // 12345 is none of the accepted values, so it shows that a refused cell leaves the output
    // untouched.
    uint64_t value = 12345;
    EXPECT_EQ(q.getUInt64Field(0, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345);
  }
}

TEST_F(SQLiteTest, ExecDMLReturnsTheRowsChanged) {
  CppSQLite3DB db;
  Open(db);
  db.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();
  db.compileStatement(L"INSERT INTO t VALUES (1), (2), (3), (4)").execDML();
  CppSQLite3Statement update = db.compileStatement(L"UPDATE t SET v = v * 10 WHERE v > ?");
  // Values 2, 3 and 4 exceed 1, so three rows change, leaving 1, 20, 30 and 40.
  update.bind(1, 1LL);
  EXPECT_EQ(update.execDML(), 3);
  update.bind(1, 1000LL);
  // No value now exceeds 1000, so nothing changes and 0 is returned. That means no count is
  // carried over from the previous run.
  EXPECT_EQ(update.execDML(), 0);
}

TEST_F(SQLiteTest, FailedStepThrowsTheSpecificCodeAndLeavesTheStatementReusable) {
  CppSQLite3DB db;
  Open(db);
  db.compileStatement(L"CREATE TABLE t (v TEXT UNIQUE)").execDML();
  CppSQLite3Statement insert = db.compileStatement(L"INSERT INTO t VALUES (?)");
  insert.bind(1, L"dup");
  insert.execDML();
  // Inserting "dup" again breaks the UNIQUE constraint. The exception carries SQLITE_CONSTRAINT
  // (19), not a generic SQLITE_ERROR.
  ExpectThrows([&] { insert.execDML(); }, SQLITE_CONSTRAINT,
               L"SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.v");
  // After the reset the same statement inserts again, bringing the table to two rows.
  insert.reset();
  insert.bind(1, L"fresh");
  EXPECT_EQ(insert.execDML(), 1);
  EXPECT_EQ(Count(db, L"t"), 2);

  // A statement that returns rows is no DML: the row is the failure.
  CppSQLite3Statement select = db.compileStatement(L"SELECT v FROM t");
  const CppSQLite3Exception e = Catch([&] { select.execDML(); });
  // execDML on a statement that returns a row fails with SQLITE_ROW (100) as its code.
  EXPECT_EQ(e.errorCode(), SQLITE_ROW);
}

TEST_F(SQLiteTest, BindFailuresNameTheirType) {
  CppSQLite3DB db;
  Open(db);
  CppSQLite3Statement s = db.compileStatement(L"SELECT ?");
  UInt64Text text;
  const struct {
    std::function<void(int)> bind;
    const wchar_t* text;
  } binds[] = {
      {[&](int i) { s.bind(i, L"x"); }, L"Error binding string param"},
      {[&](int i) { s.bind(i, 1.5); }, L"Error binding double param"},
      {[&](int i) { s.bind(i, 3LL); }, L"Error binding int64 pararm"},
      {[&](int i) { s.bind(i, uint64_t{3}, text); }, L"Error binding int64 pararm"},
      {[&](int i) { s.bind(i, UINT64_MAX, text); }, L"Error binding string param"},
  };
  for (const auto& b : binds) {
    // "SELECT ?" has one parameter, so indices 0, 2 and -1 all fall outside it and give
    // SQLITE_RANGE (25). The message names the bind overload that failed.
    for (int index : {0, 2, -1}) {
      ExpectThrows([&] { b.bind(index); }, SQLITE_RANGE, std::wstring(L"SQLITE_RANGE[25]: ") + b.text);
    }
    b.bind(1);  // in range: no throw
  }
}

// Runs under the "C" locale, where a conversion by the locale could not
// encode any of the non-ASCII characters below.
TEST_F(SQLiteTest, SqlAndBoundTextReachSQLiteAsUtf8) {
  CppSQLite3DB db;
  Open(db);
  db.compileStatement(L"CREATE TABLE t (id INTEGER, v TEXT)").execDML();
  const struct {
    const wchar_t* text;
    const char* hex;
  } cases[] = {
      {L"abc", "616263"},
      {L"\u00e9t\u20ac", "C3A974E282AC"},  // é t €
      {L"Geschw_\u00fc", "4765736368775FC3BC"},
      {L"\u0141", "C581"},                  // Ł, whose low 8 bits are 'A'
      {L"\u901f\u5ea6", "E9809FE5BAA6"},     // 速度
      {L"\U0001F600", "F09F9880"},          // above U+FFFF
  };
  CppSQLite3Statement insert = db.compileStatement(L"INSERT INTO t VALUES (?, ?)");
  long long id = 0;
  for (const auto& c : cases) {
    insert.bind(1, id++);
    insert.bind(2, c.text);
    insert.execDML();
  }
  CppSQLite3Query bound = db.execQuery(L"SELECT hex(v), v FROM t ORDER BY id");
  std::wstring hex, back;
  for (const auto& c : cases) {
    ASSERT_FALSE(bound.eof());
    ASSERT_TRUE(bound.getStringField(0, hex));
    EXPECT_EQ(Narrow(hex), c.hex) << "bound text " << c.hex;
    ASSERT_TRUE(bound.getStringField(1, back));
    EXPECT_EQ(back, c.text) << "read back " << c.hex;
    bound.nextRow();

    // The same text is spliced into SQL as a literal to check the statement text's conversion too.
    // None of the cases contains a quote, so splicing is exact.
    CppSQLite3Query inSql = db.execQuery((std::wstring(L"SELECT hex('") + c.text + L"')").c_str());
    ASSERT_TRUE(inSql.getStringField(0, hex));
    EXPECT_EQ(Narrow(hex), c.hex) << "SQL text " << c.hex;
  }
}

TEST_F(SQLiteTest, CreateTableOfFiveHundredColumnsCompilesWhole) {
  CppSQLite3DB db;
  Open(db);
  constexpr int kColumns = 500;
  std::wstring create = L"CREATE TABLE wide (time REAL";
  std::wstring insert = L"INSERT INTO wide VALUES (?";
  for (int i = 1; i <= kColumns; ++i) {
    create += L", \"EngineSpeed_Signal_" + std::to_wstring(i) + L"\" REAL";
    insert += L", ?";
  }
  create += L")";
  insert += L")";
  // More than 10000 characters, so the statement text cannot pass through any small fixed
  // conversion buffer intact unless it is handled whole.
  ASSERT_GT(create.size(), 10000u);
  db.compileStatement(create.c_str()).execDML();

  CppSQLite3Statement row = db.compileStatement(insert.c_str());
  // 501 parameters: time plus 500 signals, each bound to i * 0.5.
  for (int i = 1; i <= kColumns + 1; ++i) row.bind(i, i * 0.5);
  EXPECT_EQ(row.execDML(), 1);

  CppSQLite3Query q = db.execQuery(L"SELECT * FROM wide");
  ASSERT_EQ(q.numFields(), kColumns + 1);
  // Column 500 is parameter 501, so it holds 501 * 0.5 = 250.5.
  EXPECT_EQ(q.getFloatField(kColumns), (kColumns + 1) * 0.5);
}

TEST_F(SQLiteTest, CopiedStatementMovesAndOnlyTheLastHolderFinalizes) {
  CppSQLite3DB db;
  sqlite3* raw = Open(db);
  ASSERT_NE(raw, nullptr);
  db.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();

  std::vector<CppSQLite3Statement> statements;
  // The vector copies its elements each time it grows, so the live count below shows no copy
  // duplicated or lost a statement.
  constexpr int kCount = 9;  // enough to make the vector reallocate a few times
  for (int i = 0; i < kCount; ++i) {
    CppSQLite3Statement s = db.compileStatement(L"INSERT INTO t VALUES (?)");
    statements.push_back(s);
    // The source lost the statement: its use fails, its reset and finalize do nothing.
    ExpectThrows([&] { s.execDML(); }, CPPSQLITE_ERROR, L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    s.reset();
    s.finalize();
  }
  // Nine live statements: one per compile, each kept by exactly one vector element.
  EXPECT_EQ(LiveStatements(raw), kCount);
  for (size_t i = 0; i < statements.size(); ++i) {
    statements[i].bind(1, static_cast<long long>(i));
    EXPECT_EQ(statements[i].execDML(), 1) << "statement " << i;
  }
  EXPECT_EQ(Count(db, L"t"), kCount);
  // Element 0's statement is finalized, and the other eight move down by assignment without being
  // finalized, leaving 8.
  statements.erase(statements.begin());  // shifts by assignment into emptied slots
  EXPECT_EQ(LiveStatements(raw), kCount - 1);
  statements.clear();
  EXPECT_EQ(LiveStatements(raw), 0);
}

TEST_F(SQLiteTest, StatementAssignmentFinalizesTheStatementItReplaces) {
  CppSQLite3DB db;
  sqlite3* raw = Open(db);
  CppSQLite3Statement target = db.compileStatement(L"SELECT 1");
  CppSQLite3Statement source = db.compileStatement(L"SELECT 2");
  EXPECT_EQ(LiveStatements(raw), 2);
  // Assignment finalizes target's "SELECT 1" and takes source's "SELECT 2", so one statement is
  // left.
  target = source;
  EXPECT_EQ(LiveStatements(raw), 1);
  const CppSQLite3Statement& self = target;
  target = self;  // self-assignment keeps the statement
  EXPECT_EQ(LiveStatements(raw), 1);
  // 2, not 1: target now runs source's statement, and source below has none.
  EXPECT_EQ(target.execQuery().getIntField(0), 2);
  ExpectThrows([&] { (void)source.execQuery(); }, CPPSQLITE_ERROR,
               L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  target.finalize();
  EXPECT_EQ(LiveStatements(raw), 0);
  target.finalize();  // nothing left: no error
}

TEST_F(SQLiteTest, StatementQueryBorrowsTheStatement) {
  CppSQLite3DB db;
  sqlite3* raw = Open(db);
  db.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();
  db.compileStatement(L"INSERT INTO t VALUES (1), (2), (3)").execDML();
  CppSQLite3Statement select = db.compileStatement(L"SELECT v FROM t WHERE v >= ? ORDER BY v");
  // Run with 2, then 4, then 1 as the lower bound. 4 gives no rows, so a borrowed query that is
  // empty from the start is covered too.
  for (long long from : {2LL, 4LL, 1LL}) {
    select.bind(1, from);
    std::vector<int> seen;
    {
      CppSQLite3Query q = select.execQuery();
      for (; !q.eof(); q.nextRow()) seen.push_back(q.getIntField(0));
      // Finalizing a query that came from a statement leaves the statement alive, as the live
      // count of 1 below shows.
      q.finalize();  // borrowed: stays with the statement
      EXPECT_NO_THROW((void)q.eof());
    }
    EXPECT_EQ(LiveStatements(raw), 1) << "from " << from;
    std::vector<int> expected;
    for (long long v = from; v <= 3; ++v) expected.push_back(static_cast<int>(v));
    EXPECT_EQ(seen, expected) << "from " << from;
    // Ends the run so the next bind and execQuery start from the first row.
    select.reset();
  }
}

// The rows 1, 2, 3, in key order, so that a query over them streams row by
// row instead of computing all of them for a sorter first.
void CreateRowsOneToThree(CppSQLite3DB& db) {
  // An INTEGER PRIMARY KEY is the rowid, so ORDER BY v follows the table's own order and needs no
  // sorter.
  db.compileStatement(L"CREATE TABLE t (v INTEGER PRIMARY KEY)").execDML();
  db.compileStatement(L"INSERT INTO t VALUES (1), (2), (3)").execDML();
}

// Over the rows of CreateRowsOneToThree, a query that fails at run time on row 2:
// abs() of the smallest 64-bit integer overflows (computed from v so that
// SQLite cannot evaluate it once before the first row).
std::wstring FailsOnRowTwo(const std::wstring& from) {
  // At v = 2: 2 - 9223372036854775807 - 3 = -9223372036854775808, the smallest 64-bit integer. Its
  // abs() does not fit, which makes SQLite fail on that row.
  return L"SELECT CASE WHEN v = 2 THEN abs(v - 9223372036854775807 - 3) ELSE v END FROM t WHERE v >= " + from +
         L" ORDER BY v";
}

TEST_F(SQLiteTest, FailedRowOfABorrowedStatementLeavesItToItsOwner) {
  CppSQLite3DB db;
  sqlite3* raw = Open(db);
  CreateRowsOneToThree(db);
  CppSQLite3Statement select = db.compileStatement(FailsOnRowTwo(L"?").c_str());
  select.bind(1, 1LL);
  CppSQLite3Query q = select.execQuery();
  EXPECT_EQ(q.getIntField(0), 1);
  // Row 1 was read; the step to row 2 fails with SQLite's message. The query then lets go of the
  // statement, so its own use fails.
  ExpectThrows([&] { q.nextRow(); }, SQLITE_ERROR, L"SQLITE_ERROR[1]: integer overflow");
  ExpectThrows([&] { (void)q.eof(); }, CPPSQLITE_ERROR, L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  // The statement survived and runs again past the failing row.
  EXPECT_EQ(LiveStatements(raw), 1);
  // The statement, still owned by select, takes a new binding and starts past the failing row. Its
  // first row is 3.
  select.bind(1, 3LL);
  CppSQLite3Query again = select.execQuery();
  ASSERT_FALSE(again.eof());
  EXPECT_EQ(again.getIntField(0), 3);
}

TEST_F(SQLiteTest, FailedRowOfAnOwnedQueryFinalizesItsStatement) {
  CppSQLite3DB db;
  sqlite3* raw = Open(db);
  CreateRowsOneToThree(db);
  CppSQLite3Query q = db.execQuery(FailsOnRowTwo(L"1").c_str());
  EXPECT_EQ(LiveStatements(raw), 1);
  // The query owned its statement, so the failed step finalizes it and the live count drops from 1
  // to 0.
  ExpectThrows([&] { q.nextRow(); }, SQLITE_ERROR, L"SQLITE_ERROR[1]: integer overflow");
  EXPECT_EQ(LiveStatements(raw), 0);
  const std::wstring noVm = L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer";
  ExpectThrows([&] { q.nextRow(); }, CPPSQLITE_ERROR, noVm);
  ExpectThrows([&] { (void)q.numFields(); }, CPPSQLITE_ERROR, noVm);
  ExpectThrows([&] { (void)q.getIntField(0); }, CPPSQLITE_ERROR, noVm);
}

TEST_F(SQLiteTest, ConnectionClosesOnceItsLastStatementIsFinalized) {
  std::vector<CppSQLite3Statement> statements;
  {
    CppSQLite3DB db;
    Open(db);
    db.compileStatement(L"CREATE TABLE t (v)").execDML();
    // The statement is copied into the vector, which outlives the connection object.
    statements.push_back(db.compileStatement(L"SELECT v FROM t"));
  }
  // The connection object is gone, but the file stays open while a statement of it is still alive.
  EXPECT_EQ(OpenDescriptors(Path("test.db")), 1);  // kept for the statement
  EXPECT_NO_THROW(statements.back().finalize());
  EXPECT_EQ(OpenDescriptors(Path("test.db")), 0);
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(SQLiteTest, EmptyResultIsAtEofAndStaysThere) {
  CppSQLite3DB db;
  Open(db);
  db.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();
  CppSQLite3Query q = db.execQuery(L"SELECT v FROM t");
  EXPECT_TRUE(q.eof());
  EXPECT_EQ(q.numFields(), 1);
  db.compileStatement(L"INSERT INTO t VALUES (5)").execDML();
  // The statement already finished; nextRow does not run it again, so the newly inserted row is
  // not seen.
  q.nextRow();  // a row exists now, yet the finished query does not start over
  EXPECT_TRUE(q.eof());
}

TEST_F(SQLiteTest, NextRowAtEofDoesNotRunTheStatementAgain) {
  CppSQLite3DB db;
  Open(db);
  db.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();
  // The INSERT runs once when execQuery starts it. The two nextRow calls below must not repeat it,
  // so the table keeps one row.
  CppSQLite3Query q = db.execQuery(L"INSERT INTO t VALUES (1)");
  EXPECT_TRUE(q.eof());
  q.nextRow();
  q.nextRow();
  EXPECT_EQ(Count(db, L"t"), 1);
}

TEST_F(SQLiteTest, NullValuesGiveTheCallersDefaults) {
  CppSQLite3DB db;
  Open(db);
  CppSQLite3Query q = db.execQuery(L"SELECT NULL, NULL, NULL, NULL, '12', 2.75");
  ASSERT_FALSE(q.eof());
  for (int column = 0; column < 4; ++column) EXPECT_TRUE(q.fieldIsNull(column)) << column;
  EXPECT_EQ(q.getIntField(0, -7), -7);
  EXPECT_EQ(q.getInt64Field(1, 42), 42);
  EXPECT_EQ(q.getFloatField(2, 1.7976931348623157e308), 1.7976931348623157e308);
  std::wstring kept = L"previous";
  EXPECT_FALSE(q.getStringField(3, kept));
  EXPECT_EQ(kept, L"previous");
  // Values that are not NULL go through SQLite's conversions instead.
  EXPECT_FALSE(q.fieldIsNull(4));
  EXPECT_EQ(q.getIntField(4, -7), 12);
  // 2.75 as an int64 is 2, by SQLite's conversion from REAL to integer.
  EXPECT_EQ(q.getInt64Field(5, 42), 2);
  EXPECT_TRUE(q.getStringField(5, kept));
  EXPECT_EQ(kept, L"2.75");
}

TEST_F(SQLiteTest, FieldIndexOutsideTheColumnsThrows) {
  CppSQLite3DB db;
  Open(db);
  CppSQLite3Query q = db.execQuery(L"SELECT 1, 2");
  std::wstring s;
  int length = 0;
  const std::function<void(int)> getters[] = {
      [&](int c) { (void)q.fieldDataType(c); },   [&](int c) { (void)q.fieldIsNull(c); },
      [&](int c) { (void)q.getIntField(c); },     [&](int c) { (void)q.getInt64Field(c); },
      [&](int c) { (void)q.getFloatField(c); },   [&](int c) { (void)q.getStringField(c, s); },
      [&](int c) { (void)q.getBlobField(c, length); },
  };
  for (size_t g = 0; g < std::size(getters); ++g) {
    // SELECT 1, 2 has columns 0 and 1, so -1, 2 and 1000 lie outside and every getter throws the
    // same CPPSQLITE_ERROR. Column 1 is in range.
    for (int column : {-1, 2, 1000}) {
      SCOPED_TRACE("getter " + std::to_string(g) + ", column " + std::to_string(column));
      ExpectThrows([&] { getters[g](column); }, CPPSQLITE_ERROR,
                   L"CPPSQLITE_ERROR[1000]: Invalid field index requested");
    }
    EXPECT_NO_THROW(getters[g](1)) << "getter " << g;
  }
}

TEST_F(SQLiteTest, TextReadsBackAsCodePointsAndStoredBytesSurviveTheRoundTrip) {
  CppSQLite3DB db;
  Open(db);
  // Built by SQLite itself, independent of the wrapper's own narrowing.
  CppSQLite3Query q = db.execQuery(L"SELECT char(65, 32768, 40960, 65533, 128512), CAST(x'41FC42C3' AS TEXT)");
  // Longer than the expected result, so the check also shows the string is replaced whole rather
  // than partly overwritten.
  std::wstring s = L"longer previous contents";
  ASSERT_TRUE(q.getStringField(0, s));
  EXPECT_EQ(s, (std::wstring{L'A', wchar_t(0x8000), wchar_t(0xA000), wchar_t(0xFFFD), wchar_t(0x1F600)}));

  // Bytes that are no UTF-8 come back as escapes that bind as the same bytes.
  std::wstring invalid;
  ASSERT_TRUE(q.getStringField(1, invalid));
  // 0xFC is no valid UTF-8 lead byte, and 0xC3 at the end lacks its continuation byte. Each such
  // byte b comes back as 0xDC00 + b, so 0xFC becomes 0xDCFC.
  EXPECT_EQ(invalid, (std::wstring{L'A', wchar_t(0xDCFC), L'B', wchar_t(0xDCC3)}));
  CppSQLite3Statement again = db.compileStatement(L"SELECT hex(?)");
  again.bind(1, invalid.c_str());
  CppSQLite3Query hex = again.execQuery();
  ASSERT_TRUE(hex.getStringField(0, s));
  // Binding the escaped string writes the original four bytes back, so hex() shows 41FC42C3 again.
  EXPECT_EQ(s, L"41FC42C3");
}

TEST_F(SQLiteTest, BlobFieldGivesBlobBytesOrUtf16Text) {
  CppSQLite3DB db;
  Open(db);
  CppSQLite3Query q = db.execQuery(L"SELECT X'00FF1000', 'ab', 12, NULL, ''");
  int length = -1;
  const unsigned char* blob = q.getBlobField(0, length);
  ASSERT_EQ(length, 4);
  EXPECT_EQ(std::memcmp(blob, "\x00\xff\x10\x00", 4), 0);

  for (int column : {1, 2}) {
    // Text 'ab' and integer 12 both come back as UTF-16 text: two units of two bytes each give
    // length 4, read in native byte order.
    const unsigned char* text = q.getBlobField(column, length);
    ASSERT_EQ(length, 4) << column;
    std::u16string units(reinterpret_cast<const char16_t*>(text), 2);
    EXPECT_EQ(units, column == 1 ? u"ab" : u"12");
  }
  // NULL gives no pointer and length 0. The empty text gives length 0 too, whatever pointer comes
  // back.
  EXPECT_EQ(q.getBlobField(3, length), nullptr);
  EXPECT_EQ(length, 0);
  (void)q.getBlobField(4, length);
  EXPECT_EQ(length, 0);
}

TEST_F(SQLiteTest, CopiedQueryMovesItsWholeState) {
  CppSQLite3DB db;
  sqlite3* raw = Open(db);
  db.compileStatement(L"CREATE TABLE t (v INTEGER)").execDML();
  db.compileStatement(L"INSERT INTO t VALUES (10), (20)").execDML();

  std::vector<CppSQLite3Query> queries;
  for (int i = 0; i < 5; ++i) {
    CppSQLite3Query q = db.execQuery(L"SELECT v, v * 2 FROM t ORDER BY v");
    // Odd copies are advanced one row, so they must read 20 while even ones read 10. This shows
    // the copy carries the current row, not just the statement.
    if (i % 2 == 1) q.nextRow();
    queries.push_back(q);
    // Copying moved the statement into the vector, so the source query is left without one.
    ExpectThrows([&] { (void)q.eof(); }, CPPSQLITE_ERROR, L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  }
  CppSQLite3Query atEnd = db.execQuery(L"SELECT v FROM t WHERE v > 100");
  queries.push_back(atEnd);
  // Five moved copies and atEnd's query: six statements alive, none duplicated.
  EXPECT_EQ(LiveStatements(raw), 6);
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_FALSE(queries[i].eof()) << i;
    EXPECT_EQ(queries[i].numFields(), 2) << i;
    EXPECT_EQ(queries[i].getIntField(0), i % 2 == 1 ? 20 : 10) << i;
  }
  EXPECT_TRUE(queries[5].eof());
  EXPECT_EQ(queries[5].numFields(), 1);

  // Assignment finalizes the target's own statement first.
  queries[0] = queries[1];
  EXPECT_EQ(LiveStatements(raw), 5);
  EXPECT_EQ(queries[0].getIntField(1), 40);
  ExpectThrows([&] { (void)queries[1].eof(); }, CPPSQLITE_ERROR,
               L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  // Self-assignment keeps the statement and its current row.
  queries[0] = queries[0];
  EXPECT_EQ(queries[0].getIntField(1), 40);
  // Clearing the vector finalizes each remaining statement once, leaving none alive.
  queries.clear();
  EXPECT_EQ(LiveStatements(raw), 0);
}

TEST_F(SQLiteTest, OwnedQueryFinalizeReleasesItsStatement) {
  CppSQLite3DB db;
  sqlite3* raw = Open(db);
  CppSQLite3Query q = db.execQuery(L"SELECT 1");
  EXPECT_EQ(LiveStatements(raw), 1);
  // An owned query's finalize releases its statement at once, not only when the query is
  // destroyed.
  q.finalize();
  EXPECT_EQ(LiveStatements(raw), 0);
  ExpectThrows([&] { (void)q.eof(); }, CPPSQLITE_ERROR, L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  q.finalize();  // nothing left: no error
}

}  // namespace
