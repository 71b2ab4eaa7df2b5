// Hit extraction: hit lists over small signal databases, the output read
// back with the MDF reader (channels, records) and its event markers read
// from their blocks; the ".db" output read back sequentially; the result
// codes and lines of unusable hit lists and failed outputs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "MdfFixture.h"
#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "TestData.h"
#include "foundation/jsonxx.h"
#include "interface/HitExtraction.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/SignalDbSchema.h"

namespace {

using tlbtest::FxSignal;
using tlbtest::Msg;
using tlbtest::TempDir;

constexpr double S = 400000000.0;  // measurement start of the fixture databases

FxSignal Unit(FxSignal s, const std::string& units) {
  s.units = units;
  return s;
}

// Rows every step seconds from S + from to S + to: TIME_VAL, then one value
// per column function of the relative time.
std::vector<std::vector<double>> Rows(double from, double to, double step,
                                      std::vector<std::function<double(double)>> columns) {
  std::vector<std::vector<double>> rows;
  for (int i = 0;; ++i) {
    const double t = from + step * i;
    if (t > to) break;
    std::vector<double> row{S + t};
    for (const auto& f : columns) row.push_back(f(t));
    rows.push_back(row);
  }
  return rows;
}

// EngineData on HS CAN: A [V] = 2t and B [rpm] = 100 + t every 0.5 s from 0
// to 30 s; Slow on HS CAN: C = 1000 + t every second from 0 to 30 s. The
// offset shifts every value, to tell databases apart.
tlbtest::FxDatabase RecordingLayout(double offset = 0.0, bool withB = true) {
  std::vector<FxSignal> engine{Unit(tlbtest::Sig("A"), "V")};
  std::vector<std::function<double(double)>> columns{[=](double t) { return offset + 2 * t; }};
  if (withB) {
    engine.push_back(Unit(tlbtest::Sig("B"), "rpm"));
    columns.push_back([=](double t) { return offset + 100 + t; });
  }
  tlbtest::FxDatabase layout;
  layout.messages = {
      Msg("EngineData", "HS CAN", engine, Rows(0, 30, 0.5, columns)),
      Msg("Slow", "HS CAN", {tlbtest::Sig("C")}, Rows(0, 30, 1.0, {[=](double t) { return offset + 1000 + t; }})),
  };
  return layout;
}

const char* const kChannelsAB =
    R"([{"name": "A", "message_name": "EngineData", "network_name": "HS CAN"},
        {"name": "B", "message_name": "EngineData", "network_name": "HS CAN"}])";

struct Hit {
  double start;
  double end;
};

struct FileHits {
  std::string path;
  std::vector<Hit> hits;
};

std::string HitListJson(const std::string& channels, const std::vector<FileHits>& files,
                        const std::string& extraMembers = "") {
  std::string text = "{\"Channels\": " + channels + ", \"HitList\": [";
  for (size_t f = 0; f < files.size(); ++f) {
    text += (f ? ", " : "") + std::string("{\"FilenameAndPath\": \"") + files[f].path + "\", \"Hits\": [";
    for (size_t h = 0; h < files[f].hits.size(); ++h) {
      text += (h ? ", " : "") + std::string("{\"StartTime\": ") + std::to_string(files[f].hits[h].start) +
              ", \"EndTime\": " + std::to_string(files[f].hits[h].end) + ", \"Description\": \"hit\"}";
    }
    text += "]}";
  }
  return text + "]" + extraMembers + "}";
}

struct ExtractRun {
  int result;
  std::string lines;
};

ExtractRun Extract(const std::string& hitList, const std::string& output) {
  testing::internal::CaptureStdout();
  const int result = OutputHitsToFile(hitList.c_str(), output.c_str());
  return {result, testing::internal::GetCapturedStdout()};
}

// ---- Reading the output back --------------------------------------------------

struct OutChannel {
  std::string name;
  std::string comment;
  std::string unit;
};

struct OutGroup {
  std::vector<OutChannel> channels;  // the master "time" first
  std::vector<std::vector<double>> rows;
};

struct OutMarker {
  std::string name;
  std::string comment;
  double time;
};

struct HitOutput {
  bool read = false;
  std::vector<OutGroup> groups;
  std::vector<OutMarker> markers;

  // The (time, value) points of the channel named name, and its group.
  std::vector<std::pair<double, double>> Points(const std::string& name, size_t* groupIndex = nullptr) const {
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t c = 1; c < groups[g].channels.size(); ++c) {
        if (groups[g].channels[c].name != name) continue;
        if (groupIndex != nullptr) *groupIndex = g;
        std::vector<std::pair<double, double>> points;
        for (const auto& row : groups[g].rows) points.emplace_back(row[0], row[c]);
        return points;
      }
    }
    ADD_FAILURE() << "no output channel " << name;
    return {};
  }
};

// EV blocks: links ev_ev_next at 24, ev_tx_name at 48, ev_md_comment at 56;
// ev_sync_base_value (i64) at 80 and ev_sync_factor (f64) at 88. The HD
// block's hd_ev_first link lies at 64 + 56.
std::vector<OutMarker> ReadMarkers(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&](uint64_t offset, auto value) {
    if (offset + sizeof value > bytes.size()) throw std::runtime_error("link past the end");
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  auto text = [&](uint64_t tx) {
    const uint64_t length = at(tx + 8, uint64_t{0});
    if (tx + length > bytes.size() || length < 24) throw std::runtime_error("TX past the end");
    return std::string(reinterpret_cast<const char*>(bytes.data() + tx + 24));
  };
  std::vector<OutMarker> markers;
  for (uint64_t ev = at(64 + 56, uint64_t{0}); ev != 0 && markers.size() < 10000; ev = at(ev + 24, uint64_t{0})) {
    if (std::memcmp(bytes.data() + ev, "##EV", 4) != 0) throw std::runtime_error("not an EV block");
    markers.push_back({text(at(ev + 48, uint64_t{0})), text(at(ev + 56, uint64_t{0})),
                       static_cast<double>(at(ev + 80, int64_t{0})) * at(ev + 88, 0.0)});
  }
  return markers;
}

