#pragma once
// Block images under construction for the MDF writers: a growing byte
// buffer with little-endian stores at positions within it, whatever the host
// order.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct tm;

class MdfBytes {
 public:
  // Appends count zero bytes; answers the position of the first.
  size_t Append(size_t count) {
    const size_t at = m_bytes.size();
    m_bytes.resize(at + count, 0);
    return at;
  }
  void U8(size_t at, uint8_t v) { m_bytes[at] = v; }
  void U16(size_t at, uint16_t v) { Store(at, v, 2); }
  void U32(size_t at, uint32_t v) { Store(at, v, 4); }
  void U64(size_t at, uint64_t v) { Store(at, v, 8); }
  void I64(size_t at, int64_t v) { Store(at, static_cast<uint64_t>(v), 8); }
  void F64(size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Store(at, bits, 8);
  }
  // The first at most width bytes of text; the rest of the field stays as it
  // is (zero), so a text that fills the field has no terminator.
  void Text(size_t at, const std::string& text, size_t width) {
    std::memcpy(m_bytes.data() + at, text.data(), text.size() < width ? text.size() : width);
  }

  const uint8_t* Data() const { return m_bytes.data(); }
  size_t Size() const { return m_bytes.size(); }
  void Clear() { m_bytes.clear(); }

 private:
  void Store(size_t at, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) m_bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::vector<uint8_t> m_bytes;
};

// Shared by both writers.
// Appends the 64-byte ID block of the given version ("3.30", 330 or "4.00", 400).
void WriteIdBlock(MdfBytes& bytes, const char* versionText, uint16_t versionNumber);
// Seconds since 1970 of start read as UTC, or of now when start is null.
int64_t UnixSeconds(const tm* start);
// The last second whose nanoseconds since 1970 a u64 holds: 2554-07-21
// 23:34:33 UTC.
constexpr int64_t kLastNanosecondSecond = 18446744073;
// Nanoseconds since 1970 of UnixSeconds(start); 0 (no such stamp) for a
// second before 1970 or past kLastNanosecondSecond.
uint64_t StartTimeNs(const tm* start);
