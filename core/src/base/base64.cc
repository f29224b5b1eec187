/*
 * Encoding packs three bytes into a 24-bit word and emits four symbols from its top down. Decoding
 * maps each symbol through a table built at compile time from the same alphabet and gathers six
 * bits at a time until a byte is full. The decoder checks the length, then the symbols in order,
 * then the leftover bits, and stops at the first fault.
 */
#include "base/base64.h"

#include <array>

#include "base/compression.h"
#include "base/strings.h"

namespace vexlordb {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks bytes outside the alphabet; real entries are 0 to 63, so it cannot clash with one.
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

std::string hex_byte(uint8_t b) { return str_cat("0x", hex_lower({&b, 1})); }

std::optional<std::vector<uint8_t>> fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte fills two symbols and two bytes fill three, with zeros for the missing low
    // bits: "f" (0x66) gives 25 and 32, hence "Zg==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, std::string* error) {
  if (text.size() % 4 != 0) {
    return fail(error, str_cat("invalid length ", text.size(), " (not a multiple of 4)"));
  }
  size_t padding = 0;
  // At most two "=" count as padding, so a third stays among the symbols and is refused there. A
  // nonempty text has at least four characters here, which keeps size() - 2 in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  size_t symbols = text.size() - padding;

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    uint8_t v = kDecode[c];
    if (v == kInvalid) {
      if (c == '=') return fail(error, str_cat("invalid padding at offset ", i));
      return fail(error, str_cat("invalid symbol ", hex_byte(c), " at offset ", i));
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Dropping the bits already written leaves just the pending ones in acc, which the check
      // after the loop relies on.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits of the last symbol must be zero: 4 with two "=", 2 with one.
  if (bits > 0 && acc != 0) {
    size_t last = symbols - 1;
    return fail(error, str_cat("invalid last symbol ", hex_byte(static_cast<uint8_t>(text[last])),
                               " at offset ", last, " (nonzero trailing bits)"));
  }
  return out;
}

}  // namespace vexlordb
