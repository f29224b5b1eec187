/*
 * Exercises links between records: link and link_core make them, unlink ends them and
 * linked_records reads them back. Tests act through these calls, then look at record_links and
 * oplog with plain SQL, because a link row and its log entry must appear together or not at all.
 * States that these calls don't leave by themselves are planted with SQL, and a trigger makes log
 * writes fail on demand. Memories are stored first in the tests that supersede or forget
 * successfully; other link types accept rids that name no record.
 */
#include "memories/links.h"

#include <gtest/gtest.h>

#include "base/compression.h"
#include "engine/engine_test_support.h"
#include "engine/savepoint.h"
#include "memories/forget.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::error_text;
using testing::query_int;
using testing::store_memory;

// Each test gets a new fixture object and with it a new in-memory database, so rows and temp
// triggers do not carry over between tests.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void mem(const std::string& rid, const std::string& ns = "default") {
    store_memory(*db_, {.rid = rid, .namespace_ = ns});
  }
  int64_t count(const std::string& sql) { return query_int(*db_, sql); }
  // Gives the first column of the first row. The "<no row>" marker keeps a missing row apart from
  // a stored empty text.
  std::string text(const std::string& sql) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(sql);
    if (!st.step()) return "<no row>";
    return st.column_text(0);
  }
  // Joins both states so that one comparison checks them, as in "active/retracted". A deleted link
  // reads as "<no row>".
  std::string row_state(const std::string& link_id) {
    return text("SELECT status || '/' || selection_state FROM record_links WHERE link_id = '" +
                link_id + "'");
  }
  // A trigger that makes every insert of an op-log entry of `op_type` fail.
  void fail_oplog(const std::string& op_type) {
    // The trigger's name is built from op_type, so "link" gives fail_link, the name a test must
    // drop before a later link can succeed. RAISE(ABORT) undoes the failing statement but leaves
    // an open transaction open, so what happens to the earlier writes is up to the code under
    // test.
    db_->writer()->exec("CREATE TEMP TRIGGER fail_" + op_type +
                        " BEFORE INSERT ON oplog WHEN NEW.op_type = '" + op_type +
                        "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  // Plants one recall impression of `rid`. A new link between records with impressions produces
  // ranking labels, which the relink test counts.
  void impression(const std::string& rid) {
    db_->writer()->exec(
        "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, "
        "f_recency, f_importance, f_valence, score, weight_generation, created_at) VALUES ('e', '" +
        rid + "', 0, 0, 0, 0, 0, 0, 0, 0, unixepoch())");
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(LinksTest, NewLinkWritesRowAndEntryTogether) {
  // Neither "a" nor "b" is stored as a memory; a supports link does not need them.
  const LinkOutcome out = link_core(*db_, "a", {"b", LinkType::Supports});
  EXPECT_TRUE(out.inserted);
  EXPECT_TRUE(out.live());
  ConnectionGuard c = db_->writer();
  // The join on op_id = link_id finds a row only if the log entry carries the link's own id, so
  // the ASSERT below checks that both exist and share it.
  Statement row = c->prepare(
      "SELECT l.source_rid, l.target_rid, l.link_type, l.status, l.selection_state, "
      "l.created_at, l.hlc, l.origin_actor, o.op_type, o.target_rid, o.timestamp, o.hlc, "
      "o.payload, o.actor_id, o.origin_actor, o.applied, o.embedding_hash IS NULL, "
      "o.applied_generation FROM record_links l JOIN oplog o ON o.op_id = l.link_id WHERE "
      "l.link_id = ?1");
  row.bind(1, out.link_id);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "a");
  EXPECT_EQ(row.column_text(1), "b");
  EXPECT_EQ(row.column_text(2), "supports");
  EXPECT_EQ(row.column_text(3), "active");
  EXPECT_EQ(row.column_text(4), "selected");
  const double created_at = row.column_double(5);
  const Blob hlc = row.column_blob(6);
  EXPECT_EQ(hlc.size(), 16u);
  EXPECT_EQ(row.column_text(7), db_->actor_id());
  EXPECT_EQ(row.column_text(8), "link");
  EXPECT_EQ(row.column_text(9), "a");  // the source, not the target
  EXPECT_EQ(row.column_double(10), created_at);
  EXPECT_EQ(row.column_blob(11), hlc);
  // Built from the created_at and hlc read back from the row, so the payload must repeat the
  // stored values exactly. The 16-byte hlc appears there as 32 lowercase hex digits.
  const nlohmann::json expected = {
      {"created_at", created_at}, {"edge_hlc_hex", hex_lower(hlc)}, {"edge_id", out.link_id},
      {"link_type", "supports"},  {"selection_state", "selected"},  {"source_rid", "a"},
      {"target_rid", "b"}};
  EXPECT_EQ(row.column_text(12), expected.dump());  // compact, keys in byte order
  EXPECT_EQ(row.column_text(13), db_->actor_id());
  EXPECT_EQ(row.column_text(14), db_->actor_id());
  EXPECT_EQ(row.column_int64(15), 1);
  // The entry has no embedding hash: IS NULL yields 1.
  EXPECT_EQ(row.column_int64(16), 1);
  EXPECT_EQ(row.column_int64(17), static_cast<int64_t>(db_->search_state()->generation));
}

TEST_F(LinksTest, RelinkReturnsTheSameIdAndWritesNothing) {
  impression("a");
  impression("b");
  // One impression for each endpoint, hence two caller_used labels from this single link.
  const std::string id = link(*db_, "a", {"b", LinkType::Questions});
  EXPECT_EQ(count("SELECT COUNT(*) FROM ranking_labels WHERE source = 'caller_used'"), 2);
  // The repeat goes through link_core here and through link below. Both must find the existing row
  // by source, target and type, and return its id.
  const LinkOutcome again = link_core(*db_, "a", {"b", LinkType::Questions});
  EXPECT_EQ(again.link_id, id);
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(link(*db_, "a", {"b", LinkType::Questions}), id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_links"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), 1);
  // Labels only for the new link: the impressions' labels exist already,
  // and no attempt was made for the repeat either way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ranking_labels"), 2);
  // Another type is another link.
  EXPECT_NE(link(*db_, "a", {"b", LinkType::custom("questions")}), id);
}

TEST_F(LinksTest, ValidationAndEndpointsTable) {
  struct Case {
    std::string source, target;
    LinkType type;
    std::string error;  // "" when stored
  };
  // All cases share one database. Empty rids are reported before a self-link, and the source
  // before the target, so the pair of two empty rids gets the source message although its ends are
  // equal.
  const std::vector<Case> cases = {
      {"", "b", LinkType::Supports, "invalid input: link: source_rid must be non-empty"},
      {"a", "", LinkType::Supports, "invalid input: link: target_rid must be non-empty"},
      {"", "", LinkType::Supports, "invalid input: link: source_rid must be non-empty"},
      {"a", "a", LinkType::Supports, "invalid input: link: a record cannot link to itself"},
      {" ", "a", LinkType::Supports, ""},  // rids are not trimmed
      {"a", "nowhere", LinkType::DerivedFrom, ""},  // only supersedes looks at endpoints
      {"a", "nowhere", LinkType::custom("x"), ""},
      {"a", "nowhere", LinkType::Supersedes,
       "invalid link endpoints: supersedes source a not found"},
  };
  int stored = 0;
  for (const Case& c : cases) {
    // error_text returns "<no error>" when nothing is thrown, which is what an empty expected
    // error maps to.
    const std::string got = error_text([&] { link(*db_, c.source, {c.target, c.type}); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.source << "->" << c.target;
    if (c.error.empty()) ++stored;
  }
  // Three cases store a link, so both tables must hold three rows; a refused case may leave
  // neither a row nor an entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_links"), stored);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), stored);
}

TEST_F(LinksTest, LinkCoreRunsInsideTheCallersTransaction) {
  mem("a");
  mem("b");
  // A failing entry rolls back the link's own savepoint only.
  fail_oplog("link");
  {
    WriteScope scope = db_->begin_write();
    // The probe row is written before the failing link. Finding it after the commit proves that
    // the link's failure did not undo the caller's earlier work.
    scope.conn().execute("INSERT INTO meta (key, value) VALUES ('probe', '1')");
    EXPECT_EQ(error_text([&] {
                link_core(*db_, scope.conn(), "a", {"b", LinkType::Supersedes});
              }),
              "database error: refused by test");
    // Commits after the error was caught: the transaction must still be usable, and the half-made
    // link must not be part of it.
    scope.commit();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_links"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'probe'"), 1);
  // Without this the next link_core would fail on the trigger, and the zero counts at the end
  // would prove nothing about rollback.
  db_->writer()->exec("DROP TRIGGER fail_link");
  // A caller that rolls back takes the link and its entry with it.
  {
    // This scope ends without a commit, which rolls its writes back. The link reports inserted
    // inside the scope, yet no row or entry is left afterwards.
    WriteScope scope = db_->begin_write();
    EXPECT_TRUE(link_core(*db_, scope.conn(), "a", {"b", LinkType::Supersedes}).inserted);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_links"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), 0);
}

// A link no reader sees is never reported as made.
TEST_F(LinksTest, LinkRefusesAnExistingRowThatIsNotLive) {
  // Supersedes looks its endpoints up, and forget needs a record to forget, so these rids are
  // stored first.
  for (const char* rid : {"a", "b", "c", "d", "e"}) mem(rid);
  // Three ways for a link to stop being live: retracted by unlink, broken because its target was
  // forgotten, and rejected in a conflict. The first and third show in selection_state, the second
  // in status, so a check of one column would miss a case.
  const std::string retracted = link(*db_, "a", {"b", LinkType::Supersedes});
  ASSERT_TRUE(unlink(*db_, "a", "b", LinkType::Supersedes));
  const std::string broken = link(*db_, "c", {"d", LinkType::Supports});
  ASSERT_TRUE(forget(*db_, "d"));
  const std::string rejected = link(*db_, "e", {"c", LinkType::Supersedes});
  // Set by hand, as no call in this test leaves a link in that state.
  db_->writer()->exec("UPDATE record_links SET selection_state = 'rejected_conflict' WHERE "
                      "link_id = '" + rejected + "'");
  struct Case {
    std::string source, target;
    LinkType type;
    std::string id, state;
  };
  const std::vector<Case> cases = {
      {"a", "b", LinkType::Supersedes, retracted, "status active, selection_state retracted"},
      {"c", "d", LinkType::Supports, broken,
       "status broken_target_forgotten, selection_state selected"},
      {"e", "c", LinkType::Supersedes, rejected,
       "status active, selection_state rejected_conflict"},
  };
  // Taken after the setup, whose own calls write entries, so that the final comparison covers just
  // the repeated links.
  const int64_t entries = count("SELECT COUNT(*) FROM oplog");
  for (const Case& c : cases) {
    // link_core reports the dead row through live() and does not throw; link turns the same
    // outcome into an error that names the row's id and both states.
    const LinkOutcome core = link_core(*db_, c.source, {c.target, c.type});
    EXPECT_EQ(core.link_id, c.id);
    EXPECT_FALSE(core.inserted);
    EXPECT_FALSE(core.live());
    EXPECT_EQ(error_text([&] { link(*db_, c.source, {c.target, c.type}); }),
              "invalid input: link: the " + c.type.as_str() + " link " + c.source + " -> " +
                  c.target + " exists as " + c.id + " but is not live (" + c.state +
                  "); linking again does not revive it");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), entries);
  EXPECT_EQ(row_state(retracted), "active/retracted");
}

TEST_F(LinksTest, UnlinkWritesItsEntryWithTheChange) {
  const std::string id = link(*db_, "a", {"b", LinkType::custom("cites")});
  // An unlink must match type and direction. A miss returns false and logs nothing.
  EXPECT_FALSE(unlink(*db_, "a", "b", LinkType::Supports));  // another type
  EXPECT_FALSE(unlink(*db_, "b", "a", LinkType::custom("cites")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'unlink'"), 0);

  // A failing entry leaves the link in place.
  fail_oplog("unlink");
  // Reaching the trigger shows that the lenient text "cites" matched the custom link: a miss would
  // have returned false before any entry was written.
  EXPECT_EQ(error_text([&] { unlink(*db_, "a", "b", LinkType::from_str_lenient("cites")); }),
            "database error: refused by test");
  EXPECT_EQ(row_state(id), "active/selected");
  db_->writer()->exec("DROP TRIGGER fail_unlink");

  // "custom:cites" names the same type as the bare "cites" above and is the form the payload
  // stores.
  EXPECT_TRUE(unlink(*db_, "a", "b", LinkType::from_str_lenient("custom:cites")));
  // A link of this type is deleted outright, unlike a supersedes link, which stays as a retracted
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_links"), 0);
  // As with link entries, the log's target_rid column holds the link's source, "a".
  EXPECT_EQ(text("SELECT target_rid || ' ' || payload FROM oplog WHERE op_type = 'unlink'"),
            R"(a {"link_type":"custom:cites","source_rid":"a","target_rid":"b"})");
  EXPECT_FALSE(unlink(*db_, "a", "b", LinkType::custom("cites")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'unlink'"), 1);
  // Linked again after a delete: a new row with a new id.
  EXPECT_NE(link(*db_, "a", {"b", LinkType::custom("cites")}), id);
}

TEST_F(LinksTest, UnlinkRetractsASupersedesLinkAndRefoldsItsTarget) {
  for (const char* rid : {"old", "new1", "new2"}) mem(rid);
  const std::string first = link(*db_, "new1", {"old", LinkType::Supersedes});
  // While new1 is the live successor of "old", a second one is refused, so the rival row has to be
  // planted with SQL below.
  EXPECT_EQ(error_text([&] { link(*db_, "new2", {"old", LinkType::Supersedes}); }),
            "supersede conflict: old already has an active successor new1 (edge " + first +
                "); dispute it or supersede the successor instead");
  // A losing candidate, as replication leaves one.
  db_->writer()->exec(
      "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, selection_state, "
      "created_at, hlc, origin_actor) VALUES ('cand', 'new2', 'old', 'supersedes', "
      "'rejected_conflict', 0, x'00', 'peer')");
  // The call names just new1, yet two rows change: its link becomes retracted, and folding the
  // target's candidates again selects "cand", the one left.
  EXPECT_TRUE(unlink(*db_, "new1", "old", LinkType::Supersedes));
  EXPECT_EQ(row_state(first), "active/retracted");
  EXPECT_EQ(row_state("cand"), "active/selected");
  // The row still exists but is already retracted, so this is a miss and adds no second entry.
  EXPECT_FALSE(unlink(*db_, "new1", "old", LinkType::Supersedes));  // already retracted
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'unlink'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_links"), 2);  // never deleted
}

TEST_F(LinksTest, LinkedRecordsDirectionsAndTheContradictsMirror) {
  // Seen from A: two outbound links, to B and D, and two inbound, from C and E, with one
  // contradicts link on each side.
  link(*db_, "A", {"B", LinkType::Contradicts});
  link(*db_, "C", {"A", LinkType::Contradicts});
  link(*db_, "A", {"D", LinkType::Supports});
  link(*db_, "E", {"A", LinkType::Supports});
  // Concatenates the results so that a comparison checks their order as well as their content.
  auto list = [&](LinkDirection d, std::optional<LinkType> type = std::nullopt) {
    std::string out;
    for (const LinkedRecord& r : linked_records(*db_, "A", d, type)) {
      out += r.rid + ":" + r.link_type + ":" + r.direction + " ";
      EXPECT_GT(r.created_at, 0);
    }
    return out;
  };
  struct Case {
    LinkDirection direction;
    std::optional<LinkType> type;
    std::string expected;
  };
  // A contradiction holds both ways, so a one-way listing adds the contradicts links of the other
  // side after its own, still labelled with their stored direction: Outbound gives B and D, then
  // C. Both must not add them twice, so four links give four entries. The custom type spelled
  // "supports" is not the built-in one and matches nothing, although E supports A.
  const std::vector<Case> cases = {
      {LinkDirection::Outbound, std::nullopt,
       "B:contradicts:outbound D:supports:outbound C:contradicts:inbound "},
      {LinkDirection::Inbound, std::nullopt,
       "C:contradicts:inbound E:supports:inbound B:contradicts:outbound "},
      {LinkDirection::Both, std::nullopt,
       "B:contradicts:outbound D:supports:outbound C:contradicts:inbound E:supports:inbound "},
      {LinkDirection::Outbound, LinkType::Supports, "D:supports:outbound "},
      {LinkDirection::Outbound, LinkType::Contradicts,
       "B:contradicts:outbound C:contradicts:inbound "},
      {LinkDirection::Inbound, LinkType::custom("supports"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list(c.direction, c.type), c.expected)
        << static_cast<int>(c.direction) << (c.type ? c.type->as_str() : "");
  }
}

TEST_F(LinksTest, LinkedRecordsShowsLiveLinksOnly) {
  for (const char* rid : {"a", "b", "c", "d"}) mem(rid);
  link(*db_, "a", {"b", LinkType::Supports});
  link(*db_, "a", {"c", LinkType::Supersedes});
  link(*db_, "a", {"d", LinkType::Advances});
  // Forgetting b breaks the first link and the unlink retracts the second, which leaves d as the
  // one live neighbour.
  ASSERT_TRUE(forget(*db_, "b"));
  ASSERT_TRUE(unlink(*db_, "a", "c", LinkType::Supersedes));
  const std::vector<LinkedRecord> out = linked_records(*db_, "a", LinkDirection::Both, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rid, "d");
  // The broken link is hidden from the forgotten end too.
  EXPECT_TRUE(linked_records(*db_, "b", LinkDirection::Both, {}).empty());
}

}  // namespace
}  // namespace vexlordb::memories
