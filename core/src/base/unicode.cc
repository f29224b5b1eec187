#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace vexlordb {

namespace {

// Decodes the character starting at `pos`; sets `next` past it. Returns a
// negative value for an ill-formed sequence.
int32_t decode_at(std::string_view text, size_t pos, size_t& next) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = pos;
  size_t length = text.size();
  UChar32 c;
  U8_NEXT(s, i, length, c);
  next = i;
  return c;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

size_t skip_unicode_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next;
    int32_t c = decode_at(text, pos, next);
    if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) return pos;
    pos = next;
  }
  return pos;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back over at most three continuation bytes to a lead byte, then
    // check that the sequence starting there is one character ending at `end`.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && U8_IS_TRAIL(static_cast<uint8_t>(text[start]))) {
      --start;
    }
    size_t next;
    int32_t c = decode_at(text.substr(0, end), start, next);
    if (c < 0 || next != end || !is_unicode_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_end(text);
  return text.substr(skip_unicode_space(text, 0));
}

std::optional<size_t> invalid_utf8_offset(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Eight ASCII bytes at a time: every text read from storage is checked.
    uint64_t word;
    if (text.size() - pos >= sizeof(word)) {
      std::memcpy(&word, text.data() + pos, sizeof(word));
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += sizeof(word);
        continue;
      }
    }
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t next;
    if (decode_at(text, pos, next) < 0) return pos;
    pos = next;
  }
  return std::nullopt;
}

std::string with_invalid_utf8_replaced(std::string_view text) {
  std::optional<size_t> bad = invalid_utf8_offset(text);
  if (!bad) return std::string(text);
  std::string out(text.substr(0, *bad));
  size_t pos = *bad;
  while (pos < text.size()) {
    size_t next;
    if (decode_at(text, pos, next) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, pos, next - pos);
    }
    pos = next;
  }
  return out;
}

}  // namespace vexlordb
