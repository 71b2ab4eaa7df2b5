#pragma once
// Wide-character access to SQLite for the database builder and the export.
//
// SQL text, paths and bound strings are given as wide strings (Unicode code
// points) and narrowed just before SQLite sees them: a path under the current
// locale, like every other path the library opens; SQL text and bound strings
// to UTF-8, whatever the locale. Text read back is widened from UTF-8 the same
// way (see WideFromUtf8), so stored bytes come back unchanged.
//
// Every failure is a thrown CppSQLite3Exception; nothing here prints but
// the line of a forked child's refusal (foundation/ForkedChild.h).
// Nothing here is shared between objects: calls on different connections may
// run at once on several threads; one connection, with its statements and
// queries, is used from one thread at a time.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Passed as the releaseText argument of CppSQLite3Exception: the text belongs
// to the caller.
constexpr bool DONT_DELETE_MSG = false;

// Result code of the wrapper's own checks (no connection, no statement,
// column index out of range).
constexpr int CPPSQLITE_ERROR = 1000;

// How long every connection of the library, the wrapper's and the readers'
// alike, waits for a lock another connection holds before a call fails with
// SQLITE_BUSY: a write of some other call or tool (the time index a
// forced-rate export adds to a large table) must hold up a reader, not turn
// it away.
constexpr int kBusyTimeoutMs = 60000;

// ---- Waiting for another connection's lock ----------------------------------
//
// Every connection of the library waits through one busy handler of its own
// rather than SQLite's time-out, so that whoever called into the library can
// let other work run while the call sleeps: a Python caller releases the
// interpreter lock, without which a writer in the same process could never
// finish the transaction the call waits for.

// Has db wait for a lock another connection holds, sleeping as SQLite's own
// busy time-out does (1 ms, then longer steps up to 100 ms) until timeoutMs
// have passed; then the call fails with SQLITE_BUSY. 0 or less: it fails at
// once. Each sleep is bracketed by the calling thread's LockWaitHook.
void SetBusyWait(sqlite3* db, int timeoutMs);

// What a thread does around each sleep of such a wait. Both are called on
// the waiting thread, always in pairs, from inside an SQLite call: they must
// not throw and must not use the connection that waits.
class LockWaitHook {
 public:
  virtual void BeforeSleep() = 0;
  virtual void AfterSleep() = 0;
  // Asked before each sleep: true ends the wait at once, and the call that
  // waited fails with SQLITE_BUSY as at the end of its time-out.
  virtual bool StopsWaiting() { return false; }

 protected:
  ~LockWaitHook() = default;
};

// Whether the calling thread's LockWaitHook ends its waits (StopsWaiting):
// whoever called stopped the call (Ctrl-C), and work that goes on past a
// failed read, over further files, should end too.
[[nodiscard]] bool LockWaitStopped();

// Makes hook the calling thread's LockWaitHook for the scope's life, and
// restores the one before it (usually none) at the end. Per thread: waits on
// other threads are not touched.
class ScopedLockWaitHook {
 public:
  explicit ScopedLockWaitHook(LockWaitHook& hook);
  ~ScopedLockWaitHook();
  ScopedLockWaitHook(const ScopedLockWaitHook&) = delete;
  ScopedLockWaitHook& operator=(const ScopedLockWaitHook&) = delete;

 private:
  LockWaitHook* previous_;
};

class CppSQLite3Exception {
 public:
  // The message reads "<code name>[<code>]: <text>"; a null text counts as
  // empty. With releaseText set, a non-null text was allocated by SQLite and
  // is released with sqlite3_free once copied.
  CppSQLite3Exception(int errorCode, const wchar_t* text,
                      bool releaseText = DONT_DELETE_MSG);
  CppSQLite3Exception(const CppSQLite3Exception&) = default;
  CppSQLite3Exception& operator=(const CppSQLite3Exception&) = default;
  virtual ~CppSQLite3Exception() = default;

  [[nodiscard]] int errorCode() const { return mnErrCode; }
  [[nodiscard]] const wchar_t* errorMessage() const { return mMessage.c_str(); }

  // SQLite's name of a primary result code (0 to 28, 100, 101); for an
  // extended result code the name of its primary code (266, a failed read,
  // gives "SQLITE_IOERR"); "CPPSQLITE_ERROR" for 1000; "UNKNOWN_ERROR" for
  // anything else.
  [[nodiscard]] static const wchar_t* errorCodeAsString(int errorCode);

 private:
  int mnErrCode;
  std::wstring mMessage;
};

// Whether a result code (primary or extended) says the file is no SQLite
// database at all (SQLITE_NOTADB).
[[nodiscard]] bool IsNotADatabase(int errorCode);

