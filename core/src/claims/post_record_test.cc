#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "claims/post_record.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

using testing::query_int;
using testing::queue_pending;
using testing::queue_record;

using PostRecordTest = testing::DrainHandlerTest;

TEST_F(PostRecordTest, PostRecordLinksEntitiesOnce) {
  const nlohmann::json payload = {{"rid", "m1"}, {"text", "Alice Smith works at Acme Corp"}};
  std::string first = queue_pending(*db_, "materialize_record_post", payload);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"), 2);
  // One mention for the memory's link, one for the claim between the names.
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Alice Smith'"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Acme Corp'"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims WHERE src = 'Alice Smith' AND dst = "
                            "'Acme Corp' AND rel_type = 'works_at' AND extractor = 'heuristic_v1' "
                            "AND source_memory_rid = 'm1' AND proposition_id IS NOT NULL"),
            1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 1);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.entities_for_memory("m1").size(); }),
            2u);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.edge_count(); }), 1u);
  // Applying the same entry again adds no mention and no claim.
  queue_pending(*db_, "materialize_record_post", payload);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Alice Smith'"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 1);
}

TEST_F(PostRecordTest, PostRecordLinksKnownEntitiesTheTextMentionsWithoutCountingThem) {
  queue_pending(*db_, "materialize_record_post", {{"rid", "m1"}, {"text", "Alice Smith works at Acme Corp"}});
  ASSERT_EQ(db_->apply_pending_ops_once(64), 1u);
  // Lower case: nothing is extracted, but the known entity is matched.
  queue_pending(*db_, "materialize_record_post", {{"rid", "m2"}, {"text", "lunch near acme corp again"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm2' AND "
                            "entity_name = 'Acme Corp'"),
            1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm2'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Acme Corp'"), 2);
  std::vector<std::string> in_graph = db_->with_graph_read([](const GraphIndex& g) {
    std::vector<std::string> names;
    for (std::string_view name : g.entities_for_memory("m2")) names.emplace_back(name);
    return names;
  });
  EXPECT_EQ(in_graph, std::vector<std::string>{"Acme Corp"});
}

// A name in capitals that is a common word ("IS") is linked only to the
// texts that write it in capitals; other names keep matching whatever the
// letter case ("China" in a text written in capitals).
TEST_F(PostRecordTest, CapitalsOfACommonWordLinkOnlyTextsInCapitals) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"m1", "Our IS department moved to China"},
      {"m2", "this is what it is"},
      {"m3", "Is it done? The plates are china"},
      {"m4", "REPORT: THE IS TEAM FLEW TO CHINA"},
  };
  for (const auto& [rid, text] : texts) {
    queue_pending(*db_, "materialize_record_post", {{"rid", rid}, {"text", text}});
    ASSERT_EQ(db_->apply_pending_ops_once(64), 1u);
  }
  std::vector<std::string> links;
  {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT memory_rid || '>' || entity_name FROM memory_entities "
        "WHERE entity_name IN ('IS', 'China') ORDER BY 1");
    while (st.step()) links.push_back(st.column_text(0));
  }
  EXPECT_EQ(links, (std::vector<std::string>{"m1>China", "m1>IS", "m3>China", "m4>China",
                                             "m4>IS"}));
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.node_memories(*g.node_id("IS")).size(); }),
            2u);
}

TEST_F(PostRecordTest, PostRecordWithGivenEntities) {
  queue_pending(*db_, "materialize_record_with_rid_post",
          {{"rid", "m1"}, {"was_new_row", true}, {"extracted_entities", {"Rust", 3, "Berlin"}}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT entity_type = 'tech' FROM entities WHERE name = 'Rust'"), 1);
}

// Extraction on demand takes the oldest waiting entries of both kinds, at
// most the limit, and leaves every other entry to the workers.
TEST_F(PostRecordTest, ExtractWaitingMemoriesTakesTheOldestUpToTheLimit) {
  const std::string first =
      queue_pending(*db_, "materialize_record_post", {{"rid", "m1"}, {"text", "Alice met Bob"}});
  const std::string second = queue_pending(*db_, "materialize_record_with_rid_post",
                                           {{"rid", "m2"}, {"extracted_entities", {"Carol"}}});
  const std::string other = queue_pending(*db_, "some_other_entry", nlohmann::json::object());
  const std::string third =
      queue_pending(*db_, "materialize_record_post", {{"rid", "m3"}, {"text", "Dana met Eve"}});
  EXPECT_EQ(claims::extract_waiting_memories(*db_, 2), 2u);
  EXPECT_TRUE(applied(first));
  EXPECT_TRUE(applied(second));
  EXPECT_FALSE(applied(third));
  EXPECT_EQ(claims::extract_waiting_memories(*db_, 256), 1u);
  EXPECT_TRUE(applied(third));
  EXPECT_FALSE(applied(other));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(DISTINCT memory_rid) FROM memory_entities"), 3);
  // A session that is not active extracts nothing.
  EXPECT_EQ(claims::extract_waiting_memories(*db_, 256, "no-such-session"), 0u);
}

}  // namespace
}  // namespace vexlordb
