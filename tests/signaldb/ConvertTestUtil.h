#pragma once
// Helpers of the conversion tests: typed cells read back from a database with
// the raw sqlite3 API (so a test checks SQL types as well as values), captured
// diagnostic output, and the measurement start the MDF fixtures use.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace tlbtest {

// The absolute measurement start (seconds since 2007-01-01) that the reader
// gives a file of mdffix::File4.
constexpr double kFixtureStart = 400000000.0;

// One SQLite value with its storage class.
struct Cell {
  enum Kind { kNull, kInt, kReal, kText } kind = kNull;
  long long i = 0;
  double d = 0.0;
  std::string t;

  Cell() = default;
  Cell(std::nullptr_t) {}
  Cell(int v) : kind(kInt), i(v) {}
  Cell(long long v) : kind(kInt), i(v) {}
  Cell(double v) : kind(kReal), d(v) {}
  Cell(const char* v) : kind(kText), t(v) {}
  Cell(std::string v) : kind(kText), t(std::move(v)) {}

  // Reals compare exactly (bit patterns aside from NaN, which equals NaN).
  bool operator==(const Cell& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case kNull: return true;
      case kInt: return i == o.i;
      case kReal: return d == o.d || (std::isnan(d) && std::isnan(o.d));
      case kText: return t == o.t;
    }
    return false;
  }
  bool operator!=(const Cell& o) const { return !(*this == o); }
};

inline std::ostream& operator<<(std::ostream& out, const Cell& c) {
  switch (c.kind) {
    case Cell::kNull: return out << "NULL";
    case Cell::kInt: return out << c.i;
    case Cell::kReal: {
      std::ostringstream text;
      text.precision(17);
      text << c.d;
      std::string s = text.str();
      if (s.find_first_of(".en") == std::string::npos) s += ".0";  // tell reals from integers
      return out << s;
    }
    case Cell::kText: return out << '\'' << c.t << '\'';
  }
  return out;
}

using Row = std::vector<Cell>;
using Table = std::vector<Row>;

// Every row of a query; fails the test (and answers nothing) when the
// database or the query cannot be opened.
inline Table Rows(const std::string& dbPath, const std::string& sql) {
  Table rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << dbPath;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot run " << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT:
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                       static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        default: row.emplace_back(nullptr); break;
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The single value of a one-row, one-column query (NULL when there is none).
inline Cell Value(const std::string& dbPath, const std::string& sql) {
  const Table rows = Rows(dbPath, sql);
  return rows.empty() || rows[0].empty() ? Cell() : rows[0][0];
}

// Runs fn with standard output captured; answers what was printed.
template <typename Fn>
std::string Printed(Fn fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace tlbtest
