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
#include <string_view>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "cognition/consolidation_rows.h"
#include "cognition/pattern_miners.h"
#include "cognition/pattern_support.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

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

  // Active memories per domain (from the scoring cache); the non-general
  // domains in name order.
  ActiveSnapshot active = ActiveSnapshot::take(db, [](const ScoringRow&) { return true; });
  const auto total_active = static_cast<double>(active.rows().size());
  std::vector<std::vector<const ActiveSnapshot::Row*>> by_domain(active.domains().size());
  for (const ActiveSnapshot::Row& r : active.rows()) by_domain[r.domain].push_back(&r);
  std::unordered_map<std::string, double> domain_counts;
  std::vector<uint32_t> domains;
  for (uint32_t d = 0; d < active.domains().size(); ++d) {
    domain_counts[active.domains()[d]] = static_cast<double>(by_domain[d].size());
    if (active.domains()[d] != "general") domains.push_back(d);
  }
  std::sort(domains.begin(), domains.end(),
            [&](uint32_t a, uint32_t b) { return active.domains()[a] < active.domains()[b]; });
  if (domains.size() < 2) return out;

  ConnectionGuard conn = db.reader();
  // The samples, each rid once (its first pick): per domain the most
  // important, the newest and some at random, each kind counting only
  // memories that have a vector.
  std::vector<Sample> samples;
  std::unordered_map<std::string, std::string> sample_domain;
  {
    using Row = ActiveSnapshot::Row;
    Statement vector_of = conn->prepare("SELECT embedding FROM memories WHERE rid = ?1");
    auto take = [&](const std::string& domain, const std::vector<const Row*>& order,
                    int64_t wanted) {
      for (const Row* r : order) {
        if (wanted <= 0) break;
        const std::string_view rid = active.rid(*r);
        vector_of.bind(1, rid);
        std::optional<Blob> stored;
        if (vector_of.step()) stored = vector_of.column_opt_blob(0);
        vector_of.reset();
        if (!stored) continue;
        std::optional<std::vector<float>> vector =
            unless_damaged(rid, [&] { return open_record_embedding(enc, rid, *stored); });
        if (!vector) continue;
        --wanted;
        std::string key(rid);
        if (sample_domain.contains(key)) continue;
        sample_domain.emplace(key, domain);
        samples.push_back(Sample{std::move(key), domain, std::move(*vector)});
      }
    };
    const std::array<int64_t, 3> split = sample_split(config.cross_domain_samples);
    std::mt19937_64 random(std::random_device{}());
    for (uint32_t d : domains) {
      const std::string& domain = active.domains()[d];
      std::vector<const Row*> order = by_domain[d];
      std::stable_sort(order.begin(), order.end(), [](const Row* a, const Row* b) {
        return std::strong_order(a->importance, b->importance) > 0;
      });
      take(domain, order, split[0]);
      std::stable_sort(order.begin(), order.end(), [](const Row* a, const Row* b) {
        return std::strong_order(a->created_at, b->created_at) > 0;
      });
      take(domain, order, split[1]);
      std::shuffle(order.begin(), order.end(), random);
      take(domain, order, split[2]);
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
