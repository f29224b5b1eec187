// BLAKE3 (default unkeyed hash mode, 32-byte output), incremental.
//
// Blake3Hasher accepts input in pieces of any size; the digest depends only
// on the concatenated bytes. finalize() does not change the hasher, so more
// input may follow and finalize() may be called again.

#ifndef VEXLORDB_BASE_BLAKE3_H_
#define VEXLORDB_BASE_BLAKE3_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexlordb {

class Blake3Hasher {
 public:
  static constexpr size_t kOutLen = 32;

  Blake3Hasher();

  void update(const void* data, size_t len);
  void update(std::string_view data) { update(data.data(), data.size()); }

  std::array<uint8_t, kOutLen> finalize() const;
  // finalize() as 64 lowercase hexadecimal digits.
  std::string finalize_hex() const;

 private:
  static constexpr size_t kBlockLen = 64;
  static constexpr size_t kChunkLen = 1024;
  static constexpr size_t kMaxDepth = 54;  // 2^54 chunks of 1 KiB cover 2^64 bytes

  struct ChunkState {
    uint32_t cv[8];
    uint64_t chunk_counter;
    uint8_t block[kBlockLen];
    uint8_t block_len;
    uint8_t blocks_compressed;

    void reset(uint64_t counter);
    size_t len() const { return kBlockLen * blocks_compressed + block_len; }
    void update(const uint8_t* input, size_t len);
  };

  void push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks);

  ChunkState chunk_;
  uint32_t cv_stack_[kMaxDepth][8];
  uint8_t cv_stack_len_ = 0;
};

// BLAKE3 of `data` as 64 lowercase hexadecimal digits.
std::string blake3_hex(std::string_view data);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_BLAKE3_H_
