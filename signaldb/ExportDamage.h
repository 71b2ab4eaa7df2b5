#pragma once
// What the export says, while it reads them, of rows that are not as the
// builder writes them: the first row of a table whose time breaks the order
// (signaldb/TimeOrder.h), and a table whose rows differ from its Messages
// count. The answers stay as they are: nothing is re-sorted, no index is
// made for it, and rows another tool appended are exported. Each line is
// said once per table and export, in the words of signaldb/DamageLines.h,
// and the checks cost a comparison per row, never a query.
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "signaldb/TimeOrder.h"

namespace dbexport {

// The lines of one export.
class DamageReport {
 public:
  // database: the name the lines give the database.
  explicit DamageReport(std::string database) : m_database(std::move(database)) {}

  // Says the first break of table's times, met at row (its rowid).
  void SayBreak(const std::string& table, int64_t row, const signaldb::TimeOrder& order);
  // Says rows, those read from table, where they differ from count, its
  // message's MessageCount.
  void RowsCounted(const std::string& table, uint64_t rows, int64_t count);

 private:
  std::string m_database;
  std::set<std::string> m_saidBreaks;  // tables already said
  std::set<std::string> m_counted;
};

}  // namespace dbexport
