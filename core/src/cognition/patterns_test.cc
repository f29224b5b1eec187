/*
 * Tests the pattern store, the miners and the whole mining run against real databases, in memory
 * except for the encrypted case, which needs a file. Fixtures write memories, relations or raw SQL
 * rows, then call a miner directly and compare its candidates, or go through upsert_pattern and
 * read back with get_patterns. Miners read both the tables and the scoring cache, so the memory
 * fixture has to keep the two in step. Most expected numbers depend on the default PatternConfig,
 * and changing a default can move a fixture across a threshold.
 */
#include "cognition/patterns.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "claims/relate.h"
#include "cognition/pattern_miners.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/oplog_payload.h"
#include "memories/storage_tiers.h"
#include "memories/write_test_support.h"

namespace vexlordb::cognition {
namespace {

using testing::query_int;

// Databases are opened with this dimension, so fixture vectors must have the same length.
constexpr size_t kPatternDim = 8;
constexpr double kSecondsPerDay = 86400.0;

// The context stays an empty object, to which the upsert adds the dedup key, and holds_memory_text
// stays false.
RawPattern candidate(std::string type, std::string key, double confidence) {
  RawPattern p;
  p.pattern_type = std::move(type);
  p.description = "a pattern";
  p.dedup_key = std::move(key);
  p.confidence = confidence;
  return p;
}

// Vectors that differ only in a small second component are nearly parallel. Tilts 0 and 0.1 have
// cosine 1 / sqrt(1.01), about 0.995, far above the default thresholds of 0.55 and 0.5.
std::vector<float> tilted(float tilt) {
  std::vector<float> v(kPatternDim, 0.0f);
  v[0] = 1.0f;
  v[1] = tilt;
  return v;
}

// One memory written as a fixture, with the columns the miners read.
struct Row {
  std::string rid;
  double created_at = 0;  // 0: now
  std::vector<float> embedding;
  std::string text = "a stored memory";
  std::string domain = "general";
  std::string type = "episodic";
  double valence = 0;
  double importance = 0.5;
};

// Stores the memory in two steps, because domain and valence are set by a separate UPDATE. The
// scoring row is then reloaded and put in the cache, since miners that read the cache would
// otherwise miss those two values.
void put(VexlorDB& db, const Row& r) {
  testing::store_memory(db, {.rid = r.rid,
                             .text = r.text,
                             .memory_type = r.type,
                             .importance = r.importance,
                             .embedding = r.embedding,
                             .created_at = r.created_at});
  std::optional<ScoringRow> row;
  db.write([&](Connection& c) {
    c.execute("UPDATE memories SET domain = ?1, valence = ?2 WHERE rid = ?3", r.domain, r.valence,
              r.rid);
    // Read inside the same write, after the UPDATE, so the row carries the new domain and valence.
    row = load_scoring_row(c, nullptr, r.rid);
  });
  db.cache_insert(r.rid, std::move(*row));
}

// Each test gets its own empty in-memory database and an untouched default configuration.
class PatternsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", kPatternDim); }
  std::shared_ptr<VexlorDB> db_;
  PatternConfig config_;
};

// ---------------------------------------------------------------------------
// The store

TEST_F(PatternsTest, UpsertCreatesOncePerTypeAndKeyThenReconfirms) {
  RawPattern p = candidate("co_occurrence", "co_occurrence:alice,bob", 0.3);
  p.context = {{"shared_count", 3}};
  p.entity_names = {"alice", "bob"};
  // The repeated rid is deliberate: the stored list keeps both, the evidence table holds one row.
  p.evidence_rids = {"r1", "r1"};
  EXPECT_TRUE(upsert_pattern(*db_, p, 1000.0));
  p.confidence = 0.5;
  EXPECT_FALSE(upsert_pattern(*db_, p, 2000.0));
  // A weaker sighting still counts and moves last_confirmed, but must not lower the confidence.
  p.confidence = 0.1;
  EXPECT_FALSE(upsert_pattern(*db_, p, 3000.0));
  // The same key under another type is a separate pattern, so this inserts.
  EXPECT_TRUE(upsert_pattern(*db_, candidate("entity_hub", "co_occurrence:alice,bob", 0.2), 1.0));

  const std::vector<Pattern> got = get_patterns(*db_, "co_occurrence", std::nullopt, 50);
  ASSERT_EQ(got.size(), 1u);
  const Pattern& s = got[0];
  EXPECT_EQ(s.occurrence_count, 3);
  EXPECT_DOUBLE_EQ(s.confidence, 0.5);
  EXPECT_DOUBLE_EQ(s.first_seen, 1000.0);
  EXPECT_DOUBLE_EQ(s.last_confirmed, 3000.0);
  EXPECT_EQ(s.status, "active");
  // nlohmann objects keep their keys sorted, which makes the dumped text stable enough to compare.
  EXPECT_EQ(s.context.dump(), R"({"dedup_key":"co_occurrence:alice,bob","shared_count":3})");
  EXPECT_EQ(s.evidence_rids, (std::vector<std::string>{"r1", "r1"}));
  EXPECT_EQ(s.entity_names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM pattern_evidence"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM pattern_entities"), 2);
  // One entry per new pattern, none for reconfirmations.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 2);
  ConnectionGuard c = db_->writer();
  const nlohmann::json payload = nlohmann::json::parse(*query_opt_text(
      *c, "SELECT payload FROM oplog WHERE target_rid = ?1", s.pattern_id));
  // The entry keeps the values from creation, count 1 and confidence 0.3, although the row has
  // since reached 3 and 0.5.
  EXPECT_EQ(payload["occurrence_count"], 1);
  EXPECT_EQ(payload["context"], s.context);
  EXPECT_DOUBLE_EQ(payload["confidence"].get<double>(), 0.3);
}

