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
//   u8 list length, per slot per layer 0..level; then the members of
//   every list (u32 slot numbers), in the same order
//   f32 vectors of the deleted slots, slot after slot
// The record: str database id; u64 generation; u8 identified; when
// identified str digest, u8 has name, str name; u64 dim; u64 last sequence;
// u64 indexed count; u64 indexed digest. A str is u32 length + bytes.
//
// Every per-slot part is an array, so a reader finds any slot's data from
// prefix sums and builds the index on several threads.

#include "vector/hnsw_saved_graph.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/byte_io.h"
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
// The header is 40 bytes: magic, version and flags, the u64 payload length, then the file id.
// encode leaves exactly this much room in front of the body and decode subtracts it from the
// file's size, so the sum must follow any change to what encode puts in the header.
constexpr size_t kHeaderBytes = 8 + 4 + 4 + 8 + kFileIdBytes;
constexpr size_t kTrailerBytes = 8;
constexpr uint32_t kFlagSealed = 1;
// Body bytes per sealed piece: well below the cipher's limit, and small
// enough that a piece's plaintext and ciphertext are briefly held together.
constexpr size_t kPieceBytes = size_t{64} << 20;
// Piece index, piece count and file id, 32 bytes in front of each piece's plaintext. They are
// encrypted together with the piece, which is how open_body can tell that a piece sits at its own
// position in its own file.
constexpr size_t kPiecePrefix = 8 + 8 + kFileIdBytes;
// Result-set sizes a file may set (the index's defaults are 200).
constexpr uint32_t kMaxEf = 1u << 16;

[[noreturn]] void reject(std::string_view why) { throw SavedGraphRejected(std::string(why)); }

// read_record takes the same fields in the same order, so the two must change together. An
// unidentified provenance leaves a single 0 byte here, with no digest and no name flag behind it.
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
  // Flag bytes hold 0 or 1 and nothing else; any other value is refused rather than read as true,
  // since the layout of what follows depends on it.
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

// The indexed digest: XXH3 of the live slots' entries, in slot order, each
// the digest of its rid seeded with its vector's digest.
uint64_t indexed_entry(std::string_view rid, uint64_t vector_digest) {
  // With the vector's digest as the seed, one number covers both parts: the same rid with another
  // vector gives another entry.
  return XXH3_64bits_withSeed(rid.data(), rid.size(), vector_digest);
}
uint64_t indexed_digest(const std::vector<uint64_t>& live_entries) {
  // The entries are hashed as one run of bytes, so their order counts: encode and decode must both
  // list the live slots by rising slot number, or equal graphs would get different digests.
  return XXH3_64bits(live_entries.data(), live_entries.size() * sizeof(uint64_t));
}

