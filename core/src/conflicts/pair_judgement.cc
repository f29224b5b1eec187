#include "conflicts/pair_judgement.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "conflicts/pair_alignment.h"
#include "conflicts/pair_words.h"
#include "conflicts/statement_shape.h"
#include "conflicts/substitution_token_form.h"
#include "knowledge/lexicon.h"
#include "knowledge/statements.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::conflicts {

namespace pw = pair_words;

struct CategoryMembers {
  MemberTokenForm form = MemberTokenForm::plain();
  std::vector<std::string> names;         // category names
  std::vector<bool> exclusive;            // by category
  std::unordered_map<std::string, std::vector<uint32_t>> by_token;  // stored token -> categories
  size_t longest = 1;                     // words in the longest plain member
};

// One side of a pair, read once.
struct PreparedSide {
  double created_at = 0;
  std::string raw;  // the text as given
  std::string speaker;
  ReadText text;
  statements::TextReading reading;  // offsets into `raw`
  std::vector<pw::Item> members;                         // category members the text names
  std::vector<std::vector<uint32_t>> member_categories;  // by members index

  bool has_member(std::string_view key) const {
    return std::any_of(members.begin(), members.end(),
                       [&](const pw::Item& it) { return it.key == key; });
  }
};

namespace {

using Side = PreparedSide;
using lexicon::WordRelation;

// Two words whose senses meet this many hypernym links up (both counted)
// are members of one kind: "tea" / "coffee" (2), "cat" / "dog" (4); beyond,
// rare senses start to meet ("dog" / "banana", 6).
constexpr int kSiblingLinks = 4;
// Between texts worded apart, only the closest kinds count ("tea" /
// "coffee"): a looser bound meets words of one topic ("flying" / "plane").
constexpr int kCloseSiblingLinks = 2;

// The category members `text` names: word sequences of up to
// `members.longest` words, and its white-space pieces as written ("c++",
// "next.js").
void find_members(Side& side, const CategoryMembers& members, std::string_view text) {
  if (members.by_token.empty()) return;
  auto categories_of = [&](const std::string& candidate) {
    std::vector<uint32_t> found;
    auto add = [&](const std::string& stored) {
      const auto it = members.by_token.find(stored);
      if (it != members.by_token.end()) found.insert(found.end(), it->second.begin(), it->second.end());
    };
    add(candidate);
    if (members.form.keyed()) add(members.form.lookup_form(candidate));
    return found;
  };
  auto add_member = [&](std::string key, size_t first, size_t last) {
    if (last <= first || side.has_member(key)) return;
    std::vector<uint32_t> cats = categories_of(key);
    if (cats.empty()) return;
    side.members.push_back({std::move(key), first, last});
    side.member_categories.push_back(std::move(cats));
  };
  const std::vector<pw::Word>& words = side.text.words.words;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string phrase;
    for (size_t n = 1; n <= members.longest && i + n <= words.size(); ++n) {
      if (n > 1) phrase += ' ';
      phrase += words[i + n - 1].text;
      add_member(phrase, i, i + n);
    }
  }
  text::for_each_white_space_piece(text, [&](std::string_view piece) {
    size_t lo = 0, hi = piece.size();
    while (lo < hi && std::string_view("\"'([{").find(piece[lo]) != std::string_view::npos) ++lo;
    while (hi > lo && std::string_view("\"')]},.;:!?").find(piece[hi - 1]) != std::string_view::npos) {
      --hi;
    }
    if (lo == hi) return;
    // The words inside the piece.
    const size_t begin = static_cast<size_t>(piece.data() - text.data()) + lo;
    const size_t end = begin + (hi - lo);
    size_t first = words.size(), last = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i].offset >= begin && words[i].end <= end) {
        first = std::min(first, i);
        last = i + 1;
      }
    }
    if (first < last) add_member(text::to_lower(piece.substr(lo, hi - lo)), first, last);
  });
}

bool stating(const Token& t) {
  return t.kind == TokenKind::kContent || t.kind == TokenKind::kName || t.kind == TokenKind::kValue;
}

// A content word's relation to another in the lexicon, read as the
// judgement reads it.
enum class Sense : uint8_t { kNone, kSame, kOpposite };

// The lexicon's reading of a word: the judgement asks many relations of
// the words of a few texts, so each thread keeps the words it read (a
// bounded cache, emptied when full; shared, so a reading stays whole while
// a caller holds it).
std::shared_ptr<const lexicon::Lexicon::Word> lexicon_word(const std::string& word) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const lexicon::Lexicon::Word>>
      cache;
  if (const auto it = cache.find(word); it != cache.end()) return it->second;
  if (cache.size() >= 20'000) cache.clear();
  auto read = std::make_shared<const lexicon::Lexicon::Word>(
      lexicon::Lexicon::builtin().read_word(word));
  cache.emplace(word, read);
  return read;
}

