// Calls on different files running at once on several threads, as a host
// that releases its interpreter lock (Python's ctypes) runs them: every
// thread must get exactly what the same call gives when it runs alone.
//
// The databases differ in layout (messages, columns, rows) and values, so an
// SQL text or a narrowed string that one thread took from another would
// query the wrong table or column and show up as a failure or a difference.
//
// Readers also meet a write lock another connection holds for a while: they
// must wait for it, not fail.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConvertTestUtil.h"
#include "ExportTestUtil.h"
#include "MdfFixture.h"
#include "OutputFailure.h"
#include "RunTogether.h"
#include "SignalDbFixture.h"
#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"

using namespace tlbtest;

namespace {

constexpr int kFiles = 4;
constexpr int kRounds = 12;
constexpr double kStartTime = 400000000.0;

std::string Name(int k, int m, int s) {
  return "K" + std::to_string(k) + "M" + std::to_string(m) + "S" + std::to_string(s);
}

// Database k: 2 + k messages of 2 to 4 signals (DOUBLE and scaled INTEGER
// columns, one with state texts), each with its own row count and times.
FxDatabase ThreadDatabase(int k) {
  FxDatabase db;
  for (int m = 0; m < 2 + k; ++m) {
    std::vector<FxSignal> signals;
    const int count = 2 + (m + k) % 3;
    for (int s = 0; s < count; ++s) {
      FxSignal sig = Sig(Name(k, m, s), s % 2 == 0, s % 2 == 0 ? 1.0 : 0.5, s % 2 == 0 ? 0.0 : k);
      if (s == 3) {
        sig.signalType = "State Encoded";
        sig.states = {{0.0, "off"}, {1.0, "on"}, {2.0, "fault"}};
      }
      signals.push_back(sig);
    }
    std::vector<std::vector<double>> rows;
    const int rowCount = 60 + 13 * k + 7 * m;
    for (int r = 0; r < rowCount; ++r) {
      std::vector<double> row{kStartTime + 0.01 * (m + 1) * r + 0.001 * k};
      for (int s = 0; s < count; ++s) {
        row.push_back(s == 3   ? (r + k) % 3
                      : s % 2 == 0 ? k * 1000 + m * 100 + s + 0.25 * r
                                   : (k * 7 + m * 3 + s * 5 + r) % 250);
      }
      rows.push_back(row);
    }
    db.messages.push_back(Msg("M" + std::to_string(m), "CAN" + std::to_string(k), signals, rows));
  }
  return db;
}

// What one thread saw go wrong: the number of failed rounds and the first.
struct Mismatches {
  int count = 0;
  std::string first;
  void Add(const std::string& what) {
    if (count++ == 0) first = what;
  }
};

// The first line where two texts differ, for a failure message of
// readable length.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream left(a), right(b);
  std::string x, y;
  for (int line = 1;; ++line) {
    const bool moreLeft = static_cast<bool>(std::getline(left, x));
    const bool moreRight = static_cast<bool>(std::getline(right, y));
    if (!moreLeft && !moreRight) return "none";
    if (!moreLeft || !moreRight || x != y) {
      return "line " + std::to_string(line) + ": \"" + x + "\" against \"" + y + "\"";
    }
  }
}

void ExpectNone(const std::vector<Mismatches>& seen) {
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].count, 0) << "thread " << k << ", first: " << seen[k].first;
  }
}

// Every table of a database, rows in storage order, as text.
std::string Dump(const std::string& db) {
  std::ostringstream text;
  for (const Row& table : Rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    text << table[0] << ":\n";
    for (const Row& row : Rows(db, "SELECT * FROM \"" + table[0].t + "\" ORDER BY rowid")) {
      for (const Cell& cell : row) text << cell << ' ';
      text << '\n';
    }
  }
  return text.str();
}