TEST_F(PatternsTest, StalePatternsExpireStrictlyAndAreNeverReconfirmed) {
  const RawPattern p = candidate("entity_hub", "entity_hub:x", 0.4);
  ASSERT_TRUE(upsert_pattern(*db_, p, 2000.0));
  // The cutoff works out to exactly 2000.0, and a pattern last confirmed at that moment is not yet
  // older. Half a second more makes it stale.
  EXPECT_EQ(expire_stale_patterns(*db_, 2000.0 + kPatternMaxAgeSecs, kPatternMaxAgeSecs), 0u);
  EXPECT_EQ(expire_stale_patterns(*db_, 2000.5 + kPatternMaxAgeSecs, kPatternMaxAgeSecs), 1u);
  EXPECT_EQ(get_patterns(*db_, std::nullopt, "stale", 10).size(), 1u);
  // The same key after expiry makes a new active pattern beside the stale one.
  EXPECT_TRUE(upsert_pattern(*db_, p, 9e9));
  EXPECT_EQ(get_patterns(*db_, std::nullopt, "active", 10).size(), 1u);
  EXPECT_EQ(get_patterns(*db_, "entity_hub", std::nullopt, 10).size(), 2u);
}

TEST_F(PatternsTest, ListingFiltersOrdersAndToleratesDamagedJson) {
  ASSERT_TRUE(upsert_pattern(*db_, candidate("a", "k1", 0.2), 1.0));
  ASSERT_TRUE(upsert_pattern(*db_, candidate("a", "k2", 0.9), 1.0));
  ASSERT_TRUE(upsert_pattern(*db_, candidate("b", "k3", 0.5), 1.0));
  db_->write([](Connection& c) {
    // Three kinds of damage: text that is no JSON, a valid list holding a number instead of a
    // string, and a truncated object.
    c.execute("UPDATE patterns SET entity_names = 'not json', evidence_rids = '[1]', context = "
              "'{' WHERE pattern_type = 'b'");
  });
  const std::vector<Pattern> all = get_patterns(*db_, std::nullopt, std::nullopt, 50);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_DOUBLE_EQ(all[0].confidence, 0.9);
  EXPECT_DOUBLE_EQ(all[2].confidence, 0.2);
  // Confidence 0.5 places the damaged pattern between 0.9 and 0.2, so it is still listed, with
  // empty values in place of the damaged ones.
  EXPECT_TRUE(all[1].entity_names.empty());
  EXPECT_TRUE(all[1].evidence_rids.empty());
  EXPECT_EQ(all[1].context, nlohmann::json::object());
  EXPECT_EQ(get_patterns(*db_, "a", "active", 1).size(), 1u);
  EXPECT_TRUE(get_patterns(*db_, std::nullopt, std::nullopt, 0).empty());
  EXPECT_TRUE(get_patterns(*db_, "a", "stale", 10).empty());
}

