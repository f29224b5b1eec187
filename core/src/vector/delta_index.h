// DeltaIndex: the vector index every similarity search of a database goes
// through.
//
// It pairs an immutable cold HnswIndex with a short exact list of recent
// changes (new or replaced vectors and tombstones). Writers append to the
// list under a write lock and are visible at once; a search scans the list
// exactly and merges it with an approximate search of the cold index. The
// compactor folds the list into a private copy of the cold index and installs
// the copy whole, so searches never wait for a compaction; a long fold is
// installed in steps (fold_step new rids each), the batch being folded cut
// to what is left at each step.
//
// Writes can be staged: an entry appended unpublished is invisible until
// published, and can be taken back.
//
// Size. The list's capacity is where compaction becomes due (half of it)
// and the compactor is woken (four fifths of it); it does not limit what a
// writer may append: a write that has committed (or a batch staging before
// its commit) must never be refused or made to fold the index on its own
// thread. The one bound is memory: a vector append that would take the
// list's vectors past the memory limit (kDefaultMemoryLimit unless given)
// is refused with a Backpressure error, before anything is staged.
//
// Pace. A search scans the list (and a sealed batch) exactly, so a list
// that grows far beyond the capacity, when writers outrun the compactor,
// makes every search slower. A writer about to add many entries at once (a
// batch) may first wait_for_pace(): it waits, holding no lock, while the
// list holds more than pace() entries, until a compaction has taken them,
// so the list stays near the pace while the compactor folds. The pace
// trades the search's exact scan (list and sealed batch together reach
// about twice the pace plus a batch) against how far a sustained load may
// run ahead of the compactor.
//
// Visibility invariants:
//   - Only published entries count for search and compaction.
//   - For a rid, the latest published list entry (greatest seq; the first in
//     list order among equal seqs) decides: a tombstone hides the rid, a
//     vector replaces whatever older state holds for it.
//   - Entries being folded by a running compaction (the sealed batch) stay
//     visible to searches until the new cold index is installed; the list
//     overrides them, and they override the cold index. A step of a fold
//     installs the index and the batch cut to the rids still to fold
//     together, so each rid stays served by one or the other.
//   - A search reads the cold index pointer, the sealed batch and the list
//     under the lock that installs them, so it sees either the state before
//     an installation or the one after, never a mix. It searches the cold
//     snapshot after releasing the lock.
//   - Compaction and installation of a rebuilt index are serialised: a
//     compaction never installs a copy of an index that was replaced while it
//     was copying.

#ifndef VEXLORDB_VECTOR_DELTA_INDEX_H_
#define VEXLORDB_VECTOR_DELTA_INDEX_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock_rank.h"
#include "vector/compact_kernels.h"
#include "vector/hnsw.h"
#include "vector/linking_threads.h"
#include "vector/vector_hit.h"

namespace vexlordb {

struct DeltaEntry {
  std::string rid;
  std::vector<float> vector;  // empty for a tombstone
  double norm = 0.0;          // 0 for a tombstone
  uint64_t seq = 0;
  bool tombstone = false;
  bool published = false;
  uint64_t rid_hash = 0;  // of rid, computed once when the entry is made
  // The vector's int8 code (compact_kernels.h), made with the entry when
  // the dimension is coded; empty otherwise and for a tombstone.
  std::vector<int8_t> code;
  compact::CodeBound code_bound;
};

// The hits of one search, each with its rid and the vector the index serves
// for it, so a caller scores them without looking a rid up again. Both stay
// readable for as long as the IndexHits lives: a cold hit's point into the
// cold snapshot it holds, a list hit's into its own copies.
struct IndexHits {
  static constexpr uint32_t kNotCold = UINT32_MAX;
  struct Hit {
    std::string_view rid;
    const float* vector;  // dim() components
    double distance;
    uint32_t cold_slot;  // the node in `cold`, kNotCold for a hit of the list
  };
  std::vector<Hit> hits;  // ascending by distance, as search() returns them
  std::shared_ptr<const HnswIndex> cold;
  std::vector<std::string> list_rids;  // of the list's hits
  std::vector<float> list_vectors;     // of the list's hits, one after another
};

class DeltaIndex {
 public:
  using Clock = std::chrono::steady_clock;

