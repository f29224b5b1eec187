// Record identifiers: UUID version 7 (RFC 9562) as 36-character lowercase
// text in the groups 8-4-4-4-12.
//
// Layout of the 16 bytes: Unix time in milliseconds (48 bits, big-endian);
// version nibble 7 and the top 12 bits of a 42-bit counter; variant bits 10
// and the low 30 bits of the counter; 32 random bits.
//
// One process-wide generator, guarded by a mutex, mints every id, so each id
// is greater (as bytes and as text) than every id minted before it in the
// process, unless the wall clock stepped back by more than 10 seconds.

#ifndef VEXLORDB_BASE_IDS_H_
#define VEXLORDB_BASE_IDS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexlordb {

// Mints a new identifier. Thread-safe; a forked child starts a fresh
// sequence with fresh random bits, so it never repeats its parent's ids.
std::string new_id();

// The generator's fork handlers. base/fork.cc runs them, and every other
// fork handler of the process, in one fixed order; nothing else calls them.
void lock_ids_for_fork();
void unlock_ids_after_fork();

// The timestamp/counter state of a UUIDv7 generator. Not synchronised.
//
// Invariant: successive stamps strictly increase as (unix_ms, counter) pairs,
// except after the clock stepped back by more than kMaxClockRegressionMs.
class Uuid7Sequence {
 public:
  static constexpr int kCounterBits = 42;
  static constexpr uint64_t kCounterMax = (uint64_t{1} << kCounterBits) - 1;
  static constexpr uint64_t kMaxClockRegressionMs = 10'000;

  struct Stamp {
    uint64_t unix_ms;
    uint64_t counter;  // < 2^42
  };

  Uuid7Sequence() = default;
  // A sequence that continues after `last` (as if `last` was just minted).
  explicit Uuid7Sequence(Stamp last)
      : started_(true), last_ms_(last.unix_ms), counter_(last.counter) {}

  // The next stamp for a clock reading of `now_ms`. `random_start` (masked to
  // 41 bits, so a fresh counter leaves half its range for increments) is the
  // counter's value whenever a new millisecond begins.
  Stamp next(uint64_t now_ms, uint64_t random_start);

 private:
  bool started_ = false;
  uint64_t last_ms_ = 0;
  uint64_t counter_ = 0;
};

// The 16 bytes of a version 7 UUID built from a stamp and 32 random bits.
std::array<uint8_t, 16> uuid7_bytes(Uuid7Sequence::Stamp stamp, uint32_t random_tail);

// Lowercase hyphenated text of 16 UUID bytes.
std::string format_uuid(const std::array<uint8_t, 16>& bytes);

// A UUID-shaped id derived from `name`: the first 16 bytes of its BLAKE3
// digest with version nibble 8 and the RFC 9562 variant. Every database
// derives the same id from the same name, so records that two databases make
// independently of one finding (or of one replicated entry) share their id.
std::string name_derived_id(std::string_view name);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_IDS_H_
