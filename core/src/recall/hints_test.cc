/*
 * Tests the query readings, the hint rules and the label request bookkeeping. Hits are built by
 * hand rather than recalled, so a test controls separately what was returned and what the engine
 * holds. Each fixture test opens its own in-memory engine, fills the cache, graph or tables it
 * needs, and compares the kinds of hint or the rids that come back. The label tests build on the
 * same fixture and call the proposal repeatedly, since its result depends on rows left by earlier
 * calls.
 */
#include "recall/hints.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recall/impressions.h"

namespace vexlordb::recall {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr double kDay = 86400.0;

// The defaults trigger no hint by themselves: equal creation times give no span. The similarity
// matters only to the label request order, because the keyword hint follows the separate top
// value.
RecallResult hinted(std::string rid, double similarity = 0.5, std::string domain = "general",
                 std::string type = "episodic", double created_at = 1'700'000'000.0) {
  RecallResult r;
  r.rid = std::move(rid);
  r.scores.similarity = similarity;
  r.domain = std::move(domain);
  r.type = std::move(type);
  r.created_at = created_at;
  return r;
}

// Keeps order and duplicates, so ElementsAre on the result checks both the sequence and that no
// kind appears twice.
std::vector<std::string> kinds(const std::vector<RefinementHint>& hints) {
  std::vector<std::string> out;
  for (const RefinementHint& h : hints) out.push_back(h.hint_type);
  return out;
}

TEST(StructuralReadingTest, Table) {
  struct Case {
    std::string query;
    StructuralReading reading;
  };
  // Several rows hold competing cues: "list all latest notes" matches enumeration and recency, and
  // recency wins. "recount my notes" contains "count " but does not start with it.
  const Case cases[] = {
      {"how many meetings did i have", StructuralReading::kCount},
      {"count my notes", StructuralReading::kCount},
      {"recount my notes", StructuralReading::kNone},
      {"what is the latest number of users", StructuralReading::kCount},
      {"list all latest notes", StructuralReading::kRecency},
      {"list all my notes", StructuralReading::kEnumeration},
      {"the newest entry", StructuralReading::kRecency},
      {"show me everything", StructuralReading::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(structural_reading(c.query), c.reading) << c.query;
}

TEST(WordCountTest, SplitsAtRunsOfUnicodeWhiteSpace) {
  EXPECT_EQ(word_count("alpha beta gamma"), 3u);
  EXPECT_EQ(word_count("  alpha\t\tbeta \n gamma delta "), 4u);
  EXPECT_EQ(word_count("   "), 0u);
  EXPECT_EQ(word_count(""), 0u);
  // Both separators take several bytes in UTF-8, so they are recognised only if the text is
  // decoded before the white space test.
  EXPECT_EQ(word_count("alpha\u3000beta\u00a0gamma"), 3u);  // ideographic and no-break space
}

// Lowering only ASCII letters would leave the accented capitals unchanged.
TEST(UnicodeLowerTest, LowersBeyondAscii) {
  EXPECT_EQ(unicode_lower("HOW Many ÉTÉS"), "how many étés");
}

// An in-memory engine whose scoring cache and graph a test fills directly.
class HintsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // Puts a row straight into the scoring cache. The hint rules read only its domain and memory
  // type.
  void cache(const std::string& rid, const std::string& domain,
             const std::string& type = "episodic") {
    ScoringRow row;
    row.consolidation_status = "active";
    row.domain = domain;
    row.memory_type = type;
    row.namespace_ = "default";
    db_->cache_insert(rid, row);
  }
  // With an empty rid list the entity has no memories, so no hit can serve it and it is reported
  // whenever the query matches it.
  void entity(const std::string& name, const std::vector<std::string>& rids) {
    db_->with_graph_write([&](GraphIndex& g) {
      g.add_entity(name, "person");
      for (const std::string& rid : rids) g.link_memory(rid, name);
    });
  }
  // The default top of 0.5 lies above the 0.25 limit and keeps the keyword hint out of tests about
  // other kinds.
  std::vector<RefinementHint> hints(const std::optional<std::string>& text,
                                    const std::vector<RecallResult>& hits, double top = 0.5) {
    return generate_hints(*db_, text, hits, top);
  }

  std::shared_ptr<VexlorDB> db_;
};

// One query meets every condition at once. "how many alice" is a count cue, has three words, names
// an entity and starts with "how ", which also makes it a candidate for the memory_type hint.
TEST_F(HintsTest, EveryKindOnceInOrder) {
  cache("w1", "work");
  // "health" is the only domain that may be suggested: "work" is the domain of the hits, and
  // "general", brought in by the procedural rows, is left out.
  cache("h1", "health");
  cache("p1", "general", "procedural");
  cache("p2", "general", "procedural");
  // Linked to a rid that is not among the hits, so Alice counts as unserved.
  entity("Alice", {"elsewhere"});
  // The first hit is created at 0 and the others at 1,700,000,000 s, about 19,676 days later, far
  // beyond the 30 day limit.
  const std::vector<RecallResult> hits = {
      hinted("a", 0.1, "work", "episodic", 0),
      hinted("b", 0.1, "work"),
      hinted("c", 0.1, "work"),
  };
  const std::vector<RefinementHint> h = hints("how many alice", hits, 0.1);
  EXPECT_THAT(kinds(h), ElementsAre("structural", "specificity", "entity", "time_range",
                                    "keyword", "domain", "memory_type"));
  EXPECT_EQ(h[2].suggestion,
            "Related entities found but not in results: Alice. Try mentioning them.");
  EXPECT_THAT(h[2].related_entities, ElementsAre("Alice"));
  EXPECT_EQ(h[5].suggestion,
            "Results only from 'work' domain. Other domains available: health. Consider "
            "cross-domain search if relevant.");
  EXPECT_EQ(h[6].suggestion,
            "2 procedural memories exist but weren't retrieved. Try filtering by "
            "memory_type='procedural'.");
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i].hint_type != "entity") {
      EXPECT_THAT(h[i].related_entities, IsEmpty());
    }
  }
}

