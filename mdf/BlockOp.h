#pragma once
// Common base of every MDF block reader, and the one bounds-checked way of
// reading the (untrusted) MDF file.
//
// Every block reader reads through its CMdfStream, never through the FILE*
// directly: the stream knows the file size taken when the file was opened and
// refuses any seek or read that would pass the end, so a link or a length that
// points outside the file is corruption and is reported as a failed read
// before anything is allocated from it. The stream also keeps the file
// position itself, which makes those checks free in the record loop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

class CCCBlockOp;

// The first four bytes of a block as ReadBlock reads them. For a version 3
// block: the two identifier characters and the block length (left in host
// byte order by ReadBlock). For a version 4 block: "##" and the identifier.
struct BLOCKHEAD {
  char id[2];
  uint16_t length;
};
static_assert(sizeof(BLOCKHEAD) == 4, "BLOCKHEAD is the 4 bytes at the start of a block");

// Shared by all blocks of one file. Every seek and read is checked against the
// size the file had when the stream was made. Reads go through a window of
// the file held in memory: the tree readers jump between nearby blocks and
// back (a text, then the block that named it), and the record loop reads
// small pieces in file order; the window turns both into few large reads.
class CMdfStream {
 public:
  // file: open for reading, and it must stay open while the stream is used; or
  // null, which makes a stream of size 0 on which every read fails.
  explicit CMdfStream(FILE* file);
  CMdfStream(const CMdfStream&) = delete;
  CMdfStream& operator=(const CMdfStream&) = delete;

  FILE* File() const { return m_file; }
  uint64_t Size() const { return m_size; }
  uint64_t Position() const { return m_pos; }

  // Absolute seek; refused when offset lies past the end of the file.
  [[nodiscard]] bool Seek(uint64_t offset);
  // Relative seek forward; refused when it would pass the end of the file.
  [[nodiscard]] bool Skip(uint64_t count);
  // Reads exactly count bytes at the position. REQUIRES: dst has room for count bytes.
  // Refused, without reading, when fewer than count bytes remain in the file.
  [[nodiscard]] bool Read(void* dst, size_t count);
  // Seek and Read in one, reading ahead further: for data read in file order.
  // Inline while the bytes are in the window, as they are for most records.
  [[nodiscard]] bool ReadAt(uint64_t offset, void* dst, size_t count) {
    if (offset >= m_windowStart && offset - m_windowStart <= m_windowFill &&
        count <= m_windowFill - (offset - m_windowStart)) {
      std::memcpy(dst, m_window.get() + (offset - m_windowStart), count);
      m_pos = offset + count;
      return true;
    }
    return ReadAtFromFile(offset, dst, count);
  }
  // True when count items of width bytes each fit between the position and the
  // end of the file. Check this before allocating from a count read from the file.
  [[nodiscard]] bool Fits(uint64_t count, uint64_t width) const;
  // True when link is a non-zero offset inside the file.
  [[nodiscard]] bool IsInside(uint64_t link) const { return link != 0 && link < m_size; }

  // Each block header read costs one unit of a budget proportional to the file
  // size, so that blocks shared many times over (nested conversion tables that
  // refer to each other, fanning out) cannot make opening a small file take
  // unbounded time. False once the budget is spent.
  [[nodiscard]] bool ChargeBlockRead();
  // What the tree keeps copied out of the file counts against two more
  // budgets, so that blocks referred to many times over, or overlapping one
  // another, cannot make a small file fill memory. Each answers false once
  // it would be passed.
  // Texts (TX and MD bodies), charged before they are read: a budget of a few
  // times the file size, as one text may be named by many channels.
  [[nodiscard]] bool ChargeTextBytes(uint64_t bytes);
  // Lengths of the conversion blocks kept: blocks that do not overlap add up
  // to at most the file, which is the budget (plus a small allowance).
  [[nodiscard]] bool ChargeTableBytes(uint64_t bytes);
  // True once either budget has refused: the tree read since is incomplete,
  // however its readers took the refusal.
  bool BudgetExceeded() const { return m_budgetExceeded; }

  // Conversion blocks of this file that have been read, by file offset. A
  // conversion is read once and shared by every channel and table that links
  // to it: real files give one enumeration table to many signals. Null when
  // none has been kept at offset.
  std::shared_ptr<CCCBlockOp> FindConversion(uint64_t offset) const;
  // REQUIRES: block was read completely from offset.
  void KeepConversion(uint64_t offset, std::shared_ptr<CCCBlockOp> block);

