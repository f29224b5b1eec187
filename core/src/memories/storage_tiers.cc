/*
 * Moves memories between the hot and cold tiers and chooses which ones to move when too many are
 * hot. archive_one does the whole archive for both archive and evict, which differ only in how
 * they treat its outcome. Archiving touches the index only after the commit, while hydrate stages
 * its vector before the row changes and publishes it after the commit. evict scores the rows under
 * one hold of the writer, lets go of it, then archives each candidate in a transaction of its own.
 */
#include "memories/storage_tiers.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/reservation.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"
#include "vector/vector_hit.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kTarget = "vexlordb::engine::storage";
constexpr double kWeekSecs = 604800.0;

// Keeps a missing embedding apart from a missing row, because archive throws for the first and
// returns false for the second, while evict skips both.
enum class ArchiveOutcome { kArchived, kNotActiveHot, kNoEmbedding };

// The embedding column of the current row as stored bytes; none for NULL.
// A value of another storage class is a damaged row, named as such.
std::optional<Blob> stored_embedding(const Statement& st, int col, std::string_view rid) {
  // The bytes are copied out because the view belongs to the statement's current row, and both
  // callers close the statement before they use them.
  return read_of(SealedRow{"record", rid}, [&]() -> std::optional<Blob> {
    const std::optional<std::span<const uint8_t>> stored = st.checked_opt_blob_view(col);
    if (!stored) return std::nullopt;
    return Blob(stored->begin(), stored->end());
  });
}

nlohmann::json move_payload(std::string_view rid, double now) {
  // Callers pass the same `now` that they write to the row, so the log entry and the row agree on
  // the time.
  return {{"rid", rid}, {"updated_at", now}};
}

// Both early returns come before the first write, so leaving without a commit loses nothing.
ArchiveOutcome archive_one(VexlorDB& db, std::string_view rid) {
  LOG_INFO(kTarget, "archive", {{"rid", std::string(rid)}});
  const EncryptionProvider* provider = db.encryption();
  WriteScope scope = db.begin_write();
  Connection& c = scope.conn();
  // One state is held for the whole move, so the generation in the log entry and the delta that
  // gets the tombstone belong together.
  const std::shared_ptr<const SearchState> state = db.search_state();

  std::optional<Blob> stored;
  {
    Statement st = c.prepare(
        "SELECT embedding FROM memories WHERE rid = ?1 AND storage_tier = 'hot' AND "
        "consolidation_status = 'active'");
    st.bind(1, rid);
    if (!st.step()) return ArchiveOutcome::kNotActiveHot;
    stored = stored_embedding(st, 0, rid);
  }
  // A memory damaged in any value is moved no more than it is read.
  check_memory_intact(db, c, rid);
  // Tested after the damage check, so a damaged memory without an embedding is reported as damaged
  // and not as kNoEmbedding.
  if (!stored) return ArchiveOutcome::kNoEmbedding;

  const std::vector<float> vector =
      deserialize_f32(open_record_embedding_bytes(provider, rid, *stored));
  // Compression has to come before sealing, since encrypted bytes hardly compress.
  const Blob cold = encrypt_embedding(provider, compress_embedding(vector));
  const double now = now_secs();
  // Tier and status need no second test here, as they were checked under this same write scope.
  c.execute(
      "UPDATE memories SET storage_tier = 'cold', embedding = ?1, updated_at = ?2 WHERE rid = ?3",
      cold, now, rid);
  db.log_op_in_tx(c, "archive", std::string(rid), move_payload(rid, now), std::nullopt,
                  std::nullopt, static_cast<int64_t>(state->generation));
  // An exception up to this point leaves the index untouched, because the tombstone is written
  // only after the commit.
  scope.commit();

  // Still under the writer: a later hydrate of this rid cannot reach the
  // index before this tombstone does.
  state->delta->tombstone(rid, db.next_delta_seq());
  return ArchiveOutcome::kArchived;
}

}  // namespace

