#include "recall/pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

#include "base/log.h"
#include "base/sqlite.h"
#include "engine/engine_test_support.h"
#include "knowledge/graph_index.h"
#include "recall/finishing.h"
#include "recall/hydration.h"
#include "recall/pipeline_test_support.h"
#include "recall/recall.h"
#include "recall/recall_state.h"
#include "recall/weight_fitting.h"
#include "vector/delta_index.h"
#include "vector/kernels.h"

namespace vexlordb::recall {
namespace {

using ::vexlordb::testing::at_cosine;
using ::vexlordb::testing::axis;
using ::vexlordb::testing::error_text;
using ::vexlordb::testing::find_rid;
using ::vexlordb::testing::has_reason;
using ::vexlordb::testing::RecallTest;
using ::vexlordb::testing::rids_of;
using ::vexlordb::testing::StoredMemory;

// ---------------------------------------------------------------------------
// Filters

// Every channel applies every filter; the channels differ only in the
// consolidation statuses they admit.
TEST(ChannelFiltersTest, EveryChannelAppliesEveryFilter) {
  ScoringRow base;
  base.consolidation_status = "active";
  base.memory_type = "episodic";
  base.namespace_ = "default";
  base.created_at = 100;
  base.certainty = 0.5;
  base.domain = "home";
  base.source = "user";
  // vector, importance, keyword-only, valence, cold, graph
  const std::array<StatusCheck, 6> channels = {kVectorStatus,  kImportanceStatus,
                                               kKeywordOnlyStatus, kValenceStatus,
                                               kColdMemoryStatus,  kGraphStatus};

  struct Case {
    const char* name;
    std::function<void(RecallFilters&)> set;
    bool passes;  // in every channel
  };
  const std::vector<Case> cases = {
      {"no filter", [](RecallFilters&) {}, true},
      {"its own values",
       [](RecallFilters& f) {
         f.memory_type = "episodic";
         f.namespace_ = "default";
         f.domain = "home";
         f.source = "user";
         f.time_window = std::pair{100.0, 100.0};  // bounds inclusive
         f.certainty_min = 0.5;
       },
       true},
      {"other type", [](RecallFilters& f) { f.memory_type = "semantic"; }, false},
      {"outside time window", [](RecallFilters& f) { f.time_window = std::pair{200.0, 300.0}; },
       false},
      {"other namespace", [](RecallFilters& f) { f.namespace_ = "work"; }, false},
      {"other domain", [](RecallFilters& f) { f.domain = "work"; }, false},
      {"other source", [](RecallFilters& f) { f.source = "agent"; }, false},
      {"certainty below minimum", [](RecallFilters& f) { f.certainty_min = 0.9; }, false},
  };
  for (const Case& c : cases) {
    RecallFilters f;
    c.set(f);
    for (size_t i = 0; i < channels.size(); ++i) {
      EXPECT_EQ(passes_filters(base, f, channels[i]), c.passes) << c.name << ", channel " << i;
    }
  }
  ScoringRow damaged = base;
  damaged.damaged = true;
  for (StatusCheck status : channels) {
    EXPECT_FALSE(passes_filters(damaged, RecallFilters{}, status));
  }

  // The statuses: the full-text statements of the keyword-only and cold
  // channels choose active memories themselves.
  ScoringRow consolidated = base;
  consolidated.consolidation_status = "consolidated";
  const std::array<bool, 6> without_flag = {false, false, false, false, true, false};
  const std::array<bool, 6> with_flag = {true, false, true, false, true, true};
  RecallFilters flag;
  flag.include_consolidated = true;
  for (size_t i = 0; i < channels.size(); ++i) {
    EXPECT_EQ(passes_filters(consolidated, RecallFilters{}, channels[i]), without_flag[i]) << i;
    EXPECT_EQ(passes_filters(consolidated, flag, channels[i]), with_flag[i]) << i;
  }
}

// A memory that one channel alone would find: with filters matching it, it
// is found there; with any one filter excluding it, no channel serves it.
TEST_F(RecallTest, EveryFilterHoldsInEveryChannel) {
  const double now = now_secs();
  // A memory in the vector index that the host filters always exclude, so
  // that the search has hits whatever the target.
  auto anchor = [this](std::vector<float> v, std::string text = "unrelated",
                       double importance = 0.5) {
    add(std::move(v), std::move(text), [&](StoredMemory& m) {
      m.namespace_ = "anchor";
      m.importance = importance;
    });
  };
  auto cold = [](double importance) {
    return [importance](StoredMemory& m) {
      m.tier = "cold";  // out of the vector index
      m.importance = importance;
    };
  };
  struct Channel {
    const char* name;
    // Stores the target and whatever it needs; returns its rid.
    std::function<std::string()> store;
    std::optional<std::string> query_text;
    bool expand_entities;
    std::string reason;  // a reason the channel gives the target; "" for none
    double valence = 0;
  };
  const std::vector<Channel> channels = {
      {"vector", [&] { return add(at_cosine(0.9), "a stored memory"); }, std::nullopt, false, ""},
      {"importance",
       [&] {
         anchor(axis(1));
         return add(at_cosine(0.5), "a stored memory", cold(0.9));
       },
       std::nullopt, false, ""},
      {"keyword",
       [&] {
         anchor(axis(1));
         return add(at_cosine(0.5), "zebra crossing", cold(0.2));
       },
       "zebra", false, "fts_sourced"},
      {"valence",
       [&] {
         anchor(axis(1));
         return add(at_cosine(0.3), "m", cold(0.6));
       },
       "sad angry frustrated day", false, "valence_match", -0.8},
      {"cold memory",
       [&] {
         anchor(axis(0, -1.0f), "unrelated", 0.1);
         // "most" is a main stop word but a fallback term.
         return add(at_cosine(0.5), "most quiet lighthouse", cold(0.2));
       },
       "most", false, "cold_memory"},
      {"graph",
       [&] {
         anchor(axis(0), "meeting notes");
         const std::string rid = add(axis(0, -1.0f), "lunch plans", cold(0.5));
         db_->with_graph_write([&](GraphIndex& g) {
           g.ensure_entity("alice", "person", 1);
           g.link_memory(rid, "alice");
         });
         return rid;
       },
       "alice", true, "graph-connected via alice"},
  };
  struct Exclusion {
    const char* name;
    std::function<void(RecallQuery&)> set;
  };
  const std::vector<Exclusion> exclusions = {
      {"memory_type", [](RecallQuery& q) { q.memory_type = "semantic"; }},
      {"namespace", [](RecallQuery& q) { q.namespace_ = "other"; }},
      {"domain", [](RecallQuery& q) { q.domain = "medical"; }},
      {"source", [](RecallQuery& q) { q.source = "document"; }},
      {"time_window", [](RecallQuery& q) { q.time_window = std::pair{0.0, 1.0}; }},
      {"certainty_min", [](RecallQuery& q) { q.certainty_min = 0.99; }},
  };
  for (const Channel& channel : channels) {
    SCOPED_TRACE(channel.name);
    SetUp();
    const std::string target = channel.store();
    set_fields(target, channel.valence, 0.8, "finance", "user");
    // The target's own values: every filter given, and none excludes it.
    RecallQuery matching = query(10);
    matching.query_text = channel.query_text;
    matching.expand_entities = channel.expand_entities;
    matching.skip_reinforce = true;  // the cold channel wants never-recalled memories
    matching.memory_type = "episodic";
    matching.namespace_ = "default";
    matching.domain = "finance";
    matching.source = "user";
    matching.time_window = std::pair{now - 3600, now + 3600};
    matching.certainty_min = 0.8;
    const auto found = recall(matching);
    const RecallResult* hit = find_rid(found, target);
    ASSERT_NE(hit, nullptr);
    if (!channel.reason.empty()) {
      EXPECT_TRUE(has_reason(*hit, channel.reason));
    }
    for (const Exclusion& e : exclusions) {
      RecallQuery q = matching;
      e.set(q);
      EXPECT_EQ(find_rid(recall(q), target), nullptr) << e.name;
    }
  }
}

TEST(TopKArithmeticTest, ProductsSaturate) {
  EXPECT_EQ(vector_fetch_k(1), 20u);
  EXPECT_EQ(vector_fetch_k(10), 50u);
  EXPECT_EQ(vector_fetch_k(100), 500u);
  EXPECT_EQ(vector_fetch_k(SIZE_MAX), 500u);
  EXPECT_EQ(saturating_mul(10, SIZE_MAX / 3), SIZE_MAX);
  EXPECT_EQ(saturating_mul(0, SIZE_MAX), 0u);
  EXPECT_FALSE(diversity_applies(100, SIZE_MAX));
  EXPECT_FALSE(diversity_applies(100, SIZE_MAX / 2));
}

// ---------------------------------------------------------------------------
// Set-up

TEST_F(RecallTest, EmptyDatabaseReturnsNothingAndWritesNothing) {
  const auto before = testing::write_counts(*db_);
  EXPECT_TRUE(recall(query(5)).empty());
  EXPECT_EQ(testing::write_counts(*db_), before);
  EXPECT_EQ(impressions(), 0);
}

TEST_F(RecallTest, InvalidQueryVectorsAreRefused) {
  add(axis(0));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> embedding;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::vector<float>(7, 1.0f),
       "invalid embedding at recall(): dimension mismatch: expected 8, got 7"},
      {{1, 0, nan, 0, 0, 0, 0, 0}, "invalid embedding at recall(): non-finite element NaN at index 2"},
      {{1, -std::numeric_limits<float>::infinity(), 0, 0, 0, 0, 0, 0},
       "invalid embedding at recall(): non-finite element -inf at index 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { recall(query(5, c.embedding)); }), c.error);
  }
  EXPECT_EQ(impressions(), 0);
}

TEST_F(RecallTest, InvalidOrderFailsBeforeAnySearch) {
  add(axis(0));
  RecallQuery q = query(5);
  q.order = "Recency";
  EXPECT_NE(error_text([&] { recall(q); }).find("invalid input: "), std::string::npos);
}

TEST_F(RecallTest, HugeTopKReturnsTheCorpus) {
  for (int i = 0; i < 5; ++i) add(at_cosine(0.9 - 0.1 * i));
  const auto results = recall(query(SIZE_MAX));
  EXPECT_EQ(results.size(), 5u);
}

TEST_F(RecallTest, VectorHitsAreAdmittedWithoutThreshold) {
  const std::string far = add(axis(0, -1.0f));  // distance 2: similarity 0
  const auto results = recall(query(5));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, far);
  EXPECT_EQ(results[0].scores.similarity, 0.0);
}

