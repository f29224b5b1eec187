// What the recall subsystem keeps between recalls, owned by the engine
// (VexlorDB::recall_state()): the queue of bookkeeping writes, the learned
// weights last read, the term counts, the full-text rows, the importance
// block and the index of superseded records.

#ifndef VEXLORDB_RECALL_RECALL_STATE_H_
#define VEXLORDB_RECALL_RECALL_STATE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/scoring_cache.h"
#include "memories/superseded_index.h"
#include "recall/bookkeeping.h"
#include "recall/learned_weights.h"
#include "recall/query_analysis.h"
#include "recall/recall_types.h"
#include "vector/hnsw.h"

namespace vexlordb {

class DeltaIndex;
class VexlorDB;

// The head of the scoring cache's importance order with the vectors the
// index serves for it, as the importance channel scans them: taken once and
// shared by the recalls that follow until the order's head or the served
// vectors of its rids change, so a recall neither walks the order's tree nor
// copies vectors.
//
// Current (what a block taken now would hold; the entries then still point
// at the cache's rows, which are read under its read lock only) while
//   - the cache's importance_order_version() equals `order_version`, or
//     `head_version` is set and equals its importance_head_version() (the
//     cache watches the block's last row, so a change after it keeps the
//     block); and
//   - `delta` is the search state's index and none of `rids` is among the
//     rids it records changed since `delta_checked` (a change of another
//     rid, or a fold moving vectors into the graph, keeps the block).
struct ImportanceBlock {
  uint64_t order_version = 0;
  std::optional<uint64_t> head_version;
  std::weak_ptr<const DeltaIndex> delta;
  size_t dim = 0;
  std::vector<const ScoringMap::value_type*> rows;  // the order's first rows
  std::vector<std::string> rids;                    // of rows, copied
  std::vector<ScoringHandle> handles;               // of rows
  std::vector<uint64_t> hashes;                     // DeltaIndex::rid_hash of rids
  std::vector<uint64_t> sorted_hashes;              // hashes, sorted
  // Whether the index serves a vector for rows[i]; when it does, it is at
  // vectors[i * dim, (i + 1) * dim).
  std::vector<bool> served;
  std::vector<float> vectors;
  bool whole_order = false;  // rows holds every row of the order
  // The index's changes() value through which the vectors are known to be
  // those it serves: read before they were taken, raised by the recalls
  // that find no rid of the block changed since.
  mutable std::atomic<uint64_t> delta_checked{0};
};

// Links from the node slots of the cold vector index to the scoring
// cache's rows of their rids, found once and kept, so the vector channel
// reaches a hit's row without hashing its rid. A link is a handle
// (ScoringHandle): when the row leaves the cache the handle stops reaching
// a row and the link is found again. The links outlive the index they were
// made on: a compaction installs a new index (at every step of a long
// fold) that keeps most nodes in their slots, so the links stay warm under
// a write load; a slot can also come to hold another rid (a forgotten
// node's slot reused, an index built anew), so a link is only a hint, and
// the caller checks that the row it reaches is the hit's rid. Links are
// read and written by concurrent recalls without a lock (each is one
// atomic word).
class SlotLinks {
 public:
  // The words are zeroed pages from the allocator, which the system maps in
  // only where a link is written: a large index costs no up-front clearing
  // on the recall that first meets it.
  explicit SlotLinks(size_t slots)
      : slots_(slots),
        links_(static_cast<uint64_t*>(std::calloc(std::max<size_t>(slots, 1), sizeof(uint64_t)))) {
    if (!links_) throw std::bad_alloc();
  }

  // How many slots can be linked.
  size_t slots() const { return slots_; }
  // The handle last linked to `slot`, if any.
  std::optional<ScoringHandle> get(uint32_t slot) const {
    if (slot >= slots_) return std::nullopt;
    const uint64_t v = std::atomic_ref<uint64_t>(links_[slot]).load(std::memory_order_relaxed);
    if (v == 0) return std::nullopt;
    return ScoringHandle{static_cast<uint32_t>(v & 0xffffffffu) - 1, static_cast<uint32_t>(v >> 32)};
  }
  void set(uint32_t slot, ScoringHandle handle) {
    if (slot >= slots_ || handle.place == UINT32_MAX) return;
    std::atomic_ref<uint64_t>(links_[slot])
        .store((uint64_t{handle.generation} << 32) | (handle.place + 1), std::memory_order_relaxed);
  }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  size_t slots_;
  // Read and written only through std::atomic_ref. 0: no link; else
  // generation << 32 | (place + 1).
  std::unique_ptr<uint64_t[], Free> links_;
};

class RecallState {
 public:
  recall::BookkeepingQueue bookkeeping;
  // Which records are superseded: read by every recall that drops or
  // stamps them; kept by triggers on the writer and the follow steps.
  memories::SupersededIndex superseded;
  // The scoring-cache rows of the full-text index's rowids, for the keyword
  // searches.
  recall::FulltextRows fulltext_rows;
  // The postings of the phrases the keyword evidence walked, while the
  // full-text index is unchanged (guarded by its own leaf lock).
  recall::PhrasePostings phrase_postings;
  // Set once a background worker has run the warm-up recall after the open
  // (recall_state.cc), or taken it on.
  std::atomic<bool> warmed_up{false};

