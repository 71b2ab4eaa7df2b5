#pragma once
// C entry points of the conversion side: an MDF file into a signal database
// (all channels, or those of a signal filter), an MDF file's channel list
// or channel statistics as JSON, and a signal database back into an MDF
// file. Each function exists as a wide-character form ending in "W", which
// does the work, and a narrow form of the plain name, which widens its path
// arguments and calls it. Results are 1 for success and 0 for failure; no
// exception leaves these functions. An output appears at its path only when
// complete: on any failure a file already there stays as it was, and an
// output path naming the input itself is refused.

#include <stddef.h> /* wchar_t, for C callers */

#ifndef TLB_EXPORT
#define TLB_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// dbPath null or empty: the MDF path with the extension of its file name
// replaced by ".db" (appended when the name has none).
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

// Exports the signal database at dbPath to an MDF file. mdfPath ending in
// ".mf4" (any case) gives MDF 4.00, any other extension of up to four
// characters MDF 3.30 with that extension; without one the "MDF Extension"
// setting of ./tlbexport.cfg (default ".dat") is added. A rate above 0
// seconds resamples every channel at that period into one data group;
// otherwise each message (or, with GroupMessages=0, each channel) gets its
// own group. The database is never created; 1 when the file was written.
TLB_EXPORT int ExportToMdfW(const wchar_t* dbPath, const wchar_t* mdfPath);
TLB_EXPORT int ExportToMdf(const char* dbPath, const char* mdfPath);
TLB_EXPORT int ExportToMdfForceRateW(const wchar_t* dbPath, const wchar_t* mdfPath, double rateSeconds);
TLB_EXPORT int ExportToMdfForceRate(const char* dbPath, const char* mdfPath, double rateSeconds);

#ifdef __cplusplus
}  // extern "C"
#endif
