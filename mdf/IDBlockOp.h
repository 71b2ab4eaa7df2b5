#pragma once
// Identification block (ID): the first 64 bytes of an MDF file. The ID block
// opens the file and owns it: every other block of the tree reads through it.
#include <cstdint>
#include <memory>
#include <string>

#include "mdf/BlockOp.h"

class CHDBlockOp;
class CCNBlockOp;

class CIDBlockOp : public CBlockOp {
 public:
  static constexpr size_t kSize = 64;

  explicit CIDBlockOp(const wchar_t* path);
  // Deletes the tree below the header, then closes the file.
  ~CIDBlockOp() override;

  // Opens the file, checks the identification and reads the header and the
  // whole tree below it. offset and littleEndian are not used: the ID block
  // always stands at 0, and it is what tells the file's byte order.
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;
  [[nodiscard]] bool ReadData() { return ReadData(0, true); }

  double GetTimestamp() const;
  bool IsLittleEndian() const { return m_littleEndian; }
  CHDBlockOp* GetHeader() const { return m_header.get(); }
  CCNBlockOp* GetNextChannel(bool restart);

 private:
  uint8_t m_block[kSize] = {};
  std::unique_ptr<CHDBlockOp> m_header;  // owned
  std::wstring m_path;
  bool m_littleEndian = true;
};