TEST_F(RecallTest, RecallLogsQueryLengthNeverText) {
  add(axis(0));
  ScopedLogCapture capture;
  RecallQuery q = query(5);
  q.query_text = "secret words";
  recall(q);
  const auto events = capture.with_message("recall");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vexlordb::engine::recall");
  ASSERT_NE(events[0].field("query_text_len"), nullptr);
  EXPECT_EQ(*events[0].field("query_text_len"), "12");
  for (const LogEvent& e : capture.events()) {
    for (const LogField& f : e.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Importance channel

// Fake scoring rows (no memory behind them) to make the corpus look larger.
void pad_cache(VexlorDB& db, size_t rows, double importance) {
  for (size_t i = 0; i < rows; ++i) {
    ScoringRow row;
    row.consolidation_status = "active";
    row.importance = importance;
    row.memory_type = "episodic";
    row.namespace_ = "default";
    db.cache_insert(str_cat("pad-", i), row);
  }
}

TEST_F(RecallTest, ImportanceThresholdsFollowCorpusSize) {
  struct Case {
    size_t padding;
    bool admitted;
  };
  for (const Case& c : {Case{3998, false}, Case{5999, true}}) {
    SetUp();
    add(axis(0));
    // Not in the vector index: only the importance channel can find it.
    const std::string important = add(at_cosine(0.16), "an important memory", [](StoredMemory& m) {
      m.importance = 0.55;
      m.tier = "cold";
    });
    pad_cache(*db_, c.padding, 0.1);
    const auto results = recall(query(5));
    EXPECT_EQ(find_rid(results, important) != nullptr, c.admitted) << c.padding;
  }
}

TEST_F(RecallTest, ImportanceChannelReadsAtMostFetchKVectorsFromStorage) {
  add(axis(0));
  // Many memories at the default importance that only storage holds, in a
  // corpus large enough for the 0.5 threshold.
  for (int i = 0; i < 300; ++i) {
    add(at_cosine(0.5), "cold memory", [](StoredMemory& m) { m.tier = "cold"; });
  }
  pad_cache(*db_, 5000, 0.1);
  const uint64_t before = embeddings_read_from_storage();
  const auto results = recall(query(2));
  EXPECT_LE(embeddings_read_from_storage() - before, vector_fetch_k(2));
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(RecallTest, IndexedCandidatesReadNoVectorFromStorage) {
  // 25 memories, all in the index; the vector search (20 for top_k 1)
  // misses 5, which the importance channel finds, and the diversity pass
  // runs: every vector comes from the index.
  for (int i = 0; i < 25; ++i) {
    add(at_cosine(0.3 + 0.02 * i, 1 + i % 7), "m", [](StoredMemory& m) { m.importance = 0.9; });
  }
  const uint64_t before = embeddings_read_from_storage();
  recall(query(1));
  EXPECT_EQ(embeddings_read_from_storage(), before);
}

// The importance channel's candidates for `q` (fetch_k 20), rid ->
// similarity.
std::map<std::string, double> importance_candidates(VexlorDB& db, const RecallQuery& q) {
  recall::RecallRun run(db, q, 0, db.search_state());
  run.fetch_k = 20;
  recall::importance_channel(run);
  std::map<std::string, double> out;
  for (const recall::Candidate& c : run.candidates) out[std::string(c.rid)] = c.scores.similarity;
  return out;
}

// The importance channel's candidates follow the cache's importance order
// and the vectors the index serves from one recall to the next.
TEST_F(RecallTest, ImportanceCandidatesFollowTheCacheAndTheIndex) {
  const auto important = [](StoredMemory& m) { m.importance = 0.9; };
  const std::string a = add(at_cosine(0.5), "a", important);
  const std::string b = add(at_cosine(0.6), "b", [](StoredMemory& m) { m.importance = 0.1; });
  const RecallQuery q = query(5);
  auto candidates = [&] { return importance_candidates(*db_, q); };
  auto update = [&](const std::string& rid, std::function<void(ScoringRow&)> edit) {
    db_->scoring_cache().with_write([&](ScoringWriter& rows) { rows.update(rid, edit); });
  };
  auto near = [](double expected) { return ::testing::DoubleNear(expected, 1e-6); };
  using ::testing::ElementsAre;
  using ::testing::Pair;

  EXPECT_THAT(candidates(), ElementsAre(Pair(a, near(0.5))));
  update(b, [](ScoringRow& row) { row.importance = 0.95; });
  EXPECT_THAT(candidates(), ElementsAre(Pair(a, near(0.5)), Pair(b, near(0.6))));
  db_->search_state()->delta->append_inner(a, axis(0), db_->next_delta_seq(), true);
  EXPECT_THAT(candidates(), ElementsAre(Pair(a, near(1.0)), Pair(b, near(0.6))));
  update(a, [](ScoringRow& row) { row.consolidation_status = "consolidated"; });
  EXPECT_THAT(candidates(), ElementsAre(Pair(b, near(0.6))));
}

// The importance block is kept across changes that leave what it holds as
// it was (another rid appended, a fold installed, a row sorting after its
// last one) and taken again, carrying over the vectors still served, after
// one that does not (a rid of the block given a new vector or hidden, a row
// placed before its end): served as a block taken on a fresh state would.
TEST_F(RecallTest, ImportanceBlockIsKeptUntilAChangeTouchesIt) {
  const auto important = [](double importance) {
    return [=](StoredMemory& m) { m.importance = importance; };
  };
  // `a`'s vector is in the index only, so once hidden it cannot be read
  // from storage either.
  const std::string a = add({}, "a", important(0.9));
  const std::shared_ptr<DeltaIndex> delta = db_->search_state()->delta;
  delta->append_inner(a, at_cosine(0.5), db_->next_delta_seq(), true);
  const std::string b = add(at_cosine(0.6), "b", important(0.9));
  // More rows than the block holds, below the threshold (the block answers
  // without reading them).
  pad_cache(*db_, 1100, 0.1);

  const RecallQuery q = query(5);
  auto candidates = [&] { return importance_candidates(*db_, q); };
  RecallState& state = recall_state(*db_);
  auto fresh = [&] {
    state.set_importance_block(nullptr);
    return candidates();
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  std::map<std::string, double> served = candidates();
  ASSERT_EQ(served.size(), 2u);

  const Change keeping[] = {
      {"another rid appended",
       [&] { delta->append_inner(new_id(), axis(3), db_->next_delta_seq(), true); }},
      {"another rid hidden", [&] { delta->tombstone(new_id(), db_->next_delta_seq()); }},
      {"fold installed", [&] { delta->compact(); }},
      {"row sorting after the block",
       [&] {
         ScoringRow row;
         row.consolidation_status = "active";
         row.importance = 0.05;
         db_->cache_insert("late", row);
       }},
  };
  for (const Change& c : keeping) {
    SCOPED_TRACE(c.name);
    const uint64_t taken = state.importance_block_counts().taken;
    c.apply();
    EXPECT_EQ(candidates(), served);
    EXPECT_EQ(state.importance_block_counts().taken, taken);
  }

  const Change touching[] = {
      {"rid of the block given a new vector",
       [&] { delta->append_inner(a, axis(0), db_->next_delta_seq(), true); }},
      {"row placed before the block's end",
       [&] { add(at_cosine(0.7), "c", important(0.95)); }},
      {"rid of the block hidden", [&] { delta->tombstone(a, db_->next_delta_seq()); }},
  };
  for (const Change& c : touching) {
    SCOPED_TRACE(c.name);
    const RecallState::BlockCounts before = state.importance_block_counts();
    c.apply();
    const std::map<std::string, double> now = candidates();
    const RecallState::BlockCounts after = state.importance_block_counts();
    EXPECT_EQ(after.taken, before.taken + 1);
    // Only the new row's vector is looked up; the others' are carried over.
    if (std::string_view(c.name) == "row placed before the block's end") {
      EXPECT_EQ(after.looked_up, before.looked_up + 1);
    }
    EXPECT_NE(now, served);
    EXPECT_EQ(now, fresh());
    served = now;
  }
}

// Each result as "rid:type".
std::vector<std::string> rids_and_types(const std::vector<RecallResult>& results) {
  std::vector<std::string> out;
  for (const RecallResult& r : results) out.push_back(r.rid + ":" + r.type);
  return out;
}

// The vector channel keeps, per node of the compacted index, a link to the
// hit's cached row; a row replaced or removed after it was linked (its
// place taken by another row) must be served as the cache holds it now, or
// not at all.
TEST_F(RecallTest, VectorHitsFollowRowsReplacedOrRemovedSinceTheyWereLinked) {
  const std::string a = add(axis(0));
  const std::string b = add(at_cosine(0.9));
  db_->search_state()->delta->compact();
  RecallQuery q = query(2);
  q.skip_reinforce = true;
  auto served = [&] { return rids_and_types(recall(q)); };
  using V = std::vector<std::string>;
  ASSERT_EQ(served(), (V{a + ":episodic", b + ":episodic"}));

  ScoringRow row = db_->scoring_cache().with_read([&](const ScoringMap& m) { return m.at(a); });
  row.memory_type = "semantic";
  db_->scoring_cache().remove(a);
  db_->scoring_cache().insert(a, row);
  EXPECT_EQ(served(), (V{a + ":semantic", b + ":episodic"}));

  // a leaves the cache; a row without a vector takes its place.
  db_->scoring_cache().remove(a);
  db_->scoring_cache().insert("not-indexed", row);
  EXPECT_EQ(served(), (V{b + ":episodic"}));
}

// The links outlive the index they were made on; an index that puts the
// same rids in other slots (one built anew) must not serve a hit with the
// row of the rid its slot held before.
TEST_F(RecallTest, VectorHitsFollowTheirRowsIntoAnIndexThatMovedThem) {
  const std::vector<float> va = axis(0), vb = at_cosine(0.9);
  const std::string a = add(va);
  const std::string b = add(vb, "a stored memory",
                            [](StoredMemory& m) { m.memory_type = "semantic"; });
  DeltaIndex& delta = *db_->search_state()->delta;
  delta.compact();
  RecallQuery q = query(2);
  q.skip_reinforce = true;
  auto served = [&] { return rids_and_types(recall(q)); };
  using V = std::vector<std::string>;
  const V expected{a + ":episodic", b + ":semantic"};
  ASSERT_EQ(served(), expected);  // links made for both slots

  // The two swap slots: the one in the first slot goes second.
  const bool a_first = delta.cold()->slot_of(a) < delta.cold()->slot_of(b);
  HnswIndex moved(testing::kRecallDim);
  moved.insert(a_first ? b : a, a_first ? vb : va);
  moved.insert(a_first ? a : b, a_first ? va : vb);
  ASSERT_NE(delta.cold()->slot_of(a), moved.slot_of(a));
  delta.install_cold(std::move(moved));
  EXPECT_EQ(served(), expected);
  EXPECT_EQ(served(), expected);  // and with the links made again
}

// ---------------------------------------------------------------------------
// Keyword channel

TEST_F(RecallTest, KeywordAndSearchFallsBackToOrBelowFiveHits) {
  struct Case {
    int both;        // memories with both words
    int alpha_only;  // memories with the first word only
    bool alpha_only_matched;
  };
  for (const Case& c : {Case{3, 3, true}, Case{5, 3, false}}) {
    SetUp();
    // Below the importance floor, so only the plain keyword search finds
    // them.
    auto low = [](StoredMemory& m) { m.importance = 0.2; };
    // Other memories, so that both words say something of which memory is
    // meant (a word in more than half of them is left out of the OR
    // expression, and bm25 weighs it at nothing).
    for (int i = 0; i < 2 * (c.both + c.alpha_only); ++i) {
      add(at_cosine(0.1, 2), "unrelated", low);
    }
    for (int i = 0; i < c.both; ++i) add(at_cosine(0.5), "zebra quokka notes", low);
    std::vector<std::string> alpha_only;
    for (int i = 0; i < c.alpha_only; ++i) alpha_only.push_back(add(at_cosine(0.5), "zebra", low));
    RecallQuery q = query(10);
    q.query_text = "zebra quokka";
    const auto results = recall(q);
    for (const RecallResult& r : results) {
      if (r.text == "unrelated") continue;
      const bool is_alpha_only =
          std::find(alpha_only.begin(), alpha_only.end(), r.rid) != alpha_only.end();
      EXPECT_EQ(has_reason(r, "keyword_match"), !is_alpha_only || c.alpha_only_matched)
          << c.both << " " << c.alpha_only;
    }
  }
}

// A query's full-text work is bounded whatever its length: a word repeated
// hundreds of times is searched for once.
TEST_F(RecallTest, RepeatedQueryWordsRunTheStatementsOfOneWord) {
  for (int i = 0; i < 12; ++i) add(at_cosine(0.5), "word of the day", [](StoredMemory& m) {
    m.importance = 0.8;
  });
  RecallQuery q = query(5);
  q.skip_reinforce = true;
  const auto statements_for = [&](const std::string& text) {
    q.query_text = text;
    const uint64_t before = statements_executed();
    recall(q);
    return statements_executed() - before;
  };
  std::string repeated;
  for (int i = 0; i < 400; ++i) repeated += "word ";
  statements_for("word");  // the word's count is kept from here on
  const uint64_t once = statements_for("word");
  EXPECT_EQ(statements_for(repeated), once);
}

TEST_F(RecallTest, KeywordBoostAndKeywordOnlyHits) {
  // The most relevant keyword hit (the word twice in few words) stands out
  // in keyword evidence: it gains kKeywordEvidenceScale × keyword_boost ×
  // its evidence in its base, scaled by its importance factor.
  const std::string vector_hit = add(at_cosine(0.9), "zebra zebra crossing");
  // Keyword-only: not indexed. Cosine 0.9 is admitted and boosted; cosine
  // 0.04 is dropped.
  const std::string close = add(at_cosine(0.9, 2), "zebra herd", [](StoredMemory& m) { m.tier = "cold"; });
  const std::string far = add(at_cosine(0.04, 3), "zebra stripes", [](StoredMemory& m) { m.tier = "cold"; });
  for (int i = 0; i < 6; ++i) add(at_cosine(0.3, 4 + i % 3), str_cat("filler note ", i));
  RecallQuery q = query(10);
  q.skip_reinforce = true;
  q.query_text = "zebra";
  const auto results = recall(q);
  const LearnedWeights w;

  const RecallResult* boosted = find_rid(results, vector_hit);
  ASSERT_NE(boosted, nullptr);
  EXPECT_TRUE(has_reason(*boosted, "keyword_match"));
  EXPECT_FALSE(has_reason(*boosted, "fts_sourced"));
  EXPECT_GT(boosted->scores.keyword_evidence, 0.0);
  EXPECT_DOUBLE_EQ(boosted->scores.contributions.keyword,
                   scoring::kKeywordEvidenceScale * w.keyword_boost *
                       boosted->scores.keyword_evidence);

  const RecallResult* keyword_only = find_rid(results, close);
  ASSERT_NE(keyword_only, nullptr);
  EXPECT_LT(keyword_only->score, boosted->score);
  const auto& why = keyword_only->why_retrieved;
  ASSERT_GE(why.size(), 2u);
  EXPECT_EQ(why[why.size() - 2], "keyword_match");
  EXPECT_EQ(why.back(), "fts_sourced");
  EXPECT_EQ(find_rid(results, far), nullptr);
}

// The boost follows how well a memory matches the words: one that holds the
// query's rare word beats one a little more similar that holds only a word
// half the memories hold, and a memory matching nothing but such words
// gains nothing.
TEST_F(RecallTest, KeywordBoostFollowsRelevance) {
  auto low = [](StoredMemory& m) { m.importance = 0.2; };
  const std::string rare = add(at_cosine(0.50), "a quokka by the road", low);
  const std::string common = add(at_cosine(0.52), "the road again today", low);
  for (int i = 0; i < 6; ++i) add(at_cosine(0.1, 2 + i % 5), str_cat("road trip note ", i), low);
  RecallQuery q = query(2);
  q.query_text = "quokka road";
  q.skip_reinforce = true;
  const auto results = recall(q);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid, rare);
  EXPECT_EQ(results[1].rid, common);
  EXPECT_TRUE(has_reason(results[0], "keyword_match"));
  EXPECT_FALSE(has_reason(results[1], "keyword_match"));
}

// A memory the vector search finds weighs how well it matches the query's
// words even when the keyword search ranks more than its candidates above
// it (many memories match better); one that matches too little to count
// (below kKeywordRelevanceShare of the search's best) is no keyword match,
// and its few words weigh little.
TEST_F(RecallTest, AVectorHitRankedBelowTheKeywordCandidatesWeighsItsRelevance) {
  auto low = [](StoredMemory& m) { m.importance = 0.2; };
  // Too far from the query to be admitted for their words alone.
  for (int i = 0; i < 70; ++i) add(at_cosine(0.01, 2 + i % 5), "zebra zebra", low);
  for (int i = 0; i < 100; ++i) add(at_cosine(0.1, 2 + i % 5), str_cat("filler note ", i), low);
  const std::string near = add(at_cosine(0.9), "a zebra on the road at dusk", low);
  std::string long_text = "zebra";
  for (int i = 0; i < 60; ++i) long_text += str_cat(" word", i);
  const std::string faint = add(at_cosine(0.85, 7), long_text, low);
  RecallQuery q = query(5);
  q.query_text = "zebra";
  q.skip_reinforce = true;
  const auto results = recall(q);
  const RecallResult* hit = find_rid(results, near);
  ASSERT_NE(hit, nullptr);
  EXPECT_TRUE(has_reason(*hit, "keyword_match"));
  EXPECT_FALSE(has_reason(*hit, "fts_sourced"));
  EXPECT_GT(hit->scores.keyword_evidence, 0.0);
  const RecallResult* other = find_rid(results, faint);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(has_reason(*other, "keyword_match"));
  EXPECT_LT(other->scores.keyword_evidence, 0.5 * hit->scores.keyword_evidence);
}

// An irregular form found in so many memories that a word would be left
// out for it stays out of the word's search: "met" is searched by itself
// when nearly every memory holds "meet" (and finds nothing here), so a
// memory that only meets weighs no keyword relevance for it.
TEST_F(RecallTest, ACommonIrregularFormStaysOutOfItsWordsSearch) {
  auto low = [](StoredMemory& m) { m.importance = 0.2; };
  for (int i = 0; i < 1001; ++i) add(at_cosine(0.1, 2 + i % 5), str_cat("we meet on day ", i), low);
  const std::string meets = add(at_cosine(0.7, 3), "we will meet the new neighbours", low);
  const std::string other = add(at_cosine(0.6), "the new neighbours moved in", low);
  RecallQuery q = query(5);
  q.query_text = "who have we met";
  q.skip_reinforce = true;
  const auto results = recall(q);
  for (const std::string& rid : {meets, other}) {
    const RecallResult* hit = find_rid(results, rid);
    ASSERT_NE(hit, nullptr);
    EXPECT_FALSE(has_reason(*hit, "keyword_match"));
  }
}

// A word the query writes twice weighs twice in the keyword relevance,
// though it is searched for once: of two memories alike but for the word
// they share with the query, the one holding the repeated word leads.
TEST_F(RecallTest, AWordTheQueryRepeatsWeighsMore) {
  auto low = [](StoredMemory& m) { m.importance = 0.2; };
  const std::string repeated = add(at_cosine(0.50), "a quokka by the river", low);
  const std::string once = add(at_cosine(0.52), "a wombat by the river", low);
  for (int i = 0; i < 6; ++i) add(at_cosine(0.1, 2 + i % 5), str_cat("filler note ", i), low);
  RecallQuery q = query(2);
  q.query_text = "wombat quokka Quokka";
  q.skip_reinforce = true;
  const auto results = recall(q);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid, repeated);
  EXPECT_EQ(results[1].rid, once);
  EXPECT_GT(results[0].scores.keyword_evidence, results[1].scores.keyword_evidence);
}

// A paragraph-long query ranks by all its informative words, not only its
// rarest few: the memory that holds eight of its ten words comes first,
// above those that hold its two rarest.
TEST_F(RecallTest, ALongQueryWeighsAllItsInformativeWords) {
  const std::vector<std::string> words = {"alpine",  "bramble", "cobalt", "dune",   "ember",
                                          "fjord",   "granite", "heron",  "islet",  "juniper"};
  auto low = [](StoredMemory& m) { m.importance = 0.2; };
  // Each of the first eight words in 25 memories, the last two in 20; all
  // memories equally similar to the query.
  for (size_t w = 0; w < words.size(); ++w) {
    const int n = w < 8 ? 24 : 20;
    for (int i = 0; i < n; ++i) {
      add(at_cosine(0.5, 1 + (w + i) % 7), str_cat(words[w], " and some filler text ", i), low);
    }
  }
  for (int i = 0; i < 40; ++i) add(at_cosine(0.5, 1 + i % 7), str_cat("nothing to see ", i), low);
  std::string eight;
  for (size_t w = 0; w < 8; ++w) eight += words[w] + " ";
  const std::string target = add(at_cosine(0.5, 3), eight, low);
  std::string query_text = "What do we know about";
  for (const std::string& w : words) query_text += " the " + w;
  RecallQuery q = query(3);
  q.query_text = query_text;
  q.skip_reinforce = true;
  const auto results = recall(q);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].rid, target);
  for (const RecallResult& r : results) {
    EXPECT_LE(r.scores.keyword_evidence, results[0].scores.keyword_evidence);
  }
}

// ---------------------------------------------------------------------------
// The fusion of the channels

double contribution_sum(const RecallResult& r) {
  const ScoreContributions& c = r.scores.contributions;
  return c.similarity + c.decay + c.recency + c.importance + c.graph_proximity + c.keyword +
         c.valence;
}

void expect_contributions_add_up(const std::vector<RecallResult>& results) {
  for (const RecallResult& r : results) {
    EXPECT_NEAR(contribution_sum(r), r.score, 1e-12 * std::max(1.0, std::fabs(r.score)))
        << r.text;
  }
}

// Small collections where the relevant memory ranks first with all its
// evidence weighed against the query's other candidates, and where earlier
// a term the keyword searches were bounded to leave out, or one candidate
// far above the rest, pushed it out of the list:
//  - "pruned term": the query's four words; the relevant memory holds the
//    second and the commonest, which the searches leave out (the three
//    rarer ones fill their bound); two memories a little more similar hold
//    the second word alone.
//  - "similarity outlier": one memory far nearer the query than any other,
//    holding none of its words; the relevant memory holds both words in a
//    longer text and is the nearest of the rest; three memories hold just
//    the two words and are less similar.
TEST_F(RecallTest, EveryTermAndEveryCandidateWeighTheEvidence) {
  struct Doc {
    double cosine;
    int other;  // the axis its vector leaves the query's towards
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Doc> docs;
    std::string query;
    size_t top_k;
    std::string relevant;
  };
  std::vector<Case> cases;
  {
    Case c{"pruned term", {}, "alpine bramble cobalt dune", 2, "bramble dune"};
    const std::pair<const char*, int> words[] = {
        {"alpine", 28}, {"bramble", 28}, {"cobalt", 28}, {"dune", 43}};
    for (const auto& [word, n] : words) {
      for (int i = 0; i < n; ++i) c.docs.push_back({0.1, 1 + i % 7, str_cat(word, " filler note ", i)});
    }
    for (int i = 0; i < 60; ++i) c.docs.push_back({0.12, 1 + i % 7, str_cat("nothing here ", i)});
    c.docs.push_back({0.50, 2, "bramble dune"});
    c.docs.push_back({0.52, 3, "bramble notes"});
    c.docs.push_back({0.52, 4, "bramble papers"});
    cases.push_back(c);
  }
  {
    Case c{"similarity outlier", {}, "harbour lantern", 3, "the harbour lantern was lit again"};
    c.docs.push_back({0.95, 1, "a note about something else entirely"});
    c.docs.push_back({0.65, 2, "the harbour lantern was lit again"});
    for (int i = 0; i < 3; ++i) c.docs.push_back({0.45, 3 + i, str_cat("harbour lantern ", i)});
    for (int i = 0; i < 20; ++i) {
      c.docs.push_back({0.2 + 0.01 * i, 1 + i % 7, str_cat("filler memory number ", i)});
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string relevant;
    for (const Doc& d : c.docs) {
      const std::string rid = add(at_cosine(d.cosine, static_cast<size_t>(d.other)), d.text);
      if (d.text == c.relevant) relevant = rid;
    }
    RecallQuery q = query(c.top_k);
    q.query_text = c.query;
    q.skip_reinforce = true;
    const auto results = recall(q);
    EXPECT_NE(find_rid(results, relevant), nullptr);
    expect_contributions_add_up(results);
  }
}

// The postings a recall keeps for the terms the keyword search left out
// weigh as a walk of the index does: a second recall gives the first's
// keyword evidence, and after memories holding the terms are recorded, the
// evidence is what an engine that kept none gives.
TEST_F(RecallTest, KeptPostingsWeighAsAWalkOfTheIndexAsItIsNow) {
  struct Doc {
    double cosine;
    int other;
    std::string text;
  };
  std::vector<Doc> docs;
  const std::pair<const char*, int> words[] = {
      {"alpine", 28}, {"bramble", 28}, {"cobalt", 28}, {"dune", 43}};
  for (const auto& [word, n] : words) {
    for (int i = 0; i < n; ++i) docs.push_back({0.1, 1 + i % 7, str_cat(word, " filler note ", i)});
  }
  for (int i = 0; i < 60; ++i) docs.push_back({0.12, 1 + i % 7, str_cat("nothing here ", i)});
  docs.push_back({0.50, 2, "bramble dune"});
  docs.push_back({0.52, 3, "bramble notes"});
  const std::vector<Doc> later = {{0.55, 4, "dune dune bramble"},
                                  {0.3, 5, "a dune at dusk"},
                                  {0.51, 6, "cobalt dune alpine dune"}};
  std::unordered_map<std::string, std::string> text_of;
  const auto add_docs = [&](const std::vector<Doc>& ds) {
    for (const Doc& d : ds) {
      text_of[add(at_cosine(d.cosine, static_cast<size_t>(d.other)), d.text)] = d.text;
    }
  };
  // The keyword evidence of each memory served, by text.
  using Evidence = std::map<std::string, double>;
  const auto evidence = [&] {
    RecallQuery q = query(500);
    q.query_text = "alpine bramble cobalt dune";
    q.skip_reinforce = true;
    Evidence out;
    for (const RecallResult& r : recall(q)) out[text_of.at(r.rid)] = r.scores.keyword_evidence;
    return out;
  };
  // The same memories with the same evidence (to rounding: the order the
  // candidates are met in may differ).
  const auto same = [](const Evidence& a, const Evidence& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [text, e] : a) {
      auto it = b.find(text);
      if (it == b.end() || std::abs(it->second - e) > 1e-12) return false;
    }
    return true;
  };
  add_docs(docs);
  const auto first = evidence();
  EXPECT_TRUE(same(evidence(), first));
  add_docs(later);
  const auto after = evidence();
  EXPECT_FALSE(same(after, first));
  SetUp();
  add_docs(docs);
  add_docs(later);
  EXPECT_TRUE(same(evidence(), after));
}

// With equal importance, decay and recency, a memory that both channels
// rank first (the query's most similar memory and its best keyword match)
// is served first, whatever the other memories hold.
TEST_F(RecallTest, AMemoryBothChannelsRankFirstIsFirst) {
  const std::vector<std::string> words = {"harbour", "lantern", "quarry", "violin",  "meadow",
                                          "glacier", "pepper",  "saddle", "thimble", "walnut"};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    SetUp();
    std::vector<float> q(testing::kRecallDim);
    for (float& x : q) x = unit(rng);
    const size_t a = pick(rng);
    const size_t b = (a + 1 + pick(rng) % (words.size() - 1)) % words.size();
    const std::string query_text = words[a] + " " + words[b];
    // The others hold other words, and one of the query's at most once.
    for (int i = 0; i < 40; ++i) {
      std::vector<float> v(testing::kRecallDim);
      for (float& x : v) x = unit(rng);
      std::string text = i % 2 == 0 ? words[i % 4 == 0 ? a : b] + " " : "";
      for (int w = 0; w < 3 + i % 5; ++w) {
        const size_t k = pick(rng);
        if (k != a && k != b) text += words[k] + " ";
      }
      add(v, text);
    }
    // Nearest to the query, and holding just its words.
    const std::string both = add(q, query_text);
    RecallQuery rq = query(10, q);
    rq.query_text = query_text;
    rq.skip_reinforce = true;
    const auto results = recall(rq);
    ASSERT_FALSE(results.empty());
    const RecallResult* first = find_rid(results, both);
    ASSERT_NE(first, nullptr);
    for (const RecallResult& r : results) {
      ASSERT_LE(r.scores.similarity_evidence, first->scores.similarity_evidence);
      ASSERT_LE(r.scores.keyword_evidence, first->scores.keyword_evidence);
    }
    EXPECT_EQ(results[0].rid, both);
    expect_contributions_add_up(results);
  }
}

