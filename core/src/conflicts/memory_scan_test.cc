#include "conflicts/memory_scan.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/strings.h"
#include "conflicts/auto_resolution.h"
#include "conflicts/edge_conflicts.h"
#include "conflicts/scan_test_support.h"
#include "embedder/similarity_scale.h"
#include "engine/engine_test_support.h"
#include "engine/statement_readings.h"
#include "memories/memory.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::link_entity;
using testing::oplog_payload;
using testing::put_claim;
using testing::put_consolidation_member;
using testing::query_int;
using testing::store_memory;

// A unit vector at cosine `c` to kBase (`dim` elements).
std::vector<float> at_cosine(double c, size_t dim = 8) {
  std::vector<float> v(dim, 0.0f);
  v[0] = static_cast<float>(c);
  v[1] = static_cast<float>(std::sqrt(1 - c * c));
  return v;
}

// Unit vectors in the plane: cosine(kBase, kNear) is 0.8.
const std::vector<float> kBase = at_cosine(1);
const std::vector<float> kNear = at_cosine(0.8);

// One pair of memories under one entity, as a detector meets it.
struct Pair {
  std::string text_old, text_new;  // the older memory's, the newer's
  double cosine = 0.8;             // of the newer's vector to the older's
  std::string entity = "Marco";    // linked to both
  std::vector<std::string> more_old, more_new;  // further entities of each
};

// Stores the pair as "<prefix>old" (created at 100) and "<prefix>new" (200).
void store_pair(VexlorDB& db, const Pair& p, const std::string& prefix = "", size_t dim = 8) {
  store_memory(db, {.rid = prefix + "old", .text = p.text_old, .embedding = at_cosine(1, dim),
                    .created_at = 100});
  store_memory(db, {.rid = prefix + "new", .text = p.text_new,
                    .embedding = at_cosine(p.cosine, dim), .created_at = 200});
  link_entity(db, prefix + "old", p.entity);
  link_entity(db, prefix + "new", p.entity);
  for (const std::string& e : p.more_old) link_entity(db, prefix + "old", e);
  for (const std::string& e : p.more_new) link_entity(db, prefix + "new", e);
}

// A denial no reading covers (knowledge/statements.h reads no attribute in
// it): the judgement's layers decide, and entities tell the subject.
const Pair kNegation = {"Marco is carrying a ladder", "Marco is not carrying a ladder"};

class MemoryScanTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // Two memories under one entity that contradict each other, the second
  // newer.
  void pair(const std::string& entity, const std::string& prefix = "",
            const std::vector<float>& emb_b = kNear) {
    store_memory(*db_, {.rid = prefix + "old", .text = kNegation.text_old,
                        .embedding = kBase, .created_at = 100});
    store_memory(*db_, {.rid = prefix + "new", .text = kNegation.text_new,
                        .embedding = emb_b, .created_at = 200});
    link_entity(*db_, prefix + "old", entity);
    link_entity(*db_, prefix + "new", entity);
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(MemoryScanTest, MultiValuedRelations) {
  const std::string tea = put_claim(*db_, {"alice", "favorite", "tea"});
  const std::string coffee = put_claim(*db_, {"alice", "favorite", "coffee"});
  put_claim(*db_, {"alice", "name", "al"});
  put_claim(*db_, {"alice", "name", "ally"});  // a relation of several values: not scanned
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
  const Conflict& favorite = by_entity.at("alice");
  EXPECT_EQ(favorite.conflict_type, "preference");
  EXPECT_EQ(favorite.priority, "high");
  EXPECT_EQ(favorite.rel_type, "favorite");
  // Named as a replicated relation names the pair: sides in rid order.
  EXPECT_EQ(favorite.memory_a, std::min(tea, coffee));
  EXPECT_EQ(favorite.memory_b, std::max(tea, coffee));
  EXPECT_EQ(favorite.conflict_id, edge_conflict_id(tea, coffee, "favorite"));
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
    Pair pair;
    std::optional<std::string> kind;  // none: no conflict
    std::string priority;
    std::string reason;
    bool about_speaker = false;  // the readings' subject is the speaker: no entity
  };
  const Case cases[] = {
      // Contradictions, also as close as a paraphrase.
      {"negation", kNegation, "minor", "low",
       "Memories sharing entity 'Marco' contradict via negation: {not}: similarity=80%"},
      {"negation, nearly the same vector", {kNegation.text_old, kNegation.text_new, 0.995},
       "minor", "low",
       "Memories sharing entity 'Marco' contradict via negation: {not}: similarity=100%"},
      {"changed time, same vector",
       {"The Museum closes at 16:15 on Fridays.", "The Museum closes at 17:30 on Fridays.", 1.0,
        "Museum"},
       "minor", "low",
       "Memories sharing entity 'Museum' contradict via value: {17:30} vs {16:15}: "
       "similarity=100%"},
      // Read as statements: a change of a named person's event, settled by
      // the burn-down; the entity spelled as linked.
      {"changed weekday",
       {"Marco's standup is on Monday", "Marco's standup is on Friday", 0.99},
       "temporal", "medium",
       "Two memories about 'Marco' state a change via change: day of standup {monday} -> "
       "{friday}: similarity=99%"},
      {"seed category", {"Marco stores orders in PostgreSQL", "Marco stores orders in MySQL"},
       "preference", "high",
       "Memories sharing entity 'Marco' contradict via databases category substitution: "
       "{mysql} vs {postgresql}: similarity=80%"},
      {"change of fact",
       {"I live in Paris.", "I moved from Paris to Berlin.", 0.6, "Paris", {}, {"Berlin"}},
       "temporal", "medium",
       "Two memories about the speaker state a change via change: home {paris} -> {berlin}: "
       "similarity=60%",
       true},
      // Never filed.
      {"negation below the bound", {kNegation.text_old, kNegation.text_new, 0.45},
       std::nullopt, "", ""},
      {"paraphrase", {"Marco likes coffee.", "Marco enjoys drinking coffee.", 0.9}, std::nullopt,
       "", ""},
      {"paraphrase, same vector", {"Marco likes coffee.", "Marco likes coffee!", 1.0},
       std::nullopt, "", ""},
      {"two places",
       {"The Gym in Perth closes at 22:45.", "The Gym in Oslo closes at 17:45.", 0.95, "Gym",
        {"Perth"}, {"Oslo"}},
       std::nullopt, "", ""},
      {"something else",
       {"Chloe paid $1046 for shoes in Austin", "Omar's phone extension is 6254 at the Office "
        "in Austin", 0.8, "Austin"},
       std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = VexlorDB::open(":memory:", 8);
    store_pair(*db, c.pair);
    const std::vector<Conflict> found = scan_conflicts(*db);
    if (!c.kind) {
      EXPECT_TRUE(found.empty()) << found[0].detection_reason;
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].conflict_type, *c.kind);
    EXPECT_EQ(found[0].priority, c.priority);
    EXPECT_EQ(oplog_payload(*db, "conflict_detect", found[0].conflict_id)["priority"], c.priority);
    EXPECT_EQ(found[0].detection_reason, c.reason);
    EXPECT_EQ(found[0].memory_a, "new");  // the newer member first
    EXPECT_EQ(found[0].memory_b, "old");
    EXPECT_EQ(found[0].entity,
              c.about_speaker ? std::nullopt : std::optional<std::string>(c.pair.entity));
    EXPECT_TRUE(scan_conflicts(*db).empty());
  }
}

// A value is no evidence that two memories are about one thing; the person
// a store is about (an entity linked to a large share of it) is, for two
// texts that state one thing against each other.
TEST(MemoryScanEntityTest, OnlyASharedSubjectCounts) {
  for (const char* entity : {"USD", "PM", "08", "December", "13764 EUR"}) {
    auto db = VexlorDB::open(":memory:", 8);
    store_pair(*db, {kNegation.text_old, kNegation.text_new, 0.9, entity});
    EXPECT_TRUE(scan_conflicts(*db).empty()) << entity;
  }
  // "Marco" linked to 20 of 22 memories (a hub), then to the pair only.
  for (int others : {18, 0}) {
    auto db = VexlorDB::open(":memory:", 8);
    std::vector<std::string> linked;
    for (int i = 0; i < others; ++i) {
      const std::string rid = str_cat("m", i);
      store_memory(*db, {.rid = rid, .text = str_cat("Marco wrote note ", i),
                         .created_at = 10.0 + i});
      link_entity(*db, rid, "Marco");
    }
    store_pair(*db, {kNegation.text_old, kNegation.text_new, 0.9, "Marco"});
    EXPECT_EQ(scan_conflicts(*db).size(), 1u) << others;
  }
}

