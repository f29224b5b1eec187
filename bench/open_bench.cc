// Open time of databases holding many memories: the open rebuilds the vector
// index, the graph index and the scoring cache from the stored rows.
//
//   open_bench [--sizes 10000,100000,1000000] [--dims 64,384] [--dir DIR]
//              [--repeat N] [--data text|clustered|random]
//
// --data chooses the stored embeddings:
//   text       (default) memory-like texts generated from templates and word
//              lists, embedded with the built-in 64-dimension model; for any
//              other dimension, where no built-in model exists, clustered
//   clustered  a Gaussian mixture: one centre per 100 memories (16 to 4096
//              centres), each memory its centre plus noise of a third of the
//              centre's scale per component
//   random     standard normal components: the hardest case for the index,
//              since nearby vectors share nothing
//
// Databases are generated once per (size, dim, data) under DIR (default: the
// system temporary directory) and reused by later runs. Prints one row per
// database: rows, dim, data, file size and the median open time.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/compression.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "embedder/bundled_embedder.h"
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

// Texts of the kind an agent remembers: preferences, events, facts, plans,
// each a template whose slots are filled from word lists.
class MemoryTexts {
 public:
  explicit MemoryTexts(uint64_t seed) : rng_(seed) {}

  // One to three sentences, the first often with a context prefix.
  std::string next() {
    std::string out;
    if (rng_() % 2 == 0) out = fill(pick(kPrefixes));
    out += fill(pick(kTemplates));
    for (uint64_t more = rng_() % 4; more >= 2; --more) {
      out += ' ';
      out += fill(pick(kTemplates));
    }
    return out;
  }

 private:
  template <size_t N>
  std::string_view pick(const std::array<std::string_view, N>& list) {
    return list[rng_() % N];
  }

  std::string fill(std::string_view pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '{') {
        out += pattern[i];
        continue;
      }
      const size_t close = pattern.find('}', i);
      const std::string_view slot = pattern.substr(i + 1, close - i - 1);
      i = close;
      if (slot == "name") out += pick(kNames);
      else if (slot == "place") out += pick(kPlaces);
      else if (slot == "topic") out += pick(kTopics);
      else if (slot == "food") out += pick(kFoods);
      else if (slot == "tool") out += pick(kTools);
      else if (slot == "day") out += pick(kDays);
      else if (slot == "feeling") out += pick(kFeelings);
      else if (slot == "activity") out += pick(kActivities);
      else if (slot == "month") out += pick(kMonths);
      else if (slot == "number") out += std::to_string(rng_() % 100 + 1);
    }
    return out;
  }

  static constexpr std::array<std::string_view, 24> kTemplates = {
      "The user prefers {food} for lunch on {day}.",
      "{name} mentioned that the {topic} review moved to {day}.",
      "Met {name} at the {place} to talk about {topic}.",
      "The user feels {feeling} about the {topic} deadline.",
      "Reminder: call {name} about {topic} before {day}.",
      "The user switched from {tool} to another editor for {topic}.",
      "{name} likes {activity} and often goes to the {place}.",
      "The build for {topic} failed {number} times with {tool}.",
      "The user asked how to configure {tool} for {topic}.",
      "Dinner with {name} at the {place}; they ordered {food}.",
      "The user plans {activity} on {day} if the weather holds.",
      "{name} is allergic to {food}.",
      "The {topic} meeting takes {number} minutes every {day}.",
      "The user was {feeling} after {activity} with {name}.",
      "Use {tool} when working on {topic}; the user insists on it.",
      "The user's favourite place to read is the {place}.",
      "{name} recommended a book about {topic}.",
      "Budget for {topic}: {number} thousand, approved by {name}.",
      "The user stopped drinking coffee and now has {food} in the morning.",
      "On {day} the user goes {activity} near the {place}.",
      "Bug in {tool}: {topic} crashes after {number} requests.",
      "The user wants short answers when asking about {topic}.",
      "{name} moved to a new team working on {topic}.",
      "The user felt {feeling} when {name} praised the {topic} work.",
  };
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "On {day}, ", "In {month}, ", "At the {place}, ", "While {activity}, ",
      "After the {topic} call, ", "Yesterday, ", "According to {name}, ",
      "On {month} {number}, "};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March", "April", "May", "June", "July", "August",
      "September", "October", "November", "December"};
  static constexpr std::array<std::string_view, 20> kNames = {
      "Alice", "Bob", "Carla", "Dmitri", "Elena", "Farid", "Grace", "Hiro", "Ines", "Jonas",
      "Kwame", "Lena", "Mateo", "Nadia", "Omar", "Priya", "Quinn", "Rosa", "Sven", "Tariq"};
  static constexpr std::array<std::string_view, 16> kPlaces = {
      "library", "cafe", "office", "park", "gym", "airport", "market", "museum",
      "beach", "station", "garden", "bakery", "cinema", "harbour", "school", "hospital"};
  static constexpr std::array<std::string_view, 24> kTopics = {
      "database migration", "quarterly report", "hiring plan", "mobile app", "billing system",
      "security audit", "marketing launch", "search ranking", "vector index", "onboarding",
      "customer churn", "data pipeline", "tax return", "wedding", "garden redesign",
      "kitchen renovation", "marathon training", "thesis", "conference talk", "API design",
      "cloud costs", "accessibility", "translation", "holiday trip"};
  static constexpr std::array<std::string_view, 16> kFoods = {
      "sushi", "pasta", "salad", "ramen", "tacos", "curry", "soup", "pizza",
      "oatmeal", "falafel", "dumplings", "yogurt", "green tea", "peanuts", "shellfish", "bread"};
  static constexpr std::array<std::string_view, 12> kTools = {
      "vim", "emacs", "VS Code", "Docker", "Kubernetes", "Terraform",
      "git", "Postgres", "SQLite", "Excel", "Jupyter", "Figma"};
  static constexpr std::array<std::string_view, 7> kDays = {
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  static constexpr std::array<std::string_view, 10> kFeelings = {
      "anxious", "happy", "tired", "excited", "frustrated",
      "relieved", "curious", "proud", "worried", "calm"};
  static constexpr std::array<std::string_view, 12> kActivities = {
      "hiking", "swimming", "cycling", "painting", "climbing", "running",
      "sailing", "chess", "cooking", "gardening", "yoga", "photography"};

  std::mt19937_64 rng_;
};

