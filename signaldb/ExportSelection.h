#pragma once
// Which channels an export writes, and in which order.
//
// The channels the context's collection mask selects, in Sequence order
// (stable: equal Sequences keep their message and row order). Where the
// mask selects none, every channel is taken: the mask becomes -1, a
// Sequence of 0 becomes 1, and a channel not of physical values is read by
// whether it has states. The first channel of each message in that order
// is marked, and each message holding a selected channel has its value
// caches reset. Reads nothing from the database.
#include <vector>

#include "signaldb/ExportCatalogue.h"

namespace dbexport {

// Fills channels with the selection above and selected with the cursors of
// the messages holding any, in cursor order. With Exp_ShowProgress set,
// says when it falls back to every channel and how many it took.
void SelectChannels(std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::vector<CDbChannel>& channels,
                    std::vector<CArbDbInfo*>& selected);

}  // namespace dbexport
