#include "claims/memory_links.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/statement_cache.h"
#include "claims/link_marks.h"
#include "claims/memory_mentions.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::claims {

namespace {

constexpr std::string_view kInsertLink =
    "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)";

// Active memories not yet linked to ?2 whose full-text entry holds every
// term of the expression ?1. CROSS JOIN keeps the full-text match as the
// outer loop, so the cost follows the texts that hold the terms, never the
// number of memories.
constexpr std::string_view kFulltextCandidates =
    "SELECT m.rid, m.text FROM memories_fts CROSS JOIN memories m ON m.rowid = memories_fts.rowid "
    "WHERE memories_fts MATCH ?1 AND m.consolidation_status = 'active' AND NOT EXISTS "
    "(SELECT 1 FROM memory_entities e WHERE e.memory_rid = m.rid AND e.entity_name = ?2)";

constexpr std::string_view kActiveMemories =
    "SELECT rid, text FROM memories WHERE consolidation_status = 'active'";

// The active memories with rowids above ?1, at or below ?2.
constexpr std::string_view kActiveMemoriesBetween =
    "SELECT rid, text FROM memories WHERE consolidation_status = 'active' AND rowid > ?1 AND "
    "rowid <= ?2";

// Every rowid, as the lower bound of the rowids above it.
constexpr int64_t kBeforeEveryRowid = std::numeric_limits<int64_t>::min();

bool has_alphanumeric(std::string_view word) {
  bool found = false;
  text::for_each_run(word, [](UChar32 c) { return text::is_alphanumeric(c); },
                     [&](std::string_view) { found = true; });
  return found;
}

// The full-text expression that every text mentioning the name satisfies:
// each of the name's words as a quoted string, joined by AND. The full-text
// tokenizer splits a quoted word the same way in the query and in the
// stored text, and folds case and diacritics and stems the word on both
// sides, so a text whose words hold the name's words is always among the
// candidates; the candidates are then confirmed with the exact rule. None when no word can be searched
// (a word made of apostrophes only).
std::optional<std::string> fulltext_expression(std::span<const std::string> words) {
  std::string expr;
  for (const std::string& word : words) {
    if (!has_alphanumeric(word)) return std::nullopt;
    if (!expr.empty()) expr += " AND ";
    expr += '"';
    for (char c : word) {
      if (c == '"') expr += '"';
      expr += c;
    }
    expr += '"';
  }
  if (expr.empty()) return std::nullopt;
  return expr;
}

// Inserts the matched pairs; returns those that were new.
std::vector<MemoryEntityLink> insert_links(Connection& conn, std::vector<MemoryEntityLink> pairs) {
  std::vector<MemoryEntityLink> inserted;
  CachedStatement insert = cached_statement(conn, kInsertLink);
  for (MemoryEntityLink& pair : pairs) {
    insert->reset();
    insert->bind_all(pair.first, pair.second);
    if (insert->run() > 0) inserted.push_back(std::move(pair));
  }
  return inserted;
}

// The entity name in column 0 of the current row of `st`; none for a name
// that is not text, a damaged entity (left out of the graph index, with an
// error log, when it was built).
std::optional<std::string> entity_name_of(const Statement& st) {
  if (st.column_type(0) != SQLITE_TEXT) return std::nullopt;
  return st.column_text(0);
}

// The rid (column 0) and stored text (column 1) of the current row of
// `st`, or none when that memory is damaged: logged.
std::optional<std::pair<std::string, std::string>> intact_rid_and_text(const Statement& st) {
  return unless_damaged(st.column_text_view(0),
                        [&] { return std::pair(st.checked_text(0), st.checked_text(1)); });
}

// One name to link and its words.
struct NameToLink {
  const std::string* name;
  std::vector<std::string> words;
};

// The candidates of one name through the full-text index, confirmed.
void match_through_fulltext(Connection& conn, const NameToLink& n, const std::string& expr,
                            std::vector<MemoryEntityLink>& out) {
  CachedStatement st = cached_statement(conn, kFulltextCandidates);
  st->bind_all(expr, *n.name);
  while (st->step()) {
    std::optional<std::pair<std::string, std::string>> row = intact_rid_and_text(*st);
    if (row && graph::words_contain_run(graph::tokenize(row->second), n.words)) {
      out.emplace_back(std::move(row->first), *n.name);
    }
  }
}

// The names the full-text index cannot serve (an encrypted database holds
// sealed text there), in one read of the active memories with rowids above
// `after`, at or below `through`; a damaged text is left out.
void match_by_reading(VexlorDB& db, Connection& conn, std::span<const NameToLink* const> names,
                      int64_t after, int64_t through, std::vector<MemoryEntityLink>& out) {
  CachedStatement st = cached_statement(conn, kActiveMemoriesBetween);
  st->bind_all(after, through);
  while (st->step()) {
    const std::optional<std::string> id = intact_rid(*st, 0);
    if (!id) continue;
    const std::string& rid = *id;
    const std::optional<std::string> text = unless_damaged(
        rid, [&] { return open_record_text(db.encryption(), rid, "text", st->checked_text(1)); });
    if (!text) continue;
    const std::vector<std::string> words = graph::tokenize(*text);
    for (const NameToLink* n : names) {
      if (graph::words_contain_run(words, n->words)) out.emplace_back(rid, *n->name);
    }
  }
}

// Each of `names` once with its words; names without words, which never
// match, are left out.
std::vector<NameToLink> names_to_link(std::span<const std::string> names) {
  std::vector<NameToLink> todo;
  for (size_t i = 0; i < names.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated = repeated || names[j] == names[i];
    std::vector<std::string> words = graph::tokenize(names[i]);
    if (repeated || words.empty()) continue;
    todo.push_back({&names[i], std::move(words)});
  }
  return todo;
}

// The active memories with rowids above `after`, at or below `through`,
// that mention a name of `names` (each with its words), found through the
// full-text index (every word of the name must occur in the text,
// confirmed with the exact rule), or on an encrypted database, whose index
// holds sealed text, by reading them.
void match_names_between(VexlorDB& db, Connection& conn, std::span<const NameToLink> names,
                         int64_t after, int64_t through, std::vector<MemoryEntityLink>& out) {
  if (names.empty()) return;
  if (db.encryption() == nullptr) {
    // The bounds are on the full-text table's rowid, which the full-text
    // index serves by seeking its lists.
    CachedStatement st = cached_statement(
        conn,
        "SELECT m.rid, m.text FROM memories_fts CROSS JOIN memories m ON m.rowid = "
        "memories_fts.rowid WHERE memories_fts MATCH ?1 AND m.consolidation_status = 'active' "
        "AND memories_fts.rowid > ?2 AND memories_fts.rowid <= ?3");
    for (const NameToLink& n : names) {
      const std::optional<std::string> expr = fulltext_expression(n.words);
      if (!expr) continue;
      st->reset();
      st->bind_all(*expr, after, through);
      while (st->step()) {
        std::optional<std::pair<std::string, std::string>> row = intact_rid_and_text(*st);
        if (row && graph::words_contain_run(graph::tokenize(row->second), n.words)) {
          out.emplace_back(std::move(row->first), *n.name);
        }
      }
    }
    return;
  }
  std::vector<const NameToLink*> all;
  for (const NameToLink& n : names) all.push_back(&n);
  match_by_reading(db, conn, all, after, through, out);
}

}  // namespace

