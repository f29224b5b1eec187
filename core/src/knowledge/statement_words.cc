#include "knowledge/statement_words.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knowledge/common_words.h"
#include "knowledge/lexicon.h"
#include "knowledge/statement_tables.h"
#include "knowledge/unicode_text.h"
#include "knowledge/word_tables.h"

namespace vexlordb::statements::detail {

namespace {

namespace tb = tables;
using text::Word;

// Adverbs that may stand between a subject, its auxiliaries, the verb and
// its particles.
constexpr std::string_view kAdverbs[] = {
    "now",        "still",       "currently",  "just",        "really",  "actually", "also",
    "finally",    "recently",    "already",    "happily",     "proudly", "mostly",   "mainly",
    "originally", "permanently", "officially", "basically",   "even",    "only",     "always",
    "usually",    "definitely",  "certainly",  "technically", "newly",   "full",     "time",
    "part",       "fulltime",    "parttime",   "both",        "all",     "totally",  "completely",
    "absolutely", "truly",       "legally",    "formally",    "quite",   "pretty",   "very",
    "so",         "super",       "severely",   "mildly",      "too",     "nowadays", "fluently",
    "natively",   "strictly",    "kind",       "sort",        "of",
};

// The word lists asked of every word, as hash sets built once.
class WordSet {
 public:
  explicit WordSet(std::span<const std::string_view> words) : set_(words.begin(), words.end()) {}
  bool has(std::string_view word) const { return set_.contains(word); }

 private:
  std::unordered_set<std::string_view> set_;
};

// ---- Tokens -------------------------------------------------------------------------

// Contractions that end in "'s" after these words are "is" or "has".
constexpr std::string_view kPronounsWithIs[] = {
    "it",      "he",       "she",     "that",      "what", "who",  "where",
    "there",   "here",     "how",     "when",      "why",  "this", "everything",
    "nothing", "everyone", "someone", "something", "let",  "one",
};

// Words after "X's" that make it "X is" ("Bob's 30", "Mei's allergic", "rate's a hundred").
bool copula_follows(const Word& next, const Word* after) {
  const std::string& n = next.text;
  if (function_word(n) || in({"not", "never", "no"}, n)) {
    return !in({"own"}, n);
  }
  if (adverb(n) || in({"allergic", "married", "engaged", "based", "moving", "going", "getting",
                       "been", "gone", "got", "left", "right", "fluent", "from"},
                      n)) {
    return true;
  }
  if (!n.empty() && n[0] >= '0' && n[0] <= '9') return true;
  if (!next.currency.empty()) return true;
  if (text::cardinal_value(n)) return true;
  if (n.ends_with("ed") && !tb::verb_forms(n).empty()) return true;
  if (n.ends_with("ing")) {
    // "Tom's moving", but "Mia's swimming lesson".
    return after == nullptr || function_word(after->text) || !tb::verb_forms(after->text).empty() ||
           after->capitalised;
  }
  // An adjective the lexicon knows as no noun ("lovely" aside).
  const lexicon::Lexicon& lx = lex();
  return lx.base_forms(n, lexicon::Pos::kNoun).empty() &&
         !lx.base_forms(n, lexicon::Pos::kAdjective).empty();
}

// Contractions typed without an apostrophe, and the two words they stand for.
struct Bare {
  std::string_view written, first, second;
};
constexpr Bare kBareContractions[] = {
    {"im", "i", "am"},           {"ive", "i", "have"},          {"dont", "do", "not"},
    {"doesnt", "does", "not"},   {"didnt", "did", "not"},       {"cant", "can", "not"},
    {"wont", "will", "not"},     {"isnt", "is", "not"},         {"arent", "are", "not"},
    {"wasnt", "was", "not"},     {"werent", "were", "not"},     {"havent", "have", "not"},
    {"hasnt", "has", "not"},     {"hadnt", "had", "not"},       {"couldnt", "could", "not"},
    {"wouldnt", "would", "not"}, {"shouldnt", "should", "not"}, {"thats", "that", "is"},
    {"whats", "what", "is"},     {"hes", "he", "is"},           {"shes", "she", "is"},
    {"theres", "there", "is"},   {"youre", "you", "are"},       {"theyre", "they", "are"},
};
const Bare* bare_contraction(std::string_view word) {
  for (const Bare& b : kBareContractions) {
    if (b.written == word) return &b;
  }
  return nullptr;
}

class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {
    std::vector<Word> split = text::split_words(text);
    w_.reserve(split.size() + 4);
    info_.reserve(split.size() + 4);
    for (size_t k = 0; k < split.size(); ++k) {
      Word& word = split[k];
      // The "not" of "n't" shares its word's span: one token each.
      const bool same_span = k > 0 && split[k - 1].offset == word.offset;
      std::string_view ending;
      if (!same_span) ending = contraction_ending(word);
      const bool pause = word.pause_after;
      // Contractions typed without their apostrophe ("im", "dont").
      if (ending.empty()) {
        if (const Bare* bare = bare_contraction(word.text)) {
          word.text = std::string(bare->first);
          add(std::move(word));
          add_synthetic(bare->second, pause);
          continue;
        }
      }
      add(std::move(word));
      if (ending.empty()) continue;
      if (ending == "s") {
        if (word_tables::contains(kPronounsWithIs, w_.back().text)) {
          add_synthetic("is", pause);
        } else {
          pending_s_.push_back(w_.size() - 1);  // "is" or a possessive: decided below
        }
      } else if (ending == "m") {
        add_synthetic("am", pause);
      } else if (ending == "re") {
        add_synthetic("are", pause);
      } else if (ending == "ve") {
        add_synthetic("have", pause);
      } else if (ending == "ll") {
        add_synthetic("will", pause);
      } else if (ending == "d") {
        add_synthetic("would", pause);
      }
    }
    mark_pauses();
    decide_s();
    bare_role_copulas();
  }

