#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/compression.h"
#include "base/hlc.h"
#include "claims/relate.h"
#include "conflicts/conflict_store.h"
#include "conflicts/resolution.h"
#include "engine/engine_test_support.h"
#include "memories/correct.h"
#include "memories/forget.h"
#include "memories/history.h"
#include "memories/links.h"
#include "memories/memory.h"
#include "memories/record.h"
#include "memories/write_test_support.h"
#include "replication/apply.h"
#include "replication/export.h"

namespace vexlordb::replication {
namespace {

using testing::FakeEmbedder;
using testing::query_int;

constexpr size_t kDim = 8;

// An in-memory peer with a fingerprinted embedder, so peers with the same
// fingerprint share one vector space.
std::shared_ptr<VexlorDB> peer(std::optional<std::string> fingerprint = "space-a") {
  auto db = VexlorDB::open(":memory:", kDim);
  if (fingerprint) db->set_embedder(std::make_shared<FakeEmbedder>(kDim, fingerprint, "fake"));
  return db;
}

std::vector<OplogEntry> exported(VexlorDB& db, std::optional<std::vector<uint8_t>> hlc = {},
                                 std::optional<std::string> op_id = {},
                                 std::optional<std::string> exclude = {}, uint64_t limit = 100000) {
  ConnectionGuard c = db.writer();
  return extract_ops_since(db, *c, hlc, op_id, exclude, limit);
}

// Everything `from` holds that `to` may lack.
ApplyResult sync(VexlorDB& from, VexlorDB& to) {
  const std::vector<OplogEntry> entries = exported(from);
  return apply_ops(to, entries);
}

std::string record(VexlorDB& db, const std::string& text, int seed = 0) {
  return memories::record(db, testing::record_input(text, kDim, seed));
}

std::string text_of(VexlorDB& db, const std::string& rid) {
  std::optional<memories::Memory> m = memories::get_untracked(db, rid);
  return m ? m->text : "<none>";
}

std::string status_of(VexlorDB& db, const std::string& rid) {
  std::optional<memories::Memory> m = memories::get_untracked(db, rid);
  return m ? m->consolidation_status : "<none>";
}

std::vector<float> stored_vector(VexlorDB& db, const std::string& rid) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT embedding FROM memories WHERE rid = ?1");
  st.bind(1, rid);
  if (!st.step() || st.is_null(0)) return {};
  return deserialize_f32(decrypt_embedding(db.encryption(), st.column_blob(0)));
}

bool found_by_vector(VexlorDB& db, const std::string& rid, const std::vector<float>& query) {
  for (const VectorHit& hit : db.search_state()->delta->search(query, 5)) {
    if (hit.rid == rid) return true;
  }
  return false;
}

OplogEntry entry(const std::string& op_id, const std::string& type, nlohmann::json payload,
                 uint64_t wall_ms = 1000, const std::string& origin = "peer-x") {
  OplogEntry e;
  e.op_id = op_id;
  e.op_type = type;
  e.timestamp = static_cast<double>(wall_ms) / 1000.0;
  e.payload = std::move(payload);
  e.actor_id = origin;
  e.origin_actor = origin;
  const auto bytes = Hlc{wall_ms, 0, 7}.to_bytes();
  e.hlc.assign(bytes.begin(), bytes.end());
  return e;
}

std::vector<std::string> op_ids(const std::vector<OplogEntry>& entries) {
  std::vector<std::string> out;
  for (const OplogEntry& e : entries) out.push_back(e.op_id);
  return out;
}

// ---- Export and watermarks ------------------------------------------------------

TEST(ExportTest, CursorsExclusionLimitAndEntriesNeverExported) {
  auto db = peer();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(db->log_op("note", std::nullopt, {{"i", i}}));
  // Never exported: pending work entries and entries without a clock.
  db->write([&](Connection& c) {
    db->log_op_pending_in_tx(c, "materialize_record_post", std::nullopt, {{"x", 1}});
    c.execute(
        "INSERT INTO oplog (op_id, op_type, timestamp, payload) VALUES ('no-clock', 'note', "
        "0, '{}')");
  });
  const std::string foreign = db->write([&](Connection& c) {
    c.execute(
        "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor) "
        "VALUES ('zz-foreign', 'note', 0, 'not json', 'x', ?1, 'other-actor')",
        std::span<const uint8_t>(db->tick_hlc().to_bytes()));
    return std::string("zz-foreign");
  });
  ids.push_back(foreign);

  const std::vector<OplogEntry> all = exported(*db);
  EXPECT_EQ(op_ids(all), ids);
  EXPECT_EQ(all.back().payload, nlohmann::json::object());  // text that is not JSON
  EXPECT_EQ(op_ids(exported(*db, {}, {}, {}, 2)), std::vector(ids.begin(), ids.begin() + 2));
  EXPECT_TRUE(exported(*db, {}, {}, {}, 0).empty());

  const OplogEntry& second = all[1];
  const std::vector<std::string> rest(ids.begin() + 2, ids.end());
  EXPECT_EQ(op_ids(exported(*db, second.hlc, second.op_id)), rest);
  EXPECT_EQ(op_ids(exported(*db, std::nullopt, second.op_id)), rest);
  EXPECT_EQ(op_ids(exported(*db, second.hlc)), rest);
  EXPECT_TRUE(exported(*db, std::nullopt, std::string("unknown")).empty());
  // A cursor whose op id this log lacks falls back to clock order.
  EXPECT_EQ(op_ids(exported(*db, second.hlc, std::string("unknown"))), rest);
  EXPECT_EQ(op_ids(exported(*db, {}, {}, std::string("other-actor"))),
            std::vector(ids.begin(), ids.end() - 1));

  ConnectionGuard c = db->writer();
  EXPECT_FALSE(get_peer_watermark(*c, "p"));
  set_peer_watermark(*c, "p", all[3].hlc, all[3].op_id);
  set_peer_watermark(*c, "p", all[0].hlc, all[0].op_id);  // moved back: replaced
  EXPECT_EQ(get_peer_watermark(*c, "p"), std::make_pair(all[0].hlc, all[0].op_id));
}

TEST(ExportTest, SealedContentOpensAndWhatDoesNotOpenIsLeftOut) {
  std::array<uint8_t, 32> key{};
  key.fill(3);
  auto db = VexlorDB::open_encrypted(":memory:", kDim, key);
  const std::string rid = record(*db, "a secret about paris");
  db->write([&](Connection& c) {
    c.execute(
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
        "origin_actor) VALUES ('zz-bad', 'record', 0, 'r-bad', '{\"sealed\":\"AAAA\"}', 'x', ?1, "
        "'x')",
        std::span<const uint8_t>(db->tick_hlc().to_bytes()));
  });
  const std::vector<OplogEntry> all = exported(*db);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload["text"], "a secret about paris");
  EXPECT_FALSE(all[0].payload.contains("sealed"));
  // The record entry carries the vector the memory was recorded with.
  ASSERT_TRUE(all[0].embedding);
  EXPECT_EQ(deserialize_f32(*all[0].embedding), testing::seeded_vector(kDim, 0));
}

