#pragma once
// Locating the real MDF sample files kept beside the project.
// Under CI (CI=true) a missing sample directory is a failure: a green run
// must have read them. Elsewhere the tests that need them are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace tlbtest {

inline bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

inline std::string TestDataDir() { return TLB_TESTDATA_DIR; }

inline bool TestDataPresent() {
  struct stat st;
  return stat(TLB_TESTDATA_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every ".mdf" and ".mf4" file (any case) under the sample directory, sorted.
inline std::vector<std::string> SampleMdfFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TestDataDir())) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (entry.is_regular_file() && (ext == ".mdf" || ext == ".mf4")) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace tlbtest

// Use at the top of a test body that reads the sample files.
#define TLB_REQUIRE_TESTDATA()                                                   \
  do {                                                                           \
    if (!tlbtest::TestDataPresent()) {                                           \
      if (tlbtest::RunningInCi()) {                                              \
        FAIL() << "sample MDF files missing under CI: " << TLB_TESTDATA_DIR;     \
      } else {                                                                   \
        GTEST_SKIP() << "sample MDF files not found: " << TLB_TESTDATA_DIR;      \
      }                                                                          \
    }                                                                            \
  } while (0)
