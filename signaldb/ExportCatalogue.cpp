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
// reads are plain tables, and the file holds all its pages. The schema read
// for it stays in the context for the data tables (CheckSelection).
void CheckDatabase(CppSQLite3DB& db, CTrelBin& context) {
  signaldb::DistrustSchema(db.handle());
  context.schema = std::make_unique<signaldb::SchemaCatalogue>();
  Require(context.schema->Read(db.handle()));
  for (const char* table : {signaldb::kMessagesTable, signaldb::kChannelsTable, signaldb::kChannelStatesTable}) {
    Require(context.schema->CheckPlainTable(table, ""));
  }
  // The page count and the file size of one state of the file.
  const signaldb::ReadPicture picture(db);
  Require(signaldb::CheckFileIsWhole(db.handle(), ""));
}

// The ID of the current Messages row. Read wide, so that an ID beyond 32
// bits cannot alias another one: two messages under one key would leave a
// cursor on a freed message.
int MessageIdOf(const CppSQLite3Query& q, int column) {
  long long id = 0;
  std::string held;
  if (signaldb::ReadIdentifier(q.statement(), column, signaldb::kMaxIdentifier, id, held)) return static_cast<int>(id);
  long long wide = 0;
  std::string unused;
  if (signaldb::ReadIdentifier(q.statement(), column, signaldb::kMaxChannelId, wide, unused)) {
    throw std::runtime_error("message ID " + held + " in Messages is beyond 32 bits");
  }
  throw std::runtime_error("message ID " + held + " in Messages, not a whole number from 1 to " +
                           std::to_string(signaldb::kMaxIdentifier));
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
  const int id = MessageIdOf(q, 0);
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

// The messages, keyed as the context keys them.
std::map<int, LoadedMessage> LoadMessages(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors) {
  std::map<int, LoadedMessage> loaded;
  CppSQLite3Query q =
      db.execQuery(L"SELECT ID, ArbId, Name, Network, SignalCount, MinTime, MaxTime, MessageCount FROM Messages");
  for (bool firstMessage = true; !q.eof(); q.nextRow(), firstMessage = false) {
    const LoadedMessage message = LoadMessage(q, firstMessage, context, cursors);
    loaded[message.cursor->GetArb()->MessageId()] = message;
  }
  return loaded;
}

// "ORDER BY" the given tables' rows as scans give them, or nothing.
std::wstring RowOrder(CppSQLite3DB& db, std::initializer_list<const char*> tables) {
  std::string order;
  for (const char* table : tables) {
    const std::string term = signaldb::RowOrderTerm(db.handle(), table);
    if (!term.empty()) order += (order.empty() ? " ORDER BY " : ", ") + term;
  }
  return WideFromUtf8(order);
}

// Every Channels row with the ID of the Messages row it joins, as the
// readers join them, in the order of Channels' rows: a message's rows in
// the order a query of its rows alone gives them.
constexpr const wchar_t* kChannelRows =
    L"SELECT Messages.ID, Channels.ID, Channels.MessageChannel, Channels.Name, Channels.Units, Channels.DAQRate, "
    L"Channels.Decimals, Channels.SignalType, Channels.MinVal, Channels.MaxVal, Channels.Formula, Channels.Slope, "
    L"Channels.Offset, Channels.DataType, Channels.StartByte, Channels.BitLength, Channels.StartBit, "
    L"Channels.BigEndian, Channels.MUXValue, Channels.Sequence, Channels.CollectionMask "
    L"FROM Channels INNER JOIN Messages ON Channels.MessageId = Messages.ID";

// Channel s, the place-th of its message, from the current row of a
// kChannelRows query. An identifier the export cannot read leaves its
// refusal in the entry, said only if the channel is exported.
void LoadChannel(const CppSQLite3Query& q, int place, CArbitration::SignalList& s) {
  std::wstring text;
  if (q.getStringField(3, text)) s.Name = text;
  std::string held;
  auto refuse = [&](const char* column, long long max) {
    if (s.refusal.empty()) s.refusal = signaldb::BadIdentifierLine("", Utf8FromWide(s.Name), column, held, max);
  };
  // The ID finds the channel's states; MessageChannel names its column,
  // and where a tool left it empty the channel's place among its
  // message's rows does, as it fills the entries.
  long long id = 0;
  if (!signaldb::ReadIdentifier(q.statement(), 1, signaldb::kMaxChannelId, id, held)) {
    refuse("Channels.ID", signaldb::kMaxChannelId);
  }
  s.ID = id;
  long long messageChannel = place;
  if (!q.fieldIsNull(2) &&
      !signaldb::ReadIdentifier(q.statement(), 2, signaldb::kMaxIdentifier, messageChannel, held)) {
    refuse("Channels.MessageChannel", signaldb::kMaxIdentifier);
  }
  s.MessageChannel = static_cast<int32_t>(messageChannel);
  if (q.getStringField(4, text)) s.Units = text;
  if (q.getStringField(5, text)) s.DAQRate = text;
  s.Decimals = q.getIntField(6);
  // A NULL SignalType reads as physical values, like any unknown text.
  std::wstring type;
  if (!q.getStringField(7, type)) type.clear();
  if (type == L"State Encoded") {
    s.kind = CArbitration::kStateEncoded;
  } else if (type == L"Text") {
    s.kind = CArbitration::kText;
  } else if (type == L"RawValue") {
    s.kind = CArbitration::kRawValue;
  } else {
    s.kind = CArbitration::kPhysical;
  }
  s.SetMinValue(q.getFloatField(8));
  s.SetMaxValue(q.getFloatField(9));
  if (q.getStringField(10, text)) s.Formula = text;
  s.Slope = q.getFloatField(11);
  s.Offset = q.getFloatField(12);
  s.DataType = static_cast<uint16_t>(q.getIntField(13));
  s.StartByte = static_cast<uint16_t>(q.getIntField(14));
  s.BitLength = static_cast<uint16_t>(q.getIntField(15));
  s.StartBit = static_cast<uint8_t>(q.getIntField(16));
  s.BigEndian = static_cast<uint8_t>(q.getIntField(17));
  s.MUXValue = q.getIntField(18);
  s.Sequence = q.getIntField(19);
  s.CollectionMask = q.getIntField(20);
}

// One entry per Channels row of each message, at most SignalCount of them:
// the count alone sizes nothing, and a signal without a row (no name, no
// type) is left out rather than exported nameless. One pass over the
// rows, whatever the number of messages.
void LoadChannels(CppSQLite3DB& db, const std::map<int, LoadedMessage>& loaded) {
  CppSQLite3Query q = db.execQuery((kChannelRows + RowOrder(db, {signaldb::kChannelsTable, signaldb::kMessagesTable})).c_str());
  for (; !q.eof(); q.nextRow()) {
    const auto found = loaded.find(MessageIdOf(q, 0));
    if (found == loaded.end()) continue;
    auto& signals = found->second.cursor->GetArb()->Signals();
    const int place = static_cast<int>(signals.size());
    if (place > found->second.signalCount) continue;
    LoadChannel(q, place, signals.emplace_back());
  }
  // Each entry carries its value cache: no more of them than there are.
  for (const auto& [id, message] : loaded) message.cursor->GetArb()->Signals().shrink_to_fit();
}

// The ChannelStates of every channel with texts, in one pass: a row whose
// ChannelId holds the channel's ID (as a whole number, as the channels'
// own IDs are read) belongs to it, a later row replacing an earlier one of
// the same value.
void LoadStates(CppSQLite3DB& db, const std::map<int, LoadedMessage>& loaded) {
  std::multimap<long long, CArbitration::SignalList*> withTexts;
  for (const auto& [id, message] : loaded) {
    auto& signals = message.cursor->GetArb()->Signals();
    for (size_t i = 1; i < signals.size(); ++i) {
      if (signals[i].HasText() && signals[i].ID > 0) withTexts.emplace(signals[i].ID, &signals[i]);
    }
  }
  if (withTexts.empty()) return;
  CppSQLite3Query q = db.execQuery(
      (L"SELECT ChannelId, StateText, NumVal FROM ChannelStates" + RowOrder(db, {signaldb::kChannelStatesTable})).c_str());
  for (; !q.eof(); q.nextRow()) {
    long long channelId = 0;
    std::string held;
    if (!signaldb::ReadIdentifier(q.statement(), 0, signaldb::kMaxChannelId, channelId, held)) continue;
    const auto [first, last] = withTexts.equal_range(channelId);
    if (first == last) continue;
    std::wstring stateText;
    if (!q.getStringField(1, stateText)) stateText.clear();
    const double value = q.getFloatField(2);
    for (auto it = first; it != last; ++it) it->second->states[value] = stateText;
  }
}

// Rows of ID 0 (the "Collection Key" row, the header texts) as the other
// identifiers are read: an ID held as text or real matches 0 only once read
// as a number, which SQL's "= 0" does not do in a column without affinity.
bool IsZero(CppSQLite3Query& q, int column) {
  long long whole = 1;
  return signaldb::WholeNumberOf(q.statement(), column, whole) && whole == 0;
}

// The mask of the "Collection Key" row (ID 0); -1 without one.
void LoadCollectionMask(CppSQLite3DB& db, CTrelBin& context) {
  CppSQLite3Query q =
      db.execQuery((std::wstring(L"SELECT ID, CollectionMask FROM Channels WHERE ID = 0 OR typeof(ID) <> 'integer'") +
                    RowOrder(db, {signaldb::kChannelsTable}))
                       .c_str());
  while (!q.eof() && !IsZero(q, 0)) q.nextRow();
  context.collectionMask = q.eof() ? -1 : q.getIntField(1);
}

// The header texts: ChannelStates of channel 0, values 1 to 3.
void LoadHeaderTexts(CppSQLite3DB& db, CTrelBin& context) {
  CppSQLite3Query q = db.execQuery(
      (std::wstring(L"SELECT ChannelId, StateText, NumVal FROM ChannelStates "
                    L"WHERE ChannelId = 0 OR typeof(ChannelId) <> 'integer'") +
       RowOrder(db, {signaldb::kChannelStatesTable}))
          .c_str());
  for (; !q.eof(); q.nextRow()) {
    if (!IsZero(q, 0)) continue;
    std::wstring value;
    if (!q.getStringField(1, value)) value.clear();
    const double key = q.getFloatField(2);
    if (key == 1.0) context.author = Utf8FromWide(value);
    if (key == 2.0) context.project = Utf8FromWide(value);
    if (key == 3.0) context.vehicle = Utf8FromWide(value);
  }
}

}  // namespace

