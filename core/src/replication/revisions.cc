/*
 * Keeps the stored revisions of a memory in step with its corrections, so that the row for a
 * correction holds the state just before it was applied. refold_revisions finds the row each
 * correction left, takes a starting state, then replays the corrections through corrected_state,
 * writing a row before each step. It folds and numbers them in the order given, and made_before is
 * the comparison that orders them by clock. logged_corrections_of gathers corrections from the log
 * without sorting them.
 */
#include "replication/revisions.h"

#include <algorithm>
#include <unordered_map>

#include "base/compression.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "memories/history.h"
#include "replication/vectors.h"

namespace vexlordb::replication {

namespace {

// A revision as stored.
struct StoredRevision {
  std::string revision_id;
  int64_t revision_num = 0;
  std::string prior_text;      // stored form
  std::string prior_metadata;  // stored form
  double prior_importance = 0;
  double prior_valence = 0;
  std::optional<std::string> prior_embedding_model;
  std::optional<Blob> prior_embedding_hash;
  std::string origin_actor;
  double applied_at = 0;
  bool derived = false;  // its id is that of one of the corrections in hand
  // Set once a correction has claimed this row. Rows still unmatched at the end of a refold are
  // numbered after the corrections.
  bool matched = false;
};

std::vector<StoredRevision> stored_revisions(Connection& conn, const std::string& rid) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT revision_id, revision_num, prior_text, prior_metadata, prior_importance, "
      "prior_valence, prior_embedding_model, prior_embedding_hash, origin_actor, applied_at FROM "
      "record_revisions WHERE rid = ?1 ORDER BY revision_num");
  st->bind(1, rid);
  std::vector<StoredRevision> out;
  while (st->step()) {
    StoredRevision& r = out.emplace_back();
    r.revision_id = st->checked_text(0);
    r.revision_num = st->column_int64(1);
    r.prior_text = st->checked_text(2);
    r.prior_metadata = st->checked_text(3);
    r.prior_importance = st->checked_double(4);
    r.prior_valence = st->checked_double(5);
    r.prior_embedding_model = st->checked_opt_text(6);
    r.prior_embedding_hash = st->column_opt_blob(7);
    r.origin_actor = st->checked_text(8);
    r.applied_at = st->checked_double(9);
  }
  return out;
}

