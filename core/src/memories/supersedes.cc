#include "memories/supersedes.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/subsystems.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kSelectedTargets =
    "SELECT target_rid FROM record_links WHERE source_rid = ?1 AND link_type = 'supersedes' "
    "AND selection_state = 'selected' AND status = 'active'";

constexpr std::string_view kEndpointFacts =
    "SELECT namespace, consolidation_status FROM memories WHERE rid = ?1";

std::optional<EndpointFacts> table_facts(Connection& conn, std::string_view rid) {
  Statement st = conn.prepare(kEndpointFacts);
  st.bind(1, rid);
  if (!st.step()) return std::nullopt;
  return EndpointFacts{st.checked_text(0), st.checked_opt_text(1)};
}

bool is_tombstoned(const EndpointFacts& facts) { return facts.status == "tombstoned"; }

std::string_view status_text(const EndpointFacts& facts) {
  return facts.status ? std::string_view(*facts.status) : std::string_view("NULL");
}

}  // namespace

WalkOutcome supersedes_walk_reaches(Connection& conn, std::string_view from_rid,
                                    std::string_view to_rid) {
  std::deque<std::string> queue;
  queue.emplace_back(from_rid);
  std::unordered_set<std::string> expanded;
  Statement st = conn.prepare(kSelectedTargets);
  while (!queue.empty()) {
    std::string rid = std::move(queue.front());
    queue.pop_front();
    if (expanded.size() > kSupersedesWalkLimit) return WalkOutcome::LimitExceeded;
    auto [it, fresh] = expanded.insert(std::move(rid));
    if (!fresh) continue;
    st.reset();
    st.bind(1, *it);
    while (st.step()) {
      std::string target = st.checked_text(0);
      if (target == to_rid) return WalkOutcome::Reached;
      // Rids expanded before are queued again; step 4 skips them.
      queue.push_back(std::move(target));
    }
  }
  return WalkOutcome::NotReached;
}

namespace {
// Written during static initialisation only, read afterwards.
MountedPackFacts& registered_pack_facts() {
  static MountedPackFacts facts = nullptr;
  return facts;
}
}  // namespace

RegisterMountedPackFacts::RegisterMountedPackFacts(MountedPackFacts facts) {
  registered_pack_facts() = facts;
}

std::optional<EndpointFacts> mounted_pack_facts(VexlorDB& db, std::string_view rid) {
  const MountedPackFacts facts = registered_pack_facts();
  return facts != nullptr ? facts(db, rid) : std::nullopt;
}

void gate_supersedes(VexlorDB& db, Connection& conn, std::string_view source_rid,
                     std::string_view target_rid) {
  gate_supersedes(conn, source_rid, target_rid,
                  [&db](std::string_view rid) { return mounted_pack_facts(db, rid); });
}

void gate_supersedes(Connection& conn, std::string_view source_rid, std::string_view target_rid,
                     const PackFactsLookup& pack_facts) {
  // 1. The packs are asked first; their lock is released before the table
  //    is read. A row of `memories` wins over them (step 3).
  std::optional<EndpointFacts> packed_target = pack_facts(target_rid);
  // 2. Sources are never looked up in packs.
  std::optional<EndpointFacts> source = table_facts(conn, source_rid);
  if (!source) {
    throw VexlorDbError::InvalidLinkEndpoints(str_cat("supersedes source ", source_rid,
                                                      " not found"));
  }
  // 3.
  std::optional<EndpointFacts> target = table_facts(conn, target_rid);
  if (!target) target = std::move(packed_target);
  if (!target) {
    throw VexlorDbError::InvalidLinkEndpoints(str_cat("supersedes target ", target_rid,
                                                      " not found"));
  }
  // 4. Liveness before namespace.
  if (is_tombstoned(*source) || is_tombstoned(*target)) {
    throw VexlorDbError::InvalidLinkEndpoints(
        str_cat("supersedes endpoints must be live (source ", status_text(*source), ", target ",
                status_text(*target), ")"));
  }
  // 5.
  if (source->namespace_ != target->namespace_) {
    throw VexlorDbError::InvalidLinkEndpoints(
        str_cat("supersedes endpoints must share a namespace (", source->namespace_, " vs ",
                target->namespace_, ")"));
  }
  // 6. One selected successor per target.
  {
    Statement st = conn.prepare(
        "SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 AND link_type = "
        "'supersedes' AND selection_state = 'selected' AND status = 'active' LIMIT 1");
    st.bind(1, target_rid);
    if (st.step()) {
      throw VexlorDbError::SupersedeConflict(target_rid, st.checked_text(1), st.checked_text(0));
    }
  }
  // 7. No cycle: the new edge source -> target closes one when the target
  //    already reaches the source.
  switch (supersedes_walk_reaches(conn, target_rid, source_rid)) {
    case WalkOutcome::Reached:
      throw VexlorDbError::SupersedeCycle(source_rid, target_rid);
    case WalkOutcome::LimitExceeded:
      throw VexlorDbError::ChainTraversalLimit(kSupersedesWalkLimit, target_rid);
    case WalkOutcome::NotReached:
      return;
  }
}

