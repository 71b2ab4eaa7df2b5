#pragma once
// Text blocks: TX (both generations), and MD (version 4 XML) standing where a
// text was expected.
#include <string>

#include "mdf/BlockOp.h"

class CTXBlockOp : public CBlockOp {
 public:
  CTXBlockOp(FILE* file, CBlockOp* parent);

  // Reads the TX block at offset, or an MD block there (offset not 0), whose
  // "<TX>" element is then the text. False for an unreadable block, a block
  // without text bytes, an MD text that comes out empty, or a text that the
  // stream's text budget refuses. The stream is returned to where it
  // stood before, whatever the result.
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;
  const std::string& GetText() const { return m_text; }

  // The text of the TX or MD block at link, read with a temporary reader whose
  // parent is parent; false (out untouched) when link is 0 or unreadable.
  [[nodiscard]] static bool ReadText(CBlockOp* parent, uint64_t link, bool littleEndian,
                                     std::string& out);

 private:
  std::string m_text;
};
