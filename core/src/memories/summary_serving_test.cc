#include "memories/summary_serving.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/compression.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "engine/engine_test_support.h"
#include "engine/oplog_payload.h"
#include "memories/correct.h"
#include "memories/forget.h"
#include "memories/history.h"
#include "memories/memory.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::query_int;

constexpr size_t kDim = 8;

std::vector<float> stored_vector(VexlorDB& db, const std::string& rid) {
  const std::string rids[] = {rid};
  auto got = db.read_embeddings_for_rids(rids);
  auto it = got.find(rid);
  return it == got.end() ? std::vector<float>{} : deserialize_f32(it->second.bytes);
}

std::vector<float> mean(const std::vector<std::vector<float>>& vectors) {
  std::vector<float> out(kDim, 0.0f);
  for (const std::vector<float>& v : vectors) {
    for (size_t k = 0; k < kDim; ++k) out[k] += v[k];
  }
  for (float& x : out) x /= static_cast<float>(vectors.size());
  return out;
}

// A consolidation of `sources` written as consolidation writes one: the
// summary recorded through the write path with `text` and the mean of the
// sources' vectors, the member rows, the sources demoted, and the
// "consolidate" entry naming the vector by hash (its text sealed on an
// encrypted database).
std::string consolidate(VexlorDB& db, const std::vector<std::string>& sources,
                        const std::string& text) {
  std::vector<std::vector<float>> vectors;
  for (const std::string& rid : sources) vectors.push_back(stored_vector(db, rid));
  RecordInput in;
  in.text = text;
  in.memory_type = "semantic";
  in.embedding = mean(vectors);
  const std::string summary = record(db, in);
  const auto hlc = db.tick_hlc().to_bytes();
  db.write([&](Connection& c) {
    for (const std::string& rid : sources) {
      c.execute(
          "INSERT INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) "
          "VALUES (?1, ?2, ?3, ?4)",
          summary, rid, std::span<const uint8_t>(hlc), db.actor_id());
      c.execute(
          "UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
          "importance = importance * 0.3 WHERE rid = ?2 AND consolidation_status = 'active'",
          summary, rid);
    }
    nlohmann::json payload = {{"cluster_size", sources.size()},
                              {"consolidated_rid", summary},
                              {"source_rids", sources},
                              {"summary_preview", text},
                              {"text", text}};
    seal_payload(db.encryption(), payload, {"summary_preview", "text"});
    const auto hash = VexlorDB::embedding_hash(in.embedding);
    db.log_op_in_tx(c, "consolidate", summary, payload, Blob(hash.begin(), hash.end()),
                    std::nullopt, db.applied_generation());
  });
  return summary;
}

std::string text_of(VexlorDB& db, const std::string& rid) { return get_untracked(db, rid)->text; }

std::string status_of(VexlorDB& db, const std::string& rid) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(
      "SELECT consolidation_status || coalesce(' ' || tombstone_reason, '') FROM memories WHERE "
      "rid = ?1");
  st.bind(1, rid);
  return st.step() ? st.column_text(0) : "<none>";
}

// Whether a vector search for `v` finds `rid` first.
bool found_first(VexlorDB& db, const std::string& rid, const std::vector<float>& v) {
  const std::vector<VectorHit> hits = db.search_state()->delta->search(v, 1);
  return !hits.empty() && hits[0].rid == rid;
}

bool found_by_keyword(VexlorDB& db, const std::string& rid, const std::string& word) {
  return query_int(db, str_cat("SELECT COUNT(*) FROM memories m JOIN memories_fts f ON f.rowid = "
                               "m.rowid WHERE memories_fts MATCH '",
                               word, "' AND m.rid = '", rid, "'")) > 0;
}

bool cached(VexlorDB& db, const std::string& rid) {
  return db.scoring_cache().with_read([&](const ScoringMap& rows) { return rows.contains(rid); });
}

// What the log and the members table hold of the consolidation.
std::string consolidation_record(VexlorDB& db) {
  ConnectionGuard c = db.writer();
  std::string out;
  Statement st = c->prepare(
      "SELECT op_type || ' ' || payload FROM oplog WHERE op_type NOT IN ('forget') AND op_type "
      "NOT LIKE 'materialize%' ORDER BY rowid");
  while (st.step()) out += st.column_text(0) + "\n";
  Statement members = c->prepare(
      "SELECT consolidation_rid || ' ' || source_rid || ' ' || hex(hlc) FROM "
      "consolidation_members ORDER BY rowid");
  while (members.step()) out += members.column_text(0) + "\n";
  return out;
}