HitOutput ReadHitOutput(const std::string& path) {
  HitOutput output;
  CMDFFileOp mdf;
  if (!mdf.ReadFile(path.c_str())) return output;
  const CCGBlockOp* current = nullptr;
  for (CCNBlockOp* cn : mdffix::AllChannels(mdf)) {
    CCGBlockOp* group = cn->GetChannelGroup();
    if (group != current) {
      current = group;
      bool ok = false;
      output.groups.push_back({{}, mdffix::ReadAllValues(group, ok)});
      if (!ok) return output;
    }
    std::string name, unit, comment;
    (void)cn->GetChannelInfo(name, unit, comment);
    output.groups.back().channels.push_back({name, comment, unit});
  }
  output.markers = ReadMarkers(path);
  output.read = true;
  return output;
}

class HitExtractionTest : public testing::Test {
 protected:
  void SetUp() override {
    tlbtest::WriteSignalDb(rec, RecordingLayout());
    tlbtest::WriteSignalDb(other, RecordingLayout(5000.0));
  }

  // One call, the output read back; the run's lines in lines.
  HitOutput ExtractAndRead(const std::string& hitList, std::string* lines = nullptr) {
    const ExtractRun run = Extract(hitList, out);
    EXPECT_EQ(run.result, kHitsWritten) << run.lines;
    if (lines != nullptr) *lines = run.lines;
    HitOutput output = ReadHitOutput(out);
    EXPECT_TRUE(output.read) << "output not readable";
    return output;
  }

  TempDir dir;
  std::string rec = dir.File("rec.db");
  std::string other = dir.File("other.db");
  std::string out = dir.File("hits.mf4");
};

using Points = std::vector<std::pair<double, double>>;

TEST_F(HitExtractionTest, OneHitStartsTheOutputAtZeroWithItsMarker) {
  std::string lines;
  const HitOutput output = ExtractAndRead(HitListJson(kChannelsAB, {{rec, {{10, 12}}}}), &lines);
  EXPECT_EQ(lines, "");
  ASSERT_EQ(output.groups.size(), 1u);
  const OutGroup& group = output.groups[0];
  ASSERT_EQ(group.channels.size(), 3u);
  EXPECT_EQ(group.channels[0].name, "time");
  EXPECT_EQ(group.channels[0].unit, "s");
  EXPECT_EQ(group.channels[1].name, "A");
  EXPECT_EQ(group.channels[1].comment, "EngineData | HS CAN");
  EXPECT_EQ(group.channels[1].unit, "V");
  EXPECT_EQ(group.channels[2].name, "B");
  EXPECT_EQ(group.channels[2].unit, "rpm");
  const std::vector<std::vector<double>> expected{
      {0.0, 20, 110}, {0.5, 21, 110.5}, {1.0, 22, 111}, {1.5, 23, 111.5}, {2.0, 24, 112}};
  EXPECT_EQ(group.rows, expected);

  ASSERT_EQ(output.markers.size(), 1u);
  EXPECT_EQ(output.markers[0].name, "Subset File 1 (10 - 12)");
  EXPECT_EQ(output.markers[0].comment, rec);
  EXPECT_EQ(output.markers[0].time, 0.0);
}

TEST_F(HitExtractionTest, NextHitBeginsOneSpacingAfterTheLastRecord) {
  struct Case {
    const char* spacingMember;
    double secondStart;
  };
  // The second hit begins at the first hit's last output time (2.0) plus
  // the spacing; a spacing that is no number counts as absent.
  // A negative gap would run the output time backwards, one beyond any
  // number off its scale: both count as absent.
  const Case cases[] = {{"", 3.0},
                        {", \"SpacingBetweenHitsInOutputFile\": 0.25", 2.25},
                        {", \"SpacingBetweenHitsInOutputFile\": 0", 2.0},
                        {", \"SpacingBetweenHitsInOutputFile\": \"5\"", 3.0},
                        {", \"SpacingBetweenHitsInOutputFile\": -1.5", 3.0},
                        {", \"SpacingBetweenHitsInOutputFile\": -0.25", 3.0},
                        {", \"SpacingBetweenHitsInOutputFile\": 1e999", 3.0},
                        {", \"SpacingBetweenHitsInOutputFile\": -1e999", 3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spacingMember);
    const HitOutput output = ExtractAndRead(HitListJson(kChannelsAB, {{rec, {{10, 12}, {20, 21}}}}, c.spacingMember));
    ASSERT_EQ(output.markers.size(), 2u);
    EXPECT_EQ(output.markers[1].name, "Subset File 1 (20 - 21)");
    EXPECT_DOUBLE_EQ(output.markers[1].time, c.secondStart);
    const Points a = output.Points("A");
    ASSERT_EQ(a.size(), 8u);
    EXPECT_DOUBLE_EQ(a[5].first, c.secondStart);
    EXPECT_EQ(a[5].second, 40.0);
    EXPECT_DOUBLE_EQ(a[7].first, c.secondStart + 1.0);
    EXPECT_EQ(a[7].second, 42.0);
  }
}

TEST_F(HitExtractionTest, MarkersNumberEachReturnOfADataFileAnew) {
  // Consecutive entries of one path share a number; a path that comes back
  // after another gets a new one.
  const HitOutput output = ExtractAndRead(
      HitListJson(kChannelsAB, {{rec, {{1, 2}}}, {rec, {{3, 4}}}, {other, {{5, 6}}}, {rec, {{7, 8}, {9, 9.5}}}}));
  std::vector<std::string> names;
  for (const OutMarker& m : output.markers) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Subset File 1 (1 - 2)", "Subset File 1 (3 - 4)", "Subset File 2 (5 - 6)",
                                             "Subset File 3 (7 - 8)", "Subset File 3 (9 - 9.5)"}));
  ASSERT_EQ(output.markers.size(), 5u);
  EXPECT_EQ(output.markers[2].comment, other);
  // Hits of 1 s with 0.5 s records: each takes 1 s plus the spacing.
  EXPECT_DOUBLE_EQ(output.markers[4].time, 8.0);
  const Points a = output.Points("A");
  ASSERT_EQ(a.size(), 14u);
  EXPECT_EQ(a[6].second, 5000.0 + 10.0);  // first point of the third hit, from the other database
}

