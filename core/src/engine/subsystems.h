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

// Called after the caller's operation has completed, holding no lock; must
// not throw (a label is a hint for learning; the operation stands).
using CallerUsedHook = void (*)(VexlorDB& db, std::string_view rid) noexcept;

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

// The registered steps, in order.
std::vector<SeedStep> seed_steps();
std::vector<AttachStep> attach_steps();
// The handler of `op_type`, or null when no subsystem handles it.
const PendingHandlerEntry* pending_handler(std::string_view op_type);

// A caller acted on the memory `rid`: runs the registered hook, if any.
// Takes no lock itself; the caller must hold none. Never fails.
void note_caller_used(VexlorDB& db, std::string_view rid) noexcept;

}  // namespace vexlordb::subsystems

#endif  // VEXLORDB_ENGINE_SUBSYSTEMS_H_
