// Text conversion, whole-file reading, file helpers, diagnostic lines and
// file-time dates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Locales.h"
#include "OutputFailure.h"
#include "foundation/GlobalFunctions.h"
#include "foundation/LibUtils.h"

namespace {

namespace fs = std::filesystem;
using tlbtest::FileBytes;
using tlbtest::FolderEntries;

// A private directory, removed with its contents at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory. If it
  // fails, path_ stays empty and ok() returns false, which is why each test asserts ok() first.
  TempDir() {
    char templ[] = "/tmp/tlb_libutils_XXXXXX";
    const char* made = mkdtemp(templ);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload of remove_all does not throw, so a directory that cannot be removed
    // never makes the destructor throw.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Copying is disabled so that two objects never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  // Path("") gives the directory with a trailing slash, which tests use to name the directory
  // itself.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string p = Path(name);
    // The temporary ofstream is closed at the end of the full expression, so the bytes are on disk
    // when Write returns. Write creates no subfolders; a name such as "real/out.json" needs its
    // folder made first.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

// Switches LC_CTYPE for the lifetime of the object.
struct CtypeLocale : tlbtest::LocaleScope {
  explicit CtypeLocale(const char* name) : LocaleScope(LC_CTYPE, name) {}
};

// A macro rather than a function: the guard has to stay alive in the test's own scope, and
// GTEST_SKIP inside a helper would return only from the helper.
#define REQUIRE_UTF8_LOCALE(guard)                                        \
  CtypeLocale guard("C.UTF-8");                                           \
  if (!guard.active()) GTEST_SKIP() << "C.UTF-8 locale not available"

// Widens each char into one wchar_t without decoding, so only ASCII text is passed through it.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// stdout is flushed first so text buffered earlier does not land in the capture. emit is a plain
// function pointer, so the lambdas passed in cannot capture anything, which is why longArg is
// static.
std::string CaptureLine(void (*emit)()) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  emit();
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// ReadFileToString

TEST(ReadFileToStringTest, NonFileArgumentsAreInlineJsonOrAMissingFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(fs::create_directory(dir.Path("plaindir")));
  ASSERT_TRUE(fs::create_directory(dir.Path("{dir")));

  struct Case {
    std::string argument;
    bool result;
    bool printsLine;
  };
  const Case cases[] = {
      {"{\"Channels\":[]}", true, false},
      {"missing.json", false, true},
      {dir.Path("missing.json"), false, true},
      {dir.Path("plaindir"), false, true},  // a directory is no file
      {dir.Path("{dir"), true, false},      // ... and with '{' it is inline text
      {"", false, true},
  };
  for (const Case& c : cases) {
    // out is preset so the check can see that it was replaced by the argument rather than left
    // alone.
    std::string out = "previous";
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const bool result = ReadFileToString(Wide(c.argument).c_str(), out);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.argument;
    EXPECT_EQ(out, c.argument) << "out keeps the narrowed argument";
    EXPECT_EQ(printed, c.printsLine ? "Could not open file " + c.argument + "\n" : "") << c.argument;
  }
}

TEST(ReadFileToStringTest, ExistingFilesAreReadWhole) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string binary;
  // 7 and 256 share no factor, so i * 7 % 256 runs through all 256 byte values, including NUL, CR
  // and bytes above 0x7F.
  for (int i = 0; i < 100000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));  // NULs, CRs, high bytes
  const std::string script = "{\"Channels\":[{\"name\":\"Speed\"}]}\n";

  struct Case {
    std::string name;
    std::string contents;
  };
  std::string large;  // read in more than one piece
  // (3 << 20) + 5 is three mebibytes plus five bytes. The pattern repeats every 251 bytes, and 251
  // divides no power of two, so a piece placed at a wrong offset cannot match by chance.
  for (int i = 0; i < (3 << 20) + 5; ++i) large.push_back(static_cast<char>(i * 13 % 251));
  const Case cases[] = {
      {"empty.json", ""},
      {"one.json", "7"},  // SQLite's file size says 0 for a file of one byte
      {"{braces}.json", script},  // a file, although its name has '{'
      {"binary.bin", binary},
      {"large.bin", large},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write(c.name, c.contents);
    std::string out = "previous";
    EXPECT_TRUE(ReadFileToString(Wide(path).c_str(), out)) << c.name;
    EXPECT_EQ(out.size(), c.contents.size()) << c.name;
    // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a failure does not print megabytes of
    // binary.
    EXPECT_TRUE(out == c.contents) << c.name;
  }
}

