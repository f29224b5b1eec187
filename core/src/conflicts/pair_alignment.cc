#include "conflicts/pair_alignment.h"

#include <libstemmer.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "knowledge/lexicon.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::conflicts {

namespace pw = pair_words;

namespace {

// Texts whose token grid is larger than this are not aligned (a memory of
// thousands of words is never judged word by word).
constexpr size_t kMaxGridCells = 200'000;
// Words whose forms a thread keeps.
constexpr size_t kCachedWords = 20'000;

// The Snowball English stemmer of this thread (a stemmer is not safe for
// concurrent use).
class Stemmer {
 public:
  Stemmer() : s_(sb_stemmer_new("english", "UTF_8")) {}
  ~Stemmer() {
    if (s_ != nullptr) sb_stemmer_delete(s_);
  }
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  std::string stem(std::string_view word) {
    if (s_ == nullptr) return std::string(word);
    const sb_symbol* out = sb_stemmer_stem(s_, reinterpret_cast<const sb_symbol*>(word.data()),
                                           static_cast<int>(word.size()));
    if (out == nullptr) return std::string(word);
    return std::string(reinterpret_cast<const char*>(out),
                       static_cast<size_t>(sb_stemmer_length(s_)));
  }

 private:
  sb_stemmer* s_;
};

std::string stem(std::string_view word) {
  thread_local Stemmer stemmer;
  return stemmer.stem(word);
}

// The person of a pronoun, or empty.
std::string_view person_of(std::string_view w) {
  static constexpr std::pair<std::string_view, std::string_view> kPronouns[] = {
      {"i", "1s"},     {"me", "1s"},     {"my", "1s"},     {"mine", "1s"},   {"myself", "1s"},
      {"we", "1p"},    {"us", "1p"},     {"our", "1p"},    {"ours", "1p"},   {"ourselves", "1p"},
      {"you", "2"},    {"your", "2"},    {"yours", "2"},   {"yourself", "2"}, {"yourselves", "2"},
      {"he", "3m"},    {"him", "3m"},    {"his", "3m"},    {"himself", "3m"}, {"she", "3f"},
      {"her", "3f"},   {"hers", "3f"},   {"herself", "3f"}, {"it", "3n"},    {"its", "3n"},
      {"itself", "3n"}, {"they", "3p"},  {"them", "3p"},   {"their", "3p"},  {"theirs", "3p"},
      {"themselves", "3p"},
  };
  for (const auto& [word, person] : kPronouns) {
    if (word == w) return person;
  }
  return {};
}

// The raw text of word `w` as written (with any contraction ending).
std::string_view raw(std::string_view text, const pw::Word& w) {
  return text.substr(w.offset, w.end - w.offset);
}

// The contraction ending dropped from word `w` ("s", "m", "re", ...), or
// empty.
std::string_view dropped_ending(std::string_view text, const pw::Word& w) {
  std::string_view r = raw(text, w);
  size_t apostrophe = r.rfind('\'');
  size_t width = 1;
  if (const size_t typographic = r.rfind("\xE2\x80\x99");
      typographic != std::string_view::npos &&
      (apostrophe == std::string_view::npos || typographic > apostrophe)) {
    apostrophe = typographic;
    width = 3;
  }
  if (apostrophe == std::string_view::npos || apostrophe == 0) return {};
  return r.substr(apostrophe + width);
}

// True when a sentence ends between the end of word `prev` and `next`.
bool sentence_break(std::string_view text, const pw::Word& prev, const pw::Word& next) {
  const std::string_view between = text.substr(prev.end, next.offset - prev.end);
  if (between.find(';') != std::string_view::npos) return true;
  // A full stop, question or exclamation mark ends a sentence when space
  // follows it ("Chess.com" is one name).
  const size_t mark = between.find_first_of(".!?");
  return mark != std::string_view::npos &&
         between.find_first_of(" \t\r\n", mark) != std::string_view::npos;
}

// A capitalised opening word names something when the lexicon does not
// know it as a word.
bool unknown_word(std::string_view lower) {
  return !lexicon::Lexicon::builtin().knows(lower);
}

std::vector<std::string> forms_of(const std::string& word) {
  // Words recur from text to text: each thread keeps the forms it read (a
  // bounded cache, emptied when full).
  thread_local std::unordered_map<std::string, std::vector<std::string>> cache;
  if (const auto it = cache.find(word); it != cache.end()) return it->second;
  if (cache.size() >= kCachedWords) cache.clear();
  std::vector<std::string> forms = lexicon::Lexicon::builtin().base_forms(word);
  forms.push_back(word);
  forms.push_back(stem(word));
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  cache.emplace(word, forms);
  return forms;
}

// The linked names (lower case, split into words) the text names: word
// positions covered by one.
std::vector<bool> entity_words(const std::vector<pw::Word>& words,
                               std::span<const std::string> entities) {
  std::vector<bool> covered(words.size(), false);
  for (const std::string& name : entities) {
    const std::vector<pw::Word> parts = pw::split_words(name);
    if (parts.empty() || parts.size() > words.size()) continue;
    for (size_t i = 0; i + parts.size() <= words.size(); ++i) {
      bool match = true;
      for (size_t k = 0; k < parts.size() && match; ++k) match = words[i + k].text == parts[k].text;
      if (!match) continue;
      for (size_t k = 0; k < parts.size(); ++k) covered[i + k] = true;
    }
  }
  return covered;
}

uint32_t weight(TokenKind kind) {
  switch (kind) {
    case TokenKind::kContent:
    case TokenKind::kName:
    case TokenKind::kValue: return 4;
    case TokenKind::kNegation: return 3;
    case TokenKind::kPronoun: return 2;
    case TokenKind::kCue:
    case TokenKind::kFunction: return 1;
  }
  return 1;
}

bool be_form(const Token& t) {
  static constexpr std::string_view kForms[] = {"is",   "are", "was", "were", "am", "be",
                                                "been", "being", "get", "gets", "got"};
  return t.kind == TokenKind::kFunction &&
         std::find(std::begin(kForms), std::end(kForms), t.key) != std::end(kForms);
}

bool determiner(const Token& t) {
  static constexpr std::string_view kWords[] = {"the", "a", "an", "this", "that", "these", "those"};
  return (t.kind == TokenKind::kFunction &&
          std::find(std::begin(kWords), std::end(kWords), t.key) != std::end(kWords)) ||
         t.kind == TokenKind::kPronoun;
}

// Reads a passive sentence in the order of its active ("The man was bitten
// by the dog" as "the dog bitten the man"), so that the two voices of one
// statement align: the subject moves after the verb and the agent before
// it; the form of "be" and the "by" are left out.
void read_passives_as_active(std::vector<Token>& t) {
  std::vector<Token> out;
  out.reserve(t.size());
  size_t s = 0;
  while (s < t.size()) {
    size_t e = s + 1;
    while (e < t.size() && !t[e].sentence_start) ++e;
    bool done = false;
    for (size_t k = s + 1; k + 2 < e && !done; ++k) {
      if (!be_form(t[k])) continue;
      size_t p = k + 1;
      if (p < e && t[p].kind == TokenKind::kFunction && t[p].key == "being") ++p;
      if (p + 1 >= e || t[p].kind != TokenKind::kContent) continue;
      const size_t q = p + 1;
      if (t[q].kind != TokenKind::kFunction || t[q].key != "by") continue;
      size_t agent_end = q + 1;
      while (agent_end < e && (determiner(t[agent_end]) || t[agent_end].kind == TokenKind::kName ||
                               t[agent_end].kind == TokenKind::kContent)) {
        ++agent_end;
      }
      if (agent_end == q + 1) continue;
      Token verb = t[p];
      verb.sentence_start = false;
      Token first_agent = t[q + 1];
      first_agent.sentence_start = t[s].sentence_start;
      out.push_back(std::move(first_agent));
      for (size_t i = q + 2; i < agent_end; ++i) out.push_back(t[i]);
      out.push_back(std::move(verb));
      for (size_t i = s; i < k; ++i) {
        Token moved = t[i];
        moved.sentence_start = false;
        out.push_back(std::move(moved));
      }
      for (size_t i = agent_end; i < e; ++i) out.push_back(t[i]);
      done = true;
    }
    if (!done) {
      for (size_t i = s; i < e; ++i) out.push_back(t[i]);
    }
    s = e;
  }
  t = std::move(out);
}

}  // namespace

