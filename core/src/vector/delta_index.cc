#include "vector/delta_index.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/strings.h"
#include "vector/kernels.h"

namespace vexlordb {

namespace {

size_t wake_threshold_for(size_t capacity) {
  // floor(capacity * 4 / 5) without overflowing for huge capacities.
  return capacity / 5 * 4 + (capacity % 5) * 4 / 5;
}

int64_t saturating_i64(size_t v) {
  return v > static_cast<size_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

size_t saturating_double(size_t k) {
  return k > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max()
                                                    : 2 * k;
}

// Latest published entry per rid: the greatest seq wins; among equal seqs
// the first in list order.
using LatestMap = std::unordered_map<std::string_view, const DeltaEntry*>;

void collect_latest(const std::vector<DeltaEntry>& list, LatestMap& latest) {
  for (const DeltaEntry& e : list) {
    if (!e.published) continue;
    auto [it, inserted] = latest.try_emplace(e.rid, &e);
    if (!inserted && e.seq > it->second->seq) it->second = &e;
  }
}

}  // namespace

std::shared_ptr<DeltaIndex> DeltaIndex::from_cold_with_age(HnswIndex cold, size_t capacity,
                                                           std::chrono::nanoseconds max_age) {
  return std::make_shared<DeltaIndex>(std::move(cold), capacity, max_age);
}

DeltaIndex::DeltaIndex(HnswIndex cold, size_t capacity, std::chrono::nanoseconds max_age)
    : dim_(cold.dim()),
      capacity_(capacity),
      wake_threshold_(wake_threshold_for(capacity)),
      max_age_(max_age),
      cold_(std::make_shared<const HnswIndex>(std::move(cold))) {
  entries_.reserve(std::min<size_t>(capacity_, 4096));
}

// ---------------------------------------------------------------------------
// Writers

void DeltaIndex::note_became_dirty() {
  std::lock_guard lock(age_mu_);
  oldest_dirty_ = Clock::now();
}

void DeltaIndex::wake_if_full(size_t length) {
  // Notified without the signal mutex: a missed wake-up costs at most one
  // compactor wait.
  if (length >= wake_threshold_) compaction_signal_.notify_one();
}

bool DeltaIndex::append_inner(std::string_view rid, std::span<const float> vector, uint64_t seq,
                              bool published) {
  if (vector.size() != dim_) {
    throw VexlorDbError::InvalidInput(
        str_cat("embedding dimension mismatch: expected ", dim_, ", got ", vector.size()));
  }
  DeltaEntry entry{std::string(rid), std::vector<float>(vector.begin(), vector.end()),
                   kernels::norm_f64(vector), seq, false, published};
  bool was_empty;
  size_t length;
  {
    std::unique_lock lock(list_mu_);
    for (const DeltaEntry& e : entries_) {
      if (e.seq == seq && e.rid == rid) return false;
    }
    if (entries_.size() >= capacity_) {
      const size_t pending = entries_.size();
      lock.unlock();
      throw VexlorDbError::Backpressure(saturating_i64(pending), saturating_i64(capacity_),
                                        kRetryAfterMs);
    }
    was_empty = entries_.empty();
    entries_.push_back(std::move(entry));
    length = entries_.size();
  }
  if (was_empty) note_became_dirty();
  wake_if_full(length);
  return true;
}

bool DeltaIndex::publish(std::string_view rid, uint64_t seq) {
  {
    std::unique_lock lock(list_mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DeltaEntry& e) {
      return !e.published && e.seq == seq && e.rid == rid;
    });
    if (it == entries_.end()) return false;
    it->published = true;
  }
  std::lock_guard lock(age_mu_);
  if (!oldest_dirty_) oldest_dirty_ = Clock::now();
  return true;
}

bool DeltaIndex::remove_appended(std::string_view rid, uint64_t seq) {
  std::unique_lock lock(list_mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const DeltaEntry& e) { return e.seq == seq && e.rid == rid; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool DeltaIndex::tombstone(std::string_view rid, uint64_t seq) {
  bool was_empty;
  size_t length;
  {
    std::unique_lock lock(list_mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DeltaEntry& e) {
      return e.published && !e.tombstone && e.rid == rid;
    });
    if (it != entries_.end()) {
      it->tombstone = true;
      it->seq = seq;
      it->vector = {};  // no longer counts; release its storage
      it->norm = 0.0;
      return true;
    }
    was_empty = entries_.empty();
    entries_.push_back(DeltaEntry{std::string(rid), {}, 0.0, seq, true, true});
    length = entries_.size();
  }
  if (was_empty) note_became_dirty();
  wake_if_full(length);
  return false;
}

// ---------------------------------------------------------------------------
// Readers

std::vector<VectorHit> DeltaIndex::search(std::span<const float> query, size_t k) const {
  if (query.size() != dim_) {
    throw VexlorDbError::InvalidInput(
        str_cat("query dimension mismatch: expected ", dim_, ", got ", query.size()));
  }
  if (k == 0) return {};
  const double query_norm = kernels::norm_f64(query);
  const kernels::DotFn dot = kernels::dot_kernel();

  // Under the lock: the cold snapshot, the sealed batch and the list, which
  // are installed together under the same lock, so they belong to one
  // moment. The exact hits and the rids the list or the batch decide are
  // taken out; the cold search then runs on the immutable snapshot without
  // the lock, so writers never wait for it.
  std::shared_ptr<const HnswIndex> cold;
  std::vector<VectorHit> exact;
  std::vector<std::string> decided_rids;
  {
    std::shared_lock lock(list_mu_);
    cold = cold_.load(std::memory_order_acquire);
    const SealedBatch* sealed = sealed_.get();

    // Rids decided by the list, then by the sealed batch for rids the list
    // does not decide.
    LatestMap decided;
    decided.reserve(entries_.size() + (sealed ? sealed->size() : 0));
    collect_latest(entries_, decided);
    if (sealed != nullptr) {
      LatestMap from_sealed;
      collect_latest(*sealed, from_sealed);
      for (const auto& [rid, entry] : from_sealed) decided.try_emplace(rid, entry);
    }
    auto add_exact_hits = [&](const std::vector<DeltaEntry>& list) {
      for (const DeltaEntry& e : list) {
        if (!e.published || e.tombstone) continue;
        auto it = decided.find(e.rid);
        if (it == decided.end() || it->second != &e) continue;
        const double d = kernels::cosine_distance(dot(query.data(), e.vector.data(), dim_),
                                                  query_norm, e.norm);
        exact.push_back({e.rid, d});
      }
    };
    add_exact_hits(entries_);
    if (sealed != nullptr) add_exact_hits(*sealed);
    decided_rids.reserve(decided.size());
    for (const auto& [rid, entry] : decided) decided_rids.emplace_back(rid);
  }
  std::sort(decided_rids.begin(), decided_rids.end());

  // Merge: cold hits the delta does not decide, then the exact hits.
  const std::vector<VectorHit> cold_hits = cold->search(query, saturating_double(k));
  std::vector<VectorHit> merged;
  merged.reserve(cold_hits.size() + exact.size());
  for (const VectorHit& hit : cold_hits) {
    if (!std::binary_search(decided_rids.begin(), decided_rids.end(), hit.rid)) {
      merged.push_back(hit);
    }
  }
  for (VectorHit& hit : exact) merged.push_back(std::move(hit));

  std::stable_sort(merged.begin(), merged.end(), [](const VectorHit& a, const VectorHit& b) {
    return total_order_key(a.distance) < total_order_key(b.distance);
  });
  if (merged.size() > k) merged.resize(k);
  return merged;
}

size_t DeltaIndex::len() const {
  std::shared_lock lock(list_mu_);
  const size_t sealed = sealed_ ? sealed_->size() : 0;
  return cold_.load(std::memory_order_acquire)->live_count() + entries_.size() + sealed;
}

size_t DeltaIndex::delta_len() const {
  std::shared_lock lock(list_mu_);
  return entries_.size();
}

std::vector<DeltaEntry> DeltaIndex::entries() const {
  std::shared_lock lock(list_mu_);
  return entries_;
}

std::shared_ptr<const HnswIndex> DeltaIndex::cold() const {
  return cold_.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Compaction

bool DeltaIndex::should_compact() const {
  size_t length;
  {
    std::shared_lock lock(list_mu_);
    length = entries_.size();
  }
  if (length >= capacity_ / 2) return true;
  if (length == 0) return false;
  std::lock_guard lock(age_mu_);
  return oldest_dirty_ && Clock::now() - *oldest_dirty_ >= max_age_;
}

bool DeltaIndex::wait_for_compaction_signal(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(signal_mu_);
  return compaction_signal_.wait_until(lock, Clock::now() + timeout) ==
         std::cv_status::no_timeout;
}

size_t DeltaIndex::compact() {
  std::lock_guard serial(compaction_mu_);

  // Seal: published entries become the sealed batch, still visible to
  // searches; unpublished ones stay in the list.
  std::shared_ptr<SealedBatch> batch = std::make_shared<SealedBatch>();
  std::shared_ptr<const HnswIndex> base;
  bool entries_remain;
  {
    std::unique_lock lock(list_mu_);
    std::vector<DeltaEntry> kept;
    kept.reserve(std::min<size_t>(capacity_, 4096));
    for (DeltaEntry& e : entries_) {
      (e.published ? *batch : kept).push_back(std::move(e));
    }
    entries_ = std::move(kept);
    entries_remain = !entries_.empty();
    if (!batch->empty()) sealed_ = batch;
    base = cold_.load(std::memory_order_acquire);
  }
  {
    std::lock_guard lock(age_mu_);
    if (entries_remain) {
      oldest_dirty_ = Clock::now();
    } else {
      oldest_dirty_.reset();
    }
  }
  if (batch->empty()) return 0;

  size_t folded = 0;
  try {
    if (after_seal_hook_) after_seal_hook_();
    HnswIndex copy(*base);
    base.reset();
    LatestMap latest;
    latest.reserve(batch->size());
    collect_latest(*batch, latest);
    for (const auto& [rid, entry] : latest) {
      copy.remove(rid);
      if (!entry->tombstone) copy.insert(rid, entry->vector);
    }
    folded = latest.size();
    auto installed = std::make_shared<const HnswIndex>(std::move(copy));
    std::unique_lock lock(list_mu_);
    cold_.store(std::move(installed), std::memory_order_release);
    sealed_.reset();
  } catch (...) {
    // Put the batch back in front of the list so nothing it holds is lost;
    // the next compaction tries again.
    std::unique_lock lock(list_mu_);
    std::vector<DeltaEntry> restored;
    restored.reserve(batch->size() + entries_.size());
    for (DeltaEntry& e : *batch) restored.push_back(std::move(e));
    for (DeltaEntry& e : entries_) restored.push_back(std::move(e));
    entries_ = std::move(restored);
    sealed_.reset();
    throw;
  }
  return folded;
}

void DeltaIndex::install_locked(std::shared_ptr<const HnswIndex> index) {
  std::unique_lock lock(list_mu_);
  cold_.store(std::move(index), std::memory_order_release);
}

DeltaIndex::ColdReplacement DeltaIndex::begin_cold_replacement() {
  return ColdReplacement(*this, std::unique_lock<std::mutex>(compaction_mu_));
}

void DeltaIndex::ColdReplacement::install(HnswIndex index) {
  delta_->install_locked(std::make_shared<const HnswIndex>(std::move(index)));
  if (lock_.owns_lock()) lock_.unlock();
}

void DeltaIndex::install_cold(HnswIndex index) {
  begin_cold_replacement().install(std::move(index));
}

}  // namespace vexlordb
