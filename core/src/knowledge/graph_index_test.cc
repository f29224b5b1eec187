#include "knowledge/graph_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <tuple>

#include "base/error.h"
#include "base/strings.h"
#include "knowledge/graph.h"

namespace vexlordb {

// Readable failure messages (found by argument-dependent lookup).
void PrintTo(const GraphIndex::ExpandedEntity& e, std::ostream* os) {
  *os << "(" << e.name << ", " << int(e.hops) << ", " << e.activation << ")";
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Expanded = GraphIndex::ExpandedEntity;

// (neighbour name, weight) pairs of a node's adjacency list, in order.
std::vector<std::pair<std::string, float>> edges_of(const GraphIndex& index,
                                                    std::string_view name) {
  std::vector<std::pair<std::string, float>> out;
  for (const GraphIndex::Edge& e : index.neighbors(*index.node_id(name))) {
    out.emplace_back(index.node_name(e.neighbor), e.weight);
  }
  return out;
}

std::vector<std::string> memories_of(const GraphIndex& index, std::string_view name) {
  const auto rids = index.node_memories(*index.node_id(name));
  return {rids.begin(), rids.end()};
}

TEST(GraphIndexMaintenanceTest, TypeIsPromotedOnlyFromUnknown) {
  GraphIndex index;
  index.add_entity("A", "unknown");
  index.add_entity("A", "person");
  EXPECT_EQ(index.node_count(), 1u);
  EXPECT_EQ(index.entity_type("A"), "person");
  EXPECT_EQ(index.mention_count(0), 2u);
  index.add_entity("A", "tech");
  index.add_entity("A", "unknown");
  EXPECT_EQ(index.entity_type("A"), "person");
  EXPECT_EQ(index.mention_count(0), 4u);

  // A new entity starts with one mention; any text is a type.
  index.add_entity("B", "Unknown");
  EXPECT_EQ(index.entity_type("B"), "Unknown");
  index.add_entity("B", "tech");
  EXPECT_EQ(index.entity_type("B"), "Unknown");
  EXPECT_EQ(index.mention_count(1), 2u);
}

TEST(GraphIndexMaintenanceTest, EnsureEntityLeavesAnExistingNodeAlone) {
  GraphIndex index;
  EXPECT_EQ(index.ensure_entity("A", "person", 7), 0u);
  EXPECT_EQ(index.ensure_entity("B", "tech", 0), 1u);
  EXPECT_EQ(index.ensure_entity("A", "tech", 1), 0u);
  EXPECT_EQ(index.node_type(0), "person");
  EXPECT_EQ(index.mention_count(0), 7u);
  // Names are exact bytes: letter case makes another node.
  EXPECT_EQ(index.ensure_entity("a", "unknown", 0), 2u);
  EXPECT_EQ(index.entity_type("a"), "unknown");
  EXPECT_EQ(index.entity_type("b"), std::nullopt);
}

TEST(GraphIndexMaintenanceTest, AddEdgeKeepsOneEntryPerSideWithTheLastWeight) {
  GraphIndex index;
  index.add_edge("A", "B", 0.3f);
  index.add_edge("A", "C", 0.4f);
  index.add_edge("B", "A", 0.8f);
  // The rewritten edge moves to the end of both lists.
  EXPECT_THAT(edges_of(index, "A"), ElementsAre(std::pair{"C", 0.4f}, std::pair{"B", 0.8f}));
  EXPECT_THAT(edges_of(index, "B"), ElementsAre(std::pair{"A", 0.8f}));
  EXPECT_EQ(index.edge_count(), 2u);
  // New end points are "unknown" with no mention.
  EXPECT_EQ(index.entity_type("C"), "unknown");
  EXPECT_EQ(index.mention_count(*index.node_id("C")), 0u);
}

TEST(GraphIndexMaintenanceTest, SetEntityTakesTheRowsTypeAndCount) {
  GraphIndex index;
  index.add_entity("A", "person");
  index.set_entity("A", "org", 7);
  index.set_entity("B", "tech", 2);  // created
  EXPECT_EQ(index.entity_type("A"), "org");
  EXPECT_EQ(index.mention_count(*index.node_id("A")), 7u);
  EXPECT_EQ(index.entity_type("B"), "tech");
  EXPECT_EQ(index.mention_count(*index.node_id("B")), 2u);
}

// differences() names what a reader would find different: each change of
// a copy is named, and a copy alike names nothing.
TEST(GraphIndexMaintenanceTest, DifferencesNameWhatReadsDifferently) {
  const auto base = [] {
    GraphIndex g;
    g.add_entity("A", "person");
    g.add_edge("A", "B", 0.5f);
    g.add_edge("A", "C", 1.0f);
    g.set_memory_rank("m1", 0.5);
    g.link_memory("m1", "A");
    g.link_memory("m1", "B");
    return g;
  };
  const struct {
    const char* change;
    void (*apply)(GraphIndex&);
    std::string named;
  } cases[] = {
      {"none", [](GraphIndex&) {}, ""},
      {"edges in another order", [](GraphIndex& g) { g.add_edge("A", "B", 0.5f); },
       "A: edges [C 1, B 0.5] against [B 0.5, C 1]"},
      {"a mention more", [](GraphIndex& g) { g.add_entity("A", "person"); },
       "A: mention count 2 against 1"},
      {"a node more", [](GraphIndex& g) { g.add_entity("D", "org"); }, "node count 4 against 3"},
      {"links in another order",
       [](GraphIndex& g) {
         g.unlink_memory_entity("m1", "A");
         g.link_memory("m1", "A");
       },
       "memory m1: entities [B, A] against [A, B]"},
      {"another rank", [](GraphIndex& g) { g.set_memory_rank("m1", 0.25); },
       "memory m1: rank 0.25 against 0.5"},
  };
  const GraphIndex original = base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    GraphIndex changed = base();
    c.apply(changed);
    const std::vector<std::string> found = changed.differences(original, 10);
    if (c.named.empty()) {
      EXPECT_THAT(found, IsEmpty());
    } else {
      EXPECT_THAT(found, ::testing::Contains(c.named));
    }
  }
}

TEST(GraphIndexMaintenanceTest, SelfLoopIsTwoEntriesAndOneEdge) {
  GraphIndex index;
  index.add_edge("A", "B", 1.0f);
  index.add_edge("A", "A", 0.5f);
  EXPECT_THAT(edges_of(index, "A"),
              ElementsAre(std::pair{"B", 1.0f}, std::pair{"A", 0.5f}, std::pair{"A", 0.5f}));
  EXPECT_EQ(index.edge_count(), 2u);
  index.add_edge("A", "A", 0.25f);
  EXPECT_THAT(edges_of(index, "A"),
              ElementsAre(std::pair{"B", 1.0f}, std::pair{"A", 0.25f}, std::pair{"A", 0.25f}));
  EXPECT_EQ(index.edge_count(), 2u);
}

TEST(GraphIndexMaintenanceTest, LinkAndUnlinkMemories) {
  GraphIndex index;
  index.add_entity("Known", "person");
  index.link_memory("m1", "Known");
  index.link_memory("m1", "New");
  index.link_memory("m1", "New");
  index.link_memory("m2", "New");
  EXPECT_EQ(index.entity_type("New"), "unknown");
  EXPECT_EQ(index.mention_count(*index.node_id("New")), 0u);
  EXPECT_THAT(index.entities_for_memory("m1"), ElementsAre("Known", "New"));
  EXPECT_THAT(memories_of(index, "New"), ElementsAre("m1", "m2"));

  index.unlink_memory("absent");
  EXPECT_THAT(memories_of(index, "New"), ElementsAre("m1", "m2"));

  // One link at a time; links that are not there change nothing.
  index.unlink_memory_entity("m2", "New");
  index.unlink_memory_entity("m2", "Known");
  index.unlink_memory_entity("absent", "New");
  index.unlink_memory_entity("m1", "Absent");
  EXPECT_THAT(index.entities_for_memory("m2"), IsEmpty());
  EXPECT_THAT(memories_of(index, "New"), ElementsAre("m1"));
  EXPECT_THAT(index.entities_for_memory("m1"), ElementsAre("Known", "New"));
  index.link_memory("m2", "New");

  index.unlink_memory("m1");
  EXPECT_THAT(index.entities_for_memory("m1"), IsEmpty());
  EXPECT_THAT(memories_of(index, "Known"), IsEmpty());
  EXPECT_THAT(memories_of(index, "New"), ElementsAre("m2"));
  EXPECT_EQ(index.node_count(), 2u);

  // A view into the index itself is a valid argument.
  const std::string_view view = index.node_memories(*index.node_id("New"))[0];
  index.unlink_memory(view);
  EXPECT_THAT(memories_of(index, "New"), IsEmpty());
}

// The three sources of the index, with the columns it reads.
class GraphIndexBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connection::open(":memory:");
    conn_.exec(
        "CREATE TABLE entities (name TEXT, entity_type TEXT, mention_count INTEGER);"
        "CREATE TABLE claims (src TEXT, dst TEXT, weight REAL, tombstoned INTEGER);"
        "CREATE VIEW edges AS SELECT src, dst, weight, tombstoned FROM claims;"
        "CREATE TABLE memory_entities (memory_rid TEXT, entity_name TEXT);"
        "CREATE TABLE memories (rid TEXT, consolidation_status TEXT, importance REAL);");
  }

  Connection conn_;
};

