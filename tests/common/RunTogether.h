#pragma once
// Starts several threads at the same moment, for tests of calls that run at
// once.

#include <atomic>
#include <thread>
#include <vector>

namespace tlbtest {

// Runs work(0) ... work(n - 1) on n threads released together; returns when
// all have finished.
template <typename Work>
void RunTogether(int n, Work work) {
  std::atomic<int> waiting{n};
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&waiting, &work, k] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      work(k);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace tlbtest
