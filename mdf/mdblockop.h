#pragma once
// MD blocks (version 4): XML text, usually standing at a comment or unit link.
#include <string>

#include "mdf/BlockOp.h"

// The part of an MD text that stands for plain text: what precedes the first
// "</TX>", from after the first "<TX>" within it when there is one. A text
// without "</TX>" comes back whole.
std::string ExtractTxElement(const std::string& xml);

class CMDBlockOp : public CBlockOp {
 public:
  CMDBlockOp(FILE* file, CBlockOp* parent);
  // Reads the MD block at offset; the text is its bytes up to the first NUL.
  // The stream position is left after the block's text.
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;
  virtual std::string GetText() const { return m_text; }

 protected:
  std::string m_text;
};

// An MD block at a channel's unit or comment link: its "<TX>" element, and
// nothing when the XML has no "</TX>".
class CCNMDBlockOp : public CMDBlockOp {
 public:
  using CMDBlockOp::CMDBlockOp;
  std::string GetText() const override;
};
