// Base64 with the standard alphabet of RFC 4648 (A-Z a-z 0-9 + /) and "="
// padding. Decoding is strict: the length is a multiple of 4, padding
// appears only as the last one or two symbols, and the bits a final symbol
// carries beyond the last whole byte are zero, so every byte string has
// exactly one accepted text.

#ifndef VEXLORDB_BASE_BASE64_H_
#define VEXLORDB_BASE_BASE64_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

std::string base64_encode(std::span<const uint8_t> bytes);

// The decoded bytes, or nothing for text that is not canonical padded
// base64; then `error`, when given, receives a description of the first
// fault ("invalid symbol 0x21 at offset 3", ...).
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text,
                                                  std::string* error = nullptr);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_BASE64_H_
