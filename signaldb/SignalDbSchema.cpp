/*
 * Turns message ids, table numbers and 1-based signal positions into the names and SQL text of the
 * signal database format. Signal positions run on across a message's tables, so a position alone
 * fixes both the data table (through DataTableNumber) and the column (through SignalColumnName).
 */
#include "signaldb/SignalDbSchema.h"

#include <cstdio>

namespace signaldb {

// Splits at the first separator only, so the network keeps any later ones: "Engine | HS CAN | x"
// gives "Engine" and "HS CAN | x".
bool SplitChannelComment(const std::string& comment, std::string& message, std::string& network) {
  const size_t at = comment.find(kCommentSeparator);
  if (at == std::string::npos) return false;
  message.assign(comment, 0, at);
  network.assign(comment, at + std::char_traits<char>::length(kCommentSeparator), std::string::npos);
  return true;
}

int DataTableNumber(int messageChannel) {
  // Positions up to 500 (and the invalid ones below 1) live in the first
  // table; testing first keeps messageChannel - 1 from overflowing.
  if (messageChannel <= kMaxSignalsPerTable) return 1;
  // Example: positions 501 and 1000 both give (n - 1) / 500 + 1 = 2, and 1001 gives 3.
  return (messageChannel - 1) / kMaxSignalsPerTable + 1;
}

int DataTableCount(int signalCount) {
  if (signalCount <= kMaxSignalsPerTable) return 1;
  // Zero signals still gives one table; 1001 signals gives table 3.
  return DataTableNumber(signalCount);
}

std::string DataTableName(int messageId, int tableNumber) {
  char name[64];
  if (tableNumber <= 1) {
    // %04d pads but never cuts, so message 12345 gives "MessageData12345".
    std::snprintf(name, sizeof name, "MessageData%04d", messageId);
  } else {
    std::snprintf(name, sizeof name, "MessageData%04d_%04d", messageId, tableNumber);
  }
  return name;
}

std::string DataTableNameForSignal(int messageId, int messageChannel) {
  return DataTableName(messageId, DataTableNumber(messageChannel));
}

std::string SignalColumnName(int messageChannel) {
  char name[32];
  std::snprintf(name, sizeof name, "Signal%d", messageChannel);
  return name;
}

int FirstSignalOfTable(int tableNumber) { return (tableNumber - 1) * kMaxSignalsPerTable + 1; }

int LastSignalOfTable(int tableNumber, int signalCount) {
  const int last = tableNumber * kMaxSignalsPerTable;
  // Example: table 2 of a 700-signal message holds 501 to 700; table 3 gives last 700 below first
  // 1001.
  return signalCount < last ? signalCount : last;
}

std::string CreateDataTableSql(int messageId, int tableNumber, const std::vector<SignalColumn>& columns) {
  std::string sql = "CREATE TABLE " + DataTableName(messageId, tableNumber) + " (" + kTimeColumn + " DOUBLE";
  int position = FirstSignalOfTable(tableNumber);
  // A kUnsigned64 column matches neither test and gets no declared type.
  for (SignalColumn column : columns) {
    sql += ", " + SignalColumnName(position++);
    if (column == SignalColumn::kDouble) sql += " DOUBLE";
    if (column == SignalColumn::kInteger) sql += " INTEGER";
  }
  sql += ")";
  return sql;
}

std::string CreateDataTableSql(int messageId, int tableNumber, const std::vector<bool>& signalIsDouble) {
  std::vector<SignalColumn> columns;
  for (bool isDouble : signalIsDouble) columns.push_back(isDouble ? SignalColumn::kDouble : SignalColumn::kInteger);
  return CreateDataTableSql(messageId, tableNumber, columns);
}

std::string InsertDataRowSql(int messageId, int tableNumber, int signalColumns) {
  std::string sql = "INSERT INTO " + DataTableName(messageId, tableNumber) + " VALUES (?";
  // Zero signal columns still gives the TIME_VAL parameter: "VALUES (?)".
  for (int i = 0; i < signalColumns; ++i) sql += ", ?";
  sql += ")";
  return sql;
}

std::string CreateTimeIndexSql(int messageId) {
  char sql[128];
  // The index name and its table both carry messageId, so only the message's first table is
  // indexed.
  std::snprintf(sql, sizeof sql, "CREATE INDEX IF NOT EXISTS MessageIndex%04d ON MessageData%04d (TIME_VAL)",
                messageId, messageId);
  return sql;
}

}  // namespace signaldb