std::vector<MemoryEntityLink> link_names_to_later_memories_in_tx(
    VexlorDB& db, Connection& conn, std::span<const std::string> names, std::string_view rid) {
  const std::vector<NameToLink> todo = names_to_link(names);
  if (todo.empty()) return {};
  CachedStatement st = cached_statement(conn, "SELECT rowid FROM memories WHERE rid = ?1");
  st->bind(1, rid);
  if (!st->step()) return {};
  const int64_t after = st->checked_int64(0);
  std::vector<MemoryEntityLink> matches;
  match_names_between(db, conn, todo, after, std::numeric_limits<int64_t>::max(), matches);
  return insert_links(conn, std::move(matches));
}

std::vector<MemoryEntityLink> link_names_to_memories_in_tx(VexlorDB& db, Connection& conn,
                                                           std::span<const std::string> names) {
  const std::vector<NameToLink> todo = names_to_link(names);
  if (todo.empty()) return {};

  // Every marked name now has what it mentions linked or listed.
  advance_link_frontier(db, conn);
  std::vector<MemoryEntityLink> matches;
  std::vector<const NameToLink*> read;
  for (const NameToLink& n : todo) {
    if (is_marked(conn, n.words.front(), *n.name)) {
      take_listed_memories(db, conn, *n.name, n.words, matches);
      continue;
    }
    // A name linked for the first time is matched against every memory,
    // and is marked from then on.
    mark_name(conn, n.words.front(), *n.name);
    const std::optional<std::string> expr =
        db.encryption() == nullptr ? fulltext_expression(n.words) : std::nullopt;
    if (expr) {
      match_through_fulltext(conn, n, *expr, matches);
    } else {
      read.push_back(&n);
    }
  }
  if (!read.empty()) {
    match_by_reading(db, conn, read, kBeforeEveryRowid, std::numeric_limits<int64_t>::max(),
                     matches);
  }
  return insert_links(conn, std::move(matches));
}

