// The operation-log payloads of a recorded memory, and the sealing of their
// content at rest.
//
// The "record" payload carries every field of the memory except its vector:
// "certainty", "created_at", "domain", "emotional_state", "half_life",
// "idempotency_key", "importance", "metadata", "namespace", "origin_actor",
// "rid", "source", "text", "type", "updated_at", "valence" (keys in
// ascending byte order; the single, queued and batch writes log the same
// object).
//
// On an encrypted database the text and metadata are sealed
// (engine/oplog_payload.h).

#ifndef VEXLORDB_MEMORIES_RECORD_PAYLOAD_H_
#define VEXLORDB_MEMORIES_RECORD_PAYLOAD_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "engine/oplog_payload.h"
#include "memories/admission.h"

namespace vexlordb::memories {

// The "record" payload of an admitted memory.
nlohmann::json record_payload(const AdmittedRecord& rec, const std::string& rid, double now,
                              const std::string& actor_id);

// The content members of a memory in its payloads.
inline void seal_memory_content(const EncryptionProvider* provider, nlohmann::json& payload) {
  seal_payload(provider, payload, {"metadata", "text"});
}

}  // namespace vexlordb::memories

#endif  // VEXLORDB_MEMORIES_RECORD_PAYLOAD_H_