  // The live learned weights as last read, with the number of commits on
  // the writer (VexlorDB::writes_committed()) and of changes another engine
  // made to the row (weights_changed_elsewhere()) at the time of reading.
  // Any commit of this engine may have changed them, and so may another
  // engine's learning run or rollback, which the follower reports before a
  // recall ranks; until one of them does, they are still current.
  struct CachedWeights {
    LearnedWeights weights;
    uint64_t commits = 0;
    uint64_t changed_elsewhere = 0;
  };
  std::optional<CachedWeights> cached_weights() const {
    std::lock_guard lock(weights_mu_);
    return weights_;
  }
  void cache_weights(CachedWeights w) {
    std::lock_guard lock(weights_mu_);
    weights_ = w;
  }
  // How often the live row read differently before a catch-up than the
  // time before: another engine (or any writer) changed the weights.
  uint64_t weights_changed_elsewhere() const {
    return weights_changed_elsewhere_.load(std::memory_order_acquire);
  }
  void note_weights_changed_elsewhere() {
    weights_changed_elsewhere_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Every commit on the writer from `before` to `after` wrote recall
  // bookkeeping only (impressions, reinforcement, demand, labels), which
  // never changes the learned weights: weights cached at `before` are still
  // current at `after`, so the recalls after a background commit do not
  // read them again. The caller held the writer over those commits.
  void keep_weights_over_bookkeeping(uint64_t before, uint64_t after) {
    std::lock_guard lock(weights_mu_);
    if (weights_ && weights_->commits == before) weights_->commits = after;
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
  // Importance blocks taken, and the vectors they looked up in the index
  // (the others were carried over from the block before), since the open.
  struct BlockCounts {
    uint64_t taken = 0;
    uint64_t looked_up = 0;
  };
  BlockCounts importance_block_counts() const {
    return {blocks_taken_.load(std::memory_order_relaxed),
            block_lookups_.load(std::memory_order_relaxed)};
  }
  void note_importance_block_taken(size_t looked_up) {
    blocks_taken_.fetch_add(1, std::memory_order_relaxed);
    block_lookups_.fetch_add(looked_up, std::memory_order_relaxed);
  }
  // The slot links, with room for every slot of `cold`: the ones kept when
  // they have it, else new empty ones with room to spare for the slots
  // later compactions add (kept from then on).
  std::shared_ptr<SlotLinks> slot_links(const HnswIndex& cold);

  // Reinforcements committed since the last retention pass (retention.h),
  // and whether a background worker runs one now.
  std::atomic<uint64_t> reinforced_since_retention{0};
  std::atomic<bool> retention_running{false};

  // Whether the file held a conflict that orders hits (open or resolved,
  // current_statements.h) when last probed, with the writer's commit count
  // before that probe and how often another engine had added conflicts: the
  // answer holds while both read the same (a new conflict comes with a
  // commit here, or an addition the follower reports before a recall).
  struct ConflictsSeen {
    bool present = false;
    uint64_t commits = 0;
    uint64_t added_elsewhere = 0;
  };
  std::optional<bool> conflicts_present(uint64_t commits) const {
    std::lock_guard lock(conflicts_mu_);
    if (!conflicts_seen_ || conflicts_seen_->commits != commits ||
        conflicts_seen_->added_elsewhere !=
            conflicts_added_elsewhere.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    return conflicts_seen_->present;
  }
  void note_conflicts_present(const ConflictsSeen& seen) {
    std::lock_guard lock(conflicts_mu_);
    conflicts_seen_ = seen;
  }
  std::atomic<uint64_t> conflicts_added_elsewhere{0};

  // The background reading of the memories waiting for their statement
  // readings (engine/statement_readings.h, current_statements.cc): the
  // steady-clock time in milliseconds from which a pass is due (0: at once,
  // as after the open), and whether a worker runs one.
  std::atomic<int64_t> readings_due_ms{0};
  std::atomic<bool> readings_running{false};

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
  std::atomic<uint64_t> weights_changed_elsewhere_{0};

  mutable std::mutex conflicts_mu_;  // a leaf: guards conflicts_seen_
  std::optional<ConflictsSeen> conflicts_seen_;

  mutable std::mutex block_mu_;  // a leaf: nothing is taken under it
  std::shared_ptr<const ImportanceBlock> block_;
  std::atomic<uint64_t> blocks_taken_{0};
  std::atomic<uint64_t> block_lookups_{0};

  std::mutex links_mu_;  // a leaf: guards links_ (not the links themselves)
  std::shared_ptr<SlotLinks> links_;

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
