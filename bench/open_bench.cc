// Open time of databases holding many memories: the open rebuilds the vector
// index, the graph index and the scoring cache from the stored rows.
//
//   open_bench [--sizes 10000,100000,1000000] [--dims 64,384] [--dir DIR] [--repeat N]
//
// Databases are generated once per (size, dim) under DIR (default: the
// system temporary directory) and reused by later runs. Prints one row per
// database: rows, dim, file size and the median open time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/compression.h"
#include "base/sqlite.h"
#include "engine/engine.h"

namespace {

using namespace vexlordb;

std::vector<size_t> parse_list(const char* text) {
  std::vector<size_t> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoull(item));
  return out;
}

void generate(const std::string& path, size_t rows, size_t dim) {
  std::filesystem::remove(path);
  { auto db = VexlorDB::open(path, dim); }  // creates the schema
  Connection conn = Connection::open(path);
  conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN");
  Statement st = conn.prepare(
      "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
      "half_life, last_access) VALUES (?1, 'episodic', ?2, ?3, ?4, ?4, 0.5, 604800, ?4)");
  std::mt19937_64 rng(42);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (size_t i = 0; i < rows; ++i) {
    for (float& x : v) x = normal(rng);
    char rid[40];
    std::snprintf(rid, sizeof rid, "bench-%012zu", i);
    st.bind_all(std::string_view(rid), std::string("memory text number ") + std::to_string(i),
                serialize_f32(v), 1.7e9 + static_cast<double>(i));
    st.run();
    st.reset();
  }
  conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {10000, 100000, 1000000};
  std::vector<size_t> dims = {64, 384};
  std::string dir = std::filesystem::temp_directory_path().string();
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--sizes") sizes = parse_list(argv[i + 1]);
    if (flag == "--dims") dims = parse_list(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--repeat") repeat = std::atoi(argv[i + 1]);
  }
  setenv("VEXLORDB_READ_POOL", "4", 0);
  std::printf("%10s %5s %10s %12s\n", "memories", "dim", "file MiB", "open (s)");
  for (size_t dim : dims) {
    for (size_t rows : sizes) {
      std::string path = dir + "/vexlordb-open-bench-" + std::to_string(rows) + "x" +
                         std::to_string(dim) + ".db";
      if (!std::filesystem::exists(path)) generate(path, rows, dim);
      std::vector<double> secs;
      for (int r = 0; r < repeat; ++r) {
        auto start = std::chrono::steady_clock::now();
        auto db = VexlorDB::open(path, dim);
        secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                           .count());
        if (db->search_state()->delta->len() != rows) std::fprintf(stderr, "short index!\n");
      }
      std::sort(secs.begin(), secs.end());
      std::printf("%10zu %5zu %10.1f %12.3f\n", rows, dim,
                  std::filesystem::file_size(path) / 1048576.0, secs[secs.size() / 2]);
      std::fflush(stdout);
    }
  }
  return 0;
}
