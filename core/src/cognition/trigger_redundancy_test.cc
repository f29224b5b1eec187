/*
 * Drives the redundancy detector end to end: rows with chosen texts, ages and vectors are written
 * straight into an in-memory database, the detector runs, and the returned triggers and the rows
 * of the conflicts table are checked. Similarity is set by geometry rather than by an embedder, so
 * a test picks the band a pair falls in by passing its cosine. Rows, entity links and category
 * members must be in place before the detector runs, because it reads them from the database. The
 * substitution matcher and the snippet cutter are also tested directly, without the detector.
 */
#include "cognition/trigger_redundancy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/random.h"
#include "cognition/trigger_test_support.h"
#include "conflicts/scan_test_support.h"
#include "conflicts/substitution_store.h"
#include "embedder/similarity_scale.h"
#include "engine/engine_test_support.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::cognition {
namespace {

using testing::exec;
using testing::link_entity;
using testing::MemoryRow;
using testing::put_memory;
using testing::query_int;
using testing::query_text;

// A unit vector in plane `plane` (dimensions 2 plane and 2 plane + 1 of
// 16) at cosine `c` from base(plane); vectors of different planes are
// orthogonal. The detector compares stored vectors whatever the database's
// dimension.
std::vector<float> at_cosine(double c, int plane = 0) {
  // Sixteen dimensions give planes 0 to 7; a higher plane would index past the end. With c = 0.8
  // in plane 1, entries 2 and 3 become 0.8 and 0.6, whose squares add up to 1, so the dot product
  // with the base vector (1, 0) of that plane is the cosine itself.
  std::vector<float> v(16, 0.0f);
  v[2 * plane] = static_cast<float>(c);
  v[2 * plane + 1] = static_cast<float>(std::sqrt(1 - c * c));
  return v;
}
std::vector<float> base(int plane = 0) { return at_cosine(1.0, plane); }
const std::vector<float> kBase = base();

class RedundancyTest : public ::testing::Test {
 protected:
  // Each call replaces the database with an empty one, which lets a table-driven test call it
  // again between its cases. The dimension of 8 differs on purpose from the 16 of the stored
  // vectors.
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // A pair: `newer` made after `older`, at cosine `c` in its own plane.
  void pair(const std::string& older, const std::string& newer, double c,
            const std::string& text_old = "the deploy note", const std::string& text_new = "the deploy note again",
            int plane = 0) {
    // Ages are in days: 0.002 is about 173 seconds and 0.001 about 86, so the second row is the
    // newer one and becomes side a of the trigger. Adding the plane moves each further pair a
    // whole day back, which keeps the two rows of a pair adjacent in age and orders the pairs by
    // plane.
    put_memory(*db_, {.rid = older, .text = text_old, .age_days = 0.002 + plane,
                      .embedding = base(plane)});
    put_memory(*db_, {.rid = newer, .text = text_new, .age_days = 0.001 + plane,
                      .embedding = at_cosine(c, plane)});
  }
  // Counts rows of any status, so a conflict filed twice for a pair would show up here.
  int64_t conflicts() { return query_int(*db_, "SELECT COUNT(*) FROM conflicts"); }

