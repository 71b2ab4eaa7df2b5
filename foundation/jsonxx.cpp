#include "foundation/jsonxx.h"

#include "foundation/LibUtils.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace jsonxx {

void assertion(const char* file, int line, const char* expression, bool result) {
  if (result) return;
  std::fprintf(stderr, "[JSONXX] expression '%s' failed at %s:%d -> ", expression, file, line);
  std::fflush(stderr);
  assert(!"jsonxx query precondition");
  // Builds without assertions must still stop here: the caller is about to
  // dereference content that is not there.
  std::abort();
}

// ---- Value -----------------------------------------------------------------

Value::Value() = default;

Value::~Value() { reset(); }

Value::Value(const Value& other) : type_(other.type_) {
  switch (other.type_) {
    case STRING_:
      content_.string = new String(*other.content_.string);
      break;
    case ARRAY_:
      content_.array = new Array(*other.content_.array);
      break;
    case OBJECT_:
      content_.object = new Object(*other.content_.object);
      break;
    default:
      content_ = other.content_;
      break;
  }
}

Value::Value(Value&& other) noexcept : type_(other.type_), content_(other.content_) {
  other.type_ = INVALID_;
}

Value& Value::operator=(const Value& other) {
  import(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // Through a temporary, so that moving a value out of this value's own
  // subtree takes it before the old content is released.
  Value taken(std::move(other));
  swap(taken);
  return *this;
}

Value::Value(const String& text) : type_(STRING_) { content_.string = new String(text); }
Value::Value(String&& text) : type_(STRING_) { content_.string = new String(std::move(text)); }
Value::Value(const char* text) : Value(String(text)) {}
Value::Value(Number number) : type_(NUMBER_) { content_.number = number; }
Value::Value(Boolean flag) : type_(BOOL_) { content_.boolean = flag; }
Value::Value(const Null&) : type_(NULL_) {}
Value::Value(const Array& array) : type_(ARRAY_) { content_.array = new Array(array); }
Value::Value(const Object& object) : type_(OBJECT_) { content_.object = new Object(object); }

void Value::swap(Value& other) noexcept {
  std::swap(type_, other.type_);
  std::swap(content_, other.content_);
}

// Each import builds the new content before the old is released, so the
// argument may live inside this value.
void Value::import(const String& text) {
  Value copy(text);
  swap(copy);
}
void Value::import(const char* text) {
  Value copy(text);
  swap(copy);
}
void Value::import(Number number) {
  Value copy(number);
  swap(copy);
}
void Value::import(Boolean flag) {
  Value copy(flag);
  swap(copy);
}
void Value::import(const Null& null) {
  Value copy(null);
  swap(copy);
}
void Value::import(const Array& array) {
  Value copy(array);
  swap(copy);
}
void Value::import(const Object& object) {
  Value copy(object);
  swap(copy);
}
void Value::import(const Value& other) {
  if (&other == this) return;
  Value copy(other);
  swap(copy);
}

void Value::reset() {
  switch (type_) {
    case STRING_:
      delete content_.string;
      break;
    case ARRAY_:
      delete content_.array;
      break;
    case OBJECT_:
      delete content_.object;
      break;
    default:
      break;
  }
  type_ = INVALID_;
}

// ---- Array -----------------------------------------------------------------

Array::Array() = default;

Array::~Array() { reset(); }

Array::Array(const Array& other) {
  try {
    import(other);
  } catch (...) {
    reset();  // the destructor does not run for a constructor that throws
    throw;
  }
}

Array::Array(Array&& other) noexcept : values_(std::move(other.values_)) { other.values_.clear(); }

Array& Array::operator=(const Array& other) {
  if (this != &other) {
    Array copy(other);
    values_.swap(copy.values_);
  }
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  Array taken(std::move(other));
  values_.swap(taken.values_);
  return *this;
}

size_t Array::size() const { return values_.size(); }

void Array::append(const Value& value) {
  auto element = std::make_unique<Value>(value);
  values_.push_back(element.get());
  element.release();
}

void Array::append(Value&& value) {
  auto element = std::make_unique<Value>(std::move(value));
  values_.push_back(element.get());
  element.release();
}

void Array::import(const Array& other) {
  // Indexes, not iterators: `other` may be this array, whose storage the
  // reserve moves.
  const size_t count = other.values_.size();
  values_.reserve(values_.size() + count);
  for (size_t i = 0; i < count; ++i) values_.push_back(new Value(*other.values_[i]));
}

const Array::container& Array::values() const { return values_; }

void Array::reset() {
  for (Value* element : values_) delete element;
  values_.clear();
}

// ---- Object ----------------------------------------------------------------

Object::Object() = default;

Object::~Object() { reset(); }

Object::Object(const Object& other) {
  try {
    import(other);
  } catch (...) {
    reset();
    throw;
  }
}

Object::Object(Object&& other) noexcept : value_map_(std::move(other.value_map_)) {
  other.value_map_.clear();
}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    value_map_.swap(copy.value_map_);
  }
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  Object taken(std::move(other));
  value_map_.swap(taken.value_map_);
  return *this;
}

