// What the recall subsystem keeps between recalls, owned by the engine
// (VexlorDB::recall_state()): the queue of bookkeeping writes, the learned
// weights last read, the term counts, the importance block and the index of
// superseded records.

#ifndef VEXLORDB_RECALL_RECALL_STATE_H_
#define VEXLORDB_RECALL_RECALL_STATE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/scoring_cache.h"
#include "memories/superseded_index.h"
#include "recall/bookkeeping.h"
#include "recall/learned_weights.h"
#include "recall/recall_types.h"

namespace vexlordb {

class DeltaIndex;
class VexlorDB;

// The head of the scoring cache's importance order with the vectors the
// index serves for it, as the importance channel scans them: taken once and
// shared by the recalls that follow until the order or the served vectors
// change, so a recall neither walks the order's tree nor copies vectors.
//
// Valid while the cache's importance_order_version() equals
// `order_version` (the entries then still point at the cache's rows, which
// are read under its read lock only) and `delta` is the search state's index
// with changes() equal to `delta_changes`.
struct ImportanceBlock {
  uint64_t order_version = 0;
  std::weak_ptr<const DeltaIndex> delta;
  uint64_t delta_changes = 0;
  size_t dim = 0;
  std::vector<const ScoringMap::value_type*> rows;  // the order's first rows
  // Whether the index serves a vector for rows[i]; when it does, it is at
  // vectors[i * dim, (i + 1) * dim).
  std::vector<bool> served;
  std::vector<float> vectors;
  bool whole_order = false;  // rows holds every row of the order
};

class RecallState {
 public:
  recall::BookkeepingQueue bookkeeping;
  // Which records are superseded: read by every recall that drops or
  // stamps them; kept by triggers on the writer and the follow steps.
  memories::SupersededIndex superseded;

  // The live learned weights as last read, with the number of commits on
  // the writer at the time of reading (VexlorDB::writes_committed()). Any
  // commit may have changed them; until one does, they are still current.
  struct CachedWeights {
    LearnedWeights weights;
    uint64_t commits = 0;
  };
  std::optional<CachedWeights> cached_weights() const {
    std::lock_guard lock(weights_mu_);
    return weights_;
  }
  void cache_weights(CachedWeights w) {
    std::lock_guard lock(weights_mu_);
    weights_ = w;
  }

  // How many memories a query term is found in (up to max_docs + 1), as
  // last counted, while the counts are current (term_counts_current(), or
  // confirm_term_counts() since).
  std::optional<int64_t> term_documents(const std::string& term, double max_docs) const {
    std::lock_guard lock(terms_mu_);
    if (max_docs != terms_bound_) return std::nullopt;
    auto it = common_terms_.find(term);
    if (it == common_terms_.end()) return std::nullopt;
    return it->second;
  }
  // The counts depend on the full-text index alone. They are taken as
  // current while the scoring cache's rows_version() has not moved since
  // they were last confirmed; once it has, confirm_term_counts() compares
  // the index's version (fulltext_index_version()) with theirs, and keeps
  // them when the index did not change (a memory forgotten, consolidated
  // or re-ranked leaves it as it was) or drops them when it did.
  bool term_counts_current(uint64_t rows_version, double max_docs) const {
    std::lock_guard lock(terms_mu_);
    return terms_confirmed_ && rows_version == terms_rows_version_ && max_docs == terms_bound_;
  }
  void confirm_term_counts(uint64_t rows_version, const std::optional<std::string>& index_version,
                           double max_docs) {
    std::lock_guard lock(terms_mu_);
    if (!index_version || !terms_confirmed_ || *index_version != terms_index_version_ ||
        max_docs != terms_bound_) {
      common_terms_.clear();
      terms_index_version_ = index_version.value_or("");
      terms_bound_ = max_docs;
    }
    // An index whose version cannot be read is counted again each time.
    terms_confirmed_ = index_version.has_value();
    terms_rows_version_ = rows_version;
  }
  // The importance block last taken; null until one is.
  std::shared_ptr<const ImportanceBlock> importance_block() const {
    std::lock_guard lock(block_mu_);
    return block_;
  }
  void set_importance_block(std::shared_ptr<const ImportanceBlock> block) {
    std::lock_guard lock(block_mu_);
    block_ = std::move(block);
  }

  void note_term_documents(const std::string& term, int64_t count, double max_docs) {
    std::lock_guard lock(terms_mu_);
    if (max_docs != terms_bound_) return;
    if (common_terms_.size() >= kMaxCachedTerms) common_terms_.clear();
    common_terms_.insert_or_assign(term, count);
  }

 private:
  static constexpr size_t kMaxCachedTerms = 10000;

  mutable std::mutex weights_mu_;  // a leaf: nothing is taken under it
  std::optional<CachedWeights> weights_;

  mutable std::mutex block_mu_;  // a leaf: nothing is taken under it
  std::shared_ptr<const ImportanceBlock> block_;

  mutable std::mutex terms_mu_;  // a leaf: nothing is taken under it
  std::unordered_map<std::string, int64_t> common_terms_;
  bool terms_confirmed_ = false;
  uint64_t terms_rows_version_ = 0;
  std::string terms_index_version_;
  double terms_bound_ = 0;
};

namespace recall {

// The engine's recall state (created when the engine opens).
RecallState& recall_state(VexlorDB& db);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RECALL_STATE_H_
