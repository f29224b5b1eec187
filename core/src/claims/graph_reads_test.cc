/*
 * Builds small knowledge graphs in an in-memory database and checks what entity search, edge
 * listing, the windowed profile and the relationship depth read back from them. The fixture's
 * helpers insert rows straight into the tables through the writer, so a test sets ages, namespaces
 * and statuses itself, and then calls the public read functions on the same database. Linking a
 * memory or adding a claim creates no row in `entities`; a test that wants one has to insert it
 * separately, and some leave it out on purpose. The pattern matcher and the score formula are pure
 * functions and are tested without the fixture.
 */
#include "claims/graph_reads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

using testing::error_text;

// GoogleTest constructs a new fixture object for each test, so every test starts on its own
// database and ids such as "m1" or "c1" can be reused between tests.
class GraphReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // `last_seen` comes first among the times because search results are ordered by it. `mentions`
  // fills the stored counter only; mention() does not raise it, which lets a test tell the stored
  // counter from the number of linked memories.
  void entity(const std::string& name, double last_seen, const std::string& type = "unknown",
              double first_seen = 1000.0, int64_t mentions = 1) {
    db_->writer()->execute(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        name, type, first_seen, last_seen, mentions);
  }

  // The tests fill this with designated initializers, which C++ requires in declaration order, so
  // reordering the fields breaks the calls below.
  struct Mem {
    std::string rid;
    double age_days = 1.0;  // created this many days ago
    double valence = 0.0;
    std::string domain = "general";
    // Left unset, the memory has no emotion and must not win the dominant emotion, however many
    // such memories there are.
    std::optional<std::string> emotion;
    std::optional<std::string> session;
    std::string ns = "default";
    // Only "active" memories are counted by the profile and the depth; tests set another status to
    // plant rows that must be ignored.
    std::string status = "active";
  };
  // A memory linked to `name`.
  void mention(const std::string& name, const Mem& m) {
    // Ages are turned into absolute seconds at insertion, because the profile's window is measured
    // back from the current time. The one value fills created_at, updated_at and last_access.
    const double created = now_secs() - m.age_days * 86400.0;
    db_->writer()->execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, valence, domain, "
        "emotional_state, session_id, namespace, consolidation_status) "
        "VALUES (?1, 'x', ?2, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        m.rid, created, m.valence, m.domain, m.emotion, m.session, m.ns, m.status);
    // The link holds just the name, so it can point at an entity that has no row of its own.
    db_->writer()->execute(
        "INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", m.rid, name);
  }

  // Weight is fixed at 0.5, which the edge test reads back. The ends are stored as plain names,
  // and no entity rows are added for them.
  void claim(const std::string& id, const std::string& src, const std::string& dst,
             const std::string& rel, bool tombstoned = false, const std::string& ns = "default") {
    db_->writer()->execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned, "
        "namespace) VALUES (?1, ?2, ?3, ?4, 0.5, 1.0, ?5, ?6)",
        id, src, dst, rel, tombstoned ? 1 : 0, ns);
  }

  // Keeps the order search_entities returned, so comparing against a list checks the ordering as
  // well as the selection.
  std::vector<std::string> names(const std::optional<std::string>& pattern,
                                 const std::optional<std::string>& type = std::nullopt,
                                 uint64_t limit = 20) {
    std::vector<std::string> out;
    for (const Entity& e : search_entities(*db_, pattern, type, limit)) out.push_back(e.name);
    return out;
  }

  std::shared_ptr<VexlorDB> db_;
};

using Names = std::vector<std::string>;

TEST(LikeMatchTest, WildcardsAndLiterals) {
  // The "a%bc" rows need backtracking: in "abcbc" the first "bc" after the "a" leaves text over,
  // so '%' has to widen to take "bc" and let the last two characters match. In "abcbd" no widening
  // helps.
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"alice", "%lic%", true},     {"alice", "%LIC%", false},  // case is the caller's job
      {"alice", "a_ice", true},     {"alice", "a_ce", false},
      {"alice", "%", true},         {"", "%%", true},
      {"", "_", false},             {"abc", "a%c", true},
      {"abcbc", "a%bc", true},      {"abcbd", "a%bc", false},
      {"zoë", "zo_", true},         {"zoë", "zo__", false},  // one code point, two bytes
      {"50%", "50%", true},         {"a%b", "a%%b", true},
  };
  for (const Case& c : cases) {
    // Text and pattern are printed on failure, since the rows share one assertion and the line
    // number alone would not tell which failed.
    EXPECT_EQ(like_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  }
}