  // Suggested retry delay carried by the Backpressure error.
  static constexpr uint64_t kRetryAfterMs = 50;
  // Bytes of vectors (and their entries) the list may hold.
  static constexpr size_t kDefaultMemoryLimit = size_t{512} << 20;
  // Entries a list may hold before a pacing writer waits, unless the
  // capacity is larger.
  static constexpr size_t kMinPace = 4096;

  // A delta index with an empty list and no age clock around `cold`; its
  // dimension is the cold index's.
  static std::shared_ptr<DeltaIndex> from_cold_with_age(HnswIndex cold, size_t capacity,
                                                        std::chrono::nanoseconds max_age);
  // `memory_limit` in bytes; the list always takes at least `capacity`
  // vectors.
  DeltaIndex(HnswIndex cold, size_t capacity, std::chrono::nanoseconds max_age,
             size_t memory_limit = kDefaultMemoryLimit);

  DeltaIndex(const DeltaIndex&) = delete;
  DeltaIndex& operator=(const DeltaIndex&) = delete;

  // Appends a vector entry. False when an entry with the same rid and seq is
  // already in the list. Throws InvalidInput on a wrong vector length and
  // Backpressure when the list holds max_entries() vectors or more.
  bool append_inner(std::string_view rid, std::span<const float> vector, uint64_t seq,
                    bool published);

  // A published vector entry of `rid` holding `vector` (taken, not
  // copied), its norm and code made, for append_published(); its seq is
  // the caller's to set. Any thread may make entries.
  static DeltaEntry published_entry(std::string rid, std::vector<float> vector);
  // Appends entries made by published_entry(), in order, under one hold of
  // the list's lock; each seq must be new to the list (no duplicate check
  // is made). Throws InvalidInput on a wrong vector length and Backpressure
  // when the list would hold more than max_entries() entries, before
  // anything is appended.
  void append_published(std::vector<DeltaEntry> batch);

  // Makes the first unpublished entry with this rid and seq visible.
  bool publish(std::string_view rid, uint64_t seq);
  // Publishes the unpublished entries (rid, seq) of `keys` under one hold
  // of the list's lock, so a search sees none or all of them; returns how
  // many were found.
  size_t publish_all(std::span<const std::pair<std::string, uint64_t>> keys);

  // Takes back the entry with this rid and seq (published or not).
  bool remove_appended(std::string_view rid, uint64_t seq);
  // Takes back the unpublished entries (rid, seq) of `keys` under one hold
  // of the list's lock, in one pass over the list; returns how many were
  // found.
  size_t remove_all_appended(std::span<const std::pair<std::string, uint64_t>> keys);

  // Hides the rid. True when the first published vector entry of the rid in
  // the list was turned into the tombstone; false when a new tombstone entry
  // was appended. Never refused.
  bool tombstone(std::string_view rid, uint64_t seq);

  // Up to k (rid, distance) pairs ascending by distance. Throws InvalidInput
  // on a wrong query length.
  std::vector<VectorHit> search(std::span<const float> query, size_t k) const;
  // The same hits with their vectors, in `out` (replaced; its buffers are
  // reused). Throws as search().
  void search_hits(std::span<const float> query, size_t k, IndexHits& out) const;

  // Live nodes of the cold index plus every entry of the list and of a
  // sealed batch in flight (tombstones and unpublished entries included).
  size_t len() const;
  // Entries in the list.
  size_t delta_len() const;
  // The parts len() adds up, read at one moment.
  struct Sizes {
    size_t list = 0;    // entries in the list
    size_t sealed = 0;  // entries of a sealed batch in flight
    size_t cold = 0;    // live nodes of the cold index
  };
  Sizes sizes() const;

