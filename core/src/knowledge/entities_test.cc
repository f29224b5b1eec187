#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/graph.h"

namespace vexlordb::graph {
namespace {

using ::testing::ElementsAreArray;

struct ExtractCase {
  std::string text;
  std::vector<std::string> names;
};

TEST(ExtractHeuristicEntitiesTest, CapitalisedRuns) {
  const std::vector<ExtractCase> cases = {
      {"We met Alice at Globex.", {"Alice", "Globex"}},
      // Separators never end a run; only a non-qualifying word does.
      {"Alice, Bob and Carol went to New York.", {"Alice Bob", "Carol", "New York"}},
      {"The CEO of Acme Corp is John Smith.", {"CEO", "Acme Corp", "John Smith"}},
      // A trailing one-character stop word stays.
      {"Plan A failed. World War I ended.", {"Plan A", "World War I"}},
      {"Orbit XP and Orbit", {"Orbit XP", "Orbit"}},
      {"Mr. O'Neil went home", {"Mr O'Neil"}},
      // Stop words inside a run stay.
      {"Meeting With Bob", {"Meeting With Bob"}},
      {"Is This The Way", {"Way"}},
      {"A B", {}},
      {"X", {}},
      {"", {}},
      // Deduplication is exact and keeps the first occurrence.
      {"Alice met Alice again, then Bob met ALICE", {"Alice", "Bob", "ALICE"}},
      // Trailing stop words of two or more characters are stripped; a
      // run of stop words only vanishes.
      {"Visit Paris And Then", {"Visit Paris"}},
      {"The And Of", {}},
      // Words that mix letters and digits qualify, and acronyms do.
      {"R2D2 and 5 droids from 3M", {"R2D2", "3M"}},
      {"NASA and ESA", {"NASA", "ESA"}},
      // A lower-case single letter closes the run.
      {"Bob a Carol", {"Bob", "Carol"}},
      // Non-ASCII uppercase starts qualify; CJK words count as lower-case
      // letters and do not.
      {"Émile Zola and Ωmega met 東京", {"Émile Zola", "Ωmega"}},
      // Two alphanumeric characters are needed after trimming.
      {"I saw Q today", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(extract_heuristic_entities(c.text), ElementsAreArray(c.names)) << c.text;
  }
}

// A number joins the capitalised words before it and is a name alone, but
// never starts a name that goes on with words; one written with a mark
// inside (a time, an amount, a date) is one word. One a hyphen binds to the
// name before it is part of that name, and ends it (a ticket, "COVID-19").
// A possessive 's, with either apostrophe, ends the name it follows and is
// not part of it; the contraction of a function word is set aside as
// before.
TEST(ExtractHeuristicEntitiesTest, NumbersAndPossessives) {
  const std::vector<ExtractCase> cases = {
      {"Orbit 2000 and Orbit XP", {"Orbit 2000", "Orbit XP"}},
      {"In 2024 we met", {"2024"}},
      {"Apollo 11 launched in July 1969. Apollo 13 followed",
       {"Apollo 11", "July 1969", "Apollo 13"}},
      {"Windows 10 was released in 2015.", {"Windows 10", "2015"}},
      {"On day 12 Anna tried sushi in Rome.", {"Anna", "Rome"}},
      {"On day 12 Anna met Dana's sister", {"Anna", "Dana"}},
      {"On day 12 Anna met Dana\u2019s sister", {"Anna", "Dana"}},
      {"In 2024 The Beatles played; she lives at 221 Baker Street", {"Beatles", "Baker Street"}},
      // A single digit is no word of a name (as a single lower-case letter).
      {"We booked 2 Berlin hotels. I called Anna 3 times in 2024", {"Berlin", "Anna", "2024"}},
      {"In 2024 we met in Room 101 and saw Apollo 11", {"2024", "Room 101", "Apollo 11"}},
      {"The Cafe closes at 17:15 on Fridays; Ana paid $3,000.50 on 12/03/2024 or 2024-05-01",
       {"Cafe", "17:15", "Fridays", "Ana", "3,000.50", "12/03/2024", "2024-05-01"}},
      {"Version 2.0 shipped at 5:30. Then 17: 15 came", {"Version 2.0", "5:30", "17", "15"}},
      {"We closed INC-12345 Friday, after COVID-19 shots and 3-D glasses",
       {"INC 12345", "Friday", "COVID 19"}},
      {"We met at Dana's Cafe with DANA\u2019S boss", {"Dana", "Cafe", "DANA"}},
      {"Dana's car, then Dana", {"Dana"}},
      {"It's Bob's. That's it", {"Bob"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(extract_heuristic_entities(c.text), ElementsAreArray(c.names)) << c.text;
  }
}

// A run longer than any name (a text written in capitals) names nothing;
// the names around it stay.
TEST(ExtractHeuristicEntitiesTest, OverlongRunsAreNoNames) {
  std::string shouted;
  while (shouted.size() <= kMaxEntityNameBytes) shouted += "LOUD WORDS ";
  EXPECT_THAT(extract_heuristic_entities("met Alice then " + shouted + "then Bob"),
              ElementsAreArray({"Alice", "Bob"}));
  const std::string longest = "Q" + std::string(kMaxEntityNameBytes - 1, 'x');
  EXPECT_THAT(extract_heuristic_entities("met " + longest + " and " + longest + "x"),
              ElementsAreArray({longest}));
}

// Words capitalised only because they open a sentence, and the speaker
// prefixes of chat transcripts, name nothing.
TEST(ExtractHeuristicEntitiesTest, SentenceOpenersAndSpeakerPrefixes) {
  const std::vector<ExtractCase> cases = {
      {"Last week I adopted two cats. Actually I have three.", {}},
      {"Get well soon, Alice!", {"Alice"}},
      {"Pets are great. Painting relaxes me.", {}},
      {"Jolene: Hey Debs! Congrats on the new job!", {"Debs"}},
      {"Caroline: I went to the LGBTQ support group.", {"LGBTQ"}},
      {"Melanie: Wow, Caroline, that's amazing!", {"Caroline"}},
      {"It's done. I'm sure That's right, Can't wait. Now, I'm in", {}},
      {"Signs say \"Always smile\" - Even so, Bob agrees", {"Bob"}},
      // The pronoun I after a one-word name is not part of it (the speaker
      // prefix "John: I ..." would link every such turn to "John I").
      {"Thanks John I will call. Read about World War I today", {"John", "World War I"}},
      // Names that open a sentence stay, and so do names that are also
      // words and technology names.
      {"Alice went home. Mark called. Python is fun.", {"Alice", "Mark", "Python"}},
      {"New York is big. Last Friday we met Dr. Smith.", {"New York", "Last Friday", "Dr Smith"}},
      // Only a colon after a few words at a line start marks a speaker.
      {"Project Apollo Launch Team Notes: moved", {"Project Apollo Launch Team Notes"}},
      {"We met Bob: he\nAlice: hi", {"Bob"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(extract_heuristic_entities(c.text), ElementsAreArray(c.names)) << c.text;
  }
}

struct TypeCase {
  std::string name;
  std::string type;
};

TEST(ClassifyEntityTypeTest, TypesFromTheNameAlone) {
  const std::vector<TypeCase> cases = {
      {"Redis", "tech"},
      {"redis", "tech"},
      {"  Kubernetes ", "tech"},
      {"NASA", "tech"},
      {"R2D2", "tech"},
      {"42", "tech"},
      {"A", "unknown"},
      {"Ab", "unknown"},
      {"", "unknown"},
      {" \t ", "unknown"},
      {"John Smith", "person"},
      {"  John  Smith ", "person"},
      {"Jean-Marc Dubois", "person"},
      {"Émile Durand", "person"},
      {"ACME Labs", "person"},
      {"john Smith", "unknown"},
      {"John smith", "unknown"},
      {"Mary Ann Smith", "unknown"},
      {"Project Alpha", "unknown"},
      {"The Rovers", "unknown"},
      // The generic-first-word check comes before the tech-keyword check.
      {"API Gateway", "unknown"},
      {"John\tSmith", "unknown"},
      {"Alice Redis", "tech"},
      {"Kafka Streams", "tech"},
      // Without a lower-case letter the acronym rule wins first.
      {"AWS S3", "tech"},
      {"Globex", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_entity_type(c.name), c.type) << "name: '" << c.name << "'";
  }
}

struct RelationshipCase {
  std::string source;
  std::string target;
  std::string rel_type;
  std::string source_type;
  std::string target_type;
};

TEST(ClassifyWithRelationshipTest, RelationTypesImplyEndTypes) {
  const std::vector<RelationshipCase> cases = {
      {"Alice", "Globex", "Works_At", "person", "organization"},
      {"alice", "bob", "married_to", "person", "person"},
      {"Alice", "Orbit", "leads", "person", "project"},
      {"Alice", "Paris", "born_in", "person", "place"},
      {"Alice", "Physics", "expert_in", "person", "concept"},
      {"Orbit", "Nova", "forks", "project", "project"},
      // A source the relation leaves open falls back to its own type, with
      // "unknown" replaced by "project" in the tech and infrastructure rows.
      {"Orbit", "Redis", "uses", "project", "tech"},
      {"Redis", "Rust", "uses", "tech", "tech"},
      {"John Smith", "AWS", "deployed_on", "person", "infrastructure"},
      {"Orbit", "AWS", "hosted_on", "project", "infrastructure"},
      {"Orbit", "PyCon", "spoke_at", "unknown", "event"},
      {"John Smith", "PyCon", "spoke_at", "person", "event"},
      // Unlisted types fall back to both entity types.
      {"John Smith", "Redis", "co_occurs_with", "person", "tech"},
      {"John Smith", "Globex", "ceo_of", "person", "unknown"},
      {"Orbit", "Redis", "uses ", "unknown", "tech"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_with_relationship(c.source, c.target, c.rel_type),
              std::make_pair(c.source_type, c.target_type))
        << c.source << " " << c.rel_type << " " << c.target;
  }
}

}  // namespace
}  // namespace vexlordb::graph
