#include "vector/delta_index.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/strings.h"
#include "vector/kernels.h"

namespace vexlordb {

namespace {

// New rids a compaction links on several threads at least; fewer are
// inserted one by one, which costs less than preparing a parallel linking
// over the whole graph.
constexpr size_t kParallelFold = 256;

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

uint64_t rid_hash(std::string_view rid) { return std::hash<std::string_view>{}(rid); }

}  // namespace

// Every rid with a published entry in the list or the sealed batch, sorted
// by hash, and, for each whose deciding entry is a vector, that entry. The
// list decides a rid by its latest entry (greatest seq, the first in list
// order among equal seqs); the batch decides only the rids the list does not
// mention, by the same rule.
void DeltaIndex::decide_latest(const std::vector<DeltaEntry>& list, const SealedBatch* sealed,
                               std::vector<DecidedRid>& decided,
                               std::vector<ExactHit>& exact) {
  struct Item {
    uint64_t hash;
    uint32_t source;  // 0: list, 1: sealed batch
    uint32_t index;
    const DeltaEntry* entry;
  };
  std::vector<Item> items;
  items.reserve(list.size() + (sealed ? sealed->size() : 0));
  auto gather = [&](const std::vector<DeltaEntry>& from, uint32_t source) {
    for (size_t i = 0; i < from.size(); ++i) {
      if (from[i].published) {
        items.push_back({from[i].rid_hash, source, static_cast<uint32_t>(i), &from[i]});
      }
    }
  };
  gather(list, 0);
  if (sealed != nullptr) gather(*sealed, 1);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.source != b.source) return a.source < b.source;
    return a.index < b.index;
  });

  decided.clear();
  exact.clear();
  for (size_t run = 0; run < items.size();) {
    size_t run_end = run + 1;
    while (run_end < items.size() && items[run_end].hash == items[run].hash) ++run_end;
    // Within a run of equal hashes, each distinct rid is decided by its
    // first source in (list, batch) order and the latest entry there.
    for (size_t i = run; i < run_end; ++i) {
      const std::string& rid = items[i].entry->rid;
      bool seen = false;
      for (size_t j = run; j < i && !seen; ++j) seen = items[j].entry->rid == rid;
      if (seen) continue;
      const DeltaEntry* winner = items[i].entry;
      for (size_t j = i + 1; j < run_end; ++j) {
        const Item& other = items[j];
        if (other.source != items[i].source || other.entry->rid != rid) continue;
        if (other.entry->seq > winner->seq) winner = other.entry;
      }
      decided.push_back({items[i].hash, rid});
      if (!winner->tombstone) exact.push_back({0, decided.size() - 1, winner});
    }
    run = run_end;
  }
}

bool DeltaIndex::is_decided(const std::vector<DecidedRid>& decided, std::string_view rid) {
  const uint64_t hash = rid_hash(rid);
  auto it = std::lower_bound(decided.begin(), decided.end(), hash,
                             [](const DecidedRid& d, uint64_t h) { return d.hash < h; });
  for (; it != decided.end() && it->hash == hash; ++it) {
    if (it->rid == rid) return true;
  }
  return false;
}

std::shared_ptr<DeltaIndex> DeltaIndex::from_cold_with_age(HnswIndex cold, size_t capacity,
                                                           std::chrono::nanoseconds max_age) {
  return std::make_shared<DeltaIndex>(std::move(cold), capacity, max_age);
}

DeltaIndex::DeltaIndex(HnswIndex cold, size_t capacity, std::chrono::nanoseconds max_age,
                       size_t memory_limit)
    : dim_(cold.dim()),
      capacity_(capacity),
      max_entries_(std::max(capacity, memory_limit / (sizeof(DeltaEntry) + 64 +
                                                      cold.dim() * sizeof(float)))),
      wake_threshold_(wake_threshold_for(capacity)),
      pace_(std::max(capacity, kMinPace)),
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
  if (length >= wake_threshold_) wake_compactor();
}

