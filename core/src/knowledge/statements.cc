// The statement reader. A text's words (statement_words.h: split, the
// dropped endings of contractions made words again, each with the mark
// after it) are read sentence by sentence and clause by clause, each
// clause as
//
//   [cues] [subject] [auxiliaries, negation] predicate [value] [modifiers]
//
// the predicate one of the phrasings of statement_tables.h (a verb with
// the words after it, or a copula with its complement, or an attribute's
// noun in the subject or the complement of a copula), the value read by
// its attribute's shape (statement_values.h). A clause with no subject
// takes the subject of the clause before it in its sentence, or the
// speaker (chat: "Just turned 30!"). A clause that is only a name or a
// role ("Wei, Mei's brother, lives ...") names the subject of the next.
//
// Nothing here allocates more than the words of the text and the readings:
// the tables' lookup structures are built once.

#include "knowledge/statements.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knowledge/common_words.h"
#include "knowledge/lexicon.h"
#include "knowledge/statement_tables.h"
#include "knowledge/statement_values.h"
#include "knowledge/statement_words.h"
#include "knowledge/unicode_text.h"
#include "knowledge/value_words.h"
#include "knowledge/word_tables.h"

namespace vexlordb::statements {

namespace {

using namespace detail;  // NOLINT: the reader's own words and values
namespace tb = tables;
using tb::Shape;
using tb::Tense;
using text::ValueKind;
using text::Word;

// ---- Word lists of the reader ----------------------------------------------------

// Words that open a clause and say how to take it; skipped.
constexpr std::string_view kOpeners[] = {
    "so",        "well",      "and",        "but",  "also",   "anyway", "anyways", "honestly",
    "basically", "btw",       "fyi",        "ps",   "update", "news",   "yeah",    "yes",
    "ok",        "okay",      "oh",         "hey",  "hi",     "hello",  "um",      "uh",
    "lol",       "haha",      "then",       "plus", "though", "still",  "really",  "officially",
    "currently", "literally", "apparently", "good", "great",  "quick",  "big",     "exciting",
    "ugh",       "omg",       "tbh",        "ngl",  "imo",    "wow",    "yay",     "phew",
    "argh",      "welp",      "meh",        "whew", "woo",    "yikes",  "oof",     "hmm",
    "note",      "reminder",  "fun",        "fact", "sadly",  "luckily", "unfortunately",
    "fortunately", "thankfully",
};
// Openers that tell of a change ("Finally settled in Bath").
constexpr std::string_view kChangeOpeners[] = {"now",      "finally", "just",
                                               "recently", "newly",   "nowadays"};
// Openers that correct what was said before.
constexpr std::string_view kCorrectionOpeners[] = {"actually", "correction", "oops",
                                                   "sorry",    "whoops",     "erratum"};
// Words that open a clause not read: a condition, a possibility.
constexpr std::string_view kConditionWords[] = {"if",        "unless",   "whether",  "suppose",
                                                "supposing", "assuming", "maybe",    "perhaps",
                                                "probably",  "possibly", "hopefully"};
// Verbs of saying and believing: what follows them is someone's belief.
constexpr std::string_view kBeliefVerbs[] = {
    "think",   "believe", "say",    "tell",   "claim", "assume", "reckon", "guess",
    "suppose", "insist",  "expect", "wonder", "hope",  "wish",   "doubt",  "imagine"};
// Verbs of a plan or wish before "to" or an -ing ("want to move", "thinking about buying").
constexpr std::string_view kPlanVerbs[] = {
    "want", "plan", "hope",   "intend", "need",   "consider", "try", "wish",   "think",
    "look", "mean", "expect", "decide", "wonder", "dream",    "aim", "prepare"};
// Cues of the present, for phrasings read only beside one.
constexpr std::string_view kNowCues[] = {"now", "nowadays", "currently", "permanently"};
// Words of a limited stay ("in Oslo this weekend", "for a conference").
constexpr std::string_view kStayNouns[] = {
    "weekend", "week",   "conference", "wedding",  "holiday", "holidays", "vacation",
    "trip",    "visit",  "work",       "business", "meeting", "night",    "nights",
    "days",    "day",    "funeral",    "festival", "break",   "bit",      "while",
    "summer",  "course", "concert",    "gig",      "match",
};
// Words of the future ("next month", "tomorrow", "soon").
constexpr std::string_view kFutureWords[] = {"tomorrow", "tonight", "soon", "later", "upcoming"};

// ---- Phrasing patterns ----------------------------------------------------------------

struct Item {
  std::vector<std::string_view> words;  // alternatives; empty for the value
  bool optional = false;
  bool value = false;
};
struct Pattern {
  std::vector<Item> items;
  size_t value_at = SIZE_MAX;  // index of the value item
};

const std::vector<Pattern>& patterns() {
  // Never destroyed: a background thread may still read it while the process exits.
  static const std::vector<Pattern>& built = *new const std::vector<Pattern>([] {
    std::vector<Pattern> out;
    for (const tb::Phrasing& p : tb::phrasings()) {
      Pattern pat;
      std::string_view rest = p.words;
      while (!rest.empty()) {
        const size_t space = rest.find(' ');
        std::string_view item = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        Item it;
        if (item.starts_with('?')) {
          it.optional = true;
          item.remove_prefix(1);
        }
        if (item == "_") {
          it.value = true;
          pat.value_at = pat.items.size();
        } else {
          while (!item.empty()) {
            const size_t slash = item.find('/');
            it.words.push_back(item.substr(0, slash));
            item = slash == std::string_view::npos ? std::string_view() : item.substr(slash + 1);
          }
        }
        pat.items.push_back(std::move(it));
      }
      out.push_back(std::move(pat));
    }
    return out;
  }());
  return built;
}

// ---- Noun phrases -----------------------------------------------------------------------

enum class NPKind : uint8_t {
  kNone,
  kSpeaker,  // "I", "me"
  kWe,       // "we", "us", "X and I"
  kYou,      // "you"
  kPronoun,  // "he", "she", "they": the last person named
  kIt,       // "it": the last thing or attribute named
  kNothing,  // "nothing" ("nothing beats ...")
  kPerson,   // a name, a role, a pet: a subject in its own right
  kAttr,     // an attribute's noun with its owner ("my rent", "Mei's phone number")
  kEvent,    // a named event with its owner ("the team meeting", "Leo's piano lesson")
  kThing,    // another noun ("the gym", "the weather")
};

struct NP {
  NPKind kind = NPKind::kNone;
  size_t b = 0, e = 0;  // tokens
  // kPerson: the subject; kAttr / kEvent / kThing: the owner (the speaker
  // when none is written, "the rent").
  Subject subject;
  bool owner_we = false;  // "our ...", "we", "X and I"
  std::string attribute;  // kAttr
  const tb::Noun* noun = nullptr;
  Subject person;                   // kAttr of a noun that is a role too ("my wife"): the person
  std::vector<Subject> companions;  // kPerson: the others of "X and Y"
  // kPerson made from an attribute's noun ("my manager"): whose it is.
  std::optional<Subject> owner;
  std::string words;    // kEvent: the event's name; kThing: the noun
  std::string name;     // kPerson / kAttr with a role: the name given beside the role
  std::string partner;  // "Jo and I": "jo"
  bool is_new = false;  // "my new phone"
  bool explicit_owner = false;
  // kPerson by role: whose role it is, as a subject ("Tariq's sister":
  // Tariq; "my sister": the speaker; "our son": the household).
  Subject possessor;
};

// ---- The reader -----------------------------------------------------------------------------

// What the auxiliaries before a verb say.
struct Aux {
  size_t pos = 0;  // first token after them
  bool negated = false;
  bool past = false;     // "was", "did", "had", "used to"
  bool perfect = false;  // "have been", "'ve"
  bool future = false;   // "will", "going to", "'ll"
  bool modal = false;    // "might", "could", "should", "would", "may", "must"
  bool would = false;    // "would" / "'d" (favourites read after it)
  bool ability = false;  // "can", "be able to", "learned to", "know how to"
  bool plan = false;     // "want to", "thinking about"
  bool used_to = false;
  bool no_longer = false;  // "no longer"
  bool copula = false;     // the last auxiliary is a form of "be" with nothing after it yet
  bool copula_past = false;
  bool progressive = false;
  bool have_got = false;  // "have got": possession
  bool did = false;       // "do" support: the verb is in its base form
};

class Reader : public ValuesOfText {
 public:
  explicit Reader(std::string_view text) : ValuesOfText(text) {}

  TextReading run() {
    size_t start = 0;
    for (size_t k = 0; k < w_.size(); ++k) {
      if (info_[k].sentence_end) {
        read_sentence(start, k + 1);
        start = k + 1;
      }
    }
    if (start < w_.size()) read_sentence(start, w_.size());
    fold();
    TextReading out;
    out.readings = std::move(readings_);
    out.whole = !out.readings.empty() && unread_ == 0;
    return out;
  }

  // The question of the text's last sentence about one attribute of one
  // subject, if it asks one.
  std::optional<QuestionReading> question() {
    if (w_.empty()) return std::nullopt;
    size_t b = 0;
    for (size_t k = 0; k + 1 < w_.size(); ++k) {
      if (info_[k].sentence_end) b = k + 1;
    }
    const size_t e = w_.size();
    ClauseState st;
    size_t i = skip_openers(b, e, st);
    // "Do you know where ...", "Can you remind me who ...", "Remind me what ...".
    for (int pass = 0; pass < 3; ++pass) {
      if (in({"do", "can", "could", "would"}, at(i)) && is(i + 1, "you")) i += 2;
      if (in({"know", "remember", "recall", "tell", "remind"}, at(i))) {
        ++i;
        if (is(i, "me")) ++i;
      }
      if (is(i, "i") && in({"forgot", "forget"}, at(i + 1))) i += 2;
      if (is(i, "please")) ++i;
    }
    return ask(i, e);
  }

 private:
  // ---- Sentences and clauses ----

  struct Clause {
    size_t b, e;
  };

  void read_sentence(size_t b, size_t e) {
    if (b >= e) return;
    const bool question = mark(e - 1) == kAsk;
    if (question) {
      ++unread_;
      return;
    }
    // A sentence opening with an auxiliary or a question word and ending
    // without a mark is a question too, in chat ("do you know where I live").
    std::vector<Clause> clauses = split(b, e);
    sentence_correction_ = false;
    sentence_stop_ = false;
    prev_subject_.reset();
    subject_unknown_ = false;
    prev_np_clauses_.clear();
    last_in_sentence_ = SIZE_MAX;
    // "Caroline: I went ...": the name of the one speaking, no subject.
    size_t first = 0;
    if (clauses.size() > 1 && mark(clauses[0].e - 1) == kColon &&
        name_run(clauses[0].b, clauses[0].e, false) == clauses[0].e &&
        w_[clauses[0].b].sentence_start) {
      first = 1;
    }
    apposed_ = false;
    const size_t readings_before = readings_.size();
    for (size_t c = first; c < clauses.size() && !sentence_stop_; ++c) {
      read_clause(clauses[c].b, clauses[c].e, c + 1 < clauses.size() ? clauses[c + 1].b : e);
    }
    // "Hana, Tariq's sister.": a name beside a relative's role, and nothing
    // said of them, states whose relative they are.
    if (apposed_ && readings_.size() == readings_before && prev_np_clauses_.size() == 1) {
      const NP& np = prev_np_clauses_.back();
      if (np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kRelation &&
          !np.subject.name.empty() && np.noun == nullptr) {
        ValueRead val;
        val.ok = true;
        val.value = {ValueType::kName, np.subject.name, np.subject.name};
        val.end = np.e;
        Aux aux;
        aux.pos = np.b;
        aux.copula = true;
        emit_kin(np, aux, np.b, val, np.e);
      }
    }
  }

  // The clauses of a sentence: split at ; : dashes brackets and commas,
  // and before a conjunction that opens a clause of its own.
  std::vector<Clause> split(size_t b, size_t e) const {
    std::vector<Clause> out;
    size_t start = b;
    bool verb_seen = false;
    for (size_t k = b; k < e; ++k) {
      const std::string& t = at(k);
      if (k > start && verb_seen &&
          in({"and", "but", "so", "because", "cause", "cos", "though", "although", "while",
              "whereas", "whilst", "or"},
             t) &&
          opens_clause(k + 1, e)) {
        out.push_back({start, k});
        start = k;
        verb_seen = false;
      }
      if (is_verb_form(k) && !(k == start && in({"and", "but"}, t))) verb_seen = true;
      const Mark m = mark(k);
      // "March 3, 1990": a year after a comma stays with its date.
      const bool date_comma =
          m == kComma && digits(k + 1) && at(k + 1).size() == 4 &&
          (text::month_of(at(k)) || (digits(k) && k > b && text::month_of(at(k - 1))));
      if (m != kNoMark && k + 1 < e && !date_comma) {
        out.push_back({start, k + 1});
        start = k + 1;
        verb_seen = false;
      }
    }
    if (start < e) out.push_back({start, e});
    return out;
  }

  // Token k can open a clause: a subject's pronoun or determiner, a name,
  // an auxiliary or a verb.
  bool opens_clause(size_t k, size_t e) const {
    if (k >= e) return false;
    const std::string& t = at(k);
    if (in({"so", "neither", "nor"}, t) && k + 1 < e &&
        (is_be(k + 1) || has_lemma(k + 1, "do") || has_lemma(k + 1, "have") || is(k + 1, "can"))) {
      return true;  // "... and so does my wife"
    }
    if (in({"i",     "we",  "he",  "she",  "they",  "it",   "you",  "my",       "our", "his", "her",
            "their", "the", "now", "then", "there", "this", "that", "actually", "not", "no"},
           t)) {
      return true;
    }
    if (name_word(k) && (is_verb_form(k + 1) || info_[k].possessive)) return true;
    return is_verb_form(k);
  }

  // ---- Clauses ----

  struct ClauseState {
    bool change = false;
    bool correction = false;
    bool condition = false;
  };

  // Skips the openers of a clause, noting the cues among them.
  size_t skip_openers(size_t i, size_t e, ClauseState& st) const {
    while (i < e) {
      const std::string& t = at(i);
      if (word_tables::contains(kCorrectionOpeners, t) || (t == "my" && is(i + 1, "mistake")) ||
          (t == "scratch" && is(i + 1, "that"))) {
        st.correction = true;
        i += t == "my" || t == "scratch" ? 2 : 1;
        continue;
      }
      if ((t == "turns" || t == "turned") && is(i + 1, "out")) {
        st.correction = true;
        i += 2;
        if (is(i, "that")) ++i;
        continue;
      }
      if (t == "it" && (is(i + 1, "turns") || is(i + 1, "turned")) && is(i + 2, "out")) {
        st.correction = true;
        i += 3;
        if (is(i, "that")) ++i;
        continue;
      }
      if (t == "i" && (is(i + 1, "mean") || is(i + 1, "meant")) && pause(i + 1)) {
        st.correction = true;
        i += 2;
        continue;
      }
      if ((t == "these" && is(i + 1, "days")) || (t == "as" && is(i + 1, "of")) ||
          (t == "from" && is(i + 1, "now") && is(i + 2, "on"))) {
        st.change = true;
        i += t == "from" ? 3 : 2;
        if (t == "as") ++i;  // "as of monday"
        continue;
      }
      if (t == "by" && is(i + 1, "the") && is(i + 2, "way")) {
        i += 3;
        continue;
      }
      if (word_tables::contains(kChangeOpeners, t)) {
        st.change = true;
        ++i;
        continue;
      }
      if (word_tables::contains(kConditionWords, t) || (t == "in" && is(i + 1, "case"))) {
        st.condition = true;
        return i;
      }
      if (in({"so", "neither", "nor"}, t) && i + 1 < e &&
          (is_be(i + 1) || has_lemma(i + 1, "do") || has_lemma(i + 1, "have") ||
           is(i + 1, "can"))) {
        break;  // "so does my wife"
      }
      if (word_tables::contains(kOpeners, t) ||
          (word_tables::contains(word_tables::kInterjections, t) && !is_verb_form(i) &&
           t != "no")) {
        ++i;
        continue;
      }
      break;
    }
    return i;
  }

  void read_clause(size_t b, size_t e, size_t sentence_rest) {
    const std::optional<Subject> person = last_person_;
    read_clause_words(b, e, sentence_rest);
    // "I met Jo at uni, she's a dentist now": with no one else named as the
    // clause's subject, "she" stands for the person its verb names.
    if (last_person_ == person) note_object_person(b, e);
  }

  void note_object_person(size_t b, size_t e) {
    for (size_t k = b; k + 1 < e; ++k) {
      if (pause(k) || !(is(k, "with") || (verb_at(k) && !is_be(k) && !has_lemma(k, "have") &&
                                           !has_lemma(k, "do") && !info_[k].synthetic))) {
        continue;
      }
      if (name_word(k + 1) || (in({"my", "our"}, at(k + 1)) && tb::find_role(at(k + 2)))) {
        const NP np = parse_np(k + 1, e);  // sets last_person_ for a person
        if (np.kind == NPKind::kPerson && np.subject.kind != SubjectKind::kOwned) {
          last_person_ = np.subject;
        }
      }
    }
  }

  void read_clause_words(size_t b, size_t e, size_t sentence_rest) {
    next_clause_ = sentence_rest;
    ClauseState st;
    size_t i = skip_openers(b, e, st);
    if (st.correction) sentence_correction_ = true;
    if (st.change) sentence_change_ = true;
    if (st.condition) {
      ++unread_;
      return;
    }
    if (i >= e) return;  // only cues: "Correction:"
    const size_t readings_before = readings_.size();
    clause_begin_ = i;
    companions_.clear();
    person_at_clause_ = last_person_;
    clause_change_ = st.change || sentence_change_;
    clause_correction_ = sentence_correction_;
    const bool here = e - i >= 2 && is(e - 1, "here") && !has_verb(i, e - 1);
    if (!here && read_predicate_clause(i, e)) {
      if (readings_.size() > readings_before) last_in_sentence_ = readings_.size() - 1;
      return;
    }
    // "According to Ana, she ...": whom "she" stands for.
    if (is(i, "according") && is(i + 1, "to")) {
      const NP np = parse_np(i + 2, e);
      if (np.kind == NPKind::kPerson && np.e == e) last_person_ = np.subject;
      return;
    }
    // A clause with no predicate of its own.
    if (read_bare_clause(i, e)) return;
    if (read_home_mention(i, e)) return;
    if (!is_filler(i, e)) ++unread_;
  }

  // "Unpacked the last box in our flat in Leith": one's home in a place,
  // named in a clause of the present or of what just happened; not one
  // left or sold ("our old flat in Leith", "sold our house in Leeds").
  bool read_home_mention(size_t b, size_t e) {
    if (subject_unknown_) return false;
    for (size_t k = b; k < e; ++k) {
      if (in({"old", "former", "previous", "last", "sold", "sell", "selling", "left", "leave",
              "leaving", "used", "out", "miss", "missed", "visiting", "visit", "visited", "used"},
             at(k)) &&
          !(is(k, "last") && !tb::is_dwelling_noun(at(k + 1)))) {
        return false;
      }
    }
    for (size_t k = b; k + 3 < e + 1; ++k) {
      if (!in({"my", "our"}, at(k))) continue;
      size_t d = k + 1;
      if (is(d, "new")) ++d;
      if (!tb::is_dwelling_noun(at(d)) || !in({"in", "on"}, at(d + 1)) || pause(d)) continue;
      if (plan_words(b, e)) return false;
      const ValueRead val = read_value(Shape::kPlace, d + 2, e, "home");
      if (!val.ok || val.value.type != ValueType::kName) return false;
      Reading r;
      r.attribute = "home";
      r.value = val.value;
      r.change = clause_change_ || is(k + 1, "new");
      r.begin = w_[k].offset;
      r.end = w_[val.end - 1].end;
      finish(r, val.end, e, 0);
      push(std::move(r));
      return true;
    }
    return false;
  }

  // A clause of a few words with no verb and nothing of a statement
  // ("boxes everywhere", "cake and everything").
  bool is_filler(size_t b, size_t e) const {
    if (e - b > 4) return false;
    for (size_t k = b; k < e; ++k) {
      if (is_verb_form(k) && !in({"boxes"}, at(k))) {
        if (!tb::find_role(at(k))) return false;
      }
      if (in({"i", "we", "my", "our", "me"}, at(k)) || digits(k)) return false;
    }
    return true;
  }

  // ---- Bare clauses: a name, a role, a value ----

  bool read_bare_clause(size_t i, size_t e) {
    // "new email: sam@example.org", "Phone: 555 0101": an attribute's noun,
    // a colon, and its value.
    if (!prev_np_clauses_.empty() && prev_np_clauses_.back().kind == NPKind::kAttr &&
        mark(prev_np_clauses_.back().e - 1) == kColon && prev_np_clauses_.back().e <= i) {
      const NP attr = prev_np_clauses_.back();
      const tb::Attribute* row = tb::find_attribute(attr.attribute);
      if (row != nullptr) {
        const ValueRead val = read_value(row->shape, i, e, attr.attribute);
        if (val.ok && (row->shape != Shape::kWord || word_value_fits(attr.attribute, val.value))) {
          Aux aux;
          aux.pos = i;
          aux.copula = true;
          prev_np_clauses_.clear();
          const uint32_t flags = attr.is_new ? uint32_t{tb::kChange} : 0u;
          return emit(attr, aux, i, attr.attribute, val, e, flags, true);
        }
      }
    }
    // "not Tuesday", "instead of Bristol", "rather than X": a former value.
    if (last_in_sentence_ != SIZE_MAX && (is(i, "not") || (is(i, "instead") && is(i + 1, "of")) ||
                                          (is(i, "rather") && is(i + 1, "than")))) {
      const size_t from = is(i, "not") ? i + 1 : i + 2;
      Reading& r = readings_[last_in_sentence_];
      const ValueRead v = read_value(shape_of(r.attribute), from, e, r.attribute);
      if (v.ok && match_values(v.value, r.value) != ValueMatch::kSame) {
        r.former = v.value;
        if (is(i, "not")) r.correction = true;
      }
      return true;
    }
    // More values of the reading before ("French, German and Italian"),
    // or the value a reading still waits for ("Got a new phone, a Pixel 8").
    if (last_in_sentence_ != SIZE_MAX) {
      Reading& r = readings_[last_in_sentence_];
      const tb::Attribute* row = tb::find_attribute(r.attribute);
      const bool waiting = r.value.type == ValueType::kNone && row && row->shape != Shape::kNone;
      if (waiting) {
        const ValueRead v = read_value(row->shape, i, e, r.attribute);
        if (v.ok && v.end >= e - 1) {
          r.value = v.value;
          r.end = w_[v.end - 1].end;
          return true;
        }
      } else if (row && !row->one_value && !has_verb(i, e)) {
        // "allergic to shellfish, peanuts and latex", "French, German, and Italian".
        size_t start = i;
        while (start > 0 && in({"and", "or"}, at(start - 1))) --start;
        if (start > 0 && r.end == w_[start - 1].end &&
            add_list_values(last_in_sentence_, start, e) >= e) {
          return true;
        }
      }
    }
    // "X here": "Vegetarian here", "Die-hard Celtic supporter here".
    if (e - i >= 2 && is(e - 1, "here") && !has_verb(i, e - 1)) {
      NP speaker;
      speaker.kind = NPKind::kSpeaker;
      Aux aux;
      aux.pos = i;
      aux.copula = true;
      return read_copula(speaker, aux, i, e - 1);
    }
    // A name or a role: the subject of a clause to come. In "Hana, her
    // brother, ..." the "her" is not Hana's.
    if (prev_np_clauses_.empty()) {
      person_before_bare_ = person_at_clause_;
    } else {
      last_person_ = person_before_bare_;
    }
    const NP np = parse_np(i, e);
    if (np.kind != NPKind::kNone && np.e == e) {
      prev_np_clauses_.push_back(np);
      // "Our vet, Dr Mbeki, ...": a name beside an attribute's noun states it.
      if (prev_np_clauses_.size() >= 2) appose_clauses();
      return true;
    }
    return false;
  }

  bool has_verb(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      if (verb_at(k) && !tb::find_role(at(k))) return true;
    }
    return false;
  }

  // Token k is a verb form standing as a word of its own, not half of a
  // hyphenated word ("die-hard", "left-handed").
  bool verb_at(size_t k) const {
    if (!is_verb_form(k)) return false;
    const auto hyphen = [&](size_t q) { return info_[q].joined && text_[w_[q].end] == '-'; };
    return !hyphen(k) && !(k > 0 && hyphen(k - 1));
  }

  // ---- Subjects ----

