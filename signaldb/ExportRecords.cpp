#include "signaldb/ExportRecords.h"

#include "foundation/LibUtils.h"
#include "signaldb/ExportDescriptions.h"
#include "signaldb/TableTimes.h"

namespace dbexport {

namespace {

// The SELECTs of arb's signals that mask selects, with their size codes and,
// when columns is given, where each is read.
int BuildSelects(const CArbitration& arb, int32_t mask, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                 std::vector<Column>* columns) {
  sizes.clear();
  selects.clear();
  const auto& signals = arb.Signals();
  int count = 0;
  int table = 0;
  int column = 0;
  for (size_t i = 1; i < signals.size(); ++i) {
    const CArbitration::SignalList& s = signals[i];
    if (!s.IsInCollection(mask)) continue;
    ++count;
    const int code = SizeCodeOf(s);
    sizes.push_back(code);
    const int t = 1 + static_cast<int>((i - 1) / 500);
    if (t != table) {
      if (table != 0) selects.back() += table == 1 ? std::wstring(Sql(L" FROM MessageData%04d", arb.MessageId()))
                                                   : Sql(L" FROM MessageData%04d_%04d", arb.MessageId(), table);
      selects.emplace_back(L"SELECT TIME_VAL");
      table = t;
      column = 0;
    }
    selects.back() += Sql(L", Signal%d", static_cast<int>(i));
    ++column;
    if (columns != nullptr) {
      columns->push_back(
          {&s, static_cast<int>(i), static_cast<int>(selects.size()) - 1, column, code, WritesScaled(s), 0});
    }
  }
  if (table != 0) {
    selects.back() += table == 1 ? std::wstring(Sql(L" FROM MessageData%04d", arb.MessageId()))
                                 : Sql(L" FROM MessageData%04d_%04d", arb.MessageId(), table);
  }
  return count;
}

}  // namespace

int SizeCodeOf(const CArbitration::SignalList& s) {
  if (s.IsPhysical() || WritesScaled(s) || s.DataType == 4) return -64;
  if (s.DataType == 3) return -32;
  return s.GetIntSize();
}

RowNumber RowNumberOf(CppSQLite3DB& db, const std::wstring& table) {
  const std::string name = signaldb::RowNumberName(db.handle(), Utf8FromWide(table));
  if (name.empty()) return {L" NOT INDEXED", L"", L"row_number() OVER ()"};
  const std::wstring wide = WideFromUtf8(name);
  return {L"", L" ORDER BY " + wide, wide};
}

std::wstring InRowOrder(CppSQLite3DB& db, const std::wstring& select, const wchar_t* condition) {
  const RowNumber row = RowNumberOf(db, select.substr(select.rfind(L" FROM ") + 6));
  return select + row.afterTable + condition + row.order;
}

MessageRead ReadOf(CArbitration& arb, int32_t mask) {
  MessageRead read;
  read.arb = &arb;
  std::vector<int> sizes;
  BuildSelects(arb, mask, sizes, read.selects, &read.columns);
  return read;
}

RowStream::RowStream(CppSQLite3DB& db, const MessageRead& read) {
  m_queries.reserve(read.selects.size());
  // In row order, whatever index SQLite could read the columns from.
  for (const std::wstring& sql : read.selects) m_queries.push_back(db.execQuery(InRowOrder(db, sql, L"").c_str()));
  for (const Column& c : read.columns) {
    if (c.column >= m_queries[static_cast<size_t>(c.select)].numFields()) FailData("a SELECT lacks a column");
  }
}

}  // namespace dbexport

using namespace dbexport;

int GetSelectForArb(const CArbitration& arb, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                    bool rawBytes, int32_t mask) {
  if (!rawBytes) return BuildSelects(arb, mask, sizes, selects, nullptr);
  sizes.clear();
  selects.clear();
  int count = 0;
  for (size_t i = 1; i < arb.Signals().size(); ++i) {
    if (arb.Signals()[i].IsInCollection(mask)) ++count;
  }
  std::wstring sql = L"SELECT TIME_VAL";
  if (count % 500 != 0) sql += L", BYTES";
  sql += Sql(L" FROM MessageData%04d", arb.MessageId());
  selects.push_back(sql);
  return count;
}
