// The graph index as an open from the rows reads it.

#ifndef VEXLORDB_ENGINE_GRAPH_INDEX_ROWS_H_
#define VEXLORDB_ENGINE_GRAPH_INDEX_ROWS_H_

#include "base/sqlite.h"
#include "knowledge/graph_index.h"

namespace vexlordb {

// The graph index built from the rows of the database `conn` has open, as
// GraphIndex::build_from_db builds it: the memories' ranks and the links
// (some ten per memory, the bulk of the rows) in rowid ranges are read at
// once, on connections of their own, on up to half the processors. Throws
// as build_from_db does.
GraphIndex read_graph_index(Connection& conn);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_GRAPH_INDEX_ROWS_H_