  // True when the list holds at least capacity / 2 entries, or when it is
  // not empty and older than the maximum age.
  bool should_compact() const;
  // Waits for a wake-up of the compactor; false on time-out.
  bool wait_for_compaction_signal(std::chrono::nanoseconds timeout);
  // Wakes a compactor waiting for the signal (for example to let it see a
  // stop request).
  void wake_compactor();
  // While the list holds more than pace() entries: wakes the compactor and
  // waits until a compaction has taken enough of them, at most `timeout`.
  // True when the list is within the pace on return. Call it holding no
  // lock (a compaction may need the caller's).
  bool wait_for_pace(std::chrono::nanoseconds timeout);
  // max(capacity, kMinPace).
  size_t pace() const { return pace_; }
  // Folds the published entries into a new cold index and installs it.
  // Returns the number of distinct rids folded (0 when nothing was due).
  // When `stop` (if given) returns true between two steps of a long fold,
  // the fold ends there: what it linked is installed, and the rids still to
  // fold go back to the front of the list, as they were, for a later
  // compaction; the count is then of the rids installed.
  size_t compact(const std::function<bool()>& stop = {});
  // Threads a compaction links new vectors on: `threads` (1 unless set),
  // or `while_searching` (at most `threads`; the same unless given) at a
  // step that starts while searches are running and the list is within
  // the pace (LinkingThreads). May be changed while a compaction runs: it
  // takes effect at its next step.
  void set_compaction_threads(size_t threads, size_t while_searching = SIZE_MAX) {
    linking_.set(threads, while_searching);
  }
  const LinkingThreads& linking_threads() const { return linking_; }
  // How many nice levels below the compaction's own thread it links a step
  // that starts while searches are running (LinkingThreads::searching()):
  // that linking is background work, and a caller's search gets a
  // processor first. A step that starts with no search running links at
  // the compaction's priority: then the fold is the writers' (a batch load
  // waits for its pace), and at a lower priority on a busy machine it fell
  // behind them, the list growing to its pace and every write waiting. 0
  // (unless set) links every step at the compaction's priority. May be
  // changed while a compaction runs: it takes effect at its next step.
  void set_background_niceness(int levels) {
    background_niceness_.store(levels, std::memory_order_relaxed);
  }
  // New rids a compaction links before it installs what it has linked and
  // goes on with the rest (kFoldStep unless set, at least 1); set it before
  // the compactor starts.
  void set_fold_step(size_t rids) { fold_step_ = std::max<size_t>(rids, 1); }
  static constexpr size_t kFoldStep = 2048;

  // Frees what searches no longer hold of the replaced cold indexes and
  // exact sets; returns how many were freed. A search that held the last
  // reference to one of them would otherwise free it on its own thread (a
  // large index takes milliseconds): replaced ones are kept until this
  // runs, on the compactor's thread (compact() calls it too).
  size_t release_retired();
  // Replaced cold indexes and exact sets kept for release_retired().
  size_t retired_count() const {
    std::lock_guard lock(retired_mu_);
    return retired_.size();
  }

  // Replaces the cold index. Waits for a compaction in progress, so the
  // compaction cannot overwrite it. The list is not touched.
  void install_cold(HnswIndex index);

  // Holds compaction off while a replacement cold index is built, so that no
  // entry is folded into the old index (and dropped from the list) after the
  // replacement has read its source. Usage:
  //   auto replacement = delta.begin_cold_replacement();
  //   HnswIndex index = build(...);
  //   replacement.install(std::move(index));
  // Compaction waits while a replacement is open, so the thread holding one
  // must not compact. Searches and writes go on as usual.
  class ColdReplacement {
   public:
    void install(HnswIndex index);

   private:
    friend class DeltaIndex;
    ColdReplacement(DeltaIndex& delta, std::unique_lock<RankedMutex> lock)
        : delta_(&delta), lock_(std::move(lock)) {}
    DeltaIndex* delta_;
    std::unique_lock<RankedMutex> lock_;
  };
  ColdReplacement begin_cold_replacement();

  // Snapshot of the installed cold index; valid for as long as it is held.
  std::shared_ptr<const HnswIndex> cold() const;

