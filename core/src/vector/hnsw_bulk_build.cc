// HnswIndex::Builder and HnswIndex::build: many nodes added at once and
// linked on several threads.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/parallelism.h"
#include "base/strings.h"
#include "vector/hnsw.h"
#include "vector/hnsw_walk.h"

namespace vexlordb {

namespace hnsw_internal {

// Nodes linked one by one before the parallel phase: while the graph is
// small, threads linking at once would mostly contend for the same few
// lists and link through a graph too sparse to route well.
constexpr size_t kSerialPrefix = 512;
// Nodes a worker takes from the shared queue at a time.
constexpr size_t kLinkBatch = 8;

}  // namespace hnsw_internal

HnswIndex::Builder::Builder(size_t dim) : index_(dim) {}

HnswIndex::Builder::Builder(size_t dim, const Seed& seed) : index_(dim, seed) {}

HnswIndex::Builder::Builder(HnswIndex base)
    : index_(std::move(base)), first_added_(index_.slot_count_) {}

// The node gets its slot and level exactly as a first insert would, but no
// links: finish() links every node at once.
void HnswIndex::Builder::add(std::string_view rid, std::span<const float> vector) {
  HnswIndex& x = index_;
  x.check_dim(vector, "embedding");
  const double norm = kernels::norm_f64(vector);
  if (auto slot = x.slot_of(rid)) {
    if (*slot < first_added_) {
      throw VexlorDbError::InvalidInput(str_cat("bulk build: rid ", rid, " is already indexed"));
    }
    x.write_vector(*slot, vector, norm);
    return;
  }
  const uint32_t slot = x.append_slot();
  x.place_node(slot, x.draw_level(), rid, vector, norm);
}

HnswIndex HnswIndex::Builder::finish(size_t threads) {
  // Taken out first: whatever happens below, the builder is left empty.
  HnswIndex index = std::move(index_);
  const uint32_t first = std::exchange(first_added_, 0);
  index.link_added_nodes(std::max<size_t>(threads, 1), first);
  return index;
}

HnswIndex HnswIndex::build(size_t dim, std::span<const std::string> rids,
                           std::span<const float> vectors, size_t threads) {
  Builder builder(dim);
  return build_with(builder, rids, vectors, threads);
}

HnswIndex HnswIndex::build(size_t dim, const Seed& seed, std::span<const std::string> rids,
                           std::span<const float> vectors, size_t threads) {
  Builder builder(dim, seed);
  return build_with(builder, rids, vectors, threads);
}

HnswIndex HnswIndex::build_with(Builder& builder, std::span<const std::string> rids,
                                std::span<const float> vectors, size_t threads) {
  const size_t dim = builder.index_.dim_;
  if (vectors.size() != rids.size() * dim) {
    throw VexlorDbError::InvalidInput(str_cat("bulk build: ", rids.size(), " rids need ",
                                              rids.size() * dim, " vector components, got ",
                                              vectors.size()));
  }
  for (size_t i = 0; i < rids.size(); ++i) builder.add(rids[i], vectors.subspan(i * dim, dim));
  return builder.finish(threads);
}

void HnswIndex::link_added_nodes(size_t threads, uint32_t first) {
  const uint32_t count = slot_count_;
  if (count == first) return;
  // The linked part may share its node chunks with the index this one was
  // copied from (a compaction's copy): each is cloned when a thread first
  // writes to it (BulkLinking::clones).

  // Codes pay for themselves when the added nodes are a good part of the
  // graph; a few nodes linked into a large graph would encode it whole for
  // little use.
  const size_t added = count - first;
  BulkLinking bulk(count, dim_, /*with_codes=*/added * 4 >= count);
  std::atomic<bool> stop{false};
  {
    // Norms and codes of disjoint ranges of slots, on every worker.
    constexpr uint32_t kEncodeBatch = 1024;
    std::atomic<uint32_t> next{0};
    const size_t workers = std::min<size_t>(threads, (count + kEncodeBatch - 1) / kEncodeBatch);
    run_workers(workers, stop, [&](size_t) {
      for (;;) {
        const uint32_t begin = next.fetch_add(kEncodeBatch, std::memory_order_relaxed);
        if (begin >= count) break;
        const uint32_t end = std::min(begin + kEncodeBatch, count);
        for (uint32_t slot = begin; slot < end; ++slot) {
          const double norm = norm_at(slot);
          bulk.norms[slot] = norm;
          bulk.steer_inv[slot] = steering_inverse(norm);
          bulk.encode(slot, vector_at(slot), norm);
        }
      }
    });
  }

  // Linking order: first every added slot whose level tops the graph's and
  // all added before it, in slot order (these are the nodes that take over
  // as entry point, exactly as when inserting one by one), then the rest in
  // slot order. Once the first group is linked the entry point and
  // max_level are final, so the parallel phase never changes them.
  // A graph whose every node is deleted is linked as an empty one would be,
  // except that its first added node takes over at the top level at least
  // (see link_new_node).
  const bool old_live = live_count_ > added;
  std::vector<uint32_t> order;
  order.reserve(added);
  bool has_top = entry_point_.has_value() && old_live;
  uint32_t top = max_level_;
  for (uint32_t slot = first; slot < count; ++slot) {
    if (!has_top || level_at(slot) > top) {
      order.push_back(slot);
      top = has_top || !entry_point_ ? level_at(slot) : std::max(level_at(slot), max_level_);
      has_top = true;
    }
  }
  const size_t records = order.size();
  for (uint32_t slot = first, record = 0; slot < count; ++slot) {
    if (record < records && order[record] == slot) {
      ++record;
    } else {
      order.push_back(slot);
    }
  }

  // While the graph is small, more of it is linked one node at a time.
  const size_t small_graph = kSerialPrefix - std::min<size_t>(first, kSerialPrefix);
  const size_t serial = std::min(added, std::max(records, small_graph));
  for (size_t i = 0; i < serial; ++i) {
    link_new_node(order[i], level_at(order[i]), &bulk, /*others_live=*/old_live || i > 0);
  }
  if (serial == added) return;

  std::atomic<size_t> next{serial};
  const size_t workers = std::min(threads, (added - serial + kLinkBatch - 1) / kLinkBatch);
  run_workers(workers, stop, [&](size_t) {
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t begin = next.fetch_add(kLinkBatch, std::memory_order_relaxed);
      if (begin >= added) break;
      const size_t end = std::min(begin + kLinkBatch, added);
      for (size_t i = begin; i < end; ++i) connect_node(order[i], level_at(order[i]), &bulk);
    }
  });
}

}  // namespace vexlordb
