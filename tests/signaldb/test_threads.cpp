// Calls on different files running at once on several threads, as a host
// that releases its interpreter lock (Python's ctypes) runs them: every
// thread must get exactly what the same call gives when it runs alone.
//
// The databases differ in layout (messages, columns, rows) and values, so an
// SQL text or a narrowed string that one thread took from another would
// query the wrong table or column and show up as a failure or a difference.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

// The whole sequential reading of a database: the start, then after every
// step the step's time, the values and the time stamps; then a jump back
// and a few steps from there.
std::string ReadSequentially(const std::string& db, const std::string& script) {
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0;
  int stampCount = 0;
  std::ostringstream text;
  text.precision(17);
  text << OpenDataFile(db.c_str(), script.c_str(), &values, &count, &stamps, &stampCount) << '\n';
  if (values == nullptr) return text.str();
  auto show = [&](double t) {
    text << t << ':';
    for (int i = 0; i < count; ++i) text << ' ' << values[i] << '@' << stamps[i];
    text << '\n';
  };
  double t = 0;
  for (int step = 0; step < 10000 && (t = GetNextRecord(values, count)) != kNoValue; ++step) show(t);
  show(JumpBeforeTimestamp(values, count, kStartTime + 0.2));
  for (int step = 0; step < 5; ++step) show(GetNextChangedRecord(values, count));
  text << CloseDataFile(values, count) << '\n';
  return text.str();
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

}  // namespace