// The stored revision correction `c` left: by the id derived from its op
// id, or (a local revision written before ids were derived) by its origin
// and time.
StoredRevision* revision_of(std::vector<StoredRevision>& stored,
                            const std::unordered_map<std::string, size_t>& by_id,
                            const HistoryCorrection& c) {
  // The map holds positions in `stored`, so the vector must not grow or be reordered while the map
  // or the returned pointers are in use.
  if (auto it = by_id.find(memories::revision_id_of(c.op_id)); it != by_id.end()) {
    return &stored[it->second];
  }
  const std::optional<double> applied_at = member_number(c.payload, "applied_at");
  if (!applied_at) return nullptr;
  for (StoredRevision& r : stored) {
    // Skipping matched and derived rows keeps one row from serving two corrections. If two
    // corrections share origin and time, the caller's marking of `matched` makes the second take
    // the next such row. Times must be exactly equal.
    if (!r.matched && !r.derived && r.origin_actor == c.origin_actor &&
        r.applied_at == *applied_at) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

// Strict ordering, usable for sorting. A clock that is a prefix of the other comes first: bytes 01
// 02 sort before 01 02 00. Equal clocks fall back to the op id, so the result doesn't depend on
// arrival order.
bool made_before(const HistoryCorrection& a, const HistoryCorrection& b) {
  // Byte by byte: clock values are big-endian, so byte order is clock order.
  const size_t n = std::min(a.hlc.size(), b.hlc.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.hlc[i] != b.hlc[i]) return a.hlc[i] < b.hlc[i];
  }
  if (a.hlc.size() != b.hlc.size()) return a.hlc.size() < b.hlc.size();
  return a.op_id < b.op_id;
}

// Treats a missing key and a JSON null alike. The pointer refers into `p`, so it is valid only
// while `p` lives and is left unchanged.
const nlohmann::json* present(const nlohmann::json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() || it->is_null() ? nullptr : &*it;
}

// The merge is shallow: {"a":1,"b":{"x":1}} merged with {"b":{"y":2}} gives {"a":1,"b":{"y":2}}. A
// null value is stored as null and does not remove its key. If either side is not an object,
// `merge` replaces the whole.
nlohmann::json merged_metadata(const nlohmann::json& current, const nlohmann::json& merge) {
  if (!current.is_object() || !merge.is_object()) return merge;
  nlohmann::json out = current;
  for (const auto& [key, value] : merge.items()) out[key] = value;
  return out;
}

// Text that does not parse becomes an empty object instead of throwing. Valid JSON of another
// kind, such as an array, is returned as it is.
nlohmann::json parsed_metadata(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? nlohmann::json::object() : v;
}

// Values in the payload are absolute, not deltas, so a later correction of the same field wins.
// Fields the payload doesn't give keep their value.
MemoryState corrected_state(MemoryState state, const HistoryCorrection& correction) {
  const nlohmann::json& p = correction.payload;
  if (std::optional<std::string> text = member_text(p, "new_text")) state.text = std::move(*text);
  if (std::optional<double> v = member_number(p, "new_importance")) state.importance = *v;
  if (std::optional<double> v = member_number(p, "new_valence")) state.valence = *v;
  if (const nlohmann::json* merge = present(p, "metadata_merge")) {
    state.metadata = merged_metadata(state.metadata, *merge);
  }
  return state;
}

// Both fields stay empty unless the payload says the correction re-embedded the memory, even if it
// names a prior model or hash.
PriorVector prior_vector_of(const nlohmann::json& payload) {
  PriorVector out;
  if (!member_bool(payload, "reembedded").value_or(false)) return out;
  out.model = member_text(payload, "prior_embedding_model");
  if (std::optional<std::string> hex = member_text(payload, "prior_embedding_hash")) {
    out.hash = hex_decode(*hex);
  }
  return out;
}

// `stored_text` and `stored_metadata` must already be in stored form; only the reason is encrypted
// here. Of `prior`, just importance and valence are read.
void insert_revision(Connection& conn, const EncryptionProvider* enc, const std::string& rid,
                     const HistoryCorrection& correction, int64_t revision_num,
                     const std::string& stored_text, const std::string& stored_metadata,
                     const MemoryState& prior) {
  const nlohmann::json& p = correction.payload;
  const PriorVector vector = prior_vector_of(p);
  // With OR IGNORE, a row whose id or number clashes with a unique one is dropped silently, so
  // callers must free the number first.
  run_cached(conn,
             "INSERT OR IGNORE INTO record_revisions (revision_id, rid, revision_num, prior_text, "
             "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, "
             "origin_actor, prior_embedding_model, prior_embedding_hash) VALUES (?1, ?2, ?3, ?4, "
             "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
             memories::revision_id_of(correction.op_id), rid, revision_num, stored_text,
             stored_metadata, prior.importance, prior.valence,
             encrypt_text(enc, text_or(p, "reason", "")),
             number_or(p, "applied_at", now_secs()), std::span<const uint8_t>(correction.hlc),
             correction.origin_actor, vector.model, vector.hash);
}

std::vector<HistoryCorrection> logged_corrections_of(EntryContext& ctx, const std::string& rid) {
  std::vector<HistoryCorrection> out;
  for (LoggedEntry& e : logged_changes_of(ctx, rid)) {
    if (e.op_type != "correct" || member_text(e.payload, "rid") != rid) continue;
    HistoryCorrection& c = out.emplace_back();
    c.op_id = std::move(e.op_id);
    c.hlc = std::move(e.hlc);
    c.origin_actor = std::move(e.origin_actor);
    c.payload = std::move(e.payload);
  }
  return out;
}

// Returns the state after the last correction. It returns nullopt, before anything is written,
// when there is no state to start from or the starting row is damaged. `unrevised` is used only if
// no correction has a stored row.
std::optional<MemoryState> refold_revisions(EntryContext& ctx, const std::string& rid,
                                            std::span<const HistoryCorrection> corrections,
                                            const MemoryState* unrevised,
                                            std::optional<double> base_importance) {
  const EncryptionProvider* enc = ctx.db.encryption();
  std::vector<StoredRevision> stored = stored_revisions(ctx.conn, rid);
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i = 0; i < stored.size(); ++i) by_id.emplace(stored[i].revision_id, i);
  // This pass must finish before any matching. Otherwise a correction matched by origin and time
  // could take a row that belongs by id to a later one.
  for (const HistoryCorrection& c : corrections) {
    if (auto it = by_id.find(memories::revision_id_of(c.op_id)); it != by_id.end()) {
      stored[it->second].derived = true;
    }
  }
  std::vector<StoredRevision*> revision(corrections.size(), nullptr);
  const StoredRevision* earliest = nullptr;
  for (size_t k = 0; k < corrections.size(); ++k) {
    revision[k] = revision_of(stored, by_id, corrections[k]);
    if (revision[k] == nullptr) continue;
    revision[k]->matched = true;
    // The lowest old number marks the row written before the other matched ones, whatever place
    // its correction now has. Say B has row 1 and an earlier correction A arrives: B's row
    // supplies the state before both, A is inserted as 1, and B becomes 2 with A's changes in its
    // prior state.
    if (earliest == nullptr || revision[k]->revision_num < earliest->revision_num) {
      earliest = revision[k];
    }
  }
  // The state before them all.
  if (earliest == nullptr && unrevised == nullptr) return std::nullopt;
  MemoryState state = earliest == nullptr ? *unrevised : MemoryState{};
  if (earliest != nullptr) {
    std::optional<std::pair<std::string, std::string>> opened = unless_damaged(rid, [&] {
      return std::pair(open_record_text(enc, rid, "text", earliest->prior_text),
                       open_record_text(enc, rid, "metadata", earliest->prior_metadata));
    });
    if (!opened) return std::nullopt;
    state = MemoryState{std::move(opened->first), parsed_metadata(opened->second),
                        earliest->prior_importance, earliest->prior_valence};
  }
  // Overrides the importance from either source, and a correction with `new_importance` still
  // replaces it later.
  if (base_importance) state.importance = *base_importance;

  // Numbers are unique per memory: every revision steps aside first.
  run_cached(ctx.conn,
             "UPDATE record_revisions SET revision_num = -revision_num WHERE rid = ?1 AND "
             "revision_num > 0",
             rid);
  for (size_t k = 0; k < corrections.size(); ++k) {
    // Numbers start at 1. The update above has turned rows 1 and 2 into -1 and -2, so the new
    // numbers meet no old ones.
    const int64_t num = static_cast<int64_t>(k) + 1;
    StoredRevision* r = revision[k];
    if (r == nullptr) {
      insert_revision(ctx.conn, enc, rid, corrections[k], num, encrypt_text(enc, state.text),
                      encrypt_text(enc, payload_text(state.metadata)), state);
    } else {
      // Stored forms are kept where the values stay.
      const std::optional<std::string> text =
          unless_damaged(rid, [&] { return open_record_text(enc, rid, "text", r->prior_text); });
      const std::optional<std::string> metadata = unless_damaged(
          rid, [&] { return open_record_text(enc, rid, "metadata", r->prior_metadata); });
      // Damaged text opens as an empty optional, which equals no string, so the row is rewritten
      // from the folded state.
      const std::string stored_text =
          text == state.text ? r->prior_text : encrypt_text(enc, state.text);
      // Metadata is compared as parsed JSON, so a difference in spacing or key order alone doesn't
      // cause a rewrite.
      const std::string stored_metadata =
          metadata && parsed_metadata(*metadata) == state.metadata
              ? r->prior_metadata
              : encrypt_text(enc, payload_text(state.metadata));
      const PriorVector vector = prior_vector_of(corrections[k].payload);
      run_cached(ctx.conn,
                 "UPDATE record_revisions SET revision_num = ?1, prior_text = ?2, prior_metadata = "
                 "?3, prior_importance = ?4, prior_valence = ?5, prior_embedding_model = ?6, "
                 "prior_embedding_hash = ?7, hlc = ?8 WHERE revision_id = ?9",
                 num, stored_text, stored_metadata, state.importance, state.valence,
                 vector.model, vector.hash,
                 std::span<const uint8_t>(corrections[k].hlc), r->revision_id);
    }
    // Must follow the write above, since the row records the state before this correction and the
    // next row needs the state after it.
    state = corrected_state(std::move(state), corrections[k]);
  }
  // Unmatched rows keep their contents and relative order but need positive numbers again: after
  // two corrections, the first of them gets 3.
  int64_t num = static_cast<int64_t>(corrections.size());
  for (const StoredRevision& r : stored) {
    if (r.matched) continue;
    run_cached(ctx.conn, "UPDATE record_revisions SET revision_num = ?1 WHERE revision_id = ?2",
               ++num, r.revision_id);
  }
  return state;
}

}  // namespace vexlordb::replication
