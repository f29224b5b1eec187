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

// Applies one "correct" entry in a write transaction of its own, with its
// log row; false when its op id is known already (nothing done). The new
// vector (when the text changes) is the sender's when it belongs to this
// database's vector space, else the engine embedder's; with neither the
// memory waits for a vector. Throws CorrectionDeferredDuringReembed while
// a re-embedding cutover holds the writers back, InvalidEmbedding for a
// non-finite or wrongly sized vector, Inference, Database, Encryption,
// Serialization, InvalidHlc.
bool apply_correct_entry(VexlorDB& db, const OplogEntry& entry, TouchedByBatch& touched);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_REPLICATED_CORRECT_H_
