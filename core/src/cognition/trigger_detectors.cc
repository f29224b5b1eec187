#include "cognition/trigger_detectors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <queue>
#include <string>
#include <utility>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "cognition/trigger_redundancy.h"
#include "conflicts/conflict_store.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "recall/scoring.h"

namespace vexlordb::cognition {

namespace {

constexpr double kSecondsPerDay = 86400.0;

using scoring::fixed;

// The IEEE total order of doubles as a signed integer order.
int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

void append(std::vector<Trigger>& out, std::vector<Trigger> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()),
             std::make_move_iterator(more.end()));
}

// One firing row of the decay review, before its text is read.
struct DecayedMemory {
  uint64_t seq = 0;  // position in the scan
  int64_t rowid = 0;
  std::string rid;
  std::string type;
  double importance = 0;
  double current_score = 0;
  double days_since_access = 0;
  double valence = 0;
  double urgency = 0;
};

}  // namespace

void sort_by_urgency(std::vector<Trigger>& triggers) {
  std::stable_sort(triggers.begin(), triggers.end(), [](const Trigger& a, const Trigger& b) {
    return total_order_key(a.urgency) > total_order_key(b.urgency);
  });
}

std::vector<Trigger> check_decay_triggers(VexlorDB& db, uint64_t max_triggers,
                                          double importance_threshold, double decay_threshold) {
  if (max_triggers == 0) return {};
  const double now = now_secs();
  // The most urgent firing rows so far, at most max_triggers; the weakest
  // (least urgent, then latest in scan order) on top.
  const auto stronger = [](const DecayedMemory& a, const DecayedMemory& b) {
    const int64_t ka = total_order_key(a.urgency);
    const int64_t kb = total_order_key(b.urgency);
    return ka != kb ? ka > kb : a.seq < b.seq;
  };
  std::priority_queue<DecayedMemory, std::vector<DecayedMemory>, decltype(stronger)> best(
      stronger);
  std::vector<DecayedMemory> fired;
  std::vector<std::optional<std::string>> stored_texts;
  {
    ConnectionGuard conn = db.reader();
    // Most important first. A memory's urgency never exceeds its importance
    // (importance minus a score that is not negative), so once max_triggers
    // rows have fired, a row whose importance is not above the weakest of
    // them cannot displace it, nor can any row after it: the scan stops.
    Statement st = conn->prepare(
        "SELECT rowid, rid, type, importance, half_life, last_access, valence FROM memories "
        "WHERE +consolidation_status = 'active' AND importance >= ?1 ORDER BY importance DESC");
    st.bind(1, importance_threshold);
    for (uint64_t seq = 0; st.step(); ++seq) {
      // A damaged row is logged and left out; true ends the scan.
      const std::optional<bool> stop = unless_damaged(st.column_text_view(1), [&] {
        const double importance = st.checked_double(3);
        if (best.size() == max_triggers &&
            total_order_key(importance) <= total_order_key(best.top().urgency)) {
          return true;
        }
        const double half_life = st.checked_double(4);
        const double elapsed = now - st.checked_double(5);
        const double current = half_life > 0 ? importance * std::exp2(-elapsed / half_life) : 0.0;
        if (!(decay_threshold > current)) return false;  // a NaN score never fires
        best.push({seq, st.checked_int64(0), st.checked_text(1), st.checked_text(2), importance,
                   current, elapsed / kSecondsPerDay, st.checked_double(6),
                   importance > 0 ? importance * (1 - current / importance) : importance});
        if (best.size() > max_triggers) best.pop();
        return false;
      });
      if (stop.value_or(false)) break;
    }
    for (; !best.empty(); best.pop()) fired.push_back(best.top());
    std::reverse(fired.begin(), fired.end());  // most urgent first, equals in scan order
    // Only the reported memories' texts are read (and, below, opened).
    Statement text = conn->prepare("SELECT text FROM memories WHERE rowid = ?1");
    for (const DecayedMemory& m : fired) {
      text.bind(1, m.rowid);
      if (!text.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
      stored_texts.push_back(unless_damaged(m.rid, [&] { return text.checked_text(0); }));
      text.reset();
    }
  }
  std::vector<Trigger> out;
  out.reserve(fired.size());
  for (size_t i = 0; i < fired.size(); ++i) {
    const DecayedMemory& m = fired[i];
    if (!stored_texts[i]) continue;
    std::optional<std::string> text = unless_damaged(
        m.rid, [&] { return open_record_text(db.encryption(), m.rid, "text", *stored_texts[i]); });
    if (!text) continue;
    Trigger& t = out.emplace_back();
    t.trigger_type = "decay_review";
    t.reason = str_cat("Important memory (importance=", fixed(m.importance, 1),
                       ") has decayed to ", fixed(m.current_score, 3), " after ",
                       fixed(m.days_since_access, 0), " days");
    t.urgency = m.urgency;
    t.source_rids = {m.rid};
    t.suggested_action = "ask_user_to_confirm_or_forget";
    t.context = {{"text", std::move(*text)},
                 {"type", m.type},
                 {"original_importance", m.importance},
                 {"current_score", m.current_score},
                 {"days_since_access", m.days_since_access},
                 {"valence", m.valence}};
  }
  return out;
}

std::vector<Trigger> check_consolidation_triggers(VexlorDB& db, int64_t min_active_memories) {
  int64_t active = 0;
  int64_t episodic = 0;
  {
    ConnectionGuard conn = db.reader();
    // Counted on the two covering indexes (status, type) rather than by
    // reading every active row: the active episodic memories are all the
    // episodic ones less those of any other status (or none), which are
    // few and the only rows read.
    Statement st = conn->prepare(
        "SELECT (SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'), "
        "(SELECT COUNT(*) FROM memories WHERE type = 'episodic') - (SELECT COUNT(*) FROM "
        "memories WHERE +type = 'episodic' AND (consolidation_status IS NULL OR "
        "consolidation_status < 'active' OR consolidation_status > 'active'))");
    st.step();
    active = st.checked_int64(0);
    episodic = st.checked_int64(1);
  }
  if (active < min_active_memories || episodic < min_active_memories) return {};
  Trigger t;
  t.trigger_type = "consolidation_ready";
  t.reason = str_cat(episodic, " episodic memories could be consolidated");
  t.urgency = std::min(static_cast<double>(episodic) / 50.0, 1.0);
  t.suggested_action = "run_consolidation";
  t.context = {{"episodic_count", episodic}, {"total_active", active}};
  return {std::move(t)};
}

std::vector<Trigger> check_conflict_escalation(VexlorDB& db) {
  const double aged_before = now_secs() - 3 * kSecondsPerDay;
  int64_t open = 0;
  bool aged = false;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT COUNT(*), COALESCE(MAX(priority = 'critical' AND detected_at < ?1), 0) FROM "
        "conflicts WHERE status = 'open'");
    st.bind(1, aged_before);
    st.step();
    open = st.checked_int64(0);
    aged = st.checked_int64(1) != 0;
  }
  if (open <= 5 && !aged) return {};
  const double base = std::min(static_cast<double>(open) / 10.0, 1.0);
  Trigger t;
  t.trigger_type = "conflict_escalation";
  t.reason = str_cat(open, " open conflicts need attention");
  t.urgency = aged ? std::min(base + 0.3, 1.0) : base;
  t.suggested_action = "review_conflicts";
  t.context = {{"open_count", open}, {"critical_aging", aged}};
  return {std::move(t)};
}

