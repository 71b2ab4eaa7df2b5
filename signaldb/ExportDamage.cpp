#include "signaldb/ExportDamage.h"

#include "foundation/LibUtils.h"
#include "signaldb/DamageLines.h"

namespace dbexport {

void DamageReport::TimesBroken(const std::string& table, int64_t row, const TimeOrder& order) {
  if (!m_brokenTimes.insert(table).second) return;
  const std::string line = order.Backwards()
                               ? signaldb::TimesBackwardsLine(m_database, table, row, order.Time(), order.Previous())
                               : signaldb::TimeNotANumberLine(m_database, table, row);
  DebugOutput(line.c_str());
}

void DamageReport::RowsCounted(const std::string& table, uint64_t rows, int64_t count) {
  if (count >= 0 && rows == static_cast<uint64_t>(count)) return;
  if (!m_counted.insert(table).second) return;
  DebugOutput(signaldb::RowCountLine(m_database, table, rows, count).c_str());
}

}  // namespace dbexport
