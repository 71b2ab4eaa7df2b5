/*
 * Keeps the value caches of a message's signals and derives record sizes and times from them. Each
 * slot holds a value's 64 bits, so doubles and integers share one array, and GetExportValue reads
 * the bits back by the signal's kind and DataType before applying Slope and Offset. The bit
 * pattern of DBL_MAX marks an empty slot, and only writes to slot 0 set the changed flag.
 */
#include "signaldb/Arbitration.h"

#include <cfloat>
#include <cstring>

namespace {

// The no-value marker: reset slots hold its bits, and GetTimeStamp returns it.
const double dMissing = DBL_MAX;

uint64_t BitsOf(double v) {
  uint64_t bits;
  // memcpy copies the representation without breaking aliasing rules.
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

}  // namespace

bool CArbitration::m_bUseMessageBytes = false;

CArbitration::SignalList::SignalList() { ResetCache(); }

bool CArbitration::SignalList::IsStateEncodedHybrid() const {
  // A NaN Slope counts as not the identity.
  return !states.empty() && (!(Slope == 1.0) || Offset != 0.0);
}

int CArbitration::SignalList::GetIntSize() const {
  // DataTypes above 2 are not integers, so they have no integer size.
  if (DataType > 2) return 0;
  if (BitLength <= 8) return 8;
  if (BitLength <= 16) return 16;
  if (BitLength <= 32) return 32;
  return 64;
}

int CArbitration::SignalList::GetSignalBytes() const {
  // Physical values and scaled state values are written as doubles whatever
  // the stored DataType: an integer of the DataType's width would truncate
  // them, a float would round them.
  if (IsPhysical() || IsStateEncodedHybrid() || IsMultiplexed()) return 8;
  // DataType 3 takes 4 bytes and 4 takes 8, matching IsFloatingPoint, which treats both as
  // floating point.
  if (DataType == 3) return 4;
  if (DataType == 4) return 8;
  // A BitLength of 12, for example, rounds up to 16 bits, which is 2 bytes.
  return GetIntSize() / 8;
}

void CArbitration::SignalList::ResetCache() {
  const uint64_t missing = BitsOf(dMissing);
  for (uint64_t& slot : m_cache) slot = missing;
  m_changed = false;
}

void CArbitration::SignalList::Store(int slot, uint64_t bits) {
  // The comparison is bitwise, so -0.0 after 0.0 counts as a change, while a NaN after the same
  // NaN bits does not.
  if (slot == 0) m_changed = m_cache[0] != bits;
  m_cache[slot] = bits;
}

void CArbitration::SignalList::SetExportValue(int slot, double value) { Store(slot, BitsOf(value)); }

void CArbitration::SignalList::SetExportValue(int slot, uint64_t value) { Store(slot, value); }

double CArbitration::SignalList::GetExportValue(int slot) const {
  double raw;
  if (IsFloatingPoint()) {
    std::memcpy(&raw, &m_cache[slot], sizeof raw);
  } else if (DataType == 0) {
    // DataType 0 reads the bits as unsigned; the other integer types are sign-extended through
    // int64_t.
    raw = static_cast<double>(m_cache[slot]);
  } else {
    raw = static_cast<double>(static_cast<int64_t>(m_cache[slot]));
  }
  // Physical values were stored already scaled, and an identity scaling is skipped.
  if (IsPhysical() || (Slope == 1.0 && Offset == 0.0)) return raw;
  return Slope * raw + Offset;
}

void CArbitration::ResetCache() {
  for (SignalList& s : m_signals) s.ResetCache();
  m_cacheIndex = 0;
}

uint64_t CArbitration::GetRecordSize(int timeBits, int32_t mask) const {
  // The 8 bytes are the time; entry 0, the message itself, adds nothing further.
  uint64_t size = 8;
  for (size_t i = 1; i < m_signals.size(); ++i) {
    if (!m_signals[i].IsInCollection(mask)) continue;
    const int bytes = m_signals[i].GetSignalBytes();
    // A signal whose type gives no size takes the time's width, 8 bytes for 64 time bits.
    size += bytes != 0 ? bytes : timeBits / 8;
  }
  return size;
}

int32_t CArbitration::GetFirstSequence() const {
  int32_t first = 0;
  for (size_t i = 1; i < m_signals.size(); ++i) {
    const int32_t s = m_signals[i].Sequence;
    // A Sequence of 0 or below is ignored.
    if (s > 0 && (first == 0 || s < first)) first = s;
  }
  return first;
}

double CArbitration::GetTimeStamp() const {
  // Guards the array and the cache bounds before reading slot m_cacheIndex.
  if (m_signals.empty() || m_cacheIndex < 0 || m_cacheIndex >= kCacheSlots) return dMissing;
  return m_signals[0].GetExportValue(m_cacheIndex);
}
