#include "foundation/GlobalFunctions.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include "foundation/LibUtils.h"
#include "foundation/VfsFile.h"

extern "C" {
bool g_bUseLocalTime = false;
}

// ---------------------------------------------------------------------------
// Byte-truncating narrowing

namespace {
// The result of ASCIIfromUnicode lives in a buffer of the calling thread, so
// that calls on other threads cannot overwrite it. It grows to hold any text:
// a cut SQL statement or path would silently mean something else.
const char* NarrowLow8(const wchar_t* text, size_t len) {
  thread_local std::string convert;
  convert.resize(len);
  for (size_t i = 0; i < len; ++i) convert[i] = static_cast<char>(static_cast<unsigned char>(text[i] & 0xFF));
  return convert.c_str();
}
}  // namespace

const char* ASCIIfromUnicode(const wchar_t* text) {
  if (text == nullptr) return NarrowLow8(L"", 0);
  return NarrowLow8(text, std::wcslen(text));
}

const char* ASCIIfromUnicode(const std::wstring& text) { return NarrowLow8(text.c_str(), text.size()); }

// ---------------------------------------------------------------------------
// Files

FILE* Owfopen(const wchar_t* path, const wchar_t* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  // Own copy: the narrowed mode lives in the conversion buffer that the next
  // conversion overwrites.
  const std::string narrowMode = ASCIIfromUnicode(mode);
  const std::string narrowPath = mbstring(path);
  return std::fopen(narrowPath.c_str(), narrowMode.c_str());
}

bool DeleteFile(const wchar_t* path) {
  if (path == nullptr) return false;
  return unlink(mbstring(path).c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Dates

void FormatDateAndTime(unsigned long long fileTime, tm* out) {
  if (out == nullptr) return;
  // Seconds between 1601-01-01 and 1970-01-01. Signed, so that file times
  // before 1970 give negative Unix times instead of wrapping.
  constexpr long long kEpochDifference = 11644473600LL;
  constexpr unsigned long long kTicksPerSecond = 10000000ULL;
  const time_t seconds = static_cast<time_t>(static_cast<long long>(fileTime / kTicksPerSecond) - kEpochDifference);
  tm result{};
  const tm* done = g_bUseLocalTime ? localtime_r(&seconds, &result) : gmtime_r(&seconds, &result);
  *out = done != nullptr ? result : tm{};
}

// ---------------------------------------------------------------------------
// Settings file
//
// "./tlbexport.cfg": one name=value per line. No sections, comments or quotes;
// a line without '=' is skipped. The name is everything before the first '='
// (blanks included, case-sensitive); the value is the rest of the line without
// its line end ("\n" or "\r\n"). Names and values are UTF-8 text (a value
// that is not valid UTF-8 is taken as Latin-1). Lines are read in pieces of at
// most 4095 bytes, each piece examined as a line of its own.

namespace {

enum class Lookup { kNoFile, kNoSuchName, kFound };

Lookup FindSetting(const wchar_t* name, std::string& value) {
  // Read whole, and not with stdio: the path may name a database this
  // process has open. A file that cannot be read counts as one naming
  // nothing, as it always has.
  std::string text;
  const WholeFile read = ReadWholeFile("./tlbexport.cfg", text);
  if (read == WholeFile::kCannotOpen) return Lookup::kNoFile;
  const std::string wanted = name != nullptr ? Utf8FromWide(name, std::wcslen(name)) : std::string();
  char line[4096];
  for (size_t at = 0; at < text.size();) {
    // One piece as fgets would give it: through the next '\n', at most
    // sizeof line - 1 bytes, examined as a C string (up to a NUL byte).
    const size_t lineEnd = text.find('\n', at);
    const size_t length = std::min((lineEnd == std::string::npos ? text.size() : lineEnd + 1) - at, sizeof line - 1);
    std::memcpy(line, text.data() + at, length);
    line[length] = '\0';
    at += length;
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr) continue;
    const size_t nameLen = static_cast<size_t>(eq - line);
    if (nameLen != wanted.size() || std::memcmp(line, wanted.data(), nameLen) != 0) continue;
    const char* v = eq + 1;
    size_t len = std::strlen(v);
    if (len > 0 && v[len - 1] == '\n') --len;
    // A file written on Windows ends its lines with "\r\n".
    if (len > 0 && v[len - 1] == '\r') --len;
    value.assign(v, len);
    return Lookup::kFound;
  }
  return Lookup::kNoSuchName;
}

}  // namespace

unsigned int ReadRegValue(unsigned int /*keySelector*/, const wchar_t* /*keyPath*/, const wchar_t* name,
                          unsigned int defaultValue) {
  std::string value;
  if (FindSetting(name, value) != Lookup::kFound) return defaultValue;
  // Base 0: decimal, 0x hexadecimal, leading 0 octal; no digits gives 0.
  return static_cast<unsigned int>(std::strtoul(value.c_str(), nullptr, 0));
}

std::wstring ReadRegStringValue(unsigned int /*keySelector*/, const wchar_t* /*keyPath*/, const wchar_t* name,
                                const wchar_t* defaultValue) {
  std::string value;
  switch (FindSetting(name, value)) {
    case Lookup::kNoFile:
      return std::wstring();
    case Lookup::kNoSuchName:
      return defaultValue != nullptr ? std::wstring(defaultValue) : std::wstring();
    case Lookup::kFound:
      break;
  }
  // Editors on Windows may still save the file as Latin-1.
  return WideFromUtf8(Utf8OrLatin1(std::move(value)));
}