TEST_F(GraphReadsTest, SearchEntitiesOrdersByLastSeenAndFilters) {
  entity("alice", 30.0, "person");
  // The capital in the type is deliberate: a filter on "person" must not return bob.
  entity("bob", 50.0, "Person");
  entity("acme", 40.0, "org");
  entity("zoë ångström", 10.0, "person");

  EXPECT_EQ(names(std::nullopt), (Names{"bob", "acme", "alice", "zoë ångström"}));
  // The limit cuts after ordering: seen times 50 and 40 are kept, 30 and 10 dropped.
  EXPECT_EQ(names(std::nullopt, std::nullopt, 2), (Names{"bob", "acme"}));
  EXPECT_EQ(names(std::nullopt, std::nullopt, 0), Names{});
  EXPECT_EQ(names("", std::nullopt, 0), Names{});
  EXPECT_EQ(names(""), (Names{"bob", "acme", "alice", "zoë ångström"}));
  // Exact, case-sensitive type.
  EXPECT_EQ(names(std::nullopt, "person"), (Names{"alice", "zoë ångström"}));
  EXPECT_EQ(names(std::nullopt, "PERSON"), Names{});
  // Anywhere in the name, ASCII case ignored, '_' one character.
  EXPECT_EQ(names("LIC"), Names{"alice"});
  EXPECT_EQ(names("b_b"), Names{"bob"});
  EXPECT_EQ(names("a"), (Names{"acme", "alice"}));  // "å" is not "a"
  // The limit has to apply after both filters. acme (seen at 40) also contains "a" and is newer
  // than alice (30), so cutting to one row before checking the type would leave nothing.
  EXPECT_EQ(names("a", "person", 1), Names{"alice"});
  EXPECT_EQ(names("%"), (Names{"bob", "acme", "alice", "zoë ångström"}));
}

TEST_F(GraphReadsTest, SearchEntitiesFoldsNonAsciiCase) {
  entity("zoë ångström", 10.0, "person");
  // The unaccented twin shows that folding case does not strip accents: the two accented searches
  // below must not return it.
  entity("zoe angstrom", 5.0, "person");
  EXPECT_EQ(names("ZOË ÅNGSTRÖM"), Names{"zoë ångström"});
  EXPECT_EQ(names("Ångström"), Names{"zoë ångström"});
  // Each '_' stands for one code point, so it covers the two-byte "ë", "å" and "ö" as well as the
  // plain letters. Both names match, the one seen at 10 before the one seen at 5.
  EXPECT_EQ(names("zo_ _ngstr_m"), (Names{"zoë ångström", "zoe angstrom"}));
  // A name stored with capitals is found by a lower-case pattern too.
  entity("Émile", 20.0);
  EXPECT_EQ(names("émile"), Names{"Émile"});
}

TEST_F(GraphReadsTest, GetEdgesListsLiveClaimsTouchingTheName) {
  claim("c1", "alice", "acme", "works_at");
  claim("c2", "bob", "alice", "knows");
  // Matches the name through both src and dst, yet must appear once in the result.
  claim("c3", "alice", "alice", "self");
  claim("c4", "alice", "carol", "knows", /*tombstoned=*/true);
  claim("c5", "bob", "carol", "knows", false, "other");

  std::vector<Edge> edges = get_edges(*db_, "alice");
  std::vector<std::string> ids;
  for (const Edge& e : edges) ids.push_back(e.edge_id);
  // get_edges promises no order, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Names{"c1", "c2", "c3"}));

  // c4 also ends at carol but is tombstoned, which leaves c5 alone.
  edges = get_edges(*db_, "carol");  // only as dst, of another namespace
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].edge_id, "c5");
  EXPECT_EQ(edges[0].src, "bob");
  EXPECT_EQ(edges[0].dst, "carol");
  EXPECT_EQ(edges[0].rel_type, "knows");
  EXPECT_EQ(edges[0].weight, 0.5);

  EXPECT_TRUE(get_edges(*db_, "nobody").empty());
  EXPECT_TRUE(get_edges(*db_, "ALICE").empty());  // exact name
}

