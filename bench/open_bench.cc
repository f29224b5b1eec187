// Open time of databases holding many memories: the open reads the scoring
// cache, the graph index and the vector index from the stored rows; the
// vector index is loaded from the graph saved beside the database (warm) or,
// without one, built from the rows (cold). hnswlib's load_index of the same
// vectors runs in the same run for comparison (bench/open_bench_hnswlib.py).
//
//   open_bench [--configs 100000x64,1000000x64,100000x384]
//              [--sizes N,...] [--dims D,...] [--dir DIR] [--repeat N]
//              [--data text|realistic|clustered|random] [--python PATH]
//              [--locomo FILE --cisi DIR] [--no-hnswlib] [--warm-only]
//              [--unlinked M]
//
// --warm-only skips the cold opens (it still needs a saved graph, which the
// first run writes). --unlinked M also times, per database, the open after
// a close that left its last M memories (in rid order) unlinked: the saved
// graph holds the others, as after a large record_batch whose fold the
// close stopped. --configs lists (memories x dimension) pairs; --sizes and
// --dims, when given, replace them by every pair of their values.
// --data chooses the stored memories:
//   text       (default) memory-like texts generated from templates and word
//              lists, embedded with the built-in 64-dimension model, written
//              as rows (no entities); for any other dimension, where no
//              built-in model exists, clustered
//   realistic  text like users store, with names, places, acronyms and
//              numbers: two texts drawn at random from the LoCoMo turns
//              ("Speaker: text", --locomo) and the CISI sentences (--cisi)
//              per memory, as bench/recall_bench.py makes them, recorded
//              through record_batch with the built-in model, so the
//              database also holds the entities the extractor finds and
//              their links to the memories (some ten per memory); 64
//              dimensions only
//   clustered  a Gaussian mixture: one centre per 100 memories (16 to 4096
//              centres), each memory its centre plus noise of a third of the
//              centre's scale per component
//   random     standard normal components: the hardest case for the index,
//              since nearby vectors share nothing
//
// Databases are generated once per (size, dim, data) under DIR (default: the
// system temporary directory) and reused by later runs, as is hnswlib's
// index of their vectors. Prints one row per database, times in seconds:
//   cold open    open without a saved graph (median of --repeat, one run
//                from a million memories on)
//   save         the close after a cold open, which writes the graph
//   warm open    open with the saved graph (median of --repeat)
//   index load   of that, the vector index alone: the saved graph read and
//                checked against the stored rows (median)
//   hnswlib      hnswlib's load_index of the same vectors (median)
// with --unlinked, a second table:
//   open         the open after such a close (median of --repeat)
//   open cpu     the processor time of that open, every thread (median)
//   warm, warm cpu  the same of a warm open of that database, each run
//                just before one of those opens, under the same load
//   1st search   the first vector search after it, ms (median)
//   search       the median of the next 50 searches, ms (median), each
//                for the 10 nearest of a random vector
//   linked       from the start of that open until every memory is linked
//                into the graph, the background workers running (median)
//   close        a close one second into that linking, the workers
//                stopped first as the Python close does (median)
// and then, per database, the warm open by step in milliseconds as the
// engine logs it ("database opened"), each step's median over the warm
// opens. The vector index and the graph index are read beside the scoring
// cache, on threads of their own: their times overlap it, and "waiting for
// the indexes" is what the open then waited for them.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "embedder/bundled_embedder.h"
#include "engine/connections.h"
#include "engine/engine.h"
#include "engine/saved_graph.h"
#include "engine/workers.h"
#include "memories/batch.h"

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

