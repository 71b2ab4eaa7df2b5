#pragma once
// Alias scripts and signal validation.
//
// An alias script names each signal an analysis wants by its own name in
// script and lists candidate channel definitions for it (exact channel name,
// glob patterns for message and network), tried in order. Validation checks
// such a script against one data file (an MDF file or a signal database),
// picks for every script channel a candidate the file really holds, and
// writes the choice as a channel script that OpenDataFile accepts.
//
// Every channel script is also an alias script: an element without the alias
// keys is read as one candidate made of its own name and patterns.

#include "interface/ZELDataFileInterface.h"

#ifdef __cplusplus
#include <string>
#include <vector>

class CMDFFileOp;
namespace jsonxx {
class Object;
}

// Appends one CChannelInfo per usable element of the document's "Channels"
// array (the vector is not cleared first). False, with the vector untouched,
// when the document has no members or no "Channels" array; otherwise whether
// the vector holds at least one channel afterwards.
[[nodiscard]] bool ReadAliasesFromObject(const jsonxx::Object& document, std::vector<CChannelInfo>& channels);

// pathOrText is a file path or the JSON text itself. False when neither can
// be read; a syntax error is not reported, whatever the parser completed
// before it is used.
[[nodiscard]] bool ReadAliasesFromJson(const wchar_t* pathOrText, std::vector<CChannelInfo>& channels);

// Assigns the channels of an MDF file (already read) to script channels and
// answers the number of assignments. Each MDF channel but the time channels
// goes to the first script channel in script order that has a matching
// candidate; a script channel that several MDF channels match is assigned
// (and counted) once per channel, the last in walk order deciding its name,
// message and network. assignedPerChannel, when given, receives how often
// each script channel was assigned.
//
// An MDF channel's message and network come from its comment ("message |
// network"); a comment without " | " gives "Group%04d" (the channel group's
// number in walk order, from 1, time-only groups included) and no network.
// Restarts the reader's channel walk.
int MatchMDFChannels(CMDFFileOp& mdf, std::vector<CChannelInfo>& channels,
                     std::vector<int>* assignedPerChannel = nullptr);

extern "C" {
#endif  // __cplusplus

// Validates the alias script (a path or the JSON text) against the data file
// and writes the resolved channel script to outputScript. A path ending in
// ".db" (any case), or of three characters or fewer, is a signal database;
// anything else is read as MDF first, and as a signal database when that
// fails.
//
// Answers the number of script channels once the output is written; 0 when
// the data file does not hold every script channel exactly once; -3 when the
// alias script cannot be read or names no channel, or the output cannot be
// written, which includes an output naming the data file or the alias script
// file (nothing is written then). The output appears complete or not at all.
TLB_EXPORT int ValidateSignalsW(const wchar_t* dataFile, const wchar_t* aliasScript, const wchar_t* outputScript);
TLB_EXPORT int ValidateSignals(const char* dataFile, const char* aliasScript, const char* outputScript);

#ifdef __cplusplus
}  // extern "C"
#endif
