#include "recall/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/error.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/search_similarity.h"
#include "recall/current_statements.h"
#include "recall/finishing.h"
#include "recall/graph_channel.h"
#include "recall/learned_weights.h"
#include "recall/pack_channel.h"
#include "recall/query_analysis.h"
#include "recall/recall_state.h"
#include "recall/result.h"
#include "recall/scoring.h"
#include "vector/kernels.h"
#include "vector/search_state.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kPipelineLogTarget = "vexlordb::engine::recall";

// The vector search asks for 5 neighbours per wanted result, at least 20 and
// at most 500. A recall serves its top_k from the first few dozen: the
// index then searches with its floor of 200 candidates (ef) for top_k up to
// 20, and finds the 50 nearest for top_k 10 with recall 0.99 against exact
// search, where 20 per result (ef 800) cost four times as much and changed
// no served list on the retrieval benchmarks.
constexpr size_t kMaxVectorFetch = 500;
constexpr size_t kMinVectorFetch = 20;
constexpr size_t kVectorFetchPerResult = 5;
// A query whose vector search fills its floor is read against its
// candidates alone; one with fewer has them made up (scoring.h).
static_assert(kMinVectorFetch == scoring::kEvidenceCandidates);

// Importance channel: the corpus size from which the looser thresholds
// apply, and the (importance threshold, admission similarity) pairs.
constexpr size_t kLargeCorpusRows = 5001;
constexpr double kLargeCorpusImportance = 0.5;
constexpr double kLargeCorpusAdmission = 0.15;
constexpr double kSmallCorpusImportance = 0.7;
constexpr double kSmallCorpusAdmission = 0.2;
// Rows of the importance order the shared importance block holds: the
// largest fetch_k plus as many rows admitted by the vector search.
constexpr size_t kImportanceBlockRows = 2 * 500;

// Keyword channel.
// A term found in more than this share of the memories, and in more than
// kCommonTermMinDocs of them, is left out of the full-text searches
// (without_common_terms): below that many, scoring its matches is cheap.
constexpr double kCommonTermShare = 0.01;
constexpr double kCommonTermMinDocs = 1000;
// A keyword search ranks at most half the memories, and at most
// kMaxRankedMatches but at least its candidates: the documents of the terms
// the OR expression holds (each term counted once) add up to at most that
// (telling_copies), and a search that matches more (the rarest term alone,
// or an AND expression of terms that do not fit) ranks the newest of its
// matches. A small collection ranks the informative words of a long query,
// a large one bounds the work (bm25 scores every match it ranks).
constexpr size_t kMaxRankedMatches = 1000;
constexpr size_t kKeywordLimitMin = 30;
constexpr size_t kKeywordLimitMax = 200;
constexpr size_t kRowsPerKeywordLimit = 100;
constexpr size_t kAndRerunBelowKeyword = 5;
constexpr size_t kAndRerunBelowImportant = 10;
// The keyword and important searches read the memories of this many of the
// most relevant matches per place of the keyword list (bounded work,
// however many memories hold the words).
constexpr int64_t kKeywordCandidatesPerPlace = 2;
constexpr double kKeywordOnlyAdmission = 0.05;
// The ranked hits whose relevance is below this share of the best hit's
// match only words that say little (a speaker's name, say) and are dropped
// from the ranked list.
constexpr double kKeywordRelevanceShare = 0.2;

// Valence channel.
constexpr double kValenceQuerySentiment = 0.5;
constexpr double kValenceMin = 0.4;
constexpr double kValenceImportanceMin = 0.5;
constexpr size_t kValenceCandidates = 30;
constexpr double kValenceAdmission = 0.02;
constexpr double kValenceBoost = 0.2;

// Cold-memory channel.
constexpr double kColdBelowBestScore = 0.55;
constexpr int64_t kColdLimit = 30;
constexpr double kColdAdmission = 0.1;
constexpr double kColdBoost = 0.15;

std::function<void(VexlorDB&)>& after_search_hook() {
  static std::function<void(VexlorDB&)> hook;
  return hook;
}

// A candidate's evidence is its raw cosine until the candidates are
// weighed (weigh_candidates).
Candidate standard_candidate(const RecallRun& run, const ScoringRow& row, double similarity) {
  return score_standard(row, similarity, similarity, run.weights, run.now, run.sentiment);
}

// Drops the tail of a relevance-ordered list (order keys negative, the
// best first) whose relevance is below kKeywordRelevanceShare of the best.
void drop_irrelevant_tail(std::vector<std::string>& rids, const std::vector<double>& keys) {
  if (keys.size() != rids.size() || keys.empty() || !(keys.front() < 0)) return;
  const double bound = kKeywordRelevanceShare * keys.front();
  size_t kept = 0;
  while (kept < keys.size() && keys[kept] <= bound) ++kept;
  rids.resize(kept);
}

// The rids of `rids` not admitted yet, first occurrence only, in order.
// `rows` (when given) has the scoring-cache row of each rid the caller
// knows, so that only the others are looked up by rid, and receives the
// rows of the rids returned.
std::vector<std::string> not_admitted(const RecallRun& run, const std::vector<std::string>& rids,
                                      std::vector<std::optional<ScoringHandle>>* rows = nullptr) {
  std::vector<std::string> out;
  std::vector<std::optional<ScoringHandle>> out_rows;
  std::unordered_set<std::string_view> taken;
  const ScoringCache& cache = run.db.scoring_cache();
  cache.with_read([&](const ScoringMap&) {
    for (size_t i = 0; i < rids.size(); ++i) {
      const std::string& rid = rids[i];
      std::optional<ScoringHandle> row = rows != nullptr ? (*rows)[i] : std::nullopt;
      if (row) {
        // A linked row reaches the rid's row, or none when it left.
        if (cache.entry_locked(*row) == nullptr) row.reset();
      } else {
        const auto [entry, handle] = cache.find_locked(rid);
        if (entry != nullptr) row = handle;
      }
      if ((row && run.is_admitted(*row)) || !taken.insert(rid).second) continue;
      out.push_back(rid);
      out_rows.push_back(row);
    }
  });
  if (rows != nullptr) *rows = std::move(out_rows);
  return out;
}

void check_query_embedding(std::span<const float> query, size_t dim) {
  if (query.size() != dim) {
    throw VexlorDbError::InvalidEmbedding(
        "recall", str_cat("dimension mismatch: expected ", dim, ", got ", query.size()));
  }
  for (size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      throw VexlorDbError::InvalidEmbedding(
          "recall", str_cat("non-finite element ", format_f64(query[i]), " at index ", i));
    }
  }
}

