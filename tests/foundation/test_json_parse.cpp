// The permissive JSON parser and the value model's queries and copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"

namespace {

using jsonxx::Array;
using jsonxx::Boolean;
using jsonxx::Null;
using jsonxx::Number;
using jsonxx::Object;
using jsonxx::String;
using jsonxx::Value;

std::string Describe(const Value& value);

// A compact form independent of the writer: {key:value,...}, [a,b], 'string'
// with bytes outside printable ASCII as \xNN, numbers with 10 digits, and
// '?' for an invalid value.
std::string Describe(const Object& object) {
  // Describe for objects and for values call each other, so the Value overload is declared here
  // before either body.
  std::string out = "{";
  // The expected trees in this file list keys in sorted order whatever order the text gave them
  // (s,n,b,z,a,o comes out as a,b,n,o,s,z), so kv_map is walked in key order.
  for (const auto& member : object.kv_map()) {
    // Anything past the opening brace means a member is already written, so every member but the
    // first gets a comma before it.
    if (out.size() > 1) out += ',';
    out += member.first + ":" + Describe(*member.second);
  }
  return out + "}";
}

std::string Describe(const Value& value) {
  if (value.is<Object>()) return Describe(value.get<Object>());
  if (value.is<Array>()) {
    std::string out = "[";
    for (const Value* element : value.get<Array>().values()) {
      if (out.size() > 1) out += ',';
      out += Describe(*element);
    }
    return out + "]";
  }
  if (value.is<String>()) {
    std::string out = "'";
    for (unsigned char c : value.get<String>()) {
      // Control bytes, DEL and every byte of a multi-byte UTF-8 sequence are shown as hex. For
      // example, é arrives as the two bytes C3 A9 and prints as \xC3\xA9, so expectations stay
      // plain ASCII.
      if (c < 0x20 || c >= 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "'";
  }
  if (value.is<Number>()) {
    char text[64];
    // Ten significant digits of the long double: 1e3 prints as 1000, -2E-2 as -0.02 and 5. as 5,
    // so lenient number spellings compare by value.
    std::snprintf(text, sizeof text, "%.10Lg", value.get<Number>());
    return text;
  }
  if (value.is<Boolean>()) return value.get<Boolean>() ? "true" : "false";
  if (value.is<Null>()) return "null";
  // Only a value of no kind reaches here, such as a default-constructed Value.
  return "?";
}

struct DocumentCase {
  const char* name;
  std::string text;
  bool ok;
  // The ok field is what parse must return; it is compared separately from the tree, because a
  // failed parse can still leave members behind.
  const char* tree;  // what the object holds afterwards, by Describe
};

class DocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentTest, ParsesToExpectedTree) {
  const DocumentCase& c = GetParam();
  Object object;
  // The stale member must be gone afterwards even when parse fails: EmptyText expects false and
  // "{}", not "{stale:1}".
  object.import("stale", Value(1));  // parse starts from an empty object
  EXPECT_EQ(object.parse(c.text), c.ok) << c.text;
  EXPECT_EQ(Describe(object), c.tree) << c.text;
}

// For failures, the tree shows which members survive. Members completed before the error stay
// (UnquotedWordValue keeps a:1), while the member being read when it failed is dropped.
const DocumentCase kDocuments[] = {
    // Shapes
    {"Empty", "{}", true, "{}"},
    {"EmptyText", "", false, "{}"},
    {"WhitespaceOnly", " \t\r\n", false, "{}"},
    {"CommentOnly", "// nothing here\n", false, "{}"},
    {"AllKinds", R"({"a":{"b":[true,false,null,"s",-1.5,{}]},"c":[]})", true,
     "{a:{b:[true,false,null,'s',-1.5,{}]},c:[]}"},
    {"VerticalTabAndFormFeedAreWhitespace", "\v{\f\"a\"\v:\f1\v}", true, "{a:1}"},
    // Permissive syntax
    {"CommentsAndTrailingCommas",
     "{\n  // channels of the test rig\n  \"Channels\": [\n    {\"name\": \"a\", \"network_name\": \"CAN*\",},\n"
     "    {'name': 'b'}, // second\n  ],\n}\n",
     true, "{Channels:[{name:'a',network_name:'CAN*'},{name:'b'}]}"},
    {"CommentBetweenKeyAndColonAndBeforeComma", "{\"a\" // key\n: 1 // value\n, \"b\": 2}", true, "{a:1,b:2}"},
    {"CommentAtEndOfTextAfterValue", "{\"a\":1}// end", true, "{a:1}"},
    {"CommentInsideWordIsSkipped", "{\"a\":tr// split\nue}", true, "{a:true}"},
    {"EmptyArrayElementsAreNull", R"({"a":[1,,2],"b":[,1],"c":[,]})", true, "{a:[1,null,2],b:[null,1],c:[null]}"},
    {"EmptyMemberBeforeCommaIsNull", R"({"a":,"b":1})", true, "{a:null,b:1}"},
    {"EmptyMemberBeforeBraceIsLeftOut", R"({"b":1,"a":})", true, "{b:1}"},
    {"LastDuplicateWins", R"({"a":1,"a":2})", true, "{a:2}"},
    {"TextAfterDocumentIgnored", R"({"a":1} {"b": garbage)", true, "{a:1}"},
    // Strings
    {"SingleQuotesLikeDouble", R"({'a':'x y'})", true, "{a:'x y'}"},
    {"SingleQuotedKeepsBackslashBeforeDoubleQuote", R"({'a':'x\"y'})", true, R"({a:'x\"y'})"},
    {"DoubleQuotedKeepsBackslashBeforeSingleQuote", R"({"a":"x\'y"})", true, R"({a:'x\'y'})"},
    {"EscapedDelimiter", R"({'a':'x\'y',"b":"x\"y"})", true, R"({a:'x'y',b:'x"y'})"},
    {"OtherQuoteNeedsNoEscape", R"({"a":"it's",'b':'say "hi"'})", true, R"({a:'it's',b:'say "hi"'})"},
    {"ShortEscapes", R"({"a":"\b\f\n\r\t\/\\"})", true, R"({a:'\x08\x0C\x0A\x0D\x09/\'})"},
    {"UnknownEscapeKeepsBoth", R"({"a":"\q\x"})", true, R"({a:'\q\x'})"},
    {"RawControlBytesAndLineBreaksKept", "{\"a\":\"x\ny\x01\x7f\xc3\xa9\"}", true, R"({a:'x\x0Ay\x01\x7F\xC3\xA9'})"},
    {"UnicodeEscapeGivesUtf8", R"({"a":"\u0041\u00e9\u20AC\u0000"})", true, R"({a:'A\xC3\xA9\xE2\x82\xAC\x00'})"},
    {"UnicodeEscapeCjkAsPythonWritesIt", R"({"a":"\u901f\u5ea6"})", true, R"({a:'\xE9\x80\x9F\xE5\xBA\xA6'})"},
    {"UnicodeEscapeSurrogatePairIsOneCharacter", R"({"a":"\ud83d\uDE00!"})", true, R"({a:'\xF0\x9F\x98\x80!'})"},
    // A surrogate without its partner has no UTF-8 form: U+FFFD, and what
    // follows it is read as it stands.
    {"UnicodeEscapeLoneSurrogatesGiveReplacement", R"({"a":"\ud83dx\ude00\ud83d\u0041\ud83d\n"})", true,
     R"({a:'\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBDA\xEF\xBF\xBD\x0A'})"},
    {"UnicodeEscapeHighSurrogateAtStringEnd", R"({"a":"\ud83d","b":1})", true, R"({a:'\xEF\xBF\xBD',b:1})"},
    {"UnicodeEscapeSwallowsClosingQuote", R"({"a":"\u41"x"})", true, "{a:'A'}"},
    {"UnicodeEscapeWithoutDigitsGivesNothing", R"({"a":"<\uzzzz>"})", true, "{a:'<>'}"},
    // A negative value is no character and gives nothing.
    {"UnicodeEscapeHexPrefixSignAndSpace", R"({"a":"\u0x41\u-001\u 42 "})", true, R"({a:'AB'})"},
    {"UnterminatedString", R"({"a":"abc)", false, "{}"},
    {"UnicodeEscapeCutByEnd", R"({"a":"\u00)", false, "{}"},
    // Numbers
    {"LenientNumbers", R"({"a":+5,"b":007,"c":.5,"d":5.,"e":1e3,"f":-2E-2,"g":0})", true,
     "{a:5,b:7,c:0.5,d:5,e:1000,f:-0.02,g:0}"},
    {"NumberAtEndOfArray", R"({"a":[1.25]})", true, "{a:[1.25]}"},
    {"Nan", R"({"a":nan})", false, "{}"},
    {"Infinity", R"({"a":1,"b":Infinity})", false, "{a:1}"},
    {"Inf", R"({"a":inf})", false, "{}"},
    {"HexNumberStopsAtX", R"({"a":0x10})", false, "{a:0}"},
    // The standard extraction refuses a cut exponent and a number beyond the range.
    {"ExponentWithoutDigits", R"({"a":1e})", false, "{}"},
    {"OverflowingNumber", R"({"a":1,"b":1e99999})", false, "{a:1}"},
    {"LoneSignOrPoint", R"({"a":-,"b":.})", false, "{}"},
    // Syntax errors keep the members completed before them
    {"TopLevelArray", "[1,2]", false, "{}"},
    {"TopLevelNumber", "12", false, "{}"},
    {"ByteOrderMark", "\xEF\xBB\xBF{}", false, "{}"},
    {"UnquotedWordValue", R"({"a":1,"b":word,"c":2})", false, "{a:1}"},
    {"UnquotedKey", R"({a:1})", false, "{}"},
    {"BlockComment", R"({"a":1,/* no */"b":2})", false, "{a:1}"},
    {"UpperCaseWords", R"({"a":True,"b":NULL})", false, "{}"},
    {"CutWord", R"({"a":1,"b":tru})", false, "{a:1}"},
    {"FailedArrayDiscardedWhole", R"({"a":1,"b":[1,2)", false, "{a:1}"},
    // A member whose value fails is dropped like an empty one, and the brace
    // after it still completes the document.
    {"FailedValueBeforeBraceIsLeftOut", R"({"a":1,"b":[1,2})", true, "{a:1}"},
    {"MissingColon", R"({"a" 1})", false, "{}"},
    {"MissingComma", R"({"a":1 "b":2})", false, "{a:1}"},
    {"UnclosedObject", R"({"a":1)", false, "{a:1}"},
    {"CutNestedObjectDropsMember", R"({"a":1,"b":{"c":2)", false, "{a:1}"},
};

