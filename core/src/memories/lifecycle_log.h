// Log fields for values that must not reach a log sink in the clear
// (memory texts, metadata, metadata-derived filters): their length and a
// short digest, enough to correlate events without disclosing content.

#ifndef VEXLORDB_MEMORIES_LIFECYCLE_LOG_H_
#define VEXLORDB_MEMORIES_LIFECYCLE_LOG_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/blake3.h"
#include "base/strings.h"

namespace vexlordb::memories {

// "len=<bytes> b3=<first 12 hex digits of the BLAKE3 digest>".
inline std::string redacted(std::string_view value) {
  return str_cat("len=", value.size(), " b3=", blake3_hex(value).substr(0, 12));
}

// redacted() of a present value, "none" for an absent one.
inline std::string redacted(const std::optional<std::string>& value) {
  return value ? redacted(std::string_view(*value)) : std::string("none");
}

}  // namespace vexlordb::memories

#endif  // VEXLORDB_MEMORIES_LIFECYCLE_LOG_H_
