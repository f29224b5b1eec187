// The saved-graph format (see hnsw_saved_graph.h).
//
// Body, after the record:
//   u64 dim; u32 m, m0, level cap; u32 ef_construction, ef_search
//   u32 slot_count; u8 has entry point; u32 entry point; u32 max_level
//   u64 generator state[4]
//   u32 free slot count; u32 free slots (stack order, bottom first)
//   u8 level[slot_count]; u8 deleted[slot_count]
//   u32 rid length[slot_count]; the rid bytes, slot after slot
//   u64 vector digest[slot_count] (0 for a deleted slot)
//   per slot, per layer 0..level: u32 length, u32 members
//   f32 vectors of the deleted slots, slot after slot
// The record: str database id; u64 generation; u8 identified; when
// identified str digest, u8 has name, str name; u64 dim; u64 last sequence;
// u64 indexed count; u64 indexed digest. A str is u32 length + bytes.

#include "vector/hnsw_saved_graph.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/parallelism.h"
#include "base/random.h"
#include "base/strings.h"
#include "vector/hnsw_layout.h"

namespace vexlordb {

namespace {

using hnsw_internal::RidHash;
using hnsw_internal::RidShard;

constexpr char kMagic[8] = {'V', 'X', 'L', 'G', 'R', 'A', 'P', 'H'};
constexpr size_t kFileIdBytes = 16;
constexpr size_t kHeaderBytes = 8 + 4 + 4 + 8 + kFileIdBytes;
constexpr size_t kTrailerBytes = 8;
constexpr uint32_t kFlagSealed = 1;
// Body bytes per sealed piece: well below the cipher's limit, and small
// enough that a piece's plaintext and ciphertext are briefly held together.
constexpr size_t kPieceBytes = size_t{64} << 20;
constexpr size_t kPiecePrefix = 8 + 8 + kFileIdBytes;
// Result-set sizes a file may set (the index's defaults are 200).
constexpr uint32_t kMaxEf = 1u << 16;

[[noreturn]] void reject(std::string_view why) { throw SavedGraphRejected(std::string(why)); }

// Appends little-endian values to a byte string.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { raw(&v, sizeof v); }
  void u64(uint64_t v) { raw(&v, sizeof v); }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }

 private:
  std::string& out_;
};

