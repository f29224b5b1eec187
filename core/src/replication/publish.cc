/*
 * Puts the vectors of replicated changes into the delta index and raises a namespace's visible
 * sequence only for a vector the index accepted. The batch path has two stages: publish() numbers
 * each queued vector and tries it once, and those that meet backpressure move to waiting_ with
 * their number. flush() then retries these through the same compacting loop that publish_vector()
 * uses. Any other index error is logged and the vector dropped.
 */
#include "replication/publish.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "engine/engine.h"

namespace vexlordb::replication {

namespace {

// How long a full index may make no room before a vector is given up.
constexpr std::chrono::seconds kRoomPatience(10);

void log_unindexed(const std::string& rid, const VexlorDbError& e) {
  LOG_WARN("vexlordb::replication",
           "replicated vector not indexed; the memory is durable but unsearchable until the "
           "index is rebuilt",
           {{"rid", rid}, {"error", e.message()}});
}

// Appends with room made by compaction on this thread; false when the
// index refused the vector.
bool append_with_room(VexlorDB& db, const std::string& rid, std::span<const float> vector,
                      uint64_t seq) {
  // The shared pointer keeps this one search state alive through all retries, waits and
  // compactions.
  const std::shared_ptr<const SearchState> state = db.search_state();
  auto last_progress = std::chrono::steady_clock::now();
  try {
    while (true) {
      try {
        state->delta->append_inner(rid, vector, seq, /*published=*/true);
        return true;
      } catch (const VexlorDbError& e) {
        // Only backpressure is retried; any other kind reaches the outer handler, which logs it
        // and returns false.
        if (e.kind() != ErrorKind::Backpressure) throw;
      }
      const auto now = std::chrono::steady_clock::now();
      if (state->delta->compact() > 0) {
        // Progress restarts the patience: room made after 9 seconds allows a further 10 from that
        // moment.
        last_progress = now;
      } else if (now - last_progress > kRoomPatience) {
        // Caught by the handler below, so giving up is logged like a refusal.
        throw VexlorDbError::Backpressure(0, 0, DeltaIndex::kRetryAfterMs);
      } else {
        // Entries other writers staged fill the list; they are published or
        // withdrawn shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } catch (const VexlorDbError& e) {
    log_unindexed(rid, e);
    return false;
  }
}

}  // namespace

void publish_vector(VexlorDB& db, const std::string& rid, const std::string& ns,
                    std::span<const float> vector) {
  const uint64_t seq = db.next_delta_seq();
  if (append_with_room(db, rid, vector, seq)) db.bump_visible_seq(ns, seq);
}

void VectorPublications::add(std::string rid, std::string ns, std::vector<float> vector,
                             bool first) {
  (first ? first_ : queued_).push_back({std::move(rid), std::move(ns), std::move(vector), 0});
}

void VectorPublications::withdraw(const std::string& rid) {
  for (std::vector<Vector>* list : {&first_, &queued_}) {
    // Vectors in waiting_ are left alone, as they already hold their sequence numbers.
    std::erase_if(*list, [&](const Vector& v) { return v.rid == rid; });
  }
}

void VectorPublications::publish(VexlorDB& db) {
  const std::shared_ptr<const SearchState> state = db.search_state();
  for (std::vector<Vector>* list : {&first_, &queued_}) {
    for (Vector& v : *list) {
      v.seq = db.next_delta_seq();
      try {
        state->delta->append_inner(v.rid, v.vector, v.seq, /*published=*/true);
        db.bump_visible_seq(v.ns, v.seq);
        continue;
      } catch (const VexlorDbError& e) {
        if (e.kind() != ErrorKind::Backpressure) {
          log_unindexed(v.rid, e);
          continue;
        }
      }
      // The number moves along: a vector numbered 7 here is still appended as 7 by flush(), below
      // a forget that took 8 meanwhile.
      waiting_.push_back(std::move(v));
    }
    list->clear();
  }
}

void VectorPublications::flush(VexlorDB& db) {
  for (const Vector& v : waiting_) {
    if (append_with_room(db, v.rid, v.vector, v.seq)) db.bump_visible_seq(v.ns, v.seq);
  }
  waiting_.clear();
}

}  // namespace vexlordb::replication