// Forgetting the sources of a summary one by one: it serves the texts of
// those left, in its order, is found by their words and the mean of their
// vectors only, and leaves recall with the last, holding what its entry
// wrote; nothing is logged for it, on a plain and on an encrypted database.
TEST(SummaryServingTest, ForgottenSourcesLeaveTheSummaryAndThenRecall) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    testing::TempDir dir;
    auto db = encrypted
                  ? VexlorDB::open_encrypted(dir.file("s.db"), kDim, std::vector<uint8_t>(32, 7))
                  : VexlorDB::open(dir.file("s.db"), kDim);
    const std::string a = record(*db, testing::record_input("Lunch is at the ramen bar", kDim, 1));
    const std::string b =
        record(*db, testing::record_input("Quentin booked the ramen bar for lunch", kDim, 2));
    const std::string c =
        record(*db, testing::record_input("The ramen bar lunch is on Friday", kDim, 3));
    const std::string whole =
        "Lunch is at the ramen bar | Quentin booked the ramen bar for lunch | The ramen bar "
        "lunch is on Friday";
    const std::string s = consolidate(*db, {a, b, c}, whole);
    const std::string before = consolidation_record(*db);
    const int64_t entries = query_int(*db, "SELECT COUNT(*) FROM oplog");
    if (!encrypted) {
      EXPECT_TRUE(found_by_keyword(*db, s, "quentin"));
    }

    ASSERT_TRUE(forget(*db, b));
    EXPECT_EQ(text_of(*db, s), "Lunch is at the ramen bar | The ramen bar lunch is on Friday");
    EXPECT_EQ(status_of(*db, s), "active");
    const std::vector<float> left = mean({stored_vector(*db, a), stored_vector(*db, c)});
    EXPECT_EQ(stored_vector(*db, s), left);
    EXPECT_TRUE(found_first(*db, s, left));
    if (encrypted) {
      EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE text LIKE '%ramen%'"), 0);
    } else {
      EXPECT_FALSE(found_by_keyword(*db, s, "quentin"));
      EXPECT_TRUE(found_by_keyword(*db, s, "friday"));
    }

    ASSERT_TRUE(forget(*db, a));
    EXPECT_EQ(text_of(*db, s), "The ramen bar lunch is on Friday");
    ASSERT_TRUE(forget(*db, c));
    EXPECT_EQ(status_of(*db, s), "tombstoned sources_forgotten");
    EXPECT_EQ(text_of(*db, s), whole);
    EXPECT_FALSE(cached(*db, s));
    EXPECT_FALSE(found_first(*db, s, stored_vector(*db, s)));

    // Three forgets logged, nothing else; the consolidation as it was.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), entries + 3);
    EXPECT_EQ(consolidation_record(*db), before);

    // A forget of the summary makes its tombstone final, and is logged.
    EXPECT_TRUE(forget(*db, s));
    EXPECT_EQ(status_of(*db, s), "tombstoned");
    EXPECT_FALSE(forget(*db, s));
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), entries + 4);
  }
}

// The summary's text is read as the texts of its sources, however they are
// written: a text that holds the separator is one part, the lead keeps its
// spaces, and a text two sources share stays while one of them is left.
TEST(SummaryServingTest, TheSummaryIsReadAsItsSourcesTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string whole;  // as consolidation joins them
    size_t forgotten;
    std::string served;
  };
  const Case cases[] = {
      {"a text holding the separator",
       {"Plan A | Plan B are both fine", "Plan C works"},
       "Plan A | Plan B are both fine | Plan C works",
       0,
       "Plan C works"},
      {"the other one of them",
       {"Plan A | Plan B are both fine", "Plan C works"},
       "Plan A | Plan B are both fine | Plan C works",
       1,
       "Plan A | Plan B are both fine"},
      {"a lead stored with its spaces",
       {"  the sky is green ", "the grass is green"},
       "  the sky is green  | the grass is green",
       1,
       "  the sky is green "},
      {"a text two sources share",
       {"the sky is green", "the sky is green", "the sea is green"},
       "the sky is green | the sea is green",
       0,
       "the sky is green | the sea is green"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = VexlorDB::open(":memory:", kDim);
    std::vector<std::string> rids;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      rids.push_back(
          record(*db, testing::record_input(c.texts[i], kDim, static_cast<int>(i) + 1)));
    }
    const std::string s = consolidate(*db, rids, c.whole);
    forget(*db, rids[c.forgotten]);
    EXPECT_EQ(text_of(*db, s), c.served);
  }
}