// The candidate of a pack hit (its row, text and vector are the pack's).
Candidate pack_candidate(const RecallResult& hit, uint32_t index) {
  Candidate c;
  c.rid = hit.rid;
  c.pack = index;
  c.score = hit.score;
  c.scores = hit.scores;
  c.created_at = hit.created_at;
  c.importance = hit.importance;
  c.valence = hit.valence;
  c.certainty = hit.certainty;
  if (std::find(hit.why_retrieved.begin(), hit.why_retrieved.end(), "keyword_match") !=
      hit.why_retrieved.end()) {
    c.reasons |= Candidate::kKeywordMatch;
  }
  return c;
}

}  // namespace

size_t vector_fetch_k(size_t top_k) {
  return std::min(std::max(saturating_mul(kVectorFetchPerResult, top_k), kMinVectorFetch),
                  kMaxVectorFetch);
}

void KeySet::reserve(size_t n) {
  size_t places = 16;
  while (places < saturating_mul(2, n)) places *= 2;
  if (places > places_.size()) grow(places);
}

size_t KeySet::place_of(uint64_t key) const {
  const size_t mask = places_.size() - 1;
  // Fibonacci hashing: the handle keys differ mostly in their low bits.
  size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  while (places_[i] != kFree && places_[i] != key) i = (i + 1) & mask;
  return i;
}

void KeySet::grow(size_t places) {
  std::vector<uint64_t> old = std::exchange(places_, std::vector<uint64_t>(places, kFree));
  for (uint64_t key : old) {
    if (key != kFree) places_[place_of(key)] = key;
  }
}

void KeySet::insert(uint64_t key) {
  if (key == kFree) {
    has_free_key_ = true;
    return;
  }
  if (2 * (size_ + 1) > places_.size()) grow(std::max<size_t>(16, 2 * places_.size()));
  uint64_t& place = places_[place_of(key)];
  if (place == kFree) {
    place = key;
    ++size_;
  }
}

bool KeySet::contains(uint64_t key) const {
  if (key == kFree) return has_free_key_;
  return !places_.empty() && places_[place_of(key)] == key;
}

RecallRun::RecallRun(VexlorDB& db_in, const RecallQuery& query_in, uint64_t expected,
                     std::shared_ptr<const SearchState> state_in)
    : db(db_in),
      query(query_in),
      filters(RecallFilters::of(query_in)),
      expected_seq(expected),
      state(state_in),
      vectors(db_in, std::move(state_in)) {}

void RecallRun::admit(const Candidate& candidate) {
  admitted.insert(admitted_key(candidate.row));
  candidates.push_back(candidate);
}

// ---------------------------------------------------------------------------
// Channels

// A hit of the cold index reaches its row through the slot links when its
// slot's link reaches a row of the hit's rid; the rest by rid (and get
// linked).
void vector_channel(RecallRun& run) {
  const ScoringCache& cache = run.db.scoring_cache();
  const std::shared_ptr<SlotLinks> links =
      run.hits.cold ? recall_state(run.db).slot_links(*run.hits.cold) : nullptr;
  struct Found {
    const IndexHits::Hit* hit;
    const ScoringMap::value_type* entry;
    ScoringHandle handle;
    double similarity;
  };
  const std::vector<IndexHits::Hit>& hits = run.hits.hits;
  std::vector<Found> found;
  found.reserve(hits.size());
  // A linked hit's row lies behind a chain of loads (the slot's link, the
  // cache's place, the entry, its rid) that miss the processor's caches on
  // a large corpus. Each step is taken for every hit before the next, so
  // that the loads of different hits overlap instead of waiting in turn.
  std::vector<std::optional<ScoringHandle>> linked(hits.size());
  std::vector<const ScoringMap::value_type*> linked_entry(hits.size(), nullptr);
  cache.with_read([&](const ScoringMap&) {
    if (links) {
      for (size_t i = 0; i < hits.size(); ++i) {
        if (hits[i].cold_slot != IndexHits::kNotCold) linked[i] = links->get(hits[i].cold_slot);
      }
      for (size_t i = 0; i < hits.size(); ++i) {
        if (linked[i]) linked_entry[i] = cache.entry_locked(*linked[i]);
      }
      for (size_t i = 0; i < hits.size(); ++i) {
        if (linked_entry[i] != nullptr) {
          __builtin_prefetch(linked_entry[i]->first.data());
          __builtin_prefetch(hits[i].rid.data());
          __builtin_prefetch(&linked_entry[i]->second);
        }
      }
    }
    for (size_t i = 0; i < hits.size(); ++i) {
      const IndexHits::Hit& hit = hits[i];
      const ScoringMap::value_type* entry = nullptr;
      ScoringHandle handle;
      const bool cold = links && hit.cold_slot != IndexHits::kNotCold;
      if (cold && linked[i]) {
        handle = *linked[i];
        entry = linked_entry[i];
        if (entry != nullptr && entry->first != hit.rid) entry = nullptr;  // slot reused
      }
      if (entry == nullptr) {
        std::tie(entry, handle) = cache.find_locked(hit.rid);
        if (entry != nullptr && cold) links->set(hit.cold_slot, handle);
      }
      if (entry == nullptr || !passes_filters(entry->second, run.filters, kVectorStatus)) continue;
      found.push_back({&hit, entry, handle, std::max(1.0 - hit.distance, 0.0)});
    }
    for (const Found& f : found) {
      Candidate c = standard_candidate(run, f.entry->second, f.similarity);
      c.rid = f.hit->rid;
      c.row = f.handle;
      c.vector = f.hit->vector;
      run.admit(c);
    }
  });
}