// The bound is read on the reference scale: a raw cosine of the built-in
// model that means less than 0.5 there files nothing.
TEST(MemoryScanEntityTest, SimilarityOnTheReferenceScale) {
  const double raw = 0.6;
  ASSERT_LT(SimilarityScale::builtin().to_reference(raw), 0.5);
  for (double cosine : {raw, 0.99}) {
    auto builtin = VexlorDB::with_default(":memory:");
    store_pair(*builtin, {kNegation.text_old, kNegation.text_new, cosine}, "",
               builtin->embedding_dim());
    EXPECT_EQ(scan_conflicts(*builtin).size(), cosine == raw ? 0u : 1u) << cosine;
  }

  auto host = VexlorDB::open(":memory:", 8);
  store_pair(*host, {kNegation.text_old, kNegation.text_new, raw});
  EXPECT_EQ(scan_conflicts(*host).size(), 1u);
}

// A change of fact is settled by the burn-down, keeping the newer memory:
// the later statement holds, whichever of the two tells of the change.
TEST(MemoryScanEntityTest, AChangeOfFactIsSettledKeepingTheNewer) {
  for (bool newer_states_it : {true, false}) {
    SCOPED_TRACE(newer_states_it);
    auto db = VexlorDB::open(":memory:", 8);
    const Pair manager = {"My manager is Tom.", "My manager is now Priya, not Tom.", 0.75, "Tom",
                          {}, {"Priya"}};
    store_pair(*db, newer_states_it ? manager
                                    : Pair{manager.text_new, manager.text_old, 0.75, "Tom",
                                           {"Priya"}, {}});
    const std::vector<Conflict> found = scan_conflicts(*db);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].conflict_type, "temporal");
    EXPECT_EQ(found[0].memory_a, "new");
    const ConflictBurndownReport report = auto_resolve_conflicts(*db, false);
    EXPECT_EQ(report.auto_resolved, 1u);
    EXPECT_EQ(memories::get_untracked(*db, "new")->consolidation_status, "active");
    EXPECT_EQ(memories::get_untracked(*db, "old")->consolidation_status, "tombstoned");
  }
}

