// The JSON writer: layout, escaping, number text and the round trip through
// the parser.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/jsonxx.h"

namespace {

using jsonxx::Array;
using jsonxx::Null;
using jsonxx::Number;
using jsonxx::Object;
using jsonxx::String;
using jsonxx::Value;

// Lines joined with line feeds, each line given without its line feed.
std::string Lines(const std::vector<std::string>& lines) {
  // Every line, the last one included, ends in a line feed, so Lines({"{", "} "}) gives "{\n} \n",
  // the shape the writer uses for an empty object.
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// An empty object still takes two lines: the opener on its own line, then the closer followed by a
// blank and a line feed, with no member lines between them.
TEST(JsonWrite, EmptyObject) { EXPECT_EQ(Object().json(), "{\n} \n"); }

TEST(JsonWrite, EmptyArrayMember) {
  Object object("Channels", Value(Array()));
  // An empty array member opens on the key's line and closes one line later at the key's depth;
  // both closers carry the trailing blank that marks the last element at their level.
  EXPECT_EQ(object.json(), Lines({"{", "\t\"Channels\": [", "\t] ", "} "}));
}

// Each nesting level adds one tab. A member that has a sibling after it ends in a comma, and the
// last one ends in a blank. "max" is written before "min" although it was imported first, because
// members are written in key order, not insertion order.
TEST(JsonWrite, ChannelListLayout) {
  Object first;
  // Value(0) is written as "0" and Value(2.5) as "2.5", so whole numbers get no decimal point.
  first.import("min", Value(0));
  first.import("max", Value(2.5));
  Array channels;
  channels.append(Value(first));
  channels.append(Value(Object()));
  Object document("Channels", Value(channels));
  EXPECT_EQ(document.json(), Lines({
                                 "{",
                                 "\t\"Channels\": [",
                                 "\t\t{",
                                 "\t\t\t\"max\": 2.5,",
                                 "\t\t\t\"min\": 0 ",
                                 "\t\t},",
                                 "\t\t{",
                                 "\t\t} ",
                                 "\t] ",
                                 "} ",
                             }));
}

// The array holds one value of each shape: a filled array, an empty array, an explicit Null and a
// default Value. The object's keys come out as list, no, nothing, text, yes.
TEST(JsonWrite, NestedBlocksAndScalarKinds) {
  Array inner;
  inner.append(Value(1));
  Array outer;
  outer.append(Value(inner));
  outer.append(Value(Array()));
  outer.append(Value(Null()));
  outer.append(Value());  // never given content: written as null
  Object document;
  document.import("list", Value(outer));
  document.import("yes", Value(true));
  document.import("no", Value(false));
  document.import("nothing", Value(Null()));
  document.import("text", Value("x"));
  // Booleans are written as the bare words true and false, strings in double quotes, and both Null
  // forms as null.
  EXPECT_EQ(document.json(), Lines({
                                 "{",
                                 "\t\"list\": [",
                                 "\t\t[",
                                 "\t\t\t1 ",
                                 "\t\t],",
                                 "\t\t[",
                                 "\t\t],",
                                 "\t\tnull,",
                                 "\t\tnull ",
                                 "\t],",
                                 "\t\"no\": false,",
                                 "\t\"nothing\": null,",
                                 "\t\"text\": \"x\",",
                                 "\t\"yes\": true ",
                                 "} ",
                             }));
}

TEST(JsonWrite, KeysInByteOrderWhateverTheInsertionOrder) {
  Object object;
  // Keys compare byte by byte. The uppercase "Z" (0x5A) therefore precedes every lowercase key,
  // and "name" precedes "name_in_script" because it is a prefix of it.
  for (const char* key : {"network_name", "\xC3\xA9t\xC3\xA9", "name_in_script", "name", "Z", "message_name"})
    object.import(key, Value(1));
  EXPECT_EQ(object.json(), Lines({
                               "{",
                               "\t\"Z\": 1,",
                               "\t\"message_name\": 1,",
                               "\t\"name\": 1,",
                               "\t\"name_in_script\": 1,",
                               "\t\"network_name\": 1,",
                               "\t\"\xC3\xA9t\xC3\xA9\": 1 ",  // bytes above 0x7F sort last
                               "} ",
                           }));
}

TEST(JsonWrite, EveryByteEscapesByTable) {
  for (int byte = 0; byte < 256; ++byte) {
    std::string expected;
    switch (byte) {
      case 0x08: expected = "\\b"; break;
      case 0x09: expected = "\\t"; break;
      case 0x0A: expected = "\\n"; break;
      case 0x0C: expected = "\\f"; break;
      case 0x0D: expected = "\\r"; break;
      case '"': expected = "\\\""; break;
      case '/': expected = "\\/"; break;
      case '\\': expected = "\\\\"; break;
      default:
        if (byte < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          expected = std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 15];
        } else {
          expected = std::string(1, static_cast<char>(byte));
        }
    }
    // Each byte is wrapped in a string of length one, so NUL is tested as a real character rather
    // than as an empty string.
    EXPECT_EQ(jsonxx::escape_string(std::string(1, static_cast<char>(byte))), expected) << "byte " << byte;
  }
  // With the second argument true the escaped text is wrapped in double quotes. An empty input
  // then gives just the two quotes.
  EXPECT_EQ(jsonxx::escape_string("a\"b", true), "\"a\\\"b\"");
  EXPECT_EQ(jsonxx::escape_string("", true), "\"\"");
}

TEST(JsonWrite, StringsAndKeysAreEscaped) {
  // The text mixes a quote, a backslash, a slash, a tab, control byte 0x01, 0x7F, a two-byte UTF-8
  // sequence and an embedded NUL. It is built piecewise so that the NUL stays in the std::string
  // instead of ending the literal.
  const std::string text = std::string("q\"b\\s/t\t") + '\x01' + '\x7f' + "\xC3\xA9" + '\0' + "end";
  Object object;
  object.import(text, Value(text));
  const std::string escaped = "q\\\"b\\\\s\\/t\\t\\u0001\x7f\xC3\xA9\\u0000end";
  EXPECT_EQ(object.json(), Lines({"{", "\t\"" + escaped + "\": \"" + escaped + "\" ", "} "}));
}

// The expected texts follow one rule: up to nineteen significant digits with trailing zeros
// dropped. Exponent form is used when the decimal exponent is below -4 or at least 19, so 1e-4
// stays "0.0001" but 1e-5 switches form, and 1e18 stays plain but 1e19 switches.
TEST(JsonWrite, NumbersWithNineteenSignificantDigits) {
  const struct {
    Number value;
    const char* text;
  } cases[] = {
      {12, "12"},
      {3, "3"},
      {2.5, "2.5"},
      {-7.25L, "-7.25"},
      {0.1, "0.1000000000000000056"},  // the double 0.1, exactly
      {0.1L, "0.1"},
      {1e-5, "1.000000000000000082e-05"},
      {1e-4L, "0.0001"},
      {1e18L, "1000000000000000000"},
      {1e19L, "1e+19"},
      {123456789012345678901.0L, "1.234567890123456789e+20"},
      {-0.0L, "-0"},
      {DBL_MAX, "1.797693134862315708e+308"},
  };
  // Each number is wrapped in a one-member object, so the checked text also covers the trailing
  // blank on the last member line.
  for (const auto& c : cases) {
    Object object("n", Value(c.value));
    EXPECT_EQ(object.json(), Lines({"{", std::string("\t\"n\": ") + c.text + " ", "} "})) << c.text;
  }
}

// JSON has no words for them: each becomes null, and the document, with
// numbers on both sides, still parses.
TEST(JsonWrite, NumbersThatAreNotFiniteAreWrittenAsNull) {
  // Both infinities, quiet NaN with either sign, and a double infinity widened to Number must all
  // take the null path.
  const Number inf = std::numeric_limits<Number>::infinity();
  const Number nan = std::numeric_limits<Number>::quiet_NaN();
  for (const Number value : {inf, -inf, nan, -nan, static_cast<Number>(std::numeric_limits<double>::infinity())}) {
    Array values;
    values.append(Value(1));
    values.append(Value(value));
    values.append(Value(2));
    Object document("values", Value(values));
    const std::string text = document.json();
    // The middle value becomes null, but the comma after it stays, so the lines around it look as
    // they would for a finite number.
    EXPECT_EQ(text, Lines({"{", "\t\"values\": [", "\t\t1,", "\t\tnull,", "\t\t2 ", "\t] ", "} "})) << value;
    Object parsed;
    // ASSERT ends the iteration on a failed parse, because the get calls below would otherwise
    // read from a tree that was never filled.
    ASSERT_TRUE(parsed.parse(text)) << text;
    const Array& back = parsed.get<Array>("values");
    ASSERT_EQ(back.size(), 3u) << text;
    // The middle element reads back as Null, not as a number, and the 2 after it still parses as a
    // Number.
    EXPECT_TRUE(back.has<Null>(1)) << text;
    EXPECT_EQ(back.get<Number>(2), 2) << text;
  }
}

// Over a larger tree, every line must end in an opener, a comma between siblings, or the blank
// that follows a last member or a closer. No line may end in a bare value or a bare closing
// bracket.
TEST(JsonWrite, EveryLineEndsWithOpenerCommaOrBlank) {
  Object row;
  row.import("name", Value("a"));
  row.import("values", Value(Array()));
  Array rows;
  for (int i = 0; i < 3; ++i) rows.append(Value(row));
  Object document;
  document.import("Channels", Value(rows));
  document.import("count", Value(3));
  const std::string text = document.json();
  ASSERT_FALSE(text.empty());
  // Because the text ends in a line feed, every find in the loop below succeeds. If it did not,
  // find would return npos, and npos + 1 would wrap start back to zero.
  ASSERT_EQ(text.back(), '\n');
  size_t start = 0;
  std::vector<std::string> ends;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // An empty line would mean two line feeds in a row, which the writer's layout never produces.
    ASSERT_FALSE(line.empty());
    const char last = line.back();
    EXPECT_TRUE(last == '{' || last == '[' || last == ',' || last == ' ') << line;
    start = end + 1;
  }
  EXPECT_EQ(text.substr(text.size() - 3), "} \n");
}