 private:
  [[nodiscard]] bool ReadAtFromFile(uint64_t offset, void* dst, size_t count);
  [[nodiscard]] bool Load(uint64_t offset, void* dst, size_t count, size_t window);
  [[nodiscard]] bool ReadFromFile(uint64_t offset, void* dst, size_t count);
  [[nodiscard]] bool Charge(uint64_t& left, uint64_t bytes);

  FILE* m_file;  // borrowed: CIDBlockOp owns and closes it
  uint64_t m_size = 0;
  uint64_t m_pos = 0;      // where Read reads next
  uint64_t m_filePos = 0;  // where the FILE* stands; ~0 when unknown
  uint64_t m_blockReadsLeft = 0;
  uint64_t m_textBytesLeft = 0;
  uint64_t m_tableBytesLeft = 0;
  bool m_budgetExceeded = false;
  // shared with the channels and tables that link to them; a kept block
  // refers to no parent, so it may outlive the reader that read it
  std::unordered_map<uint64_t, std::shared_ptr<CCCBlockOp>> m_conversions;
  std::unique_ptr<uint8_t[]> m_window;  // owned; file bytes from m_windowStart
  size_t m_windowCapacity = 0;
  uint64_t m_windowStart = 0;
  size_t m_windowFill = 0;
};

class CBlockOp {
 public:
  // id: the block identifier this reader expects ("HD", "DG", ..., or
  // "MDF     " for the ID block); must outlive the reader (a literal).
  // file: the open MDF file, owned by the ID block. parent: the block that
  // creates this one, or null. A reader with a parent shares the parent's
  // stream; one without makes its own stream over file.
  CBlockOp(const char* id, FILE* file, CBlockOp* parent);
  virtual ~CBlockOp();
  CBlockOp(const CBlockOp&) = delete;
  CBlockOp& operator=(const CBlockOp&) = delete;

  virtual uint64_t GetSampleCount() const { return 0; }
  // Reads the block at offset, littleEndian being the file's byte order.
  [[nodiscard]] virtual bool ReadData(uint64_t offset, bool littleEndian) = 0;

  // Reads and checks a block header at offset (at the current position when
  // offset is 0) against this reader's id. Fills header size, link count and
  // length and returns the length; 0 when the header cannot be read, belongs to
  // another block kind, states a length of 0 or one that runs past the end of
  // the file, or (version 4) states more links than its length holds. Afterwards
  // the stream stands at the first byte after the header.
  [[nodiscard]] uint64_t ReadBlock(BLOCKHEAD* head, uint64_t offset, bool littleEndian);

  static uint16_t ReverseEndian16(uint16_t v) { return __builtin_bswap16(v); }
  static uint32_t ReverseEndian32(uint32_t v) { return __builtin_bswap32(v); }
  static uint64_t ReverseEndian64(uint64_t v) { return __builtin_bswap64(v); }
  static constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