// The body with its pieces sealed: u32 length + sealed (index, count,
// file id, piece) per piece.
std::string seal_body(std::string_view body, const uint8_t* file_id,
                      const EncryptionProvider& seal) {
  // Rounded up, and at least one: a body of 130 MiB gives pieces of 64, 64 and 2 MiB, and an empty
  // body still gives one piece holding only the prefix, because open_body rejects a payload
  // without pieces.
  const uint64_t pieces = std::max<uint64_t>(1, (body.size() + kPieceBytes - 1) / kPieceBytes);
  std::string out;
  out.reserve(body.size() + pieces * (4 + kPiecePrefix + EncryptionProvider::kOverhead));
  ByteWriter w(out);
  std::vector<uint8_t> plain;
  for (uint64_t i = 0; i < pieces; ++i) {
    const size_t begin = static_cast<size_t>(i) * kPieceBytes;
    const size_t n = std::min(kPieceBytes, body.size() - std::min(begin, body.size()));
    plain.resize(kPiecePrefix + n);
    // The count is repeated in every piece, so a reader learns from any one of them how many there
    // must be.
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
  // The loop runs until the payload is used up, and the checks at its end compare the number of
  // pieces read with the number announced. A last piece cut off at a clean boundary is therefore
  // noticed too.
  for (uint64_t i = 0; r.left() > 0; ++i) {
    const uint32_t n = r.u32();
    std::vector<uint8_t> plain;
    try {
      // The try covers taking the bytes as well as decrypting them, so a standard exception from
      // either one becomes the same rejection.
      plain = seal.decrypt_bytes(r.take(n));
    } catch (const std::exception&) {
      reject("a sealed piece does not authenticate under this database's key");
    }
    // Checked before the prefix is loaded, which would otherwise read past the end of a short
    // plaintext.
    if (plain.size() < kPiecePrefix) reject("a sealed piece is too short");
    const uint64_t index = ByteReader::load<uint64_t>(plain.data());
    const uint64_t pieces = ByteReader::load<uint64_t>(plain.data() + 8);
    // The first piece sets the count and later ones must repeat it. The index must equal the
    // position in the file, so swapped, repeated or skipped pieces fail here.
    if (index != i || (i > 0 && pieces != expected_pieces) ||
        std::memcmp(plain.data() + 16, file_id, kFileIdBytes) != 0) {
      reject("a sealed piece is out of place");
    }
    expected_pieces = pieces;
    body.insert(body.end(), plain.begin() + kPiecePrefix, plain.end());
    // With 3 announced, bytes left after piece index 2 fail here, and running out after index 1
    // fails on the third check. An announced count of 0 fails on the second check at the very
    // first piece.
    if (i + 1 == pieces && r.left() > 0) reject("bytes follow the last sealed piece");
    if (i + 1 > pieces) reject("more sealed pieces than announced");
    if (r.left() == 0 && i + 1 != pieces) reject("sealed pieces are missing");
  }
  // A piece that announces 0 has already been rejected in the loop, so 0 here means the loop never
  // ran.
  if (expected_pieces == 0) reject("the sealed payload is empty");
  return body;
}

}  // namespace

// This hashes the bits of the floats, not their values: 0.0 and -0.0 compare equal but give
// different digests. assemble relies on a row's vector coming back bit for bit.
uint64_t saved_vector_digest(std::span<const float> vector) {
  return XXH3_64bits(vector.data(), vector.size_bytes());
}

// ---------------------------------------------------------------------------
// Writing

