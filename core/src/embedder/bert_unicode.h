// Character properties of the BERT text normaliser and pre-tokeniser.
//
// The built-in model's vocabulary was made with the reference BERT tokenizer
// (the `tokenizers` library), whose character tables are older than the
// system's ICU: general categories as of Unicode 8.0 and canonical
// decompositions and combining classes as of Unicode 9.0. A tokeniser that
// gives the same ids must see characters the same way, so these functions
// answer from ICU but treat a character first assigned after that version as
// unassigned (category Cn, no decomposition, combining class 0), and carry
// the few Unicode 8.0 categories that later versions changed.
//
// White space (the White_Space property) and lower-casing (full mappings,
// no context) follow the system's ICU.
//
// Each code point's yes-or-no properties (control, punctuation, mark,
// white space, and whether it decomposes, combines or changes when
// lower-cased) are asked of ICU once per process and kept in a table; only
// the decompositions, combining classes and lower-case mappings of the
// characters that have them are asked each time. All functions are safe to
// call from any thread.

#ifndef VEXLORDB_EMBEDDER_BERT_UNICODE_H_
#define VEXLORDB_EMBEDDER_BERT_UNICODE_H_

#include <cstdint>
#include <string>

namespace vexlordb::bert {

// White_Space (is_unicode_space), which includes tab, line feed and
// carriage return.
bool is_whitespace(char32_t c);

// Control characters that clean_text removes: categories Cc, Cf and Co
// (Unicode 8.0), except tab, line feed and carriage return.
bool is_control(char32_t c);

// ASCII punctuation (every printable ASCII character that is not a letter,
// digit or space) or a character of a punctuation category (Unicode 8.0).
bool is_punctuation(char32_t c);

// The code point ranges the BERT normaliser treats as CJK ideographs.
bool is_chinese_char(char32_t c);

// Category Mn (Unicode 8.0).
bool is_nonspacing_mark(char32_t c);

// Canonical combining class (Unicode 9.0).
uint8_t combining_class(char32_t c);

// Appends the full canonical decomposition of c (Unicode 9.0), or c itself.
void append_decomposition(char32_t c, std::u32string* out);

// Appends the full lower-case mapping of c, applied without context.
void append_lowercase(char32_t c, std::u32string* out);

}  // namespace vexlordb::bert

#endif  // VEXLORDB_EMBEDDER_BERT_UNICODE_H_
