// Recording one memory: the engine's write operations for callers.
//
//   record(db, input)       the caller supplies the vector (input.embedding);
//                           an idempotency key may be given;
//   record_text(db, input)  the engine embeds the text with the embedder of
//                           the published search state; input.embedding is
//                           ignored; a key may be given.
//
// Both admit the input (admission.h), settle a keyed write against the
// committed idempotency claims, and route it through the write pipeline
// (write_pipeline.h): while the write router admits synchronous writers,
// the memory row, its applied "record" entry and a pending
// "materialize_record_post" entry commit in one transaction and the vector
// is searchable when the call returns; while a re-embedding cutover has
// closed the router, the write is queued as one pending "record" entry that
// the drain materialises. The importance is calibrated for the namespace
// (importance.h) under the writer, where the write is staged. Each returns
// the record id; a replayed keyed write returns the rid of the write that
// first used the key, and writes nothing.
//
// Every refusal happens before anything is written.

#ifndef VEXLORDB_MEMORIES_RECORD_H_
#define VEXLORDB_MEMORIES_RECORD_H_

#include <string>

#include "memories/admission.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

std::string record(VexlorDB& db, const RecordInput& input);
std::string record_text(VexlorDB& db, const RecordInput& input);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_RECORD_H_
