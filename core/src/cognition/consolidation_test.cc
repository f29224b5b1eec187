#include "cognition/consolidation.h"

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "cognition/patterns.h"
#include "cognition/personality.h"
#include "claims/post_record.h"
#include "claims/relate.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/oplog_payload.h"
#include "memories/forget.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::cognition {
namespace {

using testing::query_int;

constexpr size_t kDim = 8;

MemoryWithEmbedding mem(std::string rid, double created_at, std::vector<float> v,
                        double importance = 0.5) {
  MemoryWithEmbedding m;
  m.rid = std::move(rid);
  m.text = m.rid;
  m.created_at = created_at;
  m.embedding = std::move(v);
  m.importance = importance;
  return m;
}

// A summary holding `held` memories.
MemoryWithEmbedding summary_of(std::string rid, double created_at, std::vector<float> v,
                               size_t held) {
  MemoryWithEmbedding m = mem(std::move(rid), created_at, std::move(v));
  for (size_t i = 0; i < held; ++i) m.held.push_back({str_cat(m.rid, "-", i), str_cat("t", i)});
  return m;
}

std::vector<std::vector<size_t>> clusters_of(std::span<const MemoryWithEmbedding> ms,
                                             const EntityMap* entities, uint64_t min_size,
                                             uint64_t max_size) {
  return find_clusters(ms, entities, min_size, max_size, 0.9, 7.0);
}

std::vector<std::string> rids_of_cluster(const std::vector<MemoryWithEmbedding>& cluster) {
  std::vector<std::string> rids;
  for (const MemoryWithEmbedding& m : cluster) rids.push_back(m.rid);
  return rids;
}

constexpr double kDay = 86400.0;
const std::vector<float> kX = {1, 0};
const std::vector<float> kY = {0, 1};

TEST(FindClusters, Rules) {
  struct Case {
    const char* name;
    std::vector<MemoryWithEmbedding> memories;
    EntityMap entities;
    uint64_t min_size;
    uint64_t max_size;
    std::vector<std::vector<size_t>> expected;
  };
  const std::vector<Case> cases = {
      {"similar and close in time", {mem("a", 0, kX), mem("b", kDay, kX)}, {}, 2, 10, {{0, 1}}},
      {"eight days apart with a seven-day window",
       {mem("a", 0, kX), mem("b", 8 * kDay, kX)}, {}, 2, 10, {}},
      {"below the similarity threshold", {mem("a", 0, kX), mem("b", 0, {1, 1})}, {}, 2, 10, {}},
      {"the seed is the earliest; members in time order",
       {mem("a", 3, kX), mem("b", 1, kX), mem("c", 2, kX)}, {}, 2, 10, {{1, 2}}},
      // "a" is newer than "b" but precedes it in the input: it cannot join
      // b's cluster, and seeds none of its own since b and c are claimed.
      {"only later input positions join a seed",
       {mem("a", 5, kX), mem("b", 1, kX), mem("c", 2, kX), mem("d", 6, kX)}, {}, 2, 10,
       {{1, 2, 3}}},
      {"the size check follows an addition",
       {mem("a", 0, kX), mem("b", 1, kX), mem("c", 2, kX)}, {}, 1, 1, {{0, 1}, {2}}},
      {"a dropped cluster keeps its members claimed",
       {mem("a", 0, kX), mem("b", 1, kY), mem("c", 2, kY), mem("d", 3, kY)}, {}, 3, 10,
       {{1, 2, 3}}},
      {"shorter than the minimum", {mem("a", 0, kX)}, {}, 2, 10, {}},
      {"disjoint entity sets do not cluster",
       {mem("a", 0, kX), mem("b", 1, kX)}, {{"a", {"alice"}}, {"b", {"bob"}}}, 2, 10, {}},
      {"a shared entity clusters",
       {mem("a", 0, kX), mem("b", 1, kX)}, {{"a", {"alice", "x"}}, {"b", {"x"}}}, 2, 10,
       {{0, 1}}},
      {"a memory without entities passes the entity test",
       {mem("a", 0, kX), mem("b", 1, kX)}, {{"a", {"alice"}}, {"b", {}}}, 2, 10, {{0, 1}}},
      // The size counts the memories a summary holds.
      {"a summary joins when what it holds fits",
       {mem("a", 0, kX), summary_of("s", 1, kX, 9), mem("b", 2, kX)}, {}, 2, 10, {{0, 1}}},
      {"a summary that does not fit is passed over",
       {mem("a", 0, kX), summary_of("s", 1, kX, 10), mem("b", 2, kX)}, {}, 2, 10, {{0, 2}}},
      {"a summary seed fills up with plain memories",
       {summary_of("s", 0, kX, 8), mem("a", 1, kX), mem("b", 2, kX), mem("c", 3, kX)}, {}, 2,
       10, {{0, 1, 2}}},
      {"a full summary seed takes no member",
       {summary_of("s", 0, kX, 10), mem("a", 1, kX), mem("b", 2, kX)}, {}, 2, 10, {{1, 2}}},
      // Distinct texts count: a summary of repeats and the repeats merge.
      {"repeated texts count once",
       {summary_of("s", 0, kX, 9), summary_of("s", 1, kX, 9), mem("a", 2, kX)}, {}, 2, 10,
       {{0, 1, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clusters_of(c.memories, &c.entities, c.min_size, c.max_size), c.expected)
        << c.name;
  }
}

// A unit vector at cosine `c` from kX.
std::vector<float> at_cosine(double c) {
  return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))};
}

