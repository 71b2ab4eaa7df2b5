#include "mdf/BlockOp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/LibUtils.h"

// Block header, as ReadBlock recognises it:
//   version 3 (4 bytes):  char[2] id | u16 length (header included), file byte order
//   version 4 (24 bytes): char[4] "##" id | 4 reserved | u64 length | u64 link count
// The generation is decided per block by the form of its header.
namespace {
constexpr size_t kV4ReservedBytes = 4;
constexpr uint64_t kLinkWidth = 8;

// Block reads allowed per byte of file, plus a fixed allowance. A legitimate
// file reads each of its blocks a few times at most (a conversion shared by
// many channels is read once); a crafted one that makes tables refer to each
// other many times over runs out of this budget and fails.
constexpr uint64_t kBlockReadsPerByte = 4;
constexpr uint64_t kBlockReadsBase = uint64_t{1} << 20;

// Text bytes the tree may copy out of the file, per byte of file, plus a
// fixed allowance. Texts that no two blocks share add up to at most the file;
// the rest covers texts that many blocks name (a unit, a comment, state names).
constexpr uint64_t kTextBytesPerByte = 4;
constexpr uint64_t kTextBytesBase = uint64_t{16} << 20;
// Conversion blocks that do not overlap add up to at most the file; the
// allowance covers writers that state a block a little longer than it is.
constexpr uint64_t kTableBytesBase = uint64_t{1} << 20;

// Tree reads fill small windows, so that a jump across a large file costs
// little; record reads fill large ones, so that the record loop costs few
// system calls. One buffer of the larger size at most is kept per file.
constexpr size_t kTreeWindow = size_t{1} << 13;
constexpr size_t kDataWindow = size_t{1} << 20;
constexpr uint64_t kWindowAlign = 4096;
constexpr uint64_t kUnknown = ~uint64_t{0};

// size * perByte + base, saturating.
uint64_t Budget(uint64_t size, uint64_t perByte, uint64_t base) {
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  return size > (limit - base) / perByte ? limit : size * perByte + base;
}
}  // namespace

CMdfStream::CMdfStream(FILE* file) : m_file(file), m_filePos(kUnknown) {
  if (m_file == nullptr) return;
  struct stat st;
  if (fstat(fileno(m_file), &st) == 0 && st.st_size > 0) {
    m_size = static_cast<uint64_t>(st.st_size);
  }
  m_blockReadsLeft = Budget(m_size, kBlockReadsPerByte, kBlockReadsBase);
  m_textBytesLeft = Budget(m_size, kTextBytesPerByte, kTextBytesBase);
  m_tableBytesLeft = Budget(m_size, 1, kTableBytesBase);
}

bool CMdfStream::Seek(uint64_t offset) {
  if (m_file == nullptr || offset > m_size) return false;
  m_pos = offset;
  return true;
}

bool CMdfStream::Skip(uint64_t count) {
  if (count > m_size - m_pos) return false;
  m_pos += count;
  return true;
}

bool CMdfStream::Read(void* dst, size_t count) {
  if (!Load(m_pos, dst, count, kTreeWindow)) return false;
  m_pos += count;
  return true;
}

bool CMdfStream::ReadAtFromFile(uint64_t offset, void* dst, size_t count) {
  if (offset > m_size || !Load(offset, dst, count, kDataWindow)) return false;
  m_pos = offset + count;
  return true;
}

// REQUIRES: offset <= m_size.
bool CMdfStream::Load(uint64_t offset, void* dst, size_t count, size_t window) {
  if (m_file == nullptr || count > m_size - offset) return false;
  if (count == 0) return true;
  if (offset >= m_windowStart && offset - m_windowStart <= m_windowFill &&
      count <= m_windowFill - (offset - m_windowStart)) {
    std::memcpy(dst, m_window.get() + (offset - m_windowStart), count);
    return true;
  }
  if (count >= window) return ReadFromFile(offset, dst, count);
  // Start the window a little before the bytes asked for, where readers
  // often come back to.
  uint64_t start = offset - offset % kWindowAlign;
  if (offset - start + count > window) start = offset;
  const size_t fill = static_cast<size_t>(std::min<uint64_t>(window, m_size - start));
  if (m_windowCapacity < fill) {
    m_window = std::make_unique<uint8_t[]>(window);
    m_windowCapacity = window;
  }
  m_windowFill = 0;
  if (!ReadFromFile(start, m_window.get(), fill)) return false;
  m_windowStart = start;
  m_windowFill = fill;
  std::memcpy(dst, m_window.get() + (offset - start), count);
  return true;
}

bool CMdfStream::ReadFromFile(uint64_t offset, void* dst, size_t count) {
  if (m_filePos != offset && fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    m_filePos = kUnknown;
    return false;
  }
  const size_t got = fread(dst, 1, count, m_file);
  m_filePos = got == count ? offset + got : kUnknown;
  return got == count;
}

bool CMdfStream::Fits(uint64_t count, uint64_t width) const {
  uint64_t left = m_size - m_pos;
  if (width == 0) return true;
  return count <= left / width;
}

bool CMdfStream::ChargeBlockRead() {
  if (m_blockReadsLeft == 0) {
    m_budgetExceeded = true;
    return false;
  }
  --m_blockReadsLeft;
  return true;
}

