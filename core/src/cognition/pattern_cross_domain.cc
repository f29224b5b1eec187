// The cross-domain miner.
//
// Instead of comparing every memory of two domains, it samples each
// non-general domain (by importance, by recency and at random) and asks the
// vector index for the nearest neighbours of each sample; a close neighbour
// in another non-general domain is a connection. Its score is the
// similarity times how unexpected the pair of domains is (1 minus the
// product of their shares of the active memories) times the entity support
// (1 + 0.5 per shared entity). At most cross_domain_max_per_pair
// connections per pair of domains are accepted in one run.

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "cognition/consolidation_rows.h"
#include "cognition/pattern_miners.h"
#include "cognition/pattern_support.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

namespace {

constexpr size_t kNeighbours = 10;

struct Sample {
  std::string rid;
  std::string domain;
  std::vector<float> embedding;
};

// The three parts of a sample of `n`: by importance, by recency, at random.
std::array<int64_t, 3> sample_split(uint64_t n) {
  // n * 50 / 100 and n * 30 / 100, truncated, without overflow.
  const uint64_t by_importance = std::max<uint64_t>(1, n / 2);
  const uint64_t by_recency = std::max<uint64_t>(1, n / 10 * 3 + n % 10 * 3 / 10);
  const uint64_t used = by_importance + by_recency;
  const uint64_t at_random = std::max<uint64_t>(1, n > used ? n - used : 0);
  return {sql_limit(by_importance), sql_limit(by_recency), sql_limit(at_random)};
}

}  // namespace

std::vector<RawPattern> mine_cross_domain_patterns(VexlorDB& db, const PatternConfig& config) {
  std::vector<RawPattern> out;
  const EncryptionProvider* enc = db.encryption();
  const std::shared_ptr<const SearchState> state = db.search_state();
  ConnectionGuard conn = db.reader();

  // Active memories per domain; the non-general domains in name order.
  std::unordered_map<std::string, double> domain_counts;
  std::vector<std::string> domains;
  double total_active = 0;
  {
    Statement st = conn->prepare(
        "SELECT domain, COUNT(*) FROM memories WHERE consolidation_status = 'active' GROUP BY "
        "domain ORDER BY domain");
    while (st.step()) {
      std::string domain = st.checked_text(0);
      const auto count = static_cast<double>(st.checked_int64(1));
      total_active += count;
      domain_counts[domain] = count;
      if (domain != "general") domains.push_back(std::move(domain));
    }
  }
  if (domains.size() < 2) return out;

  // The samples, each rid once (its first pick).
  std::vector<Sample> samples;
  std::unordered_map<std::string, std::string> sample_domain;
  {
    const std::array<int64_t, 3> split = sample_split(config.cross_domain_samples);
    constexpr std::array<const char*, 3> kOrders = {"importance DESC", "created_at DESC",
                                                    "RANDOM()"};
    for (const std::string& domain : domains) {
      for (size_t k = 0; k < kOrders.size(); ++k) {
        Statement st = conn->prepare(
            str_cat("SELECT rid, embedding FROM memories WHERE consolidation_status = 'active' "
                    "AND domain = ?1 AND embedding IS NOT NULL ORDER BY ",
                    kOrders[k], " LIMIT ?2"));
        st.bind_all(domain, split[k]);
        while (st.step()) {
          std::string rid = st.checked_text(0);
          if (sample_domain.contains(rid)) continue;
          const Blob stored = st.column_blob(1);
          sample_domain.emplace(rid, domain);
          samples.push_back(Sample{std::move(rid), domain, open_stored_vector(enc, stored)});
        }
      }
    }
  }

  Statement domain_of = conn->prepare("SELECT domain FROM memories WHERE rid = ?1");
  Statement shared_entities = conn->prepare(
      "SELECT COUNT(*) FROM memory_entities me1 JOIN memory_entities me2 ON me1.entity_name = "
      "me2.entity_name WHERE me1.memory_rid = ?1 AND me2.memory_rid = ?2");
  auto neighbour_domain = [&](const std::string& rid) -> std::optional<std::string> {
    if (auto it = sample_domain.find(rid); it != sample_domain.end()) return it->second;
    std::optional<std::string> domain;
    try {
      domain_of.bind(1, rid);
      if (domain_of.step()) domain = domain_of.checked_text(0);
    } catch (const VexlorDbError&) {
      domain.reset();
    }
    domain_of.reset();
    return domain;
  };
  auto entity_support = [&](const std::string& a, const std::string& b) {
    double support = 1.0;
    try {
      shared_entities.bind_all(a, b);
      if (shared_entities.step()) {
        support = 1.0 + 0.5 * static_cast<double>(shared_entities.checked_int64(0));
      }
    } catch (const VexlorDbError&) {
      support = 1.0;
    }
    shared_entities.reset();
    return support;
  };
  auto share = [&](const std::string& domain) {
    auto it = domain_counts.find(domain);
    return it == domain_counts.end() ? 1.0 : it->second;
  };

  std::map<std::pair<std::string, std::string>, uint64_t> pair_counts;
  for (const Sample& s : samples) {
    std::vector<VectorHit> hits;
    try {
      hits = state->delta->search(s.embedding, kNeighbours);
    } catch (const std::exception&) {
      continue;  // a vector the index cannot search (another length)
    }
    for (const VectorHit& hit : hits) {
      if (hit.rid == s.rid) continue;
      const double similarity = 1.0 - hit.distance;
      if (!(similarity >= config.cross_domain_min_similarity)) continue;
      const std::optional<std::string> other = neighbour_domain(hit.rid);
      if (!other || *other == s.domain || *other == "general") continue;
      const auto key = s.domain < *other ? std::pair(s.domain, *other) : std::pair(*other, s.domain);
      uint64_t& accepted = pair_counts[key];
      if (accepted >= config.cross_domain_max_per_pair) continue;
      const double surprise =
          1.0 - std::min(share(s.domain) * share(*other) / (total_active * total_active), 1.0);
      const double support = entity_support(s.rid, hit.rid);
      const double score = similarity * surprise * support;
      ++accepted;
      RawPattern& p = out.emplace_back();
      p.pattern_type = "cross_domain";
      p.description = str_cat("Cross-domain connection between ", s.domain, " and ", *other,
                              " (sim=", fixed_decimals(similarity, 2),
                              ", surprise=", fixed_decimals(surprise, 2), ")");
      p.evidence_rids = {s.rid, hit.rid};
      p.dedup_key = s.rid < hit.rid ? str_cat("cross_domain:", s.rid, ":", hit.rid)
                                    : str_cat("cross_domain:", hit.rid, ":", s.rid);
      p.context = {{"domain_a", s.domain},
                   {"domain_b", *other},
                   {"domain_surprise", json_number(surprise)},
                   {"entity_support", json_number(support)},
                   {"score", json_number(score)},
                   {"similarity", json_number(similarity)}};
      p.confidence = std::min(score, 1.0);
    }
  }
  sort_by_confidence(out);
  if (out.size() > config.max_patterns) out.resize(static_cast<size_t>(config.max_patterns));
  return out;
}

}  // namespace vexlordb::cognition
