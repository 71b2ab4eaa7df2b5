// Alias scripts and signal validation: the two script forms, candidate order,
// matching against MDF channels (message and network from comments, group
// numbering), validation against signal databases and MDF files with every
// result code and its printed lines, the output text, and real MDF files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "TestData.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "interface/AliasValidation.h"
#include "interface/ZELDataFileInterface.h"
#include "tests/seqread/SeqReadHelpers.h"

using namespace tlbtest;

namespace {

// ---- Helpers ---------------------------------------------------------------------

std::vector<CChannelInfo> ReadAliases(const std::string& text, bool* ok = nullptr) {
  std::vector<CChannelInfo> channels;
  const bool read = ReadAliasesFromJson(widestring(text.c_str()).c_str(), channels);
  if (ok != nullptr) *ok = read;
  return channels;
}

jsonxx::Object Parse(const std::string& text) {
  jsonxx::Object doc;
  EXPECT_TRUE(doc.parse(text)) << text;
  return doc;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One candidate of an alias-form entry; a null pointer leaves the key out.
struct Candidate {
  const char* channel;
  const char* message = nullptr;
  const char* network = nullptr;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// An alias-form entry.
std::string AliasEntry(const std::string& nameInScript, const std::vector<Candidate>& candidates) {
  std::string text = "{\"name_in_script\": " + Quoted(nameInScript) + ", \"OptionalList\": [";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) text += ", ";
    std::string members;
    auto add = [&](const char* key, const char* value) {
      if (value == nullptr) return;
      if (!members.empty()) members += ", ";
      members += Quoted(key) + ": " + Quoted(value);
    };
    add("channel_name", candidates[i].channel);
    add("message_name", candidates[i].message);
    add("network_name", candidates[i].network);
    text += "{" + members + "}";
  }
  return text + "]}";
}

std::string AliasScript(const std::vector<std::string>& entries) {
  std::string text = "{\"Channels\": [";
  for (size_t i = 0; i < entries.size(); ++i) text += (i != 0 ? ", " : "") + entries[i];
  return text + "]}";
}

// What a channel resolved to: name | message | network.
std::string Resolved(const CChannelInfo& ch) { return ch.name + " | " + ch.message + " | " + ch.network; }

// ---- MDF fixtures ------------------------------------------------------------------

struct FxCn {
  std::string name;
  std::string comment;
  bool isTime = false;
};
using FxGroups = std::vector<std::vector<FxCn>>;

// One data group per channel group (sorted files), one record of zeros each.
// Time channels are doubles at byte 0, the others one byte each after it.
mdffix::Image MdfImage(const FxGroups& groups, int version = 4) {
  mdffix::File file;
  file.version = version;
  for (const std::vector<FxCn>& channels : groups) {
    mdffix::ChannelGroup cg;
    uint32_t next = 8;
    for (const FxCn& c : channels) {
      mdffix::Channel cn;
      cn.name = c.name;
      cn.comment = c.comment;
      cn.isTime = c.isTime;
      if (c.isTime) {
        cn.dataType = version == 3 ? 3 : 4;
        cn.bitCount = 64;
      } else {
        cn.bitCount = 8;
        cn.byteOffset = next++;
      }
      cg.channels.push_back(cn);
    }
    cg.recordSize = next;
    cg.recordCount = 1;
    mdffix::DataGroup dg;
    dg.groups.push_back(cg);
    dg.data.assign(next, 0);
    file.dataGroups.push_back(dg);
  }
  mdffix::Image image;
  mdffix::Build(file, image);
  return image;
}

// Group 1 holds only its time channel; group 3 names no message.
const FxGroups kVehicle = {
    {{"time", "", true}},
    {{"time", "", true}, {"VehSpeed", "ABS_1 | HS CAN"}, {"Torque", "A | B | C"}},
    {{"time", "", true}, {"Temp", "engine temperature"}},
    {{"Lamp", ""}},
};

// ---- Signal database fixtures --------------------------------------------------------

// VehSpeed in two messages of two networks, Temp in a message named by its group.
FxDatabase VehicleDb() {
  FxDatabase layout;
  layout.messages.push_back(Msg("ABS_1", "HS CAN", {Sig("VehSpeed"), Sig("Wheel")}, {{kStart, 50, 1}}));
  layout.messages.push_back(Msg("ESP_2", "MS CAN", {Sig("VehSpeed")}, {{kStart, 51}}));
  layout.messages.push_back(Msg("Group0003", "HS CAN", {Sig("Temp")}, {{kStart, 90}}));
  return layout;
}

struct Outcome {
  int result;
  std::string printed;
};

Outcome Validate(const std::string& data, const std::string& script, const std::string& output) {
  Outcome outcome{};
  outcome.printed =
      Printed([&] { outcome.result = ValidateSignals(data.c_str(), script.c_str(), output.c_str()); });
  return outcome;
}

// The output's entries as name_in_script | name | message_name | network_name,
// each entry checked to hold these four strings and nothing else.
std::vector<std::string> OutputEntries(const std::string& path) {
  std::vector<std::string> entries;
  const jsonxx::Object doc = Parse(ReadText(path));
  EXPECT_EQ(doc.size(), 1u);
  if (!doc.has<jsonxx::Array>("Channels")) return entries;
  for (const jsonxx::Value* value : doc.get<jsonxx::Array>("Channels").values()) {
    std::string text;
    if (value->is<jsonxx::Object>()) {
      const jsonxx::Object& entry = value->get<jsonxx::Object>();
      EXPECT_EQ(entry.size(), 4u);
      for (const char* key : {"name_in_script", "name", "message_name", "network_name"}) {
        text += (text.empty() ? "" : " | ") + (entry.has<jsonxx::String>(key) ? entry.get<jsonxx::String>(key) : "?");
      }
    }
    entries.push_back(text);
  }
  return entries;
}

// The output is a channel script that opens db with these first values.
void ExpectOutputOpens(const std::string& db, const std::string& out, const std::vector<double>& values) {
  EXPECT_EQ(GetNumChannels(out.c_str()), static_cast<int>(values.size()));
  OpenedFile opened(db, out);
  EXPECT_EQ(opened.result, kStart);
  ASSERT_EQ(opened.count, static_cast<int>(values.size()));
  EXPECT_EQ(opened.Values(), values);
}

class Validation : public ::testing::Test {
 protected:
  std::string WriteDb(const FxDatabase& layout, const std::string& name = "vehicle.db") {
    const std::string path = dir.File(name);
    WriteSignalDb(path, layout);
    return path;
  }
  std::string WriteMdf(const FxGroups& groups, const std::string& name = "trip.mf4", int version = 4) {
    const std::string path = dir.File(name);
    const mdffix::Image image = MdfImage(groups, version);
    WriteText(path, std::string(image.Bytes().begin(), image.Bytes().end()));
    return path;
  }

