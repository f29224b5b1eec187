/*
 * Decides whether a vector from another database can be used here, decodes stored vector blobs and
 * rejects non-finite values.
 */
#include "replication/vectors.h"

#include <cmath>

#include "base/compression.h"
#include "base/error.h"
#include "base/strings.h"

namespace vexlordb::replication {

std::optional<std::string> vector_space_identity(const SearchState& state) {
  if (const auto* id = state.provenance.as_identified()) return id->digest;
  return std::nullopt;
}

bool usable_in(const SearchState& state, const std::optional<std::string>& shipped,
               size_t vector_dim) {
  // Two absent identities compare equal, so the dimension alone then decides; a digest present on
  // one side only gives false.
  return vector_dim == state.provenance.dim() && shipped == vector_space_identity(state);
}

std::vector<float> open_stored_vector(const EncryptionProvider* provider,
                                      std::span<const uint8_t> stored) {
  // Decryption comes first because the zstd frame check must see the plaintext bytes, not the
  // ciphertext.
  std::vector<uint8_t> plain = decrypt_embedding(provider, stored);
  return is_zstd_frame(plain) ? decompress_embedding(plain) : deserialize_f32(plain);
}

void require_finite(std::string_view op, std::span<const float> vector) {
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      throw VexlorDbError::InvalidEmbedding(
          op, str_cat("non-finite element ", format_f64(vector[i]), " at index ", i));
    }
  }
}

}  // namespace vexlordb::replication
