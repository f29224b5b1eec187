#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/compression.h"
#include "base/hlc.h"
#include "base/log.h"
#include "base/strings.h"
#include "claims/relate.h"
#include "conflicts/conflict_store.h"
#include "conflicts/resolution.h"
#include "engine/engine_test_support.h"
#include "engine/oplog_retention.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"
#include "memories/correct.h"
#include "memories/forget.h"
#include "memories/history.h"
#include "memories/leak_audit.h"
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

// A keep resolution of conflict "k" made at `wall_ms`, logged as every
// writer of a resolution logs it (the conflict as its target).
OplogEntry resolution(const std::string& op_id, const std::string& strategy,
                      const std::string& winner, const std::string& loser, uint64_t wall_ms) {
  OplogEntry e = entry(op_id, "conflict_resolve",
                       {{"conflict_id", "k"},
                        {"strategy", strategy},
                        {"winner_rid", winner},
                        {"loser_rid", loser},
                        {"resolved_at", static_cast<double>(wall_ms) / 1000.0}},
                       wall_ms);
  e.target_rid = "k";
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
  ScopedLogCapture logs;
  const std::vector<OplogEntry> all = exported(*db);
  // The entry left out is damaged: an error names it, and the audit counts it.
  const std::vector<LogEvent> left_out =
      logs.with_message("entry content does not open; left out of the export");
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].level, LogLevel::Error);
  EXPECT_EQ(*left_out[0].field("op_id"), "zz-bad");
  EXPECT_EQ(*left_out[0].field("rid"), "r-bad");
  const memories::LeakAudit audit = memories::audit_leak_candidates(*db, 10);
  EXPECT_EQ(audit.damaged_value_count, 1);
  EXPECT_EQ(audit.damaged_values,
            (std::vector<memories::DamagedValue>{{"oplog", "zz-bad", "payload"}}));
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
}

// A correction that says it keeps the meaning (not re-embedded) changes the
// text and keeps the vector, also where no embedder could make a new one:
// the memory stays findable by meaning.
TEST(CorrectionTest, ACorrectionNotReembeddedKeepsTheVectorWithoutAnEmbedder) {
  auto bare = peer(std::nullopt);
  const std::string rid = record(*bare, "the meeting is on monday", 5);
  const std::vector<float> vector = testing::seeded_vector(kDim, 5);
  const std::vector<OplogEntry> batch = {entry("c1", "correct",
                                               {{"rid", rid},
                                                {"new_text", "the meeting is on Monday."},
                                                {"reembedded", false},
                                                {"reason", "punctuation"}},
                                               4000)};
  EXPECT_EQ(apply_ops(*bare, batch).applied, 1u);
  EXPECT_EQ(text_of(*bare, rid), "the meeting is on Monday.");
  EXPECT_EQ(stored_vector(*bare, rid), vector);
  EXPECT_TRUE(found_by_vector(*bare, rid, vector));
  EXPECT_EQ(bare->stats(std::nullopt).awaiting_embedding, 0);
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

// c receives a's memories, then b's resolution without the conflict it
// resolves (an export that leaves out a's entries), then the conflict: c
// ends as b, the loser forgotten and the conflict resolved. Also when the
// conflict is b's own, so that the memories reach c last.
TEST(ConflictTest, AResolutionThatArrivesBeforeItsConflictHolds) {
  for (const bool detected_on_b : {false, true}) {
    SCOPED_TRACE(detected_on_b ? "detected on b" : "detected on a");
    auto a = peer();
    auto b = peer();
    auto c = peer();
    const std::string x = record(*a, "alice lives in paris", 1);
    const std::string y = record(*a, "alice lives in rome", 2);
    const conflicts::NewConflict found{conflicts::ConflictType::kMinor, x, y, std::nullopt,
                                       std::nullopt, "cities"};
    std::string id;
    if (!detected_on_b) {
      id = conflicts::create_conflict(*a, found).conflict_id;
      std::vector<OplogEntry> records;
      for (const OplogEntry& e : exported(*a)) {
        if (e.op_type == "record") records.push_back(e);
      }
      apply_ops(*c, records);
    }
    sync(*a, *b);
    if (detected_on_b) id = conflicts::create_conflict(*b, found).conflict_id;
    conflicts::resolve_conflict(*b, {.conflict_id = id, .strategy = "keep_a"});
    apply_ops(*c, exported(*b, {}, {}, a->actor_id()));
    sync(*a, *c);
    EXPECT_EQ(status_of(*c, x), "active");
    EXPECT_EQ(status_of(*c, y), "tombstoned");
    const std::optional<conflicts::Conflict> settled = conflicts::get_conflict(*c, id);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, "resolved");
    EXPECT_EQ(settled->strategy, "keep_a");
    EXPECT_EQ(settled->winner_rid, x);
    EXPECT_FALSE(found_by_vector(*c, y, testing::seeded_vector(kDim, 2)));
    EXPECT_FALSE(c->scoring_cache().with_read([&](const ScoringMap& m) { return m.contains(y); }));
  }
}

// Two memories, their conflict and two resolutions of it (keep_a, then a
// later keep_b), delivered one by one in every order: the later resolution
// holds on every database.
TEST(ConflictTest, EveryDeliveryOrderOfAConflictAndItsResolutionsEndsTheSame) {
  const std::string x = "0190c0de-0000-7000-8000-00000000000a";
  const std::string y = "0190c0de-0000-7000-8000-00000000000b";
  std::vector<OplogEntry> entries = {
      entry("1-x", "record", {{"rid", x}, {"text", "the sky is green"}}, 1000),
      entry("2-y", "record", {{"rid", y}, {"text", "the sky is blue"}}, 1001),
      entry("3-detect", "conflict_detect",
            {{"conflict_id", "k"}, {"memory_a", x}, {"memory_b", y}}, 1002),
      resolution("4-keep-a", "keep_a", x, y, 1003),
      resolution("5-keep-b", "keep_b", y, x, 1004),
  };
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  do {
    std::string named;
    for (size_t i : order) named += entries[i].op_id + " ";
    SCOPED_TRACE(named);
    auto db = peer();
    for (size_t i : order) apply_ops(*db, std::vector{entries[i]});
    EXPECT_EQ(status_of(*db, x), "tombstoned");
    EXPECT_EQ(status_of(*db, y), "active");
    const std::optional<conflicts::Conflict> k = conflicts::get_conflict(*db, "k");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->status, "resolved");
    EXPECT_EQ(k->strategy, "keep_b");
    EXPECT_TRUE(found_by_vector(*db, y, FakeEmbedder(kDim).embed("the sky is blue")));
    EXPECT_FALSE(found_by_vector(*db, x, FakeEmbedder(kDim).embed("the sky is green")));
  } while (std::next_permutation(order.begin(), order.end()));
}

