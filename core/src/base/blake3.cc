/*
 * Computes BLAKE3 incrementally: input fills 64-byte blocks, blocks make up chunks, and the
 * chaining values of finished chunks are merged pairwise into a binary tree whose open left
 * subtrees wait on cv_stack_. The newest chunk stays in chunk_ with its last block uncompressed,
 * because only finalize knows that no more input follows and which node is the root. finalize
 * works on copies, so the hasher can take more input afterwards.
 */
#include "base/blake3.h"

#include <algorithm>
#include <cstring>

#include "base/compression.h"

namespace vexlordb {

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

// n must lie in 1 to 31, since a shift by 32 is undefined; g uses 16, 12, 8 and 7.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The message schedule: the word order of each of the seven rounds, i.e.
// the fixed permutation applied 0..6 times.
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

struct Schedule {
  uint8_t rounds[7][16];
  constexpr Schedule() : rounds() {
    for (int i = 0; i < 16; ++i) rounds[0][i] = static_cast<uint8_t>(i);
    // Each round permutes the previous row, so rounds[1] is kPermutation itself and rounds[2][0] =
    // rounds[1][2] = 3.
    for (int r = 1; r < 7; ++r) {
      for (int i = 0; i < 16; ++i) rounds[r][i] = rounds[r - 1][kPermutation[i]];
    }
  }
};
constexpr Schedule kSchedule;

// Compresses one 64-byte block; writes the full 16-word output.
void compress(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
              uint64_t counter, uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],
                    cv[5],  cv[6],  cv[7],  kIv[0], kIv[1],
                    kIv[2], kIv[3], uint32_t(counter), uint32_t(counter >> 32),
                    block_len, flags};
  for (const auto& r : kSchedule.rounds) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals; each
    // round uses all 16 message words once.
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  // The first eight words are the chaining value or digest; the callers here leave the other eight
  // unread.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void compress_cv(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                 uint32_t flags) {
  // compress writes 16 words while cv holds eight, so the result needs its own buffer.
  uint32_t out[16];
  compress(cv, block, block_len, counter, flags, out);
  std::memcpy(cv, out, 32);
}

// The pending root node: everything needed to compress it as a parent or
// as the root.
struct Output {
  uint32_t cv[8];
  uint8_t block[64];
  uint8_t block_len;
  uint64_t counter;
  uint32_t flags;

  void chaining_value(uint32_t out_cv[8]) const {
    std::memcpy(out_cv, cv, 32);
    compress_cv(out_cv, block, block_len, counter, flags);
  }
};

// A parent's block is the two child values side by side, left first, so swapping them changes the
// hash. It starts from kIv and always has counter 0.
Output parent_output(const uint32_t left[8], const uint32_t right[8]) {
  Output o;
  std::memcpy(o.cv, kIv, 32);
  for (int i = 0; i < 8; ++i) {
    store_le32(o.block + 4 * i, left[i]);
    store_le32(o.block + 32 + 4 * i, right[i]);
  }
  o.block_len = 64;
  o.counter = 0;
  o.flags = kParent;
  return o;
}

}  // namespace

// The last block of a chunk, still to be compressed as a chunk end.
template <typename Chunk>
static Output chunk_output(const Chunk& chunk) {
  Output o;
  std::memcpy(o.cv, chunk.cv, 32);
  std::memcpy(o.block, chunk.block, 64);
  o.block_len = chunk.block_len;
  o.counter = chunk.chunk_counter;
  // A chunk that fits in one block carries both flags on it: 1 | 2 = 3.
  o.flags = (chunk.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd;
  return o;
}

void Blake3Hasher::ChunkState::reset(uint64_t counter) {
  std::memcpy(cv, kIv, 32);
  chunk_counter = counter;
  // compress reads all 64 bytes whatever block_len says, so stale bytes behind a short last block
  // would change the hash.
  std::memset(block, 0, sizeof block);
  block_len = 0;
  blocks_compressed = 0;
}

// Does not check for the end of the chunk; Blake3Hasher::update caps len to the room left.
void Blake3Hasher::ChunkState::update(const uint8_t* input, size_t len) {
  while (len > 0) {
    // A full block is compressed only once more input arrives: the last
    // block of a chunk must carry the CHUNK_END flag.
    if (block_len == kBlockLen) {
      compress_cv(cv, block, kBlockLen, chunk_counter,
                  blocks_compressed == 0 ? kChunkStart : 0u);
      ++blocks_compressed;
      std::memset(block, 0, sizeof block);
      block_len = 0;
    }
    size_t take = std::min(kBlockLen - block_len, len);
    std::memcpy(block + block_len, input, take);
    block_len = static_cast<uint8_t>(block_len + take);
    input += take;
    len -= take;
  }
}

Blake3Hasher::Blake3Hasher() { chunk_.reset(0); }

void Blake3Hasher::push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks) {
  // Merge completed subtrees: each trailing zero bit of the chunk count
  // closes one level of the tree.
  uint32_t merged[8];
  std::memcpy(merged, cv, 32);
  // total_chunks must not be 0, or the loop would never end; the caller passes at least 1. With 4
  // chunks, the fourth merges with the third, then that pair with the first pair, and the stack
  // shrinks from two entries to one.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    // merged is both the right child and the result, which works because parent_output copies it
    // into the block before chaining_value overwrites it.
    parent_output(cv_stack_[cv_stack_len_], merged).chaining_value(merged);
    total_chunks >>= 1;
  }
  std::memcpy(cv_stack_[cv_stack_len_], merged, 32);
  ++cv_stack_len_;
}

void Blake3Hasher::update(const void* data, size_t len) {
  const auto* input = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // Input of exactly kChunkLen bytes stays here with the stack empty, so finalize can make that
    // chunk the root.
    if (chunk_.len() == kChunkLen) {
      // The chunk is complete and more input follows, so it is not the root.
      uint32_t cv[8];
      chunk_output(chunk_).chaining_value(cv);
      uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      // The number of finished chunks is also the index of the next one.
      chunk_.reset(total);
    }
    size_t take = std::min(kChunkLen - chunk_.len(), len);
    chunk_.update(input, take);
    input += take;
    len -= take;
  }
}

std::array<uint8_t, Blake3Hasher::kOutLen> Blake3Hasher::finalize() const {
  Output o = chunk_output(chunk_);
  // Walks from the newest, smallest subtree to the oldest, each being the left sibling of what was
  // gathered so far. For three chunks the stack holds the first pair, and the root is the parent
  // of that pair and the third chunk.
  for (int i = cv_stack_len_ - 1; i >= 0; --i) {
    uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(cv_stack_[i], right);
  }
  uint32_t words[16];
  // Only this last compression gets kRoot. Counter 0 fits either kind of root: a parent has 0, and
  // a chunk is the root only when it is the first.
  compress(o.cv, o.block, o.block_len, 0, o.flags | kRoot, words);
  std::array<uint8_t, kOutLen> out;
  for (int i = 0; i < 8; ++i) store_le32(out.data() + 4 * i, words[i]);
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return hex_lower(finalize()); }

std::string blake3_hex(std::string_view data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize_hex();
}

}  // namespace vexlordb
