// The receiving side of replication: applying a batch of a peer's entries.
//
// Each entry new to this database is materialised (its change written into
// the local tables by this subsystem's own statements, the in-memory indexes
// and caches following) and then stored in the local log, as received, with
// its op id, clock value and actors, so that it is never applied twice and
// is passed on to further peers. An entry and its log row are written in one
// savepoint, so an entry is either wholly applied and logged or not at all;
// in-memory steps run only for changes the statements made, after the
// transaction that holds them has committed. The entries of a batch share
// one write transaction; the vectors they need (the peer's, or the engine
// embedder's) are decided before it opens, and a correction's row and
// vector are published together (recall never sees one without the other).
//
// Failure: the first entry that fails ends the call with its error; the
// entries before it stay applied and logged, the failing one leaves nothing.
// Applying the same batch again applies nothing twice (its op ids are
// skipped).
//
// Trust: the host's transport is the trust boundary. With the meta key
// "authoritative_origin_actor" set, a batch holding any entry that would
// change this database (every type that has a materialiser) from another
// origin is refused whole before anything is applied.

#ifndef VEXLORDB_REPLICATION_APPLY_H_
#define VEXLORDB_REPLICATION_APPLY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "replication/oplog_entry.h"

namespace vexlordb {

class VexlorDB;

namespace replication {

struct ApplyResult {
  uint64_t applied = 0;
  uint64_t skipped = 0;  // entries the log already held (or a newer reinforcement for)
};

// Applies `entries` in the order given. Throws OriginRejected (nothing
// applied), and the first failing entry's error: Database, Serialization,
// Encryption, InvalidEmbedding (a non-finite vector from the peer),
// InvalidHlc (a clock too far ahead), Inference, CorrectionDeferredDuringReembed,
// Backpressure.
ApplyResult apply_ops(VexlorDB& db, std::span<const OplogEntry> entries);

// The authoritative origin recorded in meta, if any. Throws Database.
std::optional<std::string> authoritative_origin(VexlorDB& db);

// True for the operation types a receiving database acts on.
bool has_materialiser(std::string_view op_type);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_APPLY_H_