// A consolidation of a memory that lost a conflict here, and then won it
// by a later resolution: the memory comes back consolidated, as where the
// consolidation arrived while it was active.
TEST(ConflictTest, AMemoryBroughtBackByALaterResolutionKeepsItsConsolidation) {
  const OplogEntry setup[] = {
      entry("1", "record", {{"rid", "x"}, {"text", "the sky is green"}}, 1000),
      entry("2", "record", {{"rid", "y"}, {"text", "the sky is blue"}}, 1001),
      entry("3", "conflict_detect", {{"conflict_id", "k"}, {"memory_a", "x"}, {"memory_b", "y"}},
            1002)};
  const OplogEntry keep_a = resolution("4", "keep_a", "x", "y", 1003);
  const OplogEntry consolidate =
      entry("5", "consolidate",
            {{"consolidated_rid", "s"}, {"source_rids", {"y"}}, {"text", "the sky"}}, 1004);
  const OplogEntry keep_b = resolution("6", "keep_b", "y", "x", 1005);
  for (const std::vector<OplogEntry>& order :
       {std::vector{consolidate, keep_a, keep_b}, std::vector{keep_a, consolidate, keep_b},
        std::vector{keep_a, keep_b, consolidate}}) {
    SCOPED_TRACE(order[0].op_id + order[1].op_id + order[2].op_id);
    auto db = peer();
    apply_ops(*db, setup);
    for (const OplogEntry& e : order) apply_ops(*db, std::vector{e});
    EXPECT_EQ(status_of(*db, "x"), "tombstoned");
    EXPECT_EQ(status_of(*db, "y"), "consolidated");
    EXPECT_EQ(status_of(*db, "s"), "active");
    EXPECT_DOUBLE_EQ(memories::get_untracked(*db, "y")->importance, 0.5 * 0.3);
  }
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
}