  // Parses a noun phrase at i (before e): a pronoun, a name, a role, an
  // attribute's noun, an event, with their owners.
  NP parse_np(size_t i, size_t e) {
    NP np;
    np.b = i;
    if (i >= e) return np;
    const std::string& t = at(i);
    auto simple = [&](NPKind kind) {
      np.kind = kind;
      np.e = i + 1;
      return np;
    };
    if (t == "i" || t == "me") {
      return compound_or(simple(NPKind::kSpeaker), e);
    }
    if (t == "we" || t == "us") {
      NP we = simple(NPKind::kWe);
      we.owner_we = true;
      return we;
    }
    if (t == "you") return simple(NPKind::kYou);
    if (in({"he", "she", "they", "him"}, t)) {
      NP p = simple(NPKind::kPronoun);
      if (last_person_) {
        p.kind = NPKind::kPerson;
        p.subject = *last_person_;
      }
      return p;
    }
    if (t == "it") {
      NP p = simple(NPKind::kIt);
      if (last_thing_) {
        p = *last_thing_;
        p.b = i;
        p.e = i + 1;
      }
      return p;
    }
    if (t == "nothing") return simple(NPKind::kNothing);
    // "both my parents", "all our kids": the people themselves.
    if (in({"both", "all"}, t) && in({"my", "our", "his", "her", "their", "the"}, at(i + 1))) {
      NP rest = parse_np(i + 1, e);
      rest.b = i;
      return rest;
    }
    // Owners: "my", "our", "his", "the", "Mei's", "my sister's".
    Subject owner;
    bool owner_we = false, explicit_owner = false;
    size_t j = i;
    if (t == "my") {
      explicit_owner = true;
      ++j;
    } else if (t == "our") {
      owner_we = explicit_owner = true;
      owner.kind = SubjectKind::kHousehold;
      ++j;
    } else if (in({"his", "her", "their"}, t)) {
      if (!last_person_) return np;
      owner = *last_person_;
      explicit_owner = true;
      ++j;
    } else if (in({"the", "this", "that", "a", "an"}, t)) {
      ++j;
    } else if (t == "your") {
      return np;
    }
    for (int depth = 0; depth < 4 && j < e; ++depth) {
      NP head = parse_head(j, e, owner, owner_we, explicit_owner);
      if (head.kind == NPKind::kNone) return np;
      head.b = i;
      if (head.e <= j) return np;
      if (head.e < e && info_[head.e - 1].possessive && head.kind == NPKind::kAttr && head.noun &&
          head.noun->role_too) {
        head.kind = NPKind::kPerson;  // "my wife's name": the wife's
        head.subject = head.person;
      }
      // "my doctor's appointment", "the dentist's appointment": an event
      // named by whom it is with, the owner's.
      if (head.e < e && info_[head.e - 1].possessive && head.kind == NPKind::kPerson &&
          head.subject.kind == SubjectKind::kRelation && head.subject.name.empty() &&
          (tb::is_event_noun(at(head.e)) || tb::is_event_noun(singular(at(head.e))))) {
        NP event;
        event.kind = NPKind::kEvent;
        event.b = i;
        event.e = head.e + 1;
        event.subject = owner;
        event.owner_we = owner_we;
        event.explicit_owner = explicit_owner;
        event.words = at(head.e - 1) + " " + at(head.e);
        return event;
      }
      if (head.e < e &&
          (info_[head.e - 1].possessive || possessive_without_apostrophe_ == head.e - 1) &&
          head.kind == NPKind::kPerson) {
        // "Mei's brother", "my sister's phone number".
        owner = head.subject;
        owner_we = false;
        explicit_owner = true;
        j = head.e;
        continue;
      }
      if (head.kind == NPKind::kPerson) return compound_or(std::move(head), e);
      if (head.kind == NPKind::kAttr && head.noun && head.noun->role_too && is(head.e, "and") &&
          (is(head.e + 1, "i") || is(head.e + 1, "me"))) {
        NP person = head;
        person.kind = NPKind::kPerson;
        person.subject = head.person;
        return compound_or(std::move(person), e);
      }
      return head;
    }
    return np;
  }

  // "Jo and I", "my wife and I": the speaker's household.
  NP compound_or(NP np, size_t e) {
    if (np.e + 1 < e && is(np.e, "and") && (is(np.e + 1, "i") || is(np.e + 1, "me"))) {
      NP we;
      we.kind = NPKind::kWe;
      we.owner_we = true;
      we.b = np.b;
      we.e = np.e + 2;
      if (np.kind == NPKind::kPerson) we.partner = np.subject.name;  // a name, not "my partner"
      return we;
    }
    if (np.kind == NPKind::kSpeaker && np.e + 1 < e && is(np.e, "and")) {
      const NP other = parse_np(np.e + 1, e);
      if (other.kind == NPKind::kPerson) {
        NP we;
        we.kind = NPKind::kWe;
        we.owner_we = true;
        we.b = np.b;
        we.e = other.e;
        we.partner = other.subject.name;
        return we;
      }
    }
    // "My brother and his wife", "Mei and Wei": two people, each the subject.
    if (np.kind == NPKind::kPerson && np.e + 1 < e && is(np.e, "and") && !pause(np.e - 1)) {
      NP other = parse_np(np.e + 1, e);
      if (other.kind == NPKind::kAttr && other.noun && other.noun->role_too) {
        other.kind = NPKind::kPerson;  // "his wife"
        other.subject = other.person;
      }
      if (other.kind == NPKind::kPerson && other.companions.empty()) {
        np.companions.push_back(other.subject);
        np.e = other.e;
      } else if (other.kind == NPKind::kWe) {
        // "My sister, my brother and I": the household's.
        other.b = np.b;
        return other;
      }
    }
    return np;
  }

  // The head of a noun phrase at j, owned by `owner`.
  NP parse_head(size_t j, size_t e, const Subject& owner, bool owner_we, bool explicit_owner) {
    NP np;
    np.b = j;
    np.owner_we = owner_we;
    np.explicit_owner = explicit_owner;
    np.subject = owner;
    // Modifiers: "new", "weekly", "youngest", ...
    size_t k = j;
    std::string_view place;  // "older", "youngest": which of the siblings or children
    size_t frequency = SIZE_MAX;  // the first word saying how often, when they end the modifiers
    while (k < e && !pause(k) &&
           (in({"new",    "current", "old",  "little",   "younger",  "older", "youngest",
                "eldest", "all",     "time", "absolute", "personal", "top",   "very",
                "best",   "oldest",  "big",  "baby",     "late",     "dear",  "beloved",
                "lovely", "elder",   "step", "twin",     "only"},
               at(k)) ||
            tb::is_frequency_word(at(k)))) {
      if (at(k) == "new") np.is_new = true;
      if (at(k) == "late") return np;  // "my late father": no statement of the present
      if (const std::string_view r = rank_of(at(k)); !r.empty()) place = r;
      if (!tb::is_frequency_word(at(k))) {
        frequency = SIZE_MAX;
      } else if (frequency == SIZE_MAX) {
        frequency = k;
      }
      if ((at(k) == "baby" || at(k) == "twin" || at(k) == "big" || at(k) == "little") &&
          k + 1 < e && tb::find_role(at(k + 1)) == nullptr) {
        break;  // "my baby", "my twin": a role itself
      }
      ++k;
    }
    // "our youngest", "my eldest": a child, by their place among the others.
    const auto rank = [&](size_t q) {
      return in({"youngest", "eldest", "oldest", "middle"}, at(q));
    };
    const auto alone = [&](size_t q) {  // nothing of a noun phrase at q
      return q >= e || pause(q - 1) || !noun_continues(q, e) || is_be(q) || is_verb_form(q);
    };
    const size_t ranked = k > j && rank(k - 1) && alone(k) ? k
                          : k < e && rank(k) && alone(k + 1) ? k + 1
                                                             : 0;
    if (ranked > 0 && explicit_owner) {
      np.kind = NPKind::kPerson;
      np.subject = person_of("child", owner, tb::RoleKind::kRelation);
      np.subject.rank = std::string(rank_of(at(ranked - 1)));
      np.possessor = owner;
      np.e = ranked;
      take_name(np, ranked, e);
      if (!np.name.empty()) np.subject.name = np.name;
      last_person_ = np.subject;
      return np;
    }
    if (k >= e) return np;
    // A favourite: "favourite colour", "favourite ice cream flavour".
    if (in({"favourite", "favorite", "fave", "fav"}, at(k))) {
      size_t m = k + 1;
      while (m < e && !is_verb_form(m) && !function_word(at(m)) && !info_[m].synthetic) {
        if (info_[m].possessive || pause(m)) {
          ++m;
          break;
        }
        ++m;
      }
      if (m == k + 1) return np;
      std::string kind;
      for (size_t q = k + 1; q < m; ++q) {
        if (!kind.empty()) kind.push_back(' ');
        kind += q + 1 == m ? std::string(tb::favourite_kind(singular(at(q)))) : at(q);
      }
      np.kind = NPKind::kAttr;
      np.attribute = "favourite " + kind;
      np.e = m;
      return np;
    }
    // An attribute's noun, longest first ("phone number", "mother tongue").
    {
      std::string_view words[4];
      size_t n = 0;
      for (size_t q = k; q < e && n < 4; ++q) {
        words[n++] = at(q);
        if (pause(q) || info_[q].possessive) break;
      }
      size_t length = 0;
      const tb::Noun* noun = tb::find_noun(std::span(words, n), &length);
      // "my rates": a noun of the tables in the plural.
      std::string one;
      if (noun == nullptr && n >= 1 && words[0].size() > 3 && words[0].back() == 's' &&
          (n == 1 || pause(k) || info_[k].possessive || !noun_continues(k + 1, e))) {
        one = singular(std::string(words[0]));
        std::string_view single = one;
        noun = tb::find_noun(std::span(&single, 1), &length);
        if (noun != nullptr && noun->role_too) noun = nullptr;
      }
      if (noun != nullptr) {
        const size_t end = k + length;
        // The noun ends the phrase, or a name follows it ("my boss Priya").
        const bool continues =
            end < e && !pause(end - 1) && !info_[end - 1].possessive && noun_continues(end, e);
        if (!continues) {
          np.kind = NPKind::kAttr;
          np.noun = noun;
          np.attribute = std::string(noun->attribute);
          np.e = end;
          if (noun->role_too) {
            const tb::Role* role = tb::find_role(at(end - 1));
            np.person = person_of(role ? role->role : noun->attribute, owner,
                                  role ? role->kind : tb::RoleKind::kRelation);
            if (!place.empty() && np.person.kind == SubjectKind::kRelation) {
              // "Sam is my older child": no reading of whom one's child is.
              np.person.rank = std::string(place);
              np.attribute = std::string(place) + " " + np.attribute;
            }
            np.possessor = owner;
            take_name(np, end, e);
            if (!np.name.empty()) np.person.name = np.name;
          }
          return np;
        }
      }
    }
    // "my sisters name", "my wifes birthday": a role's possessive written
    // without its apostrophe, before a noun of the tables.
    if (k + 1 < e && !pause(k) && at(k).size() > 3 && at(k).back() == 's' && !info_[k].possessive) {
      const std::string single = at(k).substr(0, at(k).size() - 1);
      std::string_view next = at(k + 1);
      size_t length = 0;
      if (const tb::Role* role = tb::find_role(single);
          role && (tb::find_noun(std::span(&next, 1), &length) || tb::find_role(next))) {
        NP person;
        person.kind = NPKind::kPerson;
        person.b = j;
        person.e = k + 1;
        person.subject = person_of(role->role, owner, role->kind);
        possessive_without_apostrophe_ = k;
        return person;
      }
    }
    // "ex-husband", "brother-in-law": one role.
    const auto hyphen = [&](size_t q) {
      return q < e && info_[q].joined && text_[w_[q].end] == '-';
    };
    std::string prefix;
    if (at(k) == "ex" && hyphen(k) && tb::find_role(at(k + 1))) {
      prefix = "ex-";
      ++k;
    }
    // A role: "sister", "son Ilan", "cat Mittens", "Aunt Rosa".
    if (const tb::Role* role = tb::find_role(at(k))) {
      size_t end = k + 1;
      std::string role_name = prefix + std::string(role->role);
      if (hyphen(k) && is(k + 1, "in") && hyphen(k + 1) && is(k + 2, "law")) {
        role_name += "-in-law";
        end = k + 3;
      }
      if (role_name == "guinea pig" && is(end, "pig")) ++end;
      if (at(k) == "best" || (at(k) == "friend" && k > j && at(k - 1) == "best"))
        role_name = "best friend";
      if (end < e && !pause(end - 1) && !info_[end - 1].possessive && noun_continues(end, e) &&
          !name_word(end) && !verb_after_role(end, e)) {
        // "my car insurance", "my cat food": another noun.
      } else {
        np.kind = NPKind::kPerson;
        np.subject = person_of(role_name, owner, role->kind);
        if (np.subject.kind == SubjectKind::kRelation) np.subject.rank = std::string(place);
        np.possessor = owner;
        np.e = end;
        take_name(np, end, e);
        if (!np.name.empty()) np.subject.name = np.name;
        if (np.subject.kind != SubjectKind::kOwned) last_person_ = np.subject;
        return np;
      }
    }
    // A name, with a title or a role written before it ("Dr Okafor").
    if (name_word(k)) {
      const size_t end = name_run(k, e, false);
      if (end > k) {
        np.kind = NPKind::kPerson;
        np.e = end;
        // "Aunt Rosa": a role and a name.
        if (const tb::Role* role = tb::find_role(at(k));
            role && end > k + 1 && role->kind == tb::RoleKind::kRelation) {
          np.subject = person_of(role->role, owner, role->kind);
          np.subject.name = join(k + 1, end);
        } else {
          np.subject.kind = SubjectKind::kNamed;
          np.subject.name = join(k, end);
          np.subject.role.clear();
          np.subject.owner.clear();
          np.subject.rank.clear();
        }
        if (explicit_owner && np.subject.kind == SubjectKind::kNamed) {
          // "my Volvo": a thing, not a person.
          np.kind = NPKind::kThing;
          np.words = np.subject.name;
          np.subject = owner;
          return np;
        }
        last_person_ = np.subject;
        return np;
      }
    }
    // Another noun phrase: an event, a teacher, a thing. Not an adjective
    // of a copula's phrasing ("allergic"), nor a verb before its object
    // ("seeing Alex", "works at"), nor a verb's past opening a clause with
    // no subject ("Went blonde!").
    if (be_phrasing_word(at(k)) && !tb::is_event_noun(at(k))) return np;
    if (k == j && j == np.b && !explicit_owner && past_form(k) && !tb::is_event_noun(at(k))) {
      return np;
    }
    // ("Swimming is on Tuesdays": a gerund before "is" names the activity.)
    if (k + 1 < e && (w_[k + 1].capitalised || function_word(at(k + 1))) &&
        !(at(k).ends_with("ing") && is_be(k + 1))) {
      for (const tb::VerbForm& f : tb::verb_forms(at(k))) {
        if (!tb::phrasings_of(f.lemma).empty() && !tb::is_event_noun(at(k))) return np;
      }
    }
    size_t end = k;
    while (end < e && !info_[end].synthetic && !function_word(at(end)) && !digits(end) &&
           (end == k || noun_continues(end, e) || tb::is_event_noun(at(end)))) {
      if (is_verb_form(end) && !at(end).ends_with("ing") && !tb::is_event_noun(at(end)) &&
          !tb::is_teacher_noun(at(end)) && end > k) {
        break;
      }
      if (info_[end].possessive || pause(end)) {
        ++end;
        break;
      }
      ++end;
    }
    if (end == k) return np;
    const bool auxiliary_next =
        end < e && (is_be(end) || has_lemma(end, "have") || has_lemma(end, "do") ||
                    in({"will", "would", "can", "could", "may", "might"}, at(end)));
    if (is_verb_form(k) && end == k + 1 &&
        ((!tb::is_event_noun(at(k)) &&
          (!is_noun(at(k)) || (function_word(at(end)) && !auxiliary_next))) ||
         in({"me", "us", "him", "them", "you"}, at(end)))) {
      return np;  // "works at ...", "call me on ...": a verb
    }
    np.e = end;
    const std::string& head = at(end - 1);
    if (tb::is_event_noun(head) || tb::is_event_noun(singular(head))) {
      np.kind = NPKind::kEvent;
      np.words = event_name(frequency != SIZE_MAX ? frequency : k, end);
      return np;
    }
    if (tb::is_teacher_noun(head) && end > k + 1) {
      np.kind = NPKind::kAttr;
      np.attribute = join(k, end);
      np.subject = owner;
      take_name(np, end, e);
      return np;
    }
    // "the wifi password", "our door code", "my locker number".
    if (tb::is_code_noun(head) && end > k + 1) {
      np.kind = NPKind::kAttr;
      np.attribute = join(k, end);
      np.subject = owner;
      return np;
    }
    np.kind = NPKind::kThing;
    np.words = join(k, end);
    return np;
  }

  // The name of an event at tokens [b, e): its words, without those that
  // only say how often it is ("weekly team meeting" -> "team meeting"),
  // unless nothing but the head would be left ("quarterly review" stays:
  // "review" alone names no one event).
  std::string event_name(size_t b, size_t e) const {
    size_t kept = 0;
    for (size_t q = b; q + 1 < e; ++q) kept += !tb::is_frequency_word(at(q));
    std::string name;
    for (size_t q = b; q < e; ++q) {
      if (kept > 0 && q + 1 < e && tb::is_frequency_word(at(q))) continue;
      if (!name.empty()) name.push_back(' ');
      name += at(q);
    }
    return name;
  }

  // Words in [b, e) that make an event one that recurs ("every Monday",
  // "on Tuesdays", "weekly").
  bool recurring(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      if (in({"every", "each", "weekly", "fortnightly", "monthly", "daily"}, at(k))) return true;
      if (text::weekday_of(at(k)) && at(k).back() == 's') return true;
    }
    return false;
  }

  // Token k goes on a noun phrase: a lower-case content word that is no
  // verb of the reader's, or a capitalised one inside a name.
  bool noun_continues(size_t k, size_t e) const {
    if (k >= e || info_[k].synthetic) return false;
    const std::string& t = at(k);
    if (function_word(t) || digits(k)) return false;
    if (in({"not", "never", "no", "here", "there", "now", "too"}, t)) return false;
    if (be_phrasing_word(t) && !tb::is_event_noun(t)) return false;  // "my sister vegetarian?"
    if (w_[k].capitalised) {
      // "a new GP": an attribute's noun written in capitals goes on.
      std::string_view word = t;
      size_t length = 0;
      return tb::find_noun(std::span(&word, 1), &length) != nullptr;
    }
    if (is_verb_form(k) && !tb::is_event_noun(t) && !tb::find_role(t) && !tb::is_teacher_noun(t)) {
      // A verb's form that is an attribute's noun goes on ("a new email").
      std::string_view word = t;
      size_t length = 0;
      return !pause(k - 1) && (k + 1 >= e || pause(k) || function_word(at(k + 1))) &&
             tb::find_noun(std::span(&word, 1), &length) != nullptr;
    }
    return true;
  }

  // Token k after a role is its verb, not a noun the role names: a verb in
  // "-s" the lexicon knows, ending the clause or before an adverb or an
  // object ("my dog sheds", "my dog barks at night"), not before a verb of
  // its own ("my car keys are ...").
  bool verb_after_role(size_t k, size_t e) const {
    const std::string& t = at(k);
    if (!t.ends_with("s") || t.ends_with("ss") || !lexicon_verb(k)) return false;
    if (k + 1 >= e || pause(k)) return true;
    if (is_be(k + 1) || has_lemma(k + 1, "have") || is_verb_form(k + 1) ||
        in({"will", "would", "can", "could", "may", "might", "must", "should"}, at(k + 1))) {
      return false;
    }
    return function_word(at(k + 1)) || adverb(at(k + 1));
  }

  // A name written after a role ("my son Ilan", "our vet Dr Rowe").
  void take_name(NP& np, size_t end, size_t e) {
    // Right after a role a capitalised word is a name, even one that is a
    // month's or a day's too ("my cousin Jun", "our daughter May").
    const bool apposed = end < e && (w_[end].capitalised || (lowercase_ && lowercase_name(end))) &&
                         !info_[end].synthetic && at(end) != "i" && !function_word(at(end));
    if (end < e && !pause(end - 1) && (name_word(end) || apposed)) {
      const size_t n = name_run(end, e, false);
      if (n > end) {
        np.name = join(end, n);
        np.e = n;
      }
    }
  }

  // The place among siblings or children a modifier gives, in one word.
  static std::string_view rank_of(std::string_view word) {
    if (word == "older" || word == "elder" || word == "big") return "older";
    if (word == "eldest" || word == "oldest") return "eldest";
    if (word == "younger" || word == "little") return "younger";
    if (word == "youngest") return "youngest";
    return {};
  }

  static Subject person_of(std::string_view role, const Subject& owner, tb::RoleKind kind) {
    Subject s;
    s.kind = kind == tb::RoleKind::kRelation ? SubjectKind::kRelation : SubjectKind::kOwned;
    s.role = std::string(role);
    if (owner.kind == SubjectKind::kNamed) {
      s.owner = owner.name;
    } else if (owner.kind == SubjectKind::kRelation || owner.kind == SubjectKind::kOwned) {
      s.owner = subject_key(owner);
    }
    return s;
  }

  // Apposed noun-phrase clauses ("Wei, Mei's brother," "Our vet, Dr Mbeki,"):
  // one subject, and the reading a name beside an attribute's noun states.
  void appose_clauses() {
    NP& a = prev_np_clauses_[prev_np_clauses_.size() - 2];
    NP& b = prev_np_clauses_.back();
    NP* name = nullptr;
    NP* role = nullptr;
    if (a.kind == NPKind::kPerson && a.subject.kind == SubjectKind::kNamed) {
      name = &a;
      role = &b;
    } else if (b.kind == NPKind::kPerson && b.subject.kind == SubjectKind::kNamed) {
      name = &b;
      role = &a;
    }
    if (name == nullptr || role == nullptr ||
        (role->kind == NPKind::kPerson && role->subject.kind == SubjectKind::kNamed)) {
      return;
    }
    if (role->kind != NPKind::kPerson &&
        !(role->kind == NPKind::kAttr && role->noun && role->noun->role_too)) {
      return;
    }
    NP merged = *role;
    merged.name = name->subject.name;
    if (role->kind == NPKind::kAttr) {
      merged.subject = role->person;
      merged.kind = NPKind::kPerson;
      merged.attribute = role->attribute;
      emit_role_attribute(*role, name->subject.name, name->b, name->e);
    } else if (role->noun == nullptr) {
      // A role of the speaker's naming an attribute too ("my manager").
      emit_role_attribute_of(*role, name->subject.name, name->b, name->e);
    }
    merged.subject.name = name->subject.name;
    merged.kind = NPKind::kPerson;
    apposed_ = true;
    last_person_ = merged.subject;
    prev_np_clauses_.clear();
    prev_np_clauses_.push_back(merged);
  }

  // The reading "my vet is Dr Mbeki" of an attribute's noun beside a name.
  void emit_role_attribute(const NP& attr, const std::string& name, size_t b, size_t e) {
    Reading r;
    r.subject = owner_subject(attr, attr.attribute);
    r.attribute = attr.attribute;
    r.value = {ValueType::kName,
               std::string(text_.substr(w_[b].offset, w_[e - 1].end - w_[b].offset)), name};
    r.begin = w_[attr.b].offset;
    r.end = w_[std::max(attr.e, e) - 1].end;
    push(std::move(r));
  }
  void emit_role_attribute_of(const NP& person, const std::string& name, size_t b, size_t e) {
    // "Priya, my manager": the manager role is an attribute's noun too.
    size_t length = 0;
    std::string_view word = person.subject.role;
    const tb::Noun* noun = tb::find_noun(std::span(&word, 1), &length);
    if (noun == nullptr || !noun->role_too || !person.subject.owner.empty()) return;
    if (!person.subject.rank.empty()) return;  // "Sam, my older child": which child
    NP attr = person;
    attr.kind = NPKind::kAttr;
    attr.attribute = std::string(noun->attribute);
    attr.subject = Subject{};
    if (attr.owner_we) attr.subject.kind = SubjectKind::kHousehold;
    emit_role_attribute(attr, name, b, e);
  }

  // The subject a reading of an attribute's noun is about: its owner, the
  // household read as the speaker for a household attribute.
  Subject owner_subject(const NP& np, std::string_view attribute) const {
    Subject s = np.subject;
    if (s.kind == SubjectKind::kHousehold) {
      const tb::Attribute* row = tb::find_attribute(attribute);
      if (row && row->household) s = Subject{};
    }
    return s;
  }