// Who a statement is about: one speaker's first person is one subject,
// however many memories are the speaker's; two speakers' are two (told apart
// by namespace and by a "Name:" opening the text, and neither filed nor
// handed back). A close pair that contradicts with no subject shared files
// nothing and is handed back.
TEST(MemoryScanPairTest, OneSpeakersFirstPersonIsOneSubject) {
  const struct {
    const char* name;
    std::string ns_old, ns_new, old_text, new_text;
    bool filed, unfiled;
    // The texts' readings decided (the statement's subject), or the
    // judgement's layers (the first person of one speaker).
    bool read = true;
  } cases[] = {
      {"one speaker", "default", "default", "I am allergic to penicillin.",
       "I'm not allergic to penicillin.", true, false},
      {"one speaker, no reading", "default", "default", "I am cold.", "I'm not cold.", true,
       false, false},
      {"one speaker, another value", "default", "default", "My rent is 900 euros a month.",
       "My rent is 950 euros a month.", true, false},
      {"two namespaces", "work", "home", "I am allergic to penicillin.",
       "I'm not allergic to penicillin.", false, false},
      {"one named speaker", "default", "default", "Alice: I live in Paris.",
       "Alice: I live in Berlin.", true, false},
      {"two named speakers", "default", "default", "Alice: I live in Paris.",
       "Bob: I live in Berlin.", false, false},
      {"a turn naming the other speaker", "default", "default", "Alice: My car is red.",
       "Bob: Alice, my car is blue.", false, false},
      {"no subject", "default", "default", "The water in the pool is hot.",
       "The water in the pool is cold.", false, true},
      {"several values", "default", "default", "I like tea.", "I like coffee.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = VexlorDB::open(":memory:", 8);
    store_memory(*db, {.rid = "old", .text = c.old_text, .namespace_ = c.ns_old,
                       .embedding = kBase, .created_at = 100});
    store_memory(*db, {.rid = "new", .text = c.new_text, .namespace_ = c.ns_new,
                       .embedding = kNear, .created_at = 200});
    std::vector<UnfiledContradiction> unfiled;
    const std::vector<Conflict> found = scan_conflicts_limited(*db, 50, &unfiled);
    EXPECT_EQ(found.size(), c.filed ? 1u : 0u);
    if (c.filed) {
      EXPECT_EQ(found[0].memory_a, "new");
      EXPECT_FALSE(found[0].entity);
      EXPECT_TRUE(found[0].detection_reason.starts_with(
          c.read ? "Two memories about the speaker" : "Two first-person memories of one speaker"))
          << found[0].detection_reason;
    }
    ASSERT_EQ(unfiled.size(), c.unfiled ? 1u : 0u);
    if (c.unfiled) {
      EXPECT_EQ(unfiled[0].newer_rid, "new");
      EXPECT_EQ(unfiled[0].older_rid, "old");
      EXPECT_TRUE(unfiled[0].verdict.contradicts());
    }
  }
}

// Each memory is paired once, after it is written, with its nearest
// neighbours and the memories of its entities; one still waiting for its
// entity links waits for the next scan, and so do the memories after it.
TEST(MemoryScanPairTest, EachMemoryIsPairedOnceItsLinksAreIn) {
  auto db = VexlorDB::open(":memory:", 8);
  store_memory(*db, {.rid = "old", .text = "I am allergic to penicillin.", .embedding = kBase,
                     .created_at = 100});
  store_memory(*db, {.rid = "new", .text = "I'm not allergic to penicillin.", .embedding = kNear,
                     .created_at = 200});
  ASSERT_EQ(scan_conflicts(*db).size(), 1u);
  // Paired once: the rows gone, a later scan does not pair them again.
  db->write([](Connection& c) { c.execute("DELETE FROM conflicts"); });
  EXPECT_TRUE(scan_conflicts(*db).empty());

  // Recorded through the write path, a memory waits for its entity links.
  memories::RecordInput in;
  in.text = "I am allergic to penicillin, my doctor says.";
  in.embedding = at_cosine(0.9);
  const std::string later = memories::record(*db, in);
  ASSERT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE applied = 0 AND op_type = "
                           "'materialize_record_post'"),
            1);
  EXPECT_TRUE(scan_conflicts_limited(*db, 50).empty());
  db->write([](Connection& c) { c.execute("UPDATE oplog SET applied = 1"); });
  const std::vector<Conflict> found = scan_conflicts(*db);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].memory_a, later);
  EXPECT_EQ(found[0].memory_b, "new");
}

// Two memories of one entity whose names set their vectors apart: another
// value in one frame is filed below the similarity bound; a denial only
// when the readings find it (one statement of one subject, denied), never
// by the words alone.
TEST(MemoryScanPairTest, BelowTheBoundOnlyAnotherValueOfOneSubject) {
  const struct {
    std::string old_text, new_text;
    bool filed;
  } cases[] = {
      {"Ann lives in Oslo.", "Ann lives in Rome.", true},
      {"Ann uses VS Code.", "Ann switched from VS Code to Neovim.", true},
      {"Ann lives in Oslo.", "Ann does not live in Oslo.", true},
      {kNegation.text_old, kNegation.text_new, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_text);
    auto db = VexlorDB::open(":memory:", 8);
    store_pair(*db, {c.old_text, c.new_text, 0.3, "Ann"});
    EXPECT_EQ(scan_conflicts(*db).size(), c.filed ? 1u : 0u);
  }
}

TEST_F(MemoryScanTest, PairsAlreadyFlaggedOrSharingTwoEntities) {
  pair("e1");
  link_entity(*db_, "old", "e2");
  link_entity(*db_, "new", "e2");
  // Flagged before, reversed and dismissed: not again.
  pair("e3", "x-");
  create_conflict(*db_, {ConflictType::kMinor, "x-old", "x-new", {}, {}, "earlier"});
  db_->write([](Connection& c) { c.execute("UPDATE conflicts SET status = 'dismissed'"); });
  EXPECT_EQ(scan_conflicts(*db_).size(), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts"), 2);
}

TEST_F(MemoryScanTest, LimitStopsOnlyTheEntityDetector) {
  pair("ent");
  put_claim(*db_, {"alice", "favorite", "tea"});
  put_claim(*db_, {"alice", "favorite", "coffee"});
  put_consolidation_member(*db_, "c1", "s1");
  put_consolidation_member(*db_, "c2", "s1");
  const std::vector<Conflict> found = scan_conflicts_limited(*db_, 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].conflict_type, "preference");
  EXPECT_EQ(found[1].conflict_type, "consolidation");
  EXPECT_EQ(scan_conflicts_limited(*db_, 1).size(), 1u);  // now the entity pair
}

