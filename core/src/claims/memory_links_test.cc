#include "claims/memory_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "claims/graph_test_support.h"
#include "knowledge/graph.h"
#include "memories/write_test_support.h"

namespace vexlordb::claims {
namespace {

using vexlordb::testing::store_memory;

class MemoryLinksTest : public graph_testing::GraphTablesTest {
 protected:
  void entity(const std::string& name) {
    db_->write([&](Connection& c) {
      c.execute("INSERT INTO entities (name, first_seen, last_seen) VALUES (?1, 1, 1)", name);
    });
  }
  std::vector<std::string> links() {
    return rows("SELECT memory_rid, entity_name FROM memory_entities ORDER BY 1, 2");
  }
};

TEST_F(MemoryLinksTest, LinkMemoryEntityLinksAnyPairOnce) {
  link_memory_entity(*db_, "no-such-memory", "ghost");
  link_memory_entity(*db_, "no-such-memory", "ghost");
  EXPECT_EQ(links(), (std::vector<std::string>{"no-such-memory|ghost"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(graph_memories("ghost"), (std::vector<std::string>{"no-such-memory"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), 0);
}

TEST_F(MemoryLinksTest, BackfillMatchesWholeWordRunsOfActiveMemories) {
  EXPECT_EQ(backfill_memory_entities(*db_), 0u);  // no entities
  store_memory(*db_, {.rid = "m1", .text = "Met Ada Lovelace today"});
  store_memory(*db_, {.rid = "m2", .text = "Ada Lovelace again", .status = "consolidated"});
  store_memory(*db_, {.rid = "m3", .text = "nothing -- here", .namespace_ = "other"});
  for (const char* name : {"ada lovelace", "Ada", "Lovelace Ada", "Ada L", "--", "here"}) {
    entity(name);
  }
  EXPECT_EQ(backfill_memory_entities(*db_), 3u);
  EXPECT_EQ(links(), (std::vector<std::string>{"m1|Ada", "m1|ada lovelace", "m3|here"}));
  EXPECT_EQ(graph_memories("ada lovelace"), (std::vector<std::string>{"m1"}));
  // A second run finds the same matches and changes nothing.
  EXPECT_EQ(backfill_memory_entities(*db_), 3u);
  EXPECT_EQ(links().size(), 3u);
}

// The targeted links find their candidates through the full-text index and
// must link exactly what matching every active memory's words would.
TEST_F(MemoryLinksTest, TargetedLinksEqualMatchingEveryMemory) {
  const std::vector<std::string> texts = {
      "Zoë Ångström writes",  "ZOË ÅNGSTRÖM shouts",   "Ångström met Zoë",
      "O'Brien called",       "o brien called",        "foo_bar baz",
      "ΟΔΥΣΣΕΑΣ came home",   "an e-mail from Straße", "İstanbul trip",
      "quote \"x\" y",        "the ada lovelace lab",  "lovelace, ada",
  };
  const std::vector<std::string> names = {
      "zoë ångström", "o'brien", "o brien",  "foo bar",  "οδυσσεας", "e mail",
      "straße",       "istanbul", "x",       "\"x\" y",  "ada lovelace", "'", "",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    store_memory(*db_, {.rid = str_cat("m", i), .text = texts[i]});
  }
  std::vector<std::string> expected;
  for (const std::string& name : names) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (graph::entity_matches_text(name, graph::tokenize(texts[i]))) {
        expected.push_back(str_cat("m", i, "|", name));
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 8u);

  std::vector<MemoryEntityLink> inserted;
  db_->write([&](Connection& c) { inserted = link_names_to_memories_in_tx(*db_, c, names); });
  std::vector<std::string> linked = links();
  std::sort(linked.begin(), linked.end());
  EXPECT_EQ(linked, expected);
  EXPECT_EQ(inserted.size(), expected.size());
  // Already linked pairs are not returned again.
  db_->write([&](Connection& c) { inserted = link_names_to_memories_in_tx(*db_, c, names); });
  EXPECT_TRUE(inserted.empty());
}

TEST_F(MemoryLinksTest, EncryptedDatabaseMatchesPlainTexts) {
  vexlordb::testing::TempDir dir;
  db_ = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 5));
  store_memory(*db_, {.rid = "m1", .text = "Zoë Ångström writes"});
  store_memory(*db_, {.rid = "m2", .text = "Ada writes"});
  const std::vector<std::string> names = {"zoë ångström", "ada", "zoë ångström"};
  db_->write([&](Connection& c) { link_names_to_memories_in_tx(*db_, c, names); });
  EXPECT_EQ(links(), (std::vector<std::string>{"m1|zoë ångström", "m2|ada"}));
  entity("writes");
  EXPECT_EQ(backfill_memory_entities(*db_), 2u);
  db_.reset();
}

// The backfill of what changed links what the whole backfill links, round
// after round of memories added, names added, texts corrected, memories
// made active again, links deleted and a memory's rowid handed out again; a
// round that changed nothing matches nothing. Passes of one memory each
// (the slices of a large store) link the same once they have resumed over
// every memory, and a name added between slices reaches the memories of
// both sides.
TEST_F(MemoryLinksTest, TheBackfillOfChangesLinksWhatTheWholeBackfillLinks) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    vexlordb::testing::TempDir dir;
    auto open = [&](const std::string& name) {
      return encrypted ? VexlorDB::open_encrypted(dir.file(name), 8, std::vector<uint8_t>(32, 5))
                       : VexlorDB::open(dir.file(name), 8);
    };
    auto whole = open("whole.db");   // runs the whole backfill
    auto changes = open("changes.db");
    auto sliced = open("sliced.db");  // one memory a pass
    auto both = [&](const std::function<void(VexlorDB&)>& step) {
      step(*whole);
      step(*changes);
      step(*sliced);
    };
    auto name = [](const std::string& n) {
      return [n](VexlorDB& db) {
        db.write([&](Connection& c) {
          c.execute("INSERT INTO entities (name, first_seen, last_seen) VALUES (?1, 1, 1)", n);
        });
      };
    };
    auto memory = [](const std::string& rid, const std::string& text,
                     const std::string& status = "active") {
      return [=](VexlorDB& db) { store_memory(db, {.rid = rid, .text = text, .status = status}); };
    };
    auto sql = [](const std::string& text) {
      return [text](VexlorDB& db) { db.write([&](Connection& c) { c.exec(text); }); };
    };
    auto linked = [](VexlorDB& db) {
      ConnectionGuard c = db.writer();
      Statement st = c->prepare("SELECT memory_rid || '|' || entity_name FROM memory_entities");
      std::vector<std::string> out;
      while (st.step()) out.push_back(st.column_text(0));
      std::sort(out.begin(), out.end());
      return out;
    };
    auto round = [&](const char* what) {
      SCOPED_TRACE(what);
      backfill_memory_entities(*whole);
      backfill_changed_memory_entities(*changes);
      EXPECT_EQ(linked(*changes), linked(*whole));
      for (int pass = 0; pass < 8; ++pass) backfill_changed_memory_entities(*sliced, 1);
      EXPECT_EQ(linked(*sliced), linked(*whole));
    };

    both(name("ada lovelace"));
    both(name("zoë ångström"));
    both(memory("m1", "Met Ada Lovelace today"));
    both(memory("m2", "Zoë Ångström writes to Ada", "consolidated"));
    both(memory("m6", "Ada Lovelace and Zoë Ångström"));
    // A slice stops after its memory; a name added before the next slice
    // reaches the memory examined and those still ahead.
    EXPECT_EQ(backfill_changed_memory_entities(*sliced, 1), 1u);
    EXPECT_EQ(linked(*sliced), (std::vector<std::string>{"m1|ada lovelace"}));
    both(name("lovelace"));
    round("the whole pass, once");
    EXPECT_EQ(backfill_changed_memory_entities(*changes), 0u);

    both(memory("m3", "ZOË ÅNGSTRÖM shouts at ada lovelace"));
    both(name("ada"));
    both(name("o'brien"));
    both(memory("m4", "O'Brien called"));
    round("memories and names added");
    both(sql("UPDATE memories SET text = 'O''Brien met Ada' WHERE rid = 'm1'"));
    both(sql("UPDATE memories SET consolidation_status = 'active' WHERE rid = 'm2'"));
    both(sql("DELETE FROM memory_entities WHERE memory_rid = 'm3'"));
    round("a text corrected, a memory active again, links deleted");
    both(sql("DELETE FROM memories WHERE rid = 'm4'"));
    both(memory("m5", "ada and o'brien again"));  // takes the rowid m4 had
    round("a rowid handed out again");
    EXPECT_EQ(backfill_changed_memory_entities(*changes), 0u);
    // What it links is in the graph index too.
    EXPECT_EQ(changes->with_graph_read([](const GraphIndex& g) {
      return g.node_id("o'brien").has_value();
    }), true);
  }
}

// The work of a pass follows what changed: over unchanged data it runs as
// many statements whatever the number of memories and names.
TEST_F(MemoryLinksTest, ABackfillOverUnchangedDataCostsTheSameAtAnySize) {
  auto statements_of_a_second_pass = [&](int memories) {
    SetUp();
    for (int i = 0; i < memories; ++i) {
      store_memory(*db_, {.rid = str_cat("m", i), .text = str_cat("Ada met person ", i)});
      entity(str_cat("person ", i));
    }
    backfill_changed_memory_entities(*db_);
    const uint64_t before = statements_executed();
    EXPECT_EQ(backfill_changed_memory_entities(*db_), 0u);
    return statements_executed() - before;
  };
  EXPECT_EQ(statements_of_a_second_pass(20), statements_of_a_second_pass(400));
}

}  // namespace
}  // namespace vexlordb::claims
