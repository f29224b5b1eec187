#include "conflicts/statement_shape.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "knowledge/lexicon.h"
#include "knowledge/word_tables.h"

namespace vexlordb::conflicts {

namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool has_form(const Token& t, std::initializer_list<std::string_view> forms) {
  if (t.kind != TokenKind::kContent) return false;
  return std::any_of(t.forms.begin(), t.forms.end(),
                     [&](const std::string& f) { return one_of(f, forms); });
}

const std::string& word_of(const ReadText& text, const Token& t) {
  return text.words.words[t.first].text;
}

// A past form of a verb: "visited", "went", "ran" (a base form the
// lexicon gives differs from the word, and the word is no base form, no
// "-s" and no "-ing" form).
bool past_form(const Token& t, const std::string& word) {
  if (t.kind != TokenKind::kContent) return false;
  const lexicon::Lexicon& lex = lexicon::Lexicon::builtin();
  const std::vector<std::string> verbs = lex.base_forms(word, lexicon::Pos::kVerb);
  // A verb in its own base form ("feed", "need") is no past.
  if (std::find(verbs.begin(), verbs.end(), word) != verbs.end()) return false;
  if (word.size() > 3 && word.ends_with("ed")) return true;
  if (word.ends_with("s") || word.ends_with("ing")) return false;
  return !verbs.empty();
}

// The relations the upkeep reads from free text as holding one value: the
// extraction's phrases of these, and living somewhere.
constexpr std::string_view kOneValueRelations[] = {
    "born_in", "married_to", "headquartered_in", "ceo_of", "cto_of", "cfo_of",
};
constexpr std::string_view kLivesInPhrases[] = {"lives in", "live in", "living in", "resides in",
                                                "reside in"};

// The words of tokens [0, end) joined by single spaces, with spaces around.
std::string words_before(const ReadText& text, size_t end) {
  std::string out = " ";
  const size_t last_word = end < text.tokens.size() ? text.tokens[end].first : text.words.words.size();
  for (size_t i = 0; i < last_word; ++i) out.append(text.words.words[i].text).push_back(' ');
  return out;
}

bool names_one_value_relation(const ReadText& text, size_t place) {
  const std::string before = words_before(text, place);
  auto contains = [&](std::string_view phrase) {
    return before.find(std::string(" ").append(phrase).append(" ")) != std::string::npos;
  };
  for (std::string_view phrase : kLivesInPhrases) {
    if (contains(phrase)) return true;
  }
  for (const auto& row : word_tables::kRelationPhrases) {
    if (std::find(std::begin(kOneValueRelations), std::end(kOneValueRelations), row.rel_type) ==
        std::end(kOneValueRelations)) {
      continue;
    }
    for (std::string_view phrase : row.phrases) {
      if (contains(phrase)) return true;
    }
  }
  return false;
}

}  // namespace

bool names_a_preference(const ReadText& text) {
  for (const Token& t : text.tokens) {
    if (t.kind == TokenKind::kFunction && one_of(t.key, {"most", "least"})) return true;
    if (t.kind != TokenKind::kContent) continue;
    if (has_form(t, {"favourite", "favorite", "prefer", "preferred", "best", "worst"})) return true;
    const std::string& w = t.key;
    if (w.size() > 4 && w.ends_with("est")) {
      // A superlative: the lexicon reads it as a shorter base form.
      for (const std::string& f : lexicon::Lexicon::builtin().base_forms(w)) {
        if (f.size() < w.size()) return true;
      }
    }
  }
  return false;
}

namespace {

bool possessive_word(std::string_view w) {
  return one_of(w, {"my", "our", "your", "his", "her", "their", "its"});
}

// The place is the complement of a copula whose subject is possessive or
// definite.
bool copula_complement(const ReadText& text, size_t place) {
  const std::vector<Token>& t = text.tokens;
  size_t k = place;
  std::optional<size_t> copula;
  bool subject_is_copula_bearer = false;
  while (k > 0) {
    --k;
    const Token& tk = t[k];
    if (is_copula(tk)) {
      copula = k;
      subject_is_copula_bearer = tk.copula_after && !(tk.kind == TokenKind::kFunction);
      break;
    }
    if (tk.kind == TokenKind::kContent && one_of(tk.key, {"called", "named"}) && k > 0 &&
        is_copula(t[k - 1])) {
      continue;
    }
    // Articles, possessives, prepositions, and titles or first names of
    // the value ("Dr Patel", "Madame Roy").
    if (tk.kind == TokenKind::kFunction || tk.kind == TokenKind::kPronoun ||
        tk.kind == TokenKind::kName) {
      continue;
    }
    return false;
  }
  if (!copula) return false;
  // The subject: the tokens of the copula's sentence before it.
  size_t start = *copula;
  while (start > 0 && !t[start].sentence_start) --start;
  const size_t end = subject_is_copula_bearer ? *copula + 1 : *copula;
  if (start >= end) return false;
  if (t[start].kind == TokenKind::kFunction &&
      one_of(t[start].key, {"the", "this", "that", "these", "those"})) {
    return true;
  }
  for (size_t i = start; i < end; ++i) {
    if (t[i].possessive) return true;
    if (t[i].kind == TokenKind::kPronoun && possessive_word(word_of(text, t[i]))) return true;
  }
  return false;
}

}  // namespace

