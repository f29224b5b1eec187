#include "conflicts/pair_judgement.h"

#include <libstemmer.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "conflicts/pair_words.h"
#include "conflicts/subject_evidence.h"
#include "conflicts/substitution_token_form.h"
#include "embedder/builtin_model.h"
#include "embedder/similarity_scale.h"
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

namespace {

// ---- Stems and word vectors ----------------------------------------------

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

// The built-in model, loaded once per process, for single words' vectors;
// null when it does not load (then only stems match).
const StaticModel* word_model() {
  static const std::unique_ptr<StaticModel> model = []() -> std::unique_ptr<StaticModel> {
    try {
      return load_builtin_model();
    } catch (const std::exception& e) {
      LOG_WARN("vexlordb::conflicts", "word vectors unavailable to the pair judgement",
               {{"reason", e.what()}});
      return nullptr;
    }
  }();
  return model.get();
}

double close_word_cosine() {
  // Without the fitted bound only the same stem counts.
  static const double bound = SimilarityScale::builtin().close_word_cosine().value_or(1.01);
  return bound;
}

}  // namespace

// ---- One side of a pair ----------------------------------------------------

// A content word of a prepared text.
struct JudgedWord {
  std::string word;
  std::string stem;
  std::vector<float> vector;  // the built-in model's vector of the word; empty without it
};

struct PreparedSide {
  double created_at = 0;
  pw::TextWords tw;
  std::vector<pw::Item> entities;  // linked names the text names, lower case
  std::vector<pw::Item> members;   // category members the text names
  std::vector<std::vector<uint32_t>> member_categories;  // by members index
  std::vector<bool> item;          // per word: part of a value, entity or member
  std::vector<JudgedWord> content;  // the other words, one per stem, in text order

  bool has_key(const std::vector<pw::Item>& items, std::string_view key) const {
    return std::any_of(items.begin(), items.end(), [&](const pw::Item& it) { return it.key == key; });
  }
  bool names(std::string_view key) const {
    return has_key(tw.values, key) || has_key(entities, key) || has_key(members, key);
  }
};

namespace {

using Side = PreparedSide;

// The first position where the word sequence `needle` occurs in `words`.
std::optional<size_t> find_run(const std::vector<pw::Word>& words,
                               const std::vector<pw::Word>& needle) {
  if (needle.empty() || needle.size() > words.size()) return std::nullopt;
  for (size_t i = 0; i + needle.size() <= words.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < needle.size() && match; ++k) match = words[i + k].text == needle[k].text;
    if (match) return i;
  }
  return std::nullopt;
}

// The linked names the text names (value-like names left out), each once.
void find_entities(Side& side, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (name.empty() || is_value_like_entity(name)) continue;
    const std::vector<pw::Word> parts = pw::split_words(name);
    const std::optional<size_t> at = find_run(side.tw.words, parts);
    if (!at) continue;
    std::string key = text::to_lower(name);
    if (side.has_key(side.entities, key)) continue;
    side.entities.push_back({std::move(key), *at, *at + parts.size()});
  }
}

// True when `item` stands right after "from", "not", "no longer" or
// "instead of" (function words skipped): the text names it as an old value.
bool in_slot(const Side& side, const pw::Item& item) {
  for (size_t slot : side.tw.slots) {
    size_t p = slot;
    while (p < side.tw.words.size() && pw::is_function_word(side.tw.words[p].text)) ++p;
    if (item.first == p) return true;
  }
  return false;
}

// The same item (by key) on `side`, when there is one.
const pw::Item* find_item(const Side& side, std::string_view key) {
  for (const auto* items : {&side.tw.values, &side.entities, &side.members}) {
    for (const pw::Item& it : *items) {
      if (it.key == key) return &it;
    }
  }
  return nullptr;
}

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
    if (last <= first || side.has_key(side.members, key)) return;
    std::vector<uint32_t> cats = categories_of(key);
    if (cats.empty()) return;
    side.members.push_back({std::move(key), first, last});
    side.member_categories.push_back(std::move(cats));
  };
  const std::vector<pw::Word>& words = side.tw.words;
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

void fill_content(Side& side) {
  const StaticModel* model = word_model();
  for (size_t i = 0; i < side.tw.words.size(); ++i) {
    if (side.tw.set_aside[i] || side.item[i]) continue;
    const std::string& w = side.tw.words[i].text;
    std::string s = stem(w);
    if (std::any_of(side.content.begin(), side.content.end(),
                    [&](const JudgedWord& c) { return c.stem == s; })) {
      continue;
    }
    side.content.push_back({w, std::move(s), model ? model->encode(w) : std::vector<float>()});
  }
}

