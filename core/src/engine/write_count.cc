/*
 * Raises and reads a write counter in the file's meta table, and tells whether caches built from
 * the rows can still be taken to match them. The counter shows writes by those who raise it; the
 * connection's data version also reveals commits by other connections that do not. A separate
 * shared flag, set by temporary triggers through an SQL function, covers changes made by the
 * writer's own statements.
 */
#include "engine/write_count.h"

#include "base/statement_cache.h"

namespace vexlordb {

namespace {

// The trigger bodies below spell this name out and SQLite resolves it by name, so both must change
// together.
constexpr const char* kGraphRowsFunction = "vexlordb_graph_rows_changed";

// What an open from the rows reads into the graph index: a memory added,
// removed or renamed, or given another status (a forgotten memory's links
// are left out); any change of a link, of an entity's name, type or
// mention count, or of a claim's ends, weight or tombstone. (An
// importance, the rank of a memory, is set again from the scoring cache at
// every open.)
constexpr std::string_view kGraphRowsTriggers = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_memories_inserted AFTER INSERT ON main.memories
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_memories_deleted AFTER DELETE ON main.memories
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_memories_updated
AFTER UPDATE OF rid, consolidation_status ON main.memories
WHEN NEW.rid IS NOT OLD.rid OR NEW.consolidation_status IS NOT OLD.consolidation_status
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_links_inserted AFTER INSERT ON main.memory_entities
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_links_deleted AFTER DELETE ON main.memory_entities
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_links_updated AFTER UPDATE ON main.memory_entities
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_entities_inserted AFTER INSERT ON main.entities
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_entities_deleted AFTER DELETE ON main.entities
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_entities_updated
AFTER UPDATE OF name, entity_type, mention_count ON main.entities
WHEN NEW.name IS NOT OLD.name OR NEW.entity_type IS NOT OLD.entity_type
  OR NEW.mention_count IS NOT OLD.mention_count
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_claims_inserted AFTER INSERT ON main.claims
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_claims_deleted AFTER DELETE ON main.claims
BEGIN SELECT vexlordb_graph_rows_changed(); END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_graph_claims_updated
AFTER UPDATE OF src, dst, weight, tombstoned ON main.claims
WHEN NEW.src IS NOT OLD.src OR NEW.dst IS NOT OLD.dst OR NEW.weight IS NOT OLD.weight
  OR NEW.tombstoned IS NOT OLD.tombstoned
BEGIN SELECT vexlordb_graph_rows_changed(); END;
)sql";

using Flag = std::shared_ptr<std::atomic<bool>>;

// Sets no result, so the trigger's SELECT yields a NULL that is discarded. The flag is not cleared
// on rollback, so an undone change still counts as one.
void note_graph_rows_changed(sqlite3_context* ctx, int, sqlite3_value**) {
  static_cast<Flag*>(sqlite3_user_data(ctx))->get()->store(true, std::memory_order_release);
}

}  // namespace

uint64_t WriteCount::raise(Connection& conn) {
  // The first raise inserts '1' and returns 1; a stored '41' comes back as 42. SQLite makes all
  // changes of a RETURNING statement in its first step, so one step is enough.
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO meta (key, value) VALUES ('write_count', '1') ON CONFLICT (key) DO UPDATE "
      "SET value = CAST(value AS INTEGER) + 1 RETURNING CAST(value AS INTEGER)");
  return st->step() ? static_cast<uint64_t>(st->column_int64(0)) : 0;
}

uint64_t WriteCount::read(Connection& conn) {
  CachedStatement st = cached_statement(
      conn, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'write_count'");
  return st->step() ? static_cast<uint64_t>(st->column_int64(0)) : 0;
}

uint64_t WriteCount::data_version(Connection& conn) {
  // Comparable only with an earlier value from the same connection, whose own commits do not move
  // it.
  Statement st = conn.prepare("PRAGMA data_version");
  return st.step() ? static_cast<uint64_t>(st.column_int64(0)) : 0;
}

bool WriteCount::confirm_in_step(Connection& writer) {
  // A version of 5 at open and 6 now means another connection committed. Equal versions do not
  // restore a state that was already lost.
  if (data_version(writer) != data_version_at_open_) in_step_.reset();
  return in_step_.has_value();
}

void WriteCount::watch_graph_rows(Connection& writer) {
  // This heap copy of the shared pointer keeps the flag alive for as long as SQLite holds the
  // function, even if this object goes first.
  auto* handle = new Flag(graph_rows_changed_);
  const int rc = sqlite3_create_function_v2(
      writer.handle(), kGraphRowsFunction, 0, SQLITE_UTF8, handle, &note_graph_rows_changed,
      nullptr, nullptr, [](void* p) { delete static_cast<Flag*>(p); });
  // On failure SQLite has called the destructor already.
  if (rc != SQLITE_OK) throw_sqlite(writer.handle(), rc);
  // Runs after the registration, because a statement that fires one of these triggers cannot be
  // prepared while the function is unknown.
  writer.exec(kGraphRowsTriggers);
}

}  // namespace vexlordb