// Every hit's contributions add up to its score, whichever channels admitted
// and lifted it: keyword relevance, the graph, the emotional channel, a
// never-recalled memory and the reserved keyword place.
TEST_F(RecallTest, ContributionsAddUpToTheScoreOfEveryHit) {
  auto cold = [](StoredMemory& m) { m.tier = "cold"; };
  add(axis(0), "meeting notes about the harbour");
  const std::string linked = add(at_cosine(0.8), "meeting with alice");
  add(at_cosine(0.7, 2), "a quokka in the harbour", cold);  // keyword only
  const std::string sad = add(at_cosine(0.3, 3), "a gloomy day", [](StoredMemory& m) {
    m.tier = "cold";
    m.importance = 0.8;
  });
  set_fields(sad, -0.9, 0.8);
  for (int i = 0; i < 30; ++i) add(at_cosine(0.6 - 0.01 * i, 4 + i % 4), str_cat("filler ", i));
  db_->with_graph_write([&](GraphIndex& g) {
    g.ensure_entity("alice", "person", 2);
    g.link_memory(linked, "alice");
  });
  for (const char* text : {"alice harbour quokka", "sad quokka harbour day", "most"}) {
    SCOPED_TRACE(text);
    for (size_t top_k : {1, 3, 10}) {
      RecallQuery q = query(top_k);
      q.query_text = text;
      q.expand_entities = true;
      q.skip_reinforce = true;
      expect_contributions_add_up(recall(q));
    }
  }
}

