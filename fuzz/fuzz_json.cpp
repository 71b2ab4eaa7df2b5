// Fuzz target for the JSON parser and writer. Any text is parsed as a
// document; whatever the parser kept (all of it, or the members completed
// before a syntax error) is written back, and that text must parse again to
// the same tree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/jsonxx.h"

namespace {

// Scripts and hit lists are a few kilobytes; far longer inputs only slow the
// search down without reaching new code.
constexpr size_t kMaxInput = 1 << 16;

bool Same(const jsonxx::Value& a, const jsonxx::Value& b);

bool Same(const jsonxx::Object& a, const jsonxx::Object& b) {
  if (a.size() != b.size()) return false;
  auto other = b.kv_map().begin();
  for (const auto& member : a.kv_map()) {
    if (member.first != other->first || !Same(*member.second, *other->second)) return false;
    ++other;
  }
  return true;
}

// Numbers are written with 19 significant digits, a little less than a long
// double holds: they read back within a few units of the 19th digit.
bool SameNumber(jsonxx::Number a, jsonxx::Number b) {
  if (std::signbit(a) != std::signbit(b)) return false;
  const jsonxx::Number scale = std::fmax(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= scale * 2e-18L;
}

bool Same(const jsonxx::Value& a, const jsonxx::Value& b) {
  using jsonxx::Array;
  if (a.is<jsonxx::Object>()) return b.is<jsonxx::Object>() && Same(a.get<jsonxx::Object>(), b.get<jsonxx::Object>());
  if (a.is<Array>()) {
    if (!b.is<Array>() || a.get<Array>().size() != b.get<Array>().size()) return false;
    for (size_t i = 0; i < a.get<Array>().size(); ++i)
      if (!Same(*a.get<Array>().values()[i], *b.get<Array>().values()[i])) return false;
    return true;
  }
  if (a.is<jsonxx::String>()) return b.is<jsonxx::String>() && a.get<jsonxx::String>() == b.get<jsonxx::String>();
  if (a.is<jsonxx::Number>()) return b.is<jsonxx::Number>() && SameNumber(a.get<jsonxx::Number>(), b.get<jsonxx::Number>());
  if (a.is<jsonxx::Boolean>())
    return b.is<jsonxx::Boolean>() && a.get<jsonxx::Boolean>() == b.get<jsonxx::Boolean>();
  return b.is<jsonxx::Null>();
}

void Fail(const char* what, const std::string& written) {
  std::fprintf(stderr, "fuzz_json: %s; written text:\n%s\n", what, written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  jsonxx::Object document;
  (void)document.parse(text);  // callers use a partial result as well
  const std::string written = document.json();

  jsonxx::Object again;
  if (!again.parse(written)) Fail("written text does not parse", written);
  if (!Same(document, again)) Fail("written text parses to another tree", written);

  // Deep copies must be whole and independent.
  jsonxx::Object copy(document);
  copy.import("__fuzz", jsonxx::Value(1));
  if (!Same(jsonxx::Value(document), jsonxx::Value(again))) Fail("copy changed the original", written);
  return 0;
}