TEST_F(MemoryScanTest, ColdVectorsAreDecompressed) {
  pair("ent");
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

// What the readings of memories decide in the scan and the burn-down:
// whom a statement is about, one conflict per statement, what settles.
class ReadingsScanTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // A memory at `cosine` to kBase.
  void add(const std::string& rid, const std::string& text, double created_at,
           double cosine = 0.9, const std::string& ns = "default") {
    store_memory(*db_, {.rid = rid, .text = text, .namespace_ = ns,
                        .embedding = at_cosine(cosine), .created_at = created_at});
  }
  std::string status_of(const std::string& rid) {
    return memories::get_untracked(*db_, rid)->consolidation_status;
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(ReadingsScanTest, TwoStatementsInOneMemoryFileTwoConflicts) {
  add("home", "Bob lives in Paris.", 100, 0.8);
  add("phone", "Bob's phone number is 555-0142.", 110, 0.7);
  add("new", "Bob lives in Berlin. Bob's phone number is 555-0199.", 200, 1.0);
  for (const char* rid : {"home", "phone", "new"}) link_entity(*db_, rid, "Bob");
  const std::vector<Conflict> found = scan_conflicts(*db_);
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> older;
  for (const Conflict& c : found) {
    EXPECT_EQ(c.memory_a, "new");
    EXPECT_EQ(c.conflict_type, "temporal") << c.detection_reason;
    EXPECT_EQ(c.priority, "medium");
    EXPECT_EQ(c.entity, "Bob");
    older.insert(c.memory_b);
  }
  EXPECT_EQ(older, (std::set<std::string>{"home", "phone"}));
}

// A statement is filed against the newest older memory stating it: each
// value against the one recorded just before it.
TEST_F(ReadingsScanTest, EachStatementAgainstTheNewestOlderMemory) {
  add("a", "I live in Leeds.", 100, 0.9);
  add("b", "I live in Hull.", 200, 0.95);
  add("c", "Finally moved into our new place in York.", 300, 1.0);
  const std::vector<Conflict> found = scan_conflicts(*db_);
  std::set<std::pair<std::string, std::string>> pairs;
  for (const Conflict& c : found) pairs.insert({c.memory_a, c.memory_b});
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{{"b", "a"}, {"c", "b"}}));
}

TEST_F(ReadingsScanTest, WhomAStatementIsAbout) {
  const struct {
    const char* name;
    std::string old_text, new_text;
    std::optional<std::string> kind;  // none: nothing filed nor handed back
    std::string priority;
    double cosine = 0.9;
  } cases[] = {
      {"a relative", "I live in Leeds.", "My brother lives in Hull.", std::nullopt, ""},
      {"a relative's health", "I'm allergic to latex.", "My daughter isn't allergic to latex.",
       std::nullopt, ""},
      {"a named person's relative", "Tariq drinks green tea.",
       "Hana, Tariq's sister, drinks black tea.", std::nullopt, ""},
      {"two speakers' turns", "Alice: I live in Leeds.", "Bob: I live in York.", std::nullopt,
       ""},
      {"the speaker, a change", "I live in Leeds.", "Finally moved into our new place in York.",
       "temporal", "medium"},
      {"the speaker, a change, far apart", "I live in Leeds.", "We've relocated to York.",
       "temporal", "medium", 0.05},
      {"a health fact stays open", "I'm allergic to latex.", "I'm not allergic to latex.",
       "minor", "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add("old", c.old_text, 100, 1.0);
    add("new", c.new_text, 200, c.cosine);
    readings::read_waiting_memories(*db_);  // as the write path reads them
    std::vector<UnfiledContradiction> unfiled;
    const std::vector<Conflict> found = scan_conflicts_limited(*db_, 50, &unfiled);
    EXPECT_TRUE(unfiled.empty());
    if (!c.kind) {
      EXPECT_TRUE(found.empty()) << found[0].detection_reason;
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].conflict_type, *c.kind) << found[0].detection_reason;
    EXPECT_EQ(found[0].priority, c.priority);
    EXPECT_EQ(found[0].memory_a, "new");
    EXPECT_TRUE(found[0].detection_reason.starts_with("Two memories about the speaker"))
        << found[0].detection_reason;
    // A change is settled for the newer; the rest waits for a person.
    auto_resolve_conflicts(*db_, false);
    EXPECT_EQ(get_conflict(*db_, found[0].conflict_id)->status,
              *c.kind == "temporal" ? "resolved" : "open");
    EXPECT_EQ(status_of("old"), *c.kind == "temporal" ? "tombstoned" : "active");
  }
}

