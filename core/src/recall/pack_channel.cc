/*
 * Keeps one channel of two function pointers, which a registration overwrites whole and recall's
 * calls are forwarded through.
 */
#include "recall/pack_channel.h"

#include <algorithm>

namespace vexlordb::recall {

namespace {

// Written during static initialisation only, read afterwards.
PackChannel& registered() {
  // Built on the first call, so a registration from another file's static initialiser finds it
  // ready whatever order those initialisers run in.
  static PackChannel channel;
  return channel;
}

}  // namespace

RegisterPackChannel::RegisterPackChannel(PackChannel channel) { registered() = channel; }

bool any_pack_mounted(VexlorDB& db) {
  const PackChannel& channel = registered();
  return channel.any_mounted != nullptr && channel.any_mounted(db);
}

std::vector<RecallResult> collect_pack_candidates(VexlorDB& db, const PackRecallRequest& request) {
  const PackChannel& channel = registered();
  // Tested apart from any_mounted, since a channel may set either pointer alone.
  if (channel.collect == nullptr) return {};
  return channel.collect(db, request);
}

bool is_pack_hit(const RecallResult& result) {
  return std::any_of(result.why_retrieved.begin(), result.why_retrieved.end(),
                     [](const std::string& why) { return why.starts_with(kPackReasonPrefix); });
}

}  // namespace vexlordb::recall