// "Not a signal database: <path>": the line the user sees for a file that is
// no SQLite database, whichever entry point met it.
[[nodiscard]] std::string NotSignalDatabaseLine(const std::string& path);

// The line that reports a failed database call on the file at path (narrowed
// with mbstring): NotSignalDatabaseLine for a file that is no SQLite
// database, otherwise "<code name> error from: <path>".
[[nodiscard]] std::string DatabaseFailureLine(int errorCode, const wchar_t* path);

// ---- Unsigned 64-bit integers ------------------------------------------------
//
// SQLite integers are signed 64-bit: an unsigned value above INT64_MAX would
// come back negative as an INTEGER and rounded as a REAL. Such a value is
// stored as TEXT instead: its decimal digits, zero-padded to 20. Values up to
// INT64_MAX stay INTEGERs. The column must have no declared type: INTEGER or
// NUMERIC affinity would turn the text into a rounded REAL on insert.
//
// Plain SQL then sees the unsigned value: the text reads as the number in
// CAST, arithmetic and sqlite3_column_double, and since SQLite sorts every
// INTEGER before any TEXT and the fixed width makes text order numeric order,
// MIN, MAX and ORDER BY follow the unsigned order. ReadUInt64Cell gives back
// the exact value.

inline constexpr size_t kUInt64TextDigits = 20;
struct UInt64Text {
  char digits[kUInt64TextDigits];
};

// value's decimal digits, zero-padded to kUInt64TextDigits. Locale-free.
void FormatUInt64Text(uint64_t value, UInt64Text& text);

// Parses 1 to kUInt64TextDigits decimal digits (nothing else: no sign,
// blank or point); false, with value untouched, for anything else or a
// number above UINT64_MAX.
[[nodiscard]] bool ParseUInt64Text(const char* text, size_t length, uint64_t& value);

// The exact unsigned 64-bit value of a cell of such a column: an INTEGER as
// it is (a negative one as its two's complement bits, which is what binding
// the bit pattern as a signed integer stores), a TEXT by ParseUInt64Text, a
// REAL when it is a whole number in range. False, with value untouched, for
// NULL, a blob and anything else.
// REQUIRES: the last step of stmt gave a row.
[[nodiscard]] bool ReadUInt64Cell(sqlite3_stmt* stmt, int column, uint64_t& value);

class CppSQLite3Query;

// A prepared statement. Copying MOVES the statement: the copy takes the
// connection and the statement, the source keeps the connection and loses
// the statement. That is what lets statements live in std::vector; only
// the object that holds the statement last finalizes it.
class CppSQLite3Statement {
 public:
  // Takes ownership of statement.
  CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement);
  CppSQLite3Statement(const CppSQLite3Statement& source) noexcept;
  // Finalizes a statement this object still holds before taking the
  // source's.
  CppSQLite3Statement& operator=(const CppSQLite3Statement& source) noexcept;
  virtual ~CppSQLite3Statement();

  // Steps once; the statement must finish (SQLITE_DONE). Returns the
  // connection's change count and leaves the statement reset for the next
  // round of binds.
  int execDML();

  // Steps once. The query reads this statement's rows but never finalizes
  // it, so this object must outlive the query's use; reset() or finalize()
  // here ends the query's rows.
  [[nodiscard]] CppSQLite3Query execQuery();

  // Parameter indexes start at 1. A null text binds SQL NULL. The number
  // binds are inline: the builder makes one per cell of every record.
  void bind(int param, const wchar_t* value);
  void bind(int param, double value) {
    if (mpVM == nullptr) checkVM();
    const int rc = sqlite3_bind_double(mpVM, param, value);
    if (rc != SQLITE_OK) failBind(rc, kDouble);
  }
  void bind(int param, long long value) {
    if (mpVM == nullptr) checkVM();
    const int rc = sqlite3_bind_int64(mpVM, param, value);
    if (rc != SQLITE_OK) failBind(rc, kInt64);
  }

  // An unsigned 64-bit value in the form described above: an INTEGER up to
  // INT64_MAX, else its digits, formatted into text and bound without a
  // copy, so that a bind per record costs no allocation.
  // REQUIRES: text stays unchanged and alive while the statement may still
  // be stepped with this binding.
  void bind(int param, uint64_t value, UInt64Text& text) {
    if (mpVM == nullptr) checkVM();
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      bind(param, static_cast<long long>(value));
      return;
    }
    FormatUInt64Text(value, text);
    const int rc = sqlite3_bind_text(mpVM, param, text.digits, static_cast<int>(kUInt64TextDigits), SQLITE_STATIC);
    if (rc != SQLITE_OK) failBind(rc, kText);
  }

  void reset();
  void finalize();

 private:
  enum BindKind { kDouble, kInt64, kText };
  // Throws the error of a number bind that SQLite refused with code rc.
  [[noreturn]] static void failBind(int rc, BindKind kind);
  void checkDB() const;
  void checkVM() const;

  sqlite3* mpDB;                 // borrowed
  mutable sqlite3_stmt* mpVM;    // owned; mutable because copies move it
};

