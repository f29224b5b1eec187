/*
 * Ties what a caller does with a recalled memory to the episode that showed it, as one row of
 * training signal. Labels meet in one lookup-then-insert step that needs an open write
 * transaction; record_ranking_label supplies one after flushing queued impressions, and feedback
 * and rejections go through it.
 */
#include "recall/ranking_labels.h"

#include "base/compression.h"
#include "base/encryption.h"
#include "base/ids.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "engine/engine.h"

namespace vexlordb::recall {

namespace {

constexpr double kImpressionWindowSecs = 604800.0;  // seven days

}  // namespace

bool store_ranking_label_in_tx(Connection& conn, std::string_view rid, std::string_view source,
                               double weight, int32_t polarity, double at) {
  // Copied out in an inner scope, so the SELECT's statement is released before the INSERT's is
  // taken.
  std::optional<std::string> episode;
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT episode_id FROM recall_impressions WHERE rid = ?1 AND created_at >= ?2 AND "
        "created_at <= ?3 ORDER BY created_at DESC LIMIT 1");
    // Both ends are inclusive: at = 1000000 searches 395200 to 1000000. An impression later than
    // `at` is skipped, so a label stored late still goes to the recall that came before the act.
    st->bind_all(rid, at - kImpressionWindowSecs, at);
    if (st->step()) episode = st->column_text(0);
  }
  if (!episode) return false;
  CachedStatement insert = cached_statement(
      conn,
      "INSERT OR IGNORE INTO ranking_labels (label_id, episode_id, rid, source, polarity, "
      "weight, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  insert->bind_all(new_id(), *episode, rid, source, static_cast<int64_t>(polarity), weight, at);
  // An ignored insert changes no row, so a duplicate label returns false instead of throwing.
  return insert->run() > 0;
}

bool store_caller_used_in_tx(Connection& conn, std::string_view rid, double at) {
  return store_ranking_label_in_tx(conn, rid, "caller_used", 0.3, 1, at);
}

bool record_ranking_label(VexlorDB& db, std::string_view rid, std::string_view source,
                          double weight, int32_t polarity) {
  // The impressions recalls queued are committed first, so the latest
  // recall's episode is found.
  db.flush_deferred();
  const double now = now_secs();
  return db.write([&](Connection& c) {
    return store_ranking_label_in_tx(c, rid, source, weight, polarity, now);
  });
}

void recall_feedback(VexlorDB& db, const FeedbackInput& in) {
  const double now = now_secs();
  const EncryptionProvider* enc = db.encryption();
  std::optional<std::string> query_text;
  if (in.query_text) query_text = encrypt_text(enc, *in.query_text);
  std::optional<Blob> query_embedding;
  if (in.query_embedding) query_embedding = encrypt_embedding(enc, serialize_f32(*in.query_embedding));
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO recall_feedback (query_text, query_embedding, rid, feedback, "
        "score_at_retrieval, rank_at_retrieval, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        query_text, query_embedding, in.rid, encrypt_text(enc, in.feedback), in.score_at_retrieval,
        in.rank_at_retrieval, now);
    // Counts verdicts, not labels: it rises even when the label below is ignored or finds no
    // impression.
    c.execute("UPDATE learned_weights SET feedback_count = feedback_count + 1 WHERE id = 1");
  });
  const int32_t polarity = in.feedback == "irrelevant" ? -1 : 1;
  // Runs after the verdict's transaction has ended, so a failure here cannot roll the verdict
  // back.
  try {
    record_ranking_label(db, in.rid, "explicit", 1.0, polarity);
  } catch (const VexlorDbError&) {
    // The verdict is kept; the label is a hint for learning.
  }
}

uint64_t reject_recalled(VexlorDB& db, std::span<const std::string> rids) {
  uint64_t stored = 0;
  for (const std::string& rid : rids) {
    // Each rid gets its own flush and transaction, and a repeated rid counts once.
    if (record_ranking_label(db, rid, "rejected_refine", 0.5, -1)) ++stored;
  }
  return stored;
}

}  // namespace vexlordb::recall