  // The subject of a clause from its subject phrase.
  std::optional<Subject> subject_of(const NP& np, std::string_view attribute) const {
    switch (np.kind) {
      case NPKind::kSpeaker: return Subject{};
      case NPKind::kWe: {
        const tb::Attribute* row = tb::find_attribute(attribute);
        if (row && row->household) return Subject{};
        Subject s;
        s.kind = SubjectKind::kHousehold;
        return s;
      }
      case NPKind::kPerson: {
        // "Our flat is on the 3rd floor": a home attribute of the speaker's home.
        const Subject& s = np.subject;
        if (s.kind == SubjectKind::kOwned && s.owner.empty() && tb::is_dwelling_noun(s.role)) {
          const tb::Attribute* row = tb::find_attribute(attribute);
          if (row && row->household) return Subject{};
        }
        return s;
      }
      case NPKind::kAttr:
      case NPKind::kEvent:
      case NPKind::kThing: return owner_subject(np, attribute);
      default: return std::nullopt;
    }
  }

  // ---- Auxiliaries ----

  Aux parse_aux(size_t i, size_t e) const {
    Aux a;
    size_t k = i;
    while (k < e) {
      const std::string& t = at(k);
      // "barely speaks any Mandarin", "hardly ever drinks": all but not.
      if (t == "not" || t == "never" || in({"barely", "hardly", "scarcely"}, t)) {
        a.negated = true;
        ++k;
        if (t == "never" && !a.copula && (is(k, "learned") || is(k, "learnt"))) {
          // "never learned to drive"
        }
        continue;
      }
      if (t == "no" && is(k + 1, "longer")) {
        a.negated = a.no_longer = true;
        k += 2;
        continue;
      }
      if (adverb(t) && !(t == "so" && k == i)) {
        if (t == "kind" || t == "sort") {
          if (!is(k + 1, "of")) break;
        }
        ++k;
        continue;
      }
      // "do" before a verb (or a negation) is an auxiliary; before its
      // object it is the verb ("I do pottery", "did my degree at Leeds").
      if (in({"do", "does", "did"}, t) && do_support(k, e)) {
        a.did = true;
        if (t == "did") a.past = true;
        ++k;
        continue;
      }
      if (in({"will", "shall", "wo"}, t)) {
        a.future = true;
        ++k;
        continue;
      }
      if (t == "would") {
        a.would = a.modal = true;
        ++k;
        continue;
      }
      if (in({"might", "may", "could", "should", "must", "ought"}, t)) {
        a.modal = true;
        ++k;
        continue;
      }
      if (t == "can") {
        a.ability = true;
        ++k;
        continue;
      }
      if (t == "used" && is(k + 1, "to")) {
        a.used_to = a.past = true;
        k += 2;
        continue;
      }
      if ((t == "gonna") || (t == "going" && is(k + 1, "to") && a.copula)) {
        a.future = true;
        a.copula = false;
        k += t == "gonna" ? 1 : 2;
        continue;
      }
      if (t == "about" && is(k + 1, "to") && a.copula) {
        a.future = true;
        a.copula = false;
        k += 2;
        continue;
      }
      if (t == "able" && is(k + 1, "to") && a.copula) {
        a.ability = true;
        a.copula = false;
        k += 2;
        continue;
      }
      if ((t == "learned" || t == "learnt" || t == "learn") && is(k + 1, "to")) {
        a.ability = true;
        k += 2;
        continue;
      }
      if (t == "know" && is(k + 1, "how") && is(k + 2, "to")) {
        a.ability = true;
        k += 3;
        continue;
      }
      if (in({"have", "has", "had"}, t)) {
        // "have got": possession; "have to": an obligation; "had": the past.
        if (is(k + 1, "got") || is(k + 1, "gotten")) {
          a.have_got = true;
          if (t == "had") a.past = true;
          a.pos = k + 1;
          return a;
        }
        if (is(k + 1, "to")) {
          a.plan = true;
          k += 2;
          continue;
        }
        // An auxiliary before a participle ("have lived", "'ve been").
        size_t n = k + 1;
        while (n < e && (adverb(at(n)) || at(n) == "not" || at(n) == "never")) ++n;
        bool participle = false;
        for (const tb::VerbForm& f : tb::verb_forms(at(n))) {
          if (f.tense == Tense::kParticiple || f.tense == Tense::kPastOrParticiple)
            participle = true;
        }
        if (participle && n < e) {
          if (t == "had") a.past = true;
          a.perfect = true;
          for (size_t q = k + 1; q < n; ++q) {
            if (at(q) == "not" || at(q) == "never") a.negated = true;
          }
          k = n;
          continue;
        }
        break;
      }
      // "been" opening a clause with no subject stands for "I have been"
      // ("Been working as a paramedic for six years").
      if (t == "been" && (a.perfect || a.future || a.modal || (k == i && subjectless_))) {
        if (k == i) a.perfect = true;
        a.copula = true;
        ++k;
        continue;
      }
      if (in({"am", "is", "are", "be", "being"}, t)) {
        a.copula = true;
        ++k;
        continue;
      }
      if (in({"was", "were"}, t)) {
        a.copula = a.copula_past = a.past = true;
        ++k;
        continue;
      }
      if (word_tables::contains(kPlanVerbs, t) || has_plan_lemma(k)) {
        // "want to move", "thinking about buying", "planning on".
        if (is(k + 1, "to") || is(k + 1, "about") || is(k + 1, "of") || is(k + 1, "on")) {
          a.plan = true;
          k += 2;
          a.copula = false;
          continue;
        }
      }
      break;
    }
    a.pos = k;
    return a;
  }

  // "do" at k stands before a verb: a negation, a verb form, or a word the
  // lexicon knows as a verb and as no noun.
  bool do_support(size_t k, size_t e) const {
    size_t n = k + 1;
    while (n < e && adverb(at(n)) && !in({"not", "never"}, at(n))) ++n;
    if (n >= e) return true;  // "so do I", "I do."
    if (in({"not", "never"}, at(n)) || is_verb_form(n)) return true;
    if (function_word(at(n)) || digits(n) || info_[n].synthetic) return in({"have", "be"}, at(n));
    const lexicon::Lexicon& lx = lex();
    return !lx.base_forms(at(n), lexicon::Pos::kVerb).empty() &&
           lx.base_forms(at(n), lexicon::Pos::kNoun).empty();
  }

  bool phrasing_verb(size_t k) const {
    for (const tb::VerbForm& f : tb::verb_forms(at(k))) {
      if (!tb::phrasings_of(f.lemma).empty()) return true;
    }
    return false;
  }

  bool has_plan_lemma(size_t k) const {
    for (const tb::VerbForm& f : tb::verb_forms(at(k))) {
      if (word_tables::contains(kPlanVerbs, f.lemma)) return true;
    }
    return false;
  }

  // ---- Predicates ----

  // Reads a clause with a subject (or none) and a predicate; false when no
  // predicate is found.
  bool read_predicate_clause(size_t i, size_t e) {
    // "... and so does my wife", "neither is Tom": the clause before, of
    // another subject.
    if (in({"so", "neither", "nor"}, at(i)) && i + 2 < e + 1 &&
        (is_be(i + 1) || has_lemma(i + 1, "do") || has_lemma(i + 1, "have") || is(i + 1, "can")) &&
        last_in_sentence_ != SIZE_MAX) {
      NP who = parse_np(i + 2, e);
      if (who.kind == NPKind::kAttr && who.noun && who.noun->role_too) {
        who.kind = NPKind::kPerson;
        who.subject = who.person;
      }
      if (who.kind != NPKind::kNone && who.e >= e) {
        const Reading said = readings_[last_in_sentence_];
        const std::optional<Subject> s = subject_of(who, said.attribute);
        if (s && *s != said.subject) {
          Reading r = said;
          r.subject = *s;
          r.negated = at(i) != "so";
          r.change = r.correction = false;
          r.former = Value{};
          r.begin = w_[i].offset;
          r.end = w_[e - 1].end;
          push(std::move(r));
          return true;
        }
      }
    }
    // After apposed names ("Hana, her brother, drinks ...") or a
    // conjunction ("... and works at ..."), a verb of the tables opens the
    // predicate: "drinks" is no noun there.
    const bool expect_predicate =
        (!prev_np_clauses_.empty() || (i > 0 && in({"and", "but", "so"}, at(i - 1)))) &&
        phrasing_verb(i);
    NP np = expect_predicate ? NP{} : parse_np(i, e);
    // "£950 is my rent", "March 3 is my birthday": a value before its copula.
    if ((np.kind == NPKind::kNone || np.kind == NPKind::kThing) && !expect_predicate) {
      if (const std::optional<text::ValueItem> value =
              text::read_value_at(std::span<const Word>(w_.data(), e), i)) {
        size_t end = value->last;
        while (end < e && text::read_value_at(std::span<const Word>(w_.data(), e), end) &&
               !is_be(end))
          ++end;
        if (end < e && is_be(end)) {
          np.kind = NPKind::kThing;
          np.b = i;
          np.e = end;
          np.words = join(i, end);
        }
      }
    }
    size_t j = i;
    bool inherited = false, implied_be = false;
    bool chat_subject = false;  // no subject in the sentence: the speaker, as chat leaves it out
    table_claimed_ = false;
    if (np.kind == NPKind::kNone || np.kind == NPKind::kPronoun || np.kind == NPKind::kIt) {
      if (np.kind == NPKind::kPronoun || np.kind == NPKind::kIt) {
        if (np.kind == NPKind::kPronoun) {
          subject_unknown_ = true;  // and so is the subject of the clauses after it
          return consume_unread(i, e);
        }
        j = np.e;
      }
      // No subject: the one before, an apposed one, or the speaker.
      if (np.kind == NPKind::kNone) {
        if (!starts_predicate(i, e)) {
          // "Allergic to wasps", "Vegetarian since 2019": "I am" left out.
          if (!be_phrasing_word(at(i)) || is_verb_form(i)) return false;
          implied_be = true;
        }
        inherited = true;
        if (subject_unknown_ && prev_np_clauses_.empty()) return consume_unread(i, e);
        if (!prev_np_clauses_.empty()) {
          np = prev_np_clauses_.back();
        } else if (prev_subject_) {
          np = *prev_subject_;
        } else {
          np = NP{};
          np.kind = NPKind::kSpeaker;
          chat_subject = true;
        }
        np.b = np.e = i;
      }
    } else {
      j = np.e;
    }
    if (np.kind == NPKind::kPerson && np.name.empty() == false && np.kind == NPKind::kPerson) {
      last_person_ = np.subject;
    }
    // A role with its name states an attribute too ("my boyfriend Luca").
    if (!inherited && np.kind == NPKind::kAttr && np.noun && np.noun->role_too &&
        !np.name.empty()) {
      emit_role_attribute(np, np.name, np.e - 1, np.e);
      np.kind = NPKind::kPerson;
      np.subject = np.person;
      last_person_ = np.subject;
    } else if (!inherited && np.kind == NPKind::kPerson && !np.name.empty() &&
               np.subject.kind == SubjectKind::kRelation && np.subject.owner.empty()) {
      emit_role_attribute_of(np, np.name, np.e - 1, np.e);
    }
    // "Home for me is Edinburgh".
    if (np.kind == NPKind::kAttr && is(j, "for") && (is(j + 1, "me") || is(j + 1, "us"))) j += 2;
    // "The dentist I go to is Dr Aziz", "the bank we use is Monzo": the
    // relative clause's subject owns the attribute.
    if (np.kind == NPKind::kAttr && at(np.b) == "the" && (is(np.e, "i") || is(np.e, "we"))) {
      for (size_t k = np.e + 1; k < e; ++k) {
        if (in({"is", "was"}, at(k))) {
          np.subject = Subject{};
          if (is(np.e, "we")) {
            np.subject.kind = SubjectKind::kHousehold;
            np.owner_we = true;
          }
          j = k;
          break;
        }
      }
    }
    companions_ = np.kind == NPKind::kPerson ? np.companions : std::vector<Subject>{};
    companions_subject_ = np.subject;
    // Someone else's belief: "Tom thinks I'm 30", "my parents think ...".
    subjectless_ = inherited && np.kind == NPKind::kSpeaker;
    Aux aux = parse_aux(j, e);
    subjectless_ = false;
    // "My husband works at ...": a role's noun before a verb is the person.
    if (np.kind == NPKind::kAttr && np.noun && np.noun->role_too && !aux.copula && !implied_be) {
      np.kind = NPKind::kPerson;
      np.owner = np.subject;
      np.subject = np.person;
      last_person_ = np.subject;
    }
    if (implied_be) {
      aux = Aux{};
      aux.pos = i;
      aux.copula = true;
    }
    const size_t v = aux.pos;
    // A bare noun phrase ("a Pixel 8", "Wei"): no verb after the subject.
    if (!inherited && !aux.copula && !aux.did && !aux.ability &&
        (v >= e || (!is_verb_form(v) && !lexicon_verb(v)))) {
      return false;
    }
    // "Mei said she's vegetarian", "Tom told me he moved to Leeds": what
    // someone says of themselves is read of them (what they say of another,
    // or believe, is not).
    if (v < e && np.kind == NPKind::kPerson && np.subject.kind != SubjectKind::kOwned &&
        reports(v)) {
      size_t next = v + 1;
      if (in({"me", "us"}, at(next))) ++next;
      if (is(next, "that")) ++next;
      if (in({"he", "she", "they"}, at(next))) {
        last_person_ = np.subject;
        return read_predicate_clause(next, e);
      }
    }
    if (v < e && is_belief(v) && np.kind != NPKind::kSpeaker) {
      sentence_stop_ = true;
      ++unread_;
      return true;
    }
    if (v < e && is_belief(v) && np.kind == NPKind::kSpeaker && (aux.past || past_form(v))) {
      sentence_stop_ = true;  // "I thought I was ..."
      ++unread_;
      return true;
    }
    if (v < e && is_belief(v) && np.kind == NPKind::kSpeaker) {
      // "I think the meeting is on Monday": the speaker's own statement.
      size_t next = v + 1;
      if (is(next, "that")) ++next;
      return read_predicate_clause(next, e);
    }
    const size_t before = readings_.size();
    bool read = false;
    // "My daughter's allergic to nuts, but I'm not", "... and so does my
    // wife": what the clause before says, of another subject.
    size_t rest = v;
    while (rest < e && in({"too", "either", "as", "well", "also"}, at(rest))) ++rest;
    if (rest >= e && !inherited && (aux.copula || aux.did || aux.ability || aux.perfect) &&
        last_in_sentence_ != SIZE_MAX && readings_[last_in_sentence_].end <= w_[i].offset) {
      const Reading said = readings_[last_in_sentence_];
      NP who = np;
      if (who.kind == NPKind::kAttr && who.noun && who.noun->role_too) {
        who.kind = NPKind::kPerson;  // "... and my husband is too"
        who.subject = who.person;
      }
      const std::optional<Subject> s = subject_of(who, said.attribute);
      if (s && *s != said.subject) {
        Reading r = said;
        r.subject = *s;
        r.negated = aux.negated;
        r.change = r.correction = false;
        r.former = Value{};
        r.begin = w_[i].offset;
        r.end = w_[e - 1].end;
        push(std::move(r));
        return true;
      }
    }
    if (np.kind == NPKind::kNothing) {
      read = read_nothing_beats(v, e);
    } else if (aux.copula && !aux.did && (v >= e || !verb_after_copula(v))) {
      read = read_copula(np, aux, v, e);
    } else {
      read = read_verb(np, aux, v, e);
      // "My alarm is set for 6:45": an attribute's value after a participle.
      if (!read && np.kind == NPKind::kAttr && aux.copula) {
        read = read_attribute_value(np, aux, v, e);
      }
    }
    // A predicate no table covers, of a subject the reader knows.
    if (!read && !table_claimed_ && np.kind != NPKind::kNothing) {
      read = read_generic(np, aux, v, e, chat_subject);
    }
    if (!inherited && np.kind != NPKind::kNone) {
      prev_subject_ = np;
      prev_np_clauses_.clear();
    }
    if (np.kind == NPKind::kAttr || np.kind == NPKind::kThing || np.kind == NPKind::kEvent) {
      last_thing_ = np;
    }
    if (!read) return consume_unread(i, e);
    (void)before;
    return true;
  }

  bool consume_unread(size_t, size_t) { return skip(); }

  // Token k is a verb the lexicon knows, in a form a finite verb takes
  // ("snore", "snores", "knitted"), written in lower case.
  bool lexicon_verb(size_t k) const {
    if (k >= w_.size() || w_[k].capitalised || info_[k].synthetic || digits(k)) return false;
    const std::string& t = at(k);
    if (function_word(t) || t.ends_with("ing") || t.size() < 2) return false;
    return !lex().base_forms(t, lexicon::Pos::kVerb).empty();
  }

  // ---- The generic reading ----

  // What a predicate no table covers states: "smoke", "have" with
  // "tattoo", "know about" with "surprise party", "have been to" with
  // "japan", "be" with "toilet trained", "can ride" with "bike".
  struct Predicate {
    std::string attribute;
    Value value;
    bool negated = false;
    size_t end = 0;  // the token after what was read
    // The value is a grade of the predicate ("be" big, "be than me" older),
    // which antonyms oppose; else it is the object, named in the attribute
    // too ("have tattoo"), so that two readings of one attribute are of one
    // object.
    bool graded = false;
  };

  // The generic reading of a clause with a subject the reader knows (the
  // speaker, the household, a person, a pet or thing one owns) and a
  // predicate no table covers. Its attribute holds several values and
  // never changes (attribute_traits: not known), so that two of its
  // readings are only ever the same fact or opposite (a negation of one
  // predicate, or antonym values); it tells of no change and gives no
  // value up. Not read: a question, a plan, the past (but for what one has
  // ever done: "never got chickenpox", "made it to Japan"), a progressive
  // (what one does now), a state of the moment ("I'm tired"), chat ("I
  // guess", "I don't care"), an object that is a pronoun ("I love it").
  bool read_generic(const NP& subject_np, const Aux& aux, size_t v, size_t e, bool chat_subject) {
    NP np = subject_np;
    if (np.kind == NPKind::kAttr) {
      if (!(np.noun && np.noun->role_too)) return false;
      np.kind = NPKind::kPerson;
      np.subject = np.person;
    }
    if (np.kind != NPKind::kSpeaker && np.kind != NPKind::kWe && np.kind != NPKind::kPerson) {
      return false;
    }
    if (np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kNamed && !np.name.empty()) {
      return false;
    }
    if (chat_subject && !aux.perfect) return false;  // "Been to Japan twice" only
    if (aux.future || aux.plan || aux.used_to || (aux.modal && !aux.ability)) return false;
    if (v >= e || plan_words(v, e) || stay_words(v, e)) return false;
    Predicate p;
    // A passive reads as its participle ("my dog is trained").
    const bool copula =
        aux.copula && !aux.did && (!verb_after_copula(v) || !at(v).ends_with("ing"));
    if (!(copula ? generic_copula(aux, v, e, p) : generic_verb(aux, v, e, p))) return false;
    // A table's attribute is the table's to read ("can <verb>" holds several).
    if (!p.attribute.starts_with("can ") && tb::find_attribute(p.attribute) != nullptr) {
      return false;
    }
    // "I feed the hamster" and "I feed the parrot" are two predicates, not
    // two values of one: what tells them apart (a category of the upkeep's,
    // the lexicon) is not the generic reading's to decide.
    if (!p.graded && p.value.type != ValueType::kNone) p.attribute += " " + p.value.key;
    // The reading holds all the clause says: what follows the object goes
    // into the predicate ("switch heating on at night" and "... off at
    // night", "walk dog at noon" and "... at six" are no one fact).
    if (!said_all(p.end, e)) {
      if (p.graded) return false;
      const std::string rest = rest_of_predicate(p.end, e);
      if (rest.empty()) return false;
      p.attribute += " " + rest;
      p.end = e;
    }
    const std::optional<Subject> s = subject_of(np, p.attribute);
    if (!s) return false;
    Reading r = clause_reading(*s, std::move(p.attribute), std::move(p.value),
                               std::min(np.b == np.e ? v : np.b, v), std::max(p.end, v + 1));
    r.negated = aux.negated != p.negated;
    finish(r, p.end, e, 0);
    r.change = false;  // a generic attribute never changes
    r.former = Value{};
    push(std::move(r));
    return true;
  }

