// What a recall leaves behind once its hits are chosen: the impressions of
// the served hits, the reinforcement of each, and the demand for its query;
// and the "caller_used" ranking label a caller's act on a memory (get, a
// correction, a new link) leaves on the impression that showed it.
//
// None of it is written on the recall's (or the caller's) path, and a
// recall never takes the writer for it: it neither commits the queue nor
// waits for a commit of it. The recall takes its episode (clock, rows),
// applies its reinforcements to the scoring cache at once (so the next
// recall ranks with them) and queues the writes; they are committed later,
// in batches, by whoever next takes the writer: a background worker (once a
// batch is full or has waited long enough: BookkeepingQueue::due()), any
// write or read through VexlorDB::writer() (the SQL proxy, knowledge gaps,
// labels, get, the learning run), an explicit VexlorDB::flush_deferred(),
// or close(). So everything that reads these tables or the access counts
// sees the queued entries, in the order the recalls queued them, and every
// other write lands after them. A crash may lose queued bookkeeping, never
// a memory; so may recalls that outrun the writer for long (the queue's
// bound, BookkeepingQueue::kMaxBacklog).

#ifndef VEXLORDB_RECALL_BOOKKEEPING_H_
#define VEXLORDB_RECALL_BOOKKEEPING_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/lock_rank.h"
#include "recall/impressions.h"
#include "recall/recall_types.h"

namespace vexlordb {

class Connection;
class LogFollower;
class VexlorDB;

namespace recall {

// One recall's queued writes.
struct QueuedBookkeeping {
  ImpressionEpisode episode;
  struct Reinforced {
    std::string rid;
    double half_life = 0;  // as applied to the scoring cache
  };
  std::vector<Reinforced> reinforced;
  double reinforced_at = 0;
  std::optional<std::string> namespace_;
  std::optional<std::string> query_text;  // demand is tallied only with text
  double best_similarity = 0;             // best_served_similarity (demand.h)
  size_t result_count = 0;
  double asked_at = 0;
};

// A caller's act on a memory, queued behind the recalls before it: when the
// queue commits, the label goes to the newest impression of the rid that
// was made no later than the act and at most seven days before it, the one
// the recalls queued before it leave behind.
struct QueuedLabel {
  std::string rid;
  double noted_at = 0;
};

using QueuedWrite = std::variant<QueuedBookkeeping, QueuedLabel>;

// The queue, in the order of the recalls and acts. Thread-safe.
class BookkeepingQueue {
 public:
  // A background worker commits the queue once it holds kCommitBatch
  // recalls and acts, or once its oldest entry has waited kCommitDelay:
  // every commit makes each reader connection drop its page cache and its
  // map of the file (SQLite starts a read on a changed database afresh),
  // which the recalls after it pay for, so commits come in batches rather
  // than every few recalls; the batch stays small enough that a write
  // waiting for the writer, or committing the queue before it, waits
  // little.
  static constexpr size_t kCommitBatch = 64;
  static constexpr std::chrono::milliseconds kCommitDelay{250};
  // The most the queue holds. One recall's bookkeeping costs the writer
  // about a millisecond, so recalls without pause (several threads, or
  // vector recalls under a millisecond) can queue it faster than the
  // writer commits it. The bound keeps the backlog to about a tenth of a
  // second of the writer's time, so a write that commits the queue before
  // its own rows (a batch load, a label, the SQL proxy beside the recalls)
  // finds at most about that much of it to commit. A recall that finds the queue full leaves its bookkeeping
  // out (has_room(), note_dropped()) rather than wait for the writer: the
  // queue is the writer's to drain, never a recall's.
  static constexpr size_t kMaxBacklog = 2 * kCommitBatch;

  // Whether one more entry fits under kMaxBacklog (concurrent recalls may
  // each find room for the last place: the bound is kept within their
  // number).
  bool has_room() const { return count_.load(std::memory_order_acquire) < kMaxBacklog; }
  // Appends; returns the number queued. Destroys, outside the lock, the
  // entries the last commit handed back (finish()).
  size_t push(QueuedWrite entry);
  // Everything queued, oldest first, leaving the queue empty; the entries
  // are in flight until finish() is called, once they are committed or
  // dropped.
  std::vector<QueuedWrite> take();
  // Ends a take and hands its entries back: the next push() destroys them,
  // on the thread that queues, which is mostly the one that made them.
  // Freeing them on the committing thread took the allocator's lock of the
  // recalling thread's arena entry by entry, which a recall then waited
  // for; entries no push has taken since the last commit (nothing is
  // recalling) are destroyed here.
  void finish(std::vector<QueuedWrite> spent);
  // Whether entries are queued or in flight. A reader that flushes the
  // queue before reading (VexlorDB::flush_deferred()) sees this while a
  // background commit holds entries it has taken, so it waits for the
  // writer, and with it for that commit, instead of reading without them.
  bool pending() const {
    return count_.load(std::memory_order_acquire) > 0 ||
           in_flight_.load(std::memory_order_acquire) > 0;
  }
  // Whether a background worker should commit the queue now: it holds a
  // full batch, or its oldest entry has waited long enough by `now`.
  bool due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  // Counts an entry left out for want of room; true for the first of a run
  // (the queue has taken nothing since), which the caller logs.
  bool note_dropped();
  // Entries left out for want of room since the queue was made.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable RankedMutex mu_{LockRank::kDeferredQueue};
  std::vector<QueuedWrite> queued_;  // guarded by mu_
  std::chrono::steady_clock::time_point oldest_;  // guarded by mu_; when queued_[0] came
  std::vector<QueuedWrite> spent_;  // guarded by mu_; handed back by finish()
  std::atomic<size_t> count_{0};
  std::atomic<size_t> in_flight_{0};  // takes not yet finished
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> dropping_{false};  // entries were dropped since the last push
};

// Queues the impressions, reinforcement and demand of one recall whose
// served list (ranked and ordered, before the conflict and trust stamps) is
// `served`; does nothing for a query with skip_reinforce set. Each served
// memory is reinforced once, however often it was served; demand is tallied
// only when the query has text. Never takes the writer; when the queue is
// full, nothing is queued and the cache is not reinforced. Never fails: an
// error is logged (with no query or memory text) and dropped. The caller
// must not hold a connection or a cache lock.
void record_recall_bookkeeping(VexlorDB& db, const std::vector<RecallResult>& served,
                               const RecallQuery& query, int64_t weight_generation) noexcept;

// Queues a "caller_used" label for `rid` (see QueuedLabel), unless the
// queue is full. Never fails. The caller must not hold a connection or a
// cache lock.
void queue_caller_used(VexlorDB& db, std::string_view rid) noexcept;

// Commits the queue on `writer`, which the caller holds outside any
// transaction, in one write transaction that reports its rows to `follower`
// (null when none), so this engine never takes its own bookkeeping for
// another engine's writes. Each part of each recall, and each label, runs
// in a savepoint of its own: a part that fails is rolled back whole (no partial
// episode, no reinforcement without its entry) and the rest still commit.
// Never throws.
void commit_queued_bookkeeping(VexlorDB& db, Connection& writer,
                               LogFollower* follower = nullptr) noexcept;

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_BOOKKEEPING_H_
