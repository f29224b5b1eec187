#include "conflicts/auto_resolution.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "conflicts/conflict_store.h"
#include "conflicts/resolution.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"

namespace vexlordb::conflicts {
namespace {

bool eligible_priority(const std::string& p) { return p == "low" || p == "medium"; }

// A "minor" conflict is mostly two memories that share an entity and differ
// in wording, which says little about either being wrong: forgetting the
// older one would lose what nothing contradicts, so it stays open for the
// operator.
bool eligible_kind(const std::string& k) {
  return k == "temporal" || k == "preference" || k == "consolidation";
}

// Active, and not forgotten by a resolution that a dry run counted before.
bool active(const std::optional<memories::Memory>& m,
            const std::unordered_set<std::string>& forgotten) {
  return m && m->consolidation_status == "active" && !forgotten.contains(m->rid);
}

}  // namespace

std::string ConflictBurndownReport::serialize() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["open_before"] = open_before;
  j["auto_resolved"] = auto_resolved;
  j["routed_to_operator"] = routed_to_operator;
  j["sample_resolved"] = sample_resolved;
  j["errors"] = errors;
  return j.dump();
}

namespace {

// One memory of a conflict; none when it is missing or damaged (logged).
std::optional<memories::Memory> read_side(VexlorDB& db, const std::string& rid) {
  return unless_damaged(rid, [&] { return memories::get_untracked(db, rid); })
      .value_or(std::nullopt);
}

}  // namespace

ConflictBurndownReport auto_resolve_conflicts(VexlorDB& db, bool dry_run) {
  ConflictFilter open;
  open.status = kStatusOpen;
  const std::vector<Conflict> list = get_conflicts(db, open, kBurndownLoadLimit);

  ConflictBurndownReport report;
  report.dry_run = dry_run;
  report.open_before = list.size();
  auto count_resolved = [&](const std::string& id) {
    ++report.auto_resolved;
    if (report.sample_resolved.size() < kBurndownSampleSize) report.sample_resolved.push_back(id);
  };
  // A dry run reads the memories as a real run would find them: without the
  // losers that the resolutions it counted so far would have forgotten.
  std::unordered_set<std::string> forgotten;
  for (const Conflict& c : list) {
    // A memory does not contradict itself: such a conflict (an earlier
    // build filed some) is dismissed, whatever its kind, through the logged
    // dismissal, so every replica closes it alike. No memory changes.
    if (c.memory_a == c.memory_b) {
      if (dry_run) {
        count_resolved(c.conflict_id);
        continue;
      }
      try {
        dismiss_conflict(db, c.conflict_id, std::string(kSelfConflictNote));
        count_resolved(c.conflict_id);
      } catch (const VexlorDbError& e) {
        report.errors.push_back(str_cat(c.conflict_id, ": ", e.message()));
      }
      continue;
    }
    if (!eligible_priority(c.priority) || !eligible_kind(c.conflict_type)) {
      ++report.routed_to_operator;
      continue;
    }
    const std::optional<memories::Memory> a = read_side(db, c.memory_a);
    const std::optional<memories::Memory> b = read_side(db, c.memory_b);
    // A missing, damaged or no longer active side (forgotten by an earlier
    // resolution, say) is for a person: resolving it could forget the only
    // live memory of the fact.
    if (!active(a, forgotten) || !active(b, forgotten)) {
      ++report.routed_to_operator;
      continue;
    }
    // NaN on either side compares false and keeps memory_b.
    const bool keep_a = a->created_at >= b->created_at;
    if (dry_run) {
      count_resolved(c.conflict_id);
      forgotten.insert(keep_a ? c.memory_b : c.memory_a);
      continue;
    }
    try {
      resolve_conflict(db, {.conflict_id = c.conflict_id,
                            .strategy = keep_a ? kStrategyKeepA : kStrategyKeepB,
                            .winner_rid = keep_a ? c.memory_a : c.memory_b,
                            .resolution_note = kAutoResolveNote});
      count_resolved(c.conflict_id);
    } catch (const VexlorDbError& e) {
      report.errors.push_back(str_cat(c.conflict_id, ": ", e.message()));
    }
  }
  LOG_INFO("vexlordb::audit::conflict", "conflict burn-down complete",
           {{"open_before", std::to_string(report.open_before)},
            {"auto_resolved", std::to_string(report.auto_resolved)},
            {"routed_to_operator", std::to_string(report.routed_to_operator)},
            {"errors", std::to_string(report.errors.size())}});
  return report;
}

}  // namespace vexlordb::conflicts
