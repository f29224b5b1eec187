#include "knowledge/lexicon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/resource.h"

VEXLORDB_DECLARE_RESOURCE(wordnet_lexicon_bin);

namespace vexlordb::lexicon {
namespace {

// Where the header (tools/build_lexicon.py) keeps the senses section's
// offset, and its size; its checksum is its last 8 bytes.
constexpr size_t kSensesOffsetAt = 88;
constexpr size_t kHeaderBytes = 160;

using R = WordRelation;

const Lexicon& lex() { return Lexicon::builtin(); }

// The relation read the other way round.
R mirrored(R r) {
  if (r == R::kHypernym) return R::kHyponym;
  if (r == R::kHyponym) return R::kHypernym;
  return r;
}

TEST(LexiconTest, RelatesWordsInBothOrders) {
  struct Case {
    const char* a;
    const char* b;
    R relation;
  };
  const Case cases[] = {
      // One more general than the other, through any inflection.
      {"guitar", "instrument", R::kHyponym},
      {"jog", "running", R::kHyponym},
      {"dicing", "cutting", R::kHyponym},
      {"animal", "dog", R::kHypernym},
      {"surgeon", "doctor", R::kHyponym},
      {"person", "teacher", R::kHypernym},
      {"beverage", "coffee", R::kHypernym},
      // The most general nouns are nobody's hypernym.
      {"entity", "guitar", R::kNone},
      {"object", "guitar", R::kNone},
      {"whole", "dog", R::kNone},
      {"event", "party", R::kNone},
      // One synset; an adjective and its cluster's head, or also-see.
      {"frighten", "scare", R::kSynonym},
      {"big", "large", R::kSynonym},
      {"writer", "author", R::kSynonym},
      {"scared", "afraid", R::kSimilar},
      {"tall", "high", R::kSimilar},
      // Forms of one lemma; derived forms.
      {"ran", "running", R::kSameLemma},
      {"children", "child", R::kSameLemma},
      {"better", "good", R::kSameLemma},
      {"teacher", "teach", R::kDerived},
      {"happily", "happy", R::kDerived},
      {"economic", "economy", R::kDerived},
      // Opposites: direct, between synsets ("big" stands beside "large",
      // "extrovert" beside "extravert"), and through adjective clusters.
      {"older", "younger", R::kAntonym},
      {"taller", "shorter", R::kAntonym},
      {"indoor", "outdoor", R::kAntonym},
      {"introvert", "extrovert", R::kAntonym},
      {"male", "female", R::kAntonym},
      {"black", "white", R::kAntonym},
      {"hot", "cold", R::kAntonym},
      {"left-handed", "right-handed", R::kAntonym},
      {"boiling", "freezing", R::kAntonym},
      {"huge", "tiny", R::kAntonym},  // only through the heads "large", "small"
      {"filthy", "clean", R::kAntonym},
      {"big", "little", R::kAntonym},
      {"buy", "sell", R::kAntonym},
      {"wet", "dry", R::kAntonym},
      // Siblings and strangers.
      {"blue", "green", R::kNone},
      {"tea", "coffee", R::kNone},
      {"snooker", "tennis", R::kNone},
      {"teacher", "doctor", R::kNone},
      {"autumn", "winter", R::kNone},
      {"piano", "guitar", R::kNone},
      {"cat", "dog", R::kNone},
      // Unknown words relate to nothing, themselves included.
      {"blorptastic", "guitar", R::kNone},
      {"blorptastic", "blorptastic", R::kNone},
      {"", "guitar", R::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lex().relation(c.a, c.b), c.relation) << c.a << " / " << c.b;
    EXPECT_EQ(lex().relation(c.b, c.a), mirrored(c.relation)) << c.b << " / " << c.a;
    EXPECT_EQ(lex().is_antonym(c.a, c.b), c.relation == R::kAntonym) << c.a << " / " << c.b;
  }
}

TEST(LexiconTest, CountsHypernymLinks) {
  EXPECT_EQ(lex().hypernym_links("instrument", "guitar"), 2);  // stringed, musical instrument
  EXPECT_EQ(lex().hypernym_links("animal", "dogs"), 2);
  EXPECT_EQ(lex().hypernym_links("frighten", "scare"), 0);
  EXPECT_EQ(lex().hypernym_links("guitar", "instrument"), -1);
  EXPECT_EQ(lex().hypernym_links("entity", "guitar"), -1);
}

TEST(LexiconTest, CountsSiblingLinks) {
  struct Case {
    const char* a;
    const char* b;
    int links;
  };
  const Case cases[] = {
      // Kinds of one kind, in any inflection: beverage, bowed stringed
      // instrument, season, chromatic colour, national capital (through
      // instance hypernyms), consume (verbs).
      {"tea", "coffee", 2},
      {"cellos", "violin", 2},
      {"autumn", "winter", 2},
      {"blue", "green", 2},
      {"paris", "london", 2},
      {"ate", "drinking", 2},
      // Further apart: furniture 2 + 1, carnivore 2 + 2, professional 2 + 3
      // (educator; medical practitioner, health professional), game 3 + 3.
      {"chair", "table", 3},
      {"cat", "dog", 4},
      {"teacher", "doctor", 5},
      {"snooker", "tennis", 6},
      // They relate otherwise: one more general ("bus" is also an old car),
      // one synset, one lemma.
      {"guitar", "instrument", -1},
      {"car", "bus", -1},
      {"frighten", "scare", -1},
      {"teas", "tea", -1},
      // They meet only at the too general nouns ("physical entity",
      // "entity"), which never count, nor does "entity" itself.
      {"guitar", "cheese", -1},
      {"teacher", "river", -1},
      {"coffee", "tennis", -1},
      {"entity", "guitar", -1},
      // Unknown words have no kin, themselves included.
      {"blorptastic", "tea", -1},
      {"blorptastic", "blorptastic", -1},
      {"", "tea", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lex().sibling_links(c.a, c.b), c.links) << c.a << " / " << c.b;
    EXPECT_EQ(lex().sibling_links(c.b, c.a), c.links) << c.b << " / " << c.a;
  }
}

TEST(LexiconTest, FindsBaseForms) {
  struct Case {
    const char* word;
    std::vector<std::string> all;          // base_forms(word)
    Pos pos;                               // and for this part of speech
    std::vector<std::string> of_pos;
  };
  const Case cases[] = {
      {"ran", {"run"}, Pos::kVerb, {"run"}},
      {"children", {"child"}, Pos::kNoun, {"child"}},
      {"taller", {"tall"}, Pos::kAdjective, {"tall"}},
      {"better", {"better", "good", "well"}, Pos::kAdverb, {"better", "well"}},
      {"dicing", {"dice"}, Pos::kVerb, {"dice"}},
      {"running", {"running", "run"}, Pos::kVerb, {"run"}},
      {"axes", {"ax", "axis", "axe"}, Pos::kVerb, {"axe", "ax"}},
      {"glasses", {"glasses", "glass"}, Pos::kNoun, {"glasses", "glass"}},
      // A noun in "ss" or of two letters keeps its "s" (not "bos", not "a").
      {"boss", {"boss"}, Pos::kNoun, {"boss"}},
      {"as", {"as"}, Pos::kNoun, {"as"}},
      {"spoonsful", {"spoonful"}, Pos::kNoun, {"spoonful"}},
      {"night owls", {"night owl"}, Pos::kNoun, {"night owl"}},
      {"attorneys general", {"attorney general"}, Pos::kNoun, {"attorney general"}},
      {"looking at", {"looking at", "look at"}, Pos::kVerb, {"look at"}},
      {"blorptastic", {}, Pos::kNoun, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lex().base_forms(c.word), c.all) << c.word;
    EXPECT_EQ(lex().base_forms(c.word, c.pos), c.of_pos) << c.word;
    EXPECT_EQ(lex().knows(c.word), !c.all.empty()) << c.word;
  }
}

// The table compiled in is the one tools/build_lexicon.py writes from
// WordNet 3.0: its published synset and sense counts, and the counts the
// tool reports (core/data/wordnet/PROVENANCE.md).
TEST(LexiconTest, CompiledTableIsWordNet30) {
  const Lexicon::Counts c = lex().counts();
  EXPECT_FALSE(lex().empty());
  EXPECT_EQ(c.words, 147306u);
  EXPECT_EQ(c.synsets, 117659u);
  EXPECT_EQ(c.senses, 206941u);
  EXPECT_EQ(c.links, 186479u);
  EXPECT_EQ(c.general_synsets, 29u);
  EXPECT_EQ(c.exception_forms, 4532u);
}

// FNV-1a over the 64-bit words after the header, as the tool writes it.
void reseal(std::string& table) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = kHeaderBytes; i + 8 <= table.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, table.data() + i, 8);
    h = (h ^ word) * 0x100000001b3ULL;
  }
  std::memcpy(table.data() + kHeaderBytes - 8, &h, 8);
}