TEST_F(HitExtractionTest, StartBetweenRecordsBeginsWithTheRecordBefore) {
  const HitOutput output = ExtractAndRead(HitListJson(kChannelsAB, {{rec, {{10.2, 11}}}}));
  EXPECT_EQ(output.Points("A"), (Points{{0.0, 20}, {0.5, 21}, {1.0, 22}}));
  ASSERT_EQ(output.markers.size(), 1u);
  EXPECT_EQ(output.markers[0].name, "Subset File 1 (10.2 - 11)");
}

TEST_F(HitExtractionTest, HitWithoutEndWritesOnlyItsMarker) {
  const std::string list =
      "{\"Channels\": " + std::string(kChannelsAB) + ", \"HitList\": [{\"FilenameAndPath\": \"" + rec +
      "\", \"Hits\": [{\"StartTime\": 10}, {\"StartTime\": 20, \"EndTime\": 20.5}]}]}";
  const HitOutput output = ExtractAndRead(list);
  ASSERT_EQ(output.markers.size(), 2u);
  EXPECT_EQ(output.markers[0].name, "Subset File 1 (10 - 0)");
  EXPECT_EQ(output.markers[0].time, 0.0);
  EXPECT_EQ(output.markers[1].time, 1.0);
  EXPECT_EQ(output.Points("A"), (Points{{1.0, 40}, {1.5, 41}}));
}

TEST_F(HitExtractionTest, ChannelsOfDifferentRatesLandInTheirOwnGroups) {
  const HitOutput output = ExtractAndRead(HitListJson(
      R"([{"name": "C", "message_name": "Slow"}, {"name": "A", "message_name": "EngineData"},
          {"name": "B", "message_name": "EngineData"}])",
      {{rec, {{10, 12}}}}));
  ASSERT_EQ(output.groups.size(), 2u);
  ASSERT_EQ(output.groups[0].channels.size(), 2u);
  EXPECT_EQ(output.groups[0].channels[1].name, "C");
  ASSERT_EQ(output.groups[1].channels.size(), 3u);
  EXPECT_EQ(output.groups[1].channels[1].name, "A");
  EXPECT_EQ(output.groups[1].channels[2].name, "B");
  EXPECT_EQ(output.Points("C"), (Points{{0.0, 1010}, {1.0, 1011}, {2.0, 1012}}));
  EXPECT_EQ(output.Points("A").size(), 5u);
}

TEST_F(HitExtractionTest, EqualTimeSumsDoNotMergeDifferentTimeVectors) {
  // The recording starts at 10 s. Within the hit X gets points at 0, 1 and
  // 3 s and Y at 0, 1.5 and 2.5 s: equal counts and sums, different times.
  tlbtest::FxDatabase layout;
  layout.messages = {
      Msg("M1", "HS CAN", {tlbtest::Sig("X")}, {{S + 10, 1}, {S + 11, 2}, {S + 13, 3}}),
      Msg("M2", "HS CAN", {tlbtest::Sig("Y")}, {{S + 10, 7}, {S + 11.5, 8}, {S + 12.5, 9}}),
  };
  const std::string db = dir.File("sums.db");
  tlbtest::WriteSignalDb(db, layout);
  const HitOutput output =
      ExtractAndRead(HitListJson(R"([{"name": "X"}, {"name": "Y"}])", {{db, {{0, 3}}}}));
  size_t groupX = 9, groupY = 9;
  EXPECT_EQ(output.Points("X", &groupX), (Points{{0, 1}, {1, 2}, {3, 3}}));
  EXPECT_EQ(output.Points("Y", &groupY), (Points{{0, 7}, {1.5, 8}, {2.5, 9}}));
  EXPECT_NE(groupX, groupY);
}

TEST(HitChannelCommentTest, FirstCandidateWithStarWhenOthersDiffer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> candidates;  // message, network
    std::string comment;
  };
  const Case cases[] = {
      {{{"ECU*", "HS CAN"}, {"ENG*", "HS CAN"}}, "*ECU* | HS CAN"},
      {{{"ECU*", "HS CAN"}}, "ECU* | HS CAN"},
      {{{"ECU*", "HS CAN"}, {"ECU*", "HS CAN"}}, "ECU* | HS CAN"},
      {{{"ECU*", "HS CAN"}, {"ECU*", "LS CAN"}}, "*ECU* | HS CAN"},
      {{}, " | "},
  };
  for (const Case& c : cases) {
    CChannelInfo channel("", "", "");
    for (const auto& [message, network] : c.candidates) {
      CChannelDefinition alias;
      alias.channelName = "Speed";
      alias.message = message;
      alias.network = network;
      channel.aliases.push_back(alias);
    }
    EXPECT_EQ(HitChannelComment(channel), c.comment);
  }
}

TEST_F(HitExtractionTest, AliasChannelsTakeTheirNameInScriptAndCandidateComment) {
  const HitOutput output = ExtractAndRead(HitListJson(
      R"([{"name_in_script": "Voltage", "OptionalList": [
             {"channel_name": "Missing", "message_name": "Eng*", "network_name": "HS CAN"},
             {"channel_name": "A", "message_name": "Engine*", "network_name": "HS*"}]}])",
      {{rec, {{10, 10.5}}}}));
  ASSERT_EQ(output.groups.size(), 1u);
  ASSERT_EQ(output.groups[0].channels.size(), 2u);
  EXPECT_EQ(output.groups[0].channels[1].name, "Voltage");
  EXPECT_EQ(output.groups[0].channels[1].comment, "*Eng* | HS CAN");
  EXPECT_EQ(output.groups[0].channels[1].unit, "V");
  EXPECT_EQ(output.Points("Voltage"), (Points{{0, 20}, {0.5, 21}}));
}

TEST(GroupByTimeVectorTest, LargeGroupsSplitInChannelOrder) {
  PointArena arena;
  std::vector<AggregateChannelData> channels(5, AggregateChannelData(arena));
  for (size_t i = 0; i < channels.size(); ++i) {
    channels[i].AddPoint(0.0, 1.0);
    if (i != 2) channels[i].AddPoint(1.0, 2.0);
  }
  EXPECT_EQ(GroupByTimeVector(channels, 100), (std::vector<std::vector<int>>{{0, 1, 3, 4}, {2}}));
  EXPECT_EQ(GroupByTimeVector(channels, 3), (std::vector<std::vector<int>>{{0, 1, 3}, {2}, {4}}));
}

