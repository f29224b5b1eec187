/*
 * Finds the memories that mention marked entity names and holds them in a pending list until a
 * claim collects them. advance_link_frontier compares the stored frontier with the present
 * horizon, runs the memories in between and the queued rechecks through the marked names, and
 * stores the horizon as the new frontier. take_listed_memories then matches one name's listings
 * against the current texts and empties them. A listing reflects the newest memories only after
 * the frontier was advanced, so a caller advances first and takes second, in one transaction.
 */
#include "claims/link_marks.h"

#include <algorithm>

#include "base/encryption.h"
#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::claims {

namespace {

bool has_marks(Connection& conn) {
  CachedStatement st = cached_statement(conn, "SELECT EXISTS (SELECT 1 FROM entity_link_marks)");
  return st->step() && st->column_int64(0) != 0;
}

// Lists the memory for every marked name its words mention, unless the
// pair is linked already. A name is found through its first word.
void list_marked_names(Connection& conn, int64_t rowid, const std::string& rid,
                       const std::vector<std::string>& words) {
  // Marks are filed under the lower-case form of a name's first word.
  std::vector<std::string> distinct;
  // Each lower-cased word is looked up once, however often the text repeats it: "Ada met ada"
  // needs queries for "ada" and "met" only.
  distinct.reserve(words.size());
  for (const std::string& word : words) distinct.push_back(text::to_lower(word));
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::string> mentioned;
  {
    CachedStatement names =
        cached_statement(conn, "SELECT entity_name FROM entity_link_marks WHERE first_word = ?1");
    for (const std::string& word : distinct) {
      names->reset();
      names->bind(1, word);
      while (names->step()) {
        std::string name = names->checked_text(0);
        // Sharing the first word is not enough: "ada met bob" fetches the name "ada lovelace" but
        // holds no such run. The test uses `words`, which keeps the text's order, as the sorted
        // copy has lost it.
        if (graph::words_contain_run(words, graph::tokenize(name))) {
          mentioned.push_back(std::move(name));
        }
      }
    }
  }
  if (mentioned.empty()) return;
  // The pending table stores the memory's rowid while memory_entities stores its rid, hence both
  // are passed in. OR IGNORE lets a pair that is already listed pass without an error.
  CachedStatement list = cached_statement(
      conn,
      "INSERT OR IGNORE INTO entity_link_pending (entity_name, memory_rowid) SELECT ?1, ?2 "
      "WHERE NOT EXISTS (SELECT 1 FROM memory_entities WHERE memory_rid = ?3 AND "
      "entity_name = ?1)");
  for (const std::string& name : mentioned) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    list->reset();
    list->bind_all(name, rowid, rid);
    list->run();
  }
}

// Lists every row of `st` (rowid, rid, stored text); a damaged memory is
// left out.
void list_rows(VexlorDB& db, Connection& conn, Statement& st) {
  while (st.step()) {
    const std::string rid = st.checked_text(1);
    const std::optional<std::string> text = unless_damaged(
        rid, [&] { return open_record_text(db.encryption(), rid, "text", st.checked_text(2)); });
    // The memory still counts as examined, because the caller moves the frontier past it; a
    // recheck queued for it later brings it back.
    if (!text) continue;
    list_marked_names(conn, st.checked_int64(0), rid, graph::tokenize(*text));
  }
}

// How far the memories and the rechecks have been examined.
struct LinkFrontier {
  int64_t memory_rowid = 0;
  int64_t recheck_seq = 0;

  bool operator==(const LinkFrontier&) const = default;
};

LinkFrontier read_link_frontier(Connection& conn) {
  CachedStatement st = cached_statement(
      conn, "SELECT memory_rowid, recheck_seq FROM entity_link_frontier WHERE id = 0");
  // With no row stored yet, zeros place every positive rowid and seq above the frontier.
  if (!st->step()) return {};
  return LinkFrontier{st->checked_int64(0), st->checked_int64(1)};
}

void write_link_frontier(Connection& conn, const LinkFrontier& frontier) {
  // The fixed id 0 keeps the table to a single row, inserted the first time and overwritten
  // afterwards.
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO entity_link_frontier (id, memory_rowid, recheck_seq) VALUES (0, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET memory_rowid = excluded.memory_rowid, "
      "recheck_seq = excluded.recheck_seq");
  st->bind_all(frontier.memory_rowid, frontier.recheck_seq);
  st->run();
}