// Each case's name becomes the test-name suffix, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Json, DocumentTest, ::testing::ValuesIn(kDocuments),
                         [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

TEST(JsonParse, StrictAndPermissiveFormsGiveSameTree) {
  Object strict;
  Object permissive;
  ASSERT_TRUE(strict.parse(R"({"Channels":[{"name":"x","message_name":"M*"},{"name":"y"}]})"));
  ASSERT_TRUE(permissive.parse(
      "{ // script\n\"Channels\":[{'message_name':'M*',\"name\":\"x\",},\n{\"name\":\"y\"},],}"));
  EXPECT_EQ(Describe(strict), Describe(permissive));
  // The written form matches as well, so json() keeps neither quote style, comments, trailing
  // commas nor input key order.
  EXPECT_EQ(strict.json(), permissive.json());
}

// Each case: the text handed to one parser piece, whether it succeeds, the
// value it reads and what it leaves in the stream.
struct PieceCase {
  const char* piece;
  std::string input;
  bool ok;
  std::string value;
  std::string rest;
};

// A piece name that is not one of the five parsers is handed to match as a literal token, which is
// how "{", "]" and "true" are tested. The value is empty for pieces that read none and for
// failures.
std::string RunPiece(const PieceCase& c, std::istream& in, bool& ok) {
  std::string value;
  const std::string piece = c.piece;
  if (piece == "string") {
    String text;
    ok = jsonxx::parse_string(in, text);
    value = text;
  } else if (piece == "number") {
    // Starting from -7 rather than 0 keeps a successful parse of 0 distinguishable from one that
    // never stored anything.
    Number number = -7;
    ok = jsonxx::parse_number(in, number);
    char text[64];
    std::snprintf(text, sizeof text, "%.10Lg", number);
    value = ok ? text : "";
  } else if (piece == "bool") {
    Boolean flag = false;
    ok = jsonxx::parse_bool(in, flag);
    value = ok ? (flag ? "true" : "false") : "";
  } else if (piece == "null") {
    ok = jsonxx::parse_null(in);
  } else if (piece == "comment") {
    ok = jsonxx::parse_comment(in);
  } else {
    ok = jsonxx::match(piece.c_str(), in);
  }
  return value;
}

TEST(JsonParse, PiecesConsumeWhatTheirRuleSays) {
  const PieceCase cases[] = {
      {"string", "  // c\n 'x y' tail", true, "x y", " tail"},
      {"string", "\"a\"\"b\"", true, "a", "\"b\""},
      {"string", "  x", false, "", "x"},
      {"number", "  -1.5e2x", true, "-150", "x"},
      {"number", " abc", false, "", "abc"},
      {"number", " 1e+", false, "", "1e+"},
      {"number", "00012,", true, "12", ","},
      {"bool", " true,", true, "true", ","},
      {"bool", " false", true, "false", ""},
      {"bool", " fals", false, "", "fals"},
      {"null", " null]", true, "", "]"},
      {"null", " , 1", true, "", ", 1"},
      {"null", " ]", false, "", "]"},
      {"comment", "// to the end\r\n\t  x", true, "", "x"},
      {"comment", "//", true, "", ""},
      {"comment", "/* no */", false, "", "/* no */"},
      {"comment", "/x", false, "", "/x"},
      {"{", " \n{", true, "", ""},
      {"]", " // c\n ]x", true, "", "x"},
      // A mismatch gives back what the piece matched, comments within it
      // included; whitespace and comments before it stay consumed.
      {"true", "  tr// c\nuX", false, "", "tr// c\nuX"},
      {"true", " // c\n trX", false, "", "trX"},
      {"null", " nul", false, "", "nul"},
  };
  for (const PieceCase& c : cases) {
    bool ok = false;
    std::istringstream in(c.input);
    const std::string value = RunPiece(c, in, ok);
    // Whatever the piece left unread is collected here, so each case checks exactly how far the
    // stream advanced.
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ok, c.ok) << c.piece << " on [" << c.input << "]";
    EXPECT_EQ(value, c.value) << c.piece << " on [" << c.input << "]";
    EXPECT_EQ(rest, c.rest) << c.piece << " on [" << c.input << "]";
  }
}

