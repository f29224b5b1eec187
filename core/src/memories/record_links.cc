/*
 * Builds linking on top of record(): a memory is recorded first, and its new rid then serves as
 * the source of the links. The strict variant lets a link error escape, while the partial one
 * turns it into a result entry. The reify pass works in two phases, reading candidates under the
 * writer and then opening, parsing and linking them after the guard is gone.
 */
#include "memories/record_links.h"

#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"
#include "memories/record.h"

namespace vexlordb::memories {

std::string record_with_links(VexlorDB& db, const RecordInput& input,
                              const std::vector<RecordLink>& links) {
  std::string rid = record(db, input);
  for (const RecordLink& l : links) link(db, rid, l);
  return rid;
}

std::pair<std::string, std::vector<LinkResult>> record_with_links_partial(
    VexlorDB& db, const RecordInput& input, const std::vector<RecordLink>& links) {
  std::string rid = record(db, input);
  std::vector<LinkResult> results;
  results.reserve(links.size());
  for (const RecordLink& l : links) {
    // The entry is added before the attempt, so a failing link still has its slot and results[i]
    // answers links[i].
    LinkResult& r = results.emplace_back();
    r.target_rid = l.target_rid;
    r.link_type = l.link_type.as_str();
    try {
      const LinkOutcome outcome = link_core(db, rid, l);
      require_live(outcome, rid, l);
      r.kind = outcome.inserted ? LinkResult::Kind::kInserted : LinkResult::Kind::kAlreadyExists;
    } catch (const VexlorDbError& e) {
      r.kind = LinkResult::Kind::kFailed;
      r.error = e.message();
    }
  }
  return {std::move(rid), std::move(results)};
}

uint64_t reify_supersedes_links(VexlorDB& db) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    ConnectionGuard c = db.writer();
    Statement st =
        c->prepare("SELECT rid, metadata FROM memories WHERE consolidation_status = 'active'");
    while (st.step()) {
      std::optional<std::string> rid = intact_rid(st, 0);
      // A damaged row is passed over here, so one bad record does not end the whole scan.
      if (!rid) continue;
      std::optional<std::string> stored = unless_damaged(*rid, [&] { return st.checked_text(1); });
      if (stored) rows.emplace_back(std::move(*rid), std::move(*stored));
    }
  }
  uint64_t count = 0;
  for (auto& [rid, stored] : rows) {
    const std::optional<nlohmann::json> metadata = intact_record(rid, [&] {
      return parse_metadata(open_record_text(db.encryption(), rid, "metadata", stored));
    });
    if (!metadata || !metadata->is_object()) continue;
    auto it = metadata->find("supersedes");
    if (it == metadata->end() || !it->is_string()) continue;
    const std::string& target = it->get_ref<const std::string&>();
    if (target.empty() || target == rid) continue;
    link_core(db, rid, RecordLink{target, LinkType(LinkType::Supersedes)});
    // The outcome is ignored, so an existing link counts as well; a repeated pass returns the same
    // number.
    ++count;
  }
  return count;
}

}  // namespace vexlordb::memories
