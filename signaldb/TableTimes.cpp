#include "signaldb/TableTimes.h"

#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace signaldb {

namespace {

// Integers beyond 2^53 do not all survive the trip to a double, so the order
// SQLite sees among them could differ from the one the search compares.
constexpr int64_t kExactIntegerLimit = int64_t{1} << 53;

void Release(sqlite3_stmt*& stmt) {
  sqlite3_finalize(stmt);
  stmt = nullptr;
}

// An aggregate over TIME_VAL in scan order: the number of rows, the first
// time that breaks the order, with its place in the scan, and whether the
// rowid search would give the aggregates' answers. Run inside SQLite, the
// pass costs a row's column read and no return to the caller per row.
// SQLite hands the state over zeroed; the first row constructs it.
struct OrderCheck {
  uint64_t rows;
  TimeOrder order;
  uint64_t breakPlace;  // counted from 0
  bool beyondExact;     // an integer time beyond 2^53
};
// SQLite frees the state without a destructor, and the result is copied
// through bytes.
static_assert(std::is_trivially_destructible_v<TimeOrder> && std::is_trivially_copyable_v<TimeBreak>);

// The aggregate's one value, handed back as a blob.
struct OrderCheckResult {
  bool searchable;
  uint64_t rows;
  uint64_t breakPlace;
  TimeBreak firstBreak;  // its row is found by breakPlace afterwards
};

void CheckOrderStep(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
  auto* check = static_cast<OrderCheck*>(sqlite3_aggregate_context(context, sizeof(OrderCheck)));
  if (check == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (check->rows++ == 0) new (&check->order) TimeOrder();
  // After the first break only the rows are counted.
  if (check->order.Broken()) return;
  const int type = sqlite3_value_type(args[0]);
  if (type == SQLITE_INTEGER) {
    const int64_t whole = sqlite3_value_int64(args[0]);
    if (whole > kExactIntegerLimit || whole < -kExactIntegerLimit) check->beyondExact = true;
  }
  const bool number = type == SQLITE_FLOAT || type == SQLITE_INTEGER;
  if (check->order.FirstBreak(type, number ? sqlite3_value_double(args[0]) : 0.0)) {
    check->breakPlace = check->rows - 1;
  }
}

void CheckOrderFinal(sqlite3_context* context) {
  const auto* check = static_cast<OrderCheck*>(sqlite3_aggregate_context(context, 0));
  OrderCheckResult result{true, 0, 0, TimeBreak()};
  if (check != nullptr && check->rows > 0) {
    result.searchable = !check->order.Broken() && !check->beyondExact;
    result.rows = check->rows;
    result.breakPlace = check->breakPlace;
    result.firstBreak = check->order.Break();
  }
  sqlite3_result_blob(context, &result, sizeof result, SQLITE_TRANSIENT);
}

constexpr const char* kOrderCheck = "tlb_times_in_rowid_order";

}  // namespace

std::string RowNumberNameAmong(const std::vector<std::string>& columns) {
  // In the order SQLite itself documents them.
  static constexpr const char* kNames[] = {"rowid", "_rowid_", "oid"};
  for (const char* name : kNames) {
    bool shadowed = false;
    for (const std::string& column : columns) {
      if (sqlite3_stricmp(column.c_str(), name) == 0) {
        shadowed = true;
        break;
      }
    }
    if (!shadowed) return name;
  }
  return std::string();
}

std::string RowNumberName(sqlite3* db, const std::string& table) {
  std::vector<std::string> names;
  sqlite3_stmt* columns = nullptr;
  // table_xinfo: generated columns, which ALTER TABLE can add too, shadow
  // a name as well.
  bool read = sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_xinfo(?)", -1, &columns, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(columns, 1, table.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (read && (rc = sqlite3_step(columns)) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(columns, 0);
    if (column != nullptr) names.emplace_back(reinterpret_cast<const char*>(column));
  }
  sqlite3_finalize(columns);
  if (!read || rc != SQLITE_DONE) return std::string();
  return RowNumberNameAmong(names);
}

CTableTimes::CTableTimes(sqlite3* db, std::string table, Picture picture)
    : m_db(db), m_table(std::move(table)), m_picture(picture) {}

CTableTimes::~CTableTimes() {
  for (sqlite3_stmt** stmt : {&m_version, &m_probe, &m_from, &m_after, &m_upTo, &m_min, &m_max}) Release(*stmt);
}

bool CTableTimes::Fail() {
  m_error = sqlite3_errcode(m_db);
  m_errorText = sqlite3_errmsg(m_db);
  return false;
}