Object::Object(const std::string& key, const Value& value) { import(key, value); }

size_t Object::size() const { return value_map_.size(); }

namespace {

// Stores `value` under `key`, deleting a value stored there before.
void enter(Object::container& members, const std::string& key, std::unique_ptr<Value> value) {
  auto it = members.lower_bound(key);
  if (it != members.end() && it->first == key) {
    delete it->second;
    it->second = value.release();
  } else {
    members.emplace_hint(it, key, value.get());
    value.release();
  }
}

}  // namespace

void Object::import(const std::string& key, const Value& value) {
  // The copy is made first: `value` may be the member it replaces.
  enter(value_map_, key, std::make_unique<Value>(value));
}

void Object::import(const std::string& key, Value&& value) {
  enter(value_map_, key, std::make_unique<Value>(std::move(value)));
}

void Object::import(const Object& other) {
  if (&other == this) return;
  for (const auto& member : other.value_map_) import(member.first, *member.second);
}

const Object::container& Object::kv_map() const { return value_map_; }

void Object::reset() {
  for (auto& member : value_map_) delete member.second;
  value_map_.clear();
}

// ---- Parser ----------------------------------------------------------------
//
// The grammar (parser_is_permissive, no unquoted keys):
//   - whitespace: space, \t, \n, \v, \f, \r; a "//" comment runs to the line
//     end and may stand wherever a fixed piece ({ } [ ] : , " true false null)
//     is expected.
//   - strings in double or single quotes; the bytes are stored undecoded.
//   - a comma before "]" or "}" is ignored; an empty value before a comma is
//     null; a member whose value is empty before "}" is left out; the last of
//     two equal keys wins.
//   - a failed array inside a value is discarded and an object is tried from
//     where the array stopped.
// The parser reads the stream buffer directly, so the stream's state flags
// never stand in its way (a number at the end of the text sets no eofbit that
// would break the next seek).

namespace detail {

class Parser {
 public:
  explicit Parser(std::streambuf* input) : in_(input) {}

  bool match(const char* pattern);
  bool comment();
  bool string(String& text);
  bool number(Number& number);
  bool boolean(Boolean& flag);
  bool null();
  bool value(Value& value);
  bool array(Array& array);
  bool object(Object& object);

 private:
  using traits = std::char_traits<char>;

  // Classic-locale whitespace, byte by byte.
  static bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  int peek() { return in_->sgetc(); }
  int take() { return in_->sbumpc(); }
  std::streampos tell() { return in_->pubseekoff(0, std::ios_base::cur, std::ios_base::in); }
  void seek(std::streampos position) { in_->pubseekpos(position, std::ios_base::in); }
  void skip_space() {
    while (is_space(peek())) take();
  }

  // The four characters after "\u": false when the input ends first; else
  // number tells whether they read as a base-16 int, and code is its value.
  bool escape_digits(int& code, bool& number);
  // The code point of high surrogate and the "\u" low surrogate that follows
  // it, which is consumed; without one, nothing is consumed and a lone
  // surrogate gives U+FFFD, as it has no UTF-8 form.
  char32_t low_surrogate_after(char32_t high);
  static constexpr char32_t kReplacement = 0xFFFD;

  // Entering an array or object; false when that would pass the nesting limit.
  bool enter_level();
  void leave_level() { --depth_; }

