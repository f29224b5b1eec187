#include "vector/hnsw_saved_graph.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "vector/vector_test_support.h"

namespace vexlordb {
namespace {

using testing_support::check_invariants;
using testing_support::random_vectors;
using testing_support::row;
using testing_support::snapshot;

constexpr size_t kDim = 12;
constexpr HnswIndex::Seed kSavedSeed = {7, 8, 9, 10};

std::string saved_rid(size_t i) { return str_cat("rid-", i); }

SavedGraphRecord some_record() {
  SavedGraphRecord r;
  r.database_id = "db-1";
  r.generation = 3;
  r.provenance = EmbeddingProvenance::identified("digest", "model", kDim);
  r.last_sequence = 42;
  return r;
}

// An index with a history: built, then some nodes removed (their slots
// free, one reused by a new rid), one replaced in place, one revived.
HnswIndex index_with_history(size_t n) {
  const auto data = random_vectors(n + 3, kDim, 1);
  std::vector<std::string> rids;
  for (size_t i = 0; i < n; ++i) rids.push_back(saved_rid(i));
  HnswIndex index = HnswIndex::build(kDim, kSavedSeed, rids, std::span(data).first(n * kDim), 2);
  for (size_t i = 0; i < n; i += 9) index.remove(saved_rid(i));
  index.insert(saved_rid(n), row(data, n, kDim));          // takes a free slot
  index.insert(saved_rid(1), row(data, n + 1, kDim));      // replaced in place
  index.insert(saved_rid(9), row(data, n + 2, kDim));      // revived
  index.set_ef_search(77);
  return index;
}

// The stored rows of the live nodes, as a database would hand them over.
std::vector<StoredVector> live_rows(const HnswIndex& index) {
  std::vector<StoredVector> rows;
  for (uint32_t s = 0; s < index.slot_count(); ++s) {
    if (index.is_deleted(s)) continue;
    const auto v = index.vector_at(s);
    rows.push_back({index.rid_at(s), std::vector<float>(v.begin(), v.end())});
  }
  return rows;
}

HnswIndex load(const std::string& file, std::span<const StoredVector> rows,
               const EncryptionProvider* seal, std::vector<size_t>* added = nullptr) {
  std::vector<size_t> ignored;
  SavedGraph graph = SavedGraph::decode(
      std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()), seal, kDim, 3);
  return graph.assemble(rows, 3, added != nullptr ? *added : ignored);
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The file with its trailer checksum made right again, as a hostile writer
// would leave it.
std::string with_valid_checksum(std::string file) {
  const size_t body = file.size() - 8;
  const uint64_t sum = XXH3_64bits(file.data(), body);
  std::memcpy(file.data() + body, &sum, 8);
  return file;
}

// Loaded from its file with its rows, an index is the same index: every
// slot, link, vector and setting, hence every search answer, in the clear
// and sealed.
TEST(SavedGraphTest, LoadedIndexIsTheSavedOne) {
  const HnswIndex index = index_with_history(400);
  const std::vector<StoredVector> rows = live_rows(index);
  const EncryptionProvider provider = EncryptionProvider::from_dek(generate_key());
  for (const EncryptionProvider* seal : {static_cast<const EncryptionProvider*>(nullptr), &provider}) {
    SCOPED_TRACE(seal != nullptr ? "sealed" : "clear");
    const std::string file = SavedGraph::encode(index, some_record(), seal);
    std::vector<size_t> added;
    const HnswIndex loaded = load(file, rows, seal, &added);
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(snapshot(loaded), snapshot(index));
    EXPECT_EQ(loaded.entry_point(), index.entry_point());
    EXPECT_EQ(loaded.max_level(), index.max_level());
    EXPECT_EQ(loaded.live_count(), index.live_count());
    EXPECT_EQ(loaded.free_slots(), index.free_slots());
    EXPECT_EQ(loaded.ef_search(), 77u);
    check_invariants(loaded);
    const auto queries = random_vectors(50, kDim, 2);
    for (size_t q = 0; q < 50; ++q) {
      EXPECT_EQ(loaded.search(row(queries, q, kDim), 10), index.search(row(queries, q, kDim), 10));
    }
    // Later mutations go on as they would have: the generator state came along.
    HnswIndex a = loaded;
    HnswIndex b = index;
    a.insert("new", row(queries, 0, kDim));
    b.insert("new", row(queries, 0, kDim));
    EXPECT_EQ(snapshot(a), snapshot(b));

    SavedGraphRecord expected = some_record();
    expected.indexed_count = index.live_count();
    SavedGraph decoded = SavedGraph::decode(bytes(file), seal, kDim, 1);
    expected.indexed_digest = decoded.record().indexed_digest;
    EXPECT_EQ(decoded.record(), expected);
  }
  // A sealed file shows no rid.
  const std::string sealed = SavedGraph::encode(index, some_record(), &provider);
  EXPECT_EQ(sealed.find("rid-1"), std::string::npos);
  EXPECT_NE(SavedGraph::encode(index, some_record(), nullptr).find("rid-1"), std::string::npos);
}

TEST(SavedGraphTest, EmptyIndexRoundTrips) {
  const HnswIndex empty(kDim, kSavedSeed);
  const std::string file = SavedGraph::encode(empty, some_record(), nullptr);
  const HnswIndex loaded = load(file, {}, nullptr);
  EXPECT_EQ(loaded.slot_count(), 0u);
  EXPECT_FALSE(loaded.entry_point().has_value());
}

// Rows that differ from the graph: new rows are handed back, anything else
// rejects the graph.
TEST(SavedGraphTest, RowsThatDoNotMatchTheGraph) {
  const HnswIndex index = index_with_history(120);
  const std::string file = SavedGraph::encode(index, some_record(), nullptr);
  const std::vector<StoredVector> rows = live_rows(index);

  std::vector<StoredVector> more = rows;
  more.insert(more.begin() + 3, {"zz-new", std::vector<float>(kDim, 0.5f)});
  more.push_back({"zz-newer", std::vector<float>(kDim, 0.25f)});
  std::vector<size_t> added;
  const HnswIndex loaded = load(file, more, nullptr, &added);
  EXPECT_EQ(added, (std::vector<size_t>{3, more.size() - 1}));
  EXPECT_EQ(snapshot(loaded), snapshot(index));

  struct Case {
    const char* what;
    std::vector<StoredVector> rows;
  };
  std::vector<Case> cases;
  cases.push_back({"a row removed", {rows.begin() + 1, rows.end()}});
  cases.push_back({"a vector changed", rows});
  cases.back().rows[5].vector[2] += 1.0f;
  cases.push_back({"a removed rid stored again", rows});
  cases.back().rows.push_back({saved_rid(18), std::vector<float>(kDim, 1.0f)});
  cases.push_back({"a vector of another length", rows});
  cases.back().rows[7].vector.push_back(0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(load(file, c.rows, nullptr), SavedGraphRejected);
  }
}

TEST(SavedGraphTest, FilesThatDoNotFit) {
  const HnswIndex index = index_with_history(60);
  const EncryptionProvider key = EncryptionProvider::from_dek(generate_key());
  const EncryptionProvider other_key = EncryptionProvider::from_dek(generate_key());
  const std::string clear = SavedGraph::encode(index, some_record(), nullptr);
  const std::string sealed = SavedGraph::encode(index, some_record(), &key);
  std::string other_version = clear;
  other_version[8] = 9;

  struct Case {
    const char* what;
    std::string file;
    const EncryptionProvider* seal;
    size_t dim;
  };
  const std::vector<Case> cases = {
      {"another dimension", clear, nullptr, kDim + 1},
      {"sealed, database not encrypted", sealed, nullptr, kDim},
      {"clear, database encrypted", clear, &key, kDim},
      {"sealed under another key", sealed, &other_key, kDim},
      {"another format version", with_valid_checksum(other_version), nullptr, kDim},
      {"not a graph", std::string(100, 'x'), nullptr, kDim},
      {"empty", std::string(), nullptr, kDim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(SavedGraph::decode(bytes(c.file), c.seal, c.dim, 1), SavedGraphRejected);
  }
}

// Damaged files: cut short, bytes flipped, and flipped with the checksum
// made right again (a hostile file). Each is rejected or, where the damage
// leaves a sound graph, loads into an index that searches; none crashes
// (this runs under the sanitizers too).
TEST(SavedGraphTest, DamagedFilesNeverCrash) {
  const HnswIndex index = index_with_history(80);
  const std::vector<StoredVector> rows = live_rows(index);
  const std::string file = SavedGraph::encode(index, some_record(), nullptr);
  const EncryptionProvider key = EncryptionProvider::from_dek(generate_key());
  const std::string sealed = SavedGraph::encode(index, some_record(), &key);
  const auto query = random_vectors(1, kDim, 5);
  std::mt19937_64 gen(11);

  auto try_load = [&](const std::string& damaged, const EncryptionProvider* seal) {
    try {
      const HnswIndex loaded = load(damaged, rows, seal);
      loaded.search(query, 10);
      HnswIndex copy = loaded;
      copy.insert("after", query);
      copy.remove(saved_rid(2));
      copy.insert(saved_rid(2), query);
      return true;
    } catch (const SavedGraphRejected&) {
      return false;
    }
  };

  for (size_t cut = 0; cut < file.size(); cut += 1 + cut / 8) {
    EXPECT_FALSE(try_load(file.substr(0, cut), nullptr)) << "cut at " << cut;
  }
  const size_t rounds = 600 / testing_support::kSanitizerShrink;
  size_t loaded_after_rechecksum = 0;
  for (size_t round = 0; round < rounds; ++round) {
    std::string damaged = file;
    const size_t flips = 1 + gen() % 3;
    for (size_t f = 0; f < flips; ++f) {
      damaged[gen() % (damaged.size() - 8)] ^= static_cast<char>(1u << (gen() % 8));
    }
    EXPECT_FALSE(try_load(damaged, nullptr));
    loaded_after_rechecksum += try_load(with_valid_checksum(damaged), nullptr);

    std::string damaged_sealed = sealed;
    damaged_sealed[gen() % (damaged_sealed.size() - 8)] ^= static_cast<char>(1u << (gen() % 8));
    EXPECT_FALSE(try_load(with_valid_checksum(damaged_sealed), &key));
  }
  // Some flips only touch what a graph may hold (a link, a level's
  // neighbours, a generator word): those load and work.
  EXPECT_GT(loaded_after_rechecksum, 0u);
}

// A builder over a loaded index links new nodes in, on several threads,
// and leaves the base's nodes where they were.
TEST(SavedGraphTest, BuilderAddsNodesToAnExistingIndex) {
  const size_t n = 600 / testing_support::kSanitizerShrink;
  const HnswIndex base = index_with_history(n);
  const auto extra = random_vectors(300, kDim, 3);
  HnswIndex::Builder builder{HnswIndex(base)};
  EXPECT_THROW(builder.add(saved_rid(5), row(extra, 0, kDim)), VexlorDbError);
  for (size_t i = 0; i < 300; ++i) builder.add(str_cat("extra-", i), row(extra, i, kDim));
  const HnswIndex grown = builder.finish(4);
  check_invariants(grown);
  EXPECT_EQ(grown.live_count(), base.live_count() + 300);
  EXPECT_EQ(grown.slot_count(), base.slot_count() + 300);
  for (uint32_t s = 0; s < base.slot_count(); ++s) EXPECT_EQ(grown.rid_at(s), base.rid_at(s));
  for (uint32_t s = 0; s < grown.slot_count(); ++s) {
    if (grown.is_deleted(s)) continue;
    const auto hits = grown.search(grown.vector_at(s), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rid, grown.rid_at(s));
  }
}

}  // namespace
}  // namespace vexlordb
