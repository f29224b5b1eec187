// The statistics snapshot.

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/oplog_retention.h"
#include "engine/subsystems.h"

namespace vexlordb {

namespace {

// The SQL must contain ?1 when `ns` is given, and must not need it otherwise, since nothing else
// is bound.
int64_t count(Connection& c, std::string_view sql,
              const std::optional<std::string>& ns = std::nullopt) {
  Statement st = c.prepare(sql);
  if (ns) st.bind(1, *ns);
  if (!st.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  return st.column_int64(0);
}

}  // namespace

// Takes the database counts first under the writer connection, releases it, then reads the
// in-memory structures under their own locks. Those later figures can therefore reflect a slightly
// newer state than the counts.
Stats VexlorDB::stats(const std::optional<std::string>& ns) {
  Stats s;
  {
    ConnectionGuard c = writer();
    // One lock, so every count sees the same state of the database. The
    // record counts are narrowed to the namespace when one is given.
    const std::string_view in_ns = ns ? " AND namespace = ?1" : "";
    // The namespace test is appended with AND, so a condition with a bare OR would need
    // parentheses: in "a OR b AND namespace = ?1" the namespace would narrow only b.
    auto count_memories = [&](std::string_view condition) {
      return count(*c, str_cat("SELECT COUNT(*) FROM memories WHERE ", condition, in_ns), ns);
    };
    s.active_memories = count_memories("consolidation_status = 'active'");
    s.consolidated_memories = count_memories("consolidation_status = 'consolidated'");
    s.tombstoned_memories = count_memories("consolidation_status = 'tombstoned'");
    // Tier is a separate column from status, so a cold active memory counts here and under
    // active_memories; the four figures don't add up to a total.
    s.archived_memories = count_memories("storage_tier = 'cold'");
    // Counted over the whole database even when a namespace is given.
    s.edges = count(*c, "SELECT COUNT(*) FROM edges WHERE tombstoned = 0");
    s.entities = count(*c, "SELECT COUNT(*) FROM entities");
    // The entries logged: those held and the superseded reinforcements
    // removed (oplog_retention.h).
    s.operations =
        count(*c, "SELECT COUNT(*) FROM oplog") + oplog_retention::removed_entry_count(*c);
    s.open_conflicts = count(*c, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'");
    s.resolved_conflicts =
        count(*c, "SELECT COUNT(*) FROM conflicts WHERE status IN ('resolved', 'dismissed')");
    s.pending_triggers = count(*c, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
    s.active_patterns = count(*c, "SELECT COUNT(*) FROM patterns WHERE status = 'active'");
    // IS NOT keeps rows whose status is NULL, which a plain <> would drop.
    s.awaiting_embedding = count_memories(
        "embedding IS NULL AND consolidation_status IS NOT 'tombstoned'");
    // DISTINCT counts a record once even if several links supersede it.
    s.superseded_records =
        count(*c, "SELECT COUNT(DISTINCT target_rid) FROM record_links WHERE link_type = "
                  "'supersedes' AND status = 'active' AND selection_state = 'selected'");
  }
  // Scoring cache lock, then graph index lock (taken once for both counts).
  scoring_cache_.with_read([&](const ScoringMap& rows) {
    s.scoring_cache_entries = rows.size();
    s.vec_index_entries = search_state()->delta->len();
    with_graph_read([&](const GraphIndex& g) {
      s.graph_index_entities = g.node_count();
      s.graph_index_edges = g.edge_count();
      return 0;
    });
    return 0;
  });
  s.status_read_policy = status_read_policy() ? "exclude_superseded" : "legacy";
  s.superseded_served_since_boot = superseded_served_.load();
  s.provenance_gate_mode = std::string(provenance_gate_mode().as_str());
  s.provenance_flagged_since_boot = provenance_flagged_.load();
  // Runs last, with the connection and cache locks released, so each step receives the fields
  // filled above.
  for (const subsystems::StatsStep& step : subsystems::stats_steps()) step.fill(*this, s);
  return s;
}

}  // namespace vexlordb