bool DeltaIndex::append_inner(std::string_view rid, std::span<const float> vector, uint64_t seq,
                              bool published) {
  if (vector.size() != dim_) {
    throw VexlorDbError::InvalidInput(
        str_cat("embedding dimension mismatch: expected ", dim_, ", got ", vector.size()));
  }
  DeltaEntry entry{std::string(rid), std::vector<float>(vector.begin(), vector.end()),
                   kernels::norm_f64(vector), seq, false, published, rid_hash(rid)};
  bool was_empty;
  size_t length;
  {
    std::unique_lock lock(list_mu_);
    if (seq <= max_seq_) {
      for (const DeltaEntry& e : entries_) {
        if (e.seq == seq && e.rid == rid) return false;
      }
    }
    if (entries_.size() >= max_entries_) {
      const size_t pending = entries_.size();
      lock.unlock();
      throw VexlorDbError::Backpressure(saturating_i64(pending), saturating_i64(max_entries_),
                                        kRetryAfterMs);
    }
    was_empty = entries_.empty();
    const bool moves = entries_.size() == entries_.capacity();
    entries_.push_back(std::move(entry));
    max_seq_ = std::max(max_seq_, seq);
    length = entries_.size();
    if (published || moves) note_changed_locked();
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
    note_changed_locked();
  }
  std::lock_guard lock(age_mu_);
  if (!oldest_dirty_) oldest_dirty_ = Clock::now();
  return true;
}

size_t DeltaIndex::publish_all(std::span<const std::pair<std::string, uint64_t>> keys) {
  if (keys.empty()) return 0;
  // Staged entries sit at the end of the list: walk it backwards until all
  // are found.
  std::unordered_map<uint64_t, std::vector<std::string_view>> wanted;
  wanted.reserve(keys.size());
  for (const auto& [rid, seq] : keys) wanted[seq].push_back(rid);
  size_t found = 0;
  {
    std::unique_lock lock(list_mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend() && found < keys.size(); ++it) {
      if (it->published) continue;
      auto w = wanted.find(it->seq);
      if (w == wanted.end()) continue;
      auto rid = std::find(w->second.begin(), w->second.end(), it->rid);
      if (rid == w->second.end()) continue;
      w->second.erase(rid);
      it->published = true;
      ++found;
    }
    if (found > 0) note_changed_locked();
  }
  if (found > 0) {
    std::lock_guard lock(age_mu_);
    if (!oldest_dirty_) oldest_dirty_ = Clock::now();
  }
  return found;
}

bool DeltaIndex::remove_appended(std::string_view rid, uint64_t seq) {
  std::unique_lock lock(list_mu_);
  // Taken back soon after it was appended: the entry is near the end.
  auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                         [&](const DeltaEntry& e) { return e.seq == seq && e.rid == rid; });
  if (it == entries_.rend()) return false;
  entries_.erase(std::next(it).base());
  note_changed_locked();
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
    max_seq_ = std::max(max_seq_, seq);
    note_changed_locked();
    if (it != entries_.end()) {
      it->tombstone = true;
      it->seq = seq;
      it->vector = {};  // no longer counts; release its storage
      it->norm = 0.0;
      return true;
    }
    was_empty = entries_.empty();
    entries_.push_back(DeltaEntry{std::string(rid), {}, 0.0, seq, true, true, rid_hash(rid)});
    length = entries_.size();
  }
  if (was_empty) note_became_dirty();
  wake_if_full(length);
  return false;
}

// ---------------------------------------------------------------------------
// Readers

std::vector<VectorHit> DeltaIndex::search(std::span<const float> query, size_t k) const {
  IndexHits found;
  search_hits(query, k, found);
  std::vector<VectorHit> hits;
  hits.reserve(found.hits.size());
  for (const IndexHits::Hit& hit : found.hits) hits.push_back({std::string(hit.rid), hit.distance});
  return hits;
}