TEST_F(GraphReadsTest, EntityProfileOfAnEntityWithoutMemories) {
  entity("alice", 30.0, "person", 7.0);
  // Both memories must be ignored, for different reasons: this one is 100 days old against a
  // 90-day window, the next is recent but not active.
  mention("alice", {.rid = "old", .age_days = 100.0});
  mention("alice", {.rid = "gone", .status = "tombstoned"});
  const EntityProfile p = entity_profile(*db_, "alice", 90.0, std::nullopt);
  EXPECT_EQ(p.entity, "alice");
  EXPECT_EQ(p.entity_type, "person");
  // Zero although the stored counter of the row is 1: the profile counts memories in the window
  // instead.
  EXPECT_EQ(p.mention_count, 0u);
  EXPECT_EQ(p.session_count, 0u);
  EXPECT_TRUE(p.domains.empty());
  // With no memories there is nothing to average; the result is 0 rather than a division by zero.
  EXPECT_EQ(p.avg_valence, 0.0);
  EXPECT_EQ(p.valence_trend, 0.0);
  EXPECT_FALSE(p.dominant_emotion);
  EXPECT_EQ(p.interaction_frequency, 0.0);
  EXPECT_EQ(p.first_seen, 7.0);
  EXPECT_EQ(p.last_mentioned_at, 30.0);
  EXPECT_EQ(p.window_days, 90.0);
}

TEST_F(GraphReadsTest, EntityProfileCountsTheWindowMemories) {
  entity("alice", 30.0);
  mention("alice", {.rid = "m1", .age_days = 5, .valence = 0, .domain = "work",
                    .emotion = "calm", .session = "s1"});
  mention("alice", {.rid = "m2", .age_days = 4, .valence = 0, .domain = "home",
                    .emotion = "joy", .session = "s1"});
  mention("alice", {.rid = "m3", .age_days = 3, .valence = 1, .domain = "work",
                    .emotion = "joy"});
  mention("alice", {.rid = "m4", .age_days = 2, .valence = 1, .domain = "work",
                    .session = "s2"});
  mention("alice", {.rid = "m5", .age_days = 1, .valence = 1, .domain = "home", .ns = "other"});
  // This row is too old and the next is not active; their valence of -5 would visibly pull down
  // the mean if either were counted.
  mention("alice", {.rid = "m6", .age_days = 200, .valence = -5, .domain = "old"});
  mention("alice", {.rid = "m7", .age_days = 1, .valence = -5, .status = "consolidated"});

  // Five memories 0, 0, 1, 1, 1: older part 2 rows, newer part 3.
  EntityProfile p = entity_profile(*db_, "alice", 10.0, std::nullopt);
  EXPECT_EQ(p.mention_count, 5u);
  // s1 appears twice and s2 once; m3 and m5 have no session and add nothing.
  EXPECT_EQ(p.session_count, 2u);
  ASSERT_EQ(p.domains.size(), 2u);
  EXPECT_EQ(p.domains[0].domain, "work");
  EXPECT_EQ(p.domains[0].count, 3);
  EXPECT_EQ(p.domains[1].domain, "home");
  EXPECT_EQ(p.domains[1].count, 2);
  // (0 + 0 + 1 + 1 + 1) / 5 = 0.6. The trend is the newer mean 1 minus the older mean 0.
  EXPECT_DOUBLE_EQ(p.avg_valence, 0.6);
  EXPECT_DOUBLE_EQ(p.valence_trend, 1.0);
  // joy occurs twice and calm once. Two memories have no emotion, so counting those as a value
  // would tie with joy.
  EXPECT_EQ(p.dominant_emotion, "joy");
  // Five memories over a window of 10 days.
  EXPECT_DOUBLE_EQ(p.interaction_frequency, 0.5);

  // Namespace: four memories 0, 0, 1, 1.
  p = entity_profile(*db_, "alice", 10.0, "default");
  // m5 lies in "other", so m1 to m4 remain and split evenly into two older and two newer rows.
  EXPECT_EQ(p.mention_count, 4u);
  EXPECT_DOUBLE_EQ(p.valence_trend, 1.0);
  EXPECT_EQ(p.last_mentioned_at, 30.0);

  // Window of 3.5 days: valences 1, 1, 1 -> below four rows, no trend.
  p = entity_profile(*db_, "alice", 3.5, std::nullopt);
  EXPECT_EQ(p.mention_count, 3u);
  EXPECT_EQ(p.valence_trend, 0.0);

  // No positive window: nothing per day; a future start finds nothing.
  p = entity_profile(*db_, "alice", 0.0, std::nullopt);
  EXPECT_EQ(p.interaction_frequency, 0.0);
  // A negative length puts the window's start one day ahead of now, later than every memory here.
  p = entity_profile(*db_, "alice", -1.0, std::nullopt);
  EXPECT_EQ(p.mention_count, 0u);
  EXPECT_EQ(p.interaction_frequency, 0.0);
}

