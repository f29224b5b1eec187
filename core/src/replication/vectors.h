// Vectors that travel with replicated entries.
//
// A vector is only worth sending together with the identity of the space it
// lives in: the sender's recorded embedder digest. A receiver uses a shipped
// vector when that identity is its own (or when neither side records one)
// and the dimension is its own; otherwise it embeds the text itself, or
// leaves the memory waiting for a vector until an embedder is attached.

#ifndef VEXLORDB_REPLICATION_VECTORS_H_
#define VEXLORDB_REPLICATION_VECTORS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encryption.h"
#include "vector/search_state.h"

namespace vexlordb::replication {

// The identity of the state's vector space: its recorded embedder digest.
std::optional<std::string> vector_space_identity(const SearchState& state);

// True when a vector of `vector_dim` values sent from the space `shipped`
// belongs to the state's space.
bool usable_in(const SearchState& state, const std::optional<std::string>& shipped,
               size_t vector_dim);

// A stored vector blob opened: decrypted with `provider` when given, then
// decompressed when it is a zstd frame. Throws Encryption.
std::vector<float> open_stored_vector(const EncryptionProvider* provider,
                                      std::span<const uint8_t> stored);

// Throws the write path's InvalidEmbedding for `op` when an element is NaN
// or infinite.
void require_finite(std::string_view op, std::span<const float> vector);

}  // namespace vexlordb::replication

#endif  // VEXLORDB_REPLICATION_VECTORS_H_
