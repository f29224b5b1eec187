// Handing the memory large transient work freed back to the system.
//
// The allocator keeps what a thread frees in that thread's arena for its
// next allocations. After work that allocates and frees a lot at once (a
// think or maintenance cycle, a fold of the vector index, an open) most of
// it stays mapped, counted in the process's resident memory though nothing
// uses it, and a long-running process grew by tens of megabytes at every
// maintenance cycle. release_free_memory() gives the free pages of every
// arena back (glibc's malloc_trim); what is in use, and the allocator's own
// bookkeeping, stay. Each call walks the arenas' free lists, briefly taking
// each arena's lock, so it belongs after such work, not on a hot path.

#ifndef VEXLORDB_BASE_FREE_MEMORY_H_
#define VEXLORDB_BASE_FREE_MEMORY_H_

namespace vexlordb {

void release_free_memory() noexcept;

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_FREE_MEMORY_H_