  TempDir dir;
};

}  // namespace

// ---- Alias scripts ---------------------------------------------------------------------

TEST(AliasScripts, AliasAndPlainFormsBecomeEntriesWithCandidatesInOrder) {
  bool ok = false;
  const std::vector<CChannelInfo> channels = ReadAliases(
      R"({"Version": 2, "Channels": [
           {"name_in_script": "Speed", "name": "ignored", "OptionalList": [
              {"channel_name": "VehSpeed", "message_name": "ABS*", "network_name": "HS CAN"},
              7,
              {"channel_name": "Speed_Kph"},
              {}]},
           {"name": "Rpm", "message_name": "EMS_*", "network_name": "CAN?", "units": "1/min"},
           {"name": "Temp"}]})",
      &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(channels.size(), 3u);

  const CChannelInfo& alias = channels[0];
  EXPECT_EQ(alias.nameInScript, "Speed");
  EXPECT_EQ(alias.name, "");
  EXPECT_EQ(alias.message, "");
  EXPECT_EQ(alias.network, "");
  ASSERT_EQ(alias.aliases.size(), 3u) << "the number in OptionalList is no candidate";
  EXPECT_EQ(alias.aliases[0].channelName, "VehSpeed");
  EXPECT_EQ(alias.aliases[0].message, "ABS*");
  EXPECT_EQ(alias.aliases[0].network, "HS CAN");
  EXPECT_EQ(alias.aliases[1].channelName, "Speed_Kph");
  EXPECT_EQ(alias.aliases[1].message, "");
  EXPECT_EQ(alias.aliases[1].network, "");
  EXPECT_EQ(alias.aliases[2].channelName, "") << "an empty object is still a candidate";

  struct Plain {
    const char* name;
    const char* message;
    const char* network;
  };
  const Plain plain[] = {{"Rpm", "EMS_*", "CAN?"}, {"Temp", "", ""}};
  for (size_t i = 0; i < 2; ++i) {
    const CChannelInfo& ch = channels[i + 1];
    SCOPED_TRACE(plain[i].name);
    EXPECT_EQ(ch.name, plain[i].name);
    EXPECT_EQ(ch.nameInScript, plain[i].name);
    EXPECT_EQ(ch.message, plain[i].message);
    EXPECT_EQ(ch.network, plain[i].network);
    ASSERT_EQ(ch.aliases.size(), 1u);
    EXPECT_EQ(ch.aliases[0].channelName, plain[i].name);
    EXPECT_EQ(ch.aliases[0].message, plain[i].message);
    EXPECT_EQ(ch.aliases[0].network, plain[i].network);
    EXPECT_EQ(ch.aliases[0].units, "");
  }
}

