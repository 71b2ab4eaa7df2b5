#pragma once
// Byte-truncating narrowing, wide-path file helpers, file-time dates and the
// export settings reader.
#include <cstdio>
#include <ctime>
#include <string>

// When a C host sets this, FormatDateAndTime breaks times down in local time
// instead of UTC. The library only reads it.
extern "C" __attribute__((visibility("default"))) bool g_bUseLocalTime;

// Keeps the low 8 bits of each character (exact only below U+0100). The result
// lives in a buffer of the calling thread that the next call on that thread,
// from any caller (Owfopen included), overwrites. A null text gives "".
[[nodiscard]] const char* ASCIIfromUnicode(const wchar_t* text);
[[nodiscard]] const char* ASCIIfromUnicode(const std::wstring& text);

// fopen with a wide path and mode; null when the file cannot be opened. The
// path is narrowed with mbstring, like every other path the library opens, so
// that it names the same file FileExists and the readers see.
[[nodiscard]] FILE* Owfopen(const wchar_t* path, const wchar_t* mode);

// Removes the file (path narrowed with mbstring); true on success.
bool DeleteFile(const wchar_t* path);

// Breaks a count of 100-ns ticks since 1601-01-01 UTC down into *out (UTC, or
// local time when g_bUseLocalTime is set). Sub-second ticks are dropped.
void FormatDateAndTime(unsigned long long fileTime, tm* out);

// Export settings, read from "./tlbexport.cfg" (name=value lines) on every
// call. keySelector and keyPath are accepted for the callers' sake and not used.
// An integer setting falls back to defaultValue when the file or the name is
// missing; a text setting falls back to defaultValue when the name is missing
// and to empty text when the file is missing.
[[nodiscard]] unsigned int ReadRegValue(unsigned int keySelector, const wchar_t* keyPath,
                                        const wchar_t* name, unsigned int defaultValue);
[[nodiscard]] std::wstring ReadRegStringValue(unsigned int keySelector, const wchar_t* keyPath,
                                              const wchar_t* name, const wchar_t* defaultValue);
