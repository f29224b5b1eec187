// The lexical database: WordNet 3.0 compiled into a compact table
// (core/data/wordnet/lexicon.bin, written by tools/build_lexicon.py and
// compiled into the library), read in place. It tells how two English words
// relate: the same lemma, synonyms, one derived from the other, one more
// general than the other, similar adjectives, opposites, or none of these;
// and how many hypernym links part two kinds of one kind.
//
// Words are given in lower case, in any inflection ("ran", "children",
// "taller"); a lemma of several words has single spaces ("night owl").
// A Lexicon only reads its table: every member is const and safe to call
// from several threads.

#ifndef VEXLORDB_KNOWLEDGE_LEXICON_H_
#define VEXLORDB_KNOWLEDGE_LEXICON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::lexicon {

enum class Pos : uint8_t { kNoun, kVerb, kAdjective, kAdverb };

// How a first word relates to a second, the strongest that holds in any of
// their senses, in this order: kAntonym, kSameLemma, kSynonym, kDerived,
// kHypernym, kHyponym, kSimilar, kNone.
enum class WordRelation : uint8_t {
  kNone,
  kSameLemma,  // forms of one lemma ("ran", "running")
  kSynonym,    // senses in one synset ("frighten", "scare")
  kDerived,    // derivationally related or pertainym ("jogger", "jog")
  kSimilar,    // an adjective satellite and its head, or also-see
  kHypernym,   // the first is more general ("instrument", "guitar")
  kHyponym,    // the first is more specific ("guitar", "instrument")
  kAntonym,    // opposites ("older", "younger"; "boiling", "freezing")
};

class Lexicon {
  struct Sense {
    uint32_t synset;
    uint32_t place;  // the word's place in the synset's word list
  };
  // A word read through its base forms: the lemmas and their senses.
  struct Reading {
    std::vector<uint32_t> words;
    std::vector<Sense> senses;
  };
  // A synset a word climbs to, at its fewest hypernym links.
  struct Ancestor {
    uint32_t synset;
    int links;
  };

 public:
  // A word read once for many questions about it: its lemmas, its senses
  // and the synsets its hypernyms reach. What relation() and
  // sibling_links() read of a word given as text, so asking them of two
  // Words gives what asking them of the two texts gives, without reading
  // either again. Immutable; for the Lexicon that read it only.
  class Word {
   public:
    // The word is a form of a lemma of the table (knows()).
    bool known() const { return !reading_.senses.empty(); }

   private:
    friend class Lexicon;
    Reading reading_;
    std::vector<uint32_t> sense_heads_;  // the cluster head of each sense, by senses index
    std::vector<uint32_t> antonyms_;     // targets(reading_, kAntonym, true)
    std::vector<uint32_t> similar_[2];   // targets(reading_, kHead / kAlsoSee, false)
    std::vector<Ancestor> ancestors_;    // in order of links, as ancestors() gives them
    std::vector<Ancestor> by_synset_;    // the same, in order of synset
  };

  // The table compiled into the library, read on the first call.
  static const Lexicon& builtin();

  // Reads `table` in place: it must outlive the Lexicon. A table that
  // fails validation (size, magic, version, checksum, any offset or id out
  // of range) gives an empty lexicon, which knows no word, and logs one
  // error. An empty `table` gives the empty lexicon without one.
  explicit Lexicon(std::string_view table);

  bool empty() const { return words_ == 0; }

  // True when `word` is a form of a lemma of the table.
  bool knows(std::string_view word) const;

  // The lemmas `word` is a form of: WordNet's morphology (the exception
  // lists, then the usual endings detached per part of speech), keeping the
  // forms the index holds, `word` itself included when it is a lemma. In
  // part of speech order (noun, verb, adjective, adverb), without repeats.
  std::vector<std::string> base_forms(std::string_view word) const;
  std::vector<std::string> base_forms(std::string_view word, Pos pos) const;

