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
//   - DeferredWriter: commits writes the subsystem queued in memory (recall
//     bookkeeping). The hub runs it on the writer before it hands the
//     writer out (writer(), begin_write()), before close(), and from the
//     background workers; see VexlorDB::flush_deferred().
// Steps run in ascending `order`. Registrations happen during static
// initialisation; the subsystem libraries are linked whole so that none is
// dropped (core/CMakeLists.txt).

#ifndef VEXLORDB_ENGINE_SUBSYSTEMS_H_
#define VEXLORDB_ENGINE_SUBSYSTEMS_H_

#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "engine/drain.h"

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

struct DeferredWriter {
  std::string_view name;
  // True when something is queued; cheap and lock-free.
  bool (*pending)(VexlorDB& db);
  // Commits what is queued on `writer`, which the caller holds outside any
  // transaction. Never throws: a failure is logged and what failed is
  // dropped.
  void (*flush)(VexlorDB& db, Connection& writer);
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
struct RegisterDeferredWriter {
  explicit RegisterDeferredWriter(DeferredWriter writer);
};

// The registered steps, in order.
std::vector<SeedStep> seed_steps();
std::vector<AttachStep> attach_steps();
const std::vector<DeferredWriter>& deferred_writers();
// The handler of `op_type`, or null when no subsystem handles it.
const PendingHandlerEntry* pending_handler(std::string_view op_type);

}  // namespace vexlordb::subsystems

#endif  // VEXLORDB_ENGINE_SUBSYSTEMS_H_
