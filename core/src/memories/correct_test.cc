/*
 * These tests drive corrections of stored memories against a real engine, mostly in memory, and
 * read the outcome back through SQL, the history call, the vector index and the graph index. A
 * fixture supplies an engine of dimension 4 and a fake embedder whose vector for a text can be
 * computed again, so a test can tell by distance whether the index holds the vector of the old
 * text or of the new one. Failure tests take a snapshot first, provoke an error and compare, while
 * triggers on the revision table make a transaction fail midway or let a test look inside it. Many
 * tests end by checking that the publication sequence is even again. The last two tests stand
 * apart from the fixture: one needs an encrypted database on disk, the other writes revision rows
 * by hand.
 */
#include "memories/correct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "engine/oplog_payload.h"
#include "memories/history.h"
#include "memories/memory.h"
#include "memories/storage_tiers.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::error_text;
using testing::FakeEmbedder;
using testing::query_int;
using testing::store_memory;
using testing::StoredMemory;

// Returns the first column of the first row. No row and a NULL column both come back as "<null>",
// so a caller cannot tell them apart. The guard is a local variable, so the writer connection
// stays held until the text has been copied out.
std::string query_text(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(sql);
  if (!st.step() || st.is_null(0)) return "<null>";
  return st.column_text(0);
}

// The newest "correct" entry is the one with the highest rowid, and query_text reads just the
// first row. If there is no such entry, the "<null>" it returns is not JSON and the parse throws,
// which fails the test. Sealed members are not opened here.
nlohmann::json last_payload(VexlorDB& db) {
  return nlohmann::json::parse(
      query_text(db, "SELECT payload FROM oplog WHERE op_type = 'correct' ORDER BY rowid DESC"));
}

// The other changes stay empty, so the correction takes the path that needs no new vector. The
// default reason is there because a blank one is refused.
Correction importance_only(double v, std::string reason = "fix") {
  return Correction{.new_importance = v, .reason = std::move(reason)};
}

// Everything a failed correction must leave as it was.
struct Snapshot {
  // Text, metadata, importance and embedding joined into one string, or "<null>" when the rid has
  // no row.
  std::string row;
  // The three counts below cover the whole database, not one rid, so a stray write for another
  // memory shows up too.
  int64_t revisions = 0;
  int64_t ops = 0;
  size_t delta = 0;
  // Compares member by member, so a field added to the struct joins the comparison without further
  // work.
  bool operator==(const Snapshot&) const = default;
};

// In SQL, joining anything to NULL gives NULL. Without the coalesce, a row with no embedding would
// collapse to "<null>" and two different states would compare equal. The parts are read one after
// another, so nothing else may write meanwhile.
Snapshot snapshot(VexlorDB& db, const std::string& rid) {
  return {query_text(db, "SELECT text || '|' || metadata || '|' || importance || '|' || "
                         "coalesce(hex(embedding), '') FROM memories WHERE rid = '" +
                             rid + "'"),
          query_int(db, "SELECT COUNT(*) FROM record_revisions"),
          query_int(db, "SELECT COUNT(*) FROM oplog"), db.search_state()->delta->delta_len()};
}

class CorrectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 4);
    // The embedder's dimension has to match the 4 the database was opened with, or its vectors
    // would be refused. "fake-model" is the name that the text corrections below expect to find in
    // the row and in the payload.
    embedder_ = std::make_shared<FakeEmbedder>(4, "fp-1", "fake-model");
    db_->set_embedder(embedder_);
  }
  // A stored memory whose vector is the embedder's vector of its text.
  void store(const std::string& rid, const std::string& text,
             nlohmann::json metadata = {{"a", 1}, {"b", 2}}) {
    // No model name is given, so the first text correction of such a memory records an empty prior
    // model.
    store_memory(*db_, {.rid = rid, .text = text, .metadata = std::move(metadata),
                        .embedding = embedder_->embed(text)});
  }
  // Odd means a correction is inside its publication window. Tests call this after failures too,
  // because a window left open by an error would keep the number odd.
  bool seq_even() const { return db_->publication_seq().load() % 2 == 0; }

  std::shared_ptr<VexlorDB> db_;
  std::shared_ptr<FakeEmbedder> embedder_;
};

