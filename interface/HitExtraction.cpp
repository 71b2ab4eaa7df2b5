// Hit extraction: reading the hit list, collecting the points of every hit
// window from each data file, and writing them as one MDF 4 file or signal
// database.

#include "interface/HitExtraction.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>

#include <sys/mman.h>

#include "foundation/CBoundary.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "interface/AliasValidation.h"
#include "mdf/MDFFile_V4.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/MdfTlbDb.h"

namespace {

// Keys of the hit list.
constexpr const char* kHitList = "HitList";
constexpr const char* kFilenameAndPath = "FilenameAndPath";
constexpr const char* kHits = "Hits";
constexpr const char* kDescription = "Description";
constexpr const char* kStartTime = "StartTime";
constexpr const char* kEndTime = "EndTime";
constexpr const char* kSpacing = "SpacingBetweenHitsInOutputFile";

constexpr double kDefaultSpacing = 1.0;

// A member of another type than number counts as absent.
double OptionalNumber(const jsonxx::Object& object, const char* key, double absent) {
  return object.has<jsonxx::Number>(key) ? static_cast<double>(object.get<jsonxx::Number>(key)) : absent;
}

FileHitInfo ReadFileEntry(const jsonxx::Object& entry) {
  FileHitInfo file(entry.get<jsonxx::String>(kFilenameAndPath));
  if (!entry.has<jsonxx::Array>(kHits)) return file;
  for (const jsonxx::Value* element : entry.get<jsonxx::Array>(kHits).values()) {
    if (element == nullptr || !element->is<jsonxx::Object>()) continue;
    const jsonxx::Object& hit = element->get<jsonxx::Object>();
    std::string description;
    if (hit.has<jsonxx::String>(kDescription)) description = hit.get<jsonxx::String>(kDescription);
    file.AddHit(HitInfo(std::move(description), OptionalNumber(hit, kStartTime, 0.0), OptionalNumber(hit, kEndTime, 0.0)));
  }
  return file;
}

// Shortest "%g"-style text (six significant digits), independent of the
// process locale's decimal separator.
std::string FormatG(double value) {
  char buffer[64];
  const std::to_chars_result done =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return std::string(buffer, done.ptr);
}

// A jump that found no record answers one of the two extremes.
bool IsLanding(double t) { return t != kNoValue && t != -kNoValue; }

// Collects the hits of one data file. A file that is no signal database or
// lacks a channel is skipped with its line.
void CollectFileHits(const FileHitInfo& file, const std::vector<CChannelInfo>& script, double spacing,
                     AggregateHits& output) {
  const std::string path = file.GetPath();
  const std::wstring widePath = widestring(path.c_str());
  const int count = static_cast<int>(script.size());

  FileInfo data;
  // A failure met at every hit (a missing data table) is said once.
  const CCallLines call(data);
  data.channels = script;
  // Points go to output channels by script position, so each channel must
  // resolve to exactly one database row.
  if (data.LoadChannelsFromAliases(widePath.c_str()) != count || !data.ResolveEveryChannel(widePath.c_str())) {
    DebugOutput1("File does not have enough signals for script %s", path.c_str());
    return;
  }
  for (int k = 0; k < count; ++k) output.SetUnit(&data.channels[static_cast<size_t>(k)], k);

  data.AllocPointers();
  const double* values = data.GetDataPtr();
  double* stamps = data.GetTsPtr();
  if (values == nullptr || stamps == nullptr || file.GetNumHits() == 0) return;
  data.SetAbsoluteTimeStamps(false);

  for (int h = 0; h < file.GetNumHits() && !LockWaitStopped(); ++h) {
    const HitInfo& hit = *file.GetHit(h);
    output.AddFileMarker(path.c_str(), hit.GetStart(), hit.GetEnd());
    const double landing = data.JumpBeforeTimeStamp(hit.GetStart() + data.startTime);
    double t = IsLanding(landing) ? landing - data.startTime : kNoValue;
    output.StartOfHit(t);
    // Every channel starts the hit with the value the jump left it, also
    // one whose own record lies earlier.
    for (int k = 0; k < count; ++k) stamps[k] = t;
    while (t != kNoValue && t <= hit.GetEnd()) {
      output.WriteData(t, stamps, values);
      t = data.GetNextRecord();
    }
    output.EndOfHit(spacing);
  }
}

const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

}  // namespace

// ---- Hit list ------------------------------------------------------------------