// SQLite's count of the changes other connections committed to the
// database; false when it cannot be read. Cheap while the connection has a
// read open (a cursor standing on rows keeps one); otherwise the step takes
// and drops the shared lock, as any query would.
bool CTableTimes::ReadDataVersion(int64_t& version) {
  if (m_version == nullptr && sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &m_version, nullptr) != SQLITE_OK) {
    Release(m_version);
    return false;
  }
  const bool read = sqlite3_step(m_version) == SQLITE_ROW;
  if (read) version = sqlite3_column_int64(m_version, 0);
  sqlite3_reset(m_version);
  return read;
}

// Drops what was learnt about the table. The probe goes too: it names the
// row number as the last learning found it.
void CTableTimes::Forget() {
  m_learnt = false;
  m_endsKnown = false;
  m_order = Order::kUnknown;
  m_empty = true;
  m_cached = false;
  Release(m_probe);
}

void CTableTimes::Learn() {
  int64_t version = 0;
  if (m_learnt && FollowsCommits() && !(ReadDataVersion(version) && version == m_dataVersion)) Forget();
  if (m_learnt) return;
  m_learnt = true;
  m_pass = Pass();
  m_rowNumber.clear();
  m_indexed = false;
  // Read before the table, so that a change committed while it is learnt
  // makes the next lookup learn it again. Where no change could be noticed,
  // the aggregates answer, and the next lookup tries again. In a fixed
  // picture there is none to notice.
  if (FollowsCommits() && !ReadDataVersion(m_dataVersion)) {
    m_order = Order::kByAggregate;
    return;
  }
  // Named also where the aggregates answer: the owner's row queries select it.
  if (m_hasFacts && FollowsCommits() && m_facts.dataVersion == m_dataVersion) {
    m_rowNumber = m_facts.rowNumber;
    m_indexed = m_facts.mayHaveTimeIndex && HasTimeIndex();
    m_endsKnown = m_facts.endsRead;
    return;
  }
  m_rowNumber = RowNumberName(m_db, m_table);
  m_indexed = HasTimeIndex();
}

void CTableTimes::Know(const TableFacts& facts) {
  m_facts = facts;
  m_hasFacts = true;
}

// An index whose first column is TIME_VAL in the BINARY collation
// and which holds every row: SQLite answers MIN and MAX over TIME_VAL, with
// or without a bound, by a b-tree search of it, in either direction.
bool CTableTimes::HasTimeIndex() {
  sqlite3_stmt* list = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(m_db, "SELECT name FROM pragma_index_list(?) WHERE partial = 0", -1, &list, nullptr) ==
          SQLITE_OK &&
      sqlite3_bind_text(list, 1, m_table.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK) {
    while (!found && sqlite3_step(list) == SQLITE_ROW) {
      sqlite3_stmt* info = nullptr;
      if (sqlite3_prepare_v2(m_db, "SELECT name, coll FROM pragma_index_xinfo(?) WHERE seqno = 0", -1, &info,
                             nullptr) == SQLITE_OK &&
          sqlite3_bind_value(info, 1, sqlite3_column_value(list, 0)) == SQLITE_OK && sqlite3_step(info) == SQLITE_ROW) {
        const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
        const auto* collation = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
        found = column != nullptr && sqlite3_stricmp(column, "TIME_VAL") == 0 && collation != nullptr &&
                sqlite3_stricmp(collation, "BINARY") == 0;
      }
      sqlite3_finalize(info);
    }
  }
  sqlite3_finalize(list);
  return found;
}

// The first or the last row by rowid; false for a table without rows.
bool CTableTimes::EndRow(bool last, Row& row) {
  sqlite3_stmt* end = nullptr;
  const std::string sql = "SELECT " + m_rowNumber + ", TIME_VAL FROM " + m_table + " ORDER BY " + m_rowNumber +
                          (last ? " DESC" : "") + " LIMIT 1";
  const bool found = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &end, nullptr) == SQLITE_OK &&
                     sqlite3_step(end) == SQLITE_ROW;
  if (found) {
    row.rowid = sqlite3_column_int64(end, 0);
    row.time = sqlite3_column_double(end, 1);
  }
  sqlite3_finalize(end);
  return found;
}

