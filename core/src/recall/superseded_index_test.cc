// Recall's superseded answers (the flag, the successor, the drop under the
// read policy) against what the supersedes rows say, after every kind of
// write that changes those rows: the write path, a refold, a forget, a
// correction, a host's SQL on the writer, another engine on the same file,
// and writes rolled back.

#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "engine/savepoint.h"
#include "memories/correct.h"
#include "memories/forget.h"
#include "memories/links.h"
#include "memories/supersedes.h"
#include "recall/pipeline_test_support.h"
#include "recall/recall_state.h"

namespace vexlordb::testing {
namespace {

const LinkType kSupersedes(LinkType::Supersedes);

class SupersededIndexTest : public RecallTest {
 protected:
  // A file, so that readers are not the writer and a second engine can
  // open it.
  void SetUp() override {
    db_ = VexlorDB::open(dir_.file("superseded.db"), kRecallDim);
    for (size_t i = 0; i < 5; ++i) rids_.push_back(add(at_cosine(0.9 - 0.1 * i, 1 + i)));
  }

  // The successor the rows give `rid`, read on a fresh reader.
  std::optional<std::string> successor_in_rows(const std::string& rid) {
    ConnectionGuard c = db_->reader();
    Statement st = c->prepare(
        "SELECT source_rid FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' "
        "AND status = 'active' AND selection_state = 'selected' ORDER BY rowid LIMIT 1");
    st.bind(1, rid);
    if (!st.step()) return std::nullopt;
    return st.checked_text(0);
  }

  // Recall with include_superseded stamps what the rows say; recall under
  // the read policy serves exactly the memories the rows leave current.
  // Checked right after the write and again once the writer has been used
  // (which settles what the write touched).
  void expect_recall_follows_rows(const std::string& step) {
    check_recall_against_rows(step + ", just written");
    db_->flush_deferred();
    check_recall_against_rows(step + ", settled");
  }

  void check_recall_against_rows(const std::string& step) {
    SCOPED_TRACE(step);
    RecallQuery all = query(rids_.size());
    all.include_superseded = true;
    std::set<std::string> current;
    std::set<std::string> live;
    for (const RecallResult& r : recall(all)) {
      live.insert(r.rid);
      const std::optional<std::string> successor = successor_in_rows(r.rid);
      EXPECT_EQ(r.superseded, successor.has_value()) << r.rid;
      EXPECT_EQ(r.superseded_by, successor) << r.rid;
      if (!successor) current.insert(r.rid);
    }
    std::set<std::string> served;
    for (const RecallResult& r : recall(query(rids_.size()))) {
      EXPECT_FALSE(r.superseded) << r.rid;
      served.insert(r.rid);
    }
    EXPECT_EQ(served, current);
    superseded_seen_ += live.size() - current.size();
  }

  void link(const std::string& source, const std::string& target, VexlorDB* db = nullptr) {
    memories::link(db ? *db : *db_, source, memories::RecordLink{target, kSupersedes});
  }

  // A peer's candidate for `target`, folded in as replication does.
  void fold_in_candidate(const std::string& source, const std::string& target) {
    db_->write([&](Connection& c) {
      c.execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
                "selection_state, created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, "
                "'supersedes', 'active', 'rejected_conflict', ?4, ?5, 'peer')",
                new_id(), source, target, now_secs(), Blob(16, 0xff));
      memories::refold_supersedes_target(c, target);
    });
  }

  TempDir dir_;
  std::vector<std::string> rids_;
  size_t superseded_seen_ = 0;
};

TEST_F(SupersededIndexTest, RecallFollowsEveryWriterOfSupersedesRows) {
  const std::string a = rids_[0], b = rids_[1], c = rids_[2], d = rids_[3], e = rids_[4];
  std::shared_ptr<VexlorDB> other_engine;
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"a link", [&] { link(b, a); }},
      {"a chain", [&] { link(c, b); }},
      {"a newer candidate selected by the refold", [&] { fold_in_candidate(d, a); }},
      {"the selected link retracted", [&] { memories::unlink(*db_, d, a, kSupersedes); }},
      {"a correction of a superseded memory",
       [&] { memories::correct(*db_, a, memories::Correction{.new_importance = 0.9, .reason = "r"}); }},
      {"the successor forgotten (its link broken)", [&] { memories::forget(*db_, c); }},
      {"a host's update on the writer",
       [&] {
         db_->writer()->exec(
             "UPDATE record_links SET status = 'inactive' WHERE link_type = 'supersedes' AND "
             "status = 'active'");
       }},
      {"a host's insert on the writer, in a transaction it commits",
       [&] {
         ConnectionGuard w = db_->writer();
         w->exec("BEGIN");
         w->execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, "
                    "created_at, hlc, origin_actor) VALUES ('host', ?1, ?2, 'supersedes', 0, "
                    "x'00', 'host')",
                    e, d);
         w->exec("COMMIT");
       }},
      {"a host's delete on the writer", [&] {
         db_->writer()->exec("DELETE FROM record_links WHERE link_id = 'host'");
       }},
      {"another engine's link",
       [&] {
         other_engine = VexlorDB::open(dir_.file("superseded.db"), kRecallDim);
         link(e, d, other_engine.get());
       }},
      {"another engine's forget of the target", [&] { memories::forget(*other_engine, d); }},
      {"another engine's link again", [&] { link(e, a, other_engine.get()); }},
  };
  expect_recall_follows_rows("no link");
  for (const Step& step : steps) {
    step.write();
    expect_recall_follows_rows(step.name);
  }
  EXPECT_GE(superseded_seen_, 6u);  // the steps did supersede memories
  if (other_engine) other_engine->close();
}