TEST(LexiconTest, RefusesDamagedTables) {
  const Lexicon::Counts counts = lex().counts();
  const std::string good(VEXLORDB_RESOURCE(wordnet_lexicon_bin));
  ASSERT_FALSE(Lexicon(good).empty());

  struct Case {
    const char* what;
    std::string table;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", good.substr(0, good.size() / 2)});
  cases.push_back({"too short for a header", good.substr(0, 40)});
  std::string magic = good;
  magic[0] = 'X';
  cases.push_back({"magic", magic});
  std::string version = good;
  version[8] = 2;
  cases.push_back({"version", version});
  std::string flipped = good;
  flipped[good.size() / 3] ^= 0x10;
  cases.push_back({"a flipped bit", flipped});
  // A sense naming a synset past the last, with the checksum made to agree:
  // the range checks alone must refuse it.
  std::string out_of_range = good;
  uint32_t senses_at;
  std::memcpy(&senses_at, good.data() + kSensesOffsetAt, 4);
  const uint32_t bad = counts.synsets + 5;
  std::memcpy(out_of_range.data() + senses_at, &bad, 4);
  reseal(out_of_range);
  cases.push_back({"an id out of range", out_of_range});

  for (const Case& c : cases) {
    ScopedLogCapture capture;
    const Lexicon damaged(c.table);
    EXPECT_TRUE(damaged.empty()) << c.what;
    EXPECT_FALSE(damaged.knows("guitar")) << c.what;
    EXPECT_EQ(damaged.relation("hot", "cold"), R::kNone) << c.what;
    EXPECT_TRUE(damaged.base_forms("ran").empty()) << c.what;
    EXPECT_EQ(capture.with_message("the lexicon table is damaged; no word relations are known").size(),
              1u)
        << c.what;
  }
}

}  // namespace
}  // namespace vexlordb::lexicon
