// The scoring cache: the columns recall scores with, for every record that
// is not tombstoned, keyed by rid. Loaded whole at open and kept in step by
// the writers after their change has committed, so a reader may see it one
// write behind the database, never ahead.

#ifndef VEXLORDB_ENGINE_SCORING_CACHE_H_
#define VEXLORDB_ENGINE_SCORING_CACHE_H_

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/lock_handoff.h"
#include "base/lock_rank.h"
#include "base/encryption.h"
#include "base/sqlite.h"

namespace vexlordb {

class GraphIndex;

struct ScoringRow {
  // The memory's slot in the engine's graph index, valid while the index's
  // epoch is graph_epoch (0: none known). Set by the engine whenever a row
  // enters the cache or its importance changes, and for every row when the
  // index is built; a reader holding the cache's read lock, then the
  // graph's, finds the index's slot of the memory here, or looks the rid up.
  // (First: a recall reads it beside created_at and importance.)
  uint64_t graph_epoch = 0;
  uint32_t graph_slot = 0;
  // The row's place in the cache's dense row array (ScoringHandle), kept by
  // the cache while the row is cached; meaningless in a copy or a row not
  // (yet) in the cache, and no reader's business.
  uint32_t cache_place = 0;
  // A value of the memory's scoring columns has the wrong storage class
  // or is a text that is not UTF-8, or its sealed source or emotional
  // state does not open: it is damaged,
  // and recall leaves it out (every other field then has its default: no
  // status, so the row is in no order of the active rows).
  bool damaged = false;
  double created_at = 0;
  double importance = 0;
  double half_life = 0;
  double last_access = 0;
  double valence = 0;
  std::string consolidation_status;
  std::string memory_type;
  std::string namespace_;
  int64_t access_count = 0;
  double certainty = 0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
};

// Hashes rids as string views, so a map keyed by rid is searched with a
// view (no string made for the search).
struct RidKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view rid) const { return std::hash<std::string_view>{}(rid); }
};

using ScoringMap = std::unordered_map<std::string, ScoringRow, RidKeyHash, std::equal_to<>>;

// A row's place in the scoring cache's dense row array. The place stays the
// row's while the row is cached (an update or a replacement by the same rid
// keeps it); when the row is removed, the place's generation moves on, so a
// handle taken before never reaches a later row that reuses the place.
struct ScoringHandle {
  uint32_t place = 0;
  uint32_t generation = 0;
};

// Every non-tombstoned row of `memories` on `conn`; `provider` (the
// engine's, null when not encrypted) opens the sealed source and emotional
// state, which rows written before they were sealed hold plain. A damaged
// row (a sealed one that does not open, or a value of the wrong storage
// class in any column: a NULL or a number where text belongs, text or a
// fraction in access_count, text or a blob in a real column; or a text
// that is not UTF-8) is marked damaged, with an error log. Throws Database
// when a statement fails.
ScoringMap load_scoring_cache(Connection& conn, const EncryptionProvider* provider);

// The scoring columns of the row `rid` of `memories`, whatever its status;
// none when there is no such row. A damaged row as load_scoring_cache.
std::optional<ScoringRow> load_scoring_row(Connection& conn, const EncryptionProvider* provider,
                                           std::string_view rid);

class ByteReader;

// The rows of `rows` appended to `out` (every field but the graph slot,
// which the engine links again), for a file kept beside the database.
void save_scoring_rows(const ScoringMap& rows, std::string& out);
// The rows save_scoring_rows wrote, read from `in`. Throws BytesRejected
// when the bytes end early or hold one rid twice.
ScoringMap load_scoring_rows(ByteReader& in);

// What a reader of the two maps could find different: a rid in one only,
// or a field (every one but the graph slot) that differs, one text per
// difference, at most `limit`, in rid order.
std::vector<std::string> scoring_differences(const ScoringMap& a, const ScoringMap& b,
                                             size_t limit);

class ScoringCache;

// Writes to the cache under its write lock (ScoringCache::with_write). Every
// change goes through these members, which keep the importance order in
// step with the rows.
class ScoringWriter {
 public:
  // Hands the rows the hold added, replaced or gave another importance to
  // the listener (ScoringCache::set_row_listener) before the lock is
  // released.
  ~ScoringWriter();
  ScoringWriter(const ScoringWriter&) = delete;
  ScoringWriter& operator=(const ScoringWriter&) = delete;

