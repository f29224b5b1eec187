/*
 * Checks the snapshot that VexlorDB::stats() returns against databases whose contents are known
 * exactly. Each test opens an in-memory database; the filled ones get their rows by plain SQL on
 * the writer connection, while log entries, cache entries, index entries and settings go in
 * through the engine's own calls. The snapshot is then compared field by field, once without a
 * namespace and, in two tests, with one. A namespace narrows the four memory counts and leaves the
 * database-wide figures as they were. The last test covers a count that cannot be read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

// Empty tables must read as zero instead of failing, and the two policy fields must carry text
// even before anything has set them. These strings are the starting values that
// EveryFieldCountsWhatItNames later moves away from.
TEST(StatsTest, EmptyDatabase) {
  auto db = VexlorDB::open(":memory:", 8);
  Stats s = db->stats(std::nullopt);
  EXPECT_EQ(s.active_memories, 0);
  EXPECT_EQ(s.operations, 0);
  EXPECT_EQ(s.scoring_cache_entries, 0u);
  EXPECT_EQ(s.vec_index_entries, 0u);
  EXPECT_EQ(s.status_read_policy, "exclude_superseded");
  EXPECT_EQ(s.provenance_gate_mode, "enforce");
}

// The namespace contains a quote, written it''s in SQL and it's in C++, so a filter that pasted
// the name unescaped into its statement would fail here. Rows a and c are active, giving 2
// overall, but only a is in the quoted namespace, giving 1.
TEST(StatsTest, NamespaceNarrowsOnlyTheRecordCounts) {
  auto db = VexlorDB::open(":memory:", 8);
  {
    // The guard lives in its own block so that the writer is given back before log_op() and
    // stats() run.
    ConnectionGuard c = db->writer();
    c->exec(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
        "last_access, namespace, consolidation_status, storage_tier) VALUES "
        "('a', 'e', 't', 0, 0, 0.5, 1, 0, 'it''s', 'active', 'hot'), "
        "('b', 'e', 't', 0, 0, 0.5, 1, 0, 'it''s', 'tombstoned', 'cold'), "
        "('c', 'e', 't', 0, 0, 0.5, 1, 0, 'other', 'active', 'hot')");
  }
  db->log_op("note", std::nullopt, nlohmann::json::object());
  Stats all = db->stats(std::nullopt);
  Stats quoted = db->stats(std::string("it's"));
  EXPECT_EQ(all.active_memories, 2);
  EXPECT_EQ(quoted.active_memories, 1);
  EXPECT_EQ(quoted.tombstoned_memories, 1);
  EXPECT_EQ(quoted.archived_memories, 1);  // tombstoned and cold count in both
  // The rows inserted by SQL left no log entry, so the single log_op() call accounts for the 1,
  // and the namespace does not hide it.
  EXPECT_EQ(quoted.operations, all.operations);
  EXPECT_EQ(quoted.operations, 1);
}


// Every field from rows of every kind it counts, with the rows it must not
// count beside them.
TEST(StatsTest, EveryFieldCountsWhatItNames) {
  // Dimension 4 matches the four-float vectors appended to the delta below.
  auto db = VexlorDB::open(":memory:", 4);
  db->write([&](Connection& c) {
    // One script fills seven tables. Six memories give 3 active (a1, a2, a3), 1 consolidated (c1)
    // and 2 tombstoned (t1, t2); the cold ones, a2 and t1, give 2 archived whatever their status.
    // Of three claims k3 is tombstoned, leaving 2 edges. When adding a row, recompute both the
    // overall and the 'ns' expectations.
    c.exec(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
        "last_access, namespace, consolidation_status, storage_tier) VALUES "
        "('a1', 'e', 't', 0, 0, 0.5, 1, 0, 'ns', 'active', 'hot'), "
        "('a2', 'e', 't', 0, 0, 0.5, 1, 0, 'ns', 'active', 'cold'), "
        "('a3', 'e', 't', 0, 0, 0.5, 1, 0, 'other', 'active', 'hot'), "
        "('c1', 'e', 't', 0, 0, 0.5, 1, 0, 'ns', 'consolidated', 'hot'), "
        "('t1', 'e', 't', 0, 0, 0.5, 1, 0, 'other', 'tombstoned', 'cold'), "
        "('t2', 'e', 't', 0, 0, 0.5, 1, 0, 'other', 'tombstoned', 'hot');"
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) VALUES "
        "('k1', 'A', 'B', 'knows', 0, 0), ('k2', 'B', 'C', 'knows', 0, 0), "
        "('k3', 'A', 'C', 'knows', 0, 1);"
        "INSERT INTO entities (name, first_seen, last_seen) VALUES ('A', 0, 0), ('B', 0, 0), "
        "('C', 0, 0), ('D', 0, 0);"
        "INSERT INTO conflicts (conflict_id, conflict_type, status, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
        "('f1', 'x', 'open', 'a1', 'a3', 0, 'd', 'r', x'00', 'o'), "
        "('f2', 'x', 'open', 'a1', 'a3', 0, 'd', 'r', x'00', 'o'), "
        "('f3', 'x', 'resolved', 'a1', 'a3', 0, 'd', 'r', x'00', 'o'), "
        "('f4', 'x', 'dismissed', 'a1', 'a3', 0, 'd', 'r', x'00', 'o'), "
        "('f5', 'x', 'acknowledged', 'a1', 'a3', 0, 'd', 'r', x'00', 'o');"
        "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
        "suggested_action, created_at, hlc, origin_actor) VALUES "
        "('g1', 'x', 1, 'pending', 'r', 's', 0, x'00', 'o'), "
        "('g2', 'x', 1, 'delivered', 'r', 's', 0, x'00', 'o');"
        "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, "
        "first_seen, last_confirmed, hlc, origin_actor) VALUES "
        "('p1', 'x', 'active', 1, 'd', 0, 0, x'00', 'o'), "
        "('p2', 'x', 'active', 1, 'd', 0, 0, x'00', 'o'), "
        "('p3', 'x', 'retired', 1, 'd', 0, 0, x'00', 'o');"
        // Two records are superseded (a1 twice over); the other links do not
        // count: retracted, unselected, another type.
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
        "selection_state, created_at, hlc, origin_actor) VALUES "
        "('l1', 'a2', 'a1', 'supersedes', 'active', 'selected', 0, x'00', 'o'), "
        "('l2', 'a3', 'a1', 'supersedes', 'active', 'selected', 0, x'00', 'o'), "
        "('l3', 'a1', 'c1', 'supersedes', 'active', 'selected', 0, x'00', 'o'), "
        "('l4', 'a1', 'a2', 'supersedes', 'retracted', 'selected', 0, x'00', 'o'), "
        "('l5', 'a1', 'a3', 'supersedes', 'active', 'unselected', 0, x'00', 'o'), "
        "('l6', 'a1', 't1', 'supports', 'active', 'selected', 0, x'00', 'o');");
  });
  db->log_op("note", std::nullopt, nlohmann::json::object());
  db->log_op("note", std::nullopt, nlohmann::json::object());
  // The cache is filled directly, since rows inserted by SQL do not pass through the engine. The
  // three keys are distinct, so 3 entries are expected.
  db->cache_insert("a1", ScoringRow{});
  db->cache_insert("a3", ScoringRow{});
  db->cache_insert("c1", ScoringRow{});
  auto delta = db->search_state()->delta;
  // The three delta calls use three different rids, each with a fresh sequence number: a1
  // published, a3 unpublished, t2 only a tombstone. All of them count, hence 3 index entries.
  delta->append_inner("a1", std::vector<float>{1, 0, 0, 0}, db->next_delta_seq(), true);
  delta->append_inner("a3", std::vector<float>{0, 1, 0, 0}, db->next_delta_seq(), false);
  delta->tombstone("t2", db->next_delta_seq());
  // The in-memory graph is built apart from the claims and entities tables, and its edge total
  // differs on purpose: 3 here against 2 live claims, so reading one source for the other would
  // show. D has no edge and still counts as an entity.
  db->with_graph_write([](GraphIndex& g) {
    g.add_edge("A", "B", 1.0f);
    g.add_edge("B", "C", 1.0f);
    g.add_edge("C", "C", 1.0f);
    g.add_entity("D", "person");
  });
  // Both settings leave their starting values, so the snapshot must report the current setting and
  // not a fixed string.
  db->set_status_read_policy(false);
  db->set_provenance_gate_mode(GateMode::Warn);
  // The two counters get different amounts, 5 and 7, so swapped fields would fail.
  db->superseded_served_counter() += 5;
  db->provenance_flagged_counter() += 7;

  const Stats all = db->stats(std::nullopt);
  EXPECT_EQ(all.active_memories, 3);
  EXPECT_EQ(all.consolidated_memories, 1);
  EXPECT_EQ(all.tombstoned_memories, 2);
  EXPECT_EQ(all.archived_memories, 2);
  EXPECT_EQ(all.edges, 2);
  EXPECT_EQ(all.entities, 4);
  EXPECT_EQ(all.operations, 2);
  EXPECT_EQ(all.open_conflicts, 2);
  // Three of the five conflicts are not open, yet 2 are expected, so one of those statuses belongs
  // to neither count.
  EXPECT_EQ(all.resolved_conflicts, 2);
  EXPECT_EQ(all.pending_triggers, 1);
  EXPECT_EQ(all.active_patterns, 2);
  EXPECT_EQ(all.scoring_cache_entries, 3u);
  EXPECT_EQ(all.vec_index_entries, 3u);  // unpublished entry and tombstone included
  EXPECT_EQ(all.graph_index_entities, 4u);
  EXPECT_EQ(all.graph_index_edges, 3u);  // the self-loop counts once
  EXPECT_EQ(all.status_read_policy, "legacy");
  // Counts superseded targets, not links: l1 and l2 both point at a1 and l3 at c1, so three
  // qualifying links give 2.
  EXPECT_EQ(all.superseded_records, 2);
  EXPECT_EQ(all.superseded_served_since_boot, 5u);
  EXPECT_EQ(all.provenance_gate_mode, "warn");
  EXPECT_EQ(all.provenance_flagged_since_boot, 7u);

  const Stats ns = db->stats(std::string("ns"));
  // In 'ns', a1 and a2 are active, c1 is consolidated and a2 is the only cold row; both tombstoned
  // rows are in 'other', hence 0.
  EXPECT_EQ(ns.active_memories, 2);
  EXPECT_EQ(ns.consolidated_memories, 1);
  EXPECT_EQ(ns.tombstoned_memories, 0);
  EXPECT_EQ(ns.archived_memories, 1);
  const Stats none = db->stats(std::string("absent"));
  EXPECT_EQ(none.active_memories + none.consolidated_memories + none.tombstoned_memories +
                none.archived_memories,
            0);
  // Compared with the unfiltered snapshot, even for a namespace with no rows, so a filter that
  // leaked into one of these figures would show.
  for (const Stats* narrowed : {&ns, &none}) {
    EXPECT_EQ(narrowed->edges, all.edges);
    EXPECT_EQ(narrowed->entities, all.entities);
    EXPECT_EQ(narrowed->operations, all.operations);
    EXPECT_EQ(narrowed->open_conflicts, all.open_conflicts);
    EXPECT_EQ(narrowed->resolved_conflicts, all.resolved_conflicts);
    EXPECT_EQ(narrowed->pending_triggers, all.pending_triggers);
    EXPECT_EQ(narrowed->active_patterns, all.active_patterns);
    EXPECT_EQ(narrowed->scoring_cache_entries, all.scoring_cache_entries);
    EXPECT_EQ(narrowed->vec_index_entries, all.vec_index_entries);
    EXPECT_EQ(narrowed->graph_index_entities, all.graph_index_entities);
    EXPECT_EQ(narrowed->graph_index_edges, all.graph_index_edges);
    EXPECT_EQ(narrowed->superseded_records, all.superseded_records);
    EXPECT_EQ(narrowed->status_read_policy, all.status_read_policy);
    EXPECT_EQ(narrowed->provenance_gate_mode, all.provenance_gate_mode);
  }
}

// Dropping one table makes a single count fail. The call must pass on SQLite's error instead of
// returning a partly filled snapshot, and must not keep the writer on the way out.
TEST(StatsTest, AFailedCountFailsTheCallAndFreesTheWriter) {
  auto db = VexlorDB::open(":memory:", 4);
  db->write([](Connection& c) { c.exec("DROP TABLE patterns"); });
  EXPECT_THAT(testing::error_text([&] { db->stats(std::nullopt); }),
              ::testing::HasSubstr("no such table: patterns"));
  ConnectionGuard c = db->writer();  // released again
}

}  // namespace
}  // namespace vexlordb