// The four characters after "\u" are read as the standard extraction of a
// base-16 int reads them, and the character of that value is stored as
// UTF-8; compare with that extraction over every string of four characters
// from an alphabet of digits, prefixes, signs and blanks.
TEST(JsonParse, UnicodeEscapeReadsLikeHexIntExtraction) {
  // The alphabet holds hex digits, a non-hex letter, both x prefixes, both signs, two blanks, a
  // quote and a backslash: 14 characters, hence 14^4 = 38416 strings of four.
  const std::string alphabet = "019aFgxX+- \t\"\\";
  std::string four(4, ' ');
  size_t checked = 0;
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet)
        for (char d : alphabet) {
          four = {a, b, c, d};
          std::istringstream extract(four);
          int code = 0;
          std::string expected;
          // An extraction that fails or yields a negative number expects an empty result. For
          // example, "0x41" extracts as 65 and gives 'A', while "-001" extracts as -1 and gives
          // nothing.
          if (extract >> std::hex >> code && code >= 0) AppendUtf8(expected, static_cast<char32_t>(code));
          // The four characters are always taken as the escape's digits even when they hold a
          // quote, so the closing quote added here ends the string and the parse must succeed for
          // every combination.
          std::istringstream in("\"\\u" + four + "\"");
          String text;
          ASSERT_TRUE(jsonxx::parse_string(in, text)) << "[" << four << "]";
          ASSERT_EQ(text, expected) << "[" << four << "]";
          ++checked;
        }
  // The count confirms every combination was compared, not cut short.
  EXPECT_EQ(checked, alphabet.size() * alphabet.size() * alphabet.size() * alphabet.size());
}