// Scores `candidates` in their order against the query: each with a cached
// row that passes the recall's filters with `status` (when given; a caller
// that gives none picked its candidates by them), a vector, and a
// similarity of at least `admission` becomes the standard result, adjusted
// by `adjust(result, row)`, and is admitted. The vectors are fetched before
// the scoring cache's read lock is taken.
template <class Adjust>
void admit_by_similarity(RecallRun& run, const std::vector<std::string>& candidates,
                         std::optional<StatusCheck> status, double admission, Adjust&& adjust,
                         const std::vector<std::optional<ScoringHandle>>* rows = nullptr) {
  if (candidates.empty()) return;
  const std::vector<const std::vector<float>*> vectors = run.vectors.lookup(candidates);
  const ScoringCache& cache = run.db.scoring_cache();
  cache.with_read([&](const ScoringMap&) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      // A known row is reached by its handle, the others by rid.
      const auto [entry, handle] =
          rows != nullptr && (*rows)[i]
              ? std::pair(cache.entry_locked(*(*rows)[i]), *(*rows)[i])
              : cache.find_locked(candidates[i]);
      if (entry == nullptr || run.is_admitted(handle)) continue;
      const ScoringRow& row = entry->second;
      if (status && !passes_filters(row, run.filters, *status)) continue;
      if (vectors[i] == nullptr) continue;
      const double similarity = kernels::cosine_similarity(run.query.query_embedding, *vectors[i]);
      if (similarity < admission) continue;
      Candidate c = standard_candidate(run, row, similarity);
      c.rid = run.keep_rid(candidates[i]);
      c.row = handle;
      c.vector = vectors[i]->data();
      adjust(c, row);
      run.admit(c);
    }
  });
}

namespace {

// Whether `block` holds what a block taken now would hold (ImportanceBlock
// states when). The caller holds the scoring cache's read lock.
bool block_is_current(const ImportanceBlock& block, const ScoringCache& cache,
                      const DeltaIndex& delta) {
  if (cache.importance_order_version() != block.order_version &&
      (!block.head_version || cache.importance_head_version() != *block.head_version)) {
    return false;
  }
  uint64_t checked = block.delta_checked.load(std::memory_order_acquire);
  if (delta.changes() == checked) return true;
  bool touched = false;
  const std::optional<uint64_t> through = delta.changed_since(checked, [&](uint64_t hash) {
    touched = touched ||
              std::binary_search(block.sorted_hashes.begin(), block.sorted_hashes.end(), hash);
  });
  if (!through || touched) return false;
  // No rid of the block changed up to `through`: later checks start there.
  while (checked < *through &&
         !block.delta_checked.compare_exchange_weak(checked, *through, std::memory_order_acq_rel)) {
  }
  return true;
}

uint64_t handle_key(ScoringHandle h) { return (uint64_t{h.generation} << 32) | h.place; }

// A new importance block for `run`. The vectors of rows `before` (a block
// of the same index, which may be stale) also holds, for rids the index
// records no change of since `before` last checked, are copied from it;
// the others are looked up in the index.
std::shared_ptr<const ImportanceBlock> take_importance_block(
    RecallRun& run, const std::shared_ptr<const ImportanceBlock>& before) {
  const ScoringCache& cache = run.db.scoring_cache();
  const std::shared_ptr<DeltaIndex>& delta = run.state->delta;
  auto fresh = std::make_shared<ImportanceBlock>();
  fresh->delta = delta;
  fresh->dim = delta->dim();
  // Read before the order and the vectors: a change after it is checked
  // against the block's rids.
  fresh->delta_checked.store(delta->changes(), std::memory_order_relaxed);
  std::vector<std::string>& rids = fresh->rids;
  fresh->whole_order = true;
  fresh->order_version = cache.walk_importance_order([&](const ScoringMap::value_type& entry) {
    if (fresh->rows.size() >= kImportanceBlockRows) {
      fresh->whole_order = false;
      return false;
    }
    fresh->rows.push_back(&entry);
    fresh->handles.push_back(cache.handle_of_locked(entry));
    rids.push_back(entry.first);
    return true;
  });
  std::optional<std::pair<double, std::string>> last;
  if (!fresh->whole_order) last.emplace(fresh->rows.back()->second.importance, rids.back());
  fresh->head_version =
      run.db.scoring_cache().watch_importance_head(fresh->order_version, std::move(last));

  // The rows of `before` whose vectors still hold, by handle.
  std::vector<std::pair<uint64_t, uint32_t>> carried;
  if (before && before->dim == fresh->dim) {
    std::vector<uint64_t> changed;
    if (delta->changed_since(before->delta_checked.load(std::memory_order_acquire),
                             [&](uint64_t hash) { changed.push_back(hash); })) {
      std::sort(changed.begin(), changed.end());
      for (size_t i = 0; i < before->rows.size(); ++i) {
        if (!std::binary_search(changed.begin(), changed.end(), before->hashes[i])) {
          carried.emplace_back(handle_key(before->handles[i]), static_cast<uint32_t>(i));
        }
      }
      std::sort(carried.begin(), carried.end());
    }
  }

  const size_t dim = fresh->dim;
  fresh->served.resize(rids.size());
  fresh->vectors.resize(rids.size() * dim);
  fresh->hashes.resize(rids.size());
  std::vector<std::string> wanted;
  std::vector<size_t> wanted_at;
  for (size_t i = 0; i < rids.size(); ++i) {
    const uint64_t key = handle_key(fresh->handles[i]);
    auto it = std::lower_bound(carried.begin(), carried.end(), std::pair(key, uint32_t{0}));
    if (it != carried.end() && it->first == key) {
      const size_t from = it->second;
      fresh->hashes[i] = before->hashes[from];
      fresh->served[i] = before->served[from];
      std::copy_n(before->vectors.begin() + static_cast<ptrdiff_t>(from * dim), dim,
                  fresh->vectors.begin() + static_cast<ptrdiff_t>(i * dim));
      continue;
    }
    fresh->hashes[i] = DeltaIndex::rid_hash(rids[i]);
    wanted.push_back(rids[i]);
    wanted_at.push_back(i);
  }
  const std::vector<std::vector<float>> vectors = delta->vectors_of(wanted);
  for (size_t j = 0; j < wanted.size(); ++j) {
    const size_t i = wanted_at[j];
    fresh->served[i] = vectors[j].size() == dim;
    if (fresh->served[i]) {
      std::copy(vectors[j].begin(), vectors[j].end(),
                fresh->vectors.begin() + static_cast<ptrdiff_t>(i * dim));
    }
  }
  fresh->sorted_hashes = fresh->hashes;
  std::sort(fresh->sorted_hashes.begin(), fresh->sorted_hashes.end());
  recall_state(run.db).note_importance_block_taken(wanted.size());
  return fresh;
}

// The importance channel served from the importance block: true when the
// block answered (its results admitted), false when the channel must read
// the order itself (a block taken for this recall was stale at once, is
// too short for the walk, or a candidate's vector is not in the index and
// must be read from storage). The block kept by the recall state is used
// while it is current, else a new one is taken (and kept).
bool importance_channel_from_block(RecallRun& run, double threshold, double admission) {
  RecallState& state = recall_state(run.db);
  const ScoringCache& cache = run.db.scoring_cache();
  const DeltaIndex& delta = *run.state->delta;
  std::shared_ptr<const ImportanceBlock> kept = state.importance_block();
  if (kept && kept->delta.lock() != run.state->delta) kept.reset();
  std::shared_ptr<const ImportanceBlock> block = kept;
  enum class Outcome { kStale, kAnswered, kUnanswered };
  std::vector<Candidate> found;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!block) {
      block = take_importance_block(run, kept);
      state.set_importance_block(block);
    }
    found.clear();
    const Outcome outcome = cache.with_read([&](const ScoringMap&) {
      if (!block_is_current(*block, cache, delta)) return Outcome::kStale;
      // The rows to measure, then their similarities all at once.
      std::vector<size_t> picked;
      std::vector<std::span<const float>> vectors;
      bool whole = false;
      for (size_t i = 0; i < block->rows.size() && picked.size() < run.fetch_k; ++i) {
        const ScoringRow& row = block->rows[i]->second;
        if (!(row.importance >= threshold)) {
          whole = true;
          break;
        }
        if (run.is_admitted(block->handles[i]) ||
            !passes_filters(row, run.filters, kImportanceStatus)) {
          continue;
        }
        if (!block->served[i]) return Outcome::kUnanswered;
        picked.push_back(i);
        vectors.emplace_back(block->vectors.data() + i * block->dim, block->dim);
      }
      if (!whole && picked.size() < run.fetch_k && !block->whole_order) {
        return Outcome::kUnanswered;
      }
      std::vector<double> similarity(picked.size());
      kernels::cosine_similarities(vectors, run.query.query_embedding, similarity);
      for (size_t j = 0; j < picked.size(); ++j) {
        if (!(similarity[j] >= admission)) continue;
        const size_t i = picked[j];
        Candidate c = standard_candidate(run, block->rows[i]->second, similarity[j]);
        c.rid = block->rids[i];
        c.row = block->handles[i];
        c.vector = vectors[j].data();
        found.push_back(c);
      }
      return Outcome::kAnswered;
    });
    if (outcome == Outcome::kUnanswered) return false;
    if (outcome == Outcome::kAnswered) {
      run.block = block;  // holds the rids and vectors the candidates point at
      for (const Candidate& c : found) run.admit(c);
      return true;
    }
    if (block != kept) return false;  // taken just now and stale already
    block.reset();
  }
  return false;
}

}  // namespace

