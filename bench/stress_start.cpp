// A start and an open against another program that keeps shifting times.
//
// Run by hand, not by the test run (it takes as long as asked):
//   build/bench/stress_start [seconds]
//
// One message of 26,042 records a millisecond apart, in WAL mode. A writer
// process commits, again and again, every record's time shifted by -100 s
// and then back by +100 s (the Messages row with it), a few milliseconds
// apart. This process meanwhile, for half the time, calls SetCursorsToStart
// on one open data file and walks from there to the end; for the other
// half it opens the file, walks from where the open stands, and closes it.
//
// A start is wrong when its answer is not the time stamp its arrays show;
// a walk is lost when it does not visit every record (26,041 steps). Both
// counts must be 0: the answer, the arrays and the walk come from one
// committed state.

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SignalDbFixture.h"
#include "interface/ZELDataFileInterface.h"

namespace {

constexpr size_t kRecords = 26042;
constexpr double kStart = 400000000.0;
const char* const kScript = R"({"Channels": [{"name": "a"}, {"name": "b"}]})";

// The other program: shifts every time back and forth until it is ended.
[[noreturn]] void Writer(const std::string& path) {
  // Ends with this process, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(2);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(2);
  sqlite3_busy_timeout(db, 10000);
  for (long n = 0;; ++n) {
    const char* shift = n % 2 == 0 ? "-100" : "+100";
    const std::string sql = std::string("BEGIN IMMEDIATE; UPDATE MessageData0001 SET TIME_VAL = TIME_VAL ") + shift +
                            "; UPDATE Messages SET MinTime = MinTime " + shift + ", MaxTime = MaxTime " + shift +
                            "; COMMIT";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    usleep(3000);
  }
}

// Steps from where the file stands to the end.
size_t Walk(double* values, int count) {
  size_t steps = 0;
  while (GetNextRecord(values, count) != kNoValue) ++steps;
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  tlbtest::TempDir dir;
  const std::string path = dir.File("shifted.db");
  tlbtest::FxDatabase layout;
  tlbtest::FxMessage m = tlbtest::Msg("A", "CAN1", {tlbtest::Sig("a"), tlbtest::Sig("b")}, {});
  m.generatedRows = kRecords;
  m.generate = [](size_t i, double* row) {
    row[0] = kStart + static_cast<double>(i) * 0.001;
    row[1] = static_cast<double>(i);
    row[2] = static_cast<double>(i % 100);
  };
  layout.messages.push_back(m);
  tlbtest::WriteSignalDb(path, layout);
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  const pid_t writer = fork();
  if (writer < 0) return 1;
  if (writer == 0) Writer(path);

  using Clock = std::chrono::steady_clock;
  const auto half = std::chrono::duration<double>(seconds / 2);
  long starts = 0, wrongStarts = 0, lostStartWalks = 0;
  long opens = 0, lostOpenWalks = 0;
  {
    double* values = nullptr;
    double* stamps = nullptr;
    int count = 0, tsCount = 0;
    if (OpenDataFile(path.c_str(), kScript, &values, &count, &stamps, &tsCount) == 0.0) return 1;
    for (const auto end = Clock::now() + half; Clock::now() < end;) {
      const double first = SetCursorsToStart(values, count);
      ++starts;
      if (first != stamps[0]) ++wrongStarts;
      if (Walk(values, count) != kRecords - 1) ++lostStartWalks;
    }
    CloseDataFile(values, count);
  }
  for (const auto end = Clock::now() + half; Clock::now() < end;) {
    double* values = nullptr;
    double* stamps = nullptr;
    int count = 0, tsCount = 0;
    if (OpenDataFile(path.c_str(), kScript, &values, &count, &stamps, &tsCount) == 0.0) return 1;
    ++opens;
    if (Walk(values, count) != kRecords - 1) ++lostOpenWalks;
    CloseDataFile(values, count);
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);

  std::printf("SetCursorsToStart: %ld calls, %ld wrong answers, %ld lost walks\n", starts, wrongStarts,
              lostStartWalks);
  std::printf("OpenDataFile: %ld opens, %ld lost walks\n", opens, lostOpenWalks);
  return wrongStarts + lostStartWalks + lostOpenWalks == 0 ? 0 : 3;
}