bool ReadFileHitsFromObject(const jsonxx::Object& document, std::vector<FileHitInfo>& files) {
  if (document.size() == 0 || !document.has<jsonxx::Array>(kHitList)) return false;
  files.clear();
  for (const jsonxx::Value* element : document.get<jsonxx::Array>(kHitList).values()) {
    if (element == nullptr || !element->is<jsonxx::Object>()) continue;
    const jsonxx::Object& entry = element->get<jsonxx::Object>();
    if (!entry.has<jsonxx::String>(kFilenameAndPath)) continue;
    files.push_back(ReadFileEntry(entry));
  }
  return true;
}

std::string HitChannelComment(const CChannelInfo& channel) {
  if (channel.aliases.empty()) return channel.message + " | " + channel.network;
  const CChannelDefinition& first = channel.aliases.front();
  bool differs = false;
  for (const CChannelDefinition& other : channel.aliases) {
    if (other.message != first.message || other.network != first.network) differs = true;
  }
  return (differs ? "*" : "") + first.message + " | " + first.network;
}

std::string MarkerName(int fileNumber, double hitStart, double hitEnd) {
  return "Subset File " + std::to_string(fileNumber) + " (" + FormatG(hitStart) + " - " + FormatG(hitEnd) + ")";
}

std::vector<std::vector<int>> GroupByTimeVector(const std::vector<AggregateChannelData>& channels,
                                                size_t maxGroupSize) {
  std::vector<std::vector<int>> groups;
  // Only the last group of each time vector may still take channels; the
  // full ones before it keep the first-channel order.
  std::vector<size_t> openGroupOfVector;  // per distinct time vector: its open group
  std::vector<int> vectorOwner;           // per distinct time vector: a channel that has it
  for (size_t i = 0; i < channels.size(); ++i) {
    size_t v = 0;
    while (v < vectorOwner.size() &&
           !channels[i].HasSameTimeVector(channels[static_cast<size_t>(vectorOwner[v])])) {
      ++v;
    }
    if (v == vectorOwner.size()) {
      vectorOwner.push_back(static_cast<int>(i));
      openGroupOfVector.push_back(groups.size());
      groups.emplace_back();
    } else if (groups[openGroupOfVector[v]].size() >= maxGroupSize) {
      openGroupOfVector[v] = groups.size();
      groups.emplace_back();
    }
    groups[openGroupOfVector[v]].push_back(static_cast<int>(i));
  }
  return groups;
}

void AggregateChannelData::KeepOwnTimes() {
  for (size_t i = 0; i < values_.Size(); ++i) ownTimes_.Append((*sharedTimes_)[i]);
  sharedTimes_ = nullptr;
}

bool AggregateChannelData::HasSameTimeVector(const AggregateChannelData& other) const {
  const size_t count = GetNumRows();
  if (count != other.GetNumRows() || timeSum_ != other.timeSum_) return false;
  if (sharedTimes_ != nullptr && sharedTimes_ == other.sharedTimes_) return true;
  for (size_t i = 0; i < count; ++i) {
    if (TimeAt(i) != other.TimeAt(i)) return false;
  }
  return true;
}

// ---- PointArena ------------------------------------------------------------------

namespace {

// Every kept point is written once into memory never touched before, and on
// small pages faulting that memory in costs more than reading the records.
// Mappings of whole large pages, advised to be backed by them, fault once
// per 2 MiB. Where large pages are unavailable the advice is ignored and
// the memory is the same ordinary memory.
constexpr size_t kLargePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

PointArena::~PointArena() {
  for (const Mapping& m : mappings_) munmap(m.base, m.size);
}

void* PointArena::Take(size_t bytes) {
  bytes = RoundUp(bytes, alignof(double));
  if (bytes > left_) {
    const size_t usable = RoundUp(bytes, kLargePage);
    if (usable < bytes) throw std::bad_alloc();
    // One large page extra so that the usable part can start on a boundary.
    const size_t size = usable + kLargePage;
    mappings_.reserve(mappings_.size() + 1);  // a mapping is never left unrecorded
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mappings_.push_back({base, size});
    next_ = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(base), kLargePage));
    left_ = usable;
    madvise(next_, usable, MADV_HUGEPAGE);
  }
  void* block = next_;
  next_ += bytes;
  left_ -= bytes;
  return block;
}

// ---- AggregateHits ---------------------------------------------------------------

