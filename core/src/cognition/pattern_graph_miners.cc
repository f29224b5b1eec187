// The entity-hub and entity-bridge miners.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/strings.h"
#include "cognition/pattern_miners.h"
#include "cognition/pattern_support.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

namespace {

constexpr size_t kMaxBridges = 10;

}  // namespace

std::vector<RawPattern> mine_entity_hubs(VexlorDB& db, uint64_t min_degree) {
  std::vector<std::pair<std::string, int64_t>> hubs;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT src, COUNT(*) as degree FROM edges WHERE tombstoned = 0 GROUP BY src HAVING "
        "degree >= ?1 ORDER BY degree DESC LIMIT 10");
    st.bind(1, sql_limit(min_degree));
    while (st.step()) hubs.emplace_back(st.checked_text(0), st.checked_int64(1));
  }
  std::vector<RawPattern> out;
  const double highest = hubs.empty() ? 1.0 : static_cast<double>(hubs.front().second);
  for (auto& [name, degree] : hubs) {
    RawPattern& p = out.emplace_back();
    p.pattern_type = "entity_hub";
    p.description = str_cat("'", name, "' is a central entity with ", degree, " connections");
    p.dedup_key = str_cat("entity_hub:", name);
    p.context = {{"degree", degree}, {"entity", name}};
    p.confidence = static_cast<double>(degree) / highest;
    p.entity_names = {std::move(name)};
  }
  return out;
}

std::vector<RawPattern> mine_entity_bridges(VexlorDB& db, uint64_t min_domains,
                                            uint64_t min_mentions) {
  struct Bridge {
    std::string entity;
    std::vector<std::pair<std::string, int64_t>> domains;  // (domain, mentions)
    double denominator = 2.0;
  };
  std::vector<Bridge> bridges;  // in order of first appearance
  double total_entities = 0;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT me.entity_name, m.domain, COUNT(*) as cnt FROM memory_entities me JOIN memories m "
        "ON m.rid = me.memory_rid WHERE m.consolidation_status = 'active' AND m.domain != "
        "'general' GROUP BY me.entity_name, m.domain HAVING cnt >= ?1");
    st.bind(1, sql_limit(min_mentions));
    std::unordered_map<std::string, size_t> index;
    while (st.step()) {
      std::string entity = st.checked_text(0);
      auto [it, fresh] = index.try_emplace(entity, bridges.size());
      if (fresh) bridges.push_back(Bridge{std::move(entity), {}, 2.0});
      bridges[it->second].domains.emplace_back(st.checked_text(1), st.checked_int64(2));
    }
    total_entities = static_cast<double>(
        query_opt_int64(*conn, "SELECT COUNT(*) FROM entities").value_or(0));
    Statement mentions = conn->prepare("SELECT mention_count FROM entities WHERE name = ?1");
    for (Bridge& b : bridges) {
      if (b.domains.size() < min_domains) continue;
      // A missing row or a failed lookup keeps the denominator at 2.
      try {
        mentions.bind(1, b.entity);
        if (mentions.step()) b.denominator = static_cast<double>(mentions.checked_int64(0)) + 1;
      } catch (const VexlorDbError&) {
      }
      mentions.reset();
    }
  }

  std::vector<RawPattern> out;
  for (const Bridge& b : bridges) {
    if (b.domains.size() < min_domains) continue;
    int64_t total_mentions = 0;
    for (const auto& [domain, count] : b.domains) total_mentions += count;
    double entropy = 0;
    for (const auto& [domain, count] : b.domains) {
      const double p = static_cast<double>(count) / static_cast<double>(total_mentions);
      if (p > 0) entropy -= p * std::log(p);
    }
    const double idf = std::max(std::log(total_entities / b.denominator), 0.1);
    const double score = std::log(static_cast<double>(b.domains.size())) * entropy * idf;
    nlohmann::json domains = nlohmann::json::array();
    for (const auto& [domain, count] : b.domains) {
      domains.push_back({{"count", count}, {"domain", domain}});
    }
    RawPattern& p = out.emplace_back();
    p.pattern_type = "entity_bridge";
    p.description = str_cat("'", b.entity, "' bridges ", b.domains.size(), " domains (",
                            total_mentions, " total mentions)");
    p.entity_names = {b.entity};
    p.dedup_key = str_cat("entity_bridge:", b.entity);
    p.context = {{"bridge_score", json_number(score)},
                 {"domains", std::move(domains)},
                 {"entropy", json_number(entropy)},
                 {"idf", json_number(idf)}};
    p.confidence = std::min(score / 5.0, 1.0);
  }
  sort_by_confidence(out);
  if (out.size() > kMaxBridges) out.resize(kMaxBridges);
  return out;
}

}  // namespace vexlordb::cognition