TEST_F(GraphIndexBuildTest, BuildsNodesEdgesAndLinks) {
  conn_.exec(
      "INSERT INTO entities VALUES ('Alice', 'person', 3), ('Globex', 'organization', 1),"
      " ('alice', 'unknown', 4294967295);"
      "INSERT INTO claims VALUES ('Alice', 'Globex', 0.5, 0), ('Alice', 'Globex', 0.25, 0),"
      " ('Globex', 'Acme', 1, 0), ('Alice', 'Dead', 0.9, 1);"
      "INSERT INTO memory_entities VALUES ('m1', 'Alice'), ('m1', 'Alice'), ('m1', 'Acme'),"
      " ('m2', 'Ghost'), ('m3', 'Alice');"
      "INSERT INTO memories VALUES ('m1', 'active', 0.5), ('m3', 'tombstoned', 0.5);");
  const GraphIndex index = GraphIndex::build_from_db(conn_);

  // Node ids follow the rows; an edge end missing from entities is an
  // "unknown" node with count 0; tombstoned claims create nothing.
  ASSERT_EQ(index.node_count(), 4u);
  EXPECT_EQ(index.node_name(0), "Alice");
  EXPECT_EQ(index.node_name(2), "alice");
  EXPECT_EQ(index.mention_count(2), 4294967295u);
  EXPECT_EQ(index.node_name(3), "Acme");
  EXPECT_EQ(index.node_type(3), "unknown");
  EXPECT_EQ(index.mention_count(3), 0u);
  EXPECT_EQ(index.node_id("Dead"), std::nullopt);

  // Repeated claims stay separate entries, in row order.
  EXPECT_THAT(edges_of(index, "Alice"),
              ElementsAre(std::pair{"Globex", 0.5f}, std::pair{"Globex", 0.25f}));
  EXPECT_THAT(
      edges_of(index, "Globex"),
      ElementsAre(std::pair{"Alice", 0.5f}, std::pair{"Alice", 0.25f}, std::pair{"Acme", 1.0f}));
  EXPECT_EQ(index.edge_count(), 3u);

  // A link the table repeats is held once; a link to a name that is no
  // node is skipped and creates nothing.
  EXPECT_THAT(index.entities_for_memory("m1"), ElementsAre("Alice", "Acme"));
  EXPECT_THAT(memories_of(index, "Alice"), ElementsAre("m1"));
  EXPECT_THAT(index.entities_for_memory("m2"), IsEmpty());
  EXPECT_EQ(index.node_id("Ghost"), std::nullopt);
  // A forgotten memory keeps its rows but is not linked back.
  EXPECT_THAT(index.entities_for_memory("m3"), IsEmpty());

  GraphIndex copy = index;
  copy.unlink_memory("m1");
  EXPECT_THAT(memories_of(copy, "Alice"), IsEmpty());
}