  // Tokens [b, e) say nothing a generic reading leaves out: adverbs and
  // chat's tails ("too", "anymore", "these days", "at all", "lol").
  bool said_all(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      const std::string& t = at(k);
      // How long it has held: "for a decade", "for years", "since 2019".
      if (t == "since") return true;
      if (t == "for" && k + 1 < e) {
        size_t q = k + 1;
        while (q < e && (in({"a", "an", "the", "past", "last", "few", "many", "several", "some",
                             "over", "about", "almost", "nearly"},
                            at(q)) ||
                         digits(q) || text::cardinal_value(at(q)))) {
          ++q;
        }
        if (q < e && (time_word(singular(at(q))) || in({"ages", "decade", "decades"}, at(q)))) {
          k = q;
          continue;
        }
      }
      if (info_[k].synthetic || adverb(t) || adverb_only(t) ||
          in({"too", "either", "anymore", "now", "though", "lol", "haha", "tbh", "btw", "fyi",
              "really", "much", "any", "more", "longer", "as", "well", "nowadays", "lately",
              "honestly", "anyway", "ever", "again"},
             t) ||
          (t == "these" && is(k + 1, "days")) || (t == "days" && is(k - 1, "these")) ||
          (t == "at" && is(k + 1, "all")) || (t == "a" && is(k + 1, "lot")) ||
          (t == "lot" && is(k - 1, "a"))) {
        continue;
      }
      return false;
    }
    return true;
  }

  // The words of tokens [b, e) a predicate goes on with, lower case, without
  // articles, possessives and what said_all lets go ("on at night").
  std::string rest_of_predicate(size_t b, size_t e) const {
    std::string out;
    for (size_t k = b; k < e; ++k) {
      if (info_[k].synthetic || adverb(at(k)) ||
          in({"a", "an", "the", "my", "our", "his", "her", "their", "its", "your", "too", "either",
              "anymore", "lol", "haha", "tbh", "btw", "fyi", "honestly", "anyway"},
             at(k))) {
        continue;
      }
      if (!out.empty()) out.push_back(' ');
      out += digits(k) ? at(k) : singular(at(k));
    }
    return out;
  }

  // The object of a generic predicate at k: its head as a value, or none
  // when the clause ends; false for a pronoun.
  bool generic_object(size_t k, size_t e, Predicate& p) const {
    if (k >= e || pause(k - 1)) {
      p.end = k;
      return true;
    }
    if (in({"it", "them", "this", "that", "him", "her", "you", "me", "us", "one", "something",
            "anything", "everything", "nothing", "someone", "anyone", "everyone", "somebody",
            "anybody", "everybody", "so", "these", "those", "which", "what"},
           at(k))) {
      return false;
    }
    if (is(k, "no") || is(k, "any")) {
      if (is(k, "no")) p.negated = !p.negated;
      ++k;
    }
    if (k < e && adverb_only(at(k))) {  // "bikes everywhere"
      p.end = k;
      return true;
    }
    const ValueRead val = read_value(Shape::kWord, k, e, p.attribute);
    if (!val.ok || time_word(last_word(val.value.key)) || text::cardinal_value(val.value.key)) {
      p.end = k;
      return true;  // "I swim in the mornings": no object
    }
    // "I have a meeting at 3": an appointment is no lasting fact.
    const std::string head = last_word(val.value.key);
    if (p.attribute.starts_with("have") &&
        (tb::is_event_noun(head) || tb::is_event_noun(singular(head)))) {
      return false;
    }
    p.value = val.value;
    p.end = val.end;
    return true;
  }

  // A time said after a verb ("at night", "on weekends", "in the mornings").
  static bool time_word(const std::string& word) {
    if (text::weekday_of(word) || text::month_of(word)) return true;
    if (in({"morning", "afternoon", "evening", "night", "weekend", "week", "day", "year", "month",
            "time", "moment", "while", "minute", "hour", "lot", "bit", "way"},
           word)) {
      return true;
    }
    return lex().hypernym_links("time period", word) >= 0;
  }

  // Verbs of liking and their opposites, as one predicate: "love", "enjoy"
  // are "like"; "hate", "dislike" are "like" denied.
  static int liking(std::string_view lemma) {
    if (in({"like", "love", "adore", "enjoy"}, lemma)) return 1;
    if (in({"dislike", "hate", "detest", "loathe", "despise"}, lemma)) return -1;
    return 0;
  }

  bool generic_verb(const Aux& aux, size_t v, size_t e, Predicate& p) const {
    // The verb's lemma and tense, by the reader's tables or the lexicon.
    std::string lemma;
    Tense tense = Tense::kPresent3;
    const std::span<const tb::VerbForm> forms = tb::verb_forms(at(v));
    if (!forms.empty()) {
      lemma = std::string(forms.front().lemma);
      tense = forms.front().tense;
      for (const tb::VerbForm& f : forms) {
        if (f.tense == Tense::kBase || f.tense == Tense::kPresent3) {
          lemma = std::string(f.lemma);
          tense = f.tense;
        }
      }
    } else {
      const std::string& t = at(v);
      const std::vector<std::string> bases = lex().base_forms(t, lexicon::Pos::kVerb);
      if (bases.empty() || w_[v].capitalised) return false;
      lemma = bases.front();
      tense = t == lemma ? Tense::kBase
              : t.ends_with("ing") ? Tense::kIng
              : t.ends_with("s") ? Tense::kPresent3
                                 : Tense::kPastOrParticiple;
    }
    if (lemma == "be") return false;
    if (aux.did || aux.ability) tense = Tense::kBase;
    // "I'm reading Dune" is what one does now; "I've been teaching piano
    // for years" what one does.
    const bool ongoing = tense == Tense::kIng && aux.perfect;
    if (tense == Tense::kIng && !ongoing && !habit_cue(v, e)) return false;
    const bool perfect = aux.perfect && !aux.past && !ongoing;
    bool past = !perfect && !aux.did && !aux.ability && !aux.have_got &&
                (aux.past || tense == Tense::kPast || tense == Tense::kPastOrParticiple);
    if (tb::is_chat_verb(lemma) && !(aux.ability && aux.negated)) return false;
    // "ever", "never", "once": what one has done.
    bool ever = false;
    for (size_t k = clause_begin_; k < e; ++k) ever = ever || in({"never", "ever", "once"}, at(k));
    size_t k = v + 1;
    while (k < e && adverb(at(k)) && !in({"all", "so", "of"}, at(k))) ++k;
    bool visit = false;  // a form of "have been to"
    if ((lemma == "make" && is(k, "it") && is(k + 1, "to")) ||
        (lemma == "set" && is(k, "foot") && in({"in", "on"}, at(k + 1)))) {
      visit = true;
      k += 2;
    } else if ((lemma == "visit" || (lemma == "go" && is(k, "to"))) && (perfect || past) &&
               name_word(lemma == "go" ? k + 1 : k)) {
      visit = true;
      if (lemma == "go") ++k;
    }
    // "quit flying", "stopped teaching yoga", "gave up smoking": no longer
    // doing it, a denial of doing it (never a change here).
    if (!visit && (in({"quit", "stop"}, lemma) || (lemma == "give" && is(k, "up"))) &&
        !perfect) {
      const size_t g = lemma == "give" ? k + 1 : k;
      if (g < e && at(g).ends_with("ing") && !pause(g - 1)) {
        const std::vector<std::string> verbs = lex().base_forms(at(g), lexicon::Pos::kVerb);
        if (!verbs.empty()) {
          lemma = verbs.front();
          k = g + 1;
          past = false;
          p.negated = true;
          if (tb::is_chat_verb(lemma)) return false;
        }
      }
    }
    // What one got, bought or adopted one has ("I got a tattoo"); what one
    // owns one has.
    if (in({"own", "possess"}, lemma) ||
        (past && !ever && in({"get", "buy", "adopt"}, lemma) && k < e &&
         !function_word(at(k)) && !in({"married", "engaged", "divorced", "back"}, at(k))) ||
        (past && !ever && in({"get", "buy", "adopt"}, lemma) &&
         in({"a", "an", "the", "my", "our", "some", "two", "three"}, at(k)))) {
      lemma = "have";
      if (past) {
        past = false;
      }
    }
    if (past && !visit && !ever) return false;  // a past event
    std::string attribute;
    if (visit) {
      attribute = "have been to";
    } else if (lemma == "have" && is(k, "no") && in({"idea", "clue"}, at(k + 1))) {
      // "I have no idea about the party": not knowing it.
      attribute = "know";
      p.negated = true;
      k += 2;
    } else if (aux.ability && aux.negated && in({"stand", "bear"}, lemma)) {
      // "I can't stand coffee": not liking it (the negation is the clause's).
      attribute = "like";
    } else if (liking(lemma) != 0 && !perfect && !past) {
      attribute = "like";
      p.negated = liking(lemma) < 0;
    } else {
      // "never got chickenpox" is not having had it: the lexicon ties
      // "get" to "have".
      std::string verb = lemma;
      if (verb == "get" && (perfect || past) && lex().relation("get", "have") ==
                                                     lexicon::WordRelation::kSynonym) {
        verb = "have";
      }
      if (aux.ability) {
        attribute = "can " + verb;
      } else if (perfect || past) {
        attribute = "have " + tb::participle(verb);
      } else {
        attribute = verb;
      }
    }
    // A particle or preposition, and "to" with a verb ("love to cook").
    if (!visit && k < e && !pause(k - 1)) {
      // "love to cook", "hate to fly": a verb after a verb that takes one.
      if (is(k, "to") && k + 1 < e && (is_verb_form(k + 1) || lexicon_verb(k + 1)) &&
          !name_word(k + 1) &&
          in({"like", "can like", "have liked", "hate", "prefer", "try", "have tried", "start",
              "begin", "learn", "have learned", "choose", "refuse", "tend", "continue", "forget",
              "remember", "manage", "afford", "pretend", "have", "use", "can afford"},
             attribute)) {
        std::string next = at(k + 1);
        if (const auto f = tb::verb_forms(next); !f.empty()) next = std::string(f.front().lemma);
        p.attribute = attribute + " to " + next;
        p.end = k + 2;
        return generic_object(k + 2, e, p) || true;
      }
      if (in({"about", "of", "in", "on", "at", "to", "for", "with", "from", "into", "up", "out",
              "off", "down", "over", "away", "back", "after", "through", "around", "without"},
             at(k))) {
        const std::string particle = attribute == "know" && at(k) == "of" ? "about" : at(k);
        Predicate with = p;
        with.attribute = attribute + " " + particle;
        if (!generic_object(k + 1, e, with)) return false;
        if (with.value.type != ValueType::kNone ||
            in({"up", "out", "off", "down", "away", "back", "over"}, particle)) {
          p = std::move(with);
          return true;
        }
        // A time or place word after it ("swim in the mornings"): the verb alone.
        p.attribute = attribute;
        p.end = k;
        return true;
      }
    }
    p.attribute = attribute;
    if (!generic_object(k, e, p)) return false;
    // Verbs that say nothing without their object ("I know", "I get it").
    if (p.value.type == ValueType::kNone &&
        in({"know", "get", "go", "come", "do", "have", "make", "take", "give", "put", "keep",
            "find", "try", "use", "like", "can do", "have had", "have done", "have got",
            "have been", "quit", "stop", "start", "begin", "finish", "leave", "have quit",
            "have stopped", "have started", "have finished", "have left"},
           p.attribute)) {
      return false;
    }
    return true;
  }

  bool generic_copula(const Aux& aux, size_t v, size_t e, Predicate& p) const {
    size_t k = v;
    while (k < e && adverb(at(k)) && !in({"all", "so", "of", "kind", "sort"}, at(k))) ++k;
    if (k >= e) return false;
    // "I've been to Japan", "never been to Japan".
    if (aux.perfect && is(k, "to")) {
      p.attribute = "have been to";
      if (!generic_object(k + 1, e, p) || p.value.type == ValueType::kNone) return false;
      return true;
    }
    // "a coffee person", "not a dog person": liking it.
    if (in({"a", "an"}, at(k)) && k + 2 < e + 1 && is(k + 2, "person") && noun_word(k + 1) &&
        (k + 3 >= e || pause(k + 2))) {
      p.attribute = "like";
      p.value = {ValueType::kWord, at(k + 1), singular(at(k + 1))};
      p.end = k + 3;
      return true;
    }
    // "a great dancer", "a rescue": a noun with its article.
    if (in({"a", "an"}, at(k))) {
      const ValueRead val = read_value(Shape::kWord, k, e, "be");
      if (!val.ok || val.value.type != ValueType::kWord) return false;
      for (size_t q = k; q < val.end; ++q) {
        if (tb::is_passing_state(at(q))) return false;
      }
      if (val.end < e && !pause(val.end - 1)) return false;  // "a fan of ...", "a nurse at ..."
      p.attribute = "be";
      p.value = val.value;
      p.end = val.end;
      return true;
    }
    // An adjective or participle, with its modifiers ("toilet trained",
    // "afraid of spiders").
    size_t end = k;
    while (end < e && end < k + 3 && noun_word(end) && !w_[end].capitalised &&
           !info_[end].synthetic) {
      ++end;
      if (pause(end - 1)) break;
    }
    if (end == k) return false;
    const std::string& last = at(end - 1);
    const lexicon::Lexicon& lx = lex();
    if (at(k).ends_with("ing") && !lx.base_forms(at(k), lexicon::Pos::kVerb).empty() &&
        lx.base_forms(at(k), lexicon::Pos::kAdjective).empty()) {
      return false;  // "I'm reading Dune": what one does now
    }
    const bool adjective = !lx.base_forms(last, lexicon::Pos::kAdjective).empty();
    const bool participle = (last.ends_with("ed") || last.ends_with("en")) &&
                            !lx.base_forms(last, lexicon::Pos::kVerb).empty();
    if (!adjective && !participle) return false;
    const bool preposition =
        end < e && !pause(end - 1) &&
        in({"of", "at", "about", "with", "to", "for", "by", "from", "in", "on"}, at(end));
    for (size_t q = k; q < end; ++q) {
      if (tb::is_passing_state(at(q)) &&
          !(preposition && in({"good", "bad", "great", "afraid", "scared", "terrible", "awful"},
                              at(q)))) {
        return false;
      }
    }
    std::string words = join(k, end);
    // "older than me", "taller than my sister": what the comparison is with
    // is the attribute, the comparative its value (antonyms oppose).
    if (end < e && is(end, "than") && end == k + 1) {
      size_t o = end + 1;
      std::string with;
      if (in({"me", "us", "him", "her", "them", "you"}, at(o))) {
        with = at(o);
        ++o;
      } else {
        Predicate object;
        if (!generic_object(o, e, object) || object.value.type == ValueType::kNone) return false;
        with = object.value.key;
        o = object.end;
      }
      p.attribute = "be than " + with;
      p.value = {ValueType::kWord, written(k, end), words};
      p.end = o;
      p.graded = true;
      return true;
    }
    if (preposition) {
      p.attribute = "be " + words + " " + at(end);
      if (!generic_object(end + 1, e, p) || p.value.type == ValueType::kNone) return false;
      return true;
    }
    if (end < e && !pause(end - 1) && noun_word(end)) return false;  // a noun follows: not read
    p.attribute = "be";
    p.value = {ValueType::kWord, written(k, end), words};
    p.end = end;
    p.graded = true;
    return true;
  }

  // A clause understood and not read: a plan, the past, a stay.
  bool skip() {
    ++unread_;
    return true;
  }

  // A verb of saying, not of believing: "said", "mentioned", "told me".
  bool reports(size_t k) const {
    for (std::string_view lemma : {"say", "mention", "tell", "explain", "confirm", "announce"}) {
      if (has_lemma(k, lemma)) return true;
    }
    return false;
  }

  bool is_belief(size_t k) const {
    for (const tb::VerbForm& f : tb::verb_forms(at(k))) {
      if (word_tables::contains(kBeliefVerbs, f.lemma)) return true;
    }
    return false;
  }
  bool past_form(size_t k) const {
    for (const tb::VerbForm& f : tb::verb_forms(at(k))) {
      if (f.tense == Tense::kPast || f.tense == Tense::kPastOrParticiple) return true;
    }
    return false;
  }

  // Token i opens a predicate with no subject: an auxiliary, a verb, an
  // adjective phrasing of "be" ("allergic to nuts").
  bool starts_predicate(size_t i, size_t e) const {
    size_t k = i;
    while (k < e && (adverb(at(k)) || at(k) == "not" || at(k) == "never")) ++k;
    if (k >= e) return false;
    if (verb_at(k)) return true;
    if (is(k, "no") && is(k + 1, "longer")) return true;
    return false;
  }

  // After a copula, a verb form that is the main verb ("is moving", "was
  // born", "am seeing").
  bool verb_after_copula(size_t v) const {
    for (const tb::VerbForm& f : tb::verb_forms(at(v))) {
      if (f.tense == Tense::kIng || f.tense == Tense::kParticiple ||
          f.tense == Tense::kPastOrParticiple || f.tense == Tense::kPast) {
        // A participle some phrasing of "be" reads itself ("be based in",
        // "be born on", "be married to") stays with the copula.
        if (be_phrasing_word(at(v))) return false;
        if (f.tense == Tense::kIng && !tb::phrasings_of(f.lemma).empty()) return true;
        if (f.tense != Tense::kIng && !tb::phrasings_of(f.lemma).empty() && f.lemma != "be") {
          return true;  // a passive: "was hired by"
        }
      }
    }
    return false;
  }

  // A word that opens the complement of one of the phrasings of "be"
  // ("allergic", "based", "born").
  static bool be_phrasing_word(std::string_view word) {
    static const auto& words = *new const std::unordered_set<std::string_view>([] {
      std::unordered_set<std::string_view> out;
      for (uint16_t p : tb::phrasings_of("be")) {
        const Pattern& pat = patterns()[p];
        for (size_t n = 0; n < pat.items.size(); ++n) {
          if (pat.items[n].value) break;
          for (std::string_view w : pat.items[n].words) {
            if (!function_word(w)) out.insert(w);
          }
          if (!pat.items[n].optional) break;
        }
      }
      return out;
    }());  // never destroyed
    return words.contains(word);
  }

  // The tense of the verb at v, with its auxiliaries: read as holding now,
  // or not read.
  enum class When { kNow, kPast, kPlan };
  When when(const Aux& aux, size_t v, uint32_t flags, bool copula) const {
    if (aux.plan || aux.used_to) return aux.used_to ? When::kPast : When::kPlan;
    if (aux.have_got) return aux.past ? When::kPast : When::kNow;
    if (aux.future) return When::kPlan;
    if (aux.modal && !(aux.would && (flags & tb::kModalOk))) {
      return (flags & tb::kModalOk) && aux.ability ? When::kNow : When::kPlan;
    }
    Tense tense = Tense::kPresent3;
    if (!copula && v < w_.size()) {
      const auto forms = tb::verb_forms(at(v));
      if (!forms.empty()) tense = forms.front().tense;
      for (const tb::VerbForm& f : forms) {
        if (f.tense == Tense::kBase || f.tense == Tense::kPresent3) tense = f.tense;
      }
    }
    const bool past =
        copula ? aux.copula_past
               : (aux.past || (!aux.perfect && !aux.did && !aux.copula &&
                               (tense == Tense::kPast || tense == Tense::kPastOrParticiple)));
    if (past && aux.perfect && !aux.past) return When::kNow;
    if (past) {
      if (flags & (tb::kChange | tb::kPastHolds | tb::kGivesUp)) return When::kNow;
      return When::kPast;
    }
    if (aux.copula && tense == Tense::kIng && (flags & tb::kChange) && !(flags & tb::kGivesUp)) {
      return When::kPlan;  // "I'm moving to Bath"
    }
    return When::kNow;
  }

  // Future or limited-time words in [b, e): "next month", "this weekend",
  // "for a conference", "tomorrow".
  bool plan_words(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      const std::string& t = at(k);
      if (word_tables::contains(kFutureWords, t)) return true;
      if (t == "next" && k + 1 < e && !is(k + 1, "door") && !is(k + 1, "to")) return true;
      if (t == "in" && k + 2 < e &&
          (digits(k + 1) || text::cardinal_value(at(k + 1)) || is(k + 1, "a")) &&
          in({"days", "weeks", "months", "years", "week", "month", "year", "couple", "few"},
             at(k + 2))) {
        return true;
      }
    }
    return false;
  }
  bool stay_words(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      const std::string& t = at(k);
      if ((t == "this" || t == "for" || t == "on" || t == "over") && k + 1 < e) {
        size_t n = k + 1;
        while (n < e &&
               in({"a", "the", "an", "few", "couple", "of", "my", "our", "this", "next", "two",
                   "three", "some", "short", "quick", "work"},
                  at(n)) &&
               !(at(n) == "work" && n + 1 >= e)) {
          ++n;
        }
        if (n < e && word_tables::contains(kStayNouns, at(n)) &&
            !(t == "over" && at(n) == "summer")) {
          return true;
        }
        if (t == "for" && n > k + 1 && is(n - 1, "work")) return true;
      }
      if (in({"temporarily", "visiting", "until", "till", "today"}, t)) return true;
      if (t == "at" && is(k + 1, "the") && is(k + 2, "moment")) return true;
      if (t == "for" && is(k + 1, "now")) return true;
    }
    return false;
  }
  bool anymore(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      if (is(k, "anymore") || (is(k, "any") && (is(k + 1, "more") || is(k + 1, "longer"))))
        return true;
    }
    return false;
  }

  // The clause corrects what was said ("actually", "turns out"), or the
  // next clause of its sentence gives a value up ("..., not Bristol"): what
  // it states holds now.
  bool corrects_now() const { return clause_correction_ || is(next_clause_, "not"); }

  bool now_cue(size_t b, size_t e) const {
    if (clause_change_) return true;
    for (size_t k = b; k < e; ++k) {
      if (word_tables::contains(kNowCues, at(k))) return true;
      if (is(k, "these") && is(k + 1, "days")) return true;
      if (is(k, "for") && is(k + 1, "good")) return true;
    }
    return false;
  }

  // ---- Phrasing matches ----

  struct Match {
    uint16_t phrasing = 0;
    size_t value_b = 0, value_e = 0;  // the value's tokens (the value reader may stop earlier)
    size_t end = 0;                   // token after the match
    std::string_view matched;         // the last word matched
    bool has_value = false;
    size_t literal = 0;  // literal words matched
    size_t articles = 0;  // of them, "a", "an", "the"
  };

  // Matches phrasing p at token k (right after its verb), before e.
  std::optional<Match> match(uint16_t p, size_t k, size_t e) const {
    const Pattern& pat = patterns()[p];
    Match m;
    m.phrasing = p;
    size_t pos = k;
    // "moved from Bristol to Bath": the former value before the words.
    if ((tb::phrasings()[p].flags & tb::kFromFormer) && is(pos, "from") && !pat.items.empty() &&
        !pat.items[0].value) {
      size_t q = pos + 1;
      while (q < e && q < pos + 6 &&
             !std::any_of(
                 pat.items[0].words.begin(), pat.items[0].words.end(),
                 [&](std::string_view w) { return w == at(q); })) {
        ++q;
      }
      if (q < e && q < pos + 6) pos = q;
    }
    for (size_t n = 0; n < pat.items.size(); ++n) {
      const Item& it = pat.items[n];
      // Adverbs between the verb and its words ("live just outside",
      // "work full time at").
      const auto item_word = [&](size_t q) {
        return std::any_of(it.words.begin(), it.words.end(),
                           [&](std::string_view w) { return w == at(q); });
      };
      while (pos < e && !it.value && !item_word(pos) &&
             (adverb(at(pos)) || in({"nights", "days", "weekends", "mornings", "evenings",
                                     "remotely", "locally", "together", "here", "there", "happily",
                                     "today", "yesterday", "recently", "again"},
                                    at(pos)))) {
        ++pos;
      }
      // "live with my parents in Leeds": a companion before the place.
      if (n == 0 && !it.value && pos < e && is(pos, "with") && !item_word(pos)) {
        size_t q = pos + 1;
        while (q < e && q < pos + 5 && !pause(q - 1) && !item_word(q)) ++q;
        if (q < e && item_word(q) && !pause(q - 1)) pos = q;
      }
      if (it.value) {
        m.has_value = true;
        m.value_b = pos;
        // The value runs to the next literal item, or to the end.
        if (n + 1 < pat.items.size()) {
          const Item& next = pat.items[n + 1];
          size_t q = pos;
          while (q < e && !std::any_of(
                              next.words.begin(), next.words.end(),
                              [&](std::string_view w) { return w == at(q); })) {
            ++q;
          }
          if (q >= e || q == pos) return std::nullopt;
          m.value_e = q;
          pos = q;
        } else {
          m.value_e = e;
          pos = e;
        }
        continue;
      }
      if (pos < e &&
          std::any_of(
              it.words.begin(), it.words.end(), [&](std::string_view w) { return w == at(pos); })) {
        m.matched = at(pos);
        if (in({"a", "an", "the"}, at(pos))) ++m.articles;
        ++pos;
        ++m.literal;
        continue;
      }
      if (it.optional) continue;
      return std::nullopt;
    }
    m.end = pos;
    return m;
  }

  // A phrasing of the tables matched the clause by its words ("live in",
  // "allergic to"): its predicate is the table's, read or not, and gives no
  // generic reading.
  // A phrasing whose value must be a name ("go to _": a school) leaves a
  // common noun there to the generic reading ("go to church"), and one that
  // matched only an article ("be a/an _": a star sign) any other.
  void note_claims(const std::vector<Match>& matches) {
    for (const Match& m : matches) {
      const uint32_t flags = tb::phrasings()[m.phrasing].flags;
      if (m.literal > m.articles && !(flags & (tb::kNameOnly | tb::kSubjectAttr))) {
        table_claimed_ = true;
      }
    }
  }

  // Reads a clause whose verb is at v.
  bool read_verb(const NP& np, const Aux& aux, size_t v, size_t e) {
    if (v >= e) return false;
    // Ability with no phrasing of its own: "can't swim", "never learned to cook".
    static constexpr tb::VerbForm kHave[] = {{"have", Tense::kPresent3}};
    const std::span<const tb::VerbForm> forms =
        aux.have_got ? std::span<const tb::VerbForm>(kHave) : tb::verb_forms(at(v));
    if (forms.empty()) {
      return read_with_hand(np, aux, v, e);
    }
    // "We changed vets to Dr Singh", "I switched banks to Monzo".
    if (read_switch(np, aux, v, forms, e)) return true;
    // "The landlord put the rent up to £1,100", "we moved standup to 9:30".
    if (read_set_to(np, aux, v, forms, e)) return true;
    // "Jo and I got married", "Sam and I started dating".
    if (np.kind == NPKind::kWe && !np.partner.empty() &&
        ((has_lemma(v, "get") && in({"married", "engaged", "together"}, at(v + 1))) ||
         (has_lemma(v, "start") && in({"dating", "seeing"}, at(v + 1))) ||
         (has_lemma(v, "marry") && v + 1 >= e))) {
      return read_partner_pair(np, aux, v, e, true);
    }
    // "Jo and I broke up", "we split up".
    if (np.kind == NPKind::kWe && !np.partner.empty()) {
      for (const tb::VerbForm& f : forms) {
        if ((f.lemma == "break" && is(v + 1, "up")) || (f.lemma == "split") ||
            f.lemma == "separate" || f.lemma == "divorce") {
          const size_t after = f.lemma == "break" || is(v + 1, "up") ? v + 2 : v + 1;
          if (after >= e || pause(after - 1) || !name_word(after)) {
            Reading r;
            r.attribute = "partner";
            r.value = {ValueType::kName, np.partner, np.partner};
            give_up(r);
            r.begin = w_[np.b].offset;
            r.end = w_[after - 1].end;
            push(std::move(r));
            return true;
          }
        }
      }
    }
    bool any = false;
    std::vector<Match> matches;
    for (const tb::VerbForm& f : forms) {
      for (uint16_t p : tb::phrasings_of(f.lemma)) {
        if (auto m = match(p, v + 1, e)) matches.push_back(*m);
      }
    }
    // Longest literal match first; on a tie, the table's order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.literal > b.literal; });
    note_claims(matches);
    for (const Match& m : matches) {
      if (apply(np, aux, v, m, e)) {
        any = true;
        break;
      }
    }
    // "I can't swim": what someone can do, said of the verb alone ("I can't
    // stand coffee", "can't wait" are no abilities).
    size_t after_verb = v + 1;
    while (
        after_verb < e &&
        in({"well", "very", "at", "all", "anymore", "properly", "either", "yet"}, at(after_verb))) {
      ++after_verb;
    }
    const bool alone =
        after_verb >= e &&
        !in({"stand", "wait", "believe", "complain", "help",       "imagine", "remember", "say",
             "tell",  "see",  "hear",    "think",    "understand", "afford",  "bear",     "decide",
             "sleep", "stop", "go",      "come",     "do",         "be",      "make",     "get"},
            forms.front().lemma);
    if (!any && aux.ability && alone) {
      const When w = when(aux, v, tb::kModalOk, false);
      if (w == When::kNow && !(aux.modal && !aux.ability)) {
        std::string lemma(forms.front().lemma);
        for (const tb::VerbForm& f : forms) {
          if (f.tense == Tense::kBase) lemma = std::string(f.lemma);
        }
        const std::optional<Subject> s = subject_of(np, "can " + lemma);
        if (s) {
          Reading r;
          r.subject = *s;
          r.attribute = "can " + lemma;
          r.negated = aux.negated;
          r.begin = w_[std::min(np.b, v)].offset;
          r.end = w_[v].end;
          push(std::move(r));
          return true;
        }
      }
    }
    if (!any) any = read_with_hand(np, aux, v, e);
    return any;
  }

  // The partner of "X and I" who are together.
  bool read_partner_pair(const NP& np, const Aux& aux, size_t v, size_t e, bool change) {
    const When w = when(aux, v, change ? uint32_t{tb::kChange} : 0u, !change);
    if (w != When::kNow) return skip();
    Reading r;
    r.attribute = "partner";
    r.value = {ValueType::kName, np.partner, np.partner};
    r.negated = aux.negated;
    r.change = change;
    r.begin = w_[np.b].offset;
    r.end = w_[std::min(v + 2, e) - 1].end;
    finish(r, v + 1, e, 0);
    push(std::move(r));
    return true;
  }

  // A change of whom or what one uses: "changed vets to Dr Singh",
  // "switched my bank to Monzo".
  bool read_switch(const NP& np, const Aux& aux, size_t v, std::span<const tb::VerbForm> forms,
                   size_t e) {
    if (!std::any_of(forms.begin(), forms.end(), [](const tb::VerbForm& f) {
          return f.lemma == "change" || f.lemma == "switch" || f.lemma == "swap";
        })) {
      return false;
    }
    size_t k = v + 1;
    if (in({"my", "our", "the"}, at(k))) ++k;
    if (k + 2 >= e + 1 || !is(k + 1, "to")) return false;
    std::string_view word = at(k);
    const std::string single = singular(at(k));
    size_t length = 0;
    const tb::Noun* noun = tb::find_noun(std::span(&word, 1), &length);
    if (noun == nullptr) {
      std::string_view s1 = single;
      noun = tb::find_noun(std::span(&s1, 1), &length);
    }
    if (noun == nullptr) return false;
    const std::string attribute(noun->attribute);
    const ValueRead val = read_value(shape_of(attribute), k + 2, e, attribute);
    if (!val.ok) return false;
    if (when(aux, v, tb::kChange, false) != When::kNow) return skip();
    const std::optional<Subject> s = subject_of(np, attribute);
    if (!s) return false;
    Reading r = clause_reading(*s, attribute, val.value, std::min(np.b == np.e ? v : np.b, v),
                               val.end);
    r.negated = aux.negated;
    r.change = true;
    finish(r, val.end, e, tb::kFromFormer);
    push(std::move(r));
    return true;
  }

  // A new value someone gives an attribute or an event of one's: "put the
  // rent up to £1,100", "raised my rates to £60 an hour", "moved the team
  // meeting to Thursdays", "changed our energy supplier to Octopus". The
  // reading is of the attribute's owner, whoever set it.
  bool read_set_to(const NP& np, const Aux& aux, size_t v, std::span<const tb::VerbForm> forms,
                   size_t e) {
    (void)np;
    if (!std::any_of(forms.begin(), forms.end(), [](const tb::VerbForm& f) {
          return in({"put", "raise", "increase", "bump", "hike", "lower", "cut", "reduce", "drop",
                     "change", "move", "push", "shift", "reschedule", "switch", "bring", "set"},
                    f.lemma);
        })) {
      return false;
    }
    NP object = parse_np(v + 1, e);
    if (object.kind != NPKind::kAttr && object.kind != NPKind::kEvent) return false;
    if (object.kind == NPKind::kAttr && object.noun && object.noun->role_too) return false;
    size_t k = object.e;
    if (in({"up", "down", "back", "forward"}, at(k))) ++k;
    if (!in({"to", "for"}, at(k)) || k + 1 >= e) return false;
    const When w = when(aux, v, tb::kChange, false);
    if (object.kind == NPKind::kEvent) {
      object.b = v;
      return read_event_values(object, aux, v, k + 1, e, true, w);
    }
    const std::string& attribute = object.attribute;
    const tb::Attribute* row = tb::find_attribute(attribute);
    if (row == nullptr) return false;
    ValueRead val = read_value(row->shape, k + 1, e, attribute);
    if (!val.ok) return false;
    if (row->shape == Shape::kWord && !word_value_fits(attribute, val.value)) return false;
    std::string named = attribute;
    if (row->shape == Shape::kAmount && !val.period.empty()) {
      named = rate_attribute(attribute, val.period, "charge");
      if (attribute == "rent" || attribute == "mortgage" || attribute.starts_with("price of ")) {
        named = attribute;
      }
    }
    object.b = v;
    return emit(object, aux, v, named, val, e, tb::kChange, false);
  }

  // "I write with my left hand", "do everything with my left hand".
  bool read_with_hand(const NP& np, const Aux& aux, size_t v, size_t e) {
    for (size_t k = v; k + 3 < e + 1 && k + 2 < e; ++k) {
      if (is(k, "with") && in({"my", "his", "her", "their"}, at(k + 1)) &&
          (is(k + 2, "left") || is(k + 2, "right")) && is(k + 3, "hand")) {
        if (when(aux, v, 0, false) != When::kNow) return false;
        const std::optional<Subject> s = subject_of(np, "handedness");
        if (!s) return false;
        Reading r;
        r.subject = *s;
        r.attribute = "handedness";
        r.value = {ValueType::kWord, at(k + 2), at(k + 2)};
        r.negated = aux.negated;
        r.begin = w_[std::min(np.b, v)].offset;
        r.end = w_[k + 3].end;
        push(std::move(r));
        return true;
      }
    }
    return false;
  }

  // "Nothing beats a ripe mango (for me)".
  bool read_nothing_beats(size_t v, size_t e) {
    if (v >= e || !(has_lemma(v, "beat") || has_lemma(v, "top") || has_lemma(v, "compare"))) {
      return false;
    }
    size_t k = v + 1;
    if (is(k, "to") || is(k, "with")) ++k;
    NP speaker;
    speaker.kind = NPKind::kSpeaker;
    return read_favourite(speaker, k, e, v);
  }

  // A favourite named by a verb: its kind from "any other <noun>" or the lexicon.
  bool read_favourite(const NP& np, size_t b, size_t e, size_t v) {
    ValueRead val = read_value(Shape::kWord, b, e, "favourite ");
    if (!val.ok) return false;
    // "prefers tea over coffee", "dogs to cats": a choice between two, which
    // says nothing of a choice between two others ("espresso over chai");
    // "over anything", "over all other fruit" name a favourite.
    if (val.end + 1 < e && in({"over", "to"}, at(val.end)) &&
        !in({"anything", "everything", "all", "any", "other", "others", "most", "nothing"},
            at(val.end + 1)) &&
        !(is(val.end + 1, "the") && is(val.end + 2, "rest"))) {
      const ValueRead other = read_value(Shape::kWord, val.end + 1, e, "favourite ");
      if (!other.ok || other.value.key == val.value.key) return false;
      return push_favourite(np, v, std::string(kPreferenceBetween) +
                                       std::min(val.value.key, other.value.key) + " and " +
                                       std::max(val.value.key, other.value.key),
                            val.value, other.end);
    }
    std::string kind;
    for (size_t k = val.end; k + 1 < e; ++k) {
      if (is(k, "other") || (is(k, "all") && is(k + 1, "other"))) {
        const size_t n = is(k, "all") ? k + 2 : k + 1;
        if (n < e) kind = std::string(tb::favourite_kind(singular(at(n))));
        break;
      }
    }
    if (kind.empty()) {
      const std::string& head = last_word(val.value.key);
      int best = -1;
      for (std::string_view candidate : tb::favourite_kinds()) {
        const int links = lex().hypernym_links(candidate, head);
        if (links > 0 && (best < 0 || links < best)) {
          best = links;
          kind = std::string(candidate);
        }
      }
      if (kind.empty()) return false;
    }
    return push_favourite(np, v, "favourite " + kind, val.value, val.end);
  }

  // A reading of the clause from word `first` up to word `end`.
  Reading clause_reading(Subject subject, std::string attribute, Value value, size_t first,
                         size_t end) const {
    Reading r;
    r.subject = std::move(subject);
    r.attribute = std::move(attribute);
    r.value = std::move(value);
    r.begin = w_[first].offset;
    r.end = w_[end - 1].end;
    return r;
  }

  // A reading of what one prefers, its clause ending before word `end`.
  bool push_favourite(const NP& np, size_t v, const std::string& attribute, const Value& value,
                      size_t end) {
    const std::optional<Subject> s = subject_of(np, attribute);
    if (!s) return false;
    Reading r = clause_reading(*s, attribute, value, std::min(np.b, v), end);
    push(std::move(r));
    return true;
  }

  // Applies a phrasing match: the attribute, the value, the polarity.
  bool apply_as(const NP& np, const Aux& aux, size_t v, const Match& m, size_t e,
                const std::string& attribute) {
    return apply(np, aux, v, m, e, &attribute);
  }

  // `forced`: the attribute, already known from the subject.
  bool apply(const NP& np, const Aux& aux, size_t v, const Match& m, size_t e,
             const std::string* forced = nullptr) {
    const tb::Phrasing& ph = tb::phrasings()[m.phrasing];
    const uint32_t flags = ph.flags;
    if ((flags & tb::kProgressive) && !((aux.copula || np.b == np.e) && at(v).ends_with("ing"))) {
      return false;  // "I'm seeing Ana", "now seeing Ana"; not "I see Dr Patel"
    }
    if (np.kind == NPKind::kYou && !(flags & tb::kSpeakerOnly)) return false;
    // "I'm playing the piano", "she's driving a van": what one does now,
    // unless "these days" makes it a habit.
    if ((flags & tb::kHabitual) && at(v).ends_with("ing") && (aux.copula || np.b == np.e) &&
        !aux.perfect && !habit_cue(v, e)) {
      return skip();
    }
    if (flags & tb::kValueIsSubject) return apply_value_is_subject(np, aux, v, m, e);
    // "I run every morning" is exercise; "I run a bakery" is not.
    if (ph.attribute == "exercise" && m.literal == 0 && m.end < e && !pause(m.end - 1) &&
        (in({"a", "an", "the", "my", "our", "his", "her", "their", "this", "it"}, at(m.end)) ||
         (name_word(m.end)))) {
      return false;
    }
    // "My dog is trained": a passive of a verb the tables read actively.
    if (aux.copula && ph.verb != "be" && !at(v).ends_with("ing") && np.b != np.e) return false;
    When w = when(aux, v, flags, ph.verb == "be" && aux.copula && !verb_after_copula(v));
    // "I studied at Leeds": the past of where one studies is where one did.
    if (w == When::kPast && ph.attribute == "place of study" && !aux.used_to && !aux.copula) {
      const std::string alma("alma mater");
      const ValueRead val = read_value(Shape::kPlace, m.value_b, m.value_e, alma);
      if (val.ok && val.value.type == ValueType::kName) {
        return emit(np, aux, v, alma, val, e, tb::kPastHolds, false);
      }
    }
    if (w == When::kPlan) return skip();  // understood, and not read
    // "I can speak French", "I can play the piano": the language, the
    // pastime; other phrasings are no statement after "can".
    if (aux.ability && !(flags & tb::kSpeakerOnly) && ph.verb != "speak" && ph.verb != "play") {
      return false;
    }
    if ((flags & tb::kFavourite)) {
      if (w != When::kNow) return true;
      return read_favourite(np, m.value_b, m.value_e, v);
    }
    std::string attribute(ph.attribute);
    Shape shape = Shape::kNone;
    // The subject decides the attribute ("my rent went up to ...").
    if (forced != nullptr) {
      attribute = *forced;
    } else if (flags & tb::kSubjectAttr) {
      if (np.kind == NPKind::kAttr && attribute.empty()) {
        attribute = attribute_of_value(np.attribute, m.value_b, m.value_e);
        // "(My) new job starts Monday at Acme": where the job is.
        if (attribute == "job") {
          for (size_t q = m.value_b; q + 1 < e; ++q) {
            if (!in({"at", "with"}, at(q)) || !name_word(q + 1)) continue;
            const ValueRead place = read_value(Shape::kPlace, q + 1, e, "workplace");
            if (place.ok && place.value.type == ValueType::kName) {
              return emit(np, aux, v, "workplace", place, e,
                          np.is_new ? uint32_t{tb::kChange} : 0u, false);
            }
          }
        }
        // "The kids' school starts at 8:45": a place's hours, as an event's.
        const tb::Attribute* named = tb::find_attribute(attribute);
        if (named && named->shape == Shape::kPlace &&
            in({"start", "finish", "begin", "end"}, ph.verb)) {
          NP event = np;
          event.kind = NPKind::kEvent;
          event.words = join(np.e - 1, np.e);
          return read_event_values(event, aux, v, m.value_b, e, (flags & tb::kChange) != 0, w,
                                   ph.verb == "finish" || ph.verb == "end" ? "end time of "
                                                                           : "time of ");
        }
      } else if (np.kind == NPKind::kPerson && np.owner && attribute.empty()) {
        // "My manager changed to Karen": the attribute the noun names.
        NP attr = np;
        attr.kind = NPKind::kAttr;
        attr.subject = *np.owner;
        attr.owner.reset();
        return apply_as(attr, aux, v, m, e, np.attribute);
      } else if (np.kind == NPKind::kEvent) {
        attribute = "event";
      } else if (np.kind == NPKind::kThing && attribute.empty() && m.has_value &&
                 read_value(Shape::kAmount, m.value_b, m.value_e, "price of ").ok) {
        // "The gym membership went up to £40 a month".
        attribute = "price of " + np.words;
      } else if (attribute == "price of " &&
                 (np.kind == NPKind::kThing || np.kind == NPKind::kAttr ||
                  (np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kNamed))) {
        attribute = "price of " + (np.kind == NPKind::kThing    ? np.words
                                   : np.kind == NPKind::kPerson ? np.subject.name
                                                                : np.attribute);
        if (np.kind == NPKind::kPerson) {
          // "Netflix costs me ...": a named thing, the speaker's.
          NP thing = np;
          thing.kind = NPKind::kThing;
          thing.subject = Subject{};
          return apply_as(thing, aux, v, m, e, attribute);
        }
      } else {
        return false;
      }
    } else if ((flags & tb::kObject) && np.explicit_owner && ph.verb == "have" &&
               (np.kind == NPKind::kThing ||
                (np.kind == NPKind::kAttr && !(np.noun && np.noun->role_too)))) {
      // "My company has 50 employees": what a thing of one's has.
      return apply_object(thing_subject(np), aux, v, m, e, w);
    } else if (np.kind == NPKind::kAttr || np.kind == NPKind::kEvent || np.kind == NPKind::kThing) {
      // A thing does not live or work anywhere.
      return false;
    }
    if (flags & tb::kObject) return apply_object(np, aux, v, m, e, w);
    // "paid £400 for the sofa", "spend $60 a month on the truck".
    if (flags & tb::kPriceOf) {
      // "paid £400 for the sofa" tells what one's sofa cost; "paid $90 for
      // a helmet", "paid $40 for train tickets" tell of one purchase among
      // others, which no later purchase replaces.
      if (when(aux, v, flags & ~uint32_t{tb::kPastHolds}, false) == When::kPast &&
          (m.end >= e || !in({"the", "my", "our", "his", "her", "their", "this", "that"},
                             at(m.end)))) {
        return skip();
      }
      std::string thing = thing_words(m.end, e);
      if (thing.empty()) return false;
      if (attribute == "provider of ") {
        // "We're with Octopus for energy": a service's provider.
        thing = std::string(tb::service_of(thing));
        if (thing.empty()) return false;
      }
      attribute += thing;
    }
    if (attribute != "event") {
      const tb::Attribute* row = tb::find_attribute(attribute);
      if (row == nullptr) return false;
      shape = row->shape;
    }
    // The value.
    ValueRead val;
    if (!ph.value.empty()) {
      val.ok = true;
      const std::string fixed(ph.value == "*" ? m.matched : ph.value);
      val.value = {shape_of(attribute) == Shape::kNumber ? ValueType::kNumber : ValueType::kWord,
                   fixed, fixed};
      val.end = m.end;
      canonicalise(attribute, val.value);
    } else if (m.has_value) {
      if (attribute == "event") {
        return read_event_values(np, aux, v, m.value_b, e, (flags & tb::kChange) != 0, w,
                                 (flags & tb::kDeparture) ? "departure time of "
                                 : (flags & tb::kArrival) ? "arrival time of "
                                                          : "time of ");
      }
      val = read_value(shape, m.value_b, m.value_e, attribute);
      if (!val.ok) return false;
      if (m.value_e < e && m.end > m.value_e) val.end = m.end;
      if ((flags & tb::kNameOnly) && val.value.type != ValueType::kName) return false;
      if (flags & tb::kGerund) {
        if (!at(m.value_b).ends_with("ing")) return false;
      }
      if ((flags & tb::kMedicine) && !medicine(val, e) && !dosed(m.value_b, val.end)) return false;
      if (shape == Shape::kWord && !word_value_fits(attribute, val.value)) return false;
      if (ph.verb == "do" && attribute == "hobby" && !activity(val, m.value_b)) return false;
      if (attribute == "workplace" && tb::is_language(val.value.key)) return false;
      canonicalise(attribute, val.value);
      if (flags & tb::kRate) attribute = rate_attribute(attribute, val.period, ph.verb);
      if (attribute == "birthplace" &&
          (val.value.type == ValueType::kDate || val.value.type == ValueType::kNumber)) {
        val = read_value(Shape::kDate, m.value_b, m.value_e, "birthday");
        if (!val.ok) return false;
        attribute = "birthday";
      }
      if (attribute == "workplace") attribute = place_of_learning(np, val.value);
      if (attribute == "phone number" && val.value.type == ValueType::kWord &&
          val.value.key.find('@') != std::string::npos) {
        attribute = "email";
      }
    } else {
      val.ok = true;
      val.end = m.end;
    }
    if (w == When::kPast) {
      remember_past(np, attribute, val.value);
      return skip();
    }
    // A cue of the present that the phrasing needs ("I'm in Bath these days").
    const size_t clause_end = e;
    if ((flags & tb::kNeedsNow) && !now_cue(np.b, clause_end) && !aux.no_longer &&
        !(aux.negated && anymore(val.end, clause_end)) && !corrects_now()) {
      return false;
    }
    // Plans and stays ("next month", "this weekend") in the clause.
    const bool state = !(flags & (tb::kChange | tb::kPastHolds | tb::kGivesUp));
    if (plan_words(val.end, clause_end) && !(past_form(v) && !aux.copula)) return skip();
    if ((attribute == "home" || attribute == "workplace" || attribute == "place of study") &&
        state && stay_words(val.end, clause_end)) {
      return skip();
    }
    if (two_values(attribute, val, clause_end)) return skip();
    const std::optional<Subject> s =
        (flags & tb::kSpeakerOnly) ? std::optional<Subject>(Subject{}) : subject_of(np, attribute);
    if (!s) return false;
    Reading r = clause_reading(*s, attribute, val.value, std::min(np.b == np.e ? v : np.b, v),
                               std::max(val.end, v + 1));
    r.negated = (flags & tb::kInverse) ? !aux.negated : aux.negated;
    r.change = (flags & tb::kChange) != 0;
    if (flags & tb::kGivesUp) give_up(r);
    if (aux.no_longer) give_up(r);
    finish(r, val.end, clause_end, flags);
    const size_t index = readings_.size();
    push(std::move(r));
    if (attribute == "medication") read_dose(index, m.value_b, val.end);
    if (flags & tb::kList) add_list_values(index, val.end, clause_end);
    read_tail(np, aux, v, ph.verb, attribute, val.end, clause_end);
    return true;
  }

  // "50mg of sertraline", "sertraline, 50mg": the dose of the medicine the
  // reading at `index` names.
  void read_dose(size_t index, size_t b, size_t e) {
    for (size_t k = b; k < e && k < b + 3; ++k) {
      const std::optional<text::ValueItem> it =
          text::read_value_at(std::span<const Word>(w_.data(), e), k);
      if (!it || it->kind != ValueKind::kAmount) continue;
      const size_t space = it->key.find(' ');
      if (space == std::string::npos ||
          !in({"mg", "g", "ml", "mcg", "iu", "units"}, it->key.substr(space + 1))) {
        return;
      }
      Reading dose = readings_[index];
      dose.attribute = "dose of " + dose.value.key;
      dose.value = {ValueType::kAmount, written(k, it->last), it->key};
      push(std::move(dose));
      return;
    }
  }

  // Two values of a one-value attribute ("the kids are 5 and 7"): of
  // several subjects, or of none; not read.
  bool two_values(const std::string& attribute, const ValueRead& val, size_t e) const {
    const tb::Attribute* row = tb::find_attribute(attribute);
    if (row == nullptr || !row->one_value || val.value.type == ValueType::kNone) return false;
    if (!(is(val.end, "and") || is(val.end, "or"))) return false;
    const ValueRead next = read_value(row->shape, val.end + 1, e, attribute);
    return next.ok && next.value.type == val.value.type;
  }

  // Where a child "starts" or "goes" is a school ("started at Hillside
  // Primary"); a university is where one studies; else a workplace.
  std::string place_of_learning(const NP& np, const Value& value) const {
    const std::string last = last_word(value.key);
    const bool child = np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kRelation &&
                       in({"son", "daughter", "child", "children", "baby"}, np.subject.role);
    if (child && in({"school", "primary", "academy", "nursery", "kindergarten", "preschool", "high",
                     "elementary", "junior", "juniors", "infants", "montessori", "college"},
                    last)) {
      return "school";
    }
    if (in({"university", "uni", "college"}, last) || value.key.starts_with("university of ")) {
      return child ? "school" : "place of study";
    }
    return "workplace";
  }

  // A colour: "red", "teal", "navy".
  static bool is_colour(const std::string& key) {
    return tb::is_hair_colour(key) || lex().hypernym_links("color", last_word(key)) >= 0;
  }

  // What some attributes' words are written as ("islam" -> "muslim",
  // "cycling" -> "bike", "shy" -> "introvert").
  static void canonicalise(const std::string& attribute, Value& value) {
    if (value.type != ValueType::kWord && value.type != ValueType::kName) return;
    const std::string_view canonical = tb::canonical_word(attribute, value.key);
    if (!canonical.empty() && canonical != value.key) value.key = std::string(canonical);
  }

  // "I do pottery", "she does karate": an activity of one's own (a craft, a
  // sport, an art, a game, a dance, exercise), said without an article
  // ("I do the dishes" is none).
  bool activity(const ValueRead& val, size_t b) const {
    if (in({"a", "an", "the", "my", "our", "his", "her", "their", "your", "some", "it", "that",
            "this", "what", "nothing", "everything", "lots", "loads"},
           at(b))) {
      return false;
    }
    const std::string head = last_word(val.value.key);
    const lexicon::Lexicon& lx = lex();
    for (std::string_view kind :
         {"craft", "sport", "art", "hobby", "game", "dance", "exercise", "diversion"}) {
      if (lx.hypernym_links(kind, head) >= 0) return true;
    }
    return false;
  }

  // A progressive that tells of a habit: "these days", "every week".
  bool habit_cue(size_t v, size_t e) const {
    for (size_t k = v; k < e; ++k) {
      if (in({"nowadays", "lately", "every", "usually", "always", "often", "regularly"}, at(k)) ||
          (is(k, "these") && is(k + 1, "days"))) {
        return true;
      }
    }
    return false;
  }

  // The words of a thing named after a phrasing ("for the sofa" -> "sofa",
  // "on my phone plan" -> "phone plan"); empty when none.
  std::string thing_words(size_t b, size_t e) const {
    size_t k = b;
    while (k < e && in({"a", "an", "the", "my", "our", "his", "her", "their", "this", "that",
                        "new", "old", "each", "every"},
                       at(k))) {
      ++k;
    }
    std::string out;
    size_t end = k;
    while (end < e && noun_word(end) && !info_[end].synthetic) {
      ++end;
      if (pause(end - 1)) break;
    }
    for (size_t q = k; q < end; ++q) {
      if (!out.empty()) out.push_back(' ');
      out += q + 1 == end ? singular(at(q)) : at(q);
    }
    return out;
  }

  // "Dr Ito supervises my thesis", "Mr Obi teaches my son", "Karen manages
  // me": the clause's subject is the value of what its object has.
  bool apply_value_is_subject(const NP& np, const Aux& aux, size_t v, const Match& m,
                              size_t e) {
    const tb::Phrasing& ph = tb::phrasings()[m.phrasing];
    if (np.kind != NPKind::kPerson || np.subject.name.empty() || np.b == np.e) return false;
    Subject subject;
    if (m.has_value) {
      NP object = parse_np(m.value_b, m.value_e);
      if (object.kind == NPKind::kAttr && object.noun && object.noun->role_too) {
        object.kind = NPKind::kPerson;
        object.subject = object.person;
      }
      if (object.kind != NPKind::kPerson || object.subject.kind == SubjectKind::kNamed ||
          object.e < m.value_e) {
        return false;
      }
      subject = object.subject;
    } else if (m.matched == "us") {
      subject.kind = SubjectKind::kHousehold;
    }
    const When w = when(aux, v, ph.flags, false);
    if (w != When::kNow) return skip();
    if (plan_words(m.end, e)) return skip();
    Reading r = clause_reading(subject, std::string(ph.attribute),
                               {ValueType::kName, written(np.b, np.e), np.subject.name}, np.b,
                               std::max(m.end, v + 1));
    r.negated = aux.negated;
    finish(r, m.end, e, 0);
    push(std::move(r));
    return true;
  }

  // The attribute of an amount by its period ("an hour" -> hourly rate).
  static std::string rate_attribute(const std::string& fallback, const std::string& period,
                                    std::string_view verb) {
    if (period == "hour") return "hourly rate";
    if (period == "day") return "day rate";
    if (period == "year" || period == "month") return "salary";
    if (verb == "charge" || verb == "bill") return "hourly rate";
    return fallback;
  }

  // A medicine: the lexicon's drug, or taken on a schedule or for something.
  bool medicine(const ValueRead& val, size_t e) const {
    const std::string head = last_word(val.value.key);
    if (lex().hypernym_links("drug", head) >= 0 || lex().hypernym_links("medicine", head) >= 0 ||
        lex().hypernym_links("hormone", head) >= 0) {
      return true;
    }
    for (size_t k = val.end; k < e; ++k) {
      if (in({"daily", "nightly", "every", "twice", "once", "tablets", "pills", "mg"}, at(k)))
        return true;
      if (is(k, "for") && k + 1 < e &&
          !in({"a", "the", "work", "fun", "lunch", "dinner"}, at(k + 1))) {
        return true;
      }
    }
    return false;
  }

  // A dose said before the value ("20mg of citalopram"): a medicine.
  bool dosed(size_t b, size_t e) const {
    const std::optional<text::ValueItem> it =
        text::read_value_at(std::span<const Word>(w_.data(), e), b);
    return it && it->kind == ValueKind::kAmount && is(it->last, "of") &&
           (it->key.ends_with(" mg") || it->key.ends_with(" mcg") || it->key.ends_with(" ml"));
  }

  // Giving up a value: "quit Globex", "no longer vegetarian".
  static void give_up(Reading& r) {
    r.negated = true;
    r.change = true;
    r.former = r.value;
  }

  // Cues after the value: "now", "these days", "from Bristol", "not Monday".
  void finish(Reading& r, size_t from, size_t e, uint32_t flags) {
    if (clause_change_) r.change = true;
    if (clause_correction_) r.correction = true;
    // "My eyes are actually green", "I in fact live in Leith".
    for (size_t k = clause_begin_; k < e; ++k) {
      if (is(k, "actually") || (is(k, "in") && is(k + 1, "fact"))) r.correction = true;
    }
    for (size_t k = std::min(from, e); k < e; ++k) {
      // "now", but not "for five years now".
      const bool duration =
          k > 0 &&
          in({"years", "months", "weeks", "days", "ages", "while", "decade", "decades"}, at(k - 1));
      if ((word_tables::contains(kNowCues, at(k)) && !duration) ||
          (is(k, "these") && is(k + 1, "days"))) {
        r.change = true;
      }
      if ((is(k, "any") && (is(k + 1, "more") || is(k + 1, "longer"))) || is(k, "anymore")) {
        if (r.negated) give_up(r);
      }
      if ((flags & tb::kFromFormer) && is(k, "from") && r.former.type == ValueType::kNone) {
        const ValueRead v = read_value(shape_of(r.attribute), k + 1, e, r.attribute);
        if (v.ok) r.former = v.value;
      }
      if (is(k, "not") && !r.negated && k > from) {
        const ValueRead v = read_value(shape_of(r.attribute), k + 1, e, r.attribute);
        if (v.ok && match_values(v.value, r.value) != ValueMatch::kSame) {
          r.former = v.value;
          r.correction = true;
        }
      }
      if (is(k, "instead") && is(k + 1, "of")) {
        const ValueRead v = read_value(shape_of(r.attribute), k + 2, e, r.attribute);
        if (v.ok) {
          r.former = v.value;
          r.change = true;
        }
      }
    }
    // "moved from Bristol to Bath": "from" before the value.
    if ((flags & tb::kFromFormer) && r.former.type == ValueType::kNone) {
      for (size_t k = from; k-- > 0 && k + 8 > from;) {
        if (is(k, "from")) {
          const ValueRead v = read_value(shape_of(r.attribute), k + 1, from, r.attribute);
          if (v.ok && v.value.key != r.value.key) r.former = v.value;
          break;
        }
      }
    }
  }

  // More phrasings of one verb in the rest of its clause ("work for
  // Initech as a data analyst", "studying law at Edinburgh"), and the
  // place of a job ("a nurse at St Mary's").
  void read_tail(const NP& np, const Aux& aux, size_t v, std::string_view verb,
                 const std::string& attribute, size_t from, size_t e) {
    if (from >= e || pause(from - 1)) return;
    // "born in 1985 in Glasgow", "born in Glasgow on 3 May".
    if ((attribute == "birthday" || attribute == "birthplace") && from + 1 < e &&
        in({"in", "on", "at"}, at(from))) {
      const bool place = attribute == "birthday";
      const ValueRead val = read_value(place ? Shape::kPlace : Shape::kDate, from + 1, e,
                                       place ? "birthplace" : "birthday");
      if (val.ok && (!place || val.value.type == ValueType::kName)) {
        emit(np, aux, v, place ? "birthplace" : "birthday", val, e, tb::kPastHolds, false);
      }
      return;
    }
    std::string_view tail_verb = verb;
    if (attribute == "job") tail_verb = "work";
    if (attribute == "field of study") tail_verb = "study";
    for (uint16_t p : tb::phrasings_of(tail_verb)) {
      const tb::Phrasing& ph = tb::phrasings()[p];
      if (ph.attribute == attribute || ph.attribute.empty() || (ph.flags & tb::kObject)) continue;
      if (auto m = match(p, from, e); m && m->literal > 0) {
        Aux plain = aux;
        plain.copula = false;
        apply(np, plain, v, *m, e);
        return;
      }
    }
  }

  // More values of a list ("French and German", "bouldering and pottery"),
  // as readings like the one at `index`; the token after the last.
  size_t add_list_values(size_t index, size_t from, size_t e) {
    size_t k = from;
    while (k < e) {
      if (!(is(k, "and") || is(k, "or") || is(k, "&") || (k > 0 && mark(k - 1) == kComma))) break;
      size_t start = is(k, "and") || is(k, "or") || is(k, "&") ? k + 1 : k;
      if (is(start, "a") && is(start + 1, "bit") && is(start + 2, "of")) start += 3;
      const Reading base = readings_[index];
      const ValueRead v = read_value(shape_of(base.attribute), start, e, base.attribute);
      if (!v.ok || v.end <= start) break;
      Reading r = base;
      r.value = v.value;
      r.begin = w_[start].offset;
      r.end = w_[v.end - 1].end;
      push(std::move(r));
      k = v.end;
    }
    return k;
  }

  void remember_past(const NP& np, const std::string& attribute, const Value& value) {
    const std::optional<Subject> s = subject_of(np, attribute);
    if (!s || value.type == ValueType::kNone) return;
    Reading r;
    r.subject = *s;
    r.attribute = attribute;
    r.value = value;
    past_.push_back(std::move(r));
  }

  // ---- Objects ----

  // "have a cat", "bought a Kia", "got three kids", "have green eyes".
  bool apply_object(const NP& np, const Aux& aux, size_t v, const Match& m, size_t e, When w) {
    const tb::Phrasing& ph = tb::phrasings()[m.phrasing];
    size_t k = m.value_b;
    const size_t end = m.value_e;
    bool zero = false;
    if (is(k, "no")) {
      zero = true;
      ++k;
    }
    std::string counted;  // a pet's plural, when a number of them is said
    if (is(k, "any")) ++k;
    // Counts: "three kids", "two cats", "no children".
    std::optional<text::ValueItem> count = text::read_value_at(w_, k);
    size_t n = k;
    if (count && count->kind == ValueKind::kNumber) {
      n = count->last;
    } else {
      count.reset();
      while (n < end &&
             in({"a", "an", "the", "my", "our", "his", "her", "their", "this", "some"}, at(n)))
        ++n;
    }
    // Adjectives before the noun ("curly red hair", "a new phone").
    size_t head = n;
    bool fresh = false;
    while (head < end && !pause(head) && head + 1 < end && noun_continues(head + 1, end) &&
           !in({"called", "named"}, at(head + 1)) && !tb::find_role(at(head)) &&
           !tb::is_dwelling_noun(at(head)) && tb::product_attribute(at(head)).empty()) {
      if (at(head) == "new") fresh = true;
      ++head;
    }
    if (head >= end) return false;
    if (at(head) == "new") {
      fresh = true;
    }
    const std::string& noun = at(head);
    std::string attribute;
    Value value;
    size_t value_end = head + 1;
    bool need_value = false;
    const tb::Role* role = tb::find_role(noun);
    if (role == nullptr) role = tb::find_role(singular(noun));
    if (role &&
        (role->role == "child" || role->role == "children" || role->role == "son" ||
         role->role == "daughter") &&
        ph.verb == "have") {
      if (count || zero || noun == "kids" || noun == "children" || noun.ends_with("s")) {
        attribute = "number of children";
        std::string number = zero || aux.negated ? "0" : count ? count->key : "";
        if (number.empty()) return false;
        // "two daughters and a son": every child counted.
        long total = std::strtol(number.c_str(), nullptr, 10);
        size_t q = head + 1;
        while (!zero && !aux.negated && is(q, "and") && q + 2 < e + 1) {
          long more = 0;
          size_t r = q + 1;
          if (is(r, "a") || is(r, "an")) {
            more = 1;
            ++r;
          } else if (const std::optional<text::ValueItem> c = text::read_value_at(w_, r);
                     c && c->kind == ValueKind::kNumber) {
            more = std::strtol(c->key.c_str(), nullptr, 10);
            r = c->last;
          }
          const tb::Role* other = r < e ? tb::find_role(singular(at(r))) : nullptr;
          if (more == 0 || other == nullptr ||
              !in({"child", "children", "son", "daughter"}, other->role)) {
            break;
          }
          total += more;
          value_end = r + 1;
          q = r + 1;
        }
        number = std::to_string(total);
        value = {ValueType::kNumber, number, number};
        // "I don't have kids": none, stated.
        if (aux.negated) return emit_none(np, aux, v, attribute, value, m, value_end, e, w);
      } else {
        attribute = "child";
        const std::string key(role->role);
        value = {ValueType::kWord, key, key};
        value_end = called_name(value_end, e, value);
      }
    } else if (role && role->kind == tb::RoleKind::kPet) {
      attribute = "pet";
      const std::string key(role->role);
      value = {ValueType::kWord, key, key};
      if (is(value_end, "pig")) ++value_end;
      if (is(value_end, "called") || is(value_end, "named")) {
        const size_t ne = name_run(value_end + 1, e, false);
        if (ne > value_end + 1) value_end = ne;
      }
      if (count && !aux.negated) counted = plural(singular(noun));
    } else if (role && role->kind == tb::RoleKind::kRelation && ph.verb == "have" &&
               kin_attribute(std::string(role->role)) == role->role) {
      // "I have two sisters", "Mei has a brother called Wei", "I have no siblings".
      if (count || zero || aux.negated) {
        attribute = "number of " + plural(std::string(role->role));
        const std::string number = zero || aux.negated ? "0" : count->key;
        value = {ValueType::kNumber, number, number};
        if (aux.negated) return emit_none(np, aux, v, attribute, value, m, value_end, e, w);
      } else {
        attribute = std::string(role->role);
        value_end = called_name(value_end, e, value);
      }
    } else if (tb::is_home_feature(noun) || tb::is_home_feature(singular(noun))) {
      // "Our flat has a balcony", "we've got a garden", "no garage".
      if (!in({"have", "get", "own"}, ph.verb) || count) return false;
      attribute = "home feature";
      const std::string key = singular(noun);
      value = {ValueType::kWord, key, key};
      if (zero) {
        Aux denied = aux;
        denied.negated = true;
        return emit_object(home_of(np), denied, v, attribute, value, m.value_b, value_end, e,
                           ph.flags, w);
      }
      return emit_object(home_of(np), aux, v, attribute, value, m.value_b, value_end, e, ph.flags,
                         w);
    } else if (ph.verb == "have" &&
               (tb::is_event_noun(noun) || tb::is_event_noun(singular(noun)) ||
                pastime_noun(noun)) &&
               recurring(head + 1, e)) {
      // "We have choir practice every Wednesday": a named event's day.
      NP event;
      event.kind = NPKind::kEvent;
      event.b = np.b;
      event.e = head + 1;
      event.owner_we = np.kind == NPKind::kWe;
      if (np.kind == NPKind::kWe) event.subject.kind = SubjectKind::kHousehold;
      if (np.kind == NPKind::kPerson) event.subject = np.subject;
      event.words = event_name(n, head + 1);
      return read_event_values(event, aux, v, head + 1, e, false, w);
    } else if (ph.verb != "use" && !count.has_value() &&
               (!name_word(head) ||
                (head > 0 && in({"a", "an", "the", "my", "our", "his", "her", "their"},
                                at(head - 1)))) &&
               is_animal(singular(noun))) {
      // "a golden retriever named Max": an animal the lexicon knows ("Tom"
      // is a name, not a tomcat).
      attribute = "pet";
      const std::string key = singular(noun);
      value = {ValueType::kWord, key, key};
      if (is(value_end, "called") || is(value_end, "named")) {
        const size_t ne = name_run(value_end + 1, e, false);
        if (ne > value_end + 1) value_end = ne;
      }
    } else if (tb::is_dwelling_noun(noun) || (noun == "keys" && is(head + 1, "to"))) {
      // "a flat in Bath": where one lives.
      size_t q = head + 1;
      while (q < e && !in({"in", "on", "near", "outside"}, at(q)) && q < head + 8) ++q;
      if (q >= e) return false;
      const ValueRead val = read_value(Shape::kPlace, q + 1, e, "home");
      if (!val.ok || val.value.type != ValueType::kName) return false;
      attribute = "home";
      value = val.value;
      value_end = val.end;
    } else if (noun == "hair") {
      // "long curly red hair": its colour, length and style.
      bool any = false;
      for (size_t q = n; q < head; ++q) {
        const std::string_view of = tb::hair_attribute(at(q));
        if (of.empty()) continue;
        any = emit_object(np, aux, v, std::string(of), {ValueType::kWord, at(q), at(q)},
                          m.value_b, head + 1, e, ph.flags, w) ||
              any;
      }
      return any;
    } else if (noun == "eyes") {
      attribute = "eye colour";
      for (size_t q = n; q < head; ++q) {
        if (tb::is_eye_colour(at(q))) value = {ValueType::kWord, at(q), at(q)};
      }
      if (value.type == ValueType::kNone) return false;
    } else if (noun == "allergy" || noun == "allergies") {
      if (head == n) return false;
      attribute = "allergy";
      const std::string key = join(n, head);
      value = {ValueType::kWord, key, key};
    } else if (noun == "job" && (is(head + 1, "at") || is(head + 1, "with"))) {
      const ValueRead val = read_value(Shape::kPlace, head + 2, e, "workplace");
      if (!val.ok) return false;
      attribute = "workplace";
      value = val.value;
      value_end = val.end;
    } else {
      // A thing by its kind ("a new phone"), or a product by its name ("a Kia").
      std::string_view thing;
      size_t length = 0;
      std::string_view word = noun;
      if (const tb::Noun* nn = tb::find_noun(std::span(&word, 1), &length);
          nn && (nn->attribute == "car" || nn->attribute == "phone" || nn->attribute == "laptop" ||
                 (ph.verb != "sell" && fresh && tb::find_attribute(nn->attribute) &&
                  tb::find_attribute(nn->attribute)->one_value))) {
        // "a new phone", and "a new GP, Dr Amin", "a new boyfriend, Liam".
        thing = nn->attribute;
        need_value = true;
      }
      if (thing.empty()) {
        for (size_t q = n; q <= head; ++q) {
          const std::string_view a = tb::product_attribute(at(q));
          if (!a.empty()) {
            thing = a;
            break;
          }
        }
        if (!thing.empty()) {
          const ValueRead val = read_value(Shape::kThing, n, end, std::string(thing));
          if (!val.ok) return false;
          value = val.value;
          value_end = val.end;
        }
      }
      if (thing.empty()) {
        // A condition ("have asthma"), by the lexicon; "I've had chickenpox"
        // with no "since" or "for" tells of an illness had, not one held.
        if (ph.verb == "have" && !count && !(aux.perfect && !duration(head + 1, e))) {
          const std::string key = join(n, head + 1);
          const std::string lemma = singular(noun);
          const lexicon::Lexicon& lx = lex();
          if (lx.hypernym_links("disease", lemma) >= 0 ||
              lx.hypernym_links("disorder", lemma) >= 0 ||
              lx.hypernym_links("ill health", lemma) >= 0) {
            attribute = "condition";
            value = {ValueType::kWord, key, key};
          }
        }
        // "switched to decaf", "switched to oat milk": what one drinks now.
        if (attribute.empty() && in({"switch", "change", "move"}, ph.verb) && !count) {
          const ValueRead drink = read_value(Shape::kWord, n, e, "drink");
          const std::string head_word = drink.ok ? last_word(drink.value.key) : std::string();
          if (drink.ok && lex().knows(head_word) &&
              (lex().hypernym_links("beverage", head_word) >= 0 ||
               lex().hypernym_links("liquid", head_word) >= 0)) {
            attribute = "drink";
            value = drink.value;
            value_end = drink.end;
          }
        }
        // A count of things one has ("two cars", "12 employees", "three floors").
        if (attribute.empty() && count && in({"have", "own"}, ph.verb) && countable(noun)) {
          attribute = "number of " + plural(singular(noun));
          value = {ValueType::kNumber, count->key, count->key};
        }
        if (attribute.empty()) return false;
      } else {
        attribute = std::string(thing);
      }
      if (need_value) {
        // "a new phone, a Pixel 8": the value may come after.
        const size_t after = head + 1;
        if (after < e && (is(after, "called") || is(after, "named") || is(after, "a") ||
                          is(after, "an") || name_word(after))) {
          const size_t from = is(after, "called") || is(after, "named") ? after + 1 : after;
          const Shape shape =
              shape_of(attribute) == Shape::kPerson ? Shape::kPerson : Shape::kThing;
          const ValueRead val = read_value(shape, from, e, attribute);
          if (val.ok) {
            value = val.value;
            value_end = val.end;
          }
        }
      }
    }
    // "swapped my iPhone for a Pixel": the new thing for the old.
    if ((ph.flags & tb::kGivesUp) && value.type != ValueType::kNone &&
        (is(value_end, "for") || is(value_end, "with"))) {
      const ValueRead next = read_value(shape_of(attribute), value_end + 1, e, attribute);
      if (next.ok && next.value.type != ValueType::kNone && w == When::kNow) {
        const std::optional<Subject> s = subject_of(np, attribute);
        if (!s) return false;
        Reading r = clause_reading(*s, attribute, next.value, std::min(np.b == np.e ? v : np.b, v),
                                   next.end);
        r.former = value;
        r.change = true;
        finish(r, next.end, e, ph.flags);
        push(std::move(r));
        return true;
      }
    }
    const size_t before = readings_.size();
    if (!emit_object(np, aux, v, attribute, value, m.value_b, value_end, e, ph.flags, w))
      return false;
    // "a new phone": a change, whatever the verb.
    if (fresh && readings_.size() > before) readings_.back().change = true;
    // "We have two cats": the pet, and how many.
    if (!counted.empty() && readings_.size() > before && in({"have", "own"}, ph.verb)) {
      emit_object(np, aux, v, "number of " + counted, {ValueType::kNumber, count->key, count->key},
                  m.value_b, value_end, e, ph.flags, w);
    }
    return true;
  }

  // Things one may have a number of: people, animals, things made, places
  // and their parts; not times, events or thoughts ("two weeks off", "three
  // meetings", "a few questions").
  bool countable(const std::string& noun) const {
    const std::string lemma = singular(noun);
    if (tb::is_event_noun(lemma) || tb::is_event_noun(noun)) return false;
    const lexicon::Lexicon& lx = lex();
    if (lx.hypernym_links("time unit", lemma) >= 0) return false;
    for (std::string_view kind : {"person", "animal", "artifact", "structure", "section",
                                  "organization", "plant", "vehicle"}) {
      if (lx.hypernym_links(kind, lemma) >= 0) return true;
    }
    return false;
  }

  // The English plural of a singular noun ("sister" -> "sisters", "child"
  // -> "children", "puppy" -> "puppies").
  static std::string plural(const std::string& noun) {
    static constexpr std::pair<std::string_view, std::string_view> kIrregular[] = {
        {"child", "children"}, {"person", "people"}, {"man", "men"},     {"woman", "women"},
        {"mouse", "mice"},     {"goose", "geese"},   {"sheep", "sheep"}, {"fish", "fish"},
        {"foot", "feet"},      {"tooth", "teeth"},   {"grandchild", "grandchildren"}};
    for (const auto& [one, many] : kIrregular) {
      if (noun == one) return std::string(many);
    }
    if (noun.empty()) return noun;
    const char last = noun.back();
    if (last == 'y' && noun.size() > 1 &&
        std::string_view("aeiou").find(noun[noun.size() - 2]) == std::string_view::npos) {
      return noun.substr(0, noun.size() - 1) + "ies";
    }
    if (last == 's' || last == 'x' || last == 'z' || noun.ends_with("sh") || noun.ends_with("ch")) {
      return noun + "es";
    }
    return noun + "s";
  }

  // "since 2019", "for years": how long something has held.
  bool duration(size_t b, size_t e) const {
    for (size_t k = b; k < e; ++k) {
      if (in({"since", "for", "all"}, at(k))) return true;
    }
    return false;
  }

  // An activity one does at set times, as an event: "swimming", "football",
  // "ballet" ("Leo has football on Saturdays", "the kids' swimming is on
  // Tuesdays").
  bool pastime_noun(const std::string& word) const {
    if (word.size() > 5 && word.ends_with("ing") && !function_word(word)) return true;
    const lexicon::Lexicon& lx = lex();
    return lx.hypernym_links("sport", word) >= 0 || lx.hypernym_links("dance", word) >= 0 ||
           lx.hypernym_links("game", word) >= 0;
  }

  // A thing of someone's as a subject of its own ("my company": own:company).
  NP thing_subject(const NP& np) const {
    NP thing = np;
    thing.kind = NPKind::kPerson;
    const std::string head = singular(at(np.e - 1));
    thing.subject = person_of(head, np.subject, tb::RoleKind::kThing);
    return thing;
  }

  // Whose home a home's feature is: the speaker's for "I", "we" and "my
  // flat"; else the subject's own.
  static NP home_of(const NP& np) {
    if (np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kOwned &&
        np.subject.owner.empty() && tb::is_dwelling_noun(np.subject.role)) {
      NP speaker = np;
      speaker.kind = NPKind::kSpeaker;
      speaker.subject = Subject{};
      return speaker;
    }
    return np;
  }

  // "a daughter called Zoe": the name after "called" or "named" at k as the
  // value; the token after what was read.
  size_t called_name(size_t k, size_t e, Value& value) const {
    if (!(is(k, "called") || is(k, "named"))) return k;
    const size_t end = name_run(k + 1, e, false);
    if (end <= k + 1) return k;
    value = {ValueType::kName, written(k + 1, end), join(k + 1, end)};
    return end;
  }

  // "I don't have kids", "I have no siblings": a count of none, stated (the
  // negation is in the count).
  bool emit_none(const NP& np, const Aux& aux, size_t v, const std::string& attribute,
                 const Value& value, const Match& m, size_t value_end, size_t e, When w) {
    Aux positive = aux;
    positive.negated = false;
    return emit_object(np, positive, v, attribute, value, m.value_b, value_end, e,
                       tb::phrasings()[m.phrasing].flags, w);
  }

  bool emit_object(const NP& np, const Aux& aux, size_t v, const std::string& attribute,
                   const Value& value, size_t b, size_t value_end, size_t e, uint32_t flags,
                   When w) {
    (void)b;
    if (w == When::kPast) {
      remember_past(np, attribute, value);
      return skip();
    }
    if (plan_words(value_end, e) && !(past_form(v) && !aux.copula)) return skip();
    const std::optional<Subject> s = subject_of(np, attribute);
    if (!s) return false;
    Reading r = clause_reading(*s, attribute, value, std::min(np.b == np.e ? v : np.b, v),
                               std::max(value_end, v + 1));
    r.negated = aux.negated;
    r.change = (flags & tb::kChange) != 0 && !aux.have_got;
    if (flags & tb::kGivesUp) give_up(r);
    if (aux.no_longer) give_up(r);
    finish(r, value_end, e, flags);
    const size_t index = readings_.size();
    push(std::move(r));
    const tb::Attribute* row = tb::find_attribute(attribute);
    if (row && !row->one_value && value.type != ValueType::kNone)
      add_list_values(index, value_end, e);
    return true;
  }

  // ---- Copulas ----

  // "my rent is £950", "Dr Rowe is our vet", "I'm 29", "I'm allergic to nuts".
  bool read_copula(const NP& np, const Aux& aux, size_t v, size_t e) {
    if (v >= e) return false;
    // "Liam and I are together", "Jo and I are engaged": the partner.
    if (np.kind == NPKind::kWe && !np.partner.empty() &&
        (in({"together", "married", "engaged", "dating"}, at(v)) ||
         (is(v, "a") && is(v + 1, "couple")) || (is(v, "an") && is(v + 1, "item")))) {
      return read_partner_pair(np, aux, v, e, false);
    }
    // The subject names an attribute: "my rent is £950", "our vet is Dr Rowe".
    if (np.kind == NPKind::kAttr) {
      if (read_attribute_value(np, aux, v, e)) return true;
      // "The gym is £30 a month": the price of what the noun names.
      if (tb::find_attribute(np.attribute) &&
          tb::find_attribute(np.attribute)->shape != Shape::kAmount) {
        const ValueRead val = read_value(Shape::kAmount, v, e, "price of ");
        if (val.ok && has_currency(val.value))
          return emit(np, aux, v, "price of " + np.attribute, val, e, 0, true);
      }
      if (!(np.noun && np.noun->role_too)) return false;
      NP person = np;
      person.kind = NPKind::kPerson;
      person.subject = np.person;
      if (read_colour(person, aux, v, e)) return true;
      return read_copula_phrasings(person, aux, v, e);
    }
    if (np.kind == NPKind::kEvent ||
        (np.kind == NPKind::kThing && pastime_noun(at(np.e - 1)))) {
      // An event, or an activity ("the kids' swimming is on Tuesdays").
      return read_event_values(np, aux, v, v, e, false, when(aux, v, 0, true));
    }
    // The complement names the attribute: "Dr Rowe is our vet", "Mango is
    // my favourite fruit", "Dr Faure is the GP I see".
    if (np.kind == NPKind::kPerson || np.kind == NPKind::kThing || np.kind == NPKind::kSpeaker) {
      if (read_reversed(np, aux, v, e)) return true;
    }
    if (np.kind == NPKind::kPerson && read_colour(np, aux, v, e)) return true;
    // "Tariq's sister is Hana": the relative's name, when no phrasing reads
    // the word ("my parents are Hindu").
    if (np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kRelation &&
        np.subject.name.empty() && v < e && name_word(v) && name_run(v, e, false) >= e) {
      if (read_copula_phrasings(np, aux, v, e)) return true;
      ValueRead val;
      val.ok = true;
      val.value = {ValueType::kName, written(v, e), join(v, e)};
      val.end = e;
      return emit_kin(np, aux, v, val, e);
    }
    if (np.kind == NPKind::kThing) {
      // "the gym is £35 a month": the price of a thing.
      const ValueRead val = read_value(Shape::kAmount, v, e, "price of ");
      if (val.ok && val.value.type == ValueType::kAmount && has_currency(val.value)) {
        return emit(np, aux, v, "price of " + np.words, val, e, 0, true);
      }
      return false;
    }
    return read_copula_phrasings(np, aux, v, e);
  }

  // "My car is red", "my cat is black": the colour of a thing or a pet.
  bool read_colour(const NP& np, const Aux& aux, size_t v, size_t e) {
    if (np.subject.kind != SubjectKind::kOwned || v >= e) return false;
    size_t k = v;
    while (k < e && (adverb(at(k)) || in({"bright", "dark", "light", "pale"}, at(k)))) ++k;
    if (k >= e || !is_colour(at(k))) return false;
    if (k + 1 < e && !pause(k) &&
        !in({"now", "too", "and", "again", "these", "today"}, at(k + 1))) {
      return false;  // "red wine", "black and white" read no colour here
    }
    ValueRead val;
    val.ok = true;
    val.value = {ValueType::kWord, written(k, k + 1), at(k)};
    val.end = k + 1;
    return emit(np, aux, v, "colour", val, e, 0, true);
  }

  // The attribute a relative's role names: "partner" for a wife, "manager"
  // for a boss; else the role itself ("sister").
  static std::string kin_attribute(const std::string& role) {
    std::string_view word = role;
    size_t length = 0;
    if (const tb::Noun* noun = tb::find_noun(std::span(&word, 1), &length);
        noun && noun->role_too) {
      return std::string(noun->attribute);
    }
    return role;
  }

  // A noun phrase standing for a subject, for emit.
  static NP np_of(const Subject& subject, size_t b) {
    NP np;
    np.b = np.e = b;
    if (subject.kind == SubjectKind::kSpeaker) {
      np.kind = NPKind::kSpeaker;
    } else if (subject.kind == SubjectKind::kHousehold) {
      np.kind = NPKind::kWe;
      np.owner_we = true;
    } else {
      np.kind = NPKind::kPerson;
      np.subject = subject;
    }
    return np;
  }

  // "Hana is Tariq's sister", "Tariq's sister is Hana", "I have a sister
  // called Hana": the name of a relative, a statement of the one whose
  // relative it is.
  bool emit_kin(const NP& relative, const Aux& aux, size_t v, const ValueRead& val, size_t e) {
    // "Sam is my older child": which child, not whom one has.
    if (!relative.subject.rank.empty()) return skip();
    NP owner = np_of(relative.possessor, relative.b);
    owner.e = relative.e;
    return emit(owner, aux, v, kin_attribute(relative.subject.role), val, e, 0, true);
  }

  // "I'm Jo", "I am Jo Smith, 34": the speaker's name, when nothing else
  // reads the name ("I'm Irish" is a nationality).
  bool read_own_name(const NP& np, const Aux& aux, size_t v, size_t e) {
    if (np.kind != NPKind::kSpeaker || aux.negated || v >= e || !w_[v].capitalised ||
        !name_word(v)) {
      return false;
    }
    const size_t end = name_run(v, e, false);
    if (end < e && !pause(end - 1)) return false;
    const std::string key = join(v, end);
    if (tb::is_nationality(key) || tb::is_language(key) || tb::is_star_sign(key) ||
        !tb::canonical_word("religion", key).empty()) {
      return false;
    }
    ValueRead val;
    val.ok = true;
    val.value = {ValueType::kName, written(v, end), key};
    val.end = end;
    return emit(np, aux, v, "name", val, e, 0, true);
  }

  bool read_copula_phrasings(const NP& np, const Aux& aux, size_t v, size_t e) {
    // The phrasings of "be": "allergic to _", "from _", "_" (an age), ...
    std::vector<Match> matches;
    for (uint16_t p : tb::phrasings_of("be")) {
      if (auto m = match(p, v, e)) matches.push_back(*m);
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.literal > b.literal; });
    note_claims(matches);
    for (const Match& m : matches) {
      if (apply(np, aux, v, m, e)) return true;
    }
    if (read_own_name(np, aux, v, e)) return true;
    // "I'm a nurse": a job.
    return read_job(np, aux, v, e);
  }

  bool read_job(const NP& np, const Aux& aux, size_t v, size_t e) {
    if (!(is(v, "a") || is(v, "an"))) return false;
    if (np.kind != NPKind::kSpeaker && np.kind != NPKind::kPerson) return false;
    if (np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kOwned) return false;
    const ValueRead val = read_value(Shape::kJob, v + 1, e, "job");
    if (!val.ok) return false;
    const size_t before = readings_.size();
    if (!emit(np, aux, v, "job", val, e, 0, true)) return false;
    if (readings_.size() > before) read_tail(np, aux, v, "be", "job", val.end, e);
    return true;
  }

  // The attribute a noun names, by the value said of it: a commute said in
  // minutes is its time ("my commute takes 40 minutes").
  std::string attribute_of_value(const std::string& attribute, size_t b, size_t e) const {
    if (attribute == "commute" && read_value(Shape::kDuration, b, e, "commute time").ok) {
      return "commute time";
    }
    return attribute;
  }

  // A value after a copula whose subject names the attribute.
  bool read_attribute_value(const NP& np, const Aux& aux, size_t v, size_t e) {
    std::string attribute = attribute_of_value(np.attribute, v, e);
    size_t k = v;
    if (is(k, "now")) ++k;
    // "My new job is at Meta": where the job is.
    if (attribute == "job" && (is(k, "at") || is(k, "with"))) {
      attribute = "workplace";
      ++k;
    }
    const tb::Attribute* row = tb::find_attribute(attribute);
    if (row == nullptr) return false;
    // A person's value must be a name: "my wife is a nurse" is about her.
    ValueRead val = read_value(row->shape, k, e, attribute);
    if (!val.ok) return false;
    if (np.noun && np.noun->role_too && row->shape == Shape::kPerson &&
        val.value.type != ValueType::kName) {
      return false;
    }
    if (np.noun && np.noun->colour) {
      // "my eyes are hazel"; "my hair is red", "... short", "... curly".
      if (np.noun->attribute == "eye colour") {
        if (!tb::is_eye_colour(val.value.key)) return false;
      } else {
        const std::string_view of = tb::hair_attribute(val.value.key);
        if (of.empty()) return false;
        attribute = std::string(of);
      }
    }
    if (row->shape == Shape::kWord && !word_value_fits(attribute, val.value)) return false;
    return emit(np, aux, v, attribute, val, e, np.is_new ? uint32_t{tb::kChange} : 0u, true);
  }

  // A word after "my <attribute> is" that is a value of it: "my diet is
  // vegan", not "my diet is terrible"; "my pet is a rabbit", not "my pet is
  // sick"; a noun, not an adjective that judges ("my languages are rusty").
  bool word_value_fits(const std::string& attribute, const Value& value) const {
    const std::string& key = value.key;
    const lexicon::Lexicon& lexi = lex();
    // Attributes whose values are words of a kind of their own.
    if (attribute == "language learning") {
      return tb::is_language(key) || key.ends_with(" language");
    }
    if (attribute == "instrument") {
      return lexi.hypernym_links("musical instrument", last_word(key)) >= 0;
    }
    if (attribute == "star sign") return tb::is_star_sign(key);
    if (attribute == "nationality") return tb::is_nationality(key);
    if (attribute == "facing") return tb::is_direction(key);
    if (attribute == "sector") {
      // "I work in finance", not "in an office" nor "in town".
      if (value.type != ValueType::kWord || key.find(' ') != std::string::npos) return false;
      return lexi.knows(key) && lexi.hypernym_links("location", key) < 0 &&
             lexi.hypernym_links("structure", key) < 0 && !time_word(key);
    }
    if (in({"religion", "commute", "personality type", "exercise"}, attribute)) {
      return !tb::canonical_word(attribute, key).empty();
    }
    if (attribute.starts_with("hair ")) return tb::hair_attribute(key) == attribute;
    if (attribute == "colour") return is_colour(key);
    if (attribute == "food" || attribute == "drink") {
      // A word the lexicon knows must be a food or a drink ("I eat a lot").
      const std::string head = last_word(key);
      return !lexi.knows(head) || lexi.hypernym_links("food", head) >= 0 ||
             lexi.hypernym_links("liquid", head) >= 0 || value.type == ValueType::kName;
    }
    if (attribute == "diet") return tb::is_diet(key) || key.ends_with(" free");
    if (attribute == "language" || attribute == "native language") {
      return tb::is_language(key) || value.type == ValueType::kName ||
             key.ends_with(" language");  // "sign language"
    }
    if (attribute == "pet") {
      return tb::find_role(key) != nullptr || is_animal(singular(last_word(key)));
    }
    if (attribute.starts_with("favourite ") || attribute == "handedness") return true;
    // The attribute's own noun is no value of it ("I'm on medication").
    std::string_view word = key;
    size_t length = 0;
    if (const tb::Noun* noun = tb::find_noun(std::span(&word, 1), &length);
        noun && noun->attribute == attribute) {
      return false;
    }
    if (attribute == "medication" && in({"pills", "tablets", "meds", "medicine", "drugs"}, key)) {
      return false;
    }
    if (key.find(' ') != std::string::npos || value.type == ValueType::kName) return true;
    const lexicon::Lexicon& lx = lex();
    if (in({"bad", "good", "sick", "ill", "fine", "great", "better", "worse", "low", "high", "ok",
            "okay", "awful", "terrible", "expensive", "cheap", "different", "same"},
           key)) {
      return false;
    }
    return lx.base_forms(key, lexicon::Pos::kAdjective).empty() ||
           !lx.base_forms(key, lexicon::Pos::kNoun).empty();
  }

  // "X is my Y", "X is the Y I see", "X is our Y".
  bool read_reversed(const NP& np, const Aux& aux, size_t v, size_t e) {
    size_t k = v;
    if (is(k, "now")) ++k;
    if (np.kind != NPKind::kSpeaker &&
        (np.kind != NPKind::kPerson || np.subject.kind == SubjectKind::kNamed)) {
      // "Bath is home (now)", "Edinburgh is where I live".
      NP speaker;
      speaker.kind = NPKind::kSpeaker;
      speaker.b = np.b;
      ValueRead place = read_value(Shape::kPlace, np.b, np.e, "home");
      // A capitalised word opening the sentence names the place ("Bath is home").
      if (!place.ok && w_[np.b].capitalised && np.e == np.b + 1) {
        place.ok = true;
        place.value = {ValueType::kName, written(np.b, np.e), at(np.b)};
        place.end = np.e;
      }
      if (is(k, "home") && (k + 1 >= e || in({"now", "these", "for"}, at(k + 1))) && place.ok &&
          place.value.type == ValueType::kName) {
        ValueRead val = place;
        val.end = k + 1;
        return emit(speaker, aux, v, "home", val, e, 0, true);
      }
      if (is(k, "where") && place.ok && place.value.type == ValueType::kName) {
        NP who = parse_np(k + 1, e);
        if (who.kind == NPKind::kSpeaker || who.kind == NPKind::kWe ||
            who.kind == NPKind::kPerson) {
          const Aux inner = parse_aux(who.e, e);
          if (has_lemma(inner.pos, "call") && is(inner.pos + 1, "home")) {
            ValueRead val = place;  // "Cardiff is where I call home"
            val.end = inner.pos + 2;
            who.b = np.b;
            return emit(who, inner, inner.pos, "home", val, e, 0, false);
          }
          for (const tb::VerbForm& f : tb::verb_forms(at(inner.pos))) {
            for (uint16_t p : tb::phrasings_of(f.lemma)) {
              const tb::Phrasing& ph = tb::phrasings()[p];
              const Pattern& pat = patterns()[p];
              if (pat.items.size() != 2 || !pat.items[1].value || pat.items[0].optional ||
                  tb::find_attribute(ph.attribute) == nullptr ||
                  tb::find_attribute(ph.attribute)->shape != Shape::kPlace ||
                  ph.flags & tb::kChange) {
                continue;
              }
              if (!std::any_of(pat.items[0].words.begin(), pat.items[0].words.end(),
                               [](std::string_view w) { return w == "in" || w == "at"; })) {
                continue;
              }
              ValueRead val = place;
              val.end = inner.pos + 1;
              who.b = np.b;
              return emit(who, inner, inner.pos, std::string(ph.attribute), val, e, ph.flags,
                          false);
            }
          }
        }
      }
    }
    if (!in({"my", "our", "the"}, at(k)) && !(k < e && info_[k].possessive)) return false;
    NP complement = parse_np(k, e);
    // "Luna is my cat", "Leo is our son": a pet or a child of the speaker's.
    if (complement.kind == NPKind::kPerson && in({"my", "our"}, at(k)) &&
        np.kind == NPKind::kPerson && np.subject.kind == SubjectKind::kNamed &&
        complement.subject.name.empty() && complement.e >= e - 1) {
      const std::string& role = complement.subject.role;
      ValueRead val;
      val.ok = true;
      val.end = complement.e;
      NP speaker;
      speaker.kind = complement.subject.kind == SubjectKind::kOwned || at(k) == "my"
                         ? NPKind::kSpeaker
                         : NPKind::kWe;
      speaker.b = np.b;
      if (complement.subject.kind == SubjectKind::kOwned && tb::find_role(role) &&
          tb::find_role(role)->kind == tb::RoleKind::kPet) {
        val.value = {ValueType::kWord, role, role};
        return emit(speaker, aux, v, "pet", val, e, 0, true);
      }
      if (in({"son", "daughter", "child"}, role)) {
        if (!complement.subject.rank.empty()) return skip();  // which child, not whom one has
        val.value = {ValueType::kName, written(np.b, np.e), np.subject.name};
        return emit(speaker, aux, v, "child", val, e, 0, true);
      }
    }
    // "Hana is Tariq's sister", "Hana is my cousin".
    if (complement.kind == NPKind::kPerson && np.kind == NPKind::kPerson &&
        np.subject.kind == SubjectKind::kNamed &&
        complement.subject.kind == SubjectKind::kRelation &&
        complement.subject.name.empty() && complement.e >= e) {
      ValueRead val;
      val.ok = true;
      val.value = {ValueType::kName, written(np.b, np.e), np.subject.name};
      val.end = complement.e;
      complement.b = np.b;
      return emit_kin(complement, aux, v, val, e);
    }
    if (complement.kind != NPKind::kAttr) return false;
    const tb::Attribute* row = tb::find_attribute(complement.attribute);
    if (row == nullptr) return false;
    // "the GP I see", "the vet we take the dog to": the owner is the
    // relative clause's subject.
    if (at(k) == "the" && complement.e < e) {
      if (is(complement.e, "i")) {
        complement.subject = Subject{};
      } else if (is(complement.e, "we")) {
        complement.subject = Subject{};
        complement.subject.kind = SubjectKind::kHousehold;
        complement.owner_we = true;
      }
    }
    Value value;
    if (np.kind == NPKind::kSpeaker) return false;
    const std::string written(text_.substr(w_[np.b].offset, w_[np.e - 1].end - w_[np.b].offset));
    if (np.kind == NPKind::kPerson) {
      if (np.subject.kind != SubjectKind::kNamed) return false;
      value = {ValueType::kName, written, np.subject.name};
    } else {
      const ValueRead val = read_value(row->shape, np.b, np.e, complement.attribute);
      if (!val.ok) return false;
      value = val.value;
    }
    if (row->shape == Shape::kPerson && value.type != ValueType::kName) return false;
    ValueRead val;
    val.ok = true;
    val.value = value;
    val.end = complement.e;
    complement.b = np.b;
    // The person named is now the last one named.
    return emit(complement, aux, v, complement.attribute, val, e, 0, true);
  }

  // Emits one reading of `np` (its owner when it names an attribute).
  bool emit(const NP& np, const Aux& aux, size_t v, const std::string& attribute,
            const ValueRead& val, size_t e, uint32_t flags, bool copula) {
    const When w = when(aux, v, flags, copula);
    if (w == When::kPlan) return skip();
    if (w == When::kPast) {
      remember_past(np, attribute, val.value);
      return skip();
    }
    if (plan_words(val.end, e)) return skip();
    if (two_values(attribute, val, e)) return skip();
    const std::optional<Subject> s = subject_of(np, attribute);
    if (!s) return false;
    Reading r = clause_reading(*s, attribute, val.value, std::min(np.b, v),
                               std::max(val.end, v + 1));
    r.negated = aux.negated;
    r.change = (flags & tb::kChange) != 0;
    if (aux.no_longer) give_up(r);
    finish(r, val.end, e, flags);
    const size_t index = readings_.size();
    push(std::move(r));
    const tb::Attribute* row = tb::find_attribute(attribute);
    if (row && !row->one_value) add_list_values(index, val.end, e);
    return true;
  }

  // "the team meeting is on Monday at 10", "Leo's piano lesson moved to Thursday".
  bool read_event_values(const NP& np, const Aux& aux, size_t v, size_t from, size_t e, bool change,
                         When w, std::string_view time_of = "time of ") {
    if (w == When::kPlan) return skip();
    if (plan_words(from, e)) return skip();
    // "The meeting lasts an hour", "the flight is nine hours": its length.
    const bool lasts = has_lemma(v, "last") || has_lemma(v, "take");
    if (!np.words.empty() && (lasts || aux.copula)) {
      size_t k = from;
      while (k < e && in({"about", "around", "roughly", "nearly", "almost", "just"}, at(k))) ++k;
      if (const ValueRead length = read_value(Shape::kDuration, k, e, "length of ");
          length.ok && !is(k, "at") && (length.end >= e || pause(length.end - 1) ||
                                        !digits(length.end))) {
        return emit(np, aux, v, "length of " + np.words, length, e, change ? tb::kChange : 0u,
                    aux.copula && !lasts);
      }
    }
    const std::vector<text::ValueItem> items = values_in(from, e);
    bool any = false;
    std::string day, time, date;
    size_t last = from;
    size_t stop = e;
    for (size_t k = from; k < e; ++k) {
      if (is(k, "not") || (is(k, "instead") && is(k + 1, "of")) || is(k, "from")) {
        stop = k;
        break;
      }
    }
    std::vector<text::ValueItem> dated;
    for (const text::ValueItem& it : items) {
      if (it.first < from || it.first >= stop) continue;
      dated.push_back(it);
    }
    for (size_t n = 0; n < dated.size(); ++n) {
      const text::ValueItem& it = dated[n];
      if (it.kind == ValueKind::kWeekday && day.empty()) {
        day = it.key;
        last = std::max(last, it.last);
      } else if (it.kind == ValueKind::kTime && time.empty()) {
        time = it.key;
        last = std::max(last, it.last);
      } else if (it.kind == ValueKind::kNumber && time.empty() && it.first > 0 &&
                 is(it.first - 1, "at")) {
        time = bare_hour(it.key);
        if (!time.empty()) last = std::max(last, it.last);
      } else if (it.kind == ValueKind::kMonth && date.empty()) {
        const ValueRead d = read_value(
            Shape::kDate, it.first > 0 && dated_day_before(dated, n) ? it.first - 1 : it.first,
            stop, "date of ");
        if (d.ok) {
          date = d.value.key;
          last = std::max(last, d.end);
        }
      }
    }
    const std::string& event = np.words;
    if (event.empty()) return false;
    auto one = [&](const std::string& attribute, ValueType type, const std::string& key) {
      if (key.empty()) return;
      ValueRead val;
      val.ok = true;
      val.value = {type, key, key};
      val.end = last;
      if (w == When::kPast) {
        remember_past(np, attribute, val.value);
        any = true;
        return;
      }
      const std::optional<Subject> s = subject_of(np, attribute);
      if (!s) return;
      Reading r = clause_reading(*s, attribute, val.value, std::min(np.b, v),
                                 std::max(last, v + 1));
      r.negated = aux.negated;
      r.change = change;
      if (aux.no_longer) give_up(r);
      finish(r, last, e, change ? uint32_t{tb::kFromFormer} : 0u);
      push(std::move(r));
      any = true;
    };
    one(std::string(time_of) + event, ValueType::kTime, time);
    one("day of " + event, ValueType::kDay, day);
    one("date of " + event, ValueType::kDate, date);
    return any;
  }

  static bool dated_day_before(const std::vector<text::ValueItem>& items, size_t n) {
    return n > 0 && items[n - 1].kind == ValueKind::kDay;
  }

  // ---- Values ----

  // ---- Questions ----

  enum class Want : uint8_t {
    kAny,
    kPlace,
    kPerson,
    kWhen,
    kDay,
    kTime,
    kDate,
    kAmount,
    kAge,
    kCount
  };

  static bool fits(Want want, Shape shape) {
    switch (want) {
      case Want::kAny: return true;
      case Want::kPlace: return shape == Shape::kPlace || shape == Shape::kAddress;
      case Want::kPerson: return shape == Shape::kPerson || shape == Shape::kPlace;
      case Want::kWhen:
        return shape == Shape::kDate || shape == Shape::kDay || shape == Shape::kTime;
      case Want::kDay: return shape == Shape::kDay || shape == Shape::kDate;
      case Want::kTime: return shape == Shape::kTime;
      case Want::kDate: return shape == Shape::kDate;
      case Want::kAmount:
        return shape == Shape::kAmount || shape == Shape::kWeight || shape == Shape::kDuration;
      case Want::kAge: return shape == Shape::kNumber;
      case Want::kCount: return shape == Shape::kNumber;
    }
    return false;
  }

  std::optional<QuestionReading> ask(size_t i, size_t e) {
    Want want = Want::kAny;
    std::string hint;  // "what car", "which team": the attribute the noun names
    const std::string& wh = at(i);
    // "Am I allergic to anything?", "Is my sister vegetarian?", "Do I have
    // any pets?": a question of yes or no asks of the attribute too.
    const bool yes_no = in({"am", "is", "are", "do", "does", "have", "has"}, wh);
    if (yes_no) {
    } else if (wh == "where") {
      want = Want::kPlace;
      ++i;
    } else if (wh == "who" || wh == "whom") {
      want = Want::kPerson;
      ++i;
    } else if (wh == "when") {
      want = Want::kWhen;
      ++i;
    } else if (wh == "how" && is(i + 1, "much")) {
      want = Want::kAmount;
      i += 2;
    } else if (wh == "how" && is(i + 1, "old")) {
      want = Want::kAge;
      i += 2;
    } else if (wh == "how" && is(i + 1, "tall")) {
      hint = "height";  // "How tall is my son?"
      i += 2;
    } else if (wh == "how" && is(i + 1, "many")) {
      want = Want::kCount;
      i += 2;
    } else if (wh == "what" || wh == "which") {
      ++i;
      if (is(i, "time")) {
        want = Want::kTime;
        ++i;
      } else if (is(i, "day") || is(i, "days")) {
        want = Want::kDay;
        ++i;
      } else if (is(i, "date")) {
        want = Want::kDate;
        ++i;
      } else if (is(i, "kind") && is(i + 1, "of")) {
        i += 2;
      }
    } else {
      return std::nullopt;
    }
    // "what car", "which languages", "how many kids": the noun before the verb.
    if (i < e && !is_verb_form(i) && !info_[i].synthetic) {
      std::string_view words[2] = {at(i), at(i + 1)};
      size_t length = 0;
      if (const tb::Noun* noun = tb::find_noun(std::span(words, i + 1 < e ? 2 : 1), &length)) {
        hint = std::string(noun->attribute);
        i += length;
      } else if (in({"kids", "children", "sons", "daughters"}, at(i)) && want == Want::kCount) {
        hint = "number of children";
        ++i;
      } else if (in({"language", "languages"}, at(i))) {
        hint = "language";
        ++i;
      } else if (in({"medications", "meds", "pills"}, at(i))) {
        hint = "medication";
        ++i;
      }
    }
    // The auxiliary: "do", "does", "did", "is", "'s", "are", "am", "was".
    bool past = false, copula = false, did = false;
    if (in({"do", "does"}, at(i))) {
      did = true;
      ++i;
    } else if (at(i) == "did") {
      did = past = true;
      ++i;
    } else if (in({"is", "are", "am"}, at(i))) {
      copula = true;
      ++i;
    } else if (in({"was", "were"}, at(i))) {
      copula = past = true;
      ++i;
    } else if (in({"have", "has"}, at(i))) {
      ++i;
      if (is(i, "got")) ++i;
    } else if (!hint.empty() || want != Want::kAny) {
      // An embedded question: "where I live", "what my rent is".
    } else {
      return std::nullopt;
    }
    NP np = parse_np(i, e);
    if (np.kind == NPKind::kNone || np.kind == NPKind::kYou || np.kind == NPKind::kNothing) {
      return std::nullopt;
    }
    size_t k = np.e;
    // Embedded: "what my rent is", "where my sister works".
    if (!did && !copula && is_be(k) && !info_[k].synthetic) {
      copula = true;
      ++k;
    } else if (!did && !copula && in({"is", "are", "am"}, at(k))) {
      copula = true;
      ++k;
    }
    while (k < e && adverb(at(k)) && !in({"now"}, at(k))) ++k;
    if (is(k, "now")) ++k;
    auto answer = [&](const std::string& attribute) -> std::optional<QuestionReading> {
      const std::optional<Subject> s = subject_of(np, attribute);
      if (!s) return std::nullopt;
      return QuestionReading{*s, attribute};
    };
    // The subject names the attribute: "Who's my GP?", "How much is my rent?",
    // "When is the team meeting?".
    if (copula && (np.kind == NPKind::kAttr || np.kind == NPKind::kEvent) &&
        (k >= e || is(k, "called"))) {
      if (past) return std::nullopt;
      if (np.kind == NPKind::kEvent) {
        const std::string& event = np.words;
        if (want == Want::kTime) return answer("time of " + event);
        if (want == Want::kDate) return answer("date of " + event);
        if (want == Want::kWhen || want == Want::kDay || want == Want::kAny)
          return answer("day of " + event);
        return std::nullopt;
      }
      const tb::Attribute* row = tb::find_attribute(np.attribute);
      if (row == nullptr || !fits(want, row->shape)) return std::nullopt;
      return answer(np.attribute);
    }
    if (copula && want == Want::kAge && k >= e && np.kind != NPKind::kAttr) return answer("age");
    if (!hint.empty() && k >= e) return answer(hint);
    // "Do I have any pets?", "Does Mei have kids?": the noun asked about.
    if (yes_no && !copula && k < e && has_lemma(k, "have")) {
      size_t q = k + 1;
      if (in({"any", "a", "an"}, at(q))) ++q;
      std::string_view words[2] = {at(q), at(q + 1)};
      size_t length = 0;
      if (const tb::Noun* noun = tb::find_noun(std::span(words, q + 1 < e ? 2 : 1), &length)) {
        return answer(std::string(noun->attribute));
      }
      if (in({"kids", "children"}, at(q))) return answer("number of children");
      return std::nullopt;
    }
    // The verb: "Where do I live?", "What am I allergic to?", "Where was I born?".
    if (k >= e) return std::nullopt;
    // "What does my wife do?": the person a role's noun names.
    if (np.kind == NPKind::kAttr && np.noun && np.noun->role_too) {
      np.kind = NPKind::kPerson;
      np.subject = np.person;
    }
    // A thing or an attribute asked of otherwise ("Is my rent due on Friday?").
    if (np.kind == NPKind::kAttr || np.kind == NPKind::kEvent || np.kind == NPKind::kThing) {
      return std::nullopt;
    }
    std::vector<std::string_view> lemmas;
    size_t rest = k;
    if (copula && !(is_verb_form(k) && at(k).ends_with("ing"))) {
      lemmas.push_back("be");
    } else {
      for (const tb::VerbForm& f : tb::verb_forms(at(k))) lemmas.push_back(f.lemma);
      rest = k + 1;
    }
    if (lemmas.empty()) return std::nullopt;
    // "What do I do for a living?"
    if (std::find(lemmas.begin(), lemmas.end(), "do") != lemmas.end() && (want == Want::kAny) &&
        (rest >= e || (is(rest, "for") && (is(rest + 1, "work") || is(rest + 2, "living"))))) {
      return answer("job");
    }
    for (std::string_view lemma : lemmas) {
      for (uint16_t p : tb::phrasings_of(lemma)) {
        const tb::Phrasing& ph = tb::phrasings()[p];
        if (ph.flags & (tb::kObject | tb::kSubjectAttr | tb::kFavourite)) continue;
        if ((!ph.value.empty() && !yes_no) || ph.attribute.empty()) continue;
        if (!hint.empty() && ph.attribute != hint) continue;
        const tb::Attribute* row = tb::find_attribute(ph.attribute);
        if (row == nullptr || !fits(want, row->shape)) continue;
        if (past && !(ph.flags & tb::kPastHolds)) continue;
        if (!question_matches(patterns()[p], rest, e, yes_no, ph.attribute)) continue;
        std::string attribute(ph.attribute);
        if (attribute == "birthplace" && want == Want::kWhen) attribute = "birthday";
        return answer(attribute);
      }
    }
    if (!hint.empty() && !past) return answer(hint);
    return std::nullopt;
  }

  // The words of a question after its verb agree with a phrasing: its
  // words in order, those before the value that the question word stands
  // for left out ("Where do I live?" for "live in _"), those after it said
  // ("How much do I pay in rent?"). A question of yes or no says them all,
  // and a value in its place ("Am I allergic to anything?").
  bool question_matches(const Pattern& pat, size_t k, size_t e, bool yes_no,
                        std::string_view attribute) const {
    size_t pos = k;
    bool after_value = false;
    for (const Item& it : pat.items) {
      if (it.value) {
        after_value = true;
        if (yes_no) {
          // The value runs to the next literal word, or to the end, and is
          // one of the attribute's ("Am I allergic to anything?").
          size_t end = pos;
          while (end < e && !(&it != &pat.items.back() && matches_item(*(&it + 1), end))) ++end;
          if (end == pos) return false;
          if (!in({"anything", "something", "any"}, at(pos))) {
            const std::string name(attribute);
            const ValueRead val = read_value(shape_of(name), pos, end, name);
            if (!val.ok || (shape_of(name) == Shape::kWord && !word_value_fits(name, val.value))) {
              return false;
            }
          }
          pos = end;
        }
        continue;
      }
      if (pos < e && matches_item(it, pos)) {
        ++pos;
      } else if (!it.optional && (after_value || yes_no)) {
        return false;
      }
    }
    if (pos >= e || at(pos) == attribute) return true;  // "... go to school?"
    return in(
        {"for", "these", "at", "now", "per", "a", "an", "each", "every", "currently", "nowadays"},
        at(pos));
  }

  bool matches_item(const Item& it, size_t pos) const {
    return std::any_of(it.words.begin(), it.words.end(),
                       [&](std::string_view w) { return w == at(pos); });
  }

  // ---- Output ----

  void push(Reading r) {
    // "My wife is called Rina", "my husband's name is Joe": the speaker's
    // partner too.
    if (r.attribute == "name" && r.subject.kind == SubjectKind::kRelation &&
        r.subject.owner.empty() && r.value.type == ValueType::kName) {
      std::string_view role = r.subject.role;
      size_t length = 0;
      if (const tb::Noun* noun = tb::find_noun(std::span(&role, 1), &length);
          noun && noun->role_too) {
        Reading also = r;
        also.subject = Subject{};
        also.attribute = std::string(noun->attribute);
        readings_.push_back(std::move(also));
      }
    }
    // "My brother and his wife live in Sydney": one reading each.
    if (!companions_.empty() && r.subject == companions_subject_) {
      for (const Subject& other : companions_) {
        Reading copy = r;
        copy.subject = other;
        readings_.push_back(std::move(copy));
      }
    }
    readings_.push_back(std::move(r));
    last_in_sentence_ = readings_.size() - 1;
  }

  // A reading that only gives a value up ("quit Globex") is folded into a
  // reading of the same subject and attribute in the text that names the
  // new one ("... and joined Kramerica"); a past reading of them ("I used
  // to live in Bristol") becomes its former value.
  void fold() {
    std::vector<bool> drop(readings_.size(), false);
    for (size_t a = 0; a < readings_.size(); ++a) {
      Reading& given = readings_[a];
      if (!(given.negated && given.change && given.former.type != ValueType::kNone &&
            given.former == given.value)) {
        continue;
      }
      for (size_t b = 0; b < readings_.size(); ++b) {
        Reading& r = readings_[b];
        if (b == a || drop[b] || r.negated || r.subject != given.subject ||
            r.attribute != given.attribute) {
          continue;
        }
        if (r.former.type == ValueType::kNone) r.former = given.former;
        r.change = true;
        drop[a] = true;
        break;
      }
    }
    for (const Reading& past : past_) {
      for (Reading& r : readings_) {
        if (!r.negated && r.subject == past.subject && r.attribute == past.attribute &&
            r.former.type == ValueType::kNone &&
            match_values(r.value, past.value) != ValueMatch::kSame) {
          r.former = past.value;
          r.change = true;
          if (unread_ > 0) --unread_;  // the past clause is read as the former value
          break;
        }
      }
    }
    size_t kept = 0;
    for (size_t a = 0; a < readings_.size(); ++a) {
      if (drop[a]) continue;
      if (kept != a) readings_[kept] = std::move(readings_[a]);
      ++kept;
    }
    readings_.resize(kept);
  }

  size_t possessive_without_apostrophe_ = SIZE_MAX;  // the token of "my sisters name"
  // The others of a clause's subject "X and Y", and X.
  std::vector<Subject> companions_;
  Subject companions_subject_;
  std::vector<Reading> readings_;
  std::vector<Reading> past_;
  size_t unread_ = 0;
  // Within a sentence.
  bool sentence_correction_ = false;
  bool sentence_change_ = false;
  bool sentence_stop_ = false;
  bool subject_unknown_ = false;               // a clause's subject stood for no one known
  std::optional<Subject> person_before_bare_;  // who "she" was before the apposed names
  size_t clause_begin_ = 0;
  size_t next_clause_ = SIZE_MAX;  // the first token of the next clause of the sentence
  bool subjectless_ = false;       // the clause read has no subject of its own
  bool apposed_ = false;           // the sentence apposed a name and a role
  bool table_claimed_ = false;     // a phrasing of the tables matched the clause's words
  std::optional<Subject> person_at_clause_;  // who "she" was when the clause began
  bool clause_change_ = false;
  bool clause_correction_ = false;
  size_t last_in_sentence_ = SIZE_MAX;
  std::optional<NP> prev_subject_;
  std::vector<NP> prev_np_clauses_;
  // Across sentences: what "she" and "it" stand for.
  std::optional<Subject> last_person_;
  std::optional<NP> last_thing_;
};

}  // namespace