// Gaussian mixture: centres and memories drawn from one seeded generator.
class ClusteredVectors {
 public:
  ClusteredVectors(size_t rows, size_t dim, uint64_t seed) : dim_(dim), rng_(seed) {
    const size_t k = std::clamp<size_t>(rows / 100, 16, 4096);
    centres_.resize(k * dim);
    for (float& x : centres_) x = normal_(rng_);
  }
  void next(std::vector<float>& v) {
    const float* c = centres_.data() + (rng_() % (centres_.size() / dim_)) * dim_;
    for (size_t d = 0; d < dim_; ++d) v[d] = c[d] + kSpread * normal_(rng_);
  }

 private:
  static constexpr float kSpread = 1.0f / 3.0f;
  size_t dim_;
  std::mt19937_64 rng_;
  std::normal_distribution<float> normal_;
  std::vector<float> centres_;
};

void generate(const std::string& path, size_t rows, size_t dim, const std::string& data) {
  std::filesystem::remove(path);
  { auto db = VexlorDB::open(path, dim); }  // creates the schema
  Connection conn = Connection::open(path);
  conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN");
  Statement st = conn.prepare(
      "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
      "half_life, last_access) VALUES (?1, 'episodic', ?2, ?3, ?4, ?4, 0.5, 604800, ?4)");
  const bool text = data == "text" && dim == 64;
  MemoryTexts texts(7);
  ClusteredVectors clusters(rows, dim, 42);
  BundledEmbedder embedder;
  std::mt19937_64 rng(42);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  constexpr size_t kBatch = 4096;
  for (size_t start = 0; start < rows; start += kBatch) {
    const size_t n = std::min(kBatch, rows - start);
    std::vector<std::string> batch_texts(n);
    std::vector<std::vector<float>> vectors;
    for (size_t i = 0; i < n; ++i) {
      batch_texts[i] = text ? texts.next() : str_cat("memory text number ", start + i);
    }
    if (text) vectors = embedder.embed_batch(batch_texts);
    for (size_t i = 0; i < n; ++i) {
      if (text) {
        v = vectors[i];
      } else if (data == "random") {
        for (float& x : v) x = normal(rng);
      } else {
        clusters.next(v);
      }
      char rid[40];
      std::snprintf(rid, sizeof rid, "bench-%012zu", start + i);
      st.bind_all(std::string_view(rid), batch_texts[i], serialize_f32(v),
                  1.7e9 + static_cast<double>(start + i));
      st.run();
      st.reset();
    }
  }
  conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {10000, 100000, 1000000};
  std::vector<size_t> dims = {64, 384};
  std::string dir = std::filesystem::temp_directory_path().string();
  std::string data = "text";
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--sizes") sizes = parse_list(argv[i + 1]);
    if (flag == "--dims") dims = parse_list(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--repeat") repeat = std::atoi(argv[i + 1]);
    if (flag == "--data") data = argv[i + 1];
  }
  if (data != "text" && data != "clustered" && data != "random") {
    std::fprintf(stderr, "--data must be text, clustered or random\n");
    return 2;
  }
  setenv("VEXLORDB_READ_POOL", "4", 0);
  std::printf("%10s %5s %10s %10s %12s\n", "memories", "dim", "data", "file MiB", "open (s)");
  for (size_t dim : dims) {
    const std::string kind = data == "text" && dim != 64 ? "clustered" : data;
    for (size_t rows : sizes) {
      std::string path = str_cat(dir, "/vexlordb-open-bench-", rows, "x", dim, "-", kind, ".db");
      if (!std::filesystem::exists(path)) generate(path, rows, dim, kind);
      std::vector<double> secs;
      for (int r = 0; r < repeat; ++r) {
        auto start = std::chrono::steady_clock::now();
        auto db = VexlorDB::open(path, dim);
        secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                           .count());
        if (db->search_state()->delta->len() != rows) std::fprintf(stderr, "short index!\n");
      }
      std::sort(secs.begin(), secs.end());
      std::printf("%10zu %5zu %10s %10.1f %12.3f\n", rows, dim, kind.c_str(),
                  std::filesystem::file_size(path) / 1048576.0, secs[secs.size() / 2]);
      std::fflush(stdout);
    }
  }
  return 0;
}
