#include "engine/oplog_payload.h"

#include "base/error.h"
#include "base/strings.h"

namespace vexlordb {

nlohmann::json parse_payload(const std::string& text, std::string_view what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::InvalidInput(str_cat(what, ": payload parse failed: ", e.what()));
  }
}

namespace {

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
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<bool> member_bool(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = member(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::string required_text(const nlohmann::json& obj, const char* key, std::string_view what) {
  auto value = member_text(obj, key);
  if (!value) throw VexlorDbError::InvalidInput(str_cat(what, ": missing ", key));
  return *value;
}

}  // namespace vexlordb
