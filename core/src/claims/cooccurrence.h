// Co-occurrence relations: entities linked to the same memories get a
// "co_occurs_with" claim between them, weighted by how many they share.

#ifndef VEXLORDB_CLAIMS_COOCCURRENCE_H_
#define VEXLORDB_CLAIMS_COOCCURRENCE_H_

#include <cstdint>

namespace vexlordb {

class VexlorDB;

namespace claims {

struct AutoRelateReport {
  uint64_t pairs_considered = 0;  // pairs selected (at most max_edges)
  uint64_t edges_upserted = 0;    // claims written (0 in a dry run)
  bool dry_run = false;
};

// The weight of a pair sharing `count` memories: count / 10 held to
// [0.1, 1.0].
double cooccurrence_weight(int64_t count);

// Selects up to `max_edges` entity pairs from `memory_entities` (smaller
// name first, most shared memories first). Unless `dry_run`, upserts one
// claim (src, dst, "co_occurs_with", weight) per pair in one write
// transaction (an existing claim of the pair keeps its id and tombstone and
// takes the new weight and time), then rebuilds the graph index. Throws
// Database; after a failed upsert nothing of the pass stays.
AutoRelateReport auto_relate(VexlorDB& db, bool dry_run, uint64_t max_edges);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_COOCCURRENCE_H_
