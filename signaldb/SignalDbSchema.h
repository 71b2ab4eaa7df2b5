#pragma once
// The signal database file format, written down once.
//
// The builder (which talks to SQLite through the wide-string wrapper), the
// sequential reader (raw sqlite3, narrow SQL) and the test fixtures all take
// table names, column names and CREATE statements from here, so the three can
// never drift apart. Everything is narrow text; a wide-string user widens it.
//
// Layout of one database:
//   Messages            one row per message (an MDF channel group)
//   UnmatchedMessages   always empty
//   Channels            one row per data signal, plus the "Collection Key" row (ID 0)
//   ErrorMessages       always empty
//   ChannelStates       value-to-text entries of "State Encoded" signals;
//                       ChannelId 0 rows are header texts (1 author, 2 project, 3 vehicle)
//   Network_Statistics  one row per distinct non-empty Messages.Network
//   MessageData%04d[_%04d]  the data tables of each message: TIME_VAL, then
//                       Signal<MessageChannel> columns, at most 500 per table,
//                       one row per record in record order
//
// Times are seconds since 2007-01-01 00:00:00 UTC held as DOUBLE. The physical
// value of every stored signal value is Slope * value + Offset.

#include <array>
#include <string>
#include <vector>

namespace signaldb {

// ---- Fixed tables, in creation order --------------------------------------

inline constexpr const char* kMessagesTable = "Messages";
inline constexpr const char* kUnmatchedMessagesTable = "UnmatchedMessages";
inline constexpr const char* kChannelsTable = "Channels";
inline constexpr const char* kErrorMessagesTable = "ErrorMessages";
inline constexpr const char* kChannelStatesTable = "ChannelStates";
inline constexpr const char* kNetworkStatisticsTable = "Network_Statistics";

inline constexpr const char* kCreateMessages =
    "CREATE TABLE Messages (ID INTEGER PRIMARY KEY, Name TEXT, ArbId TEXT, SignalCount INTEGER, "
    "DataTableName TEXT, Network TEXT, MinTime DOUBLE, MaxTime DOUBLE, MinDelta DOUBLE, MaxDelta DOUBLE, "
    "MessageCount INTEGER, Rate DOUBLE, MessageChanges INTEGER, DataBytes INTEGER)";

inline constexpr const char* kCreateUnmatchedMessages =
    "CREATE TABLE UnmatchedMessages (ID INTEGER PRIMARY KEY, Name TEXT, ArbId TEXT, Network TEXT, "
    "MinTime DOUBLE, MaxTime DOUBLE, MinDelta DOUBLE, MaxDelta DOUBLE, MessageCount INTEGER, Rate DOUBLE)";

inline constexpr const char* kCreateChannels =
    "CREATE TABLE Channels (ID INTEGER PRIMARY KEY, MessageId INTEGER, MessageChannel INTEGER, Name TEXT, "
    "SignalType TEXT, MinVal DOUBLE, MaxVal DOUBLE, AvgVal DOUBLE, Median DOUBLE, StdDev DOUBLE, "
    "Network TEXT, Units TEXT, DAQRate TEXT, Decimals INTEGER, NumChanges INTEGER, Formula TEXT, "
    "Slope DOUBLE, Offset DOUBLE, DataType INTEGER, StartByte INTEGER, BitLength INTEGER, "
    "StartBit INTEGER, BigEndian INTEGER, MUXValue INTEGER, Sequence INTEGER, CollectionMask INTEGER)";

inline constexpr const char* kCreateErrorMessages =
    "CREATE TABLE ErrorMessages (TIME_VAL DOUBLE, ArbId TEXT, Description TEXT, ByteData TEXT, Network TEXT)";

inline constexpr const char* kCreateChannelStates =
    "CREATE TABLE ChannelStates (ChannelId INTEGER, StateText TEXT, NumVal DOUBLE)";

inline constexpr const char* kCreateNetworkStatistics =
    "CREATE TABLE Network_Statistics (Network TEXT, TotalMessages INTEGER, MatchedMessages INTEGER, "
    "UnmatchedMessages INTEGER, ErrorMessages INTEGER, LongMessageParts INTEGER, MinTime DOUBLE, "
    "MaxTime DOUBLE, Rate DOUBLE)";

// Set before the first table is made. Whole-table reads (the first jump on a
// table that has no time index, the export, the statistics) cost one read per
// page, so large pages make them several times cheaper than SQLite's 4 KiB
// default; the price is at least one page per table.
inline constexpr const char* kPageSizePragma = "PRAGMA page_size=65536";
// The builder's page cache, in KiB: about what 500 pages of 4 KiB were.
inline constexpr const char* kBuildCachePragma = "PRAGMA cache_size=-2000";

// The six fixed tables' CREATE statements in the order the builder runs them.
inline constexpr std::array<const char*, 6> kCreateFixedTables = {
    kCreateMessages,       kCreateUnmatchedMessages, kCreateChannels,
    kCreateErrorMessages,  kCreateChannelStates,     kCreateNetworkStatistics};

// ---- Fixed texts ------------------------------------------------------------

// Name of the Channels row with ID 0, which only carries the collection mask.
inline constexpr const char* kCollectionKeyName = "Collection Key";

// Channels.SignalType values. "RawValue" columns hold raw values; "State
// Encoded" columns the state code that the conversion makes of the raw value
// (the NumVal of the value's ChannelStates row); "Double" columns hold
// physical values.
inline constexpr const char* kSignalTypeRaw = "RawValue";
inline constexpr const char* kSignalTypeStateEncoded = "State Encoded";
inline constexpr const char* kSignalTypeDouble = "Double";

// Separates message and network in an MDF channel comment ("message |
// network"), and the parts of a channel key.
inline constexpr const char* kCommentSeparator = " | ";

// The message and network an MDF channel comment names, split at its first
// separator (the network may hold further separators, or be empty). False,
// with both left alone, when the comment holds no separator.
bool SplitChannelComment(const std::string& comment, std::string& message, std::string& network);

// Message and network given to a channel group whose comments name neither.
inline constexpr const char* kDefaultMessageNameFormat = "Group%04d";
inline constexpr const char* kDefaultNetwork = "HS CAN";

// Time stamp column of every data table.
inline constexpr const char* kTimeColumn = "TIME_VAL";

// ---- Data tables and the 500-column split -----------------------------------

// A data table holds TIME_VAL and at most this many signal columns.
inline constexpr int kMaxSignalsPerTable = 500;

// Table number (1, 2, ...) of the signal at 1-based position messageChannel of
// its message. REQUIRES: messageChannel >= 1.
[[nodiscard]] int DataTableNumber(int messageChannel);

// Number of data tables a message with signalCount signals has; a message with
// no signals still has its first table (TIME_VAL only).
[[nodiscard]] int DataTableCount(int signalCount);

// "MessageData%04d" for table 1, "MessageData%04d_%04d" for table 2 and on.
[[nodiscard]] std::string DataTableName(int messageId, int tableNumber);

// The data table that holds the signal at position messageChannel. Positions
// below 1 (never written by the builder) are taken as table 1.
[[nodiscard]] std::string DataTableNameForSignal(int messageId, int messageChannel);

// "Signal%d" with the signal's position in its message (numbering runs on
// across the tables of a message).
[[nodiscard]] std::string SignalColumnName(int messageChannel);

// First and last signal position stored in table tableNumber of a message with
// signalCount signals; last < first when the table holds no signal column.
[[nodiscard]] int FirstSignalOfTable(int tableNumber);
[[nodiscard]] int LastSignalOfTable(int tableNumber, int signalCount);

// The declared type of a signal column: INTEGER for raw integers, DOUBLE for
// floating-point and physical values, and none for the raw values of
// unsigned 64-bit channels, which hold INTEGERs up to INT64_MAX and 20-digit
// TEXT above it (see UInt64Text in foundation/CppSQLite3U.h): any declared
// type with INTEGER or NUMERIC affinity would round that text into a REAL.
enum class SignalColumn { kInteger, kDouble, kUnsigned64 };

// CREATE statement of one data table. columns holds every signal column of
// the table in position order; the first signal's position is
// FirstSignalOfTable(tableNumber).
[[nodiscard]] std::string CreateDataTableSql(int messageId, int tableNumber,
                                             const std::vector<SignalColumn>& columns);
// The same with signalIsDouble telling DOUBLE (true) from INTEGER columns.
[[nodiscard]] std::string CreateDataTableSql(int messageId, int tableNumber,
                                             const std::vector<bool>& signalIsDouble);

// "INSERT INTO <table> VALUES (?, ?, ...)" with one parameter for TIME_VAL and
// one per signal column of the table.
[[nodiscard]] std::string InsertDataRowSql(int messageId, int tableNumber, int signalColumns);

// The TIME_VAL index that a forced-rate export adds to a message's first table.
[[nodiscard]] std::string CreateTimeIndexSql(int messageId);

}  // namespace signaldb
