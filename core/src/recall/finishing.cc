#include "recall/finishing.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "engine/engine.h"
#include "recall/bookkeeping.h"
#include "recall/conflict_stamps.h"
#include "recall/current_statements.h"
#include "recall/hydration.h"
#include "recall/pack_channel.h"
#include "recall/recall_state.h"
#include "vector/kernels.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kFinishingLogTarget = "vexlordb::engine::recall";

constexpr double kReservedMinSimilarity = 0.25;
constexpr double kReservedLift = 0.001;

constexpr size_t kDiversityMinResults = 20;
constexpr size_t kDiversityLengthPerResult = 3;
constexpr size_t kDiversityCutPerResult = 10;
constexpr double kNearDuplicate = 0.98;

// The age from which the trust stamp may call a memory old (hydration.h).
constexpr double kAgedAfterSecs = 90.0 * 86400.0;

bool has_reason(const RecallResult& r, std::string_view reason) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), reason) !=
         r.why_retrieved.end();
}

// What the steps shared by results and candidates read of either.
bool is_keyword_hit(const RecallResult& r) { return has_reason(r, "keyword_match"); }
bool is_keyword_hit(const Candidate& c) { return c.has(Candidate::kKeywordMatch); }
// Marks a reserved keyword hit lifted to `score`; the lift shows in its
// keyword contribution and in the part of the score the weights do not set.
void mark_reserved(RecallResult& r, double score) {
  const double lift = score - r.score;
  r.score = score;
  r.scores.contributions.keyword += lift;
  r.scores.fixed_part += lift;
  r.why_retrieved.emplace_back("keyword_reserved");
}
void mark_reserved(Candidate& c, double score) {
  const double lift = score - c.score;
  c.lifts.reserved += lift;
  c.score = score;
  c.scores.contributions.keyword += lift;
  c.scores.fixed_part += lift;
  c.reasons |= Candidate::kKeywordReserved;
}
std::string_view rid_of(const RecallResult& r) { return r.rid; }
std::string_view rid_of(const Candidate& c) { return c.rid; }

// The rids of the results that are the host's own: a pack hit has no row or
// vector here (its text comes from its pack).
std::vector<std::string> host_rids_of(const std::vector<RecallResult>& results) {
  std::vector<std::string> rids;
  rids.reserve(results.size());
  for (const RecallResult& r : results) {
    if (!is_pack_hit(r)) rids.push_back(r.rid);
  }
  return rids;
}

// Superseded rids are asked for in chunks of this many.
constexpr size_t kSupersededChunk = 64;

}  // namespace

namespace {

// Once the prefix keeps `enough` results, the diversity step runs and cuts
// the list to 10 × top_k, all from the prefix and the lifted keyword hits,
// so the rest of the list cannot be served.
template <typename Item>
void drop_superseded_items(VexlorDB& db, std::vector<Item>& results, size_t top_k) {
  const size_t enough = std::max({saturating_mul(kDiversityCutPerResult, top_k),
                                  saturating_mul(kDiversityLengthPerResult, top_k),
                                  kDiversityMinResults, saturating_add(top_k, 1)});
  std::vector<bool> drop(results.size(), false);
  memories::SupersededIndex& index = recall_state(db).superseded;
  auto ask = [&](const std::vector<size_t>& positions) {
    std::vector<std::string_view> rids;
    rids.reserve(positions.size());
    for (size_t i : positions) rids.push_back(rid_of(results[i]));
    const std::vector<bool> superseded = index.superseded_flags(db, rids);
    size_t kept = 0;
    for (size_t j = 0; j < positions.size(); ++j) {
      if (superseded[j]) {
        drop[positions[j]] = true;
      } else {
        ++kept;
      }
    }
    return kept;
  };
  size_t asked = 0;
  size_t kept = 0;
  while (asked < results.size() && kept < enough) {
    std::vector<size_t> chunk;
    for (; asked < results.size() && chunk.size() < kSupersededChunk; ++asked) {
      chunk.push_back(asked);
    }
    kept += ask(chunk);
  }
  std::vector<size_t> keyword_hits;
  for (size_t i = asked; i < results.size(); ++i) {
    if (is_keyword_hit(results[i])) {
      keyword_hits.push_back(i);
    } else {
      drop[i] = true;
    }
  }
  if (!keyword_hits.empty()) ask(keyword_hits);
  size_t out = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) results[out] = std::move(results[i]);
    ++out;
  }
  results.resize(out);
}