std::vector<Trigger> check_temporal_drift(VexlorDB& db) {
  const double now = now_secs();
  struct Row {
    std::string rid;
    std::string stored_text;
    double created_at;
  };
  std::vector<Row> rows;
  {
    ConnectionGuard conn = db.reader();
    // Walks the old memories by creation time (the "+" keeps the planner off
    // the indexes of the other terms, which match most rows).
    Statement st = conn->prepare(
        "SELECT rid, text, created_at, last_access FROM memories WHERE +type = 'semantic' AND "
        "+consolidation_status = 'active' AND created_at < ?1 AND +last_access < ?2 LIMIT 10");
    st.bind_all(now - 90 * kSecondsPerDay, now - 30 * kSecondsPerDay);
    while (st.step()) {
      const std::optional<std::string> rid = intact_rid(st, 0);
      if (!rid) continue;
      std::optional<Row> row = unless_damaged(*rid, [&] {
        st.checked_double(3);  // a last_access that is not a number is damage
        return Row{*rid, st.checked_text(1), st.checked_double(2)};
      });
      if (row) rows.push_back(std::move(*row));
    }
  }
  std::vector<Trigger> out;
  for (Row& row : rows) {
    std::optional<std::string> text = unless_damaged(row.rid, [&] {
      return open_record_text(db.encryption(), row.rid, "text", row.stored_text);
    });
    if (!text) continue;
    const double age_days = (now - row.created_at) / kSecondsPerDay;
    Trigger& t = out.emplace_back();
    t.trigger_type = "temporal_drift";
    t.reason = str_cat("Semantic memory is ", fixed(age_days, 0), " days old and may be outdated");
    t.urgency = std::min(age_days / 365.0, 1.0);
    t.source_rids = {std::move(row.rid)};
    t.suggested_action = "verify_or_update";
    t.context = {{"text", std::move(*text)}, {"age_days", age_days}};
  }
  return out;
}

