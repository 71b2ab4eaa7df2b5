#include "foundation/CppSQLite3U.h"

#include "foundation/ForkedChild.h"
#include "foundation/LibUtils.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <thread>

namespace {

const wchar_t kDatabaseNotOpen[] = L"Database not open";
const wchar_t kNullStatement[] = L"Null Virtual Machine pointer";
const wchar_t kInvalidFieldIndex[] = L"Invalid field index requested";
const wchar_t kHeldAtFork[] = L"open in the parent process at the fork";

// SQL text and bound strings go to SQLite as UTF-8, the encoding of every
// text in a signal database, whatever the process locale. Each call narrows
// into a string of its own: calls on different connections may run at once
// on several threads, and SQLite copies whatever it keeps.
std::string NarrowUtf8(const wchar_t* text) {
  return Utf8FromWide(text != nullptr ? text : L"", text != nullptr ? std::wcslen(text) : 0);
}

std::wstring ErrorText(sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  return message != nullptr ? WideFromUtf8(message, std::strlen(message)) : std::wstring();
}

[[noreturn]] void ThrowSQLiteError(int code, sqlite3* db) {
  throw CppSQLite3Exception(code, ErrorText(db).c_str(), DONT_DELETE_MSG);
}

[[noreturn]] void ThrowOwnError(const wchar_t* text) {
  throw CppSQLite3Exception(CPPSQLITE_ERROR, text, DONT_DELETE_MSG);
}

// The code of a failed step, where the reset or finalize that follows it
// also tells one (it repeats the step's own). Should that call report no
// error at all, the step's own code is the only honest one: a failure is
// never thrown as SQLITE_OK.
int FailureCode(int stepCode, int laterCode) {
  if (laterCode == SQLITE_OK || laterCode == SQLITE_ROW || laterCode == SQLITE_DONE) {
    return stepCode;
  }
  return laterCode;
}

}  // namespace

// ---------------------------------------------------------------------------
// CppSQLite3Exception

CppSQLite3Exception::CppSQLite3Exception(int errorCode, const wchar_t* text,
                                         bool releaseText)
    : mnErrCode(errorCode) {
  mMessage = errorCodeAsString(errorCode);
  mMessage += L'[';
  mMessage += std::to_wstring(errorCode);
  mMessage += L"]: ";
  if (text != nullptr) {
    mMessage += text;
    if (releaseText) sqlite3_free(const_cast<wchar_t*>(text));
  }
}

const wchar_t* CppSQLite3Exception::errorCodeAsString(int errorCode) {
  // Indexed by SQLite's primary result codes 0 (SQLITE_OK) to 28 (SQLITE_WARNING).
  static const wchar_t* const kPrimaryNames[] = {
      L"SQLITE_OK",       L"SQLITE_ERROR",    L"SQLITE_INTERNAL", L"SQLITE_PERM",
      L"SQLITE_ABORT",    L"SQLITE_BUSY",     L"SQLITE_LOCKED",   L"SQLITE_NOMEM",
      L"SQLITE_READONLY", L"SQLITE_INTERRUPT", L"SQLITE_IOERR",   L"SQLITE_CORRUPT",
      L"SQLITE_NOTFOUND", L"SQLITE_FULL",     L"SQLITE_CANTOPEN", L"SQLITE_PROTOCOL",
      L"SQLITE_EMPTY",    L"SQLITE_SCHEMA",   L"SQLITE_TOOBIG",   L"SQLITE_CONSTRAINT",
      L"SQLITE_MISMATCH", L"SQLITE_MISUSE",   L"SQLITE_NOLFS",    L"SQLITE_AUTH",
      L"SQLITE_FORMAT",   L"SQLITE_RANGE",    L"SQLITE_NOTADB",   L"SQLITE_NOTICE",
      L"SQLITE_WARNING",
  };
  constexpr int kPrimaryCount = static_cast<int>(sizeof kPrimaryNames / sizeof kPrimaryNames[0]);
  switch (errorCode) {
    case SQLITE_ROW: return L"SQLITE_ROW";
    case SQLITE_DONE: return L"SQLITE_DONE";
    case CPPSQLITE_ERROR: return L"CPPSQLITE_ERROR";
    default: break;
  }
  // An extended result code carries its primary code in the low byte
  // (SQLITE_IOERR_READ is SQLITE_IOERR | 1 << 8); the name of the primary
  // code says what went wrong, the number beside it says exactly.
  if (errorCode >= 0 && (errorCode & 0xFF) < kPrimaryCount) return kPrimaryNames[errorCode & 0xFF];
  return L"UNKNOWN_ERROR";
}

