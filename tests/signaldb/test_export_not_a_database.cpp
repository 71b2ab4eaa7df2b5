// The export given a file that is no SQLite database at all (a text file, an
// MDF file passed by mistake): the user is told the file is not a signal
// database, nothing is written and the input stays as it was.

#include <gtest/gtest.h>

#include <string>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "interface/MDF2DB.h"

using namespace tlbtest;

namespace {

TEST(ExportNotADatabase, SaysTheFileIsNotASignalDatabase) {
  TempDir dir;
  const std::string text = dir.File("notes.db");
  std::ofstream(text, std::ios::binary) << "plain text, not SQLite, yet long enough to be taken for a database header\n";
  const std::string mdf = mdffix::WriteMdf(mdffix::SimpleFile(4), dir.File("trip.mf4"));

  for (const std::string& input : {text, mdf}) {
    const std::string before = FileBytes(input);
    for (const double rate : {-1.0, 0.1}) {
      SCOPED_TRACE(input + (rate > 0 ? " at a forced rate" : ""));
      const std::string out = dir.File("out.mf4");
      int result = -1;
      const std::string printed = Printed([&] {
        result = rate > 0 ? ExportToMdfForceRate(input.c_str(), out.c_str(), rate)
                          : ExportToMdf(input.c_str(), out.c_str());
      });
      EXPECT_EQ(result, 0);
      EXPECT_EQ(printed, "Not a signal database: " + input + "\n");
      EXPECT_FALSE(Exists(out));
      EXPECT_EQ(FileBytes(input), before);
    }
  }
}

}  // namespace
