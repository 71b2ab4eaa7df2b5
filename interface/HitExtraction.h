#pragma once
// Hit extraction: time windows ("hits") cut out of many signal databases and
// laid one after another, separated by a gap, on one output time line.
//
// A hit list names the wanted channels (in the form of an alias script), the
// gap, and per signal database its hits as start and end times relative to
// that database's measurement start:
//
//   {"Channels": [...alias script entries...],
//    "SpacingBetweenHitsInOutputFile": 1.0,
//    "HitList": [{"FilenameAndPath": "/data/a.db",
//                 "Hits": [{"StartTime": 10, "EndTime": 12, "Description": "..."}]}]}
//
// The gap is 1 s when it is absent, no number, negative or not finite.
//
// The result is one MDF 4 file with an event marker per hit, or a signal
// database when the output name ends in ".db". Either output appears
// complete at its path or not at all.

#include "interface/ZELDataFileInterface.h"

// Results of OutputHitsToFile.
enum {
  kHitsWritten = 0,
  kHitListUnusable = -3,
  // The output could not be created, written completely or converted, or
  // it names the hit list or a listed database (which it would replace); no
  // file was left at the output path (an earlier file there is kept).
  kHitOutputFailed = -4
};

#ifdef __cplusplus
#include <memory>
#include <string>
#include <vector>

namespace jsonxx {
class Object;
}

class HitInfo {
 public:
  HitInfo(std::string description, double start, double end)
      : description_(std::move(description)), start_(start), end_(end) {}
  [[nodiscard]] double GetStart() const { return start_; }
  [[nodiscard]] double GetEnd() const { return end_; }
  [[nodiscard]] const std::string& GetDescription() const { return description_; }

 private:
  std::string description_;
  double start_;  // seconds from the data file's measurement start
  double end_;
};

class FileHitInfo {
 public:
  explicit FileHitInfo(std::string path) : path_(std::move(path)) {}
  void AddHit(const HitInfo& hit) { hits_.push_back(hit); }
  [[nodiscard]] int GetNumHits() const { return static_cast<int>(hits_.size()); }
  // Null when index is out of range.
  [[nodiscard]] const HitInfo* GetHit(int index) const {
    return index >= 0 && index < GetNumHits() ? &hits_[static_cast<size_t>(index)] : nullptr;
  }
  [[nodiscard]] std::string GetPath() const { return path_; }

 private:
  std::string path_;
  std::vector<HitInfo> hits_;
};

// Memory for the points of every output channel, handed out in blocks that
// all live as long as the arena.
class PointArena {
 public:
  PointArena() = default;
  PointArena(const PointArena&) = delete;
  PointArena& operator=(const PointArena&) = delete;
  ~PointArena();
  // Uninitialised memory aligned for doubles; throws std::bad_alloc when the
  // system has none left.
  [[nodiscard]] void* Take(size_t bytes);

 private:
  struct Mapping {
    void* base;
    size_t size;
  };
  std::vector<Mapping> mappings_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// Doubles appended one at a time into fixed blocks from an arena, so that
// nothing is copied as the sequence grows. A block size that is no multiple
// of 4 KiB keeps the write positions of many sequences from all falling on
// the same cache sets.
class DoubleSequence {
 public:
  // The arena must outlive the sequence.
  explicit DoubleSequence(PointArena& arena) : arena_(&arena) {}
  void Append(double x) {
    const size_t slot = count_ % kBlockDoubles;
    if (slot == 0) blocks_.push_back(static_cast<double*>(arena_->Take(kBlockDoubles * sizeof(double))));
    blocks_.back()[slot] = x;
    ++count_;
  }
  [[nodiscard]] size_t Size() const { return count_; }
  // REQUIRES: i < Size()
  [[nodiscard]] double operator[](size_t i) const { return blocks_[i / kBlockDoubles][i % kBlockDoubles]; }

 private:
  static constexpr size_t kBlockDoubles = 1000;
  PointArena* arena_;
  std::vector<double*> blocks_;
  size_t count_ = 0;
};

// One output channel: its points on the output time line, in insertion order.
//
// Channels mostly step together, so a channel that has had a point at every
// record so far reads its times from the record times it was given instead
// of keeping its own copy; the first record it misses gives it its own.
class AggregateChannelData {
 public:
  // The arena, and the record times when given, must outlive the channel.
  explicit AggregateChannelData(PointArena& arena, const DoubleSequence* recordTimes = nullptr)
      : sharedTimes_(recordTimes), ownTimes_(arena), values_(arena) {}

  // A point at a time of its own.
  void AddPoint(double t, double value) {
    if (sharedTimes_ != nullptr) KeepOwnTimes();
    ownTimes_.Append(t);
    AddValue(t, value);
  }
  // A point of the record last appended to the record times, whose time is t.
  void AddRecordPoint(double t, double value) {
    if (sharedTimes_ != nullptr && values_.Size() + 1 == sharedTimes_->Size()) {
      AddValue(t, value);
    } else {
      AddPoint(t, value);
    }
  }
  [[nodiscard]] size_t GetNumRows() const { return values_.Size(); }
  // REQUIRES: i < GetNumRows()
  [[nodiscard]] double TimeAt(size_t i) const { return sharedTimes_ != nullptr ? (*sharedTimes_)[i] : ownTimes_[i]; }
  [[nodiscard]] double ValueAt(size_t i) const { return values_[i]; }
  // Equal point for point. Count and sum settle most unequal pairs cheaply;
  // equal sums alone prove nothing.
  [[nodiscard]] bool HasSameTimeVector(const AggregateChannelData& other) const;

