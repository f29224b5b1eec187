// The JSON payloads of operation-log entries (and other stored JSON texts):
// readers, and the sealing of their content at rest.
//
// Sealing. On an encrypted database no entry may hold a memory's content in
// the clear. A payload is sealed by moving its content members into one
// member "sealed": the standard base64 of the data key's AES-GCM byte form
// of the compact JSON object of those members. Opening reverses it exactly,
// so every reader (the drain, an exporter handing entries to a peer) sees
// the payload as it was built; a payload without "sealed" is read as it
// stands.

#ifndef VEXLORDB_ENGINE_OPLOG_PAYLOAD_H_
#define VEXLORDB_ENGINE_OPLOG_PAYLOAD_H_

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/encryption.h"

namespace vexlordb {

// The payload as JSON; InvalidInput "<what>: payload parse failed: ..." for
// text that is not JSON.
nlohmann::json parse_payload(const std::string& text, std::string_view what);

// Compact JSON text of a value (object members in ascending key order, as
// the JSON type keeps them). Throws Serialization.
std::string payload_text(const nlohmann::json& value);

// A member of an object payload of the named kind; none when the payload is
// not an object, the member is missing or has another kind.
std::optional<std::string> member_text(const nlohmann::json& obj, const char* key);
std::optional<double> member_number(const nlohmann::json& obj, const char* key);
std::optional<bool> member_bool(const nlohmann::json& obj, const char* key);

// The strings of a stored JSON array of strings; text that is not JSON, not
// an array, or holds an item that is not a string reads as empty.
std::vector<std::string> string_list_or_empty(std::string_view text);

// member_text, or InvalidInput "<what>: missing <key>".
std::string required_text(const nlohmann::json& obj, const char* key, std::string_view what);

// The member that holds a payload's sealed content.
inline constexpr const char* kSealedMember = "sealed";

// Moves `members` (those present) into the sealed member when `provider` is
// set; does nothing without one. Throws Encryption and Serialization.
void seal_payload(const EncryptionProvider* provider, nlohmann::json& payload,
                  std::span<const char* const> members);
inline void seal_payload(const EncryptionProvider* provider, nlohmann::json& payload,
                         std::initializer_list<const char*> members) {
  seal_payload(provider, payload, std::span<const char* const>(members.begin(), members.size()));
}

// Moves every member of an object payload into the sealed member when
// `provider` is set (a payload that is all the caller's own content).
void seal_whole_payload(const EncryptionProvider* provider, nlohmann::json& payload);

// Opens a sealed payload in place: its sealed members are put back and the
// sealed member removed. A payload that carries none is left as it is.
// Throws Encryption when a sealed member is present and `provider` is null or
// cannot open it, and InvalidInput when it does not hold a JSON object.
void open_sealed_payload(const EncryptionProvider* provider, nlohmann::json& payload);

// A logged entry's payload text parsed and opened; none when it is not JSON
// or does not open with `provider` (such an entry decides nothing).
std::optional<nlohmann::json> opened_payload_of(const EncryptionProvider* provider,
                                                std::string_view text);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_OPLOG_PAYLOAD_H_
