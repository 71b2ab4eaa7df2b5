#pragma once
// Process locales for tests that text and numbers come out the same whatever
// the locale says.
//
// CommaDecimalLocale: a locale whose decimal separator is a comma.
// de_DE.UTF-8 is used when installed. Otherwise it is built with localedef
// (Debian package "locales") into a temporary directory, loaded from there
// through LOCPATH, and LOCPATH is restored at once: glibc reads it only while
// setlocale loads a locale. The test skips when neither works, and fails under
// CI=true, where the package is installed (tools/deps.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "TestData.h"

namespace tlbtest {

// Sets one locale category for its lifetime and puts back what was set before.
class LocaleScope {
 public:
  LocaleScope(int category, const char* name) : category_(category) {
    const char* current = std::setlocale(category, nullptr);
    saved_ = current != nullptr ? current : "C";
    active_ = std::setlocale(category, name) != nullptr;
  }
  ~LocaleScope() { std::setlocale(category_, saved_.c_str()); }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;
  bool active() const { return active_; }

 private:
  int category_;
  std::string saved_;
  bool active_ = false;
};

// Sets LC_ALL to a comma-decimal locale for its lifetime and puts back the
// locale that was set before.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
    if (Load()) return;
    char templ[] = "/tmp/tlb_locale_XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
    // localedef answers 1 for mere warnings, so the result is judged by loading.
    (void)std::system(command.c_str());
    const char* saved = std::getenv("LOCPATH");
    const std::string savedPath = saved != nullptr ? saved : "";
    setenv("LOCPATH", dir_.c_str(), 1);
    Load();
    if (saved != nullptr) {
      setenv("LOCPATH", savedPath.c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }
  // The directory to give as LOCPATH to a child process; empty when the
  // locale is installed.
  const std::string& LocPath() const { return dir_; }

 private:
  bool Load() {
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
              std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    return active_;
  }

  std::string previous_;
  std::string dir_;
  bool active_ = false;
};

}  // namespace tlbtest

// Use at the top of a test body, with a variable name for the guard.
#define TLB_REQUIRE_COMMA_LOCALE(guard)                                              \
  tlbtest::CommaDecimalLocale guard;                                                 \
  do {                                                                               \
    if (!guard.active()) {                                                           \
      if (tlbtest::RunningInCi()) {                                                  \
        FAIL() << "no comma-decimal locale (install the Debian package locales)";    \
      } else {                                                                       \
        GTEST_SKIP() << "no comma-decimal locale could be had";                      \
      }                                                                              \
    }                                                                                \
  } while (0)