// Links stored by an earlier build under "Dana's" meet the new ones under
// "Dana": one node, found by either spelling, with both rows' mentions, the
// first known type, the links and edges of both, and one match in a text.
TEST_F(GraphIndexBuildTest, SpellingsWithAndWithoutAPossessiveAreOneNode) {
  conn_.exec(
      "INSERT INTO entities VALUES ('Dana''s', 'unknown', 3), ('Rome', 'place', 1),"
      " ('Dana', 'person', 2);"
      "INSERT INTO claims VALUES ('Dana''s', 'Rome', 0.5, 0);"
      "INSERT INTO memory_entities VALUES ('m1', 'Dana''s'), ('m2', 'Dana'), ('m2', 'Dana''s');"
      "INSERT INTO memories VALUES ('m1', 'active', 0.9), ('m2', 'active', 0.5);");
  GraphIndex index = GraphIndex::build_from_db(conn_);
  ASSERT_EQ(index.node_count(), 2u);
  EXPECT_EQ(index.node_id("Dana"), index.node_id("Dana's"));
  EXPECT_EQ(index.node_id("Dana\u2019s"), index.node_id("Dana"));
  EXPECT_EQ(index.node_name(0), "Dana's");
  EXPECT_EQ(index.mention_count(0), 5u);
  EXPECT_EQ(index.entity_type("Dana"), "person");
  EXPECT_THAT(memories_of(index, "Dana"), ElementsAre("m1", "m2"));
  EXPECT_THAT(index.entities_for_memory("m2"), ElementsAre("Dana's"));
  EXPECT_THAT(edges_of(index, "Dana"), ElementsAre(std::pair{"Rome", 0.5f}));
  EXPECT_EQ(index.memories_for_entities(std::vector<std::string>{"Dana"}).size(), 2u);
  EXPECT_EQ(index.expand_bfs(std::vector<std::string>{"Dana", "Dana's"}, 0, 10).size(), 1u);
  EXPECT_EQ(index.entity_matches_query(graph::tokenize("dana went to rome")).size(), 2u);

  // Maintenance finds the node by either spelling too.
  index.add_entity("Dana", "unknown");
  index.link_memory("m3", "Dana");
  index.add_edge("Rome", "Dana", 0.75f);
  EXPECT_EQ(index.node_count(), 2u);
  EXPECT_EQ(index.mention_count(0), 6u);
  EXPECT_THAT(memories_of(index, "Dana's"), ElementsAre("m1", "m2", "m3"));
  EXPECT_THAT(edges_of(index, "Dana's"), ElementsAre(std::pair{"Rome", 0.75f}));
  index.unlink_memory_entity("m1", "Dana");
  EXPECT_THAT(memories_of(index, "Dana"), ElementsAre("m2", "m3"));
}

