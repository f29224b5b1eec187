// The BERT text normaliser: clean-up, CJK spacing, accent stripping and
// lower-casing, applied in that order to UTF-8 text.

#ifndef VEXLORDB_EMBEDDER_BERT_NORMALIZER_H_
#define VEXLORDB_EMBEDDER_BERT_NORMALIZER_H_

#include <string>
#include <string_view>

namespace vexlordb::bert {

struct NormalizerOptions {
  // Drop NUL, U+FFFD and control characters; turn white space into ' '.
  bool clean_text = true;
  // Surround each CJK ideograph with spaces so it becomes a word of its own.
  bool handle_chinese_chars = true;
  // Decompose canonically (NFD) and drop non-spacing marks.
  bool strip_accents = true;
  // Full lower-case mapping of every character.
  bool lowercase = true;
};

class Normalizer {
 public:
  explicit Normalizer(const NormalizerOptions& options) : options_(options) {}

  // Sets *out to the normalised code points of `utf8`. Ill-formed UTF-8
  // decodes to U+FFFD, one per maximal ill-formed subsequence. `scratch` is
  // working space whose content is unspecified afterwards.
  void normalize(std::string_view utf8, std::u32string* out, std::u32string* scratch) const;

 private:
  void normalize_ascii(std::string_view text, std::u32string* out) const;

  NormalizerOptions options_;
};

}  // namespace vexlordb::bert

#endif  // VEXLORDB_EMBEDDER_BERT_NORMALIZER_H_
