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
// Sealing. On an encrypted database no entry may hold a memory's text or
// metadata in the clear. A payload is sealed by moving its content members
// into one member "sealed": the standard base64 of the data key's AES-GCM
// byte form of the compact JSON object of those members. Opening reverses
// it exactly, so every reader (the drain, an exporter handing entries to a
// peer) sees the payload as it was built; a payload without "sealed" is
// read as it stands.

#ifndef VEXLORDB_MEMORIES_RECORD_PAYLOAD_H_
#define VEXLORDB_MEMORIES_RECORD_PAYLOAD_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "memories/admission.h"

namespace vexlordb::memories {

// The member that holds a payload's sealed content.
inline constexpr const char* kSealedMember = "sealed";

// The "record" payload of an admitted memory.
nlohmann::json record_payload(const AdmittedRecord& rec, const std::string& rid, double now,
                              const std::string& actor_id);

// Moves `members` (those present) into the sealed member when `provider` is
// set; does nothing without one. Throws Encryption.
void seal_payload(const EncryptionProvider* provider, nlohmann::json& payload,
                  std::initializer_list<const char*> members);

// The content members of a memory in its payloads.
inline void seal_memory_content(const EncryptionProvider* provider, nlohmann::json& payload) {
  seal_payload(provider, payload, {"metadata", "text"});
}

// Opens a sealed payload in place: its sealed members are put back and the
// sealed member removed. A payload that carries none is left as it is.
// Throws Encryption when a sealed member is present and `provider` is null or
// cannot open it, and InvalidInput when it does not hold a JSON object.
void open_sealed_payload(const EncryptionProvider* provider, nlohmann::json& payload);

}  // namespace vexlordb::memories

#endif  // VEXLORDB_MEMORIES_RECORD_PAYLOAD_H_