AggregateHits::AggregateHits(int channelCount, const char* outputPath)
    : outputPath_(outputPath != nullptr ? outputPath : ""),
      arena_(std::make_unique<PointArena>()),
      recordTimes_(std::make_unique<DoubleSequence>(*arena_)),
      channels_(static_cast<size_t>(channelCount > 0 ? channelCount : 0),
                AggregateChannelData(*arena_, recordTimes_.get())) {}

void AggregateHits::SetChannel(const CChannelInfo* channel, int index) {
  AggregateChannelData& out = channels_[static_cast<size_t>(index)];
  out.SetName(channel->nameInScript);
  out.SetDesc(HitChannelComment(*channel));
  out.SetUnit(channel->aliases.empty() ? std::string() : channel->aliases.front().units);
}

void AggregateHits::SetUnit(const CChannelInfo* channel, int index) {
  channels_[static_cast<size_t>(index)].SetUnit(channel->units);
}

void AggregateHits::AddFileMarker(const char* path, double hitStart, double hitEnd) {
  FileMarker marker;
  marker.outTime = outTime_;
  marker.hitStart = hitStart;
  marker.hitEnd = hitEnd;
  marker.path = path != nullptr ? path : "";
  markers_.push_back(std::move(marker));
}

void AggregateHits::WriteData(double t, const double* timeStamps, const double* values) {
  lastTime_ = t;
  const double outT = t - hitStart_ + outTime_;
  recordTimes_->Append(outT);
  for (size_t k = 0; k < channels_.size(); ++k) {
    if (timeStamps[k] == t) channels_[k].AddRecordPoint(outT, values[k]);
  }
}

// ---- Output ------------------------------------------------------------------------

namespace {

// A path longer than its extension whose last three bytes are ".db" in any
// ASCII case.
bool IsDatabaseOutput(const std::string& path) {
  const size_t n = path.size();
  return n > 3 && path[n - 3] == '.' && (path[n - 2] | 0x20) == 'd' && (path[n - 1] | 0x20) == 'b';
}

// Records are written a block at a time from one buffer per group.
constexpr size_t kRecordBufferDoubles = 8192;

// A record of 8 bytes per channel plus the time must have a size that the
// 32-bit record size field holds; more channels of one time vector go into
// further groups. (A record count too large for the file is refused by the
// writer.)
constexpr size_t kMaxChannelsPerGroup = UINT32_MAX / 8 - 1;

}  // namespace

bool AggregateHits::WriteMdf(const std::string& path) const {
  const std::vector<std::vector<int>> groups = GroupByTimeVector(channels_, kMaxChannelsPerGroup);
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  MDFFile_V4 writer;
  int fileNumber = 0;
  const std::string* previous = nullptr;
  for (const FileMarker& marker : markers_) {
    if (previous == nullptr || marker.path != *previous) ++fileNumber;
    writer.AddMarker(MdfMarker(MarkerName(fileNumber, marker.hitStart, marker.hitEnd), marker.path, marker.outTime));
    previous = &marker.path;
  }
  MdfHeaderInfo header("", "", "");
  writer.WriteHeader(header, static_cast<uint32_t>(groups.size()), nullptr);
  writer.WriteHeaderToFile(file);

  std::vector<double> buffer;
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::vector<int>& group = groups[g];
    const size_t width = group.size() + 1;  // doubles per record
    const AggregateChannelData& first = channels_[static_cast<size_t>(group.front())];
    const size_t records = first.GetNumRows();
    writer.PrepareDataGroup(static_cast<uint32_t>(8 * width), records, static_cast<uint32_t>(width), "");

    MdfChannelInfo time;
    time.SetTimeField(1);
    writer.AddChannelToPreparedGroup(time);
    uint32_t startByte = 0;
    for (int index : group) {
      const AggregateChannelData& source = channels_[static_cast<size_t>(index)];
      MdfChannelInfo channel;
      channel.name = source.GetName();
      channel.comment = source.GetDesc();
      channel.unit = source.GetUnit();
      channel.dataType = MdfChannelInfo::kDouble;
      channel.bitCount = 64;
      startByte += 8;
      channel.startByte = startByte;
      writer.AddChannelToPreparedGroup(channel);
    }
    writer.FlushPreparedGroup(file, g + 1 == groups.size());
    if (writer.Failed()) break;  // a refused group: its records would only fill the disk

    // Little-endian doubles, the machine's own order on every supported host.
    const size_t perBlock = kRecordBufferDoubles / width > 0 ? kRecordBufferDoubles / width : 1;
    buffer.resize(perBlock * width);
    for (size_t r = 0; r < records; r += perBlock) {
      const size_t n = std::min(perBlock, records - r);
      for (size_t j = 0; j < n; ++j) {
        double* record = &buffer[j * width];
        record[0] = first.TimeAt(r + j);
        for (size_t c = 0; c < group.size(); ++c) record[c + 1] = channels_[static_cast<size_t>(group[c])].ValueAt(r + j);
      }
      if (std::fwrite(buffer.data(), sizeof(double) * width, n, file) != n) break;
    }
    writer.FinishWritingData(file);
  }
  const bool written = !std::ferror(file) && !writer.Failed();
  // A full disk often shows only when the buffer is flushed on close.
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

