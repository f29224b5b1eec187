#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "base/log.h"
#include "claims/post_record.h"
#include "engine/drain.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "knowledge/graph.h"
#include "engine/statement_readings.h"
#include "memories/correct.h"
#include "memories/record.h"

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
// The extraction stores what the recorded text states; one whose memory's
// text was corrected before it ran leaves the correction's readings alone.
TEST_F(PostRecordTest, PostRecordStoresTheStatementsOfTheRecordedText) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::shared_ptr<VexlorDB> db =
        encrypted ? VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 3))
                  : VexlorDB::open(":memory:", 8);
    db->set_embedder(embedder_);
    const auto record = [&](const std::string& text) {
      memories::RecordInput in;
      in.text = text;
      in.embedding = embedder_->embed(text);
      return memories::record(*db, in);
    };
    const std::string kept = record("I live in Bristol.");
    const std::string corrected = record("I live in Paris.");
    memories::Correction change;
    change.new_text = "I live in Rome.";
    change.reason = "typo";
    memories::correct(*db, corrected, change);
    EXPECT_EQ(db->apply_pending_ops_once(64), 2u);
    const auto value_of = [&](const std::string& rid) {
      ConnectionGuard c = db->reader();
      const std::vector<readings::StoredReading> read = readings::readings_of_memory(*c, rid);
      return read.size() == 1 ? read[0].value_key : "";
    };
    EXPECT_EQ(value_of(kept), readings::stored_form(db->encryption(), "bristol"));
    EXPECT_EQ(value_of(corrected), readings::stored_form(db->encryption(), "rome"));
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM statement_reading_queue"), 0);
  }
}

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

// Of two memories recorded in quick succession, the older names "Biscuit"
// first and the newer mentions it only as a known name (a sentence opener
// that is a common word, or in lower case). Whichever order their
// extractions run in, the newer is linked to the name: both prepared in one
// pass before either is written, or the newer's applied first (a second
// worker, or a think beside a worker). An encrypted database finds the
// later memories by reading them instead of through the full-text index.
TEST(PostRecordOrderTest, ANameIsLinkedToTheLaterMemoriesWhicheverExtractionRunsFirst) {
  enum class Order { kOnePass, kNewerFirst };
  for (const bool encrypted : {false, true}) {
    for (const Order order : {Order::kOnePass, Order::kNewerFirst}) {
      SCOPED_TRACE(::testing::Message() << "encrypted " << encrypted << ", order "
                                      << static_cast<int>(order));
      const std::vector<uint8_t> key(32, 7);
      std::shared_ptr<VexlorDB> db =
          encrypted ? VexlorDB::open_encrypted(":memory:", 8, key) : VexlorDB::open(":memory:", 8);
      const auto record = [&](const std::string& text) {
        memories::RecordInput in;
        in.text = text;
        in.embedding = std::vector<float>(8, 0.5f);
        return memories::record(*db, in);
      };
      const std::string older = record("My cat Biscuit is microchipped.");
      const std::string newer = record("Biscuit isn't microchipped yet.");
      const std::string also = record("the vet asked about biscuit");
      ASSERT_TRUE(graph::extract_heuristic_entities("Biscuit isn't microchipped yet.").empty());

      std::vector<PendingEntry> entries;
      {
        ConnectionGuard c = db->reader();
        Statement st = c->prepare(
            "SELECT op_id, op_type, payload, hlc, target_rid, rowid FROM oplog WHERE applied = 0 "
            "AND op_type = 'materialize_record_post' ORDER BY hlc");
        while (st.step()) entries.push_back(pending_entry_at(st));
      }
      ASSERT_EQ(entries.size(), 3u);
      if (order == Order::kOnePass) {
        EXPECT_EQ(db->apply_pending_ops_once(64), 3u);
      } else {
        EXPECT_EQ(db->apply_pending_ops_now({entries[2], entries[1]}), 2u);
        EXPECT_EQ(db->apply_pending_ops_now({entries[0]}), 1u);
      }
      EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = "
                               "'Biscuit'"),
                3);
      const std::set<std::string> linked = db->with_graph_read([](const GraphIndex& g) {
        const std::vector<std::string_view> rids = g.node_memories(*g.node_id("Biscuit"));
        return std::set<std::string>(rids.begin(), rids.end());
      });
      EXPECT_EQ(linked, (std::set<std::string>{older, newer, also}));
    }
  }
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
