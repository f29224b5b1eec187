#include "recall/current_statements.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/subsystems.h"
#include "knowledge/statements.h"
#include "recall/recall_state.h"
#include "recall/result.h"
#include "vector/kernels.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kCurrentLogTarget = "vexlordb::engine::recall";

// The candidates the finishing stage can serve: as drop_superseded's
// prefix (finishing.h).
constexpr size_t kServablePerResult = 10;
constexpr size_t kServableMin = 20;
// Lifting resolves a chain of pairs in one round when they come in time
// order; a few more rounds settle pairs that do not.
constexpr int kLiftRounds = 4;

// Raises c's score to `target` with a lift of its own.
void lift_to(Candidate& c, double target, const RecallRun& run) {
  if (!(c.score < target)) return;
  c.lifts.current += target - c.score;
  rescore(c, run.weights, run.sentiment);
}

// The ranked pairs among the host candidates `host` (positions in `list`)
// that conflicts and supersedes links make. A recall pays for the lookups
// of its candidates only when the file holds a conflict that orders, or a
// candidate is superseded.
std::vector<RankedPair> ranked_pairs(VexlorDB& db, const std::vector<Candidate>& list,
                                     const std::vector<size_t>& host) {
  std::vector<RankedPair> pairs;
  if (host.size() < 2) return pairs;
  std::vector<std::string_view> rids;
  rids.reserve(host.size());
  for (size_t i : host) rids.push_back(list[i].rid);
  memories::SupersededIndex& index = recall_state(db).superseded;
  std::vector<std::optional<std::string>> successors(rids.size());
  if (!index.none_superseded(db)) successors = index.successors_of(db, rids);
  const bool superseded = std::any_of(successors.begin(), successors.end(),
                                      [](const auto& s) { return s.has_value(); });
  // Whether the file holds a conflict that orders: known from the last
  // probe until a commit, else one probe of the status index.
  RecallState& state = recall_state(db);
  const uint64_t commits = db.writes_committed();
  const uint64_t added_elsewhere = state.conflicts_added_elsewhere.load(std::memory_order_acquire);
  std::optional<bool> conflicts = state.conflicts_present(commits);
  ConnectionGuard c = db.reader();
  if (!conflicts) {
    CachedStatement any = cached_statement(
        *c, "SELECT 1 FROM conflicts WHERE status IN ('open', 'resolved') LIMIT 1");
    conflicts = any->step();
    any->reset();
    state.note_conflicts_present({*conflicts, commits, added_elsewhere});
  }
  if (!*conflicts && !superseded) return pairs;

  std::unordered_map<std::string_view, size_t> at;
  at.reserve(host.size());
  for (size_t i : host) at.emplace(list[i].rid, i);
  for (size_t i = 0; i < rids.size(); ++i) {
    if (successors[i] && *successors[i] != rids[i] && at.contains(*successors[i])) {
      pairs.push_back({*successors[i], std::string(rids[i])});
    }
  }
  if (!*conflicts) return pairs;
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& [rid, unused] : at) listed.push_back(std::string(rid));
  // Down the index of memory_a for each candidate.
  CachedStatement st = cached_statement(
      *c,
      "SELECT x.memory_a, x.memory_b, x.status, x.winner_rid FROM json_each(?1) AS j JOIN "
      "conflicts AS x ON x.memory_a = j.value WHERE x.status IN ('open', 'resolved') AND "
      "x.memory_b IN (SELECT value FROM json_each(?1))");
  st->bind(1, listed.dump());
  while (st->step()) {
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
    const std::string a = st->column_text(0);
    const std::string b = st->column_text(1);
    auto ia = at.find(a);
    auto ib = at.find(b);
    if (a == b || ia == at.end() || ib == at.end()) continue;
    if (st->column_text_view(2) == "open") {
      const double ta = list[ia->second].created_at;
      const double tb = list[ib->second].created_at;
      if (ta > tb) pairs.push_back({a, b});
      if (tb > ta) pairs.push_back({b, a});
    } else if (st->column_type(3) == SQLITE_TEXT) {
      // Resolved: its winner holds. Kept both or merged: no order.
      const std::string_view winner = st->column_text_view(3);
      if (winner == a) pairs.push_back({a, b});
      if (winner == b) pairs.push_back({b, a});
    }
  }
  return pairs;
}

