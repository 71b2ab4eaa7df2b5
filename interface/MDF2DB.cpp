#include "interface/MDF2DB.h"

#include <string>

#include "foundation/LibUtils.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/MdfTlbDb.h"

namespace {

// A narrow argument widened for the wide form. A null argument stays null,
// so that a missing database path still means the default path.
class WideArg {
 public:
  explicit WideArg(const char* text) : m_null(text == nullptr), m_text(widestring(text)) {}
  const wchar_t* get() const { return m_null ? nullptr : m_text.c_str(); }

 private:
  bool m_null;
  std::wstring m_text;
};

// Opens the MDF file for the length of the call and hands it to work.
template <typename Work>
int WithMdfFile(const wchar_t* mdfPath, Work work) {
  try {
    CMDFFileOp mdf;
    if (mdfPath == nullptr || !mdf.ReadFile(mdfPath)) {
      DebugOutput("Could not open MDF file!");
      DebugOutput(mbstring(mdfPath).c_str());
      return 0;
    }
    return work(mdf) ? 1 : 0;
  } catch (...) {
    // Nothing may cross the C boundary (memory exhaustion included).
    return 0;
  }
}

// The channel list (mode 0) or statistics, never written over the MDF file.
int DumpW(const wchar_t* mdfPath, const wchar_t* jsonPath, int mode) {
  return WithMdfFile(mdfPath, [&](CMDFFileOp& mdf) {
    return !OutputNamesInput(jsonPath, mdfPath) && DumpSignals(mdf, jsonPath, mode);
  });
}

}  // namespace

extern "C" {


int CreateDatabaseW(const wchar_t* mdfPath, const wchar_t* dbPath) {
  return WithMdfFile(mdfPath, [&](CMDFFileOp& mdf) { return CreateDatabase(mdf, mdfPath, dbPath, nullptr); });
}

int CreateDatabase(const char* mdfPath, const char* dbPath) {
  const WideArg mdf(mdfPath), db(dbPath);
  return CreateDatabaseW(mdf.get(), db.get());
}

int CreateDatabaseForSignalsW(const wchar_t* mdfPath, const wchar_t* signalFilter, const wchar_t* dbPath) {
  // A null filter is an unreadable filter here, not "no filter": this entry
  // point promises a filtered conversion.
  const wchar_t* filter = signalFilter != nullptr ? signalFilter : L"";
  return WithMdfFile(mdfPath, [&](CMDFFileOp& mdf) { return CreateDatabase(mdf, mdfPath, dbPath, filter); });
}

int CreateDatabaseForSignals(const char* mdfPath, const char* signalFilter, const char* dbPath) {
  const WideArg mdf(mdfPath), filter(signalFilter), db(dbPath);
  return CreateDatabaseForSignalsW(mdf.get(), filter.get(), db.get());
}

int GetChannelsW(const wchar_t* mdfPath, const wchar_t* jsonPath) { return DumpW(mdfPath, jsonPath, 0); }

int GetChannels(const char* mdfPath, const char* jsonPath) {
  const WideArg mdf(mdfPath), json(jsonPath);
  return GetChannelsW(mdf.get(), json.get());
}

int GetChannelStatisticsW(const wchar_t* mdfPath, const wchar_t* jsonPath) { return DumpW(mdfPath, jsonPath, 1); }

int GetChannelStatistics(const char* mdfPath, const char* jsonPath) {
  const WideArg mdf(mdfPath), json(jsonPath);
  return GetChannelStatisticsW(mdf.get(), json.get());
}

}  // extern "C"
