// The batch write: a list of memories recorded as one atomic unit.
//
// Every item passes the single write's admission (errors name the failing
// position as "inputs[i]: ..."; a non-finite scalar does not), all items
// are checked before anything is written, and idempotency keys are also
// deduplicated inside the batch: an item repeating an earlier item's
// (namespace, key) with the same payload gets the earlier item's rid, with
// another payload the batch is refused. Items whose keyed write was already
// committed are replays and get that write's rid.
//
// The new items go through the write pipeline (write_pipeline.h, route
// kBatch) in one write transaction on the writer: claims, rows,
// applied "record" entries, session stamps, the entities the heuristic
// extractor found in the texts (extracted before the writer is taken) and
// their links, with the links to the names the graph index knows (matched
// under the writer, so none made known meanwhile is missed), and the
// namespaces' importance statistics. Either all of it
// commits or none of it does. Vectors are staged hidden in the delta index
// before any row is written and published together after the commit, so a
// search sees none or all of them; the delta index takes a batch of any
// size (the compactor folds it in the background), refusing only at its
// memory bound. The batch extracts entities itself, so it leaves no pending
// entry for the drain and has no pending-entry backpressure.
//
// An interrupt, when given, is looked at between items and between the
// statements of the write, up to the commit: a batch interrupted before it
// throws Interrupted and leaves nothing of itself (no row, entry, claim,
// link or statistic; no vector published). From the commit on it finishes.
//
// During a re-embedding cutover (the write router closed) a batch with any
// new item is refused with BatchDeferredDuringReembed, a retryable error;
// a batch of replays only still returns its rids.

#ifndef VEXLORDB_MEMORIES_BATCH_H_
#define VEXLORDB_MEMORIES_BATCH_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memories/admission.h"

namespace vexlordb {

class Interrupt;
class VexlorDB;

namespace memories {

// The rids of `inputs`, in input order. Every item carries its vector.
std::vector<std::string> record_batch(VexlorDB& db, std::span<const RecordInput> inputs,
                                      const Interrupt* interrupt = nullptr);

// The result at each position: the replay hit of the position (or of the
// earlier item it duplicates), else the rid written for it. Throws
// InvalidInput when a position resolves to neither (an invariant failure).
std::vector<std::string> assemble_rids(const std::vector<std::optional<size_t>>& duplicate_of,
                                       const std::vector<std::optional<std::string>>& replays,
                                       const std::vector<std::optional<std::string>>& written);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_BATCH_H_