// One pass over TIME_VAL in rowid order (NOT INDEXED: an index holding
// TIME_VAL would give the times in its own order).
void CTableTimes::Scan() {
  m_order = Order::kByAggregate;  // unless the pass shows otherwise
  m_pass = Pass();
  if (m_rowNumber.empty()) return;
  sqlite3_stmt* scan = nullptr;
  const std::string sql = std::string("SELECT ") + kOrderCheck + "(TIME_VAL) FROM " + m_table + " NOT INDEXED";
  // The check is added to the connection once: redefining it would fail
  // while the reader's row statements are running.
  bool prepared = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &scan, nullptr) == SQLITE_OK;
  if (!prepared) {
    sqlite3_finalize(scan);
    scan = nullptr;
    prepared = sqlite3_create_function_v2(m_db, kOrderCheck, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr,
                                          CheckOrderStep, CheckOrderFinal, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(m_db, sql.c_str(), -1, &scan, nullptr) == SQLITE_OK;
  }
  // A table that cannot be read is left to the aggregates, which report why.
  OrderCheckResult result{false, 0, 0, TimeBreak()};
  const void* value = prepared && sqlite3_step(scan) == SQLITE_ROW ? sqlite3_column_blob(scan, 0) : nullptr;
  if (value != nullptr && sqlite3_column_bytes(scan, 0) == sizeof result) {
    std::memcpy(&result, value, sizeof result);
    m_pass.made = true;
    m_pass.rows = result.rows;
    m_pass.firstBreak = result.firstBreak;
  }
  sqlite3_finalize(scan);
  // Rowids passed to the check would cost every row of every pass; the
  // row of the break is looked up by its place instead.
  if (m_pass.firstBreak.kind != TimeBreak::Kind::kNone &&
      !RowAtPlace(result.breakPlace, m_pass.firstBreak.row)) {
    m_pass.made = false;
  }
  if (!result.searchable) return;
  m_empty = m_pass.rows == 0;
  if (!m_empty && !ReadEnds()) return;
  m_order = Order::kByRowid;
}

bool CTableTimes::ReadEnds() {
  // The owner's rows are those of this learning's picture.
  if (m_endsKnown) {
    m_first = m_facts.first;
    m_last = m_facts.last;
    return true;
  }
  return EndRow(false, m_first) && EndRow(true, m_last);
}

// The rowid of the row at place (from 0) of a scan in rowid order.
bool CTableTimes::RowAtPlace(uint64_t place, int64_t& rowid) {
  sqlite3_stmt* at = nullptr;
  const std::string sql = "SELECT " + m_rowNumber + " FROM " + m_table + " NOT INDEXED LIMIT 1 OFFSET ?";
  const bool found = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &at, nullptr) == SQLITE_OK &&
                     sqlite3_bind_int64(at, 1, static_cast<int64_t>(place)) == SQLITE_OK &&
                     sqlite3_step(at) == SQLITE_ROW;
  if (found) rowid = sqlite3_column_int64(at, 0);
  sqlite3_finalize(at);
  return found;
}

bool CTableTimes::SearchesRowids() {
  Learn();
  if (m_order == Order::kUnknown) Scan();
  return m_order == Order::kByRowid;
}

bool CTableTimes::AnswersByAggregate() {
  Learn();
  if (m_order == Order::kUnknown) {
    if (m_indexed) return true;
    Scan();
  }
  return m_order != Order::kByRowid;
}

// The first row at or after rowid from. The caller knows such a row exists;
// should the table have lost it meanwhile, an answer past every rowid keeps
// the search bounded.
bool CTableTimes::Probe(int64_t from, Row& row) {
  if (m_probe == nullptr) {
    const std::string sql = "SELECT " + m_rowNumber + ", TIME_VAL FROM " + m_table + " WHERE " + m_rowNumber +
                            " >= ? ORDER BY " + m_rowNumber + " LIMIT 1";
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &m_probe, nullptr) != SQLITE_OK) {
      Release(m_probe);
      return Fail();
    }
  }
  sqlite3_reset(m_probe);
  sqlite3_bind_int64(m_probe, 1, from);
  const int rc = sqlite3_step(m_probe);
  if (rc == SQLITE_ROW) {
    row.rowid = sqlite3_column_int64(m_probe, 0);
    row.time = sqlite3_column_double(m_probe, 1);
  } else if (rc == SQLITE_DONE) {
    row.rowid = INT64_MAX;
    row.time = kNone;
  } else {
    sqlite3_reset(m_probe);
    return Fail();
  }
  sqlite3_reset(m_probe);
  return true;
}