  std::vector<Word>& words() { return w_; }
  std::vector<TokInfo>& info() { return info_; }

 private:
  // The ending dropped after an apostrophe ("s", "m", "re", "ve", "ll",
  // "d"), or "s" for a plural possessive ("parents'"); empty when none.
  std::string_view contraction_ending(const Word& word) const {
    const std::string_view written = text_.substr(word.offset, word.end - word.offset);
    size_t apostrophe = written.rfind('\'');
    size_t width = 1;
    const size_t typographic = written.rfind("\xE2\x80\x99");
    if (typographic != std::string_view::npos &&
        (apostrophe == std::string_view::npos || typographic > apostrophe)) {
      apostrophe = typographic;
      width = 3;
    }
    if (apostrophe != std::string_view::npos && apostrophe > 0) {
      const std::string ending = text::to_lower(written.substr(apostrophe + width));
      for (std::string_view e : {"s", "m", "re", "ve", "ll", "d"}) {
        if (ending == e) return e;
      }
      return {};
    }
    // "parents' house": an apostrophe right after a word ending in "s".
    if (word.end < text_.size() && text_[word.end] == '\'' && !word.text.empty() &&
        word.text.back() == 's' &&
        (word.end + 1 >= text_.size() ||
         !text::is_alphanumeric(static_cast<unsigned char>(text_[word.end + 1])))) {
      return "'";
    }
    return {};
  }

  void add(Word&& word) {
    w_.push_back(std::move(word));
    info_.emplace_back();
  }

  // The verb of a contraction, after the word it was written on.
  void add_synthetic(std::string_view verb, bool pause) {
    Word v;
    v.text = std::string(verb);
    v.offset = v.end = w_.back().end;
    v.pause_after = pause;
    w_.back().pause_after = false;
    add(std::move(v));
    info_.back().synthetic = true;
  }

