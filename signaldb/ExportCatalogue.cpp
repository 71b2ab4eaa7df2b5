#include "signaldb/ExportCatalogue.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "foundation/LibUtils.h"
#include "signaldb/SignalDbSchema.h"

bool Exp_ShowProgress = false;

namespace dbexport {

namespace {

// Every SQL text of the export is formatted here. One per thread: exports of
// different databases may run at once, and each SQL text is used before the
// next one is formatted on the same thread.
thread_local wchar_t szBuf[1024];

// The SELECTs of arb's signals that mask selects, with their size codes and,
// when columns is given, where each is read.
int BuildSelects(const CArbitration& arb, int32_t mask, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                 std::vector<Column>* columns) {
  sizes.clear();
  selects.clear();
  const auto& signals = arb.Signals();
  int count = 0;
  int table = 0;
  int column = 0;
  for (size_t i = 1; i < signals.size(); ++i) {
    const CArbitration::SignalList& s = signals[i];
    if (!s.IsInCollection(mask)) continue;
    ++count;
    const int code = SizeCodeOf(s);
    sizes.push_back(code);
    const int t = 1 + static_cast<int>((i - 1) / 500);
    if (t != table) {
      if (table != 0) selects.back() += table == 1 ? std::wstring(Sql(L" FROM MessageData%04d", arb.MessageId()))
                                                   : Sql(L" FROM MessageData%04d_%04d", arb.MessageId(), table);
      selects.emplace_back(L"SELECT TIME_VAL");
      table = t;
      column = 0;
    }
    selects.back() += Sql(L", Signal%d", static_cast<int>(i));
    ++column;
    if (columns != nullptr) {
      columns->push_back(
          {&s, static_cast<int>(i), static_cast<int>(selects.size()) - 1, column, code, WritesScaled(s), 0});
    }
  }
  if (table != 0) {
    selects.back() += table == 1 ? std::wstring(Sql(L" FROM MessageData%04d", arb.MessageId()))
                                 : Sql(L" FROM MessageData%04d_%04d", arb.MessageId(), table);
  }
  return count;
}

}  // namespace

const wchar_t* Sql(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::vswprintf(szBuf, sizeof szBuf / sizeof szBuf[0], format, args);
  va_end(args);
  return szBuf;
}

void ShowProgress(const char* text) {
  if (Exp_ShowProgress) DebugOutput(text);
}

void FailData(const char* what) { throw ExportFailure(what); }

bool WritesScaled(const CArbitration::SignalList& s) {
  return !s.IsPhysical() && (s.IsStateEncodedHybrid() || s.IsMultiplexed());
}

WrittenForm FormOf(const CArbitration::SignalList& s) {
  // Physical values and scaled states are written as plain doubles.
  if (s.IsPhysical() || WritesScaled(s)) return {64, 4, 1.0, 0.0};
  if (s.GetIntSize() != 0) return {s.GetIntSize(), s.DataType, s.Slope, s.Offset};
  if (s.DataType == 3) return {32, 3, s.Slope, s.Offset};
  return {64, 4, s.Slope, s.Offset};
}

int SizeCodeOf(const CArbitration::SignalList& s) {
  if (s.IsPhysical() || WritesScaled(s) || s.DataType == 4) return -64;
  if (s.DataType == 3) return -32;
  return s.GetIntSize();
}

std::string MessageComment(const CArbitration& arb) {
  std::string comment = Utf8FromWide(arb.Signals()[0].Name);
  if (!arb.Network.empty()) comment += " | " + Utf8FromWide(arb.Network);
  return comment;
}

MdfChannelInfo Describe(const CArbitration::SignalList& s, const std::string& comment, bool stateTexts,
                        uint32_t startByte) {
  MdfChannelInfo info;
  info.name = Utf8FromWide(s.Name);
  info.unit = Utf8FromWide(s.Units);
  info.comment = comment;
  if (stateTexts && s.HasText()) {
    const bool scaled = WritesScaled(s);
    for (const auto& [value, text] : s.states) info.valueTexts[scaled ? s.GetScaledValue(value) : value] = Utf8FromWide(text);
  }
  info.decimals = static_cast<uint8_t>(s.Decimals & 0xFF);
  info.minimum = s.GetMinValue();
  info.maximum = s.GetMaxValue();
  info.channelType = 0;
  info.startByte = startByte;
  const WrittenForm form = FormOf(s);
  info.bitCount = static_cast<uint16_t>(form.bits);
  info.dataType = static_cast<uint16_t>(form.dataType);
  info.factor = form.factor;
  info.offset = form.offset;
  return info;
}

MdfChannelInfo TimeChannel(const std::string& comment) {
  MdfChannelInfo info;
  info.SetTimeField(64);
  info.comment = comment;
  return info;
}

RowNumber RowNumberOf(CppSQLite3DB& db, const std::wstring& table) {
  const std::string name = signaldb::RowNumberName(db.handle(), Utf8FromWide(table));
  if (name.empty()) return {L" NOT INDEXED", L"", L"row_number() OVER ()"};
  const std::wstring wide = WideFromUtf8(name);
  return {L"", L" ORDER BY " + wide, wide};
}

std::wstring InRowOrder(CppSQLite3DB& db, const std::wstring& select, const wchar_t* condition) {
  const RowNumber row = RowNumberOf(db, select.substr(select.rfind(L" FROM ") + 6));
  return select + row.afterTable + condition + row.order;
}

MessageRead ReadOf(CArbitration& arb, int32_t mask) {
  MessageRead read;
  read.arb = &arb;
  std::vector<int> sizes;
  BuildSelects(arb, mask, sizes, read.selects, &read.columns);
  return read;
}

RowStream::RowStream(CppSQLite3DB& db, const MessageRead& read) {
  m_queries.reserve(read.selects.size());
  // In row order, whatever index SQLite could read the columns from.
  for (const std::wstring& sql : read.selects) m_queries.push_back(db.execQuery(InRowOrder(db, sql, L"").c_str()));
  for (const Column& c : read.columns) {
    if (c.column >= m_queries[static_cast<size_t>(c.select)].numFields()) FailData("a SELECT lacks a column");
  }
}

void SelectChannels(std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::vector<CDbChannel>& channels,
                    std::vector<CArbDbInfo*>& selected) {
  uint64_t allEntries = 0;
  auto select = [&](bool all) {
    for (CArbDbInfo* cursor : cursors) {
      CArbitration& arb = *cursor->GetArb();
      auto& signals = arb.Signals();
      bool any = false;
      for (size_t i = 1; i < signals.size(); ++i) {
        if (!all) ++allEntries;
        CArbitration::SignalList& s = signals[i];
        if (all) {
          if (s.Sequence == 0) s.Sequence = 1;
          // Stored physical values stay physical; anything else is read by
          // whether it has states.
          if (s.kind != CArbitration::kPhysical) s.kind = s.states.empty() ? CArbitration::kPlain : CArbitration::kText;
        } else if (!s.IsInCollection(context.collectionMask)) {
          continue;
        }
        CDbChannel ch;
        ch.SetArb(&arb, static_cast<int>(i), cursor, false);
        channels.push_back(ch);
        any = true;
      }
      if (!any) continue;
      arb.ResetCache();
      selected.push_back(cursor);
    }
  };
  select(false);
  if (channels.empty()) {
    ShowProgress("Nothing selected, exporting all channels...");
    context.collectionMask = -1;
    select(true);
  }
  if (Exp_ShowProgress) {
    std::printf("Exporting %d channels from %d messages, total channels: %d...\n", static_cast<int>(channels.size()),
                static_cast<int>(selected.size()), static_cast<int>(allEntries));
  }
  std::stable_sort(channels.begin(), channels.end(), SortChannels);
  std::vector<const CArbitration*> seen;
  for (CDbChannel& ch : channels) {
    if (std::find(seen.begin(), seen.end(), ch.GetArb()) != seen.end()) continue;
    seen.push_back(ch.GetArb());
    ch.SetFirst(true);
  }
}

}  // namespace dbexport