  // Which cold index the graph saved beside the database holds, as noted
  // by whoever loaded or wrote that file; none until one does. Lets a save
  // skip an index that is on disk already.
  void note_saved_cold(const std::shared_ptr<const HnswIndex>& index);
  bool is_saved_cold(const std::shared_ptr<const HnswIndex>& index) const;

  size_t dim() const { return dim_; }
  size_t capacity() const { return capacity_; }
  // Vector entries the list takes before appends are refused.
  size_t max_entries() const { return max_entries_; }
  // max_entries() of a delta index of `dim` components, `capacity` and
  // `memory_limit`: at least `capacity`.
  static size_t max_entries_for(size_t dim, size_t capacity,
                                size_t memory_limit = kDefaultMemoryLimit);
  std::chrono::nanoseconds max_age() const { return max_age_; }
  // floor(capacity * 4 / 5): a list this long wakes the compactor.
  size_t wake_threshold() const { return wake_threshold_; }

  // Copy of the list, for tests and diagnostics.
  std::vector<DeltaEntry> entries() const;

  // The vector each rid is served with, as of one moment: its latest
  // published entry in the list decides, else its latest in a sealed batch
  // in flight, else its live node in the cold index. Empty where the index
  // holds no vector for the rid or hides it (a tombstone decides).
  std::vector<std::vector<float>> vectors_of(std::span<const std::string> rids) const;

  // Raised whenever the vector served for some rid may have changed (an
  // entry published, or appended published, taken back or hidden; a batch
  // sealed or folded; a cold index installed) or the list's entries moved in
  // memory: a copy of served vectors taken at one value stays exact while it
  // holds, and so do pointers to entries. An entry appended unpublished
  // (a batch staging its vectors) changes nothing a search sees, so it
  // raises the value only when the list's storage grew.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // The hash a rid is recorded under (changed_since()).
  static uint64_t rid_hash(std::string_view rid) { return std::hash<std::string_view>{}(rid); }
  // Calls fn(hash) for the rid_hash() of every rid whose served vector may
  // have changed since changes() was `since` (the newest first, a rid
  // possibly more than once), and returns the changes() value those are
  // complete through; none when the record no longer reaches back to
  // `since` (it keeps the last kChangeRecord rids; a cold index installed
  // whole changes every rid). A seal, a fold step or a fold installed
  // records no rid: they move vectors without changing them. fn runs under
  // the list's shared lock and must take no lock.
  template <typename Fn>
  std::optional<uint64_t> changed_since(uint64_t since, Fn&& fn) const {
    std::shared_lock lock(list_mu_);
    if (since < record_floor_) return std::nullopt;
    const size_t n = changed_.size();
    for (size_t k = 1; k <= n; ++k) {
      const ChangedRid& c = changed_[(changed_next_ + n - k) % n];
      if (c.change <= since) break;
      fn(c.hash);
    }
    return changes_.load(std::memory_order_acquire);
  }
  static constexpr size_t kChangeRecord = size_t{1} << 14;

  // Tests only: called by compact() on its own thread after sealing, while
  // the sealed batch is in flight. Set it before any compaction runs.
  void set_after_seal_hook_for_testing(std::function<void()> hook) {
    after_seal_hook_ = std::move(hook);
  }
  // Tests only: called by compact() on its own thread after each step of a
  // fold it installs before the last.
  void set_after_step_hook_for_testing(std::function<void()> hook) {
    after_step_hook_ = std::move(hook);
  }
  // Tests only: called by compact() on the thread that links a step, as it
  // starts linking it.
  void set_linking_hook_for_testing(std::function<void()> hook) {
    linking_hook_ = std::move(hook);
  }

