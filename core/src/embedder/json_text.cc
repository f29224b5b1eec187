/*
 * Wraps nlohmann::json so that parse failures carry the caller's context and names can be quoted
 * in error texts.
 */
#include "embedder/json_text.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vexlordb {

nlohmann::json parse_json(std::string_view text, std::string_view context) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(str_cat(context, ": ", e.what()));
  }
}

std::string json_quoted(std::string_view text) {
  // The default handler would throw on invalid UTF-8 while an error text is being built.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

}  // namespace vexlordb
