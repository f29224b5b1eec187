// The content digest of a keyed write: BLAKE3 over a canonical byte encoding
// of the write's fields. Equal digests mean the same logical payload on every
// run and platform; any changed field changes the digest. Object keys in the
// metadata are sorted, so key order in the caller's JSON does not matter.

#ifndef VEXLORDB_BASE_PAYLOAD_DIGEST_H_
#define VEXLORDB_BASE_PAYLOAD_DIGEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/blake3.h"

namespace vexlordb {

// Which write operation produced the payload.
enum class PayloadApi : uint8_t {
  Record = 0,      // record() and each item of record_batch()
  RecordText = 1,  // record_text(), whose vector the engine computes
};

struct PayloadDigestInput {
  std::string namespace_;  // "default" when the caller's was blank
  std::string text;        // after artifact sanitising
  std::string memory_type;
  std::string domain;
  std::string source;
  nlohmann::json metadata;
  double importance = 0;
  double valence = 0;
  double half_life = 0;
  double certainty = 0;
  std::optional<std::string> emotional_state;
  std::optional<std::vector<float>> embedding;
  PayloadApi api = PayloadApi::Record;
};

using PayloadDigest = std::array<uint8_t, 32>;

PayloadDigest payload_digest(const PayloadDigestInput& input);

// Feeds the canonical encoding of a JSON value (tag byte, then the value).
void feed_json(Blake3Hasher& hasher, const nlohmann::json& value);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_PAYLOAD_DIGEST_H_
