// Unicode white space and UTF-8 validity over UTF-8 byte strings.
//
// White space is the Unicode White_Space property (tab, line feed, vertical
// tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that do not
// form a well-formed UTF-8 sequence are never white space, so trimming stops
// at them.

#ifndef VEXLORDB_BASE_UNICODE_H_
#define VEXLORDB_BASE_UNICODE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

bool is_unicode_space(char32_t c);

// Index of the first byte at or after `pos` that does not start a white-space
// character (text.size() when only white space follows).
size_t skip_unicode_space(std::string_view text, size_t pos);

// The text without leading and trailing white space.
std::string_view trim_unicode_space(std::string_view text);
// The text without trailing white space.
std::string_view trim_unicode_space_end(std::string_view text);

// True for the bytes 0x80..0xBF, which continue a UTF-8 sequence.
inline bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The number of bytes that do not continue a sequence: the character count
// of well-formed UTF-8.
inline size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_utf8_continuation(c);
  return n;
}

// The first `max_chars` characters of `text` (the whole text when shorter),
// never cut inside a character: a character is a byte that does not continue
// a sequence, with the continuation bytes after it.
inline std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_utf8_continuation(text[i])) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// Byte offset of the first ill-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are ill-formed), or nothing when
// the whole text is well-formed.
std::optional<size_t> invalid_utf8_offset(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD, so it can be
// shown: the text itself when it is well-formed.
std::string with_invalid_utf8_replaced(std::string_view text);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_UNICODE_H_