// The cached rows above the importance threshold, capped at fetch_k (the
// most important first, ties in rid order): the threshold equals the
// default importance on a large corpus, so without the cap every default
// memory would be a candidate and its vector read.
void importance_channel(RecallRun& run) {
  if (run.fetch_k == 0) return;
  const bool large = run.db.scoring_cache().size() >= kLargeCorpusRows;
  const double threshold = large ? kLargeCorpusImportance : kSmallCorpusImportance;
  const double admission = large ? kLargeCorpusAdmission : kSmallCorpusAdmission;
  if (importance_channel_from_block(run, threshold, admission)) return;
  // The cache walks its active rows most important first, so this stops
  // after fetch_k candidates whatever the size of the corpus.
  std::vector<std::string> candidates;
  const ScoringCache& cache = run.db.scoring_cache();
  cache.for_each_active_by_importance(
      threshold, [&](const std::string& rid, const ScoringRow& row) {
        if (run.is_admitted(cache.find_locked(rid).second) ||
            !passes_filters(row, run.filters, kImportanceStatus)) {
          return true;
        }
        candidates.push_back(rid);
        return candidates.size() < run.fetch_k;
      });
  admit_by_similarity(run, candidates, std::nullopt, admission,
                      [](Candidate&, const ScoringRow&) {});
}

// The bound above which a term is common: found in more than
// kCommonTermShare of the memories and more than kCommonTermMinDocs.
double common_term_bound(RecallRun& run) {
  const auto corpus = static_cast<double>(run.db.scoring_cache().size());
  return std::max(kCommonTermShare * corpus, kCommonTermMinDocs);
}

// Counts the documents of the terms not counted yet in this run (from the
// engine's cache of counts where it has them).
void count_term_documents(RecallRun& run, const std::vector<std::string>& terms) {
  const double max_docs = common_term_bound(run);
  const uint64_t version = run.db.scoring_cache().rows_version();
  RecallState& state = recall_state(run.db);
  if (std::none_of(terms.begin(), terms.end(),
                   [&](const std::string& t) { return !run.term_documents.contains(t); })) {
    return;
  }
  ConnectionGuard c = run.db.reader();
  if (!state.term_counts_current(version, max_docs)) {
    state.confirm_term_counts(version, fulltext_index_version(*c), max_docs);
  }
  std::vector<std::string> unknown;
  for (const std::string& t : terms) {
    if (run.term_documents.contains(t)) continue;
    if (std::optional<int64_t> known = state.term_documents(t, max_docs)) {
      run.term_documents.emplace(t, *known);
    } else {
      unknown.push_back(t);
    }
  }
  if (unknown.empty()) return;
  const std::vector<int64_t> counts = term_document_counts(*c, unknown, max_docs);
  for (size_t i = 0; i < unknown.size(); ++i) {
    run.term_documents.emplace(unknown[i], counts[i]);
    state.note_term_documents(unknown[i], counts[i], max_docs);
  }
}

// A term as the searches hold it: its forms (term_forms) less the common
// ones, and the memories they are found in (their counts added: at least
// the memories their group matches).
struct SearchedTerm {
  std::string term;
  std::vector<std::string> forms;
  int64_t documents = 0;
};

