#pragma once
// Builds small signal databases for tests and benchmarks, through the raw
// sqlite3 C API and the format definitions of signaldb/SignalDbSchema.h.
//
// The model is deliberately flat: a database is a list of messages, a message
// a list of signals and a list of rows, a row TIME_VAL followed by one value
// per signal. A NaN value is stored as SQL NULL. The fixed tables are filled
// the way the builder fills them (IDs in order, statistics from the rows,
// Network_Statistics per network), so readers see a realistic file; the knobs
// below break it on purpose.

#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "signaldb/SignalDbSchema.h"

namespace tlbtest {

// A cell value that is written as SQL NULL.
inline const double kNull = std::numeric_limits<double>::quiet_NaN();

struct FxSignal {
  std::string name;
  bool isDouble = true;  // DOUBLE column, else INTEGER (values rounded)
  double slope = 1.0;
  double offset = 0.0;
  std::string units;
  std::string signalType = signaldb::kSignalTypeRaw;
  // Channels columns the builder derives; unset: what the builder writes for
  // a DOUBLE (4, 64 bits) or INTEGER (0, 32 bits) column, Sequence = ID.
  std::optional<int> dataType;
  std::optional<int> bitLength;
  std::optional<int> sequence;
  int collectionMask = 1;
  int muxValue = -1;
  int decimals = -1;
  std::string daqRate;
  std::map<double, std::string> states;  // ChannelStates rows: NumVal -> StateText
};

struct FxMessage {
  std::string name;
  std::string network;
  std::vector<FxSignal> signals;
  // Each row: TIME_VAL, then one value per signal (missing trailing values are NULL).
  std::vector<std::vector<double>> rows;
  // Large tables: generatedRows rows, each written by generate(index, row)
  // into a buffer of 1 + signals.size() doubles. Used instead of rows.
  size_t generatedRows = 0;
  std::function<void(size_t, double*)> generate;
  // Messages.MinTime / MaxTime; by default the first and last row time, and
  // DBL_MAX / -DBL_MAX for a message without rows, as the builder writes them.
  std::optional<double> minTime;
  std::optional<double> maxTime;
  bool omitDataTables = false;  // leave the data tables out of the file
  bool timeIndex = false;       // add the TIME_VAL index on the first table
};

struct FxDatabase {
  std::vector<FxMessage> messages;
  bool networkStatistics = true;         // create and fill Network_Statistics
  std::optional<double> measurementStart;  // Network_Statistics.MinTime; default: earliest MinTime
  std::optional<int> collectionKeyMask = 1;  // the "Collection Key" row's mask; unset: no such row
  std::map<int, std::string> headerStates;   // ChannelId 0 rows: 1 author, 2 project, 3 vehicle
};

// A signal of a DOUBLE (else INTEGER) column, read as slope * stored value + offset.
inline FxSignal Sig(const std::string& name, bool isDouble = true, double slope = 1.0, double offset = 0.0) {
  FxSignal s;
  s.name = name;
  s.isDouble = isDouble;
  s.slope = slope;
  s.offset = offset;
  return s;
}

// A message of the given signals and rows (TIME_VAL, then a value per signal).
inline FxMessage Msg(const std::string& name, const std::string& network, std::vector<FxSignal> signals,
                     std::vector<std::vector<double>> rows) {
  FxMessage m;
  m.name = name;
  m.network = network;
  m.signals = std::move(signals);
  m.rows = std::move(rows);
  return m;
}

// The benchmarks' large message "Bench" on "CAN1": records rows every step
// seconds from start, with signals S1 ... Sn, the first half DOUBLE columns
// (0.5 * row + s), the second half INTEGER columns ((row + s) % 1000).
inline FxMessage BenchMessage(size_t records, int signals, double start, double step) {
  FxMessage m;
  m.name = "Bench";
  m.network = "CAN1";
  for (int s = 1; s <= signals; ++s) {
    FxSignal sig;
    sig.name = "S" + std::to_string(s);
    sig.isDouble = s <= signals / 2;
    m.signals.push_back(sig);
  }
  m.generatedRows = records;
  m.generate = [signals, start, step](size_t i, double* row) {
    row[0] = start + static_cast<double>(i) * step;
    for (int s = 1; s <= signals; ++s) {
      row[s] = s <= signals / 2 ? static_cast<double>(i) * 0.5 + s : static_cast<double>((i + s) % 1000);
    }
  };
  return m;
}

namespace fxdetail {

inline void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("fixture SQL failed: " + text + " in: " + sql);
  }
}

