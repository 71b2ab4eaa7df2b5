#include "mdf/TXBlockOp.h"

#include <string>
#include <utility>

#include "mdf/mdblockop.h"

// TX block (both generations) / MD block (version 4):
//   header (4 or 24 bytes) | text bytes, up to the first NUL or the block's end
// The text is handed out as UTF-8 (CBlockOp::ToUtf8).
// An MD block holds XML; where a plain text is wanted its "<TX>" element is used.

CTXBlockOp::CTXBlockOp(FILE* file, CBlockOp* parent) : CBlockOp("TX", file, parent) {}

bool CTXBlockOp::ReadData(uint64_t offset, bool littleEndian) {
  const uint64_t saved = Tell();
  m_text.clear();
  m_id = "TX";
  BLOCKHEAD head;
  bool found = ReadBlock(&head, offset, littleEndian) != 0;
  if (!found && offset != 0) {
    m_id = "MD";
    found = ReadBlock(&head, offset, littleEndian) != 0;
  }
  // ReadBlock checked that the block lies inside the file, so one body is
  // bounded by the file size; many channels or tables naming one long text
  // are bounded by the stream's text budget.
  bool ok = found && BodySize() > 0 && m_stream->ChargeTextBytes(BodySize());
  std::string raw;
  if (ok) {
    raw.resize(static_cast<size_t>(BodySize()));
    ok = ReadBytes(&raw[0], raw.size());
  }
  if (!SeekTo(saved)) ok = false;
  if (!ok) return false;
  m_text.assign(raw.c_str());
  if (m_id[0] == 'M') {
    m_text = ExtractTxElement(m_text);
    if (m_text.empty()) return false;
  }
  m_text = ToUtf8(std::move(m_text));
  return true;
}

bool CTXBlockOp::ReadText(CBlockOp* parent, uint64_t link, bool littleEndian, std::string& out) {
  if (link == 0 || parent == nullptr) return false;
  CTXBlockOp reader(parent->GetStream()->File(), parent);
  if (!reader.ReadData(link, littleEndian)) return false;
  out = reader.GetText();
  return true;
}