TEST_F(GraphIndexBuildTest, EntityMemoriesAreInImportanceOrder) {
  conn_.exec(
      "INSERT INTO entities VALUES ('Alice', 'person', 4);"
      "INSERT INTO memories VALUES ('m1', 'active', 0.2), ('m2', 'active', 0.9),"
      " ('m3', 'consolidated', 0.5), ('m4', 'active', 0.5), ('m5', 'tombstoned', 1.0),"
      " ('m6', 'active', NULL);"
      "INSERT INTO memory_entities VALUES ('m1', 'Alice'), ('m2', 'Alice'), ('m3', 'Alice'),"
      " ('m4', 'Alice'), ('m5', 'Alice'), ('m6', 'Alice'), ('m7', 'Alice');");
  GraphIndex index = GraphIndex::build_from_db(conn_);
  // Most important first, equal importance by rid; a memory without a
  // number (m6) or without a row (m7) last.
  EXPECT_THAT(memories_of(index, "Alice"), ElementsAre("m2", "m3", "m4", "m1", "m6", "m7"));
  EXPECT_EQ(index.slot_rank(*index.memory_slot("m2")), 0.9);
  // A forgotten memory has no slot; one never linked has its rank.
  EXPECT_EQ(index.memory_slot("m5"), std::nullopt);

  // A new importance moves the memory; a new link takes its place by rank.
  index.set_memory_rank("m1", 0.95);
  index.set_memory_rank("m8", 0.6);
  index.link_memory("m8", "Alice");
  index.set_memory_rank("m4", std::nan(""));
  EXPECT_THAT(memories_of(index, "Alice"), ElementsAre("m1", "m2", "m8", "m3", "m4", "m6", "m7"));
  index.unlink_memory("m8");
  index.unlink_memory("m6");
  EXPECT_THAT(memories_of(index, "Alice"), ElementsAre("m1", "m2", "m3", "m4", "m7"));
}

// The index as text, in its own orders: each node with its type, count,
// edges and memories (in rank order), then each memory with its entities
// (in link order).
std::vector<std::string> ordered_dump(const GraphIndex& index, std::span<const std::string> rids) {
  std::vector<std::string> lines;
  for (uint32_t id = 0; id < index.node_count(); ++id) {
    std::string line =
        str_cat(index.node_name(id), "|", index.node_type(id), "|", index.mention_count(id), "|");
    for (const auto& [name, weight] : edges_of(index, index.node_name(id))) {
      line += str_cat(name, ":", weight, ",");
    }
    line += "|";
    for (const std::string& rid : memories_of(index, index.node_name(id))) line += str_cat(rid, ",");
    lines.push_back(line);
  }
  for (const std::string& rid : rids) {
    std::string line = str_cat(rid, ":");
    for (std::string_view name : index.entities_for_memory(rid)) line += str_cat(name, ",");
    lines.push_back(line);
  }
  return lines;
}

