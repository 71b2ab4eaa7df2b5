#pragma once
// Resampling at a forced rate: every selected channel sampled at a fixed
// period into one record per sample.
//
// The samples span the finite row times of the selected messages, read from
// their data tables (Messages.MinTime and MaxTime are only what some tool
// wrote). At each sample every message gives the first row of its last time
// at or before the sample (its first row while the sample lies before it);
// where the next row of every message lies further ahead than a gap, the
// sampling skips on to the sample before the earliest of them. A message
// whose times stand in row order is streamed past once; any other is looked
// up by TIME_VAL at each sample (CArbDbInfo's lookups, defined here), which
// the TIME_VAL index of CreateIndices keeps cheap. Both give the same rows.
//
// Everything here only reads, within the export's one picture.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signaldb/ExportCatalogue.h"
#include "signaldb/ExportDamage.h"
#include "signaldb/ExportRecords.h"

namespace dbexport {

struct ForceRate {
  double period;    // seconds between samples
  double start;     // the first sample's time
  int64_t samples;  // before the gap rule skips any
  double gap;       // seconds; none when not above 0
};

// The resampling of a selection, known before the file is written.
struct Resampling {
  ForceRate rate{0.0, 0.0, 0, 0.0};
  std::vector<MessageRead> reads;    // one per message, in the order of its first channel
  std::vector<CArbDbInfo*> cursors;  // the cursor of each read
  std::vector<bool> streamed;        // whether each read streams
  uint64_t recordBytes = 0;          // the time, then every channel
  uint64_t records = 0;              // the samples the gap rule keeps
};

// Plans the resampling of channels at forceRateMs, the gap rule skipping
// with gap; byLookup looks every message up even where it could be
// streamed. Each selected message's first and last time stamps become those
// of its rows; the pass that reads them tells damage (rows out of time
// order, a count other than MessageCount) where it sees it. The records are
// counted no further than past countLimit, so that counting costs no more
// than writing what may be written. False where the span holds no sample
// (no finite time, or less than a period): the selection is then written
// in another shape.
// REQUIRES: forceRateMs > 0.
bool PlanResampled(CppSQLite3DB& db, const std::vector<CDbChannel>& channels, int32_t mask, int forceRateMs,
                   double gap, bool byLookup, uint64_t countLimit, DamageReport& damage, Resampling& plan);

// The rows of one message as the resampling sees them: at a sample time t,
// the first row of the last time at or before t (the first row while t lies
// before the message's first time, the last time's first row from its last
// time on), and the first time after t. Streamed, or found by TIME_VAL
// lookups through the message's cursor; both give the same rows.
class Sampler {
 public:
  // read and cursor are borrowed; values: whether Seek writes values, or
  // only answers times.
  Sampler(CppSQLite3DB& db, MessageRead& read, CArbDbInfo* cursor, bool streamed, bool values);

  // Positions at t (rising from call to call; first on the first sample)
  // and, with values, writes the row's values into record at the offsets
  // of the read's columns. Answers the first time after t, or the no-value
  // marker.
  double Seek(double t, uint8_t* record, bool first);

 private:
  void Take(uint8_t* record);

  CppSQLite3DB& m_db;
  MessageRead& m_read;
  CArbDbInfo* m_cursor;  // borrowed
  bool m_streamed;
  bool m_values;
  std::unique_ptr<RowStream> m_rows;
  std::vector<CppSQLite3Statement> m_lookups;
  // The tables a failed read names, made once rather than per sample.
  std::wstring m_table;
  std::vector<std::wstring> m_lookupTables;  // one per lookup
  bool m_started = false;
  bool m_taken = false;
  double m_groupTime = 0.0;
  double m_firstTime = 0.0;
};

// One sampler per message of plan.
std::vector<Sampler> MakeSamplers(CppSQLite3DB& db, Resampling& plan, bool values);

// Steps through the samples as the gap rule skips them: visit(t, records)
// for each record, until visit answers false or the samples end. Returns the
// number of records visited.
template <typename Visit>
uint64_t ForEachSample(const ForceRate& rate, std::vector<Sampler>& samplers, Visit visit, uint8_t* record) {
  uint64_t records = 0;
  for (int64_t s = 0; s < rate.samples; ++s, ++records) {
    const double t = static_cast<double>(s) * rate.period + rate.start;
    const bool first = s == 0;
    double next = kNoValue;
    for (Sampler& sampler : samplers) next = std::min(next, sampler.Seek(t, record, first));
    if (!visit(t, records)) return records;
    if (rate.gap > 0.0 && next != kNoValue && next > t + rate.gap) {
      // On to the sample before the next row; past the end when that lies
      // beyond the last sample (no sum here may overflow).
      const double steps = (next - t) / rate.period;
      if (!(steps < static_cast<double>(rate.samples - s))) return records + 1;
      const int64_t k = static_cast<int64_t>(steps) - 1;
      if (k > 0) s += k;
    }
  }
  return records;
}

}  // namespace dbexport