// The realistic corpus: the texts memories are made of (every LoCoMo turn
// as "Speaker: text", every CISI title and abstract sentence of three words
// or more, each once), as bench/recall_bench.py reads them.
std::vector<std::string> realistic_pool(const std::string& locomo, const std::string& cisi) {
  std::vector<std::string> pool;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string text) {
    if (seen.insert(text).second) pool.push_back(std::move(text));
  };
  {
    std::ifstream in(locomo);
    const nlohmann::json samples = nlohmann::json::parse(in);
    for (const nlohmann::json& sample : samples) {
      const nlohmann::json& conv = sample.at("conversation");
      std::map<int, const nlohmann::json*> sessions;
      for (const auto& [key, value] : conv.items()) {
        if (key.rfind("session_", 0) != 0 || !value.is_array()) continue;
        const std::string number = key.substr(8);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        sessions[std::stoi(number)] = &value;
      }
      for (const auto& [number, turns] : sessions) {
        for (const nlohmann::json& turn : *turns) {
          add(str_cat(turn.at("speaker").get<std::string>(), ": ",
                      turn.at("text").get<std::string>()));
        }
      }
    }
  }
  std::ifstream in(cisi + "/CISI.ALL");
  std::string line, field, body;
  const auto flush = [&] {
    if ((field == ".T" || field == ".W") && !body.empty()) {
      std::string text;  // whitespace runs as one space
      for (std::istringstream words(body); words >> line;) text += (text.empty() ? "" : " ") + line;
      size_t start = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        const bool end = (text[i] == '.' || text[i] == '!' || text[i] == '?') &&
                         (i + 1 == text.size() || text[i + 1] == ' ');
        if (!end) continue;
        std::string sentence = text.substr(start, i + 1 - start);
        start = i + 2;
        if (std::count(sentence.begin(), sentence.end(), ' ') >= 2) add(std::move(sentence));
      }
      if (start < text.size()) {
        std::string sentence = text.substr(start);
        if (std::count(sentence.begin(), sentence.end(), ' ') >= 2) add(std::move(sentence));
      }
    }
    body.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind(".I ", 0) == 0 || line == ".T" || line == ".A" || line == ".B" ||
        line == ".W" || line == ".X") {
      flush();
      field = line.rfind(".I ", 0) == 0 ? "" : line;
    } else {
      body += line;
      body += ' ';
    }
  }
  flush();
  return pool;
}