// Elements are read in the alias form only when both of its keys have the
// right type; otherwise they fall back to the plain form, or are skipped.
TEST(AliasScripts, EachElementIsReadInTheFirstFormItFits) {
  struct Case {
    const char* label;
    const char* element;
    const char* nameInScript;  // null: skipped
    size_t candidates;
  };
  const Case cases[] = {
      {"number", "3", nullptr, 0},
      {"string", "\"Speed\"", nullptr, 0},
      {"array", "[{\"name\": \"Speed\"}]", nullptr, 0},
      {"null", "null", nullptr, 0},
      {"object without either form", "{\"message_name\": \"ABS_1\"}", nullptr, 0},
      {"alias keys, OptionalList a string, no name", "{\"name_in_script\": \"S\", \"OptionalList\": \"x\"}",
       nullptr, 0},
      {"alias keys, OptionalList a string, with name",
       "{\"name_in_script\": \"S\", \"OptionalList\": \"x\", \"name\": \"Speed\"}", "Speed", 1},
      {"name_in_script a number, with name",
       "{\"name_in_script\": 4, \"OptionalList\": [{\"channel_name\": \"a\"}], \"name\": \"Speed\"}", "Speed", 1},
      {"name_in_script without OptionalList", "{\"name_in_script\": \"S\", \"name\": \"Speed\"}", "Speed", 1},
      {"name a number", "{\"name\": 12}", nullptr, 0},
      {"empty OptionalList", "{\"name_in_script\": \"S\", \"OptionalList\": []}", "S", 0},
      {"OptionalList of non-objects", "{\"name_in_script\": \"S\", \"OptionalList\": [1, \"a\", null]}", "S", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A usable marker entry after the element keeps the document readable.
    bool ok = false;
    const std::vector<CChannelInfo> channels =
        ReadAliases(std::string("{\"Channels\": [") + c.element + ", {\"name\": \"marker\"}]}", &ok);
    ASSERT_TRUE(ok);
    if (c.nameInScript == nullptr) {
      ASSERT_EQ(channels.size(), 1u);
      EXPECT_EQ(channels[0].nameInScript, "marker");
      continue;
    }
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].nameInScript, c.nameInScript);
    EXPECT_EQ(channels[0].aliases.size(), c.candidates);
    EXPECT_EQ(channels[1].nameInScript, "marker");
  }
}

TEST(AliasScripts, MembersOfAnotherTypeCountAsAbsent) {
  const std::vector<CChannelInfo> channels = ReadAliases(
      R"({"Channels": [
           {"name": "Speed", "message_name": 5, "network_name": ["HS CAN"]},
           {"name_in_script": "S", "OptionalList": [
              {"channel_name": true, "message_name": "M", "network_name": {"x": 1}}]}]})");
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(Resolved(channels[0]), "Speed |  | ");
  EXPECT_EQ(channels[0].aliases[0].message, "");
  EXPECT_EQ(channels[0].aliases[0].network, "");
  ASSERT_EQ(channels[1].aliases.size(), 1u);
  EXPECT_EQ(channels[1].aliases[0].channelName, "");
  EXPECT_EQ(channels[1].aliases[0].message, "M");
  EXPECT_EQ(channels[1].aliases[0].network, "");
}

TEST(AliasScripts, DocumentsWithoutChannelsArrayAnswerFalseAndLeaveTheVectorAlone) {
  const char* unusable[] = {"{}", "{\"Channels\": 3}", "{\"Channels\": {\"name\": \"a\"}}",
                            "{\"channels\": [{\"name\": \"a\"}]}"};
  for (const char* text : unusable) {
    SCOPED_TRACE(text);
    std::vector<CChannelInfo> channels{CChannelInfo("kept", "", "")};
    EXPECT_FALSE(ReadAliasesFromObject(Parse(text), channels));
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].name, "kept");
  }
}

// The vector is appended to, and the answer is whether it holds anything.
TEST(AliasScripts, ChannelsAreAppendedAndTheAnswerIsWhetherAnyAreHeld) {
  std::vector<CChannelInfo> channels;
  EXPECT_FALSE(ReadAliasesFromObject(Parse("{\"Channels\": [1, \"a\", {}]}"), channels));
  EXPECT_FALSE(ReadAliasesFromObject(Parse("{\"Channels\": []}"), channels));
  EXPECT_TRUE(channels.empty());

  EXPECT_TRUE(ReadAliasesFromObject(Parse("{\"Channels\": [{\"name\": \"a\"}]}"), channels));
  EXPECT_TRUE(ReadAliasesFromObject(Parse("{\"Channels\": [{\"name\": \"b\"}]}"), channels));
  EXPECT_TRUE(ReadAliasesFromObject(Parse("{\"Channels\": [7]}"), channels));
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].name, "a");
  EXPECT_EQ(channels[1].name, "b");
}