class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("fixture prepare failed: ") + sqlite3_errmsg(db) + " in: " + sql);
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void Double(int i, double v) {
    if (std::isnan(v)) {
      sqlite3_bind_null(stmt_, i);
    } else {
      sqlite3_bind_double(stmt_, i, v);
    }
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Text(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.c_str(), -1, SQLITE_TRANSIENT); }
  void Null(int i) { sqlite3_bind_null(stmt_, i); }
  void Run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) {
      throw std::runtime_error(std::string("fixture step failed: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;  // owned
};

inline size_t RowCount(const FxMessage& m) { return m.generate ? m.generatedRows : m.rows.size(); }

}  // namespace fxdetail

// Writes the database to path (replacing any file there). Throws
// std::runtime_error when SQLite refuses something: a fixture bug, not a test
// outcome.
inline void WriteSignalDb(const std::string& path, const FxDatabase& layout) {
  using fxdetail::Exec;
  using fxdetail::Stmt;
  unlink(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("fixture cannot create " + path + ": " + err);
  }
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};

  // Pages as the builder makes them.
  Exec(db, signaldb::kPageSizePragma);
  Exec(db, "BEGIN");
  for (const char* create : signaldb::kCreateFixedTables) {
    if (!layout.networkStatistics && std::string(create) == signaldb::kCreateNetworkStatistics) continue;
    Exec(db, create);
  }

  Stmt messageRow(db, "INSERT INTO Messages VALUES (?, ?, '', ?, ?, ?, ?, ?, 0, 0, ?, 0, 0, 8)");
  Stmt channelRow(db,
                  "INSERT INTO Channels VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?17, ?18, 0, '', ?12, "
                  "?13, ?14, 0, ?15, 0, 1, ?19, ?16, ?20)");
  Stmt stateRow(db, "INSERT INTO ChannelStates VALUES (?, ?, ?)");
  if (layout.collectionKeyMask) {
    Exec(db, "INSERT INTO Channels (ID, Name, CollectionMask) VALUES (0, 'Collection Key', " +
                 std::to_string(*layout.collectionKeyMask) + ")");
  }
  for (const auto& [key, text] : layout.headerStates) {
    stateRow.Int(1, 0);
    stateRow.Text(2, text);
    stateRow.Double(3, key);
    stateRow.Run();
  }

  struct NetworkTotals {
    int64_t records = 0;
    double maxTime = -DBL_MAX;
  };
  std::map<std::string, NetworkTotals> networks;
  double earliest = DBL_MAX;

  int signalId = 0;
  std::vector<double> row;
  for (size_t mi = 0; mi < layout.messages.size(); ++mi) {
    const FxMessage& m = layout.messages[mi];
    const int messageId = static_cast<int>(mi) + 1;
    const int signalCount = static_cast<int>(m.signals.size());
    const size_t rowCount = fxdetail::RowCount(m);
    row.assign(1 + m.signals.size(), kNull);
    auto fetch = [&](size_t r) {
      std::fill(row.begin(), row.end(), kNull);
      if (m.generate) {
        m.generate(r, row.data());
      } else {
        for (size_t c = 0; c < m.rows[r].size() && c < row.size(); ++c) row[c] = m.rows[r][c];
      }
    };

    // Statistics of each column, and the time span, from the rows.
    std::vector<double> minVal(m.signals.size(), DBL_MAX), maxVal(m.signals.size(), -DBL_MAX);
    double firstTime = DBL_MAX, lastTime = -DBL_MAX;
    if (!m.generate) {
      for (size_t r = 0; r < rowCount; ++r) {
        fetch(r);
        firstTime = std::min(firstTime, row[0]);
        lastTime = std::max(lastTime, row[0]);
        for (size_t s = 0; s < m.signals.size(); ++s) {
          if (std::isnan(row[s + 1])) continue;
          minVal[s] = std::min(minVal[s], row[s + 1]);
          maxVal[s] = std::max(maxVal[s], row[s + 1]);
        }
      }
    } else if (rowCount > 0) {
      fetch(0);
      firstTime = row[0];
      fetch(rowCount - 1);
      lastTime = row[0];
    }
    const double minTime = m.minTime.value_or(firstTime);
    const double maxTime = m.maxTime.value_or(lastTime);
    earliest = std::min(earliest, minTime);
    if (!m.network.empty()) {
      NetworkTotals& n = networks[m.network];
      n.records += static_cast<int64_t>(rowCount);
      n.maxTime = std::max(n.maxTime, maxTime);
    }

    messageRow.Int(1, messageId);
    messageRow.Text(2, m.name);
    messageRow.Int(3, signalCount);
    messageRow.Text(4, signaldb::DataTableName(messageId, 1));
    messageRow.Text(5, m.network);
    messageRow.Double(6, minTime);
    messageRow.Double(7, maxTime);
    messageRow.Int(8, static_cast<int64_t>(rowCount));
    messageRow.Run();

    for (int s = 0; s < signalCount; ++s) {
      const FxSignal& sig = m.signals[s];
      ++signalId;
      channelRow.Int(1, signalId);
      channelRow.Int(2, messageId);
      channelRow.Int(3, s + 1);
      channelRow.Text(4, sig.name);
      channelRow.Text(5, sig.signalType);
      channelRow.Double(6, minVal[s]);
      channelRow.Double(7, maxVal[s]);
      // AvgVal and Median: no reader of this fixture looks at them.
      channelRow.Double(8, minVal[s] == maxVal[s] ? minVal[s] : 0.0);
      channelRow.Double(9, minVal[s] == maxVal[s] ? minVal[s] : 0.0);
      channelRow.Text(10, m.network);
      channelRow.Text(11, sig.units);
      channelRow.Double(12, sig.slope);
      channelRow.Double(13, sig.offset);
      channelRow.Int(14, sig.dataType.value_or(sig.isDouble ? 4 : 0));
      channelRow.Int(15, sig.bitLength.value_or(sig.isDouble ? 64 : 32));
      channelRow.Int(16, sig.sequence.value_or(signalId));
      channelRow.Text(17, sig.daqRate);
      channelRow.Int(18, sig.decimals);
      channelRow.Int(19, sig.muxValue);
      channelRow.Int(20, sig.collectionMask);
      channelRow.Run();
      for (const auto& [value, text] : sig.states) {
        stateRow.Int(1, signalId);
        stateRow.Text(2, text);
        stateRow.Double(3, value);
        stateRow.Run();
      }
    }

    if (m.omitDataTables) continue;
    const int tables = signaldb::DataTableCount(signalCount);
    std::vector<std::unique_ptr<Stmt>> inserts;
    for (int t = 1; t <= tables; ++t) {
      std::vector<bool> isDouble;
      for (int p = signaldb::FirstSignalOfTable(t); p <= signaldb::LastSignalOfTable(t, signalCount); ++p) {
        isDouble.push_back(m.signals[p - 1].isDouble);
      }
      Exec(db, signaldb::CreateDataTableSql(messageId, t, isDouble));
      inserts.push_back(
          std::make_unique<Stmt>(db, signaldb::InsertDataRowSql(messageId, t, static_cast<int>(isDouble.size()))));
    }
    if (m.timeIndex) Exec(db, signaldb::CreateTimeIndexSql(messageId));
    for (size_t r = 0; r < rowCount; ++r) {
      fetch(r);
      for (int t = 1; t <= tables; ++t) {
        Stmt& insert = *inserts[t - 1];
        insert.Double(1, row[0]);
        int param = 2;
        for (int p = signaldb::FirstSignalOfTable(t); p <= signaldb::LastSignalOfTable(t, signalCount); ++p) {
          const double v = row[p];
          if (std::isnan(v)) {
            insert.Null(param);
          } else if (m.signals[p - 1].isDouble) {
            insert.Double(param, v);
          } else {
            insert.Int(param, std::llround(v));
          }
          ++param;
        }
        insert.Run();
      }
    }
  }

  if (layout.networkStatistics) {
    Stmt networkRow(db, "INSERT INTO Network_Statistics VALUES (?, ?, ?, 0, 0, 0, ?, ?, ?)");
    const double start = layout.measurementStart.value_or(earliest);
    for (const auto& [name, totals] : networks) {
      const double span = totals.maxTime - start;
      networkRow.Text(1, name);
      networkRow.Int(2, static_cast<int32_t>(totals.records));
      networkRow.Int(3, static_cast<int32_t>(totals.records));
      networkRow.Double(4, start);
      networkRow.Double(5, totals.maxTime);
      networkRow.Double(6, span != 0.0 ? static_cast<double>(totals.records) / span : 0.0);
      networkRow.Run();
    }
  }
  Exec(db, "COMMIT");
}

// What another program may do to a database behind its readers' backs:
// bytes [from, to) overwritten with a pattern no page of SQLite's has.
inline void OverwriteBytes(const std::string& path, long long from, long long to) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  file.seekp(from);
  const std::string junk(static_cast<size_t>(to - from), '\xA5');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  if (!file) throw std::runtime_error("cannot overwrite " + path);
}

// The byte range [from, to) of a table's root page (the whole table, for one
// of a few rows).
inline std::pair<long long, long long> RootPageBytes(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = ?",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  const long long page = found ? sqlite3_column_int64(st, 0) : 0;
  const long long size = found ? sqlite3_column_int64(st, 1) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!found) throw std::runtime_error("no table " + table + " in " + path);
  return {(page - 1) * size, page * size};
}

// A fresh directory under $TMPDIR (or /tmp), removed with its files at scope end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tlbtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ignored;  // a directory left behind is no test failure
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tlbtest