// Groups, channels, times and values of an MDF file (not the header's start,
// which the hit output takes from the clock).
std::string Contents(const std::string& mdf) {
  const ReadMdf read = ReadExport(mdf);
  if (!read.ok) return "unreadable";
  std::ostringstream text;
  text.precision(17);
  for (const ReadGroup& g : read.groups) {
    text << "group " << g.recordCount << ":";
    for (double t : g.times) text << ' ' << t;
    for (const ReadChannel& c : g.channels) {
      text << "\n " << c.name << " | " << c.comment << ":";
      for (double v : c.values) text << ' ' << v;
    }
    text << '\n';
  }
  return text.str();
}

// A channel script naming every signal of database k.
std::string ScriptOf(int k) {
  std::string script = "{\"Channels\": [";
  const FxDatabase layout = ThreadDatabase(k);
  for (size_t m = 0; m < layout.messages.size(); ++m) {
    for (const FxSignal& s : layout.messages[m].signals) {
      if (script.back() == '}') script += ", ";
      script += "{\"name\": \"" + s.name + "\"}";
    }
  }
  return script + "]}";
}

// An open data file whose course a test writes down as text: the open's
// answer, then each answer shown with the values and time stamps after it.
class Reading {
 public:
  Reading(const std::string& db, const std::string& script) {
    text_.precision(17);
    text_ << OpenDataFile(db.c_str(), script.c_str(), &values, &count, &stamps_, &stampCount_) << '\n';
  }
  bool Opened() const { return values != nullptr; }
  void Show(double t) {
    text_ << t << ':';
    for (int i = 0; i < count; ++i) text_ << ' ' << values[i] << '@' << stamps_[i];
    text_ << '\n';
  }
  // Closes the file, if it was opened, and answers the text.
  std::string Close() {
    if (Opened()) text_ << CloseDataFile(values, count) << '\n';
    return text_.str();
  }

  double* values = nullptr;  // borrowed from the open data file
  int count = 0;

 private:
  double* stamps_ = nullptr;  // borrowed from the open data file
  int stampCount_ = 0;
  std::ostringstream text_;
};

// The whole sequential reading of a database: the start, then after every
// step the step's time, the values and the time stamps; then a jump back
// and a few steps from there.
std::string ReadSequentially(const std::string& db, const std::string& script) {
  Reading r(db, script);
  if (!r.Opened()) return r.Close();
  double t = 0;
  for (int step = 0; step < 10000 && (t = GetNextRecord(r.values, r.count)) != kNoValue; ++step) r.Show(t);
  r.Show(JumpBeforeTimestamp(r.values, r.count, kStartTime + 0.2));
  for (int step = 0; step < 5; ++step) r.Show(GetNextChangedRecord(r.values, r.count));
  return r.Close();
}

std::string HitList(int k, const std::string& db) {
  return "{\"Channels\": [{\"name\": \"" + Name(k, 0, 0) + "\"}, {\"name\": \"" + Name(k, 1, 1) +
         "\"}], \"HitList\": [{\"FilenameAndPath\": \"" + db +
         "\", \"Hits\": [{\"StartTime\": 0.1, \"EndTime\": 0.3}, {\"StartTime\": 0.5, \"EndTime\": 0.62}]}]}";
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < kFiles; ++k) {
      databases.push_back(dir.File("db" + std::to_string(k) + ".db"));
      WriteSignalDb(databases.back(), ThreadDatabase(k));
    }
  }

  TempDir dir;
  InFolder here{dir.path()};  // the export reads its settings from here
  std::vector<std::string> databases;
};

// The bytes of an exported file without the time it was written (the file
// history block of version 4 records the clock).
std::string Written(const std::string& path) {
  std::string bytes = FileBytes(path);
  const size_t fh = bytes.find("##FH");
  constexpr size_t kFhTimeNs = 40;
  if (fh != std::string::npos && fh + kFhTimeNs + 8 <= bytes.size()) bytes.replace(fh + kFhTimeNs, 8, 8, '\0');
  return bytes;
}

