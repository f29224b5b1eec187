// Guards that keep the vector index and the database in step across a write
// transaction.
//
// A writer stages its vector hidden in the delta index before its
// transaction, marks the guard committed once the transaction has committed,
// then publishes. Whatever path ends the guard's life:
//   pending   -> the staged entries are withdrawn (the rows never committed);
//   committed -> the entries are published (the rows are durable);
//   done      -> nothing is left to do.
// States only move forward.

#ifndef VEXLORDB_ENGINE_RESERVATION_H_
#define VEXLORDB_ENGINE_RESERVATION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vector/delta_index.h"

namespace vexlordb {

enum class ReservationState { Pending, Committed, Done };

// One vector staged by a single-record write or a correction.
class ReservationGuard {
 public:
  // Made right after `delta->append_inner(rid, vector, seq, false)` returned
  // true. `counter`, when given, is incremented once when the guard
  // publishes.
  ReservationGuard(std::shared_ptr<DeltaIndex> delta, std::string rid, uint64_t seq,
                   std::atomic<int64_t>* counter = nullptr);
  ~ReservationGuard();
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;

  void mark_committed() { state_ = ReservationState::Committed; }
  // Publishes the entry (after the commit) and finishes the guard.
  bool publish();
  ReservationState state() const { return state_; }

 private:
  std::shared_ptr<DeltaIndex> delta_;
  std::string rid_;
  uint64_t seq_;
  std::atomic<int64_t>* counter_;
  ReservationState state_ = ReservationState::Pending;
};

// The vectors staged by one batch write.
class BatchReservationGuard {
 public:
  BatchReservationGuard(std::shared_ptr<DeltaIndex> delta, size_t expected);
  ~BatchReservationGuard();
  BatchReservationGuard(const BatchReservationGuard&) = delete;
  BatchReservationGuard& operator=(const BatchReservationGuard&) = delete;

  // Stages one vector hidden. Throws InvalidInput when the same rid and seq
  // are already staged, and passes on the delta index's own errors; nothing
  // is remembered then.
  void reserve(const std::string& rid, std::span<const float> vector, uint64_t seq);
  void mark_committed() { state_ = ReservationState::Committed; }
  // Publishes every staged entry in order; true when all were found.
  bool complete();
  ReservationState state() const { return state_; }
  size_t size() const { return entries_.size(); }

 private:
  std::shared_ptr<DeltaIndex> delta_;
  std::vector<std::pair<std::string, uint64_t>> entries_;
  ReservationState state_ = ReservationState::Pending;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_RESERVATION_H_
