#include "signaldb/ExportCatalogue.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/LibUtils.h"
#include "signaldb/ReadPicture.h"
#include "signaldb/SchemaCheck.h"
#include "signaldb/SignalDbSchema.h"

using dbexport::kNoValue;
using dbexport::Sql;

CTrelBin::~CTrelBin() {
  for (auto& entry : messages) delete entry.second;
}

CArbDbInfo::CArbDbInfo(int32_t messageId, CppSQLite3DB* /*db*/, CArbitration* arb, int /*signalCount*/)
    : m_arb(arb), m_next(kNoValue), m_nearest(kNoValue) {
  arb->SetMessageId(messageId);
}

void CArbDbInfo::ResetTimestamps() {
  m_next = kNoValue;
  m_nearest = kNoValue;
}

bool CDbChannel::CompareSequence(const CDbChannel& other) const {
  if (m_arb == nullptr) return true;
  if (other.m_arb == nullptr) return false;
  return Signal().Sequence < other.Signal().Sequence;
}

bool SortChannels(const CDbChannel& a, const CDbChannel& b) { return a.CompareSequence(b); }

bool SortMessages(const CArbDbInfo* a, const CArbDbInfo* b) {
  return a->GetArb()->GetFirstSequence() < b->GetArb()->GetFirstSequence();
}

// ---- Loading ---------------------------------------------------------------------

