#pragma once
// Small helpers shared by every layer: narrow/wide text conversion, whole-file
// reading (with inline JSON accepted in place of a path), file tests,
// diagnostic lines and the glob matcher used by channel and alias scripts.
// Nothing here throws; failures come back as result values and diagnostic
// lines.
#include <cstdio>
#include <string>

// Reads the file named by pathOrText into out. When no such file exists (or the
// name is a directory) and the text contains '{', the text itself is taken as
// inline JSON and copied into out. A missing file without '{' prints
// "Could not open file <name>" and answers false with out holding the name.
[[nodiscard]] bool ReadFileToString(const wchar_t* pathOrText, std::string& out);

// Reads the whole of stream into out and closes the stream (always, also on
// failure). A null stream answers false.
[[nodiscard]] bool ReadFileToString(FILE* stream, std::string& out);

// Multibyte -> wide under the process's current locale. A byte that the locale
// cannot decode becomes U+DC00 + byte, which mbstring turns back into that byte,
// so any path survives the round trip. Null or empty text gives an empty string.
[[nodiscard]] std::wstring widestring(const char* text);

// Wide -> multibyte under the current locale; the inverse of widestring. A
// character the locale cannot encode becomes '?'. Null or empty gives "".
[[nodiscard]] std::string mbstring(const wchar_t* text);

// True when the file system reports status for the path (narrowed with
// mbstring); directories count as existing.
[[nodiscard]] bool FileExists(const wchar_t* path);

// Writes text and a newline to standard output.
void DebugOutput(const char* text);

// printf-formats format with the single string argument (the line is cut to
// 1023 bytes) and writes it with DebugOutput.
// REQUIRES: format holds exactly one %s conversion and no other.
void DebugOutput1(const char* format, const char* arg);

// Glob match of a whole text, byte by byte and case-sensitive: '?' is one byte,
// '[...]' a set (ranges, '\' escapes), '\x' the literal x, and '*' one or more
// bytes (two or more when it ends the pattern). An empty pattern matches any
// text. Malformed patterns match nothing.
[[nodiscard]] bool MatchField(const std::string& pattern, const std::string& text);