void link_in_graph_index(VexlorDB& db, std::span<const MemoryEntityLink> links) {
  if (links.empty()) return;
  db.with_graph_write([&](GraphIndex& g) {
    for (const MemoryEntityLink& link : links) g.link_memory(link.first, link.second);
  });
}

void link_memory_entity(VexlorDB& db, std::string_view memory_rid, std::string_view entity_name) {
  WriteScope scope = db.begin_write();
  scope.conn().execute(kInsertLink, memory_rid, entity_name);
  scope.commit();
  // The index follows the commit while the writer is still held, so a
  // rebuild never reads the table between the two.
  db.with_graph_write([&](GraphIndex& g) { g.link_memory(memory_rid, entity_name); });
}

std::vector<MemoryEntityLink> find_memory_entity_matches(VexlorDB& db) {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> memories;  // rid, stored text
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare("SELECT name FROM entities");
    while (st.step()) {
      if (std::optional<std::string> name = entity_name_of(st)) names.push_back(std::move(*name));
    }
    if (names.empty()) return {};
    Statement mem = conn->prepare(kActiveMemories);
    while (mem.step()) {
      if (auto row = intact_rid_and_text(mem)) memories.push_back(std::move(*row));
    }
  }
  const EncryptionProvider* enc = db.encryption();
  const EntityNameMatcher matcher(std::move(names));
  std::vector<MemoryEntityLink> pairs;
  for (const auto& [rid, stored] : memories) {
    const std::optional<std::string> text =
        unless_damaged(rid, [&] { return open_record_text(enc, rid, "text", stored); });
    if (!text) continue;
    // Pairs in entity order within a memory, each once.
    for (size_t i : matcher.matches(*text)) pairs.emplace_back(rid, matcher.names()[i]);
  }
  return pairs;
}

namespace {

// How far the backfill of changes has examined the file: the memories and
// entity names up to these rowids, and the rechecks up to this seq.
struct BackfillFrontier {
  int64_t memory_rowid = 0;
  int64_t entity_rowid = 0;
  int64_t recheck_seq = 0;
};

std::optional<BackfillFrontier> read_backfill_frontier(Connection& conn) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT memory_rowid, entity_rowid, recheck_seq FROM entity_backfill_frontier WHERE id = 0");
  if (!st->step()) return std::nullopt;
  return BackfillFrontier{st->checked_int64(0), st->checked_int64(1), st->checked_int64(2)};
}

// Everything the file holds now.
BackfillFrontier backfill_horizon(Connection& conn) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memories), (SELECT COALESCE(MAX(rowid), 0) "
      "FROM entities), (SELECT COALESCE(MAX(seq), 0) FROM entity_backfill_rechecks)");
  st->step();
  return BackfillFrontier{st->checked_int64(0), st->checked_int64(1), st->checked_int64(2)};
}

void write_backfill_frontier(Connection& conn, const BackfillFrontier& f) {
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO entity_backfill_frontier (id, memory_rowid, entity_rowid, recheck_seq) VALUES "
      "(0, ?1, ?2, ?3) ON CONFLICT (id) DO UPDATE SET memory_rowid = excluded.memory_rowid, "
      "entity_rowid = excluded.entity_rowid, recheck_seq = excluded.recheck_seq");
  st->bind_all(f.memory_rowid, f.entity_rowid, f.recheck_seq);
  st->run();
}

// Inserts the pairs, ignoring those linked already.
void insert_all(Connection& conn, std::span<const MemoryEntityLink> pairs) {
  CachedStatement insert = cached_statement(conn, kInsertLink);
  for (const MemoryEntityLink& pair : pairs) {
    insert->reset();
    insert->bind_all(pair.first, pair.second);
    insert->run();
  }
}

// The pairs of the memories of `st` (rowid, rid, stored text), matched
// against every name of `matcher`; a damaged text is left out.
void match_memories(VexlorDB& db, Statement& st, const EntityNameMatcher& matcher,
                    std::vector<MemoryEntityLink>& out) {
  while (st.step()) {
    const std::optional<std::string> id = intact_rid(st, 1);
    if (!id) continue;
    const std::string& rid = *id;
    const std::optional<std::string> text = unless_damaged(
        rid, [&] { return open_record_text(db.encryption(), rid, "text", st.checked_text(2)); });
    if (!text) continue;
    for (size_t i : matcher.matches(*text)) out.emplace_back(rid, matcher.names()[i]);
  }
}

bool any_memory_at_or_below(Connection& conn, int64_t rowid) {
  CachedStatement st =
      cached_statement(conn, "SELECT EXISTS (SELECT 1 FROM memories WHERE rowid <= ?1)");
  st->bind(1, rowid);
  st->step();
  return st->checked_int64(0) != 0;
}

