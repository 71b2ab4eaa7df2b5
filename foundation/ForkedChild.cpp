#include "foundation/ForkedChild.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/LibUtils.h"

namespace forked {
namespace {

// A descriptor this process inherited at its last fork, and the file it
// was open on then.
struct Inherited {
  int fd;
  dev_t device;
  ino_t inode;
};

// The descriptors inherited at the last fork, and for each whether it has
// been seen closed since: its number may come back for a connection of the
// child's own, which must not be taken for the inherited one.
struct InheritedFiles {
  std::vector<Inherited> files;
  std::vector<std::atomic<bool>> closed;
};

// Written only by NoteInheritedFiles, in a child before it has a second
// thread; allocated once and never destroyed, so that a fork during the
// process's exit still finds it.
InheritedFiles& Inheritance() {
  static auto* inheritance = new InheritedFiles();
  return *inheritance;
}

std::atomic<uint64_t> generation{0};

void NoteIfRegularFile(int fd, std::vector<Inherited>& files) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) files.push_back({fd, st.st_dev, st.st_ino});
}

// The child's side of every fork. Only the descriptors open now count: those
// of an earlier fork that are still open are among them, and any closed since
// took SQLite's copy of its record with it.
void NoteInheritedFiles() {
  const int savedErrno = errno;
  std::vector<Inherited>& files = Inheritance().files;
  files.clear();
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == own) continue;
      NoteIfRegularFile(static_cast<int>(fd), files);
    }
    closedir(dir);
  } else {
    // Without /proc, every descriptor number the process may use.
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < limit; ++fd) NoteIfRegularFile(static_cast<int>(fd), files);
  }
  Inheritance().closed = std::vector<std::atomic<bool>>(files.size());
  generation.fetch_add(1, std::memory_order_relaxed);
  errno = savedErrno;
}

[[maybe_unused]] const int forkHandler = pthread_atfork(nullptr, nullptr, NoteInheritedFiles);

}  // namespace

bool MayOpenDatabase(const std::string& path) {
  InheritedFiles& inheritance = Inheritance();
  if (inheritance.files.empty()) return true;
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return true;
  for (size_t i = 0; i < inheritance.files.size(); ++i) {
    const Inherited& file = inheritance.files[i];
    if (file.device != target.st_dev || file.inode != target.st_ino) continue;
    if (inheritance.closed[i].load(std::memory_order_relaxed)) continue;
    struct stat now;
    if (fstat(file.fd, &now) != 0 || now.st_dev != file.device || now.st_ino != file.inode) {
      inheritance.closed[i].store(true, std::memory_order_relaxed);
      continue;
    }
    DebugOutput(HeldAtForkLine(path).c_str());
    return false;
  }
  return true;
}

uint64_t Generation() { return generation.load(std::memory_order_relaxed); }

std::string HeldAtForkLine(const std::string& path) {
  return "Database " + path +
         " was open in the parent process when this process was forked, so this process cannot lock it: have the "
         "parent open it only after the fork, or not at all, or use the spawn start method";
}

}  // namespace forked
