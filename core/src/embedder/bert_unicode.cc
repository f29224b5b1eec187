#include "embedder/bert_unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

#include "base/unicode.h"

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

// The answers from ICU, without the cache below.

uint8_t combining_class_uncached(char32_t c) {
  const uint8_t ccc = u_getCombiningClass(static_cast<UChar32>(c));
  if (ccc == 0 || !assigned_by(c, kNormalizationVersion)) return 0;
  return ccc;
}

void append_decomposition_uncached(char32_t c, std::u32string* out) {
  if (nfd() == nullptr || !assigned_by(c, kNormalizationVersion)) {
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

bool lowercase_changes(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED);
}

// The properties of a code point that the normaliser and pre-tokeniser ask
// for, one bit each. kKnown marks a computed entry.
enum : uint8_t {
  kKnown = 1 << 0,
  kControl = 1 << 1,         // Cc, Cf or Co
  kPunctuation = 1 << 2,     // P*
  kNonspacingMark = 1 << 3,  // Mn
  kCombining = 1 << 4,       // non-zero combining class
  kDecomposes = 1 << 5,      // has a canonical decomposition
  kLowercaseChanges = 1 << 6,
  kWhitespace = 1 << 7,      // White_Space
};

uint8_t compute_properties(char32_t c) {
  const uint32_t mask = U_MASK(category(c));
  uint8_t p = kKnown;
  if (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK)) p |= kControl;
  if (mask & U_GC_P_MASK) p |= kPunctuation;
  if (mask & U_GC_MN_MASK) p |= kNonspacingMark;
  if (combining_class_uncached(c) != 0) p |= kCombining;
  std::u32string decomposed;
  append_decomposition_uncached(c, &decomposed);
  if (decomposed != std::u32string(1, c)) p |= kDecomposes;
  if (lowercase_changes(c)) p |= kLowercaseChanges;
  if (is_unicode_space(c)) p |= kWhitespace;
  return p;
}

// Each looked-up code point keeps its properties here, so text costs the
// ICU look-ups once per distinct character. Entries are filled on first use
// by any thread (a race writes the same value twice); the zero-filled table
// takes memory only for the pages of characters that were looked up.
std::atomic<uint8_t> code_point_properties[0x110000];

uint8_t properties(char32_t c) {
  if (c >= std::size(code_point_properties)) return compute_properties(c);
  std::atomic<uint8_t>& entry = code_point_properties[c];
  uint8_t p = entry.load(std::memory_order_relaxed);
  if (p == 0) {
    p = compute_properties(c);
    entry.store(p, std::memory_order_relaxed);
  }
  return p;
}

}  // namespace

bool is_whitespace(char32_t c) {
  if (c < 0x80) return is_unicode_space(c);
  return (properties(c) & kWhitespace) != 0;
}

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return (properties(c) & kControl) != 0;
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return (properties(c) & kPunctuation) != 0;
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_nonspacing_mark(char32_t c) {
  if (c < 0x300) return false;
  return (properties(c) & kNonspacingMark) != 0;
}

uint8_t combining_class(char32_t c) {
  if (c < 0x300 || (properties(c) & kCombining) == 0) return 0;
  return combining_class_uncached(c);
}

void append_decomposition(char32_t c, std::u32string* out) {
  // Nothing below U+00C0 has a canonical decomposition.
  if (c < 0xC0 || (properties(c) & kDecomposes) == 0) {
    out->push_back(c);
    return;
  }
  append_decomposition_uncached(c, out);
}

void append_lowercase(char32_t c, std::u32string* out) {
  if (c < 0x80) {
    out->push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  if ((properties(c) & kLowercaseChanges) == 0) {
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
