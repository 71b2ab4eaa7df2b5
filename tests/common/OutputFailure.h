#pragma once
// Helpers for tests of outputs that fail midway: a forked child whose files
// may not grow past a limit (a full disk, as far as a writer can tell), and
// the listing of a folder to show that nothing was left behind.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tlbtest {

struct ChildOutcome {
  bool exited = false;  // false when the child died of a signal
  int result = -1;      // fn's answer, as an exit status (0 to 255)
  std::string printed;  // what the child wrote to standard output
};

// Runs fn in a child process after prepare() (which answers false when the
// child cannot be set up; the outcome's result is then 255). Standard
// output goes through a pipe, so whatever the child may no longer write,
// what it prints still arrives.
template <typename Prepare, typename Fn>
ChildOutcome RunInChild(Prepare prepare, Fn fn) {
  ChildOutcome outcome;
  int out[2];
  if (pipe(out) != 0) return outcome;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    if (!prepare()) _exit(255);
    const int result = fn();
    std::fflush(stdout);
    _exit(result & 0xff);
  }
  close(out[1]);
  if (child < 0) {
    close(out[0]);
    return outcome;
  }
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) outcome.printed.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.exited = true;
    outcome.result = WEXITSTATUS(status);
  }
  return outcome;
}

// Runs fn in a child process whose writes beyond fileBytes in any file fail
// (EFBIG; SIGXFSZ is ignored, so the writer sees an ordinary write error),
// and that the kernel kills once it has used cpuSeconds of processor time
// (exited is then false): a loop that would never end fails the test
// instead of hanging it. No core file is left. RLIM_INFINITY sets no limit.
template <typename Fn>
ChildOutcome RunWithLimits(rlim_t fileBytes, rlim_t cpuSeconds, Fn fn) {
  return RunInChild(
      [fileBytes, cpuSeconds] {
        if (fileBytes != RLIM_INFINITY) {
          signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{fileBytes, fileBytes};
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        }
        if (cpuSeconds == RLIM_INFINITY) return true;
        const rlimit noCore{0, 0};
        const rlimit cpu{cpuSeconds, cpuSeconds + 1};
        return setrlimit(RLIMIT_CORE, &noCore) == 0 && setrlimit(RLIMIT_CPU, &cpu) == 0;
      },
      fn);
}

template <typename Fn>
ChildOutcome RunWithFileSizeLimit(rlim_t limitBytes, Fn fn) {
  return RunWithLimits(limitBytes, RLIM_INFINITY, fn);
}

template <typename Fn>
ChildOutcome RunWithCpuLimit(rlim_t cpuSeconds, Fn fn) {
  return RunWithLimits(RLIM_INFINITY, cpuSeconds, fn);
}

// Runs fn in a child process that file modes bind: as root (where CI runs)
// the child gives up its rights and becomes the unprivileged user 65534, so
// that a read-only file really is read-only to it. Files it must reach need
// modes that let any user do so.
template <typename Fn>
ChildOutcome RunBoundByFileModes(Fn fn) {
  return RunInChild(
      [] {
        if (geteuid() != 0) return true;
        return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
      },
      fn);
}

// The names in a folder, sorted.
inline std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes of a file; empty when it cannot be read.
inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tlbtest