// ---- Apply ------------------------------------------------------------------------

TEST(ApplyTest, SecondApplySkipsAndInMemoryStepsRunOnce) {
  auto a = peer();
  auto b = peer();
  const std::string r1 = record(*a, "alice met bob", 1);
  const std::string r2 = record(*a, "bob likes tea", 2);
  record(*a, "bob and carol", 3);
  claims::relate(*a, "alice", "bob", "knows", 0.5);
  a->write([&](Connection& c) {
    a->log_op_in_tx(c, "consolidate", std::string("sum"),
                    {{"consolidated_rid", "sum"}, {"source_rids", {r1, r2}}, {"text", "summary"}},
                    std::nullopt, std::nullopt, 0);
  });
  const std::vector<OplogEntry> batch = exported(*a);
  const ApplyResult first = apply_ops(*b, batch);
  EXPECT_EQ(first.applied, batch.size());
  auto mentions = [&] {
    return b->with_graph_read([](const GraphIndex& g) { return g.node_count(); });
  };
  const size_t nodes = mentions();
  const double importance =
      b->scoring_cache().with_read([&](const ScoringMap& rows) { return rows.at(r1).importance; });
  const ApplyResult second = apply_ops(*b, batch);
  EXPECT_EQ(second.applied, 0u);
  EXPECT_EQ(second.skipped, batch.size());
  EXPECT_EQ(mentions(), nodes);
  EXPECT_DOUBLE_EQ(
      b->scoring_cache().with_read([&](const ScoringMap& rows) { return rows.at(r1).importance; }),
      importance);
  EXPECT_EQ(query_int(*b, "SELECT mention_count FROM entities WHERE name = 'alice'"), 1);
  EXPECT_EQ(status_of(*b, r1), "consolidated");
  // Entries come back out with their own ids, clocks and origins.
  const std::vector<OplogEntry> again = exported(*b);
  ASSERT_EQ(again.size(), batch.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].op_id, batch[i].op_id);
    EXPECT_EQ(again[i].hlc, batch[i].hlc);
    EXPECT_EQ(again[i].origin_actor, a->actor_id());
  }
  // The active memories were linked to the related entities after the batch.
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'bob'"), 1);
}