// A summary made from a summary stands for the memories that one holds.
TEST(SummaryServingTest, NestedSummariesFollowTheMemoriesTheyHold) {
  auto db = VexlorDB::open(":memory:", kDim);
  const std::string a = record(*db, testing::record_input("the sky is green", kDim, 1));
  const std::string b = record(*db, testing::record_input("the grass is green", kDim, 2));
  const std::string c = record(*db, testing::record_input("the sea is green", kDim, 3));
  const std::string inner = consolidate(*db, {a, b}, "the sky is green | the grass is green");
  const std::string outer =
      consolidate(*db, {inner, c}, "the sky is green | the grass is green | the sea is green");

  forget(*db, a);
  EXPECT_EQ(text_of(*db, inner), "the grass is green");
  EXPECT_EQ(text_of(*db, outer), "the grass is green | the sea is green");
  EXPECT_EQ(stored_vector(*db, outer), mean({stored_vector(*db, b), stored_vector(*db, c)}));
  forget(*db, b);
  EXPECT_EQ(status_of(*db, inner), "tombstoned sources_forgotten");
  EXPECT_EQ(text_of(*db, outer), "the sea is green");
  EXPECT_EQ(stored_vector(*db, outer), stored_vector(*db, c));
  forget(*db, c);
  EXPECT_EQ(status_of(*db, outer), "tombstoned sources_forgotten");
}

// A text the user gave the summary stands, with its vector, whatever
// becomes of its sources: it serves while it holds no words only forgotten
// sources wrote, and leaves recall (holding the user's text) while it does,
// whether the correction came before the forgets or after.
TEST(SummaryServingTest, ACorrectedSummaryServesTheUsersTextWhileItHoldsNoForgottenWords) {
  const std::string sky = "the sky is green";
  const std::string grass = "the grass is green";
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // the sources'
    std::string earlier;             // the first source's text before a correction, if any
    std::string corrected;
    std::vector<size_t> forgotten;
    bool correct_last;  // the forgets come before the correction
    bool serves;
  };
  const Case cases[] = {
      {"every source forgotten", {sky, grass}, "", "green things", {0, 1}, false, true},
      {"corrected after a forget", {sky, grass}, "", "green things", {0}, true, true},
      {"holding a source left", {sky, grass}, "", "so " + grass + " too", {0}, false, true},
      {"holding a forgotten source", {sky, grass}, "", "so " + sky + " too", {0}, false, false},
      {"holding a forgotten source, corrected after", {sky, grass}, "", "so " + sky + " too",
       {0}, true, false},
      {"holding a forgotten source's earlier text", {sky, grass}, "the sky was red",
       "the sky was red", {0, 1}, false, false},
      {"holding a text a source left shares", {sky, sky, grass}, "", sky + "!", {0}, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = VexlorDB::open(":memory:", kDim);
    db->set_embedder(std::make_shared<testing::FakeEmbedder>(kDim, "fp", "fake"));
    std::vector<std::string> rids;
    std::string whole;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      const std::string& text = i == 0 && !c.earlier.empty() ? c.earlier : c.texts[i];
      rids.push_back(record(*db, testing::record_input(text, kDim, static_cast<int>(i) + 1)));
      whole += (i > 0 ? " | " : "") + c.texts[i];
    }
    if (!c.earlier.empty()) {
      Correction fix;
      fix.new_text = c.texts[0];
      fix.reason = "it was wrong";
      correct(*db, rids[0], fix);
    }
    const std::string s = consolidate(*db, rids, whole);
    Correction change;
    change.new_text = c.corrected;
    change.reason = "in my words";
    if (!c.correct_last) correct(*db, s, change);
    for (size_t i : c.forgotten) ASSERT_TRUE(forget(*db, rids[i]));
    if (c.correct_last) correct(*db, s, change);
    EXPECT_EQ(text_of(*db, s), c.corrected);
    // Its history shows the text it was written with, whatever it served
    // when the correction came.
    EXPECT_EQ(history(*db, s).at(0).prior_text, whole);
    EXPECT_EQ(status_of(*db, s), c.serves ? "active" : "tombstoned sources_forgotten");
    EXPECT_EQ(cached(*db, s), c.serves);
    EXPECT_EQ(found_first(*db, s, stored_vector(*db, s)), c.serves);
  }
}