// A cursor over a statement's result rows, positioned on the current row.
// Copying MOVES the whole state (statement, eof, column count, ownership);
// the source loses the statement.
class CppSQLite3Query {
 public:
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof,
                  bool ownsStatement);
  CppSQLite3Query(const CppSQLite3Query& source) noexcept;
  // Finalizes this query's own statement (if it owns one) before taking
  // the source's.
  CppSQLite3Query& operator=(const CppSQLite3Query& source) noexcept;
  virtual ~CppSQLite3Query();

  [[nodiscard]] bool eof() const;
  // Advances to the next row; at the end sets eof, which stays set.
  void nextRow();
  [[nodiscard]] int numFields() const;

  // Column indexes start at 0. Type codes are SQLite's: SQLITE_INTEGER (1),
  // SQLITE_FLOAT (2), SQLITE_TEXT (3), SQLITE_BLOB (4), SQLITE_NULL (5).
  [[nodiscard]] int fieldDataType(int column) const;
  [[nodiscard]] bool fieldIsNull(int column) const;

  // nullValue is returned for a NULL value, SQLite's conversion otherwise.
  [[nodiscard]] int getIntField(int column, int nullValue = 0) const;
  [[nodiscard]] long long getInt64Field(int column, int nullValue = 0) const;
  [[nodiscard]] double getFloatField(int column, double nullValue = 0.0) const;
  // ReadUInt64Cell on the current row.
  [[nodiscard]] bool getUInt64Field(int column, uint64_t& value) const;

  // NULL: false and out untouched. Otherwise out holds the value's UTF-8
  // text widened to code points (WideFromUtf8).
  [[nodiscard]] bool getStringField(int column, std::wstring& out) const;

  // A blob's own bytes; for any other value its UTF-16 text. The pointer
  // stays valid until the query moves to another row.
  [[nodiscard]] const unsigned char* getBlobField(int column, int& length) const;

  // Finalizes an owned statement; a borrowed one is left to its statement.
  void finalize();

  // The statement under the current row, for loops that read many values
  // per row and check their columns against numFields() once, up front.
  // Null once finalized.
  [[nodiscard]] sqlite3_stmt* statement() const { return mpVM; }

 private:
  void checkVM() const;
  void checkField(int column) const;

  sqlite3* mpDB;                // borrowed
  mutable sqlite3_stmt* mpVM;   // owned when mbOwnVM, else borrowed
  mutable bool mbEof;
  mutable int mnCols;
  mutable bool mbOwnVM;
};

class CppSQLite3DB {
 public:
  CppSQLite3DB();
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
  // Closes with SQLite's deferred close: the connection goes away once its
  // last statement is finalized, so statements may be destroyed after it.
  virtual ~CppSQLite3DB();

  // Opens read-write, creating a missing file unless create is false (a
  // missing file then throws SQLITE_CANTOPEN), and applies the busy
  // time-out. A write-protected file opens read-only. In a forked child a
  // file the parent had open is refused (forked::MayOpenDatabase says why)
  // with SQLITE_CANTOPEN.
  void open(const wchar_t* path, bool create = true);

  [[nodiscard]] CppSQLite3Statement compileStatement(const wchar_t* sql);
  [[nodiscard]] CppSQLite3Query execQuery(const wchar_t* sql);

  // Stored, and applied now if the connection is open (kBusyTimeoutMs by
  // default) through SetBusyWait: 0 fails a call on a lock at once.
  void setBusyTimeout(int milliseconds);
  // The stored time-out. Ask here, not PRAGMA busy_timeout, which knows
  // only SQLite's own handler and reads 0.
  [[nodiscard]] int busyTimeout() const { return mnBusyTimeoutMs; }

  // The connection itself (null until opened), for code that steps SQLite
  // directly; it stays owned by this object.
  [[nodiscard]] sqlite3* handle() const { return mpDB; }

 private:
  void checkDB() const;
  [[nodiscard]] sqlite3_stmt* compile(const wchar_t* sql);

  sqlite3* mpDB;   // owned
  int mnBusyTimeoutMs;
};