// Reads little-endian values, refusing to read past the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  size_t left() const { return in_.size() - pos_; }
  std::span<const uint8_t> take(size_t n) {
    if (n > left()) reject("the file ends early");
    std::span<const uint8_t> out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // n items of `width` bytes, the product checked before it is formed.
  std::span<const uint8_t> take_items(uint64_t n, size_t width) {
    if (n > left() / width) reject("the file ends early");
    return take(static_cast<size_t>(n) * width);
  }
  uint8_t u8() { return take(1)[0]; }
  uint32_t u32() { return load<uint32_t>(take(4).data()); }
  uint64_t u64() { return load<uint64_t>(take(8).data()); }
  std::string str() {
    const uint32_t n = u32();
    std::span<const uint8_t> s = take(n);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
  template <typename T>
  static T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

void write_record(ByteWriter& w, const SavedGraphRecord& r) {
  w.str(r.database_id);
  w.u64(r.generation);
  if (const auto* id = r.provenance.as_identified()) {
    w.u8(1);
    w.str(id->digest);
    w.u8(id->name ? 1 : 0);
    if (id->name) w.str(*id->name);
  } else {
    w.u8(0);
  }
  w.u64(r.provenance.dim());
  w.u64(r.last_sequence);
  w.u64(r.indexed_count);
  w.u64(r.indexed_digest);
}

SavedGraphRecord read_record(ByteReader& r) {
  SavedGraphRecord record;
  record.database_id = r.str();
  record.generation = r.u64();
  const uint8_t identified = r.u8();
  if (identified > 1) reject("unknown provenance kind");
  std::string digest;
  std::optional<std::string> name;
  if (identified == 1) {
    digest = r.str();
    const uint8_t has_name = r.u8();
    if (has_name > 1) reject("unknown provenance name flag");
    if (has_name == 1) name = r.str();
  }
  const uint64_t dim = r.u64();
  record.provenance = identified == 1
                          ? EmbeddingProvenance::identified(std::move(digest), std::move(name), dim)
                          : EmbeddingProvenance::unidentified(dim);
  record.last_sequence = r.u64();
  record.indexed_count = r.u64();
  record.indexed_digest = r.u64();
  return record;
}

// The digest of the live nodes: their rids and vector digests in slot order.
class IndexedDigest {
 public:
  IndexedDigest() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(state_);
  }
  ~IndexedDigest() { XXH3_freeState(state_); }
  IndexedDigest(const IndexedDigest&) = delete;
  IndexedDigest& operator=(const IndexedDigest&) = delete;

  void add(std::string_view rid, uint64_t vector_digest) {
    const uint32_t n = static_cast<uint32_t>(rid.size());
    XXH3_64bits_update(state_, &n, sizeof n);
    XXH3_64bits_update(state_, rid.data(), rid.size());
    XXH3_64bits_update(state_, &vector_digest, sizeof vector_digest);
  }
  uint64_t value() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_;
};

// The body with its pieces sealed: u32 length + sealed (index, count,
// file id, piece) per piece.
std::string seal_body(std::string_view body, const uint8_t* file_id,
                      const EncryptionProvider& seal) {
  const uint64_t pieces = std::max<uint64_t>(1, (body.size() + kPieceBytes - 1) / kPieceBytes);
  std::string out;
  out.reserve(body.size() + pieces * (4 + kPiecePrefix + EncryptionProvider::kOverhead));
  ByteWriter w(out);
  std::vector<uint8_t> plain;
  for (uint64_t i = 0; i < pieces; ++i) {
    const size_t begin = static_cast<size_t>(i) * kPieceBytes;
    const size_t n = std::min(kPieceBytes, body.size() - std::min(begin, body.size()));
    plain.resize(kPiecePrefix + n);
    std::memcpy(plain.data(), &i, 8);
    std::memcpy(plain.data() + 8, &pieces, 8);
    std::memcpy(plain.data() + 16, file_id, kFileIdBytes);
    if (n > 0) std::memcpy(plain.data() + kPiecePrefix, body.data() + begin, n);
    const std::vector<uint8_t> sealed = seal.encrypt_bytes(plain);
    w.u32(static_cast<uint32_t>(sealed.size()));
    w.raw(sealed.data(), sealed.size());
  }
  return out;
}

// The body of a sealed payload; rejects a piece that does not authenticate
// or that belongs elsewhere (another position, another file).
std::vector<uint8_t> open_body(std::span<const uint8_t> payload, const uint8_t* file_id,
                               const EncryptionProvider& seal) {
  ByteReader r(payload);
  std::vector<uint8_t> body;
  uint64_t expected_pieces = 0;
  for (uint64_t i = 0; r.left() > 0; ++i) {
    const uint32_t n = r.u32();
    std::vector<uint8_t> plain;
    try {
      plain = seal.decrypt_bytes(r.take(n));
    } catch (const std::exception&) {
      reject("a sealed piece does not authenticate under this database's key");
    }
    if (plain.size() < kPiecePrefix) reject("a sealed piece is too short");
    const uint64_t index = ByteReader::load<uint64_t>(plain.data());
    const uint64_t pieces = ByteReader::load<uint64_t>(plain.data() + 8);
    if (index != i || (i > 0 && pieces != expected_pieces) ||
        std::memcmp(plain.data() + 16, file_id, kFileIdBytes) != 0) {
      reject("a sealed piece is out of place");
    }
    expected_pieces = pieces;
    body.insert(body.end(), plain.begin() + kPiecePrefix, plain.end());
    if (i + 1 == pieces && r.left() > 0) reject("bytes follow the last sealed piece");
    if (i + 1 > pieces) reject("more sealed pieces than announced");
    if (r.left() == 0 && i + 1 != pieces) reject("sealed pieces are missing");
  }
  if (expected_pieces == 0) reject("the sealed payload is empty");
  return body;
}

// Maps rid -> slot in `index`'s rid shards; false when the rid is there
// already. Called only on an index being assembled (its own chunks).
bool map_new_rid(std::vector<std::shared_ptr<RidShard>>& shards, uint64_t tag,
                 std::string_view rid, uint32_t slot) {
  auto& shard = hnsw_internal::writable(
      shards[RidHash{}(rid) >> (64 - hnsw_internal::kRidShardBits)], tag);
  return shard.map.emplace(std::string(rid), slot).second;
}

}  // namespace

