/*
 * Encodes clock values as 16 bytes and issues new ones from the wall time and the last value.
 * tick() and merge() read the wall clock before they take the mutex, and both go through
 * next_after() when the wall time they settle on is already in use. They store last_ only after
 * the new value is computed, so a throw leaves the clock as it was.
 */
#include "base/hlc.h"

#include <algorithm>
#include <limits>

#include "base/error.h"
#include "base/strings.h"

namespace vexlordb {

namespace {

// (wall, counter + 1), carrying into the wall time when the counter is full.
// A value that cannot grow any more (both parts at their maximum) would wrap
// to zero and sort before everything stored: that is refused instead.
Hlc next_after(uint64_t wall, uint32_t counter, uint32_t node) {
  if (counter == std::numeric_limits<uint32_t>::max()) {
    if (wall == std::numeric_limits<uint64_t>::max()) {
      throw VexlorDbError::InvalidHlc(
          "the clock cannot advance: the last value has the largest wall time and counter");
    }
    // Cannot overflow, as the largest wall time was refused above: {5, 4294967295} becomes {6, 0}.
    return {wall + 1, 0, node};
  }
  return {wall, counter + 1, node};
}

}  // namespace

std::array<uint8_t, 16> Hlc::to_bytes() const {
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(wall_ms >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(node_id >> (24 - 8 * i));
  return out;
}

std::optional<Hlc> Hlc::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != 16) return std::nullopt;
  Hlc h;
  // The fields start at zero, so each step appends one byte at the low end.
  for (int i = 0; i < 8; ++i) h.wall_ms = (h.wall_ms << 8) | b[i];
  for (int i = 8; i < 12; ++i) h.counter = (h.counter << 8) | b[i];
  for (int i = 12; i < 16; ++i) h.node_id = (h.node_id << 8) | b[i];
  return h;
}

HybridClock::HybridClock(uint32_t node_id, Hlc last, WallClock wall)
    : last_(last), node_id_(node_id), wall_(std::move(wall)) {}

Hlc HybridClock::tick() {
  uint64_t now = wall_();
  std::lock_guard lock(mu_);
  Hlc next = now > last_.wall_ms ? Hlc{now, 0, node_id_}
                                 : next_after(last_.wall_ms, last_.counter, node_id_);
  last_ = next;
  return next;
}

Hlc HybridClock::merge(const Hlc& remote) {
  uint64_t now = wall_();
  // The first test keeps the unsigned subtraction from wrapping when the remote is behind; exactly
  // 24 hours ahead is accepted.
  if (remote.wall_ms > now && remote.wall_ms - now > kMaxRemoteSkewMs) {
    throw VexlorDbError::InvalidHlc(str_cat("remote wall time ", remote.wall_ms,
                                            " ms is more than 24 hours ahead of the local clock (",
                                            now, " ms)"));
  }
  std::lock_guard lock(mu_);
  const Hlc& l = last_;
  uint64_t m = std::max({now, l.wall_ms, remote.wall_ms});
  Hlc next;
  // Only counters paired with wall time m matter: last {10, 3} and remote {10, 9} give {10, 10}.
  if (l.wall_ms == m && remote.wall_ms == m) {
    next = next_after(m, std::max(l.counter, remote.counter), node_id_);
  } else if (l.wall_ms == m) {
    next = next_after(m, l.counter, node_id_);
  } else if (remote.wall_ms == m) {
    next = next_after(m, remote.counter, node_id_);
  } else {
    next = {m, 0, node_id_};
  }
  last_ = next;
  return next;
}

Hlc HybridClock::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace vexlordb