  std::shared_ptr<VexlorDB> db_;
};

// The second call sees two memories but only one vector, so there is still no pair to compare.
TEST_F(RedundancyTest, NothingWithoutTwoCandidates) {
  EXPECT_TRUE(check_redundancy(*db_).empty());
  put_memory(*db_, {.rid = "one", .embedding = kBase});
  put_memory(*db_, {.rid = "none"});  // no embedding: not a candidate
  EXPECT_TRUE(check_redundancy(*db_).empty());
}

TEST_F(RedundancyTest, NearDuplicate) {
  pair("old", "new", 0.99);
  link_entity(*db_, "old", "Alice");  // shared: the texts say the same thing all the same
  link_entity(*db_, "new", "Alice");
  const std::vector<Trigger> found = check_redundancy(*db_);
  ASSERT_EQ(found.size(), 1u);
  const Trigger& t = found[0];
  EXPECT_EQ(t.trigger_type, "redundancy");
  EXPECT_EQ(t.suggested_action, "consolidate_or_forget");
  EXPECT_EQ(t.source_rids, (std::vector<std::string>{"new", "old"}));  // newer first
  // The vectors are stored as floats, so the similarity comes back close to 0.99 but not exactly
  // equal.
  EXPECT_NEAR(t.urgency, 0.99, 1e-6);
  EXPECT_EQ(t.reason,
            "Two memories are 99% similar and may be redundant (rid_a=new, rid_b=old): "
            "'the deploy note again' vs 'the deploy note'");
  EXPECT_EQ(t.context["text_a"], "the deploy note again");
  EXPECT_EQ(t.context["snippet_b"], "the deploy note");
  EXPECT_EQ(t.context["rid_b"], "old");
  EXPECT_NEAR(t.context["similarity"].get<double>(), 0.99, 1e-6);
  // The exact size makes the test fail when a context key is added or dropped, even one that is
  // not compared above.
  EXPECT_EQ(t.context.size(), 7u);
  EXPECT_EQ(conflicts(), 0);
}

// What a close pair raises follows from what its texts say: the same thing
// is redundant, whatever entity they share and however close; one thing
// stated against the other (a negation, another value, a change) about a
// subject both name is a possible conflict, also at 0.99; two subjects, a
// shared name that is only a value, or something else raise nothing.
TEST_F(RedundancyTest, WhatAClosePairRaisesFollowsFromItsTexts) {
  struct Case {
    const char* old_text;
    const char* new_text;
    double cosine;
    // Entities linked to the older and the newer memory. A name in both lists is a shared entity;
    // the case with Bob and Carol checks that only Alice, who is on both sides, is named.
    std::vector<std::string> old_names, new_names;
    std::string type;  // empty: no trigger
    std::string reason;
  };
  // The ladder sentences appear with and without a shared entity: linked to Alice on both sides
  // they raise a possible conflict, with no links they raise nothing. The Leeds pair has no links
  // either, yet raises one, because its subject comes from the texts. The last case, at 0.7, lies
  // in the second band, where only a substitution counts.
  const std::vector<Case> cases = {
      {"Alice likes coffee.", "Alice loves coffee.", 0.9, {"Alice"}, {"Alice"}, "redundancy", ""},
      {"Alice is carrying a ladder", "Alice is not carrying a ladder", 0.9, {"Alice", "Bob"},
       {"Alice", "Carol"}, "potential_conflict",
       "Two memories about 'Alice' are 90% similar and one denies the other (negation: {not}; "
       "rid_a=new, rid_b=old)"},
      {"Alice is carrying a ladder", "Alice is not carrying a ladder", 0.99, {"Alice"},
       {"Alice"}, "potential_conflict",
       "Two memories about 'Alice' are 99% similar and one denies the other (negation: {not}; "
       "rid_a=new, rid_b=old)"},
      // Read as statements, the texts tell their subject themselves.
      {"Alice lives in Leeds.", "Alice doesn't live in Leeds.", 0.9, {}, {},
       "potential_conflict",
       "Two memories about 'alice' are 90% similar and one denies the other (negation: home "
       "{leeds}; rid_a=new, rid_b=old)"},
      {"Alice closes the gym at 16:15.", "Alice closes the gym at 17:30.", 0.9, {"Alice"},
       {"Alice"}, "potential_conflict",
       "Two memories about 'Alice' are 90% similar and they state different values (value: "
       "{17:30} vs {16:15}; rid_a=new, rid_b=old)"},
      // A shared currency is no subject, but the texts tell theirs.
      {"Alice pays 20 USD.", "Alice does not pay 20 USD.", 0.9, {"USD"}, {"USD"},
       "potential_conflict",
       "Two memories about 'alice' are 90% similar and one denies the other (negation: pay 20 "
       "usd; rid_a=new, rid_b=old)"},
      {"Alice is carrying a ladder", "Alice is not carrying a ladder", 0.9, {}, {}, "", ""},
      {"Bjorn prefers tea.", "Carol prefers tea.", 0.95, {"Bjorn", "Tea"}, {"Carol", "Tea"}, "",
       ""},
      {"Alice sleeps on the sofa.", "Alice barks at the mailman.", 0.7, {"Alice"}, {"Alice"}, "",
       ""},
  };
  for (const Case& c : cases) {
    // The fixture has already set up once for the test; this gives each case its own empty
    // database, so the rids "old" and "new" can be reused and no earlier row joins a pair.
    SetUp();
    pair("old", "new", c.cosine, c.old_text, c.new_text);
    for (const std::string& name : c.old_names) link_entity(*db_, "old", name);
    for (const std::string& name : c.new_names) link_entity(*db_, "new", name);
    const std::vector<Trigger> found = check_redundancy(*db_);
    if (c.type.empty()) {
      EXPECT_TRUE(found.empty()) << c.new_text;
      continue;
    }
    // The assertion has to stop the test here, since the lines below index the first trigger.
    ASSERT_EQ(found.size(), 1u) << c.new_text;
    EXPECT_EQ(found[0].trigger_type, c.type) << c.new_text;
    if (c.type == "potential_conflict") {
      EXPECT_EQ(found[0].reason, c.reason);
      EXPECT_EQ(found[0].suggested_action, "review_conflict");
      // Compared in lower case because the subject is spelled "Alice" when it comes from a linked
      // entity and "alice" when it comes from the reading of the text.
      EXPECT_EQ(text::to_lower(found[0].context["shared_entities"][0].get<std::string>()),
                "alice");
    }
    EXPECT_EQ(conflicts(), 0) << c.new_text;  // the conflict scan files, not this detector
  }
}

// With the built-in model the bounds are read on the reference scale: a pair
// just below 0.85 there raises nothing, whatever its raw cosine; one just
// above is redundant, with that value as its urgency.
TEST(RedundancyBuiltinTest, TheBoundsAreOnTheReferenceScale) {
  std::shared_ptr<VexlorDB> db = VexlorDB::with_default(":memory:");
  const SimilarityScale& scale = SimilarityScale::builtin();
  // Precondition of the test: reference 0.84 must correspond to a raw cosine above 0.85. Otherwise
  // a detector that compared raw cosines would also drop the first pair, and the test could not
  // tell the two scales apart.
  ASSERT_GT(scale.from_reference(0.84), 0.85);
  // Plane 0 carries the pair just under the bound and plane 1 the one just over it. The plane
  // number is also the suffix of the rids, so the single expected trigger names new1 and old1.
  for (const auto& [plane, reference] : {std::pair(0, 0.84), std::pair(1, 0.87)}) {
    put_memory(*db, {.rid = str_cat("old", plane), .text = "Alice likes coffee.",
                     .age_days = 0.002 + plane, .embedding = base(plane)});
    put_memory(*db, {.rid = str_cat("new", plane), .text = "Alice loves coffee.",
                     .age_days = 0.001 + plane,
                     .embedding = at_cosine(scale.from_reference(reference) + 1e-6, plane)});
  }
  const std::vector<Trigger> found = check_redundancy(*db);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].trigger_type, "redundancy");
  EXPECT_EQ(found[0].source_rids, (std::vector<std::string>{"new1", "old1"}));
  EXPECT_NEAR(found[0].urgency, 0.87, 1e-4);
  EXPECT_NEAR(found[0].context["similarity"].get<double>(), 0.87, 1e-4);
}