  void SetName(const std::string& name) { name_ = name; }
  void SetDesc(const std::string& desc) { desc_ = desc; }
  void SetUnit(const std::string& unit) { unit_ = unit; }
  [[nodiscard]] const std::string& GetName() const { return name_; }
  [[nodiscard]] const std::string& GetDesc() const { return desc_; }
  [[nodiscard]] const std::string& GetUnit() const { return unit_; }

 private:
  void AddValue(double t, double value) {
    values_.Append(value);
    timeSum_ += t;
  }
  // Copies the shared times of the points so far; once per channel at most.
  void KeepOwnTimes();

  const DoubleSequence* sharedTimes_;  // the record times; null once the channel keeps its own
  DoubleSequence ownTimes_;
  DoubleSequence values_;
  double timeSum_ = 0.0;
  std::string name_;
  std::string desc_;
  std::string unit_;
};

// One hit's event marker.
struct FileMarker {
  double outTime = 0.0;  // where the hit begins on the output time line
  double hitStart = 0.0;  // as listed
  double hitEnd = 0.0;
  std::string path;  // the data file
};

// The output under construction: every point of every hit, kept in memory
// until WriteToOutput.
class AggregateHits {
 public:
  AggregateHits(int channelCount, const char* outputPath);

  // Name and comment from the unresolved script channel.
  void SetChannel(const CChannelInfo* channel, int index);
  // The unit of a channel as resolved in a data file.
  void SetUnit(const CChannelInfo* channel, int index);
  void AddFileMarker(const char* path, double hitStart, double hitEnd);

  // Data times below are relative to the data file's start.
  void StartOfHit(double t) {
    hitStart_ = t;
    lastTime_ = t;
  }
  // Adds a point to every channel whose time stamp is t. Called once per
  // record.
  void WriteData(double t, const double* timeStamps, const double* values);
  void EndOfHit(double spacing) { outTime_ += (lastTime_ - hitStart_) + spacing; }

  [[nodiscard]] const char* GetChannelName(int index) const { return channels_[index].GetName().c_str(); }
  [[nodiscard]] const char* GetChannelDesc(int index) const { return channels_[index].GetDesc().c_str(); }
  [[nodiscard]] const char* GetChannelUnit(int index) const { return channels_[index].GetUnit().c_str(); }
  [[nodiscard]] const std::vector<AggregateChannelData>& Channels() const { return channels_; }
  [[nodiscard]] const std::vector<FileMarker>& Markers() const { return markers_; }

  // Writes the MDF file, or the signal database for an output ending in
  // ".db" (any case). False, with a diagnostic line, when the output could
  // not be written completely; nothing is then left at the output path.
  [[nodiscard]] bool WriteToOutput() const;

 private:
  [[nodiscard]] bool WriteMdf(const std::string& path) const;

  double outTime_ = 0.0;
  double hitStart_ = 0.0;
  double lastTime_ = 0.0;
  std::string outputPath_;
  // Declared before the channels, which take from both.
  std::unique_ptr<PointArena> arena_;
  std::unique_ptr<DoubleSequence> recordTimes_;  // one output time per record written
  std::vector<AggregateChannelData> channels_;
  std::vector<FileMarker> markers_;
};

// The comment of an output channel: its first candidate's message and
// network around " | ", marked with a leading '*' when a later candidate
// names another message or network.
[[nodiscard]] std::string HitChannelComment(const CChannelInfo& channel);

// Channel indices grouped by equal time vectors: groups in the order of
// their first channel, indices ascending within each, no group larger than
// maxGroupSize (a larger set of equal channels is split in order).
[[nodiscard]] std::vector<std::vector<int>> GroupByTimeVector(const std::vector<AggregateChannelData>& channels,
                                                              size_t maxGroupSize);

// "Subset File <n> (<start> - <end>)", numbers in the style of "%g" whatever
// the locale.
[[nodiscard]] std::string MarkerName(int fileNumber, double hitStart, double hitEnd);

// Appends one FileHitInfo per "HitList" element with a "FilenameAndPath"
// string, after clearing files. False, files untouched, when the document is
// empty or has no "HitList" array.
[[nodiscard]] bool ReadFileHitsFromObject(const jsonxx::Object& document, std::vector<FileHitInfo>& files);

extern "C" {
#endif  // __cplusplus

// hitList: a path or the JSON text itself. Answers kHitsWritten,
// kHitListUnusable or kHitOutputFailed.
TLB_EXPORT int OutputHitsToFileW(const wchar_t* hitList, const wchar_t* outputFile);
TLB_EXPORT int OutputHitsToFile(const char* hitList, const char* outputFile);

#ifdef __cplusplus
}  // extern "C"
#endif