// Builds levels copies of open, then inner, then as many of close. For example, ("[", "]", 2, "7")
// gives [[7]].
std::string Nested(const std::string& open, const std::string& close, size_t levels, const std::string& inner) {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingUpToLimitIsAccepted) {
  // The document object is level 1.
  const size_t arrays = jsonxx::max_nesting_depth - 1;
  Object object;
  ASSERT_TRUE(object.parse("{\"a\":" + Nested("[", "]", arrays, "7") + "}"));
  const Value* value = object.kv_map().at("a");
  size_t depth = 0;
  // Walks down the first element of each array, counting levels until the number is reached.
  while (value->is<Array>()) {
    ++depth;
    value = value->get<Array>().values().at(0);
  }
  EXPECT_EQ(depth, arrays);
  EXPECT_EQ(Describe(*value), "7");

  Object objects;
  // Here max_nesting_depth - 1 wrapping objects plus the innermost {} make exactly
  // max_nesting_depth objects, which is still accepted.
  ASSERT_TRUE(objects.parse(Nested("{\"k\":", "}", jsonxx::max_nesting_depth - 1, "{}")));
}

TEST(JsonParse, NestingBeyondLimitIsSyntaxError) {
  const size_t limit = jsonxx::max_nesting_depth;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"one array too many", "{\"a\":" + Nested("[", "]", limit, "7") + "}"},
      {"one object too many", Nested("{\"k\":", "}", limit, "{}")},
      // An enclosing level must not pick the parse up again at the inner object.
      {"object inside too deep", "{\"a\":" + Nested("[", "]", limit - 1, "{\"k\":1}") + "}"},
      {"100000 arrays", "{\"a\":" + std::string(100000, '[')},
      {"100000 closed arrays", "{\"a\":" + Nested("[", "]", 100000, "") + "}"},
      {"100000 objects", Nested("{\"a\":", "}", 100000, "1")},
      {"100000 braces", std::string(100000, '{')},
      {"100000 mixed", Nested("[{\"a\":", "}]", 50000, "1")},
  };
  // For each case the deep member is the first and only one, so the failure must leave the object
  // empty, with the stale member cleared too.
  for (const auto& c : cases) {
    Object object;
    object.import("stale", Value(1));
    EXPECT_FALSE(object.parse(c.text)) << c.name;
    EXPECT_EQ(object.size(), 0u) << c.name;
  }
  // Members completed before the deep one are kept, as for any syntax error.
  Object object;
  // b is the member that goes too deep, so a survives, b is dropped and c is never reached.
  EXPECT_FALSE(object.parse("{\"a\":1,\"b\":" + Nested("[", "]", limit, "") + ",\"c\":2}"));
  EXPECT_EQ(Describe(object), "{a:1}");
}

