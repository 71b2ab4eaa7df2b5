// The channel list and the channel statistics of an MDF file as JSON.
//
// Statistics read every record of a channel group once and fold each value
// into the running sums of its DbSignal, so memory stays flat however many
// records a group has; only the document grows, with the number of channels.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/MdfTlbDb.h"
#include "signaldb/SignalDbSchema.h"

namespace {

// JSON has no infinities, and the parser would stop at one: a value that
// overflowed (a start value scaled by a slope above 1) is written as the
// largest finite double of its sign.
jsonxx::Value Number(double value) {
  if (std::isinf(value)) value = std::copysign(DBL_MAX, value);
  return jsonxx::Value(value);
}

// "name", and "message_name" with "network_name" when the comment carries
// them; a comment without them gives groupName (when there is one) as
// "message_name".
jsonxx::Object NamedEntry(const CCNBlockOp& channel, const char* groupName) {
  jsonxx::Object entry;
  entry.import("name", jsonxx::Value(channel.GetName()));
  std::string message, network;
  if (signaldb::SplitChannelComment(channel.GetComment(), message, network)) {
    entry.import("message_name", jsonxx::Value(message));
    entry.import("network_name", jsonxx::Value(network));
  } else if (groupName != nullptr) {
    entry.import("message_name", jsonxx::Value(groupName));
  }
  return entry;
}

jsonxx::Object StatisticsEntry(const DbSignal& signal, const DbSignal& master, const char* groupName,
                               uint64_t records) {
  const CCNBlockOp& channel = *signal.channel;
  jsonxx::Object entry = NamedEntry(channel, groupName);
  std::string name, unit, comment;
  if (channel.GetChannelInfo(name, unit, comment) && !unit.empty() && unit != "-") {
    entry.import("unit", jsonxx::Value(unit));
  }

  const double count = static_cast<double>(records);
  const double average = signal.minValue == signal.maxValue
                             ? signal.minValue
                             : (count != 0.0 ? signal.sum / count : signal.sum);
  entry.import("min_time", Number(master.minValue));
  entry.import("max_time", Number(master.maxValue));
  entry.import("num_records", jsonxx::Value(records));
  entry.import("min", Number(signal.ScaleValue(signal.minValue)));
  entry.import("time_at_min", Number(signal.timeAtMin));
  entry.import("max", Number(signal.ScaleValue(signal.maxValue)));
  entry.import("time_at_max", Number(signal.timeAtMax));
  entry.import("avg", Number(signal.ScaleValue(average)));
  entry.import("std_dev", Number(signal.slope * signal.GetStdDev(count)));
  if (signal.slope != 1.0) entry.import("slope", Number(signal.slope));
  if (signal.offset != 0.0) entry.import("offset", Number(signal.offset));
  // A group without records has no first value to show.
  if (records > 0) entry.import("first_value", Number(signal.ScaleValue(signal.firstValue)));
  return entry;
}

// Records read before their values are taken out, one signal at a time,
// and handed to the statistics in one go; sized so that the records and
// their values stay in the processor's cache.
constexpr size_t kBlockBytes = 64 * 1024;

// Reads every record of the group of signals[0] (its master) into the
// statistics of signals; answers the number of records read.
uint64_t GatherStatistics(std::vector<DbSignal>& signals, std::vector<char>& records, int groupOrdinal) {
  CCGBlockOp* group = signals[0].channel->GetChannelGroup();
  const uint64_t count = group->GetRecordCount();
  const size_t recordSize = std::max<size_t>(group->GetDataRecordSize(), 1);
  DbSignal& master = signals[0];
  // Every data channel accumulates; a second master of the group (which the
  // list also holds) only tracks its extremes, as the master does.
  std::vector<DbSignal*> accumulated;
  std::vector<DbSignal*> others;
  for (size_t i = 1; i < signals.size(); ++i) {
    (signals[i].channel->IsTimeChannel() ? others : accumulated).push_back(&signals[i]);
  }
  const CValueGather gather(accumulated);
  // A record's time is the master's physical value. Where that is the raw
  // value as the record holds it, the gather reads a block of times at once;
  // otherwise (a conversion to apply, or a virtual master, whose raw value is
  // the record index) the master gives each time.
  const CCNBlockOp& masterChannel = *master.channel;
  const CValueGather gatherTime({&master});
  const bool rawTimes = masterChannel.ValueIsRaw();
  const size_t masterAt = masterChannel.GetByteOffset() + masterChannel.GetStartBit() / 8;
  constexpr size_t kWidth = CStatisticsBatch::kWidth;
  const size_t lanes = (accumulated.size() + kWidth - 1) / kWidth * kWidth;
  const size_t rowBytes = std::max(recordSize, sizeof(double) * lanes);
  CStatisticsBatch batch(accumulated, std::max<size_t>(1, kBlockBytes / rowBytes));
  const size_t block = batch.Capacity();
  records.assign(block * recordSize, '\0');
  std::vector<double> times(block);

  uint64_t r = 0;
  bool complete = true;
  while (r < count && complete) {
    const uint64_t first = r;
    size_t n = 0;
    for (; n < block && r < count; ++n, ++r) {
      if (!group->ReadRecord(records.data() + n * recordSize, r)) {
        complete = false;
        break;
      }
    }
    if (rawTimes) {
      gatherTime.Read(records.data(), recordSize, first, n, times.data(), 1);
    } else {
      for (size_t i = 0; i < n; ++i) {
        times[i] = masterChannel.getValue(records.data() + i * recordSize + masterAt, first + i);
      }
    }
    gather.Read(records.data(), recordSize, first, n, batch.Values(0), batch.Stride());
    for (size_t i = 0; i < n; ++i) {
      const auto index = static_cast<int64_t>(first + i);
      const char* record = records.data() + i * recordSize;
      master.ProcessValue(index, times[i], times[i], false);
      for (DbSignal* s : others) s->ProcessValue(index, times[i], s->ReadValue(record, first + i), false);
    }
    batch.Process(static_cast<int64_t>(first), n, times.data());
  }
  batch.WriteBack();
  if (r < count) ReportGroupTruncated(groupOrdinal, r, count);
  return r;
}

bool WriteDocument(const wchar_t* outputPath, const jsonxx::Array& channels) {
  const std::string text = jsonxx::Object("Channels", jsonxx::Value(channels)).json();
  const std::string path = mbstring(outputPath);
  // Written aside and put in place only when complete: a failure leaves an
  // earlier file at the path as it was.
  COutputFile output(path);
  FILE* out = output.Begin() ? std::fopen(output.Path().c_str(), "wte") : nullptr;
  if (out == nullptr) {
    DebugOutput("Could not open Json file!");
    DebugOutput(path.c_str());
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed || !output.Commit()) {
    // A full disk must not pass for a written document.
    DebugOutput("Could not write Json file!");
    DebugOutput(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

void ParseComment(std::string& comment, std::string& network) {
  std::string message;
  if (!signaldb::SplitChannelComment(comment, message, network)) network.clear();
  comment = std::move(message);
}

bool DumpSignals(CMDFFileOp& mdf, const wchar_t* outputPath, int mode) {
  jsonxx::Array channels;
  int groupNumber = 1;
  std::vector<DbSignal> signals;
  std::vector<char> record;
  CChannelWalk walk(mdf);
  CCNBlockOp* channel = walk.Next(true);
  const CCGBlockOp* listed = nullptr;  // mode 0: the group of the channel listed last
  while (channel != nullptr) {
    if (channel->IsTimeChannel()) {
      channel = walk.Next();
      continue;
    }
    if (mode == 0) {
      // The database leaves out what holds no number; so does its list.
      if (channel->GetChannelGroup() != listed) {
        listed = channel->GetChannelGroup();
        if (listed != nullptr) ReportChannelsLeftOut(walk.GroupOrdinal(), ChannelsHoldingNoNumber(*listed, nullptr));
      }
      if (channel->HoldsNumber()) channels.append(jsonxx::Value(NamedEntry(*channel, nullptr)));
      channel = walk.Next();
      continue;
    }

    // channel is the first data channel of its group: collect the group's
    // other channels from the walk, which then stands on the next group.
    const int ordinal = walk.GroupOrdinal();
    const CCGBlockOp* group = channel->GetChannelGroup();
    CCNBlockOp* master = channel->GetTimeChannel();
    const GroupProblem problem = CheckGroup(*channel);
    signals.clear();
    if (problem == GroupProblem::kNone) {
      signals.emplace_back(master);
      if (channel->HoldsNumber()) signals.emplace_back(channel);
    }
    CCNBlockOp* next = walk.Next();
    for (; next != nullptr && next->GetChannelGroup() == group; next = walk.Next()) {
      if (problem == GroupProblem::kNone && next != master && next->HoldsNumber()) signals.emplace_back(next);
    }
    channel = next;
    if (problem != GroupProblem::kNone) {
      ReportGroupLeftOut(ordinal, problem);
      continue;
    }
    ReportChannelsLeftOut(ordinal, ChannelsHoldingNoNumber(*group, nullptr));
    // A group whose data channels all hold no numbers has no entries.
    if (signals.size() < 2) continue;

    char groupName[32];
    std::snprintf(groupName, sizeof groupName, signaldb::kDefaultMessageNameFormat, groupNumber++);
    ReportFormulasNotEvaluated(ordinal, signals);
    const uint64_t records = GatherStatistics(signals, record, ordinal);
    for (size_t i = 1; i < signals.size(); ++i) {
      channels.append(jsonxx::Value(StatisticsEntry(signals[i], signals[0], groupName, records)));
    }
  }
  return WriteDocument(outputPath, channels);
}
