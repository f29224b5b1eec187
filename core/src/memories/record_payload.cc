#include "memories/record_payload.h"

#include "base/error.h"

namespace vexlordb::memories {

nlohmann::json record_payload(const AdmittedRecord& rec, const std::string& rid, double now,
                              const std::string& actor_id) {
  const RecordInput& in = *rec.input;
  const bool keyed = in.idempotency_key.has_value();
  nlohmann::json p = nlohmann::json::object();
  p["certainty"] = in.certainty;
  p["created_at"] = now;
  p["domain"] = in.domain;
  p["emotional_state"] = in.emotional_state ? nlohmann::json(*in.emotional_state) : nullptr;
  p["half_life"] = in.half_life;
  p["idempotency_key"] = keyed ? nlohmann::json(*in.idempotency_key) : nullptr;
  p["importance"] = rec.importance;
  p["metadata"] = in.metadata;
  p["namespace"] = rec.namespace_;
  p["origin_actor"] = keyed ? nlohmann::json(actor_id) : nullptr;
  p["rid"] = rid;
  p["source"] = in.source;
  p["text"] = rec.text;
  p["type"] = in.memory_type;
  p["updated_at"] = now;
  p["valence"] = in.valence;
  return p;
}

void seal_payload(const EncryptionProvider* provider, nlohmann::json& payload,
                  std::initializer_list<const char*> members) {
  if (provider == nullptr || !payload.is_object()) return;
  nlohmann::json content = nlohmann::json::object();
  for (const char* name : members) {
    auto it = payload.find(name);
    if (it == payload.end()) continue;
    content[name] = std::move(*it);
    payload.erase(it);
  }
  std::string text;
  try {
    text = content.dump();
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::Serialization(e.what());
  }
  payload[kSealedMember] = provider->encrypt_string(text);
}

void open_sealed_payload(const EncryptionProvider* provider, nlohmann::json& payload) {
  if (!payload.is_object()) return;
  auto it = payload.find(kSealedMember);
  if (it == payload.end()) return;
  if (provider == nullptr) {
    throw VexlorDbError::Encryption("payload holds sealed content but no key is open");
  }
  if (!it->is_string()) throw VexlorDbError::InvalidInput("sealed payload member is not text");
  const std::string opened = provider->decrypt_string(it->get_ref<const std::string&>());
  nlohmann::json content = nlohmann::json::parse(opened, nullptr, /*allow_exceptions=*/false);
  if (!content.is_object()) {
    throw VexlorDbError::InvalidInput("sealed payload member does not hold a JSON object");
  }
  payload.erase(it);
  for (auto& member : content.items()) payload[member.key()] = std::move(member.value());
}

}  // namespace vexlordb::memories