// A relation a peer sends is stored whatever the length of its names: the
// local limit of relate() refuses nothing that arrives, and such a name is
// kept in the graph without making a query's entity matching slow.
TEST(ApplyTest, ARelationOfOverlongNamesFromAPeerIsStored) {
  auto db = peer();
  std::string long_name;
  while (long_name.size() <= 20 * graph::kMaxEntityNameBytes) long_name += "Word ";
  long_name.pop_back();
  record(*db, "Word " + long_name);
  const std::vector<OplogEntry> ops = {
      entry("r1", "relate", {{"src", long_name}, {"dst", "Acme"}, {"rel_type", "r"}}, 2000)};
  EXPECT_EQ(apply_ops(*db, ops).applied, 1u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims"), 1);
  EXPECT_TRUE(db->with_graph_read([&](const GraphIndex& g) {
    return g.node_id(long_name).has_value() &&
           g.entity_matches_query(graph::tokenize(long_name)).empty();
  }));
}

// The claim of a relation takes weight, time and id from the newest relate
// of it (equal times: the larger weight, then the larger id), so every
// database ends with the same edge ids; the rows that name the claim follow
// its id.
TEST(RelateTest, TheNewestRelationGivesTheClaimItsIdAndTheRowsNamingItFollow) {
  auto relation = [](const std::string& op, double created_at, double weight,
                     const std::string& edge_id, uint64_t wall_ms) {
    return entry(op, "relate",
                 {{"src", "bob"},
                  {"dst", "may 1"},
                  {"rel_type", "birthday"},
                  {"weight", weight},
                  {"created_at", created_at},
                  {"edge_id", edge_id}},
                 wall_ms);
  };
  auto claim = [](VexlorDB& db) {
    ConnectionGuard c = db.writer();
    Statement st = c->prepare(
        "SELECT claim_id, weight, created_at FROM claims WHERE src = 'bob' AND dst = 'may 1'");
    EXPECT_TRUE(st.step());
    return std::tuple(st.column_text(0), st.column_double(1), st.column_double(2));
  };
  struct Case {
    const char* name;
    OplogEntry later;
    std::tuple<std::string, double, double> expected;
  };
  const std::vector<Case> cases = {
      {"newer", relation("n", 200, 0.25, "e-newer", 3000), {"e-newer", 0.25, 200}},
      {"older", relation("o", 50, 0.25, "e-older", 3000), {"e-first", 1.0, 100}},
      {"same time, larger weight", relation("w", 100, 2.0, "e-heavier", 3000),
       {"e-heavier", 2.0, 100}},
      {"same time, smaller weight", relation("s", 100, 0.5, "e-lighter", 3000),
       {"e-first", 1.0, 100}},
      {"same time and weight, larger id", relation("l", 100, 1.0, "e-zz", 3000),
       {"e-zz", 1.0, 100}},
      {"same time and weight, smaller id", relation("a", 100, 1.0, "e-aa", 3000),
       {"e-first", 1.0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = peer();
    apply_ops(*db, std::vector{relation("f", 100, 1.0, "e-first", 2000)});
    // Warrant moves that name the claim.
    db->write([](Connection& conn) {
      conn.execute(
          "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, "
          "observability, created_at, hlc, origin_actor) VALUES ('m', 't', '1', 'x', "
          "'observed', 0, x'00', 'x')");
      conn.execute("INSERT INTO move_input_edge (move_id, claim_id) VALUES ('m', 'e-first')");
      conn.execute("INSERT INTO move_output_edge (move_id, claim_id) VALUES ('m', 'e-first')");
      conn.execute(
          "INSERT INTO move_side_effect_edge (move_id, claim_id, effect_kind) VALUES ('m', "
          "'e-first', 'k')");
    });
    apply_ops(*db, std::vector{c.later});
    EXPECT_EQ(claim(*db), c.expected);
    const std::string id = std::get<0>(c.expected);
    for (const char* table : {"move_input_edge", "move_output_edge", "move_side_effect_edge"}) {
      EXPECT_EQ(query_int(*db, str_cat("SELECT COUNT(*) FROM ", table, " WHERE claim_id = '", id,
                                       "'")),
                1)
          << table;
    }
  }
  // An id another claim holds is not taken: the entry still applies.
  auto db = peer();
  apply_ops(*db, std::vector{relation("f", 100, 1.0, "e-first", 2000),
                             entry("x", "relate",
                                   {{"src", "ann"},
                                    {"dst", "june 2"},
                                    {"rel_type", "birthday"},
                                    {"created_at", 100},
                                    {"edge_id", "e-taken"}},
                                   2001)});
  EXPECT_EQ(apply_ops(*db, std::vector{relation("n", 200, 0.25, "e-taken", 3000)}).applied, 1u);
  EXPECT_EQ(claim(*db), std::tuple(std::string("e-first"), 0.25, 200.0));
}

TEST(RelateTest, ConcurrentRelationsOfOneEdgeEndWithOneId) {
  auto a = peer();
  auto b = peer();
  claims::relate(*a, "bob", "tea", "likes", 0.5);
  b->merge_hlc(a->tick_hlc());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later created_at on b
  const std::string later = claims::relate(*b, "bob", "tea", "likes", 0.8);
  sync(*a, *b);
  sync(*b, *a);
  for (VexlorDB* db : {a.get(), b.get()}) {
    ConnectionGuard c = db->writer();
    EXPECT_EQ(query_opt_text(*c, "SELECT claim_id FROM claims WHERE src = ?1", "bob"), later);
  }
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

// ---- Changes that arrive before what they change ------------------------------

// Entries as their writers log them: the changed row as the target.
OplogEntry targeted(const std::string& op_id, const std::string& type, const std::string& target,
                    nlohmann::json payload, uint64_t wall_ms) {
  OplogEntry e = entry(op_id, type, std::move(payload), wall_ms);
  e.target_rid = target;
  return e;
}

OplogEntry recorded(const std::string& op_id, const std::string& rid, const std::string& text,
                    uint64_t wall_ms, int seed) {
  OplogEntry e = targeted(op_id, "record", rid,
                          {{"rid", rid}, {"text", text}, {"metadata", {{"k", "v"}}}}, wall_ms);
  // A vector without a space's identity: used where no embedder is attached.
  e.embedding = serialize_f32(testing::seeded_vector(kDim, seed));
  return e;
}

OplogEntry forgotten(const std::string& op_id, const std::string& rid, uint64_t wall_ms) {
  return targeted(op_id, "forget", rid,
                  {{"rid", rid}, {"reason", nullptr}, {"updated_at_unix_micros", wall_ms * 1000}},
                  wall_ms);
}

OplogEntry corrected(const std::string& op_id, const std::string& rid, nlohmann::json change,
                     uint64_t wall_ms, int seed = 0) {
  change["rid"] = rid;
  change["applied_at"] = static_cast<double>(wall_ms) / 1000.0;
  OplogEntry e = targeted(op_id, "correct", rid, std::move(change), wall_ms);
  if (seed != 0) e.embedding = serialize_f32(testing::seeded_vector(kDim, seed));
  return e;
}

OplogEntry linked(const std::string& op_id, const std::string& link_id, const std::string& source,
                  const std::string& target, const std::string& type, uint64_t wall_ms) {
  return targeted(op_id, "link", source,
                  {{"edge_id", link_id},
                   {"source_rid", source},
                   {"target_rid", target},
                   {"link_type", type},
                   {"created_at", static_cast<double>(wall_ms) / 1000.0}},
                  wall_ms);
}

OplogEntry unlinked(const std::string& op_id, const std::string& source, const std::string& target,
                    const std::string& type, uint64_t wall_ms) {
  return targeted(op_id, "unlink", source,
                  {{"source_rid", source}, {"target_rid", target}, {"link_type", type}}, wall_ms);
}

// A memory forgotten by a later entry of the batch that wrote it leaves no
// vector in the index, whichever of its entries queued one.
TEST(ApplyTest, AMemoryForgottenLaterInItsBatchIsNotIndexed) {
  auto db = peer();
  const std::string m = "0190c0de-0000-7000-8000-0000000000b1";
  apply_ops(*db, std::vector{recorded("1", m, "the sky is green", 1000, 1),
                             forgotten("2", m, 1001)});
  EXPECT_EQ(status_of(*db, m), "tombstoned");
  EXPECT_FALSE(found_by_vector(*db, m, stored_vector(*db, m)));
}

// Every row of a query whose one column is text, a line each.
std::string lines(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(sql);
  std::string out;
  while (st.step()) out += st.column_text(0) + "\n";
  return out;
}

// What the database holds of its memories (rows, vectors, the scoring
// cache, the vector index and revision histories), record links and
// triggers; not the times of access and update, which record when
// something happened here.
std::string holdings(VexlorDB& db) {
  std::string out = lines(
      db,
      "SELECT rid || ' ' || consolidation_status || ' ' || quote(text) || ' ' || "
      "quote(importance) || ' ' || quote(valence) || ' ' || quote(metadata) || ' ' || "
      "quote(consolidated_into) || ' ' || quote(tombstone_reason) || ' ' || quote(created_at) || "
      "' ' || namespace FROM memories ORDER BY rid");
  std::vector<std::string> rids;
  {
    ConnectionGuard c = db.writer();
    Statement st = c->prepare("SELECT rid FROM memories ORDER BY rid");
    while (st.step()) rids.push_back(st.column_text(0));
  }
  for (const std::string& rid : rids) {
    const std::vector<float> v = stored_vector(db, rid);
    out += str_cat(rid, " vector ", v.empty() ? std::string("none") : format_f64(v[0]), "/",
                   v.size(),
                   v.empty() ? "" : (found_by_vector(db, rid, v) ? " indexed" : " hidden"),
                   db.scoring_cache().with_read([&](const ScoringMap& rows) {
                     auto it = rows.find(rid);
                     return it == rows.end() ? std::string(" uncached")
                                             : str_cat(" cached ", it->second.consolidation_status,
                                                       " ", format_f64(it->second.importance), " ",
                                                       format_f64(it->second.valence));
                   }),
                   "\n");
    for (const memories::RecordRevision& r : memories::history(db, rid)) {
      out += str_cat("  revision ", r.revision_num, " ", r.revision_id, " ", r.prior_text, " ",
                     r.prior_metadata.dump(), " ", format_f64(r.prior_importance), " ",
                     format_f64(r.prior_valence), " ", r.reason, " ", format_f64(r.applied_at), " ",
                     r.origin_actor, " ", r.prior_embedding_model.value_or("-"), " ",
                     r.prior_embedding_hash.value_or("-"), "\n");
    }
  }
  out += lines(db,
               "SELECT link_id || ' ' || source_rid || ' ' || target_rid || ' ' || link_type || ' "
               "' || status || ' ' || selection_state FROM record_links ORDER BY link_id");
  out += lines(db,
               "SELECT trigger_id || ' ' || status || ' ' || quote(delivered_at) || ' ' || "
               "quote(acknowledged_at) || ' ' || quote(acted_at) FROM trigger_log ORDER BY 1");
  return out;
}

// A small set of entries, listed in the order they were made, applied after
// the setup.
struct OrderCase {
  const char* name;
  std::vector<OplogEntry> setup;
  std::vector<OplogEntry> entries;
  std::function<void(VexlorDB&)> check = {};  // on the database that took them in order
};

// Delivers each case's entries one by one in every order: every order ends
// as the order in which they were made, on a database with an embedder and
// on one without.
void expect_every_order_ends_as_made(const std::vector<OrderCase>& cases) {
  for (const bool with_embedder : {true, false}) {
    for (const OrderCase& c : cases) {
      SCOPED_TRACE(str_cat(c.name, with_embedder ? ", with an embedder" : ", without"));
      auto open = [&] {
        auto db = peer(with_embedder ? std::optional<std::string>("space-a") : std::nullopt);
        apply_ops(*db, c.setup);
        return db;
      };
      auto made_order = open();
      for (const OplogEntry& e : c.entries) apply_ops(*made_order, std::vector{e});
      if (c.check) c.check(*made_order);
      const std::string expected = holdings(*made_order);
      std::vector<size_t> order(c.entries.size());
      std::iota(order.begin(), order.end(), 0);
      while (std::next_permutation(order.begin(), order.end())) {
        std::string named;
        for (size_t i : order) named += c.entries[i].op_id + " ";
        SCOPED_TRACE(named);
        auto db = open();
        for (size_t i : order) apply_ops(*db, std::vector{c.entries[i]});
        EXPECT_EQ(holdings(*db), expected);
      }
    }
  }
}

// A forget, a correction, a consolidation, an unlink or a resolution that
// arrives before the row it changes takes effect when the row arrives.
TEST(ArrivalOrderTest, EveryDeliveryOrderOfARowAndItsChangesEndsTheSame) {
  const std::string m = "0190c0de-0000-7000-8000-0000000000a1";
  const std::string n = "0190c0de-0000-7000-8000-0000000000a2";
  const std::string s = "0190c0de-0000-7000-8000-0000000000a3";
  expect_every_order_ends_as_made({
      {"a forget", {}, {recorded("1", m, "the sky is green", 1000, 1), forgotten("2", m, 1001)}},
      {"corrections",
       {},
       {recorded("1", n, "the meeting is on monday", 1000, 2),
        corrected("2", n,
                  {{"new_text", "the meeting is on tuesday"},
                   {"new_importance", 0.9},
                   {"reembedded", true}},
                  1001, 3),
        corrected("3", n, {{"metadata_merge", {{"k", "w"}, {"x", 1}}}, {"new_valence", 0.5}},
                  1002),
        corrected("4", n, {{"new_text", "the meeting is on Tuesday."}, {"reembedded", false}},
                  1003)}},
      {"a correction, then a forget",
       {},
       {recorded("1", m, "the sky is green", 1000, 1),
        corrected("2", m, {{"new_text", "the sky is grey"}, {"reembedded", true}}, 1001, 4),
        forgotten("3", m, 1002)}},
      {"a consolidation",
       {},
       {recorded("1", m, "the sky is green", 1000, 1),
        recorded("2", n, "the grass is green", 1001, 2),
        targeted("3", "consolidate", s,
                 {{"consolidated_rid", s}, {"source_rids", {m, n}}, {"text", "green things"}},
                 1002)}},
      {"changes of a consolidation's summary",
       {recorded("0", m, "the sky is green", 1000, 1)},
       {targeted("1", "consolidate", s,
                 {{"consolidated_rid", s}, {"source_rids", {m}}, {"text", "green things"}}, 1001),
        corrected("2", s, {{"new_text", "green and blue things"}, {"reembedded", true}}, 1002, 5),
        forgotten("3", s, 1003)}},
      {"a link, then a forget of its source",
       {},
       {recorded("1", m, "the source", 1000, 1), recorded("2", n, "the target", 1001, 2),
        linked("3", "l1", m, n, "supports", 1002), forgotten("4", m, 1003)}},
      {"a link and its unlink", {}, {linked("1", "l1", m, n, "supports", 1000),
                                     unlinked("2", m, n, "supports", 1001)}},
      {"a supersedes link and its unlink", {}, {linked("1", "l1", m, n, "supersedes", 1000),
                                                unlinked("2", m, n, "supersedes", 1001)}},
      {"a link made again after its unlink",
       {},
       {linked("1", "l1", m, n, "supports", 1000), unlinked("2", m, n, "supports", 1001),
        linked("3", "l2", m, n, "supports", 1002)}},
      {"a correction of a memory that lost a conflict a later resolution undoes",
       {recorded("0a", m, "the sky is green", 1000, 1),
        recorded("0b", n, "the sky is blue", 1001, 2),
        entry("0c", "conflict_detect", {{"conflict_id", "k"}, {"memory_a", m}, {"memory_b", n}},
              1002)},
       {resolution("1", "keep_a", m, n, 1003),
        corrected("2", n, {{"new_text", "the sky is teal"}, {"reembedded", true}}, 1004, 6),
        resolution("3", "keep_b", n, m, 1005)}},
  });
}

// A consolidation's entries as the consolidating database logs them: the
// summary's "record" entry, then its "consolidate" entry.
OplogEntry summary_recorded(const std::string& op_id, const std::string& s,
                            const std::string& text, double importance, uint64_t wall_ms,
                            const std::string& origin, const std::string& ns = "default") {
  OplogEntry e = entry(op_id, "record",
                       {{"rid", s},
                        {"text", text},
                        {"type", "semantic"},
                        {"importance", importance},
                        {"created_at", 1.5},
                        {"metadata", {{"consolidation_time", 1.5}}},
                        {"namespace", ns}},
                       wall_ms, origin);
  e.target_rid = s;
  return e;
}

OplogEntry consolidated(const std::string& op_id, const std::string& s,
                        const std::vector<std::string>& sources, double importance,
                        uint64_t wall_ms, const std::string& origin,
                        const std::optional<std::string>& text = std::nullopt) {
  OplogEntry e = entry(op_id, "consolidate",
                       {{"consolidated_rid", s},
                        {"source_rids", sources},
                        {"text", text.value_or("summary " + s)},
                        {"importance", importance},
                        {"metadata", {{"consolidation_time", 1.5}}}},
                       wall_ms, origin);
  e.target_rid = s;
  return e;
}

// The three ways replicas came apart, each delivered one entry at a time in
// every order after the setup: every order ends as the order they were made
// in, histories included, and that end is the one the made order means.
TEST(ArrivalOrderTest, CorrectionsForgetsAndConsolidationsOnSeveralDatabasesEndTheSame) {
  const std::string m = "0190c0de-0000-7000-8000-0000000000c1";
  const std::string n = "0190c0de-0000-7000-8000-0000000000c2";
  const std::string o = "0190c0de-0000-7000-8000-0000000000c3";
  const std::string s1 = "0190c0de-0000-7000-8000-0000000000d1";
  const std::string s2 = "0190c0de-0000-7000-8000-0000000000d2";
  const std::string s3 = "0190c0de-0000-7000-8000-0000000000d3";
  auto row = [](VexlorDB& db, const std::string& rid) {
    const memories::Memory got = *memories::get_untracked(db, rid);
    return str_cat(got.consolidation_status, " ", got.consolidated_into.value_or("-"), " ",
                   format_f64(got.importance), " ", got.text);
  };
  expect_every_order_ends_as_made({
      {"corrections made on two databases, one before and one after a forget",
       {recorded("0", m, "Orion Vault backups run every monday", 1000, 1)},
       {corrected("1", m,
                  {{"new_text", "Orion Vault backups run every friday"},
                   {"new_importance", 0.9},
                   {"reembedded", true},
                   {"reason", "moved"}},
                  1001, 4),
        forgotten("2", m, 1002),
        corrected("3", m, {{"new_valence", -0.5}, {"metadata_merge", {{"site", "b"}}}}, 1003)},
       [&](VexlorDB& db) {
         EXPECT_EQ(row(db, m), "tombstoned - 0.9 Orion Vault backups run every friday");
         EXPECT_EQ(memories::history(db, m).size(), 2u);
       }},
      {"a correction of a consolidated memory and of its summary",
       {recorded("0a", m, "the sky is green", 1000, 1),
        recorded("0b", n, "the grass is green", 1000, 2)},
       {consolidated("1", s1, {m, n}, 0.55, 1001, "peer-a"),
        corrected("2", m, {{"new_text", "the sky is blue"}, {"new_importance", 0.9}}, 1002, 5),
        corrected("3", s1, {{"new_importance", 0.2}}, 1003),
        corrected("4", m, {{"new_importance", 0.7}, {"metadata_merge", {{"x", 1}}}}, 1004)}},
      {"the same memories consolidated on two databases",
       {recorded("0a", m, "the sky is green", 1000, 1),
        recorded("0b", n, "the grass is green", 1000, 2)},
       {summary_recorded("1", s1, "summary " + s1, 0.55, 1001, "peer-a"),
        consolidated("2", s1, {m, n}, 0.55, 1002, "peer-a"),
        summary_recorded("3", s2, "summary " + s2, 0.55, 1002, "peer-b"),
        consolidated("4", s2, {n, m}, 0.55, 1003, "peer-b"),
        forgotten("5", n, 1004)},
       [&](VexlorDB& db) {
         EXPECT_EQ(row(db, m), str_cat("consolidated ", s1, " 0.15 the sky is green"));
         EXPECT_EQ(row(db, n), str_cat("tombstoned ", s1, " 0.15 the grass is green"));
         // The later summary holds none of its sources: it goes where they did.
         EXPECT_EQ(row(db, s1), str_cat("active - 0.55 summary ", s1));
         EXPECT_EQ(row(db, s2), str_cat("consolidated ", s1, " ", format_f64(0.55 * 0.3),
                                        " summary ", s2));
       }},
      {"overlapping consolidations, one consolidated again",
       {recorded("0a", m, "the sky is green", 1000, 1),
        recorded("0b", n, "the grass is green", 1000, 2),
        recorded("0c", o, "the sea is green", 1000, 3)},
       {consolidated("1", s1, {m, n}, 0.55, 1001, "peer-a"),
        consolidated("2", s2, {n, o}, 0.55, 1002, "peer-b"),
        consolidated("3", s3, {s2, m}, 0.55, 1003, "peer-c")},
       [&](VexlorDB& db) {
         EXPECT_EQ(row(db, n), str_cat("consolidated ", s1, " 0.15 the grass is green"));
         EXPECT_EQ(row(db, o), str_cat("consolidated ", s2, " 0.15 the sea is green"));
         EXPECT_EQ(row(db, m), str_cat("consolidated ", s1, " 0.15 the sky is green"));
         EXPECT_EQ(row(db, s2), str_cat("consolidated ", s3, " ", format_f64(0.55 * 0.3),
                                        " summary ", s2));
         EXPECT_EQ(row(db, s3), str_cat("active - 0.55 summary ", s3));
       }},
      {"a summary whose record and consolidation give different importances",
       {recorded("0a", m, "the sky is green", 1000, 1),
        recorded("0b", n, "the grass is green", 1000, 2),
        recorded("0c", o, "the sea is green", 1000, 3)},
       {summary_recorded("1", s1, "summary " + s1, 0.76, 1001, "peer-a", "work"),
        consolidated("2", s1, {m, n}, 0.873, 1002, "peer-a"),
        corrected("3", s1, {{"new_valence", 0.3}}, 1003),
        summary_recorded("4", s2, "summary " + s2, 0.9, 1004, "peer-b", "work"),
        consolidated("5", s2, {s1, o}, 0.9, 1005, "peer-b")},
       [&](VexlorDB& db) {
         EXPECT_EQ(row(db, s1), str_cat("consolidated ", s2, " ", format_f64(0.76 * 0.3),
                                        " summary ", s1));
         EXPECT_EQ(memories::history(db, s1).at(0).prior_importance, 0.76);
         EXPECT_EQ(lines(db, "SELECT namespace || ' ' || created_at FROM memories WHERE rid = '" +
                                 s1 + "'"),
                   "work 1.5\n");
       }},
      {"a summary's importance set by a correction",
       {recorded("0a", m, "the sky is green", 1000, 1),
        recorded("0b", n, "the grass is green", 1000, 2)},
       {summary_recorded("1", s1, "summary " + s1, 0.76, 1001, "peer-a"),
        consolidated("2", s1, {m, n}, 0.873, 1002, "peer-a"),
        corrected("3", s1, {{"new_importance", 0.4}}, 1003),
        corrected("4", s1, {{"new_valence", 0.3}}, 1004)},
       [&](VexlorDB& db) {
         EXPECT_EQ(row(db, s1), str_cat("active - 0.4 summary ", s1));
       }},
  });
}

// What a summary serves follows from its consolidation and the states of
// its sources, whichever order they arrive in: the texts of the sources
// left and the mean of their vectors, out of recall once none is left, and
// back, with its whole text and vector, when a later resolution brings a
// forgotten source back. A text a user gave it stands, and serves while it
// holds no forgotten source's text.
TEST(ArrivalOrderTest, ASummaryServesWhatItsSourcesLeaveInEveryOrder) {
  const std::string m = "0190c0de-0000-7000-8000-0000000000f1";
  const std::string n = "0190c0de-0000-7000-8000-0000000000f2";
  const std::string o = "0190c0de-0000-7000-8000-0000000000f3";
  const std::string x = "0190c0de-0000-7000-8000-0000000000f4";
  const std::string s = "0190c0de-0000-7000-8000-0000000000f5";
  const std::string t = "0190c0de-0000-7000-8000-0000000000f6";
  const std::string sky = "the sky is green";
  const std::string grass = "the grass is green";
  const std::string sea = "the sea is green";
  const std::string all = str_cat(sky, " | ", grass, " | ", sea);
  const std::vector<OplogEntry> sources = {recorded("0a", m, sky, 1000, 1),
                                           recorded("0b", n, grass, 1000, 2),
                                           recorded("0c", o, sea, 1000, 3)};
  std::vector<OplogEntry> disputed = sources;
  disputed.push_back(recorded("0d", x, "the sky is blue", 1000, 4));
  disputed.push_back(
      entry("0e", "conflict_detect", {{"conflict_id", "k"}, {"memory_a", m}, {"memory_b", x}},
            1000));
  auto served = [](VexlorDB& db, const std::string& rid) {
    return lines(db, "SELECT consolidation_status || coalesce(' ' || tombstone_reason, '') || ' "
                     "' || text FROM memories WHERE rid = '" + rid + "'");
  };
  auto mean = [](const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (size_t k = 0; k < a.size(); ++k) out[k] = (a[k] + b[k]) / 2.0f;
    return out;
  };
  expect_every_order_ends_as_made({
      {"one source of three forgotten",
       sources,
       {summary_recorded("1", s, all, 0.55, 1001, "peer-a"),
        consolidated("2", s, {m, n, o}, 0.55, 1002, "peer-a", all), forgotten("3", n, 1003)},
       [&](VexlorDB& db) {
         EXPECT_EQ(served(db, s), str_cat("active ", sky, " | ", sea, "\n"));
         // Without an embedder the summary has no vector; it gets none from
         // its sources.
         if (!db.has_embedder()) return;
         const std::vector<float> left = mean(stored_vector(db, m), stored_vector(db, o));
         EXPECT_EQ(stored_vector(db, s), left);
         EXPECT_TRUE(found_by_vector(db, s, left));
       }},
      {"every source forgotten",
       sources,
       {consolidated("1", s, {m, n, o}, 0.55, 1001, "peer-a", all), forgotten("2", m, 1002),
        forgotten("3", n, 1003), forgotten("4", o, 1004)},
       [&](VexlorDB& db) {
         EXPECT_EQ(served(db, s), str_cat("tombstoned sources_forgotten ", all, "\n"));
       }},
      {"a summary of a summary",
       sources,
       {consolidated("1", s, {m, n}, 0.55, 1001, "peer-a", str_cat(sky, " | ", grass)),
        consolidated("2", t, {s, o}, 0.55, 1002, "peer-b", all), forgotten("3", m, 1003),
        forgotten("4", o, 1004)},
       [&](VexlorDB& db) {
         EXPECT_EQ(served(db, s), str_cat("consolidated ", grass, "\n"));
         EXPECT_EQ(served(db, t), str_cat("active ", grass, "\n"));
       }},
      {"a forgotten source brought back by a later resolution",
       disputed,
       {consolidated("1", s, {m, n}, 0.55, 1001, "peer-a", str_cat(sky, " | ", grass)),
        resolution("2", "keep_b", x, m, 1002), resolution("3", "keep_a", m, x, 1003)},
       [&](VexlorDB& db) {
         EXPECT_EQ(served(db, s), str_cat("active ", sky, " | ", grass, "\n"));
       }},
      {"a corrected summary whose every source is forgotten",
       sources,
       {consolidated("1", s, {m, n, o}, 0.55, 1001, "peer-a", all),
        corrected("2", s, {{"new_text", "green things"}, {"reembedded", true}}, 1002, 7),
        forgotten("3", m, 1003), forgotten("4", n, 1004), forgotten("5", o, 1005)},
       [&](VexlorDB& db) {
         EXPECT_EQ(served(db, s), "active green things\n");
         if (db.has_embedder()) {
           EXPECT_TRUE(found_by_vector(db, s, stored_vector(db, s)));
         }
       }},
      {"a corrected summary holding a forgotten source's text",
       disputed,
       {consolidated("1", s, {m, n}, 0.55, 1001, "peer-a", str_cat(sky, " | ", grass)),
        corrected("2", s, {{"new_text", sky + ", we said"}, {"reembedded", true}}, 1002, 7),
        resolution("3", "keep_b", x, m, 1003),
        corrected("4", s, {{"new_text", sky + ", they said"}, {"reembedded", true}}, 1004, 8)},
       [&](VexlorDB& db) {
         EXPECT_EQ(served(db, s), str_cat("tombstoned sources_forgotten ", sky, ", they said\n"));
       }},
      {"a corrected summary whose forgotten source a later resolution brings back",
       disputed,
       {consolidated("1", s, {m, n}, 0.55, 1001, "peer-a", str_cat(sky, " | ", grass)),
        corrected("2", s, {{"new_text", sky + ", we said"}, {"reembedded", true}}, 1002, 7),
        resolution("3", "keep_b", x, m, 1003), resolution("4", "keep_a", m, x, 1004)},
       [&](VexlorDB& db) {
         EXPECT_EQ(served(db, s), str_cat("active ", sky, ", we said\n"));
       }},
      {"a correction of a summary and a forget of its source",
       sources,
       {consolidated("1", s, {m, n, o}, 0.55, 1001, "peer-a", all), forgotten("2", n, 1002),
        corrected("3", s, {{"new_importance", 0.9}}, 1003)},
       [&](VexlorDB& db) {
         // Its history shows what it was written with, not what it served.
         EXPECT_EQ(served(db, s), str_cat("active ", sky, " | ", sea, "\n"));
         EXPECT_EQ(lines(db, "SELECT prior_text FROM record_revisions WHERE rid = '" + s + "'"),
                   all + "\n");
       }},
      {"two corrections of a source, the earlier giving it the text of another",
       sources,
       {corrected("1", m, {{"new_text", grass}, {"reembedded", true}}, 1001, 7),
        consolidated("2", s, {m, n}, 0.55, 1002, "peer-a", grass),
        corrected("3", m, {{"new_text", "the sky is teal"}, {"reembedded", true}}, 1003, 8),
        forgotten("4", n, 1004)},
       [&](VexlorDB& db) {
         // The source left has had the text the summary serves.
         EXPECT_EQ(served(db, s), str_cat("active ", grass, "\n"));
       }},
  });
}

// Supersedes links that contradict each other (a cycle, two successors of
// one record) made on several databases: the later by clock holds and the
// other stays a rejected candidate, whatever the order they, their unlinks
// and their records' forgets arrive in; the selection is the same on every
// database, and so is what the links listed show.
TEST(ArrivalOrderTest, ContradictingSupersedesLinksEndTheSame) {
  const std::string m = "0190c0de-0000-7000-8000-0000000000e1";
  const std::string n = "0190c0de-0000-7000-8000-0000000000e2";
  const std::string o = "0190c0de-0000-7000-8000-0000000000e3";
  const std::string p = "0190c0de-0000-7000-8000-0000000000e4";
  const std::vector<OplogEntry> records = {recorded("0a", m, "Alice lives in Paris", 1000, 1),
                                           recorded("0b", n, "Alice lives in Rome", 1000, 2),
                                           recorded("0c", o, "Alice lives in Oslo", 1000, 3),
                                           recorded("0d", p, "Alice lives in Lima", 1000, 4)};
  auto selection = [](VexlorDB& db) {
    return lines(db,
                 "SELECT link_id || ' ' || status || ' ' || selection_state FROM record_links "
                 "ORDER BY link_id");
  };
  // The successors listed of each record, as readers see them.
  auto successors = [&](VexlorDB& db) {
    std::string out;
    for (const std::string& rid : {m, n, o, p}) {
      for (const memories::LinkedRecord& l : memories::linked_records(
               db, rid, memories::LinkDirection::Inbound, LinkType(LinkType::Supersedes))) {
        out += str_cat(rid.back(), "<-", l.rid.back(), " ");
      }
    }
    return out;
  };
  expect_every_order_ends_as_made({
      {"a cycle of two",
       records,
       {linked("1", "l1", m, n, "supersedes", 1001), linked("2", "l2", n, m, "supersedes", 1002)},
       [&](VexlorDB& db) {
         EXPECT_EQ(selection(db), "l1 active rejected_conflict\nl2 active selected\n");
         EXPECT_EQ(successors(db), "1<-2 ");
       }},
      {"a cycle of three, a later successor and its unlink",
       records,
       {linked("1", "l1", m, n, "supersedes", 1001), linked("2", "l3", o, m, "supersedes", 1002),
        linked("3", "l2", n, o, "supersedes", 1003), linked("4", "l4", p, m, "supersedes", 1004),
        unlinked("5", p, m, "supersedes", 1005)},
       [&](VexlorDB& db) {
         // l2 and l3 are newer than l1, which would close the cycle.
         EXPECT_EQ(selection(db),
                   "l1 active rejected_conflict\nl2 active selected\nl3 active selected\n"
                   "l4 active retracted\n");
         EXPECT_EQ(successors(db), "1<-3 3<-2 ");
       }},
      {"a cycle undone by a forget",
       records,
       {linked("1", "l1", m, n, "supersedes", 1001), linked("2", "l2", n, o, "supersedes", 1002),
        linked("3", "l3", o, m, "supersedes", 1003), forgotten("4", o, 1004)},
       [&](VexlorDB& db) {
         EXPECT_EQ(selection(db),
                   "l1 active selected\nl2 broken_target_forgotten rejected_conflict\n"
                   "l3 broken_source_forgotten rejected_conflict\n");
         EXPECT_EQ(successors(db), "2<-1 ");
       }},
      {"a successor forgotten before its record arrives",
       {records[0], records[1]},
       {records[2], linked("1", "l1", m, n, "supersedes", 1001),
        linked("2", "l2", o, n, "supersedes", 1002), forgotten("3", o, 1003)},
       [&](VexlorDB& db) {
         EXPECT_EQ(selection(db),
                   "l1 active selected\nl2 broken_source_forgotten rejected_conflict\n");
         EXPECT_EQ(successors(db), "2<-1 ");
       }},
      {"two successors and a cycle through the later",
       records,
       {linked("1", "l1", n, m, "supersedes", 1001), linked("2", "l2", o, m, "supersedes", 1002),
        linked("3", "l3", m, o, "supersedes", 1003)},
       [&](VexlorDB& db) {
         // l3 first; l2 would close a cycle with it, so the older l1 holds.
         EXPECT_EQ(selection(db),
                   "l1 active selected\nl2 active rejected_conflict\nl3 active selected\n");
         EXPECT_EQ(successors(db), "1<-2 3<-1 ");
       }},
  });
}

// On an encrypted database the corrections logged before their memory are
// read back sealed and the memory stored sealed, as when they come after it.
TEST(ArrivalOrderTest, CorrectionsBeforeTheirMemoryOnAnEncryptedDatabase) {
  std::array<uint8_t, 32> key{};
  key.fill(9);
  auto db = VexlorDB::open_encrypted(":memory:", kDim, key);
  db->set_embedder(std::make_shared<FakeEmbedder>(kDim, "space-a", "fake"));
  const std::string n = "0190c0de-0000-7000-8000-0000000000b1";
  apply_ops(*db, std::vector{corrected("2", n,
                                       {{"new_text", "the meeting is on tuesday"},
                                        {"metadata_merge", {{"x", 1}}},
                                        {"reembedded", true},
                                        {"reason", "moved to tuesday"}},
                                       1001)});
  apply_ops(*db, std::vector{recorded("1", n, "the meeting is on monday", 1000, 2)});
  const memories::Memory m = *memories::get_untracked(*db, n);
  EXPECT_EQ(m.text, "the meeting is on tuesday");
  EXPECT_EQ(m.metadata, (nlohmann::json{{"k", "v"}, {"x", 1}}));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE text LIKE '%on tuesday%'"), 0);
  EXPECT_EQ(stored_vector(*db, n), FakeEmbedder(kDim).embed("the meeting is on tuesday"));
  const std::vector<memories::RecordRevision> h = memories::history(*db, n);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].prior_text, "the meeting is on monday");
  EXPECT_EQ(h[0].reason, "moved to tuesday");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM record_revisions WHERE reason LIKE "
                           "'%moved to tuesday%'"),
            0);

  // An earlier correction that arrives last takes its place in the history:
  // the prior state it gives the one after it is sealed too.
  apply_ops(*db, std::vector{corrected("0", n, {{"new_text", "the meeting is on sunday"}}, 1000)});
  const std::vector<memories::RecordRevision> refolded = memories::history(*db, n);
  ASSERT_EQ(refolded.size(), 2u);
  EXPECT_EQ(refolded[0].prior_text, "the meeting is on monday");
  EXPECT_EQ(refolded[1].prior_text, "the meeting is on sunday");
  EXPECT_EQ(memories::get_untracked(*db, n)->text, "the meeting is on tuesday");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM record_revisions WHERE prior_text LIKE "
                           "'%meeting%'"),
            0);
}

