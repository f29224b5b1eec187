#include "vector/chunk_arena.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace vexlordb {
namespace {

// Each test uses a block size no other code of the process uses, so the
// arena's region count is its own.
TEST(ChunkArenaTest, BlocksAreDistinctAlignedAndRegionsGoBackWhenEmpty) {
  ChunkArena& arena = ChunkArena::of(1000);  // rounded up to 1024
  EXPECT_EQ(arena.block_bytes(), 1024u);
  const size_t per_region = (ChunkArena::kRegionBytes - 64) / 1024;
  std::vector<char*> blocks;
  std::set<char*> seen;
  for (size_t i = 0; i < 2 * per_region + 5; ++i) {
    auto* b = static_cast<char*>(arena.allocate());
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    ASSERT_TRUE(seen.insert(b).second) << "a block handed out twice";
    std::memset(b, static_cast<int>(i & 0xff), 1024);
    blocks.push_back(b);
  }
  // No block overlaps another: each still holds what was written into it.
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>(blocks[i][0]), i & 0xff);
    ASSERT_EQ(static_cast<unsigned char>(blocks[i][1023]), i & 0xff);
  }
  if (arena.pooled()) {
    EXPECT_EQ(arena.regions(), 3u);
  }

  // A released block is handed out again before the untouched tail.
  char* again = blocks[7];
  arena.release(again);
  blocks[7] = static_cast<char*>(arena.allocate());
  if (arena.pooled()) {
    EXPECT_EQ(blocks[7], again);
  }

  for (char* b : blocks) arena.release(b);
  // One empty region stays mapped for the next allocation; the others are
  // given back.
  if (arena.pooled()) {
    EXPECT_EQ(arena.regions(), 1u);
  }
  void* b = arena.allocate();
  if (arena.pooled()) {
    EXPECT_EQ(arena.regions(), 1u);
  }
  arena.release(b);
}

TEST(ChunkArenaTest, LargeBlocksComeFromTheOrdinaryAllocator) {
  ChunkArena& arena = ChunkArena::of(ChunkArena::kMaxBlockBytes + 64);
  EXPECT_FALSE(arena.pooled());
  void* b = arena.allocate();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
  std::memset(b, 1, arena.block_bytes());
  EXPECT_EQ(arena.regions(), 0u);
  arena.release(b);
}

TEST(ChunkArenaTest, ThreadsAllocateAndReleaseAtOnce) {
  ChunkArena& arena = ChunkArena::of(1088);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t*> held;
      for (int i = 0; i < kRounds; ++i) {
        auto* b = static_cast<uint64_t*>(arena.allocate());
        b[0] = b[135] = (uint64_t(t) << 32) | uint64_t(i);
        held.push_back(b);
        // Release in another order than allocated, so blocks move between
        // threads' regions.
        if (held.size() > 300 || (i % 7 == 0 && !held.empty())) {
          uint64_t* r = held[(i * 31u) % held.size()];
          if (r[0] != r[135] || (r[0] >> 32) != uint64_t(t)) ++mismatches;
          arena.release(r);
          held[(i * 31u) % held.size()] = held.back();
          held.pop_back();
        }
      }
      for (uint64_t* r : held) {
        if (r[0] != r[135] || (r[0] >> 32) != uint64_t(t)) ++mismatches;
        arena.release(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  if (arena.pooled()) {
    EXPECT_LE(arena.regions(), 1u);
  }
}

TEST(ChunkArenaTest, ForkedChildAllocatesWhileAnotherThreadWasUsingTheArena) {
  ChunkArena& arena = ChunkArena::of(1152);
  // The ordinary allocator of a sanitizer build is not ours to test.
  if (!arena.pooled()) GTEST_SKIP();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) arena.release(arena.allocate());
  });
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);  // a lock left held would hang the child: fail it instead
      void* b = arena.allocate();
      arena.release(b);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vexlordb