std::string SavedGraph::encode(const HnswIndex& index, const SavedGraphRecord& given,
                               const EncryptionProvider* seal) {
  const uint32_t n = index.slot_count_;
  const size_t dim = index.dim_;

  // Indexed by slot and left at 0 for deleted slots, while the entries gathered below are packed
  // and hold live slots only.
  std::vector<uint64_t> digests(n, 0);
  SavedGraphRecord record = given;
  {
    std::vector<uint64_t> entries;
    entries.reserve(index.live_count_);
    for (uint32_t s = 0; s < n; ++s) {
      if (index.deleted_at(s)) continue;
      digests[s] = saved_vector_digest(index.vector_at(s));
      entries.push_back(indexed_entry(index.rid_at(s), digests[s]));
    }
    // Whatever count and digest the caller passed in are replaced, so the record always describes
    // the graph that is written with it.
    record.indexed_count = index.live_count_;
    record.indexed_digest = indexed_digest(entries);
  }

  // The body is written after room for the header, which is filled in
  // last, so the file is never copied whole (unless sealed).
  std::string body(kHeaderBytes, '\0');
  // Only an estimate that saves regrowing the string: long rids or many upper-layer links can
  // exceed it, and the string then grows as usual.
  body.reserve(kHeaderBytes + 256 + size_t{n} * (48 + 4 * HnswIndex::kM0) +
               (n - index.live_count_) * dim * sizeof(float) + kTrailerBytes);
  // The writer appends to body itself, behind the room kept for the header, so its calls can be
  // mixed with body.append. It is used once more at the end, for the checksum.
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
  // decode passes these words back to the index as its Seed, so the generator state is carried
  // over instead of starting afresh.
  for (uint64_t word : index.rng_) w.u64(word);
  w.u32(static_cast<uint32_t>(index.free_slots_.size()));
  for (uint32_t s : index.free_slots_) w.u32(s);
  for (uint32_t s = 0; s < n; ++s) w.u8(static_cast<uint8_t>(index.level_at(s)));
  for (uint32_t s = 0; s < n; ++s) w.u8(index.deleted_at(s) ? 1 : 0);
  for (uint32_t s = 0; s < n; ++s) w.u32(static_cast<uint32_t>(index.rid_at(s).size()));
  for (uint32_t s = 0; s < n; ++s) body.append(index.rid_at(s));
  w.raw(digests.data(), digests.size() * sizeof(uint64_t));
  // The stored length is held to the list's capacity, as readers of a list do. decode rejects a
  // longer list, so an unclamped length would make the file unreadable.
  auto list_length = [&](uint32_t s, uint32_t layer) {
    return std::min(index.links(s, layer)[0], layer == 0 ? HnswIndex::kM0 : HnswIndex::kM);
  };
  // The lengths are read here and again when the members are written. The index must not change in
  // between, or the members would no longer line up with the lengths stored for them.
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t layer = 0; layer <= index.level_at(s); ++layer) {
      w.u8(static_cast<uint8_t>(list_length(s, layer)));
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t layer = 0; layer <= index.level_at(s); ++layer) {
      w.raw(index.links(s, layer) + 1, size_t{list_length(s, layer)} * sizeof(uint32_t));
    }
  }
  // Live vectors are not saved: assemble takes them from the stored rows and checks them against
  // the digests. A deleted slot is given its vector from here, since walks may still pass through
  // the node.
  for (uint32_t s = 0; s < n; ++s) {
    if (index.deleted_at(s)) w.raw(index.vector_ptr(s), dim * sizeof(float));
  }

  uint8_t file_id[kFileIdBytes];
  // A fresh id for every call, also when the graph is not sealed. Pieces of two saves under the
  // same key differ in it, so they cannot be mixed.
  fill_random(std::span<uint8_t>(file_id, kFileIdBytes));
  if (seal != nullptr) {
    // Only what follows the header is sealed; decode needs the flags, the length and the file id
    // in the clear before it can open anything.
    std::string sealed = seal_body(std::string_view(body).substr(kHeaderBytes), file_id, *seal);
    // The plaintext is dropped and its memory given back before the sealed bytes are appended, so
    // that both are not held longer than needed.
    body.resize(kHeaderBytes);
    body.shrink_to_fit();
    body.append(sealed);
  }
  std::string header;
  ByteWriter h(header);
  write_file_start(h, kMagic, kFormatVersion, seal != nullptr ? kFlagSealed : 0);
  // Taken after sealing and before the trailer, so it counts the payload as it lies in the file,
  // including the lengths and overhead of sealed pieces.
  h.u64(body.size() - kHeaderBytes);
  h.raw(file_id, kFileIdBytes);
  // The header must come out at exactly kHeaderBytes; with another length the replacement would
  // shift the payload.
  body.replace(0, kHeaderBytes, header);
  // This must be the last write: the checksum covers the finished header and the payload as
  // stored, sealed or not.
  w.u64(XXH3_64bits(body.data(), body.size()));
  return body;
}

// ---------------------------------------------------------------------------
// Reading