// The threshold is read on the scale given: the built-in model's cosine
// mapped, so that a pair merges at a threshold below its reference value
// and not above, whichever way the threshold moves from the default.
TEST(FindClusters, TheThresholdIsReadOnTheScaleAndTheJoinTestHasTheLastWord) {
  const SimilarityScale& builtin = SimilarityScale::builtin();
  ASSERT_FALSE(builtin.is_identity());
  auto pair_at = [&](double reference) {
    return std::vector<MemoryWithEmbedding>{
        mem("a", 0, kX), mem("b", 1, at_cosine(builtin.from_reference(reference) + 1e-6))};
  };
  struct Case {
    double reference;  // of the pair
    double threshold;
    bool merged;
  };
  const Case cases[] = {{0.55, 0.5, true},  {0.55, 0.6, false}, {0.7, 0.6, true},
                        {0.7, 0.9, false},  {0.95, 0.9, true},  {0.95, 0.99, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(find_clusters(pair_at(c.reference), nullptr, 2, 10, c.threshold, 7.0, &builtin)
                  .size(),
              c.merged ? 1u : 0u)
        << c.reference << " at " << c.threshold;
  }
  // Without a scale the raw cosine counts: the built-in model's raw cosine
  // of a pair at reference 0.55 is above 0.6.
  ASSERT_GT(builtin.from_reference(0.55), 0.6);
  EXPECT_EQ(find_clusters(pair_at(0.55), nullptr, 2, 10, 0.6, 7.0).size(), 1u);

  // The join test is asked last, with the cluster so far; a memory turned
  // down is asked again once another has joined. A memory outside the bound
  // (d) is asked as such, and joins only when the test admits it.
  using Asked = std::pair<std::vector<size_t>, bool>;
  std::vector<Asked> asked;
  bool admit_far = false;
  const JoinTest refuse_c = [&](std::span<const size_t> cluster, size_t j, bool within) {
    std::vector<size_t> seen(cluster.begin(), cluster.end());
    seen.push_back(j);
    asked.emplace_back(std::move(seen), within);
    return j != 2 && (within || admit_far);
  };
  const std::vector<MemoryWithEmbedding> three = {mem("a", 0, kX), mem("b", 1, kX),
                                                  mem("c", 2, kX), mem("d", 3, kY)};
  EXPECT_EQ(find_clusters(three, nullptr, 2, 10, 0.9, 7.0, nullptr, refuse_c),
            (std::vector<Cluster>{{0, 1}}));
  EXPECT_EQ(asked, (std::vector<Asked>{{{0, 1}, true},
                                       {{0, 1, 2}, true},
                                       {{0, 1, 3}, false},
                                       {{0, 1, 2}, true},
                                       {{0, 1, 3}, false},
                                       {{2, 3}, false}}));
  admit_far = true;
  EXPECT_EQ(find_clusters(three, nullptr, 2, 10, 0.9, 7.0, nullptr, refuse_c),
            (std::vector<Cluster>{{0, 1, 3}}));
}

TEST(ConsolidationMath, CosineSimilarity) {
  const std::vector<float> zero = {0, 0};
  const std::vector<float> one = {1};
  EXPECT_EQ(cosine_similarity(zero, kX), 0.0);
  EXPECT_EQ(cosine_similarity({}, kX), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity(kX, one), 1.0);
  // The longer vector's whole norm counts.
  EXPECT_NEAR(cosine_similarity(std::vector<float>{1, 1}, one), 0.70710678, 1e-8);
  EXPECT_NEAR(cosine_similarity(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3}), 1.0,
              1e-12);
}

