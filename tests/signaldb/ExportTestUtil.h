#pragma once
// Reads an exported MDF file back through the project's MDF reader into a
// flat model (groups, channels, per-record times and values), runs the
// export in a folder of its own so that a test's tlbexport.cfg is the one
// read, reaches the export's options through ExportDbData itself, and edits
// a database as other tools do.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/HDBlockOp.h"
#include "mdf/IDBlockOp.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/DbExport.h"

namespace tlbtest {

struct ReadChannel {
  std::string name, unit, comment;
  uint32_t byteOffset = 0, startBit = 0, bitCount = 0;
  int32_t typeCode = 0;
  std::map<double, std::string> states;
  std::vector<double> values;  // physical, one per record
};

struct ReadGroup {
  uint32_t recordSize = 0;
  uint64_t recordCount = 0;
  std::vector<double> times;  // master channel values
  std::vector<ReadChannel> channels;  // data channels in chain order
  std::vector<std::vector<char>> records;
};

struct ReadMdf {
  bool ok = false;
  double start = 0.0;  // seconds since 2007-01-01
  std::vector<ReadGroup> groups;

  // The first channel of that name in any group (with its group), or null.
  const ReadChannel* Find(const std::string& name, const ReadGroup** group = nullptr) const {
    for (const ReadGroup& g : groups) {
      for (const ReadChannel& c : g.channels) {
        if (c.name == name) {
          if (group != nullptr) *group = &g;
          return &c;
        }
      }
    }
    return nullptr;
  }
};

inline ReadMdf ReadExport(const std::string& path) {
  ReadMdf out;
  CMDFFileOp mdf;
  if (!mdf.ReadFile(path.c_str())) return out;
  out.ok = true;
  out.start = mdf.GetMeasurementStartTimestamp();
  for (CDGBlockOp* dg = mdf.GetIDBlock()->GetHeader()->GetFirstDG(); dg != nullptr; dg = dg->GetNexDG()) {
    for (CCGBlockOp* cg = dg->GetFirstCG(); cg != nullptr; cg = cg->GetNextCG()) {
      ReadGroup g;
      g.recordSize = cg->GetDataRecordSize();
      g.recordCount = cg->GetRecordCount();
      CCNBlockOp* master = nullptr;
      std::vector<CCNBlockOp*> data;
      for (CCNBlockOp* c = cg->GetFirstCN(); c != nullptr; c = c->GetNextCN()) {
        if (c->IsTimeChannel()) {
          master = c;
          continue;
        }
        data.push_back(c);
        ReadChannel rc;
        rc.name = c->GetName();
        rc.unit = c->GetUnit();
        rc.comment = c->GetComment();
        rc.byteOffset = c->GetByteOffset();
        rc.startBit = c->GetStartBit();
        rc.bitCount = c->GetBitCount();
        rc.typeCode = c->GetTypeCode();
        if (c->GetConversion() != nullptr) rc.states = c->GetConversion()->GetStates();
        g.channels.push_back(std::move(rc));
      }
      std::vector<char> record(g.recordSize + 16, 0);
      for (uint64_t r = 0; r < g.recordCount; ++r) {
        if (!cg->ReadRecord(record.data(), r)) {
          ADD_FAILURE() << path << ": record " << r << " unreadable";
          out.ok = false;
          return out;
        }
        g.records.emplace_back(record.begin(), record.begin() + g.recordSize);
        if (master != nullptr) {
          g.times.push_back(master->getValue(record.data() + master->GetByteOffset() + master->GetStartBit() / 8));
        }
        for (size_t k = 0; k < data.size(); ++k) {
          const CCNBlockOp* c = data[k];
          g.channels[k].values.push_back(c->getValue(record.data() + c->GetByteOffset() + c->GetStartBit() / 8));
        }
      }
      out.groups.push_back(std::move(g));
    }
  }
  return out;
}

// Runs in dir (the settings file is read from the current folder), then
// returns to where it was.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
  }
  ~InFolder() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) std::perror("chdir back");
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::string old_;
};

// Writes ./tlbexport.cfg in the current folder.
inline void WriteSettings(const std::string& text) { std::ofstream("tlbexport.cfg", std::ios::binary) << text; }

// A test in a fresh folder of its own, which it runs in (the export reads
// tlbexport.cfg from there), with the path of a database in it.
class ExportFolder : public ::testing::Test {
 protected:
  TempDir dir;
  InFolder here{dir.path()};
  std::string db = dir.File("in.db");
};

// Exports the database open in conn to out through the loader and
// ExportDbData, as the entry points do but with the test's options; a
// version 3 file unless out ends in ".mf4". 1 written, 0 refused, -1 when
// the database holds no message.
inline int ExportOver(CppSQLite3DB& conn, const std::string& out, int rateMs, const ExportOptions& options) {
  CTrelBin context;
  struct Cursors {
    std::vector<CArbDbInfo*> list;
    ~Cursors() {
      for (CArbDbInfo* cursor : list) delete cursor;
    }
  } cursors;
  if (!LoadChannelsFromDatabase(conn, context, cursors.list)) return -1;
  std::wstring name = widestring(out.c_str());
  return ExportDbData(conn, context.messages, cursors.list, context, name, kExportMdf3, rateMs, nullptr, options)
             ? 1
             : 0;
}

// The same over a connection of its own to the database at db.
inline int ExportWith(const std::string& db, const std::string& out, int rateMs,
                      const ExportOptions& options = {}) {
  CppSQLite3DB conn;
  conn.open(widestring(db.c_str()).c_str());
  return ExportOver(conn, out, rateMs, options);
}

// The bytes of a forced-rate export at rateMs, its samples streamed or
// found by per-sample lookups (a version 3 header carries no wall-clock
// time).
inline std::string ResampledBytes(const std::string& db, const std::string& out, int rateMs, bool byLookup) {
  ExportOptions options;
  options.forceRateByLookup = byLookup;
  EXPECT_EQ(ExportWith(db, out, rateMs, options), 1) << out;
  return FileBytes(out);
}

// Runs sql on the database at path, as another tool would edit it.
inline void Alter(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  sqlite3_free(error);
  sqlite3_close(raw);
}

}  // namespace tlbtest