// Every candidate of the run has the vector it was scored with, except the
// pack hits: one that shares a host candidate's rid is compared by that
// candidate's vector.
void diversify(RecallRun& run, std::vector<Candidate>& list, size_t top_k) {
  list.resize(std::min(list.size(), saturating_mul(kDiversityCutPerResult, top_k)));
  const size_t dim = run.state->delta->dim();
  std::vector<std::span<const float>> vectors(list.size());
  std::vector<double> scores(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    scores[i] = list[i].score;
    if (list[i].vector != nullptr) vectors[i] = std::span<const float>(list[i].vector, dim);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_pack_hit()) continue;
    for (size_t j = 0; j < list.size(); ++j) {
      if (!list[j].is_pack_hit() && list[j].vector != nullptr && list[j].rid == list[i].rid) {
        vectors[i] = vectors[j];
        break;
      }
    }
  }
  std::vector<Candidate> selected;
  for (size_t i : select_diverse(scores, vectors, top_k)) selected.push_back(list[i]);
  list = std::move(selected);
}

void apply_order(std::vector<Candidate>& list, RecallOrder order) {
  switch (order) {
    case RecallOrder::kRelevance:
      break;
    case RecallOrder::kCertainty:
      stable_sort_descending(list, [](const Candidate& c) { return c.certainty; });
      break;
    case RecallOrder::kRecency:
      stable_sort_descending(list, [](const Candidate& c) { return c.created_at; });
      break;
  }
}

// The ranked hits of the cut list, in order. A host candidate's texts come
// from its row as the cache holds it now (found by handle, or by rid when
// the row was replaced meanwhile); one whose row has left the cache is
// dropped, and so is a second candidate of a rid (admitted again under a
// new handle after its row was replaced during the run). Pack hits are
// moved out of the run.
std::vector<RecallResult> make_results(RecallRun& run, const std::vector<Candidate>& list) {
  std::vector<RecallResult> results;
  results.reserve(list.size());
  std::vector<std::string_view> served;  // host rids, at most top_k of them
  served.reserve(list.size());
  const ScoringCache& cache = run.db.scoring_cache();
  cache.with_read([&](const ScoringMap&) {
    for (const Candidate& c : list) {
      if (c.is_pack_hit()) {
        RecallResult& hit = run.pack_hits[c.pack];
        if (c.has(Candidate::kKeywordReserved)) {
          mark_reserved(hit, c.score);
        } else {
          hit.score = c.score;
        }
        results.push_back(std::move(hit));
        continue;
      }
      const ScoringMap::value_type* entry = cache.entry_locked(c.row);
      if (entry == nullptr) entry = cache.find_locked(c.rid).first;
      // A damaged row (logged when it was read) is never served, whichever
      // channel found it.
      if (entry == nullptr || entry->second.damaged ||
          std::find(served.begin(), served.end(), c.rid) != served.end()) {
        continue;
      }
      served.push_back(c.rid);
      const std::string* graph_reason =
          c.graph_via == Candidate::kNone ? nullptr : &run.graph_reasons[c.graph_via];
      results.push_back(make_result(c, entry->second, std::string(c.rid), graph_reason));
    }
  });
  return results;
}

// Texts, metadata and statuses come from the rows, which are the truth: a
// result whose row is gone, damaged, or no longer in a status the query
// admits (changed by another engine on the same file, or by a pass that
// leaves no log entry, before this engine's index and cache followed) is
// dropped rather than served. The same read brings what the stamps need
// (one statement for the whole list); the rows are returned for them.
std::unordered_map<std::string, FinalRow> hydrate(VexlorDB& db,
                                                  std::vector<RecallResult>& results,
                                                  bool include_consolidated) {
  LOG_DEBUG(kFinishingLogTarget, "hydrate", {{"count", std::to_string(results.size())}});
  std::unordered_map<std::string, FinalRow> rows = fetch_final_rows(db, host_rids_of(results));
  // Whether the host row serves r, filling its text and metadata from it. A
  // pack hit was read from its pack already.
  auto serve = [&](RecallResult& r) {
    if (is_pack_hit(r)) return true;
    auto it = rows.find(r.rid);
    if (it == rows.end()) return false;
    const std::string& status = it->second.status;
    if (status != "active" && !(include_consolidated && status == "consolidated")) return false;
    r.text = it->second.text;
    r.metadata = it->second.metadata;
    return true;
  };
  size_t kept = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!serve(results[i])) continue;
    if (kept != i) results[kept] = std::move(results[i]);
    ++kept;
  }
  results.resize(kept);
  return rows;
}

// True when a result is old enough for the aged trust stamp.
// Replaces the access counts of `rows` with the scoring cache's, which hold
// the queued reinforcements the stored rows do not have yet.
void take_cached_access_counts(VexlorDB& db, std::unordered_map<std::string, FinalRow>& rows) {
  db.scoring_cache().with_read([&](const ScoringMap& cached) {
    for (auto& [rid, row] : rows) {
      auto it = cached.find(rid);
      if (it != cached.end()) row.access_count = it->second.access_count;
    }
  });
}