void DeltaIndex::search_hits(std::span<const float> query, size_t k, IndexHits& out) const {
  if (query.size() != dim_) {
    throw VexlorDbError::InvalidInput(
        str_cat("query dimension mismatch: expected ", dim_, ", got ", query.size()));
  }
  out.hits.clear();
  out.cold.reset();
  out.list_rids.clear();
  out.list_vectors.clear();
  if (k == 0) return;
  const double query_norm = kernels::norm_f64(query);
  const kernels::DotFn dot = kernels::dot_kernel();

  // Under the lock: the cold snapshot, the sealed batch and the list, which
  // are installed together under the same lock, so they belong to one
  // moment. Out of them come the rids the delta decides (to skip among the
  // cold hits) and the k nearest exact hits (copied out); the cold search
  // then runs on the immutable snapshot without the lock, so writers never
  // wait for it.
  std::shared_ptr<const Decided> decided;
  thread_local std::vector<ExactHit> exact;
  std::vector<double> exact_distances;
  {
    std::shared_lock lock(list_mu_);
    out.cold = cold_.load(std::memory_order_acquire);
    // What the list and the batch decide is kept until they change, so
    // searches in a row over a long list (after a bulk load, until the
    // compaction folds it) decide it once.
    const uint64_t changes = changes_.load(std::memory_order_acquire);
    {
      std::lock_guard cache(decided_mu_);
      decided = decided_;
    }
    if (!decided || decided->changes != changes) {
      auto fresh = std::make_shared<Decided>();
      fresh->changes = changes;
      decide_latest(entries_, sealed_.get(), fresh->rids, fresh->exact);
      decided = fresh;
      std::lock_guard cache(decided_mu_);
      decided_ = std::move(fresh);
    }
    exact.assign(decided->exact.begin(), decided->exact.end());
    for (ExactHit& hit : exact) {
      hit.key = total_order_key(kernels::cosine_distance(
          dot(query.data(), hit.entry->vector.data(), dim_), query_norm, hit.entry->norm));
    }
    // The k nearest exact hits; among equal distances the earlier decided.
    const size_t keep = std::min(k, exact.size());
    std::partial_sort(exact.begin(), exact.begin() + static_cast<ptrdiff_t>(keep), exact.end(),
                      [](const ExactHit& a, const ExactHit& b) {
                        return a.key != b.key ? a.key < b.key : a.order < b.order;
                      });
    out.list_rids.reserve(keep);
    out.list_vectors.reserve(keep * dim_);
    exact_distances.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      out.list_rids.push_back(exact[i].entry->rid);
      out.list_vectors.insert(out.list_vectors.end(), exact[i].entry->vector.begin(),
                              exact[i].entry->vector.end());
      exact_distances.push_back(from_total_order_key(exact[i].key));
    }
    exact.clear();  // its entries may go once the lock is released
  }

  // Cold hits the delta does not decide, merged with the exact hits by
  // distance; at equal distance a cold hit comes first.
  const HnswIndex& cold = *out.cold;
  thread_local std::vector<HnswIndex::SlotHit> cold_hits;
  cold.search_slots(query, saturating_double(k), cold_hits);
  if (!decided->rids.empty()) {
    std::erase_if(cold_hits, [&](const HnswIndex::SlotHit& hit) {
      return is_decided(decided->rids, cold.rid_at(hit.slot));
    });
  }
  out.hits.reserve(std::min(k, cold_hits.size() + exact_distances.size()));
  size_t c = 0, e = 0;
  while (out.hits.size() < k && (c < cold_hits.size() || e < exact_distances.size())) {
    const bool take_cold =
        e == exact_distances.size() ||
        (c < cold_hits.size() &&
         total_order_key(cold_hits[c].distance) <= total_order_key(exact_distances[e]));
    if (take_cold) {
      const HnswIndex::SlotHit& hit = cold_hits[c++];
      out.hits.push_back({cold.rid_at(hit.slot), cold.vector_at(hit.slot).data(), hit.distance,
                          hit.slot});
    } else {
      out.hits.push_back({out.list_rids[e], out.list_vectors.data() + e * dim_,
                          exact_distances[e], IndexHits::kNotCold});
      ++e;
    }
  }
}

size_t DeltaIndex::len() const {
  const Sizes s = sizes();
  return s.cold + s.list + s.sealed;
}

DeltaIndex::Sizes DeltaIndex::sizes() const {
  std::shared_lock lock(list_mu_);
  return {entries_.size(), sealed_ ? sealed_->size() : 0,
          cold_.load(std::memory_order_acquire)->live_count()};
}

size_t DeltaIndex::delta_len() const {
  std::shared_lock lock(list_mu_);
  return entries_.size();
}

