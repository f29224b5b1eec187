/*
 * Reads unsigned settings strictly: text that is not wholly a 64-bit number gives none, which the
 * environment lookup replaces with its fallback.
 */
#include "engine/settings.h"

#include <cstdlib>
#include <limits>

namespace vexlordb {

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap: after 1844674407370955161,
    // digit 5 passes and 6 fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t env_unsigned(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  return parse_unsigned(raw).value_or(fallback);
}

}  // namespace vexlordb
