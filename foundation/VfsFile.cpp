#include "foundation/VfsFile.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/LibUtils.h"

namespace {

// Bytes per read of a whole file: xRead takes an int.
constexpr size_t kChunk = size_t{1} << 20;

}  // namespace

void CVfsFile::FreeName::operator()(const char* name) const { sqlite3_free_filename(name); }

CVfsFile::CVfsFile(const std::string& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || path.empty() || path.find('\0') != std::string::npos) return;
  // The VFS is handed names as SQLite's own opens hand them: the full path
  // its xFullPathname makes, in a filename object that lives until the
  // close (the VFS may keep a pointer to it). A name it cannot resolve is
  // passed as it is.
  const int room = std::max(vfs->mxPathname, PATH_MAX) + 1;
  std::string full(static_cast<size_t>(room), '\0');
  const int resolved = vfs->xFullPathname(vfs, path.c_str(), room, &full[0]);
  // SQLITE_OK_SYMLINK counts as success: the path went through a link.
  const char* name = (resolved & 0xff) == SQLITE_OK ? full.c_str() : path.c_str();
  m_name.reset(sqlite3_create_filename(name, "", "", 0, nullptr));
  if (!m_name) return;
  m_file = std::make_unique<unsigned char[]>(static_cast<size_t>(vfs->szOsFile));
  int outFlags = 0;
  const int rc = vfs->xOpen(vfs, m_name.get(), File(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &outFlags);
  if (rc == SQLITE_OK) {
    m_open = true;
  } else if (File()->pMethods != nullptr) {
    // A failed open may still leave methods to be closed.
    File()->pMethods->xClose(File());
    File()->pMethods = nullptr;
  }
}

CVfsFile::~CVfsFile() {
  // The VFS keeps the descriptor open beyond this close while the process
  // holds locks on the file: that is what keeps them.
  if (m_file && File()->pMethods != nullptr) File()->pMethods->xClose(File());
}

sqlite3_file* CVfsFile::File() const {
  // operator new[] aligns for any fundamental type; the object is made of
  // pointers and integers.
  return reinterpret_cast<sqlite3_file*>(m_file.get());
}

bool CVfsFile::Size(uint64_t& size) const {
  if (!m_open) return false;
  sqlite3_int64 bytes = 0;
  if (File()->pMethods->xFileSize(File(), &bytes) != SQLITE_OK || bytes < 0) return false;
  if (bytes == 0) {
    // The unix VFS reports a file of one byte as empty (a work-around of its
    // own for a file system that needs it); one byte read tells.
    unsigned char first = 0;
    if (File()->pMethods->xRead(File(), &first, 1, 0) == SQLITE_OK) bytes = 1;
  }
  size = static_cast<uint64_t>(bytes);
  return true;
}

bool CVfsFile::ReadAt(uint64_t offset, void* dst, size_t count) {
  if (!m_open) return false;
  auto* bytes = static_cast<unsigned char*>(dst);
  while (count > 0) {
    const size_t n = std::min(count, kChunk);
    if (offset > static_cast<uint64_t>(LLONG_MAX) - n) return false;
    // A read that passes the end answers SQLITE_IOERR_SHORT_READ.
    if (File()->pMethods->xRead(File(), bytes, static_cast<int>(n), static_cast<sqlite3_int64>(offset)) !=
        SQLITE_OK) {
      return false;
    }
    bytes += n;
    offset += n;
    count -= n;
  }
  return true;
}

namespace {

WholeFile ReadThroughVfs(const std::string& path, std::string& out) {
  CVfsFile file(path);
  if (!file.IsOpen()) return WholeFile::kCannotOpen;
  // The size is taken again before each piece: the file may change while it
  // is read, and the reading goes on to the end it has then.
  for (;;) {
    uint64_t size = 0;
    if (!file.Size(size)) break;
    const uint64_t at = out.size();
    if (at >= size) {
      out.resize(static_cast<size_t>(size));  // cut short while it was read
      return WholeFile::kRead;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
    out.resize(static_cast<size_t>(at) + n);
    if (file.ReadAt(at, &out[static_cast<size_t>(at)], n)) continue;
    // Only a file that has shrunk since its size was taken explains a read
    // that fails; its new end is then tried again.
    uint64_t now = 0;
    if (!file.Size(now) || now >= at + n) break;
    out.resize(static_cast<size_t>(at));
  }
  out.clear();
  return WholeFile::kReadFailed;
}

}  // namespace

WholeFile ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  try {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return ReadThroughVfs(path, out);
  } catch (const std::exception&) {  // bad_alloc / length_error on a huge file
    out.clear();
    return WholeFile::kReadFailed;
  }
  FILE* stream = std::fopen(path.c_str(), "re");
  if (stream == nullptr) return WholeFile::kCannotOpen;
  return ReadFileToString(stream, out) ? WholeFile::kRead : WholeFile::kReadFailed;
}

bool RegularFileStartsWith(const std::string& path, const void* prefix, size_t count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  CVfsFile file(path);
  std::string head(count, '\0');
  return file.ReadAt(0, &head[0], count) && std::memcmp(head.data(), prefix, count) == 0;
}
