#include "mdf/mdblockop.h"

// MD block (version 4 only): "##MD" header (24 bytes) | XML text, NUL-terminated.

std::string ExtractTxElement(const std::string& xml) {
  const size_t end = xml.find("</TX>");
  if (end == std::string::npos) return xml;
  std::string inner = xml.substr(0, end);
  const size_t open = inner.find("<TX>");
  if (open != std::string::npos) inner.erase(0, open + 4);
  return inner;
}

CMDBlockOp::CMDBlockOp(FILE* file, CBlockOp* parent) : CBlockOp("MD", file, parent) {}

bool CMDBlockOp::ReadData(uint64_t offset, bool littleEndian) {
  m_text.clear();
  BLOCKHEAD head;
  if (ReadBlock(&head, offset, littleEndian) == 0) return false;
  // The body size is bounded by the file size: ReadBlock checked the length.
  std::string raw(static_cast<size_t>(BodySize()), '\0');
  if (!raw.empty() && !ReadBytes(&raw[0], raw.size())) return false;
  m_text.assign(raw.c_str());
  return true;
}

std::string CCNMDBlockOp::GetText() const {
  if (m_text.find("</TX>") == std::string::npos) return std::string();
  return ExtractTxElement(m_text);
}
