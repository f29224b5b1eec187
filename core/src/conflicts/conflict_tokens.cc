/*
 * Turns text into comparable words and tests single words against fixed rules and lists.
 * reclassify_token_set cuts a text into trimmed, lower-cased words, words_missing_from compares
 * two such sets, and uncategorised_tokens keeps the words that no category holds yet. The word
 * tests compare bytes exactly and do no lower-casing of their own, so mixed-case text has to be
 * lower-cased first, as reclassify_token_set does. No state is kept between calls, and only the
 * uncategorised_tokens overloads touch the database.
 */
#include "conflicts/conflict_tokens.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "conflicts/substitution_store.h"
#include "conflicts/substitution_token_form.h"
#include "engine/engine.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::conflicts {
namespace {

// Decodes the character at *pos (advancing past it); ASCII without ICU.
UChar32 next_char(std::string_view text, size_t* pos) {
  // The caller keeps *pos below text.size(). The cast matters where char is signed: a lead byte
  // such as 0xC3 would be negative, pass the test below and be taken for ASCII.
  const auto byte = static_cast<uint8_t>(text[*pos]);
  if (byte < 0x80) {
    ++*pos;
    return byte;
  }
  return text::next_code_point(text, pos);
}

// The value of a whole unsigned 32-bit decimal number: an optional "+",
// then one or more ASCII digits, no overflow.
std::optional<uint32_t> parse_u32(std::string_view digits) {
  // from_chars accepts no plus sign, so one is removed here; in "++1" the second one stays and
  // makes the parse fail.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: ec reports overflow, as for 4294967296, while end shows text after the
  // number, as in "1.5", where from_chars stops behind the 1 and reports success.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A missing number is no day, so the result of a failed parse can be passed straight in.
bool is_day_of_month(std::optional<uint32_t> n) { return n && *n >= 1 && *n <= 31; }

}  // namespace

std::string_view trim_non_alphanumeric(std::string_view text) {
  // The two start crossed, so a text without any alphanumeric character still has begin >= end
  // after the loop. For "--Hello!!" begin drops to 2 and end rises to 7, which leaves 5 bytes.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t here = pos;
    const UChar32 c = next_char(text, &pos);
    if (!text::is_alphanumeric(c)) continue;
    begin = std::min(begin, here);
    // pos is already past the character, so a last character of several bytes is kept whole.
    end = pos;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool is_date_like(std::string_view token) {
  // A leading "-" is not part of the number form, so negatives fail here.
  if (const std::optional<uint32_t> n = parse_u32(token)) return is_day_of_month(n);
  // A token can end with only one of these, so the first match decides even when the answer is
  // false: "32nd" fails on 32, and "st" fails because no digits are left.
  for (std::string_view suffix : {"st", "nd", "rd", "th"}) {
    if (token.ends_with(suffix)) {
      return is_day_of_month(parse_u32(token.substr(0, token.size() - suffix.size())));
    }
  }
  return false;
}

// The size is fixed here and in the header. With fewer words than that, the rest of the array
// would be empty views, and an empty token would count as a temporal word.
const std::array<std::string_view, 34> kTemporalWords = {
    "january", "february", "march",    "april",    "may",       "june",     "july",
    "august",  "september", "october", "november", "december",  "monday",   "tuesday",
    "wednesday", "thursday", "friday", "saturday", "sunday",    "morning",  "afternoon",
    "evening", "night",    "today",    "tomorrow", "yesterday", "2024",     "2025",
    "2026",    "2027",     "q1",       "q2",       "q3",        "q4",
};

bool is_temporal_word(std::string_view token) {
  return std::find(kTemporalWords.begin(), kTemporalWords.end(), token) != kTemporalWords.end();
}

WordSet reclassify_token_set(std::string_view text) {
  WordSet words;
  text::for_each_white_space_piece(text, [&](std::string_view piece) {
    const std::string_view core = trim_non_alphanumeric(piece);
    // Only a piece that survives trimming is copied. "Tea," and "tea." both arrive here as "tea",
    // and the set keeps one.
    if (!core.empty()) words.insert(text::to_lower(core));
  });
  return words;
}

std::vector<std::string> words_missing_from(const WordSet& a, const WordSet& b) {
  std::vector<std::string> out;
  // set_difference needs both ranges sorted by one order, which the shared WordSet type
  // guarantees; the result comes out in that order too.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

const std::array<std::string_view, 255> kReclassifyStopWords = {
    "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had",
    "do", "does", "did", "will", "would", "could", "should", "may", "might", "shall", "can",
    "must", "need", "i", "me", "my", "we", "our", "you", "your", "he", "she", "it", "they",
    "them", "their", "his", "her", "its", "this", "that", "these", "those", "who", "what",
    "which", "where", "when", "how", "why", "and", "or", "but", "if", "then", "else", "so", "yet",
    "nor", "not", "no", "yes", "all", "any", "some", "every", "each", "in", "on", "at", "to",
    "for", "of", "with", "by", "from", "up", "about", "into", "over", "after", "before",
    "between", "under", "again", "further", "more", "most", "other", "such", "than", "too",
    "very", "just", "also", "now", "here", "there", "out", "only", "own", "same", "both", "few",
    "many", "much", "well", "back", "even", "still", "way", "new", "old", "one", "two", "first",
    "last", "long", "great", "little", "right", "big", "high", "low", "small", "large", "next",
    "early", "late", "use", "uses", "used", "using", "like", "make", "made", "get", "got", "take",
    "took", "come", "came", "go", "went", "see", "saw", "know", "knew", "think", "thought",
    "want", "give", "gave", "tell", "told", "work", "works", "call", "try", "ask", "put", "keep",
    "let", "begin", "seem", "help", "show", "hear", "play", "run", "move", "live", "believe",
    "bring", "happen", "write", "provide", "sit", "stand", "lose", "pay", "meet", "include",
    "continue", "set", "learn", "change", "lead", "understand", "watch", "follow", "stop",
    "create", "speak", "read", "add", "spend", "grow", "open", "walk", "win", "offer", "remember",
    "love", "consider", "appear", "buy", "wait", "serve", "die", "send", "expect", "build",
    "stay", "fall", "cut", "reach", "remain", "suggest", "raise", "pass", "sell", "require",
    "report", "decide", "pull", "develop", "always", "never", "sometimes", "often", "usually",
    "really", "actually", "probably", "already", "quite", "rather", "pretty", "solves", "solved",
    "solving", "started", "starting", "finished", "finishing", "before", "after", "during",
    "while", "until", "since",
};

bool is_reclassify_stop_word(std::string_view token) {
  // The list is neither sorted nor free of repeats, so it is searched from the front; a binary
  // search over it would miss words.
  return std::find(kReclassifyStopWords.begin(), kReclassifyStopWords.end(), token) !=
         kReclassifyStopWords.end();
}

bool is_meaningful_word(std::string_view token) {
  // size() counts bytes, not characters, so a two-letter word with an accented letter can reach 3
  // and pass.
  return token.size() > 2 && !is_reclassify_stop_word(token);
}

nlohmann::json learned_member_to_json(const LearnedMember& member) {
  // nlohmann reads a braced list of string-and-value pairs as an object, and its default object
  // type sorts the keys whatever order they are given in.
  return {{"token", member.token}, {"category", member.category}, {"is_new", member.is_new}};
}

std::vector<std::string> uncategorised_tokens(const std::vector<std::string>& tokens,
                                              const WordSet& exclude, VexlorDB& db,
                                              Connection& conn) {
  // Filled at the first token that passes the cheap tests and reused for the later ones, so a list
  // with no such token never asks for a key.
  std::optional<MemberTokenForm> form;
  std::vector<std::string> out;
  for (const std::string& token : tokens) {
    if (!is_meaningful_word(token) || exclude.contains(token)) continue;
    if (!form) {
      try {
        // Either branch leaves form set, so a failed attempt is not repeated for the next token.
        form = MemberTokenForm::for_lookup(db, conn);
      } catch (const VexlorDbError&) {
        // No readable token key: compare the plain form only.
        form = MemberTokenForm::plain();
      }
    }
    // Repeats are not removed: a token given twice is looked up twice and, without a category,
    // listed twice.
    if (!find_member_category(conn, *form, token)) out.push_back(token);
  }
  return out;
}

std::vector<std::string> uncategorised_tokens(const std::vector<std::string>& tokens,
                                              const WordSet& exclude, VexlorDB& db) {
  std::vector<std::string> out;
  for (const std::string& token : tokens) {
    // The tests that need no database come first, so stop words, short words and excluded words
    // cost no lookup.
    if (!is_meaningful_word(token) || exclude.contains(token)) continue;
    if (!find_member_category(db, token)) out.push_back(token);
  }
  return out;
}

}  // namespace vexlordb::conflicts