uint64_t saved_vector_digest(std::span<const float> vector) {
  return XXH3_64bits(vector.data(), vector.size_bytes());
}

// ---------------------------------------------------------------------------
// Writing

std::string SavedGraph::encode(const HnswIndex& index, const SavedGraphRecord& given,
                               const EncryptionProvider* seal) {
  const uint32_t n = index.slot_count_;
  const size_t dim = index.dim_;

  std::vector<uint64_t> digests(n, 0);
  SavedGraphRecord record = given;
  {
    IndexedDigest indexed;
    for (uint32_t s = 0; s < n; ++s) {
      if (index.deleted_at(s)) continue;
      digests[s] = saved_vector_digest(index.vector_at(s));
      indexed.add(index.rid_at(s), digests[s]);
    }
    record.indexed_count = index.live_count_;
    record.indexed_digest = indexed.value();
  }

  std::string body;
  body.reserve(256 + size_t{n} * (48 + 4 * HnswIndex::kM0) +
               (n - index.live_count_) * dim * sizeof(float));
  ByteWriter w(body);
  write_record(w, record);
  w.u64(dim);
  w.u32(HnswIndex::kM);
  w.u32(HnswIndex::kM0);
  w.u32(HnswIndex::kMaxLevel);
  w.u32(index.ef_construction_);
  w.u32(index.ef_search_);
  w.u32(n);
  w.u8(index.entry_point_ ? 1 : 0);
  w.u32(index.entry_point_.value_or(0));
  w.u32(index.max_level_);
  for (uint64_t word : index.rng_) w.u64(word);
  w.u32(static_cast<uint32_t>(index.free_slots_.size()));
  for (uint32_t s : index.free_slots_) w.u32(s);
  for (uint32_t s = 0; s < n; ++s) w.u8(static_cast<uint8_t>(index.level_at(s)));
  for (uint32_t s = 0; s < n; ++s) w.u8(index.deleted_at(s) ? 1 : 0);
  for (uint32_t s = 0; s < n; ++s) w.u32(static_cast<uint32_t>(index.rid_at(s).size()));
  for (uint32_t s = 0; s < n; ++s) body.append(index.rid_at(s));
  w.raw(digests.data(), digests.size() * sizeof(uint64_t));
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t layer = 0; layer <= index.level_at(s); ++layer) {
      const uint32_t* list = index.links(s, layer);
      const uint32_t length = std::min(list[0], layer == 0 ? HnswIndex::kM0 : HnswIndex::kM);
      w.u32(length);
      w.raw(list + 1, size_t{length} * sizeof(uint32_t));
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    if (index.deleted_at(s)) w.raw(index.vector_ptr(s), dim * sizeof(float));
  }

  uint8_t file_id[kFileIdBytes];
  fill_random(std::span<uint8_t>(file_id, kFileIdBytes));
  std::string file;
  const std::string sealed = seal != nullptr ? seal_body(body, file_id, *seal) : std::string();
  const std::string& payload = seal != nullptr ? sealed : body;
  file.reserve(kHeaderBytes + payload.size() + kTrailerBytes);
  ByteWriter f(file);
  f.raw(kMagic, sizeof kMagic);
  f.u32(kFormatVersion);
  f.u32(seal != nullptr ? kFlagSealed : 0);
  f.u64(payload.size());
  f.raw(file_id, kFileIdBytes);
  file.append(payload);
  f.u64(XXH3_64bits(file.data(), file.size()));
  return file;
}

// ---------------------------------------------------------------------------
// Reading

