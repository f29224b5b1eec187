/*
 * Closes open conflicts between two memories, either by a strategy (keep one, keep both, or merge
 * into a new text) or by dismissal. resolve_conflict makes its checks on a copy of the conflict,
 * then forgets or records memories, and last of all marks the row and logs the operation in one
 * write transaction; dismiss_conflict does only that last part. Both updates match only a row
 * whose status is still open, so the first to close a conflict decides its outcome. A loser's
 * tombstone reason carries the conflict's id, which conflict_of_tombstone_reason reads back.
 */
#include "conflicts/resolution.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "conflicts/conflict_store.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "memories/forget.h"
#include "memories/memory.h"
#include "memories/record.h"

namespace vexlordb::conflicts {
namespace {

constexpr const char* kSupersedeMerge = "supersede_merge";
constexpr double kDefaultImportance = 0.5;
constexpr std::string_view kTombstonePrefix = "conflict:";

// A resolution or dismissal note as stored: sealed like memory texts when
// encryption at rest is on (a user's words about the memories).
std::optional<std::string> sealed_note(const EncryptionProvider* provider,
                                       const std::optional<std::string>& note) {
  // An absent note stays absent in the row; only a note that was given goes to encrypt_text.
  if (!note) return std::nullopt;
  return encrypt_text(provider, *note);
}

// An unset value becomes JSON null, so the resolution payload has the same keys whatever the
// strategy.
nlohmann::json opt_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The open conflict `id`, or the refusal that fits it.
Conflict open_conflict(VexlorDB& db, const std::string& id) {
  std::optional<Conflict> found = get_conflict(db, id);
  if (!found) throw VexlorDbError::NotFoundOf("conflict", id);
  // Status is tested before type, so a closed supersede_merge conflict is reported as closed.
  if (found->status != kStatusOpen) {
    throw VexlorDbError::Sync(str_cat("conflict ", id, " is already ", found->status));
  }
  if (found->conflict_type == kSupersedeMerge) {
    throw VexlorDbError::InvalidInput(
        str_cat("conflict ", id,
                " is structural (supersede_merge: concurrent successors of one record) and "
                "cannot be resolved with generic keep_a/keep_b/merge strategies; use the "
                "structural supersedes resolver"));
  }
  return std::move(*found);
}

// The stored status of `id` read on the caller's connection; none when no
// row has that id.
std::optional<std::string> stored_status(Connection& conn, const std::string& id) {
  // Runs on the connection in hand, so that the write transactions below see the row as it stands
  // within them.
  Statement st = conn.prepare("SELECT status FROM conflicts WHERE conflict_id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.checked_text(0);
}

struct Keep {
  std::string winner;
  std::string loser;
};

// Winner and loser of keep_a / keep_b, refused unless the winner is one of
// the two memories, is live, and is not also the loser.
Keep choose_keep(VexlorDB& db, const Conflict& c, const ResolveRequest& req) {
  // Whatever is not keep_a counts as keep_b here, so the caller must have ruled out the other
  // strategies.
  const bool keep_a = req.strategy == kStrategyKeepA;
  // An explicit winner_rid overrides the side the strategy names: keep_a with winner_rid set to
  // memory_b keeps b and forgets a.
  const std::string winner = req.winner_rid.value_or(keep_a ? c.memory_a : c.memory_b);
  if (winner != c.memory_a && winner != c.memory_b) {
    throw VexlorDbError::InvalidInput(str_cat("winner_rid ", winner, " is neither memory of conflict ",
                                              c.conflict_id, " (", c.memory_a, ", ", c.memory_b,
                                              ")"));
  }
  if (c.memory_a == c.memory_b) {
    throw VexlorDbError::InvalidInput(str_cat("conflict ", c.conflict_id, " joins memory ",
                                              c.memory_a,
                                              " to itself; keeping it would forget it: use "
                                              "keep_both or dismiss the conflict"));
  }
  // Only the winner has to be live; the loser may be gone already.
  const std::optional<memories::Memory> kept = memories::get_untracked(db, winner);
  if (!kept || kept->consolidation_status == "tombstoned") {
    throw VexlorDbError::InvalidInput(str_cat("winner ", winner, " of conflict ", c.conflict_id,
                                              " is not a live memory; keeping it would leave "
                                              "the fact with none"));
  }
  return {winner, winner == c.memory_a ? c.memory_b : c.memory_a};
}

// Records the merged memory and returns its rid.
std::string record_merged(VexlorDB& db, const Conflict& c, const std::string& text,
                          const std::vector<float>& embedding) {
  const std::optional<memories::Memory> a = memories::get_untracked(db, c.memory_a);
  const std::optional<memories::Memory> b = memories::get_untracked(db, c.memory_b);
  memories::RecordInput in;
  in.text = text;
  in.memory_type = "semantic";
  // The higher importance survives: 0.7 and 0.9 give 0.9. A memory that is not found counts as
  // 0.5, so 0.2 beside a missing one gives 0.5.
  in.importance = std::max(a ? a->importance : kDefaultImportance,
                           b ? b->importance : kDefaultImportance);
  in.valence = 0.0;
  in.half_life = 604800.0;
  in.certainty = 0.8;
  // Keeps both source rids and the conflict's id, so the merged memory can be traced back after
  // its sources are forgotten.
  in.metadata = {{"merged_from", {c.memory_a, c.memory_b}}, {"conflict_id", c.conflict_id}};
  in.namespace_ = a ? a->namespace_ : "default";
  in.domain = "general";
  in.source = "user";
  // Embedded like any recorded text, so the surviving fact stays findable
  // by similarity; NoEmbedder (nothing written) when the engine has none.
  if (embedding.empty()) return memories::record_text(db, in);
  in.embedding = embedding;
  return memories::record(db, in);
}

}  // namespace

ConflictResolutionResult resolve_conflict(VexlorDB& db, const ResolveRequest& req) {
  // This copy is read before the final transaction, which is why the UPDATE below tests the status
  // again.
  const Conflict c = open_conflict(db, req.conflict_id);

  // Every refusal before the first write.
  const bool keep_one = req.strategy == kStrategyKeepA || req.strategy == kStrategyKeepB;
  const bool merge = req.strategy == kStrategyMerge;
  if (!keep_one && !merge && req.strategy != kStrategyKeepBoth) {
    throw VexlorDbError::Sync(str_cat("unknown resolution strategy: ", req.strategy, " (expected ",
                                      kStrategyKeepA, ", ", kStrategyKeepB, ", ",
                                      kStrategyKeepBoth, " or ", kStrategyMerge, ")"));
  }
  if (merge && !req.new_text) throw VexlorDbError::Sync("merge strategy requires new_text");
  // Filled for keep_a and keep_b only, and tested after the checks to choose the branch.
  std::optional<Keep> keep;
  if (keep_one) keep = choose_keep(db, c, req);
  const bool kept_both = req.strategy == kStrategyKeepBoth;
  // Naming a winner is optional under keep_both, but a named one must be a side of this conflict.
  if (kept_both && req.kept_both_winner && *req.kept_both_winner != c.memory_a &&
      *req.kept_both_winner != c.memory_b) {
    throw VexlorDbError::InvalidInput(str_cat("winner ", *req.kept_both_winner,
                                              " is neither memory of conflict ", c.conflict_id,
                                              " (", c.memory_a, ", ", c.memory_b, ")"));
  }

  ConflictResolutionResult result{c.conflict_id, req.strategy, std::nullopt, false, std::nullopt};
  std::optional<std::string> loser;
  if (keep) {
    // false when it was forgotten already
    memories::forget(db, keep->loser, conflict_tombstone_reason(c.conflict_id));
    result.winner_rid = keep->winner;
    result.loser_tombstoned = true;
    loser = keep->loser;
  } else if (merge) {
    // The merged memory comes first: record_merged reads both originals, and if it throws, as with
    // no embedder, neither has been forgotten.
    const std::string merged = record_merged(db, c, *req.new_text, req.merged_embedding);
    // Unlike the loser of a keep, these two are forgotten without a reason naming the conflict,
    // and the payload's loser_rid stays null.
    memories::forget(db, c.memory_a);
    memories::forget(db, c.memory_b);
    result.winner_rid = merged;
    result.new_memory_rid = merged;
    result.loser_tombstoned = true;
  } else if (kept_both) {
    result.winner_rid = req.kept_both_winner;
  }

  // One clock reading serves both the payload and the row, so the two agree on the time.
  const double now = now_secs();
  nlohmann::json payload = {
      {"conflict_id", c.conflict_id},
      {"loser_rid", opt_json(loser)},
      {"new_text", opt_json(req.new_text)},
      {"resolution_note", opt_json(req.resolution_note)},
      {"resolved_at", now},
      {"resolved_by", db.actor_id()},
      {"strategy", req.strategy},
      {"winner_rid", opt_json(result.winner_rid)},
  };
  // The merged text and the note speak of memory content.
  seal_payload(db.encryption(), payload, {"new_text", "resolution_note"});
  // The status change and its log entry share a transaction, and the log is reached only when a
  // row was changed.
  db.write([&](Connection& conn) {
    const int64_t changed = conn.execute(
        "UPDATE conflicts SET status = 'resolved', resolved_at = ?1, resolved_by = ?2, "
        "strategy = ?3, winner_rid = ?4, resolution_note = ?5 WHERE conflict_id = ?6 AND "
        "status = 'open'",
        now, db.actor_id(), req.strategy, result.winner_rid,
        sealed_note(db.encryption(), req.resolution_note), c.conflict_id);
    // Closed by another writer since it was read: its outcome stands.
    if (changed == 0) {
      // The status is read again for the message, since the copy in `c` still says open; a row
      // that is gone is reported as deleted.
      throw VexlorDbError::Sync(
          str_cat("conflict ", c.conflict_id, " is already ",
                  stored_status(conn, c.conflict_id).value_or("deleted")));
    }
    db.log_op_in_tx(conn, "conflict_resolve", c.conflict_id, payload, std::nullopt, std::nullopt,
                    db.applied_generation());
  });
  return result;
}

std::string conflict_tombstone_reason(std::string_view conflict_id) {
  return str_cat(kTombstonePrefix, conflict_id);
}

std::optional<std::string> conflict_of_tombstone_reason(std::string_view reason) {
  // The prefix with no id after it gives none: "conflict:" is turned down, while "conflict:c7"
  // gives "c7".
  if (!reason.starts_with(kTombstonePrefix) || reason.size() == kTombstonePrefix.size()) {
    return std::nullopt;
  }
  return std::string(reason.substr(kTombstonePrefix.size()));
}

// No memory is touched and the conflict's type is not looked at, so unlike resolve_conflict this
// also accepts a supersede_merge row.
void dismiss_conflict(VexlorDB& db, std::string_view conflict_id,
                      const std::optional<std::string>& note) {
  const std::string id(conflict_id);
  const double now = now_secs();
  // Logged under the same operation name as a resolution; the dismissed key, which a resolution's
  // payload lacks, tells the two apart.
  nlohmann::json payload = {
      {"conflict_id", id},       {"dismissed", true},       {"resolution_note", opt_json(note)},
      {"resolved_at", now},      {"resolved_by", db.actor_id()}, {"strategy", kStrategyKeepBoth},
  };
  seal_payload(db.encryption(), payload, {"resolution_note"});
  db.write([&](Connection& conn) {
    const int64_t changed = conn.execute(
        "UPDATE conflicts SET status = 'dismissed', resolved_at = ?1, resolved_by = ?2, "
        "strategy = 'keep_both', resolution_note = ?3 WHERE conflict_id = ?4 AND status = 'open'",
        now, db.actor_id(), sealed_note(db.encryption(), note), id);
    if (changed == 0) {
      // Already closed: left as it is, nothing logged. Unknown: refused.
      if (!stored_status(conn, id)) {
        throw VexlorDbError::NotFoundOf("conflict", id);
      }
      return;
    }
    db.log_op_in_tx(conn, "conflict_resolve", id, payload, std::nullopt, std::nullopt,
                    db.applied_generation());
  });
}

}  // namespace vexlordb::conflicts