namespace {

// A candidate row as the fold reads it.
struct CandidateRow {
  std::string link_id;
  std::string source;
  std::string target;
  Blob hlc;
  bool selected = false;
};

constexpr std::string_view kCandidateColumns =
    "SELECT link_id, source_rid, target_rid, hlc, selection_state = 'selected' FROM record_links "
    "WHERE link_type = 'supersedes' AND status = 'active' AND selection_state IN ('selected', "
    "'rejected_conflict')";

CandidateRow candidate_row(const Statement& st) {
  return CandidateRow{st.checked_text(0), st.checked_text(1), st.checked_text(2),
                      st.column_blob(3), st.column_int64(4) != 0};
}

// The candidates of the chains of `seeds`: every candidate reached from
// them over candidates, in either direction. One indexed query per record
// and direction.
std::vector<CandidateRow> chain_candidates(Connection& conn,
                                           const std::vector<std::string>& seeds) {
  CachedStatement from = cached_statement(conn, str_cat(kCandidateColumns, " AND source_rid = ?1"));
  CachedStatement to = cached_statement(conn, str_cat(kCandidateColumns, " AND target_rid = ?1"));
  std::vector<CandidateRow> rows;
  std::unordered_set<std::string> seen_links;
  std::unordered_set<std::string> seen_rids(seeds.begin(), seeds.end());
  std::deque<std::string> queue(seeds.begin(), seeds.end());
  while (!queue.empty()) {
    const std::string rid = std::move(queue.front());
    queue.pop_front();
    for (Statement* st : {&*from, &*to}) {
      st->reset();
      st->bind(1, rid);
      while (st->step()) {
        CandidateRow row = candidate_row(*st);
        if (!seen_links.insert(row.link_id).second) continue;
        for (const std::string* end : {&row.source, &row.target}) {
          if (seen_rids.insert(*end).second) queue.push_back(*end);
        }
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// Newest clock first, the larger link_id first on equal clocks (byte
// order, as SQLite orders blobs and text).
bool newer(const CandidateRow& a, const CandidateRow& b) {
  const size_t common = std::min(a.hlc.size(), b.hlc.size());
  const int bytes = common == 0 ? 0 : std::memcmp(a.hlc.data(), b.hlc.data(), common);
  if (bytes != 0) return bytes > 0;
  if (a.hlc.size() != b.hlc.size()) return a.hlc.size() > b.hlc.size();
  return a.link_id > b.link_id;
}

// The selected edges as a forest: each record's successor is its parent, so
// a record without one is the root of its tree. A candidate whose target
// is a root closes a cycle exactly when its source is in the target's
// tree; the trees are held as disjoint sets.
class ChainForest {
 public:
  // Selects the candidate from `source` to `target` when it fits: the
  // target has no successor yet and is not the root of the source's tree.
  bool select(const std::string& source, const std::string& target) {
    const size_t s = index_of(source);
    const size_t t = index_of(target);
    if (has_successor_[t] || root_of(s) == root_of(t)) return false;
    has_successor_[t] = true;
    set_of_[root_of(t)] = root_of(s);
    return true;
  }

 private:
  size_t index_of(const std::string& rid) {
    auto [it, fresh] = index_.try_emplace(rid, set_of_.size());
    if (fresh) {
      set_of_.push_back(it->second);
      has_successor_.push_back(false);
    }
    return it->second;
  }
  size_t root_of(size_t i) {
    while (set_of_[i] != i) i = set_of_[i] = set_of_[set_of_[i]];
    return i;
  }

  std::unordered_map<std::string, size_t> index_;
  std::vector<size_t> set_of_;  // disjoint sets, path-halved
  std::vector<bool> has_successor_;
};

// Folds `rows` (whole chains) and writes the rows whose selection changed;
// returns how many did.
int64_t fold_chains(Connection& conn, std::vector<CandidateRow>& rows) {
  std::sort(rows.begin(), rows.end(), newer);
  ChainForest forest;
  CachedStatement update =
      cached_statement(conn, "UPDATE record_links SET selection_state = ?1 WHERE link_id = ?2");
  int64_t changed = 0;
  for (CandidateRow& row : rows) {
    const bool selected = forest.select(row.source, row.target);
    if (selected == row.selected) continue;
    row.selected = selected;
    update->reset();
    update->bind_all(selected ? "selected" : "rejected_conflict", row.link_id);
    update->run();
    ++changed;
  }
  return changed;
}

}  // namespace

SupersedesFold refold_supersedes_target(Connection& conn, std::string_view target_rid) {
  std::vector<CandidateRow> rows = chain_candidates(conn, {std::string(target_rid)});
  fold_chains(conn, rows);
  SupersedesFold fold;
  for (CandidateRow& row : rows) {  // in candidate order
    if (row.target != target_rid) continue;
    SupersedesCandidate candidate{std::move(row.link_id), std::move(row.source)};
    if (row.selected) {
      fold.selected_candidate = std::move(candidate);
    } else {
      fold.rejected_candidates.push_back(std::move(candidate));
    }
  }
  return fold;
}

SupersedesFold fold_in_candidate(Connection& conn, std::string_view link_id,
                                 std::string_view source_rid, std::string_view target_rid) {
  // A candidate that fits the selected edges joins them and changes no other
  // candidate's lot, whatever its clock: each selected row still fits
  // beside it, and a rejected one fits no better with one more edge.
  bool has_successor = false;
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT 1 FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' AND "
        "selection_state = 'selected' AND status = 'active'");
    st->bind(1, target_rid);
    has_successor = st->step();
  }
  const bool fits = !has_successor && supersedes_walk_reaches(conn, target_rid, source_rid) ==
                                          WalkOutcome::NotReached;
  bool selected = false;
  if (fits) {
    CachedStatement st = cached_statement(
        conn,
        "UPDATE record_links SET selection_state = 'selected' WHERE link_id = ?1 AND status = "
        "'active' AND selection_state = 'rejected_conflict'");
    st->bind(1, link_id);
    selected = st->run() > 0;
  }
  if (!selected) return refold_supersedes_target(conn, target_rid);
  SupersedesFold fold;
  CachedStatement st = cached_statement(
      conn,
      "SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 AND link_type = "
      "'supersedes' AND status = 'active' AND selection_state IN ('selected', "
      "'rejected_conflict') ORDER BY hlc DESC, link_id DESC");
  st->bind(1, target_rid);
  while (st->step()) {
    SupersedesCandidate candidate{st->checked_text(0), st->checked_text(1)};
    if (candidate.first == link_id) {
      fold.selected_candidate = std::move(candidate);
    } else {
      fold.rejected_candidates.push_back(std::move(candidate));
    }
  }
  return fold;
}

void refold_chains_around(Connection& conn, std::string_view rid) {
  // A row whose record is forgotten is no candidate and no longer selected
  // either, however it stood when the record was forgotten.
  {
    CachedStatement st = cached_statement(
        conn,
        "UPDATE record_links SET selection_state = 'rejected_conflict' WHERE link_type = "
        "'supersedes' AND status != 'active' AND selection_state = 'selected' AND (source_rid = "
        "?1 OR target_rid = ?1)");
    st->bind(1, rid);
    st->run();
  }
  std::vector<std::string> seeds{std::string(rid)};
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT target_rid FROM record_links WHERE source_rid = ?1 AND link_type = 'supersedes' "
        "UNION SELECT source_rid FROM record_links WHERE target_rid = ?1 AND link_type = "
        "'supersedes'");
    st->bind(1, rid);
    while (st->step()) seeds.push_back(st->checked_text(0));
  }
  std::vector<CandidateRow> rows = chain_candidates(conn, seeds);
  fold_chains(conn, rows);
}