TEST(AggregateHitsTest, ChannelsLeavingTheCommonStepKeepTheirOwnTimes) {
  // Records at 0..4 of one hit; a channel takes a point where its stamp is
  // the record's time. Channels 0 and 1 follow every record, 2 misses the
  // third, 3 the first, and 4 has only the first and last: each must read
  // back exactly its own times, and only 0 and 1 may share a group.
  const std::vector<std::vector<double>> expected = {
      {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 3, 4}, {1, 2, 3, 4}, {0, 4}};
  std::vector<std::vector<double>> stamps(5, std::vector<double>(expected.size(), -1.0));
  for (size_t k = 0; k < expected.size(); ++k) {
    for (double t : expected[k]) stamps[static_cast<size_t>(t)][k] = t;
  }
  AggregateHits hits(5, "unused.mf4");
  hits.StartOfHit(0.0);
  for (size_t r = 0; r < stamps.size(); ++r) {
    const std::vector<double> values = {10.0 + r, 20.0 + r, 30.0 + r, 40.0 + r, 50.0 + r};
    hits.WriteData(static_cast<double>(r), stamps[r].data(), values.data());
  }
  for (size_t k = 0; k < expected.size(); ++k) {
    const AggregateChannelData& channel = hits.Channels()[k];
    std::vector<double> times;
    std::vector<double> values;
    for (size_t i = 0; i < channel.GetNumRows(); ++i) {
      times.push_back(channel.TimeAt(i));
      values.push_back(channel.ValueAt(i));
    }
    std::vector<double> expectedValues;
    for (double t : expected[k]) expectedValues.push_back(10.0 * static_cast<double>(k + 1) + t);
    EXPECT_EQ(times, expected[k]) << "channel " << k;
    EXPECT_EQ(values, expectedValues) << "channel " << k;
  }
  EXPECT_EQ(GroupByTimeVector(hits.Channels(), 100), (std::vector<std::vector<int>>{{0, 1}, {2}, {3}, {4}}));
}

TEST(PointArenaTest, BlocksNeverOverlapAcrossMappingsAndLargeRequests) {
  // Sizes that end a mapping exactly, leave a tail too short for the next
  // block, and exceed a whole mapping.
  PointArena arena;
  const std::vector<size_t> sizes = {16000, (size_t{2} << 20) - 16000, 8, 24, 16000 * 131, 16000, (size_t{5} << 20), 8};
  std::vector<double*> blocks;
  for (size_t b = 0; b < sizes.size(); ++b) {
    blocks.push_back(static_cast<double*>(arena.Take(sizes[b])));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % alignof(double), 0u);
    std::fill_n(blocks.back(), sizes[b] / sizeof(double), static_cast<double>(b));
  }
  for (size_t b = 0; b < sizes.size(); ++b) {
    const size_t n = sizes[b] / sizeof(double);
    EXPECT_EQ(std::count(blocks[b], blocks[b] + n, static_cast<double>(b)), static_cast<std::ptrdiff_t>(n)) << b;
  }
}

