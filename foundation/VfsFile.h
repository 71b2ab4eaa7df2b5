#pragma once
// Reading files that may be signal databases this process has open.
//
// POSIX record locks belong to a process and a file, not to a descriptor:
// closing any descriptor of a file drops every lock the process holds on it,
// also those SQLite's connections took through descriptors of their own, and
// another program may then commit in the middle of their reads. Any path
// handed to the library (a script, a hit list, the settings file, an MDF
// input) may name such a database, so regular files are read here through
// SQLite's default VFS: it shares its record of each file's locks with the
// process's connections, and its close keeps a descriptor open, until those
// locks are released, while the process holds any on that file.
//
// Files of other kinds (pipes, devices) cannot be databases; they are read
// through stdio, which may block on them as it always has.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3_file;

// A regular file opened read-only through SQLite's default VFS. Not for
// sharing between threads; separate objects may be used on separate threads.
class CVfsFile {
 public:
  // path: narrow, as it would be opened. IsOpen() tells whether it was.
  explicit CVfsFile(const std::string& path);
  ~CVfsFile();
  CVfsFile(const CVfsFile&) = delete;
  CVfsFile& operator=(const CVfsFile&) = delete;

  bool IsOpen() const { return m_open; }
  // The size the file has now. False when it cannot be told (or not open).
  [[nodiscard]] bool Size(uint64_t& size) const;
  // Reads exactly count bytes at offset into dst. False when the read fails
  // or the file ends before.
  // REQUIRES: dst has room for count bytes.
  [[nodiscard]] bool ReadAt(uint64_t offset, void* dst, size_t count);

 private:
  struct FreeName {
    void operator()(const char* name) const;
  };

  sqlite3_file* File() const;

  std::unique_ptr<const char, FreeName> m_name;  // owned; SQLite's form of the path, alive until the close
  std::unique_ptr<unsigned char[]> m_file;       // owned; the VFS's file object
  bool m_open = false;
};

enum class WholeFile { kRead, kCannotOpen, kReadFailed };

// The whole file at path (narrow) into out: a regular file through the VFS,
// another kind through stdio. out is empty unless the answer is kRead.
[[nodiscard]] WholeFile ReadWholeFile(const std::string& path, std::string& out);

// Whether path names a regular file whose first count bytes are prefix.
[[nodiscard]] bool RegularFileStartsWith(const std::string& path, const void* prefix, size_t count);
