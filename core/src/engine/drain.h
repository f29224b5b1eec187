// The drain: applies pending operation-log entries (queued writes,
// post-record extraction, ...) in the background, exactly once each.
//
// The handler of an operation type (registered by its subsystem, see
// subsystems.h) applies an entry in three steps:
//   1. prepare, holding no lock: parse the payload, embed a text, read what
//      it needs; it may defer the entry (return null) or fail (throw), and
//      the entry stays pending for a later retry;
//   2. write, inside the write transaction that also marks the entry
//      applied (one transaction for the entries of a pass, a savepoint for
//      each): if another worker (or another engine) applied the entry
//      first, the mark changes no row and the entry's work is dropped (an
//      entry another engine applied is then followed like its other
//      entries, log_follower.h); a write that fails rolls back its own
//      savepoint only;
//   3. publish, after the commit and before the writer is released: the
//      in-memory effects (vector index, caches, graph), which therefore
//      happen once per applied entry, in commit order. A publication must
//      not fail (the rows are durable); one that throws is logged and the
//      others still run.
//
// DrainState keeps the drain's position in the log across passes, so
// entries that cannot be applied (no handler in this build, a failure that
// persists) are not read again by every pass: a pass reads on from the
// position; when it has reached the end of the log it does nothing until a
// new pending entry is committed, a rescan is requested, or a retry is due
// (failures are retried after a delay that doubles while failures go on,
// and the whole log is looked at again at least once a minute). Entries being applied are claimed in
// memory, so two workers never work on the same entry.

#ifndef VEXLORDB_ENGINE_DRAIN_H_
#define VEXLORDB_ENGINE_DRAIN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/lock_rank.h"
#include "base/sqlite.h"
#include "engine/log_follower.h"

namespace vexlordb {

class VexlorDB;
class VexlorDbError;
namespace subsystems {
struct PendingHandlerEntry;
}

// One pending row of the operation log.
struct PendingEntry {
  std::string op_id;
  std::string op_type;
  std::vector<uint8_t> hlc;  // 16-byte clock value
  std::string payload;       // JSON text
  std::optional<std::string> target_rid;
  int64_t rowid = 0;
};

// The entry a statement's current row holds, in the columns op_id, op_type,
// payload, hlc, target_rid, rowid (in that order) of oplog.
PendingEntry pending_entry_at(const Statement& st);

// What a handler's prepare step made of one entry.
class PendingApplication {
 public:
  virtual ~PendingApplication() = default;
  // The entry's statements, on the writer, inside the transaction that marks
  // the entry applied. Throwing rolls the transaction back and leaves the
  // entry pending.
  virtual void write(Connection& conn) = 0;
  // The in-memory effects, after that transaction has committed, while
  // the writer is still held. Must not fail.
  virtual void publish() {}
};

// A handler's prepare step: null defers the entry; a VexlorDbError leaves it
// pending and is logged with the handler's failure message.
using PendingHandler = std::unique_ptr<PendingApplication> (*)(VexlorDB& db,
                                                               const PendingEntry& entry);

// The engine's positions in its operation log: the drain's (pending
// entries, with their in-memory claims, shared by the workers of one
// engine) and the follower's (entries other engines committed,
// log_follower.h). The drain's members are guarded by mu_; the follower
// guards its own.
class DrainState {
 public:
  DrainState() = default;
  DrainState(const DrainState&) = delete;
  DrainState& operator=(const DrainState&) = delete;

  // The pass behind VexlorDB::apply_pending_ops_once.
  size_t run_pass(VexlorDB& db, int64_t limit);
  // The application behind VexlorDB::apply_pending_ops_now: `entries` in
  // one batch as a pass applies it, on the caller's thread. The entries a
  // worker has not claimed are claimed for the batch; one a worker is
  // applying meanwhile goes through as well, and the mark in the
  // transaction lets only the first commit apply it.
  size_t apply_now(VexlorDB& db, const std::vector<PendingEntry>& entries);

  LogFollower& follower() { return follower_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads the next entries to work on and claims them; empty when there is
  // nothing new to look at.
  std::vector<PendingEntry> take(VexlorDB& db, int64_t limit);
  // Applies `batch`, then releases the claims on `claimed` (its entries
  // this thread claimed), also when the application throws; returns how
  // many were applied.
  size_t apply_and_release(VexlorDB& db, const std::vector<PendingEntry>& batch,
                           const std::vector<PendingEntry>& claimed);
  // Applies the claimed entries; returns how many were applied and sets
  // `retry_wanted` when one failed or was deferred.
  size_t apply_batch(VexlorDB& db, const std::vector<PendingEntry>& batch, bool& retry_wanted);
  static void log_failure(const subsystems::PendingHandlerEntry& handler,
                          const PendingEntry& entry, const VexlorDbError& error);
  static void publish_applied(const PendingEntry& entry, PendingApplication& application) noexcept;
  // Releases the claims of a finished batch and schedules a retry when
  // something failed or was deferred.
  void finish(const std::vector<PendingEntry>& batch, bool retry_wanted);

  RankedMutex mu_{LockRank::kDrain};
  // The last entry the current sweep has read; none: the start of the log.
  std::optional<PendingEntry> position_;
  // The last page read was full: there may be more behind the position.
  bool more_behind_ = false;
  // VexlorDB::pending_epoch_ when the last page was read.
  uint64_t epoch_seen_ = 0;
  // When the whole log is looked at again, and the delay of the next retry.
  Clock::time_point rescan_due_ = Clock::now();
  Clock::duration retry_delay_ = std::chrono::seconds(1);
  bool failed_since_rescan_ = false;
  // Entries a worker is applying right now.
  std::unordered_set<std::string> claimed_;

  LogFollower follower_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_DRAIN_H_