TEST_F(CorrectTest, InPlaceCorrectionWritesRevisionRowAndPayload) {
  store("m1", "the sky is green");
  // The white space around the reason is there on purpose: the revision and the payload must both
  // hold it trimmed, as "wrong weight".
  const CorrectionResult r = correct(*db_, "m1", importance_only(0.9, "  wrong weight \t"));
  EXPECT_EQ(r.original_rid, "m1");
  EXPECT_EQ(r.corrected_rid, "m1");
  EXPECT_FALSE(r.original_tombstoned);
  EXPECT_EQ(r.revision_num, 1);
  EXPECT_TRUE(seq_even());

  const Memory m = *get_untracked(*db_, "m1");
  EXPECT_EQ(m.importance, 0.9);
  EXPECT_EQ(m.text, "the sky is green");
  EXPECT_EQ(m.metadata, (nlohmann::json{{"a", 1}, {"b", 2}}));

  const std::vector<RecordRevision> h = history(*db_, "m1");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].reason, "wrong weight");
  EXPECT_EQ(h[0].prior_importance, 0.5);
  EXPECT_EQ(h[0].prior_text, "the sky is green");
  EXPECT_EQ(h[0].origin_actor, db_->actor_id());
  // The vector does not change here, so the revision names neither a prior model nor a prior hash.
  EXPECT_EQ(h[0].prior_embedding_model, std::nullopt);
  EXPECT_EQ(h[0].prior_embedding_hash, std::nullopt);
  EXPECT_EQ(query_int(*db_, "SELECT length(hlc) FROM record_revisions"), 16);

  const nlohmann::json p = last_payload(*db_);
  EXPECT_EQ(p["reason"], "wrong weight");
  EXPECT_EQ(p["new_importance"], 0.9);
  // Changes that were not asked for are still present in the payload, as null. The "reembedded"
  // member differs: it is left out entirely unless the text changed.
  EXPECT_TRUE(p["new_text"].is_null());
  EXPECT_TRUE(p["metadata_merge"].is_null());
  EXPECT_TRUE(p["new_valence"].is_null());
  EXPECT_EQ(p["revision_num"], 1);
  EXPECT_EQ(p["rid"], "m1");
  EXPECT_EQ(p["applied_at"].get<double>(), h[0].applied_at);
  EXPECT_FALSE(p.contains("reembedded"));
  // Compact, keys in ascending byte order.
  EXPECT_EQ(query_text(*db_, "SELECT payload FROM oplog WHERE op_type = 'correct'").rfind(
                "{\"applied_at\":", 0),
            0u);

  // Revisions number on without gaps and history lists them in order.
  EXPECT_EQ(correct(*db_, "m1", Correction{.new_valence = -0.5, .reason = "tone"}).revision_num, 2);
  EXPECT_EQ(correct(*db_, "m1", importance_only(0.1)).revision_num, 3);
  const std::vector<RecordRevision> all = history(*db_, "m1");
  ASSERT_EQ(all.size(), 3u);
  // A revision holds the state just before its own correction. Revision 2 changed the valence and
  // so saw the importance 0.9 left by revision 1, and revision 3 saw the valence -0.5 left by
  // revision 2.
  EXPECT_EQ(all[1].prior_importance, 0.9);
  EXPECT_EQ(all[2].prior_valence, -0.5);
  EXPECT_EQ(all[2].revision_num, 3);
}

