// The queued write of one admitted memory, taken while a re-embedding
// cutover has closed the write router.
//
// Instead of the memory row, one pending "record" entry is committed with
// the memory's fields (its payload equals the synchronous write's "record"
// payload, content sealed on an encrypted database), the name of the
// embedder that is to produce the vector, and the caller's own vector when
// one was given (sealed likewise). The drain materialises the entry
// (queued_record.cc): it embeds the text with the engine's embedder of the
// moment, or, with no embedder attached, uses the stored caller vector; so
// no acknowledged write is left without a way to materialise. The memory is
// readable and searchable once the entry is applied.

#ifndef VEXLORDB_MEMORIES_QUEUED_WRITE_H_
#define VEXLORDB_MEMORIES_QUEUED_WRITE_H_

#include <span>
#include <string>

#include "memories/admission.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// Queues `rec`; `caller_vector` is empty for a write whose text the engine
// embeds. Returns the rid (of the earlier write for a keyed replay).
std::string write_queued(VexlorDB& db, const AdmittedRecord& rec,
                         std::span<const float> caller_vector);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_QUEUED_WRITE_H_
