#include "signaldb/DbExport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <memory>

#include <unistd.h>

#include "foundation/CppSQLite3U.h"
#include "foundation/GlobalFunctions.h"
#include "foundation/LibUtils.h"
#include "mdf/MDFFile.h"
#include "mdf/MDFFile_V4.h"
#include "signaldb/ExportDamage.h"
#include "signaldb/ExportDescriptions.h"
#include "signaldb/ExportIndex.h"
#include "signaldb/ExportRecords.h"
#include "signaldb/ExportSampler.h"
#include "signaldb/ExportSelection.h"
#include "signaldb/ReadPicture.h"

using namespace dbexport;

namespace {

// Seconds from 1601-01-01 (file times) to 2007-01-01 (database times).
constexpr double kFileTimeOffset = 12812083200.0;
// The same to 1970-01-01 and to 10000-01-01.
constexpr double kUnixEpochFileSeconds = 11644473600.0;
constexpr double kYear10000FileSeconds = 265046774400.0;

// What the version 3 file format can describe.
constexpr uint64_t kMdf3MaxRecordBytes = 65535;
constexpr uint64_t kMdf3MaxChannels = 65535;  // master included
constexpr uint64_t kMdf3MaxGroups = 65535;
constexpr uint64_t kMaxRecords = UINT32_MAX;

// The rows of a data table; a failed read names the table.
uint64_t RowCount(CppSQLite3DB& db, const std::wstring& table) {
  return static_cast<uint64_t>(ReadingTable(table, [&] {
    CppSQLite3Query q = db.execQuery((L"SELECT COUNT(*) FROM " + table).c_str());
    return q.eof() ? 0 : q.getInt64Field(0);
  }));
}

// ---- Each shape's channels -----------------------------------------------------

// The channels of each shape's groups as the writer gets them (and as the
// plan lays them out beforehand): add(MdfChannelInfo&) takes the master,
// then each signal after the one before it in the record.

// One message's group; places each column.
template <typename Add>
void DescribeMessage(MessageRead& read, bool stateTexts, Add add) {
  const std::string comment = MessageComment(*read.arb);
  MdfChannelInfo master = TimeChannel(comment);
  add(master);
  uint32_t offset = 8;
  for (Column& c : read.columns) {
    c.offset = offset;
    MdfChannelInfo info = Describe(*c.signal, comment, stateTexts, offset);
    add(info);
    offset += static_cast<uint32_t>(FormOf(*c.signal).bits / 8);
  }
}

// One channel's group.
template <typename Add>
void DescribeChannel(const CDbChannel& ch, bool stateTexts, Add add) {
  const std::string comment = MessageComment(*ch.GetArb());
  MdfChannelInfo master = TimeChannel(comment);
  add(master);
  MdfChannelInfo info = Describe(ch.Signal(), comment, stateTexts, 8);
  add(info);
}

// The resampled group of every channel, state texts always written;
// addChannel(info, channel) takes the channels after the master.
template <typename Add, typename AddChannel>
void DescribeResampled(const std::vector<CDbChannel>& channels, Add add, AddChannel addChannel) {
  MdfChannelInfo master = TimeChannel("");
  add(master);
  uint32_t offset = 8;
  for (const CDbChannel& ch : channels) {
    const CArbitration::SignalList& s = ch.Signal();
    MdfChannelInfo info = Describe(s, MessageComment(*ch.GetArb()), true, offset);
    addChannel(info, ch);
    offset += static_cast<uint32_t>(FormOf(s).bits / 8);
  }
}

// ---- Output ------------------------------------------------------------------

struct GroupPlan {
  uint64_t recordBytes;
  uint64_t records;
  uint64_t channels;  // master included
  std::string name;   // UTF-8; empty: none

