/*
 * Settles staged delta index entries, each addressed by its rid and sequence number. An explicit
 * publish() or complete() and the destructor of a committed guard take the same path, which ends
 * in Done, so an entry is not published again on destruction. An exception before mark_committed()
 * leaves the guard Pending, and unwinding withdraws what was staged.
 */
#include "engine/reservation.h"

#include "base/error.h"
#include "base/strings.h"

namespace vexlordb {

ReservationGuard::ReservationGuard(std::shared_ptr<DeltaIndex> delta, std::string rid,
                                   uint64_t seq, std::atomic<int64_t>* counter)
    : delta_(std::move(delta)), rid_(std::move(rid)), seq_(seq), counter_(counter) {}

bool ReservationGuard::publish() {
  bool found = delta_->publish(rid_, seq_);
  // Counts the publish even when the entry was not found; only the return value tells the two
  // apart.
  if (counter_ != nullptr) counter_->fetch_add(1);
  state_ = ReservationState::Done;
  return found;
}

ReservationGuard::~ReservationGuard() {
  switch (state_) {
    case ReservationState::Pending:
      delta_->remove_appended(rid_, seq_);
      break;
    case ReservationState::Committed:
      publish();
      break;
    case ReservationState::Done:
      break;
  }
}

BatchReservationGuard::BatchReservationGuard(std::shared_ptr<DeltaIndex> delta, size_t expected)
    : delta_(std::move(delta)) {
  entries_.reserve(expected);
}

void BatchReservationGuard::reserve(const std::string& rid, std::span<const float> vector,
                                    uint64_t seq) {
  if (!delta_->append_inner(rid, vector, seq, /*published=*/false)) {
    throw VexlorDbError::InvalidInput(
        str_cat("freshly minted rid ", rid, " already present in the delta at seq ", seq,
                " \u2014 engine invariant violation"));
  }
  // Listed only after the append succeeded: on a refusal the rid and seq belong to an earlier
  // entry, which this call must not list for withdrawal.
  entries_.emplace_back(rid, seq);
}

bool BatchReservationGuard::complete() {
  bool all = true;
  // publish() stands left of && so that it runs for each entry; the other way round, the first
  // miss would leave the rest hidden.
  for (const auto& [rid, seq] : entries_) all = delta_->publish(rid, seq) && all;
  state_ = ReservationState::Done;
  return all;
}

BatchReservationGuard::~BatchReservationGuard() {
  switch (state_) {
    case ReservationState::Pending:
      for (const auto& [rid, seq] : entries_) delta_->remove_appended(rid, seq);
      break;
    case ReservationState::Committed:
      complete();
      break;
    case ReservationState::Done:
      break;
  }
}

}  // namespace vexlordb
