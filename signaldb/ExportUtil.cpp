/*
 * Defines the progress switch, the per-thread SQL formatter and the two failure helpers the export
 * units share.
 */
#include "signaldb/ExportUtil.h"

#include <cstdarg>
#include <cwchar>

#include "foundation/LibUtils.h"

bool Exp_ShowProgress = false;

namespace dbexport {

namespace {

thread_local wchar_t szBuf[1024];

}  // namespace

const wchar_t* Sql(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  // The size passed is in wide characters, not bytes, hence the division.
  std::vswprintf(szBuf, sizeof szBuf / sizeof szBuf[0], format, args);
  va_end(args);
  return szBuf;
}

void ShowProgress(const char* text) {
  if (Exp_ShowProgress) DebugOutput(text);
}

void FailData(const char* what) { throw ExportFailure(what); }

TableReadFailure::TableReadFailure(const CppSQLite3Exception& failure, const std::wstring& table)
    : CppSQLite3Exception(failure), m_table(Utf8FromWide(table)) {}

}  // namespace dbexport