TEST(JsonParse, StreamParseStopsAfterClosingBrace) {
  // The parse consumes the leading blanks and the object only; the space after the closing brace
  // is still in the stream.
  std::istringstream in("  {\"a\": [1, 2]} rest of text");
  Object object;
  ASSERT_TRUE(object.parse(in));
  EXPECT_EQ(Describe(object), "{a:[1,2]}");
  const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, " rest of text");

  std::istringstream second("{'b':true}");
  // The static form parses into an existing object and replaces its content: a from the first
  // parse is gone.
  ASSERT_TRUE(Object::parse(second, object));
  EXPECT_EQ(Describe(object), "{b:true}");
}

// A file stream goes back (after each value that is tried as a number first)
// by seeking in the file's buffer; a long document crosses its buffer edges.
TEST(JsonParse, FileStreamParsesLikeText) {
  std::string text = "{\"Channels\": [";
  // 3000 entries make the file long enough to cross the stream's buffer edges many times. They mix
  // both quote styles with true, null and an exponent, so several values are tried as other kinds
  // before they match.
  for (int i = 0; i < 3000; ++i) text += "{'name': 'c" + std::to_string(i) + "', \"on\": true, \"x\": null, \"n\": -1.5e1},\n";
  text += "], // end\n\"last\": false}";
  // gtest's TempDir ends with a path separator, so the file name is appended directly.
  const std::string path = ::testing::TempDir() + "jsonxx_stream_test.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  std::ifstream in(path);
  Object from_file;
  ASSERT_TRUE(from_file.parse(in));
  Object from_text;
  ASSERT_TRUE(from_text.parse(text));
  EXPECT_EQ(Describe(from_file), Describe(from_text));
  EXPECT_EQ(from_file.get<Array>("Channels").size(), 3000u);
  std::remove(path.c_str());
}