  // The name as the writer takes it, a C string, and so as the layout must
  // count it: a NUL byte within ends it.
  [[nodiscard]] const char* WrittenName() const { return name.c_str(); }
};

// REQUIRES: the plan holds for the writer's version.
void PrepareGroup(MDFFile& writer, const GroupPlan& g) {
  writer.PrepareDataGroup(static_cast<uint32_t>(g.recordBytes), g.records, static_cast<uint32_t>(g.channels),
                          g.WrittenName());
}

// The first limit of the version 3 format that the groups exceed, or null.
const char* Mdf3LimitExceeded(const std::vector<GroupPlan>& groups) {
  if (groups.size() > kMdf3MaxGroups) return "more than 65535 data groups";
  for (const GroupPlan& g : groups) {
    if (g.recordBytes > kMdf3MaxRecordBytes) return "a record of more than 65535 bytes";
    if (g.channels > kMdf3MaxChannels) return "more than 65534 signals in one data group";
  }
  return nullptr;
}

// A limit of both versions: the export counts a group's records in 32 bits.
const char* RecordCountExceeded(const std::vector<GroupPlan>& groups) {
  for (const GroupPlan& g : groups) {
    if (g.records > kMaxRecords) return "more than 4294967295 records in one data group";
  }
  return nullptr;
}

// Everything one shape needs.
struct Run {
  CppSQLite3DB& db;
  MDFFile& writer;
  FILE* file;
  CTrelBin& context;
  bool stateTexts;
  double timeBase;  // what master values are relative to: the header's start
  std::vector<CDbChannel>& channels;
  std::vector<CArbDbInfo*>& cursors;
  Progress& progress;
  DamageReport& damage;
};

// Ends the export once a write failed: nothing after it could be kept, and
// computing it may take long (a forced rate over a damaged time plans
// billions of samples). Called per group and per record, never per value.
void StopAtFailedWrite(const MDFFile& writer) {
  if (writer.Failed()) throw ExportFailure("write error");
}

// The records of read's rows, as many as the plan counted, each row as
// stored; a time that breaks the order and a count other than the message's
// MessageCount are said (DamageReport) and written all the same.
void WriteRecordsOf(Run& run, const MessageRead& read, uint64_t records, std::vector<uint8_t>& record) {
  RowStream rows(run.db, read);
  signaldb::TimeOrder order;
  uint64_t written = 0;
  StopAtFailedWrite(run.writer);
  while (rows.AtRow()) {
    if (!rows.Aligned()) FailData("the data tables of a message hold different numbers of rows");
    if (written == records) FailData("a data table holds more rows than it counts");
    if (order.FirstBreak(rows.Query(0).statement(), 0)) run.damage.SayBreak(rows.Table(), rows.Row(), order);
    const double time = rows.Time() - run.timeBase;
    std::memcpy(record.data(), &time, sizeof time);
    for (const Column& c : read.columns) PutValue(record.data() + c.offset, c, rows.Query(c.select));
    run.writer.WriteRecord(record.data(), static_cast<int>(record.size()), run.file);
    StopAtFailedWrite(run.writer);
    ++written;
    rows.Next();
  }
  if (written != records) FailData("a data table holds fewer rows than it counts");
  run.damage.RowsCounted(rows.Table(), written, static_cast<int64_t>(read.arb->MessageCount));
}

// One data group per message.
bool WriteGroupedMdf(Run& run, std::vector<MessageRead>& reads, const std::vector<GroupPlan>& plan,
                     uint64_t selectedCount) {
  uint64_t described = 0;
  std::vector<uint8_t> record;
  for (size_t m = 0; m < reads.size(); ++m) {
    MessageRead& read = reads[m];
    if (!run.progress.Percent(described, selectedCount)) return false;
    const GroupPlan& g = plan[m];
    PrepareGroup(run.writer, g);
    DescribeMessage(read, run.stateTexts, [&run](MdfChannelInfo& info) { run.writer.AddChannelToPreparedGroup(info); });
    described += read.columns.size();
    run.writer.FlushPreparedGroup(run.file, m + 1 == reads.size());
    record.assign(static_cast<size_t>(g.recordBytes), 0);
    WriteRecordsOf(run, read, g.records, record);
    run.writer.FinishWritingData(run.file);
  }
  return true;
}

// One data group per channel.
bool WriteMdf(Run& run, const std::vector<GroupPlan>& plan) {
  std::vector<uint8_t> record;
  for (size_t i = 0; i < run.channels.size(); ++i) {
    if (!run.progress.Percent(i, run.channels.size())) return false;
    const CDbChannel& ch = run.channels[i];
    const CArbitration& arb = *ch.GetArb();
    const GroupPlan& g = plan[i];
    PrepareGroup(run.writer, g);
    DescribeChannel(ch, run.stateTexts, [&run](MdfChannelInfo& info) { run.writer.AddChannelToPreparedGroup(info); });
    run.writer.FlushPreparedGroup(run.file, i + 1 == run.channels.size());
    MessageRead read = ReadOfEntries(arb, {ch.GetChannelIndex(&arb)});
    read.columns[0].offset = 8;
    record.assign(static_cast<size_t>(g.recordBytes), 0);
    WriteRecordsOf(run, read, g.records, record);
    run.writer.FinishWritingData(run.file);
  }
  return true;
}

// ---- Forced rate ---------------------------------------------------------------

bool WriteForceRateFromDb(Run& run, Resampling& resampling, const GroupPlan& g) {
  // Layout in channel order, each signal after the previous one.
  std::map<std::pair<const CArbitration*, int>, uint32_t> offsets;
  PrepareGroup(run.writer, g);
  DescribeResampled(
      run.channels, [&run](MdfChannelInfo& info) { run.writer.AddChannelToPreparedGroup(info); },
      [&](MdfChannelInfo& info, const CDbChannel& ch) {
        offsets[{ch.GetArb(), ch.GetChannelIndex(ch.GetArb())}] = info.startByte;
        run.writer.AddChannelToPreparedGroup(info);
      });
  run.writer.FlushPreparedGroup(run.file, true);
  StopAtFailedWrite(run.writer);
  for (MessageRead& read : resampling.reads) {
    for (Column& c : read.columns) c.offset = offsets[{read.arb, c.entry}];
  }
  std::vector<uint8_t> record(static_cast<size_t>(g.recordBytes), 0);
  std::vector<Sampler> samplers = MakeSamplers(run.db, resampling, true);
  bool stopped = false;
  const uint64_t written = ForEachSample(
      resampling.rate, samplers,
      [&](double t, uint64_t done) {
        if (!run.progress.Percent(done, g.records)) {
          stopped = true;
          return false;
        }
        if (done == g.records) FailData("the resampling found more samples than it counted");
        const double time = t - run.timeBase;
        std::memcpy(record.data(), &time, sizeof time);
        run.writer.WriteRecord(record.data(), static_cast<int>(record.size()), run.file);
        StopAtFailedWrite(run.writer);
        return true;
      },
      record.data());
  if (stopped) return false;
  if (written != g.records) FailData("the resampling found fewer samples than it counted");
  run.writer.FinishWritingData(run.file);
  return true;
}

// ---- Plan --------------------------------------------------------------------------

// Everything the export writes, known before its first byte.
struct Plan {
  enum Shape { kGrouped, kPerChannel, kResampled } shape = kGrouped;
  Resampling resampling;           // resampled
  std::vector<MessageRead> reads;  // grouped: one per message
  std::vector<GroupPlan> groups;
};

// The shapes that write every row once: a group per message or per channel.
void PlanRows(CppSQLite3DB& db, const std::vector<CDbChannel>& channels, const std::vector<CArbDbInfo*>& selected,
              bool groupMessages, int32_t mask, Plan& plan) {
  plan = Plan();
  if (groupMessages) {
    for (CArbDbInfo* cursor : selected) {
      MessageRead read = ReadOf(*cursor->GetArb(), mask);
      if (read.columns.empty()) continue;
      uint64_t recordBytes = 8;
      for (const Column& c : read.columns) recordBytes += FormOf(*c.signal).bits / 8;
      const uint64_t records = RowCount(db, TableOfSelect(read.selects.front()));
      plan.groups.push_back(
          {recordBytes, records, read.columns.size() + 1, Utf8FromWide(read.columns.front().signal->DAQRate)});
      plan.reads.push_back(std::move(read));
    }
    return;
  }
  plan.shape = Plan::kPerChannel;
  std::map<int32_t, uint64_t> counts;
  for (const CDbChannel& ch : channels) {
    const int id = ch.GetDbId();
    if (counts.find(id) == counts.end()) counts[id] = RowCount(db, Sql(L"MessageData%04d", id));
    plan.groups.push_back(
        {8u + static_cast<uint64_t>(FormOf(ch.Signal()).bits / 8), counts[id], 2, Utf8FromWide(ch.Signal().DAQRate)});
  }
}

// The version 3 file the plan writes, laid out as the writer will lay it out.
Mdf3Layout LayoutOf(Plan& plan, const std::vector<CDbChannel>& channels, bool stateTexts) {
  Mdf3Layout layout;
  auto add = [&layout](const MdfChannelInfo& info) { layout.AddChannel(info); };
  for (size_t i = 0; i < plan.groups.size(); ++i) {
    const GroupPlan& g = plan.groups[i];
    layout.AddGroup(g.WrittenName(), g.recordBytes, g.records);
    switch (plan.shape) {
      case Plan::kGrouped:
        DescribeMessage(plan.reads[i], stateTexts, add);
        break;
      case Plan::kPerChannel:
        DescribeChannel(channels[i], stateTexts, add);
        break;
      case Plan::kResampled:
        DescribeResampled(channels, add, [&add](const MdfChannelInfo& info, const CDbChannel&) { add(info); });
        break;
    }
  }
  return layout;
}

// Why the output's version cannot hold what the plan writes, or empty. Only
// a limit of version 3 alone points to the other version.
std::string PlanRefusal(Plan& plan, const std::vector<CDbChannel>& channels, bool v4, bool stateTexts,
                        uint64_t mdf3MaxLink) {
  if (const char* limit = RecordCountExceeded(plan.groups)) return limit;
  if (v4) return {};
  std::string why;
  if (const char* limit = Mdf3LimitExceeded(plan.groups)) {
    why = limit;
  } else {
    // Links of 32 bits: every block, and the last group's records, must
    // start within reach (those records may run on past it).
    const Mdf3Layout layout = LayoutOf(plan, channels, stateTexts);
    if (layout.LastDataOffset() <= mdf3MaxLink) return {};
    why = "a file of " + std::to_string(layout.Size()) + " bytes, whose last data group starts past offset " +
          std::to_string(mdf3MaxLink) + ", the farthest its links reach";
  }
  return why + "; an \".mf4\" output has no such limit";
}

// ---- Names, settings and the header ---------------------------------------------

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  const size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // ASCII only, whatever the locale.
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Parses a number the same whatever the process locale.
bool ParseSeconds(const std::wstring& text, double& out) {
  const std::string narrow = Utf8FromWide(text);
  const char* begin = narrow.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  if (*begin == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, narrow.c_str() + narrow.size(), out);
  return ec == std::errc() && end != begin;
}

// The start the header holds. The writers take a broken-down time, whole
// seconds, so the database start is cut to the second before it; every
// master value is written relative to this cut start, so that the header's
// start plus a record's time gives back its TIME_VAL.
struct HeaderStart {
  tm time;
  double base;  // the same instant in database seconds
};

// A database whose messages are all empty has no start (nor one whose
// MinTime is not a number): its header says 2007-01-01, the time base.
bool HasStart(double start) { return std::isfinite(start) && start != kNoValue; }

// Why the header of the output's version cannot hold the start, or empty.
// Such a start is refused rather than moved: every time would move with it.
std::string StartRefusal(double start, bool v4) {
  if (!HasStart(start)) return {};
  const double seconds = std::floor(start + kFileTimeOffset);  // whole, since 1601
  if (!v4) {
    // The start is broken down from a file time, and its year written in
    // four digits.
    if (seconds < 0.0) return "a start before 1601-01-01 00:00:00 UTC, which an MDF 3 header cannot hold";
    if (seconds >= kYear10000FileSeconds) {
      return "a start after 9999-12-31 23:59:59 UTC, which an MDF 3 header cannot hold";
    }
    return {};
  }
  // Nanoseconds since 1970 in a u64.
  std::string why;
  if (seconds < kUnixEpochFileSeconds) {
    why = "a start before 1970-01-01 00:00:00 UTC, which an MDF 4 header cannot hold";
  } else if (seconds > kUnixEpochFileSeconds + static_cast<double>(kLastNanosecondSecond)) {
    why = "a start after 2554-07-21 23:34:33 UTC, which an MDF 4 header cannot hold";
  }
  if (!why.empty() && StartRefusal(start, false).empty()) why += "; a \".dat\" output can";
  return why;
}

// REQUIRES: StartRefusal(start, v4) is empty for the output's version.
HeaderStart HeaderStartOf(double start) {
  const double seconds = HasStart(start) ? start + kFileTimeOffset : kFileTimeOffset;
  const unsigned long long whole = static_cast<unsigned long long>(seconds);
  HeaderStart out{};
  FormatDateAndTime(whole * 10000000ULL, &out.time);
  out.base = static_cast<double>(whole) - kFileTimeOffset;
  return out;
}

// ---- Output name -------------------------------------------------------------------

// The file an export writes and its version. name loses its extension, and
// an ".mf4" one turns flags to version 4.
struct Output {
  std::string path;  // narrow
  bool v4;
};

Output OutputOf(std::wstring& name, int& flags) {
  std::wstring ext = L".dat";
  const size_t dot = name.rfind(L'.');
  // A dot of a folder name is no extension.
  if (dot != std::wstring::npos && name.size() >= 5 && dot > name.size() - 5 &&
      name.find(L'/', dot) == std::wstring::npos) {
    ext = name.substr(dot);
    name.erase(dot);
  } else {
    ext = ReadRegStringValue(0, L"", L"MDF Extension", L".dat");
  }
  if (EqualsNoCase(ext, L".mf4") && (flags & kExportMdf4) == 0) flags = (flags & ~kExportMdf3) | kExportMdf4;
  const bool v4 = (flags & kExportMdf4) != 0;
  return {mbstring((name + (v4 ? std::wstring(L".mf4") : ext)).c_str()), v4};
}

// The settings the export reads (the force-rate gap into the context).
struct Settings {
  bool stateTexts;
  bool groupMessages;
};

Settings ReadSettings(CTrelBin& context) {
  const Settings settings{ReadRegValue(0, L"", L"WriteStateText", 1) != 0,
                          ReadRegValue(0, L"", L"GroupMessages", 1) != 0};
  const std::wstring gapText = ReadRegStringValue(0, L"", L"ForceRateGap", L"");
  if (!gapText.empty()) {
    double gap = 0.0;
    context.forceRateGap = ParseSeconds(gapText, gap) && std::isfinite(gap) ? gap : 0.0;
  }
  return settings;
}

// Makes the temporary file of the output at path and opens it as file. Why
// it cannot be written, or null. Checked before anything touches the
// database, so that a refused export leaves both as they were.
const char* OpenOutput(const ExportOptions& options, const std::string& path, COutputFile& out, FILE*& file) {
  if (!options.inputPath.empty() && IsSameFile(options.inputPath.c_str(), path.c_str())) {
    return "the output is the database itself";
  }
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) return "the output file is write-protected";
  if (!out.Begin()) return std::strerror(errno);
  file = std::fopen(out.Path().c_str(), "wbe");
  if (file == nullptr) return std::strerror(errno);
  return nullptr;
}

