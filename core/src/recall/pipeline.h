// The recall pipeline: one run of a recall, from the query vector to the
// finished list. The set-up reads the per-recall values once (order, clock,
// weights, sentiment, search snapshot); then the candidate channels run one
// after another, each appending scored hits to one list:
//
//   1. vector      nearest neighbours from the published index
//   2. importance  important memories the vector search missed
//   3. keyword     full-text search; also boosts hits already found
//   4. valence     emotionally charged memories, for emotional queries
//   5. cold        never-recalled memories, when nothing scored well
//   6. graph       the knowledge graph's neighbourhood (graph_channel.h)
//   7. statement   the memories stating the current value of the fact a
//                  question asks about (current_statements.h)
//   8. packs       hits from mounted knowledge packs (pack_channel.h)
//
// and the finishing stage (finishing.h) ranks, cuts, orders, hydrates and
// stamps the list. A channel never removes or reorders what an earlier one
// added: the admission order is the tie-break of the final sort.
//
// Locks: a channel takes the scoring cache's read lock to pick its
// candidates, releases it while it reads statements or vectors, and takes it
// again to score them; the graph index's read lock is held only for graph
// lookups. No connection is ever taken while either lock is held (the
// connection ranks before both). No write lock is taken anywhere here.

#ifndef VEXLORDB_RECALL_PIPELINE_H_
#define VEXLORDB_RECALL_PIPELINE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/scoring_cache.h"
#include "recall/filters.h"
#include "recall/fulltext_rank.h"
#include "recall/hydration.h"
#include "recall/learned_weights.h"
#include "recall/recall_state.h"
#include "recall/recall_types.h"
#include "recall/result.h"
#include "recall/scoring.h"
#include "vector/delta_index.h"
#include "vector/vector_hit.h"

namespace vexlordb {

class VexlorDB;
struct SearchState;

namespace recall {

// a × b, or SIZE_MAX when the product does not fit: every multiple of top_k
// goes through it, so a huge top_k neither wraps around nor sizes a buffer.
constexpr size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > SIZE_MAX / a) return SIZE_MAX;
  return a * b;
}