  std::streambuf* in_;  // borrowed
  unsigned depth_ = 0;
  // Set once the nesting limit is passed: from then on every rule fails, so
  // that no enclosing level can resynchronise on the rest of the text.
  bool too_deep_ = false;
  // Formatting context (classic locale) of the number extraction, made on
  // the first number.
  std::optional<std::istringstream> number_format_;
};

bool Parser::enter_level() {
  if (depth_ >= max_nesting_depth) {
    too_deep_ = true;
    return false;
  }
  ++depth_;
  return true;
}

bool Parser::match(const char* pattern) {
  skip_space();
  const char* expected = pattern;
  // Where the first character of the piece was read; only a piece of more
  // than one character can need to go back.
  std::streampos start(-1);
  while (*expected != '\0') {
    const int c = peek();
    if (c == traits::to_int_type(*expected)) {
      if (expected == pattern && expected[1] != '\0') start = tell();
      take();
      ++expected;
      continue;
    }
    if (comment()) continue;
    if (expected != pattern) seek(start);
    return false;
  }
  return true;
}

bool Parser::comment() {
  if (peek() != '/') return false;
  take();
  if (peek() != '/') {
    in_->sungetc();
    return false;
  }
  int c = take();
  while (c != traits::eof() && c != '\r' && c != '\n') c = take();
  if (c != traits::eof()) skip_space();
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four characters after "\u", read as the formatted extraction of an int
// in base 16 reads them (classic locale): leading whitespace, an optional
// sign, an optional "0x" after a zero, then the longest run of hex digits.
// False when that extraction would fail.
bool read_hex4(const char (&text)[4], int& value) {
  size_t i = 0;
  while (i < 4 && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i == 4) return false;
  bool negative = false;
  if (text[i] == '-' || text[i] == '+') {
    negative = text[i] == '-';
    ++i;
  }
  bool leading_zero = false;
  if (i < 4 && text[i] == '0') {
    leading_zero = true;
    ++i;
    if (i < 4 && (text[i] == 'x' || text[i] == 'X')) {
      leading_zero = false;  // "0x" is a prefix and needs digits after it
      ++i;
    }
  }
  int result = 0;
  int digits = 0;
  for (; i < 4 && hex_digit(text[i]) >= 0; ++i, ++digits) result = result * 16 + hex_digit(text[i]);
  if (digits == 0 && !leading_zero) return false;
  value = negative ? -result : result;
  return true;
}

}  // namespace

bool Parser::escape_digits(int& code, bool& number) {
  char digits[4];
  for (char& digit : digits) {
    const int c = take();
    if (c == traits::eof()) return false;
    digit = traits::to_char_type(c);
  }
  number = read_hex4(digits, code);
  return true;
}

char32_t Parser::low_surrogate_after(char32_t high) {
  const std::streampos after = tell();
  int low = 0;
  bool number = false;
  if (take() == '\\' && take() == 'u' && escape_digits(low, number) && number && low >= 0xDC00 &&
      low <= 0xDFFF) {
    return 0x10000 + ((high - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
  }
  seek(after);
  return kReplacement;
}

bool Parser::string(String& text) {
  text.clear();
  int delimiter = '"';
  if (!match("\"")) {
    if (peek() != '\'') return false;
    take();
    delimiter = '\'';
  }
  for (;;) {
    int c = take();
    if (c == traits::eof()) return false;
    if (c == delimiter) return true;
    if (c != '\\') {
      text.push_back(traits::to_char_type(c));
      continue;
    }
    c = take();
    if (c == traits::eof()) return false;
    switch (c) {
      case '/':
      case '\\':
        text.push_back(traits::to_char_type(c));
        break;
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'u': {
        // Four characters are consumed whatever they are, the closing quote
        // included. Their value is a UTF-16 unit, stored as UTF-8 like the
        // rest of the text: Python's json.dumps writes every non-ASCII
        // character this way, above U+FFFF as a surrogate pair.
        int code = 0;
        bool number = false;
        if (!escape_digits(code, number)) return false;
        if (!number || code < 0) break;
        char32_t cp = static_cast<char32_t>(code);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = low_surrogate_after(cp);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacement;
        }
        AppendUtf8(text, cp);
        break;
      }
      default:
        if (c == delimiter) {
          text.push_back(traits::to_char_type(c));
        } else {
          text.push_back('\\');
          text.push_back(traits::to_char_type(c));
        }
        break;
    }
  }
}

bool Parser::number(Number& number) {
  skip_space();
  const std::streampos start = tell();
  if (!number_format_) {
    number_format_.emplace();
    number_format_->imbue(std::locale::classic());
  }
  // The standard extraction, minus the stream sentry: the sign, digits,
  // point and exponent grammar, failure on "1e", ".", words and overflow.
  using Extract = std::num_get<char, std::istreambuf_iterator<char>>;
  const Extract& extract = std::use_facet<Extract>(std::locale::classic());
  std::ios_base::iostate state = std::ios_base::goodbit;
  Number read = 0;
  extract.get(std::istreambuf_iterator<char>(in_), std::istreambuf_iterator<char>(), *number_format_,
              state, read);
  if (state & std::ios_base::failbit) {
    seek(start);
    return false;
  }
  number = read;
  return true;
}

bool Parser::boolean(Boolean& flag) {
  if (match("true")) {
    flag = true;
    return true;
  }
  if (match("false")) {
    flag = false;
    return true;
  }
  return false;
}

bool Parser::null() { return match("null") || peek() == ','; }

bool Parser::value(Value& value) {
  if (too_deep_) return false;
  String text;
  if (string(text)) {
    value = Value(std::move(text));
    return true;
  }
  Number number = 0;
  if (this->number(number)) {
    value = Value(number);
    return true;
  }
  Boolean flag = false;
  if (boolean(flag)) {
    value = Value(flag);
    return true;
  }
  if (null()) {
    value = Value(Null());
    return true;
  }
  if (peek() == '[') {
    auto array = std::make_unique<Array>();
    if (this->array(*array)) {
      value.reset();
      value.type_ = Value::ARRAY_;
      value.content_.array = array.release();
      return true;
    }
    if (too_deep_) return false;
  }
  auto object = std::make_unique<Object>();
  if (this->object(*object)) {
    value.reset();
    value.type_ = Value::OBJECT_;
    value.content_.object = object.release();
    return true;
  }
  return false;
}

bool Parser::array(Array& array) {
  array.reset();
  if (too_deep_ || !match("[")) return false;
  if (!enter_level()) return false;
  bool complete = match("]");
  if (!complete) {
    do {
      auto element = std::make_unique<Value>();
      if (!value(*element)) break;
      array.values_.push_back(element.get());
      element.release();
    } while (match(","));
    complete = !too_deep_ && match("]");
  }
  leave_level();
  return complete;
}

bool Parser::object(Object& object) {
  object.reset();
  if (too_deep_ || !match("{")) return false;
  if (!enter_level()) return false;
  bool complete = match("}");
  if (!complete) {
    String key;
    for (;;) {
      if (!string(key)) {
        if (peek() == '}') break;  // a comma before the closing brace
        leave_level();
        return false;
      }
      if (!match(":")) {
        leave_level();
        return false;
      }
      auto member = std::make_unique<Value>();
      if (!value(*member)) break;  // an empty value before "}": left out
      enter(object.value_map_, key, std::move(member));
      if (!match(",")) break;
    }
    complete = !too_deep_ && match("}");
  }
  leave_level();
  return complete;
}

}  // namespace detail

bool match(const char* pattern, std::istream& input) {
  return input.rdbuf() != nullptr && detail::Parser(input.rdbuf()).match(pattern);
}

bool parse_comment(std::istream& input) {
  return input.rdbuf() != nullptr && detail::Parser(input.rdbuf()).comment();
}

bool parse_string(std::istream& input, String& value) {
  return input.rdbuf() != nullptr && detail::Parser(input.rdbuf()).string(value);
}

bool parse_number(std::istream& input, Number& value) {
  return input.rdbuf() != nullptr && detail::Parser(input.rdbuf()).number(value);
}

bool parse_bool(std::istream& input, Boolean& value) {
  return input.rdbuf() != nullptr && detail::Parser(input.rdbuf()).boolean(value);
}

bool parse_null(std::istream& input) {
  return input.rdbuf() != nullptr && detail::Parser(input.rdbuf()).null();
}

bool Value::parse(std::istream& input, Value& value) {
  return input.rdbuf() != nullptr && detail::Parser(input.rdbuf()).value(value);
}

bool Array::parse(std::istream& input, Array& array) {
  if (input.rdbuf() == nullptr) {
    array.reset();
    return false;
  }
  return detail::Parser(input.rdbuf()).array(array);
}

bool Object::parse(std::istream& input, Object& object) {
  if (input.rdbuf() == nullptr) {
    object.reset();
    return false;
  }
  return detail::Parser(input.rdbuf()).object(object);
}

bool Object::parse(std::istream& input) { return parse(input, *this); }

bool Object::parse(const std::string& text) {
  std::istringstream input(text);
  return parse(input, *this);
}

// ---- Writer ----------------------------------------------------------------

namespace {

using EscapeTable = std::array<std::string, 256>;

// Built on first use (thread-safe static initialisation), kept until exit.
const EscapeTable& escape_table() {
  static const EscapeTable table = [] {
    EscapeTable t;
    for (int byte = 0; byte < 256; ++byte) t[byte] = std::string(1, static_cast<char>(byte));
    for (int byte = 0; byte < 0x20; ++byte) {
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", byte);
      t[byte] = text;
    }
    t['\b'] = "\\b";
    t['\t'] = "\\t";
    t['\n'] = "\\n";
    t['\f'] = "\\f";
    t['\r'] = "\\r";
    t['"'] = "\\\"";
    t['/'] = "\\/";
    t['\\'] = "\\\\";
    return t;
  }();
  return table;
}

void append_escaped(std::string& out, const std::string& text) {
  const EscapeTable& table = escape_table();
  for (char c : text) out += table[static_cast<unsigned char>(c)];
}

// Lays a document out into one string: each value on its own line after
// `depth` tabs, members as "key": value, every value followed by "," and a
// line feed; the comma after the last value of a block becomes a blank.
class Writer {
 public:
  Writer() {
    number_text_.imbue(std::locale::classic());
    number_text_.precision(19);
  }