// Linking many memories at once gives the index linking them one by one
// gives: each entity's memories in rank order (ranked ones, unranked ones,
// memories linked before), each memory's entities in link order, a repeated
// link kept once.
TEST(GraphIndexMaintenanceTest, LinkMemoriesIsLinkMemoryOneByOne) {
  std::mt19937 random(7);
  std::vector<std::string> rids;
  std::vector<std::pair<std::string, std::string>> links;
  const std::vector<std::string> entities = {"Alice", "Bob", "Acme Corp"};
  for (int i = 0; i < 300; ++i) {
    rids.push_back(str_cat("m", 1000 + (i * 37) % 300));
    links.emplace_back(rids.back(), entities[random() % 3]);
    links.emplace_back(rids.back(), entities[random() % 3]);
  }
  links.emplace_back("new entity memory", "Dana");
  rids.push_back("new entity memory");
  auto prepared = [&] {
    GraphIndex index;
    index.add_entity("Bob", "person");
    index.link_memory("m1000", "Bob");
    index.set_memory_rank("m1000", 0.5);
    for (size_t i = 0; i < rids.size(); i += 2) {
      index.set_memory_rank(rids[i], static_cast<double>(random() % 5) / 4);
    }
    return index;
  };
  random.seed(11);
  GraphIndex one_by_one = prepared();
  for (const auto& [rid, entity] : links) one_by_one.link_memory(rid, entity);
  random.seed(11);
  GraphIndex at_once = prepared();
  std::vector<std::pair<std::string_view, std::string_view>> views(links.begin(), links.end());
  at_once.link_memories(views);
  EXPECT_EQ(ordered_dump(at_once, rids), ordered_dump(one_by_one, rids));
}

// The open reads the memories and the links in rowid ranges apart (on
// connections of their own, at once): put together, they give the index
// one reading gives, the links of a memory cut across ranges included.
TEST_F(GraphIndexBuildTest, ReadInPartsItIsTheIndexOneReadingGives) {
  std::mt19937 rng(5);
  std::vector<std::string> rids(60);
  for (size_t m = 0; m < rids.size(); ++m) rids[m] = str_cat("m", m);
  conn_.exec("INSERT INTO entities VALUES ('Ada', 'person', 2), ('Bo', 'person', 1),"
             " ('Cy', 'place', 1), ('Di', 'unknown', 1);"
             "INSERT INTO claims VALUES ('Ada', 'Bo', 0.5, 0), ('Cy', 'Eve', 0.25, 0);");
  const char* statuses[] = {"'active'", "'consolidated'", "'tombstoned'", "NULL"};
  const char* names[] = {"Ada", "Bo", "Cy", "Di", "Eve", "Nobody"};
  for (size_t m = 0; m < rids.size(); ++m) {
    if (m % 10 != 9) {  // every tenth memory has no row
      conn_.exec(str_cat("INSERT INTO memories VALUES ('", rids[m], "', ", statuses[rng() % 4],
                         ", ", rng() % 5, " / 4.0)"));
    }
  }
  // Runs of links per memory, in a shuffled order of memories, some
  // memories twice, a link now and then repeated.
  for (int run = 0; run < 90; ++run) {
    const std::string& rid = rids[rng() % rids.size()];
    for (unsigned n = 1 + rng() % 4; n > 0; --n) {
      conn_.exec(str_cat("INSERT INTO memory_entities VALUES ('", rid, "', '", names[rng() % 6], "')"));
    }
  }
  const std::vector<std::string> whole = ordered_dump(GraphIndex::build_from_db(conn_), rids);

  for (int64_t cut : {1, 7, 50}) {
    SCOPED_TRACE(cut);
    GraphIndexBuild build(conn_);
    std::vector<GraphIndexBuild::LinkRange> ranges;
    // The ranges are read before the memories, which the reading of a
    // range must not need.
    for (int64_t first = 1; first <= 400; first += cut) {
      ranges.push_back(build.read_links(conn_, first, first + cut - 1));
    }
    build.read_memories(conn_);
    EXPECT_EQ(ordered_dump(std::move(build).finish(std::move(ranges)), rids), whole);
  }
}

TEST_F(GraphIndexBuildTest, EmptyTablesGiveAnEmptyIndex) {
  const GraphIndex index = GraphIndex::build_from_db(conn_);
  EXPECT_EQ(index.node_count(), 0u);
  EXPECT_EQ(index.edge_count(), 0u);
}

TEST_F(GraphIndexBuildTest, WeightsBeyondFloatRangeBecomeInfinite) {
  conn_.exec(
      "INSERT INTO claims VALUES ('A', 'B', 1e300, 0), ('A', 'C', -1e300, 0), ('A', 'D', 2, 0);");
  const GraphIndex index = GraphIndex::build_from_db(conn_);
  const auto edges = edges_of(index, "A");
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].second, std::numeric_limits<float>::infinity());
  EXPECT_EQ(edges[1].second, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(edges[2].second, 2.0f);
}

