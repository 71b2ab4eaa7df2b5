#include "signaldb/SchemaCheck.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "signaldb/SignalDbSchema.h"

namespace signaldb {

namespace {

// One statement of a check, finalized at scope end.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool BindText(int index, const std::string& text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    return rc_ == SQLITE_OK;
  }
  // True while a row is there; false at the end and after a failure
  // (Failed tells them apart).
  bool Step() {
    if (rc_ != SQLITE_OK) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) rc_ = rc;
    return false;
  }
  [[nodiscard]] bool Failed() const { return rc_ != SQLITE_OK; }
  [[nodiscard]] SchemaVerdict Unreadable() const {
    return {SchemaVerdict::kUnreadable, rc_, sqlite3_errmsg(db_)};
  }

  [[nodiscard]] sqlite3_int64 Int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  [[nodiscard]] std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  sqlite3* db_;  // borrowed
  sqlite3_stmt* stmt_ = nullptr;  // owned
  int rc_ = SQLITE_OK;
};

// As SQL compares names: ASCII letters without case, other bytes as they are.
char Folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldedName(std::string name) {
  for (char& c : name) c = Folded(c);
  return name;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether sql starts with the keyword at pos, which it moves past it.
bool TakeKeyword(const std::string& sql, size_t& pos, const char* keyword) {
  size_t k = 0;
  for (; keyword[k] != '\0'; ++k) {
    if (pos + k >= sql.size() || Folded(sql[pos + k]) != Folded(keyword[k])) return false;
  }
  pos += k;
  return true;
}

size_t SkipSpaces(const std::string& sql, size_t pos) {
  while (pos < sql.size() && IsSpace(sql[pos])) ++pos;
  return pos;
}

// Whether a table's CREATE text is that of an ordinary table, as SQLite
// stores it: "CREATE TABLE ...". A virtual table ("CREATE VIRTUAL TABLE")
// and any text this does not read plainly (a comment between the keywords)
// are not.
bool CreatesPlainTable(const std::string& sql) {
  size_t pos = SkipSpaces(sql, 0);
  if (!TakeKeyword(sql, pos, "CREATE")) return false;
  const size_t gap = SkipSpaces(sql, pos);
  if (gap == pos) return false;
  pos = gap;
  if (!TakeKeyword(sql, pos, "TABLE")) return false;
  if (pos == sql.size()) return true;
  const unsigned char next = static_cast<unsigned char>(sql[pos]);
  // "TABLE" must end there: "TABLEAU" is another word.
  return !(next >= 0x80 || next == '_' || next == '$' || (next >= '0' && next <= '9') ||
           (Folded(static_cast<char>(next)) >= 'a' && Folded(static_cast<char>(next)) <= 'z'));
}

// "<subject> of <db>", or the subject alone.
std::string Of(const std::string& subject, const std::string& dbName) {
  return dbName.empty() ? subject : subject + " of " + dbName;
}

std::string NumberText(double value) {
  char text[64];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// Texts in lines are cut to this many bytes (at a character boundary).
constexpr size_t kMaxQuotedBytes = 64;

std::string Quoted(std::string text) {
  if (text.size() > kMaxQuotedBytes) {
    size_t cut = kMaxQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return "'" + text + "'";
}

}  // namespace

void DistrustSchema(sqlite3* db) {
  int unused = 0;
#ifdef SQLITE_DBCONFIG_DEFENSIVE
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &unused);
#endif
#ifdef SQLITE_DBCONFIG_TRUSTED_SCHEMA
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused);
#endif
  // Any query that still met a view (one of a table the checks below do
  // not cover) then fails at once instead of running it.
#ifdef SQLITE_DBCONFIG_ENABLE_VIEW
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &unused);
#endif
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &unused);
}

SchemaCatalogue::~SchemaCatalogue() { Release(); }

void SchemaCatalogue::Release() {
  sqlite3_finalize(columns_);
  columns_ = nullptr;
}

SchemaVerdict SchemaCatalogue::Read(sqlite3* db) {
  db_ = db;
  objects_.clear();
  indexed_.clear();
  // Indexes and triggers live in the same name space, but no query reads
  // them as a table. An index only tells which tables a lookup may find
  // one on.
  Query q(db,
          "SELECT name, type, rootpage, sql, tbl_name FROM sqlite_master "
          "WHERE type IN ('table', 'view', 'index')");
  while (q.Step()) {
    if (q.Text(1) == "index") {
      indexed_.insert(FoldedName(q.Text(4)));
      continue;
    }
    Object object{q.Text(0), q.Text(1), q.Int64(2), false};
    object.createsPlainTable = CreatesPlainTable(q.Text(3));
    std::string key = FoldedName(object.name);
    objects_[key] = std::move(object);
  }
  if (q.Failed()) return q.Unreadable();
  return {};
}