bool CMdfStream::Charge(uint64_t& left, uint64_t bytes) {
  if (bytes > left) {
    left = 0;
    m_budgetExceeded = true;
    return false;
  }
  left -= bytes;
  return true;
}

bool CMdfStream::ChargeTextBytes(uint64_t bytes) { return Charge(m_textBytesLeft, bytes); }

bool CMdfStream::ChargeTableBytes(uint64_t bytes) { return Charge(m_tableBytesLeft, bytes); }

std::shared_ptr<CCCBlockOp> CMdfStream::FindConversion(uint64_t offset) const {
  const auto found = m_conversions.find(offset);
  return found != m_conversions.end() ? found->second : nullptr;
}

void CMdfStream::KeepConversion(uint64_t offset, std::shared_ptr<CCCBlockOp> block) {
  m_conversions.emplace(offset, std::move(block));
}

CBlockOp::CBlockOp(const char* id, FILE* file, CBlockOp* parent)
    : m_id(id), m_file(file), m_parent(parent), m_stream(nullptr) {
  if (parent != nullptr && parent->m_stream != nullptr) {
    m_stream = parent->m_stream;
  } else {
    m_ownStream = std::make_unique<CMdfStream>(file);
    m_stream = m_ownStream.get();
  }
}

CBlockOp::~CBlockOp() = default;

void CBlockOp::AttachFile(FILE* file) {
  m_file = file;
  m_ownStream = std::make_unique<CMdfStream>(file);
  m_stream = m_ownStream.get();
}

uint64_t CBlockOp::ReadBlock(BLOCKHEAD* head, uint64_t offset, bool littleEndian) {
  if (!m_stream->ChargeBlockRead()) return 0;
  if (offset != 0 && !SeekTo(offset)) return 0;
  const uint64_t start = Tell();
  if (!ReadBytes(head, sizeof(BLOCKHEAD))) return 0;
  const uint64_t room = m_stream->Size() - start;

  if (head->id[0] == m_id[0] && head->id[1] == m_id[1]) {
    uint16_t length = LoadU16(reinterpret_cast<const uint8_t*>(head) + 2, littleEndian);
    head->length = length;
    if (length < kHeaderSizeV3 || length > room) return 0;
    m_headerSize = kHeaderSizeV3;
    m_linkCount = 0;
    m_length = length;
    m_blockOffset = start;
    return m_length;
  }

  const char* raw = reinterpret_cast<const char*>(head);
  if (raw[0] != '#' || raw[1] != '#' || raw[2] != m_id[0] || raw[3] != m_id[1]) return 0;
  uint64_t length = 0;
  uint64_t links = 0;
  if (!SkipBytes(kV4ReservedBytes) || !ReadU64(length, true) || !ReadU64(links, true)) return 0;
  if (length < kHeaderSizeV4 || length > room) return 0;
  if (links > (length - kHeaderSizeV4) / kLinkWidth) return 0;
  m_headerSize = kHeaderSizeV4;
  m_linkCount = links;
  m_length = length;
  m_blockOffset = start;
  return m_length;
}

bool CBlockOp::ReadFixedPart(uint8_t* buf, size_t size) {
  std::memset(buf, 0, size);
  if (size <= m_headerSize) return true;
  uint64_t want = std::min<uint64_t>(size - m_headerSize, BodySize());
  return ReadBytes(buf + m_headerSize, static_cast<size_t>(want));
}

namespace {
// Reads sizeof(T) bytes at the stream position and decodes them.
template <typename T>
bool ReadDecoded(CMdfStream& stream, T& v, bool littleEndian,
                 T (*decode)(const uint8_t*, bool)) {
  uint8_t b[sizeof(T)];
  if (!stream.Read(b, sizeof b)) return false;
  v = decode(b, littleEndian);
  return true;
}
}  // namespace

bool CBlockOp::ReadU16(uint16_t& v, bool littleEndian) {
  return ReadDecoded(*m_stream, v, littleEndian, &LoadU16);
}
bool CBlockOp::ReadU32(uint32_t& v, bool littleEndian) {
  return ReadDecoded(*m_stream, v, littleEndian, &LoadU32);
}
bool CBlockOp::ReadU64(uint64_t& v, bool littleEndian) {
  return ReadDecoded(*m_stream, v, littleEndian, &LoadU64);
}
bool CBlockOp::ReadF64(double& v, bool littleEndian) {
  return ReadDecoded(*m_stream, v, littleEndian, &LoadF64);
}

bool CBlockOp::HasAncestorAt(uint64_t offset) const {
  for (const CBlockOp* b = this; b != nullptr; b = b->m_parent) {
    if (b->m_blockOffset == offset && b->m_length != 0) return true;
  }
  return false;
}

unsigned CBlockOp::GetDepth() const {
  unsigned depth = 0;
  for (const CBlockOp* b = m_parent; b != nullptr; b = b->m_parent) ++depth;
  return depth;
}

// ---------------------------------------------------------------------------
// Texts

std::string CBlockOp::LoadText(const uint8_t* p, size_t width) {
  const void* end = std::memchr(p, 0, width);
  const size_t len = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : width;
  return ToUtf8(std::string(reinterpret_cast<const char*>(p), len));
}

std::string CBlockOp::ToUtf8(std::string bytes) { return Utf8OrLatin1(std::move(bytes)); }
