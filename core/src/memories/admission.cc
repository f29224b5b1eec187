/*
 * Checks a memory before it is written and computes the digests that go with it. The functions
 * keep no state and do not call one another, so the caller chooses which to run and in what order.
 * Bad vectors and scalars throw, while a bad idempotency key comes back as a message for the
 * caller to report.
 */
#include "memories/admission.h"

#include <cmath>

#include "base/blake3.h"
#include "base/compression.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "memories/provenance.h"

namespace vexlordb::memories {

// An empty vector fails the length test for any nonzero `dim`, so a record whose text the engine
// embeds must not be passed through here with its empty embedding.
void check_vector(std::string_view op, size_t dim, std::span<const float> vector,
                  std::string_view prefix) {
  if (vector.size() != dim) {
    throw VexlorDbError::InvalidEmbedding(
        op, str_cat(prefix, "dimension mismatch: expected ", dim, ", got ", vector.size()));
  }
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      throw VexlorDbError::InvalidEmbedding(
          op, str_cat(prefix, "non-finite element ", format_f64(vector[i]), " at index ", i));
    }
  }
}

// Only finiteness is tested, not range: an importance of 7 passes.
void check_scalars(std::string_view op, const RecordInput& in) {
  const std::pair<const char*, double> scalars[] = {{"importance", in.importance},
                                                    {"valence", in.valence},
                                                    {"certainty", in.certainty},
                                                    {"half_life", in.half_life}};
  for (const auto& [name, value] : scalars) {
    if (!std::isfinite(value)) throw VexlorDbError::InvalidScalar(op, name, value);
  }
}

std::optional<std::string> idempotency_key_problem(std::string_view key) {
  // The limit counts bytes, not characters: 512 pass, 513 do not.
  if (key.size() > kMaxIdempotencyKeyBytes) {
    return str_cat("key is ", key.size(), " bytes; max ", kMaxIdempotencyKeyBytes);
  }
  // The trimmed copy serves this test only; the key itself stays unchanged.
  if (trim_unicode_space(key).empty()) return std::string("key is empty or whitespace-only");
  return std::nullopt;
}

bool gate_record(VexlorDB& db, const RecordInput& in) {
  // The engine's own gate counts flagged writes at once; a write counts only
  // once it has committed, so the mode's rule is applied here and the
  // writer counts.
  return vexlordb::gate_provenance(db.provenance_gate_mode(), in.source, in.metadata) ==
         GateVerdict::Flagged;
}

// Text and namespace come from the arguments, not from `in`, so the caller must pass the
// normalised forms. The idempotency key is not part of the digest.
PayloadDigest record_digest(const RecordInput& in, std::string_view text,
                            std::string_view namespace_, PayloadApi api) {
  PayloadDigestInput d;
  d.namespace_ = std::string(namespace_);
  d.text = std::string(text);
  d.memory_type = in.memory_type;
  d.domain = in.domain;
  d.source = in.source;
  d.metadata = in.metadata;
  d.importance = in.importance;
  d.valence = in.valence;
  d.half_life = in.half_life;
  d.certainty = in.certainty;
  d.emotional_state = in.emotional_state;
  if (api == PayloadApi::Record) d.embedding = in.embedding;
  d.api = api;
  return payload_digest(d);
}

std::string log_digest(std::string_view value) {
  Blake3Hasher h;
  h.update(value);
  const auto bytes = h.finalize();
  // Eight bytes give 16 hex digits, enough to match log entries without printing the value.
  return hex_lower(std::span<const uint8_t>(bytes.data(), 8));
}

}  // namespace vexlordb::memories