SavedGraph SavedGraph::decode(std::span<const uint8_t> file, const EncryptionProvider* seal,
                              size_t expected_dim) {
  if (file.size() < kHeaderBytes + kTrailerBytes) reject("the file is too short");
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) reject("not a saved graph");
  ByteReader header(file.first(kHeaderBytes));
  header.take(sizeof kMagic);
  const uint32_t version = header.u32();
  if (version != kFormatVersion) {
    reject(str_cat("format version ", version, ", this build reads ", kFormatVersion));
  }
  const uint32_t flags = header.u32();
  if ((flags & ~kFlagSealed) != 0) reject("unknown flags");
  const uint64_t payload_bytes = header.u64();
  const uint8_t* file_id = header.take(kFileIdBytes).data();
  if (payload_bytes != file.size() - kHeaderBytes - kTrailerBytes) {
    reject("the file's length is not the one its header gives (truncated or torn)");
  }
  const size_t checked = file.size() - kTrailerBytes;
  if (XXH3_64bits(file.data(), checked) != ByteReader::load<uint64_t>(file.data() + checked)) {
    reject("checksum mismatch");
  }
  const bool sealed = (flags & kFlagSealed) != 0;
  if (sealed && seal == nullptr) reject("the graph is sealed but the database is not encrypted");
  if (!sealed && seal != nullptr) reject("the graph is not sealed but the database is encrypted");

  const std::span<const uint8_t> payload = file.subspan(kHeaderBytes, payload_bytes);
  std::vector<uint8_t> opened;
  if (sealed) opened = open_body(payload, file_id, *seal);
  ByteReader r(sealed ? std::span<const uint8_t>(opened) : payload);

  SavedGraphRecord record = read_record(r);
  const uint64_t dim = r.u64();
  if (dim != expected_dim) reject(str_cat("dimension ", dim, ", the database's is ", expected_dim));
  if (r.u32() != HnswIndex::kM || r.u32() != HnswIndex::kM0 || r.u32() != HnswIndex::kMaxLevel) {
    reject("built with other graph constants");
  }
  const uint32_t ef_construction = r.u32();
  const uint32_t ef_search = r.u32();
  if (ef_construction == 0 || ef_construction > kMaxEf || ef_search == 0 || ef_search > kMaxEf) {
    reject("result-set size out of range");
  }
  const uint32_t n = r.u32();
  // Every slot takes at least 18 bytes below: bounds the allocations.
  if (n > r.left() / 18) reject("more slots than the file can hold");
  const uint8_t has_entry = r.u8();
  const uint32_t entry = r.u32();
  const uint32_t max_level = r.u32();
  HnswIndex::Seed seed;
  for (uint64_t& word : seed) word = r.u64();
  if (has_entry > 1 || max_level > HnswIndex::kMaxLevel) reject("bad entry point");
  if (n == 0 ? (has_entry != 0 || max_level != 0) : (has_entry != 1 || entry >= n)) {
    reject("bad entry point");
  }
  const uint32_t free_count = r.u32();
  std::span<const uint8_t> free_bytes = r.take_items(free_count, 4);
  std::span<const uint8_t> levels = r.take_items(n, 1);
  std::span<const uint8_t> deleted = r.take_items(n, 1);
  std::span<const uint8_t> rid_lengths = r.take_items(n, 4);

  HnswIndex graph(dim, seed);
  graph.ef_construction_ = ef_construction;
  graph.ef_search_ = ef_search;
  uint32_t deleted_count = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (levels[s] > max_level) reject("a node above the top layer");
    if (deleted[s] > 1) reject("bad deleted mark");
    deleted_count += deleted[s];
  }
  if (n > 0 && levels[entry] != max_level) reject("the entry point is not on the top layer");
  if (free_count != deleted_count) reject("free slots and deleted nodes differ");
  {
    std::vector<uint8_t> seen(n, 0);
    graph.free_slots_.resize(free_count);
    for (uint32_t i = 0; i < free_count; ++i) {
      const uint32_t s = ByteReader::load<uint32_t>(free_bytes.data() + size_t{i} * 4);
      if (s >= n || deleted[s] == 0 || seen[s]++ != 0) reject("bad free slot");
      graph.free_slots_[i] = s;
    }
  }

  const uint64_t tag = graph.tag_.load(std::memory_order_relaxed);
  IndexedDigest indexed;
  std::vector<uint64_t> digests(n);
  {
    uint64_t rid_bytes = 0;
    for (uint32_t s = 0; s < n; ++s) {
      rid_bytes += ByteReader::load<uint32_t>(rid_lengths.data() + size_t{s} * 4);
    }
    std::span<const uint8_t> rids = r.take_items(rid_bytes, 1);
    std::span<const uint8_t> digest_bytes = r.take_items(n, 8);
    size_t at = 0;
    for (uint32_t s = 0; s < n; ++s) {
      const uint32_t slot = graph.append_slot();
      graph.init_node(slot, levels[s]);
      hnsw_internal::NodeChunk& chunk = graph.mutable_node_chunk(slot);
      chunk.deleted[slot & hnsw_internal::kChunkMask] = deleted[s];
      const uint32_t length = ByteReader::load<uint32_t>(rid_lengths.data() + size_t{s} * 4);
      const std::string_view rid(reinterpret_cast<const char*>(rids.data()) + at, length);
      at += length;
      graph.set_rid(slot, rid);
      if (!map_new_rid(graph.rid_shards_, tag, rid, slot)) reject("a rid held by two slots");
      digests[s] = ByteReader::load<uint64_t>(digest_bytes.data() + size_t{s} * 8);
      if (deleted[s] == 0) indexed.add(rid, digests[s]);
    }
  }
  graph.live_count_ = n - deleted_count;
  if (n > 0) {
    graph.entry_point_ = entry;
    graph.max_level_ = max_level;
  }
  if (record.indexed_count != graph.live_count_ || record.indexed_digest != indexed.value()) {
    reject("the record does not describe the graph");
  }

  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t layer = 0; layer <= levels[s]; ++layer) {
      const uint32_t limit = layer == 0 ? HnswIndex::kM0 : HnswIndex::kM;
      const uint32_t length = r.u32();
      if (length > limit) reject("a neighbour list above its limit");
      std::span<const uint8_t> members = r.take_items(length, 4);
      uint32_t* list = graph.mutable_links(s, layer);
      for (uint32_t i = 0; i < length; ++i) {
        const uint32_t m = ByteReader::load<uint32_t>(members.data() + size_t{i} * 4);
        if (m >= n) reject("a link to a slot that does not exist");
        list[1 + i] = m;
      }
      list[0] = length;
    }
  }

  std::span<const uint8_t> deleted_bytes = r.take_items(uint64_t{deleted_count} * dim, 4);
  std::vector<float> deleted_vectors(deleted_bytes.size() / sizeof(float));
  if (!deleted_bytes.empty()) {
    std::memcpy(deleted_vectors.data(), deleted_bytes.data(), deleted_bytes.size());
  }
  if (r.left() != 0) reject("bytes follow the graph");
  return SavedGraph(std::move(record), std::move(graph), std::move(digests),
                    std::move(deleted_vectors));
}