TEST(PointArenaTest, ChannelsSharingAnArenaKeepTheirOwnPoints) {
  // Enough points to fill several mappings, with the channels' blocks
  // interleaved in them.
  PointArena arena;
  std::vector<AggregateChannelData> channels(3, AggregateChannelData(arena));
  constexpr size_t kPoints = 150000;
  const auto value = [](size_t c, size_t i) { return static_cast<double>(c * kPoints + i); };
  for (size_t i = 0; i < kPoints; ++i) {
    for (size_t c = 0; c < channels.size(); ++c) channels[c].AddPoint(static_cast<double>(i), value(c, i));
  }
  for (size_t c = 0; c < channels.size(); ++c) {
    ASSERT_EQ(channels[c].GetNumRows(), kPoints);
    size_t wrong = 0;
    for (size_t i = 0; i < kPoints; ++i) {
      if (channels[c].TimeAt(i) != static_cast<double>(i) || channels[c].ValueAt(i) != value(c, i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "channel " << c;
  }
}

TEST_F(HitExtractionTest, DataFileLackingAChannelIsSkippedWithItsLine) {
  const std::string lacking = dir.File("lacking.db");
  tlbtest::WriteSignalDb(lacking, RecordingLayout(0.0, false));
  std::string lines;
  const HitOutput output = ExtractAndRead(HitListJson(kChannelsAB, {{lacking, {{1, 2}}}, {rec, {{10, 11}}}}), &lines);
  EXPECT_NE(lines.find("File does not have enough signals for script " + lacking + "\n"), std::string::npos) << lines;
  ASSERT_EQ(output.markers.size(), 1u);
  EXPECT_EQ(output.markers[0].name, "Subset File 1 (10 - 11)");
  EXPECT_EQ(output.markers[0].time, 0.0);
  EXPECT_EQ(output.Points("A").size(), 3u);
}

TEST_F(HitExtractionTest, ChannelsReadTheRowsTheirCandidatesChose) {
  // Through their candidates A resolves to message "Engine*", B to "ECU[1]"
  // and T to "Group0003" on no network. Read again as patterns, "Engine*"
  // would take EngineX1's A, "ECU[1]" nothing, and "Group0003" both T rows.
  tlbtest::FxDatabase layout;
  layout.messages = {
      Msg("Engine*", "HS CAN", {tlbtest::Sig("A")}, {{S, 1}, {S + 1, 2}}),
      Msg("EngineX1", "HS CAN", {tlbtest::Sig("A")}, {{S, 10}, {S + 1, 20}}),
      Msg("ECU[1]", "HS CAN", {tlbtest::Sig("B")}, {{S, 5}, {S + 1, 6}}),
      Msg("Group0003", "", {tlbtest::Sig("T")}, {{S, 7}, {S + 1, 8}}),
      Msg("Group0004", "", {tlbtest::Sig("T")}, {{S, 70}, {S + 1, 80}}),
  };
  const std::string db = dir.File("patterns.db");
  tlbtest::WriteSignalDb(db, layout);
  std::string lines;
  const HitOutput output = ExtractAndRead(
      HitListJson(R"([{"name": "A", "message_name": "Engine?"}, {"name": "B", "message_name": "ECU?1?"},
                      {"name": "T", "message_name": "Group0003"}])",
                  {{db, {{0, 1}}}}),
      &lines);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(output.markers.size(), 1u);
  EXPECT_EQ(output.Points("A"), (Points{{0, 1}, {1, 2}}));
  EXPECT_EQ(output.Points("B"), (Points{{0, 5}, {1, 6}}));
  EXPECT_EQ(output.Points("T"), (Points{{0, 7}, {1, 8}}));
}

TEST_F(HitExtractionTest, DataFileWhoseChannelsDoNotResolveOneToOneIsSkipped) {
  // Two messages of one name and network: the name the candidate chose
  // stands for two rows, and no output channel may take both.
  tlbtest::FxDatabase layout;
  layout.messages = {
      Msg("EngineData", "HS CAN", {tlbtest::Sig("A")}, {{S, 1}, {S + 1, 2}}),
      Msg("EngineData", "HS CAN", {tlbtest::Sig("A")}, {{S, 10}, {S + 1, 20}}),
  };
  const std::string db = dir.File("twice.db");
  tlbtest::WriteSignalDb(db, layout);
  std::string lines;
  const HitOutput output =
      ExtractAndRead(HitListJson(R"([{"name": "A", "message_name": "EngineData"}])", {{db, {{0, 1}}}}), &lines);
  EXPECT_NE(lines.find("File does not have enough signals for script " + db + "\n"), std::string::npos) << lines;
  EXPECT_TRUE(output.markers.empty());
}

TEST_F(HitExtractionTest, WithoutAnyUsableDataFileAllChannelsShareOneEmptyGroup) {
  const std::string notDb = dir.File("notes.db");
  std::ofstream(notDb) << "not a database at all, but long enough to be looked at by SQLite............";
  std::string lines;
  const HitOutput output = ExtractAndRead(HitListJson(kChannelsAB, {{notDb, {{1, 2}}}}), &lines);
  EXPECT_NE(lines.find("Invalid database " + notDb + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("File does not have enough signals for script " + notDb + "\n"), std::string::npos) << lines;
  ASSERT_EQ(output.groups.size(), 1u);
  EXPECT_EQ(output.groups[0].channels.size(), 3u);
  EXPECT_TRUE(output.groups[0].rows.empty());
  EXPECT_TRUE(output.markers.empty());
}

// A data file whose rows cannot be read (pages another program overwrote):
// its hits are written as far as they could be read, as before, and a line
// names the file and what SQLite met, instead of passing for a file without
// records in the hit.
TEST_F(HitExtractionTest, ADataFileWhoseRowsCannotBeReadIsNamedWithSQLitesWord) {
  const auto [from, to] = tlbtest::RootPageBytes(rec, "MessageData0001");
  tlbtest::OverwriteBytes(rec, from, to);
  std::string lines;
  const HitOutput output = ExtractAndRead(HitListJson(kChannelsAB, {{rec, {{0, 30}}}}), &lines);
  EXPECT_NE(lines.find("SQLITE_CORRUPT error from: " + rec + " (database disk image is malformed)\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(output.markers.size(), 1u);
}

// A failure met at every hit of a data file (its data table is missing) is
// said once per data file and call: three hits on the file, and the file
// listed again, give one line each per call.
TEST_F(HitExtractionTest, AFailureMetAtEveryHitIsSaidOncePerDataFile) {
  tlbtest::FxDatabase layout = RecordingLayout();
  layout.messages[0].omitDataTables = true;
  const std::string missing = dir.File("missing.db");
  tlbtest::WriteSignalDb(missing, layout);
  const std::string line = "SQLITE_ERROR error from: " + missing + " (no such table: MessageData0001)\n";
  const std::string hitList =
      HitListJson(kChannelsAB, {{missing, {{1, 2}, {5, 6}, {10, 12}}}, {rec, {{1, 2}}}, {missing, {{3, 4}}}});
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    std::string lines;
    const HitOutput output = ExtractAndRead(hitList, &lines);
    EXPECT_EQ(lines, line + line);
    EXPECT_EQ(output.markers.size(), 5u);
  }
}

TEST_F(HitExtractionTest, DataFileWithoutHitsGivesItsUnitsOnly) {
  const std::string list = "{\"Channels\": " + std::string(kChannelsAB) + ", \"HitList\": [{\"FilenameAndPath\": \"" +
                           rec + "\"}]}";
  const HitOutput output = ExtractAndRead(list);
  ASSERT_EQ(output.groups.size(), 1u);
  ASSERT_EQ(output.groups[0].channels.size(), 3u);
  EXPECT_EQ(output.groups[0].channels[1].unit, "V");
  EXPECT_TRUE(output.groups[0].rows.empty());
  EXPECT_TRUE(output.markers.empty());
}

TEST_F(HitExtractionTest, UnusableHitListsAnswerMinusThreeAndWriteNothing) {
  const std::string channels = kChannelsAB;
  const std::string whole = HitListJson(channels, {{rec, {{10, 12}, {20, 21}}}});
  const std::string listFile = dir.File("list.qhf");
  std::ofstream(listFile) << whole.substr(0, whole.size() - 1);  // cut off before its closing brace
  struct Case {
    std::string hitList;
    std::string lines;
  };
  const std::string missing = dir.File("missing.qhf");
  const Case cases[] = {
      {missing, "Could not open file " + missing + "\nInvalid QHF file " + missing + "\n"},
      {"{\"HitList\": []}", "Invalid QHF file {\"HitList\": []}\n"},
      {"{\"Channels\": [{\"nom\": 1}], \"HitList\": []}", "Invalid QHF file {\"Channels\": [{\"nom\": 1}], \"HitList\": []}\n"},
      {"{\"Channels\": " + channels + "}", "Invalid QHF file {\"Channels\": " + channels + "}\n"},
      {"{\"Channels\": " + channels + ", \"HitList\": {}}", "Invalid QHF file {\"Channels\": " + channels + ", \"HitList\": {}}\n"},
      // Damaged after complete members: used as far as it parsed, it would
      // drop whatever the damage hides without a word.
      {listFile, "Invalid QHF file " + listFile + "\n"},
      {whole.substr(0, whole.size() - 1) + ", \"Extra\": ]}",
       "Invalid QHF file " + whole.substr(0, whole.size() - 1) + ", \"Extra\": ]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hitList);
    const ExtractRun run = Extract(c.hitList, out);
    EXPECT_EQ(run.result, kHitListUnusable);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(HitExtractionTest, HitListMayBeAFile) {
  const std::string listFile = dir.File("list.qhf");
  std::ofstream(listFile) << HitListJson(kChannelsAB, {{rec, {{10, 11}}}});
  const HitOutput output = ExtractAndRead(listFile);
  EXPECT_EQ(output.Points("B"), (Points{{0, 110}, {0.5, 110.5}, {1.0, 111}}));
}

// ---- Outputs --------------------------------------------------------------------

TEST_F(HitExtractionTest, DatabaseOutputIsReadableAndLeavesNoTemporaryFile) {
  for (const char* name : {"hits.db", "HITS.DB"}) {
    SCOPED_TRACE(name);
    const std::string dbOut = dir.File(name);
    // A file that the temporary MDF file must not replace.
    const std::string bystander = dbOut + ".mf4";
    std::ofstream(bystander) << "keep me";
    const std::vector<std::string> before = tlbtest::FolderEntries(dir.path());

    const ExtractRun run = Extract(HitListJson(kChannelsAB, {{rec, {{10, 11}, {20, 20.5}}}}), dbOut);
    ASSERT_EQ(run.result, kHitsWritten) << run.lines;

    std::vector<std::string> after = tlbtest::FolderEntries(dir.path());
    after.erase(std::remove(after.begin(), after.end(), name), after.end());
    EXPECT_EQ(after, before);
    std::ifstream kept(bystander);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    double* values = nullptr;
    double* stamps = nullptr;
    int count = 0, tsCount = 0;
    // Its messages are named after the data groups ("Group0001"): the first
    // channel of each group is the time channel, which has no comment.
    const std::string script = R"({"Channels": [{"name": "A"}, {"name": "B"}]})";
    const double start = OpenDataFile(dbOut.c_str(), script.c_str(), &values, &count, &stamps, &tsCount);
    ASSERT_NE(values, nullptr) << start;
    std::vector<std::vector<double>> rows;
    for (double t = SetCursorsToStart(values, count); t != kNoValue; t = GetNextRecord(values, count)) {
      rows.push_back({t - start, values[0], values[1]});
    }
    EXPECT_EQ(CloseDataFile(values, count), 1);
    const std::vector<std::vector<double>> expected{
        {0, 20, 110}, {0.5, 21, 110.5}, {1, 22, 111}, {2, 40, 120}, {2.5, 41, 120.5}};
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      EXPECT_NEAR(rows[r][0], expected[r][0], 1e-6) << "row " << r;
      EXPECT_EQ(rows[r][1], expected[r][1]) << "row " << r;
      EXPECT_EQ(rows[r][2], expected[r][2]) << "row " << r;
    }
    std::filesystem::remove(bystander);
  }
}

TEST_F(HitExtractionTest, OutputThatCannotBeCreatedAnswersMinusFour) {
  const std::string unreachable = dir.File("no-such-dir/hits.mf4");
  for (const std::string& output : {unreachable, dir.File("no-such-dir/hits.db"), std::string()}) {
    SCOPED_TRACE(output);
    const ExtractRun run = Extract(HitListJson(kChannelsAB, {{rec, {{10, 11}}}}), output);
    EXPECT_EQ(run.result, kHitOutputFailed);
    EXPECT_EQ(run.lines, "Could not write hit output file " + output + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("no-such-dir")));
}

TEST_F(HitExtractionTest, FailedWritesAnswerMinusFourAndKeepTheOldOutput) {
  // Long enough that the MDF output exceeds the limit, while the small MDF
  // of the second case fits and only its database does not.
  const std::string big = HitListJson(kChannelsAB, {{rec, {{0, 30}}}, {other, {{0, 30}}}, {rec, {{0, 30}}}});
  const std::string small = HitListJson(kChannelsAB, {{rec, {{10, 10.5}}}});
  struct Case {
    std::string output;
    std::string hitList;
  };
  const Case cases[] = {{"full.mf4", big}, {"full.db", small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string path = dir.File(c.output);
    std::ofstream(path) << "old output";
    const std::vector<std::string> before = tlbtest::FolderEntries(dir.path());
    const tlbtest::ChildOutcome child = tlbtest::RunWithFileSizeLimit(
        4096, [&] { return OutputHitsToFile(c.hitList.c_str(), path.c_str()); });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.result, kHitOutputFailed & 0xff);
    EXPECT_EQ(tlbtest::FolderEntries(dir.path()), before);
    std::ifstream kept(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old output");
    // Every line that names a file of the folder names the output as given,
    // never a temporary file beside it.
    std::istringstream printed(child.printed);
    for (std::string line; std::getline(printed, line);) {
      if (line.find(dir.path()) == std::string::npos) continue;
      EXPECT_EQ(line.compare(line.size() - std::min(line.size(), path.size()), std::string::npos, path), 0) << line;
    }
    EXPECT_NE(child.printed.find("Could not write hit output file " + path + "\n"), std::string::npos)
        << child.printed;
  }
}

// An output never replaces an input, however it is spelled; the refusal
// comes before any data file is read and leaves every file as it was.
TEST_F(HitExtractionTest, OutputNamingAnInputIsRefused) {
  const std::string listFile = dir.File("list.qhf");
  std::ofstream(listFile) << HitListJson(kChannelsAB, {{rec, {{10, 11}}}, {other, {{1, 2}}}});
  const std::string link = dir.File("link.mf4");
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  struct Case {
    std::string output;
    const char* what;
  };
  const Case cases[] = {
      {rec, "a listed signal database"},
      {dir.path() + "/./other.db", "a listed signal database"},
      {link, "a listed signal database"},
      {listFile, "the hit list"},
  };
  const std::string recBytes = tlbtest::FileBytes(rec);
  const std::string otherBytes = tlbtest::FileBytes(other);
  const std::string listBytes = tlbtest::FileBytes(listFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::vector<std::string> before = tlbtest::FolderEntries(dir.path());
    const ExtractRun run = Extract(listFile, c.output);
    EXPECT_EQ(run.result, kHitOutputFailed);
    EXPECT_EQ(run.lines, std::string("Output file is ") + c.what + "!\n" + c.output + "\n");
    EXPECT_EQ(tlbtest::FolderEntries(dir.path()), before);
    EXPECT_EQ(tlbtest::FileBytes(rec), recBytes);
    EXPECT_EQ(tlbtest::FileBytes(other), otherBytes);
    EXPECT_EQ(tlbtest::FileBytes(listFile), listBytes);
  }
}

// ---- Real recordings ----------------------------------------------------------------

// One channel of a converted sample file with its rows (time, physical value).
struct DbChannel {
  std::string units;
  std::string name;
  std::string message;
  std::string network;
  int messageId = 0;
  std::vector<std::pair<double, double>> rows;
};

// The numeric channels of a signal database whose name is unique in it.
// allNames receives every channel name.
std::vector<DbChannel> ReadDbChannels(const std::string& path, std::set<std::string>& allNames) {
  sqlite3* db = nullptr;
  std::vector<DbChannel> channels;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return channels;
  }
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT Name FROM Channels", -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) allNames.insert(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  sqlite3_finalize(list);
  sqlite3_prepare_v2(db,
                     "SELECT Channels.Units, Channels.Name, Messages.Name, Messages.Network, Channels.MessageId, "
                     "Channels.MessageChannel, Channels.Slope, Channels.Offset FROM Channels JOIN Messages ON "
                     "Channels.MessageId = Messages.ID WHERE Channels.Name IN (SELECT Name FROM Channels GROUP BY "
                     "Name HAVING COUNT(*) = 1) ORDER BY Channels.ID",
                     -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) {
    DbChannel c;
    auto text = [&](int column) {
      const unsigned char* t = sqlite3_column_text(list, column);
      return std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    };
    c.units = text(0);
    c.name = text(1);
    c.message = text(2);
    c.network = text(3);
    c.messageId = sqlite3_column_int(list, 4);
    const int messageChannel = sqlite3_column_int(list, 5);
    const double slope = sqlite3_column_double(list, 6);
    const double offset = sqlite3_column_double(list, 7);
    sqlite3_stmt* rows = nullptr;
    const std::string sql = "SELECT TIME_VAL, " + signaldb::SignalColumnName(messageChannel) + " FROM " +
                            signaldb::DataTableNameForSignal(c.messageId, messageChannel);
    sqlite3_prepare_v2(db, sql.c_str(), -1, &rows, nullptr);
    bool numeric = true;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const int type = sqlite3_column_type(rows, 1);
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) numeric = false;
      c.rows.emplace_back(sqlite3_column_double(rows, 0), slope * sqlite3_column_double(rows, 1) + offset);
    }
    sqlite3_finalize(rows);
    if (numeric && !c.rows.empty()) channels.push_back(std::move(c));
  }
  sqlite3_finalize(list);
  sqlite3_close(db);
  return channels;
}

double MeasurementStart(const std::string& db, const DbChannel& c) {
  const std::string script = "{\"Channels\": [{\"name\": \"" + c.name + "\"}]}";
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0, tsCount = 0;
  const double start = OpenDataFile(db.c_str(), script.c_str(), &values, &count, &stamps, &tsCount);
  if (values != nullptr) CloseDataFile(values, count);
  return start;
}

// The points every channel must receive from one hit, worked out from the
// rows: every channel starts at the latest record at or before the landing
// time (the latest start of a message at or before the hit start, or the
// latest first record after it), then gets one point per distinct time of
// its own message up to the hit end. Advances outTime as the output does.
void ExpectedHitPoints(const std::vector<const DbChannel*>& channels, double start, double hitStart, double hitEnd,
                       double spacing, double& outTime, std::vector<Points>& points) {
  double landing = -DBL_MAX;
  auto latestAtOrBefore = [](const DbChannel& c, double t) {
    const std::pair<double, double>* found = &c.rows.front();
    for (const auto& row : c.rows) {
      if (row.first <= t) found = &row;
    }
    return *found;
  };
  for (const DbChannel* c : channels) landing = std::max(landing, latestAtOrBefore(*c, hitStart + start).first);
  const double landingRel = landing - start;
  double last = landingRel;
  for (size_t k = 0; k < channels.size(); ++k) {
    const DbChannel& c = *channels[k];
    points[k].emplace_back(outTime, latestAtOrBefore(c, landing).second);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      const double t = c.rows[r].first - start;
      if (c.rows[r].first <= landing || t > hitEnd) continue;
      if (r + 1 < c.rows.size() && c.rows[r + 1].first == c.rows[r].first) continue;  // the last row of a time shows
      points[k].emplace_back(t - landingRel + outTime, c.rows[r].second);
      last = std::max(last, t);
    }
  }
  outTime += (last - landingRel) + spacing;
}

TEST(HitExtractionRealFiles, HitsOverTwoRecordingsMatchTheirRows) {
  TLB_REQUIRE_TESTDATA();
  TempDir dir;
  const std::string sources[] = {tlbtest::TestDataDir() + "/asammdf/ASAP2_Demo_V161_4.10.mf4",
                                 tlbtest::TestDataDir() + "/asam-examples/simple/Vector_MinimumFile.MF4"};
  std::vector<std::string> dbs;
  std::vector<std::vector<DbChannel>> contents;
  std::vector<std::set<std::string>> allNames;
  for (const std::string& source : sources) {
    dbs.push_back(dir.File("rec" + std::to_string(dbs.size()) + ".db"));
    testing::internal::CaptureStdout();
    const int converted = CreateDatabase(source.c_str(), dbs.back().c_str());
    const std::string lines = testing::internal::GetCapturedStdout();
    ASSERT_EQ(converted, 1) << source << ": " << lines;
    allNames.emplace_back();
    contents.push_back(ReadDbChannels(dbs.back(), allNames.back()));
    ASSERT_FALSE(contents.back().empty()) << source;
  }

  // Per recording up to two channels of each of two messages, none of whose
  // names the other recording has.
  std::vector<std::vector<const DbChannel*>> chosen(2);
  for (size_t f = 0; f < 2; ++f) {
    std::map<int, int> perMessage;
    for (const DbChannel& c : contents[f]) {
      if (allNames[1 - f].count(c.name) != 0) continue;
      if (perMessage.size() == 2 && perMessage.count(c.messageId) == 0) continue;
      if (perMessage[c.messageId] == 2) continue;
      ++perMessage[c.messageId];
      chosen[f].push_back(&c);
    }
  }
  // Output channel k is channel k of each recording, as two alias candidates.
  const size_t count = std::min(chosen[0].size(), chosen[1].size());
  ASSERT_GE(count, 2u);
  std::string channels = "[";
  for (size_t k = 0; k < count; ++k) {
    channels += (k ? ", " : "") + std::string("{\"name_in_script\": \"Out") + std::to_string(k) +
                "\", \"OptionalList\": [";
    for (size_t f = 0; f < 2; ++f) {
      const DbChannel& c = *chosen[f][k];
      channels += (f ? ", " : "") + std::string("{\"channel_name\": \"") + c.name + "\", \"message_name\": \"" +
                  c.message + "\", \"network_name\": \"" + c.network + "\"}";
    }
    channels += "]}";
  }
  channels += "]";
  for (size_t f = 0; f < 2; ++f) chosen[f].resize(count);

  // Two hits per recording, in the first and the second half of its span.
  std::vector<FileHits> files;
  std::vector<double> starts;
  for (size_t f = 0; f < 2; ++f) {
    const double start = MeasurementStart(dbs[f], *chosen[f][0]);
    ASSERT_GT(start, 0.0) << dbs[f];
    starts.push_back(start);
    double first = DBL_MAX, last = -DBL_MAX;
    for (const DbChannel* c : chosen[f]) {
      first = std::min(first, c->rows.front().first - start);
      last = std::max(last, c->rows.back().first - start);
    }
    const double span = last - first;
    files.push_back({dbs[f], {{first + 0.2 * span, first + 0.3 * span}, {first + 0.6 * span, first + 0.65 * span}}});
  }

  const std::string list = HitListJson(channels, files);
  const std::string mdfOut = dir.File("hits.mf4");
  const ExtractRun run = Extract(list, mdfOut);
  ASSERT_EQ(run.result, kHitsWritten) << run.lines;
  const HitOutput output = ReadHitOutput(mdfOut);
  ASSERT_TRUE(output.read);

  std::vector<Points> expected(count);
  double outTime = 0.0;
  std::vector<double> markerTimes;
  for (size_t f = 0; f < 2; ++f) {
    for (const Hit& hit : files[f].hits) {
      markerTimes.push_back(outTime);
      // The hit list carries the times as printed into it.
      ExpectedHitPoints(chosen[f], starts[f], std::stod(std::to_string(hit.start)),
                        std::stod(std::to_string(hit.end)), 1.0, outTime, expected);
    }
  }
  size_t total = 0;
  for (const Points& p : expected) total += p.size();
  ASSERT_GT(total, 4 * count) << "the windows hold no records beyond their starts";
  ASSERT_EQ(output.markers.size(), 4u);
  for (size_t m = 0; m < 4; ++m) {
    EXPECT_NEAR(output.markers[m].time, markerTimes[m], 1e-6) << "marker " << m;
    EXPECT_EQ(output.markers[m].comment, dbs[m / 2]);
    EXPECT_EQ(output.markers[m].name.rfind("Subset File " + std::to_string(m / 2 + 1) + " (", 0), 0u)
        << output.markers[m].name;
  }
  for (size_t k = 0; k < count; ++k) {
    const std::string name = "Out" + std::to_string(k);
    const Points got = output.Points(name);
    ASSERT_EQ(got.size(), expected[k].size()) << name;
    for (size_t p = 0; p < got.size(); ++p) {
      EXPECT_DOUBLE_EQ(got[p].first, expected[k][p].first) << name << " point " << p;
      EXPECT_EQ(got[p].second, expected[k][p].second) << name << " point " << p;
    }
  }
  // Comments from the first candidate; units from the last recording.
  for (const OutGroup& group : output.groups) {
    for (size_t c = 1; c < group.channels.size(); ++c) {
      const size_t k = std::stoul(group.channels[c].name.substr(3));
      const DbChannel& a = *chosen[0][k];
      const DbChannel& b = *chosen[1][k];
      const bool differ = a.message != b.message || a.network != b.network;
      EXPECT_EQ(group.channels[c].comment, (differ ? "*" : "") + a.message + " | " + a.network);
      EXPECT_EQ(group.channels[c].unit, b.units) << group.channels[c].name;
    }
  }

  // The same hits as a signal database, read back step by step: each
  // channel shows its points in order.
  const std::string dbOut = dir.File("hits.db");
  const ExtractRun dbRun = Extract(list, dbOut);
  ASSERT_EQ(dbRun.result, kHitsWritten) << dbRun.lines;
  std::string script = "{\"Channels\": [";
  for (size_t g = 0; g < output.groups.size(); ++g) {
    for (size_t c = 1; c < output.groups[g].channels.size(); ++c) {
      const OutChannel& ch = output.groups[g].channels[c];
      script += std::string(script.back() == '[' ? "" : ", ") + "{\"name\": \"" + ch.name + "\"}";
    }
  }
  script += "]}";
  double* values = nullptr;
  double* stamps = nullptr;
  int n = 0, tsCount = 0;
  const double start = OpenDataFile(dbOut.c_str(), script.c_str(), &values, &n, &stamps, &tsCount);
  ASSERT_NE(values, nullptr) << script;
  std::vector<Points> walked(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) walked[k].emplace_back(stamps[k] - start, values[k]);
  for (double t = GetNextRecord(values, n); t != kNoValue; t = GetNextRecord(values, n)) {
    for (int k = 0; k < n; ++k) {
      if (stamps[k] == t) walked[k].emplace_back(t - start, values[k]);
    }
  }
  EXPECT_EQ(CloseDataFile(values, n), 1);
  size_t k = 0;
  for (const OutGroup& group : output.groups) {
    for (size_t c = 1; c < group.channels.size(); ++c, ++k) {
      const Points mdfPoints = output.Points(group.channels[c].name);
      ASSERT_EQ(walked[k].size(), mdfPoints.size()) << group.channels[c].name;
      for (size_t p = 0; p < mdfPoints.size(); ++p) {
        EXPECT_NEAR(walked[k][p].first, mdfPoints[p].first, 1e-5) << group.channels[c].name << " point " << p;
        EXPECT_EQ(walked[k][p].second, mdfPoints[p].second) << group.channels[c].name << " point " << p;
      }
    }
  }
}

}  // namespace
