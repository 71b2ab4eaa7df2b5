#pragma once
// An MDF file opened for reading: its whole block tree, read when the file is
// opened, and the walk over all its channels. Records are read through the
// channel groups (CCGBlockOp::ReadRecord) while the file stays open.
#include <memory>

class CIDBlockOp;
class CCNBlockOp;

class CMDFFileOp {
 public:
  CMDFFileOp();
  // Deletes the loaded tree, which closes the file.
  ~CMDFFileOp();
  CMDFFileOp(const CMDFFileOp&) = delete;
  CMDFFileOp& operator=(const CMDFFileOp&) = delete;

  // Drops any loaded file, then opens the MDF file at path and reads its
  // whole block tree. False when that fails; then no file is loaded.
  [[nodiscard]] bool ReadFile(const wchar_t* path);
  [[nodiscard]] bool ReadFile(const char* path);

  // The channel walk: the file's first channel with restart, else the channel
  // after the one returned last. Data groups in chain order, within each its
  // channel groups, within each its channels (time channels included). Null
  // when none is left, before the first call with restart, and without a file.
  CCNBlockOp* GetNextChannel(bool restart);

  // Start of the measurement in seconds since 2007-01-01 00:00:00 UTC; -1.0
  // when the file gives none, 0.0 without a loaded file.
  double GetMeasurementStartTimestamp() const;

  // The loaded tree, or null.
  const CIDBlockOp* GetIDBlock() const { return m_root.get(); }

 private:
  std::unique_ptr<CIDBlockOp> m_root;  // owned; null when no file is loaded
};