// A named pipe (as a shell's process substitution gives) is read through
// stdio to its end: it can be no database.
TEST(ReadFileToStringTest, NamedPipeIsReadToItsEnd) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Path("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string script = "{\"Channels\":[{\"name\":\"Speed\"}]}";
  // Opening a FIFO blocks until both a reader and a writer are there, so the writer needs its own
  // thread. The reader sees end of file when the ofstream temporary closes. Capturing by reference
  // is fine because join comes before path and script go out of scope.
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << script; });
  std::string out;
  const bool read = ReadFileToString(Wide(path).c_str(), out);
  writer.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(out, script);
}

// A socket has status but cannot be opened as a stream; this works even for
// root, whom file modes do not stop.
TEST(ReadFileToStringTest, ExistingEntryThatCannotBeOpenedFailsWithoutALine) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Path("sock");
  // bind creates a socket entry at path. Its status can be read, but it cannot be opened as a
  // stream, and unlike a missing file this failure prints no line.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size and must also hold the terminating NUL, hence the strict less-than.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::string out;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadFileToString(Wide(path).c_str(), out));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  close(fd);
}

TEST(ReadFileToStringTest, StreamOverloadReadsToTheEndAndClosesTheStream) {
  std::string out = "unchanged";
  // A null stream is refused with false.
  EXPECT_FALSE(ReadFileToString(static_cast<FILE*>(nullptr), out));

  // A pipe cannot seek, so its size is unknown until the end is read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string payload(50000, 'p');
  // Only the first 10000 bytes are written. That is small enough for the pipe's buffer, so the
  // write completes with no reader running, and closing the write end then gives the reader an end
  // of file.
  ASSERT_EQ(write(fds[1], payload.data(), 10000), 10000);
  close(fds[1]);
  FILE* stream = fdopen(fds[0], "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(ReadFileToString(stream, out));
  EXPECT_EQ(out, payload.substr(0, 10000));
  // F_GETFD on a closed descriptor returns -1, which shows ReadFileToString closed the stream and
  // with it the descriptor.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the stream's descriptor is still open";

  // A stream positioned mid-file is read from its start.
  FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  // After fputs the position is at the end of the file. Reading from there would give nothing, so
  // getting the whole text shows the stream was rewound first.
  std::fputs("whole text", tmp);
  EXPECT_TRUE(ReadFileToString(tmp, out));
  EXPECT_EQ(out, "whole text");

  // A read error must not pass for the file's contents.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Opening a directory for reading succeeds on Linux, but reading from it fails. The call must
  // therefore return false and leave out empty, not "x".
  FILE* directory = std::fopen(dir.Path("").c_str(), "r");
  ASSERT_NE(directory, nullptr);
  out = "x";
  EXPECT_FALSE(ReadFileToString(directory, out));
  EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// widestring / mbstring

TEST(TextConversionTest, EmptyAndNullGiveEmptyStrings) {
  // Empty and null inputs both give empty strings, in either direction.
  EXPECT_EQ(widestring(""), L"");
  EXPECT_EQ(widestring(nullptr), L"");
  EXPECT_EQ(mbstring(L""), "");
  EXPECT_EQ(mbstring(nullptr), "");
  EXPECT_EQ(widestring("HS CAN"), L"HS CAN");
  EXPECT_EQ(mbstring(L"HS CAN"), "HS CAN");
}

TEST(TextConversionTest, Utf8TextWidensToOneCharacterPerCodePoint) {
  REQUIRE_UTF8_LOCALE(utf8);
  const std::string utf8Text = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9a\x97";  // "Grüße € 🚗"
  const std::wstring wide = widestring(utf8Text.c_str());
  EXPECT_EQ(wide, std::wstring(L"Gr\u00fc\u00dfe \u20ac \U0001F697"));
  // wchar_t holds a whole code point, so the character above U+FFFF counts as one: G, r, ü, ß, e,
  // space, €, space and the car make 9.
  EXPECT_EQ(wide.size(), 9u);
  EXPECT_EQ(mbstring(wide.c_str()), utf8Text);
}

// Paths are bytes on Linux. Whatever the locale cannot decode must still come
// back as the same bytes, or the file could not be opened by its own name.
TEST(TextConversionTest, UndecodableBytesSurviveTheRoundTrip) {
  const std::string samples[] = {
      "caf\xe9.mf4",         // Latin-1
      "cut\xe2\x82",         // sequence cut off by the end
      "\xff\xfe mixed \xc3\xa9",
  };
  for (const char* locale : {"C.UTF-8", "C"}) {
    CtypeLocale guard(locale);
    // A locale that cannot be set on this system is skipped, not counted as a failure.
    if (!guard.active()) continue;
    for (const std::string& s : samples) {
      const std::wstring wide = widestring(s.c_str());
      EXPECT_EQ(mbstring(wide.c_str()), s) << locale;
    }
  }
  REQUIRE_UTF8_LOCALE(utf8);
  // "caf" (3) + the undecodable 0xE9 as one character + ".mf4" (4) gives 8.
  EXPECT_EQ(widestring("caf\xe9.mf4").size(), 8u);  // the bad byte is one character
}

TEST(TextConversionTest, CharactersTheLocaleCannotEncodeBecomeQuestionMarks) {
  CtypeLocale c("C");
  ASSERT_TRUE(c.active());
  // The "C" locale has no byte for the euro sign, so mbstring puts '?' in its place and keeps the
  // characters around it.
  EXPECT_EQ(mbstring(L"a\u20acb"), "a?b");
}

// ---------------------------------------------------------------------------
// UTF-8, independent of the locale

// Runs under the "C" locale, where the locale's own conversion decodes no
// byte above 0x7F.
TEST(Utf8Test, ValidTextWidensToCodePointsAndNarrowsBackToTheSameBytes) {
  // The cases cover empty text, ASCII, and two-, three- and four-byte sequences, including the
  // lowest and highest code point of each length: U+0080 and U+07FF, U+0800 and U+FFFF, U+10000
  // and U+10FFFF.
  const struct {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"HS CAN", L"HS CAN"},
      {"Geschw_\xc3\xbc", L"Geschw_\u00fc"},
      {"\xe9\x80\x9f\xe5\xba\xa6", L"\u901f\u5ea6"},                     // 速度
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf", L"\u0080 \u07ff \u0800 \uffff"},  // range edges
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", L"\U00010000\U0010FFFF"},
  };
  for (const auto& c : cases) {
    const std::string utf8 = c.utf8;
    EXPECT_TRUE(IsValidUtf8(utf8.data(), utf8.size())) << utf8;
    EXPECT_EQ(WideFromUtf8(utf8), c.wide) << utf8;
    EXPECT_EQ(Utf8FromWide(c.wide), utf8) << utf8;
  }
}

TEST(Utf8Test, InvalidBytesAreEscapedOneByOneAndComeBackUnchanged) {
  // Each byte that does not belong to a valid sequence becomes 0xDC00 plus the byte, so 0xE9
  // becomes 0xDCE9, and narrowing turns it back into that single byte. Decoding resumes right
  // after the bad byte, so the valid "é" in the last case decodes normally.
  const struct {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"caf\xe9", L"caf\xdce9"},                              // Latin-1
      {"\xc0\x80", L"\xdcc0\xdc80"},                          // overlong NUL
      {"\xe0\x80\xaf", L"\xdce0\xdc80\xdcaf"},                // overlong '/'
      {"\xed\xa0\x80", L"\xdced\xdca0\xdc80"},                // encoded surrogate
      {"\xf4\x90\x80\x80", L"\xdcf4\xdc90\xdc80\xdc80"},      // above U+10FFFF
      {"\xf5\x80", L"\xdcf5\xdc80"},                          // no lead byte
      {"ab\xe9\x80", L"ab\xdce9\xdc80"},                      // cut off by the end
      {"\x80z\xc3\xa9", L"\xdc80z\u00e9"},                    // stray continuation, then valid
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(IsValidUtf8(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(WideFromUtf8(c.bytes), c.wide);
    EXPECT_EQ(Utf8FromWide(WideFromUtf8(c.bytes)), c.bytes);
  }
}

TEST(Utf8Test, CharactersWithoutUtf8FormBecomeTheReplacementCharacter) {
  const std::string replacement = "\xef\xbf\xbd";
  // A lone surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD, while its
  // neighbours stay intact.
  EXPECT_EQ(Utf8FromWide(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a" + replacement + "b");
  // 0xDC7F would stand for byte 0x7F, but escapes exist only for bytes 0x80 to 0xFF, so it is
  // encoded as an ordinary lone surrogate.
  EXPECT_EQ(Utf8FromWide(std::wstring{wchar_t(0xDC7F)}), replacement);  // no escaped byte below 0x80
  EXPECT_EQ(Utf8FromWide(std::wstring{wchar_t(0x110000)}), replacement);
}

// The choice is made for the whole text. Valid UTF-8 is kept as it is. Otherwise every byte is
// read as a Latin-1 code point and re-encoded: 0xFC becomes C3 BC, and an "ü" that was already
// encoded in the same text becomes C3 83 C2 BC.
TEST(Utf8Test, TextThatIsNotUtf8IsTakenAsLatin1) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Geschw_\xfc", "Geschw_\xc3\xbc"},
      {"\xb0" "C", "\xc2\xb0" "C"},
      {"Geschw_\xc3\xbc", "Geschw_\xc3\xbc"},              // valid UTF-8 stays
      {"\xe9\x80\x9f", "\xe9\x80\x9f"},
      {"\xc3\xbc \xfc", "\xc3\x83\xc2\xbc \xc3\xbc"},      // one bad byte: the whole text is Latin-1
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8OrLatin1(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------
// StrToDouble

TEST(StrToDoubleTest, ReadsAPointUnderACommaLocale) {
  TLB_REQUIRE_COMMA_LOCALE(comma);
  // The locale is in force: the C library stops at the point.
  EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);
  // StrToDouble takes '.' as the decimal point whatever the locale, and end reports how much was
  // used. Leading blanks and the sign count, and " -2.25e1s" stops at the 's' after 8 characters.
  // A comma ends the number after "1", and "x" uses nothing and gives 0.
  const struct {
    const char* text;
    double value;
    size_t used;
  } cases[] = {
      {"1.5", 1.5, 3},
      {" -2.25e1s", -22.5, 8},
      {"1,5", 1.0, 1},
      {"400000000.125\n", 400000000.125, 13},
      {"x", 0.0, 0},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(StrToDouble(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
}

// ---------------------------------------------------------------------------
// ASCIIfromUnicode

TEST(ASCIIfromUnicodeTest, KeepsTheLow8BitsOfEachCharacter) {
  // Each wchar_t is cut to its low byte with no encoding: 0x00E9 gives E9, 0x0074 gives 't' and
  // 0x20AC gives AC.
  const wchar_t text[] = {0x00E9, 0x0074, 0x20AC, 0};
  EXPECT_STREQ(ASCIIfromUnicode(text), "\xe9\x74\xac");
  EXPECT_STREQ(ASCIIfromUnicode(std::wstring(text)), "\xe9\x74\xac");
  EXPECT_STREQ(ASCIIfromUnicode(L"SELECT 1"), "SELECT 1");
  EXPECT_STREQ(ASCIIfromUnicode(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_STREQ(ASCIIfromUnicode(std::wstring()), "");
}

// Long export SQL must arrive whole rather than cut or overflowing the buffer.
TEST(ASCIIfromUnicodeTest, TextsBeyondTheBufferAreNotCut) {
  // The lengths fall on both sides of 10000 and well beyond it. strlen is taken before the next
  // call, because each call's result is read only until another call is made.
  for (size_t len : {9999u, 10000u, 25000u}) {
    std::wstring longText(len, L'x');
    longText.back() = L'!';
    const char* narrowed = ASCIIfromUnicode(longText);
    ASSERT_EQ(std::strlen(narrowed), len);
    EXPECT_EQ(narrowed[len - 1], '!');
    EXPECT_EQ(std::strlen(ASCIIfromUnicode(longText.c_str())), len);
  }
  // A short text after the long ones must come back alone, with no leftover characters from the
  // longer result.
  EXPECT_STREQ(ASCIIfromUnicode(L"short again"), "short again");
}

// ---------------------------------------------------------------------------
// FileExists, Owfopen, DeleteFile

TEST(FileHelpersTest, ExistOpenAndDelete) {
  // FileExists is true for directories as well. DeleteFile refuses a directory, a missing file, a
  // file already deleted and a null path. Owfopen returns null for a missing file, a null path or
  // a null mode.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring file = Wide(dir.Path("data.db"));
  const std::wstring missing = Wide(dir.Path("none.db"));
  const std::wstring directory = Wide(dir.Path(""));

  EXPECT_FALSE(FileExists(file.c_str()));
  FILE* out = Owfopen(file.c_str(), L"wb");
  ASSERT_NE(out, nullptr);
  std::fputs("abc", out);
  std::fclose(out);
  EXPECT_TRUE(FileExists(file.c_str()));
  EXPECT_TRUE(FileExists(directory.c_str()));
  EXPECT_FALSE(FileExists(missing.c_str()));

  FILE* in = Owfopen(file.c_str(), L"r");
  ASSERT_NE(in, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, in), 3u);
  std::fclose(in);
  EXPECT_STREQ(buf, "abc");

  EXPECT_EQ(Owfopen(missing.c_str(), L"r"), nullptr);
  EXPECT_EQ(Owfopen(nullptr, L"r"), nullptr);
  EXPECT_EQ(Owfopen(file.c_str(), nullptr), nullptr);

  EXPECT_TRUE(DeleteFile(file.c_str()));
  EXPECT_FALSE(FileExists(file.c_str()));
  EXPECT_FALSE(DeleteFile(file.c_str()));
  EXPECT_FALSE(DeleteFile(missing.c_str()));
  EXPECT_FALSE(DeleteFile(directory.c_str()));
  EXPECT_TRUE(FileExists(directory.c_str()));
  EXPECT_FALSE(DeleteFile(nullptr));
}

// A path widened from UTF-8 must name the same file for the existence test,
// the opener and the deletion; narrowing it by low bytes would name another.
TEST(FileHelpersTest, NonAsciiPathsNameTheSameFileEverywhere) {
  // The Latin-1 twin is the name that narrowing by low bytes would give: ü (U+00FC) becomes FC and
  // € (U+20AC) becomes AC. The existence test, the opener and the deletion must all reach the
  // UTF-8 name and leave the twin alone.
  REQUIRE_UTF8_LOCALE(utf8);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string utf8Path = dir.Path("M\xc3\xbcller \xe2\x82\xac.db");
  const std::string latin1Twin = dir.Path("M\xfcller \xac.db");
  dir.Write("M\xfcller \xac.db", "bystander");
  const std::wstring wide = widestring(utf8Path.c_str());

  FILE* f = Owfopen(wide.c_str(), L"w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fs::exists(utf8Path));
  EXPECT_TRUE(FileExists(wide.c_str()));
  EXPECT_TRUE(DeleteFile(wide.c_str()));
  EXPECT_FALSE(fs::exists(utf8Path));
  EXPECT_TRUE(fs::exists(latin1Twin)) << "deleted a different file";
}

// ---------------------------------------------------------------------------
// Diagnostic lines

// ---------------------------------------------------------------------------
// Outputs written aside and committed by rename

mode_t Mode(const std::string& path) {
  // Returns only the permission and special bits, or 0 when stat fails, so a missing file never
  // matches a real mode.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Begin creates a temporary file in the target's folder, and it is the only entry there until
// Commit renames it onto the target.
TEST(OutputFileTest, AppearsAtItsPathOnlyWhenCommitted) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Path("out.json");
  COutputFile out(target);
  ASSERT_TRUE(out.Begin());
  EXPECT_NE(out.Path(), target);
  EXPECT_FALSE(out.InPlace());
  EXPECT_EQ(fs::path(out.Path()).parent_path(), fs::path(target).parent_path());
  EXPECT_EQ(FolderEntries(dir.Path("")), std::vector<std::string>{fs::path(out.Path()).filename().string()});
  std::ofstream(out.Path(), std::ios::binary) << "complete";
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(FileBytes(target), "complete");
  EXPECT_EQ(FolderEntries(dir.Path("")), std::vector<std::string>{"out.json"});
  // The umask can be read only by setting it, so it is set to 0 and restored at once. A new target
  // gets 0666 less the umask, for example 0644 under umask 022.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Mode(target), 0666 & ~mask);
}

// Dropping the object without Commit removes the temporary file and leaves the old target
// untouched. Discard does the same thing explicitly.
TEST(OutputFileTest, AnOutputNotCommittedLeavesTheOldFileAsItWas) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Write("out.db", "old contents");
  {
    COutputFile out(target);
    ASSERT_TRUE(out.Begin());
    std::ofstream(out.Path(), std::ios::binary) << "half";
  }  // dropped, as on a failure
  EXPECT_EQ(FileBytes(target), "old contents");
  EXPECT_EQ(FolderEntries(dir.Path("")), std::vector<std::string>{"out.db"});

  COutputFile out(target);
  ASSERT_TRUE(out.Begin());
  std::ofstream(out.Path(), std::ios::binary) << "half";
  out.Discard();
  EXPECT_FALSE(fs::exists(out.Path()));
  EXPECT_EQ(FileBytes(target), "old contents");
}

// When an existing file is replaced, its mode, here 0640, is carried over to the new file.
TEST(OutputFileTest, ReplacingKeepsTheOldPermissions) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Write("out.db", "old");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  COutputFile out(target);
  ASSERT_TRUE(out.Begin());
  std::ofstream(out.Path(), std::ios::binary) << "new";
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(FileBytes(target), "new");
  EXPECT_EQ(Mode(target), 0640u);
}

// Twenty outputs for one target, all open at once, each get their own temporary path. A file that
// already exists with a name like a temporary one is neither used nor removed when the outputs are
// dropped without committing.
TEST(OutputFileTest, OutputsOfOneTargetAtOnceNeverShareATemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Path("out.mf4");
  // A file already named like a temporary one is not taken over either.
  const std::string squatter = dir.Write(".out.mf4.AAAAAA", "someone else's");
  std::vector<std::unique_ptr<COutputFile>> outputs;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    outputs.push_back(std::make_unique<COutputFile>(target));
    ASSERT_TRUE(outputs.back()->Begin());
    paths.insert(outputs.back()->Path());
  }
  EXPECT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.count(squatter), 0u);
  outputs.clear();
  EXPECT_EQ(FolderEntries(dir.Path("")), std::vector<std::string>{".out.mf4.AAAAAA"});
  EXPECT_EQ(FileBytes(squatter), "someone else's");
}

// A missing parent folder makes Begin fail with errno ENOENT and create nothing. A path ending in
// '/' fails the same way.
TEST(OutputFileTest, FolderThatCannotTakeTheOutputFailsAtBegin) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  COutputFile out(dir.Path("missing/out.json"));
  EXPECT_FALSE(out.Begin());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(FolderEntries(dir.Path("")).empty());
  COutputFile folder(dir.Path("new/"));  // a path ending in '/' names no file
  EXPECT_FALSE(folder.Begin());
  EXPECT_TRUE(FolderEntries(dir.Path("")).empty());
}

// A file cannot be renamed onto a directory that is not empty. Commit then returns false and
// removes its temporary file, leaving the directory and its contents as they were.
TEST(OutputFileTest, CommitThatCannotRenameRemovesTheTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Path("out.json");
  COutputFile out(target);
  ASSERT_TRUE(out.Begin());
  // Something else takes the name meanwhile: a folder that is not empty.
  ASSERT_TRUE(fs::create_directory(target));
  dir.Write("out.json/keep", "x");
  EXPECT_FALSE(out.Commit());
  EXPECT_EQ(FolderEntries(dir.Path("")), std::vector<std::string>{"out.json"});
  EXPECT_EQ(FileBytes(dir.Path("out.json/keep")), "x");
}

// A character device is written directly: Path is the device itself, InPlace is true, and Commit
// does not replace it, as the unchanged st_rdev shows.
TEST(OutputFileTest, DevicesAreWrittenInPlaceAndNeverReplaced) {
  struct stat before {};
  if (stat("/dev/null", &before) != 0 || !S_ISCHR(before.st_mode)) GTEST_SKIP() << "no /dev/null";
  COutputFile out("/dev/null");
  ASSERT_TRUE(out.Begin());
  EXPECT_EQ(out.Path(), "/dev/null");
  EXPECT_TRUE(out.InPlace());
  EXPECT_TRUE(out.Commit());
  struct stat after {};
  ASSERT_EQ(stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
}

// The temporary file is created beside the file the link points to. Commit therefore replaces the
// real file, and the link remains a link.
TEST(OutputFileTest, ASymbolicLinkIsFollowedAndKept) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(fs::create_directory(dir.Path("real")));
  const std::string file = dir.Write("real/out.json", "old");
  const std::string link = dir.Path("link.json");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  COutputFile out(link);
  ASSERT_TRUE(out.Begin());
  EXPECT_EQ(fs::path(out.Path()).parent_path(), fs::path(file).parent_path());
  std::ofstream(out.Path(), std::ios::binary) << "new";
  ASSERT_TRUE(out.Commit());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(FileBytes(file), "new");
  EXPECT_EQ(FolderEntries(dir.Path("real")), std::vector<std::string>{"out.json"});
}

// IsSameFile compares the files themselves, not how their paths are spelled, and gives the same
// answer with its arguments swapped. A missing path matches nothing, not even itself, and a null
// path gives false.
TEST(FileHelpersTest, SameFileIsTheSameInodeWhateverTheSpelling) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string a = dir.Write("a.mf4", "a");
  const std::string b = dir.Write("b.mf4", "a");  // same contents, other file
  ASSERT_EQ(link(a.c_str(), dir.Path("hard.mf4").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), dir.Path("soft.mf4").c_str()), 0);
  const struct {
    std::string other;
    bool same;
  } cases[] = {
      {a, true},
      {dir.Path("./a.mf4"), true},
      {dir.Path("hard.mf4"), true},
      {dir.Path("soft.mf4"), true},
      {b, false},
      {dir.Path("missing.mf4"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSameFile(a.c_str(), c.other.c_str()), c.same) << c.other;
    EXPECT_EQ(IsSameFile(c.other.c_str(), a.c_str()), c.same) << c.other;
  }
  EXPECT_FALSE(IsSameFile(dir.Path("missing.mf4").c_str(), dir.Path("missing.mf4").c_str()));
  EXPECT_FALSE(IsSameFile(nullptr, a.c_str()));
}

TEST(DiagnosticsTest, LinesAreWrittenLiterallyWithANewline) {
  // DebugOutput prints its text exactly as given. DebugOutput1 uses its first argument as the
  // format and inserts the second, whose own '%' characters are printed as they are.
  EXPECT_EQ(CaptureLine([] { DebugOutput("50% done"); }), "50% done\n");
  EXPECT_EQ(CaptureLine([] { DebugOutput(""); }), "\n");
  EXPECT_EQ(CaptureLine([] { DebugOutput1("Could not open file %s", "a%sb"); }), "Could not open file a%sb\n");
  EXPECT_EQ(CaptureLine([] { DebugOutput1("%s error from: x.db", "SQLITE_BUSY"); }),
            "SQLITE_BUSY error from: x.db\n");
}

// A 3000-byte argument is cut so that 1023 bytes of text plus the line feed give 1024 in all.
// Index 1022 is the last byte of text.
TEST(DiagnosticsTest, FormattedLinesAreCutTo1023Bytes) {
  static const std::string longArg(3000, 'z');
  const std::string printed = CaptureLine([] { DebugOutput1("File %s", longArg.c_str()); });
  ASSERT_EQ(printed.size(), 1024u);
  EXPECT_EQ(printed.substr(0, 6), "File z");
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_EQ(printed[1022], 'z');
}

// ---------------------------------------------------------------------------
// FormatDateAndTime

constexpr unsigned long long kTicksPerSecond = 10000000ULL;
// File time counts ticks of 100 nanoseconds, 10,000,000 per second. kUnixEpochTicks is the tick
// count at the Unix epoch.
constexpr unsigned long long kUnixEpochTicks = 11644473600ULL * kTicksPerSecond;

// The expected values use tm's conventions: years since 1900, months from 0, weekdays from Sunday
// as 0, days of the year from 0. The epoch is a Thursday (4), and 29 February is yday 59 (31 +
// 28). Filling out with 0x55 first makes any field the function leaves unset fail its check.
TEST(FormatDateAndTimeTest, BreaksFileTimesDownInUtc) {
  ASSERT_FALSE(g_bUseLocalTime);
  struct Case {
    unsigned long long ticks;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  const Case cases[] = {
      {kUnixEpochTicks, 70, 0, 1, 0, 0, 0, 4, 0},
      {kUnixEpochTicks + 9999999, 70, 0, 1, 0, 0, 0, 4, 0},  // sub-second ticks dropped
      {kUnixEpochTicks + kTicksPerSecond, 70, 0, 1, 0, 0, 1, 4, 0},
      // 2007-01-01 00:00:00, the measurement epoch
      {kUnixEpochTicks + 1167609600ULL * kTicksPerSecond, 107, 0, 1, 0, 0, 0, 1, 0},
      // 2024-02-29 13:45:30
      {kUnixEpochTicks + 1709214330ULL * kTicksPerSecond, 124, 1, 29, 13, 45, 30, 4, 59},
      // before 1970: 1601-01-01, the start of file time
      {0, -299, 0, 1, 0, 0, 0, 1, 0},
      {kUnixEpochTicks - kTicksPerSecond, 69, 11, 31, 23, 59, 59, 3, 364},
  };
  for (const Case& c : cases) {
    tm out;
    // 0x55 in every byte stands in for an unwritten field, so a tm_isdst left unset would not read
    // 0.
    std::memset(&out, 0x55, sizeof out);
    FormatDateAndTime(c.ticks, &out);
    EXPECT_EQ(out.tm_year, c.year) << c.ticks;
    EXPECT_EQ(out.tm_mon, c.mon) << c.ticks;
    EXPECT_EQ(out.tm_mday, c.mday) << c.ticks;
    EXPECT_EQ(out.tm_hour, c.hour) << c.ticks;
    EXPECT_EQ(out.tm_min, c.min) << c.ticks;
    EXPECT_EQ(out.tm_sec, c.sec) << c.ticks;
    EXPECT_EQ(out.tm_wday, c.wday) << c.ticks;
    EXPECT_EQ(out.tm_yday, c.yday) << c.ticks;
    EXPECT_EQ(out.tm_isdst, 0) << c.ticks;
  }
}

TEST(FormatDateAndTimeTest, HostCanAskForLocalTime) {
  // getenv's string may change when setenv is called, so the old value is copied before TZ is
  // changed.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  // g_bUseLocalTime is a global shared with other tests, and the UTC test asserts it is false, so
  // it is reset right after the local call.
  g_bUseLocalTime = true;
  tm out{};
  FormatDateAndTime(kUnixEpochTicks, &out);
  g_bUseLocalTime = false;
  tm utc{};
  FormatDateAndTime(kUnixEpochTicks, &utc);
  // TZ is restored before any check, so a failed expectation cannot leave the zone changed for
  // later tests.
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(out.tm_year, 70);
  EXPECT_EQ(out.tm_mday, 1);
  EXPECT_EQ(out.tm_hour, 2);
  EXPECT_EQ(utc.tm_hour, 0);
}

}  // namespace