 private:
  using SealedBatch = std::vector<DeltaEntry>;
  struct DecidedRid {
    uint64_t hash;
    std::string rid;
    uint32_t vector;  // its place in ExactSet::vectors; kTombstone when hidden
  };
  static constexpr uint32_t kTombstone = UINT32_MAX;
  struct ExactHit {
    uint64_t key;    // total-order key of the distance
    size_t order;    // position among the decided rids, for ties
    const DeltaEntry* entry;
  };
  // What one source (the list, or a sealed batch) decides: every rid it
  // decides, sorted by hash, and the vectors it serves, laid one after
  // another so a search scans them in one pass. Immutable once built and
  // independent of the entries it was built from (it holds copies), so it
  // stays exact for as long as the source's published entries do not
  // change, wherever they move.
  struct ExactSet {
    std::vector<DecidedRid> rids;
    std::vector<uint32_t> owners;  // owners[v]: the rid (in `rids`) vector v serves
    std::vector<float> vectors;    // owners.size() * dim
    std::vector<double> norms;     // of each vector
    // The vectors' codes, one after another (empty when the dimension is
    // not coded), and what each leaves of its vector.
    std::vector<int8_t> codes;
    std::vector<compact::CodeBound> code_bounds;
    // A bit per hash prefix of the decided rids (2^filter_bits bits, about
    // 16 per rid): a rid whose bit is clear is not decided here, found
    // without searching `rids` (a search checks every cold hit this way).
    std::vector<uint64_t> filter;
    unsigned filter_bits = 0;
    size_t size() const { return owners.size(); }
    // Fills `filter` from `rids`.
    void build_filter();
    // The decided rid, or null when the set does not decide it.
    const DecidedRid* find(std::string_view rid, uint64_t hash) const;
  };
  // The k nearest of a set's vectors, one search's.
  struct ExactCandidate {
    uint64_t key;  // total-order key of the distance
    const ExactSet* set;
    uint32_t vector;
  };

  // Decides `from`'s published entries (and those `also_published` says
  // will be) into a set, copying the winning vectors.
  static std::shared_ptr<const ExactSet> build_exact(
      const std::vector<DeltaEntry>& from, size_t dim,
      const std::function<bool(const DeltaEntry&)>& also_published = nullptr);
  // The list's set, current for list_content_; built and kept when the
  // cached one is not. The caller holds list_mu_ (shared or exclusive).
  std::shared_ptr<const ExactSet> list_exact_locked() const;
  // A query as the exact scans read it; its code is made by the first scan
  // that reads codes.
  struct ScanQuery {
    std::span<const float> vector;
    double norm;
    bool coded = false;  // `code` is this query's
    compact::QueryCode code;
  };
  // Adds to `best` (a max-heap of at most k by key, rid) the k nearest
  // vectors of `set`, skipping rids `shadow` decides. With codes, it scans
  // them first and measures only the vectors whose distance may be among
  // the k nearest; the hits are the same.
  void scan_exact(const ExactSet& set, const ExactSet* shadow, ScanQuery& query, size_t k,
                  std::vector<ExactCandidate>& best) const;
  // The caller holds list_mu_ exclusively: the list's published entries
  // changed.
  void note_list_content_changed_locked() { ++list_content_; }

  // Every rid with an entry of `from` that counts (published, or one
  // `also_published` names), sorted by hash, and, for each whose deciding
  // entry is a vector, that entry (ExactHit::order is the rid's place).
  static void decide_latest(const std::vector<DeltaEntry>& from,
                            const std::function<bool(const DeltaEntry&)>& also_published,
                            std::vector<DecidedRid>& decided, std::vector<ExactHit>& exact);

  // Throws InvalidInput unless a vector of `length` components fits.
  void check_vector_length(size_t length) const;
  static DeltaEntry make_entry(std::string rid, std::vector<float> vector, uint64_t seq,
                               bool published);

  // Keeps `replaced` (a cold index or an exact set) for release_retired().
  void retire(std::shared_ptr<const void> replaced) const;
  // Ends the seal of a fold that stops short: installs `cold` (when given)
  // and puts `left`, the entries of the sealed batch not folded, back in
  // front of the list.
  void end_seal(std::shared_ptr<const HnswIndex> cold, std::vector<DeltaEntry> left);
  void note_became_dirty();
  // Wakes the pacing writers: a compaction has sealed entries of the list.
  void note_room();
  void wake_if_full(size_t length);
  void install_locked(std::shared_ptr<const HnswIndex> index);
  // The caller holds list_mu_ exclusively.
  void note_changed_locked() { changes_.fetch_add(1, std::memory_order_acq_rel); }
  // The caller holds list_mu_ exclusively and has raised changes() for this
  // change: records that the rid of `hash` changed with it.
  void note_rid_changed_locked(uint64_t hash);
  // The caller holds list_mu_ exclusively and has raised changes() for this
  // change: any rid may have changed (the record starts again).
  void note_all_changed_locked();