std::vector<std::string> entity_names(Connection& conn) {
  std::vector<std::string> names;
  Statement st = conn.prepare("SELECT name FROM entities");
  while (st.step()) {
    if (std::optional<std::string> name = entity_name_of(st)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace

uint64_t backfill_changed_memory_entities(VexlorDB& db, uint64_t max_memories) {
  // Read and linked in one write transaction, so the frontier moves exactly
  // over what was examined; a file with no frontier starts from nothing
  // examined, and the frontier written at the end makes the triggers queue
  // the changes made from then on.
  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  const std::optional<BackfillFrontier> stored = read_backfill_frontier(conn);
  const BackfillFrontier at = stored.value_or(BackfillFrontier{});
  BackfillFrontier to = backfill_horizon(conn);
  // Examined rechecks are deleted: the seq only grows.
  to.recheck_seq = std::max(to.recheck_seq, at.recheck_seq);
  {
    // At most `max_memories` memories past the frontier: the slice ends at
    // the rowid of the last of them; the next pass resumes above it.
    CachedStatement st = cached_statement(
        conn, "SELECT rowid FROM memories WHERE rowid > ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
    st->bind_all(at.memory_rowid, sql_limit(std::max<uint64_t>(max_memories, 1) - 1));
    if (st->step()) to.memory_rowid = std::min(to.memory_rowid, st->checked_int64(0));
  }
  if (at.memory_rowid == to.memory_rowid && at.entity_rowid == to.entity_rowid &&
      at.recheck_seq == to.recheck_seq) {
    if (stored) return 0;  // nothing changed
    write_backfill_frontier(conn, to);
    scope.commit();
    return 0;
  }
  std::vector<MemoryEntityLink> pairs;
  std::vector<std::string> names = entity_names(conn);
  if (!names.empty()) {
    // Names added since, matched against the memories examined before.
    std::vector<std::string> added;
    {
      CachedStatement st =
          cached_statement(conn, "SELECT name FROM entities WHERE rowid > ?1 AND rowid <= ?2");
      st->bind_all(at.entity_rowid, to.entity_rowid);
      while (st->step()) {
        if (std::optional<std::string> name = entity_name_of(*st)) added.push_back(std::move(*name));
      }
    }
    // Before the first memory was examined there is nothing to match them
    // against (and a search per name would cost as much as the first pass).
    if (!any_memory_at_or_below(conn, at.memory_rowid)) added.clear();
    std::vector<NameToLink> to_match;
    for (const std::string& name : added) {
      std::vector<std::string> words = graph::tokenize(name);
      if (!words.empty()) to_match.push_back({&name, std::move(words)});
    }
    match_names_between(db, conn, to_match, kBeforeEveryRowid, at.memory_rowid, pairs);
    // Memories written since, and those queued for a recheck, against
    // every name.
    const EntityNameMatcher matcher(std::move(names));
    CachedStatement st = cached_statement(
        conn,
        "SELECT rowid, rid, text FROM memories WHERE rowid > ?1 AND rowid <= ?2 AND "
        "consolidation_status = 'active' UNION SELECT m.rowid, m.rid, m.text FROM "
        "entity_backfill_rechecks r CROSS JOIN memories m ON m.rowid = r.memory_rowid WHERE "
        "r.seq > ?3 AND r.seq <= ?4 AND m.rowid <= ?1 AND m.consolidation_status = 'active'");
    st->bind_all(at.memory_rowid, to.memory_rowid, at.recheck_seq, to.recheck_seq);
    match_memories(db, *st, matcher, pairs);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  insert_all(conn, pairs);
  {
    CachedStatement drop =
        cached_statement(conn, "DELETE FROM entity_backfill_rechecks WHERE seq <= ?1");
    drop->bind(1, to.recheck_seq);
    drop->run();
  }
  write_backfill_frontier(conn, to);
  scope.commit();
  link_in_graph_index(db, pairs);
  return pairs.size();
}

uint64_t backfill_memory_entities(VexlorDB& db) {
  const std::vector<MemoryEntityLink> pairs = find_memory_entity_matches(db);
  if (pairs.empty()) return 0;
  WriteScope scope = db.begin_write();
  {
    CachedStatement insert = cached_statement(scope.conn(), kInsertLink);
    for (const MemoryEntityLink& pair : pairs) {
      insert->reset();
      insert->bind_all(pair.first, pair.second);
      insert->run();
    }
  }
  scope.commit();
  link_in_graph_index(db, pairs);
  return pairs.size();
}

}  // namespace vexlordb::claims
