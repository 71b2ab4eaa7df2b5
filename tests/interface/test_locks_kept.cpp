// Entry points handed the path of a database this process is walking, in any
// role (data file, MDF input, script, hit list, signal filter, settings
// file): whatever they make of it, the walk's locks stay, so another program
// cannot commit to the database in the middle of the walk. A descriptor of
// the file opened and closed beside SQLite would drop them all, as POSIX
// locks belong to the process, not to the descriptor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"
#include "tests/seqread/SeqReadHelpers.h"

extern char** environ;

using namespace tlbtest;

namespace {

constexpr double S = 400000000.0;
constexpr int kRows = 20000;
constexpr int kStepsBefore = 100;

// EngineData/HS CAN: A, B every 10 ms; Slow/HS CAN: C every 20 ms. Enough
// pages that a walk this early has most of them still to read from the file.
FxDatabase Layout() {
  FxDatabase layout;
  std::vector<std::vector<double>> engine, slow;
  for (int i = 0; i < kRows; ++i) engine.push_back({S + 0.01 * i, 2.0 * i, 100.0 + i});
  for (int i = 0; i < kRows; i += 2) slow.push_back({S + 0.01 * i, 1000.0 + i});
  layout.messages = {Msg("EngineData", "HS CAN", {Sig("A"), Sig("B")}, engine),
                     Msg("Slow", "HS CAN", {Sig("C")}, slow)};
  return layout;
}

const std::string kScript = Script({{"A", "EngineData", "HS CAN"}, {"C", "Slow", "HS CAN"}});

// Every record of a walk over db, one line each: the start, then each
// step's time and values. midWay runs after kStepsBefore steps, with the
// walk's statements open.
std::vector<std::string> Walk(const std::string& db, const std::function<void()>& midWay) {
  OpenedFile file(db, kScript);
  std::vector<std::string> lines{"start " + std::to_string(file.result)};
  if (!file.ok()) return lines;
  std::ostringstream line;
  line.precision(17);
  for (double t = SetCursorsToStart(file.values, file.count); t != kNoValue;
       t = GetNextRecord(file.values, file.count)) {
    if (lines.size() == kStepsBefore) midWay();
    line.str("");
    line << t - file.result << ':';
    for (double v : file.Values()) line << ' ' << v;
    lines.push_back(line.str());
  }
  return lines;
}

// How many lines of walked differ from those of undisturbed, and the first
// that does.
std::string Differences(const std::vector<std::string>& walked, const std::vector<std::string>& undisturbed) {
  size_t differing = 0;
  std::string first;
  for (size_t i = 0; i < std::max(walked.size(), undisturbed.size()); ++i) {
    const std::string a = i < walked.size() ? walked[i] : "(none)";
    const std::string b = i < undisturbed.size() ? undisturbed[i] : "(none)";
    if (a == b) continue;
    if (differing++ == 0) first = ", first at line " + std::to_string(i) + ": " + a + " instead of " + b;
  }
  if (differing == 0) return "";
  return std::to_string(differing) + " of " + std::to_string(undisturbed.size()) + " lines differ" + first;
}

// Another program's write to db, without waiting: SQLite's primary result
// code (SQLITE_BUSY while this process holds a shared lock on db).
int WriteFromAnotherProgram(const std::string& db) {
  const char* sql = "UPDATE MessageData0001 SET Signal1 = Signal1 + 1000";
  char* argv[] = {const_cast<char*>(TLB_FIXTURE_TOOL), const_cast<char*>("write"), const_cast<char*>(db.c_str()),
                  const_cast<char*>(sql), nullptr};
  // Its "database is locked" is the expected answer, not worth a line.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, TLB_FIXTURE_TOOL, &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The current directory for the length of a scope.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) saved_ = cwd;
    EXPECT_EQ(chdir(folder.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(chdir(saved_.c_str()), 0); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::string saved_;
};

// An entry point given the walked database db in one of its roles. mdf is
// a valid MDF file, out a folder for outputs.
struct EntryPoint {
  const char* what;
  std::function<void(const std::string& db, const std::string& mdf, const std::string& out)> run;
};

// The script's channels, and one hit in db.
std::string HitList(const std::string& db) {
  return kScript.substr(0, kScript.size() - 1) + ", \"HitList\": [{\"FilenameAndPath\": \"" + db +
         "\", \"Hits\": [{\"StartTime\": 2, \"EndTime\": 5, \"Description\": \"hit\"}]}]}";
}

const EntryPoint kEntryPoints[] = {
    {"validation of the database under a name that is no \".db\"",
     [](const std::string& db, const std::string&, const std::string& out) {
       (void)ValidateSignals(db.c_str(), kScript.c_str(), (out + "/validated.json").c_str());
     }},
    {"validation given the database as alias script",
     [](const std::string& db, const std::string& mdf, const std::string& out) {
       (void)ValidateSignals(mdf.c_str(), db.c_str(), (out + "/validated.json").c_str());
     }},
    {"conversion given the database as MDF file",
     [](const std::string& db, const std::string&, const std::string& out) {
       (void)CreateDatabase(db.c_str(), (out + "/converted.db").c_str());
     }},
    {"conversion given the database as signal filter",
     [](const std::string& db, const std::string& mdf, const std::string& out) {
       (void)CreateDatabaseForSignals(mdf.c_str(), db.c_str(), (out + "/filtered.db").c_str());
     }},
    {"channel list of the database as MDF file",
     [](const std::string& db, const std::string&, const std::string& out) {
       (void)GetChannels(db.c_str(), (out + "/channels.json").c_str());
     }},
    {"opening given the database as channel script",
     [](const std::string& db, const std::string&, const std::string&) {
       OpenedFile second(db, db);
     }},
    {"hit extraction given the database as hit list",
     [](const std::string& db, const std::string&, const std::string& out) {
       (void)OutputHitsToFile(db.c_str(), (out + "/hits.mf4").c_str());
     }},
    {"hit extraction from the database",
     [](const std::string& db, const std::string&, const std::string& out) {
       (void)OutputHitsToFile(HitList(db).c_str(), (out + "/hits.db").c_str());
     }},
    {"export of the database with the database as settings file",
     [](const std::string& db, const std::string&, const std::string& out) {
       const std::string folder = out + "/settings";
       ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
       const std::string settings = folder + "/tlbexport.cfg";
       unlink(settings.c_str());
       ASSERT_EQ(symlink(db.c_str(), settings.c_str()), 0);
       const InFolder in(folder);
       (void)ExportToMdf(db.c_str(), (out + "/exported.dat").c_str());
     }},
};

TEST(LocksKept, EntryPointsGivenAWalkedDatabaseKeepOtherProgramsFromCommittingToIt) {
  TempDir dir;
  const std::string db = dir.File("walked.sig");
  const std::string mdf = dir.File("input.mf4");
  mdffix::WriteMdf(mdffix::SimpleFile(4), mdf);
  WriteSignalDb(db, Layout());
  const std::vector<std::string> undisturbed = Walk(db, [] {});
  const std::string lastValues = ' ' + std::to_string(2 * (kRows - 1)) + ' ' + std::to_string(1000 + kRows - 2);
  ASSERT_EQ(undisturbed.size(), kRows + 1u);
  ASSERT_EQ(undisturbed.back().substr(undisturbed.back().find(':') + 1), lastValues);

  for (const EntryPoint& entry : kEntryPoints) {
    SCOPED_TRACE(entry.what);
    WriteSignalDb(db, Layout());  // as it was, should a writer have got through before
    int before = -1;
    int after = -1;
    const std::vector<std::string> walked = Walk(db, [&] {
      before = WriteFromAnotherProgram(db);
      (void)Printed([&] { entry.run(db, mdf, dir.path()); });
      after = WriteFromAnotherProgram(db);
    });
    ASSERT_EQ(before, SQLITE_BUSY) << "the walk holds no lock that could be lost";
    EXPECT_EQ(after, SQLITE_BUSY) << "another program committed in the middle of the walk";
    EXPECT_EQ(Differences(walked, undisturbed), "");
  }
}

}  // namespace