// A damaged summary (a value that does not read) fails no forget of its
// sources, and is left as it is: its stored text is never replaced.
TEST(SummaryServingTest, ADamagedSummaryIsLeftAsItIs) {
  auto db = VexlorDB::open(":memory:", kDim);
  const std::string a = record(*db, testing::record_input("the sky is green", kDim, 1));
  const std::string b = record(*db, testing::record_input("the grass is green", kDim, 2));
  const std::string c = record(*db, testing::record_input("the sea is green", kDim, 3));
  const std::string s =
      consolidate(*db, {a, b, c}, "the sky is green | the grass is green | the sea is green");
  db->write([&](Connection& conn) {
    conn.execute("UPDATE memories SET namespace = X'00' WHERE rid = ?1", s);
  });
  EXPECT_TRUE(forget(*db, a));
  EXPECT_EQ(query_int(*db, str_cat("SELECT text = 'the sky is green | the grass is green | the sea "
                                   "is green' FROM memories WHERE rid = '",
                                   s, "'")),
            1);
}

// A database whose sources were forgotten before the rule settles its
// summaries at its first open under it, and only then.
TEST(SummaryServingTest, ADatabaseWrittenBeforeSettlesOnceAtItsFirstOpen) {
  testing::TempDir dir;
  const std::string path = dir.file("old.db");
  std::string a, b, s;
  // A source forgotten as an earlier build forgot it: the summary untouched,
  // and the database not marked.
  auto forget_as_before = [&](const std::string& rid, bool marked) {
    auto db = VexlorDB::open(path, kDim);
    db->write([&](Connection& c) {
      c.execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = ?1", rid);
      if (!marked) c.execute("DELETE FROM meta WHERE key = 'summaries_settled'");
    });
  };
  {
    auto db = VexlorDB::open(path, kDim);
    a = record(*db, testing::record_input("the sky is green", kDim, 1));
    b = record(*db, testing::record_input("the grass is green", kDim, 2));
    s = consolidate(*db, {a, b}, "the sky is green | the grass is green");
  }
  forget_as_before(a, /*marked=*/false);
  {
    auto db = VexlorDB::open(path, kDim);
    EXPECT_EQ(text_of(*db, s), "the grass is green");
    EXPECT_EQ(stored_vector(*db, s), stored_vector(*db, b));
    EXPECT_EQ(testing::meta(*db, "summaries_settled"), "3");
  }
  forget_as_before(b, /*marked=*/true);
  auto db = VexlorDB::open(path, kDim);
  EXPECT_EQ(status_of(*db, s), "active");
  EXPECT_EQ(text_of(*db, s), "the grass is green");
}

// Four sources, "the sky / grass / sea / sun is green", and two summaries
// made of them, on a database with an embedder (a correction of a text
// embeds it).
struct TwoSummaries {
  std::string a, b, c, d;
  std::string first;   // of a and b
  std::string second;  // of c and d
};

// Leaves the row of `rid` as an earlier build could: out of recall for its
// sources, or (`out` false) active.
void leave_as_before(Connection& conn, const std::string& rid, bool out) {
  conn.execute(
      "UPDATE memories SET consolidation_status = CASE WHEN ?2 THEN 'tombstoned' ELSE 'active' "
      "END, tombstone_reason = CASE WHEN ?2 THEN 'sources_forgotten' END WHERE rid = ?1",
      rid, out ? 1 : 0);
}

