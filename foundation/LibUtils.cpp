#include "foundation/LibUtils.h"

#include <fcntl.h>
#include <locale.h>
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

#include "foundation/VfsFile.h"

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
// UTF-8
//
// Locale-free on purpose: under the "C" locale (the default of a C host) or a
// Latin-1 one, the locale's conversion would turn every non-ASCII character of
// a channel name into something else, and the database would not hold the
// bytes the MDF file and the scripts name.

namespace {

// Length of the well-formed UTF-8 sequence at text[0 .. length), with its
// code point in cp; 0 when the bytes there are no such sequence.
size_t DecodeUtf8(const unsigned char* text, size_t length, char32_t& cp) {
  const unsigned char b0 = text[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    min = 0x80;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    min = 0x800;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    min = 0x10000;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (length < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (text[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void WideFromUtf8(const char* text, size_t length, std::wstring& out) {
  out.clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t pos = 0;
  while (pos < length) {
    char32_t cp = 0;
    const size_t used = DecodeUtf8(bytes + pos, length - pos, cp);
    if (used == 0) {
      out.push_back(static_cast<wchar_t>(kEscapeBase + bytes[pos]));
      ++pos;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    pos += used;
  }
}

std::wstring WideFromUtf8(const char* text, size_t length) {
  std::wstring out;
  out.reserve(length);
  WideFromUtf8(text, length, out);
  return out;
}

void Utf8FromWide(const wchar_t* text, size_t length, std::string& out) {
  // Only escapes of bytes that cannot begin or continue valid UTF-8 are
  // undone; WideFromUtf8 makes no others.
  constexpr auto kEscapedHighByte = static_cast<char32_t>(kEscapeBase + 0x80);
  out.clear();
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<char32_t>(text[i]);
    if (c >= kEscapedHighByte && c <= static_cast<char32_t>(kEscapeLast)) {
      out.push_back(static_cast<char>(c - kEscapeBase));
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
}

std::string Utf8FromWide(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  Utf8FromWide(text, length, out);
  return out;
}

bool IsValidUtf8(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t pos = 0;
  while (pos < length) {
    char32_t cp = 0;
    const size_t used = DecodeUtf8(bytes + pos, length - pos, cp);
    if (used == 0) return false;
    pos += used;
  }
  return true;
}

std::string Utf8OrLatin1(std::string text) {
  if (IsValidUtf8(text.data(), text.size())) return text;
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

double StrToDouble(const char* text, char** end) {
  static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // newlocale fails only when memory runs out.
  if (classic == static_cast<locale_t>(nullptr)) return std::strtod(text, end);
  return strtod_l(text, end, classic);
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
    // Not with stdio: the path may name a database this process has open.
    return ReadWholeFile(narrow, out) == WholeFile::kRead;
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

bool OutputNamesInputFile(const std::string& output, const std::string& input, const char* what) {
  if (!IsSameFile(output.c_str(), input.c_str())) return false;
  DebugOutput((std::string("Output file is ") + what + "!").c_str());
  DebugOutput(output.c_str());
  return true;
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

// The process's file creation mask. Linux reports it (since 4.7); umask can
// only be read by setting it, and for that moment every file another thread
// creates would get the mask set in between, so it is the last resort.
mode_t CurrentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) != 0) continue;
      char* end = nullptr;
      const unsigned long mask = std::strtoul(line + 6, &end, 8);
      if (end != line + 6) {
        std::fclose(status);
        return static_cast<mode_t>(mask & 0777);
      }
    }
    std::fclose(status);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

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
    mode = 0666 & ~CurrentUmask();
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
  // One lock for the whole line: lines of calls running on other threads
  // come before or after it, never inside.
  flockfile(stdout);
  std::fputs(text != nullptr ? text : "", stdout);
  std::fputc('\n', stdout);
  // The host (usually Python) writes to the same descriptor through its own
  // buffers; flushing keeps the lines in order with its output.
  std::fflush(stdout);
  funlockfile(stdout);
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
