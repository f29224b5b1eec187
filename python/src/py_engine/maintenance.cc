// The maintenance members of the Python class VexlorDB: moving memories
// between the hot and the cold tier, rebuilding the vector and graph
// indexes, repairing leaked tool-call artifacts, recalibrating the
// importance of unused memories, splitting oversized episodes, burning down
// open conflicts, pruning pending triggers, the maintenance cycle and its
// stored report, relating co-occurring entities, the knowledge gaps of
// recall demand, and the leak audit.
#include <optional>
#include <string>
#include <vector>

#include "claims/cooccurrence.h"
#include "claims/graph_rebuild.h"
#include "cognition/maintenance.h"
#include "cognition/trigger_delivery.h"
#include "conflicts/auto_resolution.h"
#include "memories/artifact_repair.h"
#include "memories/leak_audit.h"
#include "memories/split_pass.h"
#include "memories/storage_tiers.h"
#include "recall/demand.h"
#include "recall/importance_recalibration.h"
#include "py_engine/py_vexlordb.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

constexpr Param kRidParams[] = {{"rid", conv::str}};

nb::object archive(PyVexlorDB& self, ArgsOf<kRidParams> a) {
  const std::string& rid = a.str<"rid">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return memories::archive(engine, rid); }));
}

nb::object hydrate(PyVexlorDB& self, ArgsOf<kRidParams> a) {
  const std::string& rid = a.str<"rid">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return memories::hydrate(engine, rid); }));
}

constexpr Param kEvictParams[] = {{"max_active", conv::u64}};

nb::object evict(PyVexlorDB& self, ArgsOf<kEvictParams> a) {
  const uint64_t max_active = a.u64<"max_active">();
  VexlorDB& engine = self.engine();
  const std::vector<std::string> rids =
      engine_call([&] { return memories::evict(engine, max_active); });
  return py_str_list(rids);
}

nb::object rebuild_vec_index(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  const size_t live = engine_call([&] { return engine.rebuild_vec_index(); });
  return nb::int_(live);
}

nb::object rebuild_graph_index(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return claims::rebuild_graph_index(engine); }));
}

constexpr Param kRepairParams[] = {{"dry_run", conv::boolean, true}};

nb::object repair_tool_call_artifacts(PyVexlorDB& self, ArgsOf<kRepairParams> a) {
  const bool dry_run = a.flag<"dry_run">();
  VexlorDB& engine = self.engine();
  return repair_report_to_dict(
      engine_call([&] { return memories::repair_tool_call_artifacts(engine, dry_run); }));
}

constexpr Param kRecalibrateParams[] = {{"dry_run", conv::boolean, true}};

nb::object recalibrate_unused_importance(PyVexlorDB& self, ArgsOf<kRecalibrateParams> a) {
  const bool dry_run = a.flag<"dry_run">();
  VexlorDB& engine = self.engine();
  const recall::ImportanceRecalibrationReport report =
      engine_call([&] { return recall::recalibrate_unused_importance(engine, dry_run); });
  return importance_recalibration_to_dict(report);
}

constexpr Param kSplitParams[] = {{"dry_run", conv::boolean, true},
                                   {"min_chars", conv::u64, 1500}};

nb::object split_oversized_episodes(PyVexlorDB& self, ArgsOf<kSplitParams> a) {
  const bool dry_run = a.flag<"dry_run">();
  const uint64_t min_chars = a.u64<"min_chars">();
  VexlorDB& engine = self.engine();
  return split_report_to_dict(engine_call([&] {
    return memories::split_oversized_episodes(engine, dry_run, static_cast<size_t>(min_chars));
  }));
}

constexpr Param kBurndownParams[] = {{"dry_run", conv::boolean, true}};

nb::object auto_resolve_conflicts(PyVexlorDB& self, ArgsOf<kBurndownParams> a) {
  const bool dry_run = a.flag<"dry_run">();
  VexlorDB& engine = self.engine();
  const conflicts::ConflictBurndownReport report =
      engine_call([&] { return conflicts::auto_resolve_conflicts(engine, dry_run); });
  return conflict_burndown_to_dict(report);
}