// ---- Subjects ---------------------------------------------------------------------------

namespace {

// Roles of a partner, which one person may be called by turns.
bool partner_role(std::string_view role) {
  return in(
      {"partner", "boyfriend", "girlfriend", "husband", "wife", "spouse", "fiance", "fiancee"},
      role);
}

// Names that may be one person ("dr rowe" / "rowe", "mei" / "mei chen").
bool names_meet(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto words = [](std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
      const size_t space = s.find(' ');
      const std::string_view w = s.substr(0, space);
      if (!word_tables::contains(kTitles, w)) out.push_back(w);
      s = space == std::string_view::npos ? std::string_view() : s.substr(space + 1);
    }
    return out;
  };
  const auto wa = words(a), wb = words(b);
  if (wa.empty() || wb.empty()) return false;
  const auto& shorter = wa.size() <= wb.size() ? wa : wb;
  const auto& longer = wa.size() <= wb.size() ? wb : wa;
  return std::all_of(shorter.begin(), shorter.end(), [&](std::string_view w) {
    return std::find(longer.begin(), longer.end(), w) != longer.end();
  });
}

}  // namespace

SubjectMatch match_subjects(const Subject& a, const Subject& b) {
  if (subject_key(a) == subject_key(b)) return SubjectMatch::kSame;
  const SubjectKind ka = a.kind, kb = b.kind;
  if (ka == SubjectKind::kSpeaker || kb == SubjectKind::kSpeaker) {
    const SubjectKind other = ka == SubjectKind::kSpeaker ? kb : ka;
    // The speaker may give their own name; a household holds the speaker.
    if (other == SubjectKind::kNamed || other == SubjectKind::kHousehold)
      return SubjectMatch::kUnknown;
    return SubjectMatch::kDifferent;
  }
  if (ka == SubjectKind::kHousehold || kb == SubjectKind::kHousehold)
    return SubjectMatch::kDifferent;
  const bool named_a = !a.name.empty(), named_b = !b.name.empty();
  if (named_a && named_b) {
    if (!names_meet(a.name, b.name)) return SubjectMatch::kDifferent;
    // One name, and no owner or role that says otherwise.
    if (ka != SubjectKind::kNamed && kb != SubjectKind::kNamed && a.owner != b.owner) {
      return SubjectMatch::kDifferent;
    }
    return SubjectMatch::kSame;
  }
  if (ka == SubjectKind::kNamed || kb == SubjectKind::kNamed) {
    // "my son" / "Ilan": one may be the other.
    return SubjectMatch::kUnknown;
  }
  // Two roles, at most one named.
  if (a.owner != b.owner) return SubjectMatch::kDifferent;
  if (ka != kb) return SubjectMatch::kDifferent;
  if (a.role == b.role && a.rank != b.rank) {
    // "my older brother" / "my younger brother": two; "my brother" / "my
    // older brother", "older" / "eldest": perhaps one.
    const auto elder = [](const std::string& r) { return r == "older" || r == "eldest"; };
    if (!a.rank.empty() && !b.rank.empty() && elder(a.rank) != elder(b.rank)) {
      return SubjectMatch::kDifferent;
    }
    return SubjectMatch::kUnknown;
  }
  if (a.role == b.role) return SubjectMatch::kSame;
  if (partner_role(a.role) && partner_role(b.role)) return SubjectMatch::kUnknown;
  return SubjectMatch::kDifferent;
}

