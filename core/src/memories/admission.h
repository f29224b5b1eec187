// Record admission: what every write of a new memory checks and normalises
// before anything is written.
//
// A RecordInput is one memory as a caller describes it. Admission refuses
// a wrong vector length, a non-finite vector element or scalar, a provenance
// declaration the gate refuses and a malformed idempotency key, each with
// the error of its kind naming the refusing operation; it then sanitises the
// text (cutting a leaked tool-call artifact), defaults a blank namespace to
// "default" and computes the digest of a keyed write's payload. Nothing is
// written by admission.

#ifndef VEXLORDB_MEMORIES_ADMISSION_H_
#define VEXLORDB_MEMORIES_ADMISSION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/payload_digest.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// One memory to record, as the caller gives it.
struct RecordInput {
  std::string text;
  std::string memory_type = "episodic";
  double importance = 0.5;  // as requested; calibrated per namespace before storing
  double valence = 0.0;
  double half_life = 604800.0;  // seconds
  nlohmann::json metadata = nlohmann::json::object();
  // The caller's vector; empty when the engine is to embed the text.
  std::vector<float> embedding;
  std::string namespace_ = "default";  // blank means "default"
  double certainty = 0.8;
  std::string domain = "general";
  std::string source = "user";
  std::optional<std::string> emotional_state;
  std::optional<std::string> idempotency_key;  // used exactly as given
};

inline constexpr size_t kMaxIdempotencyKeyBytes = 512;

// InvalidEmbedding for `op` when `vector` is not `dim` long or holds a NaN
// or an infinity (the first one is named). `prefix` goes before the detail
// (the batch's "inputs[i]: ").
void check_vector(std::string_view op, size_t dim, std::span<const float> vector,
                  std::string_view prefix = {});

// InvalidScalar for `op` at the first non-finite of importance, valence,
// certainty and half_life, in that order.
void check_scalars(std::string_view op, const RecordInput& in);

// The detail of a refused idempotency key ("key is N bytes; max 512", "key
// is empty or whitespace-only"), or none for an acceptable key.
std::optional<std::string> idempotency_key_problem(std::string_view key);

// The provenance gate under the engine's mode, without counting: true when
// the write is flagged. Throws ProvenanceInconsistent in enforce mode.
bool gate_record(VexlorDB& db, const RecordInput& in);

// The digest of a keyed write's payload: the sanitised text, the defaulted
// namespace, the other fields as given, and the caller's vector unless the
// engine embeds the text (`api` RecordText).
PayloadDigest record_digest(const RecordInput& in, std::string_view text,
                            std::string_view namespace_, PayloadApi api);

// Short digest of a value for log fields: 16 hex digits of its BLAKE3.
std::string log_digest(std::string_view value);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_ADMISSION_H_
