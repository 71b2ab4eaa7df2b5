// Hit extraction over records that share a time stamp: every later time of
// the hit is still extracted, each once, with the values of its last row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignalDbFixture.h"
#include "interface/HitExtraction.h"
#include "interface/ZELDataFileInterface.h"

namespace {

constexpr double S = 400000000.0;

TEST(HitExtractionSharedTimes, RowsSharingATimeGiveOnePointAndTheRestFollow) {
  tlbtest::TempDir dir;
  const std::string db = dir.File("rec.db");
  tlbtest::FxDatabase layout;
  // Pairs of rows at 0, at 0.5 and at 2; single rows between.
  layout.messages.push_back(tlbtest::Msg("M", "CAN1", {tlbtest::Sig("A")},
                                         {{S, 1}, {S, 2}, {S + 0.5, 3}, {S + 0.5, 4}, {S + 1, 5}, {S + 1.5, 6},
                                          {S + 2, 7}, {S + 2, 8}, {S + 2.5, 9}}));
  tlbtest::WriteSignalDb(db, layout);
  const std::string channels = R"([{"name": "A", "message_name": "M", "network_name": "CAN1"}])";
  const std::string hitList = R"({"Channels": )" + channels + R"(, "HitList": [{"FilenameAndPath": ")" + db +
                              R"(", "Hits": [{"StartTime": 0, "EndTime": 1}, {"StartTime": 1.7, "EndTime": 3}]}]})";
  const std::string out = dir.File("hits.db");
  testing::internal::CaptureStdout();
  const int result = OutputHitsToFile(hitList.c_str(), out.c_str());
  const std::string lines = testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, kHitsWritten) << lines;

  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0, tsCount = 0;
  const double start = OpenDataFile(out.c_str(), R"({"Channels": [{"name": "A"}]})", &values, &count, &stamps, &tsCount);
  ASSERT_NE(values, nullptr) << start;
  std::vector<double> points;
  for (double t = SetCursorsToStart(values, count); t != kNoValue; t = GetNextRecord(values, count)) {
    points.push_back(values[0]);
  }
  EXPECT_EQ(CloseDataFile(values, count), 1);
  // First hit: 0, 0.5, 1; the second lands on 1.5 (the record before its
  // start), then 2 and 2.5.
  EXPECT_EQ(points, (std::vector<double>{2, 4, 5, 6, 8, 9}));
}

}  // namespace