constexpr Param kPruneTriggersParams[] = {{"dry_run", conv::boolean, true},
                                          {"max_pending", conv::u64, 64}};

nb::object prune_triggers(PyVexlorDB& self, ArgsOf<kPruneTriggersParams> a) {
  const bool dry_run = a.flag<"dry_run">();
  const uint64_t max_pending = a.u64<"max_pending">();
  VexlorDB& engine = self.engine();
  const cognition::TriggerPruneReport report =
      engine_call([&] { return cognition::prune_triggers(engine, dry_run, max_pending); });
  return trigger_prune_report_to_dict(report);
}

constexpr Param kMaintenanceParams[] = {{"run_think", conv::boolean, true},
                                         {"burn_down_conflicts", conv::boolean, true},
                                         {"prune_triggers", conv::boolean, true},
                                         {"max_pending_triggers", conv::u64, 64},
                                         {"recalibrate_importance", conv::boolean, true},
                                         {"backfill_entities", conv::boolean, true},
                                         {"auto_relate", conv::boolean, true},
                                         {"max_auto_relate_edges", conv::u64, 500},
                                         {"split_oversized", conv::boolean, false},
                                         {"split_min_chars", conv::u64, 1500},
                                         {"repair_artifacts", conv::boolean, false}};

nb::object run_maintenance_cycle(PyVexlorDB& self, ArgsOf<kMaintenanceParams> a) {
  cognition::MaintenanceCycleConfig config;
  config.run_think = a.flag<"run_think">();
  config.burn_down_conflicts = a.flag<"burn_down_conflicts">();
  config.prune_triggers = a.flag<"prune_triggers">();
  config.max_pending_triggers = a.u64<"max_pending_triggers">();
  config.recalibrate_importance = a.flag<"recalibrate_importance">();
  config.backfill_entities = a.flag<"backfill_entities">();
  config.auto_relate = a.flag<"auto_relate">();
  config.max_auto_relate_edges = a.u64<"max_auto_relate_edges">();
  config.split_oversized = a.flag<"split_oversized">();
  config.split_min_chars = a.u64<"split_min_chars">();
  config.repair_artifacts = a.flag<"repair_artifacts">();
  VexlorDB& engine = self.engine();
  // A report that cannot be written as JSON comes back as "{}".
  const std::string json = engine_call([&]() -> std::string {
    try {
      return cognition::run_maintenance_cycle(engine, config).to_json();
    } catch (const VexlorDbError&) {
      return "{}";
    }
  });
  return py_str(json);
}

nb::object last_maintenance_cycle(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return py_opt_str(engine_call([&] { return cognition::last_maintenance_cycle(engine); }));
}

constexpr Param kAutoRelateParams[] = {{"dry_run", conv::boolean, true},
                                       {"max_edges", conv::u64, 500}};

nb::object auto_relate(PyVexlorDB& self, ArgsOf<kAutoRelateParams> a) {
  const bool dry_run = a.flag<"dry_run">();
  const uint64_t max_edges = a.u64<"max_edges">();
  VexlorDB& engine = self.engine();
  const claims::AutoRelateReport report =
      engine_call([&] { return claims::auto_relate(engine, dry_run, max_edges); });
  nb::dict d;
  d["dry_run"] = nb::bool_(report.dry_run);
  d["pairs_considered"] = report.pairs_considered;
  d["edges_upserted"] = report.edges_upserted;
  return d;
}

constexpr Param kGapParams[] = {{"min_count", conv::i64, 3},
                                 {"max_avg_top_score", conv::f64, 0.4},
                                 {"limit", conv::i64, 20},
                                 {"namespace", conv::opt_str, kNone}};

