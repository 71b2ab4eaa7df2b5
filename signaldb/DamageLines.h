#pragma once
// The lines that say a signal database's rows are not as the builder writes
// them. The reader, the hit extraction and the export each meet such tables
// on their own; they say it in the same words, so that a user (or a script
// reading the output) recognises the damage whichever call met it.
//
// Times are written locale-free, the shortest text that reads back exactly,
// in fixed notation where that stays short.
#include <cstdint>
#include <string>

#include "signaldb/TimeOrder.h"

namespace signaldb {

// The line for the first time of table that breaks the order
// (signaldb/TimeOrder.h), naming its row by rowid:
// "Times go backwards in <table> of <db> at row <row>: <time> after <previous>"
// "Time is not a finite number in <table> of <db> at row <row>"
// REQUIRES: timeBreak.kind is not kNone.
[[nodiscard]] std::string TimeBreakLine(const std::string& db, const std::string& table, const TimeBreak& timeBreak);

// "<table> of <db> holds <rows> rows where Messages counts <count>"
[[nodiscard]] std::string RowCountLine(const std::string& db, const std::string& table, uint64_t rows,
                                       int64_t count);

// Which end of a table's record span a line speaks of.
enum class SpanEnd { kFirst, kLast };

// "<table> of <db> starts at <rows> where Messages gives MinTime <messages>",
// or "ends at <rows> where Messages gives MaxTime <messages>": the time of
// the table's first (last) row and the one its message's row holds.
[[nodiscard]] std::string SpanLine(const std::string& db, const std::string& table, SpanEnd end, double rows,
                                   double messages);

}  // namespace signaldb