// The learner scores an impression as recall scored its hit: from the
// features an impression stores, under the weights that ranked it, the
// learner's score is the served one, keyword relevance, graph lift and
// reserved place included.
TEST_F(RecallTest, TheLearnersScoreIsTheServedScore) {
  auto cold = [](StoredMemory& m) { m.tier = "cold"; };
  const std::string plain = add(axis(0), "meeting notes");
  const std::string linked = add(at_cosine(0.8), "lunch with alice");
  add(at_cosine(0.6, 2), "a quokka by the harbour", cold);
  for (int i = 0; i < 30; ++i) add(at_cosine(0.5 - 0.01 * i, 3 + i % 5), str_cat("filler ", i));
  db_->with_graph_write([&](GraphIndex& g) {
    g.ensure_entity("alice", "person", 2);
    g.link_memory(linked, "alice");
  });
  RecallQuery q = query(5);
  q.query_text = "alice quokka harbour notes";
  q.expand_entities = true;
  const auto results = recall(q);
  db_->flush_deferred();
  const LearnedWeights w = current_learned_weights(*db_);

  ConnectionGuard c = db_->reader();
  Statement st = c->prepare(
      "SELECT rid, f_similarity, f_decay, f_recency, f_importance, f_valence, keyword_boosted, "
      "f_relative_similarity, f_keyword, f_fixed_part, score FROM recall_impressions");
  size_t rows = 0;
  bool saw_keyword = false;
  bool saw_lift = false;
  while (st.step()) {
    ++rows;
    LabeledImpression li;
    li.f_similarity = st.column_double(1);
    li.f_decay = st.column_double(2);
    li.f_recency = st.column_double(3);
    li.f_importance = st.column_double(4);
    li.f_valence = st.column_double(5);
    li.keyword_boosted = st.column_int64(6) != 0;
    li.f_similarity_evidence = st.column_double(7);
    li.f_keyword_evidence = st.column_double(8);
    li.f_fixed_part = st.column_double(9);
    const double served = st.column_double(10);
    SCOPED_TRACE(st.column_text(0));
    EXPECT_NEAR(impression_score(w, li), served, 1e-12 * std::max(1.0, std::fabs(served)));
    saw_keyword = saw_keyword || li.f_keyword_evidence > 0;
    saw_lift = saw_lift || li.f_fixed_part > 0;
    if (st.column_text(0) == plain) {
      EXPECT_EQ(li.f_fixed_part, 0.0);
    }
  }
  EXPECT_EQ(rows, results.size());
  EXPECT_TRUE(saw_keyword);
  EXPECT_TRUE(saw_lift);
}

