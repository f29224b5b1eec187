// HnswIndex::search: the greedy descent from the entry point, then the
// ef-bounded search of layer 0, steered by f32 distances where they are
// trusted and measured exactly before anything is returned.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vector/hnsw.h"
#include "vector/hnsw_walk.h"

namespace vexlordb {

namespace {

size_t saturating_double_k(size_t k) {
  return k > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max()
                                                    : 2 * k;
}

}  // namespace

std::vector<VectorHit> HnswIndex::search(std::span<const float> query, size_t k) const {
  thread_local std::vector<SlotHit> found;
  search_slots(query, k, found);
  std::vector<VectorHit> hits;
  hits.reserve(found.size());
  for (const SlotHit& hit : found) hits.push_back({rid_at(hit.slot), hit.distance});
  return hits;
}

void HnswIndex::search_slots(std::span<const float> query, size_t k,
                             std::vector<SlotHit>& out) const {
  check_dim(query, "query");
  out.clear();
  if (k == 0 || live_count_ == 0 || !entry_point_) return;
  thread_local std::vector<double> wide;
  kernels::widen(query, wide);
  const QueryDistance exact{*this, wide.data(), kernels::norm_f64(query),
                            kernels::wide_dot_kernel()};
  const size_t wanted = std::max<size_t>(ef_search_, saturating_double_k(k));
  const uint32_t ef = static_cast<uint32_t>(
      std::min<size_t>(wanted, std::numeric_limits<uint32_t>::max()));
  thread_local std::vector<Candidate> found;
  if (slot_count_ <= ef) {
    // A graph no larger than the result set is measured whole: the walk
    // could visit no more, and a node it cannot reach (an update relinks a
    // node by its new vector; a diverse selection can leave a neighbour
    // without a way in) is still found.
    found.clear();
    for (uint32_t s = 0; s < slot_count_; ++s) {
      if (!deleted_at(s)) found.push_back({total_order_key(exact(s)), s});
    }
    std::stable_sort(found.begin(), found.end(), Ascending{});
    top_hits(found, k, out);
    return;
  }
  if (kernels::f32_safe_norm(exact.norm) && !std::isinf(steer_slack_)) {
    walk(QuerySteering{exact, query.data(), kernels::f32_dot_kernel(), exact.norm}, ef, found);
    remeasure_nearest(found, k, steer_slack_, exact);
    top_hits(found, k, out);
    return;
  }
  walk(exact, ef, found);
  top_hits(found, k, out);
}

// The greedy descent to layer 0, then its search with `ef`.
template <typename Distance>
void HnswIndex::walk(const Distance& dist, uint32_t ef, std::vector<Candidate>& found) const {
  uint32_t c = *entry_point_;
  for (uint32_t layer = max_level_; layer >= 1; --layer) {
    c = greedy_closest(c, dist, layer).slot;
  }
  const uint32_t entry[1] = {c};
  search_layer(entry, dist, ef, 0, std::nullopt, found);
}

// `found` holds live nodes ascending by steering distances, each within
// `slack` of its exact one. Replaces it by those that can be among the k
// nearest by exact distance, with their exact distances, ascending (ties in
// their former order): the same k first members as measuring all of them.
// A node whose steering distance exceeds the k-th one by more than twice
// the slack lies exactly farther than each of the first k.
void HnswIndex::remeasure_nearest(std::vector<Candidate>& found, size_t k, double slack,
                                  const QueryDistance& exact) const {
  size_t keep = found.size();
  if (keep > k) {
    const double bound = found[k - 1].distance() + 2.0 * slack;
    keep = k;
    while (keep < found.size() && found[keep].distance() <= bound) ++keep;
  }
  found.resize(keep);
  for (Candidate& c : found) c.key = total_order_key(exact(c.slot));
  std::stable_sort(found.begin(), found.end(), Ascending{});
}

void HnswIndex::top_hits(std::span<const Candidate> found, size_t k,
                         std::vector<SlotHit>& out) const {
  out.clear();
  out.reserve(std::min(k, found.size()));
  for (const Candidate& cand : found) {
    if (out.size() >= k) break;
    if (deleted_at(cand.slot)) continue;
    out.push_back({cand.slot, cand.distance()});
  }
}

}  // namespace vexlordb