// ---------------------------------------------------------------------------
// The miners, each on a fixture that should produce its pattern and one that
// should not

TEST_F(PatternsTest, CoOccurrence) {
  // alice and bob share t0 to t3, while carol reaches only t0 and t1, below the default minimum of
  // three. t0 and t1 are themselves reached from the same three entities, so the single result
  // also shows that shared sources do not pair targets.
  for (int i = 0; i < 4; ++i) {
    const std::string target = str_cat("t", i);
    claims::relate(*db_, "alice", target, "knows", 1.0);
    claims::relate(*db_, "bob", target, "knows", 1.0);
    if (i < 2) claims::relate(*db_, "carol", target, "knows", 1.0);
  }
  const std::vector<RawPattern> got = mine_co_occurrence(*db_, config_);
  ASSERT_EQ(got.size(), 1u);  // carol shares only two targets
  EXPECT_EQ(got[0].description,
            "'alice' and 'bob' frequently appear together (4 shared connections)");
  EXPECT_EQ(got[0].dedup_key, "co_occurrence:alice,bob");
  EXPECT_EQ(got[0].entity_names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.4);
}

TEST_F(PatternsTest, TemporalClusters) {
  // Monday 5 January 1970, 09:00 UTC onwards: the hour of week 105.
  const double monday_nine = 4 * kSecondsPerDay + 9 * 3600;
  for (int i = 0; i < 9; ++i) {
    // Runs before the ninth event is stored, when e0 to e7 are present.
    if (i == 8) {
      EXPECT_TRUE(mine_temporal_clusters(*db_, config_).empty());  // 8 < 3 x 3
    }
    // One minute apart, so all nine events stay within the same hour.
    put(*db_, {.rid = str_cat("e", i), .created_at = monday_nine + i * 60});
  }
  const std::vector<RawPattern> got = mine_temporal_clusters(*db_, config_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].description, "Memories cluster around Monday 9:00 (9 events)");
  // Hours are counted from the epoch, a Thursday at midnight, so Monday nine o'clock is 4 x 24 + 9
  // = 105.
  EXPECT_EQ(got[0].dedup_key, "temporal_cluster:105");
  // Equal to 1 - 1/168, where 168 is the number of hours in a week.
  EXPECT_NEAR(got[0].confidence, 0.994048, 1e-6);
  EXPECT_EQ(got[0].evidence_rids.size(), 9u);
  EXPECT_EQ(got[0].context["label"], "Monday 9:00");

  // A crowded hour lists its newest 100 events and counts them all.
  for (int i = 9; i < 120; ++i) {
    // Seconds apart rather than minutes, which keeps all 120 events inside the hour. They start
    // 609 seconds past nine, after e8 at 480, so a higher number always means a newer event.
    put(*db_, {.rid = str_cat("e", i), .created_at = monday_nine + 600 + i});
  }
  const std::vector<RawPattern> crowded = mine_temporal_clusters(*db_, config_);
  ASSERT_EQ(crowded.size(), 1u);
  EXPECT_EQ(crowded[0].context["event_count"], 120);
  ASSERT_EQ(crowded[0].evidence_rids.size(), 100u);
  // The newest 100 of e0 to e119 are e20 to e119, listed oldest first.
  EXPECT_EQ(crowded[0].evidence_rids.front(), "e20");
  EXPECT_EQ(crowded[0].evidence_rids.back(), "e119");
}

