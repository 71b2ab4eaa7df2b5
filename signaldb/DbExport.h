#pragma once
// Signal database -> MDF 3.30 or 4.00 file.
//
// The whole catalogue (Messages, Channels, ChannelStates) is loaded into an
// export context first; the data rows are then streamed from the data tables
// straight into the MDF records, in one of three shapes: one data group per
// message, one per channel, or every selected channel resampled at a fixed
// period into a single group.
//
// The output is built in a temporary file beside the target and renamed over
// it only once complete, so a failed export leaves no partial file and an
// existing file survives until its replacement is whole.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "signaldb/Arbitration.h"
#include "signaldb/SignalDbSchema.h"
#include "signaldb/TableTimes.h"

class CppSQLite3DB;
class MDFFile;

// Progress hook: (percent, text or null) -> 0 to stop.
using ExportProgressFn = int (*)(int percent, const wchar_t* text);

// When a C host sets this, the export writes progress lines.
extern "C" TLB_EXPORT bool Exp_ShowProgress;

// The export context: the loaded messages, the header texts and the
// collection mask. Owns the CArbitration objects of its map.
class CTrelBin {
 public:
  CTrelBin() = default;
  ~CTrelBin();
  CTrelBin(const CTrelBin&) = delete;
  CTrelBin& operator=(const CTrelBin&) = delete;

  std::map<intptr_t, CArbitration*> messages;  // owned values, keyed by Messages.ID
  double endTime = -1.7976931348623157e308;
  double startTime = 1.7976931348623157e308;
  int32_t collectionMask = 0;
  std::string project, vehicle, author;  // UTF-8
  ExportProgressFn progress = nullptr;
  bool timeFirst = false;
  double forceRateGap = 0.0;  // seconds
};

// The cursor of one message over its data tables. The arbitration is
// borrowed from the context. Its time lookups take the database as the
// first of them found it, so nothing may change it between them:
// ExportDbData makes them all within its one read transaction.
class CArbDbInfo {
 public:
  CArbDbInfo(int32_t messageId, CppSQLite3DB* db, CArbitration* arb, int signalCount);

  void ResetTimestamps();
  [[nodiscard]] double GetNextTimestamp() const { return m_next; }
  // Time of the last row at or before t, the no-value marker when there is
  // none yet; keeps [nearest, next) between calls so that rising times mostly
  // answer without SQL.
  double GetNearestTimestamp(CppSQLite3DB& db, double t);
  // Loads up to kCacheSlots rows of every data table into the caches; the
  // first row's time, or the no-value marker for an empty message.
  double GetFirstRecord(CppSQLite3DB& db);
  [[nodiscard]] CArbitration* GetArb() const { return m_arb; }
  [[nodiscard]] uint64_t RowsRead() const { return m_rows; }

 private:
  uint64_t m_rows = 0;
  CArbitration* m_arb;  // borrowed
  double m_next;
  double m_nearest;
  std::unique_ptr<signaldb::CTableTimes> m_times;  // made by the first lookup
};

// One exported channel.
class CDbChannel {
 public:
  void SetArb(CArbitration* arb, int index, CArbDbInfo* cursor, bool first) {
    m_arb = arb;
    m_index = index;
    m_cursor = cursor;
    m_first = first;
  }
  void SetFirst(bool first) { m_first = first; }
  [[nodiscard]] CArbitration* GetArb() const { return m_arb; }
  [[nodiscard]] CArbDbInfo* GetCursor() const { return m_cursor; }
  [[nodiscard]] int GetChannelIndex(const CArbitration* arb) const { return arb == m_arb ? m_index : 0; }
  [[nodiscard]] int32_t GetDbId() const { return m_arb != nullptr ? m_arb->MessageId() : 0; }
  [[nodiscard]] bool IsFirstForMessage() const { return m_first; }
  [[nodiscard]] const CArbitration::SignalList& Signal() const { return m_arb->Signals()[m_index]; }
  void ResetTimestamps() {
    if (m_cursor != nullptr) m_cursor->ResetTimestamps();
  }
  // True when this has no arbitration, else false when other has none, else
  // by ascending Sequence.
  [[nodiscard]] bool CompareSequence(const CDbChannel& other) const;

 private:
  CArbitration* m_arb = nullptr;   // borrowed
  int m_index = 0;
  CArbDbInfo* m_cursor = nullptr;  // borrowed
  bool m_first = false;
};

bool SortChannels(const CDbChannel& a, const CDbChannel& b);
bool SortMessages(const CArbDbInfo* a, const CArbDbInfo* b);

// Reads Messages, Channels and the header states into the context; appends
// one new cursor per message to cursors (the caller deletes them). A
// message gets one entry per Channels row, at most SignalCount of them. True
// when at least one message was read. SQLite errors are thrown; a Messages
// ID that appears twice or does not fit 32 bits throws std::runtime_error.
bool LoadChannelsFromDatabase(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors);

// One TIME_VAL index on the first data table of every message, where the
// database lets it be made at once: a database that is busy, write-protected
// or full is left without (false, nothing thrown). Other SQLite errors are
// thrown.
bool CreateIndices(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages, ExportProgressFn progress);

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
  // refused.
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
// in one read transaction of the export's own. Master values are written
// relative to the header's start (the database start cut to whole seconds),
// and a forced rate samples the span of the selected messages' rows. False, after a diagnostic line naming the output, when the
// output could not be written completely (nothing is then left at the
// output path, and a file that was there is untouched). SQLite errors are
// thrown, after the partial output is removed.
bool ExportDbData(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages,
                  std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::wstring& name, int flags,
                  int forceRateMs, std::string* writtenPath = nullptr, const ExportOptions& options = {});

// The SELECT texts that read the selected signals of a message, one per data
// table holding any, each "SELECT TIME_VAL, Signal..": the k-th listed signal
// is column k. sizes gets one size code per selected signal in index order.
// Returns the number of selected signals.
int GetSelectForArb(const CArbitration& arb, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                    bool rawBytes, int32_t mask);