namespace {

// A check that did not pass ends the export: SQLite's failure as the
// wrapper throws it, a fault of the database with the line naming it.
void Require(const signaldb::SchemaVerdict& verdict) {
  if (verdict.Passed()) return;
  if (verdict.kind == signaldb::SchemaVerdict::kUnreadable) {
    throw CppSQLite3Exception(verdict.code, WideFromUtf8(verdict.text).c_str());
  }
  throw std::runtime_error(verdict.text);
}

// The database before anything is read from it: the tables the loading
// reads are plain tables, and the file holds all its pages.
void CheckDatabase(CppSQLite3DB& db) {
  signaldb::DistrustSchema(db.handle());
  for (const char* table : {signaldb::kMessagesTable, signaldb::kChannelsTable, signaldb::kChannelStatesTable}) {
    Require(signaldb::CheckPlainTable(db.handle(), table, ""));
  }
  // The page count and the file size of one state of the file.
  const signaldb::ReadPicture picture(db);
  Require(signaldb::CheckFileIsWhole(db.handle(), ""));
}

// A message's data tables before any is read: its first table, and the one
// each channel's MessageChannel maps to, with that channel's column.
void CheckDataTablesOf(CppSQLite3DB& db, const CArbitration& arb) {
  std::map<int, std::vector<signaldb::ColumnUse>> uses{{1, {}}};
  const auto& signals = arb.Signals();
  for (size_t i = 1; i < signals.size(); ++i) {
    const CArbitration::SignalList& s = signals[i];
    uses[signaldb::DataTableNumber(s.MessageChannel)].push_back({Utf8FromWide(s.Name), s.MessageChannel});
  }
  for (const auto& [table, columns] : uses) {
    Require(signaldb::CheckDataTable(db.handle(), signaldb::DataTableName(arb.MessageId(), table), columns, ""));
  }
}

// An identifier of the current row: an INTEGER from 1 to INT32_MAX, or the
// export ends with line(held) (signaldb::ReadIdentifier).
template <typename Line>
int IdentifierOf(const CppSQLite3Query& q, int column, Line line) {
  int id = 0;
  std::string held;
  if (!signaldb::ReadIdentifier(q.statement(), column, id, held)) throw std::runtime_error(line(held));
  return id;
}

// The ID of the current Messages row. Read wide, so that an ID beyond 32
// bits cannot alias another one: two messages under one key would leave a
// cursor on a freed message.
int MessageIdOf(const CppSQLite3Query& q) {
  return IdentifierOf(q, 0, [&q](const std::string& held) {
    const long long wide = q.getInt64Field(0);
    if (q.fieldDataType(0) == SQLITE_INTEGER && (wide < INT32_MIN || wide > INT32_MAX)) {
      return "message ID " + held + " in Messages is beyond 32 bits";
    }
    return "message ID " + held + " in Messages, not a whole number from 1 to " +
           std::to_string(signaldb::kMaxIdentifier);
  });
}

// A cursor made from a Messages row, with the row's SignalCount.
struct LoadedMessage {
  CArbDbInfo* cursor;  // borrowed from the caller's vector
  int signalCount;
};

// The message of the current Messages row ("SELECT ID, ArbId, Name, Network,
// SignalCount, MinTime, MaxTime, MessageCount"), entered into the context
// and given a cursor, which is appended to cursors.
LoadedMessage LoadMessage(const CppSQLite3Query& q, bool firstMessage, CTrelBin& context,
                          std::vector<CArbDbInfo*>& cursors) {
  std::wstring text;
  auto arb = std::make_unique<CArbitration>();
  const int id = MessageIdOf(q);
  if (context.messages.count(static_cast<intptr_t>(id)) != 0) {
    throw std::runtime_error("message ID " + std::to_string(id) + " appears twice in Messages");
  }
  if (q.getStringField(1, text)) arb->ArbId = text;
  CArbitration::SignalList message;
  message.kind = CArbitration::kMessage;
  message.ID = 0;
  if (q.getStringField(2, text)) message.Name = text;
  arb->Signals().push_back(std::move(message));
  if (q.getStringField(3, text)) arb->Network = text;
  // Read wide: a count beyond 32 bits cut to them would drop channels.
  const int signalCount = static_cast<int>(std::clamp<long long>(q.getInt64Field(4), 0, INT32_MAX));
  const double minTime = q.getFloatField(5);
  const double maxTime = q.getFloatField(6);
  arb->SetTimeStamps(minTime, maxTime);
  arb->MessageCount = static_cast<uint64_t>(q.getInt64Field(7));
  if (firstMessage) {
    context.startTime = minTime;
    context.endTime = maxTime;
  } else {
    context.startTime = std::min(context.startTime, minTime);
    context.endTime = std::max(context.endTime, maxTime);
  }
  CArbitration* raw = arb.get();
  // Entry 0 and the signals; a SignalCount of INT32_MAX must not overflow.
  const int entries = static_cast<int>(std::min<long long>(std::max(signalCount, 0) + 1LL, INT32_MAX));
  auto cursor = std::make_unique<CArbDbInfo>(id, nullptr, raw, entries);
  context.messages[static_cast<intptr_t>(id)] = arb.release();
  cursors.push_back(cursor.get());
  return {cursor.release(), signalCount};
}

std::vector<LoadedMessage> LoadMessages(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors) {
  std::vector<LoadedMessage> loaded;
  CppSQLite3Query q =
      db.execQuery(L"SELECT ID, ArbId, Name, Network, SignalCount, MinTime, MaxTime, MessageCount FROM Messages");
  for (bool firstMessage = true; !q.eof(); q.nextRow(), firstMessage = false) {
    loaded.push_back(LoadMessage(q, firstMessage, context, cursors));
  }
  return loaded;
}

// The Channels rows of each message, so that its entries take no more
// memory than they need (each carries its value cache).
std::map<long long, long long> ChannelRowsPerMessage(CppSQLite3DB& db) {
  std::map<long long, long long> rowsOf;
  CppSQLite3Query q = db.execQuery(L"SELECT MessageId, COUNT(*) FROM Channels GROUP BY MessageId");
  for (; !q.eof(); q.nextRow()) rowsOf[q.getInt64Field(0)] = q.getInt64Field(1);
  return rowsOf;
}

// The ChannelStates of channel s, a later row replacing an earlier one of
// the same value.
void LoadStates(CppSQLite3DB& db, CArbitration::SignalList& s) {
  CppSQLite3Query states = db.execQuery(Sql(L"SELECT StateText, NumVal FROM ChannelStates WHERE ChannelId = %d", s.ID));
  for (; !states.eof(); states.nextRow()) {
    std::wstring stateText;
    if (!states.getStringField(0, stateText)) stateText.clear();
    s.states[states.getFloatField(1)] = stateText;
  }
}

constexpr const wchar_t* kChannelColumns =
    L"SELECT ID, MessageChannel, Name, Units, DAQRate, Decimals, SignalType, MinVal, MaxVal, Formula, Slope, "
    L"Offset, DataType, StartByte, BitLength, StartBit, BigEndian, MUXValue, Sequence, CollectionMask FROM "
    L"Channels WHERE MessageId = %d";

// Channel s from the current row of a kChannelColumns query.
void LoadChannel(CppSQLite3DB& db, const CppSQLite3Query& q, CArbitration::SignalList& s) {
  std::wstring text;
  if (q.getStringField(2, text)) s.Name = text;
  // The ID keys the channel's states, MessageChannel its column.
  const auto badIdentifier = [&s](const char* column) {
    return [&s, column](const std::string& held) {
      return signaldb::BadIdentifierLine("", Utf8FromWide(s.Name), column, held);
    };
  };
  s.ID = IdentifierOf(q, 0, badIdentifier("Channels.ID"));
  s.MessageChannel = IdentifierOf(q, 1, badIdentifier("Channels.MessageChannel"));
  if (q.getStringField(3, text)) s.Units = text;
  if (q.getStringField(4, text)) s.DAQRate = text;
  s.Decimals = q.getIntField(5);
  // A NULL SignalType reads as physical values, like any unknown text.
  std::wstring type;
  if (!q.getStringField(6, type)) type.clear();
  if (type == L"State Encoded" || type == L"Text") {
    s.kind = type == L"Text" ? CArbitration::kText : CArbitration::kStateEncoded;
    LoadStates(db, s);
  } else if (type == L"RawValue") {
    s.kind = CArbitration::kRawValue;
  } else {
    s.kind = CArbitration::kPhysical;
  }
  s.SetMinValue(q.getFloatField(7));
  s.SetMaxValue(q.getFloatField(8));
  if (q.getStringField(9, text)) s.Formula = text;
  s.Slope = q.getFloatField(10);
  s.Offset = q.getFloatField(11);
  s.DataType = static_cast<uint16_t>(q.getIntField(12));
  s.StartByte = static_cast<uint16_t>(q.getIntField(13));
  s.BitLength = static_cast<uint16_t>(q.getIntField(14));
  s.StartBit = static_cast<uint8_t>(q.getIntField(15));
  s.BigEndian = static_cast<uint8_t>(q.getIntField(16));
  s.MUXValue = q.getIntField(17);
  s.Sequence = q.getIntField(18);
  s.CollectionMask = q.getIntField(19);
}

// One entry per Channels row of the message, at most SignalCount of them:
// the count alone sizes nothing, and a signal without a row (no name, no
// type) is left out rather than exported nameless.
void LoadChannelsOf(CppSQLite3DB& db, const LoadedMessage& message, long long channelRows) {
  CArbitration& arb = *message.cursor->GetArb();
  const int signalCount = message.signalCount;
  auto& signals = arb.Signals();
  signals.reserve(1 + static_cast<size_t>(std::clamp<long long>(channelRows, 0, std::max(signalCount, 0))));
  CppSQLite3Query q = db.execQuery(Sql(kChannelColumns, arb.MessageId()));
  for (int r = 1; !q.eof() && r <= signalCount; ++r, q.nextRow()) LoadChannel(db, q, signals.emplace_back());
  CheckDataTablesOf(db, arb);
}

// The mask of the "Collection Key" row (ID 0); -1 without one.
void LoadCollectionMask(CppSQLite3DB& db, CTrelBin& context) {
  CppSQLite3Query q = db.execQuery(L"SELECT CollectionMask FROM Channels WHERE ID = 0");
  context.collectionMask = q.eof() ? -1 : q.getIntField(0);
}

// The header texts: ChannelStates of channel 0, values 1 to 3.
void LoadHeaderTexts(CppSQLite3DB& db, CTrelBin& context) {
  CppSQLite3Query q = db.execQuery(L"SELECT StateText, NumVal FROM ChannelStates WHERE ChannelId = 0");
  for (; !q.eof(); q.nextRow()) {
    std::wstring value;
    if (!q.getStringField(0, value)) value.clear();
    const double key = q.getFloatField(1);
    if (key == 1.0) context.author = Utf8FromWide(value);
    if (key == 2.0) context.project = Utf8FromWide(value);
    if (key == 3.0) context.vehicle = Utf8FromWide(value);
  }
}

}  // namespace

bool LoadChannelsFromDatabase(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors) {
  CheckDatabase(db);
  const std::vector<LoadedMessage> loaded = LoadMessages(db, context, cursors);
  std::map<long long, long long> rowsOf = ChannelRowsPerMessage(db);
  for (const LoadedMessage& message : loaded) LoadChannelsOf(db, message, rowsOf[message.cursor->GetArb()->MessageId()]);
  LoadCollectionMask(db, context);
  LoadHeaderTexts(db, context);
  return !cursors.empty();
}