HnswIndex SavedGraph::assemble(std::span<const StoredVector> rows, size_t threads,
                               std::vector<size_t>& added) {
  HnswIndex graph = std::move(graph_);
  const uint32_t n = graph.slot_count_;
  const size_t dim = graph.dim_;
  std::vector<std::atomic<uint8_t>> matched(n);
  std::mutex added_mu;
  added.clear();

  constexpr size_t kBatch = 1024;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const size_t workers =
      std::clamp<size_t>((rows.size() + kBatch - 1) / kBatch, 1, std::max<size_t>(threads, 1));
  run_workers(workers, stop, [&](size_t) {
    std::vector<size_t> mine;
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
      if (begin >= rows.size()) break;
      const size_t end = std::min(begin + kBatch, rows.size());
      for (size_t i = begin; i < end; ++i) {
        const StoredVector& row = rows[i];
        const std::optional<uint32_t> slot = graph.slot_of(row.rid);
        if (!slot) {
          mine.push_back(i);
          continue;
        }
        if (graph.deleted_at(*slot)) {
          reject(str_cat("row ", row.rid, " is stored but was removed from the graph"));
        }
        if (row.vector.size() != dim || saved_vector_digest(row.vector) != digests_[*slot]) {
          reject(str_cat("the vector of row ", row.rid, " changed since the graph was saved"));
        }
        if (matched[*slot].exchange(1, std::memory_order_relaxed) != 0) reject(str_cat("row ", row.rid, " given twice"));
        graph.write_vector(*slot, row.vector, kernels::norm_f64(row.vector));
      }
    }
    std::lock_guard<std::mutex> lock(added_mu);
    added.insert(added.end(), mine.begin(), mine.end());
  });
  std::sort(added.begin(), added.end());

  size_t next_deleted = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (graph.deleted_at(s)) {
      const std::span<const float> v(deleted_vectors_.data() + next_deleted * dim, dim);
      graph.write_vector(s, v, kernels::norm_f64(v));
      ++next_deleted;
    } else if (matched[s].load(std::memory_order_relaxed) == 0) {
      reject(str_cat("row ", graph.rid_at(s), " was removed since the graph was saved"));
    }
  }
  digests_.clear();
  deleted_vectors_.clear();
  return graph;
}

}  // namespace vexlordb