TEST(ConsolidationMath, MeanEmbedding) {
  std::vector<MemoryWithEmbedding> ms = {mem("a", 0, {1, 2}), mem("b", 0, {3})};
  EXPECT_EQ(mean_embedding(ms), (std::vector<float>{2, 1}));
  EXPECT_TRUE(mean_embedding({}).empty());
}

TEST(ConsolidationMath, ExtractiveSummary) {
  auto texts = [](std::vector<std::pair<std::string, double>> items) {
    std::vector<MemoryWithEmbedding> ms;
    for (auto& [text, importance] : items) {
      MemoryWithEmbedding m = mem("r", 0, kX, importance);
      m.text = text;
      ms.push_back(m);
    }
    return extractive_summary(ms);
  };
  // The repeat of the lead and the empty text are dropped; B is trimmed.
  EXPECT_EQ(texts({{"A", 0.9}, {"  B  ", 0.5}, {"A", 0.3}, {"", 0.1}}), "A | B");
  // Ordered by importance, ties in list order.
  EXPECT_EQ(texts({{"low", 0.1}, {"high", 0.9}, {"mid1", 0.5}, {"mid2", 0.5}}),
            "high | mid1 | mid2 | low");
  // A lead with trailing blanks stays as it is, and the same words without
  // them differ from it.
  EXPECT_EQ(texts({{"A  ", 0.9}, {"A", 0.5}}), "A   | A");
  // A text comes once, however many members repeat it.
  EXPECT_EQ(texts({{"A", 0.9}, {"B", 0.5}, {" B", 0.4}, {"C", 0.3}, {"B ", 0.2}}), "A | B | C");
  EXPECT_EQ(texts({{"only", 0.5}}), "only");
  EXPECT_EQ(extractive_summary({}), "");
}

// ---------------------------------------------------------------------------
// Against a database

class ConsolidateTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", kDim); }

  // Records a memory through the write path, with the vector `v`.
  std::string record(const std::string& text, std::vector<float> v, double importance = 0.5,
                     double valence = 0, double half_life = 604800.0,
                     const std::string& ns = "default") {
    memories::RecordInput in;
    in.text = text;
    in.embedding = std::move(v);
    in.importance = importance;
    in.valence = valence;
    in.half_life = half_life;
    in.namespace_ = ns;
    in.memory_type = "semantic";
    return memories::record(*db_, in);
  }

  std::string status_of(const std::string& rid) {
    ConnectionGuard c = db_->writer();
    return *query_opt_text(*c, "SELECT consolidation_status FROM memories WHERE rid = ?1", rid);
  }
  double importance_of(const std::string& rid) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT importance FROM memories WHERE rid = ?1");
    st.bind(1, rid);
    st.step();
    return st.checked_double(0);
  }

  std::shared_ptr<VexlorDB> db_;
};

std::vector<float> near(float tilt) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = 1.0f;
  v[1] = tilt;
  return v;
}
std::vector<float> away() {
  std::vector<float> v(kDim, 0.0f);
  v[5] = 1.0f;
  return v;
}