ReadText read_text(std::string_view text, std::span<const std::string> entities) {
  ReadText out;
  out.words = pw::analyse(text);
  const std::vector<pw::Word>& words = out.words.words;
  const std::vector<bool> linked = entity_words(words, entities);

  std::vector<std::optional<size_t>> value_at(words.size());
  for (size_t v = 0; v < out.words.values.size(); ++v) {
    const pw::Item& it = out.words.values[v];
    if (it.first < words.size()) value_at[it.first] = v;
  }
  std::vector<bool> negation(words.size(), false);
  for (const pw::Span& n : out.words.negation_spans) {
    for (size_t i = n.first; i < n.last && i < words.size(); ++i) negation[i] = true;
  }

  bool at_sentence_start = true;
  for (size_t i = 0; i < words.size();) {
    const pw::Word& w = words[i];
    if (i > 0 && sentence_break(text, words[i - 1], w)) at_sentence_start = true;
    Token t;
    t.first = i;
    t.last = i + 1;
    t.sentence_start = at_sentence_start;
    at_sentence_start = false;
    if (value_at[i]) {
      const pw::Item& v = out.words.values[*value_at[i]];
      t.kind = TokenKind::kValue;
      t.key = v.key;
      t.last = std::max(v.last, i + 1);
      if (v.kind != pw::ValueKind::kLiteral) ++out.stating_tokens;
    } else if (negation[i]) {
      t.kind = TokenKind::kNegation;
      t.key = "not";
      while (t.last < words.size() && negation[t.last]) ++t.last;  // "no one", "no longer"
    } else if (std::string_view person = person_of(w.text);
               !person.empty() && !(w.capitalised && w.text != "i" && !t.sentence_start)) {
      t.kind = TokenKind::kPronoun;
      t.key = std::string(person);
    } else if (out.words.set_aside[i]) {
      t.kind = pw::is_function_word(w.text) ? TokenKind::kFunction : TokenKind::kCue;
      t.key = w.text;
    } else if (linked[i] || (w.capitalised && (!t.sentence_start || unknown_word(w.text)))) {
      t.kind = TokenKind::kName;
      t.key = w.text;
      ++out.stating_tokens;
    } else if (std::any_of(w.text.begin(), w.text.end(),
                           [](char c) { return c >= '0' && c <= '9'; })) {
      // Letters and digits mixed: a tag or an id ("m53107"), stating nothing.
      t.kind = TokenKind::kValue;
      t.key = w.text;
    } else {
      t.kind = TokenKind::kContent;
      t.key = w.text;
      t.forms = forms_of(w.text);
      ++out.stating_tokens;
    }
    const std::string_view ending = dropped_ending(text, words[t.last - 1]);
    t.ending = std::string(ending);
    if (ending == "s") {
      // "he's", "it's", "Lucia's a nurse": is; "Lucia's rabbit": possessive.
      const bool is_be = t.kind == TokenKind::kPronoun ||
                         (t.last < words.size() &&
                          (pw::is_function_word(words[t.last].text) ||
                           words[t.last].text == "not"));
      (is_be ? t.copula_after : t.possessive) = true;
    } else if (ending == "m" || ending == "re") {
      t.copula_after = true;
    }
    i = t.last;
    out.tokens.push_back(std::move(t));
  }
  read_passives_as_active(out.tokens);
  const size_t last = text.find_last_not_of(" \t\r\n\"')]}");
  out.question = last != std::string_view::npos && text[last] == '?';
  return out;
}