// The older memory is forgotten only once all it says is superseded; until
// then it stays active, its conflict resolved for the newer.
TEST_F(ReadingsScanTest, AnOlderMemoryThatSaysMoreStaysBelowTheNewer) {
  add("old", "I live in Leeds and I'm 41.", 100, 1.0);
  add("moved", "We've relocated to York.", 200, 0.6);
  ASSERT_EQ(scan_conflicts(*db_).size(), 1u);
  EXPECT_EQ(auto_resolve_conflicts(*db_, false).auto_resolved, 1u);
  const Conflict first = get_conflicts(*db_, {}, 10).at(0);
  EXPECT_EQ(first.status, "resolved");
  EXPECT_EQ(first.strategy, "keep_both");
  EXPECT_EQ(first.winner_rid, "moved");
  EXPECT_EQ(first.resolution_note, std::string(kPartlySupersededNote));
  EXPECT_EQ(status_of("old"), "active");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve' AND "
                            "json_extract(payload, '$.winner_rid') = 'moved' AND "
                            "json_extract(payload, '$.strategy') = 'keep_both'"),
            1);

  // The other statement changes too: now all of it is superseded.
  add("birthday", "Just turned 42!", 300, 0.5);
  ASSERT_EQ(scan_conflicts(*db_).size(), 1u);
  const ConflictBurndownReport dry = auto_resolve_conflicts(*db_, true);
  EXPECT_EQ(dry.auto_resolved, 1u);
  EXPECT_EQ(status_of("old"), "active");
  EXPECT_EQ(auto_resolve_conflicts(*db_, false).auto_resolved, 1u);
  EXPECT_EQ(status_of("old"), "tombstoned");
  EXPECT_EQ(status_of("moved"), "active");
  EXPECT_EQ(status_of("birthday"), "active");
}

// The older memory stating a statement is found through the stored
// readings, however many memories are nearer by vector.
TEST_F(ReadingsScanTest, TheOlderStatementIsFoundHoweverFarItsVector) {
  add("old", "I live in Leeds.", 100, 0.0);
  for (int i = 0; i < 12; ++i) {
    add(str_cat("near", i), str_cat("The parcel number ", i, " was delivered."), 110 + i, 0.99);
  }
  add("new", "Finally moved into our new place in York.", 200, 1.0);
  readings::read_waiting_memories(*db_);
  const std::vector<Conflict> found = scan_conflicts(*db_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].memory_a, "new");
  EXPECT_EQ(found[0].memory_b, "old");
}

// A change the words tell (the layers of the judgement, not the readings)
// is a change of the older text as a whole, however the older reads.
TEST_F(ReadingsScanTest, AChangeTheWordsTellSupersedesTheWholeOlderText) {
  add("old", "My dentist is Dr Okoro.", 100, 1.0);
  add("new", "I switched dentists from Dr Okoro to Dr Hale.", 200, 0.8);
  link_entity(*db_, "old", "Dr Okoro");
  link_entity(*db_, "new", "Dr Okoro");
  const std::vector<Conflict> found = scan_conflicts(*db_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].conflict_type, "temporal");
  auto_resolve_conflicts(*db_, false);
  EXPECT_EQ(get_conflict(*db_, found[0].conflict_id)->strategy, "keep_a");
  EXPECT_EQ(status_of("old"), "tombstoned");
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