  void mark_pauses() {
    for (size_t k = 0; k < w_.size(); ++k) {
      const size_t from = w_[k].end;
      size_t to = text_.size();
      for (size_t m = k + 1; m < w_.size(); ++m) {
        if (w_[m].offset >= from && !info_[m].synthetic) {
          to = w_[m].offset;
          break;
        }
        if (info_[m].synthetic) {
          to = from;
          break;
        }
      }
      const std::string_view gap = text_.substr(from, to > from ? to - from : 0);
      TokInfo& t = info_[k];
      if (gap.empty()) continue;
      const bool space = gap.find_first_of(" \t\r\n") != std::string_view::npos;
      const bool last = to == text_.size();
      if (!space && !last) {
        t.joined = true;
        if (gap == "'") t.joined = false;
        continue;
      }
      if (gap.find('\n') != std::string_view::npos) t.mark = kLine;
      if (gap.find('?') != std::string_view::npos) {
        t.mark = kAsk;
      } else if (gap.find('!') != std::string_view::npos) {
        t.mark = kBang;
      } else if (gap.find('.') != std::string_view::npos) {
        t.mark = kStop;
      } else if (gap.find(';') != std::string_view::npos) {
        t.mark = kSemicolon;
      } else if (gap.find(':') != std::string_view::npos) {
        t.mark = kColon;
      } else if (gap.find_first_of("()[]") != std::string_view::npos ||
                 gap.find("\xE2\x80\x94") != std::string_view::npos ||
                 gap.find("\xE2\x80\x93") != std::string_view::npos ||
                 gap.find(" - ") != std::string_view::npos) {
        t.mark = t.mark == kLine ? kLine : kDash;
      } else if (gap.find(',') != std::string_view::npos) {
        if (t.mark != kLine) t.mark = kComma;
      }
      if (gap.find('\'') == 0 && w_[k].text.back() == 's') t.possessive = true;
    }
    for (size_t k = 0; k < w_.size(); ++k) {
      TokInfo& t = info_[k];
      if (t.mark == kStop) {
        // Not after a title or an initial ("Dr. Rowe", "J. Smith").
        const std::string_view written = text_.substr(w_[k].offset, w_[k].end - w_[k].offset);
        const bool title = word_tables::contains(word_tables::kAbbreviations, written);
        const bool initial = written.size() == 1 && w_[k].capitalised;
        if ((title || initial) && k + 1 < w_.size() && w_[k + 1].capitalised) t.mark = kNoMark;
      }
      t.sentence_end = k + 1 == w_.size() || t.mark == kStop || t.mark == kBang || t.mark == kAsk ||
                       t.mark == kLine;
    }
  }

  // "X's": a possessive unless what follows makes it "X is". After one's
  // attribute's noun a name makes it "is" too ("My name's Rosalind", "our
  // GP's Dr Rowe").
  void decide_s() {
    for (size_t n = pending_s_.size(); n-- > 0;) {
      const size_t k = pending_s_[n];
      const bool end = info_[k].mark != kNoMark || k + 1 >= w_.size();
      const Word* after = k + 2 < w_.size() && info_[k + 1].mark == kNoMark ? &w_[k + 2] : nullptr;
      if (!end && !copula_follows(w_[k + 1], after) && !attribute_before_name(k)) {
        info_[k].possessive = true;
        continue;
      }
      insert_is(k);
    }
  }

  // Token k is one's attribute's noun ("my name") and a name follows.
  bool attribute_before_name(size_t k) const {
    if (k == 0 || k + 1 >= w_.size() || !w_[k + 1].capitalised || w_[k + 1].text == "i") {
      return false;
    }
    if (!in({"my", "our", "his", "her", "their", "your"}, w_[k - 1].text)) return false;
    std::string_view word = w_[k].text;
    size_t length = 0;
    return tb::find_noun(std::span(&word, 1), &length) != nullptr;
  }

