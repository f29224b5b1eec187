/*
 * Pins which names and link counts make an entity evidence that two memories share a subject.
 * Names are checked directly; hubs are checked on in-memory stores where the first memories are
 * linked to one entity, with counts on both sides of the share and of the floor. A last test
 * checks which similarity scale a database gets.
 */
#include "conflicts/subject_evidence.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

TEST(SubjectEvidenceTest, ValueLikeNames) {
  for (const char* name : {"PM", "08", "December", "13764 EUR", "USD", "Q2 2027", "16:15", "8am",
                           "3rd", "$20", "10%", "Fri", "5 km", "Tuesday 14:00", "2027",
                           // numbers as extraction names them
                           "July 1969", "3,000.50", "12/03/2024", "2024-05-01", "17:15"}) {
    EXPECT_TRUE(is_value_like_entity(name)) << name;
  }
  // One word that is no value clears the whole name, so "Room 101" stays a subject although its
  // number alone would not. The empty name has no word at all and is therefore not value-like.
  for (const char* name : {"Paris", "R2D2", "Office", "May Chen", "Route 66", "", "Hooli", "3M Corp",
                           "Apollo 11", "Windows 10", "Room 101", "INC 12345"}) {
    EXPECT_FALSE(is_value_like_entity(name)) << name;
  }
}

class SubjectEvidenceHubTest : public ::testing::Test {
 protected:
  // `n` memories; the entity "Office" linked to the first `linked`.
  std::shared_ptr<VexlorDB> store(int n, int linked) {
    auto db = VexlorDB::open(":memory:", 8);
    for (int i = 0; i < n; ++i) {
      const std::string rid = str_cat("m", i);
      testing::store_memory(*db, {.rid = rid, .text = str_cat("text ", i), .created_at = 100.0 + i});
      if (i < linked) db->with_graph_write([&](GraphIndex& g) { g.link_memory(rid, "Office"); });
    }
    return db;
  }

  // The guard keeps the reader for the whole question, since load() counts on a connection that
  // its caller holds.
  bool evidence(VexlorDB& db, std::string_view entity) {
    ConnectionGuard conn = db.reader();
    return SubjectEvidence::load(db, *conn).is_evidence(entity);
  }
};

TEST_F(SubjectEvidenceHubTest, AnEntityOfEveryMemoryCountsInASmallStore) {
  auto db = store(2, 2);
  EXPECT_TRUE(evidence(*db, "Office"));
  EXPECT_TRUE(evidence(*db, "Nowhere"));  // linked to none
  EXPECT_FALSE(evidence(*db, "December"));
}

TEST_F(SubjectEvidenceHubTest, AHubIsNoEvidence) {
  // 250 memories: a hub is linked to at least 25 (a tenth).
  {
    auto db = store(250, 25);
    ConnectionGuard conn = db->reader();
    EXPECT_EQ(SubjectEvidence::load(*db, *conn).hub_links(), 25);
  }
  // A tenth of 250 is 25, above the floor of 20, so here the share decides: 25 links make a hub
  // and 24 do not.
  EXPECT_FALSE(evidence(*store(250, 25), "Office"));
  EXPECT_TRUE(evidence(*store(250, 24), "Office"));
  // The floor: in 100 memories an entity of 19 counts, one of 20 does not.
  EXPECT_TRUE(evidence(*store(100, 19), "Office"));
  // A tenth of 100 is only 10, so the floor decides.
  EXPECT_FALSE(evidence(*store(100, 20), "Office"));
}

TEST(SimilarityScaleOfDatabaseTest, BuiltinModelOrHost) {
  auto builtin = VexlorDB::with_default(":memory:");
  // Compares addresses: the result must be the shared built-in scale itself, not an equal one.
  EXPECT_EQ(&similarity_scale(*builtin), &SimilarityScale::builtin());
  auto host = VexlorDB::open(":memory:", 8);
  EXPECT_TRUE(similarity_scale(*host).is_identity());
  host->set_embedder(std::make_shared<testing::FakeEmbedder>(8, "blake3:host"));
  EXPECT_TRUE(similarity_scale(*host).is_identity());
}

}  // namespace
}  // namespace vexlordb::conflicts
