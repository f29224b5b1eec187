#include "conflicts/relation_scan.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "conflicts/edge_conflicts.h"
#include "conflicts/relation_policy.h"
#include "engine/engine.h"

namespace vexlordb::conflicts {

namespace {

struct RelatePair {
  std::string src, rel_type;
  RelateValue older, newer;
};

std::vector<RelatePair> read_relate_pairs(VexlorDB& db) {
  ConnectionGuard conn = db.reader();
  // A claim holding a value of another storage class is damaged and takes
  // no part (the graph index left it out with an error log at open).
  std::vector<std::pair<std::string, std::string>> groups;
  {
    Statement st = conn->prepare(
        "SELECT src, rel_type FROM edges WHERE tombstoned = 0 AND typeof(src) = 'text' AND "
        "typeof(rel_type) = 'text' AND typeof(dst) = 'text' GROUP BY src, rel_type HAVING "
        "COUNT(DISTINCT dst) > 1");
    while (st.step()) groups.emplace_back(st.checked_text(0), st.checked_text(1));
  }
  std::unordered_map<std::string, bool> one_valued;  // by relation
  std::vector<RelatePair> out;
  for (auto& [src, rel_type] : groups) {
    auto it = one_valued.find(rel_type);
    if (it == one_valued.end()) {
      it = one_valued.emplace(rel_type, holds_one_value(*conn, rel_type, kRelateNamespace)).first;
    }
    if (!it->second) continue;
    const std::vector<RelateValue> values = relate_values(*conn, src, rel_type);
    for (size_t i = 1; i < values.size(); ++i) {
      // A pair recorded by an earlier scan costs no write transaction (the
      // writer checks again before recording).
      if (!conflict_is_new(*conn, values[i - 1].target, values[i].target)) continue;
      out.push_back({src, rel_type, values[i - 1], values[i]});
    }
  }
  return out;
}

}  // namespace

std::vector<Conflict> scan_relation_conflicts(VexlorDB& db) {
  std::vector<Conflict> found;
  for (const RelatePair& p : read_relate_pairs(db)) {
    std::optional<Conflict> made = db.write([&](Connection& conn) {
      return record_relate_conflict(db, conn, classify_conflict(p.rel_type), p.src, p.rel_type,
                                    p.older, p.newer);
    });
    if (made) found.push_back(std::move(*made));
  }
  return found;
}

}  // namespace vexlordb::conflicts
