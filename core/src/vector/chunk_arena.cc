#include "vector/chunk_arena.h"

#include <sys/mman.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "base/fork.h"

namespace vexlordb {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// The region header takes the first line; blocks follow it.
constexpr size_t kArenaHeaderBytes = 64;

size_t round_up_64(size_t bytes) { return (bytes + 63) & ~size_t{63}; }

}  // namespace

// Lives in the first kArenaHeaderBytes of its region, which is kRegionBytes
// aligned, so a block finds it by masking its address. Guarded by the
// arena's mutex.
struct ChunkArena::Region {
  ChunkArena* arena;
  void* free_list;   // released blocks, each holding the next one's address
  uint32_t live;     // blocks handed out and not released
  uint32_t carved;   // blocks ever handed out from the untouched tail
  Region* prev;      // in the arena's spare list, when linked there
  Region* next;
  bool spare_linked;
};
static_assert(sizeof(void*) == 8);

namespace {

// Every arena of the process. Arenas live as long as the process: blocks
// may be released during exit.
struct Registry {
  std::mutex mu;
  std::map<size_t, std::unique_ptr<ChunkArena>> arenas;  // guarded by mu
};

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry();
    // A child forked while another thread held an arena's lock would find
    // it held forever: every lock is taken around the fork, as the
    // ordinary allocator does with its own, once engine work has stopped
    // (the fork handlers' order; see base/fork.h).
    register_fork_locks(&ChunkArena::lock_all, &ChunkArena::unlock_all);
    return made;
  }();
  return *r;
}

}  // namespace

ChunkArena& ChunkArena::of(size_t bytes) {
  Registry& r = registry();
  const size_t block = round_up_64(bytes);
  std::lock_guard lock(r.mu);
  auto& slot = r.arenas[block];
  if (!slot) slot.reset(new ChunkArena(block));
  return *slot;
}

void ChunkArena::lock_all() {
  Registry& r = registry();
  r.mu.lock();
  for (auto& [bytes, arena] : r.arenas) arena->mu_.lock();
}

void ChunkArena::unlock_all() {
  Registry& r = registry();
  for (auto& [bytes, arena] : r.arenas) arena->mu_.unlock();
  r.mu.unlock();
}

ChunkArena::ChunkArena(size_t block_bytes)
    : block_bytes_(block_bytes),
      per_region_(static_cast<uint32_t>((kRegionBytes - kArenaHeaderBytes) / block_bytes)),
      pooled_(kPooled && block_bytes <= kMaxBlockBytes && block_bytes >= 64) {}

size_t ChunkArena::regions() const {
  std::lock_guard lock(mu_);
  return regions_;
}

ChunkArena::Region* ChunkArena::map_region() {
  // Twice the size, then the unaligned ends are unmapped: the region starts
  // on a kRegionBytes boundary.
  const size_t span = 2 * kRegionBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (begin + kRegionBytes - 1) & ~uintptr_t{kRegionBytes - 1};
  if (aligned > begin) munmap(raw, aligned - begin);
  const uintptr_t end = begin + span;
  if (end > aligned + kRegionBytes) {
    munmap(reinterpret_cast<void*>(aligned + kRegionBytes), end - aligned - kRegionBytes);
  }
  void* base = reinterpret_cast<void*>(aligned);
  // Advice only: without transparent huge pages the region is ordinary
  // memory.
  madvise(base, kRegionBytes, MADV_HUGEPAGE);
  auto* region = new (base) Region{this, nullptr, 0, 0, nullptr, nullptr, false};
  ++regions_;
  return region;
}

void ChunkArena::unmap_region(Region* region) {
  region->~Region();
  munmap(region, kRegionBytes);
  --regions_;
}

void ChunkArena::link_spare(Region* region) {
  region->prev = nullptr;
  region->next = spare_;
  if (spare_ != nullptr) spare_->prev = region;
  spare_ = region;
  region->spare_linked = true;
}

void ChunkArena::unlink_spare(Region* region) {
  if (region->prev != nullptr) region->prev->next = region->next;
  if (region->next != nullptr) region->next->prev = region->prev;
  if (spare_ == region) spare_ = region->next;
  region->prev = region->next = nullptr;
  region->spare_linked = false;
}

void* ChunkArena::allocate() {
  if (!pooled_) {
    void* p = std::aligned_alloc(64, block_bytes_);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  std::lock_guard lock(mu_);
  if (spare_ == nullptr) link_spare(map_region());
  Region* region = spare_;
  void* block;
  if (region->free_list != nullptr) {
    block = region->free_list;
    region->free_list = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(region) + kArenaHeaderBytes + size_t{region->carved} * block_bytes_;
    ++region->carved;
  }
  ++region->live;
  if (region->free_list == nullptr && region->carved == per_region_) unlink_spare(region);
  return block;
}

void ChunkArena::release(void* block) {
  if (block == nullptr) return;
  if (!pooled_) {
    std::free(block);
    return;
  }
  auto* region = reinterpret_cast<Region*>(reinterpret_cast<uintptr_t>(block) &
                                           ~uintptr_t{kRegionBytes - 1});
  std::lock_guard lock(mu_);
  *static_cast<void**>(block) = region->free_list;
  region->free_list = block;
  --region->live;
  if (!region->spare_linked) link_spare(region);
  // An empty region goes back to the system unless it is the only one with
  // room left.
  if (region->live == 0 && !(spare_ == region && region->next == nullptr)) {
    unlink_spare(region);
    unmap_region(region);
  }
}

}  // namespace vexlordb
