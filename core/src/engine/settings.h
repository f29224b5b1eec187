// Parsing of numeric settings from the environment and from `meta`.

#ifndef VEXLORDB_ENGINE_SETTINGS_H_
#define VEXLORDB_ENGINE_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexlordb {

// An optional leading '+' and one or more ASCII digits, nothing else, no
// overflow beyond 64 bits. Anything else is none.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// The environment variable parsed by parse_unsigned, or `fallback` when it is
// unset or unparsable.
uint64_t env_unsigned(const char* name, uint64_t fallback);

inline constexpr const char* kEnvReadPool = "VEXLORDB_READ_POOL";
inline constexpr const char* kEnvDeltaMax = "VEXLORDB_DELTA_MAX";
inline constexpr const char* kEnvMaxDirtyAgeSecs = "VEXLORDB_MAX_DIRTY_AGE_SECS";
inline constexpr uint64_t kDefaultReadPool = 4;
inline constexpr uint64_t kDefaultDeltaMax = 256;
inline constexpr uint64_t kDefaultMaxDirtyAgeSecs = 60;

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SETTINGS_H_