TEST_F(CorrectTest, RefusalsWriteNothingAndKeepPublicationEven) {
  store("m1", "alpha");
  store_memory(*db_, {.rid = "gone", .text = "beta", .status = "tombstoned"});
  store_memory(*db_, {.rid = "merged", .text = "gamma", .status = "consolidated"});
  store_memory(*db_, {.rid = "folded", .text = "delta", .status = "consolidated"});
  db_->write([](Connection& c) {
    // "merged" gets a target and "folded" does not, which gives the two wordings of the same
    // refusal: "consolidated into summary" and plain "consolidated".
    c.execute("UPDATE memories SET consolidated_into = 'summary' WHERE rid = 'merged'");
  });
  // Taken after the setup writes, so that any later difference comes from a refused correction.
  const Snapshot before = snapshot(*db_, "m1");
  struct Case {
    std::string rid;
    Correction change;
    std::string error;
  };
  const double nan = std::nan("");
  // The first cases are valid apart from one fault, so the message shows which check fired: the
  // blank reason comes with a good new text, and the empty correction with a good reason. Inactive
  // rows are tried with and without a changed text, since these take different paths and must give
  // the same kind of error.
  const std::vector<Case> cases = {
      {"m1", {.new_text = "x", .reason = " \t\n"},
       "invalid input: correct: `reason` is required and must be non-empty; the audit trail is "
       "load-bearing"},
      {"m1", {.reason = "why"},
       "invalid input: correct: at least one of `new_text` / `metadata_merge` / `new_importance` "
       "/ `new_valence` must be supplied; a correction with no changes is a no-op"},
      {"m1", {.new_importance = nan, .reason = "r"},
       "invalid scalar at correct(): new_importance = NaN (must be finite)"},
      {"m1", {.new_valence = INFINITY, .reason = "r"},
       "invalid scalar at correct(): new_valence = inf (must be finite)"},
      {"nope", importance_only(0.2), "memory not found: memory: nope"},
      {"gone", importance_only(0.2),
       "memory not found: memory gone is no longer active (forgotten)"},
      {"gone", {.new_text = "changed", .reason = "r"},
       "memory not found: memory gone is no longer active (forgotten)"},
      // A memory that consolidation folded into a summary says so.
      {"merged", importance_only(0.2),
       "memory not found: memory merged is no longer active (consolidated into summary)"},
      {"folded", {.new_text = "changed", .reason = "r"},
       "memory not found: memory folded is no longer active (consolidated)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { correct(*db_, c.rid, c.change); }), c.error) << c.error;
    EXPECT_EQ(snapshot(*db_, "m1"), before) << c.error;
    EXPECT_TRUE(seq_even()) << c.error;
  }
}

TEST_F(CorrectTest, MetadataMergeTable) {
  struct Case {
    // Kept as raw text rather than parsed JSON, so that spacing and key order are compared as
    // well.
    std::string stored;  // raw metadata column
    std::optional<nlohmann::json> merge;
    std::string expected;  // raw metadata column afterwards
  };
  // The merge is shallow. With {"b":{"x":1}} stored and {"b":{"y":2}} merged, "b" becomes {"y":2}
  // and "x" is gone. A null is stored as a value and does not remove its key, so {"a":null} leaves
  // "a" in place. An array on either side rules out merging, and the new value replaces the old
  // one whole.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", nlohmann::json{{"a", nullptr}}, R"({"a":null,"b":2})"},
      {R"({"a":1,"b":{"x":1}})", nlohmann::json{{"b", {{"y", 2}}}, {"c", 3}},
       R"({"a":1,"b":{"y":2},"c":3})"},
      {R"({"a":1})", nlohmann::json::array({1, 2}), "[1,2]"},
      // No merge asked: the column is left exactly as stored.
      {R"({"z":1,  "a":2})", std::nullopt, R"({"z":1,  "a":2})"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string rid = str_cat("m", i++);
    store(rid, str_cat("text ", rid));
    // Written straight to the column, because going through a JSON value would lose the double
    // space that the last case depends on.
    db_->writer()->execute("UPDATE memories SET metadata = ?1 WHERE rid = ?2", c.stored, rid);
    // The importance is always given, so the case without a merge is still a correction with a
    // change and is not refused.
    correct(*db_, rid, Correction{.metadata_merge = c.merge, .new_importance = 0.7, .reason = "r"});
    EXPECT_EQ(query_text(*db_, str_cat("SELECT metadata FROM memories WHERE rid = '", rid, "'")),
              c.expected)
        << c.stored;
    // The revision keeps the raw column text from before the correction, not a reformatted copy.
    EXPECT_EQ(query_text(*db_, "SELECT prior_metadata FROM record_revisions WHERE rid = '" + rid +
                                   "'"),
              c.stored);
    if (c.merge) {
      EXPECT_EQ(last_payload(*db_)["metadata_merge"], *c.merge);
    }
  }
  // Metadata that is not JSON is damage: a correction that gives no
  // metadata names the memory and changes nothing; a merge replaces it, and
  // the revision keeps it as it was.
  store("bad", "text bad");
  db_->writer()->exec("UPDATE memories SET metadata = 'not json' WHERE rid = 'bad'");
  EXPECT_EQ(error_text([&] {
              correct(*db_, "bad", Correction{.new_importance = 0.7, .reason = "r"});
            }),
            "database error: record bad is damaged: its stored metadata is not JSON");
  EXPECT_EQ(query_text(*db_, "SELECT metadata FROM memories WHERE rid = 'bad'"), "not json");
  correct(*db_, "bad", Correction{.metadata_merge = nlohmann::json{{"k", "v"}}, .reason = "r"});
  EXPECT_EQ(query_text(*db_, "SELECT metadata FROM memories WHERE rid = 'bad'"), R"({"k":"v"})");
  EXPECT_EQ(query_text(*db_, "SELECT prior_metadata FROM record_revisions WHERE rid = 'bad'"),
            "not json");
}

TEST_F(CorrectTest, SameTextStaysInPlaceWithoutAnEmbedder) {
  auto db = VexlorDB::open(":memory:", 4);  // no embedder attached
  store_memory(*db, {.rid = "m1", .text = "same", .embedding = {1, 0, 0, 0}});
  EXPECT_EQ(error_text([&] {
              correct(*db, "m1", Correction{.new_text = "other", .reason = "r"});
            }),
            "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For "
            "the built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
            "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., "
            "embedding=...), recall(query_embedding=...)).");
  EXPECT_EQ(get_untracked(*db, "m1")->text, "same");
  // The text equals the stored one, so no vector is needed and the missing embedder does not
  // matter. The payload still records the text the caller gave, but carries no "reembedded"
  // member.
  EXPECT_EQ(correct(*db, "m1", Correction{.new_text = "same", .new_importance = 0.3, .reason = "r"})
                .revision_num,
            1);
  EXPECT_EQ(last_payload(*db)["new_text"], "same");
  EXPECT_FALSE(last_payload(*db).contains("reembedded"));
  // The stored vector must be untouched. As a little-endian 32-bit float, 1.0 is 00 00 80 3F, and
  // the three zeros add twelve zero bytes, which makes 16 bytes for four dimensions.
  EXPECT_EQ(query_text(*db, "SELECT hex(embedding) FROM memories"),
            query_text(*db, "SELECT hex(X'0000803F000000000000000000000000')"));
}

TEST_F(CorrectTest, TextCorrectionReembedsAndShadowsTheOldVector) {
  store("m1", "Alice met Bob in Paris");
  store("m2", "an unrelated note");
  const std::vector<float> old_vec = embedder_->embed("Alice met Bob in Paris");
  // The old vectors move into the cold index: the correction's delta entry
  // must shadow a vector there too.
  ASSERT_EQ(db_->search_state()->delta->compact(), 2u);
  // The links are put in by hand, in the table here and in the graph index below, because a
  // correction has to prune both and they are checked separately.
  db_->write([](Connection& c) {
    c.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'Alice'), "
           "('m1', 'Bob'), ('m1', 'Paris')");
  });
  db_->with_graph_write([](GraphIndex& g) {
    for (const char* e : {"Alice", "Bob", "Paris"}) g.link_memory("m1", e);
  });

  const CorrectionResult r = correct(
      *db_, "m1",
      Correction{.new_text = "Alice met Carol in Paris", .metadata_merge = nlohmann::json{{"c", 3}},
                 .reason = "wrong person"});
  EXPECT_EQ(r.revision_num, 1);
  EXPECT_TRUE(seq_even());
  const std::vector<float> new_vec = embedder_->embed("Alice met Carol in Paris");

  // A search finds the new vector for m1, and the old one no longer.
  const std::vector<VectorHit> by_new = db_->search_state()->delta->search(new_vec, 1);
  ASSERT_EQ(by_new.size(), 1u);
  EXPECT_EQ(by_new[0].rid, "m1");
  EXPECT_NEAR(by_new[0].distance, 0.0, 1e-6);
  // m1 may still turn up near its old vector, since five hits are asked for and there are two
  // memories. It must not be at distance zero, because that would mean the compacted old entry
  // still answers.
  for (const VectorHit& hit : db_->search_state()->delta->search(old_vec, 5)) {
    if (hit.rid == "m1") {
      EXPECT_GT(hit.distance, 1e-6);
    }
  }

  const Memory m = *get_untracked(*db_, "m1");
  EXPECT_EQ(m.text, "Alice met Carol in Paris");
  EXPECT_EQ(m.metadata, (nlohmann::json{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(query_text(*db_, "SELECT embedding_model FROM memories WHERE rid = 'm1'"),
            "fake-model");
  // This database is not encrypted, so the column holds the plain float bytes and can be compared
  // directly.
  EXPECT_EQ(query_text(*db_, "SELECT lower(hex(embedding)) FROM memories WHERE rid = 'm1'"),
            hex_lower(serialize_f32(new_vec)));

  // The hash comes back as raw bytes, while the revision and the payload store it as lower-case
  // hex, hence the conversion.
  const auto old_hash = VexlorDB::embedding_hash(old_vec);
  const std::string old_hex = hex_lower(Blob(old_hash.begin(), old_hash.end()));
  const RecordRevision rev = history(*db_, "m1").at(0);
  EXPECT_EQ(rev.prior_text, "Alice met Bob in Paris");
  EXPECT_EQ(rev.prior_embedding_hash, old_hex);
  EXPECT_EQ(rev.prior_embedding_model, std::nullopt);  // the fixture stores no model

  const nlohmann::json p = last_payload(*db_);
  EXPECT_EQ(p["reembedded"], true);
  EXPECT_EQ(p["embedding_model"], "fake-model");
  EXPECT_EQ(p["prior_embedding_hash"], old_hex);
  EXPECT_TRUE(p["prior_embedding_model"].is_null());
  EXPECT_EQ(p["new_text"], "Alice met Carol in Paris");
  const auto new_hash = VexlorDB::embedding_hash(new_vec);
  EXPECT_EQ(
      query_text(*db_, "SELECT lower(hex(embedding_hash)) FROM oplog WHERE op_type = 'correct'"),
      hex_lower(Blob(new_hash.begin(), new_hash.end())));

  // Entity links the new text no longer supports are gone, in the table
  // and in the graph index.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"), 2);
  // Of the three links, Alice and Paris survive because the new text still names them. Carol gets
  // no link: the count stays at two, so a correction drops links here but adds none.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'Bob'"), 0);
  const std::vector<std::string> linked = db_->with_graph_read([](const GraphIndex& g) {
    std::vector<std::string> out;
    // The names are copied into strings inside the callback, because views into the graph index
    // should not be used after the read has ended.
    for (std::string_view e : g.entities_for_memory("m1")) out.emplace_back(e);
    return out;
  });
  EXPECT_EQ(linked, (std::vector<std::string>{"Alice", "Paris"}));

  // A second text correction records the first correction's vector as prior.
  correct(*db_, "m1", Correction{.new_text = "Alice met Dan", .reason = "again"});
  const auto mid_hash = VexlorDB::embedding_hash(new_vec);
  EXPECT_EQ(history(*db_, "m1").at(1).prior_embedding_hash,
            hex_lower(Blob(mid_hash.begin(), mid_hash.end())));
  EXPECT_EQ(history(*db_, "m1").at(1).prior_embedding_model, "fake-model");
}

// A cold record stays cold: its new vector is stored in the cold encoding
// and nothing of it reaches the vector index, before or after a hydrate.
TEST_F(CorrectTest, TextCorrectionOfAColdRecordKeepsItOutOfTheIndex) {
  store("m1", "a cold memory");
  ASSERT_TRUE(archive(*db_, "m1"));
  // Measured after archiving, so the length already excludes m1 and any growth would come from the
  // correction.
  const size_t before = db_->search_state()->delta->len();
  correct(*db_, "m1", Correction{.new_text = "a corrected cold memory", .reason = "typo"});
  EXPECT_TRUE(seq_even());
  EXPECT_EQ(query_text(*db_, "SELECT storage_tier FROM memories WHERE rid = 'm1'"), "cold");
  const std::vector<float> new_vec = embedder_->embed("a corrected cold memory");
  // Finding nothing by distance would not be enough, as other entries could crowd the result. The
  // rid itself must be absent, and the length check after the loop covers entries that a search
  // might miss.
  for (const VectorHit& hit : db_->search_state()->delta->search(new_vec, 5)) {
    EXPECT_NE(hit.rid, "m1") << "a cold record became searchable";
  }
  EXPECT_EQ(db_->search_state()->delta->len(), before);
  // The cold encoding holds the new vector: hydrate brings it back.
  ASSERT_TRUE(hydrate(*db_, "m1"));
  const std::vector<VectorHit> hits = db_->search_state()->delta->search(new_vec, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, "m1");
  EXPECT_NEAR(hits[0].distance, 0.0, 1e-6);
}

TEST_F(CorrectTest, TextCorrectionFailuresLeaveNoTrace) {
  store("m1", "original text");
  const Snapshot before = snapshot(*db_, "m1");
  const uint64_t gen = db_->search_state()->generation;
  // Four elements, so the dimension check passes and the element at index 2 is what gets reported.
  std::vector<float> nan_vec = {1, 2, std::nanf(""), 4};
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string error_prefix;
  };
  const Correction change{.new_text = "new text", .reason = "r"};
  const std::vector<Case> cases = {
      {"short vector", [&] { correct_with_embedding(*db_, "m1", change, {1, 2, 3}, gen); },
       "invalid embedding at correct(): dimension mismatch: expected 4, got 3"},
      {"nan", [&] { correct_with_embedding(*db_, "m1", change, nan_vec, gen); },
       "invalid embedding at correct(): non-finite element NaN at index 2"},
      {"stale generation",
       [&] { correct_with_embedding(*db_, "m1", change, {1, 2, 3, 4}, gen + 7); },
       "correct(new_text=...) on m1 deferred"},
      {"embedder fails",
       [&] {
         // The failure stays switched on after this case, which is why it is reset after the loop.
         // The cases before it bring their own vectors and do not ask the embedder for one.
         embedder_->fail_with = "model exploded";
         correct(*db_, "m1", change);
       },
       "inference error: model exploded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.call).rfind(c.error_prefix, 0), 0u) << c.name << ": "
                                                               << error_text(c.call);
    EXPECT_EQ(snapshot(*db_, "m1"), before) << c.name;
    EXPECT_TRUE(seq_even()) << c.name;
  }
  // Without this the next correction would stop at the embedder and never reach the trigger that
  // refuses the revision.
  embedder_->fail_with.reset();

  // A failure inside the transaction withdraws the staged vector.
  db_->writer()->exec(
      "CREATE TRIGGER refuse_revision BEFORE INSERT ON record_revisions BEGIN SELECT "
      "RAISE(ABORT, 'revision refused'); END");
  EXPECT_EQ(error_text([&] { correct(*db_, "m1", change); }),
            "database error: revision refused");
  // The vector was staged in the delta index before the insert failed, so the equal delta length
  // shows that it was taken out again along with the rollback.
  EXPECT_EQ(snapshot(*db_, "m1"), before);
  EXPECT_TRUE(seq_even());
  const std::vector<VectorHit> hits =
      db_->search_state()->delta->search(embedder_->embed("new text"), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_GT(hits[0].distance, 1e-6);  // only the old vector is there
}

TEST_F(CorrectTest, CutoverDefersTextCorrectionsOnly) {
  store("m1", "before the cutover");
  // Closing the router puts the engine in the state it has during a cutover, without running a
  // real re-embedding. It must be reopened before text can be corrected again.
  db_->write_router().close_and_drain();
  EXPECT_EQ(error_text([&] {
              correct(*db_, "m1", Correction{.new_text = "during", .reason = "r"});
            }).rfind("correct(new_text=...) on m1 deferred: a db.reembed() cutover", 0),
            0u);
  // A metadata change needs no vector, so it goes through while the router is closed.
  EXPECT_EQ(correct(*db_, "m1",
                    Correction{.metadata_merge = nlohmann::json{{"correction_pending", true}},
                               .reason = "r"})
                .revision_num,
            1);
  db_->write_router().reopen();
  // Revision 2 follows directly on the metadata correction, so the deferred attempt used up no
  // number.
  EXPECT_EQ(correct(*db_, "m1", Correction{.new_text = "after", .reason = "r"}).revision_num, 2);
  EXPECT_TRUE(seq_even());
}

// publication_seq is odd while the correction writes: a SQL function
// called by a trigger inside the transaction reads it.
TEST_F(CorrectTest, PublicationSequenceIsOddInsideTheWrite) {
  store("m1", "watch me");
  // SQLite takes a plain function pointer, and a lambda converts to one only if it captures
  // nothing. The probe therefore reaches its data through statics, which are set again on each run
  // because they outlive the test.
  static std::atomic<uint64_t>* seq = nullptr;
  static std::vector<uint64_t> seen;
  seq = &db_->publication_seq();
  seen.clear();
  {
    // The inner block releases the writer before the corrections below need it.
    ConnectionGuard c = db_->writer();
    ASSERT_EQ(sqlite3_create_function(
                  c->handle(), "probe_pub_seq", 0, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                    seen.push_back(seq->load());
                    sqlite3_result_null(ctx);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    // A temporary trigger belongs to the connection that made it, as does the SQL function it
    // calls. Both therefore have to be set up on the writer, the connection that inserts
    // revisions.
    c->exec("CREATE TEMP TRIGGER probe AFTER INSERT ON main.record_revisions BEGIN SELECT "
            "probe_pub_seq(); END");
  }
  correct(*db_, "m1", importance_only(0.3));
  correct(*db_, "m1", Correction{.new_text = "watch me change", .reason = "r"});
  // One reading per correction: the first changes the row in place and the second replaces the
  // vector, so both paths are seen with the window open.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0] % 2, 1u);
  EXPECT_EQ(seen[1] % 2, 1u);
  EXPECT_TRUE(seq_even());
}

TEST_F(CorrectTest, ConcurrentCorrectionsNumberWithoutGaps) {
  store("m1", "contended");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. An error thrown
    // in a thread would end the whole process, so every correction here has to succeed even when
    // another thread changes the text between embedding and writing.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (i % 2 == 0) {
          correct(*db_, "m1", importance_only(0.1 * t + 0.01 * i));
        } else {
          correct(*db_, "m1",
                  Correction{.new_text = str_cat("text ", t, "/", i),
                             .reason = "r"});
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<RecordRevision> h = history(*db_, "m1");
  ASSERT_EQ(h.size(), 20u);
  // Four threads with five corrections each give 20 revisions, 12 of importance and 8 of text. Two
  // writers that read the same last number would leave a duplicate or a gap.
  for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].revision_num, static_cast<int64_t>(i + 1));
  EXPECT_TRUE(seq_even());
  // The vector index holds the current text's vector for m1.
  const std::vector<VectorHit> hits =
      db_->search_state()->delta->search(embedder_->embed(get_untracked(*db_, "m1")->text), 1);
  // Which text wins depends on timing, so the test does not name it. It asks that the row and the
  // index agree: the vector of whatever text is stored must be the one found for m1.
  EXPECT_EQ(hits.at(0).rid, "m1");
  EXPECT_NEAR(hits.at(0).distance, 0.0, 1e-6);
}

TEST_F(CorrectTest, ProvenanceFlagCountsOnlyCommittedCorrections) {
  store("m1", "flag me");
  // There is no WHERE clause, but m1 is the only row in this test.
  db_->writer()->exec("UPDATE memories SET source = 'inference'");
  db_->set_provenance_gate_mode(GateMode::Warn);
  const uint64_t before = db_->provenance_flagged_counter().load();
  const nlohmann::json bad = {{"confidence_basis", "not-a-basis"}};
  // In warn mode the bad basis is let through and counted once.
  correct(*db_, "m1", Correction{.metadata_merge = bad, .reason = "r"});
  EXPECT_EQ(db_->provenance_flagged_counter().load(), before + 1);
  db_->writer()->exec(
      "CREATE TRIGGER refuse_revision BEFORE INSERT ON record_revisions BEGIN SELECT "
      "RAISE(ABORT, 'no'); END");
  EXPECT_NE(error_text([&] { correct(*db_, "m1", Correction{.metadata_merge = bad, .reason = "r"}); }),
            "<no error>");
  // The gate saw the same bad metadata again, but the transaction failed at the revision. The
  // count stays put, so it must be raised after the commit and not when the flag is found.
  EXPECT_EQ(db_->provenance_flagged_counter().load(), before + 1);
  // Dropped so that the next error can come from the gate and not from the trigger.
  db_->writer()->exec("DROP TRIGGER refuse_revision");
  db_->set_provenance_gate_mode(GateMode::Enforce);
  EXPECT_EQ(error_text([&] { correct(*db_, "m1", Correction{.metadata_merge = bad, .reason = "r"}); })
                .rfind("provenance rejected at", 0),
            0u);
  // Three corrections were tried and just the first was kept. The trigger stopped the second and
  // enforce mode refused the third.
  EXPECT_EQ(history(*db_, "m1").size(), 1u);
}

// Log events carry lengths and digests of texts and metadata, never the
// values themselves.
TEST_F(CorrectTest, LogEventsDoNotCarryContent) {
  store("m1", "confidential original");
  // Started after the fixture's store, so the events examined are those of the correction.
  ScopedLogCapture capture;
  correct(*db_, "m1",
          Correction{.new_text = "confidential replacement",
                     .metadata_merge = nlohmann::json{{"secret_key", "secret_value"}},
                     .reason = "private reason"});
  const std::vector<LogEvent> events = capture.with_message("correct");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("rid"), "m1");
  // "confidential replacement" is 12 + 1 + 11 = 24 characters long, and a digest follows the
  // length.
  EXPECT_EQ(events[0].field("new_text")->rfind("len=24 b3=", 0), 0u);
  // Goes through every captured event, not just the "correct" one, because lower layers that the
  // correction calls may log too. "secret_" matches both the metadata key and its value.
  for (const LogEvent& e : capture.events()) {
    for (const LogField& f : e.fields) {
      for (const char* secret : {"confidential", "secret_", "private"}) {
        EXPECT_EQ(f.value.find(secret), std::string::npos) << e.message << " " << f.name;
      }
    }
  }
}

TEST(CorrectEncryptedTest, NoClearTextAtRestAndHistoryOpens) {
  testing::TempDir dir;
  // A real file is needed because the end of the test reads the raw bytes from disk.
  const std::string path = dir.file("enc.db");
  auto db = VexlorDB::open_encrypted(path, 4, std::vector<uint8_t>(32, 7));
  auto embedder = std::make_shared<FakeEmbedder>(4);
  db->set_embedder(embedder);
  store_memory(*db, {.rid = "m1", .text = "zebrafishoriginal", .metadata = {{"k", "oldmetaval"}},
                     .embedding = embedder->embed("zebrafishoriginal")});
  correct(*db, "m1",
          Correction{.new_text = "zebrafishcorrected",
                     .metadata_merge = nlohmann::json{{"k", "newmetaval"}},
                     .reason = "r"});
  // No new text this time, so the second revision's prior text is the one the first correction
  // wrote, and its prior metadata is the result of the first merge.
  correct(*db, "m1", Correction{.metadata_merge = nlohmann::json{{"q", "thirdmetaval"}},
                                .new_importance = 0.2, .reason = "r2"});

  const std::vector<RecordRevision> h = history(*db, "m1");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].prior_text, "zebrafishoriginal");
  EXPECT_EQ(h[0].prior_metadata, (nlohmann::json{{"k", "oldmetaval"}}));
  EXPECT_EQ(h[1].prior_text, "zebrafishcorrected");
  EXPECT_EQ(h[1].prior_metadata, (nlohmann::json{{"k", "newmetaval"}}));
  // 64 hex digits stand for a 32-byte hash.
  EXPECT_EQ(h[0].prior_embedding_hash->size(), 64u);
  EXPECT_EQ(get_untracked(*db, "m1")->metadata,
            (nlohmann::json{{"k", "newmetaval"}, {"q", "thirdmetaval"}}));

  // The payloads hold sealed members, which open to what the caller gave.
  const nlohmann::json sealed = nlohmann::json::parse(query_text(
      *db, "SELECT payload FROM oplog WHERE op_type = 'correct' ORDER BY rowid LIMIT 1"));
  // The clear members are removed from the payload, not blanked, and a single "sealed" string
  // takes their place.
  EXPECT_FALSE(sealed.contains("new_text"));
  EXPECT_FALSE(sealed.contains("metadata_merge"));
  EXPECT_TRUE(sealed["sealed"].is_string());
  // Opening changes the JSON in place, so a copy is opened and the sealed form is kept for the
  // check without a key.
  nlohmann::json opened = sealed;
  open_sealed_payload(db->encryption(), opened);
  EXPECT_EQ(opened["new_text"], "zebrafishcorrected");
  EXPECT_EQ(opened["metadata_merge"], (nlohmann::json{{"k", "newmetaval"}}));
  EXPECT_EQ(opened["reason"], "r");
  // The assignment in the argument puts the sealed form back first. An already opened payload
  // would leave nothing to decrypt and so would not test the missing key.
  EXPECT_THROW(open_sealed_payload(nullptr, opened = sealed), VexlorDbError);

  // No byte of the file or its WAL holds a text or a metadata value.
  size_t bytes_scanned = 0;
  // The WAL is read as well, because recent commits can sit there until a checkpoint moves them
  // into the main file. The database is still open at this point.
  for (const std::string& file : {path, path + "-wal"}) {
    const std::string bytes = testing::read_file(file);
    bytes_scanned += bytes.size();
    for (const char* secret : {"zebrafish", "oldmetaval", "newmetaval", "thirdmetaval"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << file << " holds " << secret;
    }
  }
  // If both files read as empty, the search above would pass without having looked at anything.
  EXPECT_GT(bytes_scanned, 0u);
}

TEST(HistoryTest, OrderDecodingAndFailures) {
  auto db = VexlorDB::open(":memory:", 4);
  // An unknown rid gives an empty history, not an error.
  EXPECT_TRUE(history(*db, "never").empty());
  // Writes revision rows directly, so that the test can store metadata and hashes that a
  // correction would not produce. Revision 2 alone gets an embedding hash.
  auto insert = [&](int num, const std::string& metadata) {
    db->writer()->execute(
        "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, "
        "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, origin_actor, "
        "prior_embedding_hash) VALUES (?1, 'r', ?2, 't', ?3, 0.5, 0, 'why', 1.5, x'00', 'actor', "
        "?4)",
        str_cat("rev", num), num, metadata,
        num == 2 ? std::optional<Blob>(Blob{0xab, 0x01}) : std::nullopt);
  };
  // Inserted as 3, 1, 2, so the ascending result must come from sorting by revision number and not
  // from insertion order.
  insert(3, "{\"x\":3}");
  insert(1, "not json");
  insert(2, "[1]");
  const std::vector<RecordRevision> h = history(*db, "r");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].revision_id, "rev1");
  // Prior metadata that does not parse reads back as an empty object, so one damaged revision does
  // not hide the rest of the history.
  EXPECT_EQ(h[0].prior_metadata, nlohmann::json::object());
  EXPECT_EQ(h[1].prior_metadata, nlohmann::json::array({1}));
  EXPECT_EQ(h[1].prior_embedding_hash, "ab01");
  EXPECT_EQ(h[2].prior_metadata, (nlohmann::json{{"x", 3}}));
  EXPECT_EQ(h[2].prior_embedding_hash, std::nullopt);
  // SQLite keeps 'x' as text because it cannot be read as a number. Unlike damaged metadata, a
  // wrong column type makes the whole call fail instead of turning into a default value.
  db->writer()->exec("UPDATE record_revisions SET prior_importance = 'x' WHERE revision_num = 3");
  EXPECT_EQ(error_text([&] { history(*db, "r"); }).rfind("database error", 0), 0u);
}

}  // namespace
}  // namespace vexlordb::memories