TEST(JsonParse, LoneValueAndArrayParsers) {
  std::istringstream value_text(" [1, 'x', {\"k\": null}] ");
  Value value;
  // Value::parse accepts any value at the top level, here an array, where Object::parse refuses
  // one.
  ASSERT_TRUE(Value::parse(value_text, value));
  EXPECT_EQ(Describe(value), "[1,'x',{k:null}]");

  std::istringstream array_text("[true,,]");
  Array array;
  array.append(Value(5));
  // The earlier 5 is cleared. In "[true,,]" the empty slot between the commas reads as null, while
  // the trailing comma adds no element.
  ASSERT_TRUE(Array::parse(array_text, array));
  EXPECT_EQ(Describe(Value(array)), "[true,null]");

  std::istringstream bad("[1 2]");
  // Two elements with no comma between them fail the array parse.
  EXPECT_FALSE(Array::parse(bad, array));
}

TEST(JsonQueries, HasChecksPresenceAndKind) {
  Object object;
  ASSERT_TRUE(object.parse(R"({"s":"text","n":2.5,"b":false,"z":null,"a":[{"k":1},3],"o":{}})"));
  EXPECT_EQ(object.size(), 6u);
  // has<T> is true only when the key exists and its value is of kind T.
  EXPECT_TRUE(object.has<String>("s"));
  EXPECT_FALSE(object.has<Number>("s"));
  EXPECT_FALSE(object.has<String>("missing"));
  EXPECT_TRUE(object.has<Number>("n"));
  EXPECT_TRUE(object.has<Boolean>("b"));
  EXPECT_TRUE(object.has<Null>("z"));
  EXPECT_TRUE(object.has<Object>("o"));
  EXPECT_FALSE(object.has<Array>("o"));
  EXPECT_EQ(object.get<String>("s"), "text");
  EXPECT_EQ(object.get<Number>("n"), 2.5L);
  EXPECT_FALSE(object.get<Boolean>("b"));

  const Array& array = object.get<Array>("a");
  ASSERT_EQ(array.size(), 2u);
  EXPECT_TRUE(array.has<Object>(0));
  EXPECT_FALSE(array.has<Object>(1));
  // An index past the end makes has return false; get with that index aborts instead, as the death
  // test shows.
  EXPECT_FALSE(array.has<Number>(2));
  EXPECT_TRUE(array.values()[1]->is<Number>());
  EXPECT_EQ(array.get<Object>(0).get<Number>("k"), 1.0L);
  EXPECT_EQ(array.get<Number>(1), 3.0L);

  // References reach the stored content.
  object.get<String>("s") += "!";
  object.get<Array>("a").get<Object>(0).import("k", Value(9));
  EXPECT_EQ(Describe(object), "{a:[{k:9},3],b:false,n:2.5,o:{},s:'text!',z:null}");
}

