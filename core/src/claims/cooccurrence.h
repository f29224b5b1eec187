// Co-occurrence relations: entities linked to the same memories get a
// "co_occurs_with" claim between them, weighted by how many they share. An
// entity that names a value (a number, a time, a date, an amount, a month:
// text::is_value_like_name) takes part in none: two memories naming one
// value are not about one thing ("Apollo 11" takes part, "2024" does not).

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
// name first, most shared memories first; equal counts in name order),
// counted as auto_relate_changes counts them in full. Unless `dry_run`, upserts one
// claim (src, dst, "co_occurs_with", weight) per pair in one write
// transaction (an existing claim of the pair keeps its id and tombstone and
// takes the new weight and time), then rebuilds the graph index. Throws
// Database; after a failed upsert nothing of the pass stays.
AutoRelateReport auto_relate(VexlorDB& db, bool dry_run, uint64_t max_edges);

// The same pass for the maintenance cycle, with work that follows what
// changed since its last pass: it writes the claims auto_relate writes (the
// same top `max_edges` pairs, up to ties, with the same weights), but only
// those that are new or whose weight changed, and brings the graph index's
// edges in step with them instead of rebuilding it. The counts it works
// from are kept in the file (cooccurrence_state, _degrees, _pairs and the
// changes its triggers log, schema.sql): each entity's number of links, and
// the memories shared by each pair of entities with at least `floor` links,
// a floor held at most half the count of the last pair selected, so every
// pair that can be selected is counted (a pair shares no more memories than
// either entity has links). A pass reads the links added and the changes
// logged since the last one, updates the counts of the memories they touch,
// and counts in full the pairs of an entity that reached the floor; a file
// with no counts, or whose `max_edges`-th pair fell below the floor (links
// removed, a larger `max_edges`), is counted in full, once. Everything runs
// in one write transaction, the graph index updated before the writer is
// released. `pairs_considered` is the number of pairs selected and
// `edges_upserted` the number of claims written. Throws Database.
//
// With `max_links` > 0 a pass reads at most that many links past the
// counted ones, in rowid order (a memory's links are counted up to that
// point, the rest when a later pass reaches them): a count in full counts
// the first `max_links` links only, its floor set from their pairs and
// raised as the counts grow, and the next passes read on. The floor is
// checked against the selected pairs when the counts reach the newest
// link (before that, pairs only gain memories unless links are removed),
// and counted in full again, in slices, when it fails. Until a pass
// reaches the newest link the claims and the graph index stay as they are
// (it reports nothing selected); the pass that reaches it selects and
// writes as above, from counts equal to one full count's.
AutoRelateReport auto_relate_changes(VexlorDB& db, uint64_t max_edges, uint64_t max_links = 0);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_COOCCURRENCE_H_