nb::object knowledge_gaps(PyVexlorDB& self, ArgsOf<kGapParams> a) {
  const int64_t min_count = a.i64<"min_count">();
  const double max_avg = a.f64<"max_avg_top_score">();
  const int64_t limit = a.i64<"limit">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  const std::vector<KnowledgeGap> gaps = engine_call(
      [&] { return recall::knowledge_gaps(engine, ns, min_count, max_avg, limit); });
  nb::list out;
  for (const KnowledgeGap& g : gaps) out.append(knowledge_gap_to_dict(g));
  return out;
}

constexpr Param kAuditParams[] = {{"max_rids", conv::u64, 100}};

nb::object audit_leak_candidates(PyVexlorDB& self, ArgsOf<kAuditParams> a) {
  const uint64_t max_rids = a.u64<"max_rids">();
  VexlorDB& engine = self.engine();
  const memories::LeakAudit audit =
      engine_call([&] { return memories::audit_leak_candidates(engine, max_rids); });
  nb::dict d;
  d["window_floor"] = py_opt_float(audit.window_floor);
  d["candidate_count"] = nb::int_(audit.candidate_count);
  d["candidate_rids"] = py_str_list(audit.candidate_rids);
  d["damaged_count"] = nb::int_(audit.damaged_count);
  d["damaged_rids"] = py_str_list(audit.damaged_rids);
  return d;
}

