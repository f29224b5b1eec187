#include "memories/supersedes.h"

#include <deque>
#include <unordered_set>

#include "base/strings.h"
#include "engine/engine.h"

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

SupersedesFold refold_supersedes_target(Connection& conn, std::string_view target_rid) {
  conn.execute(
      "UPDATE record_links SET selection_state = 'rejected_conflict' WHERE target_rid = ?1 AND "
      "link_type = 'supersedes' AND status = 'active' AND selection_state IN ('selected', "
      "'rejected_conflict')",
      target_rid);
  std::vector<SupersedesCandidate> candidates;
  {
    Statement st = conn.prepare(
        "SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 AND link_type = "
        "'supersedes' AND status = 'active' AND selection_state = 'rejected_conflict' ORDER BY "
        "hlc DESC, link_id DESC");
    st.bind(1, target_rid);
    while (st.step()) candidates.emplace_back(st.checked_text(0), st.checked_text(1));
  }
  SupersedesFold fold;
  for (SupersedesCandidate& candidate : candidates) {
    // All of the target's candidates were demoted above, so no walk enters
    // the target through one of them.
    if (!fold.selected_candidate &&
        supersedes_walk_reaches(conn, target_rid, candidate.second) == WalkOutcome::NotReached) {
      conn.execute("UPDATE record_links SET selection_state = 'selected' WHERE link_id = ?1",
                   candidate.first);
      fold.selected_candidate = std::move(candidate);
    } else {
      fold.rejected_candidates.push_back(std::move(candidate));
    }
  }
  return fold;
}

void refold_targets_of(Connection& conn, std::string_view source_rid) {
  std::vector<std::string> targets;
  {
    Statement st = conn.prepare(
        "SELECT DISTINCT target_rid FROM record_links WHERE source_rid = ?1 AND link_type = "
        "'supersedes' AND selection_state != 'retracted'");
    st.bind(1, source_rid);
    while (st.step()) targets.push_back(st.checked_text(0));
  }
  for (const std::string& target : targets) refold_supersedes_target(conn, target);
}

}  // namespace vexlordb::memories