// Index 0 is enough because the structural hint is added before any other. The capitals in "How
// many" and "LATEST" show that the query is lower-cased before the cues are looked up.
TEST_F(HintsTest, StructuralTexts) {
  EXPECT_EQ(hints("How many meetings did I have this year", {})[0].suggestion,
            "This looks like a count. recall returns a ranked sample, not a total — enumerate "
            "with list_records(...) and count.");
  EXPECT_EQ(hints("please list all of my project notes", {})[0].suggestion,
            "This looks like an enumeration. recall returns a ranked top-k, not the full set — "
            "use list_records(kind/namespace/..., order, since_rid) to page all matching records "
            "exactly.");
  EXPECT_EQ(hints("what was the LATEST entry about travel", {})[0].suggestion,
            "This looks like a recency question. recall ranks by similarity, not time — for the "
            "exact latest entry use chain_head(namespace) or list_records(order=\"desc\", "
            "limit=1).");
}

TEST_F(HintsTest, NoQueryTextGivesOnlyHitBasedHints) {
  // A procedural row exists, yet without query text nothing asks how, so no memory_type hint
  // follows.
  cache("p1", "general", "procedural");
  EXPECT_THAT(kinds(hints(std::nullopt, {}, 0.1)), ElementsAre("keyword"));
  // Exactly 0.25 is not below the limit.
  EXPECT_THAT(kinds(hints(std::nullopt, {}, 0.25)), IsEmpty());
}

TEST_F(HintsTest, SpecificityCountsWords) {
  EXPECT_THAT(kinds(hints("three word query", {})), ElementsAre("specificity"));
  EXPECT_THAT(kinds(hints("a four word query", {})), IsEmpty());
  // Text that is present but blank has 0 words, which is different from having no text at all.
  EXPECT_THAT(kinds(hints("   ", {})), ElementsAre("specificity"));
}

TEST_F(HintsTest, EntityHintOnlyForUnservedEntities) {
  // Alice is served as long as "a" is among the hits; the second call passes no hits, so the same
  // query then reports her.
  entity("Alice", {"a"});
  EXPECT_THAT(kinds(hints("what did alice say yesterday", {hinted("a"), hinted("b")})), IsEmpty());
  EXPECT_THAT(kinds(hints("what did alice say yesterday", {})), ElementsAre("entity"));

  // One more than the cap of five, so Fay, the last in match order, is dropped. The six-word query
  // keeps the specificity hint away.
  const std::vector<std::string> six = {"Ann", "Bob", "Cy", "Dee", "Eve", "Fay"};
  for (const std::string& n : six) entity(n, {});
  const std::vector<RefinementHint> h = hints("ann bob cy dee eve fay", {hinted("a")});
  ASSERT_THAT(kinds(h), ElementsAre("entity"));
  EXPECT_THAT(h[0].related_entities, ElementsAre("Ann", "Bob", "Cy", "Dee", "Eve"));
}

// The two cases lie on either side of the limit: 31 days gives the hint, exactly 30 does not.
TEST_F(HintsTest, TimeRangeNeedsMoreThanThirtyDays) {
  const double t = 1'700'000'000.0;
  EXPECT_THAT(kinds(hints(std::nullopt,
                          {hinted("a", 0.5, "general", "episodic", t),
                           hinted("b", 0.5, "general", "episodic", t + 31 * kDay)})),
              ElementsAre("time_range"));
  EXPECT_THAT(kinds(hints(std::nullopt,
                          {hinted("a", 0.5, "general", "episodic", t),
                           hinted("b", 0.5, "general", "episodic", t + 30 * kDay)})),
              IsEmpty());
}