TEST_F(ConsolidateTest, ClusterBecomesOneSummaryWithItsSourcesDemotedAndLinked) {
  const std::string a = record("Alice moved to Berlin", near(0.0f), 0.2, -1.0, 604800.0);
  const std::string b = record("Alice lives in Berlin now", near(0.1f), 0.95, 1.0, 86400.0);
  const std::string lone = record("The weather is cold", away());
  claims::relate(*db_, a, "berlin", "mentions", 0.7);
  const double a_importance = importance_of(a);

  const std::vector<nlohmann::json> dry = consolidate(*db_, 2, 100, true, true, 0.6, 7.0);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0]["source_rids"], nlohmann::json({a, b}));  // the seed first

  const std::vector<nlohmann::json> out = consolidate(*db_, 2, 100, true, false, 0.6, 7.0);
  ASSERT_EQ(out.size(), 1u);
  const nlohmann::json& r = out[0];
  EXPECT_EQ(r["source_rids"], dry[0]["source_rids"]);
  EXPECT_EQ(r["cluster_size"], 2);
  EXPECT_EQ(r["summary"], "Alice lives in Berlin now | Alice moved to Berlin");
  EXPECT_DOUBLE_EQ(r["importance"].get<double>(), 1.0);  // min(1.1 x 0.95, 1)
  EXPECT_EQ(r["entities_linked"], 2);                    // a's rid and berlin
  const std::string summary_rid = r["consolidated_rid"];

  // The summary: one active semantic memory with the mean vector, searchable
  // and cached.
  EXPECT_EQ(status_of(summary_rid), "active");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE type = 'semantic' AND "
                            "consolidation_status = 'active'"),
            2);  // the summary and the lone memory
  const auto hits = db_->search_state()->delta->search(near(0.05f), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, summary_rid);
  EXPECT_TRUE(db_->scoring_cache().with_read(
      [&](const ScoringMap& m) { return m.contains(summary_rid); }));
  {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT half_life, valence, metadata FROM memories WHERE rid = ?1");
    st.bind(1, summary_rid);
    ASSERT_TRUE(st.step());
    EXPECT_DOUBLE_EQ(st.checked_double(0), 907200.0);
    EXPECT_DOUBLE_EQ(st.checked_double(1), 0.0);
    const nlohmann::json meta = nlohmann::json::parse(st.checked_text(2));
    EXPECT_EQ(meta["consolidated_from"], r["source_rids"]);
    EXPECT_EQ(meta["cluster_size"], 2);
  }

  // The sources: consolidated into the summary, 30 % of their importance,
  // in the table and in the cache.
  for (const std::string& rid : {a, b}) {
    EXPECT_EQ(status_of(rid), "consolidated");
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM consolidation_members WHERE source_rid = '" +
                                  rid + "' AND consolidation_rid = '" + summary_rid + "'"),
              1);
    db_->scoring_cache().with_read([&](const ScoringMap& m) {
      EXPECT_EQ(m.at(rid).consolidation_status, "consolidated");
    });
  }
  EXPECT_DOUBLE_EQ(importance_of(a), a_importance * 0.3);
  EXPECT_EQ(status_of(lone), "active");

  // The edge carried over, and one "consolidate" entry.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM edges WHERE src = '" + summary_rid +
                                "' AND dst = 'berlin' AND rel_type = 'mentions'"),
            1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), 1);
  // The summary is written as a recorded memory is: its applied "record"
  // entry and the entry that has the drain extract its entities.
  for (const char* entry : {"record' AND applied = 1", "materialize_record_post'"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE target_rid = '" + summary_rid +
                                  "' AND op_type = '" + entry),
              1);
  }
  {
    ConnectionGuard c = db_->writer();
    const nlohmann::json payload = nlohmann::json::parse(*query_opt_text(
        *c, "SELECT payload FROM oplog WHERE op_type = 'consolidate' AND target_rid = ?1",
        summary_rid));
    EXPECT_EQ(payload["source_rids"], r["source_rids"]);
    EXPECT_EQ(payload["text"], r["summary"]);
    EXPECT_EQ(payload["summary_preview"], r["summary"]);
    EXPECT_DOUBLE_EQ(payload["half_life"].get<double>(), 907200.0);
  }

  // A second run finds nothing left to merge.
  EXPECT_TRUE(consolidate(*db_, 2, 100, true, false, 0.6, 7.0).empty());
}

TEST_F(ConsolidateTest, DryRunWritesNothing) {
  record("I love coffee.", near(0.0f));
  record("I really love coffee.", near(0.1f));
  const testing::WriteCounts before = testing::write_counts(*db_);
  const auto first = consolidate(*db_, 2, 100, true, true, 0.6, 7.0);
  const auto second = consolidate(*db_, 2, 100, true, true, 0.6, 7.0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0]["texts"], nlohmann::json({"I love coffee.", "I really love coffee."}));
  EXPECT_EQ(testing::write_counts(*db_), before);
}