bool any_aged(const std::vector<RecallResult>& results, double now) {
  return std::any_of(results.begin(), results.end(),
                     [&](const RecallResult& r) { return !(now - r.created_at <= kAgedAfterSecs); });
}


template <typename Item>
void reserve_keyword_place_in(std::vector<Item>& results, size_t top_k) {
  // With one place there is no last place to give: the best result stays.
  if (top_k < 2 || results.size() <= top_k) return;
  // The place exists so that an exact word match is among the results:
  // when one is there already, nothing moves (the reserved hit would only
  // displace a better result).
  if (std::any_of(results.begin(), results.begin() + static_cast<ptrdiff_t>(top_k),
                  [](const Item& r) { return is_keyword_hit(r); })) {
    return;
  }
  const size_t last = top_k - 1;
  const double threshold = results[last].score;
  std::optional<size_t> pick;  // the strongest keyword hit below the cut
  for (size_t i = last + 1; i < results.size(); ++i) {
    const Item& r = results[i];
    if (!is_keyword_hit(r) || !(r.scores.similarity >= kReservedMinSimilarity) ||
        !(r.score < threshold)) {
      continue;
    }
    if (!pick || total_order_key(r.scores.similarity) >
                     total_order_key(results[*pick].scores.similarity)) {
      pick = i;
    }
  }
  if (!pick) return;
  Item lifted = std::move(results[*pick]);
  results.erase(results.begin() + static_cast<ptrdiff_t>(*pick));
  // Above the result it displaces, never above the one before it.
  mark_reserved(lifted, std::min(threshold + kReservedLift, results[last - 1].score));
  results.insert(results.begin() + static_cast<ptrdiff_t>(last), std::move(lifted));
}

}  // namespace

void sort_by_score(std::vector<RecallResult>& results) {
  stable_sort_descending(results, [](const RecallResult& r) { return r.score; });
}

void sort_by_score(std::vector<Candidate>& candidates) {
  stable_sort_descending(candidates, [](const Candidate& c) { return c.score; });
}

void drop_superseded(VexlorDB& db, std::vector<RecallResult>& results, size_t top_k) {
  drop_superseded_items(db, results, top_k);
}

void drop_superseded(VexlorDB& db, std::vector<Candidate>& candidates, size_t top_k) {
  drop_superseded_items(db, candidates, top_k);
}

void reserve_keyword_place(std::vector<RecallResult>& results, size_t top_k) {
  reserve_keyword_place_in(results, top_k);
}

void reserve_keyword_place(std::vector<Candidate>& candidates, size_t top_k) {
  reserve_keyword_place_in(candidates, top_k);
}

bool diversity_applies(size_t n, size_t top_k) {
  return n > top_k &&
         n >= std::max(saturating_mul(kDiversityLengthPerResult, top_k), kDiversityMinResults);
}

std::vector<size_t> select_diverse(const std::vector<RecallResult>& results,
                                   const std::vector<std::vector<float>>& vectors, size_t top_k) {
  std::vector<double> scores(results.size());
  std::vector<std::span<const float>> spans(vectors.size());
  for (size_t i = 0; i < results.size(); ++i) scores[i] = results[i].score;
  for (size_t i = 0; i < vectors.size(); ++i) spans[i] = vectors[i];
  return select_diverse(scores, spans, top_k);
}

