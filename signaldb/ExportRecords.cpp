/*
 * Plans and opens the reads of one message's selected entries. ReadOfEntries groups the entries by
 * data table, one SELECT per table, and records for each entry its select, its column and its size
 * code. RowStream runs those selects in row order and adds the first table's row number as a last
 * column. GetSelectForArb hands the plan out as sizes and select strings, or as one raw BYTES
 * select.
 */
#include "signaldb/ExportRecords.h"

#include <map>

#include "foundation/LibUtils.h"
#include "signaldb/ExportDescriptions.h"
#include "signaldb/SignalDbSchema.h"
#include "signaldb/TableTimes.h"

namespace dbexport {

namespace {

// The entries of arb that mask selects, in entry order.
std::vector<int> SelectedEntries(const CArbitration& arb, int32_t mask) {
  std::vector<int> entries;
  const auto& signals = arb.Signals();
  // Starts at entry 1, so entry 0, whose Name MessageComment uses as the message name, is never
  // selected.
  for (size_t i = 1; i < signals.size(); ++i) {
    if (signals[i].IsInCollection(mask)) entries.push_back(static_cast<int>(i));
  }
  return entries;
}

}  // namespace

int SizeCodeOf(const CArbitration::SignalList& s) {
  // Negative codes mark floats by width: -64 for doubles, -32 for floats; other signals give their
  // integer size.
  if (s.IsPhysical() || WritesScaled(s) || s.DataType == 4) return -64;
  if (s.DataType == 3) return -32;
  return s.GetIntSize();
}

RowNumber RowNumberOf(CppSQLite3DB& db, const std::wstring& table) {
  const std::string name = signaldb::RowNumberName(db.handle(), Utf8FromWide(table));
  // With no row-number column, the table is read NOT INDEXED, rows are numbered by row_number()
  // OVER (), and there is no ORDER BY.
  if (name.empty()) return {L" NOT INDEXED", L"", L"row_number() OVER ()"};
  const std::wstring wide = WideFromUtf8(name);
  return {L"", L" ORDER BY " + wide, wide};
}

// Takes the text after the last " FROM " (6 characters), which ends every select built here.
std::wstring TableOfSelect(const std::wstring& select) { return select.substr(select.rfind(L" FROM ") + 6); }

std::wstring InRowOrder(CppSQLite3DB& db, const std::wstring& select, const wchar_t* condition) {
  const RowNumber row = RowNumberOf(db, TableOfSelect(select));
  return select + row.afterTable + condition + row.order;
}

MessageRead ReadOfEntries(const CArbitration& arb, const std::vector<int>& entries) {
  MessageRead read;
  read.arb = &arb;
  const auto& signals = arb.Signals();
  // The entries of each data table, in the order given.
  std::map<int, std::vector<size_t>> byTable;
  for (size_t k = 0; k < entries.size(); ++k) {
    // std::map orders tables ascending, so the selects follow table number while the columns keep
    // the given entry order; entries in tables 2, 1, 2 put the table-1 select first.
    byTable[signaldb::DataTableNumber(signals[static_cast<size_t>(entries[k])].MessageChannel)].push_back(k);
  }
  read.columns.resize(entries.size());
  for (const auto& [table, members] : byTable) {
    std::string sql = "SELECT TIME_VAL";
    int column = 0;
    for (size_t k : members) {
      const CArbitration::SignalList& s = signals[static_cast<size_t>(entries[k])];
      sql += ", " + signaldb::SignalColumnName(s.MessageChannel);
      // Column numbers start at 1 because column 0 is TIME_VAL.
      read.columns[k] = {&s, entries[k], static_cast<int>(read.selects.size()), ++column, SizeCodeOf(s),
                         WritesScaled(s), 0};
    }
    sql += " FROM " + signaldb::DataTableName(arb.MessageId(), table);
    read.selects.push_back(WideFromUtf8(sql));
  }
  return read;
}

MessageRead ReadOf(const CArbitration& arb, int32_t mask) { return ReadOfEntries(arb, SelectedEntries(arb, mask)); }

RowStream::RowStream(CppSQLite3DB& db, const MessageRead& read) {
  m_queries.reserve(read.selects.size());
  for (const std::wstring& select : read.selects) {
    const size_t from = select.rfind(L" FROM ");
    const std::wstring table = select.substr(from + 6);
    const RowNumber row = RowNumberOf(db, table);
    std::wstring sql = select;
    // The first table's row numbers, last, to name a row.
    if (m_queries.empty()) sql.insert(from, L", " + row.column);
    // In row order, whatever index SQLite could read the columns from.
    sql += row.afterTable + row.order;
    m_queries.push_back(ReadingTable(table, [&] { return db.execQuery(sql.c_str()); }));
    m_tables.push_back(table);
    if (m_queries.size() == 1) {
      m_table = Utf8FromWide(table);
      m_rowColumn = m_queries[0].numFields() - 1;
    }
  }
  for (const Column& c : read.columns) {
    // A select that returns fewer fields than planned fails here, before any row is read.
    if (c.column >= m_queries[static_cast<size_t>(c.select)].numFields()) FailData("a SELECT lacks a column");
  }
}

}  // namespace dbexport

using namespace dbexport;

int GetSelectForArb(const CArbitration& arb, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                    bool rawBytes, int32_t mask) {
  sizes.clear();
  selects.clear();
  if (!rawBytes) {
    MessageRead read = ReadOf(arb, mask);
    for (const Column& c : read.columns) sizes.push_back(c.code);
    selects = std::move(read.selects);
    return static_cast<int>(read.columns.size());
  }
  const int count = static_cast<int>(SelectedEntries(arb, mask).size());
  std::wstring sql = L"SELECT TIME_VAL";
  // When count is a multiple of 500, zero included, no BYTES column is selected.
  if (count % 500 != 0) sql += L", BYTES";
  sql += Sql(L" FROM MessageData%04d", arb.MessageId());
  selects.push_back(sql);
  return count;
}
