#include "replication/sealing.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/oplog_payload.h"

namespace vexlordb::replication {

namespace {

struct SealedMembers {
  std::string_view op_type;
  std::vector<const char*> members;
};

// What each local writer seals. Types whose payloads hold only ids, entity
// names (kept in the clear by the claims tables too), numbers and states
// are listed with no members.
const std::vector<SealedMembers>& sealed_members() {
  static const std::vector<SealedMembers> kSealed = {
      {"record", {"emotional_state", "idempotency_key", "metadata", "source", "text"}},
      {"record_with_rid", {"emotional_state", "idempotency_key", "metadata", "source", "text"}},
      {"correct", {"metadata_merge", "new_text", "reason"}},
      {"consolidate", {"summary_preview", "text"}},
      {"conflict_detect", {"detection_reason", "entity"}},
      {"conflict_resolve", {"new_text", "resolution_note"}},
      {"conflict_reclassify", {"diff_a", "diff_b", "learned_members"}},
      {"pattern_upsert", {"context", "description"}},
      {"trigger_fire", {"context", "reason"}},
      {"forget", {}},
      {"link", {}},
      {"unlink", {}},
      {"relate", {}},
      {"claim", {}},
      {"archive", {}},
      {"hydrate", {}},
      {"reinforce", {}},
      {"category_create", {}},
      {"member_add", {}},
      {"category_reset", {}},
      {"trigger_ack", {}},
      {"trigger_act", {}},
      {"trigger_deliver", {}},
      {"trigger_dismiss", {}},
  };
  return kSealed;
}

}  // namespace

void seal_received_payload(const EncryptionProvider* provider, std::string_view op_type,
                           nlohmann::json& payload) {
  if (provider == nullptr || !payload.is_object()) return;
  for (const SealedMembers& entry : sealed_members()) {
    if (entry.op_type != op_type) continue;
    if (!entry.members.empty()) seal_payload(provider, payload, entry.members);
    return;
  }
  // A type this database does not know: all of it.
  std::vector<std::string> names;
  for (const auto& member : payload.items()) names.push_back(member.key());
  if (names.empty()) return;
  std::vector<const char*> members;
  for (const std::string& name : names) members.push_back(name.c_str());
  seal_payload(provider, payload, members);
}

}  // namespace vexlordb::replication