struct ExportForm {
  const char* extension;
  double rate;
};
const ExportForm kForms[] = {{".mf4", -1.0}, {".dat", -1.0}, {".mf4", 0.05}, {".dat", 0.02}};

int Export(const std::string& db, const std::string& out, const ExportForm& form) {
  return form.rate > 0 ? ExportToMdfForceRate(db.c_str(), out.c_str(), form.rate)
                       : ExportToMdf(db.c_str(), out.c_str());
}

TEST_F(Threads, ExportsOfDifferentDatabasesGiveWhatTheyGiveAlone) {
  // Alone first (which also makes the forced-rate exports' time index).
  std::vector<std::vector<std::string>> expected(kFiles);
  for (int k = 0; k < kFiles; ++k) {
    for (const ExportForm& form : kForms) {
      const std::string out = dir.File(std::string("alone") + form.extension);
      ASSERT_EQ(Export(databases[k], out, form), 1) << k;
      expected[k].push_back(Written(out));
      ASSERT_EQ(Export(databases[k], out, form), 1) << k;
      ASSERT_EQ(Written(out), expected[k].back()) << "an export alone gives the same bytes each time";
    }
  }

  std::vector<Mismatches> seen(kFiles);
  RunTogether(kFiles, [&](int k) {
    for (int round = 0; round < kRounds; ++round) {
      const size_t f = static_cast<size_t>(round) % std::size(kForms);
      const std::string out = dir.File("t" + std::to_string(k) + "_" + std::to_string(round) + kForms[f].extension);
      const int result = Export(databases[k], out, kForms[f]);
      if (result != 1 || Written(out) != expected[k][f]) {
        seen[k].Add("round " + std::to_string(round) + ": result " + std::to_string(result) +
                    (result == 1 ? ", other bytes" : ""));
      }
      std::remove(out.c_str());
    }
  });
  ExpectNone(seen);
}

TEST_F(Threads, ConversionsDataFilesAndHitsRunAtOnce) {
  // Conversions: files of both versions and byte orders, of their own sizes.
  std::vector<std::string> mdfFiles;
  std::vector<std::string> convertedAlone, channelsAlone;
  for (int k = 0; k < kFiles; ++k) {
    const int version = k % 2 == 0 ? 4 : 3;
    mdfFiles.push_back(mdffix::WriteMdf(mdffix::SimpleFile(version, 150 + 40 * k, k != 3),
                                        dir.File("in" + std::to_string(k) + (version == 4 ? ".mf4" : ".dat"))));
    const std::string db = dir.File("alone.db");
    const std::string json = dir.File("alone.json");
    ASSERT_EQ(CreateDatabase(mdfFiles[k].c_str(), db.c_str()), 1) << k;
    convertedAlone.push_back(Dump(db));
    ASSERT_EQ(CreateDatabase(mdfFiles[k].c_str(), db.c_str()), 1) << k;
    ASSERT_EQ(Dump(db), convertedAlone.back()) << "a conversion alone gives the same database each time";
    ASSERT_EQ(GetChannels(mdfFiles[k].c_str(), json.c_str()), 1) << k;
    channelsAlone.push_back(FileBytes(json));
  }
  // Data files and hits on the signal databases.
  std::vector<std::string> readAlone, hitsAlone;
  for (int k = 0; k < kFiles; ++k) {
    readAlone.push_back(ReadSequentially(databases[k], ScriptOf(k)));
    ASSERT_GT(readAlone.back().size(), 1000u) << readAlone.back();
    const std::string hits = dir.File("alone_hits.mf4");
    ASSERT_EQ(OutputHitsToFile(HitList(k, databases[k]).c_str(), hits.c_str()), 0) << k;
    hitsAlone.push_back(Contents(hits));
  }

  std::vector<Mismatches> seen(2 * kFiles);
  RunTogether(2 * kFiles, [&](int thread) {
    const int k = thread / 2;
    const std::string tag = std::to_string(thread);
    for (int round = 0; round < kRounds; ++round) {
      const std::string at = " in round " + std::to_string(round);
      if (thread % 2 == 0) {
        const std::string db = dir.File("c" + tag + ".db");
        const std::string json = dir.File("c" + tag + ".json");
        if (CreateDatabase(mdfFiles[k].c_str(), db.c_str()) != 1 || Dump(db) != convertedAlone[k]) {
          seen[thread].Add("conversion" + at);
        }
        if (GetChannels(mdfFiles[k].c_str(), json.c_str()) != 1 || FileBytes(json) != channelsAlone[k]) {
          seen[thread].Add("channel list" + at);
        }
      } else {
        if (ReadSequentially(databases[k], ScriptOf(k)) != readAlone[k]) seen[thread].Add("sequential reading" + at);
        const std::string hits = dir.File("h" + tag + ".mf4");
        if (OutputHitsToFile(HitList(k, databases[k]).c_str(), hits.c_str()) != 0 || Contents(hits) != hitsAlone[k]) {
          seen[thread].Add("hits" + at);
        }
      }
    }
  });
  ExpectNone(seen);
}

