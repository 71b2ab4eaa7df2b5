// Opens an arbitrary file image as an MDF file, walks all its channels, reads
// every record of every group and takes every channel's value from it, as
// the database builder does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"

namespace {

// The reader opens a path: the input goes to an in-memory file, reached
// through /proc, so that no run touches the disk.
const std::string& InputPath(const uint8_t* data, size_t size) {
  static int fd = memfd_create("fuzz_mdf", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  return path;
}

// A group may claim 2^64 records of 0 bytes each, all of which "read"; the
// walk stops after this many per group, which still covers every record a
// file of fuzzing size can hold.
constexpr uint64_t kMaxRecordsPerGroup = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMDFFileOp mdf;
  if (!mdf.ReadFile(InputPath(data, size).c_str())) return 0;
  double sink = mdf.GetMeasurementStartTimestamp();

  std::vector<CCGBlockOp*> groups;
  for (CCNBlockOp* c = mdf.GetNextChannel(true); c != nullptr; c = mdf.GetNextChannel(false)) {
    std::string name, unit, comment;
    (void)c->GetChannelInfo(name, unit, comment);
    sink += static_cast<double>(c->GetUnit().size() + c->IsFloat() + c->IsSigned());
    if (CCCBlockOp* cc = c->GetConversion()) {
      double factor = 0, offset = 0;
      (void)cc->GetLinearFormula(factor, offset);
      sink += static_cast<double>(cc->GetStates().size());
    }
    (void)c->GetTimeChannel();
    CCGBlockOp* group = c->GetChannelGroup();
    if (group != nullptr && (groups.empty() || groups.back() != group)) groups.push_back(group);
  }

  for (CCGBlockOp* group : groups) {
    if (!group->CanReadRecords()) {
      std::vector<char> one(1);
      if (group->GetDataRecordSize() == 0 && group->ReadRecord(one.data(), 0)) std::abort();
      continue;
    }
    std::vector<char> record(group->GetDataRecordSize());
    for (uint64_t i = 0; i < group->GetRecordCount() && i < kMaxRecordsPerGroup; ++i) {
      if (!group->ReadRecord(record.data(), i)) break;
      for (CCNBlockOp* c = group->GetFirstCN(); c != nullptr; c = c->GetNextCN()) {
        if (!c->FitsInRecord()) {
          sink += c->getValue(nullptr, i);
          continue;
        }
        const char* p = record.data() + c->GetByteOffset() + c->GetStartBit() / 8;
        sink += c->getValue(p, i) + static_cast<double>(c->GetInteger(p)) + c->GetFloat(p);
      }
    }
  }
  // Keeps the values from being optimised away.
  if (sink == 1.2345e-300) std::fputs("", stderr);
  return 0;
}