// Test 6. On failure `label` says which words have no counterpart.
bool same_content(const Side& a, const Side& b, std::string* label) {
  auto residual = [](const Side& mine, const Side& other) {
    std::vector<const JudgedWord*> out;
    for (const JudgedWord& c : mine.content) {
      const bool matched = std::any_of(other.content.begin(), other.content.end(),
                                       [&](const JudgedWord& o) { return o.stem == c.stem; });
      if (!matched) out.push_back(&c);
    }
    return out;
  };
  const std::vector<const JudgedWord*> ra = residual(a, b);
  const std::vector<const JudgedWord*> rb = residual(b, a);
  if (ra.empty() || rb.empty()) {
    // One only adds to the other; a text that states nothing ("Ok!") adds
    // to nothing.
    auto empty = [](const Side& s) {
      return s.content.empty() && s.tw.values.empty() && s.entities.empty() && s.members.empty();
    };
    if (empty(a) == empty(b)) return true;
    if (label) *label = "content: {} vs {}";
    return false;
  }
  if (a.tw.addition || b.tw.addition) {
    if (label) *label = "addition";
    return false;
  }
  // A word has a counterpart when a word of the other text is close.
  auto missing = [](const std::vector<const JudgedWord*>& words, const Side& other) {
    std::vector<std::string> out;
    for (const JudgedWord* w : words) {
      const bool covered = std::any_of(other.content.begin(), other.content.end(), [&](const JudgedWord& o) {
        if (w->vector.empty() || w->vector.size() != o.vector.size()) return false;
        double dot = 0;
        for (size_t k = 0; k < o.vector.size(); ++k) dot += double(w->vector[k]) * o.vector[k];
        return dot >= close_word_cosine();
      });
      if (!covered) out.push_back(w->word);
    }
    return out;
  };
  const std::vector<std::string> missing_a = missing(ra, b);
  const std::vector<std::string> missing_b = missing(rb, a);
  if (missing_a.empty() && missing_b.empty()) return true;
  if (label) {
    *label = str_cat("content: {", str_join(missing_a, ", "), "} vs {", str_join(missing_b, ", "), "}");
  }
  return false;
}

std::string keys(const std::vector<const pw::Item*>& items) {
  std::vector<std::string> k;
  for (const pw::Item* it : items) {
    if (std::find(k.begin(), k.end(), it->key) == k.end()) k.push_back(it->key);
  }
  return str_join(k, ", ");
}

// True when `side` states an item of `items` with this key: names it other
// than as an old value ("instead of X", "not X", "from X").
bool states(const Side& side, const std::vector<pw::Item>& items, std::string_view key) {
  return std::any_of(items.begin(), items.end(),
                     [&](const pw::Item& it) { return it.key == key && !in_slot(side, it); });
}

// The items of `mine` (of side `side`) that `side` states and `other` does
// not state among `others`.
std::vector<const pw::Item*> only_in(const Side& side, const std::vector<pw::Item>& mine,
                                     const Side& other, const std::vector<pw::Item>& others) {
  std::vector<const pw::Item*> out;
  for (const pw::Item& it : mine) {
    if (!in_slot(side, it) && !states(other, others, it.key)) out.push_back(&it);
  }
  return out;
}

// Test 5: `newer` states a change of what `older` says.
std::optional<std::string> change_of_fact(const Side& older, const Side& newer) {
  const bool newer_negated = !newer.tw.negations.empty();
  std::optional<pw::Cue> cue;
  for (pw::Cue c : newer.tw.cues) {
    if (c == pw::Cue::kAnymore && !newer_negated) continue;
    if (std::find(older.tw.cues.begin(), older.tw.cues.end(), c) != older.tw.cues.end()) continue;
    cue = c;
    break;
  }
  if (!cue || newer.tw.addition) return std::nullopt;
  const bool needs_values = *cue != pw::Cue::kNoLonger && *cue != pw::Cue::kAnymore;
  if (needs_values) {
    bool old_value = false, new_value = false;
    for (const auto* items : {&older.tw.values, &older.entities, &older.members}) {
      for (const pw::Item& x : *items) {
        const pw::Item* there = find_item(newer, x.key);
        if (there == nullptr || in_slot(newer, *there)) old_value = true;
      }
    }
    for (const auto* items : {&newer.tw.values, &newer.entities, &newer.members}) {
      for (const pw::Item& y : *items) {
        if (!older.names(y.key) && !in_slot(newer, y)) new_value = true;
      }
    }
    if (!old_value || !new_value) return std::nullopt;
  }
  if (!same_content(older, newer, nullptr)) return std::nullopt;
  return str_cat("change: {", pw::cue_text(*cue), "}");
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
  side->tw = pw::analyse(t.text);
  find_entities(*side, t.entities);
  find_members(*side, *members_, t.text);
  side->item.assign(side->tw.words.size(), false);
  for (const auto* items : {&side->tw.values, &side->entities, &side->members}) {
    for (const pw::Item& it : *items) {
      for (size_t i = it.first; i < it.last && i < side->item.size(); ++i) side->item[i] = true;
    }
  }
  fill_content(*side);
  return PreparedText(std::move(side));
}

