#pragma once
// Locating the real MDF sample files kept beside the project.
// Under CI (CI=true) a missing sample directory is a failure: a green run
// must have read them. Elsewhere the tests that need them are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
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
