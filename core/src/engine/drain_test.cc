#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

using testing::FakeEmbedder;
using testing::query_int;
using testing::queue_record;

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    embedder_ = std::make_shared<FakeEmbedder>(8);
    db_->set_embedder(embedder_);
  }
  std::string pending(std::string_view type, const nlohmann::json& payload) {
    ConnectionGuard c = db_->conn();
    std::string op = db_->log_op_pending_in_tx(*c, type, std::nullopt, payload);
    db_->pending_ops_counter().fetch_add(1);
    return op;
  }
  bool applied(const std::string& op) {
    ConnectionGuard c = db_->conn();
    Statement st = c->prepare("SELECT applied FROM oplog WHERE op_id = ?1");
    st.bind(1, op);
    st.step();
    return st.column_int64(0) == 1;
  }
  std::shared_ptr<VexlorDB> db_;
  std::shared_ptr<FakeEmbedder> embedder_;
};

TEST_F(DrainTest, EmptyLogAppliesNothing) { EXPECT_EQ(db_->apply_pending_ops_once(64), 0u); }

TEST_F(DrainTest, QueuedRecordIsMaterialised) {
  // A NULL embedding_model is materialised like any other queued record.
  std::string op = queue_record(*db_, {{"rid", "r1"}, {"text", "hello world"}, {"namespace", "ns"},
                                       {"importance", 0.9}},
                                std::nullopt);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(op));
  EXPECT_EQ(db_->pending_ops(), 0u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE rid = 'r1' AND namespace = 'ns' "
                            "AND importance = 0.9 AND type = 'episodic'"),
            1);
  EXPECT_EQ(db_->visible_seq("ns"), 1u);
  EXPECT_EQ(db_->scoring_cache().size(), 1u);
  auto hits = db_->search_state()->delta->search(embedder_->embed("hello world"), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, "r1");
}

TEST_F(DrainTest, QueuedRecordForAnExistingRowStillPublishesItsVector) {
  queue_record(*db_, {{"rid", "r1"}, {"text", "first"}});
  ASSERT_EQ(db_->apply_pending_ops_once(64), 1u);
  std::string again = queue_record(*db_, {{"rid", "r1"}, {"text", "second"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(again));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(db_->visible_seq("default"), 2u);
  EXPECT_EQ(db_->scoring_cache().size(), 1u);
  auto hits = db_->search_state()->delta->search(embedder_->embed("second"), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, "r1");
  EXPECT_NEAR(hits[0].distance, 0.0, 1e-5);  // the second text's vector
}

TEST_F(DrainTest, EntriesThatCannotBeAppliedStayPending) {
  ScopedLogCapture logs;
  std::string no_text = queue_record(*db_, {{"rid", "r1"}});
  std::vector<std::string> unsupported;
  for (const char* type : {"forget", "relate", "correct", "consolidate", "mystery"}) {
    unsupported.push_back(pending(type, nlohmann::json::object()));
  }
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  EXPECT_FALSE(applied(no_text));
  for (const auto& op : unsupported) EXPECT_FALSE(applied(op));
  auto failed = logs.with_message("Layer 5 queued reembed record apply failed; leaving pending for retry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("error"), "invalid input: Layer 5 record drain: missing text");
  EXPECT_EQ(logs.with_message("unknown op_type in pending oplog \u2014 skipping").size(), 5u);
}

TEST_F(DrainTest, RecordWaitsWhileAReembedIsInFlight) {
  std::string op = queue_record(*db_, {{"rid", "r1"}, {"text", "t"}});
  {
    ConnectionGuard c = db_->conn();
    c->exec(R"(INSERT INTO meta VALUES ('reembed_state', '{"generation": 1, "phase": "Encoding"}'))");
  }
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  {
    ConnectionGuard c = db_->conn();
    c->exec("DELETE FROM meta WHERE key = 'reembed_state'");
  }
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(op));
}

TEST_F(DrainTest, StuckEntriesDoNotStallLaterOnes) {
  for (int i = 0; i < 70; ++i) pending("mystery", nlohmann::json::object());
  std::string op = queue_record(*db_, {{"rid", "late"}, {"text", "t"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(op));
}

TEST_F(DrainTest, EmbedderFailuresAndDimensionMismatchLeaveTheEntryPending) {
  ScopedLogCapture logs;
  embedder_->fail_with = "boom";
  std::string op = queue_record(*db_, {{"rid", "r\"1"}, {"text", "t"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  embedder_->fail_with.reset();
  embedder_->output = std::vector<float>(3, 1.0f);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  auto failed = logs.with_message("Layer 5 queued reembed record apply failed; leaving pending for retry");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(*failed[0].field("error"),
            "inference error: Layer 5 record drain: embedder failed on rid \"r\\\"1\": boom");
  EXPECT_EQ(*failed[1].field("error"),
            "inference error: Layer 5 record drain: embedder returned len 3 but SearchState dim 8");
  EXPECT_FALSE(applied(op));
}

TEST_F(DrainTest, PostRecordLinksEntitiesOnce) {
  const nlohmann::json payload = {{"rid", "m1"}, {"text", "Alice Smith works at Acme Corp"}};
  std::string first = pending("materialize_record_post", payload);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Alice Smith'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Acme Corp'"), 1);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.entities_for_memory("m1").size(); }),
            2u);
  pending("materialize_record_post", payload);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Alice Smith'"), 1);
}

TEST_F(DrainTest, PostRecordLinksKnownEntitiesTheTextMentionsWithoutCountingThem) {
  pending("materialize_record_post", {{"rid", "m1"}, {"text", "Alice Smith works at Acme Corp"}});
  ASSERT_EQ(db_->apply_pending_ops_once(64), 1u);
  // Lower case: nothing is extracted, but the known entity is matched.
  pending("materialize_record_post", {{"rid", "m2"}, {"text", "lunch near acme corp again"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm2' AND "
                            "entity_name = 'Acme Corp'"),
            1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm2'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Acme Corp'"), 1);
  std::vector<std::string> in_graph = db_->with_graph_read([](const GraphIndex& g) {
    std::vector<std::string> names;
    for (std::string_view name : g.entities_for_memory("m2")) names.emplace_back(name);
    return names;
  });
  EXPECT_EQ(in_graph, std::vector<std::string>{"Acme Corp"});
}

TEST_F(DrainTest, PostRecordWithGivenEntities) {
  pending("materialize_record_with_rid_post",
          {{"rid", "m1"}, {"was_new_row", true}, {"extracted_entities", {"Rust", 3, "Berlin"}}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT entity_type = 'tech' FROM entities WHERE name = 'Rust'"), 1);
}

}  // namespace
}  // namespace vexlordb
