// The foundation helpers called from several threads at once: results that
// live in a buffer stay the calling thread's, diagnostic lines stay whole,
// and preparing an output file never changes what other threads' files get.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunTogether.h"
#include "foundation/GlobalFunctions.h"
#include "foundation/LibUtils.h"

using tlbtest::RunTogether;

namespace {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/tlb_threads_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

TEST(Concurrency, NarrowedTextStaysTheCallingThreads) {
  constexpr int kThreads = 4;
  std::vector<int> wrong(kThreads, 0);
  RunTogether(kThreads, [&](int k) {
    // Lengths on both sides of any small buffer, different per thread.
    const std::wstring text(static_cast<size_t>(50 + 4000 * k), static_cast<wchar_t>(L'a' + k));
    const std::string expected(text.size(), static_cast<char>('a' + k));
    for (int round = 0; round < 2000; ++round) {
      const char* narrowed = ASCIIfromUnicode(text);
      std::this_thread::yield();
      if (expected != narrowed) ++wrong[static_cast<size_t>(k)];
    }
  });
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(wrong[static_cast<size_t>(k)], 0) << "thread " << k;
}

TEST(Concurrency, DiagnosticLinesOfThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  ::testing::internal::CaptureStdout();
  RunTogether(kThreads, [](int k) {
    const std::string line(static_cast<size_t>(20 + 30 * k), static_cast<char>('A' + k));
    for (int i = 0; i < kLines; ++i) DebugOutput(line.c_str());
  });
  std::istringstream printed(::testing::internal::GetCapturedStdout());
  std::vector<int> seen(kThreads, 0);
  int broken = 0;
  for (std::string line; std::getline(printed, line);) {
    const int k = line.empty() ? -1 : line[0] - 'A';
    if (k < 0 || k >= kThreads || line != std::string(static_cast<size_t>(20 + 30 * k), line[0])) {
      ++broken;
      continue;
    }
    ++seen[static_cast<size_t>(k)];
  }
  EXPECT_EQ(broken, 0);
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(seen[static_cast<size_t>(k)], kLines) << "thread " << k;
}

// Files that other threads create while outputs are prepared get the
// permissions of the process's file creation mask, every time; and a new
// output gets them too.
TEST(Concurrency, PreparingOutputsLeavesTheCreationMaskAlone) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const mode_t saved = umask(022);
  std::atomic<bool> preparing{true};
  int wrongModes = 0;
  int created = 0;
  int outputsWithWrongMode = 0;
  std::thread outputs([&] {
    for (int i = 0; i < 3000; ++i) {
      COutputFile out(folder.File("out" + std::to_string(i % 4) + ".db"));
      struct stat st;
      if (!out.Begin() || stat(out.Path().c_str(), &st) != 0 || (st.st_mode & 0777) != 0644) ++outputsWithWrongMode;
    }
    preparing = false;
  });
  const std::string probe = folder.File("probe");
  while (preparing.load()) {
    const int fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) ++wrongModes;
    close(fd);
    unlink(probe.c_str());
    ++created;
  }
  outputs.join();
  umask(saved);
  EXPECT_GT(created, 0);
  EXPECT_EQ(wrongModes, 0) << "of " << created << " files created meanwhile";
  EXPECT_EQ(outputsWithWrongMode, 0);
}

}  // namespace