// A row holding a value of the wrong storage class is damaged: the build
// leaves it out (an entity, a claim, a link) and reads the rest; a memory
// whose status is not text has no rank, as one without a status.
TEST_F(GraphIndexBuildTest, ARowOfTheWrongStorageClassIsLeftOut) {
  const std::vector<std::string> damaged_rows = {
      "INSERT INTO entities VALUES (NULL, 'person', 1)",
      "INSERT INTO entities VALUES (x'42', 'person', 1)",
      "INSERT INTO entities VALUES ('B', NULL, 1)",
      "INSERT INTO entities VALUES ('B', 'person', 1.5)",
      "INSERT INTO claims VALUES ('A', NULL, 0.5, 0)",
      "INSERT INTO claims VALUES ('A', 'B', NULL, 0)",
      "INSERT INTO claims VALUES ('A', 'B', 'heavy', 0)",
      "INSERT INTO memory_entities VALUES (NULL, 'A')",
      "INSERT INTO memory_entities VALUES ('m2', x'41')",
      "INSERT INTO memories VALUES ('m1', x'00', 0.5)",
  };
  for (const std::string& row : damaged_rows) {
    SetUp();
    conn_.exec(
        "INSERT INTO entities VALUES ('A', 'person', 2);"
        "INSERT INTO claims VALUES ('A', 'C', 0.25, 0);"
        "INSERT INTO memory_entities VALUES ('m1', 'A');");
    conn_.exec(row);
    const GraphIndex index = GraphIndex::build_from_db(conn_);
    EXPECT_EQ(index.node_id("B"), std::nullopt) << row;
    EXPECT_EQ(index.mention_count(*index.node_id("A")), 2u) << row;
    EXPECT_THAT(edges_of(index, "A"), ElementsAre(std::pair{"C", 0.25f})) << row;
    EXPECT_THAT(memories_of(index, "A"), ElementsAre("m1")) << row;
  }
}

// A count out of its range is not read as another number.
TEST_F(GraphIndexBuildTest, CountsOutOfRangeFailTheBuild) {
  for (const char* row : {"INSERT INTO entities VALUES ('A', 'person', -1)",
                         "INSERT INTO entities VALUES ('A', 'person', 4294967296)"}) {
    SetUp();
    conn_.exec(row);
    try {
      GraphIndex::build_from_db(conn_);
      ADD_FAILURE() << "no error for: " << row;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Database) << row;
    }
  }
}

TEST_F(GraphIndexBuildTest, MissingSourceFailsTheBuild) {
  conn_.exec("DROP VIEW edges");
  try {
    GraphIndex::build_from_db(conn_);
    ADD_FAILURE() << "no error without the edges view";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    EXPECT_NE(e.message().find("edges"), std::string::npos) << e.message();
  }
}

// A graph built from (a, b, weight) edges in order.
GraphIndex graph_of(std::initializer_list<std::tuple<std::string, std::string, float>> edges) {
  GraphIndex index;
  for (const auto& [a, b, w] : edges) index.add_edge(a, b, w);
  return index;
}

struct BfsCase {
  std::string label;
  GraphIndex index;
  std::vector<std::string> seeds;
  uint8_t max_hops;
  size_t max_nodes;
  std::vector<Expanded> expected;
};

TEST(GraphIndexExpandBfsTest, SpreadingActivation) {
  const GraphIndex chain = graph_of({{"S", "A", 0.5f}, {"A", "B", 0.5f}, {"B", "C", 0.5f}});
  const GraphIndex star =
      graph_of({{"S", "N1", 1}, {"S", "N2", 1}, {"S", "N3", 1}, {"S", "N4", 1}, {"S", "N5", 1}});
  const std::vector<BfsCase> cases = {
      {"hops 0 gives the seeds", chain, {"S", "B"}, 0, 50, {{"S", 0, 1.0}, {"B", 0, 1.0}}},
      {"nodes 0 keeps every seed",
       chain,
       {"S", "A", "B"},
       2,
       0,
       {{"S", 0, 1.0}, {"A", 0, 1.0}, {"B", 0, 1.0}}},
      {"repeated and unknown seeds",
       chain,
       {"S", "nobody", "S", "s"},
       1,
       50,
       {{"S", 0, 1.0}, {"A", 1, 0.5}}},
      {"no seed is a node", chain, {"X"}, 2, 50, {}},
      {"no seeds", chain, {}, 2, 50, {}},
      {"empty index", GraphIndex(), {"S"}, 2, 50, {}},
      {"chain stops at max hops",
       chain,
       {"S"},
       2,
       50,
       {{"S", 0, 1.0}, {"A", 1, 0.5}, {"B", 2, 0.25}}},
      {"triangle keeps first discovery",
       graph_of({{"S", "A", 0.1f}, {"S", "B", 0.9f}, {"A", "B", 1.0f}}),
       {"S"},
       2,
       50,
       {{"S", 0, 1.0}, {"A", 1, static_cast<double>(0.1f)}, {"B", 1, static_cast<double>(0.9f)}}},
      // X is reachable through P1 (queued first, weak) and P2 (strong).
      {"first queued parent wins",
       graph_of({{"S", "P1", 0.5f}, {"S", "P2", 1.0f}, {"P1", "X", 0.5f}, {"P2", "X", 1.0f}}),
       {"S"},
       2,
       50,
       {{"S", 0, 1.0}, {"P1", 1, 0.5}, {"P2", 1, 1.0}, {"X", 2, 0.25}}},
      {"max nodes cuts neighbours",
       star,
       {"S"},
       2,
       3,
       {{"S", 0, 1.0}, {"N1", 1, 1.0}, {"N2", 1, 1.0}}},
      {"seeds expand in seed order",
       chain,
       {"C", "S"},
       1,
       50,
       {{"C", 0, 1.0}, {"S", 0, 1.0}, {"B", 1, 0.5}, {"A", 1, 0.5}}},
      // Weights are neither filtered nor clamped.
      {"negative and zero weights propagate",
       graph_of({{"S", "A", -2.0f}, {"A", "B", 0.0f}}),
       {"S"},
       3,
       50,
       {{"S", 0, 1.0}, {"A", 1, -2.0}, {"B", 2, -0.0}}},
      {"self loop is ignored",
       graph_of({{"S", "S", 0.7f}, {"S", "A", 0.5f}}),
       {"S"},
       2,
       50,
       {{"S", 0, 1.0}, {"A", 1, 0.5}}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.index.expand_bfs(c.seeds, c.max_hops, c.max_nodes), ElementsAreArray(c.expected))
        << c.label;
  }
}