SavedGraph SavedGraph::decode(std::span<const uint8_t> file, const EncryptionProvider* seal,
                              size_t expected_dim, size_t threads) {
  // This must come first: the subtractions of header and trailer sizes below would wrap around on
  // a shorter file.
  if (file.size() < kHeaderBytes + kTrailerBytes) reject("the file is too short");
  ByteReader header(file.first(kHeaderBytes));
  const uint32_t flags =
      read_file_start(header, kMagic, kFormatVersion, kFlagSealed, "a saved graph");
  const uint64_t payload_bytes = header.u64();
  const uint8_t* file_id = header.take(kFileIdBytes).data();
  if (payload_bytes != file.size() - kHeaderBytes - kTrailerBytes) {
    reject("the file's length is not the one its header gives (truncated or torn)");
  }
  const size_t checked = file.size() - kTrailerBytes;
  // Checked over the stored bytes, so damage is found before any time goes into decrypting or
  // parsing.
  if (XXH3_64bits(file.data(), checked) != ByteReader::load<uint64_t>(file.data() + checked)) {
    reject("checksum mismatch");
  }
  const bool sealed = (flags & kFlagSealed) != 0;
  // The file and the database must agree on encryption in both directions; a plain graph is
  // refused in an encrypted database just as a sealed one is without a key.
  if (sealed && seal == nullptr) reject("the graph is sealed but the database is not encrypted");
  if (!sealed && seal != nullptr) reject("the graph is not sealed but the database is encrypted");

  const std::span<const uint8_t> payload = file.subspan(kHeaderBytes, payload_bytes);
  // The spans taken from r below point into this buffer when the file is sealed, so it must live
  // until the deleted vectors are copied out at the end.
  std::vector<uint8_t> opened;
  if (sealed) opened = open_body(payload, file_id, *seal);
  ByteReader r(sealed ? std::span<const uint8_t>(opened) : payload);

  // Everything is read and checked before anything is built.
  SavedGraphRecord record = read_record(r);
  const uint64_t dim = r.u64();
  if (dim != expected_dim) reject(str_cat("dimension ", dim, ", the database's is ", expected_dim));
  // The three reads happen in file order because || evaluates from left to right. A mismatch skips
  // the remaining reads, which does no harm since reject leaves at once.
  if (r.u32() != HnswIndex::kM || r.u32() != HnswIndex::kM0 || r.u32() != HnswIndex::kMaxLevel) {
    reject("built with other graph constants");
  }
  const uint32_t ef_construction = r.u32();
  const uint32_t ef_search = r.u32();
  if (ef_construction == 0 || ef_construction > kMaxEf || ef_search == 0 || ef_search > kMaxEf) {
    reject("result-set size out of range");
  }
  // The 15 bytes of the next check are one for the level, one for the deleted mark, four for the
  // rid length, eight for the digest and one for the length of the layer-0 list.
  const uint32_t n = r.u32();
  // Every slot takes at least 15 bytes below: bounds the allocations.
  if (n > r.left() / 15) reject("more slots than the file can hold");
  const uint8_t has_entry = r.u8();
  const uint32_t entry = r.u32();
  const uint32_t max_level = r.u32();
  HnswIndex::Seed seed;
  for (uint64_t& word : seed) word = r.u64();
  if (has_entry > 1 || max_level > HnswIndex::kMaxLevel) reject("bad entry point");
  // An empty graph has no entry point and top layer 0. Any other graph must have one, even if all
  // its nodes are deleted, and it must be a slot below n because it indexes levels further down.
  if (n == 0 ? (has_entry != 0 || max_level != 0) : (has_entry != 1 || entry >= n)) {
    reject("bad entry point");
  }
  const uint32_t free_count = r.u32();
  const std::span<const uint8_t> free_bytes = r.take_items(free_count, 4);
  const std::span<const uint8_t> levels = r.take_items(n, 1);
  const std::span<const uint8_t> deleted = r.take_items(n, 1);
  const std::span<const uint8_t> rid_lengths = r.take_items(n, 4);

  uint32_t deleted_count = 0;
  uint64_t list_count = 0;
  // Prefix sums with one extra element, so slot s owns the range from [s] to [s + 1]. Levels 0, 2,
  // 1 give lists_at 0, 1, 4, 6: slot 1 owns lists 1 to 3, its layers 0 to 2. The sums are 64 bits
  // wide, so adding up u32 rid lengths does not wrap.
  std::vector<uint64_t> rid_offset(size_t{n} + 1, 0);
  std::vector<uint64_t> lists_at(size_t{n} + 1, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (levels[s] > max_level) reject("a node above the top layer");
    if (deleted[s] > 1) reject("bad deleted mark");
    deleted_count += deleted[s];
    rid_offset[s + 1] = rid_offset[s] + ByteReader::load<uint32_t>(rid_lengths.data() + size_t{s} * 4);
    list_count += uint64_t{levels[s]} + 1;
    lists_at[s + 1] = list_count;
  }
  if (n > 0 && levels[entry] != max_level) reject("the entry point is not on the top layer");
  // Equal counts, together with the checks below that each free slot is deleted and listed once,
  // prove that the free list holds exactly the deleted slots.
  if (free_count != deleted_count) reject("free slots and deleted nodes differ");
  std::vector<uint32_t> free_slots(free_count);
  {
    std::vector<uint8_t> seen(n, 0);
    for (uint32_t i = 0; i < free_count; ++i) {
      const uint32_t s = ByteReader::load<uint32_t>(free_bytes.data() + size_t{i} * 4);
      // The range test must stay first, since the two after it index by s. The count in seen
      // catches a slot listed twice.
      if (s >= n || deleted[s] == 0 || seen[s]++ != 0) reject("bad free slot");
      free_slots[i] = s;
    }
  }
  const std::span<const uint8_t> rids = r.take_items(rid_offset[n], 1);
  const std::span<const uint8_t> digest_bytes = r.take_items(n, 8);
  const std::span<const uint8_t> list_lengths = r.take_items(list_count, 1);
  // Where each slot's members start, counted in members.
  std::vector<uint64_t> members_at(size_t{n} + 1, 0);
  // A slot's first list is its layer 0 and may hold kM0 members, the others kM. These limits are
  // what keeps the copy into the fixed-size lists below within bounds.
  for (uint32_t s = 0; s < n; ++s) {
    uint64_t members = 0;
    for (uint64_t i = lists_at[s]; i < lists_at[s + 1]; ++i) {
      const uint32_t limit = i == lists_at[s] ? HnswIndex::kM0 : HnswIndex::kM;
      if (list_lengths[i] > limit) reject("a neighbour list above its limit");
      members += list_lengths[i];
    }
    members_at[s + 1] = members_at[s] + members;
  }
  const std::span<const uint8_t> members = r.take_items(members_at[n], 4);
  const std::span<const uint8_t> deleted_bytes = r.take_items(uint64_t{deleted_count} * dim, 4);
  if (r.left() != 0) reject("bytes follow the graph");

  // The index, built on several threads: blocks of whole id chunks (each
  // a whole number of node and vector chunks) at a time.
  HnswIndex graph(dim, seed);
  graph.ef_construction_ = ef_construction;
  graph.ef_search_ = ef_search;
  graph.slot_count_ = n;
  graph.live_count_ = n - deleted_count;
  graph.free_slots_ = std::move(free_slots);
  if (n > 0) {
    graph.entry_point_ = entry;
    graph.max_level_ = max_level;
  }
  using hnsw_internal::kChunkBits;
  using hnsw_internal::kChunkMask;
  using hnsw_internal::kIdChunkBits;
  using hnsw_internal::kIdChunkSlots;
  // Chunks stamped with the graph's own tag count as made by it, so writable() called with that
  // tag hands them out as they are instead of cloning them.
  const uint64_t tag = graph.tag_.load(std::memory_order_relaxed);
  graph.nodes_.resize((size_t{n} + hnsw_internal::kChunkSlots - 1) >> kChunkBits);
  graph.vectors_.resize(graph.nodes_.size());
  graph.ids_.resize((size_t{n} + kIdChunkSlots - 1) >> kIdChunkBits);
  std::vector<uint64_t> digests(n);
  std::vector<uint64_t> entries(n);  // indexed_entry of each live slot
  std::vector<uint64_t> hashes(n);
  {
    // A block is 1024 slots: 16 id chunks or 64 node chunks. No chunk is split between two blocks,
    // so workers can create and fill chunks without a lock.
    constexpr uint32_t kBlock = 16 * kIdChunkSlots;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    // At most one worker per full block: 5000 slots give up to 4. The inner max keeps clamp's
    // upper bound from falling below its lower one when threads is 0.
    const size_t workers = std::clamp<size_t>(n / kBlock, 1, std::max<size_t>(threads, 1));
    run_workers(workers, stop, [&](size_t) {
      while (!stop.load(std::memory_order_relaxed)) {
        const uint32_t begin = next.fetch_add(kBlock, std::memory_order_relaxed);
        if (begin >= n) break;
        const uint32_t end = std::min(begin + kBlock, n);
        for (uint32_t c = begin >> kChunkBits; c <= (end - 1) >> kChunkBits; ++c) {
          auto chunk = hnsw_internal::NodeChunk::make();
          chunk->owner = tag;
          graph.nodes_[c].reset(std::move(chunk));
          // The components start as zeros; the real vectors are written by assemble.
          graph.vectors_[c] = hnsw_internal::VectorChunk::make(dim);
          graph.vectors_[c]->owner = tag;
        }
        for (uint32_t c = begin >> kIdChunkBits; c <= (end - 1) >> kIdChunkBits; ++c) {
          graph.ids_[c] = std::make_shared<hnsw_internal::IdChunk>();
          graph.ids_[c]->owner = tag;
        }
        for (uint32_t s = begin; s < end; ++s) {
          hnsw_internal::NodeChunk& chunk = *graph.nodes_[s >> kChunkBits].get();
          const uint32_t i = s & kChunkMask;
          chunk.level[i] = levels[s];
          chunk.deleted[i] = deleted[s];
          chunk.upper[i].assign(size_t{levels[s]} * hnsw_internal::kUpperWords, 0);
          // Members lie one list after another, so this pointer is set once per slot and runs on
          // through all its layers.
          const uint8_t* from = members.data() + members_at[s] * 4;
          for (uint32_t layer = 0; layer <= levels[s]; ++layer) {
            uint32_t* list = layer == 0 ? chunk.links0[i]
                                        : chunk.upper[i].data() +
                                              size_t{layer - 1} * hnsw_internal::kUpperWords;
            const uint32_t length = list_lengths[lists_at[s] + layer];
            for (uint32_t m = 0; m < length; ++m, from += 4) {
              const uint32_t member = ByteReader::load<uint32_t>(from);
              // A member is used as an index into the node chunks when the graph is walked, so it
              // must be below n.
              if (member >= n) reject("a link to a slot that does not exist");
              list[1 + m] = member;
            }
            list[0] = length;
          }
          const std::string_view rid(reinterpret_cast<const char*>(rids.data()) + rid_offset[s],
                                     rid_offset[s + 1] - rid_offset[s]);
          graph.ids_[s >> kIdChunkBits]->ids[s & (kIdChunkSlots - 1)].assign(rid);
          hashes[s] = RidHash{}(rid);
          digests[s] = ByteReader::load<uint64_t>(digest_bytes.data() + size_t{s} * 8);
          entries[s] = deleted[s] != 0 ? 0 : indexed_entry(rid, digests[s]);
        }
      }
    });
  }

  // The rid map, one shard per task: slots grouped by shard first.
  {
    using hnsw_internal::kRidShards;
    // The top 12 bits of the hash, a shift by 52. Lookups by rid must pick the shard in the same
    // way, or they would search the wrong map.
    auto shard_of = [&](uint32_t s) {
      return static_cast<uint32_t>(hashes[s] >> (64 - hnsw_internal::kRidShardBits));
    };
    // A counting sort: counts are stored one place up, then summed into start positions. Slots 0
    // to 3 in shards 5, 2, 5, 2 give the order 1, 3, 0, 2, with shard 2 at positions 0 to 1 and
    // shard 5 at 2 to 3.
    std::vector<uint32_t> shard_at(kRidShards + 1, 0);
    for (uint32_t s = 0; s < n; ++s) ++shard_at[shard_of(s) + 1];
    for (uint32_t k = 0; k < kRidShards; ++k) shard_at[k + 1] += shard_at[k];
    std::vector<uint32_t> by_shard(n);
    {
      // A moving copy of the start positions; shard_at itself must stay unchanged, as the workers
      // read each shard's bounds from it.
      std::vector<uint32_t> fill(shard_at.begin(), shard_at.end() - 1);
      for (uint32_t s = 0; s < n; ++s) by_shard[fill[shard_of(s)]++] = s;
    }
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    const size_t workers = std::clamp<size_t>(n / 4096, 1, std::max<size_t>(threads, 1));
    run_workers(workers, stop, [&](size_t) {
      constexpr uint32_t kShardBatch = 64;
      while (!stop.load(std::memory_order_relaxed)) {
        const uint32_t begin = next.fetch_add(kShardBatch, std::memory_order_relaxed);
        if (begin >= kRidShards) break;
        // No clamp is needed at the end: the 4096 shards are a multiple of the batch of 64.
        for (uint32_t k = begin; k < begin + kShardBatch; ++k) {
          if (shard_at[k] == shard_at[k + 1]) continue;
          auto shard = std::make_shared<RidShard>();
          shard->owner = tag;
          shard->map.reserve(shard_at[k + 1] - shard_at[k]);
          for (uint32_t j = shard_at[k]; j < shard_at[k + 1]; ++j) {
            const uint32_t s = by_shard[j];
            // Equal rids have equal hashes and so meet in the same shard, which makes this check
            // enough to find a duplicate anywhere in the graph. Deleted slots are entered too, and
            // their rids must be unique as well.
            if (!shard->map.emplace(graph.rid_at(s), s).second) reject("a rid held by two slots");
          }
          graph.rid_shards_[k] = std::move(shard);
        }
      }
    });
  }

  // The workers filled entries by slot, so the live ones are now packed to the front in slot
  // order, as encode listed them. live never runs ahead of s, so no entry is overwritten before it
  // is read.
  size_t live = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (deleted[s] == 0) entries[live++] = entries[s];
  }
  entries.resize(live);
  if (record.indexed_count != graph.live_count_ || record.indexed_digest != indexed_digest(entries)) {
    reject("the record does not describe the graph");
  }
  // Copied because the bytes belong to the file or to the opened buffer, which need not outlive
  // this call, and because memcpy does not need them aligned for floats.
  std::vector<float> deleted_vectors(deleted_bytes.size() / sizeof(float));
  if (!deleted_bytes.empty()) {
    std::memcpy(deleted_vectors.data(), deleted_bytes.data(), deleted_bytes.size());
  }
  return SavedGraph(std::move(record), std::move(graph), std::move(digests),
                    std::move(deleted_vectors));
}