// The same three hits give no hint at first and one after "health" is cached, so the result
// depends on what the cache holds besides them.
TEST_F(HintsTest, DomainHint) {
  cache("w", "work");
  cache("g", "general");
  const std::vector<RecallResult> three = {hinted("a", 0.5, "work"), hinted("b", 0.5, "work"),
                                           hinted("c", 0.5, "work")};
  EXPECT_THAT(kinds(hints(std::nullopt, three)), IsEmpty());  // only work and general exist
  EXPECT_THAT(kinds(hints(std::nullopt, {three[0], three[1]})), IsEmpty());
  cache("h", "health");
  EXPECT_THAT(kinds(hints(std::nullopt, three)), ElementsAre("domain"));
  EXPECT_THAT(kinds(hints(std::nullopt, {three[0], three[1]})), IsEmpty());  // n < 3
  EXPECT_THAT(kinds(hints(std::nullopt, {three[0], three[1], hinted("c", 0.5, "health")})),
              IsEmpty());  // two domains among the hits
}

TEST_F(HintsTest, MemoryTypeHint) {
  // Five words, so no specificity hint mixes in.
  const std::string q = "how to bake bread well";
  EXPECT_THAT(kinds(hints(q, {hinted("a")})), IsEmpty());  // no procedural memory stored
  cache("p", "general", "procedural");
  EXPECT_THAT(kinds(hints(q, {hinted("a")})), ElementsAre("memory_type"));
  EXPECT_THAT(kinds(hints(q, {hinted("a"), hinted("p", 0.5, "general", "procedural")})), IsEmpty());
  // "strategy" alone is a cue; the query need not contain "how".
  EXPECT_THAT(kinds(hints("what is our deployment strategy", {hinted("a")})),
              ElementsAre("memory_type"));
}

TEST(LabelRequestOrderTest, ClosestToGateFirstTiesByRid) {
  const std::vector<RecallResult> hits = {hinted("a", 0.30), hinted("b", 0.20), hinted("c", 0.26)};
  // The distances from 0.25 are 0.01 for c and 0.05 for both a and b, so a precedes b by rid.
  EXPECT_THAT(label_request_order(hits, 0.25), ElementsAre("c", "a", "b"));
}

class LabelRequestTest : public HintsTest {
 protected:
  // Counts the requests of all queries, not just those of query_.
  int64_t rows() { return testing::query_int(*db_, "SELECT COUNT(*) FROM label_requests"); }
  const std::vector<float> query_ = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  // The same similarities as in the order test, so with a gate of 0.25 the hits are considered as
  // c, a, b.
  const std::vector<RecallResult> hits_ = {hinted("a", 0.30), hinted("b", 0.20), hinted("c", 0.26)};
};

// Each call skips what earlier calls recorded: the first takes c and a, the second finds only b
// left, the third finds nothing. That leaves three rows.
TEST_F(LabelRequestTest, AsksAtMostTwiceAndNeverTheSameHitTwicePerQuery) {
  EXPECT_THAT(propose_label_requests(*db_, query_, hits_, 0.25), ElementsAre("c", "a"));
  EXPECT_THAT(propose_label_requests(*db_, query_, hits_, 0.25), ElementsAre("b"));
  EXPECT_THAT(propose_label_requests(*db_, query_, hits_, 0.25), IsEmpty());
  EXPECT_EQ(rows(), 3);
  // Another query vector is another question.
  std::vector<float> other = query_;
  // Changing one component changes the query hash, so the rows recorded for the first vector no
  // longer hold c and a back.
  other[0] = 0.9f;
  EXPECT_THAT(propose_label_requests(*db_, other, hits_, 0.25), ElementsAre("c", "a"));
}

TEST_F(LabelRequestTest, LabelledHitIsNotAsked) {
  // The impression must carry the hash of the very vector proposed below, or the label would not
  // be linked to this query.
  const std::string hash = query_hash(query_);
  db_->write([&](Connection& c) {
    c.execute(
        "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, "
        "f_importance, f_valence, score, weight_generation, query_hash, created_at) VALUES "
        "('ep', 'c', 0, 0.26, 0, 0, 0, 0, 0.5, 0, ?1, 1)",
        hash);
    // Shares episode 'ep' and rid 'c' with the impression, as the join requires. The polarity of
    // -1 makes no difference: the check asks only whether a label exists.
    c.execute(
        "INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, "
        "created_at) VALUES ('l1', 'ep', 'c', 'explicit', -1, 1.0, 1)");
  });
  // c is closest to the gate but already labelled, so the two places go to a and b.
  EXPECT_THAT(propose_label_requests(*db_, query_, hits_, 0.25), ElementsAre("a", "b"));
}

TEST_F(LabelRequestTest, FailureGivesNoRequestsAndNoError) {
  // The check for existing labels needs this table, so the proposal fails. label_requests remains,
  // which lets rows() confirm that nothing was recorded.
  db_->write([](Connection& c) { c.exec("DROP TABLE ranking_labels"); });
  EXPECT_THAT(propose_label_requests(*db_, query_, hits_, 0.25), IsEmpty());
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace vexlordb::recall