// SameTree and SameObject recurse into each other, so one of them has to be declared ahead.
bool SameTree(const Value& a, const Value& b, std::string& where);

// Walks both kv_maps in step. Both iterate in key order, so equal sizes plus pairwise equal keys
// mean equal key sets. where gathers a path such as "/Channels[2]", and after a mismatch it is
// left pointing at the first difference.
bool SameObject(const Object& a, const Object& b, std::string& where) {
  // Checking sizes first also keeps ib from running past b's end during the loop.
  if (a.size() != b.size()) return false;
  auto ib = b.kv_map().begin();
  for (const auto& member : a.kv_map()) {
    where += "/" + member.first;
    if (member.first != ib->first || !SameTree(*member.second, *ib->second, where)) return false;
    where.resize(where.size() - member.first.size() - 1);
    ++ib;
  }
  return true;
}

// Same kinds, keys and strings everywhere; numbers equal as doubles.
bool SameTree(const Value& a, const Value& b, std::string& where) {
  // The kind of a picks the comparison. A value that is not an Object, Array, String, Number or
  // Boolean is taken as null and matches only a null.
  if (a.is<Object>()) return b.is<Object>() && SameObject(a.get<Object>(), b.get<Object>(), where);
  if (a.is<Array>()) {
    if (!b.is<Array>() || a.get<Array>().size() != b.get<Array>().size()) return false;
    for (size_t i = 0; i < a.get<Array>().size(); ++i) {
      where += "[" + std::to_string(i) + "]";
      if (!SameTree(*a.get<Array>().values()[i], *b.get<Array>().values()[i], where)) return false;
      where.resize(where.rfind('['));
    }
    return true;
  }
  if (a.is<String>()) return b.is<String>() && a.get<String>() == b.get<String>();
  if (a.is<Number>()) {
    if (!b.is<Number>()) return false;
    // Both sides are narrowed to double. The inputs were doubles, and the parsed Number may differ
    // from them in bits that a double does not have.
    const double x = static_cast<double>(a.get<Number>());
    const double y = static_cast<double>(b.get<Number>());
    // == treats 0.0 and -0.0 as equal, so the sign bits are compared too, and the -0.0 input must
    // come back negative.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is<jsonxx::Boolean>()) return b.is<jsonxx::Boolean>() && a.get<jsonxx::Boolean>() == b.get<jsonxx::Boolean>();
  return b.is<Null>();
}

// Builds a tree of awkward cases: every byte in a value and in a key, an empty key, empty
// containers, a boolean, a null and about two thousand numbers. It is written, parsed, compared,
// and written again.
TEST(JsonWrite, TextParsesBackToSameTree) {
  std::string all_bytes;
  // all_bytes holds the bytes 0 through 255 in order, NUL and every control byte included.
  for (int byte = 0; byte < 256; ++byte) all_bytes += static_cast<char>(byte);

  // A fixed seed makes the random numbers identical on every run, so a failure can be reproduced.
  std::mt19937_64 random(20070101);
  std::uniform_int_distribution<uint64_t> bits;
  Array numbers;
  for (double d : {0.0, -0.0, 0.1, 1e-5, 1e300, -1e-300, DBL_MAX, DBL_MIN, 4.9e-324, 123456789.0})
    numbers.append(Value(d));
  // Random 64-bit patterns read as doubles reach subnormals and extreme exponents. Infinities and
  // NaNs are skipped because they are written as null and would not come back as numbers.
  for (int i = 0; i < 2000; ++i) {
    uint64_t pattern = bits(random);
    double d;
    static_assert(sizeof d == sizeof pattern, "double is 64 bits");
    // memcpy copies the bit pattern into the double without the aliasing rules a pointer cast
    // would break.
    std::memcpy(&d, &pattern, sizeof d);
    if (std::isfinite(d)) numbers.append(Value(d));
  }

  Object channel;
  channel.import("name", Value("Engine/Speed \"rpm\""));
  channel.import("bytes", Value(all_bytes));
  channel.import(all_bytes, Value("key with every byte"));
  channel.import("", Value("empty key"));
  channel.import("flags", Value(Array()));
  channel.import("on", Value(true));
  channel.import("none", Value(Null()));
  Array channels;
  channels.append(Value(channel));
  channels.append(Value(Object()));
  channels.append(Value(numbers));
  Object document("Channels", Value(channels));

  const std::string text = document.json();
  Object parsed;
  ASSERT_TRUE(parsed.parse(text));
  std::string where;
  // On a mismatch, where names the path of the first differing value, as built by SameTree.
  EXPECT_TRUE(SameTree(Value(document), Value(parsed), where)) << "first difference under " << where;
  // Writing the parsed tree again must reproduce the text byte for byte, so writing, parsing and
  // writing again is stable.
  EXPECT_EQ(parsed.json(), text);
}

}  // namespace
