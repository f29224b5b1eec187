// ChunkArena: storage for the vector index's chunks in regions the kernel
// may back with 2 MiB pages.
//
// A search reads a few thousand vectors and lists at random places of an
// index of tens of megabytes; with 4 KiB pages nearly every one of those
// reads also misses the address translation cache, which inside a virtual
// machine costs a walk of two page tables. Chunks carved from 2 MiB regions
// advised for huge pages (madvise MADV_HUGEPAGE, honoured when the system's
// transparent huge pages are "always" or "madvise") take one translation
// entry per region. Measured at 100k x 64: a search ran about a fifth faster.
//
// One arena per block size, shared by every index of the process (ChunkArena
// ::of). Blocks are 64-byte aligned. A region is given back to the system as
// soon as its last block is released, except one empty region kept per arena
// so that an index that grows and shrinks across a region boundary does not
// map and unmap it each time. Blocks larger than kMaxBlockBytes come from
// the ordinary allocator (a region would hold too few of them).
//
// Threads: allocate() and release() may be called from any thread at once
// (one mutex per arena). Under AddressSanitizer every block comes from the
// ordinary allocator, so that overruns and uses after release are caught.

#ifndef VEXLORDB_VECTOR_CHUNK_ARENA_H_
#define VEXLORDB_VECTOR_CHUNK_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vexlordb {

class ChunkArena {
 public:
  static constexpr size_t kRegionBytes = size_t{1} << 21;
  static constexpr size_t kMaxBlockBytes = size_t{1} << 17;

  // The arena of blocks of `bytes` bytes (rounded up to a multiple of 64).
  static ChunkArena& of(size_t bytes);

  // A block of block_bytes() bytes, 64-byte aligned, contents unspecified.
  // Throws std::bad_alloc.
  void* allocate();
  // Gives back a block allocate() of this arena returned.
  void release(void* block);

  size_t block_bytes() const { return block_bytes_; }
  // False when blocks come from the ordinary allocator.
  bool pooled() const { return pooled_; }

  // For tests: regions mapped by this arena at this moment.
  size_t regions() const;

  // Take and give back every arena's lock, around a fork (registered on
  // first use).
  static void lock_all();
  static void unlock_all();

 private:
  struct Region;
  explicit ChunkArena(size_t block_bytes);
  Region* map_region();
  void unmap_region(Region* region);
  void link_spare(Region* region);
  void unlink_spare(Region* region);

  const size_t block_bytes_;
  const uint32_t per_region_;
  const bool pooled_;  // false: every block from the ordinary allocator
  mutable std::mutex mu_;
  // Regions with at least one free block, most recently freed into first.
  Region* spare_ = nullptr;  // guarded by mu_
  size_t regions_ = 0;       // guarded by mu_
};

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_CHUNK_ARENA_H_
