#include "claims/cooccurrence.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/time.h"
#include "claims/graph_rebuild.h"
#include "engine/engine.h"

namespace vexlordb::claims {

namespace {

struct Pair {
  std::string first;
  std::string second;
  int64_t count;
};

std::vector<Pair> select_pairs(VexlorDB& db, uint64_t max_edges) {
  const int64_t limit = sql_limit(max_edges);
  // A read of every link: on a reader, so writers go on meanwhile.
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      "SELECT a.entity_name, b.entity_name, COUNT(*) AS shared FROM memory_entities a "
      "JOIN memory_entities b ON a.memory_rid = b.memory_rid AND a.entity_name < b.entity_name "
      "GROUP BY a.entity_name, b.entity_name ORDER BY shared DESC LIMIT ?1");
  st.bind(1, limit);
  std::vector<Pair> pairs;
  while (st.step()) pairs.push_back({st.checked_text(0), st.checked_text(1), st.checked_int64(2)});
  return pairs;
}

}  // namespace

double cooccurrence_weight(int64_t count) {
  return std::min(1.0, std::max(0.1, static_cast<double>(count) / 10.0));
}

AutoRelateReport auto_relate(VexlorDB& db, bool dry_run, uint64_t max_edges) {
  AutoRelateReport report;
  report.dry_run = dry_run;
  const std::vector<Pair> pairs = select_pairs(db, max_edges);
  report.pairs_considered = pairs.size();
  if (dry_run || pairs.empty()) return report;

  const double now = now_secs();
  db.write([&](Connection& conn) {
    Statement upsert = conn.prepare(
        "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
        "VALUES (?1, ?2, ?3, 'co_occurs_with', ?4, ?5) "
        "ON CONFLICT (src, dst, rel_type, extractor, polarity, namespace) "
        "DO UPDATE SET weight = excluded.weight, created_at = excluded.created_at");
    for (const Pair& p : pairs) {
      upsert.reset();
      upsert.bind_all(new_id(), p.first, p.second, cooccurrence_weight(p.count), now);
      upsert.run();
    }
  });
  report.edges_upserted = pairs.size();

  rebuild_graph_index(db);
  LOG_INFO("vexlordb::audit::graph", "auto-relate pass complete",
           {{"pairs", std::to_string(report.pairs_considered)},
            {"edges_upserted", std::to_string(report.edges_upserted)}});
  return report;
}

}  // namespace vexlordb::claims