SchemaVerdict SchemaCatalogue::CheckPlainTable(const std::string& table, const std::string& dbName) const {
  const auto found = objects_.find(FoldedName(table));
  if (found == objects_.end()) return {};
  const Object& o = found->second;
  if (o.type == "table" && o.rootPage > 0 && o.createsPlainTable) return {};
  const char* what = o.type == "view" ? "a view" : o.rootPage == 0 ? "a virtual table" : "a table not written plainly";
  return {SchemaVerdict::kNotATable, SQLITE_OK, Of(o.name, dbName) + " is " + what + ", not a plain table"};
}

SchemaVerdict SchemaCatalogue::CheckDataTable(const std::string& table, const std::vector<ColumnUse>& uses,
                                              const std::string& dbName, TableFacts* facts) {
  SchemaVerdict verdict = CheckPlainTable(table, dbName);
  if (!verdict.Passed()) return verdict;
  if (columns_ == nullptr) {
    const int rc =
        sqlite3_prepare_v2(db_, "SELECT name, pk FROM pragma_table_xinfo(?1, 'main')", -1, &columns_, nullptr);
    if (rc != SQLITE_OK) return {SchemaVerdict::kUnreadable, rc, sqlite3_errmsg(db_)};
  }
  sqlite3_reset(columns_);
  int rc = sqlite3_bind_text(columns_, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  std::vector<std::string> columns;
  bool keyed = false;  // a column of the primary key
  while (rc == SQLITE_OK && (rc = sqlite3_step(columns_)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(columns_, 0);
    columns.emplace_back(name != nullptr ? reinterpret_cast<const char*>(name) : "");
    if (sqlite3_column_int64(columns_, 1) != 0) keyed = true;
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) return {SchemaVerdict::kUnreadable, rc, sqlite3_errmsg(db_)};
  sqlite3_reset(columns_);
  if (facts != nullptr) {
    facts->rowNumber = RowNumberNameAmong(columns);
    // The key of a WITHOUT ROWID table is an index that the schema does not
    // list; a rowid table's key is either the row number or listed.
    facts->mayHaveTimeIndex = keyed || indexed_.count(FoldedName(table)) != 0;
  }
  if (columns.empty()) return {};  // no such table

  auto has = [&columns](const std::string& name) {
    for (const std::string& column : columns) {
      if (SameName(column, name)) return true;
    }
    return false;
  };
  if (!has(kTimeColumn)) {
    return {SchemaVerdict::kRefused, SQLITE_OK, Of(table, dbName) + " has no column " + kTimeColumn};
  }
  for (const ColumnUse& use : uses) {
    const std::string column = SignalColumnName(use.messageChannel);
    if (has(column)) continue;
    return {SchemaVerdict::kRefused, SQLITE_OK,
            "Channel " + Of(use.channel, dbName) + " has Channels.MessageChannel " +
                std::to_string(use.messageChannel) + ", but " + table + " has no column " + column};
  }
  return {};
}

std::string RowOrderTerm(sqlite3* db, const std::string& table) {
  // The names in the order SQLite documents them. SQLite describes each as
  // the row number (an INTEGER key) unless a column of another kind takes
  // the name for itself, and knows none of them in a WITHOUT ROWID table.
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    const char* type = nullptr;
    int primaryKey = 0;
    if (sqlite3_table_column_metadata(db, "main", table.c_str(), name, &type, nullptr, nullptr, &primaryKey,
                                      nullptr) != SQLITE_OK) {
      return {};
    }
    if (primaryKey != 0 && type != nullptr && SameName(type, "INTEGER")) return table + "." + name;
  }
  return {};
}

SchemaVerdict CheckFileIsWhole(sqlite3* db, const std::string& dbName) {
  Query q(db,
          "SELECT page_size, page_count, journal_mode "
          "FROM pragma_page_size, pragma_page_count, pragma_journal_mode");
  if (!q.Step()) return q.Failed() ? q.Unreadable() : SchemaVerdict();
  const sqlite3_int64 pageSize = q.Int64(0);
  const sqlite3_int64 pages = q.Int64(1);
  if (SameName(q.Text(2), "wal")) return {};

  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || pageSize <= 0) {
    return {};  // no file behind the database (one held in memory)
  }
  sqlite3_int64 size = 0;
  const int rc = file->pMethods->xFileSize(file, &size);
  if (rc != SQLITE_OK) return {SchemaVerdict::kUnreadable, rc, sqlite3_errstr(rc)};

  // At most 2^32 pages of at most 64 KiB: no overflow.
  const sqlite3_int64 needed = pages * pageSize;
  if (size >= needed) return {};
  const std::string subject = dbName.empty() ? std::string("the database file") : dbName;
  return {SchemaVerdict::kRefused, SQLITE_OK,
          subject + " is cut short: " + std::to_string(size) + " bytes, where its " + std::to_string(pages) +
              " pages of " + std::to_string(pageSize) + " bytes take " + std::to_string(needed)};
}