bool IsNotADatabase(int errorCode) { return errorCode >= 0 && (errorCode & 0xFF) == SQLITE_NOTADB; }

std::string NotSignalDatabaseLine(const std::string& path) { return "Not a signal database: " + path; }

std::string DatabaseFailureLine(int errorCode, const wchar_t* path) {
  const std::string narrowPath = mbstring(path);
  if (IsNotADatabase(errorCode)) return NotSignalDatabaseLine(narrowPath);
  return mbstring(CppSQLite3Exception::errorCodeAsString(errorCode)) + " error from: " + narrowPath;
}

// ---------------------------------------------------------------------------
// Waiting for another connection's lock

namespace {

// Per thread, so that a hook never sleeps or wakes another thread's caller.
thread_local LockWaitHook* tCurrentHook = nullptr;

// count: how many times SQLite called the handler before in this wait. The
// steps are SQLite's own, so a wait answers as quickly as it did under
// sqlite3_busy_timeout; the time-out travels in the handler's argument, so
// the handler holds no state of its own.
int WaitForLock(void* timeout, int count) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kSleptBeforeMs[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  static constexpr int kSteps = static_cast<int>(sizeof kDelaysMs / sizeof kDelaysMs[0]);
  const long long timeoutMs = static_cast<long long>(reinterpret_cast<intptr_t>(timeout));
  const int step = count < kSteps ? count : kSteps - 1;
  long long delayMs = kDelaysMs[step];
  const long long sleptMs = kSleptBeforeMs[step] + delayMs * (count - step);
  if (sleptMs + delayMs > timeoutMs) {
    delayMs = timeoutMs - sleptMs;
    if (delayMs <= 0) return 0;
  }
  LockWaitHook* hook = tCurrentHook;
  if (hook != nullptr && hook->StopsWaiting()) return 0;
  if (hook != nullptr) hook->BeforeSleep();
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (hook != nullptr) hook->AfterSleep();
  return 1;
}

}  // namespace

void SetBusyWait(sqlite3* db, int timeoutMs) {
  if (timeoutMs > 0) {
    sqlite3_busy_handler(db, WaitForLock, reinterpret_cast<void*>(static_cast<intptr_t>(timeoutMs)));
  } else {
    sqlite3_busy_handler(db, nullptr, nullptr);
  }
}

bool LockWaitStopped() { return tCurrentHook != nullptr && tCurrentHook->StopsWaiting(); }

ScopedLockWaitHook::ScopedLockWaitHook(LockWaitHook& hook) : previous_(tCurrentHook) { tCurrentHook = &hook; }

ScopedLockWaitHook::~ScopedLockWaitHook() { tCurrentHook = previous_; }

// ---------------------------------------------------------------------------
// CppSQLite3DB

CppSQLite3DB::CppSQLite3DB() : mpDB(nullptr), mnBusyTimeoutMs(kBusyTimeoutMs) {}

CppSQLite3DB::~CppSQLite3DB() {
  if (mpDB != nullptr) sqlite3_close_v2(mpDB);
}