TEST_F(PatternsTest, ValenceTrend) {
  const double now = now_secs();
  for (int i = 0; i < 3; ++i) {
    // Three recent values of 0.6, set against baseline values of 0.1 that are 20 to 30 days old.
    put(*db_, {.rid = str_cat("r", i), .created_at = now - kSecondsPerDay - i, .valence = 0.6});
  }
  put(*db_, {.rid = "b0", .created_at = now - 20 * kSecondsPerDay, .valence = 0.1});
  put(*db_, {.rid = "b1", .created_at = now - 30 * kSecondsPerDay, .valence = 0.1});
  EXPECT_TRUE(mine_valence_trend(*db_, now).empty());  // two baseline values only
  put(*db_, {.rid = "b2", .created_at = now - 25 * kSecondsPerDay, .valence = 0.1});
  const std::vector<RawPattern> got = mine_valence_trend(*db_, now);
  ASSERT_EQ(got.size(), 1u);
  // The shift is 0.6 - 0.1 = 0.5, and the confidence expected below is the same number.
  EXPECT_EQ(got[0].description, "Emotional tone has shifted positive by 0.50 over recent weeks");
  EXPECT_EQ(got[0].dedup_key, "valence_trend:positive");
  EXPECT_NEAR(got[0].confidence, 0.5, 1e-12);
}

TEST_F(PatternsTest, TopicClustersDecodeColdVectors) {
  const double now = now_secs();
  // Six similar memories over five days: no topic yet.
  for (int i = 0; i < 6; ++i) {
    // m0 is from now and m5 from five days ago. m2 alone gets the higher importance, which decides
    // whose text the description quotes.
    put(*db_, {.rid = str_cat("m", i),
               .created_at = now - i * kSecondsPerDay,
               .embedding = tilted(0.01f * static_cast<float>(i)),
               .text = str_cat("topic text ", i),
               .importance = i == 2 ? 0.9 : 0.5});
  }
  // Has no vector, so it must not appear among the six members expected later.
  put(*db_, {.rid = "novec", .created_at = now});
  EXPECT_TRUE(mine_topic_clusters(*db_, config_).empty());
  // The oldest one moved back to eight days ago; two members are cold.
  db_->write([&](Connection& c) {
    // Changes the table but not the scoring cache. The eight days expected below therefore show
    // that the miner takes this time from the table.
    c.execute("UPDATE memories SET created_at = ?1 WHERE rid = 'm5'", now - 8 * kSecondsPerDay);
  });
  // Archiving moves m0 and m3 to cold storage, and the cluster must still count them, which
  // requires decoding their stored vectors.
  ASSERT_TRUE(memories::archive(*db_, "m0"));
  ASSERT_TRUE(memories::archive(*db_, "m3"));
  const std::vector<RawPattern> got = mine_topic_clusters(*db_, config_);
  ASSERT_EQ(got.size(), 1u);
  // The quoted text is that of m2, the member with importance 0.9.
  EXPECT_EQ(got[0].description, "Recurring topic (6 memories over 8 days): topic text 2");
  EXPECT_EQ(got[0].evidence_rids.size(), 6u);
  // The key lists the member rids in sorted order, so the same members give the same key on a
  // later run.
  EXPECT_EQ(got[0].dedup_key, "topic_cluster:m0,m1,m2,m3,m4,m5");
  EXPECT_DOUBLE_EQ(got[0].confidence, 1.0);
  EXPECT_TRUE(got[0].holds_memory_text);
}

TEST_F(PatternsTest, EntityHubs) {
  // The hubs reach 12, 6, 5 and 4 targets. A target has at most four edges itself, so with a
  // minimum of five neither the targets nor "small" may be reported.
  for (int i = 0; i < 12; ++i) {
    const std::string target = str_cat("t", i);
    claims::relate(*db_, "hub12", target, "has", 1.0);
    if (i < 6) claims::relate(*db_, "hub6", target, "has", 1.0);
    if (i < 5) claims::relate(*db_, "hub5", target, "has", 1.0);
    if (i < 4) claims::relate(*db_, "small", target, "has", 1.0);
  }
  EXPECT_TRUE(mine_entity_hubs(*db_, 13).empty());
  const std::vector<RawPattern> got = mine_entity_hubs(*db_, 5);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].description, "'hub12' is a central entity with 12 connections");
  // Confidence is relative to the largest degree: 12/12, 6/12 and 5/12. The entity with exactly
  // five connections is included.
  EXPECT_DOUBLE_EQ(got[0].confidence, 1.0);
  EXPECT_DOUBLE_EQ(got[1].confidence, 0.5);
  EXPECT_NEAR(got[2].confidence, 5.0 / 12.0, 1e-12);
  EXPECT_EQ(got[2].context.dump(), R"({"degree":5,"entity":"hub5"})");
}