// A memory whose sealed text no longer opens (a damaged file) and that a
// later resolution brings back: the resolution still holds; nothing blames
// the key.
TEST(ArrivalOrderTest, ADamagedMemoryBroughtBackKeepsTheResolution) {
  std::array<uint8_t, 32> key{};
  key.fill(9);
  auto db = VexlorDB::open_encrypted(":memory:", kDim, key);
  db->set_embedder(std::make_shared<FakeEmbedder>(kDim, "space-a", "fake"));
  apply_ops(*db, std::vector{recorded("1", "x", "the sky is green", 1000, 1),
                             recorded("2", "y", "the sky is blue", 1001, 2),
                             entry("3", "conflict_detect",
                                   {{"conflict_id", "k"}, {"memory_a", "x"}, {"memory_b", "y"}},
                                   1002),
                             resolution("4", "keep_a", "x", "y", 1003),
                             corrected("5", "y", {{"new_importance", 0.9}}, 1004)});
  ASSERT_EQ(status_of(*db, "y"), "tombstoned");
  db->write([](Connection& c) {
    c.exec("UPDATE memories SET text = '" + std::string(44, 'A') + "' WHERE rid = 'y'");
  });
  EXPECT_EQ(apply_ops(*db, std::vector{resolution("6", "keep_b", "y", "x", 1005)}).applied, 1u);
  EXPECT_EQ(status_of(*db, "x"), "tombstoned");
  EXPECT_EQ(lines(*db, "SELECT consolidation_status FROM memories WHERE rid = 'y'"), "active\n");
  EXPECT_EQ(conflicts::get_conflict(*db, "k")->strategy, "keep_b");
}