  std::string document(const Object& object) {
    write_object(object, 0, nullptr);
    remove_last_comma();
    return std::move(out_);
  }

 private:
  // `key` is null for a value that is no member (array elements, the
  // document). A member's key is written even when it is empty, so that the
  // text reads back as the same member.
  void start_line(unsigned depth, const std::string* key) {
    out_.append(depth, '\t');
    if (key != nullptr) {
      out_ += '"';
      append_escaped(out_, *key);
      out_ += "\": ";
    }
  }

  void write_value(const Value& value, unsigned depth, const std::string* key) {
    if (value.is<Array>()) {
      write_array(value.get<Array>(), depth, key);
      return;
    }
    if (value.is<Object>()) {
      write_object(value.get<Object>(), depth, key);
      return;
    }
    start_line(depth, key);
    if (value.is<Number>() && !std::isfinite(value.get<Number>())) {
      // JSON has no word for these; "nan" or "inf" would make the whole
      // document unreadable.
      out_ += "null";
    } else if (value.is<Number>()) {
      number_text_.str(std::string());
      number_text_ << value.get<Number>();
      out_ += number_text_.str();
    } else if (value.is<String>()) {
      out_ += '"';
      append_escaped(out_, value.get<String>());
      out_ += '"';
    } else if (value.is<Boolean>()) {
      out_ += value.get<Boolean>() ? "true" : "false";
    } else {
      out_ += "null";  // Null, and a value never given content
    }
    out_ += ",\n";
  }