// The terms without those too common to search for (found in more than
// common_term_bound() memories), each with its forms that are not common
// either: an irregular form found in that many memories says as little of
// which memory is meant as a common term, and its matches cost as much to
// rank. Each word is counted once per set of memories.
std::vector<SearchedTerm> searched_terms(RecallRun& run, const std::vector<std::string>& terms) {
  count_term_documents(run, terms);
  const double max_docs = common_term_bound(run);
  const auto common = [&](const std::string& word) {
    return static_cast<double>(run.term_documents.at(word)) > max_docs;
  };
  // The other forms of the terms that are not common are counted next.
  std::vector<std::vector<std::string>> forms(terms.size());
  std::vector<std::string> other_forms;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (common(terms[i])) continue;
    forms[i] = term_forms(terms[i]);
    other_forms.insert(other_forms.end(), forms[i].begin() + 1, forms[i].end());
  }
  count_term_documents(run, other_forms);
  std::vector<SearchedTerm> out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (forms[i].empty()) continue;
    SearchedTerm searched{terms[i], {}, 0};
    for (std::string& form : forms[i]) {
      if (common(form)) continue;
      searched.documents += run.term_documents.at(form);
      searched.forms.push_back(std::move(form));
    }
    out.push_back(std::move(searched));
  }
  return out;
}

// Whether an active cached memory has an importance above `floor` (the
// order's first row is the most important).
bool any_active_above(const ScoringCache& cache, double floor) {
  bool found = false;
  cache.for_each_active_by_importance(floor, [&](const std::string&, const ScoringRow& row) {
    found = row.importance > floor;
    return false;
  });
  return found;
}