void CppSQLite3DB::open(const wchar_t* path, bool create) {
  // A second open must not strand the first connection.
  if (mpDB != nullptr) {
    sqlite3_close_v2(mpDB);
    mpDB = nullptr;
  }
  // The same narrowing as every other path the library opens, so the file
  // opened here is the one FileExists and DeleteFile saw.
  const std::string narrowPath = mbstring(path);
  // A forked child could not lock a file its parent had open (the line
  // says so): it fails as a file that cannot be opened.
  if (!forked::MayOpenDatabase(narrowPath)) {
    throw CppSQLite3Exception(SQLITE_CANTOPEN, kHeldAtFork, DONT_DELETE_MSG);
  }
  // No connection is shared between threads, so SQLite's per-call mutex on
  // it only costs time (twice per value read in the export's loops).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(narrowPath.c_str(), &mpDB, flags, nullptr);
  // On failure the handle SQLite returned stays here for the destructor.
  if (rc != SQLITE_OK) ThrowSQLiteError(rc, mpDB);
  setBusyTimeout(mnBusyTimeoutMs);
}

void CppSQLite3DB::setBusyTimeout(int milliseconds) {
  mnBusyTimeoutMs = milliseconds;
  if (mpDB != nullptr) SetBusyWait(mpDB, mnBusyTimeoutMs);
}

void CppSQLite3DB::checkDB() const {
  if (mpDB == nullptr) ThrowOwnError(kDatabaseNotOpen);
}

sqlite3_stmt* CppSQLite3DB::compile(const wchar_t* sql) {
  checkDB();
  const std::string narrow = NarrowUtf8(sql);
  sqlite3_stmt* statement = nullptr;
  // Prepared so that SQLite prepares it again by itself when another
  // connection changed the schema between this and a step, instead of
  // failing that step with SQLITE_SCHEMA.
  const int rc = sqlite3_prepare_v2(mpDB, narrow.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) ThrowSQLiteError(rc, mpDB);
  return statement;  // null for SQL without a statement (blank or comment)
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const wchar_t* sql) {
  sqlite3_stmt* statement = compile(sql);
  return CppSQLite3Statement(mpDB, statement);
}

CppSQLite3Query CppSQLite3DB::execQuery(const wchar_t* sql) {
  checkDB();
  sqlite3_stmt* statement = compile(sql);
  if (statement == nullptr) ThrowOwnError(kNullStatement);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return CppSQLite3Query(mpDB, statement, true, true);
  if (rc == SQLITE_ROW) return CppSQLite3Query(mpDB, statement, false, true);
  const int finalizeCode = sqlite3_finalize(statement);
  ThrowSQLiteError(FailureCode(rc, finalizeCode), mpDB);
}

// ---------------------------------------------------------------------------
// CppSQLite3Statement

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement)
    : mpDB(db), mpVM(statement) {}

CppSQLite3Statement::CppSQLite3Statement(const CppSQLite3Statement& source) noexcept
    : mpDB(source.mpDB), mpVM(source.mpVM) {
  source.mpVM = nullptr;
}

