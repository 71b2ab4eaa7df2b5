#include "interface/MDF2DB.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CBoundary.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/DbExport.h"
#include "signaldb/ExportUtil.h"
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
  return AtCBoundary(0, [&] {
    CMDFFileOp mdf;
    if (mdfPath == nullptr || !mdf.ReadFile(mdfPath)) {
      DebugOutput("Could not open MDF file!");
      DebugOutput(mbstring(mdfPath).c_str());
      return 0;
    }
    return work(mdf) ? 1 : 0;
  });
}

int ExportDatabase(const wchar_t* dbPath, const wchar_t* mdfPath, double rateSeconds) {
  const std::string dbName = mbstring(dbPath);
  // Says why the export failed; called in the handler of what it threw.
  const auto failed = [&] {
    try {
      throw;
    } catch (const dbexport::TableReadFailure& e) {
      DebugOutput((DatabaseFailureLine(e.errorCode(), dbPath) + " (table " + e.Table() + ")").c_str());
    } catch (const CppSQLite3Exception& e) {
      DebugOutput(DatabaseFailureLine(e.errorCode(), dbPath).c_str());
    } catch (const std::exception& e) {
      DebugOutput((std::string("MDF export failed (") + e.what() + "): " + dbName).c_str());
    } catch (...) {
      DebugOutput1("MDF export failed: %s", dbName.c_str());
    }
    return 0;
  };
  return AtCBoundary(failed, [&] {
    if (dbPath == nullptr || mdfPath == nullptr) {
      DebugOutput("MDF export needs a database path and an output path");
      return 0;
    }
    const double ms = std::trunc(rateSeconds * 1000.0);
    if (!(ms >= INT32_MIN && ms <= INT32_MAX)) {
      DebugOutput1("MDF export rate out of range (at most 2147483 s): %s", dbName.c_str());
      return 0;
    }
    CppSQLite3DB db;
    // Never created: a mistyped path must not leave an empty database behind.
    db.open(dbPath, false);
    CTrelBin context;
    std::vector<CArbDbInfo*> cursors;
    struct Owner {
      std::vector<CArbDbInfo*>& cursors;
      ~Owner() {
        for (CArbDbInfo* c : cursors) delete c;
      }
    } owner{cursors};
    // A database without messages answers 0 alone, as it always has.
    if (!LoadChannelsFromDatabase(db, context, cursors)) return 0;
    std::wstring name = mdfPath;
    ExportOptions options;
    options.inputPath = dbName;
    // The time index speeds up the resampling's lookups; the export makes it
    // (where the database lets it at once) once the output has been checked,
    // so that a refused export leaves the database as it was.
    options.createIndex = rateSeconds > 0.0;
    const bool written = ExportDbData(db, context.messages, cursors, context, name, kExportMdf3,
                                      static_cast<int>(ms), nullptr, options);
    return written ? 1 : 0;
  });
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

int ExportToMdfW(const wchar_t* dbPath, const wchar_t* mdfPath) { return ExportDatabase(dbPath, mdfPath, -1.0); }

int ExportToMdf(const char* dbPath, const char* mdfPath) {
  const WideArg db(dbPath), mdf(mdfPath);
  return ExportToMdfW(db.get(), mdf.get());
}

int ExportToMdfForceRateW(const wchar_t* dbPath, const wchar_t* mdfPath, double rateSeconds) {
  return ExportDatabase(dbPath, mdfPath, rateSeconds);
}

int ExportToMdfForceRate(const char* dbPath, const char* mdfPath, double rateSeconds) {
  const WideArg db(dbPath), mdf(mdfPath);
  return ExportToMdfForceRateW(db.get(), mdf.get(), rateSeconds);
}

}  // extern "C"
