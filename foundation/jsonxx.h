#pragma once
// jsonxx: JSON documents in memory as a tree of owned values, a permissive
// parser (comments, single quotes, trailing commas, empty values) and a
// writer with one value per line.
//
// Every copy is deep: a Value owns the string, array or object it holds, an
// Array owns its elements and an Object owns its member values.
//
// Queries have preconditions (has<T>(key) before get<T>(key), i < size() and
// the element's kind before Array::get<T>(i), is<T>() before Value::get<T>());
// breaking one is a programming error that ends the process through
// jsonxx::assertion. Guard every query that depends on a document's content.
#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace jsonxx {

using Number = long double;
using String = std::string;
using Boolean = bool;
struct Null {};

class Value;
class Array;
class Object;

namespace detail {
class Parser;
}

// The grammar the parser accepts. These are fixed; nothing changes them.
constexpr bool parser_is_strict = false;
constexpr bool parser_is_permissive = true;
constexpr bool unquoted_keys_are_enabled = false;

// The parser recurses once per level of arrays and objects, so the depth of a
// document decides the depth of the call stack. A document nested deeper than
// this (the document object itself is level 1) is refused as a syntax error,
// so that no input text can exhaust the stack, even in sanitizer builds with
// their larger frames. The system's own documents nest four levels at most.
constexpr unsigned max_nesting_depth = 256;

// Does nothing when `result` is true; otherwise writes
// "[JSONXX] expression '<expression>' failed at <file>:<line> -> " to
// standard error and aborts (also in builds without assertions).
void assertion(const char* file, int line, const char* expression, bool result);

#define JSONXX_ASSERT(...)                                                   \
  do {                                                                       \
    if (!(__VA_ARGS__)) ::jsonxx::assertion(__FILE__, __LINE__, #__VA_ARGS__, \
                                            false);                          \
  } while (0)

// Pieces of the parser. Each reads from the stream's buffer at its current
// position and, on failure, leaves the input as its grammar rule says (see
// jsonxx.cpp). The stream's state flags are not touched.

// Skips whitespace, then reads `pattern` ("{", ":", "true", ...), skipping a
// "//" comment wherever a character does not match. On a mismatch the input
// goes back to just before the first matched character.
[[nodiscard]] bool match(const char* pattern, std::istream& input);
// Skips one "//" comment up to the line end, and the whitespace after it.
[[nodiscard]] bool parse_comment(std::istream& input);
// A string in double or single quotes, escapes decoded ("\uXXXX" and surrogate
// pairs to UTF-8); other bytes are kept as they are.
[[nodiscard]] bool parse_string(std::istream& input, String& value);
// A number by the standard extraction of a long double in the classic locale.
[[nodiscard]] bool parse_number(std::istream& input, Number& value);
[[nodiscard]] bool parse_bool(std::istream& input, Boolean& value);
// "null", or nothing before a ',' (which is left in place).
[[nodiscard]] bool parse_null(std::istream& input);

// Each byte replaced by its JSON escape (control bytes, '"', '/', '\\');
// bytes 0x7F to 0xFF pass unchanged. With `quote` the result is enclosed in
// double quotes.
std::string escape_string(const std::string& input, bool quote = false);

class Value {
 public:
  Value();  // invalid: holds nothing
  ~Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;  // leaves `other` invalid
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;

  Value(const String& text);
  Value(String&& text);
  Value(const char* text);
  Value(Number number);
  Value(Boolean flag);
  Value(const Null&);
  Value(const Array& array);
  Value(const Object& object);
  // Any other arithmetic type is a Number.
  template <typename T,
            typename = std::enable_if_t<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>>
  Value(T number) : Value(static_cast<Number>(number)) {}

  template <typename T>
  bool is() const;
  // REQUIRES: is<T>()
  template <typename T>
  T& get();
  template <typename T>
  const T& get() const;

  // Replace the content with a copy of the argument. Importing a value takes
  // over its kind, invalid included; importing a value into itself changes
  // nothing.
  void import(const String& text);
  void import(const char* text);
  void import(Number number);
  void import(Boolean flag);
  void import(const Null&);
  void import(const Array& array);
  void import(const Object& object);
  void import(const Value& other);
  template <typename T,
            typename = std::enable_if_t<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>>
  void import(T number) {
    import(static_cast<Number>(number));
  }

  // Makes the value invalid, releasing what it held.
  void reset();

  // Reads one value (string, number, boolean, null, array or object).
  [[nodiscard]] static bool parse(std::istream& input, Value& value);

 private:
  friend class detail::Parser;
  void swap(Value& other) noexcept;

  enum Kind : int { NUMBER_ = 0, STRING_ = 1, BOOL_ = 2, NULL_ = 3, ARRAY_ = 4, OBJECT_ = 5, INVALID_ = 6 };
  union Content {
    Number number;
    Boolean boolean;
    String* string;  // owned
    Array* array;    // owned
    Object* object;  // owned
  };
  Kind type_ = INVALID_;
  Content content_{};
};

