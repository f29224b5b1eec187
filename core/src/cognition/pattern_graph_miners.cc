// The entity-hub and entity-bridge miners.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "base/strings.h"
#include "cognition/pattern_miners.h"
#include "cognition/pattern_support.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

namespace {

// Turns the entity graph into pattern candidates through two independent miners that share no
// state. The hub miner lets one grouped query over the live edges do the counting and ranking. The
// bridge miner joins in memory: a snapshot gives each memory's domain, the entity links are
// tallied per domain, and the tallies are scored by spread and rarity. Both copy what they need
// while holding a reader connection, release it, and only then build patterns, whose dedup keys
// rest on the entity name alone.
constexpr size_t kMaxBridges = 10;

// A text column of the current row, without a copy; valid until the next
// step.
std::string_view text_at(const Statement& st, int col) {
  // The text call comes before the byte count: it may convert the value to UTF-8, and the count
  // must be of the converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), col));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(st.handle(), col))};
}

// Hashes std::string keys and std::string_view probes alike.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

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
  // The query sorts by degree, so the first row is the maximum and gets confidence 1; with a top
  // degree of 30, a hub of 12 gets 0.4. The 1.0 for an empty list is never divided by.
  const double highest = hubs.empty() ? 1.0 : static_cast<double>(hubs.front().second);
  for (auto& [name, degree] : hubs) {
    RawPattern& p = out.emplace_back();
    p.pattern_type = "entity_hub";
    p.description = str_cat("'", name, "' is a central entity with ", degree, " connections");
    p.dedup_key = str_cat("entity_hub:", name);
    p.context = {{"degree", degree}, {"entity", name}};
    p.confidence = static_cast<double>(degree) / highest;
    // Moves the name out of hubs, so this must stay after the description, key and context that
    // read it.
    p.entity_names = {std::move(name)};
  }
  return out;
}

std::vector<RawPattern> mine_entity_bridges(VexlorDB& db, uint64_t min_domains,
                                            uint64_t min_mentions) {
  // The domain of every active memory outside "general" (from the scoring
  // cache), then the mentions of each entity counted per domain from the
  // entity links.
  const ActiveSnapshot active =
      ActiveSnapshot::take(db, [](const ScoringRow& r) { return r.domain != "general"; });
  // The keys are views of rids held by the snapshot, so `active` must outlive this map.
  std::unordered_map<std::string_view, uint32_t> domain_of;
  domain_of.reserve(active.rows().size());
  for (const ActiveSnapshot::Row& r : active.rows()) domain_of.emplace(active.rid(r), r.domain);
  struct Bridge {
    std::string entity;
    std::vector<std::pair<std::string, int64_t>> domains;  // (domain, mentions), by name
    double denominator = 2.0;
  };
  std::vector<Bridge> bridges;  // by entity name
  double total_entities = 0;
  {
    ConnectionGuard conn = db.reader();
    // entity name -> mentions per domain index
    std::unordered_map<std::string, std::vector<int64_t>, TextHash, std::equal_to<>> mentions;
    Statement links = conn->prepare("SELECT memory_rid, entity_name FROM memory_entities");
    while (links.step()) {
      auto it = domain_of.find(text_at(links, 0));
      if (it == domain_of.end()) continue;
      const std::string_view entity = text_at(links, 1);
      // Probes with the view and builds a string only for a new entity; the view itself dies at
      // the next step, so the map must own its keys.
      auto m = mentions.find(entity);
      if (m == mentions.end()) {
        m = mentions.emplace(std::string(entity), std::vector<int64_t>(active.domains().size()))
                .first;
      }
      // Counts link rows. The domain index is in range because each tally has one slot per
      // snapshot domain.
      ++m->second[it->second];
    }
    // Sorts indices, not the domains themselves, because the tallies are addressed by the
    // snapshot's domain index.
    std::vector<uint32_t> domain_order(active.domains().size());
    std::iota(domain_order.begin(), domain_order.end(), 0u);
    std::sort(domain_order.begin(), domain_order.end(),
              [&](uint32_t a, uint32_t b) { return active.domains()[a] < active.domains()[b]; });
    const auto min_count = static_cast<int64_t>(sql_limit(min_mentions));
    for (auto& [entity, counts] : mentions) {
      Bridge b{entity, {}, 2.0};
      for (uint32_t d : domain_order) {
        if (counts[d] >= min_count) b.domains.emplace_back(active.domains()[d], counts[d]);
      }
      if (!b.domains.empty()) bridges.push_back(std::move(b));
    }
    // The hash map yields entities in no fixed order; sorting by name gives the scoring below a
    // repeatable input.
    std::sort(bridges.begin(), bridges.end(),
              [](const Bridge& a, const Bridge& b) { return a.entity < b.entity; });
    total_entities = static_cast<double>(
        query_opt_int64(*conn, "SELECT COUNT(*) FROM entities").value_or(0));
    Statement mention_count = conn->prepare("SELECT mention_count FROM entities WHERE name = ?1");
    for (Bridge& b : bridges) {
      if (b.domains.size() < min_domains) continue;
      // A missing row or a failed lookup keeps the denominator at 2.
      try {
        mention_count.bind(1, b.entity);
        if (mention_count.step()) {
          b.denominator = static_cast<double>(mention_count.checked_int64(0)) + 1;
        }
      } catch (const VexlorDbError&) {
      }
      // Stands outside the try so that it also runs after a failed lookup; SQLite refuses to bind
      // a statement that has been stepped and not reset.
      mention_count.reset();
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
      // With a minimum of 0 mentions a domain may be listed with count 0, and log(0) would spoil
      // the sum.
      if (p > 0) entropy -= p * std::log(p);
    }
    // The floor keeps the score from turning negative when an entity is mentioned about as often
    // as there are entities, and also covers an empty entities table, where the logarithm is minus
    // infinity.
    const double idf = std::max(std::log(total_entities / b.denominator), 0.1);
    // Two domains with equal counts, 1000 entities and a mention_count of 9 give ln 2 * ln 2 * ln
    // 100, about 2.21, and so a confidence of about 0.44. A single domain scores 0.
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
  // The sort must precede the cut, or the bridges kept would be the first by name instead of the
  // strongest.
  sort_by_confidence(out);
  if (out.size() > kMaxBridges) out.resize(kMaxBridges);
  return out;
}

}  // namespace vexlordb::cognition
