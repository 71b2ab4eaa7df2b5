#pragma once
// What every unit of the export shares: the no-value marker, the SQL text
// formatter, progress reports and the failure that stops an export.
//
// One piece holds state: Sql formats into a buffer of the calling thread's,
// which the next call on that thread overwrites. Exports of different
// databases may run at once on different threads; within one export each
// SQL text is used before the next one is formatted.
#include <cfloat>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/CppSQLite3U.h"

#ifndef TLB_EXPORT
#define TLB_EXPORT __attribute__((visibility("default")))
#endif

// Progress hook: (percent, text or null) -> 0 to stop.
using ExportProgressFn = int (*)(int percent, const wchar_t* text);

// When a C host sets this, the export writes progress lines.
extern "C" TLB_EXPORT bool Exp_ShowProgress;

namespace dbexport {

// The no-value marker: a missing value, or no row.
constexpr double kNoValue = DBL_MAX;

// The SQL text of format and its arguments, in the calling thread's buffer
// (above), which holds 1023 characters.
const wchar_t* Sql(const wchar_t* format, ...);

// A progress line, when Exp_ShowProgress is set.
void ShowProgress(const char* text);

// Reports to the progress hook; false when it asks to stop. Each percent is
// reported once, when it differs from the one reported last.
class Progress {
 public:
  explicit Progress(ExportProgressFn fn) : m_fn(fn) {}
  bool Start(const wchar_t* text) { return m_fn == nullptr || m_fn(0, text) != 0; }
  bool Percent(uint64_t done, uint64_t total) {
    if (m_fn == nullptr || total == 0) return true;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == m_last) return true;
    m_last = percent;
    return m_fn(percent, nullptr) != 0;
  }
  void Done() {
    if (m_fn != nullptr) m_fn(100, nullptr);
  }

 private:
  ExportProgressFn m_fn;
  int m_last = 0;
};

// A fault that stops the export, in the data or in writing it (the file is
// then dropped).
class ExportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ExportFailure(what).
[[noreturn]] void FailData(const char* what);

// An SQLite failure met while reading a data table: the wrapper's exception
// with the name of the table, which the export's line gives.
class TableReadFailure : public CppSQLite3Exception {
 public:
  TableReadFailure(const CppSQLite3Exception& failure, const std::wstring& table);
  [[nodiscard]] const std::string& Table() const { return m_table; }  // UTF-8

 private:
  std::string m_table;
};

// Runs read(); an SQLite failure it throws is thrown again naming table,
// unless it already names the table it met.
template <typename Read>
decltype(auto) ReadingTable(const std::wstring& table, Read&& read) {
  try {
    return read();
  } catch (const TableReadFailure&) {
    throw;
  } catch (const CppSQLite3Exception& failure) {
    throw TableReadFailure(failure, table);
  }
}

}  // namespace dbexport