TEST(GraphIndexExpandBfsTest, LargeExpansionReachesEveryNodeOnce) {
  // A ring of 5000 nodes, unbounded: the hop limit of 255 is reached from
  // both sides.
  GraphIndex index;
  const int n = 5000;
  for (int i = 0; i < n; ++i) index.add_edge(std::to_string(i), std::to_string((i + 1) % n), 1.0f);
  const auto result = index.expand_bfs(std::vector<std::string>{"0"}, 255, SIZE_MAX);
  ASSERT_EQ(result.size(), 1u + 2 * 255);
  EXPECT_EQ(result.back().hops, 255);
  std::set<std::string> names;
  for (const auto& e : result) names.insert(e.name);
  EXPECT_EQ(names.size(), result.size());
  // A later small call on the same thread starts from a clean set.
  EXPECT_EQ(index.expand_bfs(std::vector<std::string>{"10"}, 1, 50).size(), 3u);
}

TEST(GraphIndexQueryTest, GraphProximityIsActivationOverFourToTheHops) {
  GraphIndex index;
  index.link_memory("both", "Near");
  index.link_memory("both", "Seed");
  index.link_memory("near", "Near");
  index.link_memory("far", "Far");
  index.link_memory("none", "Unreached");
  index.link_memory("gone", "Seed");
  index.unlink_memory("gone");

  GraphIndex::ActivationMap activations = activation_map(
      std::vector<Expanded>{{"Seed", 0, 1.0}, {"Near", 1, 0.8}, {"Far", 2, 0.8}, {"Neg", 0, -1.0}});
  EXPECT_DOUBLE_EQ(index.graph_proximity("both", activations), 1.0);
  EXPECT_DOUBLE_EQ(index.graph_proximity("near", activations), 0.2);
  EXPECT_DOUBLE_EQ(index.graph_proximity("far", activations), 0.05);
  EXPECT_EQ(index.graph_proximity("none", activations), 0.0);
  EXPECT_EQ(index.graph_proximity("gone", activations), 0.0);
  EXPECT_EQ(index.graph_proximity("unknown-rid", activations), 0.0);
  EXPECT_EQ(index.graph_proximity("both", {}), 0.0);

  // A negative activation never beats 0.0.
  index.link_memory("neg", "Neg");
  EXPECT_EQ(index.graph_proximity("neg", activations), 0.0);
  // The largest hop count stays finite.
  activations["Far"] = {255, 1.0};
  EXPECT_GT(index.graph_proximity("far", activations), 0.0);
  EXPECT_EQ(GraphIndex().graph_proximity("both", activations), 0.0);
}