TEST(ApplyTest, FailingEntryEndsTheBatchAfterTheEntriesBeforeIt) {
  auto b = peer();
  OplogEntry good = entry("op-1", "record", {{"rid", "r1"}, {"text", "one"}}, 1000);
  OplogEntry bad =
      entry("op-2", "record", {{"rid", "r2"}, {"text", "two"}, {"embedder_fingerprint", "space-a"}},
            1001);
  std::vector<float> v(kDim, 1.0f);
  v[3] = std::numeric_limits<float>::quiet_NaN();
  bad.embedding = serialize_f32(v);
  OplogEntry after = entry("op-3", "record", {{"rid", "r3"}, {"text", "three"}}, 1002);
  const std::vector<OplogEntry> batch = {good, bad, after};
  try {
    apply_ops(*b, batch);
    FAIL() << "a non-finite vector was accepted";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidEmbedding);
    EXPECT_NE(std::string(e.what()).find("non-finite element NaN at index 3"), std::string::npos);
  }
  EXPECT_EQ(status_of(*b, "r1"), "active");
  EXPECT_EQ(status_of(*b, "r2"), "<none>");
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM oplog WHERE op_id IN ('op-2', 'op-3')"), 0);
}

TEST(ApplyTest, AuthoritativeOriginGatesEveryChangingType) {
  auto b = peer();
  b->write([](Connection& c) { VexlorDB::put_meta(c, "authoritative_origin_actor", "boss"); });
  for (const char* type : {"record", "relate", "forget", "link", "conflict_resolve"}) {
    const std::vector<OplogEntry> batch = {entry("ok", "note", {}, 1000, "boss"),
                                           entry("x", type, {{"rid", "r"}}, 1001, "intruder")};
    EXPECT_THROW(apply_ops(*b, batch), VexlorDbError) << type;
  }
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM oplog WHERE op_id = 'ok'"), 0);
  // Types without an effect are stored from anyone; "record_post" is no "record".
  const std::vector<OplogEntry> harmless = {entry("n1", "note", {}, 1000, "intruder"),
                                            entry("n2", "record_post", {}, 1001, "intruder")};
  EXPECT_EQ(apply_ops(*b, harmless).applied, 2u);
}

// ---- Vectors ----------------------------------------------------------------------

TEST(VectorTest, SameSpaceUsesTheSentVectorOtherSpacesEmbedOrWait) {
  auto a = peer("space-a");
  const std::string rid = record(*a, "the quick brown fox", 4);
  const std::vector<float> sent = testing::seeded_vector(kDim, 4);

  auto same = peer("space-a");
  sync(*a, *same);
  EXPECT_EQ(stored_vector(*same, rid), sent);
  EXPECT_TRUE(found_by_vector(*same, rid, sent));

  auto other = VexlorDB::open(":memory:", kDim);
  auto embedder = std::make_shared<FakeEmbedder>(kDim, "space-b", "fake");
  other->set_embedder(embedder);
  sync(*a, *other);
  const std::vector<float> local = embedder->embed("the quick brown fox");
  EXPECT_EQ(stored_vector(*other, rid), local);
  EXPECT_TRUE(found_by_vector(*other, rid, local));

  // No usable vector and no embedder: the memory waits, and says so.
  auto bare = peer(std::nullopt);
  sync(*a, *bare);
  EXPECT_TRUE(stored_vector(*bare, rid).empty());
  EXPECT_EQ(bare->stats(std::nullopt).awaiting_embedding, 1);
  bare->set_embedder(std::make_shared<FakeEmbedder>(kDim, "space-c", "fake"));
  bare->apply_pending_ops_once(100);
  EXPECT_EQ(bare->stats(std::nullopt).awaiting_embedding, 0);
  EXPECT_FALSE(stored_vector(*bare, rid).empty());
  EXPECT_TRUE(found_by_vector(*bare, rid, stored_vector(*bare, rid)));

  // A relay passes on the vector it took unchanged, not one it made itself.
  auto relayed = peer("space-a");
  sync(*same, *relayed);
  EXPECT_EQ(stored_vector(*relayed, rid), sent);
  const std::vector<OplogEntry> from_other = exported(*other);
  EXPECT_FALSE(from_other.front().embedding);
}

