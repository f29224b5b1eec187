// Parsing of the model files' JSON texts.

#ifndef VEXLORDB_EMBEDDER_JSON_TEXT_H_
#define VEXLORDB_EMBEDDER_JSON_TEXT_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vexlordb {

// The JSON value of `text`. Throws std::runtime_error
// "<context>: <the parser's message>" when `text` is not JSON.
nlohmann::json parse_json(std::string_view text, std::string_view context);

// `text` in double quotes with backslash escapes, as error texts show names;
// bytes that are not UTF-8 become U+FFFD.
std::string json_quoted(std::string_view text);

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_JSON_TEXT_H_