TEST_F(RecallTest, EncryptedDatabaseRunsNoFullTextSearch) {
  const std::vector<uint8_t> key(32, 7);
  db_ = VexlorDB::open_encrypted(":memory:", testing::kRecallDim, key);
  add(at_cosine(0.9), "zebra crossing");
  const std::string keyword_only = add(at_cosine(0.9, 2), "zebra herd",
                                       [](StoredMemory& m) { m.tier = "cold"; });
  RecallQuery q = query(10);
  q.query_text = "zebra";
  const auto results = recall(q);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(has_reason(results[0], "keyword_match"));
  EXPECT_EQ(results[0].text, "zebra crossing");  // hydrated as plaintext
  EXPECT_EQ(find_rid(results, keyword_only), nullptr);
}

// ---------------------------------------------------------------------------
// Valence and cold-memory channels

TEST_F(RecallTest, ValenceChannelAdmitsSameSignMemoriesOfEmotionalQueries) {
  add(axis(0));
  auto cold = [](StoredMemory& m) {
    m.tier = "cold";
    m.importance = 0.6;
  };
  const std::string negative = add(at_cosine(0.3), "m", cold);
  const std::string positive = add(at_cosine(0.3), "m", cold);
  const std::string weak = add(at_cosine(0.3), "m", cold);
  set_fields(negative, -0.8, 0.8);
  set_fields(positive, 0.8, 0.8);
  set_fields(weak, -0.3, 0.8);
  RecallQuery q = query(10);
  q.query_text = "sad angry frustrated day";
  q.skip_reinforce = true;
  const auto results = recall(q);
  const RecallResult* hit = find_rid(results, negative);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->why_retrieved.back(), "valence_match");
  EXPECT_EQ(find_rid(results, positive), nullptr);
  EXPECT_EQ(find_rid(results, weak), nullptr);
}