// Everything the groups declare, known before the header is written.
void PlanExport(CppSQLite3DB& db, const std::vector<CDbChannel>& channels, const std::vector<CArbDbInfo*>& selected,
                const CTrelBin& context, int forceRateMs, bool groupMessages, const ExportOptions& options,
                DamageReport& damage, Plan& plan) {
  if (forceRateMs > 0 && PlanResampled(db, channels, context.collectionMask, forceRateMs, context.forceRateGap,
                                        options.forceRateByLookup, kMaxRecords, damage, plan.resampling)) {
    plan.shape = Plan::kResampled;
    plan.groups.push_back({plan.resampling.recordBytes, plan.resampling.records, channels.size() + 1, ""});
  } else {
    PlanRows(db, channels, selected, groupMessages, context.collectionMask, plan);
  }
}

// The groups of the plan's shape; false when the progress hook stopped them.
// Throws ExportFailure where the data is not what the plan counted.
bool WriteGroups(Run& run, Plan& plan) {
  switch (plan.shape) {
    case Plan::kResampled:
      return WriteForceRateFromDb(run, plan.resampling, plan.groups.front());
    case Plan::kGrouped:
      return WriteGroupedMdf(run, plan.reads, plan.groups, run.channels.size());
    case Plan::kPerChannel:
      return WriteMdf(run, plan.groups);
  }
  return true;
}