bool LoadChannelsFromDatabase(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors) {
  CheckDatabase(db, context);
  const std::map<int, LoadedMessage> loaded = LoadMessages(db, context, cursors);
  LoadChannels(db, loaded);
  LoadStates(db, loaded);
  LoadCollectionMask(db, context);
  LoadHeaderTexts(db, context);
  return !cursors.empty();
}

void CheckSelection(CTrelBin& context, const std::vector<CDbChannel>& channels,
                    const std::vector<CArbDbInfo*>& selected) {
  for (const CDbChannel& ch : channels) {
    if (!ch.Signal().refusal.empty()) throw std::runtime_error(ch.Signal().refusal);
  }
  // Each selected message's first table, and the one each selected
  // channel's MessageChannel maps to, with that channel's column.
  std::map<std::string, std::vector<signaldb::ColumnUse>> uses;
  for (const CArbDbInfo* cursor : selected) uses[signaldb::DataTableName(cursor->GetArb()->MessageId(), 1)];
  for (const CDbChannel& ch : channels) {
    const CArbitration::SignalList& s = ch.Signal();
    uses[signaldb::DataTableNameForSignal(ch.GetDbId(), s.MessageChannel)].push_back(
        {Utf8FromWide(s.Name), s.MessageChannel});
  }
  struct Release {
    signaldb::SchemaCatalogue& schema;
    ~Release() { schema.Release(); }
  } release{*context.schema};
  for (const auto& [table, columns] : uses) Require(context.schema->CheckDataTable(table, columns, ""));
}
