#include "claims/link_marks.h"

#include "base/statement_cache.h"

namespace vexlordb::claims {

std::optional<LinkMark> read_link_mark(Connection& conn, std::string_view name) {
  CachedStatement st = cached_statement(
      conn, "SELECT memory_rowid, recheck_seq FROM entity_link_marks WHERE entity_name = ?1");
  st->bind(1, name);
  if (!st->step()) return std::nullopt;
  return LinkMark{st->checked_int64(0), st->checked_int64(1)};
}

LinkMark link_horizon(Connection& conn) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memories), "
      "(SELECT COALESCE(MAX(seq), 0) FROM entity_link_rechecks)");
  st->step();
  return LinkMark{st->checked_int64(0), st->checked_int64(1)};
}

void write_link_mark(Connection& conn, std::string_view name, const LinkMark& mark) {
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO entity_link_marks (entity_name, memory_rowid, recheck_seq) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (entity_name) DO UPDATE SET memory_rowid = excluded.memory_rowid, "
      "recheck_seq = excluded.recheck_seq");
  st->bind_all(name, mark.memory_rowid, mark.recheck_seq);
  st->run();
}

void prune_link_rechecks(Connection& conn, int64_t retained) {
  int64_t oldest = 0;
  int64_t newest = 0;
  {
    CachedStatement st =
        cached_statement(conn, "SELECT MIN(seq), MAX(seq) FROM entity_link_rechecks");
    if (!st->step() || st->is_null(0)) return;
    oldest = st->column_int64(0);
    newest = st->column_int64(1);
  }
  // Seqs are handed out in order and deleted only from the oldest, so the
  // span counts the entries.
  if (newest - oldest < 2 * retained) return;
  const int64_t cut = newest - retained;
  // A mark below the cut still needs entries about to go: it goes first.
  conn.execute("DELETE FROM entity_link_marks WHERE recheck_seq < ?1", cut);
  conn.execute("DELETE FROM entity_link_rechecks WHERE seq <= ?1", cut);
}

}  // namespace vexlordb::claims
