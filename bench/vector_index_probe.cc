// Standalone driver of the vector index for bench/vector_bench.py.
//
//   vector_index_probe DATA QUERIES DIM K EF_LIST OUT_PREFIX
//                      [BUILD_THREADS [FOLD_FROM FOLD_STEP]]
//
// DATA and QUERIES hold little-endian f32 vectors of DIM components, one
// after another. The probe inserts every DATA vector under the rid that is
// its row number (one by one; or, given BUILD_THREADS, with the bulk
// builder on that many threads, as opening a database does; or, given
// FOLD_FROM too, builds the first FOLD_FROM rows so and folds the rest in
// as a database's compaction does: steps of FOLD_STEP rows, each linked by
// a builder over a copy of the index, which stays alive until the step is
// done, and prints {"fold_s": ...}), then, for each ef in the comma-separated EF_LIST, runs
// every query single-threaded and writes the K result row numbers per query
// as little-endian int32 to OUT_PREFIX.<ef>.i32 (-1 pads short results).
// It prints one JSON object per line: {"build_s": ...} (and {"fold_s": ...}) then
// {"ef": ..., "search_s": ..., "qps": ...}.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vector/hnsw.h"

namespace {

std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    std::exit(2);
  }
  const std::streamsize bytes = in.tellg();
  in.seekg(0);
  std::vector<float> data(static_cast<size_t>(bytes) / sizeof(float));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8 && argc != 10) {
    std::cerr << "usage: vector_index_probe DATA QUERIES DIM K EF_LIST OUT_PREFIX "
                 "[BUILD_THREADS [FOLD_FROM FOLD_STEP]]\n";
    return 2;
  }
  const size_t dim = std::stoul(argv[3]);
  const size_t k = std::stoul(argv[4]);
  std::vector<uint32_t> efs;
  {
    std::stringstream list(argv[5]);
    std::string item;
    while (std::getline(list, item, ',')) efs.push_back(static_cast<uint32_t>(std::stoul(item)));
  }
  const std::string out_prefix = argv[6];
  const std::vector<float> data = read_f32(argv[1]);
  const std::vector<float> queries = read_f32(argv[2]);
  const size_t n = data.size() / dim;
  const size_t nq = queries.size() / dim;

  const vexlordb::HnswIndex::Seed seed{1, 2, 3, 4};
  vexlordb::HnswIndex index(dim, seed);
  auto start = std::chrono::steady_clock::now();
  if (argc >= 8) {
    const size_t threads = std::stoul(argv[7]);
    const size_t built = argc == 10 ? std::min<size_t>(std::stoul(argv[8]), n) : n;
    vexlordb::HnswIndex::Builder builder(dim, seed);
    for (size_t i = 0; i < built; ++i) {
      builder.add(std::to_string(i), std::span<const float>(data.data() + i * dim, dim));
    }
    index = builder.finish(threads);
    if (argc == 10) {
      std::printf("{\"build_s\": %.6f}\n", seconds_since(start));
      start = std::chrono::steady_clock::now();
      const size_t step = std::max<size_t>(std::stoul(argv[9]), 1);
      for (size_t from = built; from < n; from += step) {
        const vexlordb::HnswIndex live = index;  // what searches read meanwhile
        vexlordb::HnswIndex::Builder fold{vexlordb::HnswIndex(live)};
        for (size_t i = from; i < std::min(from + step, n); ++i) {
          fold.add(std::to_string(i), std::span<const float>(data.data() + i * dim, dim));
        }
        index = fold.finish(threads);
      }
      std::printf("{\"fold_s\": %.6f}\n", seconds_since(start));
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      index.insert(std::to_string(i), std::span<const float>(data.data() + i * dim, dim));
    }
  }
  if (argc != 10) std::printf("{\"build_s\": %.6f}\n", seconds_since(start));
  std::fflush(stdout);

  std::vector<int32_t> labels(nq * k);
  for (uint32_t ef : efs) {
    index.set_ef_search(ef);
    std::fill(labels.begin(), labels.end(), -1);
    start = std::chrono::steady_clock::now();
    for (size_t q = 0; q < nq; ++q) {
      const auto hits = index.search(std::span<const float>(queries.data() + q * dim, dim), k);
      for (size_t j = 0; j < hits.size(); ++j) labels[q * k + j] = std::stoi(hits[j].rid);
    }
    const double elapsed = seconds_since(start);
    std::printf("{\"ef\": %u, \"search_s\": %.6f, \"qps\": %.1f}\n", ef, elapsed,
                static_cast<double>(nq) / elapsed);
    std::fflush(stdout);
    std::ofstream out(out_prefix + "." + std::to_string(ef) + ".i32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(labels.data()),
              static_cast<std::streamsize>(labels.size() * sizeof(int32_t)));
  }
  return 0;
}