// Where `rid`'s host candidate is in `list`, if it is.
std::optional<size_t> host_position(const std::vector<Candidate>& list, std::string_view rid) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_pack_hit() && list[i].rid == rid) return i;
  }
  return std::nullopt;
}

// ---- The background reading of waiting memories ------------------------------

// A pass that finds nothing more to read looks again after this long.
constexpr std::chrono::milliseconds kReadingsRecheck{10'000};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool readings_due(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && !state->readings_running.load(std::memory_order_relaxed) &&
         steady_ms() >= state->readings_due_ms.load(std::memory_order_relaxed);
}

void read_waiting(VexlorDB& db) noexcept {
  RecallState& state = *db.recall_state();
  if (state.readings_running.exchange(true, std::memory_order_acquire)) return;
  int64_t next = steady_ms() + kReadingsRecheck.count();
  try {
    if (readings::read_waiting_memories(db).more) next = 0;
  } catch (const std::exception& e) {
    LOG_WARN(kCurrentLogTarget, "reading the statements of waiting memories failed",
             {{"error", e.what()}});
  }
  state.readings_due_ms.store(next, std::memory_order_relaxed);
  state.readings_running.store(false, std::memory_order_release);
}

// Another engine on the file added a conflict: the next recall probes
// again. (A conflict resolved or dismissed elsewhere keeps its row, and a
// conflict known to be present is the answer that asks for the lookups.)
void conflicts_added(VexlorDB& db) noexcept {
  if (const SubsystemState<RecallState>& state = db.recall_state()) {
    state->conflicts_added_elsewhere.fetch_add(1, std::memory_order_acq_rel);
  }
}

const subsystems::RegisterFollowedValue kConflictsAdded(
    {.name = "conflicts added",
     .expression = "(SELECT MAX(rowid) FROM conflicts)",
     .changed = &conflicts_added});

const subsystems::RegisterUpkeepStep kReadWaiting(
    {.name = "statement readings", .due = &readings_due, .run = &read_waiting});

}  // namespace

std::vector<size_t> current_statements(std::span<const readings::StoredReading> newest_first,
                                       bool one_value, size_t limit) {
  std::vector<size_t> out;
  if (newest_first.empty()) return out;
  if (one_value) return {0};
  limit = std::max<size_t>(limit, 1);
  std::vector<std::string_view> values;
  std::vector<std::string_view> memories;
  for (size_t i = 0; i < newest_first.size() && out.size() < limit; ++i) {
    const readings::StoredReading& r = newest_first[i];
    // An older reading of a value has a newer one already.
    if (std::find(values.begin(), values.end(), r.value_key) != values.end()) continue;
    values.push_back(r.value_key);
    if (std::find(memories.begin(), memories.end(), r.memory_rid) != memories.end()) continue;
    memories.push_back(r.memory_rid);
    out.push_back(i);
  }
  return out;
}

void statement_channel(RecallRun& run) {
  const RecallQuery& q = run.query;
  if (!q.query_text) return;
  const std::optional<statements::QuestionReading> question =
      statements::read_question(*q.query_text);
  if (!question || question->attribute.empty()) return;

  const statements::AttributeTraits traits = statements::attribute_traits(question->attribute);
  const bool one_value = traits.one_value || !traits.known;

  // The readings of memories the recall's filters admit, with their rows.
  // Of a one-value fact the newest admitted one is all that counts: the
  // first few readings are read, and more only when none of them is.
  const ScoringCache& cache = run.db.scoring_cache();
  std::vector<readings::StoredReading> admissible;
  std::vector<ScoringHandle> rows;
  for (size_t limit = one_value ? kFirstFactReadings : kFactReadings;;
       limit = kFactReadings) {
    std::vector<readings::StoredReading> found;
    {
      ConnectionGuard c = run.db.reader();
      found = readings::readings_of_fact(
          *c, run.db.encryption(),
          {question->subject, question->attribute, run.filters.namespace_, limit});
    }
    cache.with_read([&](const ScoringMap&) {
      for (readings::StoredReading& r : found) {
        const auto [entry, handle] = cache.find_locked(r.memory_rid);
        if (entry == nullptr ||
            !passes_filters(entry->second, run.filters, StatusCheck::kActive)) {
          continue;
        }
        admissible.push_back(std::move(r));
        rows.push_back(handle);
      }
    });
    if (!admissible.empty() || found.size() < limit || limit == kFactReadings) break;
  }
  const std::vector<size_t> current = current_statements(admissible, one_value, q.top_k);

  std::vector<std::string> fresh;
  for (size_t i : current) {
    if (!run.is_admitted(rows[i])) {
      fresh.push_back(admissible[i].memory_rid);
      continue;
    }
    const uint64_t key = RecallRun::admitted_key(rows[i]);
    for (Candidate& c : run.candidates) {
      if (!c.is_pack_hit() && RecallRun::admitted_key(c.row) == key) {
        c.reasons |= Candidate::kCurrentStatement;
        break;
      }
    }
  }
  if (fresh.empty()) return;
  // Admitted whatever their similarity, as the graph channel admits.
  const std::vector<const std::vector<float>*> vectors = run.vectors.lookup(fresh);
  cache.with_read([&](const ScoringMap&) {
    for (size_t i = 0; i < fresh.size(); ++i) {
      const auto [entry, handle] = cache.find_locked(fresh[i]);
      if (entry == nullptr || vectors[i] == nullptr || run.is_admitted(handle) ||
          !passes_filters(entry->second, run.filters, StatusCheck::kActive)) {
        continue;
      }
      const double similarity = kernels::cosine_similarity(q.query_embedding, *vectors[i]);
      Candidate c = score_standard(entry->second, similarity, similarity, run.weights, run.now,
                                   run.sentiment);
      c.rid = run.keep_rid(std::move(fresh[i]));
      c.row = handle;
      c.vector = vectors[i]->data();
      c.reasons |= Candidate::kCurrentStatement;
      run.admit(c);
    }
  });
}