TEST_F(ConsolidateTest, CandidatesLeaveOutRowsWithoutAHotVectorAndKeepNamespacesApart) {
  record("I love coffee.", near(0.0f), 0.5, 0, 604800.0, "ns1");
  record("I really love coffee.", near(0.0f), 0.5, 0, 604800.0, "ns2");
  record("I love coffee a lot.", near(0.0f), 0.5, 0, 604800.0, "ns1");
  testing::store_memory(*db_, {.rid = "novec", .namespace_ = "ns2", .memory_type = "semantic"});
  testing::store_memory(*db_, {.rid = "cold", .namespace_ = "ns2", .memory_type = "semantic",
                               .tier = "cold", .embedding = near(0.0f)});
  const auto clusters = find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0);
  ASSERT_EQ(clusters.size(), 1u);
  ASSERT_EQ(clusters[0].size(), 2u);
  EXPECT_EQ(clusters[0][0].namespace_, "ns1");
  EXPECT_EQ(clusters[0][1].namespace_, "ns1");
}

TEST_F(ConsolidateTest, ASourceThatChangedIsLeftOutOfTheCluster) {
  const std::string a = record("I love coffee.", near(0.0f));
  const std::string b = record("I really love coffee.", near(0.05f));
  const std::string c = record("I love coffee a lot.", near(0.1f));
  auto clusters = find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0);
  ASSERT_EQ(clusters.size(), 1u);
  ASSERT_TRUE(memories::forget(*db_, b));

  const double when = now_secs() - 3600.0;
  const auto out = consolidate_clusters(*db_, clusters, 2, when);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["source_rids"], nlohmann::json({a, c}));
  EXPECT_EQ(out[0]["summary"], "I love coffee. | I love coffee a lot.");
  EXPECT_EQ(status_of(b), "tombstoned");
  {
    // The summary is created at the consolidation's time.
    ConnectionGuard conn = db_->writer();
    Statement st = conn->prepare("SELECT created_at FROM memories WHERE rid = ?1");
    st.bind(1, out[0]["consolidated_rid"].get<std::string>());
    ASSERT_TRUE(st.step());
    EXPECT_DOUBLE_EQ(st.checked_double(0), when);
  }

  // With too few sources left the cluster is skipped, and nothing written.
  auto again = clusters;
  const auto before = testing::write_counts(*db_);
  EXPECT_TRUE(consolidate_clusters(*db_, again, 2, now_secs()).empty());
  EXPECT_EQ(testing::write_counts(*db_), before);
}

// A summary consolidated again contributes the texts of the memories it
// holds, not its own: each text once, however deep the nesting, and never
// more memories than a cluster may hold. The entry and the member rows keep
// naming the direct members.
TEST_F(ConsolidateTest, ASummaryHoldsEachTextOnceAndNoSummaryWhole) {
  const std::string a = record("I love coffee.", near(0.0f), 0.9);
  const std::string b = record("I really love coffee.", near(0.01f), 0.5);
  const std::string first = consolidate(*db_, 2, 100, true, false, 0.6, 7.0).at(0)["consolidated_rid"];
  const std::string c = record("I love coffee.", near(0.02f), 0.5);  // a repeat of a's text
  const std::string d = record("I love coffee a lot.", near(0.03f), 0.4);
  const auto out = consolidate(*db_, 2, 100, true, false, 0.6, 7.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["source_rids"], nlohmann::json({first, c, d}));
  // The first summary ranks with its own importance (min(1.1 x 0.9, 1)).
  EXPECT_EQ(out[0]["summary"], "I love coffee. | I really love coffee. | I love coffee a lot.");
  const std::string second = out[0]["consolidated_rid"];
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM consolidation_members WHERE "
                            "consolidation_rid = '" + second + "'"),
            3);

  // Rounds of three notes that say the same thing: no summary ever holds
  // more than ten distinct texts, nor more text than they have.
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 3; ++i) {
      const int k = round * 3 + i;
      record(str_cat("The deploy note", std::string(static_cast<size_t>(k + 1), '!')),
             near(0.001f * static_cast<float>(k)));
    }
    consolidate(*db_, 2, 100, true, false, 0.6, 7.0);
  }
  ConnectionGuard conn = db_->writer();
  Statement summaries = conn->prepare(
      "SELECT rid, text FROM memories WHERE rid IN (SELECT consolidation_rid FROM "
      "consolidation_members)");
  size_t checked = 0;
  while (summaries.step()) {
    const std::string rid = summaries.checked_text(0);
    const std::string text = summaries.checked_text(1);
    // The texts of the plain memories it holds, followed down through
    // member summaries.
    std::vector<std::string> pending = {rid};
    std::set<std::string> held;
    while (!pending.empty()) {
      const std::string at = pending.back();
      pending.pop_back();
      Statement members = conn->prepare(
          "SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?1");
      members.bind(1, at);
      bool nested = false;
      while (members.step()) {
        nested = true;
        pending.push_back(members.checked_text(0));
      }
      if (nested) continue;
      held.insert(*query_opt_text(*conn, "SELECT text FROM memories WHERE rid = ?1", at));
    }
    size_t held_chars = 0;
    for (const std::string& t : held) held_chars += t.size();
    EXPECT_LE(held.size(), 10u) << text;
    EXPECT_LE(text.size(), held_chars + 3 * (held.size() - 1)) << text;
    ++checked;
  }
  EXPECT_GT(checked, 4u);
}