void keyword_channel(RecallRun& run) {
  const RecallQuery& q = run.query;
  if (!q.query_text || run.db.is_encrypted()) return;
  const std::string& text = *q.query_text;

  QueryTerms query_terms = main_query_terms(text);
  std::vector<std::string> terms = run.db.with_graph_read([&](const GraphIndex& graph) {
    return apply_graph_to_terms(std::move(query_terms.terms), text, graph);
  });
  if (terms.empty()) return;
  const std::vector<SearchedTerm> searched = searched_terms(run, terms);
  if (searched.empty()) return;
  // A memory's keyword relevance weighs every searched term, each as often
  // as the query writes it (weigh_candidates).
  for (const SearchedTerm& term : searched) {
    run.evidence_terms.push_back({term.forms, query_terms.weight(term.term)});
  }
  // Each distinct term is searched for once; in the ranked expressions its
  // group stands as often as the query writes it (up to kMaxTermRepeats),
  // so that bm25 weighs the query's repeated words by their count.
  terms.clear();
  std::vector<std::string> groups;
  std::vector<int64_t> documents;
  for (const SearchedTerm& term : searched) {
    terms.push_back(term.term);
    groups.push_back(forms_group(term.forms));
    documents.push_back(term.documents);
  }
  const size_t rows_n = run.db.scoring_cache().size();
  const double importance_sum = run.db.scoring_cache().importance_sum();
  const int64_t keyword_limit = static_cast<int64_t>(
      std::clamp(rows_n / kRowsPerKeywordLimit, kKeywordLimitMin, kKeywordLimitMax));
  const int64_t candidates = keyword_limit * kKeywordCandidatesPerPlace;

  // Every term must match for the AND expression, which its rarest term
  // bounds; the OR expression and the per-term searches keep to the terms
  // that tell most which memory is meant (telling_copies): ranking every
  // match of a frequent word costs work per match, so the memories they
  // bring into the ranking are bounded, and the terms that weigh least in
  // it are left out first (a term found in more than half the memories
  // says nothing of which memory is meant: bm25 weighs it at nothing).
  // Either search ranks at most ranked_matches of its matches, the newest.
  const size_t ranked_matches =
      std::max(static_cast<size_t>(candidates), std::min(rows_n / 2, kMaxRankedMatches));
  const std::vector<size_t> copies = term_copies(terms, query_terms);
  std::vector<std::string> or_groups;
  std::vector<bool> telling(terms.size(), false);
  for (size_t i : telling_copies(copies, documents, ranked_matches, rows_n)) {
    or_groups.push_back(groups[i]);
    telling[i] = true;
  }
  std::vector<std::string> telling_groups;  // each telling term once, in query order
  for (size_t i = 0; i < terms.size(); ++i) {
    if (telling[i]) telling_groups.push_back(groups[i]);
  }
  // The AND expression holds every copy while they number at most
  // kMaxQueryTerms, else every term once: to weigh a copy, bm25 reads the
  // whole list of the memories holding it, however few memories hold every
  // term.
  std::optional<std::string> and_expr;
  if (groups.size() >= 2) {
    std::vector<std::string> and_groups;
    if (copies.size() <= kMaxQueryTerms) {
      for (size_t i : copies) and_groups.push_back(groups[i]);
    } else {
      and_groups = groups;
    }
    and_expr = and_expression(and_groups);
  }
  const std::string or_expr = or_expression(or_groups);
  const std::string& first = and_expr ? *and_expr : or_expr;
  const double importance_floor =
      rows_n == 0 ? 0.5 : std::max(0.7 * (importance_sum / static_cast<double>(rows_n)), 0.25);

  FullTextFilter filter;
  filter.filters = run.filters;
  // L: the keyword hits, the relevance-ranked ones first, in order.
  std::vector<std::string> list;
  std::vector<std::optional<ScoringHandle>> list_rows;  // their rows, where known
  // The index's relevance of each (its rank: negative, the lowest the most
  // relevant), NaN where no search measured it.
  std::vector<double> list_relevance;
  std::unordered_set<std::string> in_list;
  // The matches ranked below the candidates of the search that gave the
  // keyword hits: they weigh the keyword relevance of the hits the other
  // channels found, never admit one.
  std::vector<KeywordMatches::Ranked> beyond;
  auto append = [&](const std::vector<std::string>& rids,
                    const std::vector<std::optional<ScoringHandle>>* rows,
                    const std::vector<double>* relevance) {
    for (size_t i = 0; i < rids.size(); ++i) {
      if (!in_list.insert(rids[i]).second) continue;
      list.push_back(rids[i]);
      list_rows.push_back(rows != nullptr ? (*rows)[i] : std::nullopt);
      list_relevance.push_back(relevance != nullptr ? (*relevance)[i]
                                                    : std::numeric_limits<double>::quiet_NaN());
    }
  };
  {
    ConnectionGuard c = run.db.reader();
    FullTextFilter keyword = filter;
    // The ranked hits admitted are at most fetch_k, as the vector and
    // importance channels admit: each costs a vector read; the candidates
    // past them still weigh the relevance of the other channels' hits.
    keyword.limit = std::min<int64_t>(keyword_limit, static_cast<int64_t>(run.fetch_k));
    keyword.importance_floor = importance_floor;
    keyword.max_ranked = static_cast<int64_t>(ranked_matches);
    const ScoringCache& cache = run.db.scoring_cache();
    FulltextRows& known = recall_state(run.db).fulltext_rows;
    KeywordMatches found = run_keyword_searches(*c, first, keyword, candidates, &cache, &known);
    // The ranks of every match of the OR expression, which the keyword
    // relevance of the candidates reuses for the terms it holds.
    const auto keep_ranks = [&](KeywordMatches& or_search) {
      if (!or_search.every_match) return;
      run.searched_ranks = std::move(or_search.ranked);
      run.searched_terms_ranked = telling;
    };
    if (!and_expr) keep_ranks(found);
    if (and_expr && (found.keyword.size() < kAndRerunBelowKeyword ||
                     found.important.size() < kAndRerunBelowImportant)) {
      KeywordMatches any =
          run_keyword_searches(*c, or_expr, keyword, candidates, &cache, &known);
      keep_ranks(any);
      if (found.keyword.size() < kAndRerunBelowKeyword) {
        found.beyond = std::move(any.beyond);
        found.keyword = std::move(any.keyword);
        found.keys = std::move(any.keys);
        found.keyword_relevance = std::move(any.keyword_relevance);
        found.keyword_rows = std::move(any.keyword_rows);
      }
      if (found.important.size() < kAndRerunBelowImportant) {
        std::unordered_set<std::string> in_i(found.important.begin(), found.important.end());
        for (size_t i = 0; i < any.important.size(); ++i) {
          if (!in_i.insert(any.important[i]).second) continue;
          found.important.push_back(std::move(any.important[i]));
          found.important_relevance.push_back(any.important_relevance[i]);
          found.important_rows.push_back(any.important_rows[i]);
        }
      }
    }
    beyond = std::move(found.beyond);
    drop_irrelevant_tail(found.keyword, found.keys);
    found.keyword_rows.resize(found.keyword.size());
    found.keyword_relevance.resize(found.keyword.size());
    append(found.keyword, &found.keyword_rows, &found.keyword_relevance);
    append(found.important, &found.important_rows, &found.important_relevance);
    // The per-term searches find nothing when no memory is important enough.
    if (groups.size() >= 2 && any_active_above(run.db.scoring_cache(), kPerTermImportanceFloor)) {
      for (const std::string& group : telling_groups) {
        append(run_fulltext_search(*c, FullTextSearch::kPerTermImportant, group, filter), nullptr,
               nullptr);
      }
    }
  }

  // The keyword evidence of each hit until the candidates are weighed
  // (weigh_candidates): its bm25 as a share of the search's best match (the
  // index's ranks are negative, the best the lowest), which the cold-memory
  // channel reads. A hit of a per-term search, which measures no relevance,
  // ranked below every match the search kept: it gets the least share
  // among them.
  double best = 0;
  for (double rank : list_relevance) {
    if (rank < best) best = rank;
  }
  std::vector<double> keyword(list.size(), std::numeric_limits<double>::quiet_NaN());
  double least = best < 0 ? 1.0 : kKeywordRelevanceShare;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!(best < 0) || std::isnan(list_relevance[i])) continue;
    keyword[i] = std::clamp(list_relevance[i] / best, 0.0, 1.0);
    least = std::min(least, keyword[i]);
  }
  std::unordered_map<std::string_view, double> keyword_of;
  keyword_of.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    keyword_of.emplace(list[i], std::isnan(keyword[i]) ? least : keyword[i]);
  }

  // The hits the vector and importance channels found weigh their keyword
  // relevance.
  std::unordered_map<uint64_t, size_t> unmatched;  // admitted key -> place in run.candidates
  for (size_t i = 0; i < run.candidates.size(); ++i) {
    Candidate& c = run.candidates[i];
    if (c.has(Candidate::kKeywordMatch)) continue;
    auto k = keyword_of.find(c.rid);
    if (k == keyword_of.end()) {
      unmatched.emplace(RecallRun::admitted_key(c.row), i);
      continue;
    }
    c.scores.keyword_evidence = k->second;
    c.reasons |= Candidate::kKeywordMatch;
    rescore(c, run.weights, run.sentiment);
  }
  // A hit that the search ranked below its candidates weighs its relevance
  // all the same, unless that is below kKeywordRelevanceShare of the best
  // (it then matches only words that say little, as the dropped tail of the
  // ranked list does): how well a memory matches the query's words does not
  // hang on how many others match better. The search matched active
  // memories only; the hits' channels kept to the query's filters.
  if (best < 0 && !unmatched.empty() && !beyond.empty()) {
    std::vector<std::pair<size_t, double>> weighed;  // place in run.candidates, relevance
    for (const KeywordMatches::Ranked& match : beyond) {
      auto it = unmatched.find(RecallRun::admitted_key(match.row));
      if (it == unmatched.end()) continue;
      const double relevance = std::clamp(match.relevance / best, 0.0, 1.0);
      if (relevance >= kKeywordRelevanceShare) weighed.emplace_back(it->second, relevance);
    }
    const ScoringCache& cache = run.db.scoring_cache();
    cache.with_read([&](const ScoringMap&) {
      for (auto& [place, relevance] : weighed) {
        Candidate& c = run.candidates[place];
        const ScoringMap::value_type* entry = cache.entry_locked(c.row);
        if (entry == nullptr || entry->second.consolidation_status != "active") continue;
        c.scores.keyword_evidence = relevance;
        c.reasons |= Candidate::kKeywordMatch;
        rescore(c, run.weights, run.sentiment);
      }
    });
  }

  const std::vector<std::string> fresh = not_admitted(run, list, &list_rows);
  admit_by_similarity(
      run, fresh, kKeywordOnlyStatus, kKeywordOnlyAdmission,
      [&](Candidate& c, const ScoringRow&) {
        c.scores.keyword_evidence = keyword_of.at(c.rid);
        c.reasons |= Candidate::kKeywordMatch | Candidate::kFtsSourced;
        rescore(c, run.weights, run.sentiment);
      },
      &list_rows);
}