bool tokens_match(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::kNegation: return true;
    case TokenKind::kContent: {
      if (a.key == b.key) return true;
      // Both sorted: any shared form.
      auto ia = a.forms.begin();
      auto ib = b.forms.begin();
      while (ia != a.forms.end() && ib != b.forms.end()) {
        if (*ia == *ib) return true;
        if (*ia < *ib) {
          ++ia;
        } else {
          ++ib;
        }
      }
      return false;
    }
    default: return a.key == b.key;
  }
}

Alignment align(const ReadText& a, const ReadText& b) {
  const std::vector<Token>& ta = a.tokens;
  const std::vector<Token>& tb = b.tokens;
  const size_t n = ta.size(), m = tb.size();
  Alignment out;
  if (n > 0 && m > 0 && n * m <= kMaxGridCells) {
    // best[i][j]: the heaviest common subsequence of ta[i..] and tb[j..].
    std::vector<uint32_t> best((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return best[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        uint32_t v = std::max(at(i + 1, j), at(i, j + 1));
        if (tokens_match(ta[i], tb[j])) v = std::max(v, at(i + 1, j + 1) + weight(ta[i].kind));
        at(i, j) = v;
      }
    }
    for (size_t i = 0, j = 0; i < n && j < m;) {
      if (tokens_match(ta[i], tb[j]) && at(i, j) == at(i + 1, j + 1) + weight(ta[i].kind)) {
        out.anchors.emplace_back(i, j);
        const TokenKind k = ta[i].kind;
        if (k == TokenKind::kContent || k == TokenKind::kName || k == TokenKind::kValue) {
          ++out.content_anchors;
        }
        ++i;
        ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  size_t pa = 0, pb = 0;
  for (size_t k = 0; k <= out.anchors.size(); ++k) {
    const bool end = k == out.anchors.size();
    const size_t qa = end ? n : out.anchors[k].first;
    const size_t qb = end ? m : out.anchors[k].second;
    if (qa > pa || qb > pb) {
      out.gaps.push_back({pa, qa, pb, qb, k == 0, end});
    }
    pa = qa + 1;
    pb = qb + 1;
  }
  return out;
}

}  // namespace vexlordb::conflicts