std::string subject_key(const Subject& subject) {
  switch (subject.kind) {
    case SubjectKind::kSpeaker: return std::string();
    case SubjectKind::kHousehold: return "we";
    case SubjectKind::kNamed: return "name:" + subject.name;
    case SubjectKind::kRelation:
    case SubjectKind::kOwned: {
      std::string key = subject.kind == SubjectKind::kRelation ? "role:" : "own:";
      key += subject.role;
      if (!subject.rank.empty()) key += "#" + subject.rank;
      if (!subject.owner.empty()) key += "@" + subject.owner;
      if (!subject.name.empty()) key += "=" + subject.name;
      return key;
    }
  }
  return std::string();
}

// ---- Attributes -------------------------------------------------------------------------

AttributeTraits attribute_traits(std::string_view attribute) {
  AttributeTraits t;
  const tb::Attribute* row = tb::find_attribute(attribute);
  if (row == nullptr) {
    t.generic = !attribute.empty();
    return t;
  }
  t.known = true;
  t.one_value = row->one_value;
  t.changes = row->changes;
  t.health = row->health;
  t.household = row->household;
  return t;
}

// ---- Values ----------------------------------------------------------------------------

namespace {

struct Quantity {
  double number = 0;
  std::string unit;
  bool ok = false;
};
Quantity quantity(const std::string& key) {
  Quantity q;
  char* end = nullptr;
  q.number = std::strtod(key.c_str(), &end);
  if (end == key.c_str()) return q;
  q.ok = true;
  std::string_view rest(end);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  q.unit = std::string(rest);
  return q;
}

std::vector<std::string_view> key_words(std::string_view key) {
  std::vector<std::string_view> out;
  while (!key.empty()) {
    const size_t space = key.find(' ');
    out.push_back(key.substr(0, space));
    key = space == std::string_view::npos ? std::string_view() : key.substr(space + 1);
  }
  return out;
}

}  // namespace