// The never-recalled memories are searched when nothing scored well: when
// no candidate is near the query or matches its words, judged on the
// candidates' own cosines (not on how far the best of a poor lot stands out
// from the rest, which it may do by far).
TEST_F(RecallTest, ColdMemoryChannelRunsOnlyWhenNothingScoredWell) {
  auto never_indexed = [](StoredMemory& m) { m.tier = "cold"; m.importance = 0.2; };
  const double month_ago = now_secs() - 30 * 86400.0;
  struct Case {
    const char* name;
    std::function<void()> store;
    bool cold_admitted;
  };
  const Case cases[] = {
      {"one memory pointing away",
       [&] { add(axis(0, -1.0f), "unrelated", [](StoredMemory& m) { m.importance = 0.1; }); },
       true},
      {"one memory at the query", [&] {
         add(axis(0), "unrelated", [](StoredMemory& m) { m.importance = 1.0; });
       }, false},
      {"the best of a poor lot, far above the rest",
       [&] {
         auto weak = [&](StoredMemory& m) {
           m.importance = 0.1;
           m.created_at = month_ago;
         };
         for (int i = 0; i < 30; ++i) add(at_cosine(0.05, 1 + i % 7), "unrelated", weak);
         add(at_cosine(0.3, 2), "unrelated", weak);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.store();
    const std::string cold = add(at_cosine(0.5), "most quiet lighthouse", never_indexed);
    RecallQuery q = query(10);
    // "most" is a main stop word but a fallback term.
    q.query_text = "most";
    q.skip_reinforce = true;
    const auto results = recall(q);
    const RecallResult* hit = find_rid(results, cold);
    EXPECT_EQ(hit != nullptr, c.cold_admitted);
    if (hit) {
      EXPECT_EQ(hit->why_retrieved.back(), "cold_memory");
    }
  }
}

// A keyword hit is lifted into the last place by its cosine (at least
// 0.25), read as it is, not by how far it stands out from the candidates:
// three memories near the query fill the places, ten far from it hold the
// query's word (none standing out among them), and the nearest of those is
// lifted when its cosine is 0.3, not when it is 0.2.
TEST_F(RecallTest, TheKeywordReservationReadsTheCosine) {
  auto cold = [](StoredMemory& m) { m.tier = "cold"; };
  for (const double cosine : {0.3, 0.2}) {
    SCOPED_TRACE(cosine);
    SetUp();
    for (size_t i = 0; i < 3; ++i) add(at_cosine(0.95 - 0.01 * i, 1 + i), "a stored memory");
    for (size_t i = 0; i < 20; ++i) add(at_cosine(0.3 + 0.01 * i, 1 + i % 7), "a stored memory");
    const std::string keyword = add(at_cosine(cosine, 4), "the quokka", cold);
    for (size_t i = 0; i < 9; ++i) add(at_cosine(0.1, 1 + i % 7), str_cat("a quokka ", i), cold);
    RecallQuery q = query(3);
    q.query_text = "quokka";
    q.skip_reinforce = true;
    const auto results = recall(q);
    ASSERT_EQ(results.size(), 3u);
    const RecallResult* hit = find_rid(results, keyword);
    EXPECT_EQ(hit != nullptr, cosine >= 0.25);
    if (hit) {
      EXPECT_EQ(results.back().rid, keyword);
      EXPECT_TRUE(has_reason(*hit, "keyword_reserved"));
    }
  }
}

// ---------------------------------------------------------------------------
// Finishing

RecallResult scored(std::string rid, double score, double similarity = 0.5,
                     bool keyword = false) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  r.scores.similarity = similarity;
  if (keyword) r.why_retrieved.emplace_back("keyword_match");
  return r;
}

TEST(KeywordReservationTest, OnlyTheLastPlaceGoesToAKeywordHit) {
  struct Case {
    const char* name;
    size_t top_k;
    std::vector<std::pair<size_t, double>> keyword_hits;  // (position, similarity)
    std::vector<std::string> expected_top;                // the first top_k rids after
  };
  const std::vector<Case> cases = {
      {"strong hit at position 9", 5, {{9, 0.3}}, {"r0", "r1", "r2", "r3", "r9"}},
      {"weak hit stays", 5, {{9, 0.2}}, {"r0", "r1", "r2", "r3", "r4"}},
      {"inside the cut already", 5, {{2, 0.9}}, {"r0", "r1", "r2", "r3", "r4"}},
      // A keyword hit in the top_k already: one below the cut would only
      // displace a better result.
      {"one inside, one below", 5, {{4, 0.3}, {7, 0.9}}, {"r0", "r1", "r2", "r3", "r4"}},
      {"one of four, the most similar", 5, {{6, 0.3}, {7, 0.9}, {8, 0.5}, {9, 0.8}},
       {"r0", "r1", "r2", "r3", "r7"}},
      // The best result keeps the only place.
      {"top_k 1", 1, {{3, 0.9}}, {"r0"}},
  };
  for (const Case& c : cases) {
    std::vector<RecallResult> list;
    for (size_t i = 0; i < 10; ++i) list.push_back(scored(str_cat("r", i), 1.0 - 0.05 * i));
    for (auto [pos, sim] : c.keyword_hits) {
      list[pos].scores.similarity = sim;
      list[pos].why_retrieved.emplace_back("keyword_match");
    }
    const double displaced = list[c.top_k - 1].score;
    reserve_keyword_place(list, c.top_k);
    std::vector<std::string> top;
    for (size_t i = 0; i < c.top_k; ++i) top.push_back(list[i].rid);
    EXPECT_EQ(top, c.expected_top) << c.name;
    size_t reserved = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(list[i - 1].score, list[i].score) << c.name << " " << i;
      }
      if (!has_reason(list[i], "keyword_reserved")) continue;
      ++reserved;
      EXPECT_EQ(i, c.top_k - 1) << c.name;
      EXPECT_EQ(list[i].score, displaced + 0.001) << c.name;
      EXPECT_EQ(list[i + 1].score, displaced) << c.name;  // moved out of the top_k
    }
    EXPECT_LE(reserved, 1u) << c.name;
  }
}