// Delivery states of a trigger that arrive before the trigger move it when
// it arrives, in the order they were made.
TEST(ArrivalOrderTest, TriggerStatesThatArriveBeforeTheTriggerMoveIt) {
  const OplogEntry fire =
      targeted("1", "trigger_fire", "t", {{"trigger_id", "t"}, {"reason", "r"}}, 1000);
  const OplogEntry deliver =
      targeted("2", "trigger_deliver", "t", {{"trigger_id", "t"}, {"delivered_at", 5}}, 1001);
  const OplogEntry ack =
      targeted("3", "trigger_ack", "t", {{"trigger_id", "t"}, {"acknowledged_at", 6}}, 1002);
  for (const std::vector<OplogEntry>& order :
       {std::vector{fire, deliver, ack}, std::vector{deliver, ack, fire},
        std::vector{deliver, fire, ack}}) {
    SCOPED_TRACE(order[0].op_id + order[1].op_id + order[2].op_id);
    auto db = peer();
    for (const OplogEntry& e : order) apply_ops(*db, std::vector{e});
    EXPECT_EQ(lines(*db,
                    "SELECT status || ' ' || quote(delivered_at) || ' ' || "
                    "quote(acknowledged_at) FROM trigger_log"),
              "acknowledged 5.0 6.0\n");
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

// A peer's saved position may name a reinforcement the log has removed
// since (a newer one of the same memory stands for it): the export resumes
// before its place, so an entry received after it with an older clock still
// goes on, and what is sent again is skipped, even where the receiver has
// removed it too.
TEST(RelayTest, APositionNamingARemovedReinforcementResumesBeforeIt) {
  auto a = peer();
  auto b = peer();
  auto c = peer();
  const std::string old = record(*a, "written first on a");  // older clock
  const std::string mine = record(*b, "written on b");
  auto reinforce = [&](VexlorDB& db) {
    return db.log_op("reinforce", mine, {{"local_only", true}, {"rid", mine}});
  };
  auto pad = [](VexlorDB& db) {
    for (int64_t i = 0; i < oplog_retention::kLagRows + 8; ++i) {
      db.log_op("note", std::nullopt, {{"i", i}});
    }
  };
  auto remove_superseded = [](VexlorDB& db) {
    return db.write([&](Connection& conn) {
      return oplog_retention::remove_superseded_reinforcements(conn).removed;
    });
  };
  const std::string first = reinforce(*b);
  std::vector<OplogEntry> to_c = exported(*b);
  apply_ops(*c, to_c);
  const OplogEntry cursor = to_c.back();
  ASSERT_EQ(cursor.op_id, first);
  reinforce(*b);  // stands for the first
  sync(*a, *b);   // a's older record arrives after the cursor
  pad(*b);
  ASSERT_EQ(remove_superseded(*b), 1u);
  ASSERT_EQ(query_int(*b, "SELECT COUNT(*) FROM oplog WHERE op_id = '" + first + "'"), 0);

  to_c = exported(*b, cursor.hlc, cursor.op_id);
  ApplyResult applied = apply_ops(*c, to_c);
  EXPECT_EQ(text_of(*c, old), "written first on a");
  EXPECT_GT(applied.applied, 0u);
  // The receiver removes its own superseded copy; the sender sends it again
  // from an earlier position: it is not stored again.
  pad(*c);
  ASSERT_EQ(remove_superseded(*c), 1u);
  const int64_t held = query_int(*c, "SELECT COUNT(*) FROM oplog");
  std::vector<OplogEntry> again;
  again.push_back(cursor);
  applied = apply_ops(*c, again);
  EXPECT_EQ(applied.applied, 0u);
  EXPECT_EQ(applied.skipped, 1u);
  EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM oplog"), held);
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
