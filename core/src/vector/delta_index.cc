#include "vector/delta_index.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/parallelism.h"
#include "base/strings.h"
#include "vector/kernels.h"

namespace vexlordb {

namespace {

// Entries a publication publishes at least for it to build what the list
// decides next itself.
constexpr size_t kPreparedPublication = 64;

// New rids a compaction links on several threads at least; fewer are
// inserted one by one, which costs less than preparing a parallel linking
// over the whole graph.
constexpr size_t kParallelFold = 256;

// Times a compaction builds the set of the list it seals before building
// it once more under the exclusive hold.
constexpr int kSealTries = 3;

// Entries a seal has room for, at least, beyond what it counted before its
// exclusive hold, for those published or appended meanwhile.
constexpr size_t kSealSpareRoom = 256;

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

// The unpublished entries (rid, seq) of a stage, looked up by seq; each is
// taken once.
class StagedKeys {
 public:
  explicit StagedKeys(std::span<const std::pair<std::string, uint64_t>> keys) : left_(keys.size()) {
    wanted_.reserve(keys.size());
    for (const auto& [rid, seq] : keys) wanted_[seq].push_back(rid);
  }
  // True when `e` is one of the keys not yet taken; takes it.
  bool take(const DeltaEntry& e) {
    if (e.published || left_ == 0) return false;
    auto w = wanted_.find(e.seq);
    if (w == wanted_.end()) return false;
    auto rid = std::find(w->second.begin(), w->second.end(), e.rid);
    if (rid == w->second.end()) return false;
    w->second.erase(rid);
    --left_;
    return true;
  }
  // Every key was taken.
  bool all_taken() const { return left_ == 0; }

 private:
  std::unordered_map<uint64_t, std::vector<std::string_view>> wanted_;
  size_t left_;
};

}  // namespace

// The latest entry (greatest seq, the first in order among equal seqs)
// decides a rid.
void DeltaIndex::decide_latest(const std::vector<DeltaEntry>& from,
                               const std::function<bool(const DeltaEntry&)>& also_published,
                               std::vector<DecidedRid>& decided,
                               std::vector<ExactHit>& exact) {
  struct Item {
    uint64_t hash;
    uint32_t index;
  };
  std::vector<Item> items;
  items.reserve(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i].published || (also_published && also_published(from[i]))) {
      items.push_back({from[i].rid_hash, static_cast<uint32_t>(i)});
    }
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  });

  decided.clear();
  exact.clear();
  for (size_t run = 0; run < items.size();) {
    size_t run_end = run + 1;
    while (run_end < items.size() && items[run_end].hash == items[run].hash) ++run_end;
    // Within a run of equal hashes, each distinct rid is decided once.
    for (size_t i = run; i < run_end; ++i) {
      const std::string& rid = from[items[i].index].rid;
      bool seen = false;
      for (size_t j = run; j < i && !seen; ++j) seen = from[items[j].index].rid == rid;
      if (seen) continue;
      const DeltaEntry* winner = &from[items[i].index];
      for (size_t j = i + 1; j < run_end; ++j) {
        const DeltaEntry& other = from[items[j].index];
        if (other.rid == rid && other.seq > winner->seq) winner = &other;
      }
      decided.push_back({items[i].hash, rid, kTombstone});
      if (!winner->tombstone) exact.push_back({0, decided.size() - 1, winner});
    }
    run = run_end;
  }
}

std::shared_ptr<const DeltaIndex::ExactSet> DeltaIndex::build_exact(
    const std::vector<DeltaEntry>& from, size_t dim,
    const std::function<bool(const DeltaEntry&)>& also_published) {
  auto set = std::make_shared<ExactSet>();
  std::vector<ExactHit> winners;
  decide_latest(from, also_published, set->rids, winners);
  set->owners.reserve(winners.size());
  set->norms.reserve(winners.size());
  set->vectors.resize(winners.size() * dim);
  // Every vector entry has its code, or none has (the dimension is not
  // coded).
  const bool coded =
      !winners.empty() && std::all_of(winners.begin(), winners.end(), [&](const ExactHit& w) {
        return w.entry->code.size() == dim;
      });
  if (coded) {
    set->codes.resize(winners.size() * dim);
    set->code_bounds.reserve(winners.size());
  }
  float* out = set->vectors.data();
  int8_t* code_out = set->codes.data();
  for (const ExactHit& w : winners) {
    set->rids[w.order].vector = static_cast<uint32_t>(set->owners.size());
    set->owners.push_back(static_cast<uint32_t>(w.order));
    set->norms.push_back(w.entry->norm);
    out = std::copy(w.entry->vector.begin(), w.entry->vector.end(), out);
    if (coded) {
      code_out = std::copy(w.entry->code.begin(), w.entry->code.end(), code_out);
      set->code_bounds.push_back(w.entry->code_bound);
    }
  }
  set->build_filter();
  return set;
}