  void write_array(const Array& array, unsigned depth, const std::string* key) {
    start_line(depth, key);
    out_ += "[\n";
    for (const Value* element : array.values()) write_value(*element, depth + 1, nullptr);
    close_block(depth, ']');
  }

  void write_object(const Object& object, unsigned depth, const std::string* key) {
    start_line(depth, key);
    out_ += "{\n";
    for (const auto& member : object.kv_map()) write_value(*member.second, depth + 1, &member.first);
    close_block(depth, '}');
  }

  void close_block(unsigned depth, char bracket) {
    remove_last_comma();
    out_.append(depth, '\t');
    out_ += bracket;
    out_ += ",\n";
  }

  // The last value written ends in ",\n"; an opening line ends in "{\n" or
  // "[\n" and stays as it is.
  void remove_last_comma() {
    const size_t size = out_.size();
    if (size >= 3 && out_[size - 2] == ',') out_[size - 2] = ' ';
  }

  std::string out_;
  std::ostringstream number_text_;
};

}  // namespace

std::string escape_string(const std::string& input, bool quote) {
  std::string out;
  out.reserve(input.size() * 2 + 2);
  if (quote) out += '"';
  append_escaped(out, input);
  if (quote) out += '"';
  return out;
}

std::string Object::json() const { return Writer().document(*this); }

}  // namespace jsonxx