  const ScoringMap& rows() const;
  void insert(std::string rid, ScoringRow row);
  void remove(const std::string& rid);
  // Calls fn(entry) for every row's entry (rid, row), to set fields that no
  // order follows (graph_epoch and graph_slot); fn must not change any
  // other field.
  template <typename Fn>
  void for_each_row(Fn&& fn);
  // for_each_row on up to `threads` threads at once, each taking its own
  // rows: fn(worker, entry), worker in [0, threads). The same limits on fn.
  void for_each_row_at_once(size_t threads,
                            const std::function<void(size_t, ScoringMap::value_type&)>& fn);
  void replace_all(ScoringMap rows);
  // Applies fn(ScoringRow&) to the row of `rid`; false when there is none.
  template <typename Fn>
  bool update(const std::string& rid, Fn&& fn);

 private:
  friend class ScoringCache;
  explicit ScoringWriter(ScoringCache& cache) : cache_(cache) {}
  ScoringCache& cache_;
};

// The map behind its reader-writer lock, with the active rows also kept in
// importance order. Readers hold the read lock for as long as they use rows
// (with_read, for_each_active_by_importance); writers hold the write lock
// only for their map operations (insert, remove, with_write).
//
// Invariant (under mu_): by_importance_ holds one key for every row whose
// consolidation status is "active" and whose importance is not NaN, keyed
// (importance, entry) with the entry pointing at the map's node, which stays
// in place while the row exists; the key's importance is the row's.
// by_charge_[0] and [1] hold, likewise, the active rows of negative and of
// positive valence of magnitude at least kChargedValence, keyed (|valence| ×
// importance, entry), for rows where that product is a number.
class ScoringCache {
 public:
  explicit ScoringCache(ScoringMap rows = {});

  void insert(std::string rid, ScoringRow row);
  void remove(const std::string& rid);

  // The rows added or replaced, or whose importance changed, in one hold of
  // the write lock; the listener may set their graph_epoch and graph_slot.
  using ChangedRows = std::span<ScoringMap::value_type* const>;
  using RowListener = std::function<void(ChangedRows)>;
  // Hands every later row added or replaced, or updated to another
  // importance, to `listener`, once per hold of the write lock, before the
  // lock is released: whoever reads the rows next under the lock finds the
  // listener's work done. The listener runs under the write lock, so it may
  // take only locks ranked after the cache's, and must change nothing of
  // the rows but graph_epoch and graph_slot. Set once, at open, before
  // another thread uses the cache.
  void set_row_listener(RowListener listener);

  // The number of rows; read without the lock, it may be one change behind
  // a writer holding it.
  size_t size() const;
  // The sum of the rows' (finite) importances, kept as rows change.
  double importance_sum() const;
  // Raised whenever a row is added, replaced or removed (not when a row's
  // fields are updated): statistics over the set of memories, cached
  // elsewhere, compare it.
  uint64_t rows_version() const { return rows_version_.load(std::memory_order_acquire); }
  // Raised whenever the importance order may have changed: a row added,
  // replaced or removed, or a row's importance or its place in the order
  // (status) updated. While it holds, the order's entries stay where they
  // are, so pointers to them taken at one value may be read (under the read
  // lock) as long as it still has that value.
  uint64_t importance_order_version() const {
    return importance_order_version_.load(std::memory_order_acquire);
  }

  // Raised whenever the importance order changes at or before its watched
  // row: a key placed in or taken from the order that sorts at or before
  // that row (a row of an importance block taken at the order's head). With
  // no row watched, every change of the order raises it, and so does a
  // change of the watched row. While it holds, the order's rows up to the
  // watched one are the same entries in the same order, at the same places,
  // and their importances and statuses are as they were.
  uint64_t importance_head_version() const {
    return importance_head_version_.load(std::memory_order_acquire);
  }
  // Watches the row (importance, rid) — the last row of a block of the
  // order's first rows — or, with none, every row (a block holding the whole
  // order), if the order is still at `order_version` (so the block is the
  // order's head as it is now); returns importance_head_version() then, or
  // none when the order has moved since. Watching another row raises the
  // head version, so a block taken for the row watched before stops being
  // current. Takes the write lock.
  std::optional<uint64_t> watch_importance_head(
      uint64_t order_version, std::optional<std::pair<double, std::string>> last);

