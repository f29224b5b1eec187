#include "recall/with_links.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "knowledge/graph_index.h"
#include "memories/memory.h"
#include "memories/write_test_support.h"
#include "recall/link_reads.h"
#include "recall/recall.h"
#include "recall/scoring.h"

namespace vexlordb::recall {
namespace {

// "<prefix><i>", built without operator+ (whose inlined copy GCC 12 misreads
// under -Wrestrict).
std::string numbered(std::string_view prefix, size_t i) {
  std::string out(prefix);
  out.append(std::to_string(i));
  return out;
}

using ::testing::ElementsAre;

RecallResult rated(std::string rid, double score) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  return r;
}

std::vector<std::string> rids(const std::vector<RecallResult>& list) {
  std::vector<std::string> out;
  for (const RecallResult& r : list) out.push_back(r.rid);
  return out;
}

TEST(LinkWeightTest, ByStoredType) {
  const std::pair<std::string, double> cases[] = {
      {"advances", 1.0},   {"supersedes", 1.0}, {"supports", 1.0},
      {"contradicts", 0.3}, {"questions", 0.3},  {"derived_from", 0.6},
      {"cites", 0.5},      {"Supports", 0.5},   {"custom:supports", 0.5},
  };
  for (const auto& [type, weight] : cases) EXPECT_EQ(link_weight(type), weight) << type;
}

TEST(MakeLinkedHitTest, ScoreIsTheOnlySignal) {
  memories::Memory m;
  m.rid = "t";
  m.memory_type = "semantic";
  m.text = "linked text";
  m.metadata = {{"k", 1}};
  m.created_at = 12.0;
  m.importance = 0.7;
  m.valence = -0.4;
  m.namespace_ = "ns";
  m.certainty = 0.9;
  m.domain = "work";
  m.source = "tool";
  m.emotional_state = "calm";
  const RecallResult r = make_linked_hit(m, "supports", "h1", 0.2);
  EXPECT_EQ(r.rid, "t");
  EXPECT_EQ(r.type, "semantic");
  EXPECT_EQ(r.text, "linked text");
  EXPECT_EQ(r.metadata, m.metadata);
  EXPECT_EQ(r.importance, 0.7);
  EXPECT_EQ(r.valence, -0.4);
  EXPECT_EQ(r.namespace_, "ns");
  EXPECT_EQ(r.emotional_state, "calm");
  EXPECT_EQ(r.score, 0.2);
  EXPECT_EQ(r.scores.similarity, 0.0);
  EXPECT_EQ(r.scores.decay, 0.0);
  EXPECT_EQ(r.scores.recency, 0.0);
  EXPECT_EQ(r.scores.importance, 0.7);
  EXPECT_EQ(r.scores.graph_proximity, 0.2);
  EXPECT_EQ(r.scores.valence_multiplier, 1.0);
  EXPECT_EQ(r.scores.contributions.importance, 0.0);
  EXPECT_EQ(r.scores.contributions.graph_proximity, 0.2);
  EXPECT_THAT(r.why_retrieved, ElementsAre("linked via supports from h1"));
  EXPECT_FALSE(r.superseded);
  EXPECT_FALSE(r.superseded_by);
  EXPECT_FALSE(r.aged_last_verified);
}

TEST(RankWithLinkedTest, BestScoresOfHitsAndLinkedHitsStableAndCut) {
  std::vector<RecallResult> hits = {rated("h1", 0.9), rated("h2", 0.2), rated("h3", 0.5),
                                    rated("h4", 0.1), rated("h5", 0.3)};
  std::vector<RecallResult> linked = {rated("l1", 0.5), rated("l2", 0.6)};
  EXPECT_THAT(rids(rank_with_linked(hits, linked, 3)), ElementsAre("h1", "l2", "h3"));
  // Equal scores keep hits before linked hits.
  EXPECT_THAT(rids(rank_with_linked(hits, linked, 4)), ElementsAre("h1", "l2", "h3", "l1"));
  EXPECT_EQ(rank_with_linked(hits, linked, 100).size(), 7u);
  EXPECT_TRUE(rank_with_linked(hits, linked, 0).empty());
}

// An in-memory engine of dimension 8. Hits live in namespace "q" (the one
// the tests recall from); link targets live there too, but out of the
// recall's reach (not in the vector index, below the importance channel's
// threshold), so only a link can bring them in.
class WithLinksTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void store(const std::string& rid, int seed, const std::string& status = "active",
             const std::string& tier = "hot") {
    static const std::string kNamespace = "q";
    testing::StoredMemory m;
    m.rid = rid;
    m.text = "text of " + rid;
    m.namespace_ = kNamespace;
    m.status = status;
    m.tier = tier;
    m.embedding = testing::seeded_vector(8, seed);
    testing::store_memory(*db_, m);
  }
  void store_target(const std::string& rid, int seed, const std::string& status = "active") {
    store(rid, seed, status, "cold");
  }
  // A live link row, as the write path leaves one.
  void link(const std::string& from, const std::string& to, const std::string& type,
            double created_at = 0) {
    const int n = ++links_;
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
          "origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, x'00', 'test')",
          numbered("link-", n), from, to, type,
          created_at != 0 ? created_at : static_cast<double>(n));
    });
  }
  RecallQuery query(size_t top_k, bool skip_reinforce = true) {
    RecallQuery q(testing::seeded_vector(8, 0), top_k);
    q.namespace_ = "q";
    q.skip_reinforce = skip_reinforce;
    return q;
  }
  const RecallResult* find(const std::vector<RecallResult>& list, const std::string& rid) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const RecallResult& r) { return r.rid == rid; });
    return it == list.end() ? nullptr : &*it;
  }
  std::multiset<std::string> impression_rids() {
    std::multiset<std::string> out;
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT rid FROM recall_impressions");
    while (st.step()) out.insert(st.column_text(0));
    return out;
  }

  std::shared_ptr<VexlorDB> db_;
  int links_ = 0;
};