  // "is" inserted after token k, which the "'s" ended.
  void insert_is(size_t k) {
    Word v;
    v.text = "is";
    v.offset = v.end = w_[k].end;
    v.pause_after = w_[k].pause_after;
    w_[k].pause_after = false;
    TokInfo vi;
    vi.synthetic = true;
    vi.mark = info_[k].mark;
    vi.sentence_end = info_[k].sentence_end;
    info_[k].mark = kNoMark;
    info_[k].sentence_end = false;
    w_.insert(w_.begin() + static_cast<std::ptrdiff_t>(k + 1), std::move(v));
    info_.insert(info_.begin() + static_cast<std::ptrdiff_t>(k + 1), vi);
  }

  // "my brothers a plumber", "my sisters allergic to nuts": a role's "'s"
  // typed without its apostrophe, where only "is" can follow (an article,
  // a number, a negation, an adjective; not a verb, nor a noun the role
  // owns: "my sisters name" is a possessive, read with the noun).
  void bare_role_copulas() {
    for (size_t k = w_.size(); k-- > 1;) {
      const std::string& t = w_[k].text;
      if (t.size() < 4 || t.back() != 's' || info_[k].mark != kNoMark || k + 1 >= w_.size() ||
          info_[k].synthetic || info_[k].possessive) {
        continue;
      }
      if (!in({"my", "our", "his", "her", "their"}, w_[k - 1].text) || tb::find_role(t)) continue;
      const std::string single = t.substr(0, t.size() - 1);
      const tb::Role* role = tb::find_role(single);
      if (role == nullptr || role->kind != tb::RoleKind::kRelation) continue;
      const Word& next = w_[k + 1];
      const std::string& n = next.text;
      bool copula = in({"a", "an", "not", "never", "so", "very", "really", "still", "also", "now",
                        "always", "such", "allergic", "married", "engaged", "from"},
                       n) ||
                    (!n.empty() && n[0] >= '0' && n[0] <= '9') || text::cardinal_value(n);
      if (!copula && !function_word(n) && tb::verb_forms(n).empty()) {
        // An adjective the lexicon knows as no noun ("vegan" is both: read
        // by the tables' diet words as no noun the role owns).
        const lexicon::Lexicon& lx = lex();
        copula = (lx.base_forms(n, lexicon::Pos::kNoun).empty() &&
                  !lx.base_forms(n, lexicon::Pos::kAdjective).empty()) ||
                 tb::is_diet(n);
      }
      if (!copula) continue;
      w_[k].text = single;
      insert_is(k);
    }
  }

  std::string_view text_;
  std::vector<Word> w_;
  std::vector<TokInfo> info_;
  std::vector<size_t> pending_s_;
};

}  // namespace

const lexicon::Lexicon& lex() { return lexicon::Lexicon::builtin(); }

bool function_word(std::string_view word) {
  // Never destroyed: a background thread may still read it while the process exits.
  static const WordSet& set = *new const WordSet(word_tables::kFunctionWords);
  return set.has(word);
}
bool adverb(std::string_view word) {
  static const WordSet& set = *new const WordSet(kAdverbs);
  return set.has(word);
}

WordsOfText::WordsOfText(std::string_view text) : text_(text) {
  Tokens tokens(text);
  w_ = std::move(tokens.words());
  info_ = std::move(tokens.info());
  lowercase_ = std::none_of(w_.begin(), w_.end(),
                            [](const Word& w) { return w.capitalised && w.text != "i"; });
}

bool WordsOfText::is_verb_form(size_t i) const { return !tb::verb_forms(at(i)).empty(); }

bool WordsOfText::has_lemma(size_t i, std::string_view lemma) const {
  for (const tb::VerbForm& f : tb::verb_forms(at(i))) {
    if (f.lemma == lemma) return true;
  }
  return false;
}

