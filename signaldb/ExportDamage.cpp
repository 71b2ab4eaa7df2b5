/*
 * Turns time-order breaks and row-count mismatches into debug lines, one line per table for each
 * kind: set insertion returns false for a table already said, and that silences its later breaks
 * or miscounts.
 */
#include "signaldb/ExportDamage.h"

#include "foundation/LibUtils.h"
#include "signaldb/DamageLines.h"

namespace dbexport {

void DamageReport::SayBreak(const std::string& table, int64_t row, const signaldb::TimeOrder& order) {
  if (!m_saidBreaks.insert(table).second) return;
  signaldb::TimeBreak named = order.Break();
  named.row = row;
  DebugOutput(signaldb::TimeBreakLine(m_database, table, named).c_str());
}

void DamageReport::RowsCounted(const std::string& table, uint64_t rows, int64_t count) {
  // Only a non-negative count equal to rows stays silent; a negative count is always said.
  if (count >= 0 && rows == static_cast<uint64_t>(count)) return;
  if (!m_counted.insert(table).second) return;
  DebugOutput(signaldb::RowCountLine(m_database, table, rows, count).c_str());
}

}  // namespace dbexport