  const size_t dim_;
  const size_t capacity_;
  const size_t max_entries_;
  const size_t wake_threshold_;
  const size_t pace_;
  const std::chrono::nanoseconds max_age_;

  // Guards entries_, sealed_ and every store to cold_.
  mutable RankedSharedMutex list_mu_{LockRank::kDeltaList};
  std::vector<DeltaEntry> entries_;
  // No entry of the list has a greater seq (an upper bound: entries leave
  // without lowering it), so an append above it needs no duplicate scan.
  uint64_t max_seq_ = 0;
  std::shared_ptr<const SealedBatch> sealed_;  // null when no compaction is in flight
  std::atomic<std::shared_ptr<const HnswIndex>> cold_;
  std::atomic<uint64_t> changes_{0};  // raised under list_mu_ (note_changed_locked)
  // The rids changed lately, as a ring of at most kChangeRecord (the oldest
  // at changed_next_ once full): every rid whose served vector changed after
  // changes() was record_floor_ is in it, with the changes() value of its
  // change. Guarded by list_mu_.
  struct ChangedRid {
    uint64_t change;
    uint64_t hash;
  };
  std::vector<ChangedRid> changed_;
  size_t changed_next_ = 0;
  uint64_t record_floor_ = 0;

  // The list's published entries' version: raised under list_mu_ (held
  // exclusively) whenever they change (an entry published, appended
  // published, taken back or hidden; the list sealed or restored), not when
  // an unpublished entry is appended or the list's storage moves.
  uint64_t list_content_ = 0;
  // What the list decides, as of list_exact_version_; a reader holding
  // list_mu_ shared may build and store it, so it is guarded by exact_mu_
  // (a leaf, taken under list_mu_).
  mutable std::mutex exact_mu_;
  mutable std::shared_ptr<const ExactSet> list_exact_;
  mutable uint64_t list_exact_version_ = UINT64_MAX;
  // What the sealed batch decides; set with sealed_, under list_mu_.
  std::shared_ptr<const ExactSet> sealed_exact_;

  // Replaced cold indexes and exact sets searches may still hold.
  mutable std::mutex retired_mu_;  // a leaf; guards retired_ only
  mutable std::vector<std::shared_ptr<const void>> retired_;

  // Serialises compactions and cold-index replacements.
  RankedMutex compaction_mu_{LockRank::kDeltaCompaction};

  // Age clock: when the list last became non-empty; taken after list_mu_ is
  // released, never together with it.
  mutable RankedMutex age_mu_{LockRank::kDeltaAge};
  std::optional<Clock::time_point> oldest_dirty_;

  std::mutex signal_mu_;
  std::condition_variable compaction_signal_;
  uint64_t wakes_ = 0;  // wake_compactor() calls; guarded by signal_mu_

  // Pacing writers wait here for a compaction to shorten the list; no lock
  // is taken under room_mu_ but list_mu_ (shared, to read the length).
  std::mutex room_mu_;
  std::condition_variable room_signal_;
  uint64_t seals_ = 0;  // compactions that sealed or ended; guarded by room_mu_

  // Runs a step's linking `link` on the calling thread, or, while searches
  // run and a background niceness is set, on a thread that many levels
  // lower (whose linking threads inherit it).
  void link_at_priority(const std::function<void()>& link);

  std::function<void()> after_seal_hook_;
  std::function<void()> after_step_hook_;
  std::function<void()> linking_hook_;
  mutable LinkingThreads linking_;  // noted by every search; read by each fold step
  std::atomic<int> background_niceness_{0};
  size_t fold_step_ = kFoldStep;

  mutable std::mutex saved_mu_;  // guards saved_cold_ only; no lock is taken under it
  std::weak_ptr<const HnswIndex> saved_cold_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_DELTA_INDEX_H_