  // Over every part of speech and every sense of the two words. Antonyms:
  // synsets joined by an antonym pointer, or adjectives whose cluster
  // heads are. Hypernyms: through hypernym and instance hypernym pointers,
  // transitively, but never to one of the few nouns too general to say
  // anything ("entity", "object", "act", "group", ...; listed in
  // core/data/wordnet/PROVENANCE.md). Unknown words give kNone.
  WordRelation relation(std::string_view a, std::string_view b) const;
  WordRelation relation(const Word& a, const Word& b) const;

  // `word` read as relation() and sibling_links() read it.
  Word read_word(std::string_view word) const;

  // relation(a, b) == kAntonym, without trying the other relations.
  bool is_antonym(std::string_view a, std::string_view b) const;

  // The fewest hypernym links from a sense of `specific` up to a sense of
  // `general` (0 when they share a synset), or -1 when `general` is not a
  // hypernym of `specific` as relation() counts them.
  int hypernym_links(std::string_view general, std::string_view specific) const;

  // How far apart two kinds of one kind are ("tea", "coffee"; "cello",
  // "violin"): the fewest hypernym links from a sense of `a` plus from a
  // sense of `b` up to a synset both reach, climbing as relation() does
  // (never through or to the too general nouns). -1 when none is shared,
  // when a word is unknown, or when the two already relate otherwise: they
  // share a synset, or one is a hypernym of the other. Costs what
  // relation() costs: both words read, and each one's hypernyms climbed
  // once.
  int sibling_links(std::string_view a, std::string_view b) const;
  int sibling_links(const Word& a, const Word& b) const;

  struct Counts {
    uint32_t words = 0, synsets = 0, senses = 0, links = 0, general_synsets = 0,
             exception_forms = 0;
  };
  Counts counts() const;

 private:
  // A packed array of little-endian uint32 values inside the table.
  struct U32s {
    const char* data = nullptr;
    uint32_t size = 0;
    uint32_t operator[](uint32_t i) const;
  };

  bool load(std::string_view table, std::string& error);

  // String i of a sorted text section and its offsets; find_string is the
  // index of `key`, or kNotFound.
  static std::string_view string_at(std::string_view text, const U32s& offsets, uint32_t i);
  static uint32_t find_string(std::string_view text, const U32s& offsets, std::string_view key);
  bool has_pos(uint32_t word, Pos pos) const;
  Pos pos_of(uint32_t synset) const;
  bool too_general(uint32_t synset) const;
  void token_forms(std::string_view token, Pos pos, std::vector<std::string>& out) const;
  void add_base_forms(std::string_view word, Pos pos, std::vector<uint32_t>& out) const;
  Reading read(std::string_view word) const;

  uint32_t head(uint32_t synset) const;
  std::vector<uint32_t> targets(const Reading& a, uint32_t kind, bool heads) const;
  bool meets(const std::vector<uint32_t>& synsets, const Reading& b, bool heads) const;
  bool opposite(const Reading& a, const Reading& b) const;
  bool derived(const Reading& a, const Reading& b) const;
  // meets() and similar() for two Words, from what each read once.
  static bool meets(const std::vector<uint32_t>& synsets, const Word& b, bool heads);
  static bool similar(const Word& a, const Word& b);
  std::vector<Ancestor> ancestors(const Reading& r) const;
  static int links_to(const std::vector<Ancestor>& up, const Reading& general);

  static constexpr uint32_t kNotFound = UINT32_MAX;

  uint32_t words_ = 0;
  uint32_t synsets_ = 0;
  uint32_t pos_begin_[5] = {};  // synset ids of part of speech p: [pos_begin_[p], pos_begin_[p+1])
  std::string_view word_text_;
  U32s word_offsets_, sense_offsets_, senses_, link_offsets_, links_, general_synsets_;
  std::string_view exception_text_;
  U32s exception_offsets_, exception_base_offsets_, exception_bases_;
};

}  // namespace vexlordb::lexicon

#endif  // VEXLORDB_KNOWLEDGE_LEXICON_H_