TEST(GraphIndexQueryTest, EntityMatchesQueryInNodeIdOrder) {
  GraphIndex index;
  index.add_entity("York", "place");
  index.add_entity("New York", "place");
  index.add_entity("new york", "unknown");
  index.add_entity("York New", "unknown");
  index.add_entity("---", "unknown");
  index.add_entity("R&D", "unknown");
  index.add_entity("New", "unknown");
  index.add_entity("New York", "place");

  const auto matches = index.entity_matches_query(graph::tokenize("I moved to NEW-York and R&D"));
  EXPECT_THAT(matches, ElementsAre(GraphIndex::EntityMatch{"York", "place", 1},
                                   GraphIndex::EntityMatch{"New York", "place", 2},
                                   GraphIndex::EntityMatch{"new york", "unknown", 1},
                                   GraphIndex::EntityMatch{"R&D", "unknown", 1},
                                   GraphIndex::EntityMatch{"New", "unknown", 1}));
  EXPECT_THAT(index.entity_matches_query({}), IsEmpty());
  EXPECT_THAT(GraphIndex().entity_matches_query(graph::tokenize("new york")), IsEmpty());
}

TEST(GraphIndexQueryTest, EntityMatchesQueryAgreesWithEntityMatchesText) {
  // Names and queries over a small vocabulary, so that names share words,
  // prefixes and spellings; the result must equal testing every node.
  std::mt19937 rng(3);
  const std::vector<std::string> vocabulary = {"new", "York", "NEW", "city", "r&d",
                                               "-",   "'s",   "IS",  "is",   "So"};
  auto phrase = [&](size_t max_words) {
    std::string out;
    const size_t n = rng() % (max_words + 1);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += (rng() % 2) ? " " : "-";
      out += vocabulary[rng() % vocabulary.size()];
    }
    return out;
  };
  GraphIndex index;
  for (int i = 0; i < 200; ++i) index.add_entity(phrase(4), "unknown");
  for (int round = 0; round < 300; ++round) {
    const std::vector<std::string> words = graph::tokenize(phrase(8));
    std::vector<std::string> expected;
    for (uint32_t id = 0; id < index.node_count(); ++id) {
      if (graph::entity_matches_text(index.node_name(id), words))
        expected.push_back(index.node_name(id));
    }
    std::vector<std::string> actual;
    for (const auto& match : index.entity_matches_query(words)) actual.push_back(match.name);
    EXPECT_EQ(actual, expected);
  }
  // Words that tokenize never makes match nothing.
  index.add_entity("a b", "unknown");
  EXPECT_THAT(index.entity_matches_query(std::vector<std::string>{std::string("a\0b", 3)}),
              IsEmpty());
  EXPECT_THAT(index.entity_matches_query(std::vector<std::string>{"", "a", "b"}),
              ElementsAre(GraphIndex::EntityMatch{"a b", "unknown", 1}));
}

TEST(GraphIndexQueryTest, EntityMatchesQueryFindsNoOverlongName) {
  GraphIndex index;
  std::string words;
  while (words.size() <= graph::kMaxEntityNameBytes) words += "word ";
  const std::string longest(graph::kMaxEntityNameBytes, 'x');
  index.add_entity(words, "unknown");
  index.add_entity(longest, "unknown");
  index.add_entity(longest + "x", "unknown");
  index.add_entity("word", "unknown");
  const std::vector<std::string> query = graph::tokenize(words + longest + " " + longest + "x");
  std::vector<std::string> found;
  for (const auto& m : index.entity_matches_query(query)) found.push_back(m.name);
  EXPECT_THAT(found, ElementsAre(longest, "word"));
}

TEST(GraphIndexQueryTest, LookupsByMemoryEntityAndType) {
  GraphIndex index;
  index.add_entity("Alice", "person");
  index.add_edge("Alice", "Globex", 1.0f);
  index.link_memory("m1", "Globex");
  index.link_memory("m1", "Alice");
  index.link_memory("m2", "Alice");
  index.link_memory("m3", "Orbit");

  EXPECT_THAT(index.entities_for_memory("m1"), ElementsAre("Globex", "Alice"));
  EXPECT_THAT(index.entities_for_memory("zz"), IsEmpty());
  EXPECT_THAT(index.entities_for_memories(std::vector<std::string>{"m1", "m2", "zz"}),
              ElementsAre("Alice", "Globex"));
  EXPECT_THAT(index.entities_for_memories({}), IsEmpty());
  EXPECT_THAT(index.memories_for_entities(std::vector<std::string>{"Alice", "Orbit", "alice"}),
              UnorderedElementsAre("m1", "m2", "m3"));
  EXPECT_THAT(index.memories_for_entities({}), IsEmpty());
  // End points created by edges and links are "unknown", in node-id order.
  EXPECT_THAT(index.entities_by_type("unknown"), ElementsAre("Globex", "Orbit"));
  EXPECT_THAT(index.entities_by_type("person"), ElementsAre("Alice"));
  EXPECT_THAT(index.entities_by_type("Person"), IsEmpty());
  EXPECT_EQ(index.entity_type("Alice"), "person");
  EXPECT_EQ(index.entity_type("ALICE"), std::nullopt);
}

}  // namespace
}  // namespace vexlordb
