#include "claims/entity_rows.h"

#include "base/statement_cache.h"

namespace vexlordb::claims {

void upsert_entity_mention(Connection& conn, std::string_view name, std::string_view entity_type,
                           double now) {
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
      "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, "
      "mention_count = mention_count + 1, entity_type = CASE WHEN entity_type = 'unknown' "
      "THEN ?2 ELSE entity_type END");
  st->bind_all(name, entity_type, now);
  st->run();
}

}  // namespace vexlordb::claims
