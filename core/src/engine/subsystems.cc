/*
 * Holds the process-wide lists of steps that subsystems contribute and hands them to the engine.
 * Constructing a Register object appends its argument to the matching list, and the accessors read
 * the lists back: seed and attach steps sorted by `order`, the others in registration order.
 * Nothing here takes a lock, so registration must be finished before other threads read.
 */
#include "engine/subsystems.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexlordb::subsystems {

namespace {

// Steps are stored by value, but their string_view members still point at the registrant's
// characters, which must therefore live as long as the process uses them.
struct Registry {
  std::vector<SeedStep> seeds;
  std::vector<AttachStep> attaches;
  std::vector<PendingHandlerEntry> handlers;
  CallerUsedHook caller_used = nullptr;
  std::vector<DeferredWriter> deferred;
  std::vector<FollowStep> follow_steps;
  std::vector<FollowedTable> followed_tables;
  std::vector<FollowedValue> followed_values;
  std::vector<UpkeepStep> upkeep;
  std::vector<StatsStep> stats;
};

// Built on first use, so registrations from any translation unit's static
// initialisation find it; never destroyed.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Takes the list by value, so the registry keeps its own sequence. The sort is stable: orders 20,
// 10, 10 come out as 10, 10, 20 with the two tens still in registration order.
template <class Step>
std::vector<Step> in_order(std::vector<Step> steps) {
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.order < b.order; });
  return steps;
}

}  // namespace

RegisterSeedStep::RegisterSeedStep(SeedStep step) { registry().seeds.push_back(step); }

RegisterAttachStep::RegisterAttachStep(AttachStep step) { registry().attaches.push_back(step); }

RegisterPendingHandler::RegisterPendingHandler(PendingHandlerEntry handler) {
  // Checked before the entry is added, because pending_handler() returns the first match and a
  // second handler would never be reached.
  if (pending_handler(handler.op_type) != nullptr) {
    // Two subsystems claiming one operation type is a build fault.
    std::fprintf(stderr, "vexlordb: two handlers registered for operation type %s\n",
                 std::string(handler.op_type).c_str());
    std::abort();
  }
  registry().handlers.push_back(handler);
}

// There is one slot, not a list, so a second hook aborts instead of silently replacing the first.
RegisterCallerUsedHook::RegisterCallerUsedHook(CallerUsedHook hook) {
  if (registry().caller_used != nullptr) {
    std::fprintf(stderr, "vexlordb: two caller-used hooks registered\n");
    std::abort();
  }
  registry().caller_used = hook;
}

RegisterDeferredWriter::RegisterDeferredWriter(DeferredWriter writer) {
  registry().deferred.push_back(writer);
}

const std::vector<DeferredWriter>& deferred_writers() { return registry().deferred; }

RegisterFollowStep::RegisterFollowStep(FollowStep step) {
  registry().follow_steps.push_back(step);
}

RegisterFollowedTable::RegisterFollowedTable(FollowedTable table) {
  registry().followed_tables.push_back(table);
}

RegisterFollowedValue::RegisterFollowedValue(FollowedValue value) {
  registry().followed_values.push_back(value);
}

RegisterUpkeepStep::RegisterUpkeepStep(UpkeepStep step) { registry().upkeep.push_back(step); }

const std::vector<UpkeepStep>& upkeep_steps() { return registry().upkeep; }

RegisterStatsStep::RegisterStatsStep(StatsStep step) { registry().stats.push_back(step); }

const std::vector<StatsStep>& stats_steps() { return registry().stats; }

std::vector<SeedStep> seed_steps() { return in_order(registry().seeds); }

std::vector<AttachStep> attach_steps() { return in_order(registry().attaches); }

// Returns copies of the matching steps; an operation type nobody follows gives an empty vector.
std::vector<FollowStep> follow_steps(std::string_view op_type) {
  std::vector<FollowStep> out;
  for (const FollowStep& step : registry().follow_steps) {
    if (step.op_type == op_type) out.push_back(step);
  }
  return out;
}

std::vector<FollowedTable> followed_tables() { return registry().followed_tables; }

std::vector<FollowedValue> followed_values() { return registry().followed_values; }

// The pointer refers into the registry's vector, so a later registration could invalidate it by
// reallocating.
const PendingHandlerEntry* pending_handler(std::string_view op_type) {
  for (const PendingHandlerEntry& h : registry().handlers) {
    if (h.op_type == op_type) return &h;
  }
  return nullptr;
}

// Does nothing when no hook is registered.
void note_caller_used(VexlorDB& db, std::string_view rid) noexcept {
  if (CallerUsedHook hook = registry().caller_used) hook(db, rid);
}

}  // namespace vexlordb::subsystems
