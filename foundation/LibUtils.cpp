#include "foundation/LibUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Text conversion
//
// Paths reach the library as UTF-8 bytes from Python or as arbitrary bytes from
// C hosts, are widened at the C interface and narrowed again where a file is
// opened. Bytes the locale cannot decode are kept as U+DC00 + byte (the same
// trick as Python's surrogateescape) so that such a path still names its file
// after the round trip instead of being cut short or emptied.

namespace {
constexpr wchar_t kEscapeBase = 0xDC00;
constexpr wchar_t kEscapeLast = 0xDCFF;
}  // namespace

std::wstring widestring(const char* text) {
  std::wstring out;
  if (text == nullptr || *text == '\0') return out;
  const size_t len = std::strlen(text);
  out.reserve(len);
  std::mbstate_t state{};
  size_t pos = 0;
  while (pos < len) {
    wchar_t wc = 0;
    const size_t used = std::mbrtowc(&wc, text + pos, len - pos, &state);
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
      // Invalid, or a sequence cut off by the end of the text.
      out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(text[pos])));
      state = std::mbstate_t{};
      ++pos;
      continue;
    }
    out.push_back(wc);
    pos += used;
  }
  return out;
}

std::string mbstring(const wchar_t* text) {
  std::string out;
  if (text == nullptr || *text == L'\0') return out;
  const size_t len = std::wcslen(text);
  out.reserve(len);
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (size_t i = 0; i < len; ++i) {
    const wchar_t wc = text[i];
    if (wc >= kEscapeBase && wc <= kEscapeLast) {
      out.push_back(static_cast<char>(wc - kEscapeBase));
      continue;
    }
    const size_t n = std::wcrtomb(bytes, wc, &state);
    if (n == static_cast<size_t>(-1)) {
      out.push_back('?');
      state = std::mbstate_t{};
      continue;
    }
    out.append(bytes, n);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files

bool FileExists(const wchar_t* path) {
  struct stat st;
  return stat(mbstring(path).c_str(), &st) == 0;
}

bool ReadFileToString(FILE* stream, std::string& out) {
  if (stream == nullptr) return false;
  bool ok = true;
  try {
    out.clear();
    // The size is only a hint: a pipe has none, and a file may change while
    // it is read, so the loop below reads to the end whatever it finds.
    if (fseeko(stream, 0, SEEK_END) == 0) {
      const off_t size = ftello(stream);
      if (size > 0) out.reserve(static_cast<size_t>(size));
    }
    if (fseeko(stream, 0, SEEK_SET) != 0) clearerr(stream);
    char chunk[16384];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) out.append(chunk, got);
    // A read error would leave a silently truncated document.
    ok = std::ferror(stream) == 0;
  } catch (const std::exception&) {  // bad_alloc / length_error on a huge file
    ok = false;
  }
  std::fclose(stream);
  if (!ok) out.clear();
  return ok;
}

bool ReadFileToString(const wchar_t* pathOrText, std::string& out) {
  std::string narrow = mbstring(pathOrText);
  struct stat st;
  if (stat(narrow.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    FILE* stream = std::fopen(narrow.c_str(), "re");
    if (stream == nullptr) return false;
    return ReadFileToString(stream, out);
  }
  // Scripts may be handed over as JSON text instead of a file name.
  out.swap(narrow);
  if (out.find('{') != std::string::npos) return true;
  DebugOutput1("Could not open file %s", out.c_str());
  return false;
}

bool IsSameFile(const char* pathA, const char* pathB) {
  if (pathA == nullptr || pathB == nullptr) return false;
  struct stat a, b;
  return stat(pathA, &a) == 0 && stat(pathB, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// The folder of path, with its trailing '/', and the name after it.
std::pair<std::string, std::string> SplitFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Room for the hidden prefix and the random suffix within a file name of at
// most 255 bytes.
constexpr size_t kMaxTempStem = 200;

}  // namespace

COutputFile::COutputFile(std::string target) : m_target(std::move(target)) {
  struct stat st;
  if (lstat(m_target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A rename would replace the link itself, where a plain write goes
    // through it to the file it names.
    if (char* resolved = realpath(m_target.c_str(), nullptr)) {
      m_target = resolved;
      std::free(resolved);
    }
  }
}

COutputFile::~COutputFile() { Discard(); }

bool COutputFile::Begin() {
  Discard();
  m_inPlace = false;
  mode_t mode = 0;
  struct stat st;
  if (stat(m_target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      m_inPlace = true;
      m_path = m_target;
      return true;
    }
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  auto [folder, name] = SplitFolder(m_target);
  if (name.empty()) {
    errno = EISDIR;
    return false;
  }
  if (name.size() > kMaxTempStem) name.resize(kMaxTempStem);
  std::string temp = folder + "." + name + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  // Closed at once: SQLite drops its locks on a file when any descriptor of
  // the process on that file is closed, so none may stay open beside it.
  const bool modeSet = fchmod(fd, mode) == 0;
  const int savedErrno = errno;
  close(fd);
  m_path = std::move(temp);
  m_pending = true;
  if (!modeSet) {
    Discard();
    errno = savedErrno;
    return false;
  }
  return true;
}

bool COutputFile::Commit() {
  if (m_inPlace) return true;
  if (!m_pending) {
    errno = ENOENT;
    return false;
  }
  // The data reach the disk before the name does, so that a crash right
  // after the rename cannot leave an empty or partial file at the target.
  const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  ok = ok && std::rename(m_path.c_str(), m_target.c_str()) == 0;
  if (!ok) {
    const int savedErrno = errno;
    Discard();
    errno = savedErrno;
    return false;
  }
  m_pending = false;
  const std::string folder = SplitFolder(m_target).first;
  const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);  // the rename itself made durable, where the file system allows
    close(dir);
  }
  return true;
}

void COutputFile::Discard() {
  if (!m_pending) return;
  unlink(m_path.c_str());
  m_pending = false;
}

// ---------------------------------------------------------------------------
// Diagnostics

void DebugOutput(const char* text) {
  std::fputs(text != nullptr ? text : "", stdout);
  std::fputc('\n', stdout);
  // The host (usually Python) writes to the same descriptor through its own
  // buffers; flushing keeps the lines in order with its output.
  std::fflush(stdout);
}

void DebugOutput1(const char* format, const char* arg) {
  char line[1024];
  if (format == nullptr) format = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(line, sizeof line, format, arg != nullptr ? arg : "");
#pragma GCC diagnostic pop
  DebugOutput(line);
}

// ---------------------------------------------------------------------------
// Wildcard matching
//
// A '*' takes one byte at once and then as many more as the rest of the
// pattern needs; at the very end of a pattern it takes at least two. Every
// other element takes exactly one byte. That makes a '*' the same as "one
// byte, then a classic zero-or-more star", so the usual single-backtrack scan
// applies: on a mismatch only the most recent star needs to take one more
// byte, and running out of text can never be cured by an earlier star taking
// more. Matching therefore costs at most pattern length x text length and uses
// no recursion, whatever the number of stars a script puts in a pattern.

namespace {

struct SetRange {
  int lo;  // signed byte values, as sets order them
  int hi;
};

// Whether c is in the set described by setText (the bytes between '[' and its
// ']'). A '-' range takes back the member added just before it, so members are
// kept in order of addition, as ranges.
bool match_set(std::string_view setText, char c) {
  thread_local std::vector<SetRange> members;  // reused: no allocation per call
  members.clear();
  const auto add = [](int lo, int hi) { members.push_back({lo, hi}); };
  const auto byteValue = [](char b) { return static_cast<int>(static_cast<signed char>(b)); };

  const size_t n = setText.size();
  size_t i = 0;
  while (i < n) {
    const char b = setText[i];
    if (b == '-' && i == 0) {
      add('-', '-');
      ++i;
    } else if (b == '-') {
      if (i + 1 == n) return false;  // "[a-]" matches nothing
      const int lo = byteValue(setText[i - 1]);
      const int hi = byteValue(setText[i + 1]);
      i += 2;
      if (!members.empty()) {
        SetRange& last = members.back();
        if (last.hi > last.lo) {
          --last.hi;
        } else {
          members.pop_back();
        }
      }
      if (lo <= hi) add(lo, hi);
    } else if (b == '\\') {
      if (i + 1 == n) return false;
      add(byteValue(setText[i + 1]), byteValue(setText[i + 1]));
      i += 2;
    } else {
      add(byteValue(b), byteValue(b));
      ++i;
    }
  }
  const int v = byteValue(c);
  for (const SetRange& r : members) {
    if (r.lo <= v && v <= r.hi) return true;
  }
  return false;
}

// Whether pattern from p matches the whole of text from t.
bool match_remainder(const std::string& pattern, size_t p, const std::string& text, size_t t) {
  const size_t m = pattern.size();
  const size_t n = text.size();
  constexpr size_t kNoStar = static_cast<size_t>(-1);
  size_t starP = kNoStar;  // pattern position just after the latest star
  size_t starT = 0;        // text position the rest was last tried from

  for (;;) {
    bool mismatch = false;
    if (p < m && t < n) {
      const char pc = pattern[p];
      if (pc == '?') {
        ++p;
        ++t;
      } else if (pc == '[') {
        size_t close = p + 1;
        while (close < m && pattern[close] != ']') {
          if (pattern[close] == '\\') {
            if (close + 1 == m) return false;
            close += 2;
          } else {
            ++close;
          }
        }
        if (close >= m) return false;  // unclosed set
        if (match_set(std::string_view(pattern).substr(p + 1, close - p - 1), text[t])) {
          p = close + 1;
          ++t;
        } else {
          mismatch = true;
        }
      } else if (pc == '\\') {
        if (p + 1 == m) return false;
        if (pattern[p + 1] == text[t]) {
          p += 2;
          ++t;
        } else {
          mismatch = true;
        }
      } else if (pc == '*') {
        ++p;
        ++t;
        if (p == m) return t < n;
        starP = p;
        starT = t;
      } else if (pc == text[t]) {
        ++p;
        ++t;
      } else {
        mismatch = true;
      }
    } else if (p == m && t == n) {
      return true;
    } else if (t == n) {
      return false;  // pattern left over; a star taking more leaves even less text
    } else {
      mismatch = true;  // text left over
    }

    if (mismatch) {
      if (starP == kNoStar) return false;
      ++starT;
      if (starT >= n) return false;
      p = starP;
      t = starT;
    }
  }
}

bool match_wildcard(const std::string& pattern, const std::string& text) {
  return match_remainder(pattern, 0, text, 0);
}

}  // namespace

bool MatchField(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return true;
  return match_wildcard(pattern, text);
}
