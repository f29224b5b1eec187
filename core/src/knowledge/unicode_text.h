// The Unicode character classes and text primitives shared by the text
// extractors of the knowledge graph. Every Unicode property and the case
// mapping come from ICU.
//
// Texts are UTF-8. A byte that does not start a well-formed UTF-8 sequence
// decodes to a negative code point, which belongs to no class: it is a word
// separator, not white space, not alphanumeric. Lower-casing copies such
// bytes unchanged.

#ifndef VEXLORDB_KNOWLEDGE_UNICODE_TEXT_H_
#define VEXLORDB_KNOWLEDGE_UNICODE_TEXT_H_

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"

namespace vexlordb::text {

// Decodes the code point at byte offset *pos and advances *pos past it.
// Returns a negative value for an ill-formed sequence (advancing by at least
// one byte). Requires *pos < s.size().
inline UChar32 next_code_point(std::string_view s, size_t* pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int64_t>(s.size());
  int64_t i = static_cast<int64_t>(*pos);
  UChar32 c;
  U8_NEXT(p, i, length, c);
  *pos = static_cast<size_t>(i);
  return c;
}

// Unicode Alphabetic property.
inline bool is_alphabetic(UChar32 c) {
  if (c < 0x80) return c >= 0 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_isUAlphabetic(c) != 0;
}

// Unicode Uppercase property.
inline bool is_uppercase(UChar32 c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(c) != 0;
}

// General category Nd, Nl or No.
inline bool is_numeric(UChar32 c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Alphabetic or numeric.
inline bool is_alphanumeric(UChar32 c) { return is_alphabetic(c) || is_numeric(c); }

// The word rule: alphanumeric or the ASCII apostrophe. Everything else,
// including the typographic apostrophe U+2019 and the hyphen, separates
// words.
inline bool is_word_char(UChar32 c) { return c == '\'' || is_alphanumeric(c); }

// Unicode White_Space property (is_unicode_space, with the ASCII test
// inline).
inline bool is_white_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return is_unicode_space(static_cast<char32_t>(c));
}

// Full Unicode default lower-casing (one character may become several; a
// capital sigma that ends a word becomes the final small sigma).
std::string to_lower(std::string_view s);

// Number of code points (ill-formed bytes count one each).
size_t count_code_points(std::string_view s);

// Calls fn(run) for every maximal non-empty run of `s` whose code points
// all satisfy in_run(c), in text order. ASCII bytes are passed as they are,
// without decoding.
template <typename InRun, typename Fn>
void for_each_run(std::string_view s, InRun&& in_run, Fn&& fn) {
  size_t start = 0;
  bool inside = false;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t here = pos;
    const auto byte = static_cast<uint8_t>(s[pos]);
    UChar32 c;
    if (byte < 0x80) {
      c = byte;
      ++pos;
    } else {
      c = next_code_point(s, &pos);
    }
    if (in_run(c)) {
      if (!inside) {
        start = here;
        inside = true;
      }
    } else if (inside) {
      fn(s.substr(start, here - start));
      inside = false;
    }
  }
  if (inside) fn(s.substr(start));
}

// Calls fn(word) for every word of `s` under the word rule, in text order,
// with the case of the text. Empty pieces are skipped.
template <typename Fn>
void for_each_word(std::string_view s, Fn&& fn) {
  for_each_run(s, [](UChar32 c) { return is_word_char(c); }, fn);
}

// Calls fn(piece) for every non-empty piece of `s` between runs of white
// space, in order.
template <typename Fn>
void for_each_white_space_piece(std::string_view s, Fn&& fn) {
  for_each_run(s, [](UChar32 c) { return !is_white_space(c); }, fn);
}

}  // namespace vexlordb::text

#endif  // VEXLORDB_KNOWLEDGE_UNICODE_TEXT_H_