// The database's file, for lines about its rows where the caller gave no
// name.
std::string DatabaseName(CppSQLite3DB& db) {
  const char* name = sqlite3_db_filename(db.handle(), "main");
  return name != nullptr ? name : "";
}

// The lines of an export that ends without its file, each naming the output.
struct Refusals {
  const std::string& path;
  // Failed while checking or writing it.
  bool Failed(const char* why) const {
    DebugOutput((std::string("MDF export failed (") + why + "): " + path).c_str());
    return false;
  }
  // What the file format cannot hold, refused before a byte is written.
  bool Refused(const std::string& why) const {
    DebugOutput(("MDF export refused: " + why + ": " + path).c_str());
    return false;
  }
};

}  // namespace

bool ExportDbData(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages,
                  std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::wstring& name, int flags,
                  int forceRateMs, std::string* writtenPath, const ExportOptions& options) {
  std::stable_sort(cursors.begin(), cursors.end(), SortMessages);
  std::vector<CDbChannel> channels;
  std::vector<CArbDbInfo*> selectedCursors;
  SelectChannels(cursors, context, channels, selectedCursors);
  CheckSelection(context, channels, selectedCursors);
  const Settings settings = ReadSettings(context);
  if ((flags & (kExportMdf3 | kExportMdf4)) == 0) return true;

  const Output output = OutputOf(name, flags);
  if (writtenPath != nullptr) *writtenPath = output.path;
  if (output.v4 && context.forceRateGap < forceRateMs / 1000.0) context.forceRateGap = 0.0;
  const Refusals say{output.path};
  const std::string startRefusal = StartRefusal(context.startTime, output.v4);
  if (!startRefusal.empty()) return say.Refused(startRefusal);
  COutputFile out(output.path);
  FILE* file = nullptr;
  struct Closer {
    FILE*& f;
    ~Closer() {
      if (f != nullptr) std::fclose(f);
    }
  } closer{file};
  if (const char* why = OpenOutput(options, output.path, out, file)) return say.Failed(why);

  const std::string database = options.inputPath.empty() ? DatabaseName(db) : options.inputPath;
  if (options.createIndex) CreateIndices(db, messages, context.progress);
  // Before any statement that reads the data, so that it ends after them.
  const signaldb::ReadPicture picture(db);
  DamageReport damage(database);
  Plan plan;
  PlanExport(db, channels, selectedCursors, context, forceRateMs, settings.groupMessages, options, damage, plan);
  const std::string planRefusal = PlanRefusal(plan, channels, output.v4, settings.stateTexts, options.mdf3MaxLink);
  if (!planRefusal.empty()) return say.Refused(planRefusal);

  Progress progress(context.progress);
  if (!progress.Start(output.v4 ? L"Writing MDF4 file" : L"Writing MDF file")) return say.Failed("stopped");
  std::unique_ptr<MDFFile> writer(output.v4 ? new MDFFile_V4() : new MDFFile());
  MdfHeaderInfo header(context.project.c_str(), context.vehicle.c_str(), context.author.c_str());
  HeaderStart start = HeaderStartOf(context.startTime);
  writer->WriteHeader(header, static_cast<uint32_t>(std::min<size_t>(plan.groups.size(), UINT32_MAX)), &start.time);
  writer->WriteHeaderToFile(file);
  Run run{db, *writer, file, context, settings.stateTexts, start.base, channels, selectedCursors, progress, damage};
  try {
    if (!WriteGroups(run, plan)) return say.Failed("stopped");
  } catch (const ExportFailure& failure) {
    return say.Failed(failure.what());
  }
  if (writer->Failed() || std::ferror(file) != 0) return say.Failed("write error");
  const int closed = std::fclose(file);
  file = nullptr;
  if (closed != 0) return say.Failed(std::strerror(errno));
  if (!out.Commit()) return say.Failed(std::strerror(errno));
  progress.Done();
  return true;
}
