// Glob matching of message and network names in channel and alias scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/LibUtils.h"

namespace {

const std::string kBackslash = "\\";

struct Case {
  std::string pattern;
  std::string text;
  bool matches;
};

void CheckTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(MatchField(c.pattern, c.text), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(MatchFieldTest, LiteralsQuestionMarksAndEmptyPattern) {
  CheckTable({
      {"", "", true},
      {"", "CAN1", true},
      {"CAN1", "CAN1", true},
      {"CAN1", "can1", false},
      {"CAN1", "CAN12", false},
      {"CAN12", "CAN1", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"?", "", false},
      {"a", "", false},
  });
}

// A star takes one or more bytes inside a pattern and two or more at its end.
TEST(MatchFieldTest, StarTakesAtLeastOneByteAndTwoAtTheEnd) {
  CheckTable({
      {"*", "", false},
      {"*", "a", false},
      {"*", "ab", true},
      {"*", "abcdef", true},
      {"a*", "a", false},
      {"a*", "ab", false},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"*c", "c", false},
      {"a*c", "ac", false},
      {"a*c", "abc", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"**", "ab", false},
      {"**", "abc", true},
      {"*?", "ab", true},
      {"*?", "a", false},
      {"HS*", "HS CAN", true},
      {"*CAN", "HS CAN", true},
      {"Gr*p*", "Group0001", true},
      {"*b*", "abc", false},
      {"*b*", "abcd", true},
      {"*b*", "bcd", false},
  });
}

TEST(MatchFieldTest, BracketSets) {
  CheckTable({
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[-a]", "-", true},
      {"[-a]", "a", true},
      {"[-]", "-", true},
      {"[a-]", "a", false},
      {"[a-]", "-", false},
      {"[a", "a", false},
      {"[a", "[a", false},
      {"[]", "", false},
      {"[]", "]", false},
      {"[]]", "]", false},
      {"[[]", "[", true},
      {"[" + kBackslash + "]]", "]", true},
      {"[" + kBackslash + "-x]", "-", true},
      {"[a" + kBackslash + "]", "a", false},  // backslash ends the set text
      // z-a is empty and takes back z; a-c then takes back x.
      {"[xz-a-c]", "a", true},
      {"[xz-a-c]", "b", true},
      {"[xz-a-c]", "c", true},
      {"[xz-a-c]", "x", false},
      {"[xz-a-c]", "z", false},
      // The upper bound of a range is taken literally, a backslash included
      // (had it escaped the x, the range Z-x would hold 'a').
      {"[Z-" + kBackslash + "x]", "[", true},
      {"[Z-" + kBackslash + "x]", kBackslash, true},
      {"[Z-" + kBackslash + "x]", "x", true},
      {"[Z-" + kBackslash + "x]", "a", false},
      {"[Z-" + kBackslash + "x]", "]", false},
      // In the closing scan a backslash hides the ']' after it.
      {"[Z-" + kBackslash + "]", kBackslash, false},
      // Chained ranges: a-c gives back c, which c-e adds again.
      {"[a-c-e]", "a", true},
      {"[a-c-e]", "b", true},
      {"[a-c-e]", "c", true},
      {"[a-c-e]", "e", true},
      {"[a-c-e]", "f", false},
      {"Group[0-9][0-9][0-9][0-9]", "Group0012", true},
      {"Group[0-9][0-9][0-9][0-9]", "Group001x", false},
      {"*[0-9]", "CAN7", true},
  });
}

TEST(MatchFieldTest, BackslashEscapes) {
  CheckTable({
      {kBackslash + "*", "*", true},
      {kBackslash + "*", "a", false},
      {kBackslash + "?x", "?x", true},
      {kBackslash + "?x", "ax", false},
      {kBackslash + kBackslash, kBackslash, true},
      {"abc" + kBackslash, "abc", false},
      {"abc" + kBackslash, "abc" + kBackslash, false},
      {kBackslash, kBackslash, false},
      {"*" + kBackslash, "abc", false},
  });
}

// Sets order bytes as signed values, so 0x80..0xFF sort below 0x00..0x7F.
TEST(MatchFieldTest, SetRangesUseSignedByteOrder) {
  const std::string toDel = "[a-\x7f]";
  EXPECT_TRUE(MatchField(toDel, "z"));
  EXPECT_TRUE(MatchField(toDel, "\x7f"));
  EXPECT_FALSE(MatchField(toDel, "\x80"));

  const std::string highHalf = "[\xc0-\xff]";
  EXPECT_TRUE(MatchField(highHalf, "\xe9"));
  EXPECT_FALSE(MatchField(highHalf, "\xbf"));
  EXPECT_FALSE(MatchField(highHalf, "a"));

  const std::string aToFf = "[a-\xff]";  // 0xFF orders below 'a': empty
  for (int b = 1; b < 256; ++b) {
    EXPECT_FALSE(MatchField(aToFf, std::string(1, static_cast<char>(b)))) << "byte " << b;
  }

  const std::string wrapping = "[\xff-\x01]";  // -1 .. 1 covers 0xFF, 0x00 and 0x01
  EXPECT_TRUE(MatchField(wrapping, "\xff"));
  EXPECT_TRUE(MatchField(wrapping, std::string(1, '\0')));
  EXPECT_TRUE(MatchField(wrapping, "\x01"));
  EXPECT_FALSE(MatchField(wrapping, "\x02"));
  EXPECT_FALSE(MatchField(wrapping, "\xfe"));

  // Multi-byte UTF-8 characters are several bytes to '?' and '*'.
  EXPECT_TRUE(MatchField("M??ller", "M\xc3\xbcller"));
  EXPECT_FALSE(MatchField("M?ller", "M\xc3\xbcller"));
}

// The matcher as the scripts define it, written as plainly as possible: a
// recursive walk where each star tries every later text position, and sets
// kept as a list of member bytes. Exponential, so only for small inputs.
bool RefSet(const std::string& set, char c) {
  std::vector<signed char> members;
  for (size_t i = 0; i < set.size();) {
    if (set[i] == '-' && i == 0) {
      members.push_back('-');
      ++i;
    } else if (set[i] == '-') {
      if (i + 1 == set.size()) return false;
      const int lo = static_cast<signed char>(set[i - 1]);
      const int hi = static_cast<signed char>(set[i + 1]);
      i += 2;
      if (!members.empty()) members.pop_back();
      for (int v = lo; v <= hi; ++v) members.push_back(static_cast<signed char>(v));
    } else if (set[i] == '\\') {
      if (i + 1 == set.size()) return false;
      members.push_back(static_cast<signed char>(set[i + 1]));
      i += 2;
    } else {
      members.push_back(static_cast<signed char>(set[i]));
      ++i;
    }
  }
  for (signed char m : members) {
    if (m == static_cast<signed char>(c)) return true;
  }
  return false;
}

bool RefRemainder(const std::string& p, size_t pi, const std::string& t, size_t ti) {
  while (pi < p.size() && ti < t.size()) {
    const char c = p[pi];
    if (c == '?') {
      ++pi;
      ++ti;
    } else if (c == '[') {
      size_t close = pi + 1;
      for (; close < p.size() && p[close] != ']'; ++close) {
        if (p[close] == '\\') {
          if (close + 1 == p.size()) return false;
          ++close;
        }
      }
      if (close >= p.size()) return false;
      if (!RefSet(p.substr(pi + 1, close - pi - 1), t[ti])) return false;
      pi = close + 1;
      ++ti;
    } else if (c == '\\') {
      if (pi + 1 == p.size()) return false;
      if (p[pi + 1] != t[ti]) return false;
      pi += 2;
      ++ti;
    } else if (c == '*') {
      ++pi;
      ++ti;
      if (pi == p.size()) return ti < t.size();
      for (size_t k = ti; k < t.size(); ++k) {
        if (RefRemainder(p, pi, t, k)) return true;
      }
      return false;
    } else {
      if (c != t[ti]) return false;
      ++pi;
      ++ti;
    }
  }
  return pi == p.size() && ti == t.size();
}

bool RefMatch(const std::string& p, const std::string& t) { return p.empty() || RefRemainder(p, 0, t, 0); }

// Every string over alphabet of length 0..maxLen.
std::vector<std::string> AllStrings(const std::string& alphabet, size_t maxLen) {
  std::vector<std::string> out{""};
  size_t levelStart = 0;
  for (size_t len = 1; len <= maxLen; ++len) {
    const size_t levelEnd = out.size();
    for (size_t i = levelStart; i < levelEnd; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    levelStart = levelEnd;
  }
  return out;
}

void CompareWithReference(const std::vector<std::string>& patterns, const std::vector<std::string>& texts) {
  size_t failures = 0;
  for (const std::string& p : patterns) {
    for (const std::string& t : texts) {
      const bool expected = RefMatch(p, t);
      if (MatchField(p, t) != expected && ++failures <= 20) {
        ADD_FAILURE() << "pattern '" << p << "' text '" << t << "' expected " << expected;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

TEST(MatchFieldTest, AgreesWithPlainRecursiveMatcherOnAllSmallInputs) {
  CompareWithReference(AllStrings("ab*?[]-\\", 4), AllStrings("ab-]\\", 5));
}

TEST(MatchFieldTest, AgreesWithPlainRecursiveMatcherOnStarHeavyPatterns) {
  std::vector<std::string> patterns;
  for (const std::string& p : AllStrings("ab*?", 6)) {
    if (p.size() >= 5) patterns.push_back(p);
  }
  CompareWithReference(patterns, AllStrings("ab", 7));
}

// A script may hold a pattern full of stars; a walk that retried every star at
// every position would need on the order of C(200, 30) steps here.
TEST(MatchFieldTest, ManyStarsAgainstLongTextFinish) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b";
  const std::string text(200, 'a');
  EXPECT_FALSE(MatchField(pattern, text));
  EXPECT_TRUE(MatchField(pattern, text + "xb"));
  // Each "*a" needs two bytes ending in 'a', so the 30 of them need 60.
  EXPECT_FALSE(MatchField(pattern, std::string(59, 'a') + "xb"));
  EXPECT_TRUE(MatchField(pattern, std::string(60, 'a') + "xb"));

  const std::string stars(5000, '*');
  EXPECT_FALSE(MatchField(stars, std::string(5000, 'x')));
  EXPECT_TRUE(MatchField(stars, std::string(5001, 'x')));
}

}  // namespace