// The frontier once everything now in the database has been examined: the
// largest memory rowid and the largest recheck seq (0 when there is none).
LinkFrontier link_horizon(Connection& conn) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memories), "
      "(SELECT COALESCE(MAX(seq), 0) FROM entity_link_rechecks)");
  // The result needs no check: a SELECT without FROM yields exactly one row, and COALESCE turns
  // the NULL of an empty table into 0.
  st->step();
  return LinkFrontier{st->checked_int64(0), st->checked_int64(1)};
}

}  // namespace

void advance_link_frontier(VexlorDB& db, Connection& conn) {
  const LinkFrontier from = read_link_frontier(conn);
  const LinkFrontier to = link_horizon(conn);
  if (from == to) return;
  // Without a marked name there is nothing to list.
  if (has_marks(conn)) {
    if (from.memory_rowid < to.memory_rowid) {
      CachedStatement st = cached_statement(
          conn,
          "SELECT rowid, rid, text FROM memories WHERE rowid > ?1 AND rowid <= ?2 AND "
          "consolidation_status = 'active'");
      // The lower bound is exclusive and the upper inclusive: from 10 to 14 reads rowids 11 to 14,
      // so no memory is read twice or skipped between calls.
      st->bind_all(from.memory_rowid, to.memory_rowid);
      list_rows(db, conn, *st);
    }
    if (from.recheck_seq < to.recheck_seq) {
      // Memories past the old frontier were just examined as they are.
      CachedStatement st = cached_statement(
          conn,
          "SELECT DISTINCT m.rowid, m.rid, m.text FROM entity_link_rechecks r "
          "CROSS JOIN memories m ON m.rowid = r.memory_rowid WHERE r.seq > ?1 AND r.seq <= ?2 "
          "AND m.rowid <= ?3 AND m.consolidation_status = 'active'");
      // The third bound is the old frontier: with it at 10, a recheck of rowid 5 is read, while
      // one of rowid 12 was covered by the pass above. DISTINCT reads a memory once even if
      // several rechecks name it, and CROSS JOIN makes SQLite start from the rechecks instead of
      // scanning the memories.
      st->bind_all(from.recheck_seq, to.recheck_seq, from.memory_rowid);
      list_rows(db, conn, *st);
    }
  }
  // Runs even when no name is marked: a name marked later has by then been linked to every active
  // memory, so these rechecks hold nothing for it.
  if (from.recheck_seq < to.recheck_seq) {
    CachedStatement drop =
        cached_statement(conn, "DELETE FROM entity_link_rechecks WHERE seq <= ?1");
    drop->bind(1, to.recheck_seq);
    drop->run();
  }
  write_link_frontier(conn, to);
}

// Lowers the first word just as mark_name and list_marked_names do; if one of the three used
// another form, marks would be stored but not found.
bool is_marked(Connection& conn, std::string_view first_word, std::string_view name) {
  CachedStatement st = cached_statement(
      conn, "SELECT 1 FROM entity_link_marks WHERE first_word = ?1 AND entity_name = ?2");
  st->bind_all(text::to_lower(first_word), name);
  return st->step();
}

// Call it only once the name is linked to every active memory that mentions it. Later passes read
// only new or rechecked memories, so an older mention left unlinked would stay so. Marking a name
// again changes nothing.
void mark_name(Connection& conn, std::string_view first_word, std::string_view name) {
  CachedStatement st = cached_statement(
      conn, "INSERT OR IGNORE INTO entity_link_marks (first_word, entity_name) VALUES (?1, ?2)");
  st->bind_all(text::to_lower(first_word), name);
  st->run();
}

// The caller has to link what lands in `out` within the same transaction, since the listings are
// deleted here; a rollback then restores both together.
void take_listed_memories(VexlorDB& db, Connection& conn, const std::string& name,
                          std::span<const std::string> name_words,
                          std::vector<MemoryEntityLink>& out) {
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT m.rid, m.text FROM entity_link_pending p CROSS JOIN memories m ON "
        "m.rowid = p.memory_rowid WHERE p.entity_name = ?1 AND m.consolidation_status = 'active'");
    st->bind(1, name);
    while (st->step()) {
      std::string rid = st->checked_text(0);
      const std::optional<std::string> text = unless_damaged(
          rid, [&] { return open_record_text(db.encryption(), rid, "text", st->checked_text(1)); });
      if (!text) continue;
      // A listing knows its memory only by rowid, and that rowid may since have passed to another
      // memory or the text may have changed, so the present words decide.
      if (graph::words_contain_run(graph::tokenize(*text), name_words)) {
        out.emplace_back(std::move(rid), name);
      }
    }
  }
  // Listings of memories that are gone or no longer active go too.
  CachedStatement drop =
      cached_statement(conn, "DELETE FROM entity_link_pending WHERE entity_name = ?1");
  drop->bind(1, name);
  drop->run();
}

}  // namespace vexlordb::claims
