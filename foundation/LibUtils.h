#pragma once
// Small helpers shared by every layer: narrow/wide text conversion, whole-file
// reading (with inline JSON accepted in place of a path), file tests,
// diagnostic lines and the glob matcher used by channel and alias scripts.
// Nothing here throws; failures come back as result values and diagnostic
// lines.
#include <cstdio>
#include <string>

// Reads the file named by pathOrText into out (a regular file through
// SQLite's VFS: see VfsFile.h). When no such file exists (or the name is a
// directory) and the text contains '{', the text itself is taken as inline
// JSON and copied into out. A missing file without '{' prints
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

// UTF-8 <-> wide text, whatever the process locale: the texts of MDF files,
// signal databases and JSON documents are UTF-8, and wide strings hold
// Unicode code points. A byte that is not part of valid UTF-8 becomes
// U+DC00 + byte, and Utf8FromWide turns such a character back into its byte,
// so any byte string survives the round trip unchanged (as with widestring).
// Utf8FromWide writes U+FFFD for a character that is no Unicode scalar value
// (another lone surrogate, or a value above U+10FFFF).
[[nodiscard]] std::wstring WideFromUtf8(const char* text, size_t length);
[[nodiscard]] inline std::wstring WideFromUtf8(const std::string& text) {
  return WideFromUtf8(text.data(), text.size());
}
[[nodiscard]] std::string Utf8FromWide(const wchar_t* text, size_t length);
[[nodiscard]] inline std::string Utf8FromWide(const std::wstring& text) {
  return Utf8FromWide(text.data(), text.size());
}
// The same into out, which keeps its capacity (no allocation once it is large
// enough).
void WideFromUtf8(const char* text, size_t length, std::wstring& out);
void Utf8FromWide(const wchar_t* text, size_t length, std::string& out);
// Appends the UTF-8 form of one Unicode scalar value.
// REQUIRES: codePoint <= 0x10FFFF and is no surrogate.
void AppendUtf8(std::string& out, char32_t codePoint);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
[[nodiscard]] bool IsValidUtf8(const char* text, size_t length);
// Text of a file that names no encoding: kept when it is valid UTF-8,
// otherwise taken as Latin-1, each byte one character, and given as UTF-8.
[[nodiscard]] std::string Utf8OrLatin1(std::string text);

// strtod in the "C" locale: the decimal point is '.', whatever the process
// locale says.
[[nodiscard]] double StrToDouble(const char* text, char** end = nullptr);

// True when the file system reports status for the path (narrowed with
// mbstring); directories count as existing.
[[nodiscard]] bool FileExists(const wchar_t* path);

// Whether both paths name one existing file (the same device and inode), also
// through a different spelling, a symbolic link or a hard link.
[[nodiscard]] bool IsSameFile(const char* pathA, const char* pathB);

// True, after printing "Output file is <what>!" and the output path, when
// output names the file input (by any spelling or link): an output never
// replaces one of its inputs. what: "the data file", "the hit list"...
// An input that names no existing file (inline JSON text) is never the
// output.
[[nodiscard]] bool OutputNamesInputFile(const std::string& output, const std::string& input, const char* what);

// An output that is complete or absent: it is written to a fresh temporary
// file in the target's folder and renamed over the target only by Commit, so
// a failure at any point leaves whatever was at the target as it was. A
// target that exists but is not a regular file (a device such as /dev/null,
// a FIFO) cannot be replaced by a rename; it is written in place instead.
// A symbolic link at the target is followed, so the file it names is
// replaced and the link kept. Nothing here prints: callers report.
class COutputFile {
 public:
  // target: the narrow path of the output, as it would be opened.
  explicit COutputFile(std::string target);
  // Discards the output unless it was committed.
  ~COutputFile();
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  // Creates the temporary file, empty, with the permissions of the file it
  // will replace (0666 less the umask for a new one). False, with errno
  // set, when it cannot (missing folder, no permission).
  [[nodiscard]] bool Begin();
  // Where the writer writes, after Begin: the temporary file, or the
  // target itself when it is written in place.
  const std::string& Path() const { return m_path; }
  // The target's path (after following a symbolic link).
  const std::string& Target() const { return m_target; }
  // Whether Begin chose to write the target in place (it is no regular
  // file). A writer that needs a regular file (a database) refuses then.
  bool InPlace() const { return m_inPlace; }
  // REQUIRES: the writer has closed Path(). Flushes the file to disk and
  // renames it over the target. False, with the temporary removed and the
  // target untouched, when that fails.
  [[nodiscard]] bool Commit();
  // Removes the temporary file; the target stays as it was.
  void Discard();

 private:
  std::string m_target;
  std::string m_path;
  bool m_inPlace = false;
  bool m_pending = false;  // a temporary file exists and is ours to remove
};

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
