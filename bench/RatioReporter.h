#pragma once
// Console output of Google Benchmark plus the mean time of each benchmark
// function, so that a benchmark can print its ratio to the baseline that ran
// in the same process.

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
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  // The mean time of the named function, 0 when it did not run.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};
