// The operation log: its three writers, marking entries applied, and the
// per-namespace visible sequence numbers.

#include "base/statement_cache.h"

#include <nlohmann/json.hpp>
#include "base/ids.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"

namespace vexlordb {

namespace {

// The applied flag is the literal 1 here, so a row written through this statement never passes
// through the pending state. The placeholders are positional: a changed column list needs the same
// change in the bind_all call of log_op_in_tx.
constexpr std::string_view kInsertApplied =
    "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
    "embedding_hash, origin_actor, applied, embedding, applied_generation) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?11)";

}  // namespace

std::string VexlorDB::log_op(std::string_view op_type, const std::optional<std::string>& target_rid,
                             const nlohmann::json& payload,
                             const std::optional<Blob>& embedding_hash) {
  // The generation is read and the payload sealed before write() starts, so neither step runs
  // inside the transaction callback. Sealing works in place, hence the copy: the caller's payload
  // stays readable.
  const int64_t generation = applied_generation();
  nlohmann::json stored = payload;
  seal_whole_payload(encryption(), stored);
  return write([&](Connection& c) {
    return log_op_in_tx(c, op_type, target_rid, stored, embedding_hash, std::nullopt,
                        generation);
  });
}

// Stores the payload exactly as given. Unlike log_op it does no sealing, so on an encrypted
// database the caller has to seal content first.
std::string VexlorDB::log_op_in_tx(Connection& c, std::string_view op_type,
                                   const std::optional<std::string>& target_rid,
                                   const nlohmann::json& payload,
                                   const std::optional<Blob>& embedding_hash,
                                   const std::optional<Blob>& embedding,
                                   int64_t applied_generation,
                                   const std::optional<std::string>& op_id) {
  // An id is minted only when none is given (value_or would always mint one).
  std::string id = op_id ? *op_id : new_id();
  // Ticking under the writer lock, inside the transaction, keeps clock
  // order equal to commit order.
  const auto hlc = tick_hlc().to_bytes();
  std::string text = payload_text(payload);
  CachedStatement st = cached_statement(c, kInsertApplied);
  // actor_id_ is bound twice, as actor and as origin, because an entry logged here originates with
  // this instance.
  st->bind_all(id, op_type, now_secs(), target_rid, text, actor_id_,
               std::span<const uint8_t>(hlc), embedding_hash, actor_id_, embedding,
               applied_generation);
  st->run();
  return id;
}

// Writes an entry with applied = 0 and no embedding hash, to be flipped later by mark_op_applied.
// It leaves pending_ops_ untouched, while mark_op_applied lowers that counter.
std::string VexlorDB::log_op_pending_in_tx(Connection& c, std::string_view op_type,
                                           const std::optional<std::string>& target_rid,
                                           const nlohmann::json& payload) {
  std::string id = new_id();
  const auto hlc = tick_hlc().to_bytes();
  std::string text = payload_text(payload);
  CachedStatement st = cached_statement(
      c,
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, 0)");
  st->bind_all(id, op_type, now_secs(), target_rid, text, actor_id_,
               std::span<const uint8_t>(hlc), actor_id_);
  st->run();
  return id;
}

bool VexlorDB::mark_op_applied(const std::string& op_id) {
  const bool changed = write([&](Connection& c) {
    // The applied = 0 condition makes the change happen once per entry. A second call, or an
    // unknown id, matches no row and returns false, so the counter is not lowered twice.
    return c.execute("UPDATE oplog SET applied = 1 WHERE op_id = ?1 AND applied = 0", op_id) > 0;
  });
  if (changed) pending_ops_.fetch_sub(1);
  return changed;
}

void VexlorDB::bump_visible_seq(const std::string& namespace_, uint64_t seq) {
  // The shared pointer lets the counter be updated after the map lock is released.
  std::shared_ptr<std::atomic<uint64_t>> slot;
  {
    std::lock_guard lock(visible_seq_mu_);
    auto& entry = visible_seq_[namespace_];
    if (!entry) entry = std::make_shared<std::atomic<uint64_t>>(0);
    slot = entry;
  }
  uint64_t current = slot->load();
  // Raises the counter but never lowers it. A failed exchange reloads current: with 5 stored and
  // seq 8, a rival write of 7 causes another try, while a rival 9 ends the loop and stays.
  while (current < seq && !slot->compare_exchange_weak(current, seq)) {
  }
  // Waiters are woken even when the value did not rise, so a wakeup alone proves no progress.
  visible_seq_signal_.notify_all();
}

std::optional<uint64_t> VexlorDB::visible_seq(const std::string& namespace_) const {
  std::lock_guard lock(visible_seq_mu_);
  auto it = visible_seq_.find(namespace_);
  // No value means the namespace was never bumped, which differs from a stored 0.
  if (it == visible_seq_.end()) return std::nullopt;
  return it->second->load();
}

}  // namespace vexlordb