  // Decoders of values stored in the file at p, in the given byte order.
  // Inline: the record loop calls them for every value.
  static uint16_t LoadU16(const uint8_t* p, bool littleEndian) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return littleEndian == kHostLittleEndian ? v : ReverseEndian16(v);
  }
  static uint32_t LoadU32(const uint8_t* p, bool littleEndian) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return littleEndian == kHostLittleEndian ? v : ReverseEndian32(v);
  }
  static uint64_t LoadU64(const uint8_t* p, bool littleEndian) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return littleEndian == kHostLittleEndian ? v : ReverseEndian64(v);
  }
  static double LoadF64(const uint8_t* p, bool littleEndian) {
    const uint64_t bits = LoadU64(p, littleEndian);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // True when the 4 bytes at id are the identifier of a DZ block (data
  // compressed in place of a DT block), which the record reader cannot read.
  static bool IsCompressedBlockId(const void* id) { return std::memcmp(id, "##DZ", 4) == 0; }

  // A text of a fixed-width field: its bytes up to the first NUL or the end of
  // the field, as UTF-8 (see ToUtf8).
  static std::string LoadText(const uint8_t* p, size_t width);
  // Every text the reader hands out is UTF-8. Version 4 texts are UTF-8
  // already; version 3 names no encoding, so a text that is not valid UTF-8
  // is taken as Latin-1 (as is an invalid version 4 text, rather than
  // handing on bytes that no later step could decode).
  static std::string ToUtf8(std::string bytes);

  CBlockOp* GetParentBlock() const { return m_parent; }
  CMdfStream* GetStream() const { return m_stream; }
  // File offset of the header read last by ReadBlock (0 before).
  uint64_t GetBlockOffset() const { return m_blockOffset; }
  bool IsVersion4() const { return m_headerSize == kHeaderSizeV4; }
  uint64_t GetHeaderSize() const { return m_headerSize; }
  uint64_t GetLinkCount() const { return m_linkCount; }
  uint64_t GetLength() const { return m_length; }

  // True when this block or one of its ancestors was read at offset. Readers of
  // blocks that refer to blocks of their own kind (nested conversions) ask this
  // before descending, so that a reference back up the chain cannot recurse
  // without end.
  [[nodiscard]] bool HasAncestorAt(uint64_t offset) const;
  // Number of ancestors (0 for a block without parent).
  unsigned GetDepth() const;

  static constexpr uint64_t kHeaderSizeV3 = 4;
  static constexpr uint64_t kHeaderSizeV4 = 24;

 protected:
  // Checked reads at the stream position, in the file's byte order. All fail
  // (answer false) rather than read past the end of the file.
  [[nodiscard]] bool ReadBytes(void* dst, size_t count) { return m_stream->Read(dst, count); }
  [[nodiscard]] bool ReadU8(uint8_t& v) { return m_stream->Read(&v, 1); }
  [[nodiscard]] bool ReadU16(uint16_t& v, bool littleEndian);
  [[nodiscard]] bool ReadU32(uint32_t& v, bool littleEndian);
  [[nodiscard]] bool ReadU64(uint64_t& v, bool littleEndian);
  [[nodiscard]] bool ReadF64(double& v, bool littleEndian);
  [[nodiscard]] bool SkipBytes(uint64_t count) { return m_stream->Skip(count); }
  [[nodiscard]] bool SeekTo(uint64_t offset) { return m_stream->Seek(offset); }
  uint64_t Tell() const { return m_stream->Position(); }

  // Reads a chain of blocks of one kind, each owning the next: first is read
  // at offset, then every block its next link leads to, one after the other
  // (no recursion, however long the chain). Each new block gets first's
  // parent. False when a block fails or the chain comes back to a block it
  // has read. Block provides ReadThis(offset, littleEndian), m_nextLink and
  // m_next (a std::unique_ptr<Block>), and befriends CBlockOp.
  template <typename Block>
  [[nodiscard]] static bool ReadChain(Block& first, uint64_t offset, bool littleEndian) {
    std::unordered_set<uint64_t> visited{offset};
    if (!first.ReadThis(offset, littleEndian)) return false;
    Block* last = &first;
    while (last->m_nextLink != 0) {
      const uint64_t link = last->m_nextLink;
      if (!visited.insert(link).second) return false;
      last->m_next = std::make_unique<Block>(first.m_file, first.m_parent);
      last = last->m_next.get();
      if (!last->ReadThis(link, littleEndian)) return false;
    }
    return true;
  }

  // Reads a version 3 block's fixed part after its header: at most size bytes
  // and no more than the block's stated length holds; the rest of buf is zeroed,
  // so fields beyond the stated length count as zero.
  // REQUIRES: ReadBlock succeeded just before; buf has room for size bytes.
  [[nodiscard]] bool ReadFixedPart(uint8_t* buf, size_t size);
  // Bytes of the block after its header (length - header size).
  uint64_t BodySize() const { return m_length > m_headerSize ? m_length - m_headerSize : 0; }
  // For the ID block, which opens the file itself: use file from now on.
  void AttachFile(FILE* file);

  const char* m_id;     // borrowed: a string literal
  FILE* m_file;         // borrowed: owned by the ID block; read only through m_stream
  CBlockOp* m_parent;   // borrowed
  uint64_t m_headerSize = kHeaderSizeV3;
  uint64_t m_linkCount = 0;
  uint64_t m_length = 0;
  uint64_t m_blockOffset = 0;
  CMdfStream* m_stream;  // borrowed from the parent, or m_ownStream
  std::unique_ptr<CMdfStream> m_ownStream;  // owned; only for a reader without parent
};