// A cosine of 0.8 lies in the second band (above 0.65, up to 0.85), where a substitution is
// required for a trigger. The second run must return the trigger again although the conflict is
// already filed: an existing conflict stops the filing, not the report.
TEST_F(RedundancyTest, SubstitutionFilesOneConflictPerPair) {
  pair("old", "new", 0.8, "We use MySQL", "We use postgresql.");
  pair("far-a", "far-b", 0.5, "We use MySQL", "We use sqlite", 1);  // too far apart
  for (int run = 0; run < 2; ++run) {
    const std::vector<Trigger> found = check_redundancy(*db_);
    ASSERT_EQ(found.size(), 1u);
    const Trigger& t = found[0];
    EXPECT_EQ(t.trigger_type, "potential_conflict");
    // The tokens are the trimmed, lower-cased words, so "postgresql." loses its full stop and
    // "MySQL" its capitals. token_a comes from the newer text.
    EXPECT_EQ(t.reason, "databases substitution: 'postgresql' vs 'mysql' (similarity=80%, "
                        "rid_a=new, rid_b=old)");
    EXPECT_EQ(t.context["category"], "databases");
    EXPECT_EQ(t.context["token_a"], "postgresql");
    EXPECT_EQ(t.context["token_b"], "mysql");
    EXPECT_EQ(t.context.size(), 10u);
  }
  EXPECT_EQ(conflicts(), 1);  // the second run finds the pair's conflict
  // The filed row keeps the order of the trigger, with the newer memory as memory_a.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts WHERE memory_a = 'new' AND "
                            "memory_b = 'old' AND conflict_type = 'preference' AND "
                            "priority = 'high'"),
            1);
}