using namespace dbexport;

// ---- Loader ----------------------------------------------------------------------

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

double CArbDbInfo::GetNearestTimestamp(CppSQLite3DB& db, double t) {
  if (m_nearest != kNoValue && (m_next == kNoValue || (t >= m_nearest && t < m_next))) return m_nearest;
  if (m_next != kNoValue && t < m_next) return m_nearest;
  // A database opened read-only has no TIME_VAL index to make these cheap;
  // the table's own lookups are, where its times stand in rowid order.
  if (m_times == nullptr) {
    m_times = std::make_unique<signaldb::CTableTimes>(db.handle(), signaldb::DataTableName(m_arb->MessageId(), 1),
                                                      signaldb::CTableTimes::Snapshot::kFixed);
  }
  auto failed = [this] {
    return CppSQLite3Exception(m_times->ErrorCode(), widestring(m_times->ErrorText().c_str()).c_str());
  };
  if (!m_times->EarliestFrom(t, true, m_next)) throw failed();
  if (t >= m_arb->GetFirstTimeStamp()) {
    double nearest = kNoValue;
    if (!m_times->LatestUpTo(t, nearest)) throw failed();
    if (nearest != kNoValue) m_nearest = nearest;
    if (!m_arb->Signals().empty()) m_arb->SetValue(0, 0, m_nearest);
  }
  return m_nearest;
}