TEST(AliasScripts, ReadFromFileOrInlineTextAndFromWhatAParseErrorLeaves) {
  TempDir dir;
  const std::string script = AliasScript({AliasEntry("Speed", {{"VehSpeed"}}), "{\"name\": \"Temp\"}"});
  const std::string path = dir.File("aliases.json");
  WriteText(path, script);

  for (const std::string& source : {path, script}) {
    SCOPED_TRACE(source);
    bool ok = false;
    const std::vector<CChannelInfo> channels = ReadAliases(source, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].nameInScript, "Speed");
    EXPECT_EQ(channels[1].nameInScript, "Temp");
  }

  // "Channels" was complete when the parser stopped: it is used.
  bool ok = false;
  EXPECT_EQ(ReadAliases(R"({"Channels": [{"name": "a"}], "Broken": [1, )", &ok).size(), 1u);
  EXPECT_TRUE(ok);
  // The error lies inside "Channels": nothing is left.
  EXPECT_TRUE(ReadAliases(R"({"Channels": [{"name": "a"}, {"name": })", &ok).empty());
  EXPECT_FALSE(ok);

  const std::string missing = dir.File("missing.json");
  const std::string printed = Printed([&] { ReadAliases(missing, &ok); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(printed, "Could not open file " + missing + "\n");
}

// ---- Matching against MDF channels ------------------------------------------------------

class MatchMdf : public ::testing::TestWithParam<int> {
 protected:
  // Runs MatchMDFChannels on the kVehicle file (or groups) with the script.
  int Match(const std::string& script, std::vector<CChannelInfo>& channels, std::vector<int>* perChannel = nullptr,
            const FxGroups& groups = kVehicle) {
    channels.clear();
    EXPECT_TRUE(ReadAliasesFromJson(widestring(script.c_str()).c_str(), channels)) << script;
    mdffix::Opened mdf(MdfImage(groups, GetParam()), GetParam() == 3 ? "trip.mdf" : "trip.mf4");
    EXPECT_TRUE(mdf.ok);
    return MatchMDFChannels(mdf.mdf, channels, perChannel);
  }
};

INSTANTIATE_TEST_SUITE_P(Versions, MatchMdf, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return "V" + std::to_string(info.param); });

TEST_P(MatchMdf, MessageAndNetworkComeFromTheCommentOrTheGroupNumber) {
  std::vector<CChannelInfo> channels;
  EXPECT_EQ(Match(AliasScript({"{\"name\": \"VehSpeed\"}", "{\"name\": \"Torque\"}", "{\"name\": \"Temp\"}",
                          "{\"name\": \"Lamp\"}"}),
                  channels),
            4);
  ASSERT_EQ(channels.size(), 4u);
  EXPECT_EQ(Resolved(channels[0]), "VehSpeed | ABS_1 | HS CAN");
  // Split at the first separator only.
  EXPECT_EQ(channels[1].message, "A");
  EXPECT_EQ(channels[1].network, "B | C");
  // Group 1 holds only its time channel and still takes a number.
  EXPECT_EQ(Resolved(channels[2]), "Temp | Group0003 | ");
  EXPECT_EQ(Resolved(channels[3]), "Lamp | Group0004 | ");
  for (const CChannelInfo& ch : channels) EXPECT_EQ(ch.nameInScript, ch.name);
}

TEST_P(MatchMdf, CandidatesAreTriedInListOrder) {
  std::vector<CChannelInfo> channels;
  // The first candidate is absent from the file, the second matches.
  EXPECT_EQ(Match(AliasScript({AliasEntry("Speed", {{"Speed_Kph"}, {"VehSpeed", "ABS*", ""}})}), channels), 1);
  EXPECT_EQ(Resolved(channels[0]), "VehSpeed | ABS_1 | HS CAN");
  EXPECT_EQ(channels[0].nameInScript, "Speed");

  // Same name, the first message pattern misses: the second sees the same
  // message and network.
  EXPECT_EQ(Match(AliasScript({AliasEntry("Speed", {{"VehSpeed", "ESP*"}, {"VehSpeed", "ABS_?", "HS*"}})}), channels),
            1);
  EXPECT_EQ(Resolved(channels[0]), "VehSpeed | ABS_1 | HS CAN");

  // Names are exact and case-sensitive.
  EXPECT_EQ(Match(AliasScript({AliasEntry("Speed", {{"vehspeed"}, {"VehSpeed "}})}), channels), 0);
  EXPECT_EQ(channels[0].name, "");
}

TEST_P(MatchMdf, GroupNamedChannelsMatchOnlyPatternsThatFitAnEmptyNetwork) {
  struct Case {
    const char* message;
    const char* network;
    int assignments;
  };
  const Case cases[] = {
      {"Group*", "", 1},
      {"Group0003", nullptr, 1},
      {nullptr, nullptr, 1},
      {"Group000?", "", 1},
      {"Group0002", "", 0},
      {"Group*", "HS CAN", 0},
      // A star stands for at least one byte, so it does not fit the empty network.
      {"Group*", "*", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message ? c.message : "(none)") + " / " + (c.network ? c.network : "(none)"));
    std::vector<CChannelInfo> channels;
    EXPECT_EQ(Match(AliasScript({AliasEntry("T", {{"Temp", c.message, c.network}})}), channels), c.assignments);
    if (c.assignments == 1) {
      EXPECT_EQ(Resolved(channels[0]), "Temp | Group0003 | ");
    }
  }
}

TEST_P(MatchMdf, TimeChannelsAreNeverAssigned) {
  std::vector<CChannelInfo> channels;
  std::vector<int> perChannel;
  EXPECT_EQ(Match(AliasScript({"{\"name\": \"time\"}"}), channels, &perChannel), 0);
  EXPECT_EQ(perChannel, std::vector<int>{0});
  EXPECT_EQ(channels[0].message, "");
}

