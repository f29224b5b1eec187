#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/graph.h"
#include "knowledge/word_tables.h"

namespace vexlordb::graph {

// Readable failure messages (found by argument-dependent lookup).
void PrintTo(const RelationCandidate& c, std::ostream* os) {
  *os << "(" << c.src << ", " << c.rel_type << ", " << c.dst << ", " << c.modality << ", "
      << c.confidence_band << ", " << c.polarity << ")";
}

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Names = std::vector<std::string>;

RelationCandidate rel(std::string src, std::string rel_type, std::string dst,
                      std::string modality = "asserted", int32_t polarity = 1) {
  return {std::move(src), std::move(rel_type), std::move(dst), std::move(modality), "medium",
          polarity};
}

struct RelationCase {
  std::string text;
  std::vector<std::string> entities;
  std::vector<RelationCandidate> expected;
};

TEST(ExtractHeuristicRelationsTest, PhraseAndTitleTables) {
  const std::vector<RelationCase> cases = {
      {"Alice works at Globex.", {"Alice", "Globex"}, {rel("Alice", "works_at", "Globex")}},
      {"Alice reportedly works at Globex.",
       {"Alice", "Globex"},
       {rel("Alice", "works_at", "Globex", "reported")}},
      {"Bob said he works for Acme", {"Bob", "Acme"}, {rel("Bob", "works_at", "Acme", "reported")}},
      // Hedge cues are substrings: "mayor" contains "may".
      {"Bob, the mayor, married to Carol",
       {"Bob", "Carol"},
       {rel("Bob", "married_to", "Carol", "reported")}},
      // Several phrase entries may fire for one pair, in table order.
      {"Alice founded and leads Acme.",
       {"Alice", "Acme"},
       {rel("Alice", "founded", "Acme"), rel("Alice", "leads", "Acme")}},
      // Titles point from the later mention to the earlier one.
      {"Globex's CEO Nadia spoke.", {"Globex", "Nadia"}, {rel("Nadia", "ceo_of", "Globex")}},
      {"Acme Corp's president Dana", {"Acme Corp", "Dana"}, {rel("Dana", "leads", "Acme Corp")}},
      // Only the first title found counts: "head" is never reached here.
      {"Acme's founder and head Dana", {"Acme", "Dana"}, {rel("Dana", "founded", "Acme")}},
      // Pairs need not be neighbours; "is ceo of" contains the title
      // pattern "s ceo".
      {"Alice is the CEO of Acme and is CEO of Beta",
       {"Alice", "Acme", "Beta"},
       {rel("Alice", "ceo_of", "Acme"), rel("Alice", "ceo_of", "Beta"),
        rel("Beta", "ceo_of", "Alice"), rel("Acme", "ceo_of", "Beta"),
        rel("Beta", "ceo_of", "Acme")}},
      // Mentions are sorted by position, not by the order of the list; a
      // name's first occurrence is its only mention.
      {"Alice met Bob. Bob works at Acme.",
       {"Bob", "Alice", "Acme"},
       {rel("Alice", "works_at", "Acme"), rel("Bob", "works_at", "Acme")}},
      // An empty gap yields nothing.
      {"Globex Alice", {"Alice", "Globex"}, {}},
      {"Alice works at Globex", {"Alice"}, {}},
      {"Alice works at Globex", {"Zed", "Yan"}, {}},
      {"Alice works at Globex", {}, {}},
      // Mentions are not word-bounded; candidates carry the listed names.
      {"Alice works at Acme", {"Al", "Acme"}, {rel("Al", "works_at", "Acme")}},
      {"ALICE WORKS AT ACME", {"alice", "acme"}, {rel("alice", "works_at", "acme")}},
      // Overlapping mentions never pair with each other.
      {"New York City works at Acme",
       {"New York", "New York City", "Acme"},
       {rel("New York", "works_at", "Acme"), rel("New York City", "works_at", "Acme")}},
      // The gap is trimmed: white space alone is an empty gap.
      {"Alice \t Bob", {"Alice", "Bob"}, {}},
      // An empty name has no mention (it would otherwise pair with
      // everything from offset 0).
      {"Alice works at Acme", {"", "Acme", "Alice"}, {rel("Alice", "works_at", "Acme")}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(extract_heuristic_relations(c.text, c.entities), ElementsAreArray(c.expected))
        << c.text;
  }
}

TEST(ExtractHeuristicRelationsTest, NegationIsAWholePieceAndIsRemovedBeforeMatching) {
  const std::vector<RelationCase> cases = {
      {"Alice does not work at Globex but joined Acme",
       {"Alice", "Globex", "Acme"},
       {rel("Alice", "works_at", "Acme", "asserted", -1), rel("Globex", "works_at", "Acme")}},
      {"Alice is not the ceo of Acme",
       {"Alice", "Acme"},
       {rel("Alice", "ceo_of", "Acme", "asserted", -1)}},
      // "isn't" is removed, leaving "the ceo of", which no phrase contains.
      {"Alice isn't the ceo of Acme", {"Alice", "Acme"}, {}},
      // Punctuation attached: not a negation word, and not removed.
      {"Alice never, works at Acme", {"Alice", "Acme"}, {rel("Alice", "works_at", "Acme")}},
      // A negation word that is part of a longer piece does not count.
      {"Alice nothing works at Acme", {"Alice", "Acme"}, {rel("Alice", "works_at", "Acme")}},
      // Removing the negation joins the neighbours into a phrase.
      {"Alice works never at Acme",
       {"Alice", "Acme"},
       {rel("Alice", "works_at", "Acme", "asserted", -1)}},
      {"Alice might not have joined Acme",
       {"Alice", "Acme"},
       {rel("Alice", "works_at", "Acme", "reported", -1)}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(extract_heuristic_relations(c.text, c.entities), ElementsAreArray(c.expected))
        << c.text;
  }
}

TEST(ExtractHeuristicRelationsTest, WindowIs150BytesBetweenMentionStarts) {
  // "Alice" starts at 0; the filler keeps the gap free of phrases.
  auto text_with_target_at = [](size_t offset) {
    std::string text = "Alice joined";
    text += std::string(offset - text.size() - 1, 'x');
    text += " Acme";
    return text;
  };
  const std::vector<std::string> entities = {"Alice", "Acme"};
  EXPECT_THAT(extract_heuristic_relations(text_with_target_at(150), entities),
              ElementsAreArray({rel("Alice", "works_at", "Acme")}));
  EXPECT_THAT(extract_heuristic_relations(text_with_target_at(151), entities), IsEmpty());

  // A far pair is skipped while a later, nearer source still pairs.
  const std::string text = "Zed " + std::string(150, 'x') + " Bob joined Acme";
  EXPECT_THAT(extract_heuristic_relations(text, Names{"Zed", "Bob", "Acme"}),
              ElementsAreArray({rel("Bob", "works_at", "Acme")}));
}

TEST(ExtractHeuristicRelationsTest, PositionsAreOffsetsInTheLowerCasedText) {
  // U+0130 grows from 2 to 3 bytes when lower-cased. The name is measured
  // lower-cased as well, so the gap starts right after the mention and is
  // empty here; measured in the original text it would start inside the
  // name and read "leads".
  EXPECT_THAT(extract_heuristic_relations("İİİİİ Leads Acme", Names{"İİİİİ Leads", "Acme"}),
              IsEmpty());
  EXPECT_THAT(extract_heuristic_relations("İİ joined Acme", Names{"İİ", "Acme"}),
              ElementsAreArray({rel("İİ", "works_at", "Acme")}));
  // 48 three-byte characters put Acme 158 bytes after Alice, out of the
  // window, although it is only 62 characters away.
  std::string far = "Alice joined ";
  for (int i = 0; i < 48; ++i) far += "東";
  far += " Acme";
  EXPECT_THAT(extract_heuristic_relations(far, Names{"Alice", "Acme"}), IsEmpty());
}

TEST(ExtractHeuristicRelationsTest, KeepsTheFirstCandidateOfEachTriple) {
  // "co-founded" fires the first "founded" entry and contains the phrase of
  // the second one: one candidate remains.
  EXPECT_THAT(extract_heuristic_relations("Alice co-founded Acme", Names{"Alice", "Acme"}),
              ElementsAreArray({rel("Alice", "founded", "Acme")}));
  // A name listed twice has one mention; the second listing repeats the
  // first one's triples, which are dropped. The pair (Acme, Bob) proposes
  // nothing.
  EXPECT_THAT(
      extract_heuristic_relations("Alice joined Acme, Bob", Names{"Alice", "Alice", "Acme", "Bob"}),
      ElementsAreArray({rel("Alice", "works_at", "Acme"), rel("Alice", "works_at", "Bob")}));
  // Triples compare names as listed: two spellings are two triples.
  EXPECT_THAT(
      extract_heuristic_relations("Alice joined Acme", Names{"Alice", "Acme", "ACME"}),
      ElementsAreArray({rel("Alice", "works_at", "Acme"), rel("Alice", "works_at", "ACME")}));
}

// The extractor looks for hedge cues in the gap with its negation words
// removed. That equals looking in the whole gap only while every cue is made
// of ASCII letters (so it never spans white space) and no negation word
// contains a cue.
TEST(ExtractHeuristicRelationsTest, HedgeCuesNeverSpanPiecesOrNegationWords) {
  for (std::string_view cue : word_tables::kHedgeCues) {
    for (char ch : cue) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << cue;
    for (std::string_view negation : word_tables::kNegationWords) {
      EXPECT_EQ(negation.find(cue), std::string_view::npos) << negation << " contains " << cue;
    }
  }
  EXPECT_THAT(extract_heuristic_relations("Alice ma not y joined Acme", Names{"Alice", "Acme"}),
              ElementsAreArray({rel("Alice", "works_at", "Acme", "asserted", -1)}));
  EXPECT_THAT(extract_heuristic_relations("Alice not said-joined Acme", Names{"Alice", "Acme"}),
              ElementsAreArray({rel("Alice", "works_at", "Acme", "reported", -1)}));
}

}  // namespace
}  // namespace vexlordb::graph