double CArbDbInfo::GetFirstRecord(CppSQLite3DB& db) {
  m_rows = 0;
  auto& signals = m_arb->Signals();
  const int n = static_cast<int>(signals.size());
  for (int s = 1; s < n; s += 500) {
    const int e = std::min(s + 500, n);
    std::wstring sql = L"SELECT TIME_VAL";
    for (int k = s; k < e; ++k) sql += Sql(L", Signal%d", k);
    if (s == 1 && CArbitration::m_bUseMessageBytes) sql += L", BLOB";
    sql += s == 1 ? Sql(L" FROM MessageData%04d LIMIT %d", m_arb->MessageId(), CArbitration::kCacheSlots)
                  : Sql(L" FROM MessageData%04d_%04d LIMIT %d", m_arb->MessageId(), s / 500 + 1,
                        CArbitration::kCacheSlots);
    CppSQLite3Query q = db.execQuery(sql.c_str());
    for (int r = 0; !q.eof() && r < CArbitration::kCacheSlots; ++r, q.nextRow()) {
      ++m_rows;
      if (s == 1) m_arb->SetValue(r, 0, q.fieldIsNull(0) ? kNoValue : q.getFloatField(0));
      for (int k = s; k < e; ++k) {
        const int col = k - s + 1;
        if (signals[k].IsFloatingPoint()) {
          m_arb->SetValue(r, k, q.fieldIsNull(col) ? kNoValue : q.getFloatField(col));
        } else {
          uint64_t exact = 0;
          const bool digits = q.fieldDataType(col) == SQLITE_TEXT && q.getUInt64Field(col, exact);
          m_arb->SetValue(r, k, digits ? exact : static_cast<uint64_t>(q.getInt64Field(col)));
        }
      }
      if (s == 1 && CArbitration::m_bUseMessageBytes) {
        int length = 0;
        const unsigned char* bytes = q.getBlobField(e - s + 1, length);
        if (bytes != nullptr) m_arb->messageBytes.insert(m_arb->messageBytes.end(), bytes, bytes + length);
      }
    }
  }
  return m_arb->GetTimeStamp();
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

bool LoadChannelsFromDatabase(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors) {
  std::wstring text;
  // The cursors made here, each with its message's SignalCount.
  std::vector<std::pair<CArbDbInfo*, int>> loaded;
  {
    CppSQLite3Query q =
        db.execQuery(L"SELECT ID, ArbId, Name, Network, SignalCount, MinTime, MaxTime, MessageCount FROM Messages");
    for (bool firstMessage = true; !q.eof(); q.nextRow(), firstMessage = false) {
      auto arb = std::make_unique<CArbitration>();
      // Read wide, so that an ID beyond 32 bits cannot alias another one:
      // two messages under one key would leave a cursor on a freed message.
      const long long wideId = q.getInt64Field(0);
      if (wideId < INT32_MIN || wideId > INT32_MAX) {
        throw std::runtime_error("message ID " + std::to_string(wideId) + " in Messages is beyond 32 bits");
      }
      const int id = static_cast<int>(wideId);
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
      const int signalCount = q.getIntField(4);
      const double minTime = q.getFloatField(5);
      const double maxTime = q.getFloatField(6);
      arb->SetTimeStamps(minTime, maxTime);
      arb->MessageCount = static_cast<uint64_t>(static_cast<int64_t>(q.getIntField(7)));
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
      loaded.push_back({cursor.get(), signalCount});
      cursors.push_back(cursor.release());
    }
  }
  // The Channels rows of each message, so that its entries take no more
  // memory than they need (each carries its value cache).
  std::map<long long, long long> rowsOf;
  {
    CppSQLite3Query q = db.execQuery(L"SELECT MessageId, COUNT(*) FROM Channels GROUP BY MessageId");
    for (; !q.eof(); q.nextRow()) rowsOf[q.getInt64Field(0)] = q.getInt64Field(1);
  }
  for (const auto& [cursor, signalCount] : loaded) {
    CArbitration& arb = *cursor->GetArb();
    auto& signals = arb.Signals();
    signals.reserve(1 + static_cast<size_t>(std::clamp<long long>(rowsOf[arb.MessageId()], 0, std::max(signalCount, 0))));
    CppSQLite3Query q = db.execQuery(
        Sql(L"SELECT ID, MessageChannel, Name, Units, DAQRate, Decimals, SignalType, MinVal, MaxVal, Formula, Slope, "
            L"Offset, DataType, StartByte, BitLength, StartBit, BigEndian, MUXValue, Sequence, CollectionMask FROM "
            L"Channels WHERE MessageId = %d",
            arb.MessageId()));
    // One entry per Channels row, at most SignalCount of them: the count
    // alone sizes nothing, and a signal without a row (no name, no type) is
    // left out rather than exported nameless.
    for (int r = 1; !q.eof() && r <= signalCount; ++r, q.nextRow()) {
      CArbitration::SignalList& s = signals.emplace_back();
      s.ID = q.getIntField(0);
      s.MessageChannel = q.getIntField(1);
      if (q.getStringField(2, text)) s.Name = text;
      if (q.getStringField(3, text)) s.Units = text;
      if (q.getStringField(4, text)) s.DAQRate = text;
      s.Decimals = q.getIntField(5);
      // A NULL SignalType reads as physical values, like any unknown text.
      std::wstring type;
      if (!q.getStringField(6, type)) type.clear();
      if (type == L"State Encoded" || type == L"Text") {
        s.kind = type == L"Text" ? CArbitration::kText : CArbitration::kStateEncoded;
        CppSQLite3Query states =
            db.execQuery(Sql(L"SELECT StateText, NumVal FROM ChannelStates WHERE ChannelId = %d", s.ID));
        for (; !states.eof(); states.nextRow()) {
          std::wstring stateText;
          if (!states.getStringField(0, stateText)) stateText.clear();
          s.states[states.getFloatField(1)] = stateText;
        }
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
  }
  {
    CppSQLite3Query q = db.execQuery(L"SELECT CollectionMask FROM Channels WHERE ID = 0");
    context.collectionMask = q.eof() ? -1 : q.getIntField(0);
  }
  {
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
  return !cursors.empty();
}

int GetSelectForArb(const CArbitration& arb, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                    bool rawBytes, int32_t mask) {
  if (!rawBytes) return BuildSelects(arb, mask, sizes, selects, nullptr);
  sizes.clear();
  selects.clear();
  int count = 0;
  for (size_t i = 1; i < arb.Signals().size(); ++i) {
    if (arb.Signals()[i].IsInCollection(mask)) ++count;
  }
  std::wstring sql = L"SELECT TIME_VAL";
  if (count % 500 != 0) sql += L", BYTES";
  sql += Sql(L" FROM MessageData%04d", arb.MessageId());
  selects.push_back(sql);
  return count;
}