TEST_P(MatchMdf, EachMdfChannelGoesToTheFirstMatchingScriptChannelAndEveryMatchCounts) {
  const FxGroups twice = {
      {{"time", "", true}, {"Speed", "ABS_1 | HS CAN"}},
      {{"time", "", true}, {"Speed", "ESP_2 | MS CAN"}, {"Temp", ""}},
  };
  std::vector<CChannelInfo> channels;
  std::vector<int> perChannel;
  // Both Speed channels fit the first script channel; the second script
  // channel, which would fit as well, gets none; the last match decides.
  EXPECT_EQ(Match(AliasScript({AliasEntry("A", {{"Speed", "*"}}), AliasEntry("B", {{"Speed"}}),
                          AliasEntry("C", {{"Temp"}})}),
                  channels, &perChannel, twice),
            3);
  EXPECT_EQ(perChannel, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(Resolved(channels[0]), "Speed | ESP_2 | MS CAN");
  EXPECT_EQ(channels[1].name, "");
  EXPECT_EQ(Resolved(channels[2]), "Temp | Group0002 | ");
}

// ---- Validation -----------------------------------------------------------------------------

TEST_F(Validation, MdfFileGivesChannelScriptByteForByte) {
  const std::string mdf = WriteMdf(kVehicle);
  const std::string out = dir.File("out.json");
  // Keys of the script in another order than the output's.
  const std::string script = AliasScript({AliasEntry("Speed", {{"Speed_Kph"}, {"VehSpeed", "ABS*", ""}}),
                                     "{\"network_name\": \"\", \"name\": \"Temp\", \"message_name\": \"Group*\"}"});
  const Outcome outcome = Validate(mdf, script, out);
  EXPECT_EQ(outcome.result, 2);
  EXPECT_EQ(outcome.printed, "");
  EXPECT_EQ(ReadText(out),
            "{\n"
            "\t\"Channels\": [\n"
            "\t\t{\n"
            "\t\t\t\"message_name\": \"ABS_1\",\n"
            "\t\t\t\"name\": \"VehSpeed\",\n"
            "\t\t\t\"name_in_script\": \"Speed\",\n"
            "\t\t\t\"network_name\": \"HS CAN\" \n"
            "\t\t},\n"
            "\t\t{\n"
            "\t\t\t\"message_name\": \"Group0003\",\n"
            "\t\t\t\"name\": \"Temp\",\n"
            "\t\t\t\"name_in_script\": \"Temp\",\n"
            "\t\t\t\"network_name\": \"\" \n"
            "\t\t} \n"
            "\t] \n"
            "} \n");
}

// The MDF file's output names the messages as a database built from that
// file does (default messages by group number, on some network): the output
// opens such a database.
TEST_F(Validation, OutputOfAnMdfValidationOpensTheMatchingDatabase) {
  const std::string out = dir.File("out.json");
  const Outcome outcome = Validate(WriteMdf(kVehicle),
                                   AliasScript({AliasEntry("Speed", {{"VehSpeed", "ABS*"}}), "{\"name\": \"Temp\"}",
                                           "{\"name\": \"Lamp\"}"}),
                                   out);
  ASSERT_EQ(outcome.result, 3);

  FxDatabase layout;
  layout.messages.push_back(Msg("ABS_1", "HS CAN", {Sig("VehSpeed")}, {{kStart, 50}}));
  layout.messages.push_back(Msg("Group0003", "HS CAN", {Sig("Temp")}, {{kStart, 90}}));
  layout.messages.push_back(Msg("Group0004", "HS CAN", {Sig("Lamp")}, {{kStart, 1}}));
  ExpectOutputOpens(WriteDb(layout), out, {50, 90, 1});
}

TEST_F(Validation, SignalDatabaseResolvesThroughAliasesAndTheOutputOpensIt) {
  const std::string db = WriteDb(VehicleDb());
  const std::string out = dir.File("out.json");
  const std::string script = AliasScript({
      AliasEntry("Speed", {{"Speed_Kph"}, {"VehSpeed", "*", "MS*"}}),
      AliasEntry("Temperature", {{"Temp", "Group0003", ""}}),
      "{\"name\": \"Wheel\", \"network_name\": \"HS CAN\"}",
  });
  const Outcome outcome = Validate(db, script, out);
  ASSERT_EQ(outcome.result, 3) << outcome.printed;
  EXPECT_EQ(outcome.printed, "");

  EXPECT_EQ(OutputEntries(out), (std::vector<std::string>{"Speed | VehSpeed | ESP_2 | MS CAN",
                                                          "Temperature | Temp | Group0003 | HS CAN",
                                                          "Wheel | Wheel | ABS_1 | HS CAN"}));
  // The ESP_2 speed, not the ABS_1 one.
  ExpectOutputOpens(db, out, {51, 90, 1});
}

// A channel script, and the output of an earlier validation, are alias
// scripts in the plain form: their own names are the names in script.
TEST_F(Validation, EarlierOutputIsAcceptedAsAnAliasScript) {
  const std::string db = WriteDb(VehicleDb());
  const std::string first = dir.File("first.json");
  const std::string second = dir.File("second.json");
  ASSERT_EQ(Validate(db, AliasScript({AliasEntry("Speed", {{"VehSpeed", "ESP*"}})}), first).result, 1);
  ASSERT_EQ(Validate(db, first, second).result, 1);
  EXPECT_EQ(OutputEntries(first), std::vector<std::string>{"Speed | VehSpeed | ESP_2 | MS CAN"});
  EXPECT_EQ(OutputEntries(second), std::vector<std::string>{"VehSpeed | VehSpeed | ESP_2 | MS CAN"});
}

TEST_F(Validation, EveryResultCodeWithItsPrintedLines) {
  const std::string db = WriteDb(VehicleDb());
  const std::string mdf = WriteMdf(kVehicle);
  const std::string junkDb = dir.File("junk.db");
  WriteText(junkDb, "no database here, only text\n");
  const std::string junkMdf = dir.File("junk.mf4");
  WriteText(junkMdf, "MDF     but nothing after it");
  const std::string missingDb = dir.File("missing.db");
  const std::string missingScript = dir.File("missing.json");
  const std::string out = dir.File("out.json");
  const std::string outInMissingDir = dir.File("nodir/out.json");

  const std::string good = AliasScript({AliasEntry("Speed", {{"VehSpeed", "ABS*"}})});
  const std::string absent = AliasScript({AliasEntry("Speed", {{"VehSpeed", "ABS*"}}), AliasEntry("Gear", {{"Gear"}})});
  const std::string noChannel = "{\"Channels\": [1, {\"message_name\": \"x\"}]}";
  const std::string notEnough = "File does not have enough signals for script " + out + "\n";

  struct Case {
    const char* label;
    std::string data;
    std::string script;
    std::string output;
    int result;
    std::string printed;
  };
  const Case cases[] = {
      {"unreadable script", db, missingScript, out, -3,
       "Could not open file " + missingScript + "\nInvalid JSON file " + missingScript + "\n"},
      {"script without a usable channel", db, noChannel, out, -3, "Invalid JSON file " + noChannel + "\n"},
      {"output cannot be created", db, good, outInMissingDir, -3,
       "Could not open output Json file!\n" + outInMissingDir + "\n"},
      {"MDF file lacks a channel", mdf, absent, out, 0, ""},
      {"MDF candidate list empty", mdf, AliasScript({AliasEntry("Speed", {})}), out, 0, ""},
      {"MDF channel matched twice", mdf, AliasScript({AliasEntry("Any", {{"VehSpeed"}, {"Temp"}})}), out, 0, ""},
      {"database lacks a channel", db, absent, out, 0,
       "Channel Gear was not found in file " + db + "\n" + notEnough},
      {"database candidate list empty", db, AliasScript({AliasEntry("Speed", {})}), out, 0,
       "Channel Speed was not found in file " + db + "\n" + notEnough},
      {"no database", junkDb, good, out, 0, "Invalid database " + junkDb + "\n" + notEnough},
      {"neither MDF nor database", junkMdf, good, out, 0, "Invalid database " + junkMdf + "\n" + notEnough},
      {"missing database", missingDb, good, out, 0, notEnough},
      {"MDF success", mdf, good, out, 1, ""},
      {"database success", db, good, out, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An existing output stays as it is unless validation succeeds.
    WriteText(out, "previous");
    const Outcome outcome = Validate(c.data, c.script, c.output);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.printed, c.printed);
    if (c.result > 0) {
      EXPECT_EQ(GetNumChannels(out.c_str()), c.result);
    } else {
      EXPECT_EQ(ReadText(out), "previous");
    }
  }
  EXPECT_FALSE(Exists(outInMissingDir));
  EXPECT_FALSE(Exists(missingDb)) << "a missing database is not created";
}

// Two script channels where the second matches nothing and the first matches
// two MDF channels: the assignments add up to the number of script channels,
// but the output would hold a channel without a name.
TEST_F(Validation, MdfChannelsMatchingTwiceDoNotStandInForAMissingOne) {
  const std::string mdf = WriteMdf({{{"time", "", true}, {"Speed", "ABS_1 | HS CAN"}},
                                    {{"time", "", true}, {"Speed", "ESP_2 | MS CAN"}}});
  const std::string out = dir.File("out.json");
  const Outcome outcome = Validate(mdf, AliasScript({"{\"name\": \"Speed\"}", "{\"name\": \"Gear\"}"}), out);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.printed, "");
  EXPECT_FALSE(Exists(out));
}