TEST_F(PatternsTest, EntityBridges) {
  db_->write([](Connection& c) {
    // The fillers have no linked memories; together with kafka and plain they make 100 entities.
    for (int i = 0; i < 98; ++i) {
      c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                "VALUES (?1, 'unknown', 0, 0, 1)",
                str_cat("filler", i));
    }
    c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
              "VALUES ('kafka', 'unknown', 0, 0, 9), ('plain', 'unknown', 0, 0, 9)");
  });
  int n = 0;
  // Stores a new memory in the given domain and links the entity to it. The shared counter keeps
  // the rids distinct across calls.
  auto mention = [&](const std::string& entity, const std::string& domain) {
    const std::string rid = str_cat("m", n++);
    put(*db_, {.rid = rid, .domain = domain});
    db_->write([&](Connection& c) {
      c.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid,
                entity);
    });
  };
  for (int i = 0; i < 3; ++i) {
    mention("kafka", "work");
    mention("kafka", "hobby");
    mention("plain", "general");
    mention("plain", "work");
  }
  const std::vector<RawPattern> got = mine_entity_bridges(*db_, 2, 3);
  ASSERT_EQ(got.size(), 1u);  // "plain" has one non-general domain
  // The six mentions come from the linked memories, three in each domain, and not from the
  // mention_count of 9 stored with the entity.
  EXPECT_EQ(got[0].description, "'kafka' bridges 2 domains (6 total mentions)");
  // For this fixture the confidence is a fifth of the bridge score: 1.106284 / 5 = 0.221257.
  EXPECT_NEAR(got[0].confidence, 0.221257, 1e-6);
  EXPECT_NEAR(got[0].context["bridge_score"].get<double>(), 1.106284, 1e-6);
  // kafka has six mentions in total but three per domain, so an empty result at a minimum of four
  // shows that the minimum applies to each domain.
  EXPECT_TRUE(mine_entity_bridges(*db_, 2, 4).empty());
}

TEST_F(PatternsTest, CrossDomainSamplesColdVectorsAndSkipsGeneral) {
  put(*db_, {.rid = "w1", .embedding = tilted(0.0f), .domain = "work"});
  put(*db_, {.rid = "g1", .embedding = tilted(0.05f), .domain = "general"});
  EXPECT_TRUE(mine_cross_domain_patterns(*db_, config_).empty());  // one non-general domain
  // g1 lies closer to w1 than h1 does, yet no pair with it may appear, since general is left out.
  put(*db_, {.rid = "h1", .embedding = tilted(0.1f), .domain = "health"});
  const std::vector<RawPattern> both = mine_cross_domain_patterns(*db_, config_);
  ASSERT_EQ(both.size(), 2u);  // found from each side, one dedup key
  EXPECT_EQ(both[0].dedup_key, "cross_domain:h1:w1");
  EXPECT_EQ(both[1].dedup_key, both[0].dedup_key);
  const double similarity = both[0].context["similarity"].get<double>();
  // Each domain holds one of the three memories, general included, so 1/9 is the product of the
  // two shares, 1/3 x 1/3.
  EXPECT_NEAR(both[0].context["domain_surprise"].get<double>(), 1.0 - 1.0 / 9.0, 1e-12);
  EXPECT_NEAR(both[0].confidence, similarity * (1.0 - 1.0 / 9.0), 1e-12);

  // A cold memory is no search result, but its decompressed vector still
  // finds its neighbours.
  ASSERT_TRUE(memories::archive(*db_, "h1"));
  const std::vector<RawPattern> cold = mine_cross_domain_patterns(*db_, config_);
  // w1 can no longer find the archived h1, so the pair turns up only from h1's side. That is why
  // health is domain_a.
  ASSERT_EQ(cold.size(), 1u);
  EXPECT_EQ(cold[0].evidence_rids, (std::vector<std::string>{"h1", "w1"}));
  EXPECT_EQ(cold[0].context["domain_a"], "health");
}