std::vector<std::vector<float>> DeltaIndex::vectors_of(std::span<const std::string> rids) const {
  std::vector<std::vector<float>> out(rids.size());
  if (rids.empty()) return out;
  // The wanted rids by hash, so each list entry is matched in O(log n).
  std::vector<std::pair<uint64_t, size_t>> wanted;
  wanted.reserve(rids.size());
  for (size_t i = 0; i < rids.size(); ++i) wanted.emplace_back(rid_hash(rids[i]), i);
  std::sort(wanted.begin(), wanted.end());
  std::vector<const DeltaEntry*> deciding(rids.size(), nullptr);
  std::vector<bool> decided(rids.size(), false);

  std::shared_lock lock(list_mu_);
  // The latest published entry of a rid in `from` (greatest seq, the first
  // in order among equal seqs) decides it, unless an earlier source did.
  auto decide_from = [&](const std::vector<DeltaEntry>& from) {
    std::vector<bool> seen(rids.size(), false);
    for (const DeltaEntry& e : from) {
      if (!e.published) continue;
      auto it = std::lower_bound(wanted.begin(), wanted.end(),
                                 std::pair<uint64_t, size_t>(e.rid_hash, 0));
      for (; it != wanted.end() && it->first == e.rid_hash; ++it) {
        const size_t i = it->second;
        if (decided[i] || rids[i] != e.rid) continue;
        if (!seen[i] || e.seq > deciding[i]->seq) deciding[i] = &e;
        seen[i] = true;
      }
    }
    for (size_t i = 0; i < rids.size(); ++i) decided[i] = decided[i] || seen[i];
  };
  decide_from(entries_);
  if (sealed_) decide_from(*sealed_);
  const std::shared_ptr<const HnswIndex> cold = cold_.load(std::memory_order_acquire);
  for (size_t i = 0; i < rids.size(); ++i) {
    if (decided[i]) {
      if (!deciding[i]->tombstone) out[i] = deciding[i]->vector;
      continue;
    }
    const std::optional<uint32_t> slot = cold->slot_of(rids[i]);
    if (!slot || cold->is_deleted(*slot)) continue;
    const std::span<const float> v = cold->vector_at(*slot);
    out[i].assign(v.begin(), v.end());
  }
  return out;
}

std::vector<DeltaEntry> DeltaIndex::entries() const {
  std::shared_lock lock(list_mu_);
  return entries_;
}

std::shared_ptr<const HnswIndex> DeltaIndex::cold() const {
  return cold_.load(std::memory_order_acquire);
}

void DeltaIndex::note_saved_cold(const std::shared_ptr<const HnswIndex>& index) {
  std::lock_guard<std::mutex> lock(saved_mu_);
  saved_cold_ = index;
}

