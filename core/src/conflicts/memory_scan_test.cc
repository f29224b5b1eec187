#include "conflicts/memory_scan.h"

#include <gtest/gtest.h>

#include "conflicts/scan_test_support.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::link_entity;
using testing::put_claim;
using testing::put_consolidation_member;
using testing::query_int;
using testing::store_memory;

// Unit vectors in the plane: cosine(kBase, kNear) is 0.8.
const std::vector<float> kBase = {1, 0, 0, 0, 0, 0, 0, 0};
const std::vector<float> kNear = {0.8f, 0.6f, 0, 0, 0, 0, 0, 0};
const std::vector<float> kFar = {0, 1, 0, 0, 0, 0, 0, 0};

class MemoryScanTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // Two memories under one entity, the second newer.
  void pair(const std::string& entity, const std::string& text_a, const std::string& text_b,
            const std::vector<float>& emb_b = kNear, const std::string& prefix = "") {
    store_memory(*db_, {.rid = prefix + "old", .text = text_a, .embedding = kBase,
                        .created_at = 100});
    store_memory(*db_, {.rid = prefix + "new", .text = text_b, .embedding = emb_b,
                        .created_at = 200});
    link_entity(*db_, prefix + "old", entity);
    link_entity(*db_, prefix + "new", entity);
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(MemoryScanTest, MultiValuedRelations) {
  const std::string tea = put_claim(*db_, {"alice", "likes", "tea"});
  const std::string coffee = put_claim(*db_, {"alice", "likes", "coffee"});
  put_claim(*db_, {"alice", "name", "al"});
  put_claim(*db_, {"alice", "name", "ally"});  // minor relation: not scanned
  put_claim(*db_, {.src = "bob", .rel_type = "email", .dst = "b@x", .logged = false});
  put_claim(*db_, {.src = "bob", .rel_type = "email", .dst = "b@y", .logged = false});  // no relate entry: no sides
  const std::string austin = put_claim(*db_, {"carol", "lives_in", "Austin, TX"});
  const std::string dallas = put_claim(*db_, {"carol", "lives_in", "Dallas"});
  put_claim(*db_, {.src = "dave", .rel_type = "lives_in", .dst = "Rome", .tombstoned = 1});
  put_claim(*db_, {"dave", "lives_in", "Paris"});  // the other edge is tombstoned

  const std::vector<Conflict> found = scan_conflicts(*db_);
  ASSERT_EQ(found.size(), 2u);
  std::map<std::string, Conflict> by_entity;
  for (const Conflict& c : found) by_entity[*c.entity] = c;
  const Conflict& likes = by_entity.at("alice");
  EXPECT_EQ(likes.conflict_type, "preference");
  EXPECT_EQ(likes.priority, "high");
  EXPECT_EQ(likes.rel_type, "likes");
  EXPECT_EQ((std::set<std::string>{likes.memory_a, likes.memory_b}),
            (std::set<std::string>{tea, coffee}));
  // A value holding a comma stays one value.
  const Conflict& lives = by_entity.at("carol");
  EXPECT_EQ(lives.conflict_type, "identity_fact");
  EXPECT_EQ((std::set<std::string>{lives.memory_a, lives.memory_b}),
            (std::set<std::string>{austin, dallas}));
  EXPECT_NE(lives.detection_reason.find("'Austin, TX'"), std::string::npos)
      << lives.detection_reason;

  EXPECT_TRUE(scan_conflicts(*db_).empty());
}

TEST(MemoryScanEntityTest, DetectionTable) {
  struct Case {
    const char* name;
    std::string text_a, text_b;  // the older memory's, the newer's (named first)
    std::vector<float> emb_b;
    std::optional<std::string> kind;  // none: no conflict
    std::string reason;
  };
  const std::string seven = "w1 w2 w3 w4 w5 w6 w7";
  const Case cases[] = {
      {"near, different words", "alpha beta gamma", "alpha beta delta", kNear, "minor",
       "Memories sharing entity 'ent' may contradict: similarity=80%, word_overlap=50%"},
      {"overlap exactly 0.7", seven + " a1 a2", seven + " b1", kNear, std::nullopt, ""},
      {"same vector", "alpha beta gamma", "alpha beta delta", kBase, std::nullopt, ""},
      {"far vectors", "alpha beta gamma", "alpha beta delta", kFar, std::nullopt, ""},
      {"no words at all", "!!", "??", kNear, std::nullopt, ""},
      {"case is not folded", "Alpha Beta", "alpha beta", kNear, "minor",
       "Memories sharing entity 'ent' may contradict: similarity=80%, word_overlap=0%"},
      {"time words", "meeting on monday", "meeting on friday", kNear, "temporal",
       "Memories sharing entity 'ent' contradict via temporal substitution: {friday} vs "
       "{monday}: similarity=80%, word_overlap=50%"},
      {"date and time word", "due on 3rd", "due on march", kNear, "temporal",
       "Memories sharing entity 'ent' contradict via date substitution: {march} vs {3rd}: "
       "similarity=80%, word_overlap=50%"},
      {"seed category", "we use postgresql", "we use mysql", kNear, "preference",
       "Memories sharing entity 'ent' contradict via databases category substitution: "
       "{mysql} vs {postgresql}: similarity=80%, word_overlap=50%"},
      {"non-ASCII entity names", "dinner with Élodie", "dinner with Ödön", kNear,
       "identity_fact",
       "Memories sharing entity 'ent' contradict via person substitution: {ödön} vs {élodie}: "
       "similarity=80%, word_overlap=50%"},
      {"entities of another type", "visited Zorblax", "visited Quuxton", kNear, "minor",
       "Memories sharing entity 'ent' contradict via gadget substitution: {quuxton} vs "
       "{zorblax}: similarity=80%, word_overlap=33%"},
  };
  for (const Case& c : cases) {
    auto db = VexlorDB::open(":memory:", 8);
    testing::put_entity(*db, "ÉLODIE", "person");
    testing::put_entity(*db, "Ödön", "person");
    testing::put_entity(*db, "Zorblax", "gadget");
    testing::put_entity(*db, "QUUXTON", "gadget");
    store_memory(*db, {.rid = "old", .text = c.text_a, .embedding = kBase, .created_at = 100});
    store_memory(*db, {.rid = "new", .text = c.text_b, .embedding = c.emb_b, .created_at = 200});
    link_entity(*db, "old", "ent");
    link_entity(*db, "new", "ent");
    const std::vector<Conflict> found = scan_conflicts(*db);
    if (!c.kind) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].conflict_type, *c.kind) << c.name;
    EXPECT_EQ(found[0].detection_reason, c.reason) << c.name;
    EXPECT_EQ(found[0].memory_a, "new") << c.name;  // the newer member first
    EXPECT_EQ(found[0].memory_b, "old") << c.name;
    EXPECT_EQ(found[0].entity, "ent") << c.name;
    EXPECT_TRUE(scan_conflicts(*db).empty()) << c.name;
  }
}