// A lift never passes the result before the reserved place, however close
// the scores are.
TEST(KeywordReservationTest, ALiftStaysBelowThePlaceBefore) {
  std::vector<RecallResult> list = {scored("a", 1.0), scored("b", 0.9995), scored("c", 0.9994),
                                    scored("k", 0.1, 0.5, /*keyword=*/true)};
  reserve_keyword_place(list, 2);
  EXPECT_EQ(rids_of(list), (std::vector<std::string>{"a", "k", "b", "c"}));
  EXPECT_EQ(list[1].score, 1.0);  // tied with the place before, and after it
}

TEST(DiversityTest, SelectionSkipsNearDuplicatesAndKeepsScoreOrderWithoutVectors) {
  std::vector<RecallResult> list;
  for (int i = 0; i < 4; ++i) list.push_back(scored(str_cat("r", i), 1.0 - 0.1 * i));
  using V = std::vector<float>;
  struct Case {
    const char* name;
    std::vector<V> vectors;
    size_t top_k;
    std::vector<size_t> selected;
  };
  const std::vector<Case> cases = {
      {"no vectors", {{}, {}, {}, {}}, 3, {0, 1, 2}},
      {"identical vectors", {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, 3, {0}},
      {"redundant second", {{1, 0}, {1, 0.1f}, {0, 1}, {0.7f, 0.7f}}, 3, {0, 2, 3}},
      {"top_k 0", {{}, {}, {}, {}}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_diverse(list, c.vectors, c.top_k), c.selected) << c.name;
  }
  EXPECT_TRUE(diversity_applies(30, 10));
  EXPECT_FALSE(diversity_applies(29, 10));
  EXPECT_TRUE(diversity_applies(20, 2));
  EXPECT_FALSE(diversity_applies(12, 10));
}

// Texts the embedder places close together and scores a hair apart: the
// second best is a little more like the best than the others are, which
// must not cost it its place to a result scored far below.
TEST(DiversityTest, PenaltyFollowsTheListsOwnSimilaritiesAndGaps) {
  const std::vector<double> cosine_to_best = {1.0, 0.85, 0.80, 0.80, 0.80, 0.60};
  std::vector<RecallResult> list;
  std::vector<std::vector<float>> vectors;
  for (size_t i = 0; i < cosine_to_best.size(); ++i) {
    list.push_back(scored(str_cat("r", i), 1.0 - 0.01 * static_cast<double>(i)));
    vectors.push_back(i == 0 ? testing::axis(0) : testing::at_cosine(cosine_to_best[i], i));
  }
  EXPECT_EQ(select_diverse(list, vectors, 3), (std::vector<size_t>{0, 1, 2}));
  // A result far more alike the best than the list's typical one gives
  // way to one within the score gap, and only to that.
  vectors[1] = testing::at_cosine(0.97, 1);
  list[1].score = 0.985;
  EXPECT_EQ(select_diverse(list, vectors, 3), (std::vector<size_t>{0, 2, 1}));
}

// Keys at the edges of the range, keys that share their low or high bits,
// and more keys than were reserved: each added key is found, no other is.
TEST(KeySetTest, FindsExactlyTheAddedKeys) {
  std::vector<uint64_t> keys = {0, 1, ~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{1} << 63};
  for (uint64_t i = 0; i < 300; ++i) {
    keys.push_back(i << 32);                 // one place, many generations
    keys.push_back((uint64_t{7} << 32) | i);  // one generation, many places
  }
  KeySet set;
  set.reserve(10);
  std::set<uint64_t> added;
  for (size_t i = 0; i < keys.size(); i += 2) {
    set.insert(keys[i]);
    set.insert(keys[i]);  // again: no change
    added.insert(keys[i]);
  }
  for (uint64_t key : keys) EXPECT_EQ(set.contains(key), added.contains(key)) << key;
  EXPECT_FALSE(KeySet().contains(0));
  EXPECT_FALSE(KeySet().contains(~uint64_t{0}));
}

// The selection measured the plain way: at each pick, every unselected
// result's largest cosine to the selected ones, from scratch.
std::vector<size_t> select_diverse_measuring_all(const std::vector<double>& scores,
                                                 const std::vector<std::vector<float>>& vectors,
                                                 size_t top_k) {
  const size_t n = scores.size();
  if (n == 0 || top_k == 0) return {};
  std::vector<size_t> selected = {0};
  auto largest_cosine = [&](size_t i) {
    double largest = 0.0;
    for (size_t s : selected) {
      if (vectors[i].empty() || vectors[s].empty()) continue;
      largest = std::max(largest, kernels::cosine_similarity(vectors[i], vectors[s]));
    }
    return largest;
  };
  std::vector<double> to_best;
  for (size_t i = 1; i < n; ++i) {
    if (!vectors[i].empty()) to_best.push_back(largest_cosine(i));
  }
  const double typical = to_best.empty() ? 0.0
                                          : std::accumulate(to_best.begin(), to_best.end(), 0.0) /
                                                static_cast<double>(to_best.size());
  const size_t last = std::min(n, top_k) - 1;
  const double gap = last == 0 ? 0.0 : (scores[0] - scores[last]) / static_cast<double>(last);
  while (selected.size() < top_k) {
    std::optional<size_t> best;
    double best_value = 0;
    for (size_t i = 0; i < n; ++i) {
      const double cosine = largest_cosine(i);
      if (std::find(selected.begin(), selected.end(), i) != selected.end() || cosine > 0.98) {
        continue;
      }
      const double redundancy =
          typical < 1.0 ? std::max(0.0, (cosine - typical) / (1.0 - typical)) : 0.0;
      const double value = scores[i] - gap * redundancy;
      if (!best || total_order_key(value) > total_order_key(best_value)) {
        best = i;
        best_value = value;
      }
    }
    if (!best) break;
    selected.push_back(*best);
  }
  return selected;
}

// Lists of clustered vectors (near duplicates, redundant and distinct
// ones, some results without a vector), with ties among the scores and
// scores out of order: the selection is the one measuring every result
// against every selection gives.
TEST(DiversityTest, SelectionMatchesMeasuringEveryResult) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t n = 1 + rng() % 60;
    const size_t dim = 1 + rng() % 12;
    const size_t top_k = rng() % 12;
    const double spread = std::array{0.01, 0.2, 1.0}[rng() % 3];
    std::vector<std::vector<float>> centres(1 + rng() % 4, std::vector<float>(dim));
    for (auto& c : centres) {
      for (float& x : c) x = noise(rng);
    }
    std::vector<double> scores(n);
    std::vector<std::vector<float>> vectors(n);
    for (size_t i = 0; i < n; ++i) {
      scores[i] = rng() % 5 == 0 && i > 0 ? scores[i - 1] : 1.0 - 0.5 * unit(rng);
      if (rng() % 8 == 0) continue;  // no vector
      vectors[i] = centres[rng() % centres.size()];
      for (float& x : vectors[i]) x += static_cast<float>(spread) * noise(rng);
    }
    if (round % 2 == 0) std::sort(scores.begin(), scores.end(), std::greater<>());
    std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
    EXPECT_EQ(select_diverse(scores, spans, top_k),
              select_diverse_measuring_all(scores, vectors, top_k));
  }
}

