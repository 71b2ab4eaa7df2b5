#pragma once
// The one rule for when a data table's time breaks the order the builder
// writes, shared by every read that watches for it: the steps of the
// sequential reader, the pass that learns a table's order for the time
// lookups, and the export. Readers that met the same rows must say the same
// thing of them.
//
// The builder writes rows in record order, so each row's TIME_VAL is a
// finite number (an INTEGER or a REAL) no smaller than the time before it.
// A time breaks that order when it is no finite number (NULL, a blob, text
// even where it starts with digits, an infinity), or when it is smaller than
// the last time before it that kept the order. Only the first break of a
// read is kept: it is what a line names, and the answers stay what the rows
// give. The check costs a comparison per row and no allocation.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>

namespace signaldb {

// The first break of a read.
struct TimeBreak {
  enum class Kind { kNone, kBackwards, kNotANumber };
  Kind kind = Kind::kNone;
  int64_t row = 0;         // its rowid, filled in by the reader that names it
  double time = 0.0;       // kBackwards: its time, and the time it fell below
  double previous = 0.0;
};

// The times of one read, in the order its rows come.
class TimeOrder {
 public:
  // True for the first row whose time breaks the order, false for every
  // row before it and after it. type is SQLite's type of the cell, time
  // its value read as a double (take the type first: reading the value may
  // convert it).
  [[nodiscard]] bool FirstBreak(int type, double time) {
    if (m_break.kind != TimeBreak::Kind::kNone) return false;
    const bool number = (type == SQLITE_FLOAT || type == SQLITE_INTEGER) && std::isfinite(time);
    if (number && time >= m_previous) {
      m_previous = time;
      return false;
    }
    m_break.kind = number ? TimeBreak::Kind::kBackwards : TimeBreak::Kind::kNotANumber;
    m_break.time = time;
    m_break.previous = m_previous;
    return true;
  }
  // The same for column of stmt's current row.
  [[nodiscard]] bool FirstBreak(sqlite3_stmt* stmt, int column) {
    if (Broken()) return false;
    const int type = sqlite3_column_type(stmt, column);
    return FirstBreak(type, sqlite3_column_double(stmt, column));
  }
  [[nodiscard]] bool Broken() const { return m_break.kind != TimeBreak::Kind::kNone; }
  // The first break once FirstBreak has answered true; its row is 0.
  [[nodiscard]] const TimeBreak& Break() const { return m_break; }

 private:
  double m_previous = -INFINITY;  // the last time that kept the order
  TimeBreak m_break;
};

}  // namespace signaldb