bool AggregateHits::WriteToOutput() const {
  if (!IsDatabaseOutput(outputPath_)) {
    COutputFile output(outputPath_);
    return output.Begin() && WriteMdf(output.Path()) && output.Commit();
  }

  // The database is converted from a temporary MDF file of a fresh name
  // beside it, so that no file of the user's is ever replaced by it. The
  // builder places the database complete or not at all, and names the
  // user's path, not a temporary one, when it fails.
  COutputFile mdf(outputPath_);
  if (!mdf.Begin() || mdf.InPlace() || !WriteMdf(mdf.Path())) return false;
  CMDFFileOp reader;
  if (!reader.ReadFile(mdf.Path().c_str())) return false;
  const std::wstring mdfPath = widestring(mdf.Path().c_str());
  const std::wstring dbPath = widestring(outputPath_.c_str());
  return CreateDatabase(reader, mdfPath.c_str(), dbPath.c_str(), nullptr);
}

// ---- C functions ---------------------------------------------------------------------

extern "C" {

int OutputHitsToFileW(const wchar_t* hitList, const wchar_t* outputFile) {
  std::string outputPath;
  // Nothing for an extraction that memory exhaustion or a stopped wait
  // ended: no output was placed.
  const std::optional<int> answer = AtCBoundary(std::nullopt, [&]() -> std::optional<int> {
    hitList = OrEmpty(hitList);
    outputPath = mbstring(OrEmpty(outputFile));

    std::string text;
    jsonxx::Object document;
    // A hit list cut short parses only in part; using that part would drop
    // hits without a word.
    if (!ReadFileToString(hitList, text) || !document.parse(text)) {
      DebugOutput1("Invalid QHF file %s", mbstring(hitList).c_str());
      return kHitListUnusable;
    }
    // A gap that is negative or no finite number would run the output time
    // backwards or off its scale; it counts as absent.
    double spacing = OptionalNumber(document, kSpacing, kDefaultSpacing);
    if (!(std::isfinite(spacing) && spacing >= 0.0)) spacing = kDefaultSpacing;

    std::vector<CChannelInfo> script;
    std::vector<FileHitInfo> files;
    if (!ReadAliasesFromObject(document, script) || !ReadFileHitsFromObject(document, files)) {
      DebugOutput1("Invalid QHF file %s", mbstring(hitList).c_str());
      return kHitListUnusable;
    }

    // Refused before any data file is read, like every output that would
    // replace one of its inputs.
    if (OutputNamesInputFile(outputPath, mbstring(hitList), "the hit list")) return kHitOutputFailed;
    for (const FileHitInfo& file : files) {
      if (OutputNamesInputFile(outputPath, file.GetPath(), "a listed signal database")) return kHitOutputFailed;
    }

    const int count = static_cast<int>(script.size());
    AggregateHits output(count, outputPath.c_str());
    for (int k = 0; k < count; ++k) output.SetChannel(&script[static_cast<size_t>(k)], k);
    for (const FileHitInfo& file : files) {
      if (LockWaitStopped()) return std::nullopt;
      CollectFileHits(file, script, spacing, output);
    }

    if (!LockWaitStopped() && output.WriteToOutput()) return kHitsWritten;
    return std::nullopt;
  });
  if (answer) return *answer;
  DebugOutput1("Could not write hit output file %s", outputPath.c_str());
  return kHitOutputFailed;
}

int OutputHitsToFile(const char* hitList, const char* outputFile) {
  return AtCBoundary(kHitOutputFailed,
                     [&] { return OutputHitsToFileW(widestring(hitList).c_str(), widestring(outputFile).c_str()); });
}

}  // extern "C"
