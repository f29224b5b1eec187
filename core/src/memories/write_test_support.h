// Test helpers for the write path's tests (header-only, not part of the
// library).

#ifndef VEXLORDB_MEMORIES_WRITE_TEST_SUPPORT_H_
#define VEXLORDB_MEMORIES_WRITE_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/time.h"
#include "engine/engine.h"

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
    row = load_scoring_row(c, m.rid);
  });
  if (m.status != "tombstoned" && row) db.cache_insert(m.rid, std::move(*row));
  if (!m.embedding.empty() && m.tier == "hot" && m.status != "tombstoned") {
    const uint64_t seq = db.next_delta_seq();
    db.search_state()->delta->append_inner(m.rid, m.embedding, seq, /*published=*/true);
    db.bump_visible_seq(m.namespace_, seq);
  }
}

}  // namespace vexlordb::testing

#endif  // VEXLORDB_MEMORIES_WRITE_TEST_SUPPORT_H_