double keep_score(const KeepScoreInputs& row, double now) {
  // With importance 0.5 and one half-life since the last access this is 0.6 x 0.5 x 0.5 = 0.15. A
  // NaN half_life fails the test and gives 0 as well.
  const double decay = row.half_life > 0
                           ? 0.6 * row.importance *
                                 std::exp2(-(now - row.last_access) / row.half_life)
                           : 0.0;
  const double recency = 0.4 * std::exp(-(now - row.created_at) / kWeekSecs);
  // Clamped at zero because a count of -1 would make the logarithm below minus infinity, and a
  // lower one NaN.
  const double accesses = static_cast<double>(std::max<int64_t>(row.access_count, 0));
  // log(21) is log(1 + 20), so 20 accesses reach the cap. Four accesses give 0.5 x log(5) /
  // log(21), about 0.26.
  const double access = 0.5 * std::min(std::log(1.0 + accesses) / std::log(21.0), 1.0);
  // Floating-point addition depends on grouping, so another order could change the last bits and
  // with them which scores tie.
  return access + (recency + decay);
}

bool archive(VexlorDB& db, std::string_view rid) {
  switch (archive_one(db, rid)) {
    case ArchiveOutcome::kArchived:
      return true;
    case ArchiveOutcome::kNotActiveHot:
      return false;
    case ArchiveOutcome::kNoEmbedding:
      break;
  }
  // Thrown once archive_one has returned, so its write scope is already closed and the row is as
  // it was.
  throw VexlorDbError::InvalidInput(
      str_cat("memory ", rid, " has no stored embedding; there is nothing to archive"));
}

bool hydrate(VexlorDB& db, std::string_view rid) {
  LOG_INFO(kTarget, "hydrate", {{"rid", std::string(rid)}});
  const EncryptionProvider* provider = db.encryption();
  WriteScope scope = db.begin_write();
  Connection& c = scope.conn();
  const std::shared_ptr<const SearchState> state = db.search_state();

  std::optional<Blob> stored;
  bool searchable = false;
  {
    Statement st = c.prepare(
        "SELECT embedding, consolidation_status FROM memories WHERE rid = ?1 AND "
        "storage_tier = 'cold'");
    st.bind(1, rid);
    if (!st.step()) return false;
    stored = stored_embedding(st, 0, rid);
    // A NULL status equals neither text, so such a record comes back hot but unindexed.
    const std::optional<std::string> status = st.column_opt_text(1);
    // Only records that recall may return take part in vector search; a
    // forgotten record comes back hot but stays out of the index.
    searchable = status == "active" || status == "consolidated";
  }
  check_memory_intact(db, c, rid);

  // A cold row without an embedding (nothing was ever indexed for it) only
  // changes tier.
  std::optional<Blob> hot;
  // Declared after `scope` and so destroyed before it: when a later step throws, the staged entry
  // is withdrawn while the write scope still exists.
  std::optional<ReservationGuard> staged;
  if (stored) {
    const std::vector<float> vector =
        decompress_embedding(open_record_embedding_bytes(provider, rid, *stored));
    hot = encrypt_embedding(provider, serialize_f32(vector));
    if (searchable) {
      // Staged hidden before the row changes: when the index refuses the
      // vector, the record stays cold instead of hot and unsearchable.
      const uint64_t seq = db.next_delta_seq();
      if (!state->delta->append_inner(rid, vector, seq, /*published=*/false)) {
        throw VexlorDbError::InvalidInput(
            str_cat("hydrate: rid ", rid, " already staged in the delta at seq ", seq));
      }
      staged.emplace(state->delta, std::string(rid), seq);
    }
  }

  const double now = now_secs();
  // Without a stored embedding `hot` is empty, and the column stays NULL.
  c.execute(
      "UPDATE memories SET storage_tier = 'hot', embedding = ?1, updated_at = ?2 WHERE rid = ?3",
      hot, now, rid);
  db.log_op_in_tx(c, "hydrate", std::string(rid), move_payload(rid, now), std::nullopt,
                  std::nullopt, static_cast<int64_t>(state->generation));
  scope.commit();
  if (staged) {
    // Tells the guard to keep the entry, now that the row is committed. Publishing comes last, so
    // a search cannot find a vector whose row might still roll back.
    staged->mark_committed();
    // The commit cannot be undone at this point, so a missing entry is only logged and the call
    // still returns true.
    if (!staged->publish()) {
      LOG_WARN(kTarget, "hydrate: staged vector missing at publish; rebuild the vector index",
               {{"rid", std::string(rid)}});
    }
  }
  return true;
}