// A word written with a capital that reads as a name: inside its
// sentence, or opening it and no common word.
bool WordsOfText::name_word(size_t i) const {
  if (i >= w_.size() || info_[i].synthetic) return false;
  if (!w_[i].capitalised) return lowercase_ && lowercase_name(i);
  const std::string& t = w_[i].text;
  if (t == "i") return false;
  if (word_tables::contains(kTitles, t)) return true;
  if (function_word(t)) return false;
  // A month or a day is a date, unless a role stands right before it.
  if ((text::month_of(t) || text::weekday_of(t)) && !(i > 0 && tb::find_role(at(i - 1))))
    return false;
  if (w_[i].sentence_start ||
      (i > 0 && info_[i - 1].mark != kNoMark && info_[i - 1].mark != kComma)) {
    if (graph::is_common_word(t) || word_tables::contains(word_tables::kInterjections, t) ||
        !tb::verb_forms(t).empty() || tb::is_event_noun(t)) {
      return false;
    }
  }
  return true;
}

// In a text written all in lower case, a word that is no common word
// reads as a name ("mei lives in rome": "mei", "rome").
bool WordsOfText::lowercase_name(size_t i) const {
  const std::string& t = w_[i].text;
  if (t.size() < 2 || digits(i) || function_word(t) ||
      word_tables::contains(word_tables::kInterjections, t) || is_verb_form(i) ||
      tb::find_role(t) || text::is_value_word(t)) {
    return false;
  }
  return !graph::is_common_word(t);
}

std::string WordsOfText::written(size_t b, size_t e) const {
  if (b >= e) return {};
  return std::string(text_.substr(w_[b].offset, w_[e - 1].end - w_[b].offset));
}

std::string WordsOfText::join(size_t b, size_t e) const {
  std::string out;
  for (size_t k = b; k < e; ++k) {
    if (info_[k].synthetic) continue;
    if (!out.empty()) out.push_back(' ');
    out += at(k);
  }
  return out;
}

// A capitalised run: "Dr Rowe", "Mei", "Westfield Primary", "Galaxy S23".
size_t WordsOfText::name_run(size_t i, size_t e, bool things) const {
  size_t k = i;
  while (k < e) {
    if (name_word(k) || (k > i && things && (digits(k) || w_[k].capitalised)) ||
        (k > i && w_[k].capitalised && !info_[k].synthetic && at(k) != "i")) {
      if (info_[k].possessive || pause(k)) return k + 1;
      ++k;
      continue;
    }
    // "University of Bath", "Marks and Spencer".
    if (k > i && in({"of", "and", "&", "de", "la", "le", "van", "von", "du", "del", "da"}, at(k)) &&
        k + 1 < e && name_word(k + 1) && !is(k + 1, "i") && at(k) != "and") {
      ++k;
      continue;
    }
    break;
  }
  return k;
}

bool WordsOfText::noun_word(size_t k) const {
  if (k >= w_.size() || info_[k].synthetic) return false;
  const std::string& t = at(k);
  if (function_word(t) || in({"not", "never", "no", "here", "now"}, t)) {
    return false;
  }
  // A time said after the value ("last year", "every morning", "these days").
  if (in({"last", "next", "every", "ago", "yesterday", "today", "tomorrow", "tonight", "recently",
          "lately", "daily", "nowadays", "anymore", "already", "again"},
         t)) {
    return false;
  }
  // An adverbial said after the value ("cats after all", "tea anyway").
  if (in({"after", "before", "like", "anyway", "anyways", "honestly", "lol", "haha", "tbh", "btw",
          "fyi", "imo", "ngl", "lmao", "rofl", "xx", "xo",
          "obviously", "apparently", "actually", "basically", "literally", "definitely",
          "probably", "maybe", "instead", "otherwise", "tho", "ever", "since", "sadly",
          "luckily", "unfortunately", "thankfully", "hopefully", "fortunately"},
         t)) {
    return false;
  }
  return !digits(k);
}

}  // namespace vexlordb::statements::detail