  // Called by a thread that writes many rows in several holds of the write
  // lock (a large batch's publication), between two holds: when a thread
  // is waiting for the lock (a recall), waits without it until a waiting
  // thread has taken it, for at most about a fifth of a millisecond. Else
  // the writer takes the lock again before the woken waiter runs, and the
  // waiter waits for every hold of the publication.
  void let_waiters_in() const;

  template <typename Fn>
  auto with_read(Fn&& fn) const {
    std::shared_lock lock = read_lock();
    return fn(static_cast<const ScoringMap&>(rows_));
  }
  // fn(ScoringWriter&) under the write lock.
  template <typename Fn>
  auto with_write(Fn&& fn) {
    std::unique_lock lock = write_lock();
    ScoringWriter writer(*this);
    return fn(writer);
  }

  // The caller holds the read lock (inside with_read or a walk). The row of
  // `rid` and its handle; a null entry when there is none.
  std::pair<const ScoringMap::value_type*, ScoringHandle> find_locked(std::string_view rid) const {
    auto it = rows_.find(rid);
    if (it == rows_.end()) return {nullptr, {}};
    return {&*it, handle_of_locked(*it)};
  }
  // The caller holds the read lock. The row of `rid`, or null.
  const ScoringMap::value_type* find_row_locked(std::string_view rid) const {
    auto it = rows_.find(rid);
    return it == rows_.end() ? nullptr : &*it;
  }
  // The caller holds the read lock. The handle of a cached row's entry.
  ScoringHandle handle_of_locked(const ScoringMap::value_type& entry) const {
    const uint32_t place = entry.second.cache_place;
    return {place, places_[place].generation};
  }
  // The caller holds the read lock. The row `handle` was taken for, or null
  // when that row has been removed since (or the handle is not this
  // cache's).
  const ScoringMap::value_type* entry_locked(ScoringHandle handle) const {
    if (handle.place >= places_.size()) return nullptr;
    const Place& p = places_[handle.place];
    return p.generation == handle.generation ? p.entry : nullptr;
  }

  // The smallest valence magnitude the charge order holds.
  static constexpr double kChargedValence = 0.4;

  // Under the read lock, calls fn(rid, row) for the active rows whose
  // valence has the sign of `positive` and a magnitude of at least
  // kChargedValence, largest |valence| × importance first (equal ones in rid
  // order), while fn returns true.
  template <typename Fn>
  void for_each_active_by_charge(bool positive, Fn&& fn) const {
    std::shared_lock lock = read_lock();
    for (const Key& key : by_charge_[positive ? 1 : 0]) {
      if (!fn(key.entry->first, key.entry->second)) break;
    }
  }

  // Under the read lock, calls fn(entry) for the rows of the importance
  // order (active rows, most important first, equal importance in rid
  // order) while fn returns true; returns importance_order_version() as it
  // was under that lock.
  template <typename Fn>
  uint64_t walk_importance_order(Fn&& fn) const {
    std::shared_lock lock = read_lock();
    for (const Key& key : by_importance_) {
      if (!fn(*key.entry)) break;
    }
    return importance_order_version();
  }

  // Under the read lock, calls fn(rid, row) for the active rows of
  // importance at least `min_importance`, most important first (equal
  // importance in rid order), while fn returns true.
  template <typename Fn>
  void for_each_active_by_importance(double min_importance, Fn&& fn) const {
    std::shared_lock lock = read_lock();
    for (const Key& key : by_importance_) {
      if (!(key.importance >= min_importance)) break;
      if (!fn(key.entry->first, key.entry->second)) break;
    }
  }

 private:
  friend class ScoringWriter;

  // mu_ taken, counted in handoff_ while the caller blocks for it. Every
  // acquisition of mu_ goes through these.
  std::shared_lock<RankedSharedMutex> read_lock() const;
  std::unique_lock<RankedSharedMutex> write_lock();

  struct Key {
    double importance;
    const ScoringMap::value_type* entry;
  };
  struct MoreImportant {
    bool operator()(const Key& a, const Key& b) const {
      if (a.importance != b.importance) return a.importance > b.importance;
      return a.entry->first < b.entry->first;
    }
  };