TEST_F(WithLinksTest, LinkedScoreIsWeightTimesHitScoreTimesQuarter) {
  store("h", 0);
  struct Case {
    std::string target;
    std::string type;
    double weight;
  };
  const Case cases[] = {{"t-supports", "supports", 1.0},
                        {"t-contradicts", "contradicts", 0.3},
                        {"t-derived", "derived_from", 0.6},
                        {"t-custom", "cites", 0.5}};
  for (const Case& c : cases) {
    store_target(c.target, 5);
    link("h", c.target, c.type);
  }
  const std::vector<RecallResult> out = recall_with_links(*db_, query(10), 1);
  const RecallResult* h = find(out, "h");
  ASSERT_NE(h, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const RecallResult* t = find(out, c.target);
    ASSERT_NE(t, nullptr);
    EXPECT_DOUBLE_EQ(t->score, c.weight * h->score * 0.25);
    EXPECT_THAT(t->why_retrieved, ElementsAre("linked via " + c.type + " from h"));
    EXPECT_EQ(t->text, "text of " + c.target);
  }
}

TEST_F(WithLinksTest, SkipsInactiveTargetsAndListsEachTargetOnce) {
  store("h1", 0);
  store("h2", 1);
  store_target("shared", 5);
  store_target("gone", 6, "consolidated");
  link("h1", "shared", "supports");
  link("h2", "shared", "questions");
  link("h1", "gone", "supports");
  link("h1", "h2", "supports");  // already a hit
  link("h1", "missing", "supports");
  const std::vector<RecallResult> out = recall_with_links(*db_, query(10), 1);
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](const RecallResult& r) { return r.rid == "shared"; }),
            1);
  EXPECT_EQ(find(out, "gone"), nullptr);
  EXPECT_EQ(find(out, "missing"), nullptr);
  EXPECT_THAT(find(out, "shared")->why_retrieved, ElementsAre("linked via supports from h1"));
  EXPECT_THAT(find(out, "h2")->why_retrieved,
              ::testing::Not(::testing::Contains(::testing::HasSubstr("linked via"))));
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(WithLinksTest, AtMostFiftyLinkedHits) {
  store("h", 0);
  for (int i = 0; i < 60; ++i) {
    const std::string t = numbered("t", i);
    store_target(t, 5);
    link("h", t, "supports");
  }
  const std::vector<RecallResult> out = recall_with_links(*db_, query(100), 1);
  EXPECT_EQ(out.size(), 51u);
  // Oldest links first: the last ten are left out.
  EXPECT_NE(find(out, "t49"), nullptr);
  EXPECT_EQ(find(out, "t50"), nullptr);
}

TEST_F(WithLinksTest, DemotesOnlyTheSupersededHit) {
  db_->set_status_read_policy(false);  // keep superseded results
  store("old", 0);
  store("new", 1);
  link("new", "old", "supersedes");
  const std::vector<RecallResult> plain = recall(*db_, query(10));
  const std::vector<RecallResult> out = recall_with_links(*db_, query(10), 1);
  const RecallResult* old_plain = find(plain, "old");
  const RecallResult* old_linked = find(out, "old");
  ASSERT_NE(old_plain, nullptr);
  ASSERT_NE(old_linked, nullptr);
  // The two recalls read the clock apart, so recency moves in the last digits.
  EXPECT_NEAR(old_linked->score, old_plain->score * 0.5, 1e-6);
  EXPECT_EQ(old_linked->why_retrieved.back(), "demoted: superseded by a newer record");
  // Its contributions are halved with it, and still add up to its score;
  // its impression counts what the demotion took off as the part of the
  // score no weight sets.
  const ScoreContributions& c = old_linked->scores.contributions;
  EXPECT_NEAR(c.similarity + c.decay + c.recency + c.importance + c.graph_proximity + c.keyword +
                  c.valence,
              old_linked->score, 1e-12);
  EXPECT_NEAR(c.similarity, old_plain->scores.contributions.similarity * 0.5, 1e-9);
  EXPECT_NEAR(old_linked->scores.fixed_part, old_plain->scores.fixed_part - old_linked->score,
              1e-6);
  EXPECT_NEAR(find(out, "new")->score, find(plain, "new")->score, 1e-6);
  EXPECT_THAT(find(out, "new")->why_retrieved,
              ::testing::Not(::testing::Contains("demoted: superseded by a newer record")));
}

