#include "recall/hydration.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "recall/recall_state.h"
#include "recall/scoring.h"
#include "vector/delta_index.h"
#include "vector/hnsw.h"
#include "vector/search_state.h"

namespace vexlordb::recall {

namespace {

constexpr double kSecsPerDay = 86400.0;
constexpr double kAgedAfterDays = 90.0;
constexpr int64_t kRarelyConfirmedBelow = 2;  // accesses

std::atomic<uint64_t> g_embeddings_from_storage{0};

// Calls fn(chunk) for consecutive chunks of at most kRidsPerStatement rids.
template <typename Fn>
void for_each_chunk(std::span<const std::string> rids, Fn&& fn) {
  for (size_t start = 0; start < rids.size(); start += kRidsPerStatement) {
    fn(rids.subspan(start, std::min(kRidsPerStatement, rids.size() - start)));
  }
}

// The IN-list lengths statements are prepared for. A chunk is bound into
// the shortest that holds it, the unused places bound to NULL (which
// matches no rid), so each statement is prepared once per connection and
// then taken from its statement cache. A recall's final list (top_k 10 by
// default) fits the 16: every unused place costs the statement a bound
// value and an entry of its IN list.
constexpr size_t kInListSizes[] = {8, 16, 64, kRidsPerStatement};

size_t in_list_size(size_t n) {
  for (size_t size : kInListSizes) {
    if (n <= size) return size;
  }
  return kRidsPerStatement;
}

// Runs `head` + "(?1,...,?m)" over every chunk of `rids` on `conn`, calling
// row(statement) for each row.
template <typename Row>
void select_in_chunks(Connection& conn, std::string_view head, std::span<const std::string> rids,
                      Row&& row) {
  for_each_chunk(rids, [&](std::span<const std::string> chunk) {
    const size_t size = in_list_size(chunk.size());
    CachedStatement st = cached_statement(conn, str_cat(head, "(", placeholder_list(size), ")"));
    for (size_t i = 0; i < size; ++i) {
      if (i < chunk.size()) {
        st->bind(static_cast<int>(i + 1), chunk[i]);
      } else {
        st->bind(static_cast<int>(i + 1), nullptr);
      }
    }
    while (st->step()) row(*st);
  });
}

}  // namespace

std::string placeholder_list(size_t n) {
  std::string out;
  out.reserve(n * 5);
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

std::unordered_set<std::string> superseded_rids_among(VexlorDB& db,
                                                      std::span<const std::string> rids) {
  std::unordered_set<std::string> out;
  if (rids.empty()) return out;
  const std::vector<std::string_view> views(rids.begin(), rids.end());
  const std::vector<bool> superseded = recall_state(db).superseded.superseded_flags(db, views);
  for (size_t i = 0; i < rids.size(); ++i) {
    if (superseded[i]) out.insert(rids[i]);
  }
  return out;
}

std::unordered_map<std::string, Blob> fetch_embeddings_by_rids(VexlorDB& db,
                                                               std::span<const std::string> rids) {
  std::unordered_map<std::string, Blob> out;
  for_each_chunk(rids, [&](std::span<const std::string> chunk) {
    auto rows = db.read_embeddings_for_rids(chunk);
    g_embeddings_from_storage.fetch_add(rows.size(), std::memory_order_relaxed);
    for (auto& [rid, row] : rows) out.insert_or_assign(rid, std::move(row.bytes));
  });
  return out;
}

uint64_t embeddings_read_from_storage() {
  return g_embeddings_from_storage.load(std::memory_order_relaxed);
}

namespace {

// A row as a statement read it: the text and metadata as stored (sealed on
// an encrypted database), the rest as served.
template <typename Row>
struct StoredRow {
  Row row;
  std::string text;
  std::string metadata;
};

// The rows with their text opened and their metadata opened and parsed. A
// row whose text or metadata does not open, or whose metadata is not JSON
// nested at most kJsonReadDepth deep, is damaged: it is left out, with an
// error log naming it. Run after the connection is released.
template <typename Row>
std::unordered_map<std::string, Row> open_stored_rows(
    VexlorDB& db, std::unordered_map<std::string, StoredRow<Row>> stored) {
  const EncryptionProvider* provider = db.encryption();
  std::unordered_map<std::string, Row> out;
  out.reserve(stored.size());
  for (auto& [rid, s] : stored) {
    std::optional<Row> opened = intact_record(rid, [&] {
      s.row.text = open_record_text(provider, rid, "text", s.text);
      s.row.metadata =
          parse_stored_json("metadata", open_record_text(provider, rid, "metadata", s.metadata));
      return std::move(s.row);
    });
    if (opened) out.insert_or_assign(rid, std::move(*opened));
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, TextAndMetadata> fetch_text_metadata_by_rids(
    VexlorDB& db, std::span<const std::string> rids) {
  std::unordered_map<std::string, StoredRow<TextAndMetadata>> stored;
  if (rids.empty()) return {};
  {
    ConnectionGuard c = db.reader();
    select_in_chunks(
        *c, "SELECT rid, text, metadata, consolidation_status FROM memories WHERE rid IN ", rids,
        [&](Statement& st) {
          std::optional<std::string> rid = intact_rid(st, 0);
          if (!rid) return;
          std::optional<StoredRow<TextAndMetadata>> row = intact_record(*rid, [&] {
            StoredRow<TextAndMetadata> row;
            row.text = st.checked_text(1);
            row.metadata = st.checked_text(2);
            row.row.status = st.checked_text(3);
            return row;
          });
          if (row) stored.insert_or_assign(std::move(*rid), std::move(*row));
        });
  }
  return open_stored_rows(db, std::move(stored));
}

namespace {

// The aged rule: over 90 days old and fewer than 2 accesses.
void stamp_aged(RecallResult& r, double created_at, double updated_at, int64_t access_count,
                double now) {
  const double age_days = std::max(now - created_at, 0.0) / kSecsPerDay;
  if (access_count < kRarelyConfirmedBelow && age_days > kAgedAfterDays) {
    r.aged_last_verified = updated_at;
    r.why_retrieved.push_back(str_cat("\u26a0 ", scoring::fixed(age_days, 0),
                                      "d old, rarely confirmed \u2014 verify it is still "
                                      "current"));
  }
}

// The successor of each result's memory, from the superseded index.
std::vector<std::optional<std::string>> successors_of_results(
    VexlorDB& db, const std::vector<RecallResult>& results) {
  std::vector<std::string_view> rids;
  rids.reserve(results.size());
  for (const RecallResult& r : results) rids.push_back(r.rid);
  return recall_state(db).superseded.successors_of(db, rids);
}

}  // namespace

void stamp_superseded(VexlorDB& db, RecallResult& r, const std::string& successor) {
  r.superseded = true;
  r.superseded_by = successor;
  r.why_retrieved.push_back("\u26a0 superseded by a newer record \u2014 likely outdated");
  db.superseded_served_counter().fetch_add(1);
}

std::unordered_map<std::string, FinalRow> fetch_final_rows(VexlorDB& db,
                                                           std::span<const std::string> rids) {
  std::unordered_map<std::string, StoredRow<FinalRow>> stored;
  if (rids.empty()) return {};
  {
    ConnectionGuard c = db.reader();
    select_in_chunks(
        *c,
        "SELECT m.rid, m.text, m.metadata, m.created_at, m.updated_at, m.access_count, "
        "EXISTS (SELECT 1 FROM conflicts x WHERE x.status = 'open' AND (x.memory_a = m.rid OR "
        "x.memory_b = m.rid)), m.consolidation_status, m.storage_tier, m.consolidated_into, "
        "m.session_id, m.due_at, m.temporal_kind FROM memories m WHERE m.rid IN ",
        rids, [&](Statement& st) {
          std::optional<std::string> rid = intact_rid(st, 0);
          if (!rid) return;
          std::optional<StoredRow<FinalRow>> row = intact_record(*rid, [&] {
            StoredRow<FinalRow> stored_row;
            FinalRow& row = stored_row.row;
            stored_row.text = st.checked_text(1);
            stored_row.metadata = st.checked_text(2);
            row.created_at = st.checked_double(3);
            row.updated_at = st.checked_double(4);
            row.access_count = st.checked_int64(5);
            row.open_conflict = st.checked_int64(6) != 0;
            row.status = st.checked_text(7);
            // Columns the scoring row does not hold, checked only: a
            // memory that get() would name as damaged is not served.
            st.checked_text(8);
            st.checked_opt_text(9);
            st.checked_opt_text(10);
            st.checked_opt_double(11);
            st.checked_opt_text(12);
            return stored_row;
          });
          if (row) stored.insert_or_assign(std::move(*rid), std::move(*row));
        });
  }
  return open_stored_rows(db, std::move(stored));
}

void stamp_trust_from_rows(VexlorDB& db, std::vector<RecallResult>& results,
                           const std::unordered_map<std::string, FinalRow>& rows, double now) {
  const std::vector<std::optional<std::string>> successors = successors_of_results(db, results);
  for (size_t i = 0; i < results.size(); ++i) {
    RecallResult& r = results[i];
    auto it = rows.find(r.rid);
    if (it == rows.end()) continue;
    const FinalRow& row = it->second;
    stamp_aged(r, row.created_at, row.updated_at, row.access_count, now);
    if (successors[i]) stamp_superseded(db, r, *successors[i]);
  }
}

void stamp_trust_metadata(VexlorDB& db, std::vector<RecallResult>& results) {
  if (results.empty()) return;
  const double now = now_secs();
  // Read before any result is stamped (and before a connection is taken).
  const std::vector<std::optional<std::string>> successors = successors_of_results(db, results);
  ConnectionGuard c = db.reader();
  CachedStatement row_st =
      cached_statement(*c, "SELECT created_at, updated_at, access_count FROM memories WHERE rid = ?1");
  for (size_t i = 0; i < results.size(); ++i) {
    RecallResult& r = results[i];
    // A row that cannot be read stamps nothing for its rule.
    try {
      row_st->reset();
      row_st->bind(1, r.rid);
      if (row_st->step()) {
        stamp_aged(r, row_st->checked_double(0), row_st->checked_double(1),
                   row_st->checked_int64(2), now);
      }
    } catch (const VexlorDbError&) {
    }
    if (successors[i]) stamp_superseded(db, r, *successors[i]);
  }
}

// ---------------------------------------------------------------------------
// CandidateVectors

CandidateVectors::CandidateVectors(VexlorDB& db, std::shared_ptr<const SearchState> state)
    : db_(db), state_(std::move(state)) {}

CandidateVectors::~CandidateVectors() = default;

std::vector<const std::vector<float>*> CandidateVectors::lookup(
    std::span<const std::string> rids) {
  std::vector<std::string> unseen;
  for (const std::string& rid : rids) {
    if (found_.try_emplace(rid).second) unseen.push_back(rid);  // empty: no vector (yet)
  }
  try {
    const DeltaIndex* delta = state_ ? state_->delta.get() : nullptr;
    std::vector<std::vector<float>> served = delta != nullptr
                                                 ? delta->vectors_of(unseen)
                                                 : std::vector<std::vector<float>>(unseen.size());
    std::vector<std::string> from_storage;
    for (size_t i = 0; i < unseen.size(); ++i) {
      if (served[i].empty()) {
        from_storage.push_back(unseen[i]);
      } else {
        found_[unseen[i]] = std::move(served[i]);
      }
    }
    if (!from_storage.empty()) {
      for (auto& [rid, bytes] : fetch_embeddings_by_rids(db_, from_storage)) {
        found_[rid] = deserialize_f32(bytes);
      }
    }
  } catch (...) {
    // Nothing is remembered for a failed read.
    for (const std::string& rid : unseen) found_.erase(rid);
    throw;
  }
  std::vector<const std::vector<float>*> out;
  out.reserve(rids.size());
  for (const std::string& rid : rids) {
    auto it = found_.find(rid);
    out.push_back(it != found_.end() && !it->second.empty() ? &it->second : nullptr);
  }
  return out;
}

std::unordered_map<std::string, std::vector<float>> CandidateVectors::fetch(
    std::span<const std::string> rids) {
  const std::vector<const std::vector<float>*> found = lookup(rids);
  std::unordered_map<std::string, std::vector<float>> out;
  for (size_t i = 0; i < rids.size(); ++i) {
    if (found[i] != nullptr) out.emplace(rids[i], *found[i]);
  }
  return out;
}

}  // namespace vexlordb::recall