TEST_F(ConsolidateTest, ASummaryWhoseSourcesCannotAllBeReadIsLeftOut) {
  const std::string a = record("I love coffee.", near(0.0f));
  const std::string b = record("I really love coffee.", near(0.01f));
  const std::string first =
      consolidate(*db_, 2, 100, true, false, 0.6, 7.0).at(0)["consolidated_rid"];
  const std::string c = record("I love coffee a lot.", near(0.02f));
  const std::string d = record("I really love coffees.", near(0.03f));

  // A forgotten source is no longer held: its text leaves the next summary.
  db_->write([&](Connection& conn) {
    conn.execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = ?1", b);
  });
  auto clusters = find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0);
  ASSERT_EQ(clusters.size(), 1u);
  ASSERT_EQ(clusters[0].front().rid, first);
  EXPECT_EQ(clusters[0].front().held, (std::vector<HeldSource>{{a, "I love coffee."}}));
  EXPECT_EQ(extractive_summary(summary_parts(clusters[0])), "I love coffee. | I love coffee a lot. | I really love coffees.");

  // A missing one makes the summary no candidate at all.
  db_->write([&](Connection& conn) { conn.execute("DELETE FROM memories WHERE rid = ?1", a); });
  clusters = find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(rids_of_cluster(clusters[0]), (std::vector<std::string>{c, d}));
}

// A memory that is a side of an open conflict stays out of consolidation,
// whether the conflict was filed before the candidates were read or between
// that read and the write.
TEST_F(ConsolidateTest, ASideOfAnOpenConflictIsLeftOut) {
  const std::string a = record("Carol is allergic to peanuts", near(0.0f));
  const std::string b = record("Carol has a peanut allergy", near(0.01f));
  const std::string c = record("Carol is allergic to peanuts!", near(0.02f));
  auto file_conflict = [&](const std::string& id, const std::string& x, const std::string& y) {
    db_->write([&](Connection& conn) {
      conn.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
          "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'minor', "
          "'low', ?2, ?3, 1, 'me', 'why', x'00', 'me')",
          id, x, y);
    });
  };
  file_conflict("c1", a, b);
  EXPECT_TRUE(find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0).empty());
  EXPECT_TRUE(consolidate(*db_, 2, 100, true, false, 0.6, 7.0).empty());
  db_->write([&](Connection& conn) {
    conn.execute("UPDATE conflicts SET status = 'dismissed' WHERE conflict_id = 'c1'");
  });

  auto clusters = find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0);
  ASSERT_EQ(clusters.size(), 1u);
  ASSERT_EQ(clusters[0].size(), 3u);
  file_conflict("c2", b, c);
  const auto out = consolidate_clusters(*db_, clusters, 2, now_secs());
  EXPECT_TRUE(out.empty());  // only a is left: too few
  for (const std::string& rid : {a, b, c}) EXPECT_EQ(status_of(rid), "active");
}