// The write lock of another connection (BEGIN EXCLUSIVE: no reader may start
// a read), taken at construction and released by a thread of its own after
// holdMs; the destructor waits for the release.
class WriteLock {
 public:
  WriteLock(const std::string& db, int holdMs) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &conn_), SQLITE_OK);
    held_ = sqlite3_exec(conn_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(held_) << "the lock must be free when it is taken";
    releaser_ = std::thread([this, holdMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      EXPECT_EQ(sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      released_ = true;
    });
  }
  ~WriteLock() {
    releaser_.join();
    sqlite3_close(conn_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Whether the lock was taken and is still held.
  bool Held() const { return held_ && !released_; }

 private:
  sqlite3* conn_ = nullptr;  // owned
  bool held_ = false;
  std::atomic<bool> released_{false};
  std::thread releaser_;
};

// Every reading entry point started while another connection holds a write
// lock waits for it and then answers what it answers without the lock: a
// whole sequential reading (its open), hit extraction, validation, and each
// positioning of a data file that is already open (moved to its end first,
// so that it holds no read of its own).
TEST_F(Threads, ReadersWaitForAWriteLockAndAnswerAsWithoutIt) {
  const std::string& db = databases[1];
  const std::string script = ScriptOf(1);
  const std::string hits = dir.File("locked_hits.mf4");
  const std::string validated = dir.File("locked_script.json");
  using Take = std::function<void()>;
  auto positionings = [&](const Take& take) {
    Reading r(db, script);
    if (!r.Opened()) return r.Close();
    const std::function<double()> moves[] = {
        [&] { return JumpBeforeTimestamp(r.values, r.count, kStartTime + 0.3); },
        [&] { return JumpAfterTimestamp(r.values, r.count, kStartTime + 0.455); },
        [&] { return SetCursorsToStart(r.values, r.count); },
    };
    for (const auto& move : moves) {
      // Every table stands on its last row with its query run to the end.
      JumpBeforeTimestamp(r.values, r.count, kStartTime + 1e6);
      take();
      r.Show(move());
      for (int step = 0; step < 3; ++step) r.Show(GetNextRecord(r.values, r.count));
    }
    return r.Close();
  };
  const struct {
    const char* what;
    std::function<std::string(const Take&)> run;
  } readers[] = {
      {"sequential reading",
       [&](const Take& take) {
         take();
         return ReadSequentially(db, script);
       }},
      {"hit extraction",
       [&](const Take& take) {
         take();
         const int result = OutputHitsToFile(HitList(1, db).c_str(), hits.c_str());
         return std::to_string(result) + '\n' + Contents(hits);
       }},
      {"validation",
       [&](const Take& take) {
         take();
         const int result = ValidateSignals(db.c_str(), script.c_str(), validated.c_str());
         return std::to_string(result) + '\n' + FileBytes(validated);
       }},
      {"positioning an open file", positionings},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.what);
    const std::string alone = reader.run([] {});
    ASSERT_GT(alone.size(), 100u) << alone;
    std::optional<WriteLock> lock;
    bool startedUnderLock = true;
    const std::string locked = reader.run([&] {
      lock.reset();
      lock.emplace(db, 200);
      startedUnderLock = startedUnderLock && lock->Held();
    });
    ASSERT_TRUE(startedUnderLock);
    EXPECT_TRUE(locked == alone) << "under the lock, then alone: " << FirstDifference(locked, alone);
  }
}

// The race as it happens: a forced-rate export adds its time index to a
// database without one while other threads open the database, jump in it
// and extract hits from it. Whenever the index build holds its write lock,
// a reader waits for it; none fails or skips the file.
//
// The export makes its index only where no reader is in its way at once,
// and goes without otherwise: it is run again until one has made it, and
// the race counts as run only then.
TEST_F(Threads, ReadersAnswerWhileAForcedRateExportMakesItsIndex) {
  const std::string db = dir.File("large.db");
  FxDatabase layout;
  layout.messages.push_back(BenchMessage(300000, 2, kStartTime, 0.01));
  WriteSignalDb(db, layout);
  const std::string script = "{\"Channels\": [{\"name\": \"S1\"}, {\"name\": \"S2\"}]}";
  const std::string hitList = "{\"Channels\": [{\"name\": \"S2\"}], \"HitList\": [{\"FilenameAndPath\": \"" + db +
                              "\", \"Hits\": [{\"StartTime\": 1000, \"EndTime\": 1000.05}]}]}";
  auto read = [&] {
    Reading r(db, script);
    if (!r.Opened()) return r.Close();
    r.Show(JumpBeforeTimestamp(r.values, r.count, kStartTime + 1234.567));
    r.Show(GetNextRecord(r.values, r.count));
    return r.Close();
  };
  auto extract = [&](const std::string& out) {
    const int written = OutputHitsToFile(hitList.c_str(), out.c_str());
    return std::to_string(written) + '\n' + Contents(out);
  };
  const std::string readAlone = read();
  const std::string hitsAlone = extract(dir.File("hits_alone.mf4"));
  ASSERT_NE(readAlone.find("400001234.56"), std::string::npos) << readAlone;
  ASSERT_EQ(hitsAlone.rfind("0\ngroup 5:", 0), 0u) << hitsAlone;

  constexpr int kReaders = 4;
  constexpr int kMostExports = 100;
  auto indexed = [&] { return Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'") == Cell(1LL); };
  std::atomic<bool> exported{false};
  int exports = 0;
  int failedExports = 0;
  std::vector<Mismatches> seen(kReaders + 1);
  RunTogether(kReaders + 1, [&](int k) {
    if (k == kReaders) {
      do {
        ++exports;
        if (ExportToMdfForceRate(db.c_str(), dir.File("rate.mf4").c_str(), 1.0) != 1) ++failedExports;
      } while (!indexed() && exports < kMostExports);
      exported = true;
      return;
    }
    const std::string out = dir.File("hits" + std::to_string(k) + ".mf4");
    int round = 0;
    do {
      ++round;
      if (k % 2 == 0 ? read() != readAlone : extract(out) != hitsAlone) {
        seen[k].Add(std::string(k % 2 == 0 ? "reading" : "hits") + " in round " + std::to_string(round));
      }
    } while (!exported);
  });
  EXPECT_EQ(failedExports, 0) << "of " << exports << " exports";
  EXPECT_TRUE(indexed()) << "none of " << exports << " exports made the index: the race did not run";
  ExpectNone(seen);
}

}  // namespace
