// Graph index rebuild: a fresh in-memory graph from the database, swapped
// in whole so readers see the old index or the new one, never a mix.

#ifndef VEXLORDB_CLAIMS_GRAPH_REBUILD_H_
#define VEXLORDB_CLAIMS_GRAPH_REBUILD_H_

#include <cstddef>

namespace vexlordb {

class VexlorDB;

namespace claims {

// Builds a new index on the writer connection and, still holding it,
// replaces the engine's index under the graph lock. Returns the new node count.
// Throws Database; the old index stays in place then.
size_t rebuild_graph_index(VexlorDB& db);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_GRAPH_REBUILD_H_