// A "supersedes" link leads from a hit to the memory it replaced: that
// memory follows the status read policy as a superseded hit does. Under
// the default policy it is left out, at no cost to the budget; where the
// policy keeps superseded results it is stamped superseded and demoted.
TEST_F(WithLinksTest, ASupersededTargetFollowsTheStatusReadPolicy) {
  store("new", 0);
  store_target("old", 5);
  link("new", "old", "supersedes");
  for (int i = 0; i < 50; ++i) {
    const std::string t = numbered("t", i);
    store_target(t, 6);
    link("new", t, "supports");
  }
  ASSERT_TRUE(db_->status_read_policy());
  const std::vector<RecallResult> hidden = recall_with_links(*db_, query(100), 1);
  EXPECT_EQ(find(hidden, "old"), nullptr);
  EXPECT_NE(find(hidden, "t49"), nullptr);  // the fifty supports links all fit the budget

  db_->set_status_read_policy(false);
  const uint64_t served_before = db_->superseded_served_counter().load();
  const std::vector<RecallResult> kept = recall_with_links(*db_, query(100), 1);
  const RecallResult* old = find(kept, "old");
  const RecallResult* hit = find(kept, "new");
  const RecallResult* sibling = find(kept, "t0");
  ASSERT_NE(old, nullptr);
  ASSERT_NE(hit, nullptr);
  ASSERT_NE(sibling, nullptr);
  EXPECT_STREQ(old->current_status(), "superseded");
  EXPECT_EQ(old->superseded_by, "new");
  EXPECT_DOUBLE_EQ(old->score, hit->score * 0.25 * 0.5);
  EXPECT_DOUBLE_EQ(old->scores.contributions.graph_proximity, old->score);
  EXPECT_THAT(old->why_retrieved,
              ElementsAre("linked via supersedes from new",
                          "\u26a0 superseded by a newer record \u2014 likely outdated",
                          "demoted: superseded by a newer record"));
  EXPECT_EQ(db_->superseded_served_counter().load(), served_before + 1);
  EXPECT_STREQ(sibling->current_status(), "active");
  EXPECT_DOUBLE_EQ(sibling->score, hit->score * 0.25);
  EXPECT_EQ(find(kept, "t49"), nullptr);  // "old" took a place in the budget
}

// A link brings in only what the recall's filters admit: a target that any
// one filter excludes stays out, whatever links to it.
TEST_F(WithLinksTest, LinkedTargetsPassEveryFilter) {
  const double now = now_secs();
  store("h", 0);
  const std::pair<const char*, const char*> excluded[] = {
      {"t-type", "type = 'semantic'"},        {"t-namespace", "namespace = 'other'"},
      {"t-domain", "domain = 'medical'"},     {"t-source", "source = 'document'"},
      {"t-old", "created_at = 1"},            {"t-unsure", "certainty = 0.2"},
  };
  store_target("t-kept", 5);
  link("h", "t-kept", "supports");
  for (const auto& [rid, change] : excluded) {
    store_target(rid, 5);
    db_->write([&](Connection& c) {
      c.execute(str_cat("UPDATE memories SET ", change, " WHERE rid = ?1"), std::string(rid));
    });
    link("h", rid, "supports");
  }
  RecallQuery q = query(20);
  q.memory_type = "episodic";
  q.domain = "general";
  q.source = "user";
  q.time_window = std::pair{now - 3600, now + 3600};
  q.certainty_min = 0.5;
  EXPECT_THAT(rids(recall_with_links(*db_, q, 1)), ElementsAre("h", "t-kept"));
  // Unfiltered but for the namespace, every target in it is linked in.
  EXPECT_EQ(recall_with_links(*db_, query(20), 1).size(), 7u);
}

