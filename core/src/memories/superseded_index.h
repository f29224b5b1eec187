// SupersededIndex: which records are superseded and by which record, held in
// memory so that a recall asks no SQL for it.
//
// The rule is the one of supersedes.h: a record is superseded exactly when it
// is the target of an active, selected supersedes row of `record_links`; its
// successor is that row's source (the earliest inserted such row, should the
// table hold several). The index maps every superseded target to its
// successor, and always answers what that rule says of the committed rows:
//
//   - Writes on the writer. Temporary triggers on the writer connection call
//     a function of the index for every supersedes row inserted, updated or
//     deleted there (by any writer: the write path, replication, a refold, a
//     forget, a host's SQL through the proxy), naming the row's target. The
//     target is then unsettled: the index does not know whether the write
//     will commit, so a lookup of it reads the row on a reader instead, as
//     the caller would have without the index. settle(), run on the writer
//     outside any transaction (the hub runs it as a deferred writer before
//     it hands the writer out, and from the background workers), reads the
//     unsettled targets on the writer and puts what it finds in the map. A
//     write rolled back, wholly or to a savepoint, leaves its targets
//     unsettled until then and changes nothing.
//   - Other engines on the same file. Their writes fire no trigger here; the
//     follow steps of the entries that may change supersedes rows mark the
//     index stale, and the next lookup loads it again on a reader.
//
// A load or settle whose read began before another change was put in the
// map would put back an older state; each put checks a change count and,
// when it moved, leaves the index stale (the next lookup loads again, and a
// lookup meanwhile reads every rid's row).
//
// Locking: one leaf shared mutex guards the map, the unsettled set and the
// change count; no connection or other lock is taken under it. The
// trigger's function runs on the writer's thread, under the writer.

#ifndef VEXLORDB_MEMORIES_SUPERSEDED_INDEX_H_
#define VEXLORDB_MEMORIES_SUPERSEDED_INDEX_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

class SupersededIndex {
 public:
  SupersededIndex();
  ~SupersededIndex();
  SupersededIndex(const SupersededIndex&) = delete;
  SupersededIndex& operator=(const SupersededIndex&) = delete;

  // Installs the triggers and their function on `writer` (held by the
  // caller, outside a transaction) and loads the index from it. Throws
  // Database.
  void attach(Connection& writer);

  // The successor of each of `rids`, in order: none for a rid that is not
  // superseded. Reads no SQL unless a rid is unsettled or the index is
  // stale (then on a reader of `db`: the caller holds no connection).
  // Throws Database.
  std::vector<std::optional<std::string>> successors_of(VexlorDB& db,
                                                        std::span<const std::string_view> rids);
  // Whether each of `rids` is superseded; the same reads as successors_of.
  std::vector<bool> superseded_flags(VexlorDB& db, std::span<const std::string_view> rids);

  // True when no record is superseded: the index (loaded first when stale,
  // on a reader of `db`: the caller holds no connection) holds no successor
  // and no target is unsettled. Throws Database.
  bool none_superseded(VexlorDB& db);

  // True while writes on the writer left targets unsettled; cheap, no lock.
  bool unsettled() const { return unsettled_count_.load(std::memory_order_acquire) > 0; }
  // Reads the unsettled targets on `writer`, which the caller holds outside
  // any transaction, and puts them in the map. Throws Database.
  void settle(Connection& writer);

  // Another engine may have changed supersedes rows: the next lookup loads
  // the index again.
  void mark_stale();

  // For tests: the number of targets in the map.
  size_t size() const;

 private:
  struct RidHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Map = std::unordered_map<std::string, std::string, RidHash, std::equal_to<>>;
  using RidSet = std::unordered_set<std::string, RidHash, std::equal_to<>>;

  // Loads the whole index on a reader when it is stale. Returns whether
  // the index is current (false: a change raced the load).
  bool load_if_stale(VexlorDB& db);
  // Called by the triggers' function under the writer.
  void touch(std::string_view target);
  static void touched(sqlite3_context* ctx, int argc, sqlite3_value** argv);

  template <typename Found>
  void lookup(VexlorDB& db, std::span<const std::string_view> rids, Found&& found);

  mutable std::shared_mutex mu_;  // a leaf: nothing is taken under it
  Map successor_;                 // target -> successor; guarded by mu_
  RidSet unsettled_;              // guarded by mu_
  bool stale_ = true;             // guarded by mu_
  uint64_t changes_ = 0;          // guarded by mu_: raised by every put and mark_stale
  std::atomic<size_t> unsettled_count_{0};
  // The function's handle, shared with the connection: nulled when the
  // index is destroyed, so a later trigger reaches nothing.
  std::shared_ptr<std::atomic<SupersededIndex*>> self_;
};

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_SUPERSEDED_INDEX_H_