  // The fields a row's places in the orders and the importance sum follow.
  // Compared bit for bit, so a NaN importance equals itself.
  struct OrderFields {
    uint64_t importance_bits;
    uint64_t valence_bits;
    bool active;
    bool operator==(const OrderFields&) const = default;
  };
  static OrderFields order_fields(const ScoringRow& row);
  void note_order_changed_locked() {
    importance_order_version_.fetch_add(1, std::memory_order_acq_rel);
  }
  // A key (importance, entry) was placed in or taken from the importance
  // order: raises the head version when it sorts at or before the watched
  // row.
  void note_key_changed_locked(double importance, const ScoringMap::value_type& entry) {
    if (!watched_ || importance > watched_->first ||
        (importance == watched_->first && entry.first <= watched_->second)) {
      importance_head_version_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  // The caller holds the write lock.
  void insert_locked(std::string rid, ScoringRow row);
  // Notes a row the listener is to hear of (when one is set).
  void note_row_locked(const ScoringMap::value_type& entry);
  // Hands the noted rows that are still cached to the listener.
  void report_rows_locked();
  void place_locked(const ScoringMap::value_type& entry);
  void unplace_locked(const ScoringMap::value_type& entry);
  void place_all_locked();
  void unplace_all_locked();
  void free_places_below_locked(uint32_t used);
  void remove_locked(const std::string& rid);
  void index_locked(const ScoringMap::value_type& entry);
  void unindex_locked(const ScoringMap::value_type& entry);
  // Moves `entry`, whose order fields were `before`, to its places for its
  // fields now.
  void reindex_locked(const ScoringMap::value_type& entry, const OrderFields& before);

  // One place of the dense row array: the entry of the row there, null when
  // free.
  struct Place {
    const ScoringMap::value_type* entry = nullptr;
    uint32_t generation = 0;
  };

  mutable RankedSharedMutex mu_{LockRank::kScoringCache};
  ScoringMap rows_;                           // guarded by mu_
  // rows_.size(), stored under mu_ whenever it changes, so that size() is
  // read without the lock (a reader never waits for a batch's publication
  // to learn the corpus size).
  std::atomic<size_t> row_count_{0};
  // The threads blocked waiting for mu_ (let in by let_waiters_in()).
  mutable LockHandoff handoff_;
  // Invariant (under mu_): every row of rows_ has one place, its
  // cache_place, and places_[place].entry is the row's entry; the free
  // places (null entry) are in free_places_.
  std::vector<Place> places_;          // guarded by mu_
  std::vector<uint32_t> free_places_;  // guarded by mu_
  std::set<Key, MoreImportant> by_importance_;  // guarded by mu_
  std::set<Key, MoreImportant> by_charge_[2];   // guarded by mu_; [0] negative, [1] positive
  double importance_sum_ = 0;                   // guarded by mu_
  std::atomic<uint64_t> rows_version_{0};       // raised under mu_
  std::atomic<uint64_t> importance_order_version_{0};  // raised under mu_
  // The watched row's key (importance, rid); none: every row.
  std::optional<std::pair<double, std::string>> watched_;  // guarded by mu_
  std::atomic<uint64_t> importance_head_version_{0};       // raised under mu_
  RowListener row_listener_;         // set at open, then only read
  std::vector<std::string> noted_;  // guarded by mu_: rids for the listener
};

template <typename Fn>
void ScoringWriter::for_each_row(Fn&& fn) {
  for (auto& entry : cache_.rows_) fn(entry);
}

// Ranks the row's memory in `graph` by the row's importance and keeps the
// memory's slot there in the row. The caller holds the cache's write lock
// and the graph's.
void link_graph_slot(ScoringMap::value_type& row, GraphIndex& graph);
// The same for every row of the cache (after the graph was built); the
// rows whose memory the graph ranks as they do already (every row, when
// the graph was built from the rows the cache holds) are linked on every
// processor at once.
void link_graph_slots(ScoringWriter& rows, GraphIndex& graph);

template <typename Fn>
bool ScoringWriter::update(const std::string& rid, Fn&& fn) {
  auto it = cache_.rows_.find(rid);
  if (it == cache_.rows_.end()) return false;
  const ScoringCache::OrderFields before = ScoringCache::order_fields(it->second);
  const uint32_t place = it->second.cache_place;
  fn(it->second);
  it->second.cache_place = place;  // the cache's, even when fn assigns a whole row
  // An update of other fields (a reinforcement's access fields) leaves the
  // orders and the sum as they are.
  if (ScoringCache::order_fields(it->second) != before) cache_.reindex_locked(*it, before);
  return true;
}

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SCORING_CACHE_H_
