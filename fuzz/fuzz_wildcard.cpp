// Glob matcher: the input is a pattern, a 0 byte, then the text (no 0 byte:
// the whole input is the pattern, matched against itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/LibUtils.h"

// Matching costs up to pattern length x text length; real message and network
// names are far shorter than this, and longer inputs only slow the search down.
constexpr size_t kMaxInput = 512;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string pattern = input.substr(0, split);
  const std::string text = split == std::string::npos ? pattern : input.substr(split + 1);

  const bool matched = MatchField(pattern, text);

  // Without special bytes a pattern is a plain string comparison.
  if (!pattern.empty() && pattern.find_first_of("?*[\\") == std::string::npos && matched != (pattern == text)) {
    std::abort();
  }
  // Every byte escaped matches exactly the text itself.
  std::string escaped;
  for (char c : text) {
    escaped += '\\';
    escaped += c;
  }
  if (!text.empty() && !MatchField(escaped, text)) std::abort();
  return 0;
}