TEST_F(GraphReadsTest, EntityProfileTrendOfThreeIsZero) {
  entity("bob", 1.0);
  mention("bob", {.rid = "a", .age_days = 3, .valence = 1});
  mention("bob", {.rid = "b", .age_days = 2, .valence = 1});
  // Makes the threshold visible: splitting these three would give an older mean of 1 and a newer
  // mean of (1 - 1) / 2 = 0, a trend of -1, yet 0 is expected.
  mention("bob", {.rid = "c", .age_days = 1, .valence = -1});
  const EntityProfile p = entity_profile(*db_, "bob", 90.0, std::nullopt);
  EXPECT_DOUBLE_EQ(p.avg_valence, 1.0 / 3.0);
  EXPECT_EQ(p.valence_trend, 0.0);
}

// A name without a row of its own (its stored name damaged, or the row
// gone) that memories link to is read from them; one nothing names is no
// entity.
TEST_F(GraphReadsTest, AnEntityWithoutARowIsReadFromItsLinksAndAnUnknownNameIsNone) {
  // No entity() call comes first; the link alone makes the name known.
  mention("ghost", {.rid = "m1", .age_days = 2});
  const EntityProfile p = entity_profile(*db_, "ghost", 90.0, std::nullopt);
  EXPECT_EQ(p.entity_type, "unknown");
  EXPECT_EQ(p.mention_count, 1u);
  // now_secs() is read again here, later than when the memory was inserted, hence the tolerance.
  EXPECT_NEAR(p.first_seen, now_secs() - 2 * 86400.0, 60.0);
  // With a single linked memory and no claims, the oldest and the newest time are the same value.
  EXPECT_EQ(p.first_seen, p.last_mentioned_at);
  EXPECT_EQ(relationship_depth(*db_, "ghost", std::nullopt).memories_mentioning, 1);
  try {
    entity_profile(*db_, "nobody", 90.0, std::nullopt);
    // Reached only when the call returns normally; without it a missing exception would let the
    // test pass.
    FAIL() << "expected an error";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    EXPECT_TRUE(e.is_no_rows());
  }
  try {
    relationship_depth(*db_, "nobody", std::nullopt);
    FAIL() << "expected an error";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  }
}

TEST(DepthScoreTest, TermsAndClamp) {
  EXPECT_EQ(depth_score(0, 0, 0, 0, 0), 0.0);
  // Each count is at its full mark, so the weights add up: 0.25 + 0.25 + 0.2 + 0.15 + 0.15 = 1.
  // The tolerance absorbs floating-point rounding.
  EXPECT_NEAR(depth_score(3, 19, 3, 9, 4), 1.0, 1e-12);
  // Well past the full marks the sum exceeds 1, so the clamp returns exactly 1.0 and no tolerance
  // is needed.
  EXPECT_EQ(depth_score(100, 1000, 10, 100, 10), 1.0);
  EXPECT_NEAR(depth_score(3, 0, 0, 0, 0), 0.25, 1e-12);
  EXPECT_NEAR(depth_score(0, 19, 0, 0, 0), 0.25, 1e-12);
  EXPECT_NEAR(depth_score(0, 0, 1, 0, 0), 0.2 / 3.0, 1e-12);
  EXPECT_NEAR(depth_score(0, 0, 0, 9, 0), 0.15, 1e-12);
  // The relation term is linear: 2 of 4 types give half of 0.15.
  EXPECT_NEAR(depth_score(0, 0, 0, 0, 2), 0.075, 1e-12);
  // The logarithmic terms are not capped on their own.
  EXPECT_GT(depth_score(7, 0, 0, 0, 0), 0.25);
}

