#pragma once
// Signal database -> MDF 3.30 or 4.00 file: plans the file, refuses what its
// version cannot hold, and writes it.
//
// The catalogue is loaded into an export context first (ExportCatalogue);
// the data rows are then streamed from the data tables straight into the
// MDF records, in one of three shapes: one data group per message, one per
// channel, or every selected channel resampled at a fixed period into a
// single group (ExportSampler). Every group is planned, its size and counts
// known, before the first byte is written.
//
// The output is built in a temporary file beside the target and renamed over
// it only once complete, so a failed export leaves no partial file and an
// existing file survives until its replacement is whole.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "signaldb/ExportCatalogue.h"

// Output flags of ExportDbData.
enum ExportFlags : int {
  kExportCsv = 1,  // not built
  kExportMdf3 = 2,
  kExportMdf4 = 0x100,
};

// Knobs the entry points leave at their defaults.
struct ExportOptions {
  // Find forced-rate samples by the per-sample TIME_VAL lookups even where
  // the rows could be streamed (the streamed form writes the same bytes).
  bool forceRateByLookup = false;
  // The database's own narrow path: an output naming the same file is
  // refused, and the lines about its rows name it (else they name the
  // connection's file).
  std::string inputPath;
  // Make the TIME_VAL indices (CreateIndices) once the output has been
  // checked and before any data is read, so that a refused output leaves
  // the database unchanged. Outside a transaction of the caller's, or the
  // index shares that transaction's fate.
  bool createIndex = false;
  // The farthest file offset a version 3 link may hold. A plan whose last
  // data group's records would start beyond it is refused before anything
  // is written. Only tests lower it, to reach that refusal without a 4 GiB
  // database.
  uint64_t mdf3MaxLink = UINT32_MAX;
};

// Writes the export. name loses its extension; the file written is named in
// writtenPath. Unless the caller holds a transaction open, the data is read
// in one picture of the export's own (signaldb::ReadPicture). Master values
// are written relative to the header's start (the database start cut to
// whole seconds), and a forced rate samples the span of the selected
// messages' rows. False, after a diagnostic line naming the output, when the
// output could not be written completely (nothing is then left at the
// output path, and a file that was there is untouched). SQLite errors are
// thrown, after the partial output is removed: a data table SQLite fails to
// read as TableReadFailure, which names the table for the caller's line
// ("SQLITE_CORRUPT error from: <db> (table MessageData0001)"). So is the
// std::runtime_error of CheckSelection for a channel the export cannot read.
bool ExportDbData(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages,
                  std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::wstring& name, int flags,
                  int forceRateMs, std::string* writtenPath = nullptr, const ExportOptions& options = {});

