// The mounted packs' part in recall, and in the supersedes gate of the
// write path: both are registered with the subsystems below at load time
// (pack_recall.cc).
//
// For each mounted pack, in mount order, the recall's query searches the
// pack's index for min(8 × top_k, 200) neighbours; the hits the filters
// admit (tested on the pack's scoring rows) join the host's candidates in
// the query's similarity scale (measured once, over every pack's admitted
// hits), then are scored on it as host candidates are, with the host's
// learned weights, and multiplied by the pack's tier multiplier. Of each
// pack's hits only the top_k best-scored are kept (no other could be
// served, see keep_best), in hit order, and their texts and
// metadata are read from the pack file, each served only when it is what
// the mount read (MountedPack::served): a hit whose row was changed or
// removed since the mount is left out. Nothing is merged here: the recall
// ranks the joined list.
//
// Locks: the mounted list's lock only to copy it; no host lock at all; each
// pack's connection mutex for its one text read.

#ifndef VEXLORDB_PACKS_PACK_RECALL_H_
#define VEXLORDB_PACKS_PACK_RECALL_H_

#include <cstddef>
#include <vector>

#include "engine/scoring_cache.h"
#include "recall/pack_channel.h"
#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace packs {

// The neighbours asked of each pack: 8 per wanted result, at most 200.
size_t pack_fetch_k(size_t top_k);

// True when the row passes the recall's filters (recall::passes_filters):
// active, or consolidated with include_consolidated, and every filter
// given. Text is compared byte for byte; a NaN fails the numeric tests, as
// it does for the host's memories.
bool admits(const recall::PackFilters& filters, const ScoringRow& row);

// The pack channel of recall.
std::vector<RecallResult> collect_pack_candidates(VexlorDB& db,
                                                  const recall::PackRecallRequest& request);

}  // namespace packs
}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_PACK_RECALL_H_