TEST_F(GraphReadsTest, RelationshipDepthOfAnIsolatedEntity) {
  // The row alone makes alice known; a name with no row, link or claim would throw instead of
  // giving zeros.
  entity("alice", 30.0, "person", 12.0);
  const RelationshipDepth d = relationship_depth(*db_, "alice", std::nullopt);
  EXPECT_EQ(d.entity, "alice");
  EXPECT_EQ(d.entity_type, "person");
  EXPECT_EQ(d.sessions_together, 0);
  EXPECT_EQ(d.memories_mentioning, 0);
  EXPECT_EQ(d.avg_valence, 0.0);
  EXPECT_TRUE(d.domains_spanning.empty());
  EXPECT_TRUE(d.relationship_types.empty());
  EXPECT_EQ(d.connection_count, 0);
  EXPECT_EQ(d.depth_score, 0.0);
  EXPECT_EQ(d.interaction_frequency, 0.0);
  EXPECT_EQ(d.first_seen, 12.0);
  EXPECT_EQ(d.last_seen, 30.0);
}

TEST_F(GraphReadsTest, RelationshipDepthCountsMemoriesAndClaims) {
  entity("alice", now_secs(), "person", now_secs() - 3600.0);  // known for under a day
  mention("alice", {.rid = "m1", .valence = 1, .domain = "work", .session = "s1"});
  mention("alice", {.rid = "m2", .valence = 0, .domain = "general", .session = "s1"});
  mention("alice", {.rid = "m3", .valence = -1, .domain = "home", .session = "s2", .ns = "other"});
  // Tombstoned, with its own domain, session and a valence of 9, so counting it by mistake would
  // show in several figures at once.
  mention("alice", {.rid = "m4", .valence = 9, .domain = "gone", .session = "s3",
                    .status = "tombstoned"});
  claim("c1", "alice", "bob", "knows");
  // Joins the same two names as c1 in the other direction: two relation types but one connection.
  claim("c2", "bob", "alice", "works_with");
  claim("c3", "alice", "carol", "dislikes", /*tombstoned=*/true);

  RelationshipDepth d = relationship_depth(*db_, "alice", std::nullopt);
  EXPECT_EQ(d.memories_mentioning, 3);
  EXPECT_EQ(d.sessions_together, 2);
  EXPECT_DOUBLE_EQ(d.avg_valence, 0.0);
  std::sort(d.domains_spanning.begin(), d.domains_spanning.end());
  EXPECT_EQ(d.domains_spanning, (Names{"home", "work"}));
  std::sort(d.relationship_types.begin(), d.relationship_types.end());
  EXPECT_EQ(d.relationship_types, (Names{"knows", "works_with"}));
  EXPECT_EQ(d.connection_count, 1);
  // Three memories over the one-day minimum. Dividing by the real hour, 1/24 of a day, would give
  // 72.
  EXPECT_DOUBLE_EQ(d.interaction_frequency, 3.0);  // days known clamps to 1
  // The domain count passed is 2, as "general" is left out.
  EXPECT_DOUBLE_EQ(d.depth_score, depth_score(2, 3, 2, 1, 2));

  // The namespace narrows the counts only.
  d = relationship_depth(*db_, "alice", "default");
  EXPECT_EQ(d.memories_mentioning, 2);
  EXPECT_EQ(d.sessions_together, 1);
  // Still the mean over every namespace, (1 + 0 - 1) / 3; "default" alone would give 0.5. Likewise
  // "home", found only in "other", stays among the domains.
  EXPECT_DOUBLE_EQ(d.avg_valence, 0.0);
  EXPECT_EQ(d.domains_spanning.size(), 2u);

  // A self-loop counts the entity once as a neighbour.
  claim("c4", "alice", "alice", "self");
  // The neighbours are now bob and alice herself.
  EXPECT_EQ(relationship_depth(*db_, "alice", std::nullopt).connection_count, 2);
}

