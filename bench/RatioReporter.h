#pragma once
// Console output of Google Benchmark plus the mean wall and CPU time of each
// benchmark function (the median of its repetitions where it has some), so
// that a benchmark can print its ratio to the baseline that ran in the same
// process.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // With repetitions the median stands for them: it is reported after
      // the repetitions it sums up, and replaces the last of them.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // A benchmark with arguments is known as "name/args" too.
      for (const std::string& key : {run.run_name.function_name, run.run_name.function_name + "/" + run.run_name.args}) {
        times_[key] = run.GetAdjustedRealTime();
        cpuTimes_[key] = run.GetAdjustedCPUTime();
        for (const auto& [counter, value] : run.counters) counters_[key + "#" + counter] = value;
      }
    }
  }
  // The mean wall time of the named function ("name/args" for one run of a
  // function with arguments), 0 when it did not run.
  double Time(const std::string& name) const { return Find(times_, name); }
  // The mean CPU time of the benchmark's own thread: on a loaded machine the
  // steadier measure, but blind to time spent waiting for the disk.
  double CpuTime(const std::string& name) const { return Find(cpuTimes_, name); }
  // A user counter of the named function, 0 when it did not run.
  double Counter(const std::string& name, const std::string& counter) const {
    return Find(counters_, name + "#" + counter);
  }

 private:
  static double Find(const std::map<std::string, double>& times, const std::string& name) {
    auto it = times.find(name);
    return it == times.end() ? 0.0 : it->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> cpuTimes_;
  std::map<std::string, double> counters_;  // by "name#counter"
};
