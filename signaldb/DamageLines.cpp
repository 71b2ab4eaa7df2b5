/*
 * Builds the one-line reports of damage found in a signal database table: times that go backwards
 * or are not finite, row counts that differ from what Messages counts, and first or last times
 * that differ from its MinTime or MaxTime. Every line names the table and database in the same
 * wording.
 */
#include "signaldb/DamageLines.h"

#include <charconv>

namespace signaldb {

namespace {

// Times read as times ("400000000", not "4e+08"): the shortest text that
// reads back exactly, in fixed notation wherever that stays short; NaN,
// infinities and extreme magnitudes in the shortest form.
std::string TimeText(double t) {
  char text[64];
  const double magnitude = t < 0 ? -t : t;
  // 4e8 is printed in fixed notation as "400000000", while 1e-7 or 1e20 takes the shortest form;
  // NaN fails every comparison and so takes the shortest form too.
  const bool fixed = magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e17);
  const std::to_chars_result written =
      fixed ? std::to_chars(text, text + sizeof text, t, std::chars_format::fixed)
            : std::to_chars(text, text + sizeof text, t);
  // to_chars writes no terminator, so the string ends at the returned pointer.
  return std::string(text, written.ptr);
}

std::string Where(const std::string& db, const std::string& table, int64_t row) {
  return table + " of " + db + " at row " + std::to_string(row);
}

}  // namespace

std::string TimeBreakLine(const std::string& db, const std::string& table, const TimeBreak& timeBreak) {
  if (timeBreak.kind == TimeBreak::Kind::kBackwards) {
    return "Times go backwards in " + Where(db, table, timeBreak.row) + ": " + TimeText(timeBreak.time) + " after " +
           TimeText(timeBreak.previous);
  }
  // Any kind other than backwards is reported as a time that is not finite.
  return "Time is not a finite number in " + Where(db, table, timeBreak.row);
}

std::string RowCountLine(const std::string& db, const std::string& table, uint64_t rows, int64_t count) {
  return table + " of " + db + " holds " + std::to_string(rows) + " rows where Messages counts " +
         std::to_string(count);
}

std::string SpanLine(const std::string& db, const std::string& table, SpanEnd end, double rows, double messages) {
  const bool first = end == SpanEnd::kFirst;
  return table + " of " + db + (first ? " starts at " : " ends at ") + TimeText(rows) + " where Messages gives " +
         (first ? "MinTime " : "MaxTime ") + TimeText(messages);
}

}  // namespace signaldb