TEST_F(GraphReadsTest, RelationshipDepthOfAnUnknownNameIsNotFound) {
  try {
    relationship_depth(*db_, "ghost", std::nullopt);
    FAIL() << "expected an error";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.message(), "entity not found: ghost");
  }
}

// A damaged row is the row's: an entity, a claim or a memory holding a
// value of the wrong storage class, or a text that is not UTF-8, is left
// out of the listings and of every figure, with an error log naming it;
// the profile and the depth of an entity whose own row is damaged name it.
TEST_F(GraphReadsTest, DamagedRowsAreLeftOutAndNamed) {
  entity("alice", 30.0, "person");
  entity("bob", 20.0);
  entity("carol", 10.0);
  mention("alice", {.rid = "m1", .valence = 1, .domain = "work"});
  mention("alice", {.rid = "m2", .valence = -1, .domain = "home"});
  mention("alice", {.rid = "m3", .valence = 0.5, .domain = "play"});
  claim("c1", "alice", "bob", "knows");
  claim("c2", "alice", "carol", "likes");
  // SQLite stores a blob unconverted whatever the column's affinity, so the casts keep number-like
  // text from turning back into a number. "heavy" cannot become a number and stays text. The byte
  // C1 never occurs in valid UTF-8.
  db_->writer()->exec(
      "UPDATE claims SET weight = 'heavy' WHERE claim_id = 'c2';"
      "UPDATE memories SET valence = CAST('-1' AS BLOB) WHERE rid = 'm2';"
      "UPDATE memories SET domain = CAST(x'C1' AS TEXT) WHERE rid = 'm3';"
      "UPDATE entities SET first_seen = CAST('1' AS BLOB) WHERE name = 'carol'");
  // Must exist before the reads below, whose error logs are examined further down.
  ScopedLogCapture logs;

  EXPECT_EQ(get_edges(*db_, "alice").size(), 1u);
  EXPECT_EQ(names(std::nullopt), (Names{"alice", "bob"}));
  // carol contains "o" too, but her row is damaged.
  EXPECT_EQ(names("o"), (Names{"bob"}));
  const EntityProfile p = entity_profile(*db_, "alice", 30, std::nullopt);
  EXPECT_EQ(p.mention_count, 1u);
  EXPECT_EQ(p.avg_valence, 1.0);
  const RelationshipDepth d = relationship_depth(*db_, "alice", std::nullopt);
  EXPECT_EQ(d.memories_mentioning, 1);
  EXPECT_EQ(d.avg_valence, 1.0);
  // "home" and "play" vanish with m2 and m3, leaving m1 as the only source of figures.
  EXPECT_EQ(d.domains_spanning, (Names{"work"}));
  EXPECT_EQ(d.relationship_types, (Names{"knows"}));
  // carol was reached only through the damaged c2, so bob is the one connection left.
  EXPECT_EQ(d.connection_count, 1);
  const std::pair<const char*, const char*> left_out[] = {
      {"a stored claim is damaged and is left out", "c2"},
      {"a stored entity is damaged and is left out", "carol"}};
  for (const auto& [message, id] : left_out) {
    ASSERT_FALSE(logs.with_message(message).empty()) << message;
    EXPECT_EQ(*logs.with_message(message)[0].field("id"), id);
  }
  // A set, because the profile and the depth read the same memories and may each log them.
  std::set<std::string> memories;
  for (const LogEvent& e : logs.with_message("a stored memory is damaged and is left out")) {
    memories.insert(*e.field("rid"));
  }
  EXPECT_EQ(memories, (std::set<std::string>{"m2", "m3"}));

  // Done last, since from here on the profile and the depth of alice fail as a whole instead of
  // leaving something out.
  db_->writer()->exec(
      "UPDATE entities SET entity_type = CAST('person' AS BLOB) WHERE name = 'alice'");
  const std::string named =
      "database error: entity alice is damaged: its stored entity_type has the wrong storage class "
      "(Blob)";
  EXPECT_EQ(error_text([&] { entity_profile(*db_, "alice", 30, std::nullopt); }), named);
  EXPECT_EQ(error_text([&] { relationship_depth(*db_, "alice", std::nullopt); }), named);
}

}  // namespace
}  // namespace vexlordb::claims