// ---- Corrections ------------------------------------------------------------------

TEST(CorrectionTest, ConcurrentCorrectionsEndTheSameAndKeepTheirRevisions) {
  auto a = peer();
  auto b = peer();
  const std::string rid = record(*a, "the meeting is on monday");
  sync(*a, *b);
  memories::correct(*a, rid, {.new_importance = 0.9, .reason = "matters"});
  memories::correct(*a, rid, {.metadata_merge = nlohmann::json{{"x", 1}}, .reason = "tag"});
  // b's correction is later: its text wins, a's importance and key stay.
  b->merge_hlc(a->tick_hlc());
  memories::correct(*b, rid,
                    {.new_text = "the meeting is on tuesday",
                     .metadata_merge = nlohmann::json{{"y", 2}},
                     .reason = "moved"});
  sync(*a, *b);
  sync(*b, *a);
  for (VexlorDB* db : {a.get(), b.get()}) {
    const memories::Memory m = *memories::get_untracked(*db, rid);
    EXPECT_EQ(m.text, "the meeting is on tuesday");
    EXPECT_DOUBLE_EQ(m.importance, 0.9);
    EXPECT_EQ(m.metadata, (nlohmann::json{{"x", 1}, {"y", 2}}));
    // Every correction that changed the memory kept its revision, numbered on.
    const std::vector<memories::RecordRevision> h = memories::history(*db, rid);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[2].revision_num, 3);
  }
  EXPECT_TRUE(found_by_vector(*a, rid, stored_vector(*b, rid)));
  EXPECT_EQ(stored_vector(*a, rid), stored_vector(*b, rid));

  // A correction whose memory was consolidated is not applied.
  auto c = peer();
  sync(*a, *c);
  c->write([&](Connection& conn) {
    conn.execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1", rid);
  });
  memories::correct(*a, rid, {.new_text = "cancelled", .reason = "late"});
  sync(*a, *c);
  EXPECT_EQ(text_of(*c, rid), "the meeting is on tuesday");
}

// Corrections whose vectors take the delta index past its capacity are
// published whole and left for the compactor to fold: nothing folds the
// index on the applying thread.
TEST(CorrectionTest, CorrectionsPastTheDeltaCapacityAreNotFoldedOnTheApplyingThread) {
  auto a = peer();
  auto b = peer();
  std::vector<std::string> rids;
  for (int i = 0; i < 6; ++i) rids.push_back(record(*a, "note " + std::to_string(i), i + 1));
  sync(*a, *b);
  // b's list: capacity 8, so three entries are not due for compaction (the
  // compactor leaves them) and six more are past the capacity.
  const auto applying = std::this_thread::get_id();
  auto folded_here = std::make_shared<std::atomic<bool>>(false);
  b->search_state_slot().derive([&](SearchState& next) {
    next.delta = std::make_shared<DeltaIndex>(*next.delta->cold(), 8, std::chrono::hours(1));
    next.delta->set_after_seal_hook_for_testing([applying, folded_here] {
      if (std::this_thread::get_id() == applying) folded_here->store(true);
    });
  });
  for (int i = 0; i < 3; ++i) record(*b, "local " + std::to_string(i), 10 + i);
  ASSERT_EQ(b->search_state()->delta->delta_len(), 3u);
  for (size_t i = 0; i < rids.size(); ++i) {
    memories::correct(*a, rids[i], {.new_text = "corrected note " + std::to_string(i),
                                    .reason = "typo"});
  }
  const ApplyResult applied = sync(*a, *b);
  EXPECT_EQ(applied.applied, rids.size());
  EXPECT_FALSE(folded_here->load());
  for (const std::string& rid : rids) {
    EXPECT_TRUE(found_by_vector(*b, rid, stored_vector(*a, rid))) << rid;
  }
}

// ---- Conflicts --------------------------------------------------------------------

