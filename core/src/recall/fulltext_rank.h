// The full-text index's relevance of a match, computed as the index's own
// bm25 ranking does, from the match's size read beside it.
//
// The index's `rank` (bm25) reads each match's size in tokens with a
// statement of its own per match, which costs more than the rest of the
// scoring together. The function here gives the same value from the size
// that the ranking statement joins from the index's docsize table (one
// seek per match inside that statement), and falls back to the index's
// own read of it when the statement gives none.
//
// Invariants:
//  - The function is registered on a connection before a statement there
//    names it (register_rank_function), once per connection: the registry
//    of connections that have it is guarded by its own mutex, a leaf lock,
//    and a connection leaves it when it closes (SQLite then destroys the
//    function).

#ifndef VEXLORDB_RECALL_FULLTEXT_RANK_H_
#define VEXLORDB_RECALL_FULLTEXT_RANK_H_

namespace vexlordb {

class Connection;

namespace recall {

// The name of the function in SQL: called as
// vexlordb_bm25(memories_fts, <the match's docsize row's sz>), it gives
// what bm25(memories_fts) gives (negative, lower is more relevant).
inline constexpr const char* kRankFunction = "vexlordb_bm25";

// Registers the function on `conn` unless it has it. The caller holds the
// connection. Throws Database when the full-text module cannot take it.
void register_rank_function(Connection& conn);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_FULLTEXT_RANK_H_