// At 0.95 the pair is in the first band, and the substitution still files a conflict there. The
// category decides its type and priority: databases gave preference and high, cloud providers give
// identity_fact and critical.
TEST_F(RedundancyTest, CloudProvidersAreIdentityFacts) {
  pair("old", "new", 0.95, "hosted on aws", "hosted on azure");
  ASSERT_EQ(check_redundancy(*db_).size(), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts WHERE conflict_type = "
                            "'identity_fact' AND priority = 'critical'"),
            1);
}

// Seven pairs lie in seven orthogonal planes, so memories of different pairs have cosine 0 and
// only the intended seven match. Their 14 memories fit within the 30 newest that the detector
// looks at. The limit of 5 cuts the returned list only, so all seven conflicts must be in the
// table.
TEST_F(RedundancyTest, FiveTriggersButEveryConflictFiled) {
  const char* dbs[] = {"mysql", "sqlite", "redis", "mongodb", "cassandra", "neo4j", "firestore"};
  for (int i = 0; i < 7; ++i) {
    pair(str_cat("o", i), str_cat("n", i), 0.7, "store it in postgresql",
         str_cat("store it in ", dbs[i]), i);
  }
  EXPECT_EQ(check_redundancy(*db_).size(), 5u);
  EXPECT_EQ(conflicts(), 7);
}

TEST_F(RedundancyTest, ColdVectorsAreDecompressed) {
  put_memory(*db_, {.rid = "hot", .text = "the deploy note", .age_days = 0.002,
                    .embedding = kBase});
  // Only the newer side is cold, so the pair mixes a compressed vector with a plain one.
  put_memory(*db_, {.rid = "cold", .text = "the deploy note", .age_days = 0.001, .tier = "cold",
                    .embedding = at_cosine(0.99)});
  const std::vector<Trigger> found = check_redundancy(*db_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].urgency, 0.99, 1e-6);
  EXPECT_EQ(found[0].source_rids.at(0), "cold");
}

TEST_F(RedundancyTest, ADamagedColdVectorFailsTheDetector) {
  put_memory(*db_, {.rid = "a", .embedding = kBase});
  put_memory(*db_, {.rid = "b", .embedding = kBase});
  // Overwrites the stored vector of a hot row with six bytes, which is not a whole number of
  // 4-byte floats. The error must reach the caller; skipping the row would leave one candidate and
  // an empty result that looks like success.
  exec(*db_, "UPDATE memories SET embedding = x'28B52FFD0000' WHERE rid = 'b'");
  EXPECT_THROW(check_redundancy(*db_), VexlorDbError);
}