TEST_F(WithLinksTest, ZeroIsAPlainRecallAndAnyOtherValueOneHop) {
  for (int i = 0; i < 4; ++i) store(numbered("h", i), i);
  store_target("t", 5);
  store_target("t2", 6);
  link("h0", "t", "supports");
  link("t", "t2", "supports");  // a second hop is never followed
  const std::vector<RecallResult> plain = recall(*db_, query(3));
  EXPECT_EQ(rids(recall_with_links(*db_, query(3), 0)), rids(plain));
  const std::vector<RecallResult> one = recall_with_links(*db_, query(10), 1);
  const std::vector<RecallResult> five = recall_with_links(*db_, query(10), 5);
  EXPECT_EQ(rids(one), rids(five));
  EXPECT_NE(find(one, "t"), nullptr);
  EXPECT_EQ(find(one, "t2"), nullptr);
}

TEST_F(WithLinksTest, RecordsImpressionsForTheFinalListOnly) {
  for (int i = 0; i < 5; ++i) store(numbered("h", i), i);
  store_target("t", 5);
  link("h0", "t", "supports");
  const std::vector<RecallResult> out = recall_with_links(*db_, query(2, false), 1);
  ASSERT_EQ(out.size(), 2u);
  const std::vector<std::string> served = rids(out);
  EXPECT_EQ(impression_rids(), std::multiset<std::string>(served.begin(), served.end()));

  // skip_reinforce records nothing.
  const size_t before = impression_rids().size();
  recall_with_links(*db_, query(2, true), 1);
  EXPECT_EQ(impression_rids().size(), before);
}

// The learner rescores impressions from their features, so a linked hit is
// logged with the features it has (as a search that found it would score
// it), while the caller still sees the link's score as its only signal.
TEST_F(WithLinksTest, ImpressionsOfLinkedHitsCarryTheirRealFeatures) {
  store("h", 0);
  store_target("t", 5);
  link("h", "t", "supports");
  // A search that finds t: the graph channel, through an entity t names.
  db_->with_graph_write([](GraphIndex& g) {
    g.ensure_entity("zed", "person", 1);
    g.link_memory("t", "zed");
  });
  RecallQuery direct = query(10);
  direct.query_text = "zed";
  direct.expand_entities = true;
  const std::vector<RecallResult> found = recall(*db_, direct);
  const RecallResult* t_found = find(found, "t");
  ASSERT_NE(t_found, nullptr);
  ASSERT_GT(t_found->scores.decay, 0.0);

  const std::vector<RecallResult> out = recall_with_links(*db_, query(10, false), 1);
  const RecallResult* t = find(out, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->scores.similarity, 0.0);
  EXPECT_EQ(t->scores.decay, 0.0);
  EXPECT_EQ(t->scores.recency, 0.0);

  struct Features {
    double similarity, decay, recency, importance, score;
    std::optional<double> similarity_evidence;
  };
  auto logged = [&](const std::string& rid) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT f_similarity, f_decay, f_recency, f_importance, score, f_relative_similarity "
        "FROM recall_impressions WHERE rid = ?1");
    st.bind(1, rid);
    EXPECT_TRUE(st.step());
    return Features{st.column_double(0), st.column_double(1), st.column_double(2),
                    st.column_double(3), st.column_double(4),
                    st.column_type(5) == SQLITE_NULL
                        ? std::nullopt
                        : std::optional<double>(st.column_double(5))};
  };
  const Features lt = logged("t");
  // The two recalls read the clock apart: decay and recency move in the
  // last digits.
  EXPECT_NEAR(lt.similarity, t_found->scores.similarity, 1e-9);
  EXPECT_NEAR(lt.decay, t_found->scores.decay, 1e-6);
  EXPECT_NEAR(lt.recency, t_found->scores.recency, 1e-6);
  EXPECT_EQ(lt.importance, t_found->scores.importance);
  EXPECT_EQ(lt.score, t->score);
  // The hit the search found keeps the features it was ranked on.
  const RecallResult* h = find(out, "h");
  ASSERT_NE(h, nullptr);
  const Features lh = logged("h");
  EXPECT_EQ(lh.similarity, h->scores.similarity);
  EXPECT_EQ(lh.decay, h->scores.decay);
  EXPECT_EQ(lh.recency, h->scores.recency);
  EXPECT_EQ(lh.similarity_evidence, h->scores.similarity_evidence);
  // The linked hit's similarity is read on the query's similarity scale, as
  // the search read h's: the scale of the wider recall that served h.
  RecallQuery wider = query(10 + 50, true);
  scoring::EvidenceScale scale;
  recall(*db_, wider, &scale);
  ASSERT_TRUE(scale.measured);
  ASSERT_TRUE(lt.similarity_evidence.has_value());
  EXPECT_NEAR(*lt.similarity_evidence, scoring::evidence(scale, lt.similarity), 1e-12);
  EXPECT_NEAR(*lh.similarity_evidence, scoring::evidence(scale, lh.similarity), 1e-12);
}

}  // namespace
}  // namespace vexlordb::recall