int64_t refold_all_supersedes(Connection& conn) {
  const int64_t demoted = conn.execute(
      "UPDATE record_links SET selection_state = 'rejected_conflict' WHERE link_type = "
      "'supersedes' AND status != 'active' AND selection_state = 'selected'");
  std::vector<CandidateRow> rows;
  {
    Statement st = conn.prepare(kCandidateColumns);
    while (st.step()) rows.push_back(candidate_row(st));
  }
  return demoted + fold_chains(conn, rows);
}

namespace {

// Runs once per database, at the first open that folds chains whole. A
// failure is logged and leaves the fold to the next open.
void fold_chains_once(VexlorDB& db) {
  {
    ConnectionGuard conn = db.writer();
    if (VexlorDB::get_meta(*conn, kSupersedesChainsFolded)) return;
  }
  try {
    const int64_t changed = db.write([](Connection& conn) {
      const int64_t n = refold_all_supersedes(conn);
      VexlorDB::put_meta(conn, kSupersedesChainsFolded, "1");
      return n;
    });
    if (changed > 0) {
      LOG_INFO("vexlordb::engine", "supersedes chains refolded",
               {{"rows_changed", std::to_string(changed)}});
    }
  } catch (const VexlorDbError& e) {
    LOG_WARN("vexlordb::engine", "supersedes chains were not refolded", {{"error", e.message()}});
  }
}

const subsystems::RegisterAttachStep kFoldChainsOnce(
    {.order = 25, .name = "supersedes chains folded whole", .attach = &fold_chains_once});

}  // namespace

}  // namespace vexlordb::memories