TEST(JsonQueries, ImportReplacesAndCopiesDeeply) {
  Object inner;
  inner.import("x", Value("one"));
  Array list;
  list.append(Value(inner));
  list.append(Value(2));

  Object object("Channels", Value(list));
  // The object copied inner and list when it was built, so these later changes do not reach it.
  inner.import("x", Value("changed"));  // the object holds its own copy
  list.append(Value(3));
  EXPECT_EQ(Describe(object), "{Channels:[{x:'one'},2]}");

  // The copy is deep: changing the copy's nested object leaves the original's untouched, as the
  // next two checks show.
  Object copy(object);
  copy.get<Array>("Channels").get<Object>(0).import("x", Value(true));
  EXPECT_EQ(Describe(object), "{Channels:[{x:'one'},2]}");
  EXPECT_EQ(Describe(copy), "{Channels:[{x:true},2]}");

  // A member replaced by a value of its own subtree.
  copy.import("Channels", *copy.get<Array>("Channels").values()[0]);
  EXPECT_EQ(Describe(copy), "{Channels:{x:true}}");

  Object merged;
  merged.import("Channels", Value(0));
  merged.import("other", Value(Null()));
  // Importing an object replaces same-named members (Channels 0 becomes the list) and keeps the
  // others (other stays null).
  merged.import(object);
  merged.import(merged);  // into itself: unchanged
  EXPECT_EQ(Describe(merged), "{Channels:[{x:'one'},2],other:null}");

  const Object& same_object = merged;
  merged = same_object;  // self-assignment changes nothing
  copy = merged;
  EXPECT_EQ(Describe(copy), Describe(merged));

  Array doubled(list);
  // An array importing itself appends a copy of its own elements, so three elements become six
  // rather than growing without end.
  doubled.import(doubled);
  EXPECT_EQ(Describe(Value(doubled)), "[{x:'one'},2,3,{x:'one'},2,3]");
  const Array& same_array = doubled;
  doubled = same_array;
  EXPECT_EQ(doubled.size(), 6u);
}

TEST(JsonQueries, ValueImportTakesKindAndContent) {
  Value value;
  // A default-constructed Value has no kind, and Describe shows that as '?'.
  EXPECT_EQ(Describe(value), "?");
  value.import(std::string("s"));
  EXPECT_TRUE(value.is<String>());
  value.import(Number(1.5));
  EXPECT_EQ(value.get<Number>(), 1.5L);
  value.import(true);
  EXPECT_TRUE(value.get<Boolean>());
  value.import(Null());
  EXPECT_TRUE(value.is<Null>());
  Array array;
  array.append(Value("e"));
  value.import(array);
  EXPECT_EQ(Describe(value), "['e']");
  value.import(value);  // into itself: unchanged
  EXPECT_EQ(Describe(value), "['e']");
  // The array is replaced by its own single element, which must survive the array being discarded.
  value.import(*value.get<Array>().values()[0]);  // from its own subtree
  EXPECT_EQ(Describe(value), "'e'");
  value.import(Value());  // takes over the invalid kind
  EXPECT_EQ(Describe(value), "?");

  Value moved(std::move(array));
  EXPECT_EQ(Describe(moved), "['e']");
  Value target("old");
  // Move assignment takes over the array, replacing the earlier string.
  target = std::move(moved);
  EXPECT_EQ(Describe(target), "['e']");
}

TEST(JsonQueriesDeathTest, BrokenPreconditionAbortsWithMessage) {
  Object object;
  ASSERT_TRUE(object.parse(R"({"s":"text","a":[1]})"));
  // get with a key whose value is of another kind aborts. The message names the failed check and
  // its place in jsonxx.h, and the regex accepts any path and line.
  EXPECT_DEATH((void)object.get<Number>("s"),
               R"(\[JSONXX\] expression 'has<T>\(key\)' failed at .*jsonxx\.h:[0-9]+ -> )");
  // Index 1 in an array of one element breaks the bound check before any kind check.
  EXPECT_DEATH((void)object.get<Array>("a").get<Number>(1),
               R"(\[JSONXX\] expression 'i < size\(\)' failed at .*jsonxx\.h:[0-9]+ -> )");
  EXPECT_DEATH((void)object.get<Array>("a").get<String>(0),
               R"(\[JSONXX\] expression 'is<String>\(\)' failed at .*jsonxx\.h:[0-9]+ -> )");
}

}  // namespace
