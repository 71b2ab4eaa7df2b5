#pragma once
// What the export says, while it reads them, of rows that are not as the
// builder writes them: the first row of a table whose time goes backwards
// or is no finite number, and a table whose rows differ from its Messages
// count. The answers stay as they are: nothing is re-sorted, no index is
// made for it, and rows another tool appended are exported. Each line is
// said once per table and export, in the words of signaldb/DamageLines.h,
// and the checks cost a comparison per row, never a query.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace dbexport {

// The times of one table as its rows come in row order.
class TimeOrder {
 public:
  // True for the first row whose time breaks the order: no finite number
  // (type is SQLite's type of the value), or below the time before it.
  // False for every row before it and after it.
  [[nodiscard]] bool FirstBreak(int type, double time) {
    if (m_broken) return false;
    const bool finite = (type == SQLITE_FLOAT || type == SQLITE_INTEGER) && std::isfinite(time);
    if (finite && time >= m_previous) {
      m_previous = time;
      return false;
    }
    m_broken = true;
    m_backwards = finite;
    m_time = time;
    return true;
  }
  // The same for column of stmt's current row.
  [[nodiscard]] bool FirstBreak(sqlite3_stmt* stmt, int column) {
    if (m_broken) return false;
    // The type first: reading the value may convert it.
    const int type = sqlite3_column_type(stmt, column);
    const bool number = type == SQLITE_FLOAT || type == SQLITE_INTEGER;
    return FirstBreak(type, number ? sqlite3_column_double(stmt, column) : 0.0);
  }
  [[nodiscard]] bool Broken() const { return m_broken; }
  // After FirstBreak: whether the time went backwards (else it was no
  // finite number), the time and the one before it.
  [[nodiscard]] bool Backwards() const { return m_backwards; }
  [[nodiscard]] double Time() const { return m_time; }
  [[nodiscard]] double Previous() const { return m_previous; }

 private:
  bool m_broken = false;
  bool m_backwards = false;
  double m_time = 0.0;
  double m_previous = -HUGE_VAL;
};

// The lines of one export.
class DamageReport {
 public:
  // database: the name the lines give the database.
  explicit DamageReport(std::string database) : m_database(std::move(database)) {}

  // Says the break that order found, at row (its rowid) of table.
  void TimesBroken(const std::string& table, int64_t row, const TimeOrder& order);
  // Says rows, those read from table, where they differ from count, its
  // message's MessageCount.
  void RowsCounted(const std::string& table, uint64_t rows, int64_t count);

 private:
  std::string m_database;
  std::set<std::string> m_brokenTimes;  // tables already said
  std::set<std::string> m_counted;
};

}  // namespace dbexport
