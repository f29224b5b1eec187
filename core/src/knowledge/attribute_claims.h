// Attribute claims from copular sentences: "My favorite color is blue"
// becomes (my favorite color, is, blue). Pure functions, no failure.

#ifndef VEXLORDB_KNOWLEDGE_ATTRIBUTE_CLAIMS_H_
#define VEXLORDB_KNOWLEDGE_ATTRIBUTE_CLAIMS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlordb::attribute_claims {

// A subject-value pair read from one sentence. Both phrases are lower-case
// and hold 1 to 6 words; the subject holds at least one letter.
struct AttrClaim {
  std::string subject;
  std::string attribute;  // always "is", whichever copula the sentence used
  std::string value;

  bool operator==(const AttrClaim&) const = default;
};

// The claim of one sentence, split at its earliest copula (" is ", " are ",
// " was ", " were "), or nothing.
std::optional<AttrClaim> extract_one(std::string_view sentence);

// Splits at white space, drops hashtags, trims each word of characters that
// are neither alphanumeric nor '-', drops the leading words found in
// `leading_stop_words` and joins the rest with single spaces. No
// lower-casing.
std::string normalize_phrase(std::string_view phrase,
                             std::span<const std::string_view> leading_stop_words);

}  // namespace vexlordb::attribute_claims

#endif  // VEXLORDB_KNOWLEDGE_ATTRIBUTE_CLAIMS_H_