// The lexicon's relation of two words; each thread keeps the pairs it
// asked (a bounded cache, emptied when full).
WordRelation word_relation(const std::string& a, const std::string& b) {
  thread_local std::unordered_map<std::string, WordRelation> cache;
  std::string key = a;
  key.push_back('\x1f');
  key.append(b);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  if (cache.size() >= 50'000) cache.clear();
  const auto word_a = lexicon_word(a);
  const auto word_b = lexicon_word(b);
  const WordRelation r = lexicon::Lexicon::builtin().relation(*word_a, *word_b);
  cache.emplace(std::move(key), r);
  return r;
}

// The fewest hypernym links parting two kinds of one kind
// (Lexicon::sibling_links), from the words' cached readings.
int sibling_links(const std::string& a, const std::string& b) {
  const auto word_a = lexicon_word(a);
  const auto word_b = lexicon_word(b);
  return lexicon::Lexicon::builtin().sibling_links(*word_a, *word_b);
}

Sense sense_of(const Token& a, const Token& b) {
  if (a.kind != b.kind) return Sense::kNone;
  if (a.kind != TokenKind::kContent && a.kind != TokenKind::kFunction) return Sense::kNone;
  if (tokens_match(a, b)) return Sense::kSame;
  switch (word_relation(a.key, b.key)) {
    case WordRelation::kAntonym: return Sense::kOpposite;
    case WordRelation::kNone: return Sense::kNone;
    default: return a.kind == TokenKind::kContent ? Sense::kSame : Sense::kNone;
  }
}

// What the two texts put in one gap of their frame.
struct GapReading {
  const Gap* gap = nullptr;
  int negations_a = 0, negations_b = 0;
  std::vector<size_t> left_a, left_b;  // stating tokens (and other persons) no counterpart covers
  std::vector<std::pair<size_t, size_t>> antonyms;
  size_t same_pairs = 0;  // words of one sense, one each side
  bool substitution() const { return !left_a.empty() && !left_b.empty(); }
};

// The category both texts name a member of in this gap, one each.
struct MemberSwap {
  uint32_t category = 0;
  std::string a, b;
};

// True when the tokens `k` of `t` are one weekday said as a habit: in the
// plural ("on Wednesdays") or after "every".
bool habitual_day(const ReadText& t, const std::vector<size_t>& k) {
  static constexpr std::string_view kDays[] = {"monday", "tuesday", "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};
  if (k.size() != 1) return false;
  const Token& tk = t.tokens[k.front()];
  if (tk.last != tk.first + 1) return false;
  const std::string& word = t.words.words[tk.first].text;
  for (std::string_view day : kDays) {
    if (word == str_cat(day, "s")) return true;
    if (word == day && tk.first > 0 && t.words.words[tk.first - 1].text == "every") return true;
  }
  return false;
}

// True when `t` tells when a place opens or closes.
bool tells_hours(const ReadText& t) {
  return std::any_of(t.words.words.begin(), t.words.words.end(), [](const auto& w) {
    return w.text == "open" || w.text == "opens" || w.text == "close" || w.text == "closes" ||
           w.text == "shuts" || w.text == "opening" || w.text == "closing";
  });
}

// True when an anchored token of `t` (one the other text states alike) is
// a value.
bool shares_a_value(const ReadText& t, const std::vector<bool>& anchored) {
  for (size_t i = 0; i < t.tokens.size(); ++i) {
    if (anchored[i] && t.tokens[i].kind == TokenKind::kValue) return true;
  }
  return false;
}

class PairReading {
 public:
  PairReading(const Side& a, const Side& b) : a_(a), b_(b), alignment_(align(a.text, b.text)) {
    anchored_a_.assign(a.text.tokens.size(), false);
    anchored_b_.assign(b.text.tokens.size(), false);
    for (const auto& [i, j] : alignment_.anchors) {
      anchored_a_[i] = true;
      anchored_b_[j] = true;
    }
    for (const Gap& g : alignment_.gaps) gaps_.push_back(read_gap(g));
    cross_pair();
  }

  const Side& a() const { return a_; }
  const Side& b() const { return b_; }
  const Alignment& alignment() const { return alignment_; }
  const std::vector<GapReading>& gaps() const { return gaps_; }
  const std::vector<bool>& anchored_a() const { return anchored_a_; }
  const std::vector<bool>& anchored_b() const { return anchored_b_; }

  // Negations where they stand: one text has one in a place where the
  // other has none.
  int negation_balance() const {
    int balance = 0;
    for (const GapReading& g : gaps_) balance += g.negations_a - g.negations_b;
    return balance;
  }

  size_t substitutions() const {
    return static_cast<size_t>(std::count_if(gaps_.begin(), gaps_.end(),
                                             [](const GapReading& g) { return g.substitution(); }));
  }

  bool any_antonym() const {
    return std::any_of(gaps_.begin(), gaps_.end(),
                       [](const GapReading& g) { return !g.antonyms.empty(); });
  }

  // Stating tokens one text adds where the other has nothing, on both
  // sides: the texts are worded apart rather than one adding to the other.
  bool both_add() const { return both_added_; }
  // A stated word stands in another place of each text.
  bool moved() const { return moved_; }

  // The frame holds both texts: few places differ, each by a few words, and
  // something stated is shared (or both texts are a word or two). A place
  // where each text puts other ordinary words is a place of the frame only
  // when it is one word against one, or two words of one kind; otherwise
  // the texts are worded apart.
  bool aligned() const {
    // A stated word in another place of each text: the texts are worded
    // apart (restructured), not one frame.
    if (alignment_.anchors.empty() || both_add() || moved_) return false;
    size_t places = 0;
    for (const GapReading& g : gaps_) {
      if (!g.substitution()) continue;
      ++places;
      if (g.left_a.size() > 3 || g.left_b.size() > 3) return false;
      if (!holds_values_or_names(g) && !(g.left_a.size() == 1 && g.left_b.size() == 1) &&
          !holds_kinds(g)) {
        return false;
      }
    }
    if (places > 2) return false;
    if (a_.text.stating_tokens <= 2 && b_.text.stating_tokens <= 2) return true;
    // The frame holds more of what is stated than the places do, and at
    // least half of what the shorter text states.
    size_t substituted = 0;
    for (const GapReading& g : gaps_) {
      if (g.substitution()) substituted += g.left_a.size() + g.left_b.size();
    }
    size_t covered = alignment_.content_anchors;
    for (const GapReading& g : gaps_) covered += g.same_pairs;
    const size_t shorter = std::min(a_.text.stating_tokens, b_.text.stating_tokens);
    return alignment_.content_anchors >= 1 && substituted <= 2 * alignment_.content_anchors + 1 &&
           2 * covered >= shorter;
  }

  // A value, a name or a person on each side of the place.
  bool holds_values_or_names(const GapReading& g) const {
    auto any = [](const ReadText& t, const std::vector<size_t>& k) {
      return std::any_of(k.begin(), k.end(), [&](size_t i) {
        const Token& tk = t.tokens[i];
        return tk.kind == TokenKind::kValue || tk.kind == TokenKind::kName ||
               (tk.kind == TokenKind::kPronoun && tk.key != "3n");
      });
    };
    return any(a_.text, g.left_a) && any(b_.text, g.left_b);
  }

  // Two words of one kind on the two sides of the place.
  bool holds_kinds(const GapReading& g) const {
    for (size_t i : g.left_a) {
      for (size_t j : g.left_b) {
        const int links = sibling_links(a_.text.tokens[i].key, b_.text.tokens[j].key);
        if (links >= 0 && links <= kSiblingLinks) return true;
      }
    }
    return false;
  }

  // A substituted word of one text stands elsewhere in the other: the same
  // words in other roles.
  bool roles_swapped() const {
    // The same words, two things among them in another order ("the dog bit
    // the man" / "the man bit the dog"), unless one is the passive of the
    // other or the clauses come in another order. A describing word moved
    // ("an electric guitar" / "a guitar which is electric") is no role.
    if (moved_ && same_words() && things_reordered() && !passive(a_.text) &&
        !passive(b_.text) && !clauses_reordered()) {
      return true;
    }
    bool a_elsewhere = false, b_elsewhere = false;
    for (const GapReading& g : gaps_) {
      if (!g.substitution()) continue;
      for (size_t i : g.left_a) a_elsewhere = a_elsewhere || named_outside(b_.text, g.gap->b_first, g.gap->b_last, a_.text.tokens[i]);
      for (size_t j : g.left_b) b_elsewhere = b_elsewhere || named_outside(a_.text, g.gap->a_first, g.gap->a_last, b_.text.tokens[j]);
    }
    return a_elsewhere && b_elsewhere;
  }

  // Two words that name things (names, or words with no describing sense)
  // stand in one order in a text and the other order in the other.
  bool things_reordered() const {
    const lexicon::Lexicon& lex = lexicon::Lexicon::builtin();
    auto thing = [&](const Token& t) {
      if (t.kind == TokenKind::kName) return true;
      return t.kind == TokenKind::kContent &&
             lex.base_forms(t.key, lexicon::Pos::kAdjective).empty() &&
             lex.base_forms(t.key, lexicon::Pos::kAdverb).empty();
    };
    // The first place of each thing of `a` in `b`.
    std::vector<std::pair<size_t, size_t>> places;  // (position in a, position in b)
    for (size_t i = 0; i < a_.text.tokens.size(); ++i) {
      const Token& x = a_.text.tokens[i];
      if (!thing(x)) continue;
      for (size_t j = 0; j < b_.text.tokens.size(); ++j) {
        if (tokens_match(x, b_.text.tokens[j])) {
          places.emplace_back(i, j);
          break;
        }
      }
    }
    for (size_t p = 0; p < places.size(); ++p) {
      for (size_t q = p + 1; q < places.size(); ++q) {
        if (places[q].second < places[p].second) return true;
      }
    }
    return false;
  }

  // The texts are the same clauses in another order ("I run on Mondays and
  // swim on Fridays" / "I swim on Fridays and run on Mondays"): the stated
  // words of each clause, in order, are those of one clause of the other.
  bool clauses_reordered() const {
    auto clauses = [](const ReadText& text) {
      std::vector<std::vector<const Token*>> out(1);
      for (const Token& t : text.tokens) {
        const bool joint = t.sentence_start || (t.kind == TokenKind::kFunction &&
                                                (t.key == "and" || t.key == "but" ||
                                                 t.key == "while" || t.key == "then"));
        if (joint && !out.back().empty()) out.emplace_back();
        if (stating(t)) out.back().push_back(&t);
      }
      if (out.back().empty()) out.pop_back();
      return out;
    };
    std::vector<std::vector<const Token*>> ca = clauses(a_.text), cb = clauses(b_.text);
    if (ca.size() < 2 || ca.size() != cb.size()) return false;
    for (const auto& clause : ca) {
      auto it = std::find_if(cb.begin(), cb.end(), [&](const std::vector<const Token*>& other) {
        if (other.size() != clause.size()) return false;
        for (size_t k = 0; k < clause.size(); ++k) {
          if (!tokens_match(*clause[k], *other[k])) return false;
        }
        return true;
      });
      if (it == cb.end()) return false;
      cb.erase(it);
    }
    return true;
  }

  // The stated words of both texts pair up one to one.
  bool same_words() const {
    std::vector<const Token*> left;
    for (const Token& t : b_.text.tokens) {
      if (stating(t)) left.push_back(&t);
    }
    for (const Token& t : a_.text.tokens) {
      if (!stating(t)) continue;
      auto it = std::find_if(left.begin(), left.end(),
                             [&](const Token* o) { return tokens_match(*o, t); });
      if (it == left.end()) return false;
      left.erase(it);
    }
    return left.empty();
  }

  // A substitution inside both texts' subject (the words before the verb):
  // the same statement about another subject.
  const GapReading* subject_substitution() const {
    const size_t end_a = subject_end(a_.text), end_b = subject_end(b_.text);
    for (const GapReading& g : gaps_) {
      if (g.substitution() && g.left_a.back() < end_a && g.left_b.back() < end_b) return &g;
    }
    return nullptr;
  }

  // Two members of one category, one each, in a substituted place.
  std::optional<MemberSwap> member_swap(const CategoryMembers& m) const {
    for (const GapReading& g : gaps_) {
      if (!g.substitution()) continue;
      for (size_t i = 0; i < a_.members.size(); ++i) {
        if (!within(a_.members[i], a_.text, g.gap->a_first, g.gap->a_last)) continue;
        for (size_t j = 0; j < b_.members.size(); ++j) {
          if (!within(b_.members[j], b_.text, g.gap->b_first, g.gap->b_last)) continue;
          if (a_.members[i].key == b_.members[j].key) continue;
          for (uint32_t c : a_.member_categories[i]) {
            const auto& other = b_.member_categories[j];
            if (std::find(other.begin(), other.end(), c) != other.end()) {
              return MemberSwap{c, a_.members[i].key, b_.members[j].key};
            }
          }
        }
      }
      (void)m;
    }
    return std::nullopt;
  }

 private:
  static bool within(const pw::Item& item, const ReadText& text, size_t first_token, size_t last_token) {
    if (first_token >= last_token) return false;
    const size_t first_word = text.tokens[first_token].first;
    const size_t last_word = text.tokens[last_token - 1].last;
    return item.first >= first_word && item.last <= last_word;
  }

  static bool named_outside(const ReadText& text, size_t first, size_t last, const Token& t) {
    if (t.kind != TokenKind::kContent && t.kind != TokenKind::kName) return false;
    for (size_t k = 0; k < text.tokens.size(); ++k) {
      if (k >= first && k < last) continue;
      if (tokens_match(text.tokens[k], t)) return true;
    }
    return false;
  }

  // A passive: a form of "be" or "get", then a past form, then "by".
  static bool passive(const ReadText& text) {
    const std::vector<Token>& t = text.tokens;
    for (size_t k = 0; k + 2 < t.size(); ++k) {
      const bool be = is_copula(t[k]) || (t[k].kind == TokenKind::kFunction &&
                                          (t[k].key == "get" || t[k].key == "got" ||
                                           t[k].key == "being"));
      if (!be || t[k + 1].kind != TokenKind::kContent) continue;
      for (size_t q = k + 2; q < t.size() && q <= k + 4; ++q) {
        if (t[q].kind == TokenKind::kFunction && t[q].key == "by") return true;
      }
    }
    return false;
  }

  // The token after the subject: the first copula (included when the
  // subject carries it, "I'm") or the first word that can be a verb.
  static size_t subject_end(const ReadText& text) {
    const std::vector<Token>& t = text.tokens;
    for (size_t k = 0; k < t.size(); ++k) {
      if (k > 0 && t[k].sentence_start) return k;
      if (t[k].copula_after) return k + 1;
      if (is_copula(t[k])) return k;
      if (t[k].kind == TokenKind::kFunction &&
          (t[k].key == "has" || t[k].key == "have" || t[k].key == "had" || t[k].key == "do" ||
           t[k].key == "does" || t[k].key == "did" || t[k].key == "can" || t[k].key == "will" ||
           t[k].key == "would" || t[k].key == "could" || t[k].key == "should" ||
           t[k].key == "may" || t[k].key == "might" || t[k].key == "must" || t[k].key == "get" ||
           t[k].key == "gets" || t[k].key == "got")) {
        return k;
      }
      if (t[k].kind == TokenKind::kNegation || t[k].kind == TokenKind::kCue) return k;
      if (t[k].kind == TokenKind::kContent &&
          !lexicon::Lexicon::builtin().base_forms(t[k].key, lexicon::Pos::kVerb).empty()) {
        // An opening word that can be a verb is the verb of a command
        // ("Store it in ...") when an object follows; else the subject
        // ("Thunder frightens ...").
        if (k > 0 || (k + 1 < t.size() && (t[k + 1].kind == TokenKind::kPronoun ||
                                           (t[k + 1].kind == TokenKind::kFunction &&
                                            (t[k + 1].key == "a" || t[k + 1].key == "an" ||
                                             t[k + 1].key == "the"))))) {
          return k;
        }
      }
    }
    return 0;  // no verb found: no subject told apart
  }

  GapReading read_gap(const Gap& g) const {
    GapReading r;
    r.gap = &g;
    const std::vector<Token>& ta = a_.text.tokens;
    const std::vector<Token>& tb = b_.text.tokens;
    std::vector<size_t> sa, sb, fa, fb;
    // A negation counts where it stands: in the frame's place, not when it
    // negates words one side adds after it where the other has nothing ("I
    // love my job, not my commute").
    auto states_any = [](const std::vector<Token>& t, size_t first, size_t last) {
      for (size_t k = first; k < last; ++k) {
        if (stating(t[k])) return true;
      }
      return false;
    };
    auto negations = [](const std::vector<Token>& t, size_t first, size_t last, bool added) {
      int n = 0;
      for (size_t k = first; k < last; ++k) {
        if (t[k].kind != TokenKind::kNegation) continue;
        bool negates_added = false;
        for (size_t q = k + 1; added && q < last && !negates_added; ++q) negates_added = stating(t[q]);
        if (!negates_added) ++n;
      }
      return n;
    };
    r.negations_a = negations(ta, g.a_first, g.a_last, !states_any(tb, g.b_first, g.b_last));
    r.negations_b = negations(tb, g.b_first, g.b_last, !states_any(ta, g.a_first, g.a_last));
    for (size_t i = g.a_first; i < g.a_last; ++i) {
      if (stating(ta[i]) || ta[i].kind == TokenKind::kPronoun) sa.push_back(i);
      if (ta[i].kind == TokenKind::kFunction) fa.push_back(i);
    }
    for (size_t j = g.b_first; j < g.b_last; ++j) {
      if (stating(tb[j]) || tb[j].kind == TokenKind::kPronoun) sb.push_back(j);
      if (tb[j].kind == TokenKind::kFunction) fb.push_back(j);
    }
    // Function words opposed in one place ("on" / "off").
    for (size_t i : fa) {
      for (size_t j : fb) {
        if (sense_of(ta[i], tb[j]) == Sense::kOpposite) r.antonyms.emplace_back(i, j);
      }
    }
    // Antonyms first, then words of one sense, each word used once.
    std::vector<bool> used_a(ta.size(), false), used_b(tb.size(), false);
    for (size_t i : sa) {
      for (size_t j : sb) {
        if (used_b[j] || used_a[i]) continue;
        if (sense_of(ta[i], tb[j]) == Sense::kOpposite) {
          r.antonyms.emplace_back(i, j);
          used_a[i] = used_b[j] = true;
        }
      }
    }
    for (size_t i : sa) {
      for (size_t j : sb) {
        if (used_b[j] || used_a[i]) continue;
        if (sense_of(ta[i], tb[j]) == Sense::kSame) {
          used_a[i] = used_b[j] = true;
          ++r.same_pairs;
        }
      }
    }
    // A pronoun is a place's filler only against another person.
    auto keep = [](const std::vector<Token>& t, size_t k) {
      return t[k].kind != TokenKind::kPronoun;
    };
    // A person on each side: a pronoun, or a name.
    auto person = [](const Token& t) {
      return t.kind == TokenKind::kPronoun || t.kind == TokenKind::kName;
    };
    bool pronoun_a = false, pronoun_b = false;
    for (size_t i : sa) pronoun_a = pronoun_a || (!used_a[i] && person(ta[i]));
    for (size_t j : sb) pronoun_b = pronoun_b || (!used_b[j] && person(tb[j]));
    for (size_t i : sa) {
      if (!used_a[i] && (keep(ta, i) || pronoun_b)) r.left_a.push_back(i);
    }
    for (size_t j : sb) {
      if (!used_b[j] && (keep(tb, j) || pronoun_a)) r.left_b.push_back(j);
    }
    // A pronoun against a pronoun of another person stays; one against a
    // name ("my wife" / "Nadia") too. One only text has adds nothing.
    if (r.left_a.empty() || r.left_b.empty()) {
      auto drop_pronouns = [](const std::vector<Token>& t, std::vector<size_t>& left) {
        std::erase_if(left, [&](size_t k) { return t[k].kind == TokenKind::kPronoun; });
      };
      drop_pronouns(ta, r.left_a);
      drop_pronouns(tb, r.left_b);
    }
    return r;
  }

  // Stating words one text adds where the other adds others in another
  // place: the same word in two places is a word moved; the texts both add
  // something when words are left on both sides.
  void cross_pair() {
    std::vector<size_t> only_a, only_b;
    for (const GapReading& g : gaps_) {
      if (g.substitution()) continue;
      for (size_t i : g.left_a) only_a.push_back(i);
      for (size_t j : g.left_b) only_b.push_back(j);
    }
    both_added_ = !only_a.empty() && !only_b.empty();
    std::vector<bool> used(only_b.size(), false);
    for (size_t i : only_a) {
      bool paired = false;
      for (size_t k = 0; k < only_b.size() && !paired; ++k) {
        if (!used[k] && sense_of(a_.text.tokens[i], b_.text.tokens[only_b[k]]) == Sense::kSame) {
          used[k] = paired = true;
          // The same word in another place: words in other roles.
          if (tokens_match(a_.text.tokens[i], b_.text.tokens[only_b[k]])) moved_ = true;
        }
      }
    }
  }

  const Side& a_;
  const Side& b_;
  Alignment alignment_;
  std::vector<GapReading> gaps_;
  std::vector<bool> anchored_a_, anchored_b_;
  bool moved_ = false;  // a stated word stands in another place of each text
  bool both_added_ = false;  // each text adds stated words where the other has none
};

std::string words_of(const ReadText& text, const std::vector<size_t>& tokens) {
  std::vector<std::string> out;
  for (size_t k : tokens) {
    const Token& t = text.tokens[k];
    std::string w = t.kind == TokenKind::kValue ? t.key : text.words.words[t.first].text;
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  }
  return str_join(out, ", ");
}

// ---- Changes of fact --------------------------------------------------------

bool has_cue(const ReadText& t, pw::Cue c) {
  return std::find(t.words.cues.begin(), t.words.cues.end(), c) != t.words.cues.end();
}

// Words after which a text names what it gives up: "replaced Tom",
// "sold my Honda", "quit ballet".
bool names_old_value_next(const Token& t) {
  if (t.kind != TokenKind::kContent) return false;
  for (const std::string& f : t.forms) {
    if (f == "replace" || f == "sell" || f == "quit" || f == "stop" || f == "swap") return true;
  }
  return false;
}

// A verb of changing one thing for another ("moved my account from ...",
// "changed banks from ...", "switched dentists").
bool change_verb(const Token& t) {
  if (t.kind != TokenKind::kContent && t.kind != TokenKind::kCue) return false;
  static constexpr std::string_view kVerbs[] = {"move", "change", "switch", "swap", "transfer"};
  const std::vector<std::string> forms =
      t.kind == TokenKind::kCue ? lexicon::Lexicon::builtin().base_forms(t.key) : t.forms;
  return std::any_of(forms.begin(), forms.end(), [](const std::string& f) {
    return std::find(std::begin(kVerbs), std::end(kVerbs), f) != std::end(kVerbs);
  });
}

// The change cue of `newer` that `older` lacks, as a label; none.
std::optional<std::string> change_cue(const ReadText& older, const ReadText& newer,
                                      const PairReading& reading, bool newer_is_b) {
  const bool negated = std::any_of(newer.tokens.begin(), newer.tokens.end(), [](const Token& t) {
    return t.kind == TokenKind::kNegation;
  });
  for (pw::Cue c : newer.words.cues) {
    if (c == pw::Cue::kAnymore && !negated) continue;
    if (has_cue(older, c)) continue;
    return std::string(pw::cue_text(c));
  }
  for (size_t k = 0; k < newer.tokens.size(); ++k) {
    const Token& t = newer.tokens[k];
    // A change denied is none: "I won't quit", "nothing has changed".
    bool denied = false;
    for (size_t q = k >= 3 ? k - 3 : 0; q < k; ++q) {
      denied = denied || newer.tokens[q].kind == TokenKind::kNegation;
    }
    if (denied) continue;
    if (change_verb(t) && !std::any_of(older.tokens.begin(), older.tokens.end(),
                                       [&](const Token& o) { return change_verb(o); })) {
      return t.key;
    }
    if (names_old_value_next(t)) {
      const bool in_older = std::any_of(older.tokens.begin(), older.tokens.end(),
                                        [&](const Token& o) { return tokens_match(o, t); });
      if (!in_older) return text::to_lower(t.key);
    }
  }
  // "new" before a noun of the frame: "My new manager is Priya".
  const std::vector<bool>& anchored = newer_is_b ? reading.anchored_b() : reading.anchored_a();
  for (size_t k = 0; k + 1 < newer.tokens.size(); ++k) {
    const Token& t = newer.tokens[k];
    if (t.kind == TokenKind::kContent && t.key == "new" && !anchored[k] && anchored[k + 1] &&
        newer.tokens[k + 1].kind == TokenKind::kContent) {
      return std::string("new");
    }
  }
  return std::nullopt;
}

// The stating tokens `newer` names as given up: up to three after "from",
// "not", "no longer", "instead of", or a word of giving up, within the
// sentence.
std::vector<size_t> old_value_tokens(const ReadText& newer) {
  std::vector<size_t> starts;  // token positions
  auto token_at_word = [&](size_t word) -> std::optional<size_t> {
    for (size_t k = 0; k < newer.tokens.size(); ++k) {
      if (newer.tokens[k].first >= word) return k;
    }
    return std::nullopt;
  };
  for (size_t slot : newer.words.slots) {
    if (auto k = token_at_word(slot)) starts.push_back(*k);
  }
  for (size_t k = 0; k < newer.tokens.size(); ++k) {
    if (names_old_value_next(newer.tokens[k])) starts.push_back(k + 1);
    // "out of": "moved my savings out of the credit union".
    if (k + 2 < newer.tokens.size() && newer.tokens[k].key == "out" &&
        newer.tokens[k + 1].key == "of") {
      starts.push_back(k + 2);
    }
  }
  std::vector<size_t> out;
  for (size_t start : starts) {
    size_t taken = 0;
    for (size_t k = start; k < newer.tokens.size() && taken < 3; ++k) {
      const Token& t = newer.tokens[k];
      if (k > start && t.sentence_start) break;
      if (t.kind == TokenKind::kCue || (t.kind == TokenKind::kFunction && (t.key == "to" || t.key == "and" || t.key == "but"))) break;
      if (stating(t)) {
        out.push_back(k);
        ++taken;
      }
    }
  }
  return out;
}

// A change stated in the frame the older fills: "no longer" / "not ...
// anymore" of the same statement, a new value in its place, or "now" with
// one of its values dropped. The reading is of (a, b); `newer_is_b` says
// which side the newer is.
bool framed_change(const ReadText& older, const std::string& cue, const PairReading& reading,
                   bool newer_is_b) {
  if (!reading.aligned() || reading.roles_swapped()) return false;
  const int balance = reading.negation_balance() * (newer_is_b ? -1 : 1);  // > 0: the newer negates
  if (balance > 0 && !reading.any_antonym() && reading.substitutions() == 0 &&
      (cue == pw::cue_text(pw::Cue::kNoLonger) || cue == pw::cue_text(pw::Cue::kAnymore))) {
    return true;
  }
  if (balance != 0 || reading.any_antonym()) return false;
  if (reading.substitutions() > 0) return true;
  if (cue == pw::cue_text(pw::Cue::kNow)) {
    // The older says little besides: the dropped value is what changed.
    size_t dropped_stated = 0;
    for (const GapReading& g : reading.gaps()) {
      dropped_stated += (newer_is_b ? g.left_a : g.left_b).size();
    }
    if (dropped_stated > 2) return false;
    for (const GapReading& g : reading.gaps()) {
      const std::vector<size_t>& dropped = newer_is_b ? g.left_a : g.left_b;
      const std::vector<size_t>& added = newer_is_b ? g.left_b : g.left_a;
      if (!added.empty()) continue;
      for (size_t k : dropped) {
        if (older.tokens[k].kind == TokenKind::kValue) return true;
      }
    }
  }
  return false;
}

size_t negation_count(const ReadText& t) {
  return static_cast<size_t>(std::count_if(t.tokens.begin(), t.tokens.end(), [](const Token& k) {
    return k.kind == TokenKind::kNegation;
  }));
}

size_t sentence_count(const ReadText& text) {
  return static_cast<size_t>(std::count_if(text.tokens.begin(), text.tokens.end(),
                                           [](const Token& t) { return t.sentence_start; }));
}

// The sentences of a text after the first, each a text of its own ("I
// don't drink oat milk anymore; I've gone back to ordinary milk.").
std::vector<std::string> sentences(const Side& side) {
  std::vector<std::string> out;
  const std::vector<Token>& t = side.text.tokens;
  const std::vector<pw::Word>& words = side.text.words.words;
  std::vector<size_t> starts;
  for (const Token& tk : t) {
    if (tk.sentence_start && tk.first < words.size()) starts.push_back(words[tk.first].offset);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  if (starts.size() < 2) return out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : side.raw.size();
    out.push_back(side.raw.substr(starts[k], end - starts[k]));
  }
  return out;
}

// `newer` states a change of what `older` says. The reading is of (a, b);
// `newer_is_b` says which side the newer is.
std::optional<std::string> change_of_fact(const Side& older_side, const Side& newer_side,
                                          const PairReading& reading, bool newer_is_b) {
  const ReadText& older = older_side.text;
  const ReadText& newer = newer_side.text;
  if (newer.words.addition) return std::nullopt;
  std::optional<std::string> cue = change_cue(older, newer, reading, newer_is_b);
  if (!cue) return std::nullopt;
  // A past event of a person is no fact that changes; nor is a text of
  // several sentences (a turn of talk) one fact.
  if (tells_past_event(older) || sentence_count(older) > 1) return std::nullopt;
  // "No longer" after a denial repeats it: nothing that held has changed.
  if ((*cue == pw::cue_text(pw::Cue::kNoLonger) || *cue == pw::cue_text(pw::Cue::kAnymore)) &&
      negation_count(older) > 0) {
    return std::nullopt;
  }
  const std::string label = str_cat("change: {", *cue, "}");
  // 1. An old value named as given up, stated by the older: a name or a
  //    value, or a word of a frame the two share (another word both state).
  auto shared_besides = [&](const Token& x) {
    for (const Token& o : older.tokens) {
      if (!stating(o) || tokens_match(o, x)) continue;
      for (const Token& n : newer.tokens) {
        if (stating(n) && tokens_match(o, n)) return true;
      }
    }
    return false;
  };
  for (size_t k : old_value_tokens(newer)) {
    const Token& x = newer.tokens[k];
    for (const Token& o : older.tokens) {
      if (!tokens_match(o, x)) continue;
      if (x.kind != TokenKind::kContent || shared_besides(x)) return label;
    }
  }
  // 2. The change stated in the older's frame, by the newer as a whole or
  //    by one of its sentences.
  if (framed_change(older, *cue, reading, newer_is_b)) return label;
  for (const std::string& sentence : sentences(newer_side)) {
    Side part;
    part.created_at = newer_side.created_at;
    part.raw = sentence;
    part.text = read_text(sentence, {});
    const PairReading framed = newer_is_b ? PairReading(older_side, part) : PairReading(part, older_side);
    // The sentence states the change itself.
    const std::optional<std::string> own = change_cue(older, part.text, framed, newer_is_b);
    if (own && framed_change(older, *own, framed, newer_is_b)) return str_cat("change: {", *own, "}");
  }
  return std::nullopt;
}

// ---- Texts that cannot be aligned -------------------------------------------


bool only_a_noun(std::string_view word) {
  const lexicon::Lexicon& lex = lexicon::Lexicon::builtin();
  return !lex.base_forms(word, lexicon::Pos::kNoun).empty() &&
         lex.base_forms(word, lexicon::Pos::kVerb).empty() &&
         lex.base_forms(word, lexicon::Pos::kAdjective).empty();
}

std::vector<std::string> value_keys(const ReadText& t) {
  std::vector<std::string> keys;
  for (const pw::Item& v : t.words.values) {
    if (v.kind != pw::ValueKind::kLiteral) keys.push_back(v.key);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

template <class T>
bool each_lacks_one(const std::vector<T>& a, const std::vector<T>& b) {
  auto lacks = [](const std::vector<T>& x, const std::vector<T>& y) {
    return std::any_of(x.begin(), x.end(),
                       [&](const T& v) { return std::find(y.begin(), y.end(), v) == y.end(); });
  };
  return lacks(a, b) && lacks(b, a);
}

std::vector<std::string> name_keys(const ReadText& t) {
  std::vector<std::string> keys;
  for (const Token& k : t.tokens) {
    if (k.kind == TokenKind::kName) keys.push_back(k.key);
  }
  return keys;
}


// A value or a name each text has that the other lacks.
std::optional<std::string> value_or_name_difference(const ReadText& a, const ReadText& b) {
  if (each_lacks_one(value_keys(a), value_keys(b))) return std::string("values");
  if (each_lacks_one(name_keys(a), name_keys(b))) return std::string("names");
  return std::nullopt;
}

// Something one text states that the other contradicts, read without a
// frame: a value or a name each has that the other lacks, a negation more
// on one side, or two words of opposite sense.
std::optional<std::string> unaligned_difference(const ReadText& a, const ReadText& b) {
  if (std::optional<std::string> d = value_or_name_difference(a, b)) return d;
  if (negation_count(a) != negation_count(b)) return std::string("negation");
  auto unmatched = [](const ReadText& x, const ReadText& y) {
    std::vector<const Token*> out;
    for (const Token& t : x.tokens) {
      if (t.kind != TokenKind::kContent) continue;
      const bool found = std::any_of(y.tokens.begin(), y.tokens.end(),
                                     [&](const Token& o) { return tokens_match(o, t); });
      if (!found) out.push_back(&t);
    }
    return out;
  };
  for (const Token* x : unmatched(a, b)) {
    for (const Token* y : unmatched(b, a)) {
      if (sense_of(*x, *y) == Sense::kOpposite) {
        return str_cat("antonyms: {", x->key, "} vs {", y->key, "}");
      }
      // Two things of one kind ("cello" / "violin", "tea" / "coffee"),
      // when nothing relates them more closely. Only words that name
      // things (no verb among their senses): verbs of one topic meet close
      // up ("commute" / "ride").
      if (!only_a_noun(x->key) || !only_a_noun(y->key)) continue;
      const int links = sibling_links(x->key, y->key);
      if (links >= 0 && links <= kCloseSiblingLinks &&
          word_relation(x->key, y->key) == WordRelation::kNone) {
        return str_cat("kinds: {", x->key, "} vs {", y->key, "}");
      }
    }
  }
  return std::nullopt;
}

// ---- Readings ----------------------------------------------------------------

// The tokens and values of a text outside the clauses its readings cover.
ReadText outside_readings(const Side& side) {
  const std::vector<pw::Word>& words = side.text.words.words;
  auto read = [&](size_t word) {
    if (word >= words.size()) return false;
    const size_t at = words[word].offset;
    return std::any_of(side.reading.readings.begin(), side.reading.readings.end(),
                       [&](const statements::Reading& r) { return r.begin <= at && at < r.end; });
  };
  ReadText out;
  for (const pw::Item& v : side.text.words.values) {
    if (!read(v.first)) out.words.values.push_back(v);
  }
  for (const Token& t : side.text.tokens) {
    if (!read(t.first)) out.tokens.push_back(t);
  }
  return out;
}

// The verdict of the two texts' readings; none when they do not decide.
std::optional<PairVerdict> reading_verdict(const Side& a, const Side& b) {
  const bool b_newer = b.created_at >= a.created_at;
  const Side& older = b_newer ? a : b;
  const Side& newer = b_newer ? b : a;
  ReadingVerdict read = judge_readings(older.reading, newer.reading, a.speaker == b.speaker,
                                       newer.text.words.addition);
  PairVerdict v;
  v.by_readings = true;
  v.label = std::move(read.label);
  switch (read.relation) {
    case ReadingRelation::kUndecided:
      return std::nullopt;
    case ReadingRelation::kSame:
      // One fact, unless what the texts say sets them apart: a value or a
      // name each holds that the other lacks (a count the readings leave
      // out: "two cats" / "three cats"), or, beside what was read,
      // anything that contradicts. Then the words decide, as for texts
      // the readings do not cover.
      if (value_or_name_difference(a.text, b.text) ||
          (!(a.reading.whole && b.reading.whole) &&
           unaligned_difference(outside_readings(a), outside_readings(b)))) {
        return std::nullopt;
      }
      v.relation = PairRelation::kSame;
      v.label.clear();
      return v;
    case ReadingRelation::kKeptApart:
      v.relation = PairRelation::kKeptApart;
      return v;
    case ReadingRelation::kNothing:
      return v;
    case ReadingRelation::kOpposite:
      v.relation = PairRelation::kOpposite;
      break;
    case ReadingRelation::kOpenValue:
      v.relation = PairRelation::kChangedValue;
      v.one_value = true;
      break;
    case ReadingRelation::kChange:
      v.relation = PairRelation::kChangeOfFact;
      v.change_in_b = b_newer;
      v.correction = read.correction;
      break;
  }
  v.statements = std::move(read.contradicted);
  return v;
}

}  // namespace

std::string_view pair_relation_name(PairRelation relation) {
  switch (relation) {
    case PairRelation::kSame: return "same";
    case PairRelation::kOpposite: return "opposite";
    case PairRelation::kChangedValue: return "changed_value";
    case PairRelation::kChangeOfFact: return "change_of_fact";
    case PairRelation::kKeptApart: return "kept_apart";
    case PairRelation::kDifferent: return "different";
  }
  return "different";
}

PairJudge::PairJudge(std::unique_ptr<const CategoryMembers> members) : members_(std::move(members)) {}
PairJudge::PairJudge(PairJudge&&) noexcept = default;
PairJudge& PairJudge::operator=(PairJudge&&) noexcept = default;
PairJudge::~PairJudge() = default;

PairJudge::PairJudge(const std::vector<Category>& categories) {
  auto m = std::make_unique<CategoryMembers>();
  for (const Category& c : categories) {
    const auto index = static_cast<uint32_t>(m->names.size());
    m->names.push_back(c.name);
    m->exclusive.push_back(c.exclusive);
    for (const std::string& member : c.members) {
      std::vector<uint32_t>& held = m->by_token[member];
      if (held.empty() || held.back() != index) held.push_back(index);
      m->longest = std::max(m->longest, pw::split_words(member).size());
    }
  }
  members_ = std::move(m);
}

PairJudge PairJudge::load(VexlorDB& db, Connection& conn) {
  auto m = std::make_unique<CategoryMembers>();
  try {
    m->form = MemberTokenForm::for_lookup(db, conn);
    Statement st = conn.prepare(
        "SELECT c.name, c.conflict_mode, m.token_normalized FROM substitution_members m JOIN "
        "substitution_categories c ON c.id = m.category_id WHERE m.status = 'active' AND "
        "m.confidence >= 0.6 AND c.status = 'active' ORDER BY c.name");
    while (st.step()) {
      std::string name = st.checked_text(0);
      if (m->names.empty() || m->names.back() != name) {
        m->names.push_back(std::move(name));
        m->exclusive.push_back(!st.is_null(1) && st.column_text(1) == "exclusive");
      }
      const auto index = static_cast<uint32_t>(m->names.size() - 1);
      std::string token = st.checked_text(2);
      if (!MemberTokenForm::is_keyed(token)) {
        m->longest = std::max(m->longest, pw::split_words(token).size());
      }
      std::vector<uint32_t>& held = m->by_token[std::move(token)];
      if (held.empty() || held.back() != index) held.push_back(index);
    }
    // A keyed member's word count is unknown: try phrases of up to three.
    if (m->form.keyed()) m->longest = std::max<size_t>(m->longest, 3);
  } catch (const VexlorDbError&) {
    m = std::make_unique<CategoryMembers>();
  }
  return PairJudge(std::move(m));
}

PreparedText::PreparedText(std::unique_ptr<const PreparedSide> side) : side_(std::move(side)) {}
PreparedText::PreparedText(PreparedText&&) noexcept = default;
PreparedText& PreparedText::operator=(PreparedText&&) noexcept = default;
PreparedText::~PreparedText() = default;

PreparedText PairJudge::prepare(const JudgedText& t) const {
  auto side = std::make_unique<Side>();
  side->created_at = t.created_at;
  side->raw = std::string(t.text);
  side->speaker = std::string(t.speaker);
  side->text = read_text(t.text, t.entities);
  side->reading = read_memory_statements(t.text);

  find_members(*side, *members_, t.text);
  return PreparedText(std::move(side));
}

bool PairJudge::states_nothing(const PreparedText& text) {
  return text.side_->text.stating_tokens == 0;
}

bool PairJudge::is_question(const PreparedText& text) { return text.side_->text.question; }

bool PairJudge::in_first_person(const PreparedText& text) {
  return speaks_in_first_person(text.side_->text);
}

const statements::TextReading& PairJudge::readings(const PreparedText& text) {
  return text.side_->reading;
}

bool PairJudge::same_fact(const PreparedText& a, const PreparedText& b) const {
  const std::optional<PairVerdict> v = reading_verdict(*a.side_, *b.side_);
  return v && v->relation == PairRelation::kSame;
}

PairVerdict PairJudge::judge(const JudgedText& a, const JudgedText& b, double similarity) const {
  return judge(prepare(a), prepare(b), similarity);
}

PairVerdict PairJudge::judge(const PreparedText& pa, const PreparedText& pb,
                             double similarity) const {
  const CategoryMembers& m = *members_;
  const Side& a = *pa.side_;
  const Side& b = *pb.side_;
  const bool b_newer = b.created_at >= a.created_at;
  PairVerdict v;
  // Nothing stated, or a question against a statement: never the same.
  if (a.text.stating_tokens == 0 || b.text.stating_tokens == 0) {
    v.label = "nothing stated";
    return v;
  }
  if (a.text.question != b.text.question) {
    v.label = "question and statement";
    return v;
  }
  if (std::optional<PairVerdict> read = reading_verdict(a, b)) return std::move(*read);
  const PairReading reading(a, b);
  const ReadText& older = b_newer ? a.text : b.text;
  const ReadText& newer = b_newer ? b.text : a.text;
  if (std::optional<std::string> label =
          change_of_fact(b_newer ? a : b, b_newer ? b : a, reading, b_newer)) {
    v.relation = PairRelation::kChangeOfFact;
    v.label = std::move(*label);
    v.change_in_b = b_newer;
    return v;
  }

  if (reading.roles_swapped()) {
    v.label = "roles";
    return v;
  }
  // The same words in another order ("an electric guitar" / "a guitar which
  // is electric", clauses in another order, the passive): the same, or the
  // opposite when one of them is denied.
  if (reading.moved() && (reading.same_words() || reading.clauses_reordered())) {
    if (negation_count(a.text) == negation_count(b.text)) {
      v.relation = PairRelation::kSame;
    } else {
      v.relation = PairRelation::kOpposite;
      v.label = "negation: {not}";
    }
    return v;
  }
  if (!reading.aligned()) {
    // c. Said again in other words.
    const std::optional<std::string> differs = unaligned_difference(a.text, b.text);
    if (!differs && similarity >= kRestatedSimilarity) {
      v.relation = PairRelation::kSame;
      return v;
    }
    v.label = differs ? str_cat("content: ", *differs) : std::string("content");
    return v;
  }
  if (const GapReading* s = reading.subject_substitution()) {
    v.relation = PairRelation::kKeptApart;
    v.label = str_cat("subjects: {", words_of(a.text, s->left_a), "} vs {",
                      words_of(b.text, s->left_b), "}");
    return v;
  }
  if (reading.roles_swapped()) {
    v.label = "roles";
    return v;
  }
  const bool substituted = reading.substitutions() > 0;
  if (const int balance = reading.negation_balance(); balance != 0) {
    if (substituted || reading.any_antonym()) {
      v.label = "negation and other words";
      return v;
    }
    v.relation = PairRelation::kOpposite;
    v.label = "negation: {not}";
    return v;
  }
  if (reading.any_antonym()) {
    if (substituted) {
      v.label = "antonyms and other words";
      return v;
    }
    for (const GapReading& g : reading.gaps()) {
      if (g.antonyms.empty()) continue;
      const auto [i, j] = g.antonyms.front();
      v.relation = PairRelation::kOpposite;
      v.label = str_cat("antonyms: {", a.text.tokens[i].key, "} vs {", b.text.tokens[j].key, "}");
      return v;
    }
  }
  if (!substituted) {
    v.relation = PairRelation::kSame;
    return v;
  }
  // Another value in a place of the frame.
  v.relation = PairRelation::kChangedValue;
  const GapReading* place = nullptr;
  bool values = false;
  std::vector<size_t> left_a, left_b;
  for (const GapReading& g : reading.gaps()) {
    if (!g.substitution()) continue;
    if (!place) place = &g;
    auto has_value = [](const ReadText& t, const std::vector<size_t>& k) {
      return std::any_of(k.begin(), k.end(), [&](size_t i) {
        const Token& tk = t.tokens[i];
        return tk.kind == TokenKind::kValue && tk.key != "" &&
               std::any_of(t.words.values.begin(), t.words.values.end(), [&](const pw::Item& it) {
                 return it.first == tk.first && it.kind != pw::ValueKind::kLiteral;
               });
      });
    };
    values = values || (has_value(a.text, g.left_a) && has_value(b.text, g.left_b));
    left_a.insert(left_a.end(), g.left_a.begin(), g.left_a.end());
    left_b.insert(left_b.end(), g.left_b.begin(), g.left_b.end());
  }
  if (std::optional<MemberSwap> swap = reading.member_swap(m)) {
    v.category = m.names[swap->category];
    v.label = str_cat("category ", v.category, ": {", swap->a, "} vs {", swap->b, "}");
    v.one_value = m.exclusive[swap->category];
  } else {
    v.label = str_cat(values ? "value" : "words", ": {", words_of(a.text, left_a), "} vs {",
                      words_of(b.text, left_b), "}");
  }
  if (!v.one_value) {
    const bool older_is_a = b_newer;
    const size_t at = older_is_a ? place->gap->a_first : place->gap->b_first;
    v.one_value = holds_one_value(older, at, values) ||
                  (names_a_preference(newer) && !compared_against(older, at));
  }
  // Two places that differ tell two situations apart ("The clinic closes at
  // 19:15 on Wednesdays." / "... at 21:00 on Thursdays.", "Wei's extension
  // is 3477 at the office in Porto." / "... 7992 at the office in
  // Accra."): another value contradicts only where one place differs.
  if (reading.substitutions() > 1) v.one_value = false;
  // The hours of a place on a weekday said as a habit ("on Wednesdays",
  // "every Friday"), beside an hour both texts state alike ("closes at
  // 21:15 on Wednesdays." / "... at 21:15 on Fridays."): two days' hours,
  // each true, not two values of one (a named event's day holds one:
  // "the piano lesson is on Tuesdays at 4:15" / "... on Wednesdays ...").
  if (place && habitual_day(a.text, place->left_a) && habitual_day(b.text, place->left_b) &&
      shares_a_value(a.text, reading.anchored_a()) && tells_hours(a.text) &&
      tells_hours(b.text)) {
    v.one_value = false;
  }
  return v;
}

}  // namespace vexlordb::conflicts
