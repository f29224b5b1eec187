/*
 * Turns UTF-8 text into the cleaned, accent-free, lower-case code points that BERT tokenising
 * works on, as far as the options ask for each step. Pure ASCII takes a short path, since it has
 * no marks, decompositions or ideographs. Other text is decoded and decomposed into `scratch`, put
 * in canonical order if a mark was seen, then filtered and lower-cased into `out`; the two strings
 * must therefore be distinct.
 */
#include "embedder/bert_normalizer.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "embedder/bert_unicode.h"

namespace vexlordb::bert {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Puts every run of characters with a non-zero combining class in
// ascending class order, keeping the order of equal classes (the canonical
// ordering step of NFD).
void canonical_order(std::u32string* text) {
  std::u32string& s = *text;
  for (size_t i = 1; i < s.size(); ++i) {
    const uint8_t ccc = combining_class(s[i]);
    if (ccc == 0) continue;
    size_t j = i;
    while (j > 0) {
      const uint8_t prev = combining_class(s[j - 1]);
      // A starter (class 0) is never crossed, and equal classes stay put. Classes 230, 220 become
      // 220, 230.
      if (prev == 0 || prev <= ccc) break;
      std::swap(s[j - 1], s[j]);
      --j;
    }
  }
}

}  // namespace

void Normalizer::normalize_ascii(std::string_view text, std::u32string* out) const {
  out->clear();
  for (unsigned char c : text) {
    char32_t cp = c;
    if (options_.clean_text) {
      // The control test comes first: a tab is exempt from it and becomes a space, but a vertical
      // tab is dropped.
      if (is_control(cp) || cp == 0) continue;
      if (is_whitespace(cp)) cp = ' ';
    }
    if (options_.lowercase && cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    out->push_back(cp);
  }
}

void Normalizer::normalize(std::string_view utf8, std::u32string* out,
                           std::u32string* scratch) const {
  if (is_ascii(utf8)) {
    normalize_ascii(utf8, out);
    return;
  }

  // Pass 1: clean-up, CJK spacing and canonical decomposition, which all
  // act on one character at a time.
  std::u32string& decomposed = *scratch;
  decomposed.clear();
  bool has_marks = false;
  auto emit = [&](char32_t c) {
    if (!options_.strip_accents) {
      decomposed.push_back(c);
      return;
    }
    const size_t before = decomposed.size();
    append_decomposition(c, &decomposed);
    for (size_t k = before; k < decomposed.size() && !has_marks; ++k) {
      has_marks = combining_class(decomposed[k]) != 0;
    }
  };

  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  // ICU's U8_NEXT is used with int32_t offsets, so the input must be shorter than 2 GiB.
  const int32_t length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 decoded;
    U8_NEXT(bytes, i, length, decoded);
    char32_t c = decoded < 0 ? 0xFFFD : static_cast<char32_t>(decoded);
    if (options_.clean_text) {
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    if (options_.handle_chinese_chars && is_chinese_char(c)) {
      emit(' ');
      emit(c);
      emit(' ');
    } else {
      emit(c);
    }
  }
  if (has_marks) canonical_order(&decomposed);

  // Pass 2: drop non-spacing marks, lower-case.
  out->clear();
  for (char32_t c : decomposed) {
    if (options_.strip_accents && is_nonspacing_mark(c)) continue;
    if (options_.lowercase) {
      append_lowercase(c, out);
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace vexlordb::bert
