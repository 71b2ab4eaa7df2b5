#pragma once
// The export's model of a signal database, and its loading.
//
// The whole catalogue (Messages, Channels, ChannelStates) is loaded into an
// export context first: one CArbitration per Messages row, holding one
// entry per Channels row of the message, the header texts and the
// collection mask, with one cursor per message over its data tables.
// Loading only reads; the rows of the data tables are read later, by the
// units that write them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CppSQLite3U.h"
#include "signaldb/Arbitration.h"
#include "signaldb/ExportUtil.h"
#include "signaldb/SchemaCheck.h"
#include "signaldb/TableTimes.h"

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
  // The schema as loading found it, for the checks of the data tables once
  // the selection is known (CheckSelection).
  std::unique_ptr<signaldb::SchemaCatalogue> schema;
};

// The cursor of one message over its data tables. The arbitration is
// borrowed from the context. Its time lookups serve the resampling alone
// and are defined with it (ExportSampler.cpp); they take the database as
// the first of them found it, so nothing may change it between them:
// ExportDbData makes them all within its one picture.
class CArbDbInfo {
 public:
  CArbDbInfo(int32_t messageId, CppSQLite3DB* db, CArbitration* arb, int signalCount);

  void ResetTimestamps();
  [[nodiscard]] double GetNextTimestamp() const { return m_next; }
  // Time of the last row at or before t, the no-value marker when there is
  // none yet; keeps [nearest, next) between calls so that rising times mostly
  // answer without SQL.
  double GetNearestTimestamp(CppSQLite3DB& db, double t);
  // Loads up to kCacheSlots rows of every data table holding its entries'
  // columns into the caches; the first row's time, or the no-value marker
  // for an empty message.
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

// Reads Messages, Channels and the header states into the context, one
// query each; appends one new cursor per message to cursors (the caller
// deletes them). A message gets one entry per Channels row that joins its
// Messages row (Channels.MessageId = Messages.ID, compared as SQLite
// compares them), in the order of Channels' rows, at most SignalCount of
// them. True when at least one message was read. SQLite errors are thrown;
// a Messages ID that appears twice or is no whole number from 1 to INT32_MAX
// throws std::runtime_error, as does any structure the readers refuse
// (signaldb/SchemaCheck.h): a table read that is no plain table, a file cut
// short. A channel whose identifiers name no column keeps the line that
// refuses it (SignalList::refusal), for CheckSelection. The connection is
// left distrusting its schema (signaldb::DistrustSchema).
bool LoadChannelsFromDatabase(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors);

// The checks of what the export reads, once the channels it exports are
// known (dbexport::SelectChannels): throws std::runtime_error with the line
// of the first selected channel whose identifiers name no column, or whose
// data table is no plain table or lacks its column or TIME_VAL. Channels
// left out are not checked: the export never reads them.
// REQUIRES: LoadChannelsFromDatabase has read context's schema.
void CheckSelection(CTrelBin& context, const std::vector<CDbChannel>& channels,
                    const std::vector<CArbDbInfo*>& selected);