// Names found in a database reach the output as they are; read back as
// patterns (by OpenDataFile, or as an alias script), each must still find
// its own message, whatever glob characters it holds.
TEST_F(Validation, OutputNamingMessagesWithGlobCharactersOpensTheirRows) {
  FxDatabase layout;
  layout.messages.push_back(Msg("ECU[1]", "HS CAN", {Sig("Speed")}, {{kStart, 1}}));
  layout.messages.push_back(Msg("Engine*", "HS CAN", {Sig("Rpm")}, {{kStart, 2}}));
  layout.messages.push_back(Msg("Back\\slash", "Net[x]", {Sig("Door")}, {{kStart, 3}}));
  layout.messages.push_back(Msg("ECU1", "Body", {Sig("Speed")}, {{kStart, 4}}));
  const std::string db = WriteDb(layout);
  const std::string out = dir.File("out.json");
  const std::string script = AliasScript({AliasEntry("Speed", {{"Speed", "ECU?1?", "HS CAN"}}),
                                          AliasEntry("Rpm", {{"Rpm", "Engine?"}}),
                                          AliasEntry("Door", {{"Door", "Back?slash", "Net?x?"}})});
  const Outcome outcome = Validate(db, script, out);
  ASSERT_EQ(outcome.result, 3) << outcome.printed;
  EXPECT_EQ(OutputEntries(out), (std::vector<std::string>{"Speed | Speed | ECU[1] | HS CAN",
                                                          "Rpm | Rpm | Engine* | HS CAN",
                                                          "Door | Door | Back\\slash | Net[x]"}));
  ExpectOutputOpens(db, out, {1, 2, 3});
  const std::string again = dir.File("again.json");
  const Outcome reread = Validate(db, out, again);
  EXPECT_EQ(reread.result, 3) << reread.printed;
  EXPECT_EQ(ReadText(again), ReadText(out));
}

