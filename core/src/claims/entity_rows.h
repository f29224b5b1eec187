// Rows of the global `entities` table written by claims and relations.

#ifndef VEXLORDB_CLAIMS_ENTITY_ROWS_H_
#define VEXLORDB_CLAIMS_ENTITY_ROWS_H_

#include <string_view>

#include "base/sqlite.h"

namespace vexlordb::claims {

// One more mention of `name` at `now`: a new name starts at one mention
// with `entity_type`; a known one gains a mention and takes `entity_type`
// only while its stored type is "unknown". On `conn`, inside the caller's
// transaction. Throws Database.
void upsert_entity_mention(Connection& conn, std::string_view name, std::string_view entity_type,
                           double now);

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_ENTITY_ROWS_H_
