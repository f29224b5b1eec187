// Hybrid logical clock.
//
// A value is (wall_ms, counter, node_id); its 16-byte big-endian form sorts
// bytewise in causal order, so SQLite orders `hlc` blobs correctly. Every
// value a HybridClock returns is strictly greater than the one before it:
// a tick that finds the wall clock not advanced counts up, and a counter
// that would overflow carries into the wall time. A clock whose value can
// no longer grow throws InvalidHlc rather than wrap around.

#ifndef VEXLORDB_BASE_HLC_H_
#define VEXLORDB_BASE_HLC_H_

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "base/lock_rank.h"
#include "base/time.h"

namespace vexlordb {

struct Hlc {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  uint32_t node_id = 0;

  auto operator<=>(const Hlc&) const = default;

  std::array<uint8_t, 16> to_bytes() const;
  // Decodes the 16-byte form; any other length is not a clock value.
  static std::optional<Hlc> from_bytes(std::span<const uint8_t> bytes);
};

// A remote value whose wall time lies further ahead of the local wall clock
// than this is refused by merge: one bad peer must not pin the clock.
inline constexpr uint64_t kMaxRemoteSkewMs = 24ull * 60 * 60 * 1000;

class HybridClock {
 public:
  using WallClock = std::function<uint64_t()>;

  // `last` seeds the clock, typically with the largest value already stored,
  // so new values sort after everything this database has issued.
  explicit HybridClock(uint32_t node_id, Hlc last = {}, WallClock wall = wall_clock_ms);

  // The value for a local event. Throws InvalidHlc when the last value is
  // the largest one there is; the clock is unchanged then.
  Hlc tick();
  // Folds in a value received from a peer; returns the new local value.
  // Throws InvalidHlc when the remote wall time is more than
  // kMaxRemoteSkewMs ahead of the local wall clock.
  Hlc merge(const Hlc& remote);

  uint32_t node_id() const { return node_id_; }
  Hlc last() const;

 private:
  mutable RankedMutex mu_{LockRank::kClock};  // innermost: nothing is taken under it
  Hlc last_;
  const uint32_t node_id_;
  const WallClock wall_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_HLC_H_