// An output never replaces an input, however it is spelled; the refusal
// names the output as given and leaves every file as it was.
TEST_F(Validation, OutputNamingAnInputIsRefused) {
  const std::string db = WriteDb(VehicleDb());
  const std::string mdf = WriteMdf(kVehicle);
  const std::string scriptFile = dir.File("script.json");
  WriteText(scriptFile, AliasScript({AliasEntry("Speed", {{"VehSpeed", "ABS*"}})}));
  const std::string link = dir.File("link.json");
  ASSERT_EQ(symlink(db.c_str(), link.c_str()), 0);
  const std::string dbBytes = ReadText(db);
  const std::string mdfBytes = ReadText(mdf);
  const std::string scriptBytes = ReadText(scriptFile);

  struct Case {
    std::string data;
    std::string output;
    const char* what;
  };
  const Case cases[] = {
      {db, db, "the data file"},
      {db, dir.path() + "/./vehicle.db", "the data file"},
      {db, link, "the data file"},
      {mdf, mdf, "the data file"},
      {db, scriptFile, "the alias script"},
      {mdf, scriptFile, "the alias script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " -> " + c.output);
    const std::vector<std::string> before = FolderEntries(dir.path());
    const Outcome outcome = Validate(c.data, scriptFile, c.output);
    EXPECT_EQ(outcome.result, -3);
    EXPECT_EQ(outcome.printed, std::string("Output file is ") + c.what + "!\n" + c.output +
                                   "\nCould not open output Json file!\n" + c.output + "\n");
    EXPECT_EQ(FolderEntries(dir.path()), before);
    EXPECT_EQ(ReadText(db), dbBytes);
    EXPECT_EQ(ReadText(mdf), mdfBytes);
    EXPECT_EQ(ReadText(scriptFile), scriptBytes);
  }
  // Inline script text names no file, and the same text under another
  // folder is another file.
  const std::string copy = dir.File("copy.json");
  WriteText(copy, scriptBytes);
  EXPECT_EQ(Validate(db, scriptBytes, copy).result, 1);
}

// The output appears complete or not at all: a write that fails midway
// (a full disk) leaves the earlier file, and no other, in the folder, and
// the lines name the output as given.
TEST_F(Validation, OutputFailingMidwayLeavesTheEarlierFile) {
  const std::string db = WriteDb(VehicleDb());
  const std::string out = dir.File("out.json");
  WriteText(out, "previous");
  const std::vector<std::string> before = FolderEntries(dir.path());
  const std::string script = AliasScript({AliasEntry("Speed", {{"VehSpeed", "ABS*"}}), "{\"name\": \"Wheel\"}"});
  const ChildOutcome child =
      RunWithFileSizeLimit(64, [&] { return ValidateSignals(db.c_str(), script.c_str(), out.c_str()); });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.result, -3 & 0xff);
  EXPECT_EQ(child.printed, "Could not write output Json file!\n" + out + "\n");
  EXPECT_EQ(ReadText(out), "previous");
  EXPECT_EQ(FolderEntries(dir.path()), before);
}

TEST_F(Validation, OutputThatCannotBeWrittenCompletelyIsAFailure) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Outcome outcome = Validate(WriteDb(VehicleDb()), AliasScript({"{\"name\": \"Wheel\"}"}), "/dev/full");
  EXPECT_EQ(outcome.result, -3);
  EXPECT_EQ(outcome.printed, "Could not write output Json file!\n/dev/full\n");
}