// ---------------------------------------------------------------------------
// The driver

TEST_F(PatternsTest, MiningAgainReconfirmsAndTheCapStillExpires) {
  // Three shared targets just meet the co-occurrence minimum. Both entities have degree three,
  // below the hub minimum of five, and there are no memories, so a run has exactly one candidate.
  for (int i = 0; i < 3; ++i) {
    claims::relate(*db_, "alice", str_cat("t", i), "knows", 1.0);
    claims::relate(*db_, "bob", str_cat("t", i), "knows", 1.0);
  }
  const MiningCounts first = mine_patterns(*db_, config_);
  EXPECT_EQ(first.inserted, 1u);
  EXPECT_EQ(first.updated, 0u);
  const MiningCounts second = mine_patterns(*db_, config_);
  EXPECT_EQ(second.inserted, 0u);
  EXPECT_EQ(second.updated, 1u);
  const std::vector<Pattern> stored = get_patterns(*db_, std::nullopt, std::nullopt, 50);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].occurrence_count, 2);

  // Puts the last confirmation far beyond the 30 days.
  db_->write([](Connection& c) { c.exec("UPDATE patterns SET last_confirmed = 0"); });
  PatternConfig capped = config_;
  // With no upserts allowed, the candidate is still mined but cannot reconfirm the pattern, so the
  // expiry catches it. Under the default cap the same run would have confirmed it first and kept
  // it active.
  capped.max_patterns = 0;
  const MiningCounts third = mine_patterns(*db_, capped);
  EXPECT_EQ(third.inserted + third.updated, 0u);
  EXPECT_EQ(third.expired, 1u);
}

TEST(PatternsEncrypted, TopicPatternsKeepNoMemoryTextInTheClear) {
  // Declared before the database, so it is destroyed after it and the directory outlives the open
  // file.
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), kPatternDim, std::vector<uint8_t>(32, 5));
  const double now = now_secs();
  for (int i = 0; i < 5; ++i) {
    // Memories two days apart put the oldest eight days back, enough for a topic, while five
    // events are too few for a temporal cluster.
    put(*db, {.rid = str_cat("m", i),
              .created_at = now - 2.0 * i * kSecondsPerDay,
              .embedding = tilted(0.01f * static_cast<float>(i)),
              .text = "quokkafest planning"});
  }
  PatternConfig config;
  config.cross_domain_enabled = false;
  ASSERT_EQ(mine_patterns(*db, config).inserted, 1u);
  // Searches the raw columns, where any clear copy of the text would match.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM patterns WHERE description LIKE '%quokkafest%' "
                           "OR context LIKE '%quokkafest%'"),
            0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE payload LIKE '%quokkafest%'"), 0);
  // The key has to stay readable by SQL even here, or the next run could not find the pattern to
  // reconfirm it.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM patterns WHERE json_extract(context, "
                           "'$.dedup_key') LIKE 'topic_cluster:%'"),
            1);
  const std::vector<Pattern> got = get_patterns(*db, "topic_cluster", std::nullopt, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].description, "Recurring topic (5 memories over 8 days): quokkafest planning");
  EXPECT_EQ(got[0].context["summary"], "quokkafest planning");
  EXPECT_EQ(got[0].context["cluster_size"], 5);
  // Opening must remove the sealed member as well as restore the summary.
  EXPECT_FALSE(got[0].context.contains(kSealedMember));
  // The entry opens to the clear pattern.
  ConnectionGuard c = db->writer();
  // The run stored one pattern, so the operation type alone picks out its entry.
  nlohmann::json payload = nlohmann::json::parse(
      *query_opt_text(*c, "SELECT payload FROM oplog WHERE op_type = ?1", "pattern_upsert"));
  open_sealed_payload(db->encryption(), payload);
  EXPECT_EQ(payload["description"], got[0].description);
  EXPECT_EQ(payload["context"]["summary"], "quokkafest planning");
}

}  // namespace
}  // namespace vexlordb::cognition