TwoSummaries two_summaries(VexlorDB& db) {
  db.set_embedder(std::make_shared<testing::FakeEmbedder>(kDim, "fp", "fake"));
  auto source = [&](const char* text, int seed) {
    return record(db, testing::record_input(text, kDim, seed));
  };
  TwoSummaries s;
  s.a = source("the sky is green", 1);
  s.b = source("the grass is green", 2);
  s.c = source("the sea is green", 3);
  s.d = source("the sun is green", 4);
  s.first = consolidate(db, {s.a, s.b}, "the sky is green | the grass is green");
  s.second = consolidate(db, {s.c, s.d}, "the sea is green | the sun is green");
  return s;
}

// A file written, left as an earlier build could leave it, and opened
// again under this build.
class EarlierBuildTest : public ::testing::Test {
 protected:
  // Opens the file and makes two_summaries in it.
  std::shared_ptr<VexlorDB> written() {
    auto db = VexlorDB::open(path_, kDim);
    s_ = two_summaries(*db);
    return db;
  }
  std::shared_ptr<VexlorDB> reopened() { return VexlorDB::open(path_, kDim); }

  testing::TempDir dir_;
  const std::string path_ = dir_.file("old.db");
  TwoSummaries s_;
};

// A database settled under the rule before, which took a corrected summary
// out of recall with its last source and kept one holding a forgotten
// source's words, settles its corrected summaries again at its first open
// under this one.
TEST_F(EarlierBuildTest, CorrectedSummariesSettledBeforeAreSettledAgain) {
  const std::string& mine = s_.first;
  const std::string& quoting = s_.second;
  {
    auto db = written();
    Correction change;
    change.reason = "in my words";
    change.new_text = "green things";
    correct(*db, mine, change);
    change.new_text = "the sea is green, I said";
    correct(*db, quoting, change);
    for (const std::string& rid : {s_.a, s_.b, s_.c}) ASSERT_TRUE(forget(*db, rid));
    // The rows as the build before left them.
    db->write([&](Connection& conn) {
      leave_as_before(conn, mine, /*out=*/true);
      leave_as_before(conn, quoting, /*out=*/false);
      VexlorDB::put_meta(conn, "summaries_settled", "1");
    });
  }
  auto db = reopened();
  EXPECT_EQ(status_of(*db, mine), "active");
  EXPECT_TRUE(cached(*db, mine));
  EXPECT_EQ(status_of(*db, quoting), "tombstoned sources_forgotten");
  EXPECT_EQ(text_of(*db, quoting), "the sea is green, I said");
  EXPECT_EQ(testing::meta(*db, "summaries_settled"), "3");
}

// A database settled under the rule before, whose replication left rows
// that depended on delivery order (a summary out of recall while its
// sources are back, revisions showing what a summary served when its
// correction arrived), settles them at its first open under this one:
// the summary serves again, and the revisions before the first correction
// that gave it a text show the text it was written with.
TEST_F(EarlierBuildTest, RowsLeftByDeliveryOrderAreSettledAtTheFirstOpen) {
  const std::string whole = "the sky is green | the grass is green";
  const std::string& corrected = s_.first;
  const std::string& out = s_.second;
  {
    auto db = written();
    Correction change;
    change.reason = "fix";
    change.new_importance = 0.9;
    correct(*db, corrected, change);
    change.new_importance.reset();
    change.new_text = "green things";
    correct(*db, corrected, change);
    change.new_text.reset();
    change.new_importance = 0.8;
    correct(*db, corrected, change);
    ASSERT_TRUE(forget(*db, s_.a));
    // The rows as the build before could leave them.
    db->write([&](Connection& conn) {
      conn.execute(
          "UPDATE record_revisions SET prior_text = 'the grass is green' WHERE rid = ?1 AND "
          "revision_num < 3",
          corrected);
      leave_as_before(conn, out, /*out=*/true);
      VexlorDB::put_meta(conn, "summaries_settled", "2");
    });
  }
  auto db = reopened();
  EXPECT_EQ(status_of(*db, out), "active");
  EXPECT_EQ(text_of(*db, out), "the sea is green | the sun is green");
  EXPECT_TRUE(cached(*db, out));
  std::vector<std::string> priors;
  for (const RecordRevision& r : history(*db, corrected)) priors.push_back(r.prior_text);
  EXPECT_EQ(priors, (std::vector<std::string>{whole, whole, "green things"}));
  EXPECT_EQ(status_of(*db, corrected), "active");
  EXPECT_EQ(testing::meta(*db, "summaries_settled"), "3");
}

}  // namespace
}  // namespace vexlordb::memories
