// Received corrections.
//
// A correction made on another database changes the memory in place (its
// rid and creation time stay), keeps the prior state as a revision, and
// brings the vector and entity links up to date. Corrections made
// concurrently on several databases end the same everywhere: each field a
// correction sets (text, importance, valence, the metadata keys it merges)
// is decided by the latest correction of the memory that sets it, by (hlc,
// op_id). A correction that arrives after a later one set a field does not
// overwrite that field; a correction that changes nothing leaves no
// revision. The revision row takes the memory's next free revision number
// (the local numbering goes on; the sender's number is not reused), an id
// derived from the entry's op id and the entry's clock value. A correction
// whose memory is no longer active (consolidated or forgotten) is logged but
// not applied, with a warning naming the memory and the entry.

#ifndef VEXLORDB_REPLICATION_REPLICATED_CORRECT_H_
#define VEXLORDB_REPLICATION_REPLICATED_CORRECT_H_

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
// vector the entry's log row keeps.
void materialize_correct(EntryContext& ctx);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_REPLICATED_CORRECT_H_