ValueMatch match_values(const Value& a, const Value& b) {
  if (a.type == ValueType::kNone && b.type == ValueType::kNone) return ValueMatch::kSame;
  if (a.type == ValueType::kNone || b.type == ValueType::kNone) return ValueMatch::kIncomparable;
  if (a.key == b.key) return ValueMatch::kSame;
  const auto numeric = [](ValueType t) {
    return t == ValueType::kAmount || t == ValueType::kNumber;
  };
  const auto wordy = [](ValueType t) { return t == ValueType::kName || t == ValueType::kWord; };
  if (numeric(a.type) && numeric(b.type)) {
    const Quantity qa = quantity(a.key), qb = quantity(b.key);
    if (!qa.ok || !qb.ok) return ValueMatch::kOther;
    if (qa.number != qb.number) return ValueMatch::kOther;
    return qa.unit.empty() || qb.unit.empty() || qa.unit == qb.unit ? ValueMatch::kSame
                                                                    : ValueMatch::kOther;
  }
  if (a.type == ValueType::kDate && b.type == ValueType::kDate) {
    // "03-04" and "1990-03-04": the same day of the year.
    const std::string& shorter = a.key.size() <= b.key.size() ? a.key : b.key;
    const std::string& longer = a.key.size() <= b.key.size() ? b.key : a.key;
    if (shorter.size() == 5 && longer.size() == 10 && longer.ends_with(shorter))
      return ValueMatch::kSame;
    if (shorter.size() == 4 && longer.size() == 10 && longer.starts_with(shorter))
      return ValueMatch::kSame;
    return ValueMatch::kOther;
  }
  if (!(wordy(a.type) && wordy(b.type)) && a.type != b.type) return ValueMatch::kIncomparable;
  if (!wordy(a.type)) return ValueMatch::kOther;
  // Names and words: one's words within the other's ("dr rowe" / "rowe",
  // "tesla model 3" / "tesla"), or the lexicon's relation of the heads
  // when the rest agrees.
  const auto wa = key_words(a.key), wb = key_words(b.key);
  const auto& shorter = wa.size() <= wb.size() ? wa : wb;
  const auto& longer = wa.size() <= wb.size() ? wb : wa;
  const bool within = std::all_of(shorter.begin(), shorter.end(), [&](std::string_view w) {
    return std::find(longer.begin(), longer.end(), w) != longer.end();
  });
  if (within && (a.type == ValueType::kName || b.type == ValueType::kName))
    return ValueMatch::kSame;
  if (a.type == ValueType::kName && b.type == ValueType::kName) return ValueMatch::kOther;
  const lexicon::Lexicon& lx = lex();
  // Whole keys the lexicon knows ("ice cream", "oat milk"), else the heads
  // with their modifiers compared as words.
  const std::string ka(a.key), kb(b.key);
  std::string_view ha = ka, hb = kb;
  if (!(lx.knows(ka) && lx.knows(kb))) {
    ha = wa.back();
    hb = wb.back();
    std::vector<std::string_view> ma(wa.begin(), wa.end() - 1), mb(wb.begin(), wb.end() - 1);
    const auto& fewer = ma.size() <= mb.size() ? ma : mb;
    const auto& more = ma.size() <= mb.size() ? mb : ma;
    const bool agree = std::all_of(fewer.begin(), fewer.end(), [&](std::string_view w) {
      return std::find(more.begin(), more.end(), w) != more.end();
    });
    if (!agree) {
      if (ha == hb && !fewer.empty()) return ValueMatch::kOther;  // "oat milk" / "cow milk"
      if (ha == hb) return ValueMatch::kSame;
    }
    if (ha == hb) return ValueMatch::kSame;
  }
  switch (lx.relation(ha, hb)) {
    case lexicon::WordRelation::kAntonym: return ValueMatch::kOpposite;
    case lexicon::WordRelation::kSameLemma:
    case lexicon::WordRelation::kSynonym:
    case lexicon::WordRelation::kHypernym:
    case lexicon::WordRelation::kHyponym: return ValueMatch::kSame;
    default: break;
  }
  // Opposites through a word's other forms: "introverted" is a form of
  // "introvert", the antonym of "extrovert".
  for (const std::string& fa : lx.base_forms(ha)) {
    for (const std::string& fb : lx.base_forms(hb)) {
      if ((fa != ha || fb != hb) && lx.is_antonym(fa, fb)) return ValueMatch::kOpposite;
    }
  }
  return ValueMatch::kOther;
}

