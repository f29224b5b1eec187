// Received corrections.
//
// A correction made on another database changes the memory in place (its
// rid and creation time stay), keeps the prior state as a revision, and
// brings the vector and entity links up to date. Corrections made
// concurrently on several databases end the same everywhere: each field a
// correction sets (text, importance, valence, the metadata keys it merges)
// is decided by the latest correction of the memory that sets it, by (hlc,
// op_id). A correction that arrives after a later one set a field does not
// overwrite that field. Every correction leaves a revision, in the history
// revisions.h describes.
//
// A correction changes the memory whatever its status, so that it ends the
// same whether the correction arrives before or after a forget or a
// consolidation of the memory: a forgotten memory stays forgotten (out of
// the vector index, the scoring cache and the graph) and a consolidated
// one consolidated, its importance the corrected one demoted as the
// consolidation demotes it. One whose memory has not arrived yet is applied
// when it arrives.

#ifndef VEXLORDB_REPLICATION_REPLICATED_CORRECT_H_
#define VEXLORDB_REPLICATION_REPLICATED_CORRECT_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/scoring_cache.h"
#include "replication/materialize.h"
#include "replication/oplog_entry.h"

namespace vexlordb {

class VexlorDB;

namespace replication {

// The vector a correction that changes a text is written with, decided
// before the writer is taken: the sender's when it belongs to this
// database's vector space, else the engine embedder's, else none (the
// memory then waits for a vector). Throws InvalidEmbedding for a vector
// that is not finite or of another dimension, Inference for an embedder
// error.
PreparedVector correction_vector(const SearchState& state, const OplogEntry& entry);

// Materialises a "correct" entry inside the caller's transaction (the
// writer's), with ctx.vector from correction_vector. Sets ctx.logged to the
// vector the entry's log row keeps: the one it was applied with, or, for a
// correction not applied (its memory absent or not active here), the one
// it would have been applied with, for apply_logged_corrections.
void materialize_correct(EntryContext& ctx);

// Applies to memory `rid` the corrections of it this log holds
// (`corrections`, in (hlc, op_id) order) that have left no revision here:
// for a memory that arrives after corrections made elsewhere (they found no
// row and changed nothing), or, from a log written before corrections
// changed forgotten memories, one that a later resolution brings back.
// Replayed in clock order, each leaves its revision, the newest correction
// that sets a field decides it and metadata merges fold in order. The
// text's vector follows as it would have: the vector logged with the
// correction that changed the text, the one the memory had for a
// correction that kept the meaning (not re-embedded) where no embedder
// makes one, else none (the caller leaves the memory waiting for one).
// `vector` is what the row holds; the result is what it holds afterwards.
// `row`, when given, takes the new importance, valence and last access. A
// damaged memory (its sealed text or metadata does not open) is logged and
// takes none of them.
std::optional<std::vector<float>> apply_logged_corrections(
    EntryContext& ctx, const std::string& rid, std::span<const LoggedEntry> corrections,
    std::optional<std::vector<float>> vector, ScoringRow* row);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_REPLICATED_CORRECT_H_