// The candidates come from the cache's charge order (rows of strong valence
// of the query's sign, most charged and important first), so a query with
// sentiment reads at most the rows it may admit, not the whole cache.
void valence_channel(RecallRun& run) {
  if (!(std::abs(run.sentiment) > kValenceQuerySentiment)) return;
  static_assert(kValenceMin == ScoringCache::kChargedValence);
  std::vector<std::string> candidates;
  const ScoringCache& cache = run.db.scoring_cache();
  cache.for_each_active_by_charge(
      run.sentiment > 0, [&](const std::string& rid, const ScoringRow& row) {
        if (row.importance >= kValenceImportanceMin &&
            !run.is_admitted(cache.find_locked(rid).second) &&
            passes_filters(row, run.filters, kValenceStatus)) {
          candidates.push_back(rid);
        }
        return candidates.size() < kValenceCandidates;
      });
  admit_by_similarity(run, candidates, std::nullopt, kValenceAdmission,
                      [&](Candidate& c, const ScoringRow& row) {
                        c.lifts.valence = kValenceBoost * std::abs(row.valence) * row.importance;
                        c.reasons |= Candidate::kValenceMatch;
                        rescore(c, run.weights, run.sentiment);
                      });
}

void cold_memory_channel(RecallRun& run) {
  const RecallQuery& q = run.query;
  if (!q.query_text || run.db.is_encrypted()) return;
  // Judged on the candidates' scores as gathered (not yet weighed against
  // each other): with their raw cosines and the keyword search's share of
  // its best match, so a memory scores well when it is near the query or
  // matches its words, never merely because it is the best of a poor lot.
  double best = 0;
  for (const Candidate& c : run.candidates) {
    if (!std::isnan(c.score)) best = std::max(best, c.score);
  }
  if (!(best < kColdBelowBestScore)) return;
  const std::vector<std::string> terms = fallback_terms(*q.query_text);
  if (terms.empty()) return;
  std::vector<std::vector<std::string>> forms;
  for (SearchedTerm& term : searched_terms(run, terms)) forms.push_back(std::move(term.forms));
  if (forms.empty()) return;

  FullTextFilter filter;
  filter.filters = run.filters;
  filter.limit = kColdLimit;
  std::vector<std::string> found;
  {
    ConnectionGuard c = run.db.reader();
    found = run_fulltext_search(*c, FullTextSearch::kNeverRecalled, forms_or_expression(forms),
                                filter);
  }
  admit_by_similarity(run, not_admitted(run, found), kColdMemoryStatus, kColdAdmission,
                      [&](Candidate& c, const ScoringRow& row) {
                        c.lifts.cold = kColdBoost * row.importance;
                        c.reasons |= Candidate::kColdMemory;
                        rescore(c, run.weights, run.sentiment);
                      });
}

namespace {

// The keyword relevance of each candidate of `run` (in run.candidates
// order): bm25 of run.evidence_terms. The terms the keyword search's OR
// expression held weigh what the search ranked (a candidate it did not rank
// holds none of them); the others are weighed from the postings kept since
// the index last changed, else by one statement over the candidates'
// full-text rowids (all of them when the search did not rank
// every match of its expression). A candidate whose rowid no link holds (a
// memory no search met since the links were made) is looked up by rid, all
// such at once, and linked. 0 for every candidate when the statement fails
// or memories moved while it ran.
std::vector<double> keyword_relevance_of(RecallRun& run) {
  const size_t n = run.candidates.size();
  std::vector<double> relevance(n, 0.0);
  const ScoringCache& cache = run.db.scoring_cache();
  FulltextRows& known = recall_state(run.db).fulltext_rows;
  std::vector<ScoringHandle> handles;
  handles.reserve(n);
  for (const Candidate& c : run.candidates) handles.push_back(c.row);
  // The terms left to weigh.
  std::vector<KeywordEvidenceTerm> rest;
  for (size_t t = 0; t < run.evidence_terms.size(); ++t) {
    const bool ranked = run.searched_ranks && t < run.searched_terms_ranked.size() &&
                        run.searched_terms_ranked[t];
    if (!ranked) rest.push_back(run.evidence_terms[t]);
  }
  ConnectionGuard conn = run.db.reader();
  PhrasePostings& postings = recall_state(run.db).phrase_postings;
  const uint64_t postings_epoch =
      rest.empty() ? 0 : postings.confirm(fulltext_index_version(*conn));
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t sizes_generation = 0;
    const std::shared_ptr<const DocumentSizes> sizes =
        rest.empty() ? nullptr : known.sizes(*conn, cache, &sizes_generation);
    FulltextRows::Rowids found = known.rowids_of(*conn, cache, handles);
    std::vector<size_t> unlinked;
    for (size_t i = 0; i < n; ++i) {
      if (!found.rowids[i]) unlinked.push_back(i);
    }
    if (!unlinked.empty()) {
      try {
        nlohmann::json rids = nlohmann::json::array();
        for (size_t i : unlinked) rids.push_back(std::string(run.candidates[i].rid));
        CachedStatement st = cached_statement(
            *conn,
            "SELECT m.rowid, m.rid FROM json_each(?1) AS j JOIN memories AS m ON m.rid = j.value");
        st->bind(1, rids.dump());
        std::unordered_map<std::string, int64_t> rowid_of;
        while (st->step()) {
          if (st->column_type(1) == SQLITE_TEXT) {
            rowid_of.emplace(st->column_text(1), st->column_int64(0));
          }
        }
        std::vector<std::pair<int64_t, ScoringHandle>> links;
        for (size_t i : unlinked) {
          auto it = rowid_of.find(std::string(run.candidates[i].rid));
          if (it == rowid_of.end()) continue;
          found.rowids[i] = it->second;
          links.emplace_back(it->second, handles[i]);
        }
        known.note(found.generation, links, cache.size());
      } catch (const std::exception&) {
        // Their relevance stays 0.
      }
    }
    std::vector<int64_t> rowids;
    std::vector<size_t> places;
    for (size_t i = 0; i < n; ++i) {
      if (!found.rowids[i]) continue;
      rowids.push_back(*found.rowids[i]);
      places.push_back(i);
    }
    std::optional<std::vector<double>> walked;
    if (!rest.empty()) {
      register_rank_function(*conn);
      walked = keyword_relevance(*conn, rest, rowids, sizes.get(), &postings, postings_epoch);
    }
    // Memories moved meanwhile: a rowid or a kept size may be another's.
    if (known.unsettled() || known.generation() != found.generation ||
        (sizes && known.generation() != sizes_generation)) {
      continue;
    }
    for (size_t j = 0; j < places.size(); ++j) {
      if (walked) relevance[places[j]] = (*walked)[j];
    }
    if (run.searched_ranks) {
      // The ranks are negative; a candidate the search did not rank holds
      // none of its terms.
      std::unordered_map<int64_t, size_t> place_of;
      place_of.reserve(places.size());
      for (size_t j = 0; j < places.size(); ++j) place_of.emplace(rowids[j], places[j]);
      for (const auto& [rowid, rank] : *run.searched_ranks) {
        auto it = place_of.find(rowid);
        if (it != place_of.end()) relevance[it->second] -= rank;
      }
    }
    return relevance;
  }
  std::fill(relevance.begin(), relevance.end(), 0.0);
  return relevance;
}

}  // namespace