std::vector<RankedPair> order_current_first(RecallRun& run, std::vector<Candidate>& list,
                                            size_t top_k) {
  const size_t servable = std::max({saturating_mul(kServablePerResult, top_k), kServableMin,
                                    saturating_add(top_k, 1)});
  std::vector<size_t> host;
  for (size_t i = 0; i < std::min(list.size(), servable); ++i) {
    if (!list[i].is_pack_hit()) host.push_back(i);
  }
  std::vector<RankedPair> pairs = ranked_pairs(run.db, list, host);
  bool lifted = false;
  if (!pairs.empty()) {
    std::unordered_map<std::string_view, size_t> at;
    for (size_t i : host) at.emplace(list[i].rid, i);
    for (int round = 0; round < kLiftRounds; ++round) {
      bool changed = false;
      for (const RankedPair& p : pairs) {
        Candidate& upper = list[at.at(p.upper)];
        const Candidate& lower = list[at.at(p.lower)];
        if (upper.score > lower.score) continue;
        lift_to(upper, lower.score + kCurrentLift, run);
        upper.reasons |= Candidate::kNewerFirst;
        changed = lifted = true;
      }
      if (!changed) break;
    }
  }
  // The current statements above every other candidate, in their order.
  std::optional<double> others;
  std::vector<size_t> current;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].has(Candidate::kCurrentStatement)) {
      current.push_back(i);
    } else if (!others || list[i].score > *others) {
      others = list[i].score;
    }
  }
  if (!current.empty() && others) {
    std::stable_sort(current.begin(), current.end(),
                     [&](size_t a, size_t b) { return list[a].score > list[b].score; });
    double floor = *others;
    for (auto it = current.rbegin(); it != current.rend(); ++it) {
      Candidate& c = list[*it];
      if (!(c.score > floor)) {
        lift_to(c, floor + kCurrentLift, run);
        lifted = true;
      }
      floor = c.score;
    }
  }
  if (lifted) stable_sort_descending(list, [](const Candidate& c) { return c.score; });
  return pairs;
}

void keep_current_first(std::vector<Candidate>& list, std::span<const RankedPair> pairs) {
  std::stable_partition(list.begin(), list.end(),
                        [](const Candidate& c) { return c.has(Candidate::kCurrentStatement); });
  for (int round = 0; round < kLiftRounds; ++round) {
    bool moved = false;
    for (const RankedPair& p : pairs) {
      const std::optional<size_t> upper = host_position(list, p.upper);
      const std::optional<size_t> lower = host_position(list, p.lower);
      if (!upper || !lower || *lower > *upper ||
          list[*lower].has(Candidate::kCurrentStatement)) {
        continue;
      }
      const auto first = list.begin() + static_cast<ptrdiff_t>(*lower);
      const auto from = list.begin() + static_cast<ptrdiff_t>(*upper);
      std::rotate(first, from, from + 1);
      moved = true;
    }
    if (!moved) break;
  }
}

}  // namespace vexlordb::recall