std::vector<Trigger> check_relationship_insight(VexlorDB& db) {
  std::vector<Trigger> out;
  ConnectionGuard conn = db.reader();
  // "+src": one pass over the claims and a sort, rather than a walk of the
  // src index that reads every claim's row for its tombstone.
  Statement st = conn->prepare(
      "SELECT src, COUNT(*) AS degree FROM edges WHERE tombstoned = 0 GROUP BY +src HAVING "
      "degree >= 5 ORDER BY degree DESC LIMIT 10");
  while (st.step()) {
    const std::string entity = st.checked_text(0);
    const int64_t degree = st.checked_int64(1);
    Trigger& t = out.emplace_back();
    t.trigger_type = "relationship_insight";
    t.reason = str_cat("Entity '", entity, "' is a hub with ", degree, " connections");
    t.urgency = std::min(static_cast<double>(degree) / 20.0, 1.0);
    t.suggested_action = "explore_entity";
    t.context = {{"entity", entity}, {"degree", degree}};
  }
  return out;
}

std::vector<Trigger> check_valence_trend(VexlorDB& db) {
  const double now = now_secs();
  double recent = 0;
  double baseline = 0;
  try {
    ConnectionGuard conn = db.reader();
    // Mean and count of one window, read through the creation-time index;
    // a window without rows has no mean and fails the read, which counts as
    // no data.
    const auto window = [&](std::string_view where, std::initializer_list<double> bounds) {
      Statement st = conn->prepare(
          str_cat("SELECT AVG(valence), COUNT(*) FROM memories WHERE +consolidation_status = "
                  "'active' AND ",
                  where));
      int param = 0;
      for (double bound : bounds) st.bind(++param, bound);
      st.step();
      return std::pair(st.checked_double(0), st.checked_int64(1));
    };
    const auto [recent_avg, recent_count] = window("created_at > ?1", {now - 7 * kSecondsPerDay});
    // Both bounds inclusive: a memory made exactly 7 days ago is baseline.
    const auto [baseline_avg, baseline_count] =
        window("created_at BETWEEN ?1 AND ?2", {now - 37 * kSecondsPerDay, now - 7 * kSecondsPerDay});
    if (recent_count < 3 || baseline_count < 3) return {};
    recent = recent_avg;
    baseline = baseline_avg;
  } catch (const VexlorDbError&) {
    return {};
  }
  const double delta = recent - baseline;
  if (!(std::fabs(delta) > 0.3)) return {};
  const char* direction = delta > 0 ? "positive" : "negative";
  Trigger t;
  t.trigger_type = "valence_trend";
  t.reason = str_cat("Emotional tone has shifted ", direction, " by ", fixed(std::fabs(delta), 2),
                     " over the past week");
  t.urgency = std::min(std::fabs(delta), 1.0);
  t.suggested_action = "acknowledge_trend";
  t.context = {{"recent_avg", recent},
               {"baseline_avg", baseline},
               {"delta", delta},
               {"direction", direction}};
  return {std::move(t)};
}

std::vector<Trigger> check_entity_anomaly(VexlorDB& db) {
  // Only the relations whose values contradict each other (the one-valued
  // facts about a person and the preferences) are grouped, so the ten
  // largest groups are anomalies whatever other relations (co-occurrence
  // above all) hold larger ones. "+src" as in check_relationship_insight.
  std::string in_list;
  for (size_t i = 1; i <= conflicts::kConflictingRelations.size(); ++i) {
    in_list += str_cat(i > 1 ? ", ?" : "?", i);
  }
  std::vector<Trigger> out;
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(str_cat(
      "SELECT src, rel_type, COUNT(DISTINCT dst) AS dst_count FROM edges WHERE tombstoned = 0 "
      "AND rel_type IN (",
      in_list,
      ") GROUP BY +src, rel_type HAVING dst_count >= 3 ORDER BY dst_count DESC LIMIT 10"));
  for (size_t i = 0; i < conflicts::kConflictingRelations.size(); ++i) {
    st.bind(static_cast<int>(i + 1), conflicts::kConflictingRelations[i]);
  }
  while (st.step()) {
    const std::string entity = st.checked_text(0);
    const std::string rel_type = st.checked_text(1);
    const int64_t count = st.checked_int64(2);
    Trigger& t = out.emplace_back();
    t.trigger_type = "entity_anomaly";
    t.reason = str_cat("Entity '", entity, "' has ", count, " different values for '", rel_type,
                       "'");
    t.urgency = std::min(static_cast<double>(count) / 5.0, 1.0);
    t.suggested_action = "review_entity";
    t.context = {{"entity", entity}, {"rel_type", rel_type}, {"distinct_values", count}};
  }
  return out;
}

std::vector<Trigger> check_all_triggers(VexlorDB& db, uint64_t max_triggers,
                                        double importance_threshold, double decay_threshold) {
  std::vector<Trigger> all =
      check_decay_triggers(db, max_triggers, importance_threshold, decay_threshold);
  append(all, check_consolidation_triggers(db, kDefaultMinActiveMemories));
  append(all, check_conflict_escalation(db));
  append(all, check_temporal_drift(db));
  append(all, check_redundancy(db));
  append(all, check_relationship_insight(db));
  append(all, check_valence_trend(db));
  append(all, check_entity_anomaly(db));
  sort_by_urgency(all);
  if (all.size() > max_triggers) all.resize(max_triggers);
  return all;
}

}  // namespace vexlordb::cognition
