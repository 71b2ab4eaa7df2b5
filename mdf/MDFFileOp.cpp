/*
 * Owns the block tree of one opened MDF file; the channel walk and the start time forward to it,
 * giving null or 0.0 when none is loaded.
 */
#include "mdf/MDFFileOp.h"

#include "foundation/LibUtils.h"
#include "mdf/IDBlockOp.h"

CMDFFileOp::CMDFFileOp() = default;

CMDFFileOp::~CMDFFileOp() = default;

bool CMDFFileOp::ReadFile(const wchar_t* path) {
  // Reset first, so a failed read leaves no file loaded rather than the previous one.
  m_root.reset();
  auto root = std::make_unique<CIDBlockOp>(path);
  if (!root->ReadData()) return false;
  m_root = std::move(root);
  return true;
}

bool CMDFFileOp::ReadFile(const char* path) { return ReadFile(widestring(path).c_str()); }

CCNBlockOp* CMDFFileOp::GetNextChannel(bool restart) {
  return m_root ? m_root->GetNextChannel(restart) : nullptr;
}

double CMDFFileOp::GetMeasurementStartTimestamp() const {
  return m_root ? m_root->GetTimestamp() : 0.0;
}
