// Byte encodings of embeddings and the hex text of byte strings.
//
// Embedding bytes: each 32-bit float as 4 bytes little-endian, in vector
// order, with no header. Cold embedding: one zstd frame (level 3) holding the
// embedding bytes. Values are copied, never reinterpreted in place, so the
// stored form is the same on every platform.

#ifndef VEXLORDB_BASE_COMPRESSION_H_
#define VEXLORDB_BASE_COMPRESSION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

// Largest decompressed cold embedding accepted (16 MiB, four million floats);
// a damaged frame that claims more is refused instead of allocated.
inline constexpr size_t kMaxDecompressedEmbeddingBytes = size_t{16} << 20;

// Embedding bytes of `values`; NaNs and infinities are kept bit for bit.
std::vector<uint8_t> serialize_f32(std::span<const float> values);

// Floats of consecutive 4-byte groups; a trailing 1 to 3 bytes are ignored.
std::vector<float> deserialize_f32(std::span<const uint8_t> bytes);

// serialize_f32 followed by zstd at level 3, as one frame with a content
// checksum (so a damaged blob is detected on read rather than decoded into a
// different vector). Throws Database("zstd compression failed") if the
// compressor fails.
std::vector<uint8_t> compress_embedding(std::span<const float> values);

// Decodes one or more zstd frames (with or without checksums), then
// deserialize_f32. Input that is not complete valid frames, or that would
// decode to more than kMaxDecompressedEmbeddingBytes, throws
// Database("zstd decompression failed"): a damaged cold blob fails the
// caller's operation and never ends the process.
std::vector<float> decompress_embedding(std::span<const uint8_t> bytes);

// True when a stored (decrypted) embedding value is the cold form: longer
// than 3 bytes and starting with the zstd frame magic 28 B5 2F FD.
bool is_zstd_frame(std::span<const uint8_t> bytes);

// The vector of a stored (decrypted) embedding value of either tier:
// decompress_embedding for the cold form, deserialize_f32 otherwise.
std::vector<float> decode_embedding(std::span<const uint8_t> bytes);

// Two lowercase hex digits per byte.
std::string hex_lower(std::span<const uint8_t> bytes);

// Bytes of a hex text (either case); nothing for an odd length or any pair
// that is not two hex digits.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_COMPRESSION_H_
