/*
 * Builds the export's channel list with one lambda run in up to two passes: first by the
 * collection mask, then, only if that pass took nothing, over every channel after normalising it.
 * It then sorts the channels and marks each message's first one.
 */
#include "signaldb/ExportSelection.h"

#include <algorithm>
#include <cstdio>

#include "signaldb/ExportUtil.h"

namespace dbexport {

void SelectChannels(std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::vector<CDbChannel>& channels,
                    std::vector<CArbDbInfo*>& selected) {
  // Counted only in the masked pass, so the progress total is every entry of every message,
  // whatever the mask took.
  uint64_t allEntries = 0;
  auto select = [&](bool all) {
    for (CArbDbInfo* cursor : cursors) {
      CArbitration& arb = *cursor->GetArb();
      auto& signals = arb.Signals();
      bool any = false;
      // Entry 0 is skipped; signals start at index 1.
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
      // A message with no taken channel is neither reset nor added to selected.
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
  // Marking follows the sort, so a message's first channel is its first in Sequence order, the one
  // PlanResampled keys on through IsFirstForMessage.
  for (CDbChannel& ch : channels) {
    if (std::find(seen.begin(), seen.end(), ch.GetArb()) != seen.end()) continue;
    seen.push_back(ch.GetArb());
    ch.SetFirst(true);
  }
}

}  // namespace dbexport