bool compared_against(const ReadText& text, size_t place) {
  size_t k = std::min(place, text.tokens.size());
  while (k > 0) {
    const Token& t = text.tokens[--k];
    if (t.kind == TokenKind::kFunction && one_of(t.key, {"a", "an", "the"})) continue;
    if (t.kind == TokenKind::kPronoun && possessive_word(word_of(text, t))) continue;
    return t.kind == TokenKind::kFunction && one_of(t.key, {"over", "than", "to"});
  }
  return false;
}

bool is_copula(const Token& token) {
  if (token.copula_after) return true;
  return token.kind == TokenKind::kFunction &&
         one_of(token.key, {"is", "are", "was", "were", "am", "be", "been"});
}

bool speaks_in_first_person(const ReadText& text) {
  return std::any_of(text.tokens.begin(), text.tokens.end(), [](const Token& t) {
    return t.kind == TokenKind::kPronoun && (t.key == "1s" || t.key == "1p");
  });
}

bool tells_past_event(const ReadText& text) {
  const std::vector<Token>& t = text.tokens;
  // The first subject: a personal pronoun in subject form, or a name that
  // is no possessive.
  size_t k = 0;
  for (; k < t.size(); ++k) {
    const Token& tk = t[k];
    if (tk.kind == TokenKind::kPronoun &&
        one_of(word_of(text, tk), {"i", "we", "he", "she", "they", "you"})) {
      break;
    }
    if (tk.kind == TokenKind::kName && !tk.possessive) {
      while (k + 1 < t.size() && t[k + 1].kind == TokenKind::kName && !t[k].possessive) ++k;
      if (t[k].possessive) return false;
      break;
    }
    if (tk.kind == TokenKind::kContent || tk.kind == TokenKind::kName || tk.possessive) {
      // "My power bill ...", "Tomasz's cholesterol ...": a thing's.
      if (tk.kind != TokenKind::kContent || t[k].sentence_start) return false;
    }
  }
  if (k >= t.size()) return false;
  // "I've run ...", "we'd gone ...": a perfect.
  if ((t[k].ending == "ve" || t[k].ending == "d") && k + 1 < t.size()) {
    const std::string& next = word_of(text, t[k + 1]);
    if (next == "been" || past_form(t[k + 1], next)) return true;
  }
  // The verb after the subject, past adverbs and auxiliaries of manner
  // skipped.
  for (size_t v = k + 1; v < t.size() && v <= k + 3; ++v) {
    const Token& tk = t[v];
    const std::string& w = word_of(text, tk);
    if (tk.kind == TokenKind::kFunction) {
      if (one_of(w, {"was", "were", "had", "did"})) return true;
      if (one_of(w, {"has", "have"})) {
        // A perfect: "has been to", "have run".
        if (v + 1 < t.size() && (word_of(text, t[v + 1]) == "been" ||
                                 past_form(t[v + 1], word_of(text, t[v + 1])))) {
          return true;
        }
        return false;
      }
      if (one_of(w, {"just", "also", "really", "already", "only", "even", "still"})) continue;
      return false;
    }
    if (tk.kind == TokenKind::kContent) return past_form(tk, w);
    return false;
  }
  return false;
}

bool holds_one_value(const ReadText& text, size_t place, bool values) {
  if (place > text.tokens.size()) place = text.tokens.size();
  if (names_one_value_relation(text, place)) return true;
  if (names_a_preference(text) && !compared_against(text, place)) return true;
  if (copula_complement(text, place)) return true;
  return values && !tells_past_event(text);
}

}  // namespace vexlordb::conflicts
