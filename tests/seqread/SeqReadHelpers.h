#pragma once
// Helpers shared by the sequential-reading tests: channel scripts as inline
// JSON, an open data file that closes itself, and captured diagnostic lines.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "SignalDbFixture.h"
#include "interface/ZELDataFileInterface.h"

namespace tlbtest {

// A realistic absolute start: about 12.7 years after 2007-01-01.
constexpr double kStart = 400000000.0;

struct ScriptChannel {
  ScriptChannel(const char* name_, std::string message_ = "", std::string network_ = "")
      : name(name_), message(std::move(message_)), network(std::move(network_)) {}
  std::string name;
  std::string message;  // omitted from the script when empty
  std::string network;  // omitted from the script when empty
};

inline std::string Script(const std::vector<ScriptChannel>& channels) {
  std::string text = "{\"Channels\": [";
  for (size_t i = 0; i < channels.size(); ++i) {
    if (i != 0) text += ", ";
    text += "{\"name\": \"" + channels[i].name + "\"";
    if (!channels[i].message.empty()) text += ", \"message_name\": \"" + channels[i].message + "\"";
    if (!channels[i].network.empty()) text += ", \"network_name\": \"" + channels[i].network + "\"";
    text += "}";
  }
  return text + "]}";
}

// OpenDataFile through the narrow C function; closes the file at scope end
// unless the test closed it.
class OpenedFile {
 public:
  OpenedFile(const std::string& db, const std::string& script) {
    result = OpenDataFile(db.c_str(), script.c_str(), &values, &count, &timeStamps, &tsCount);
  }
  ~OpenedFile() {
    if (values != nullptr && FindDataFile(values) != nullptr) CloseDataFile(values, count);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  bool ok() const { return values != nullptr && FindDataFile(values) != nullptr; }
  std::vector<double> Values() const { return std::vector<double>(values, values + count); }
  std::vector<double> Stamps() const { return std::vector<double>(timeStamps, timeStamps + count); }

  double result = 0.0;
  double* values = nullptr;      // borrowed from the open data file
  double* timeStamps = nullptr;  // borrowed from the open data file
  int count = -1;
  int tsCount = -1;
};

// Runs fn with standard output captured; answers what was printed.
template <typename Fn>
std::string Printed(Fn fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

// Runs sql on the database at path through a connection of its own, as
// another program would.
inline void Exec(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A caller that will not wait for a lock: the reads that meet one fail at
// once, as after the whole time-out.
class NoWaiting final : public LockWaitHook {
 public:
  void BeforeSleep() override {}
  void AfterSleep() override {}
  bool StopsWaiting() override { return true; }
};

// Message name on CAN1 with one signal: rows step seconds apart from
// kStart, row i (rowid i + 1) holding the value i.
inline FxMessage SteadyMessage(const std::string& name, const std::string& signal, size_t rows, double step) {
  FxMessage m = Msg(name, "CAN1", {Sig(signal)}, {});
  m.generatedRows = rows;
  m.generate = [step](size_t i, double* row) {
    row[0] = kStart + static_cast<double>(i) * step;
    row[1] = static_cast<double>(i);
  };
  return m;
}

// A row of TIME_VAL and values.
inline std::vector<double> Row(double t, std::vector<double> v) {
  v.insert(v.begin(), t);
  return v;
}

}  // namespace tlbtest
