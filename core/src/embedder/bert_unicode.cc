#include "embedder/bert_unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>

namespace vexlordb::bert {

namespace {

// Latest Unicode major versions of the reference tables; no minor versions
// were published for 8 and 9, so comparing the major number suffices.
constexpr uint8_t kCategoryVersion = 8;
constexpr uint8_t kNormalizationVersion = 9;

bool assigned_by(char32_t c, uint8_t major) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] != 0 && age[0] <= major;
}

// Characters assigned by Unicode 8.0 whose general category changed later.
struct CategoryOverride {
  char32_t c;
  UCharCategory category;
};
constexpr std::array<CategoryOverride, 6> kUnicode8Categories = {{
    {0x1734, U_NON_SPACING_MARK},   // HANUNOO SIGN PAMUDPOD, Mc since 14.0
    {0x166D, U_OTHER_PUNCTUATION},  // CANADIAN SYLLABICS CHI SIGN, So since 12.0
    {0x1885, U_OTHER_LETTER},       // MONGOLIAN LETTER ALI GALI BALUDA, Mn since 9.0
    {0x1886, U_OTHER_LETTER},       // MONGOLIAN LETTER ALI GALI THREE BALUDA, Mn since 9.0
    {0xA9BD, U_COMBINING_SPACING_MARK},  // JAVANESE CONSONANT SIGN KERET, Mn since 12.0
    {0x111C9, U_OTHER_PUNCTUATION},      // SHARADA SANDHI MARK, Mn since 11.0
}};

// General category as of Unicode 8.0.
UCharCategory category(char32_t c) {
  for (const auto& o : kUnicode8Categories) {
    if (o.c == c) return o.category;
  }
  if (!assigned_by(c, kCategoryVersion)) return U_UNASSIGNED;
  return static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
}

const UNormalizer2* nfd() {
  static const UNormalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// Appends the code points of the UTF-16 text s[0, len).
void append_utf16(const UChar* s, int32_t len, std::u32string* out) {
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(s, i, len, c);
    out->push_back(static_cast<char32_t>(c));
  }
}

}  // namespace

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  const uint32_t mask = U_MASK(category(c));
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK)) != 0;
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return (U_MASK(category(c)) & U_GC_P_MASK) != 0;
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_nonspacing_mark(char32_t c) {
  if (c < 0x300) return false;
  return category(c) == U_NON_SPACING_MARK;
}

uint8_t combining_class(char32_t c) {
  if (c < 0x300) return 0;
  const uint8_t ccc = u_getCombiningClass(static_cast<UChar32>(c));
  if (ccc == 0 || !assigned_by(c, kNormalizationVersion)) return 0;
  return ccc;
}

void append_decomposition(char32_t c, std::u32string* out) {
  // Nothing below U+00C0 has a canonical decomposition.
  if (c < 0xC0 || nfd() == nullptr || !assigned_by(c, kNormalizationVersion)) {
    out->push_back(c);
    return;
  }
  UChar buf[32];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len =
      unorm2_getDecomposition(nfd(), static_cast<UChar32>(c), buf, std::size(buf), &status);
  if (len < 0 || U_FAILURE(status)) {
    out->push_back(c);
    return;
  }
  append_utf16(buf, len, out);
}

void append_lowercase(char32_t c, std::u32string* out) {
  if (c < 0x80) {
    out->push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    out->push_back(c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, std::size(dst), src, src_len, "", &status);
  if (U_FAILURE(status)) {
    out->push_back(c);
    return;
  }
  append_utf16(dst, len, out);
}

}  // namespace vexlordb::bert
