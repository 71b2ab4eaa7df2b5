#pragma once
// Header block (HD): the measurement start time and the chain of data groups.
#include <memory>
#include <string>

#include "mdf/BlockOp.h"

class CDGBlockOp;
class CCNBlockOp;

class CHDBlockOp : public CBlockOp {
 public:
  CHDBlockOp(FILE* file, CBlockOp* parent);
  ~CHDBlockOp() override;

  // Reads the header and, from its first data-group link, the whole tree
  // below it. False also when the header links to no data group.
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;

  // Seconds since 2007-01-01 00:00:00 UTC; -1.0 when the file gave none.
  double GetTimestamp() const { return m_startTime; }
  const std::string& GetDate() const { return m_date; }
  const std::string& GetTime() const { return m_time; }
  CDGBlockOp* GetFirstDG() const { return m_firstDG.get(); }

  // The channel walk over all data groups: the first channel of the file with
  // restart, else the channel after the one returned last; null at the end.
  CCNBlockOp* GetNextChannel(bool restart);

 private:
  [[nodiscard]] bool ReadV3(bool littleEndian, uint64_t& firstDG);
  [[nodiscard]] bool ReadV4(uint64_t& firstDG);
  void TakeTimestampFromComment(uint64_t commentLink, bool littleEndian);
  // True when the version 3.2 time stamp of the fixed part gave the start.
  bool TakeTimestampFromStamp(const uint8_t* fixed, bool littleEndian);

  std::unique_ptr<CDGBlockOp> m_firstDG;  // owned
  double m_startTime = -1.0;
  std::string m_date;
  std::string m_time;
  CDGBlockOp* m_walkDG = nullptr;  // borrowed: data group of the channel walk
};