std::vector<size_t> select_diverse(std::span<const double> scores,
                                   std::span<const std::span<const float>> vectors, size_t top_k) {
  const size_t n = scores.size();
  std::vector<size_t> selected;
  if (n == 0 || top_k == 0) return selected;
  std::vector<bool> taken(n, false);
  // max_similarity[i]: the largest cosine between i and a selected result,
  // never below 0; kept up to date as each result is selected.
  std::vector<double> max_similarity(n, 0.0);
  std::vector<size_t> open;  // the untaken results with vectors, for one selection
  std::vector<std::span<const float>> open_vectors;
  std::vector<double> similarity;
  auto select = [&](size_t s) {
    selected.push_back(s);
    taken[s] = true;
    if (vectors[s].empty()) return;
    open.clear();
    open_vectors.clear();
    for (size_t i = 0; i < n; ++i) {
      if (taken[i] || vectors[i].empty()) continue;
      open.push_back(i);
      open_vectors.push_back(vectors[i]);
    }
    similarity.resize(open.size());
    kernels::cosine_similarities(open_vectors, vectors[s], similarity);
    for (size_t j = 0; j < open.size(); ++j) {
      max_similarity[open[j]] = std::max(max_similarity[open[j]], similarity[j]);
    }
  };
  select(0);
  // The redundancy of a result is how far its similarity to the selected
  // ones exceeds the typical similarity to the best result (the mean over
  // the list), from 0 (typical or less) to 1 (identical); its penalty is at
  // most the mean score gap between neighbouring places of the top_k. So a
  // result is only ever passed over for one that scores within that gap of
  // it, however similar to each other the embedder makes all the texts.
  double typical = 0;
  size_t with_vectors = 0;
  for (size_t i = 1; i < n; ++i) {
    if (vectors[i].empty()) continue;
    typical += max_similarity[i];
    ++with_vectors;
  }
  if (with_vectors > 0) typical /= static_cast<double>(with_vectors);
  const size_t last = std::min(n, top_k) - 1;
  const double gap =
      last == 0 ? 0.0 : (scores[0] - scores[last]) / static_cast<double>(last);
  auto redundancy = [&](size_t i) {
    if (!(typical < 1.0)) return 0.0;
    return std::max(0.0, (max_similarity[i] - typical) / (1.0 - typical));
  };
  // A result's value only falls as results are selected (its largest
  // cosine to them only grows, and the gap is not negative), so a value
  // measured against the first few selected bounds the one measured
  // against all of them. Each pick takes the result of the highest bound
  // (the first of equal ones), brings its cosines up to date, and selects
  // it once its bound is its value: every other result's value is then
  // at most its bound, below (or, placed after it, at most equal to) the
  // pick's. The picks are those of measuring every result against every
  // selection, with far fewer cosines. A gap that is not a finite number
  // of at least 0 gives up the bound: every result is brought up to date.
  const bool bounded = std::isfinite(gap) && gap >= 0.0;
  std::vector<size_t> seen(n, selected.size());  // the selections in max_similarity[i]
  auto bring_up_to_date = [&](size_t i) {
    for (; seen[i] < selected.size(); ++seen[i]) {
      const size_t s = selected[seen[i]];
      if (vectors[i].empty() || vectors[s].empty()) continue;
      max_similarity[i] =
          std::max(max_similarity[i], kernels::cosine_similarity(vectors[i], vectors[s]));
    }
  };
  while (selected.size() < top_k) {
    std::optional<size_t> best;
    double best_value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (taken[i]) continue;
      if (!bounded) bring_up_to_date(i);
      if (max_similarity[i] > kNearDuplicate) continue;
      const double value = scores[i] - gap * redundancy(i);
      if (!best || total_order_key(value) > total_order_key(best_value)) {
        best = i;
        best_value = value;
      }
    }
    if (!best) break;
    if (seen[*best] < selected.size()) {
      bring_up_to_date(*best);
      continue;  // its value may have fallen: pick again
    }
    selected.push_back(*best);
    taken[*best] = true;
  }
  return selected;
}

std::optional<std::vector<RecallResult>> finish_recall(RecallRun& run) {
  VexlorDB& db = run.db;
  const RecallQuery& q = run.query;
  std::vector<Candidate> list = std::move(run.candidates);
  run.candidates.clear();

  // Sorting first keeps the order a removal before the sort would give.
  sort_by_score(list);
  // Before the superseded are dropped: that step drops every candidate
  // below the part of the list it checks, where a lifted one may lie.
  const std::vector<RankedPair> pairs = order_current_first(run, list, q.top_k);
  if (!q.include_superseded && db.status_read_policy()) drop_superseded(db, list, q.top_k);
  reserve_keyword_place(list, q.top_k);
  if (diversity_applies(list.size(), q.top_k)) diversify(run, list, q.top_k);
  if (list.size() > q.top_k) list.resize(q.top_k);
  keep_current_first(list, pairs);
  apply_order(list, run.order);
  std::vector<RecallResult> results = make_results(run, list);
  std::unordered_map<std::string, FinalRow> rows = hydrate(db, results, q.include_consolidated);

  // The last point at which the run can be abandoned without effects.
  if (db.publication_seq().load() != run.expected_seq) return std::nullopt;

  if (!q.skip_reinforce) record_recall_bookkeeping(db, results, q, run.weights.generation);
  std::vector<bool> has_open_conflict(results.size(), false);
  for (size_t i = 0; i < results.size(); ++i) {
    auto it = rows.find(results[i].rid);
    has_open_conflict[i] = it != rows.end() && it->second.open_conflict;
  }
  stamp_open_conflicts(db, results, has_open_conflict);
  // The aged stamp counts accesses, this recall's reinforcement and those
  // still queued included: the scoring cache took each when it was queued.
  if (any_aged(results, run.now)) take_cached_access_counts(db, rows);
  stamp_trust_from_rows(db, results, rows, now_secs());
  return results;
}

}  // namespace vexlordb::recall
