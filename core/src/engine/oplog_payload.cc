/*
 * Converts log payloads between JSON values and text, reads typed members, and moves content into
 * and out of one encrypted member. Both sealing functions gather content into an object and hand
 * it to seal_content, which encrypts its compact text; open_sealed_payload decrypts, parses and
 * merges it back. Some functions report bad input by throwing VexlorDbError, while the optional
 * and list readers turn it into an empty result. No state is kept between calls, and a null
 * provider means sealing is skipped.
 */
#include "engine/oplog_payload.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"

namespace vexlordb {

std::string payload_text(const nlohmann::json& value) {
  try {
    // dump() throws when a string holds invalid UTF-8, so a value built in memory can still fail
    // here.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::Serialization(e.what());
  }
}

nlohmann::json parse_payload(const std::string& text, std::string_view what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::InvalidInput(str_cat(what, ": payload parse failed: ", e.what()));
  }
}

namespace {

// The returned pointer refers into obj and is usable only while obj lives and that member is not
// removed.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> member_text(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<double> member_number(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = member(obj, key);
  // Integers count as numbers, so 3 reads as 3.0, but the string "3" gives none. Integers beyond
  // 2^53 may lose precision as a double.
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<bool> member_bool(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = member(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::vector<std::string> string_list_or_empty(std::string_view text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A failed parse yields a discarded value, which is not an array, so this one check covers both
  // cases.
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const nlohmann::json& item : parsed) {
    // One wrong item drops the whole list: ["a", 1, "b"] gives an empty result, not "a" and "b".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string required_text(const nlohmann::json& obj, const char* key, std::string_view what) {
  auto value = member_text(obj, key);
  // The same error covers a member of the wrong kind: {"k": 5} is reported as missing k.
  if (!value) throw VexlorDbError::InvalidInput(str_cat(what, ": missing ", key));
  return *value;
}

namespace {

// Puts `content` (an object) into the sealed member of `payload`.
void seal_content(const EncryptionProvider& provider, nlohmann::json& payload,
                  const nlohmann::json& content) {
  std::string text;
  try {
    text = content.dump();
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::Serialization(e.what());
  }
  payload[kSealedMember] = provider.encrypt_string(text);
}

}  // namespace

void seal_payload(const EncryptionProvider* provider, nlohmann::json& payload,
                  std::span<const char* const> members) {
  if (provider == nullptr || !payload.is_object()) return;
  nlohmann::json content = nlohmann::json::object();
  // With members {"text"}, {"rid": "r1", "text": "hi"} keeps rid in the clear and gains a sealed
  // member holding {"text":"hi"}. If none of the names is present, an empty object is still
  // sealed.
  for (const char* name : members) {
    auto it = payload.find(name);
    if (it == payload.end()) continue;
    // The value is moved out before the erase, which invalidates the iterator.
    content[name] = std::move(*it);
    payload.erase(it);
  }
  seal_content(*provider, payload, content);
}

void seal_whole_payload(const EncryptionProvider* provider, nlohmann::json& payload) {
  if (provider == nullptr || !payload.is_object()) return;
  nlohmann::json content = std::move(payload);
  // Starting again from an empty object leaves the sealed member as the only one in the payload.
  payload = nlohmann::json::object();
  seal_content(*provider, payload, content);
}

void open_sealed_payload(const EncryptionProvider* provider, nlohmann::json& payload) {
  if (!payload.is_object()) return;
  auto it = payload.find(kSealedMember);
  // Checked before the provider, so an unsealed payload can be read without a key.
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
  // Every check that can reject the content has passed by now, so a rejected payload is still
  // unchanged. Erasing before the merge also lets content that has its own member named "sealed"
  // get it back.
  payload.erase(it);
  for (auto& member : content.items()) payload[member.key()] = std::move(member.value());
}

std::optional<nlohmann::json> opened_payload_of(const EncryptionProvider* provider,
                                                std::string_view text) {
  nlohmann::json p = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Only unparsable text is refused here; valid JSON that is not an object, such as [1], is
  // returned as it stands.
  if (p.is_discarded()) return std::nullopt;
  try {
    open_sealed_payload(provider, p);
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
  return p;
}

}  // namespace vexlordb