const Registration kMaintenanceMembers(
    "VexlorDB",
    {
        method<archive>(
            {.name = "archive",
             .doc = "Move an active memory of the hot tier to the cold tier, where its "
                    "embedding is stored compressed and vector search does not see it. True "
                    "when it moved; False when the rid names no active memory of the hot "
                    "tier. A memory without a stored embedding is refused with RuntimeError."}),
        method<hydrate>(
            {.name = "hydrate",
             .doc = "Move a memory of the cold tier back to the hot tier; an active or "
                    "consolidated one is found by vector search again at once. True when it "
                    "moved; False when the rid names no memory of the cold tier. When the "
                    "vector index refuses the vector (Backpressure when it is full) the memory "
                    "stays cold."}),
        method<evict>(
            {.name = "evict",
             .doc = "Archive active memories of the hot tier, lowest keep score first, until "
                    "at most max_active are left; returns the rids archived, in order. A "
                    "memory without a stored embedding is skipped, so the list may be "
                    "shorter."}),
        method<rebuild_vec_index>(
            {.name = "rebuild_vec_index",
             .doc = "Rebuild the vector index from the stored embeddings of the hot active "
                    "and consolidated memories; returns the number of vectors indexed."}),
        method<rebuild_graph_index>(
            {.name = "rebuild_graph_index",
             .doc = "Rebuild the in-memory knowledge graph from the stored entities, live "
                    "edges and memory-entity links (forgotten memories are not linked back); "
                    "returns its number of nodes."}),
        method<repair_tool_call_artifacts>(
            {.name = "repair_tool_call_artifacts",
             .doc = "Repair memories whose stored text carries a leaked tool-call "
                    "serialisation: cut the artifact, embed the cleaned text again and keep an "
                    "audit row of the change (artifact_repair_audit). Run it with dry_run=True "
                    "first to see the scope (nothing is written), then with dry_run=False to "
                    "apply. A row changed by another writer meanwhile is skipped and examined "
                    "again by a later pass. Returns {dry_run, scanned, artifacts_found, "
                    "repaired, skipped_concurrent_modification, stripped_bytes, sample_rids, "
                    "errors}, errors as {rid, message} dicts."}),
        method<recalibrate_unused_importance>(
            {.name = "recalibrate_unused_importance",
             .doc = "Use it or lose it: lower the importance of active memories above 0.5 "
                    "that have gone unaccessed for long and were rarely accessed, towards a "
                    "ceiling between 1.0 and 0.7 (never raised, never below 0.7). Background "
                    "maintenance: run it as a dry run first, which reports what a real run "
                    "would change and writes nothing. Returns {dry_run, scanned, adjusted, "
                    "total_drift, sample_rids}."}),
        method<split_oversized_episodes>(
            {.name = "split_oversized_episodes",
             .doc = "Split oversized episodic memories (plain text of at least min_chars "
                    "characters) into atomic semantic facts, each linked back to its episode "
                    "by a derived_from link, and mark the episode consolidated. Background "
                    "maintenance: run it as a dry run first, which writes nothing. Running it "
                    "again after a failure records no fact twice. Returns {dry_run, "
                    "episodes_scanned, episodes_split, atomic_facts_created, "
                    "sample_parent_rids, errors}."}),
        method<auto_resolve_conflicts>(
            {.name = "auto_resolve_conflicts",
             .doc = "Burn down open conflicts: resolve the unambiguous ones (low or medium "
                    "priority, kind minor, temporal, preference or consolidation, both "
                    "memories active) by keeping the newer memory and forgetting the older, "
                    "and leave the ambiguous or high-stakes ones open for an operator. Run "
                    "it as a dry run first, which counts and writes nothing. Returns "
                    "{dry_run, open_before, auto_resolved, routed_to_operator, "
                    "sample_resolved, errors}; a failed resolution is listed in errors."}),
        method<prune_triggers>(
            {.name = "prune_triggers",
             .doc = "Bound the backlog of pending triggers: expire the overdue ones, then the "
                    "least urgent (oldest first among equals) above max_pending. Run it as a "
                    "dry run first, which reports what a real run would do and changes nothing. "
                    "Returns {dry_run, pending_before, expired_overdue, expired_over_cap, "
                    "pending_after}."}),
        method<run_maintenance_cycle>(
            {.name = "run_maintenance_cycle",
             .doc = "Run one maintenance cycle (the engine's sleep cycle): a think cycle, entity "
                    "backfill, co-occurrence auto-relate, conflict burn-down, trigger pruning "
                    "and importance recalibration, each once when enabled, and, only when asked "
                    "for, the heavier passes that rewrite the corpus (split_oversized, "
                    "repair_artifacts). The backfill and auto-relate look only at what "
                    "changed since their last pass: entities_linked counts the pairs matched "
                    "in this pass, relations_upserted the relations written. A failing step "
                    "adds a line to errors and the later steps still run. The report is "
                    "stored (last_maintenance_cycle, and the session digest shows it) and "
                    "returned as JSON text. The host schedules the cycle; the engine keeps no "
                    "timer."}),
        method<last_maintenance_cycle>(
            {.name = "last_maintenance_cycle",
             .doc = "The report of the last stored maintenance cycle as JSON text, or None."}),
        method<auto_relate>(
            {.name = "auto_relate",
             .doc = "Relate the entities that co-occur in memories (a co_occurs_with edge per "
                    "pair, weighted by the shared count), at most max_edges pairs, most "
                    "frequent first; a dry run writes nothing. Returns {dry_run, "
                    "pairs_considered, edges_upserted}."}),
        method<knowledge_gaps>(
            {.name = "knowledge_gaps",
             .doc = "Queries asked often and answered poorly: the recall demand of one "
                    "scope with at least min_count askings and an average top score of at "
                    "most max_avg_top_score, most asked first, at most limit of them. "
                    "namespace None reads the recalls made without a namespace filter; a "
                    "namespace reads that namespace's demand; one call never mixes the "
                    "two."}),
        method<audit_leak_candidates>(
            {.name = "audit_leak_candidates",
             .doc = "Windowed leak-candidate audit: memories created at or after the oldest "
                    "operation-log entry that neither a record, record_with_rid, consolidate "
                    "or correct entry nor replication accounts for. Returns {window_floor, "
                    "candidate_count, candidate_rids, damaged_count, damaged_rids}, the "
                    "candidates newest first, at most max_rids of them. On an encrypted "
                    "database the damaged memories are those whose sealed text, metadata or "
                    "embedding no longer opens (a changed byte on disk), in rid order, at most "
                    "max_rids of them."}),
    });

}  // namespace

}  // namespace vexlordb::py