CppSQLite3Statement& CppSQLite3Statement::operator=(const CppSQLite3Statement& source) noexcept {
  if (this != &source) {
    // A statement still held here would otherwise never be finalized, and
    // the connection's deferred close would never complete.
    if (mpVM != nullptr) sqlite3_finalize(mpVM);
    mpDB = source.mpDB;
    mpVM = source.mpVM;
    source.mpVM = nullptr;
  }
  return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() {
  if (mpVM != nullptr) sqlite3_finalize(mpVM);
}

void CppSQLite3Statement::checkDB() const {
  if (mpDB == nullptr) ThrowOwnError(kDatabaseNotOpen);
}

void CppSQLite3Statement::checkVM() const {
  if (mpVM == nullptr) ThrowOwnError(kNullStatement);
}

int CppSQLite3Statement::execDML() {
  checkDB();
  checkVM();
  const int rc = sqlite3_step(mpVM);
  if (rc != SQLITE_DONE) {
    const int resetCode = sqlite3_reset(mpVM);
    ThrowSQLiteError(FailureCode(rc, resetCode), mpDB);
  }
  const int changes = sqlite3_changes(mpDB);
  const int resetCode = sqlite3_reset(mpVM);
  if (resetCode != SQLITE_OK) ThrowSQLiteError(resetCode, mpDB);
  return changes;
}

CppSQLite3Query CppSQLite3Statement::execQuery() {
  checkDB();
  checkVM();
  const int rc = sqlite3_step(mpVM);
  if (rc == SQLITE_DONE) return CppSQLite3Query(mpDB, mpVM, true, false);
  if (rc == SQLITE_ROW) return CppSQLite3Query(mpDB, mpVM, false, false);
  const int resetCode = sqlite3_reset(mpVM);
  ThrowSQLiteError(FailureCode(rc, resetCode), mpDB);
}

void CppSQLite3Statement::bind(int param, const wchar_t* value) {
  checkVM();
  int rc;
  if (value == nullptr) {
    rc = sqlite3_bind_null(mpVM, param);
  } else {
    const std::string narrow = NarrowUtf8(value);
    rc = sqlite3_bind_text64(mpVM, param, narrow.data(), narrow.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, L"Error binding string param", DONT_DELETE_MSG);
}

void CppSQLite3Statement::failBind(int rc, BindKind kind) {
  throw CppSQLite3Exception(rc,
                            kind == kDouble  ? L"Error binding double param"
                            : kind == kInt64 ? L"Error binding int64 pararm"
                                             : L"Error binding string param",
                            DONT_DELETE_MSG);
}

void CppSQLite3Statement::reset() {
  if (mpVM == nullptr) return;
  const int rc = sqlite3_reset(mpVM);
  if (rc != SQLITE_OK) ThrowSQLiteError(rc, mpDB);
}

void CppSQLite3Statement::finalize() {
  if (mpVM == nullptr) return;
  const int rc = sqlite3_finalize(mpVM);
  mpVM = nullptr;
  if (rc != SQLITE_OK) ThrowSQLiteError(rc, mpDB);
}

// ---------------------------------------------------------------------------
// CppSQLite3Query

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof,
                                 bool ownsStatement)
    : mpDB(db),
      mpVM(statement),
      mbEof(eof),
      mnCols(statement != nullptr ? sqlite3_column_count(statement) : 0),
      mbOwnVM(ownsStatement) {}

CppSQLite3Query::CppSQLite3Query(const CppSQLite3Query& source) noexcept
    : mpDB(source.mpDB),
      mpVM(source.mpVM),
      mbEof(source.mbEof),
      mnCols(source.mnCols),
      mbOwnVM(source.mbOwnVM) {
  source.mpVM = nullptr;
}

CppSQLite3Query& CppSQLite3Query::operator=(const CppSQLite3Query& source) noexcept {
  if (this != &source) {
    if (mpVM != nullptr && mbOwnVM) sqlite3_finalize(mpVM);
    mpDB = source.mpDB;
    mpVM = source.mpVM;
    mbEof = source.mbEof;
    mnCols = source.mnCols;
    mbOwnVM = source.mbOwnVM;
    source.mpVM = nullptr;
  }
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
  if (mpVM != nullptr && mbOwnVM) sqlite3_finalize(mpVM);
}

void CppSQLite3Query::checkVM() const {
  if (mpVM == nullptr) ThrowOwnError(kNullStatement);
}

void CppSQLite3Query::checkField(int column) const {
  checkVM();
  if (column < 0 || column >= mnCols) ThrowOwnError(kInvalidFieldIndex);
}

bool CppSQLite3Query::eof() const {
  checkVM();
  return mbEof;
}

void CppSQLite3Query::nextRow() {
  checkVM();
  // Stepping a finished statement would run it again from the start (an
  // INSERT run through execQuery would insert a second time).
  if (mbEof) return;
  const int rc = sqlite3_step(mpVM);
  if (rc == SQLITE_DONE) {
    mbEof = true;
    return;
  }
  if (rc == SQLITE_ROW) return;
  // A borrowed statement still belongs to its CppSQLite3Statement, which
  // finalizes it later: only reset it here.
  const int laterCode = mbOwnVM ? sqlite3_finalize(mpVM) : sqlite3_reset(mpVM);
  mpVM = nullptr;
  ThrowSQLiteError(FailureCode(rc, laterCode), mpDB);
}

int CppSQLite3Query::numFields() const {
  checkVM();
  return mnCols;
}

int CppSQLite3Query::fieldDataType(int column) const {
  checkField(column);
  return sqlite3_column_type(mpVM, column);
}

bool CppSQLite3Query::fieldIsNull(int column) const {
  return fieldDataType(column) == SQLITE_NULL;
}

int CppSQLite3Query::getIntField(int column, int nullValue) const {
  if (fieldIsNull(column)) return nullValue;
  return sqlite3_column_int(mpVM, column);
}

long long CppSQLite3Query::getInt64Field(int column, int nullValue) const {
  if (fieldIsNull(column)) return nullValue;
  return sqlite3_column_int64(mpVM, column);
}

double CppSQLite3Query::getFloatField(int column, double nullValue) const {
  if (fieldIsNull(column)) return nullValue;
  return sqlite3_column_double(mpVM, column);
}

bool CppSQLite3Query::getUInt64Field(int column, uint64_t& value) const {
  checkField(column);
  return ReadUInt64Cell(mpVM, column, value);
}

bool CppSQLite3Query::getStringField(int column, std::wstring& out) const {
  if (fieldIsNull(column)) return false;
  // Read as UTF-8, the form the texts are stored in: UTF-16 would split
  // characters above U+FFFF into two, and would replace bytes that are not
  // UTF-8 instead of handing them back. SQLite's order: convert first, then
  // ask for the converted byte count.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mpVM, column));
  const int bytes = sqlite3_column_bytes(mpVM, column);
  if (text == nullptr) {
    // Either an empty value or a failed conversion; only the latter is an error.
    if (sqlite3_errcode(mpDB) == SQLITE_NOMEM) ThrowSQLiteError(SQLITE_NOMEM, mpDB);
    out.clear();
    return true;
  }
  WideFromUtf8(text, static_cast<size_t>(bytes), out);
  return true;
}

const unsigned char* CppSQLite3Query::getBlobField(int column, int& length) const {
  checkField(column);
  // Asking for the UTF-16 byte count first turns a non-blob value into its
  // UTF-16 text, which the blob accessor then hands out unchanged.
  length = sqlite3_column_bytes16(mpVM, column);
  return static_cast<const unsigned char*>(sqlite3_column_blob(mpVM, column));
}

void CppSQLite3Query::finalize() {
  if (mpVM == nullptr || !mbOwnVM) return;
  const int rc = sqlite3_finalize(mpVM);
  mpVM = nullptr;
  if (rc != SQLITE_OK) ThrowSQLiteError(rc, mpDB);
}

// ---------------------------------------------------------------------------
// Unsigned 64-bit integers

void FormatUInt64Text(uint64_t value, UInt64Text& text) {
  for (size_t i = kUInt64TextDigits; i-- > 0;) {
    text.digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool ParseUInt64Text(const char* text, size_t length, uint64_t& value) {
  if (text == nullptr || length == 0 || length > kUInt64TextDigits) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return false;
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

bool ReadUInt64Cell(sqlite3_stmt* stmt, int column, uint64_t& value) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      value = static_cast<uint64_t>(sqlite3_column_int64(stmt, column));
      return true;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int length = sqlite3_column_bytes(stmt, column);
      return length > 0 && ParseUInt64Text(text, static_cast<size_t>(length), value);
    }
    case SQLITE_FLOAT: {
      // 2^64 is exact as a double; every whole double below it fits.
      const double d = sqlite3_column_double(stmt, column);
      if (!(d >= 0.0 && d < 18446744073709551616.0) || d != static_cast<double>(static_cast<uint64_t>(d))) {
        return false;
      }
      value = static_cast<uint64_t>(d);
      return true;
    }
    default:
      return false;
  }
}
