// Fixtures for the trigger tests (header-only, not part of the library):
// memory rows with chosen times and scores, written directly.

#ifndef VEXLORDB_COGNITION_TRIGGER_TEST_SUPPORT_H_
#define VEXLORDB_COGNITION_TRIGGER_TEST_SUPPORT_H_

#include <optional>
#include <string>
#include <vector>

#include "base/compression.h"
#include "base/strings.h"
#include "base/encryption.h"
#include "base/time.h"
#include "cognition/trigger_log.h"
#include "engine/engine.h"

namespace vexlordb::testing {

inline constexpr double kDaySecs = 86400.0;

struct MemoryRow {
  std::string rid;
  std::string text = "a memory";
  std::string type = "episodic";
  double importance = 0.5;
  double half_life = 604800.0;
  double valence = 0.0;
  double age_days = 0;                      // created this long before now
  std::optional<double> idle_days;          // last access this long ago; default: age_days
  std::string status = "active";            // consolidation_status
  std::string tier = "hot";                 // cold: the embedding is stored compressed
  std::vector<float> embedding;             // empty: none stored
};

// Writes the row as stored (text and embedding sealed on an encrypted
// database). No operation-log entry, no index or cache update.
inline void put_memory(VexlorDB& db, const MemoryRow& m) {
  const double now = now_secs();
  const double created = now - m.age_days * kDaySecs;
  const double accessed = now - m.idle_days.value_or(m.age_days) * kDaySecs;
  std::optional<Blob> embedding;
  if (!m.embedding.empty()) {
    embedding = encrypt_embedding(db.encryption(), m.tier == "cold"
                                                       ? compress_embedding(m.embedding)
                                                       : serialize_f32(m.embedding));
  }
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
        "half_life, last_access, valence, consolidation_status, storage_tier) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        m.rid, m.type, encrypt_text(db.encryption(), m.text), embedding, created, m.importance,
        m.half_life, accessed, m.valence, m.status, m.tier);
  });
}

// Runs one statement on the writer, as the SQL proxy would.
template <typename... Args>
inline int64_t exec(VexlorDB& db, std::string_view sql, const Args&... args) {
  return db.write([&](Connection& c) { return c.execute(sql, args...); });
}

// The first column of the first row, as text.
inline std::string query_text(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(sql);
  st.step();
  return st.column_text(0);
}

inline cognition::Trigger make_trigger(std::string type, std::vector<std::string> rids = {},
                                       double urgency = 0.5) {
  cognition::Trigger t;
  t.trigger_type = std::move(type);
  t.reason = "because";
  t.urgency = urgency;
  t.source_rids = std::move(rids);
  t.suggested_action = "look";
  return t;
}

}  // namespace vexlordb::testing

#endif  // VEXLORDB_COGNITION_TRIGGER_TEST_SUPPORT_H_