bool DeltaIndex::is_saved_cold(const std::shared_ptr<const HnswIndex>& index) const {
  std::lock_guard<std::mutex> lock(saved_mu_);
  // An expired note never matches: its index is gone, whatever address a
  // later one has.
  const std::shared_ptr<const HnswIndex> saved = saved_cold_.lock();
  return index != nullptr && saved == index;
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

void DeltaIndex::wake_compactor() {
  // Counted, so a wake-up that arrives just before the compactor starts
  // waiting still ends that wait (a stop request relies on it).
  {
    std::lock_guard lock(signal_mu_);
    ++wakes_;
  }
  compaction_signal_.notify_all();
}

bool DeltaIndex::wait_for_pace(std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock lock(room_mu_);
  while (delta_len() > pace_) {
    const uint64_t seen = seals_;
    wake_compactor();
    if (!room_signal_.wait_until(lock, deadline, [&] { return seals_ != seen; })) {
      return delta_len() <= pace_;
    }
  }
  return true;
}

void DeltaIndex::note_room() {
  {
    std::lock_guard lock(room_mu_);
    ++seals_;
  }
  room_signal_.notify_all();
}

bool DeltaIndex::wait_for_compaction_signal(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(signal_mu_);
  const uint64_t seen = wakes_;
  return compaction_signal_.wait_until(lock, Clock::now() + timeout,
                                       [&] { return wakes_ != seen; });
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
    note_changed_locked();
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
  note_room();  // the list is shorter by the sealed batch

  size_t folded = 0;
  try {
    if (after_seal_hook_) after_seal_hook_();
    HnswIndex copy(*base);
    base.reset();
    // Every decided rid is removed; one whose latest entry is a vector
    // (listed in `vectors` in the order of `decided`) is then inserted with
    // it: a rid the index held is revived in its old slot and relinked
    // (these go first, before new rids could take freed slots), new rids
    // are linked together on the compaction's threads.
    std::vector<DecidedRid> decided;
    std::vector<ExactHit> vectors;
    decide_latest(*batch, nullptr, decided, vectors);
    std::vector<std::string> known_rids, new_rids;
    std::vector<float> known_vectors, new_vectors;
    std::vector<const DeltaEntry*> new_entries;  // the entry deciding new_rids[i]
    auto vector = vectors.begin();
    for (size_t i = 0; i < decided.size(); ++i) {
      const bool held = copy.slot_of(decided[i].rid).has_value();
      copy.remove(decided[i].rid);
      if (vector != vectors.end() && vector->order == i) {
        const std::vector<float>& v = vector->entry->vector;
        if (!held) new_entries.push_back(vector->entry);
        (held ? known_rids : new_rids).push_back(decided[i].rid);
        auto& flat = held ? known_vectors : new_vectors;
        flat.insert(flat.end(), v.begin(), v.end());
        ++vector;
      }
    }
    const size_t dim = copy.dim();
    for (size_t i = 0; i < known_rids.size(); ++i) {
      copy.insert(known_rids[i], std::span(known_vectors).subspan(i * dim, dim));
    }
    // New rids take the slots forgotten ones freed, one by one; the rest are
    // linked together on the compaction's threads when they are many.
    size_t next = 0;
    for (const size_t freed = copy.free_slots().size(); next < new_rids.size() && next < freed;
         ++next) {
      copy.insert(new_rids[next], std::span(new_vectors).subspan(next * dim, dim));
    }
    // The rest are linked in steps of at most fold_step_ rids, together on
    // the compaction's threads when they are many. Each step but the last
    // is installed as soon as it is linked, with the batch cut to the rids
    // still to fold, so the entries searches scan exactly shrink while a
    // long fold goes on (a search sees every rid of the batch at each step:
    // in the index or in what is left of the batch).
    for (;;) {
      const size_t step_end = new_rids.size() - next > fold_step_ ? next + fold_step_
                                                                  : new_rids.size();
      if (compaction_threads_ > 1 && step_end - next >= kParallelFold) {
        HnswIndex::Builder builder(std::move(copy));
        for (; next < step_end; ++next) {
          builder.add(new_rids[next], std::span(new_vectors).subspan(next * dim, dim));
        }
        copy = builder.finish(compaction_threads_);
      }
      for (; next < step_end; ++next) {
        copy.insert(new_rids[next], std::span(new_vectors).subspan(next * dim, dim));
      }
      if (next == new_rids.size()) break;
      auto rest = std::make_shared<SealedBatch>();
      rest->reserve(new_rids.size() - next);
      for (size_t i = next; i < new_rids.size(); ++i) rest->push_back(*new_entries[i]);
      std::shared_ptr<const HnswIndex> replaced;
      std::shared_ptr<const SealedBatch> done;
      {
        std::unique_lock lock(list_mu_);
        replaced = cold_.exchange(std::make_shared<const HnswIndex>(copy),
                                  std::memory_order_acq_rel);
        done = std::exchange(sealed_, std::move(rest));
        note_changed_locked();
      }
      if (after_step_hook_) after_step_hook_();
    }
    folded = decided.size();
    auto installed = std::make_shared<const HnswIndex>(std::move(copy));
    std::shared_ptr<const HnswIndex> replaced;
    std::shared_ptr<const SealedBatch> done;
    {
      std::unique_lock lock(list_mu_);
      replaced = cold_.exchange(std::move(installed), std::memory_order_acq_rel);
      done = std::move(sealed_);
      sealed_.reset();
      note_changed_locked();
    }
    // The old index and the batch, when this held their last reference, are
    // freed here, outside the lock.
  } catch (...) {
    // Put the batch back in front of the list so nothing it holds is lost;
    // the next compaction tries again. The seal may have stopped the age
    // clock; the list is not empty again, so it must run.
    {
      std::unique_lock lock(list_mu_);
      std::vector<DeltaEntry> restored;
      restored.reserve(batch->size() + entries_.size());
      for (DeltaEntry& e : *batch) restored.push_back(std::move(e));
      for (DeltaEntry& e : entries_) restored.push_back(std::move(e));
      entries_ = std::move(restored);
      sealed_.reset();
      note_changed_locked();
    }
    std::lock_guard lock(age_mu_);
    if (!oldest_dirty_) oldest_dirty_ = Clock::now();
    throw;
  }
  return folded;
}

void DeltaIndex::install_locked(std::shared_ptr<const HnswIndex> index) {
  std::shared_ptr<const HnswIndex> replaced;
  std::unique_lock lock(list_mu_);
  replaced = cold_.exchange(std::move(index), std::memory_order_acq_rel);
  note_changed_locked();
  lock.unlock();
  // `replaced` is released outside the lock.
}

DeltaIndex::ColdReplacement DeltaIndex::begin_cold_replacement() {
  return ColdReplacement(*this, std::unique_lock<RankedMutex>(compaction_mu_));
}

void DeltaIndex::ColdReplacement::install(HnswIndex index) {
  delta_->install_locked(std::make_shared<const HnswIndex>(std::move(index)));
  if (lock_.owns_lock()) lock_.unlock();
}

void DeltaIndex::install_cold(HnswIndex index) {
  begin_cold_replacement().install(std::move(index));
}

}  // namespace vexlordb