std::vector<std::string> evict(VexlorDB& db, uint64_t max_active) {
  LOG_INFO(kTarget, "evict", {{"max_active", std::to_string(max_active)}});
  std::vector<std::pair<std::string, double>> scored;
  int64_t active_hot = 0;
  {
    // Count and scan share one hold of the writer. The block ends it before archive_one opens its
    // own write scope.
    ConnectionGuard c = db.writer();
    Statement count = c->prepare(
        "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND "
        "storage_tier = 'hot'");
    if (!count.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
    active_hot = count.column_int64(0);
    // The sign is tested before the cast, and returning here keeps the subtraction for `excess`
    // above zero.
    if (active_hot <= 0 || static_cast<uint64_t>(active_hot) <= max_active) return {};

    const double now = now_secs();
    Statement st = c->prepare(
        "SELECT rid, importance, half_life, last_access, created_at, access_count FROM memories "
        "WHERE consolidation_status = 'active' AND storage_tier = 'hot'");
    while (st.step()) {
      std::optional<std::string> rid = intact_rid(st, 0);
      // The row is left out of the candidates but was counted in active_hot.
      if (!rid) continue;
      // A damaged memory is left where it is, as archive_one leaves it.
      const std::optional<double> score = unless_damaged(*rid, [&] {
        return keep_score({.importance = st.checked_double(1),
                           .half_life = st.checked_double(2),
                           .last_access = st.checked_double(3),
                           .created_at = st.checked_double(4),
                           .access_count = st.checked_int64(5)},
                          now);
      });
      if (score) scored.emplace_back(std::move(*rid), *score);
    }
  }

  // Lowest first by the total order of doubles; ties keep the query's order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    // A plain < on doubles is no valid ordering for the sort once a NaN is among the scores.
    return total_order_key(a.second) < total_order_key(b.second);
  });
  const size_t excess = static_cast<size_t>(static_cast<uint64_t>(active_hot) - max_active);
  // With 10 hot and max_active 7 the three lowest stay. The minimum keeps resize from growing the
  // list when damaged rows made it shorter than the excess. A candidate skipped below is not
  // replaced by the next one.
  scored.resize(std::min(scored.size(), excess));

  std::vector<std::string> archived;
  for (const auto& [rid, score] : scored) {
    ArchiveOutcome outcome;
    try {
      outcome = archive_one(db, rid);
    } catch (const VexlorDbError& e) {
      if (is_damage(e)) {  // damaged: left where it is
        log_damaged_record(rid, e);
        continue;
      }
      LOG_WARN(kTarget, "evict stopped by a failed archive",
               {{"rid", rid}, {"archived", std::to_string(archived.size())}});
      // The list of archived rids is lost to the caller here, so the warning above records how
      // many there were.
      throw;
    }
    switch (outcome) {
      case ArchiveOutcome::kArchived:
        archived.push_back(rid);
        break;
      case ArchiveOutcome::kNotActiveHot:  // changed since it was scored
        break;
      case ArchiveOutcome::kNoEmbedding:
        LOG_WARN(kTarget, "evict skipped a memory without a stored embedding", {{"rid", rid}});
        break;
    }
  }
  return archived;
}

}  // namespace vexlordb::memories