void DeltaIndex::ExactSet::build_filter() {
  filter_bits = 6;  // one word at least
  while (filter_bits < 40 && (size_t{1} << filter_bits) < rids.size() * 16) ++filter_bits;
  filter.assign((size_t{1} << filter_bits) / 64, 0);
  for (const DecidedRid& r : rids) {
    const uint64_t bit = r.hash >> (64 - filter_bits);
    filter[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

const DeltaIndex::DecidedRid* DeltaIndex::ExactSet::find(std::string_view rid,
                                                         uint64_t hash) const {
  if (rids.empty()) return nullptr;
  if (!filter.empty()) {
    const uint64_t bit = hash >> (64 - filter_bits);
    if ((filter[bit / 64] >> (bit % 64) & 1) == 0) return nullptr;
  }
  auto it = std::lower_bound(rids.begin(), rids.end(), hash,
                             [](const DecidedRid& d, uint64_t h) { return d.hash < h; });
  for (; it != rids.end() && it->hash == hash; ++it) {
    if (it->rid == rid) return &*it;
  }
  return nullptr;
}

std::shared_ptr<DeltaIndex> DeltaIndex::from_cold_with_age(HnswIndex cold, size_t capacity,
                                                           std::chrono::nanoseconds max_age) {
  return std::make_shared<DeltaIndex>(std::move(cold), capacity, max_age);
}

DeltaIndex::DeltaIndex(HnswIndex cold, size_t capacity, std::chrono::nanoseconds max_age,
                       size_t memory_limit)
    : dim_(cold.dim()),
      capacity_(capacity),
      max_entries_(max_entries_for(cold.dim(), capacity, memory_limit)),
      wake_threshold_(wake_threshold_for(capacity)),
      pace_(std::max(capacity, kMinPace)),
      max_age_(max_age),
      cold_(std::make_shared<const HnswIndex>(std::move(cold))) {
  entries_.reserve(std::min<size_t>(capacity_, 4096));
}

size_t DeltaIndex::max_entries_for(size_t dim, size_t capacity, size_t memory_limit) {
  // An entry's bytes: the entry, its rid's and vector's storage, its code.
  const size_t entry = sizeof(DeltaEntry) + 64 + dim * sizeof(float) +
                       (compact::coded_dim(dim) ? dim : 0);
  return std::max(capacity, memory_limit / entry);
}

// ---------------------------------------------------------------------------
// Writers

void DeltaIndex::note_rid_changed_locked(uint64_t hash) {
  const ChangedRid changed{changes_.load(std::memory_order_relaxed), hash};
  if (changed_.size() < kChangeRecord) {
    changed_.push_back(changed);
    return;
  }
  // The oldest leaves: the record is complete only after its change.
  record_floor_ = std::max(record_floor_, changed_[changed_next_].change);
  changed_[changed_next_] = changed;
  changed_next_ = (changed_next_ + 1) % changed_.size();
}

void DeltaIndex::note_all_changed_locked() {
  changed_.clear();
  changed_next_ = 0;
  record_floor_ = changes_.load(std::memory_order_relaxed);
}

void DeltaIndex::note_became_dirty() {
  std::lock_guard lock(age_mu_);
  oldest_dirty_ = Clock::now();
}

void DeltaIndex::wake_if_full(size_t length) {
  if (length >= wake_threshold_) wake_compactor();
}

void DeltaIndex::check_vector_length(size_t length) const {
  if (length != dim_) {
    throw VexlorDbError::InvalidInput(
        str_cat("embedding dimension mismatch: expected ", dim_, ", got ", length));
  }
}

DeltaEntry DeltaIndex::make_entry(std::string rid, std::vector<float> vector, uint64_t seq,
                                  bool published) {
  const double norm = kernels::norm_f64(vector);
  const uint64_t hash = rid_hash(rid);
  DeltaEntry entry{std::move(rid), std::move(vector), norm, seq, false, published, hash};
  if (compact::coded_dim(entry.vector.size())) {
    entry.code.resize(entry.vector.size());
    entry.code_bound = compact::encode(entry.vector, entry.code.data());
  }
  return entry;
}

DeltaEntry DeltaIndex::published_entry(std::string rid, std::vector<float> vector) {
  return make_entry(std::move(rid), std::move(vector), 0, /*published=*/true);
}

bool DeltaIndex::append_inner(std::string_view rid, std::span<const float> vector, uint64_t seq,
                              bool published) {
  check_vector_length(vector.size());
  DeltaEntry entry = make_entry(std::string(rid), std::vector<float>(vector.begin(), vector.end()),
                                seq, published);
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
    if (published) {
      note_rid_changed_locked(entries_.back().rid_hash);
      note_list_content_changed_locked();
    }
  }
  if (was_empty) note_became_dirty();
  wake_if_full(length);
  return true;
}

void DeltaIndex::append_published(std::vector<DeltaEntry> batch) {
  if (batch.empty()) return;
  for (const DeltaEntry& e : batch) check_vector_length(e.vector.size());
  bool was_empty;
  size_t length;
  {
    std::unique_lock lock(list_mu_);
    if (batch.size() > max_entries_ || entries_.size() > max_entries_ - batch.size()) {
      const size_t pending = entries_.size();
      lock.unlock();
      throw VexlorDbError::Backpressure(saturating_i64(pending), saturating_i64(max_entries_),
                                        kRetryAfterMs);
    }
    was_empty = entries_.empty();
    entries_.reserve(entries_.size() + batch.size());
    note_changed_locked();
    for (DeltaEntry& e : batch) {
      e.published = true;
      max_seq_ = std::max(max_seq_, e.seq);
      note_rid_changed_locked(e.rid_hash);
      entries_.push_back(std::move(e));
    }
    note_list_content_changed_locked();
    length = entries_.size();
  }
  if (was_empty) note_became_dirty();
  wake_if_full(length);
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
    note_rid_changed_locked(it->rid_hash);
    note_list_content_changed_locked();
  }
  std::lock_guard lock(age_mu_);
  if (!oldest_dirty_) oldest_dirty_ = Clock::now();
  return true;
}

size_t DeltaIndex::publish_all(std::span<const std::pair<std::string, uint64_t>> keys) {
  if (keys.empty()) return 0;
  // Staged entries sit at the end of the list: walk it backwards until all
  // are found.
  auto find_staged = [&](auto&& on_found) {
    StagedKeys staged(keys);
    size_t found = 0;
    for (auto it = entries_.rbegin(); it != entries_.rend() && !staged.all_taken(); ++it) {
      if (!staged.take(*it)) continue;
      on_found(*it);
      ++found;
    }
    return found;
  };
  // What the list will decide once they are published, built first under
  // the shared lock, so that neither the searches (which the exclusive
  // hold below stops) nor the first search after it pay for it. Only for a
  // batch: building copies every vector the list serves, which a single
  // record's write would pay each time (a search builds it when it needs
  // it).
  std::shared_ptr<const ExactSet> next;
  uint64_t next_version = UINT64_MAX;
  if (keys.size() >= kPreparedPublication) {
    std::shared_lock lock(list_mu_);
    std::unordered_set<const DeltaEntry*> staged;
    staged.reserve(keys.size());
    find_staged([&](const DeltaEntry& e) { staged.insert(&e); });
    next = build_exact(entries_, dim_,
                       [&](const DeltaEntry& e) { return staged.count(&e) > 0; });
    next_version = list_content_;
  }
  size_t found = 0;
  {
    std::unique_lock lock(list_mu_);
    // The list's published entries unchanged since: `next` is what the
    // list decides once these are published.
    const bool prepared = next != nullptr && list_content_ == next_version;
    std::vector<uint64_t> hashes;
    hashes.reserve(keys.size());
    found = find_staged([&](DeltaEntry& e) {
      e.published = true;
      hashes.push_back(e.rid_hash);
    });
    if (found > 0) {
      note_changed_locked();
      for (const uint64_t hash : hashes) note_rid_changed_locked(hash);
      note_list_content_changed_locked();
      if (prepared) {
        std::lock_guard cache(exact_mu_);
        retire(std::exchange(list_exact_, std::move(next)));
        list_exact_version_ = list_content_;
      }
    }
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
  const bool published = it->published;
  const uint64_t hash = it->rid_hash;
  if (published) note_list_content_changed_locked();
  entries_.erase(std::next(it).base());
  note_changed_locked();
  if (published) note_rid_changed_locked(hash);
  return true;
}

size_t DeltaIndex::remove_all_appended(std::span<const std::pair<std::string, uint64_t>> keys) {
  if (keys.empty()) return 0;
  StagedKeys staged(keys);
  std::unique_lock lock(list_mu_);
  const size_t before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const DeltaEntry& e) { return staged.take(e); }),
                 entries_.end());
  const size_t removed = before - entries_.size();
  if (removed > 0) note_changed_locked();
  return removed;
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
    note_rid_changed_locked(rid_hash(rid));
    note_list_content_changed_locked();
    if (it != entries_.end()) {
      it->tombstone = true;
      it->seq = seq;
      it->vector = {};  // no longer counts; release its storage
      it->code = {};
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

std::shared_ptr<const DeltaIndex::ExactSet> DeltaIndex::list_exact_locked() const {
  std::lock_guard cache(exact_mu_);
  if (!list_exact_ || list_exact_version_ != list_content_) {
    retire(std::exchange(list_exact_, build_exact(entries_, dim_)));
    list_exact_version_ = list_content_;
  }
  return list_exact_;
}

namespace {

// Candidate order: nearer first; at equal distance, by rid hash and rid.
struct ExactOrder {
  template <class C>
  bool operator()(const C& a, const C& b) const {
    if (a.key != b.key) return a.key < b.key;
    const auto& ra = a.set->rids[a.set->owners[a.vector]];
    const auto& rb = b.set->rids[b.set->owners[b.vector]];
    return ra.hash != rb.hash ? ra.hash < rb.hash : ra.rid < rb.rid;
  }
};

// Adds `c` to `best`, a max-heap of at most k candidates.
template <class C>
void keep_nearest(const C& c, size_t k, std::vector<C>& best) {
  best.push_back(c);
  std::push_heap(best.begin(), best.end(), ExactOrder{});
  if (best.size() > k) {
    std::pop_heap(best.begin(), best.end(), ExactOrder{});
    best.pop_back();
  }
}

}  // namespace

void DeltaIndex::scan_exact(const ExactSet& set, const ExactSet* shadow, ScanQuery& query,
                            size_t k, std::vector<ExactCandidate>& best) const {
  const kernels::DotFn dot = kernels::dot_kernel();
  const ExactOrder less;
  auto exact_key = [&](uint32_t i) {
    return total_order_key(kernels::cosine_distance(
        dot(query.vector.data(), set.vectors.data() + size_t{i} * dim_, dim_), query.norm,
        set.norms[i]));
  };
  auto shadowed = [&](uint32_t i) {
    if (shadow == nullptr) return false;
    const DecidedRid& r = set.rids[set.owners[i]];
    return shadow->find(r.rid, r.hash) != nullptr;
  };
  auto measure = [&](uint32_t i) {
    const ExactCandidate c{exact_key(i), &set, i};
    if (best.size() == k && !less(c, best.front())) return;
    if (shadowed(i)) return;
    keep_nearest(c, k, best);
  };
  const uint32_t size = static_cast<uint32_t>(set.size());
  // Codes pay when most vectors can be left unmeasured.
  const bool use_codes = !set.codes.empty() && size / 4 >= 64 && k <= size / 4 - 64;
  if (use_codes && !query.coded) {
    compact::encode_query(query.vector, query.code);
    query.coded = true;
  }
  if (!use_codes || !query.code.usable) {
    for (uint32_t i = 0; i < size; ++i) measure(i);
    return;
  }

  // Bounds of each vector's distance from the dot products of the codes:
  // its key lies in [low[i], high]. The k-th smallest upper bound among the
  // unshadowed vectors (`cut`) is at least the k-th smallest key among
  // them, so every vector of the k nearest has its lower bound at most the
  // cut: measuring those alone finds the same k.
  thread_local std::vector<int32_t> code_dots;
  thread_local std::vector<uint64_t> low;
  thread_local std::vector<uint64_t> highs;  // max-heap of the k smallest upper bounds
  code_dots.resize(size);
  low.resize(size);
  highs.clear();
  compact::code_dots_kernel()(query.code.code.data(), set.codes.data(), dim_, size,
                              code_dots.data());
  for (uint32_t i = 0; i < size; ++i) {
    const compact::CodeBound& bound = set.code_bounds[i];
    uint64_t high;
    if (std::isfinite(bound.error)) {
      const compact::DotRange range = compact::dot_range(
          code_dots[i], query.code, query.norm, bound.scale, bound.error, set.norms[i]);
      low[i] = total_order_key(kernels::cosine_distance(range.hi, query.norm, set.norms[i]));
      high = total_order_key(kernels::cosine_distance(range.lo, query.norm, set.norms[i]));
    } else {
      low[i] = high = exact_key(i);  // nothing bounds it: measured
    }
    if (highs.size() == k && high >= highs.front()) continue;
    if (shadowed(i)) continue;
    highs.push_back(high);
    std::push_heap(highs.begin(), highs.end());
    if (highs.size() > k) {
      std::pop_heap(highs.begin(), highs.end());
      highs.pop_back();
    }
  }
  const uint64_t cut = highs.size() == k ? highs.front() : UINT64_MAX;
  for (uint32_t i = 0; i < size; ++i) {
    if (low[i] <= cut) measure(i);
  }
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
  // A search changes how a compaction links (LinkingThreads).
  linking_.note_search(Clock::now());
  thread_local ScanQuery scan_query;
  scan_query.vector = query;
  scan_query.norm = kernels::norm_f64(query);
  scan_query.coded = false;

  // Under the lock: the cold snapshot and what the list and the sealed
  // batch decide, which are installed together under the same lock, so
  // they belong to one moment. The sets are immutable copies: the k
  // nearest of their vectors are found after the lock is released, and the
  // cold search runs on its immutable snapshot, so writers never wait for
  // a search.
  std::shared_ptr<const ExactSet> list, sealed;
  {
    std::shared_lock lock(list_mu_);
    out.cold = cold_.load(std::memory_order_acquire);
    list = list_exact_locked();
    sealed = sealed_exact_;
  }
  // The k nearest exact hits: the list's, and the batch's for rids the
  // list does not decide.
  thread_local std::vector<ExactCandidate> best;
  best.clear();
  scan_exact(*list, nullptr, scan_query, k, best);
  if (sealed) {
    // The batch's k nearest are found unchecked, then checked against the
    // list: the list seldom decides a rid of the batch (only one written
    // again while the batch is folded), and checking every candidate as
    // the scan meets it costs a lookup for each. Only when the list decides
    // one of the k is the batch scanned again, skipping what it decides.
    thread_local std::vector<ExactCandidate> batch_best;
    batch_best.clear();
    scan_exact(*sealed, nullptr, scan_query, k, batch_best);
    const bool shadowed =
        !list->rids.empty() &&
        std::any_of(batch_best.begin(), batch_best.end(), [&](const ExactCandidate& c) {
          const DecidedRid& r = sealed->rids[sealed->owners[c.vector]];
          return list->find(r.rid, r.hash) != nullptr;
        });
    if (shadowed) {
      batch_best.clear();
      scan_exact(*sealed, list.get(), scan_query, k, batch_best);
    }
    for (const ExactCandidate& c : batch_best) keep_nearest(c, k, best);
  }
  std::sort_heap(best.begin(), best.end(), ExactOrder{});
  out.list_rids.reserve(best.size());
  out.list_vectors.reserve(best.size() * dim_);
  std::vector<double> exact_distances;
  exact_distances.reserve(best.size());
  for (const ExactCandidate& c : best) {
    out.list_rids.push_back(c.set->rids[c.set->owners[c.vector]].rid);
    const float* v = c.set->vectors.data() + size_t{c.vector} * dim_;
    out.list_vectors.insert(out.list_vectors.end(), v, v + dim_);
    exact_distances.push_back(from_total_order_key(c.key));
  }

  // Cold hits the delta does not decide, merged with the exact hits by
  // distance; at equal distance a cold hit comes first.
  const HnswIndex& cold = *out.cold;
  thread_local std::vector<HnswIndex::SlotHit> cold_hits;
  cold.search_slots(query, saturating_double(k), cold_hits);
  if (!list->rids.empty() || (sealed && !sealed->rids.empty())) {
    std::erase_if(cold_hits, [&](const HnswIndex::SlotHit& hit) {
      const std::string_view rid = cold.rid_at(hit.slot);
      const uint64_t hash = rid_hash(rid);
      return list->find(rid, hash) != nullptr ||
             (sealed && sealed->find(rid, hash) != nullptr);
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
  std::shared_ptr<const ExactSet> list, sealed;
  std::shared_ptr<const HnswIndex> cold;
  {
    std::shared_lock lock(list_mu_);
    list = list_exact_locked();
    sealed = sealed_exact_;
    cold = cold_.load(std::memory_order_acquire);
  }
  // The list decides a rid, else the sealed batch, else the cold index.
  for (size_t i = 0; i < rids.size(); ++i) {
    const uint64_t hash = rid_hash(rids[i]);
    const ExactSet* set = list.get();
    const DecidedRid* decided = list->find(rids[i], hash);
    if (decided == nullptr && sealed) {
      set = sealed.get();
      decided = sealed->find(rids[i], hash);
    }
    if (decided != nullptr) {
      if (decided->vector != kTombstone) {
        const float* v = set->vectors.data() + size_t{decided->vector} * dim_;
        out[i].assign(v, v + dim_);
      }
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

void DeltaIndex::link_at_priority(const std::function<void()>& link) {
  const int levels = background_niceness_.load(std::memory_order_relaxed);
  auto run = [&] {
    if (linking_hook_) linking_hook_();
    link();
  };
  if (levels > 0 && linking_.searching(Clock::now())) {
    run_lowered(levels, run);
  } else {
    run();
  }
}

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

size_t DeltaIndex::compact(const std::function<bool()>& stop) {
  std::lock_guard serial(compaction_mu_);
  release_retired();

  // Seal: published entries become the sealed batch, still visible to
  // searches; unpublished ones stay in the list.
  std::shared_ptr<SealedBatch> batch = std::make_shared<SealedBatch>();
  std::shared_ptr<const HnswIndex> base;
  bool entries_remain;
  // What the sealed batch decides is what the list decides as it is
  // sealed: taken (built if need be) before the exclusive hold.
  std::shared_ptr<const ExactSet> batch_exact;
  uint64_t batch_exact_version;
  size_t listed, published;
  {
    std::shared_lock lock(list_mu_);
    batch_exact = list_exact_locked();
    batch_exact_version = list_content_;
    listed = entries_.size();
    published = static_cast<size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const DeltaEntry& e) { return e.published; }));
  }
  // The split's room is taken before the exclusive hold, with some to spare
  // for entries published or appended meanwhile, and the list's old room is
  // freed after it: for thousands of entries both are memory the system
  // maps or unmaps, which waits for the page faults of every other thread,
  // for milliseconds every search would wait under the hold. The list keeps
  // room for as many entries as it held (the next seal's list tends to
  // reach as many again, so appends seldom move it under the hold either),
  // up to twice its pace.
  const size_t spare = std::max(listed / 4, kSealSpareRoom);
  batch->reserve(published + spare);
  std::vector<DeltaEntry> kept;
  kept.reserve(std::max({listed - published + spare, std::min(listed, 2 * pace_),
                         std::min<size_t>(capacity_, 4096)}));
  std::vector<DeltaEntry> unlisted;  // the list's old room, freed after the hold
  {
    std::unique_lock lock(list_mu_);
    // Appends changed the list meanwhile: its set is built again outside the
    // exclusive hold (for thousands of entries that takes milliseconds, and
    // every search would wait for them), and only after a few tries under it.
    for (int tries = 1; list_content_ != batch_exact_version && tries < kSealTries; ++tries) {
      lock.unlock();
      {
        std::shared_lock shared(list_mu_);
        batch_exact = list_exact_locked();
        batch_exact_version = list_content_;
      }
      lock.lock();
    }
    if (list_content_ != batch_exact_version) batch_exact = build_exact(entries_, dim_);
    for (DeltaEntry& e : entries_) {
      (e.published ? *batch : kept).push_back(std::move(e));
    }
    unlisted = std::exchange(entries_, std::move(kept));
    entries_remain = !entries_.empty();
    if (!batch->empty()) {
      sealed_ = batch;
      sealed_exact_ = std::move(batch_exact);
      note_list_content_changed_locked();
      std::lock_guard cache(exact_mu_);
      // Nothing published is left in the list.
      retire(std::exchange(list_exact_, std::make_shared<const ExactSet>()));
      list_exact_version_ = list_content_;
    }
    note_changed_locked();
    base = cold_.load(std::memory_order_acquire);
  }
  std::vector<DeltaEntry>().swap(unlisted);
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
    size_t next = 0;
    link_at_priority([&] {
      for (size_t i = 0; i < known_rids.size(); ++i) {
        copy.insert(known_rids[i], std::span(known_vectors).subspan(i * dim, dim));
      }
      // New rids take the slots forgotten ones freed, one by one; the rest
      // are linked together on the compaction's threads when they are many.
      for (const size_t freed = copy.free_slots().size(); next < new_rids.size() && next < freed;
           ++next) {
        copy.insert(new_rids[next], std::span(new_vectors).subspan(next * dim, dim));
      }
    });
    // The rest are linked in steps of at most fold_step_ rids, together on
    // the compaction's threads when they are many. Each step but the last
    // is installed as soon as it is linked, with the batch cut to the rids
    // still to fold, so the entries searches scan exactly shrink while a
    // long fold goes on (a search sees every rid of the batch at each step:
    // in the index or in what is left of the batch).
    for (;;) {
      release_retired();  // what searches held of the previous step's
      const size_t step_end = new_rids.size() - next > fold_step_ ? next + fold_step_
                                                                  : new_rids.size();
      // Fewer threads while searches run, so they find a processor, unless
      // the writers are outrunning the compaction.
      const size_t threads = linking_.threads(Clock::now(), delta_len() > pace_);
      link_at_priority([&] {
        if (threads > 1 && step_end - next >= kParallelFold) {
          HnswIndex::Builder builder(std::move(copy));
          for (; next < step_end; ++next) {
            builder.add(new_rids[next], std::span(new_vectors).subspan(next * dim, dim));
          }
          copy = builder.finish(threads);
        }
        for (; next < step_end; ++next) {
          copy.insert(new_rids[next], std::span(new_vectors).subspan(next * dim, dim));
        }
      });
      if (next == new_rids.size()) break;
      if (stop && stop()) {
        // The fold ends here: the index installed holds the rids linked so
        // far, and the entries of the others go back to the list.
        std::vector<DeltaEntry> left;
        left.reserve(new_rids.size() - next);
        for (size_t i = next; i < new_rids.size(); ++i) left.push_back(*new_entries[i]);
        const size_t installed = decided.size() - left.size();
        end_seal(std::make_shared<const HnswIndex>(std::move(copy)), std::move(left));
        return installed;
      }
      auto rest = std::make_shared<SealedBatch>();
      rest->reserve(new_rids.size() - next);
      for (size_t i = next; i < new_rids.size(); ++i) rest->push_back(*new_entries[i]);
      std::shared_ptr<const ExactSet> rest_exact = build_exact(*rest, dim);
      auto step = std::make_shared<const HnswIndex>(copy);
      std::shared_ptr<const HnswIndex> replaced;
      std::shared_ptr<const SealedBatch> done;
      std::shared_ptr<const ExactSet> done_exact;
      {
        std::unique_lock lock(list_mu_);
        replaced = cold_.exchange(std::move(step), std::memory_order_acq_rel);
        done = std::exchange(sealed_, std::move(rest));
        done_exact = std::exchange(sealed_exact_, std::move(rest_exact));
        note_changed_locked();
      }
      retire(std::move(replaced));
      retire(std::move(done_exact));
      if (after_step_hook_) after_step_hook_();
    }
    folded = decided.size();
    auto installed = std::make_shared<const HnswIndex>(std::move(copy));
    std::shared_ptr<const HnswIndex> replaced;
    std::shared_ptr<const SealedBatch> done;
    std::shared_ptr<const ExactSet> done_exact;
    {
      std::unique_lock lock(list_mu_);
      replaced = cold_.exchange(std::move(installed), std::memory_order_acq_rel);
      done = std::move(sealed_);
      sealed_.reset();
      done_exact = std::move(sealed_exact_);
      sealed_exact_.reset();
      note_changed_locked();
    }
    retire(std::move(replaced));
    retire(std::move(done_exact));
    // The old index and the batch, when this held their last reference, are
    // freed here, outside the lock.
  } catch (...) {
    // Put the batch (what is left of it after the steps installed) back in
    // front of the list so nothing it holds is lost; the next compaction
    // tries again. Only this thread changes sealed_: it is read unlocked.
    // A search may still hold the batch, so its entries are copied.
    std::vector<DeltaEntry> left;
    if (sealed_) left.assign(sealed_->begin(), sealed_->end());
    end_seal(nullptr, std::move(left));
    throw;
  }
  return folded;
}

void DeltaIndex::end_seal(std::shared_ptr<const HnswIndex> cold, std::vector<DeltaEntry> left) {
  std::shared_ptr<const HnswIndex> replaced;
  std::shared_ptr<const SealedBatch> done;
  std::shared_ptr<const ExactSet> done_exact;
  {
    std::unique_lock lock(list_mu_);
    if (cold) replaced = cold_.exchange(std::move(cold), std::memory_order_acq_rel);
    for (DeltaEntry& e : entries_) left.push_back(std::move(e));
    entries_ = std::move(left);
    done = std::exchange(sealed_, nullptr);
    done_exact = std::exchange(sealed_exact_, nullptr);
    note_changed_locked();
    note_all_changed_locked();
    note_list_content_changed_locked();
  }
  retire(std::move(replaced));
  retire(std::move(done_exact));
  // The seal may have stopped the age clock; the list is not empty again,
  // so the next compaction must run.
  std::lock_guard lock(age_mu_);
  if (!oldest_dirty_) oldest_dirty_ = Clock::now();
}

void DeltaIndex::retire(std::shared_ptr<const void> replaced) const {
  if (!replaced) return;
  std::lock_guard lock(retired_mu_);
  retired_.push_back(std::move(replaced));
}

size_t DeltaIndex::release_retired() {
  std::vector<std::shared_ptr<const void>> unused;
  {
    std::lock_guard lock(retired_mu_);
    // One held only here (the list may hold it more than once: an exact set
    // retired from the list and later from the sealed batch) is unused for
    // good: nothing can take a new reference to it, it was replaced.
    std::unordered_map<const void*, long> here;
    for (const auto& r : retired_) ++here[r.get()];
    auto held = std::partition(retired_.begin(), retired_.end(), [&](const auto& r) {
      return r.use_count() > here[r.get()];
    });
    std::move(held, retired_.end(), std::back_inserter(unused));
    retired_.erase(held, retired_.end());
  }
  return unused.size();  // freed here, outside the lock
}

void DeltaIndex::install_locked(std::shared_ptr<const HnswIndex> index) {
  std::shared_ptr<const HnswIndex> replaced;
  std::unique_lock lock(list_mu_);
  replaced = cold_.exchange(std::move(index), std::memory_order_acq_rel);
  note_changed_locked();
  note_all_changed_locked();
  lock.unlock();
  retire(std::move(replaced));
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
