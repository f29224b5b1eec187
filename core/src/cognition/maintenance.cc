/*
 * Runs one housekeeping cycle over a store and leaves a record of it. Each enabled step goes
 * through `run_step`, which turns an exception into an error line, so a step's result reaches the
 * report only if its call returned. The finished report is turned into JSON, stored in the meta
 * table, logged as a summary and handed back to the caller. `last_maintenance_cycle` later reads
 * that stored text through a reader connection, without parsing it.
 */
#include "cognition/maintenance.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/free_memory.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/cooccurrence.h"
#include "claims/memory_links.h"
#include "cognition/think.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

namespace {

constexpr const char* kMaintenanceTarget = "vexlordb::audit::maintenance";
// Shared by the write at the end of a cycle and by `last_maintenance_cycle`; the two must agree,
// or the reader finds nothing.
constexpr std::string_view kMetaKey = "last_maintenance_cycle";

// Runs `step`; on failure adds "<prefix><error text>" to the report's
// errors. The cycle goes on either way.
template <class Step>
void run_step(MaintenanceCycleReport& report, std::string_view prefix, Step&& step) {
  try {
    step();
  } catch (const VexlorDbError& e) {
    // This handler stands ahead of the general one so that the line carries `message()` rather
    // than `what()`.
    report.errors.push_back(str_cat(prefix, e.message()));
  } catch (const std::exception& e) {
    report.errors.push_back(str_cat(prefix, e.what()));
  }
}

// Zero and empty stay distinct: a step that ran and found nothing gives `0`, a step that was
// disabled or failed gives `null`.
void append_opt(std::string& out, const std::optional<uint64_t>& value) {
  out.append(value ? std::to_string(*value) : "null");
}

// `json` is called only when the report is present, and its text is appended unquoted, so it must
// return a complete JSON value.
template <class Report, class Json>
void append_report(std::string& out, const std::optional<Report>& report, Json&& json) {
  out.append(report ? json(*report) : "null");
}

}  // namespace

// The object is put together by hand, which fixes the key order; every key after the first brings
// its own leading comma. The function-level try covers the whole body, so a JSON library exception
// from a nested report is also rethrown as Serialization.
std::string MaintenanceCycleReport::to_json() const try {
  std::string out = "{\"ran_at\":";
  out.append(format_f64(ran_at));
  out.append(",\"think_consolidations\":");
  append_opt(out, think_consolidations);
  out.append(",\"think_conflicts_found\":");
  append_opt(out, think_conflicts_found);
  out.append(",\"think_triggers_expired\":");
  append_opt(out, think_triggers_expired);
  out.append(",\"entities_linked\":");
  append_opt(out, entities_linked);
  out.append(",\"relations_upserted\":");
  append_opt(out, relations_upserted);
  out.append(",\"conflicts\":");
  append_report(out, conflicts, [](const auto& r) { return r.serialize(); });
  out.append(",\"triggers\":");
  append_report(out, triggers, [](const auto& r) { return prune_report_json(r); });
  out.append(",\"importance\":");
  append_report(out, importance, [](const auto& r) { return r.to_json(); });
  out.append(",\"split\":");
  append_report(out, split, [](const auto& r) { return r.to_json(); });
  out.append(",\"repair\":");
  append_report(out, repair, [](const auto& r) { return r.to_json(); });
  out.append(",\"errors\":");
  // Error lines are free text and may hold quotes or control characters, so the library does the
  // escaping. `dump()` throws on invalid UTF-8, which the handler below converts.
  out.append(nlohmann::json(errors).dump());
  out.push_back('}');
  return out;
} catch (const nlohmann::json::exception& e) {
  throw VexlorDbError::Serialization(e.what());
}

MaintenanceCycleReport run_maintenance_cycle(VexlorDB& db, const MaintenanceCycleConfig& config) {
  MaintenanceCycleReport report;
  // Taken before the first step, so it marks when the cycle began, not when it ended.
  report.ran_at = now_secs();

  if (config.run_think) {
    run_step(report, "think: ", [&] {
      // All three fields are filled from one result after `think` returns; if it throws, all three
      // stay empty together.
      const ThinkResult result = think(db, ThinkConfig{});
      report.think_consolidations = result.consolidation_count;
      report.think_conflicts_found = result.conflicts_found;
      report.think_triggers_expired = result.expired_triggers;
    });
  }
  // Both passes look only at what changed since their last pass and bring
  // the graph index in step with what they write, so no rebuild follows.
  if (config.backfill_entities) {
    // Runs ahead of auto_relate so that the pairs matched here can be counted in the same cycle: a
    // new memory naming two known entities yields two links here and one relation in the next
    // step.
    run_step(report, "entities: ", [&] {
      report.entities_linked = claims::backfill_changed_memory_entities(db, config.max_backfill_memories);
    });
  }
  if (config.auto_relate) {
    run_step(report, "auto_relate: ", [&] {
      report.relations_upserted =
          claims::auto_relate_changes(db, config.max_auto_relate_edges,
                                      config.max_cooccurrence_links).edges_upserted;
    });
  }
  if (config.burn_down_conflicts) {
    run_step(report, "conflicts: ",
             [&] { report.conflicts = conflicts::auto_resolve_conflicts(db, /*dry_run=*/false); });
  }
  if (config.prune_triggers) {
    run_step(report, "triggers: ", [&] {
      report.triggers = prune_triggers(db, /*dry_run=*/false, config.max_pending_triggers);
    });
  }
  if (config.recalibrate_importance) {
    run_step(report, "importance: ", [&] {
      report.importance = recall::recalibrate_unused_importance(db, /*dry_run=*/false);
    });
  }
  if (config.split_oversized) {
    run_step(report, "split: ", [&] {
      report.split = memories::split_oversized_episodes(
          db, /*dry_run=*/false, static_cast<size_t>(config.split_min_chars));
    });
  }
  if (config.repair_artifacts) {
    run_step(report, "repair: ",
             [&] { report.repair = memories::repair_tool_call_artifacts(db, /*dry_run=*/false); });
  }

  // The report is what the host acts on; a failure to store it loses only
  // the copy the digest shows.
  try {
    // Serialized after the last step, so the stored copy holds every error line, and before
    // `db.write` is entered, so the write itself only puts a ready string.
    const std::string json = report.to_json();
    db.write([&](Connection& conn) { VexlorDB::put_meta(conn, kMetaKey, json); });
  } catch (const std::exception&) {
  }
  release_free_memory();  // what the steps read and built is transient
  LOG_INFO(kMaintenanceTarget, "maintenance cycle complete",
           {{"ran_at", format_f64(report.ran_at)},
            {"errors", std::to_string(report.errors.size())}});
  return report;
}

// The guard lives until the returned string has been built, so the connection stays held for the
// whole read.
std::optional<std::string> last_maintenance_cycle(VexlorDB& db) {
  ConnectionGuard conn = db.reader();
  return VexlorDB::get_meta(*conn, kMetaKey);
}

}  // namespace vexlordb::cognition