TEST(ConflictTest, OppositeResolutionsOnTwoDatabasesEndTheSame) {
  auto a = peer();
  auto b = peer();
  const std::string x = record(*a, "the sky is green", 1);
  const std::string y = record(*a, "the sky is blue", 2);
  const conflicts::Conflict c = conflicts::create_conflict(
      *a, {conflicts::ConflictType::kMinor, x, y, std::nullopt, std::nullopt, "colours"});
  sync(*a, *b);
  conflicts::resolve_conflict(*a, {.conflict_id = c.conflict_id, .strategy = "keep_a"});
  // b's clock has seen a's (a message passed between them), so b's resolution
  // is the later one even when both fall in the same millisecond.
  b->merge_hlc(a->tick_hlc());
  conflicts::resolve_conflict(*b, {.conflict_id = c.conflict_id, .strategy = "keep_b"});
  sync(*a, *b);
  sync(*b, *a);
  for (VexlorDB* db : {a.get(), b.get()}) {
    // b resolved last: its outcome holds everywhere, one memory lives.
    EXPECT_EQ(status_of(*db, x), "tombstoned");
    EXPECT_EQ(status_of(*db, y), "active");
    EXPECT_EQ(conflicts::get_conflict(*db, c.conflict_id)->strategy, "keep_b");
    EXPECT_FALSE(db->scoring_cache().with_read([&](const ScoringMap& m) { return m.contains(x); }));
    EXPECT_TRUE(found_by_vector(*db, y, testing::seeded_vector(kDim, 2)));
  }
  // A resolution without a conflict id removes nothing.
  EXPECT_EQ(apply_ops(*a, std::vector{entry("r", "conflict_resolve",
                                            {{"strategy", "keep_a"}, {"loser_rid", y}}, 1)})
                .applied,
            1u);
  EXPECT_EQ(status_of(*a, y), "active");
}

