// Test helpers for the write path's tests (header-only, not part of the
// library).

#ifndef VEXLORDB_MEMORIES_WRITE_TEST_SUPPORT_H_
#define VEXLORDB_MEMORIES_WRITE_TEST_SUPPORT_H_

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/admission.h"

namespace vexlordb::testing {

// One memory row as a fixture writes it.
struct StoredMemory {
  std::string rid;
  std::string text = "a stored memory";
  std::string namespace_ = "default";
  std::string memory_type = "episodic";
  double importance = 0.5;
  std::string status = "active";  // consolidation_status
  std::string tier = "hot";       // storage_tier
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<float> embedding;   // empty: no embedding stored
  double created_at = 0;          // 0: now
};

// Writes the row directly (text and metadata sealed when the database is
// encrypted, the embedding stored plain or sealed likewise), enters it in the
// scoring cache and publishes its vector when it is active or consolidated
// and hot. No operation-log entry is written: this is a fixture, not a write
// path.
inline void store_memory(VexlorDB& db, const StoredMemory& m) {
  const double created = m.created_at != 0 ? m.created_at : now_secs();
  const std::optional<Blob> embedding =
      m.embedding.empty() ? std::nullopt
                          : std::optional<Blob>(encrypt_embedding(db.encryption(),
                                                                  serialize_f32(m.embedding)));
  std::optional<ScoringRow> row;
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
        "last_access, consolidation_status, storage_tier, metadata, namespace, "
        "created_at_unix_micros, embedding_generation) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?5, ?7, "
        "?8, ?9, ?10, ?11, 0)",
        m.rid, m.memory_type, encrypt_text(db.encryption(), m.text), embedding, created,
        m.importance, m.status, m.tier, encrypt_text(db.encryption(), m.metadata.dump()),
        m.namespace_, static_cast<int64_t>(created * 1e6));
    row = load_scoring_row(c, db.encryption(), m.rid);
  });
  if (m.status != "tombstoned" && row) db.cache_insert(m.rid, std::move(*row));
  if (!m.embedding.empty() && m.tier == "hot" && m.status != "tombstoned") {
    const uint64_t seq = db.next_delta_seq();
    db.search_state()->delta->append_inner(m.rid, m.embedding, seq, /*published=*/true);
    db.bump_visible_seq(m.namespace_, seq);
  }
}

// A vector of `dim` elements that differs for every seed.
inline std::vector<float> seeded_vector(size_t dim, int seed) {
  std::vector<float> v(dim);
  for (size_t i = 0; i < dim; ++i) {
    v[i] = static_cast<float>(((seed + 1) * 7919 + static_cast<int>(i) * 104729) % 997) / 997.0f;
  }
  v[static_cast<size_t>(seed) % dim] += 2.0f;
  return v;
}

// One memory to record, with a vector of `dim` elements.
inline memories::RecordInput record_input(std::string text, size_t dim = 8, int seed = 0) {
  memories::RecordInput in;
  in.text = std::move(text);
  in.embedding = seeded_vector(dim, seed);
  return in;
}

// What a write leaves behind, counted; two equal snapshots mean nothing was
// written in between.
struct WriteCounts {
  int64_t memories = 0;
  int64_t oplog = 0;
  int64_t claims = 0;
  int64_t stats = 0;  // sum of namespace_importance_stats.count
  int64_t entities = 0;
  int64_t memory_entities = 0;
  int64_t sessions = 0;  // sum of sessions.memory_count
  size_t delta = 0;
  size_t cache = 0;
  uint64_t pending = 0;
  uint64_t flagged = 0;

  bool operator==(const WriteCounts&) const = default;
};

inline WriteCounts write_counts(VexlorDB& db) {
  WriteCounts c;
  c.memories = query_int(db, "SELECT COUNT(*) FROM memories");
  c.oplog = query_int(db, "SELECT COUNT(*) FROM oplog");
  c.claims = query_int(db, "SELECT COUNT(*) FROM idempotency_claims");
  c.stats = query_int(db, "SELECT COALESCE(SUM(count), 0) FROM namespace_importance_stats");
  c.entities = query_int(db, "SELECT COUNT(*) FROM entities");
  c.memory_entities = query_int(db, "SELECT COUNT(*) FROM memory_entities");
  c.sessions = query_int(db, "SELECT COALESCE(SUM(memory_count), 0) FROM sessions");
  c.delta = db.search_state()->delta->delta_len();
  c.cache = db.scoring_cache().size();
  c.pending = db.pending_ops();
  c.flagged = db.provenance_flagged_counter().load();
  return c;
}

inline std::ostream& operator<<(std::ostream& os, const WriteCounts& c) {
  return os << "{memories " << c.memories << ", oplog " << c.oplog << ", claims " << c.claims
            << ", stats " << c.stats << ", entities " << c.entities << ", memory_entities "
            << c.memory_entities << ", sessions " << c.sessions << ", delta " << c.delta
            << ", cache " << c.cache << ", pending " << c.pending << ", flagged " << c.flagged
            << "}";
}

// The JSON payload of the oplog entry of `op_type` for `rid`.
inline nlohmann::json oplog_payload(VexlorDB& db, const std::string& op_type,
                                    const std::string& rid) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT payload FROM oplog WHERE op_type = ?1 AND target_rid = ?2");
  st.bind_all(op_type, rid);
  if (!st.step()) return nullptr;
  return nlohmann::json::parse(st.column_text(0));
}

// An in-memory engine of dimension 8 with a FakeEmbedder attached.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    embedder_ = std::make_shared<FakeEmbedder>(8, "fp-1", "fake");
    db_->set_embedder(embedder_);
  }
  // The rids the delta index finds nearest to `query`.
  std::vector<std::string> nearest(std::span<const float> query, size_t k = 1) {
    std::vector<std::string> rids;
    for (const VectorHit& hit : db_->search_state()->delta->search(query, k)) {
      rids.push_back(hit.rid);
    }
    return rids;
  }
  std::shared_ptr<VexlorDB> db_;
  std::shared_ptr<FakeEmbedder> embedder_;
};

}  // namespace vexlordb::testing

#endif  // VEXLORDB_MEMORIES_WRITE_TEST_SUPPORT_H_
