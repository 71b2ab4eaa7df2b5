#include "signaldb/SchemaCheck.h"

#include <charconv>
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

SchemaVerdict CheckPlainTable(sqlite3* db, const std::string& table, const std::string& dbName) {
  // Indexes and triggers live in the same name space, but no query reads
  // them as a table.
  Query q(db,
          "SELECT name, type, rootpage, sql FROM sqlite_master "
          "WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')");
  if (!q.BindText(1, table)) return q.Unreadable();
  while (q.Step()) {
    const std::string type = q.Text(1);
    if (type == "table" && q.Int64(2) > 0 && CreatesPlainTable(q.Text(3))) continue;
    const char* what = type == "view" ? "a view" : q.Int64(2) == 0 ? "a virtual table" : "a table not written plainly";
    return {SchemaVerdict::kNotATable, SQLITE_OK, Of(q.Text(0), dbName) + " is " + what + ", not a plain table"};
  }
  if (q.Failed()) return q.Unreadable();
  return {};
}

SchemaVerdict CheckDataTable(sqlite3* db, const std::string& table, const std::vector<ColumnUse>& uses,
                             const std::string& dbName) {
  SchemaVerdict verdict = CheckPlainTable(db, table, dbName);
  if (!verdict.Passed()) return verdict;
  Query q(db, "SELECT name FROM pragma_table_xinfo(?1, 'main')");
  if (!q.BindText(1, table)) return q.Unreadable();
  std::vector<std::string> columns;
  while (q.Step()) columns.push_back(q.Text(0));
  if (q.Failed()) return q.Unreadable();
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

SchemaVerdict CheckFileIsWhole(sqlite3* db, const std::string& dbName) {
  Query q(db,
          "SELECT page_size, page_count, journal_mode "
          "FROM pragma_page_size, pragma_page_count, pragma_journal_mode");
  if (!q.Step()) return q.Failed() ? q.Unreadable() : SchemaVerdict();
  const sqlite3_int64 pageSize = q.Int64(0);
  const sqlite3_int64 pages = q.Int64(1);
  const bool wal = SameName(q.Text(2), "wal");

  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || pageSize <= 0) {
    return {};  // no file behind the database (one held in memory)
  }
  sqlite3_int64 size = 0;
  const int rc = file->pMethods->xFileSize(file, &size);
  if (rc != SQLITE_OK) return {SchemaVerdict::kUnreadable, rc, sqlite3_errstr(rc)};

  const std::string subject = dbName.empty() ? std::string("the database file") : dbName;
  // At most 2^32 pages of at most 64 KiB: no overflow.
  const sqlite3_int64 needed = pages * pageSize;
  if (!wal && size < needed) {
    return {SchemaVerdict::kRefused, SQLITE_OK,
            subject + " is cut short: " + std::to_string(size) + " bytes, where its " + std::to_string(pages) +
                " pages of " + std::to_string(pageSize) + " bytes take " + std::to_string(needed)};
  }
  if (size % pageSize != 0) {
    return {SchemaVerdict::kRefused, SQLITE_OK,
            subject + " ends inside a page: " + std::to_string(size) + " bytes are no whole number of pages of " +
                std::to_string(pageSize) + " bytes"};
  }
  return {};
}

bool ReadIdentifier(sqlite3_stmt* stmt, int column, int& id, std::string& held) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
      if (value >= 1 && value <= kMaxIdentifier) {
        id = static_cast<int>(value);
        return true;
      }
      held = std::to_string(value);
      return false;
    }
    case SQLITE_FLOAT:
      held = NumberText(sqlite3_column_double(stmt, column));
      return false;
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      held = Quoted(text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                                  static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                                    : std::string());
      return false;
    }
    case SQLITE_BLOB:
      held = "a blob of " + std::to_string(sqlite3_column_bytes(stmt, column)) + " bytes";
      return false;
    default:
      held = "NULL";
      return false;
  }
}

std::string BadIdentifierLine(const std::string& dbName, const std::string& channel, const std::string& column,
                              const std::string& held) {
  return "Channel " + Of(channel, dbName) + " has " + column + " " + held + ", not a whole number from 1 to " +
         std::to_string(kMaxIdentifier);
}

}  // namespace signaldb