TEST(ConflictTest, ReplicatedRelateWithoutIdAndEdgeConflicts) {
  auto a = peer();
  auto b = peer();
  const std::string may = claims::relate(*a, "bob", "may 1", "birthday", 1.0);
  sync(*a, *b);
  claims::relate(*b, "bob", "june 2", "birthday", 1.0);
  sync(*b, *a);
  EXPECT_EQ(query_int(*a, "SELECT COUNT(*) FROM conflicts WHERE conflict_type = 'identity_fact'"),
            1);
  // An id-less relate gets an id of its own every time, never the empty one.
  const std::vector<OplogEntry> idless = {
      entry("i1", "relate", {{"src", "s"}, {"dst", "d1"}, {"rel_type", "r"}}, 2000),
      entry("i2", "relate", {{"src", "s"}, {"dst", "d2"}, {"rel_type", "r"}}, 2001)};
  EXPECT_EQ(apply_ops(*a, idless).applied, 2u);
  EXPECT_EQ(query_int(*a, "SELECT COUNT(*) FROM claims WHERE claim_id = ''"), 0);
  // A newer relation of a stored edge changes its weight, not its id.
  const std::vector<OplogEntry> newer = {entry("i3", "relate",
                                               {{"src", "bob"},
                                                {"dst", "may 1"},
                                                {"rel_type", "birthday"},
                                                {"weight", 0.25},
                                                {"created_at", 4e9},
                                                {"edge_id", "another-id"}},
                                               3000)};
  apply_ops(*a, newer);
  ConnectionGuard conn = a->writer();
  Statement st =
      conn->prepare("SELECT claim_id, weight FROM claims WHERE src = 'bob' AND dst = 'may 1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), may);
  EXPECT_DOUBLE_EQ(st.column_double(1), 0.25);
}

TEST(LinkTest, CompetingSuccessorsRecordOneSupersedeMergeConflict) {
  auto a = peer();
  auto b = peer();
  const std::string old = record(*a, "version one", 1);
  const std::string s1 = record(*a, "version two", 2);
  const std::string s2 = record(*a, "version three", 3);
  sync(*a, *b);
  memories::link(*a, s1, {old, LinkType::Supersedes});
  memories::link(*b, s2, {old, LinkType::Supersedes});
  sync(*a, *b);
  sync(*b, *a);
  std::string id_a;
  for (VexlorDB* db : {a.get(), b.get()}) {
    ConnectionGuard c = db->writer();
    Statement st = c->prepare(
        "SELECT conflict_id, length(hlc), origin_actor FROM conflicts WHERE conflict_type = "
        "'supersede_merge'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int64(1), 16);
    EXPECT_FALSE(st.column_text(2).empty());
    if (id_a.empty()) id_a = st.column_text(0);
    EXPECT_EQ(st.column_text(0), id_a);
    EXPECT_FALSE(st.step());
    EXPECT_EQ(query_opt_int64(*c, "SELECT COUNT(*) FROM record_links WHERE target_rid = '" + old +
                                      "' AND selection_state = 'selected'"),
              1);
  }
}

// A forget and a link made concurrently on two databases: whichever order
// they arrive in, the link ends broken everywhere.
TEST(LinkTest, ALinkAndAForgetOfItsRecordEndTheSame) {
  auto a = peer();
  auto b = peer();
  const std::string x = record(*a, "the source", 1);
  const std::string y = record(*a, "the target", 2);
  sync(*a, *b);
  memories::forget(*a, x);
  memories::link(*b, x, {y, LinkType::Supports});
  EXPECT_THROW(memories::link(*a, x, {y, LinkType::Contradicts}), VexlorDbError);
  sync(*a, *b);
  sync(*b, *a);
  for (VexlorDB* db : {a.get(), b.get()}) {
    ConnectionGuard c = db->writer();
    EXPECT_EQ(query_opt_text(*c, "SELECT status FROM record_links WHERE source_rid = ?1", x),
              "broken_source_forgotten");
  }
}

// ---- Topology ---------------------------------------------------------------------

TEST(RelayTest, AChainOfPeersConvergesWithCursors) {
  auto a = peer();
  auto b = peer();
  auto c = peer();
  const std::string old = record(*a, "written first on a");  // older clock
  const std::string mine = record(*b, "written on b");
  // b hands c what it has and c keeps the cursor of the last entry.
  std::vector<OplogEntry> to_c = exported(*b);
  apply_ops(*c, to_c);
  const OplogEntry cursor = to_c.back();
  // a's older entry reaches b, then c through b, after the cursor.
  sync(*a, *b);
  to_c = exported(*b, cursor.hlc, cursor.op_id);
  ASSERT_EQ(to_c.size(), 1u);
  apply_ops(*c, to_c);
  EXPECT_EQ(text_of(*c, old), "written first on a");
  EXPECT_EQ(text_of(*c, mine), "written on b");
}

// ---- Patterns and triggers --------------------------------------------------------

TEST(CognitionEntriesTest, PatternsGrowAndTriggersOnlyMoveForward) {
  auto b = peer();
  auto pattern = [](const std::string& op, double confidence, double confirmed,
                    const std::string& status) {
    return entry(op, "pattern_upsert",
                 {{"pattern_id", "p"},
                  {"pattern_type", "t"},
                  {"confidence", confidence},
                  {"last_confirmed", confirmed},
                  {"status", status},
                  {"evidence_rids", {"r1"}}},
                 static_cast<uint64_t>(confirmed));
  };
  apply_ops(*b, std::vector{pattern("p1", 0.8, 10, "active"), pattern("p2", 0.5, 20, "expired")});
  EXPECT_EQ(query_int(*b, "SELECT CAST(confidence * 10 AS INTEGER) FROM patterns"), 8);
  {
    ConnectionGuard c = b->writer();
    EXPECT_EQ(query_opt_text(*c, "SELECT status FROM patterns WHERE pattern_id = ?1", "p"),
              "expired");
  }
  apply_ops(*b, std::vector{
                    entry("t1", "trigger_fire", {{"trigger_id", "t"}, {"reason", "r"}}, 1),
                    entry("t2", "trigger_ack", {{"trigger_id", "t"}, {"delivered_at", 5}}, 2),
                    entry("t3", "trigger_ack", {{"trigger_id", "t"}, {"acknowledged_at", 6}}, 3),
                    entry("t4", "trigger_deliver", {{"trigger_id", "t"}, {"delivered_at", 7}}, 4)});
  ConnectionGuard c = b->writer();
  EXPECT_EQ(query_opt_text(*c, "SELECT status FROM trigger_log WHERE trigger_id = ?1", "t"),
            "acknowledged");
  EXPECT_EQ(query_opt_int64(*c, "SELECT delivered_at FROM trigger_log"), 5);
}

}  // namespace
}  // namespace vexlordb::replication
