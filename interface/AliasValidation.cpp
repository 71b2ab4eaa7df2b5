// Alias scripts and signal validation: reading alias scripts, matching them
// against the channels of an MDF file or a signal database, and writing the
// resolved channel script.

#include "interface/AliasValidation.h"

#include <cstdio>

#include "foundation/CBoundary.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/SignalDbSchema.h"

namespace {

// Keys of the alias script and of the validation output.
constexpr const char* kChannels = "Channels";
constexpr const char* kName = "name";
constexpr const char* kMessageName = "message_name";
constexpr const char* kNetworkName = "network_name";
constexpr const char* kNameInScript = "name_in_script";
constexpr const char* kOptionalList = "OptionalList";
constexpr const char* kChannelName = "channel_name";

// A member of another type than string counts as absent.
std::string OptionalString(const jsonxx::Object& object, const char* key) {
  return object.has<jsonxx::String>(key) ? object.get<jsonxx::String>(key) : std::string();
}

CChannelInfo AliasFormEntry(const jsonxx::Object& element) {
  CChannelInfo entry("", "", "");
  entry.nameInScript = element.get<jsonxx::String>(kNameInScript);
  for (const jsonxx::Value* candidate : element.get<jsonxx::Array>(kOptionalList).values()) {
    if (candidate == nullptr || !candidate->is<jsonxx::Object>()) continue;
    const jsonxx::Object& definition = candidate->get<jsonxx::Object>();
    CChannelDefinition alias;
    alias.channelName = OptionalString(definition, kChannelName);
    alias.message = OptionalString(definition, kMessageName);
    alias.network = OptionalString(definition, kNetworkName);
    entry.aliases.push_back(std::move(alias));
  }
  return entry;
}

// An entry of a plain channel script: its own name and patterns are its only
// candidate.
CChannelInfo PlainFormEntry(const jsonxx::Object& element) {
  CChannelDefinition alias;
  alias.channelName = element.get<jsonxx::String>(kName);
  alias.message = OptionalString(element, kMessageName);
  alias.network = OptionalString(element, kNetworkName);
  CChannelInfo entry(alias.channelName, alias.message, alias.network);
  entry.nameInScript = alias.channelName;
  entry.aliases.push_back(std::move(alias));
  return entry;
}

// Message and network of an MDF channel, from its comment or, without a
// separator there, from its channel group's default name.
void SplitComment(const std::string& comment, const std::string& groupName, std::string& message,
                  std::string& network) {
  if (signaldb::SplitChannelComment(comment, message, network)) return;
  message = groupName;
  network.clear();
}

bool CandidateMatches(const CChannelDefinition& alias, const std::string& name, const std::string& message,
                      const std::string& network) {
  return alias.channelName == name && MatchName(alias.message, message) && MatchName(alias.network, network);
}

// A path ending in ".db" in any case names a signal database; so does a path
// too short to carry any extension.
bool IsSignalDatabasePath(const std::wstring& path) {
  if (path.size() <= 3) return true;
  const size_t n = path.size();
  return path[n - 3] == L'.' && (path[n - 2] == L'd' || path[n - 2] == L'D') &&
         (path[n - 1] == L'b' || path[n - 1] == L'B');
}

// Validation succeeds only when every script channel received exactly one
// MDF channel: a second match makes the choice ambiguous, and a total that
// merely equals the number of script channels can hide a channel that
// matched nothing.
bool EachAssignedOnce(const std::vector<int>& assigned) {
  for (int count : assigned) {
    if (count != 1) return false;
  }
  return true;
}

jsonxx::Object OutputDocument(const std::vector<CChannelInfo>& channels) {
  jsonxx::Array list;
  for (const CChannelInfo& ch : channels) {
    jsonxx::Object entry;
    entry.import(kNameInScript, jsonxx::Value(ch.nameInScript));
    entry.import(kName, jsonxx::Value(ch.name));
    entry.import(kMessageName, jsonxx::Value(ch.message));
    entry.import(kNetworkName, jsonxx::Value(ch.network));
    list.append(jsonxx::Value(entry));
  }
  jsonxx::Object document;
  document.import(kChannels, jsonxx::Value(list));
  return document;
}

// -3, the answer for an output that cannot be written.
int RefuseOutput(const std::string& path) {
  DebugOutput("Could not open output Json file!");
  DebugOutput(path.c_str());
  return -3;
}

// -3 after the two diagnostic lines when the file cannot be created or the
// text does not reach it completely; an earlier file at the path then stays
// as it was.
int WriteOutput(const std::string& path, const std::string& text, int result) {
  COutputFile output(path);
  FILE* out = output.Begin() ? std::fopen(output.Path().c_str(), "wte") : nullptr;
  if (out == nullptr) return RefuseOutput(path);
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // A full disk often shows only when the buffer is flushed on close.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed || !output.Commit()) {
    DebugOutput("Could not write output Json file!");
    DebugOutput(path.c_str());
    return -3;
  }
  return result;
}

const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

}  // namespace