// Vectors all but identical (cosine 0.995) never merge texts that state
// opposite things, other values, a change of fact or two subjects; texts that
// say the same thing in other words do merge. Each case in its own
// namespace, so that none meets another.
TEST_F(ConsolidateTest, OnlyTextsThatSayTheSameThingMergeHoweverCloseTheirVectors) {
  struct Case {
    std::vector<std::string> texts;  // oldest first
    size_t merged;                   // the seed and how many more
  };
  const std::vector<Case> cases = {
      {{"Alice likes coffee.", "Alice enjoys drinking coffee."}, 2},
      {{"Marco is playing a guitar", "Marco is not playing a guitar"}, 0},
      {{"The gym closes at 16:15.", "The gym closes at 17:30."}, 0},
      {{"I have two cats.", "I have three cats."}, 0},
      {{"I live in Paris.", "I moved from Paris to Berlin."}, 0},
      {{"Bjorn prefers tea at Acme.", "Carol prefers tea at Acme."}, 0},
      // Each adds a time to the first, but not the same time: the second
      // joins, the third would set 11 against 10 in one summary.
      {{"The meeting is today.", "The meeting is at 10 today.", "The meeting is at 11 today."},
       2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t k = 0; k < cases[i].texts.size(); ++k) {
      record(cases[i].texts[k], near(0.1f * static_cast<float>(k)), 0.5, 0, 604800.0,
             str_cat("case", i));
    }
  }
  db_->apply_pending_ops_once(256);  // the entity links, as the workers make them
  std::vector<size_t> merged(cases.size(), 0);
  for (const std::vector<MemoryWithEmbedding>& cluster :
       find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0)) {
    merged[std::stoul(cluster.front().namespace_.substr(4))] = cluster.size();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(merged[i], cases[i].merged) << cases[i].texts.back();
  }
}

// Only a name that is evidence of one subject makes two memories' entity
// sets overlap: a hub (linked to a large share of the store) or a value
// shared does not.
TEST_F(ConsolidateTest, AHubOrAValueSharedIsNoOverlap) {
  for (int i = 0; i < 25; ++i) {
    db_->with_graph_write([&](GraphIndex& g) { g.link_memory(str_cat("x", i), "Office"); });
  }
  struct Case {
    const char* shared;
    bool merged;
  };
  const Case cases[] = {{"Acme", true}, {"Office", false}, {"USD", false}};
  for (const Case& c : cases) {
    const std::string ns = c.shared;
    const std::string a = record("Alice likes coffee.", near(0.0f), 0.5, 0, 604800.0, ns);
    const std::string b = record("Alice enjoys drinking coffee.", near(0.1f), 0.5, 0, 604800.0, ns);
    // Names the texts do not hold, so that only the overlap decides.
    for (const auto& [rid, own] : {std::pair(a, "Lyon"), std::pair(b, "Perth")}) {
      for (const char* name : {c.shared, own}) {
        db_->write([&](Connection& conn) {
          conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                       rid, name);
        });
      }
    }
  }
  std::set<std::string> merged;
  for (const auto& cluster : find_consolidation_candidates(*db_, 2, 100, true, 0.6, 7.0)) {
    merged.insert(cluster.front().namespace_);
  }
  for (const Case& c : cases) EXPECT_EQ(merged.contains(c.shared), c.merged) << c.shared;
}

