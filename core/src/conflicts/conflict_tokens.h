// The word-level helpers the conflict machinery shares: trimming a word to
// its alphanumeric core, the date and temporal-word tests of the
// substitution classification, and the word sets, stop words and learned
// members of conflict reclassification.
//
// Texts are UTF-8. A byte that does not start a well-formed UTF-8 sequence
// counts as one character that is neither alphanumeric nor white space, so
// trimming removes it at either end and keeps it inside a word; no input
// makes these helpers fail.

#ifndef VEXLORDB_CONFLICTS_CONFLICT_TOKENS_H_
#define VEXLORDB_CONFLICTS_CONFLICT_TOKENS_H_

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace conflicts {

// `text` without its leading and trailing characters that are not
// alphanumeric (Unicode Alphabetic, or general category Nd, Nl or No);
// characters inside are kept. A view into `text`, possibly empty.
std::string_view trim_non_alphanumeric(std::string_view text);

// True for a day-of-month token: a whole unsigned 32-bit decimal number
// (an optional leading "+", ASCII digits, leading zeros allowed) in 1..31,
// or such a number followed by a lower-case "st", "nd", "rd" or "th" (the
// suffix is not matched against the number: "1th" counts).
bool is_date_like(std::string_view token);

// The lower-case temporal words of the substitution classification (months,
// weekdays, parts of the day, relative days, years 2024..2027, quarters).
extern const std::array<std::string_view, 34> kTemporalWords;
bool is_temporal_word(std::string_view token);

// The distinct words of `text`: split at Unicode white space, each piece
// trimmed with trim_non_alphanumeric and lower-cased (full Unicode mapping),
// empty ones dropped. Ordered by bytes, so every walk over a set (and the
// lists built from it) is deterministic.
using WordSet = std::set<std::string, std::less<>>;
WordSet reclassify_token_set(std::string_view text);

// The words of `a` that `b` lacks, in the set's order.
std::vector<std::string> words_missing_from(const WordSet& a, const WordSet& b);

// The stop words of reclassification: 255 lower-case English words, two of
// them ("before", "after") listed twice. Matched exactly, case-sensitively.
extern const std::array<std::string_view, 255> kReclassifyStopWords;
bool is_reclassify_stop_word(std::string_view token);

// A word that can teach a category: at least 3 bytes and not a stop word.
bool is_meaningful_word(std::string_view token);

// One token that a reclassification placed in (or confirmed in) a category.
struct LearnedMember {
  std::string token;     // the normalised word
  std::string category;  // the category's name
  bool is_new = false;   // a new member row was inserted

  bool operator==(const LearnedMember&) const = default;
};

// {"category": ..., "is_new": ..., "token": ...}.
nlohmann::json learned_member_to_json(const LearnedMember& member);

// The tokens, in input order, that are meaningful (longer than 2 bytes, not
// a stop word), not in `exclude`, and not an active member of any category
// (find_member_category). A lookup that fails counts as no category, so this
// never throws for the database. The first form takes the writer for each
// lookup and must not be called while the caller holds it; the second runs
// on the connection the caller holds.
std::vector<std::string> uncategorised_tokens(const std::vector<std::string>& tokens,
                                              const WordSet& exclude, VexlorDB& db);
std::vector<std::string> uncategorised_tokens(const std::vector<std::string>& tokens,
                                              const WordSet& exclude, VexlorDB& db,
                                              Connection& conn);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_CONFLICT_TOKENS_H_
