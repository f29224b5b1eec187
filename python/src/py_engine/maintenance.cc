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

// Runs upkeep work on the engine at the request of Python, either one step at a time or as a whole
// cycle. Each function unpacks its arguments, if it takes some, makes one engine call inside
// engine_call and then converts the outcome to a bool, number, list, dict or JSON text. Nothing is
// stored here between calls; a step's effects and the report of the last cycle live in the engine.
// The steps need no set order here, and run_maintenance_cycle passes its choice of steps to the
// engine in a single config.
constexpr Param kRidParams[] = {{"rid", conv::str}};

// archive and hydrate take the same single rid and hand back the engine's bool unchanged, so a
// caller should test the result and not rely on the absence of an exception alone.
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

// There is no default, so the caller has to state how many memories may stay active; a bare
// evict() cannot move anything by accident.
constexpr Param kEvictParams[] = {{"max_active", conv::u64}};

nb::object evict(PyVexlorDB& self, ArgsOf<kEvictParams> a) {
  const uint64_t max_active = a.u64<"max_active">();
  VexlorDB& engine = self.engine();
  const std::vector<std::string> rids =
      engine_call([&] { return memories::evict(engine, max_active); });
  // The rids come back as a list, empty when the engine evicted nothing, so the caller learns
  // which records were affected and not just how many.
  return py_str_list(rids);
}

nb::object rebuild_vec_index(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  // This rebuild is a method of the engine itself, while the graph rebuild below is a free
  // function in claims. Both hand back a number.
  const size_t live = engine_call([&] { return engine.rebuild_vec_index(); });
  return nb::int_(live);
}

nb::object rebuild_graph_index(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return claims::rebuild_graph_index(engine); }));
}

// A call without arguments is a dry run; the caller must pass dry_run=False to ask for real
// changes. The other single steps that have this flag use the same default, and keeping it equal
// matters to callers who rely on it.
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

// The default of 1500 is repeated as split_min_chars in the table of the cycle. The two are
// separate literals, so changing one alone makes the single step and the cycle split at different
// sizes.
constexpr Param kSplitParams[] = {{"dry_run", conv::boolean, true},
                                   {"min_chars", conv::u64, 1500}};

nb::object split_oversized_episodes(PyVexlorDB& self, ArgsOf<kSplitParams> a) {
  const bool dry_run = a.flag<"dry_run">();
  const uint64_t min_chars = a.u64<"min_chars">();
  VexlorDB& engine = self.engine();
  return split_report_to_dict(engine_call([&] {
    // The argument arrives as a 64-bit number and the engine takes a size_t; the cast spells out
    // that conversion and changes nothing where size_t also has 64 bits.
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

// The limit of 64 appears again as max_pending_triggers in the table of the cycle and should be
// changed in both places together.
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

// Unlike the single steps, the cycle has no dry_run argument. Splitting episodes and repairing
// artifacts are off unless the caller turns them on, while the other steps are on by default. A
// bare run_maintenance_cycle() therefore asks for five follow-up steps besides the think run.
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
  // Each parameter of the table is copied into the config, so the defaults in the table win over
  // those the struct may have. A new option needs both a table entry and a line here; without the
  // line the argument would be accepted and have no effect. The limits are copied even when the
  // flag of their step is off.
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
  // The report reaches Python as JSON text, so the caller has to parse it, whereas steps such as
  // prune_triggers return a dict.
  return py_str(json);
}

nb::object last_maintenance_cycle(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  // The engine's answer is an optional string, so a caller must be ready for there being no stored
  // report.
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
  // The flag is taken from the report and not from the argument, so the dict itself tells which
  // mode its two counts belong to.
  d["dry_run"] = nb::bool_(report.dry_run);
  // The counts are assigned as plain C++ numbers; nanobind converts them to Python integers on
  // assignment, so no explicit wrapper is needed.
  d["pairs_considered"] = report.pairs_considered;
  d["edges_upserted"] = report.edges_upserted;
  return d;
}

// min_count and limit are signed here, matching the int64_t values handed to the engine, while the
// limits in the other tables of this group are unsigned.
constexpr Param kGapParams[] = {{"min_count", conv::i64, 3},
                                 {"max_avg_top_score", conv::bound, 0.4},
                                 {"limit", conv::i64, 20},
                                 {"namespace", conv::opt_str, kNone}};

nb::object knowledge_gaps(PyVexlorDB& self, ArgsOf<kGapParams> a) {
  const int64_t min_count = a.i64<"min_count">();
  const double max_avg = a.f64<"max_avg_top_score">();
  const int64_t limit = a.i64<"limit">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  // The engine takes the namespace first, although it is the last parameter in Python. min_count
  // and limit are both int64_t, so swapping them would compile without complaint; with the
  // defaults the call passes 3, 0.4 and 20 in that order.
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
  // The counts come from fields of their own and are not the lengths of the lists beside them.
  // Keep them separate, since max_rids is a limit given to the audit and a list may not show
  // everything that was counted.
  d["candidate_count"] = nb::int_(audit.candidate_count);
  d["candidate_rids"] = py_str_list(audit.candidate_rids);
  d["damaged_count"] = nb::int_(audit.damaged_count);
  d["damaged_rids"] = py_str_list(audit.damaged_rids);
  d["damaged_value_count"] = nb::int_(audit.damaged_value_count);
  nb::list values;
  for (const memories::DamagedValue& v : audit.damaged_values) {
    // A new dict is made for each damaged value because the list stores references. One dict
    // reused across the loop would leave every entry showing the last value.
    nb::dict value;
    value["table"] = py_str(v.table);
    value["id"] = py_str(v.id);
    value["column"] = py_str(v.column);
    values.append(value);
  }
  d["damaged_values"] = values;
  return d;
}

// The functions above sit in an unnamed namespace, so this table is their way out to Python: one
// that is added without an entry here cannot be called from there.
const Registration kMaintenanceMembers(
    "VexlorDB",
    {
        method<archive>({.name = "archive"}),
        method<hydrate>({.name = "hydrate"}),
        method<evict>({.name = "evict"}),
        method<rebuild_vec_index>({.name = "rebuild_vec_index"}),
        method<rebuild_graph_index>({.name = "rebuild_graph_index"}),
        method<repair_tool_call_artifacts>({.name = "repair_tool_call_artifacts"}),
        method<recalibrate_unused_importance>({.name = "recalibrate_unused_importance"}),
        method<split_oversized_episodes>({.name = "split_oversized_episodes"}),
        method<auto_resolve_conflicts>({.name = "auto_resolve_conflicts"}),
        method<prune_triggers>({.name = "prune_triggers"}),
        method<run_maintenance_cycle>({.name = "run_maintenance_cycle"}),
        method<last_maintenance_cycle>({.name = "last_maintenance_cycle"}),
        method<auto_relate>({.name = "auto_relate"}),
        method<knowledge_gaps>({.name = "knowledge_gaps"}),
        method<audit_leak_candidates>({.name = "audit_leak_candidates"}),
    });

}  // namespace

}  // namespace vexlordb::py
