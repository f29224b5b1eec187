#include "conflicts/auto_resolution.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "conflicts/conflict_store.h"
#include "conflicts/pair_judgement.h"
#include "conflicts/reading_judgement.h"
#include "conflicts/resolution.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"

namespace vexlordb::conflicts {
namespace {

bool eligible_priority(const std::string& p) { return p == "low" || p == "medium"; }

// The order get_conflicts lists priorities in: one outside the four first.
int priority_rank(const std::string& p) {
  if (p == "critical") return 1;
  if (p == "high") return 2;
  if (p == "medium") return 3;
  if (p == "low") return 4;
  return 0;
}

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

// The memories that won a resolved conflict against `rid` (other than
// `except`) and are still active.
std::vector<std::string> earlier_winners(VexlorDB& db, const std::string& rid,
                                         const std::string& except) {
  std::vector<std::string> out;
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      "SELECT c.winner_rid FROM conflicts c JOIN memories m ON m.rid = c.winner_rid WHERE "
      "(c.memory_a = ?1 OR c.memory_b = ?1) AND c.status = 'resolved' AND c.winner_rid != ?1 "
      "AND c.conflict_id != ?2 AND m.consolidation_status = 'active'");
  st.bind_all(rid, except);
  while (st.step()) {
    if (st.column_type(0) == SQLITE_TEXT) out.push_back(st.column_text(0));
  }
  return out;
}

// The pair judgement, loaded once per pass when first needed.
class LazyJudge {
 public:
  explicit LazyJudge(VexlorDB& db) : db_(db) {}
  const PairJudge& get() {
    if (!judge_) {
      ConnectionGuard conn = db_.reader();
      judge_.emplace(PairJudge::load(db_, *conn));
    }
    return *judge_;
  }

 private:
  VexlorDB& db_;
  std::optional<PairJudge> judge_;
};

// Whether what `older` says is wholly superseded by `newer` and the
// memories that settled earlier conflicts against it (`settled`: those of
// this pass, which a dry run has not written). Where the readings of the
// two did not decide their judgement, the judgement found the newer to
// change what the older says as a whole (one sentence).
bool wholly_superseded(VexlorDB& db, LazyJudge& judge, const Conflict& c,
                       const memories::Memory& older, const memories::Memory& newer,
                       const std::vector<std::string>& settled) {
  // Two consolidations of one source: the newer holds what the older held.
  if (c.conflict_type == "consolidation") return true;
  const PairJudge& j = judge.get();
  const PreparedText p_older = j.prepare({older.text, older.created_at, {}});
  const PreparedText p_newer = j.prepare({newer.text, newer.created_at, {}});
  if (!j.judge(p_older, p_newer).by_readings) return true;
  const statements::TextReading& read = PairJudge::readings(p_older);
  if (read.readings.empty() || !read.whole) return superseded_by(read, {});
  std::vector<statements::TextReading> winners{PairJudge::readings(p_newer)};
  if (superseded_by(read, winners)) return true;
  std::vector<std::string> rids = earlier_winners(db, older.rid, c.conflict_id);
  rids.insert(rids.end(), settled.begin(), settled.end());
  std::sort(rids.begin(), rids.end());
  rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  for (const std::string& rid : rids) {
    if (rid == newer.rid) continue;
    if (const std::optional<memories::Memory> m = read_side(db, rid)) {
      winners.push_back(read_memory_statements(m->text));
    }
  }
  return superseded_by(read, winners);
}

}  // namespace

ConflictBurndownReport auto_resolve_conflicts(VexlorDB& db, bool dry_run) {
  ConflictFilter open;
  open.status = kStatusOpen;
  std::vector<Conflict> list = get_conflicts(db, open, kBurndownLoadLimit);
  // Within a priority, the oldest detection first: a chain of changes
  // ("I live in A", then B, then C) settles in the order it was told, so
  // the newest value holds and no older memory is left active beside a
  // conflict whose newer side an earlier resolution forgot.
  std::stable_sort(list.begin(), list.end(), [](const Conflict& x, const Conflict& y) {
    const int rx = priority_rank(x.priority), ry = priority_rank(y.priority);
    if (rx != ry) return rx < ry;
    return x.detected_at < y.detected_at;
  });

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
  // The winners of this pass's resolutions, by loser.
  std::unordered_map<std::string, std::vector<std::string>> settled_against;
  LazyJudge judge(db);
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
    const memories::Memory& winner = keep_a ? *a : *b;
    const memories::Memory& loser = keep_a ? *b : *a;
    // The older is forgotten only when all it says is superseded; else it
    // stays, below the newer, for what else it says.
    std::vector<std::string>& settled = settled_against[loser.rid];
    const bool whole = wholly_superseded(db, judge, c, loser, winner, settled);
    if (dry_run) {
      count_resolved(c.conflict_id);
      if (whole) forgotten.insert(loser.rid);
      settled.push_back(winner.rid);
      continue;
    }
    try {
      if (whole) {
        resolve_conflict(db, {.conflict_id = c.conflict_id,
                              .strategy = keep_a ? kStrategyKeepA : kStrategyKeepB,
                              .winner_rid = winner.rid,
                              .resolution_note = kAutoResolveNote});
      } else {
        resolve_conflict(db, {.conflict_id = c.conflict_id,
                              .strategy = kStrategyKeepBoth,
                              .resolution_note = std::string(kPartlySupersededNote),
                              .kept_both_winner = winner.rid});
      }
      settled.push_back(winner.rid);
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