// The name decides how a data file is read: ".db" in any case, or a name of
// three characters or fewer, is a signal database; anything else is read as
// MDF first and as a database when that fails.
TEST_F(Validation, TheDataFileNameDecidesHowItIsRead) {
  const std::string script = AliasScript({AliasEntry("Speed", {{"VehSpeed", "ABS*"}})});
  const mdffix::Image mdf = MdfImage(kVehicle);
  const std::string mdfBytes(mdf.Bytes().begin(), mdf.Bytes().end());

  struct Case {
    const char* name;
    bool database;
  };
  const Case cases[] = {{"x.db", true}, {"a.DB", true}, {"b.Db", true}, {"a.b", true}, {"ab", true},
                        {"trip.mf4", false}, {"trip.dat", false}, {"trip.dbx", false}, {"tripdb", false}};

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An MDF file under this name validates only when it is read as MDF; a
    // signal database under this name validates in either case.
    WriteText(c.name, mdfBytes);
    const Outcome asMdf = Validate(c.name, script, "out.json");
    EXPECT_EQ(asMdf.result, c.database ? 0 : 1) << asMdf.printed;
    if (c.database) {
      EXPECT_EQ(asMdf.printed, std::string("Invalid database ") + c.name +
                                   "\nFile does not have enough signals for script out.json\n");
    }
    WriteSignalDb(c.name, VehicleDb());
    EXPECT_EQ(Validate(c.name, script, "out.json").result, 1);
    unlink(c.name);
  }
  unlink("out.json");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Validation, WideFunctionTakesTheSameArguments) {
  const std::string db = WriteDb(VehicleDb());
  const std::string out = dir.File("wide.json");
  const std::string script = AliasScript({AliasEntry("Speed", {{"VehSpeed", "ABS*"}})});
  EXPECT_EQ(ValidateSignalsW(widestring(db.c_str()).c_str(), widestring(script.c_str()).c_str(),
                             widestring(out.c_str()).c_str()),
            1);
  EXPECT_EQ(GetNumChannels(out.c_str()), 1);
  // Missing arguments are empty texts: no script to read.
  std::string printed = Printed([&] { EXPECT_EQ(ValidateSignals(db.c_str(), nullptr, out.c_str()), -3); });
  EXPECT_EQ(printed, "Could not open file \nInvalid JSON file \n");
}

// ---- Real files ------------------------------------------------------------------------------

// Each real file's non-time channels with a name of their own (a name used
// twice would match twice) validate through a plain script in walk order;
// the output names each channel's message as its comment or its group gives
// it, and a missing channel fails the file.
TEST(ValidationRealFiles, OwnChannelsValidateAndTheOutputIsAChannelScript) {
  TLB_REQUIRE_TESTDATA();
  const char* files[] = {"asammdf/test_meas_3.00.mdf", "asammdf/ASAP2_Demo_V161_3.30.mdf",
                         "asammdf/ASAP2_Demo_V161_4.10.mf4", "asam-examples/simple/Vector_MinimumFile.MF4",
                         "asam-examples/datatypes/integer_types/ETAS_IntegerTypes.mf4"};
  TempDir dir;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string path = TestDataDir() + "/" + name;
    ASSERT_TRUE(Exists(path));

    // Expected entries: the walk's channels, groups numbered as met.
    CMDFFileOp mdf;
    ASSERT_TRUE(mdf.ReadFile(path.c_str()));
    std::map<std::string, int> uses;
    std::vector<std::pair<std::string, std::string>> found;  // name, its output entry
    const CCGBlockOp* group = nullptr;
    int groups = 0;
    for (CCNBlockOp* cn : mdffix::AllChannels(mdf)) {
      if (cn->GetChannelGroup() != group || groups == 0) {
        group = cn->GetChannelGroup();
        ++groups;
      }
      if (cn->IsTimeChannel() || !cn->HoldsNumber()) continue;  // never stored
      const std::string& channel = cn->GetName();
      ++uses[channel];
      const std::string& comment = cn->GetComment();
      const size_t separator = comment.find(" | ");
      char groupName[16];
      std::snprintf(groupName, sizeof groupName, "Group%04d", groups);
      const std::string where = separator == std::string::npos
                                    ? std::string(groupName) + " | "
                                    : comment.substr(0, separator) + " | " + comment.substr(separator + 3);
      found.emplace_back(channel, channel + " | " + channel + " | " + where);
    }
    std::vector<std::string> entries;
    std::vector<std::string> expected;
    for (const auto& [channel, entry] : found) {
      if (uses[channel] != 1 || channel.find_first_of("\"\\") != std::string::npos) continue;
      entries.push_back("{\"name\": " + Quoted(channel) + "}");
      expected.push_back(entry);
    }
    ASSERT_FALSE(entries.empty());

    const std::string out = dir.File("out.json");
    unlink(out.c_str());
    const Outcome outcome = Validate(path, AliasScript(entries), out);
    ASSERT_EQ(outcome.result, static_cast<int>(entries.size())) << outcome.printed;
    EXPECT_EQ(GetNumChannels(out.c_str()), outcome.result);
    EXPECT_EQ(OutputEntries(out), expected);

    entries.push_back("{\"name\": \"NoSuchChannel\"}");
    unlink(out.c_str());
    EXPECT_EQ(Validate(path, AliasScript(entries), out).result, 0);
    EXPECT_FALSE(Exists(out));
  }
}