TEST_F(ConsolidateTest, AFailureLeavesNothingOfTheCluster) {
  const std::string a = record("I love coffee.", near(0.0f));
  const std::string b = record("I really love coffee.", near(0.05f));
  claims::relate(*db_, a, "x", "about", 1.0);
  db_->write([](Connection& c) {
    c.exec(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_type = 'consolidate' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  const testing::WriteCounts before = testing::write_counts(*db_);
  const int64_t edges = query_int(*db_, "SELECT COUNT(*) FROM claims");
  EXPECT_THROW(consolidate(*db_, 2, 100, true, false, 0.6, 7.0), VexlorDbError);
  EXPECT_EQ(testing::write_counts(*db_), before);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims"), edges);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM consolidation_members"), 0);
  EXPECT_EQ(status_of(a), "active");
  EXPECT_EQ(status_of(b), "active");
  db_->scoring_cache().with_read(
      [&](const ScoringMap& m) { EXPECT_EQ(m.at(a).consolidation_status, "active"); });
  EXPECT_EQ(db_->search_state()->delta->delta_len(), before.delta);
}

// With the built-in model the threshold is read on the reference scale:
// paraphrases merge at the default, and a threshold passed moves the line
// either way.
TEST(ConsolidateBuiltin, ParaphrasesMergeAtTheDefaultAndTheThresholdWorksBothWays) {
  auto db = VexlorDB::with_default(":memory:");
  // Pairs that say the same thing, most similar first (reference cosines
  // about 0.89, 0.86, 0.80, 0.63 and 0.59).
  const std::pair<const char*, const char*> pairs[] = {
      {"Alice likes coffee.", "Alice loves coffee."},
      {"Priya bought a new bike.", "Priya purchased a new bicycle."},
      {"Alice likes coffee.", "Alice enjoys drinking coffee."},
      {"Sam plays the guitar.", "Sam plays an instrument."},
      {"Tom fixed the car.", "Tom repaired the vehicle."},
  };
  for (size_t i = 0; i < std::size(pairs); ++i) {
    for (const char* text : {pairs[i].first, pairs[i].second}) {
      memories::RecordInput in;
      in.text = text;
      in.namespace_ = str_cat("pair", i);
      memories::record_text(*db, in);  // embedded by the built-in model
    }
  }
  claims::extract_waiting_memories(*db, 256);  // the entity links, whatever the workers did
  auto merged_at = [&](double threshold) {
    return consolidate(*db, 2, 100, true, /*dry_run=*/true, threshold, 7.0).size();
  };
  EXPECT_EQ(merged_at(0.6), 4u);
  EXPECT_EQ(merged_at(0.5), 5u);
  // Sam's pair and the first of Alice's state one fact as the readings say
  // (a hobby, the guitar an instrument; liking and loving coffee): they
  // merge whatever the threshold.
  EXPECT_EQ(merged_at(0.85), 3u);
  EXPECT_EQ(merged_at(0.95), 2u);
}

// Cognition steps beside a thread that keeps recording: nothing fails,
// every memory ends active or consolidated into a summary that exists.
TEST(ConsolidateConcurrent, BesideAWriter) {
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("c.db"), kDim);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 400; ++i) {
      memories::RecordInput in;
      in.text = str_cat("note ", i);
      in.embedding = near(0.001f * static_cast<float>(i % 7));
      memories::record(*db, in);
    }
  });
  for (int round = 0; round < 5; ++round) {
    consolidate(*db, 2, 50, true, false, 0.6, 7.0);
    mine_patterns(*db, PatternConfig{});
    derive_personality(*db);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories m WHERE consolidation_status = "
                           "'consolidated' AND NOT EXISTS (SELECT 1 FROM memories s WHERE s.rid = "
                           "m.consolidated_into AND s.type = 'semantic')"),
            0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE consolidation_status NOT IN "
                           "('active', 'consolidated')"),
            0);
}

TEST(ConsolidateEncrypted, TheEntryKeepsNoMemoryTextInTheClear) {
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), kDim, std::vector<uint8_t>(32, 3));
  for (const char* text : {"The zebracorn sleeps.", "The zebracorn sleeps a lot."}) {
    memories::RecordInput in;
    in.text = text;
    in.embedding = near(0.0f);
    memories::record(*db, in);
  }
  const auto out = consolidate(*db, 2, 100, true, false, 0.6, 7.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["summary"], "The zebracorn sleeps. | The zebracorn sleeps a lot.");
  {
    ConnectionGuard c = db->writer();
    const std::string stored =
        *query_opt_text(*c, "SELECT payload FROM oplog WHERE op_type = ?1", "consolidate");
    EXPECT_EQ(stored.find("zebracorn"), std::string::npos);
    nlohmann::json payload = nlohmann::json::parse(stored);
    open_sealed_payload(db->encryption(), payload);
    EXPECT_EQ(payload["text"], "The zebracorn sleeps. | The zebracorn sleeps a lot.");
    EXPECT_EQ(payload["summary_preview"], payload["text"]);
  }
  // Consolidated again, the summary brings its sources' opened texts.
  memories::RecordInput in;
  in.text = "The zebracorn really sleeps.";
  in.embedding = near(0.0f);
  memories::record(*db, in);
  const auto again = consolidate(*db, 2, 100, true, false, 0.6, 7.0);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["summary"], "The zebracorn sleeps. | The zebracorn sleeps a lot. | The zebracorn really sleeps.");
}

}  // namespace
}  // namespace vexlordb::cognition