bool ReadAliasesFromObject(const jsonxx::Object& document, std::vector<CChannelInfo>& channels) {
  if (document.size() == 0 || !document.has<jsonxx::Array>(kChannels)) return false;
  for (const jsonxx::Value* element : document.get<jsonxx::Array>(kChannels).values()) {
    if (element == nullptr || !element->is<jsonxx::Object>()) continue;
    const jsonxx::Object& object = element->get<jsonxx::Object>();
    if (object.has<jsonxx::String>(kNameInScript) && object.has<jsonxx::Array>(kOptionalList)) {
      channels.push_back(AliasFormEntry(object));
    } else if (object.has<jsonxx::String>(kName)) {
      channels.push_back(PlainFormEntry(object));
    }
  }
  return !channels.empty();
}

bool ReadAliasesFromJson(const wchar_t* pathOrText, std::vector<CChannelInfo>& channels) {
  std::string text;
  if (!ReadFileToString(OrEmpty(pathOrText), text)) return false;
  // A syntax error is not reported: whatever the parser completed before it is used.
  jsonxx::Object document;
  (void)document.parse(text);
  return ReadAliasesFromObject(document, channels);
}

int MatchMDFChannels(CMDFFileOp& mdf, std::vector<CChannelInfo>& channels, std::vector<int>* assignedPerChannel) {
  if (assignedPerChannel != nullptr) assignedPerChannel->assign(channels.size(), 0);
  int assignments = 0;
  int groupNumber = 1;
  const CCGBlockOp* currentGroup = nullptr;
  bool inGroup = false;
  char groupName[128] = "";
  std::string name, unit, comment, message, network;  // reused for every channel

  for (CCNBlockOp* cn = mdf.GetNextChannel(true); cn != nullptr; cn = mdf.GetNextChannel(false)) {
    // Every group the walk meets takes a number, also one that holds nothing
    // but its time channel, so that the numbers follow the file's groups.
    const CCGBlockOp* group = cn->GetChannelGroup();
    if (!inGroup || group != currentGroup) {
      std::snprintf(groupName, sizeof groupName, signaldb::kDefaultMessageNameFormat, groupNumber);
      ++groupNumber;
      currentGroup = group;
      inGroup = true;
    }
    // A channel whose values are no numbers is never stored, so validating
    // against the MDF file agrees with validating against its database.
    if (cn->IsTimeChannel() || !cn->HoldsNumber()) continue;

    (void)cn->GetChannelInfo(name, unit, comment);  // the unit plays no part in matching
    SplitComment(comment, groupName, message, network);

    bool assigned = false;
    for (size_t i = 0; i < channels.size() && !assigned; ++i) {
      CChannelInfo& ch = channels[i];
      for (const CChannelDefinition& alias : ch.aliases) {
        if (!CandidateMatches(alias, name, message, network)) continue;
        ch.name = alias.channelName;
        ch.message = message;
        ch.network = network;
        ++assignments;
        if (assignedPerChannel != nullptr) ++(*assignedPerChannel)[i];
        assigned = true;
        break;
      }
    }
  }
  return assignments;
}

extern "C" {

int ValidateSignalsW(const wchar_t* dataFile, const wchar_t* aliasScript, const wchar_t* outputScript) {
  // Only allocation can throw; nothing has been written then.
  return AtCBoundary(0, [&] {
    const std::wstring dataPath = OrEmpty(dataFile);
    aliasScript = OrEmpty(aliasScript);
    const std::string outputPath = mbstring(OrEmpty(outputScript));
    if (OutputNamesInputFile(outputPath, mbstring(dataPath.c_str()), "the data file") ||
        OutputNamesInputFile(outputPath, mbstring(aliasScript), "the alias script")) {
      return RefuseOutput(outputPath);
    }

    FileInfo file;
    if (!ReadAliasesFromJson(aliasScript, file.channels)) {
      DebugOutput1("Invalid JSON file %s", mbstring(aliasScript).c_str());
      return -3;
    }
    const int scriptChannels = static_cast<int>(file.channels.size());

    int resolved = 0;
    bool readAsMdf = false;
    if (!IsSignalDatabasePath(dataPath)) {
      CMDFFileOp mdf;  // released at the end of this block, whatever it answered
      if (mdf.ReadFile(dataPath.c_str())) {
        readAsMdf = true;
        std::vector<int> assigned;
        resolved = MatchMDFChannels(mdf, file.channels, &assigned);
        if (resolved != scriptChannels || !EachAssignedOnce(assigned)) return 0;
      }
    }
    // A file that is no MDF file may still be a signal database under
    // another name.
    if (!readAsMdf) resolved = file.LoadChannelsFromAliases(dataPath.c_str());

    if (resolved != scriptChannels) {
      DebugOutput1("File does not have enough signals for script %s", outputPath.c_str());
      return 0;
    }
    return WriteOutput(outputPath, OutputDocument(file.channels).json(), scriptChannels);
  });
}

int ValidateSignals(const char* dataFile, const char* aliasScript, const char* outputScript) {
  return AtCBoundary(0, [&] {
    return ValidateSignalsW(widestring(dataFile).c_str(), widestring(aliasScript).c_str(),
                            widestring(outputScript).c_str());
  });
}

}  // extern "C"