// Splits the rows of an ordered table at x: the predicate holds for a row
// whose time is >= x (inclusive) or > x, and so for every row after one
// where it holds. The search keeps a row below (predicate false) and a row
// above (true) with no row between limit and the row above; each probe
// shrinks the rowids left between the row below and limit (every other
// probe at least halves them), so gaps in the rowids cost nothing but the
// probes that find them.
bool CTableTimes::Find(double x, bool inclusive, Split& split) {
  auto above = [x, inclusive](const Row& row) { return inclusive ? row.time >= x : row.time > x; };
  if (m_cached && (!m_cache.hasBelow || !above(m_cache.below)) && (!m_cache.hasAbove || above(m_cache.above))) {
    split = m_cache;
    return true;
  }
  split = Split();
  if (m_empty) return true;
  if (above(m_first)) {
    split.hasAbove = true;
    split.above = m_first;
  } else if (!above(m_last)) {
    split.hasBelow = true;
    split.below = m_last;
  } else {
    Row below = m_first;
    Row up = m_last;
    int64_t limit = m_last.rowid;
    // Unsigned differences: rowids may span the whole signed range.
    auto unknown = [&] { return static_cast<uint64_t>(limit) - static_cast<uint64_t>(below.rowid); };
    bool interpolate = true;
    while (unknown() > 1) {
      const uint64_t span = unknown();
      uint64_t offset = span / 2;
      if (interpolate) {
        // Records come at a roughly steady rate: the time's share of the
        // way from the row below to the row above points close to its row,
        // so a jump mostly takes a few probes instead of one per halving.
        const double share = (x - below.time) / (up.time - below.time);
        const double rows = static_cast<double>(static_cast<uint64_t>(up.rowid) - static_cast<uint64_t>(below.rowid));
        const double guess = share * rows;
        offset = guess >= static_cast<double>(span - 1) ? span - 1 : guess >= 1.0 ? static_cast<uint64_t>(guess) : 1;
      }
      const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(below.rowid) + offset);
      Row row;
      if (!Probe(mid, row)) return false;
      if (row.rowid >= limit) {
        limit = mid;  // no row in [mid, limit)
      } else if (above(row)) {
        up = row;
        limit = mid;
      } else {
        below = row;
      }
      // A guess that did not halve what is left is followed by a halving:
      // uneven rates cost at most twice the probes of a plain bisection.
      interpolate = !interpolate || unknown() <= span / 2;
    }
    split.hasBelow = split.hasAbove = true;
    split.below = below;
    split.above = up;
  }
  m_cache = split;
  m_cached = true;
  return true;
}

// The one value of an aggregate over TIME_VAL, with t bound when given.
bool CTableTimes::Aggregate(sqlite3_stmt*& stmt, const char* head, const char* condition, const double* t,
                            double& time) {
  if (stmt == nullptr) {
    const std::string sql = std::string(head) + " FROM " + m_table + condition;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      Release(stmt);
      return Fail();
    }
  }
  sqlite3_reset(stmt);
  if (t != nullptr) sqlite3_bind_double(stmt, 1, *t);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    sqlite3_reset(stmt);
    return Fail();
  }
  // No qualifying row gives NULL, which must not read as time 0.
  time = rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL ? sqlite3_column_double(stmt, 0) : kNone;
  sqlite3_reset(stmt);
  return true;
}

bool CTableTimes::EarliestFrom(double t, bool strictlyAfter, double& time) {
  if (AnswersByAggregate()) {
    return strictlyAfter ? Aggregate(m_after, "SELECT MIN(TIME_VAL)", " WHERE TIME_VAL > ?", &t, time)
                         : Aggregate(m_from, "SELECT MIN(TIME_VAL)", " WHERE TIME_VAL >= ?", &t, time);
  }
  Split split;
  // SQLite binds NaN as NULL, which no row matches.
  if (t != t) {
    time = kNone;
    return true;
  }
  if (!Find(t, !strictlyAfter, split)) return false;
  time = split.hasAbove ? split.above.time : kNone;
  return true;
}

bool CTableTimes::LatestUpTo(double t, double& time) {
  if (AnswersByAggregate()) return Aggregate(m_upTo, "SELECT MAX(TIME_VAL)", " WHERE TIME_VAL <= ?", &t, time);
  Split split;
  if (t != t) {
    time = kNone;
    return true;
  }
  if (!Find(t, false, split)) return false;
  time = split.hasBelow ? split.below.time : kNone;
  return true;
}

bool CTableTimes::First(double& time) {
  if (AnswersByAggregate()) return Aggregate(m_min, "SELECT MIN(TIME_VAL)", "", nullptr, time);
  time = m_empty ? kNone : m_first.time;
  return true;
}

bool CTableTimes::Last(double& time) {
  if (AnswersByAggregate()) return Aggregate(m_max, "SELECT MAX(TIME_VAL)", "", nullptr, time);
  time = m_empty ? kNone : m_last.time;
  return true;
}

bool CTableTimes::LastRowOfEarliestFrom(double t, int64_t& rowid) {
  if (!SearchesRowids() || t != t) return false;
  Split split;
  // Positioning follows a lookup of the time itself, which left the split
  // after t in the cache: when a row holds t, its last one is found there.
  if (!Find(t, false, split)) return false;
  if (!split.hasBelow || split.below.time != t) {
    if (!Find(t, true, split) || !split.hasAbove) return false;
    if (!Find(split.above.time, false, split)) return false;
  }
  rowid = split.below.rowid;
  return true;
}

}  // namespace signaldb
