// Rows of the global `entities` table written by claims and relations, and
// what the graph index mirrors of them and of the claims.

#ifndef VEXLORDB_CLAIMS_ENTITY_ROWS_H_
#define VEXLORDB_CLAIMS_ENTITY_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "knowledge/graph_index.h"

namespace vexlordb::claims {

// An entities row as a writer left it: what the graph index's node holds
// after a rebuild.
struct EntityRow {
  std::string name;
  std::string entity_type;
  uint32_t mention_count = 0;
};

// The row an upsert of the entities table returned (RETURNING entity_type,
// mention_count, in its columns `first` and `first + 1`); none when the
// values are not a text and a count (a damaged row).
std::optional<EntityRow> returned_entity_row(Statement& st, std::string_view name, int first);

// Gives the graph index's node the row's type and count, or, without a
// row, counts one more mention of `name` as add_entity() does. Under the
// graph's write lock.
void mirror_entity(GraphIndex& g, std::string_view name, std::string_view entity_type,
                   const std::optional<EntityRow>& row);

// One more mention of `name` at `now`: a new name starts at one mention
// with `entity_type`; a known one gains a mention and takes `entity_type`
// only while its stored type is "unknown". On `conn`, inside the caller's
// transaction. Returns the row as written. Throws Database.
std::optional<EntityRow> upsert_entity_mention(Connection& conn, std::string_view name,
                                               std::string_view entity_type, double now);

// The weights of the live claims between two entities, either way round, in
// the order a rebuild reads them (the claims' rowids): the edges a rebuilt
// graph index holds between them. On `conn`, inside the caller's
// transaction. Throws Database.
std::vector<float> live_edge_weights(Connection& conn, std::string_view a, std::string_view b);

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_ENTITY_ROWS_H_