class Array {
 public:
  using container = std::vector<Value*>;  // owned elements

  Array();
  ~Array();
  Array(const Array& other);
  Array(Array&& other) noexcept;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;

  size_t size() const;
  // True when i < size() and element i is of kind T.
  template <typename T>
  bool has(unsigned int i) const;
  // REQUIRES: i < size() and element i is of kind T
  template <typename T>
  T& get(unsigned int i);
  template <typename T>
  const T& get(unsigned int i) const;

  // Appends a copy of the value.
  void append(const Value& value);
  void append(Value&& value);
  // Appends copies of all elements of `other` (which may be this array).
  void import(const Array& other);

  const container& values() const;
  void reset();

  // Clears `array` and reads one array into it.
  [[nodiscard]] static bool parse(std::istream& input, Array& array);

 private:
  friend class detail::Parser;
  container values_;
};

class Object {
 public:
  // Keys in byte order (std::string compares bytes as unsigned values).
  using container = std::map<std::string, Value*>;  // owned values

  Object();
  ~Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  // An object of one member holding a copy of `value`.
  Object(const std::string& key, const Value& value);

  size_t size() const;
  template <typename T>
  bool has(const std::string& key) const;
  // REQUIRES: has<T>(key)
  template <typename T>
  T& get(const std::string& key);
  template <typename T>
  const T& get(const std::string& key) const;

  // Sets `key` to a copy of `value`, replacing and deleting an earlier value.
  void import(const std::string& key, const Value& value);
  void import(const std::string& key, Value&& value);
  // Copies every member of `other` in, replacing members of the same key.
  void import(const Object& other);

  const container& kv_map() const;
  void reset();

  // The document text: one value per line, tab indentation, keys in byte
  // order, a comma after every value but the last of its block.
  std::string json() const;

  // Clears this object and reads one JSON object. On a syntax error the
  // result is false and the object keeps the members completed before it.
  // Text after the closing brace is not read.
  [[nodiscard]] bool parse(const std::string& text);
  [[nodiscard]] bool parse(std::istream& input);
  [[nodiscard]] static bool parse(std::istream& input, Object& object);

 private:
  friend class detail::Parser;
  container value_map_;
};

// ---- template definitions ------------------------------------------------

template <>
inline bool Value::is<Number>() const {
  return type_ == NUMBER_;
}
template <>
inline bool Value::is<String>() const {
  return type_ == STRING_;
}
template <>
inline bool Value::is<Boolean>() const {
  return type_ == BOOL_;
}
template <>
inline bool Value::is<Null>() const {
  return type_ == NULL_;
}
template <>
inline bool Value::is<Array>() const {
  return type_ == ARRAY_;
}
template <>
inline bool Value::is<Object>() const {
  return type_ == OBJECT_;
}

template <>
inline Number& Value::get<Number>() {
  JSONXX_ASSERT(is<Number>());
  return content_.number;
}
template <>
inline String& Value::get<String>() {
  JSONXX_ASSERT(is<String>());
  return *content_.string;
}
template <>
inline Boolean& Value::get<Boolean>() {
  JSONXX_ASSERT(is<Boolean>());
  return content_.boolean;
}
template <>
inline Null& Value::get<Null>() {
  JSONXX_ASSERT(is<Null>());
  static Null null_marker;  // stateless: Null has no members
  return null_marker;
}
template <>
inline Array& Value::get<Array>() {
  JSONXX_ASSERT(is<Array>());
  return *content_.array;
}
template <>
inline Object& Value::get<Object>() {
  JSONXX_ASSERT(is<Object>());
  return *content_.object;
}

template <typename T>
const T& Value::get() const {
  return const_cast<Value*>(this)->get<T>();
}

template <typename T>
bool Array::has(unsigned int i) const {
  return i < size() && values_[i]->is<T>();
}

template <typename T>
T& Array::get(unsigned int i) {
  JSONXX_ASSERT(i < size());
  return values_[i]->get<T>();
}

template <typename T>
const T& Array::get(unsigned int i) const {
  JSONXX_ASSERT(i < size());
  return values_[i]->get<T>();
}

template <typename T>
bool Object::has(const std::string& key) const {
  auto it = value_map_.find(key);
  return it != value_map_.end() && it->second->is<T>();
}

template <typename T>
T& Object::get(const std::string& key) {
  JSONXX_ASSERT(has<T>(key));
  return value_map_.find(key)->second->get<T>();
}

template <typename T>
const T& Object::get(const std::string& key) const {
  JSONXX_ASSERT(has<T>(key));
  return value_map_.find(key)->second->get<T>();
}

}  // namespace jsonxx
