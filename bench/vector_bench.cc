// Benchmarks of the vector index: the dot kernels, HNSW insert and search,
// delta-index search, and compaction of 256 new vectors into indexes of
// 10k, 100k and 1M vectors.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vector/delta_index.h"
#include "vector/hnsw.h"
#include "vector/kernels.h"
#include "vector/vector_test_support.h"

namespace vexlordb {
namespace {

using testing_support::random_vectors;
using testing_support::row;

void BM_DotPortable(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const auto a = random_vectors(1, dim, 1), b = random_vectors(1, dim, 2);
  for (auto _ : state) benchmark::DoNotOptimize(kernels::dot_f64_portable(a, b));
}
BENCHMARK(BM_DotPortable)->Arg(64)->Arg(384);

void BM_DotAvx2Fma(benchmark::State& state) {
  if (!kernels::avx2_fma_available()) {
    state.SkipWithError("no AVX2+FMA");
    return;
  }
  const size_t dim = static_cast<size_t>(state.range(0));
  const auto a = random_vectors(1, dim, 1), b = random_vectors(1, dim, 2);
  for (auto _ : state) benchmark::DoNotOptimize(kernels::dot_f64_avx2_fma(a, b));
}
BENCHMARK(BM_DotAvx2Fma)->Arg(64)->Arg(384);


// Indexes shared by the search benchmarks, built once per (n, dim).
const HnswIndex& built_index(size_t n, size_t dim) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<HnswIndex>> cache;
  auto& slot = cache[{n, dim}];
  if (!slot) {
    slot = std::make_unique<HnswIndex>(dim, HnswIndex::Seed{1, 2, 3, 4});
    const auto data = random_vectors(n, dim, 7);
    for (size_t i = 0; i < n; ++i) slot->insert(std::to_string(i), row(data, i, dim));
  }
  return *slot;
}

void BM_HnswInsert(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const size_t n = 10000;
  const auto data = random_vectors(n, dim, 3);
  for (auto _ : state) {
    HnswIndex index(dim, HnswIndex::Seed{1, 2, 3, 4});
    for (size_t i = 0; i < n; ++i) index.insert(std::to_string(i), row(data, i, dim));
    benchmark::DoNotOptimize(index.live_count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_HnswInsert)->Arg(64)->Arg(384)->Unit(benchmark::kMillisecond);

void BM_HnswSearch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  const HnswIndex& index = built_index(n, dim);
  const auto queries = random_vectors(256, dim, 11);
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.search(row(queries, q++ % 256, dim), 10));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HnswSearch)->Args({10000, 64})->Args({10000, 384})->Args({100000, 64})
    ->Unit(benchmark::kMicrosecond);

// A delta index over a 10k cold index with a list of 256 published vectors.
void BM_DeltaSearch(benchmark::State& state) {
  const size_t dim = 64;
  auto delta = DeltaIndex::from_cold_with_age(built_index(10000, dim), 256,
                                              std::chrono::seconds(60));
  const auto fresh = random_vectors(256, dim, 13);
  for (size_t i = 0; i < 256; ++i) {
    delta->append_inner("new-" + std::to_string(i), row(fresh, i, dim), i + 1, true);
  }
  const auto queries = random_vectors(256, dim, 17);
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(delta->search(row(queries, q++ % 256, dim), 10));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DeltaSearch)->Unit(benchmark::kMicrosecond);

// The exact part of a search alone: a list of n published vectors over an
// empty cold index, searched for the 50 nearest (a recall's fetch for ten
// results), as under a batch load where the list and the batch being
// folded reach thousands of entries.
void BM_DeltaListSearch(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  auto delta = DeltaIndex::from_cold_with_age(HnswIndex(dim, HnswIndex::Seed{1, 2, 3, 4}),
                                              n * 4, std::chrono::seconds(60));
  const auto fresh = random_vectors(n, dim, 13);
  for (size_t i = 0; i < n; ++i) {
    delta->append_inner("new-" + std::to_string(i), row(fresh, i, dim), i + 1, true);
  }
  const auto queries = random_vectors(256, dim, 17);
  IndexHits hits;
  size_t q = 0;
  for (auto _ : state) {
    delta->search_hits(row(queries, q++ % 256, dim), 50, hits);
    benchmark::DoNotOptimize(hits.hits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DeltaListSearch)
    ->Args({64, 8000})
    ->Args({384, 2000})
    ->Args({384, 8000})
    ->Args({384, 13000})
    ->Unit(benchmark::kMicrosecond);

// Compaction of 256 new vectors into a cold index of n vectors. The cold
// index is built with ef_construction 32 to keep the setup of the 1M case
// affordable; the compaction itself links with the default of 200.
void BM_Compaction(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t dim = 64;
  HnswIndex cold(dim, HnswIndex::Seed{5, 6, 7, 8});
  cold.set_ef_construction(32);
  {
    const size_t batch = 65536;
    for (size_t start = 0; start < n; start += batch) {
      const size_t count = std::min(batch, n - start);
      const auto data = random_vectors(count, dim, 100 + start);
      for (size_t i = 0; i < count; ++i) cold.insert(std::to_string(start + i), row(data, i, dim));
    }
  }
  cold.set_ef_construction(HnswIndex::kEfConstruction);
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 256, std::chrono::seconds(60));
  uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto fresh = random_vectors(256, dim, 1000 + seq);
    for (size_t i = 0; i < 256; ++i) {
      ++seq;
      delta->append_inner("fresh-" + std::to_string(seq), row(fresh, i, dim), seq, true);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(delta->compact());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256));
}
BENCHMARK(BM_Compaction)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->Iterations(10);

// The structure-sharing copy alone (what every compaction starts with).
void BM_IndexCopy(benchmark::State& state) {
  const HnswIndex& index = built_index(static_cast<size_t>(state.range(0)), 64);
  for (auto _ : state) {
    HnswIndex copy(index);
    benchmark::DoNotOptimize(copy.live_count());
  }
}
BENCHMARK(BM_IndexCopy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vexlordb

BENCHMARK_MAIN();