TEST_F(MemoryScanTest, PairsAlreadyFlaggedOrSharingTwoEntities) {
  pair("e1", "alpha beta gamma", "alpha beta delta");
  link_entity(*db_, "old", "e2");
  link_entity(*db_, "new", "e2");
  // Flagged before, reversed and dismissed: not again.
  pair("e3", "alpha beta gamma", "alpha beta delta", kNear, "x-");
  create_conflict(*db_, {ConflictType::kMinor, "x-old", "x-new", {}, {}, "earlier"});
  db_->write([](Connection& c) { c.execute("UPDATE conflicts SET status = 'dismissed'"); });
  EXPECT_EQ(scan_conflicts(*db_).size(), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts"), 2);
}

TEST_F(MemoryScanTest, LimitStopsOnlyTheEntityDetector) {
  pair("ent", "alpha beta gamma", "alpha beta delta");
  put_claim(*db_, {"alice", "likes", "tea"});
  put_claim(*db_, {"alice", "likes", "coffee"});
  put_consolidation_member(*db_, "c1", "s1");
  put_consolidation_member(*db_, "c2", "s1");
  const std::vector<Conflict> found = scan_conflicts_limited(*db_, 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].conflict_type, "preference");
  EXPECT_EQ(found[1].conflict_type, "consolidation");
  EXPECT_EQ(scan_conflicts_limited(*db_, 1).size(), 1u);  // now the entity pair
}

TEST_F(MemoryScanTest, ColdVectorsAreDecompressed) {
  pair("ent", "alpha beta gamma", "alpha beta delta");
  db_->write([](Connection& c) {
    c.execute("UPDATE memories SET storage_tier = 'cold', embedding = ?1 WHERE rid = 'new'",
              compress_embedding(kNear));
  });
  const std::vector<Conflict> found = scan_conflicts(*db_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].detection_reason.find("similarity=80%"), std::string::npos);
}

TEST_F(MemoryScanTest, ConcurrentConsolidations) {
  put_consolidation_member(*db_, "c1", "s1");
  put_consolidation_member(*db_, "c1", "s2");
  put_consolidation_member(*db_, "c2", "s1");
  put_consolidation_member(*db_, "c2", "s2");
  put_consolidation_member(*db_, "c3", "s9");  // shares nothing
  const std::vector<Conflict> found = scan_conflicts(*db_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].conflict_type, "consolidation");
  EXPECT_EQ(found[0].priority, "medium");
  EXPECT_EQ(found[0].memory_a, "c1");
  EXPECT_EQ(found[0].memory_b, "c2");
  EXPECT_FALSE(found[0].entity);
  EXPECT_TRUE(found[0].detection_reason.starts_with(
      "Concurrent consolidation: both 'c1' and 'c2' consumed source 's"));
  EXPECT_TRUE(scan_conflicts(*db_).empty());
}

TEST(MemoryScanEncryptedTest, WordsStaySealed) {
  auto db = VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 7));
  store_memory(*db, {.rid = "old", .text = "meeting on monday", .embedding = kBase,
                     .created_at = 100});
  store_memory(*db, {.rid = "new", .text = "meeting on friday", .embedding = kNear,
                     .created_at = 200});
  link_entity(*db, "old", "ent");
  link_entity(*db, "new", "ent");
  const std::vector<Conflict> found = scan_conflicts(*db);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].conflict_type, "temporal");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE payload LIKE '%on monday%'"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts WHERE detection_reason LIKE "
                           "'%on monday%'"),
            0);
  EXPECT_NE(get_conflict(*db, found[0].conflict_id)->detection_reason.find("{monday}"),
            std::string::npos);
}

}  // namespace
}  // namespace vexlordb::conflicts
