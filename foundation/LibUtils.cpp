#include "foundation/LibUtils.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string_view>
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
