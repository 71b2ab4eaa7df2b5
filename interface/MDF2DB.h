#pragma once
// C entry points of the conversion side: an MDF file into a signal database
// (all channels, or those of a signal filter), and an MDF file's channel list
// or channel statistics as JSON. Each function exists as a wide-character
// form ending in "W", which does the work, and a narrow form of the plain
// name, which widens its path arguments and calls it. Results are 1 for
// success and 0 for failure; no exception leaves these functions.

#include <stddef.h> /* wchar_t, for C callers */

#ifndef TLB_EXPORT
#define TLB_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// dbPath null or empty: the MDF path with its extension replaced by ".db".
TLB_EXPORT int CreateDatabaseW(const wchar_t* mdfPath, const wchar_t* dbPath);
TLB_EXPORT int CreateDatabase(const char* mdfPath, const char* dbPath);

// signalFilter: a JSON file path or the JSON text itself. Note the order:
// the filter comes between the two paths.
TLB_EXPORT int CreateDatabaseForSignalsW(const wchar_t* mdfPath, const wchar_t* signalFilter,
                                         const wchar_t* dbPath);
TLB_EXPORT int CreateDatabaseForSignals(const char* mdfPath, const char* signalFilter, const char* dbPath);

TLB_EXPORT int GetChannelsW(const wchar_t* mdfPath, const wchar_t* jsonPath);
TLB_EXPORT int GetChannels(const char* mdfPath, const char* jsonPath);

TLB_EXPORT int GetChannelStatisticsW(const wchar_t* mdfPath, const wchar_t* jsonPath);
TLB_EXPORT int GetChannelStatistics(const char* mdfPath, const char* jsonPath);

#ifdef __cplusplus
}  // extern "C"
#endif