// Workers match each row to its slot by rid, verify the vector's digest and write the vector; rows
// without a slot are reported in added as indexes into rows. Any other difference from the saved
// state is rejected. The saved graph is used up: its index is moved out at the start, so call this
// once, even if it throws.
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
      // Rows mostly come in the order of their slots (ids that grow with
      // time, stored and linked in that order): the slot after the last
      // row's is tried before the rid map, which costs a cache miss or two.
      std::optional<uint32_t> last;
      for (size_t i = begin; i < end; ++i) {
        const StoredVector& row = rows[i];
        std::optional<uint32_t> slot;
        // After a row matched slot 7, the next row is compared with the rid of slot 8 first. A row
        // without a slot clears last, so the row after it goes through the map.
        if (last && *last + 1 < n && graph.rid_at(*last + 1) == row.rid) {
          slot = *last + 1;
        } else {
          slot = graph.slot_of(row.rid);
        }
        last = slot;
        if (!slot) {
          mine.push_back(i);
          continue;
        }
        // The map holds the rids of deleted slots as well, which is why a lookup can end on one.
        if (graph.deleted_at(*slot)) {
          reject(str_cat("row ", row.rid, " is stored but was removed from the graph"));
        }
        // The saved links were chosen for the saved vector, so they are reused only when the row's
        // vector is unchanged. The size is tested first, as write_vector needs exactly dim
        // components.
        if (row.vector.size() != dim || saved_vector_digest(row.vector) != digests_[*slot]) {
          reject(str_cat("the vector of row ", row.rid, " changed since the graph was saved"));
        }
        // The exchange both marks and tests in one step, so of two rows with the same rid only one
        // passes, even on different workers. It comes before the write, so no two threads write
        // the same slot.
        if (matched[*slot].exchange(1, std::memory_order_relaxed) != 0) reject(str_cat("row ", row.rid, " given twice"));
        graph.write_vector(*slot, row.vector, kernels::norm_f64(row.vector));
      }
    }
    // Each worker collects its new rows privately and takes the lock once, after its last batch.
    std::lock_guard<std::mutex> lock(added_mu);
    added.insert(added.end(), mine.begin(), mine.end());
  });
  // Workers finish in any order; sorting makes the result independent of the number of threads.
  std::sort(added.begin(), added.end());

  // The saved vectors hold deleted slots only, in slot order, so a separate counter walks them:
  // with slots 2 and 5 deleted, slot 5 takes the second vector.
  size_t next_deleted = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (graph.deleted_at(s)) {
      const std::span<const float> v(deleted_vectors_.data() + next_deleted * dim, dim);
      graph.write_vector(s, v, kernels::norm_f64(v));
      ++next_deleted;
    } else if (matched[s].load(std::memory_order_relaxed) == 0) {
      // A live slot that no row claimed means its row is gone from the store, and its vector would
      // still be all zeros.
      reject(str_cat("row ", graph.rid_at(s), " was removed since the graph was saved"));
    }
  }
  digests_.clear();
  deleted_vectors_.clear();
  return graph;
}

}  // namespace vexlordb
