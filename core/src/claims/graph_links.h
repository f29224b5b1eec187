// The entity links of a memory after its text was corrected: the rows of
// `memory_entities` that the new text no longer supports are dropped inside
// the correction's transaction, and the graph index is brought in line with
// the table once the correction has committed.

#ifndef VEXLORDB_CLAIMS_GRAPH_LINKS_H_
#define VEXLORDB_CLAIMS_GRAPH_LINKS_H_

#include <cstdint>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// Deletes every `memory_entities` row of `rid` whose entity name no longer
// occurs in `new_text` (graph::entity_matches_text over graph::tokenize).
// Runs on `conn` inside the caller's open transaction; returns how many
// links were dropped. Throws Database.
int64_t drop_stale_memory_entity_links_in_tx(Connection& conn, std::string_view rid,
                                             std::string_view new_text);

// Mirrors the memory's rows of `memory_entities` into the graph index: the
// memory is unlinked from every entity, then linked to each listed one.
// Reads on the writer connection and releases it before the graph index's
// write lock is taken. Throws Database; the graph index is untouched then.
void resync_memory_graph_links_after_correction(VexlorDB& db, std::string_view rid);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_GRAPH_LINKS_H_