namespace {

// The whole number a double holds exactly, if it lies within 64 bits.
bool WholeNumber(double value, long long& whole) {
  // 2^63, which no long long reaches; NaN fails every comparison.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(value >= -kLimit && value < kLimit) || std::floor(value) != value) return false;
  whole = static_cast<long long>(value);
  return true;
}

// A REAL as SQLite writes one: always with a point or an exponent.
std::string RealText(double value) {
  std::string text = NumberText(value);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// What a refused cell holds, as stored.
std::string Held(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return RealText(sqlite3_column_double(stmt, column)) + " (REAL)";
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      return Quoted(text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                                  static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                                    : std::string()) +
             " (TEXT)";
    }
    case SQLITE_BLOB:
      return "a blob of " + std::to_string(sqlite3_column_bytes(stmt, column)) + " bytes";
    default:
      return "NULL";
  }
}

// SQLite's affinity of a declared column type (its "Determination of
// column affinity").
bool HasNumericAffinity(const std::string& declared) {
  const std::string type = FoldedName(declared);
  if (type.find("int") != std::string::npos) return true;
  for (const char* text : {"char", "clob", "text"}) {
    if (type.find(text) != std::string::npos) return false;
  }
  if (type.empty() || type.find("blob") != std::string::npos) return false;
  return true;  // REAL and NUMERIC
}

}  // namespace

bool WholeNumberOf(sqlite3_stmt* stmt, int column, long long& whole) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      whole = sqlite3_column_int64(stmt, column);
      return true;
    case SQLITE_FLOAT:
      return WholeNumber(sqlite3_column_double(stmt, column), whole);
    case SQLITE_TEXT: {
      // SQLite's own rules, on a copy: the statement's cell stays as stored.
      sqlite3_value* value = sqlite3_value_dup(sqlite3_column_value(stmt, column));
      if (value == nullptr) return false;
      bool read = false;
      switch (sqlite3_value_numeric_type(value)) {
        case SQLITE_INTEGER:
          whole = sqlite3_value_int64(value);
          read = true;
          break;
        case SQLITE_FLOAT:
          read = WholeNumber(sqlite3_value_double(value), whole);
          break;
        default:
          break;
      }
      sqlite3_value_free(value);
      return read;
    }
    default:
      return false;
  }
}

bool ReadIdentifier(sqlite3_stmt* stmt, int column, long long max, long long& id, std::string& held) {
  long long whole = 0;
  if (WholeNumberOf(stmt, column, whole) && whole >= 1 && whole <= max) {
    id = whole;
    return true;
  }
  held = Held(stmt, column);
  return false;
}

std::string BadIdentifierLine(const std::string& dbName, const std::string& channel, const std::string& column,
                              const std::string& held, long long max) {
  return "Channel " + Of(channel, dbName) + " has " + column + " " + held + ", not a whole number from 1 to " +
         std::to_string(max);
}

void NameKeys::Read(sqlite3* db, const char* table, const char* column) {
  const char* declared = nullptr;
  const char* collation = nullptr;
  collation_ = kBinary;
  numeric_ = false;
  if (sqlite3_table_column_metadata(db, "main", table, column, &declared, &collation, nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return;
  }
  numeric_ = HasNumericAffinity(declared != nullptr ? declared : "");
  const std::string name = collation != nullptr ? collation : "";
  if (SameName(name, "NOCASE")) collation_ = kNoCase;
  if (SameName(name, "RTRIM")) collation_ = kRTrim;
}

std::string NameKeys::OfText(const std::string& text) const {
  if (collation_ == kNoCase) return FoldedName(text);
  std::string key = text;
  if (collation_ == kRTrim) key.erase(key.find_last_not_of(' ') + 1);
  return key;
}

bool NameKeys::OfCell(sqlite3_stmt* stmt, int column, std::string& key) const {
  const int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_TEXT && !(numeric_ && (type == SQLITE_INTEGER || type == SQLITE_FLOAT))) return false;
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return false;
  key = OfText(std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
  return true;
}

}  // namespace signaldb
