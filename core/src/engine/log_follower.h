// Following the commits of other engines on the same file.
//
// Several engines may have one database file open: two processes, or two
// objects in one process. Each keeps its own in-memory state (the vector
// index, the scoring cache, the graph index, the active-session map), which
// its own writes keep in step. The rows another engine commits reach this
// one's readers at once, but its in-memory state would stay behind until it
// reopened. The follower brings that state up to date, incrementally, from
// the tables that only grow by insertion: the operation log and the tables
// the subsystems register (subsystems.h).
//
// Position. Rows are followed in insertion order (rowid), not in clock
// order: entries applied from peers keep their older clock values, and a
// rowid never goes back. For every followed table the follower keeps the
// largest rowid up to which every row is accounted for. Rows this engine
// inserted are accounted for by its own writes: each write transaction
// reports the rowids it added (note_own_rows, called before its COMMIT,
// under the writer), and the follower skips them. Every other row is
// foreign: an op-log entry is handed to the step its type registered (an
// entry of a type without a step changes nothing held in memory), a row of
// a registered table to that table's step.
//
// Catching up. catch_up() runs before a recall answers. It reads the
// largest rowid of each followed table and the followed values on a reader
// (one statement) and runs the step of each value that reads differently
// from the last time; when nothing lies beyond the position but this
// engine's own rows it then returns, so a single engine pays one cheap
// statement. Otherwise it takes the
// follow mutex (one catch-up at a time), reads the foreign rows, runs their
// steps, and then refreshes the memories the steps named from their rows:
// scoring row, vector (appended to the delta index, or a tombstone when the
// row is no longer indexable) and graph links. A step that fails is logged
// and skipped; the position moves on.
//
// What is not followed: changes to rows that no entry reports and no
// followed value watches (some passes update rows in place). A recall reads the status and text it serves from
// the row, so such a change is never served wrongly, only ranked on older
// cached scores until the engine reopens. An in-memory database has no
// other engine and follows nothing.
//
// Locks: the follow mutex is outermost (before delta compaction: a catch-up
// compacts a full delta index before appending more); the book mutex is
// innermost and guards only the positions and the own-row ranges.

#ifndef VEXLORDB_ENGINE_LOG_FOLLOWER_H_
#define VEXLORDB_ENGINE_LOG_FOLLOWER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lock_rank.h"
#include "base/sqlite.h"
#include "engine/vector_dim_guard.h"
#include "engine/write_count.h"

namespace vexlordb {

class VexlorDB;

// One op-log entry another engine committed.
struct FollowedEntry {
  int64_t rowid = 0;
  std::string op_id;
  std::string op_type;
  std::optional<std::string> target_rid;
};

// What the steps of one catch-up ask the hub to refresh from the rows once
// every foreign row is read.
class FollowBatch {
 public:
  // The memory's scoring row, its vector in the index and, when it is
  // tombstoned, its graph links.
  void refresh_memory(const std::string& rid) { memories_[rid] = true; }
  // Only its scoring row (the entry changed no vector or status).
  void refresh_memory_scores(const std::string& rid) { memories_.try_emplace(rid, false); }

  bool empty() const { return memories_.empty(); }

 private:
  friend class LogFollower;
  std::unordered_map<std::string, bool> memories_;  // rid -> vector too
};

class LogFollower {
 public:
  LogFollower() = default;
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Starts following on `conn`: every row present now counts as seen, and
  // every followed value as read. Called
  // by the open before the caches and indexes are loaded, so a row committed
  // in between is followed again (the steps tolerate it). Not called for an
  // in-memory database, which then follows nothing.
  void start(Connection& conn);
  bool started() const { return !tables_.empty(); }

  // The largest rowid of each followed table, read on `conn`; for a write
  // transaction to report its own rows. Empty when not started.
  std::vector<int64_t> read_ends(Connection& conn) const;
  // A write transaction added the rows after `before` up to `after` (both
  // from read_ends); called under the writer before its COMMIT.
  void note_own_rows(const std::vector<int64_t>& before, const std::vector<int64_t>& after);
  // The COMMIT of those rows failed; called before the writer is released.
  void forget_own_rows(const std::vector<int64_t>& before, const std::vector<int64_t>& after);

  // Brings the engine's in-memory state up to date with the rows other
  // engines committed; see above.
  void catch_up(VexlorDB& db);

  // Runs the steps of entries that this engine's drain found applied by
  // another engine (the other engine changed the rows; this one's memory
  // must follow).
  void follow_entries(VexlorDB& db, const std::vector<FollowedEntry>& entries);

  // The check, before each COMMIT of this engine, that no other engine has
  // stored vectors of another dimension in the file since the open.
  VectorDimGuard& vector_dim_guard() { return vector_dim_guard_; }

  // The file's write count and whether this engine is in step with it
  // (write_count.h); raised by every write transaction of this engine.
  WriteCount& write_count() { return write_count_; }

 private:
  // A run of own rows (after, last] of one table.
  struct Range {
    int64_t after;
    int64_t last;
  };
  struct Table {
    std::string name;
    int64_t position = 0;      // guarded by book_mu_
    std::vector<Range> own;    // guarded by book_mu_; ascending, disjoint
  };
  // One reading of a followed value: its SQLite type and its content (an
  // integer, the bits of a real, the bytes of a text or blob), so that
  // equal readings are exactly the same value.
  struct Reading {
    int type = 0;
    int64_t number = 0;
    std::string bytes;
    bool operator==(const Reading&) const = default;
  };
  // The step of a followed value (subsystems.h).
  using ValueChanged = void (*)(VexlorDB& db) noexcept;
  struct Value {
    ValueChanged changed;
    Reading last;  // guarded by book_mu_
  };

  // The ends (as read_ends) and the followed values, in one statement.
  std::vector<int64_t> read_ends_and_values(Connection& conn, std::vector<Reading>& values) const;
  // Under book_mu_: keeps `values` as the last readings and returns the
  // steps of those that changed.
  std::vector<ValueChanged> note_values(const std::vector<Reading>& values);

  // Under book_mu_: moves each position over the own rows that follow it
  // up to `ends`; true when foreign rows remain before `ends`.
  bool skip_own_rows(const std::vector<int64_t>& ends);
  // Under book_mu_: the foreign runs (after, last] of each table before
  // `ends`.
  std::vector<std::vector<Range>> foreign_runs(const std::vector<int64_t>& ends);
  void settle(const std::vector<int64_t>& ends);

  void run_entry_steps(VexlorDB& db, Connection& conn, const FollowedEntry& entry,
                       FollowBatch& batch);
  static void refresh_memories(VexlorDB& db, const FollowBatch& batch);

  // Set by start() and constant afterwards but for the members guarded by
  // book_mu_: the followed tables (the op log first), the followed values,
  // the statement that reads the tables' largest rowids and the one that
  // reads the values after them.
  std::vector<Table> tables_;
  std::vector<Value> values_;
  std::string ends_sql_;
  std::string catch_up_sql_;

  VectorDimGuard vector_dim_guard_;
  WriteCount write_count_;  // under the writer's mutex

  RankedMutex follow_mu_{LockRank::kFollow};
  mutable RankedMutex book_mu_{LockRank::kFollowBook};
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_LOG_FOLLOWER_H_