// A write that never commits (rolled back whole, or to a savepoint inside a
// transaction that commits) changes no answer of recall.
TEST_F(SupersededIndexTest, RolledBackWritesChangeNothing) {
  const std::string a = rids_[0], b = rids_[1], c = rids_[2];
  link(b, a);
  const auto insert = [&](Connection& conn, const std::string& source, const std::string& target) {
    conn.execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, "
                 "created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, 'supersedes', 0, x'00', "
                 "'t')",
                 new_id(), source, target);
  };
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"an engine write that fails",
       [&] {
         EXPECT_THROW(db_->write([&](Connection& conn) {
           insert(conn, c, b);
           conn.execute("UPDATE record_links SET selection_state = 'retracted' WHERE "
                        "target_rid = ?1",
                        a);
           throw VexlorDbError::InvalidInput("fails after its writes");
         }),
                      VexlorDbError);
       }},
      {"a savepoint rolled back inside a committed write",
       [&] {
         db_->write([&](Connection& conn) {
           SavepointGuard sp(conn, "undone");
           insert(conn, c, b);
           conn.execute("DELETE FROM record_links WHERE target_rid = ?1", a);
         });  // the guard rolls back to the savepoint; the transaction commits
       }},
      {"a host's transaction rolled back",
       [&] {
         ConnectionGuard w = db_->writer();
         w->exec("BEGIN");
         insert(*w, c, b);
         w->exec("UPDATE record_links SET status = 'inactive'");
         w->exec("ROLLBACK");
       }},
  };
  for (const Case& k : cases) {
    k.write();
    expect_recall_follows_rows(k.name);
    const auto results = recall([&] {
      RecallQuery q = query(rids_.size());
      q.include_superseded = true;
      return q;
    }());
    const RecallResult* old = find_rid(results, a);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->superseded_by, b) << k.name;
    const RecallResult* middle = find_rid(results, b);
    ASSERT_NE(middle, nullptr);
    EXPECT_FALSE(middle->superseded) << k.name;
  }
}

// While a host's transaction on the writer is open, recall answers what is
// committed; the write shows once committed, and the index holds it after
// the next use of the writer without reading the rows again.
TEST_F(SupersededIndexTest, AnOpenHostTransactionShowsOnlyOnceCommitted) {
  const std::string a = rids_[0], b = rids_[1];
  memories::SupersededIndex& index = recall::recall_state(*db_).superseded;
  const std::vector<std::string_view> rids = {a};
  {
    ConnectionGuard w = db_->writer();
    w->exec("BEGIN");
    w->execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, "
               "created_at, hlc, origin_actor) VALUES ('open', ?1, ?2, 'supersedes', 0, x'00', "
               "'host')",
               b, a);
  }
  EXPECT_TRUE(index.unsettled());
  EXPECT_FALSE(index.superseded_flags(*db_, rids)[0]);
  db_->writer()->exec("COMMIT");
  EXPECT_TRUE(index.superseded_flags(*db_, rids)[0]);
  db_->flush_deferred();  // settles on the writer, outside any transaction
  EXPECT_FALSE(index.unsettled());
  EXPECT_EQ(index.successors_of(*db_, rids)[0], b);
  EXPECT_EQ(index.size(), 1u);
}

// Recalls running while another thread links and unlinks see the memory
// either current or superseded by its one possible successor.
TEST_F(SupersededIndexTest, RecallsBesideAWriterSeeOneStateOrTheOther) {
  const std::string a = rids_[0], b = rids_[1];
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      link(b, a);
      memories::unlink(*db_, b, a, kSupersedes);
      db_->writer()->execute("DELETE FROM record_links WHERE link_type = 'supersedes'");
    }
  });
  RecallQuery q = query(rids_.size());
  q.include_superseded = true;
  for (int i = 0; i < 40; ++i) {
    for (const RecallResult& r : recall(q)) {
      if (r.superseded) {
        EXPECT_EQ(r.rid, a);
        EXPECT_EQ(r.superseded_by, b);
      }
    }
  }
  writer.join();
  expect_recall_follows_rows("after the writer");
}

}  // namespace
}  // namespace vexlordb::testing