// ---- Attributes of two readings ----------------------------------------------------------

namespace {

// The aspects of an event or a thing that an attribute's name opens with.
constexpr std::string_view kAspects[] = {"departure time of ", "arrival time of ",
                                         "end time of ",       "day of ",
                                         "time of ",           "date of ",
                                         "price of ",          "dose of "};

}  // namespace

bool match_attributes(std::string_view a, std::string_view b) {
  if (a == b) return true;
  for (std::string_view aspect : kAspects) {
    if (!a.starts_with(aspect) || !b.starts_with(aspect)) continue;
    const std::vector<std::string_view> wa = key_words(a.substr(aspect.size()));
    const std::vector<std::string_view> wb = key_words(b.substr(aspect.size()));
    if (wa.empty() || wb.empty() || wa.back() != wb.back()) return false;
    const auto& shorter = wa.size() <= wb.size() ? wa : wb;
    const auto& longer = wa.size() <= wb.size() ? wb : wa;
    return std::all_of(shorter.begin(), shorter.end(), [&](std::string_view w) {
      return std::find(longer.begin(), longer.end(), w) != longer.end();
    });
  }
  return false;
}

// ---- Readings ---------------------------------------------------------------------------

TextReading read_statements(std::string_view text) { return Reader(text).run(); }

std::optional<QuestionReading> read_question(std::string_view text) {
  return Reader(text).question();
}

}  // namespace vexlordb::statements
