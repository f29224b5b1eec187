// What the subsystems above the hub contribute to it.
//
// The hub (this folder) never includes a subsystem's headers. A subsystem
// (write path, claims, conflicts, packs, ...) registers the steps the hub
// runs on its behalf with a static registration object in one of its .cc
// files:
//   - SeedStep: writes the subsystem's seed rows on every open, after the
//     schema script and before the schema version is recorded, in one unit
//     with them; must be idempotent;
//   - AttachStep: runs once the engine is constructed, before the open
//     returns (mounting installed packs, creating the subsystem's state);
//   - PendingHandlerEntry: applies pending operation-log entries of one type
//     for the drain (drain.h);
//   - CallerUsedHook: what follows when a caller acted on a memory (fetched
//     it with get, corrected it, linked it): recall registers the ranking
//     label that ties the act to the recall that showed the memory. Writers
//     below recall report the act through note_caller_used().
//   - DeferredWriter: commits writes the subsystem queued in memory (recall
//     bookkeeping). The hub runs it on the writer before it hands the
//     writer out (writer(), begin_write()), before close(), and from the
//     background workers; see VexlorDB::flush_deferred().
//   - FollowStep: brings the engine's in-memory state up to date with an
//     op-log entry of one type that another engine committed to the same
//     file (log_follower.h);
//   - FollowedTable: a table that only grows by insertion whose rows other
//     engines insert without an op-log entry; its step follows them.
//   - FollowedValue: a stored value that engines change in place, with no
//     op-log entry and no new row (the live learned weights); its step runs
//     when the value reads differently from the last time.
//   - UpkeepStep: housekeeping the background workers run once it is due
//     (the removal of superseded log entries and expired impressions);
//     never on a caller's path.
//   - StatsStep: adds the subsystem's in-memory counters to the statistics
//     snapshot (VexlorDB::stats(): recall's bookkeeping left out).
// Steps run in ascending `order`. Registrations happen during static
// initialisation; the subsystem libraries are linked whole so that none is
// dropped (core/CMakeLists.txt).

#ifndef VEXLORDB_ENGINE_SUBSYSTEMS_H_
#define VEXLORDB_ENGINE_SUBSYSTEMS_H_

#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "engine/drain.h"
#include "engine/log_follower.h"

namespace vexlordb {
struct Stats;  // engine/engine.h
}  // namespace vexlordb

namespace vexlordb::subsystems {

struct SeedStep {
  int order;
  std::string_view name;
  void (*write)(Connection& conn);
};

struct AttachStep {
  int order;
  std::string_view name;
  void (*attach)(VexlorDB& db);
};

struct PendingHandlerEntry {
  std::string_view op_type;
  PendingHandler prepare;
  // Logged (with the entry's op id and the error) when the entry fails.
  std::string_view failure_message;
};

// Called after the caller's operation has completed, holding no lock; must
// not throw (a label is a hint for learning; the operation stands).
using CallerUsedHook = void (*)(VexlorDB& db, std::string_view rid) noexcept;

struct DeferredWriter {
  std::string_view name;
  // True when something is queued; cheap and lock-free.
  bool (*pending)(VexlorDB& db);
  // True when the background workers should commit what is queued now (a
  // full batch, or entries that have waited long enough); null: whenever
  // something is pending. Whoever takes the writer commits what is pending
  // whether due or not.
  bool (*due)(VexlorDB& db) = nullptr;
  // Commits what is queued on `writer`, which the caller holds outside any
  // transaction, in a WriteTransaction that reports its rows to `follower`
  // (null when there is none). Never throws: a failure is logged and what
  // failed is dropped.
  void (*flush)(VexlorDB& db, Connection& writer, LogFollower* follower);
};

// Reads what it needs on `conn` (a reader the follower holds) and updates
// in-memory state directly (graph index, active sessions; locks ranked
// after the connection) or names memories for the hub to refresh in
// `batch`. Runs again for an entry it has seen (an entry committed while
// the engine opened, a drain that raced): must be idempotent.
struct FollowStep {
  std::string_view op_type;
  void (*follow)(VexlorDB& db, Connection& conn, const FollowedEntry& entry, FollowBatch& batch);
};

// `follow` handles the rows whose rowid is after `after` up to `last`,
// read on `conn`; idempotent like a FollowStep.
struct FollowedTable {
  std::string_view table;
  void (*follow)(VexlorDB& db, Connection& conn, int64_t after, int64_t last);
};

// `expression` is a scalar subquery, read with the followed tables' ends
// before every catch-up (log_follower.h) and compared exactly with the last
// value read; `changed` runs when they differ, with no engine lock held. It
// may also run when another engine's catch-up read an older value in the
// meantime, so it must only mark in-memory state to be read again. Never
// throws.
struct FollowedValue {
  std::string_view name;
  std::string_view expression;
  void (*changed)(VexlorDB& db) noexcept;
};

// `due` is cheap and lock-free; `run` takes the connections it needs (no
// engine lock is held when it is called), may find another worker already
// at it, and never throws.
struct UpkeepStep {
  std::string_view name;
  bool (*due)(VexlorDB& db);
  void (*run)(VexlorDB& db) noexcept;
};

// Runs at the end of VexlorDB::stats(), holding no engine lock; reads
// atomics only and never throws.
struct StatsStep {
  std::string_view name;
  void (*fill)(VexlorDB& db, Stats& stats) noexcept;
};

struct RegisterSeedStep {
  explicit RegisterSeedStep(SeedStep step);
};
struct RegisterAttachStep {
  explicit RegisterAttachStep(AttachStep step);
};
struct RegisterPendingHandler {
  explicit RegisterPendingHandler(PendingHandlerEntry handler);
};
struct RegisterCallerUsedHook {
  explicit RegisterCallerUsedHook(CallerUsedHook hook);
};
struct RegisterDeferredWriter {
  explicit RegisterDeferredWriter(DeferredWriter writer);
};
struct RegisterFollowStep {
  explicit RegisterFollowStep(FollowStep step);
};
struct RegisterFollowedTable {
  explicit RegisterFollowedTable(FollowedTable table);
};
struct RegisterFollowedValue {
  explicit RegisterFollowedValue(FollowedValue value);
};
struct RegisterUpkeepStep {
  explicit RegisterUpkeepStep(UpkeepStep step);
};
struct RegisterStatsStep {
  explicit RegisterStatsStep(StatsStep step);
};

// The registered steps, in order.
std::vector<SeedStep> seed_steps();
std::vector<AttachStep> attach_steps();
const std::vector<DeferredWriter>& deferred_writers();
// The handler of `op_type`, or null when no subsystem handles it.
const PendingHandlerEntry* pending_handler(std::string_view op_type);
// The follow steps of `op_type` (several subsystems may follow one type).
std::vector<FollowStep> follow_steps(std::string_view op_type);
std::vector<FollowedTable> followed_tables();
std::vector<FollowedValue> followed_values();
const std::vector<UpkeepStep>& upkeep_steps();
const std::vector<StatsStep>& stats_steps();

// A caller acted on the memory `rid`: runs the registered hook, if any.
// Takes no lock itself; the caller must hold none. Never fails.
void note_caller_used(VexlorDB& db, std::string_view rid) noexcept;

}  // namespace vexlordb::subsystems

#endif  // VEXLORDB_ENGINE_SUBSYSTEMS_H_