void weigh_candidates(RecallRun& run) {
  std::vector<double> relevance(run.candidates.size(), 0.0);
  if (!run.evidence_terms.empty() && !run.candidates.empty()) {
    relevance = keyword_relevance_of(run);
  }
  run.keyword_scale = scoring::evidence_scale(relevance, scoring::kUnrelatedKeywordRelevance);
  for (size_t i = 0; i < run.candidates.size(); ++i) {
    Candidate& c = run.candidates[i];
    c.keyword_relevance = relevance[i];
    c.scores.similarity_evidence = scoring::evidence(run.similarity_scale, c.scores.similarity);
    c.scores.keyword_evidence = scoring::evidence(run.keyword_scale, relevance[i]);
    rescore(c, run.weights, run.sentiment);
  }
}

void set_after_search_hook_for_testing(std::function<void(VexlorDB&)> hook) {
  after_search_hook() = std::move(hook);
}

// ---------------------------------------------------------------------------
// The run

namespace {

// The set-up, the vector search and every channel of one run, then
// `finish(run)`; `nothing()` instead when there is nothing to rank (the
// search found nothing and no pack is mounted).
template <class Finish, class Nothing>
auto run_channels(VexlorDB& db, const RecallQuery& q, uint64_t expected_seq,
                  scoring::EvidenceScale* similarity_scale, Finish&& finish, Nothing&& nothing) {
  if (similarity_scale != nullptr) *similarity_scale = {};
  // Set-up: every per-recall value is read once, before any search.
  const RecallOrder order = parse_recall_order(q.order);
  const double now = now_secs();
  const LearnedWeights weights = current_learned_weights(db);
  const double sentiment = q.query_text ? scoring::detect_query_sentiment(*q.query_text) : 0.0;
  std::shared_ptr<const SearchState> state = db.search_state();
  check_query_embedding(q.query_embedding, state->delta->dim());

  RecallRun run(db, q, expected_seq, state);
  run.unrelated_similarity = scoring::unrelated_cosine(similarity_scale_of(*state));
  run.order = order;
  run.now = now;
  run.weights = weights;
  run.sentiment = sentiment;
  run.fetch_k = vector_fetch_k(q.top_k);
  // The vector and importance channels admit up to fetch_k each.
  run.candidates.reserve(saturating_mul(2, run.fetch_k));
  run.admitted.reserve(saturating_mul(2, run.fetch_k));

  LOG_DEBUG(kPipelineLogTarget, "hnsw_search", {{"fetch_k", std::to_string(run.fetch_k)}});
  state->delta->search_hits(q.query_embedding, run.fetch_k, run.hits);
  if (const auto& hook = after_search_hook()) hook(db);

  const bool packs_mounted = any_pack_mounted(db);
  if (run.hits.hits.empty() && !packs_mounted) return nothing(run);

  vector_channel(run);
  importance_channel(run);
  keyword_channel(run);
  valence_channel(run);
  cold_memory_channel(run);
  if (q.expand_entities) graph_channel(run);
  statement_channel(run);
  // The similarity scale: over the host's candidates, and the pack hits'
  // cosines when the pack channel hands them over.
  std::vector<double> similarities;
  similarities.reserve(run.candidates.size());
  for (const Candidate& c : run.candidates) similarities.push_back(c.scores.similarity);
  run.similarity_scale = scoring::evidence_scale(similarities, run.unrelated_similarity);
  if (packs_mounted) {
    auto measure = [&](std::span<const double> pack_similarities) {
      similarities.insert(similarities.end(), pack_similarities.begin(), pack_similarities.end());
      run.similarity_scale = scoring::evidence_scale(similarities, run.unrelated_similarity);
      return run.similarity_scale;
    };
    run.pack_hits = collect_pack_candidates(
        db, PackRecallRequest{q.query_embedding, q.top_k, run.weights, run.filters, run.now,
                              run.sentiment, measure});
  }
  weigh_candidates(run);
  if (similarity_scale != nullptr) *similarity_scale = run.similarity_scale;
  if (!run.pack_hits.empty()) {
    LOG_DEBUG(kPipelineLogTarget, "merged pack candidates",
              {{"count", std::to_string(run.pack_hits.size())}});
    // The pack hits stay in run.pack_hits (not resized from here on),
    // which their candidates point at.
    for (size_t i = 0; i < run.pack_hits.size(); ++i) {
      run.candidates.push_back(pack_candidate(run.pack_hits[i], static_cast<uint32_t>(i)));
    }
  }
  return finish(run);
}

}  // namespace

std::optional<std::vector<RecallResult>> run_pipeline(VexlorDB& db, const RecallQuery& q,
                                                      uint64_t expected_seq,
                                                      scoring::EvidenceScale* similarity_scale) {
  return run_channels(
      db, q, expected_seq, similarity_scale, [](RecallRun& run) { return finish_recall(run); },
      [&](RecallRun&) -> std::optional<std::vector<RecallResult>> {
        // Nothing to rank: nothing is logged, reinforced or recorded.
        if (db.publication_seq().load() != expected_seq) return std::nullopt;
        return std::vector<RecallResult>{};
      });
}

RunCandidates candidates_for_testing(VexlorDB& db, const RecallQuery& q) {
  RunCandidates out;
  run_channels(
      db, q, db.publication_seq().load(), nullptr,
      [&](RecallRun& run) {
        out.terms = run.evidence_terms;
        out.weights = run.weights;
        out.sentiment = run.sentiment;
        out.unrelated_similarity = run.unrelated_similarity;
        for (const Candidate& c : run.candidates) {
          out.entries.push_back({std::string(c.rid), c});
          out.entries.back().candidate.rid = {};
        }
        return 0;
      },
      [](RecallRun&) { return 0; });
  return out;
}

}  // namespace vexlordb::recall
