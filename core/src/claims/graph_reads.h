// Reads over the SQL form of the knowledge graph: entity search, the live
// edges of an entity, and two summaries of how an entity appears in the
// memories (a windowed profile and the relationship depth over all time).
//
// Entity search and the edges are one statement each, read on a reader
// connection (one consistent state, never waiting for the writer); the
// profile and the relationship depth take several statements and hold the
// writer's mutex from the first to the last row, so each of their results
// comes from one consistent state of the tables. The profile and the depth
// first apply the entity extraction of what was recorded before the call
// (catch_up_extraction, post_record.h), so what they count does not depend
// on how far the background workers have got; nothing else is written and
// no other lock is taken (in particular not the graph index's). SQLite
// failures throw VexlorDbError::Database; no partial result is returned.
//
// A damaged row (a NULL or a value of the wrong storage class in a column
// read, a text that is not UTF-8) is the row's alone: a listing, and every
// figure of the profile and the depth, leaves a damaged entity, claim or
// memory out with an error log naming it; the profile and the depth of an
// entity whose own row is damaged throw WrongStorageClass naming it
// ("entity <name> is damaged: ...").

#ifndef VEXLORDB_CLAIMS_GRAPH_READS_H_
#define VEXLORDB_CLAIMS_GRAPH_READS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace claims {

// One row of `entities`.
struct Entity {
  std::string name;
  std::string entity_type;
  double first_seen = 0.0;
  double last_seen = 0.0;
  int64_t mention_count = 0;
};

// One live claim, read through the view `edges`.
struct Edge {
  std::string edge_id;  // the claim id
  std::string src;
  std::string dst;
  std::string rel_type;
  double weight = 0.0;
};

struct DomainCount {
  std::string domain;
  int64_t count = 0;
};

// How an entity appeared in the active memories of a recent window.
struct EntityProfile {
  std::string entity;  // as passed in
  std::string entity_type;
  uint64_t mention_count = 0;  // window memories, not entities.mention_count
  uint64_t session_count = 0;  // distinct non-null session ids among them
  std::vector<DomainCount> domains;  // by count, highest first
  double avg_valence = 0.0;
  // Mean valence of the newer half minus that of the older half (the newer
  // half has the extra row when the count is odd); 0 below four memories.
  double valence_trend = 0.0;
  std::optional<std::string> dominant_emotion;
  double interaction_frequency = 0.0;  // memories per day of window
  double last_mentioned_at = 0.0;      // entities.last_seen
  double first_seen = 0.0;
  double window_days = 0.0;
};

// How deep the relationship with an entity runs, over the whole history.
struct RelationshipDepth {
  std::string entity;  // as passed in
  std::string entity_type;
  int64_t sessions_together = 0;    // namespace-filtered when one is given
  int64_t memories_mentioning = 0;  // namespace-filtered when one is given
  double avg_valence = 0.0;                     // every namespace
  std::vector<std::string> domains_spanning;    // every namespace, "general" left out
  std::vector<std::string> relationship_types;  // distinct rel_type of live claims
  int64_t connection_count = 0;                 // distinct other ends of live claims
  double depth_score = 0.0;                     // in [0, 1]
  double first_seen = 0.0;
  double last_seen = 0.0;
  double interaction_frequency = 0.0;  // memories per day since first seen (at least one day)
};

// Entities, most recently seen first, at most `limit`. `entity_type` must
// equal the stored type exactly. `pattern` matches anywhere in the name with
// the wildcards of SQL LIKE ('%' any run, '_' any one character, no escape);
// the match ignores letter case under full Unicode lower-casing (so "ZOË"
// finds "zoë"), not only for ASCII letters as SQLite's LIKE would.
std::vector<Entity> search_entities(VexlorDB& db, const std::optional<std::string>& pattern,
                                    const std::optional<std::string>& entity_type,
                                    uint64_t limit);

// The live (not tombstoned) claims with `entity` as src or dst, of every
// namespace; the name is compared exactly. A claim from the entity to itself
// is listed once. Unknown names give an empty list.
std::vector<Edge> get_edges(VexlorDB& db, std::string_view entity);

// The profile of `entity` over the active memories linked to it and created
// in the last `days` days (of `ns` when given). An entity without an intact
// row in `entities` (its stored name damaged, or the row gone) that
// memories link to or live claims name is read from those, logged, with
// type "unknown", first seen and last mentioned at the oldest and newest
// time of its linked memories and claims; one that none names throws
// Database with the no-rows text.
EntityProfile entity_profile(VexlorDB& db, std::string_view entity, double days,
                             const std::optional<std::string>& ns);

// The relationship depth of `entity`. An entity without an intact row is
// read from its links and claims as entity_profile reads it; one that none
// names throws NotFound ("entity: <name>").
RelationshipDepth relationship_depth(VexlorDB& db, std::string_view entity,
                                     const std::optional<std::string>& ns);

// The combined depth score of the counts, clamped to [0, 1]: sessions
// (0.25, full at 3), memories (0.25, full at 19), domains (0.2, full at 3),
// connections (0.15, full at 9), relation types (0.15, full at 4). The
// logarithmic terms are not capped on their own; the clamp bounds the sum.
double depth_score(double sessions, double memories, double domains, double connections,
                   double relation_types);

// True when `text` matches the LIKE `pattern` ('%' any run of characters,
// '_' exactly one character), comparing code points exactly. Exposed for
// tests.
bool like_match(std::string_view text, std::string_view pattern);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_GRAPH_READS_H_
