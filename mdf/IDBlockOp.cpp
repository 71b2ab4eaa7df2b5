#include "mdf/IDBlockOp.h"

#include <cstring>

#include "foundation/LibUtils.h"
#include "foundation/VfsFile.h"
#include "mdf/HDBlockOp.h"

// ID block (64 bytes at file offset 0):
//   0   char[8]   file identifier "MDF     "
//   8   char[8]   format version            (not read)
//   16  char[8]   program identifier        (not read)
//   24  u16 (LE)  byte order: 0 little-endian, else big-endian (version 4: 0)
//   26  38 bytes  version number and the rest (not read)
namespace {
constexpr char kFileId[] = "MDF     ";
constexpr size_t kFileIdWidth = 8;
constexpr size_t kByteOrder = 24;
constexpr uint64_t kHeaderOffset = 64;
}  // namespace

CIDBlockOp::CIDBlockOp(const wchar_t* path)
    : CBlockOp(kFileId, nullptr, nullptr), m_path(path != nullptr ? path : L"") {}

CIDBlockOp::~CIDBlockOp() {
  m_header.reset();
  if (m_file != nullptr) fclose(m_file);
}

bool CIDBlockOp::ReadData(uint64_t /*offset*/, bool /*littleEndian*/) {
  if (m_file != nullptr) return false;  // read once per reader
  const std::string path = mbstring(m_path.c_str());
  // The path may name a signal database this process has open, whose locks
  // a descriptor closed beside SQLite would drop. An MDF file is never one,
  // so stdio opens only a file whose identification says MDF.
  if (!RegularFileStartsWith(path, kFileId, kFileIdWidth)) return false;
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  AttachFile(file);
  if (!SeekTo(0) || !ReadBytes(m_block, kSize)) return false;
  if (std::memcmp(m_block, kFileId, kFileIdWidth) != 0) return false;
  m_littleEndian = LoadU16(m_block + kByteOrder, true) == 0;
  m_header = std::make_unique<CHDBlockOp>(m_file, this);
  // Readers that take an unreadable block as no failure (texts, nested
  // conversions) would otherwise let a tree cut short by the budget pass.
  return m_header->ReadData(kHeaderOffset, m_littleEndian) && !m_stream->BudgetExceeded();
}

double CIDBlockOp::GetTimestamp() const { return m_header ? m_header->GetTimestamp() : 0.0; }

CCNBlockOp* CIDBlockOp::GetNextChannel(bool restart) {
  return m_header ? m_header->GetNextChannel(restart) : nullptr;
}