TEST_F(RecallTest, IdenticalVectorsShortenTheList) {
  for (int i = 0; i < 25; ++i) add(at_cosine(0.8));
  EXPECT_EQ(recall(query(5)).size(), 1u);
}

TEST_F(RecallTest, OrderSortsTheChosenHits) {
  std::vector<std::string> rids;
  const double now = now_secs();
  for (int i = 0; i < 4; ++i) {
    rids.push_back(add(at_cosine(0.9 - 0.2 * i), "m",
                       [&](StoredMemory& m) { m.created_at = now - 1000.0 * (4 - i); }));
  }
  set_fields(rids[0], 0, 0.2);
  set_fields(rids[1], 0, 0.9);
  set_fields(rids[2], 0, 0.5);
  set_fields(rids[3], 0, 0.7);
  struct Case {
    std::optional<std::string> order;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {rids[0], rids[1], rids[2]}},
      {"certainty", {rids[1], rids[2], rids[0]}},
      {"recency", {rids[2], rids[1], rids[0]}},
  };
  for (const Case& c : cases) {
    RecallQuery q = query(3);
    q.order = c.order;
    q.skip_reinforce = true;
    EXPECT_EQ(rids_of(recall(q)), c.expected) << c.order.value_or("relevance");
  }
}

TEST_F(RecallTest, HitsAreHydrated) {
  const std::string rid = add(axis(0), "the text", [](StoredMemory& m) {
    m.metadata = {{"k", 1}};
  });
  const auto results = recall(query(1));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, rid);
  EXPECT_EQ(results[0].text, "the text");
  EXPECT_EQ(results[0].metadata, nlohmann::json({{"k", 1}}));
}

TEST_F(RecallTest, SupersededMemoriesFollowTheReadPolicy) {
  const std::string older = add(at_cosine(0.9));
  const std::string newer = add(at_cosine(0.8));
  supersede(newer, older);
  struct Case {
    bool exclude_policy;
    bool include_superseded;
    bool older_served;
  };
  for (const Case& c : {Case{true, false, false}, Case{true, true, true}, Case{false, false, true}}) {
    db_->set_status_read_policy(c.exclude_policy);
    RecallQuery q = query(5);
    q.include_superseded = c.include_superseded;
    const uint64_t served_before = db_->superseded_served_counter().load();
    const auto results = recall(q);
    const RecallResult* hit = find_rid(results, older);
    ASSERT_EQ(hit != nullptr, c.older_served) << c.exclude_policy << c.include_superseded;
    if (!hit) continue;
    EXPECT_TRUE(hit->superseded);
    EXPECT_EQ(hit->superseded_by, newer);
    EXPECT_EQ(hit->why_retrieved.back(), "\u26a0 superseded by a newer record \u2014 likely outdated");
    EXPECT_EQ(db_->superseded_served_counter().load(), served_before + 1);
  }
}

// The superseded check asks only about the part of the ranked list that can
// be served: the prefix until it keeps enough for the diversity step, and
// the keyword hits below it; the rest is dropped unasked.
TEST_F(RecallTest, SupersededCheckCoversWhatCanBeServed) {
  std::vector<RecallResult> ranked;
  for (int i = 0; i < 150; ++i) {
    RecallResult r;
    r.rid = add(axis(0));
    r.score = 1.0 - i / 1000.0;
    if (i == 100 || i == 120) r.why_retrieved = {"keyword_match"};
    ranked.push_back(std::move(r));
  }
  const std::string newer = add(axis(1));
  for (int i : {1, 5, 120}) supersede(newer, ranked[i].rid);

  std::vector<RecallResult> results = ranked;
  drop_superseded(*db_, results, 2);  // enough: 20 kept; one chunk of 64 asked
  std::vector<std::string> expected;
  for (int i = 0; i < 64; ++i) {
    if (i != 1 && i != 5) expected.push_back(ranked[i].rid);
  }
  expected.push_back(ranked[100].rid);  // a keyword hit below: asked and kept
  std::vector<std::string> got;
  for (const RecallResult& r : results) got.push_back(r.rid);
  EXPECT_EQ(got, expected);

  // A list shorter than enough is checked whole.
  results.assign(ranked.begin(), ranked.begin() + 30);
  drop_superseded(*db_, results, 10);
  EXPECT_EQ(results.size(), 28u);
}

// ---------------------------------------------------------------------------
// Coherence with corrections

TEST_F(RecallTest, CorrectionsDuringTheRunRetryUpToEightTimes) {
  add(axis(0));
  int runs = 0;
  struct Case {
    int bumping_runs;
    std::string error;
    int expected_runs;
  };
  const std::string contended =
      "recall could not obtain a coherent snapshot after 8 attempts (concurrent corrections kept "
      "interleaving); retry";
  for (const Case& c : {Case{1, "<no error>", 2}, Case{100, contended, 8}}) {
    runs = 0;
    set_after_search_hook_for_testing([&](VexlorDB& db) {
      if (++runs <= c.bumping_runs) db.publication_seq().fetch_add(2);
    });
    EXPECT_EQ(error_text([&] { recall(query(3)); }), c.error);
    EXPECT_EQ(runs, c.expected_runs);
  }
  set_after_search_hook_for_testing({});
  // Only the run that succeeded wrote its impressions.
  EXPECT_EQ(impressions(), 1);
}

TEST_F(RecallTest, HalfPublishedCorrectionThatNeverEndsFailsWithoutARun) {
  add(axis(0));
  int runs = 0;
  set_after_search_hook_for_testing([&](VexlorDB&) { ++runs; });
  db_->publication_seq().fetch_add(1);
  EXPECT_EQ(error_text([&] { recall(query(3)); }),
            "recall could not obtain a coherent snapshot after 0 attempts (concurrent corrections "
            "kept interleaving); retry");
  set_after_search_hook_for_testing({});
  EXPECT_EQ(runs, 0);
  db_->publication_seq().fetch_add(1);
  EXPECT_EQ(recall(query(3)).size(), 1u);
}

TEST_F(RecallTest, SkipReinforceWritesNoImpressions) {
  add(axis(0));
  RecallQuery q = query(3);
  q.skip_reinforce = true;
  EXPECT_EQ(recall(q).size(), 1u);
  EXPECT_EQ(impressions(), 0);
  q.skip_reinforce = false;
  recall(q);
  EXPECT_EQ(impressions(), 1);
}

// An old memory is stamped aged while it is rarely accessed; the count
// includes the reinforcements still queued, also while a host transaction
// keeps them from being committed (they were not counted then).
TEST_F(RecallTest, AgedStampCountsQueuedReinforcements) {
  const std::string old_rid = add(axis(0), "an old memory", [](StoredMemory& m) {
    m.created_at = now_secs() - 100 * 86400.0;
  });
  const auto aged = [&] {
    const std::vector<RecallResult> hits = recall(query(3));
    const RecallResult* hit = find_rid(hits, old_rid);
    return hit != nullptr && hit->aged_last_verified.has_value();
  };
  db_->writer()->exec("BEGIN");
  EXPECT_TRUE(aged());   // one access: this recall's
  EXPECT_FALSE(aged());  // two, one of them still queued
  db_->writer()->exec("ROLLBACK");
  EXPECT_EQ(testing::query_int(*db_, "SELECT access_count FROM memories WHERE rid = '" + old_rid + "'"),
            2);
}

}  // namespace
}  // namespace vexlordb::recall
