#pragma once
// How the export reads a message's selected signals from its data tables and
// puts them into MDF records: the SELECTs, the place of each signal in them
// and in the record, the encoding of one value, and the rows of a message's
// tables stepped together, in the order they were stored.
//
// Statements only read; the export runs them within its one picture (a read
// transaction, ReadPicture), so the schema the SELECTs were written for
// stays while they run.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/CppSQLite3U.h"
#include "signaldb/Arbitration.h"
#include "signaldb/ExportUtil.h"

// The SELECT texts that read the selected signals of a message, those of
// ReadOf: the k-th listed signal is column k. sizes gets one size code per
// selected signal in index order. Returns the number of selected signals.
int GetSelectForArb(const CArbitration& arb, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                    bool rawBytes, int32_t mask);

namespace dbexport {

// How a signal's column is put into a record (see PutValue).
int SizeCodeOf(const CArbitration::SignalList& s);

// How the statements on one data table reach its row number: by a name no
// column of the table shadows (signaldb::RowNumberName). Where columns
// shadow every such name the table is read NOT INDEXED, and a scan of a
// rowid table walks its rows in row-number order.
struct RowNumber {
  std::wstring afterTable;  // follows the table's name
  std::wstring order;       // ends the statement
  std::wstring column;      // rises with the row number in the rows read
};

RowNumber RowNumberOf(CppSQLite3DB& db, const std::wstring& table);

// The table a data table's SELECT (one ending in " FROM <table>") reads.
std::wstring TableOfSelect(const std::wstring& select);

// A data table's SELECT (ending in the table's name) with condition, rows
// in the order they were stored, also where an index on TIME_VAL would give
// them sorted.
std::wstring InRowOrder(CppSQLite3DB& db, const std::wstring& select, const wchar_t* condition);

// Where one selected signal comes from and goes to.
struct Column {
  const CArbitration::SignalList* signal;  // borrowed
  int entry;        // index in the message's signals
  int select;       // which SELECT of the message
  int column;       // column in that SELECT
  int code;         // size code
  bool scale;       // written as its scaled value
  uint32_t offset;  // byte in the record
};

// Writes the value of c's column of the current row of q at dst,
// little-endian, as its size code says. Inline and on the bare statement:
// it runs for every value of every row.
// REQUIRES: c.column < q.numFields(), q at a row.
inline void PutValue(uint8_t* dst, const Column& c, const CppSQLite3Query& q) {
  sqlite3_stmt* stmt = q.statement();
  // SQLite's own integer reading gives 0 for NULL and truncates a real
  // toward zero, saturating at the int64 limits.
  auto integer = [&] { return static_cast<int64_t>(sqlite3_column_int64(stmt, c.column)); };
  // Fixed sizes, so that each store is one move (little-endian host).
  switch (c.code) {
    case 8:
      *dst = static_cast<uint8_t>(integer());
      return;
    case 16: {
      const uint16_t v = static_cast<uint16_t>(integer());
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case 32: {
      const uint32_t v = static_cast<uint32_t>(integer());
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case 64: {
      // Unsigned values above INT64_MAX are stored as their digits, which
      // SQLite's integer reading would saturate.
      uint64_t v = static_cast<uint64_t>(integer());
      if (sqlite3_column_type(stmt, c.column) == SQLITE_TEXT) (void)ReadUInt64Cell(stmt, c.column, v);
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case -32: {
      const bool null = sqlite3_column_type(stmt, c.column) == SQLITE_NULL;
      const float v = null ? HUGE_VALF : static_cast<float>(sqlite3_column_double(stmt, c.column));
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    default: {
      const bool null = sqlite3_column_type(stmt, c.column) == SQLITE_NULL;
      double v = null ? kNoValue : sqlite3_column_double(stmt, c.column);
      if (c.scale && !null) v = c.signal->GetScaledValue(v);
      std::memcpy(dst, &v, sizeof v);
      return;
    }
  }
}

// The SELECTs of a message and the place of each selected signal in them.
struct MessageRead {
  const CArbitration* arb = nullptr;  // borrowed
  std::vector<std::wstring> selects;
  std::vector<Column> columns;  // in entry order
};

// The reading of the given entries of arb (offsets not placed yet): one
// SELECT per data table holding any, in ascending table number, each
// "SELECT TIME_VAL, Signal<m>, ... FROM <table>". An entry's values are
// the column Signal<MessageChannel> of the data table holding that
// position, as the reader takes them, whatever the entry's place among the
// message's Channels rows. columns follow the order of entries.
MessageRead ReadOfEntries(const CArbitration& arb, const std::vector<int>& entries);

// The reading of the signals of arb that mask selects, in entry order.
MessageRead ReadOf(const CArbitration& arb, int32_t mask);

// Rows of a message's selected tables in the order they were stored,
// stepped together. Aligned is false when the tables end at different rows.
class RowStream {
 public:
  // Throws ExportFailure when a SELECT lacks a column of read, and
  // TableReadFailure for a table SQLite fails to read.
  RowStream(CppSQLite3DB& db, const MessageRead& read);
  [[nodiscard]] bool AtRow() const { return !m_queries.empty() && !m_queries[0].eof(); }
  [[nodiscard]] bool Aligned() const {
    for (const CppSQLite3Query& q : m_queries) {
      if (q.eof() != m_queries[0].eof()) return false;
    }
    return true;
  }
  // An SQLite failure names the table it met (TableReadFailure).
  void Next() {
    size_t i = 0;
    try {
      for (; i < m_queries.size(); ++i) m_queries[i].nextRow();
    } catch (const CppSQLite3Exception& failure) {
      throw TableReadFailure(failure, m_tables[i]);
    }
  }
  [[nodiscard]] const CppSQLite3Query& Query(int i) const { return m_queries[static_cast<size_t>(i)]; }
  [[nodiscard]] bool TimeIsNull() const { return m_queries[0].fieldIsNull(0); }
  // NULL as 0.
  [[nodiscard]] double Time() const { return sqlite3_column_double(m_queries[0].statement(), 0); }
  // The first table's name, and the row number (rowid) of its current row.
  [[nodiscard]] const std::string& Table() const { return m_table; }
  [[nodiscard]] int64_t Row() const { return sqlite3_column_int64(m_queries[0].statement(), m_rowColumn); }

 private:
  std::vector<CppSQLite3Query> m_queries;
  std::vector<std::wstring> m_tables;  // each query's
  std::string m_table;
  int m_rowColumn = 0;
};

}  // namespace dbexport
