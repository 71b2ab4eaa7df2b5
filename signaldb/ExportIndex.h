#pragma once
// The export's only write to the database: the TIME_VAL index that keeps a
// forced-rate export's time lookups cheap.
//
// The index only speeds lookups up, so it is made only where the database
// lets it be made at once; the export gives the same bytes without it. Run
// it outside any read transaction the export holds, and before the export
// reads the data: the index must not join a picture's fate, and a refused
// export leaves the database as it was.
#include <cstdint>
#include <map>

#include "foundation/CppSQLite3U.h"
#include "signaldb/Arbitration.h"
#include "signaldb/ExportUtil.h"

// One TIME_VAL index on the first data table of every message, where the
// database lets it be made at once: a database that is busy, write-protected
// or full, or whose schema other connections keep changing, is left without
// (false, nothing thrown). Other SQLite errors are thrown. The connection's
// busy wait is lifted meanwhile and given back.
bool CreateIndices(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages, ExportProgressFn progress);