// a + b, or SIZE_MAX when the sum does not fit.
constexpr size_t saturating_add(size_t a, size_t b) {
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// The number of neighbours the vector search asks for: 5 per wanted result,
// at least 20 and at most 500.
size_t vector_fetch_k(size_t top_k);

// The consolidation statuses each channel admits; every channel applies
// every filter of the recall (filters.h).
inline constexpr StatusCheck kVectorStatus = StatusCheck::kActiveOrConsolidated;
inline constexpr StatusCheck kImportanceStatus = StatusCheck::kActive;
// The full-text statements match active memories only.
inline constexpr StatusCheck kKeywordOnlyStatus = StatusCheck::kActiveOrConsolidated;
inline constexpr StatusCheck kValenceStatus = StatusCheck::kActive;
inline constexpr StatusCheck kColdMemoryStatus = StatusCheck::kNone;
inline constexpr StatusCheck kGraphStatus = StatusCheck::kActiveOrConsolidated;

// Sorts by key, highest first, under the IEEE 754 total order; stable, so
// equal keys keep their order. The (key, position) pairs are sorted and
// each item is moved once: items may be large (a RecallResult is).
template <typename T, typename KeyFn>
void stable_sort_descending(std::vector<T>& items, KeyFn key) {
  std::vector<std::pair<uint64_t, size_t>> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = {total_order_key(key(items[i])), i};
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& [unused, i] : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// A set of 64-bit keys in one open-addressing table (linear probing, kept
// at most half full, grown by doubling): once reserved, adding a key
// allocates nothing, where a node-based set allocates a node per key.
class KeySet {
 public:
  void reserve(size_t n);
  void insert(uint64_t key);
  bool contains(uint64_t key) const;

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};  // marks a free place
  size_t place_of(uint64_t key) const;  // its place, or the free one it would take
  void grow(size_t places);

  std::vector<uint64_t> places_;  // a power of two of them, or none
  size_t size_ = 0;               // keys in places_
  bool has_free_key_ = false;     // kFree itself is in the set
};

// The working state of one pipeline run. The per-recall values are fixed
// by the set-up; `candidates` and `admitted` grow as the channels run.
//
// A candidate's rid and vector point into what the run holds (the search's
// hits, the importance block, its own copies, the candidate vectors), so
// they stay valid for the whole run whatever writers do meanwhile; its row
// is reached through its handle, under the scoring cache's read lock, and
// may be gone by then (finish_recall drops it).
struct RecallRun {
  RecallRun(VexlorDB& db, const RecallQuery& query, uint64_t expected_seq,
            std::shared_ptr<const SearchState> state);

  VexlorDB& db;
  const RecallQuery& query;
  const RecallFilters filters;  // the query's, held by every channel
  uint64_t expected_seq;  // the publication sequence the wrapper read
  RecallOrder order = RecallOrder::kRelevance;
  double now = 0;
  LearnedWeights weights;
  double sentiment = 0;
  // What unrelated memories give as cosine under the embedder of the
  // searched vectors: it makes up a query's few candidates (scoring.h).
  scoring::EvidenceReference unrelated_similarity;
  // The query's evidence scales (scoring.h), measured once every host
  // channel has run: the similarity scale over the host's candidates and
  // the pack hits the filters admit, the keyword scale over the host's
  // candidates (weigh_candidates). Until then a candidate's evidence is its
  // raw cosine and the keyword search's share of its best match, the level
  // the cold-memory channel reads.
  scoring::EvidenceScale similarity_scale;
  scoring::EvidenceScale keyword_scale;
  // The words whose bm25 is a candidate's keyword relevance: each term of
  // the query (the common ones left out) with its forms, and how often the
  // query writes it. Set by the keyword channel, with what its search
  // weighed already: when the search's OR expression ranked every one of
  // its matches, their ranks (bm25 of the terms it holds, negative) by
  // full-text rowid, and which of evidence_terms it holds.
  std::vector<KeywordEvidenceTerm> evidence_terms;
  std::optional<std::vector<std::pair<int64_t, double>>> searched_ranks;
  std::vector<bool> searched_terms_ranked;
  size_t fetch_k = 0;
  std::shared_ptr<const SearchState> state;
  CandidateVectors vectors;  // index first, storage for the rest

  IndexHits hits;                                // the vector search's
  std::shared_ptr<const ImportanceBlock> block;  // the importance block used, if any
  std::deque<std::string> rids;                  // rids of the other channels' candidates
  std::vector<std::string> graph_reasons;        // Candidate::graph_via
  std::vector<RecallResult> pack_hits;           // Candidate::pack

  std::vector<Candidate> candidates;  // admission order
  // The rows of `candidates` (pack hits excepted), by handle.
  KeySet admitted;
  // How many memories each query term asked about so far is found in (up
  // to the common-term bound, plus one); the keyword and cold-memory
  // channels share the counts.
  std::unordered_map<std::string, int64_t> term_documents;

  // Appends a channel's candidate and notes its row.
  void admit(const Candidate& candidate);
  bool is_admitted(ScoringHandle row) const { return admitted.contains(admitted_key(row)); }
  // A rid that lives as long as the run.
  std::string_view keep_rid(std::string rid) { return rids.emplace_back(std::move(rid)); }

  static uint64_t admitted_key(ScoringHandle row) {
    return (uint64_t{row.generation} << 32) | row.place;
  }
};

// One run of the pipeline with the publication sequence the wrapper read.
// Returns the finished list, or none when the sequence moved during the run
// (a correction landed; the caller runs it again). Sets `*similarity_scale`,
// when given, to the run's similarity scale. Throws as recall().
std::optional<std::vector<RecallResult>> run_pipeline(
    VexlorDB& db, const RecallQuery& query, uint64_t expected_seq,
    scoring::EvidenceScale* similarity_scale = nullptr);

// What benchmarks and tests read of one run: its candidates after every
// channel, weighed, in admission order, before the finishing stage ranks
// them, and what the run weighed them with (the terms of their keyword
// relevance among it). Nothing is recorded. Throws as recall().
struct RunCandidates {
  struct Entry {
    std::string rid;
    Candidate candidate;  // its rid view is empty: `rid` holds it
  };
  std::vector<Entry> entries;
  std::vector<KeywordEvidenceTerm> terms;
  LearnedWeights weights;
  double sentiment = 0;
  scoring::EvidenceReference unrelated_similarity;
};
RunCandidates candidates_for_testing(VexlorDB& db, const RecallQuery& query);

// The channels, in pipeline order (the graph channel is in graph_channel.h).
void vector_channel(RecallRun& run);  // scores run.hits
void importance_channel(RecallRun& run);
void keyword_channel(RecallRun& run);
void valence_channel(RecallRun& run);
void cold_memory_channel(RecallRun& run);

// Weighs the host candidates once every host channel has run and the
// similarity scale is measured (run.similarity_scale, the scale the pack
// channel scores on too): each one's keyword relevance is bm25 of every
// word of run.evidence_terms it holds (all the query's terms, not only
// those the keyword searches were bounded to), the keyword scale is
// measured over the candidates, and each candidate's evidence is read on
// the two scales and its score computed again.
void weigh_candidates(RecallRun& run);

// Tests only: called in every run right after the vector search, before any
// channel scores (for example to move the publication sequence as a
// correction would). An empty function removes it. Not synchronised: set it
// before the recalls it is meant for.
void set_after_search_hook_for_testing(std::function<void(VexlorDB&)> hook);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_PIPELINE_H_