TEST_F(RedundancyTest, WhichMembersMakeASubstitution) {
  // Each category misses one condition: open_choice is active but not exclusive, retired is
  // exclusive but not active.
  exec(*db_,
       "INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, "
       "updated_at, hlc, origin_actor) VALUES ('c-open', 'open_choice', 'multi', 'active', 0, 0, "
       "x'00', 'me'), ('c-old', 'retired', 'exclusive', 'provisional', 0, 0, x'00', 'me')");
  const auto member = [&](const char* category, const char* token, double confidence,
                          const char* status) {
    // The id joins category and token, so the same token can be a member of both categories. ?3 is
    // bound once and fills the normalized and the display form alike.
    exec(*db_,
         "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
         "confidence, source, status, created_at, updated_at, hlc, origin_actor) VALUES (?1, ?2, "
         "?3, ?3, ?4, 'user_confirmed', ?5, 0, 0, x'00', 'me')",
         str_cat(category, token), category, token, confidence, status);
  };
  // These members are active at confidence 0.9, so when "left" and "right" do not match, the
  // category is the only cause.
  for (const char* category : {"c-open", "c-old"}) {
    member(category, "left", 0.9, "active");
    member(category, "right", 0.9, "active");
  }
  // The databases category already exists in a new database, so its id has to be looked up before
  // members can be attached to it.
  const std::string databases =
      query_text(*db_, "SELECT id FROM substitution_categories WHERE name = 'databases'");
  member(databases.c_str(), "weakdb", 0.59, "active");
  member(databases.c_str(), "olddb", 0.9, "pending");
  // The reader connection is held only while the set loads and is released when the lambda
  // returns; the matching below works in memory.
  const ExclusiveMembers members = [&] {
    ConnectionGuard c = db_->reader();
    return ExclusiveMembers::load(*db_, *c);
  }();
  struct Case {
    const char* a;
    const char* b;
    std::optional<SubstitutionMatch> want;
  };
  // In the last case "use" and "on" are in both texts and drop out, leaving aws and mysql against
  // gcp and redis. aws sorts before mysql and is tried first, so its pair with gcp wins over mysql
  // with redis.
  const Case cases[] = {
      {"We use MySQL!", "We use (Redis)", SubstitutionMatch{"databases", "mysql", "redis"}},
      {"go left", "go right", std::nullopt},              // not exclusive / not active
      {"use weakdb", "use mysql", std::nullopt},          // confidence below 0.6
      {"use olddb", "use mysql", std::nullopt},           // member not active
      {"mysql and redis", "redis and mysql", std::nullopt},  // no word only one side has
      {"mysql or redis", "redis", std::nullopt},
      {"use mysql on aws", "use redis on gcp",
       SubstitutionMatch{"cloud_providers", "aws", "gcp"}},  // first word of a in byte order
  };
  for (const Case& c : cases) EXPECT_EQ(members.match(c.a, c.b), c.want) << c.a;
}

TEST(SnippetTest, CutsAfter120Characters) {
  // Exactly 120 characters is the longest text returned unchanged, without an ellipsis.
  const std::string exact(120, 'x');
  EXPECT_EQ(snippet_for_trigger(exact), exact);
  std::string long_text;
  // Each character takes two bytes, so 121 of them make 242 bytes. The cut must fall after 120
  // characters, which is byte 240; counting bytes instead would cut after 60.
  for (int i = 0; i < 121; ++i) long_text += "\xc3\xa9";  // é
  const std::string cut = snippet_for_trigger(long_text);
  EXPECT_EQ(cut, long_text.substr(0, 240) + "\xe2\x80\xa6");
}

TEST(EncryptedRedundancyTest, OpensTextsAndVectorsAndMatchesKeyedMembers) {
  std::vector<uint8_t> key(32);
  fill_random(key);
  std::shared_ptr<VexlorDB> db = VexlorDB::open_encrypted(":memory:", 8, key);
  const std::vector<conflicts::SubmittedMember> pets = {{"Dog", 0.9}, {"Cat", 0.9}};
  // The members are learned before the detector runs because it loads them once at its start. They
  // are submitted as "Dog" and "Cat" but must match the lower-case words of the texts.
  conflicts::learn_category_members(*db, "pets", pets, "user_confirmed");
  put_memory(*db, {.rid = "old", .text = "the office pet is a dog", .age_days = 0.002,
                   .embedding = kBase});
  // This vector is compressed first and then encrypted, so the detector has to decrypt before it
  // decompresses.
  put_memory(*db, {.rid = "new", .text = "the office pet is a cat", .age_days = 0.001,
                   .tier = "cold", .embedding = at_cosine(0.9)});
  const std::vector<Trigger> found = check_redundancy(*db);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].context["category"], "pets");
  EXPECT_EQ(found[0].context["token_a"], "cat");
  // The context carries the decrypted text, not the stored bytes.
  EXPECT_EQ(found[0].context["text_b"], "the office pet is a dog");
}

}  // namespace
}  // namespace vexlordb::cognition