// `rows` memories of the realistic corpus recorded through record_batch.
void generate_realistic(const std::string& path, size_t rows, const std::string& locomo,
                        const std::string& cisi) {
  const std::vector<std::string> pool = realistic_pool(locomo, cisi);
  if (pool.size() < 2) {
    std::fprintf(stderr, "the realistic corpus needs --locomo and --cisi\n");
    std::exit(2);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-hnsw");
  auto db = VexlorDB::open(path, 64);
  BundledEmbedder embedder;
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::unordered_set<uint64_t> pairs;
  constexpr size_t kBatch = 1000;
  std::vector<memories::RecordInput> batch;
  for (size_t made = 0; made < rows;) {
    const size_t a = pick(rng), b = pick(rng);
    if (a == b || !pairs.insert(a * pool.size() + b).second) continue;
    memories::RecordInput input;
    input.text = str_cat(pool[a], " ", pool[b]);
    batch.push_back(std::move(input));
    ++made;
    if (batch.size() == kBatch || made == rows) {
      std::vector<std::string> texts;
      for (const memories::RecordInput& item : batch) texts.push_back(item.text);
      std::vector<std::vector<float>> vectors = embedder.embed_batch(texts);
      for (size_t i = 0; i < batch.size(); ++i) batch[i].embedding = std::move(vectors[i]);
      memories::record_batch(*db, batch);
      batch.clear();
    }
  }
  db->close();
}

// The steps of the opens logged while it lives ("database opened").
class OpenSteps {
 public:
  OpenSteps() {
    set_log_sink([this](const LogEvent& event) {
      if (event.message != "database opened") return;
      std::lock_guard lock(mu_);
      opens_.emplace_back();
      for (const LogField& f : event.fields) {
        if (f.name.size() > 3 && f.name.ends_with(" ms")) {
          opens_.back().emplace_back(f.name.substr(0, f.name.size() - 3), std::stod(f.value));
        }
      }
    });
  }
  ~OpenSteps() { set_log_sink({}); }
  void clear() {
    std::lock_guard lock(mu_);
    opens_.clear();
  }
  // Each step's median over the opens logged, in the order of the first.
  std::vector<std::pair<std::string, double>> medians() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, double>> out;
    if (opens_.empty()) return out;
    for (const auto& [name, ms] : opens_.front()) {
      std::vector<double> values;
      for (const auto& open : opens_) {
        for (const auto& [n, v] : open) {
          if (n == name) values.push_back(v);
        }
      }
      std::sort(values.begin(), values.end());
      out.emplace_back(name, values[values.size() / 2]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::pair<std::string, double>>> opens_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// NaN for no runs.
double median_of(size_t runs, const std::function<double()>& run) {
  if (runs == 0) return std::nan("");
  std::vector<double> secs;
  for (size_t r = 0; r < runs; ++r) secs.push_back(run());
  std::sort(secs.begin(), secs.end());
  return secs[secs.size() / 2];
}

// The vector index of the database at `path` as its open reads it.
double time_index_load(const std::string& path, size_t dim) {
  Connection conn = Connection::open(path, kOpenFlags);
  conn.exec(kReaderPragmas);
  saved_graph::Expected expected;
  expected.database_id = VexlorDB::get_meta(conn, "actor_id").value_or("");
  expected.generation = std::stoull(VexlorDB::get_meta(conn, "active_generation").value_or("0"));
  expected.provenance = saved_graph::provenance_of(VexlorDB::read_embedder_identity(conn), dim);
  const auto start = std::chrono::steady_clock::now();
  saved_graph::OpenedIndex index = saved_graph::open_index(conn, dim, nullptr, expected, 128);
  const double secs = seconds_since(start);
  if (!index.cold_is_saved) std::fprintf(stderr, "the saved graph was not used!\n");
  return secs;
}

// hnswlib's median load time and file size, or nothing when it cannot run.
std::optional<std::pair<double, double>> hnswlib_load(const std::string& python,
                                                      const std::string& path, size_t dim,
                                                      int repeat) {
  const std::string command = str_cat(python, " ", VEXLORDB_SOURCE_DIR,
                                      "/bench/open_bench_hnswlib.py --db '", path, "' --dim ",
                                      dim, " --repeat ", repeat);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  const nlohmann::json result = nlohmann::json::parse(out, nullptr, false);
  if (!result.is_object()) return std::nullopt;
  return std::make_pair(result.value("median", 0.0), result.value("bytes", 0.0) / 1048576.0);
}

// A saved graph of the database at `path` that lacks its last `unlinked`
// memories in rid order, made once and kept beside it: the graph of a copy
// of the database without them. The copy keeps the database's id and
// operation log, so the database's open takes the graph and finds those
// memories written after it.
std::string unfinished_graph(const std::string& path, size_t dim, size_t unlinked) {
  const std::string kept = str_cat(path, "-hnsw-unlinked-", unlinked);
  if (std::filesystem::exists(kept)) return kept;
  const std::string part = path + ".part";
  for (const char* suffix : {"", "-wal", "-shm", "-hnsw"}) {
    std::filesystem::remove(part + suffix);
  }
  std::filesystem::copy_file(path, part);
  {
    Connection c = Connection::open(part);
    c.execute(
        "DELETE FROM memories WHERE rid IN (SELECT rid FROM memories ORDER BY rid DESC "
        "LIMIT ?1)",
        static_cast<int64_t>(unlinked));
  }
  {
    auto db = VexlorDB::open(part, dim);
    db->close();  // builds the graph of the others and saves it
  }
  std::filesystem::rename(part + "-hnsw", kept);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(part + suffix);
  return kept;
}

// Waits until the vector index of `db` holds every memory in its graph.
bool wait_until_linked(VexlorDB& db, size_t rows) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const DeltaIndex::Sizes s = db.search_state()->delta->sizes();
    if (s.list == 0 && s.sealed == 0 && s.cold == rows) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct UnlinkedTimes {
  double open = 0, open_cpu = 0, warm = 0, warm_cpu = 0;
  double first_search_ms = 0, search_ms = 0, linked = 0, close = 0;
};

// Processor time of every thread of this process so far, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double median_in_place(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The time of the first vector search of `db` and the median of the next
// 50, in milliseconds.
std::pair<double, double> time_searches(VexlorDB& db, size_t dim) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> query(dim);
  std::vector<double> ms;
  for (int i = 0; i < 51; ++i) {
    for (float& x : query) x = normal(rng);
    const auto start = std::chrono::steady_clock::now();
    db.search_state()->delta->search(query, 10);
    ms.push_back(seconds_since(start) * 1e3);
  }
  const double first = ms.front();
  ms.erase(ms.begin());
  std::sort(ms.begin(), ms.end());
  return {first, ms[ms.size() / 2]};
}

// The open after a close that left `unlinked` memories unlinked, the
// background linking that follows, and a close during it.
UnlinkedTimes time_unlinked(const std::string& path, size_t rows, size_t dim, size_t unlinked,
                            int repeat) {
  const std::string graph = path + "-hnsw";
  const std::string unfinished = unfinished_graph(path, dim, unlinked);
  const std::string full = graph + ".full";
  std::filesystem::copy_file(graph, full, std::filesystem::copy_options::overwrite_existing);
  const auto open_unfinished = [&] {
    std::filesystem::copy_file(unfinished, graph,
                               std::filesystem::copy_options::overwrite_existing);
    return VexlorDB::open(path, dim);
  };
  const auto open_warm = [&] {
    std::filesystem::copy_file(full, graph, std::filesystem::copy_options::overwrite_existing);
    return VexlorDB::open(path, dim);
  };
  // The wall and processor time of an open.
  const auto timed_open = [&](const auto& open, std::vector<double>& wall,
                              std::vector<double>& cpu) {
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto db = open();
    wall.push_back(seconds_since(start));
    cpu.push_back(process_cpu_seconds() - cpu_start);
    return db;
  };
  UnlinkedTimes t;
  std::vector<double> open, open_cpu, warm, warm_cpu, linked, first_search, search;
  // Each open after such a close is paired with a warm open just before
  // it, so both see the same load of the machine.
  for (int r = 0; r < repeat; ++r) {
    timed_open(open_warm, warm, warm_cpu)->close();
    const auto start = std::chrono::steady_clock::now();
    auto db = timed_open(open_unfinished, open, open_cpu);
    if (db->search_state()->delta->len() != rows) std::fprintf(stderr, "short index!\n");
    const auto [first, median] = time_searches(*db, dim);
    first_search.push_back(first);
    search.push_back(median);
    {
      auto workers = workers::spawn_all_workers(db, workers::recommended_worker_count());
      if (!wait_until_linked(*db, rows)) std::fprintf(stderr, "never linked!\n");
      linked.push_back(seconds_since(start));
    }
    db->close();
  }
  for (auto [all, out] : {std::pair{&open, &t.open}, std::pair{&open_cpu, &t.open_cpu},
                          std::pair{&warm, &t.warm}, std::pair{&warm_cpu, &t.warm_cpu},
                          std::pair{&linked, &t.linked},
                          std::pair{&first_search, &t.first_search_ms},
                          std::pair{&search, &t.search_ms}}) {
    *out = median_in_place(*all);
  }
  t.close = median_of(static_cast<size_t>(repeat), [&] {
    auto db = open_unfinished();
    auto workers = workers::spawn_all_workers(db, workers::recommended_worker_count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    workers.reset();
    db->close();
    return seconds_since(start);
  });
  std::filesystem::rename(full, graph);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<size_t, size_t>> configs = {{100000, 64}, {1000000, 64}, {100000, 384}};
  std::vector<size_t> sizes;
  std::vector<size_t> dims;
  std::string dir = std::filesystem::temp_directory_path().string();
  std::string data = "text";
  std::string locomo, cisi;
  std::string python = VEXLORDB_PYTHON;
  bool with_hnswlib = true;
  bool with_cold = true;
  int repeat = 3;
  size_t unlinked = 0;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--no-hnswlib" || flag == "--warm-only") {
      (flag == "--no-hnswlib" ? with_hnswlib : with_cold) = false;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (flag == "--configs") {
      configs.clear();
      std::stringstream ss(value);
      std::string item;
      while (std::getline(ss, item, ',')) {
        const size_t x = item.find('x');
        configs.emplace_back(std::stoull(item.substr(0, x)), std::stoull(item.substr(x + 1)));
      }
    }
    if (flag == "--sizes") sizes = parse_list(value);
    if (flag == "--dims") dims = parse_list(value);
    if (flag == "--dir") dir = value;
    if (flag == "--repeat") repeat = std::max(1, std::atoi(value));
    if (flag == "--data") data = value;
    if (flag == "--python") python = value;
    if (flag == "--locomo") locomo = value;
    if (flag == "--cisi") cisi = value;
    if (flag == "--unlinked") unlinked = std::stoull(value);
  }
  if (data != "text" && data != "realistic" && data != "clustered" && data != "random") {
    std::fprintf(stderr, "--data must be text, realistic, clustered or random\n");
    return 2;
  }
  if (data == "realistic" && (locomo.empty() || cisi.empty())) {
    std::fprintf(stderr, "--data realistic needs --locomo and --cisi\n");
    return 2;
  }
  if (!sizes.empty() || !dims.empty()) {
    if (sizes.empty()) sizes = {100000};
    if (dims.empty()) dims = {64};
    configs.clear();
    for (size_t dim : dims) {
      for (size_t rows : sizes) configs.emplace_back(rows, dim);
    }
  }
  setenv("VEXLORDB_READ_POOL", "4", 0);
  std::printf("%9s %4s %9s %8s %9s %9s %7s %9s %10s %9s %9s\n", "memories", "dim", "data",
              "file MiB", "graph MiB", "cold open", "save", "warm open", "index load",
              "hnswlib", "hnsw MiB");
  OpenSteps steps;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> warm_steps;
  std::vector<std::pair<std::string, UnlinkedTimes>> unlinked_times;
  for (const auto& [rows, dim] : configs) {
    const std::string kind = (data == "text" || data == "realistic") && dim != 64 ? "clustered" : data;
    const std::string path = str_cat(dir, "/vexlordb-open-bench-", rows, "x", dim, "-", kind, ".db");
    const std::string graph = path + "-hnsw";
    if (!std::filesystem::exists(path)) {
      if (kind == "realistic") {
        generate_realistic(path, rows, locomo, cisi);
      } else {
        generate(path, rows, dim, kind);
      }
    }

    // Cold: no saved graph. Each close writes one, timed as the save.
    double save = 0.0;
    const size_t cold_runs = !with_cold && std::filesystem::exists(graph) ? 0
                             : rows >= 1000000                           ? 1
                                                                         : static_cast<size_t>(repeat);
    const double cold = median_of(cold_runs, [&] {
      std::filesystem::remove(graph);
      auto start = std::chrono::steady_clock::now();
      auto db = VexlorDB::open(path, dim);
      const double secs = seconds_since(start);
      if (db->search_state()->delta->len() != rows) std::fprintf(stderr, "short index!\n");
      start = std::chrono::steady_clock::now();
      db->close();
      save = seconds_since(start);
      return secs;
    });
    steps.clear();
    const double warm = median_of(static_cast<size_t>(repeat), [&] {
      const auto start = std::chrono::steady_clock::now();
      auto db = VexlorDB::open(path, dim);
      const double secs = seconds_since(start);
      if (db->search_state()->delta->len() != rows) std::fprintf(stderr, "short index!\n");
      return secs;
    });
    warm_steps.emplace_back(str_cat(rows, "x", dim, " ", kind), steps.medians());
    const double load = median_of(static_cast<size_t>(repeat), [&] { return time_index_load(path, dim); });
    std::optional<std::pair<double, double>> reference;
    if (with_hnswlib) reference = hnswlib_load(python, path, dim, repeat);
    std::printf("%9zu %4zu %9s %8.1f %9.1f %9.3f %7.3f %9.3f %10.3f", rows, dim, kind.c_str(),
                std::filesystem::file_size(path) / 1048576.0,
                std::filesystem::file_size(graph) / 1048576.0, cold, save, warm, load);
    if (reference) {
      std::printf(" %9.3f %9.1f\n", reference->first, reference->second);
    } else {
      std::printf(" %9s %9s\n", "-", "-");
    }
    std::fflush(stdout);
    if (unlinked > 0 && unlinked < rows) {
      unlinked_times.emplace_back(str_cat(rows, "x", dim, " ", kind),
                                  time_unlinked(path, rows, dim, unlinked, repeat));
    }
  }
  if (!unlinked_times.empty()) {
    std::printf("\nafter a close that left %zu memories unlinked, s (median)\n", unlinked);
    std::printf("%-24s %9s %9s %9s %9s %10s %9s %9s %9s\n", "database", "open", "open cpu",
                "warm", "warm cpu", "1st search", "search", "linked", "close");
    for (const auto& [config, t] : unlinked_times) {
      std::printf("%-24s %9.3f %9.3f %9.3f %9.3f %10.2f %9.2f %9.3f %9.3f\n", config.c_str(),
                  t.open, t.open_cpu, t.warm, t.warm_cpu, t.first_search_ms, t.search_ms,
                  t.linked, t.close);
    }
  }
  std::printf("\nwarm open by step, ms (median)\n");
  for (const auto& [config, medians] : warm_steps) {
    std::printf("%s\n", config.c_str());
    for (const auto& [name, ms] : medians) std::printf("  %-40s %9.1f\n", name.c_str(), ms);
  }
  return 0;
}