PairVerdict PairJudge::judge(const JudgedText& a, const JudgedText& b) const {
  return judge(prepare(a), prepare(b));
}

PairVerdict PairJudge::judge(const PreparedText& a, const PreparedText& b) const {
  const CategoryMembers& m = *members_;
  const Side& sa = *a.side_;
  const Side& sb = *b.side_;
  const bool b_newer = sb.created_at >= sa.created_at;
  const Side& older = b_newer ? sa : sb;
  const Side& newer = b_newer ? sb : sa;

  PairVerdict v;
  // 5. A change of fact.
  if (auto label = change_of_fact(older, newer)) {
    v.relation = PairRelation::kChangeOfFact;
    v.label = std::move(*label);
    v.change_in_b = b_newer;
    return v;
  }
  // 4. Two entities (a name that is a category member is left to test 3).
  auto not_member = [](const Side& s, std::vector<const pw::Item*> items) {
    std::erase_if(items, [&](const pw::Item* it) { return s.has_key(s.members, it->key); });
    return items;
  };
  const auto ent_a = not_member(sa, only_in(sa, sa.entities, sb, sb.entities));
  const auto ent_b = not_member(sb, only_in(sb, sb.entities, sa, sa.entities));
  if (!ent_a.empty() && !ent_b.empty()) {
    v.relation = PairRelation::kKeptApart;
    v.label = str_cat("entities: {", keys(ent_a), "} vs {", keys(ent_b), "}");
    return v;
  }
  // 3. Two members of one category.
  std::optional<std::pair<uint32_t, std::pair<std::string, std::string>>> swap;
  for (size_t i = 0; i < sa.members.size() && !swap; ++i) {
    if (states(sb, sb.members, sa.members[i].key) || in_slot(sa, sa.members[i])) continue;
    for (size_t j = 0; j < sb.members.size() && !swap; ++j) {
      if (states(sa, sa.members, sb.members[j].key) || in_slot(sb, sb.members[j])) continue;
      for (uint32_t c : sa.member_categories[i]) {
        const auto& other = sb.member_categories[j];
        if (std::find(other.begin(), other.end(), c) != other.end()) {
          swap = {c, {sa.members[i].key, sb.members[j].key}};
          break;
        }
      }
    }
  }
  if (swap && !m.exclusive[swap->first]) {
    v.relation = PairRelation::kKeptApart;
    v.category = m.names[swap->first];
    v.label = str_cat("category ", v.category, ": {", swap->second.first, "} vs {",
                      swap->second.second, "}");
    return v;
  }
  std::string content_label;
  const bool same = same_content(sa, sb, &content_label);
  // 1. A negation on one side only.
  if (sa.tw.negations.empty() != sb.tw.negations.empty()) {
    if (!same) {
      v.label = std::move(content_label);
      return v;
    }
    const auto& negated = sa.tw.negations.empty() ? sb.tw.negations : sa.tw.negations;
    std::vector<std::string> words;
    for (const std::string& w : negated) {
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
    v.relation = PairRelation::kOpposite;
    v.label = str_cat("negation: {", str_join(words, ", "), "}");
    return v;
  }
  // 2. A changed value, or two members of an exclusive category.
  const auto val_a = only_in(sa, sa.tw.values, sb, sb.tw.values);
  const auto val_b = only_in(sb, sb.tw.values, sa, sa.tw.values);
  if (swap || (!val_a.empty() && !val_b.empty())) {
    if (!same) {
      v.label = std::move(content_label);
      return v;
    }
    v.relation = PairRelation::kChangedValue;
    if (swap) {
      v.category = m.names[swap->first];
      v.label = str_cat("category ", v.category, ": {", swap->second.first, "} vs {",
                        swap->second.second, "}");
    } else {
      v.label = str_cat("value: {", keys(val_a), "} vs {", keys(val_b), "}");
    }
    return v;
  }
  if (same) {
    v.relation = PairRelation::kSame;
    return v;
  }
  v.label = std::move(content_label);
  return v;
}

}  // namespace vexlordb::conflicts
