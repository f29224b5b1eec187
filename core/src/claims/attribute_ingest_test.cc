/*
 * Stores memories, runs the attribute ingestion and checks the claims, log entries and graph edges
 * that result. The cases cover which memories are read, repeated runs, a claim the database
 * refuses, and an encrypted database.
 */
#include "claims/attribute_ingest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "claims/graph_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::claims {
namespace {

using vexlordb::testing::store_memory;

using AttributeIngestTest = graph_testing::GraphTablesTest;

TEST_F(AttributeIngestTest, CopularSentencesBecomeClaims) {
  EXPECT_EQ(ingest_attribute_claims(*db_), 0u);  // no memories
  store_memory(*db_, {.rid = "m1", .text = "Alice is a doctor.", .namespace_ = "work"});
  store_memory(*db_, {.rid = "m2", .text = "The servers were slow; Bob was happy"});
  store_memory(*db_, {.rid = "m3", .text = "No copula in this one"});
  store_memory(*db_, {.rid = "m4", .text = "Carol is tired", .status = "consolidated"});
  // m1 gives one claim and m2 two, cut at the semicolon. m3 has no copula and m4 is not active, so
  // the total is 3.
  EXPECT_EQ(ingest_attribute_claims(*db_), 3u);
  EXPECT_EQ(rows("SELECT src, rel_type, dst, namespace, source_memory_rid, extractor, "
                 "extractor_version, modality, confidence_band, polarity FROM claims ORDER BY src"),
            (std::vector<std::string>{
                "alice|is|doctor|work|m1|attr_value_v1|0.1.0|asserted|medium|1",
                "bob|is|happy|default|m2|attr_value_v1|0.1.0|asserted|medium|1",
                "the servers|is|slow|default|m2|attr_value_v1|0.1.0|asserted|medium|1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 3);
  // Read from the graph rather than the tables, so this fails if the claims are stored but not
  // published.
  EXPECT_EQ(graph_neighbors("alice"), (std::vector<std::string>{"doctor:1.000000"}));
  // Again: the same claims are updated and counted again.
  EXPECT_EQ(ingest_attribute_claims(*db_), 3u);
  // The count returned is of claims ingested, not of new rows: the second run hits the same unique
  // keys and adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 3);
}

TEST_F(AttributeIngestTest, OnlyTheNewest500MemoriesAreRead) {
  store_memory(*db_, {.rid = "old", .text = "Dave is old", .created_at = 1000});
  // The fillers are created at 2000 to 2499, all later than "old" at 1000, so they use up the
  // limit of 500 and the only text with a claim is left out.
  for (int i = 0; i < 500; ++i) {
    store_memory(*db_, {.rid = str_cat("n", i), .text = "filler", .created_at = 2000.0 + i});
  }
  EXPECT_EQ(ingest_attribute_claims(*db_), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 0);
}

TEST_F(AttributeIngestTest, FailedClaimIsLoggedAndSkipped) {
  store_memory(*db_, {.rid = "m1", .text = "Erin is calm. Frank is loud"});
  // Refuses only the first of the two claims in one memory, so the second shows that the
  // transaction survives the failure.
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON claims WHEN NEW.src = 'erin' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  ScopedLogCapture capture;
  EXPECT_EQ(ingest_attribute_claims(*db_), 1u);
  EXPECT_EQ(rows("SELECT src FROM claims"), (std::vector<std::string>{"frank"}));
  const std::vector<LogEvent> skipped =
      capture.with_message("ingest_attribute_claims: skipped a claim");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].field("rid"), "m1");
  // The claim upsert comes before the entity rows, so the refused claim leaves no entity behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name = 'erin'"), 0);
}

TEST_F(AttributeIngestTest, EncryptedDatabaseIsLeftAlone) {
  vexlordb::testing::TempDir dir;
  db_ = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 7));
  store_memory(*db_, {.rid = "m1", .text = "Alice is a doctor."});
  EXPECT_EQ(ingest_attribute_claims(*db_), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 0);
  // The database is a fixture member and would outlive the local directory, so it is let go here,
  // before the directory object is destroyed.
  db_.reset();
}

}  // namespace
}  // namespace vexlordb::claims
