// Readers of the JSON payloads of operation-log entries.

#ifndef VEXLORDB_ENGINE_OPLOG_PAYLOAD_H_
#define VEXLORDB_ENGINE_OPLOG_PAYLOAD_H_

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexlordb {

// The payload as JSON; InvalidInput "<what>: payload parse failed: ..." for
// text that is not JSON.
nlohmann::json parse_payload(const std::string& text, std::string_view what);

// A member of an object payload of the named kind; none when the payload is
// not an object, the member is missing or has another kind.
std::optional<std::string> member_text(const nlohmann::json& obj, const char* key);
std::optional<double> member_number(const nlohmann::json& obj, const char* key);
std::optional<bool> member_bool(const nlohmann::json& obj, const char* key);

// member_text, or InvalidInput "<what>: missing <key>".
std::string required_text(const nlohmann::json& obj, const char* key, std::string_view what);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_OPLOG_PAYLOAD_H_
