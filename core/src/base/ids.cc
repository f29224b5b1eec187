#include "base/ids.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/blake3.h"
#include "base/compression.h"
#include "base/random.h"
#include "base/time.h"

namespace vexlordb {

namespace {

constexpr uint64_t kUnixMsMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kStartMask = (uint64_t{1} << (Uuid7Sequence::kCounterBits - 1)) - 1;

// The process-wide generator. Random bits are drawn from a pool refilled
// from the CSPRNG. The pool and the sequence belong to one process id and are
// discarded when a call finds a different one (a forked child), so a child
// never reuses bytes its parent already holds.
//
// The lock guards only memory operations: the pool is refilled outside it, so
// no other library's lock is ever taken while it is held, and the fork
// handlers (base/fork.cc) can always take it.
class IdGenerator {
 public:
  static IdGenerator& instance() {
    static IdGenerator* generator = new IdGenerator();  // never destroyed
    return *generator;
  }

  std::array<uint8_t, 16> mint() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      adopt_process();
      if (pool_left() >= kBytesPerId) return mint_locked();
    }
    uint8_t fresh[kPoolSize];
    fill_random(fresh);
    std::lock_guard<std::mutex> lock(mu_);
    adopt_process();
    // Another thread may have refilled meanwhile; either pool is fresh.
    if (pool_left() < kBytesPerId) {
      std::memcpy(pool_, fresh, kPoolSize);
      pool_used_ = 0;
    }
    return mint_locked();
  }

 private:
  static constexpr size_t kPoolSize = 1024;
  static constexpr size_t kStartBytes = 6;  // 41 bits used
  static constexpr size_t kBytesPerId = kStartBytes + sizeof(uint32_t);

  size_t pool_left() const { return kPoolSize - pool_used_; }

  // Resets the state when it was inherited from a parent process.
  void adopt_process() {
    pid_t pid = getpid();
    if (pid == pid_) return;
    pid_ = pid;
    sequence_ = Uuid7Sequence();
    pool_used_ = kPoolSize;
  }

  std::array<uint8_t, 16> mint_locked() {
    uint64_t start = 0;
    uint32_t tail = 0;
    std::memcpy(&start, pool_ + pool_used_, kStartBytes);
    std::memcpy(&tail, pool_ + pool_used_ + kStartBytes, sizeof tail);
    pool_used_ += kBytesPerId;
    return uuid7_bytes(sequence_.next(wall_clock_ms(), start), tail);
  }

  friend void vexlordb::lock_ids_for_fork();
  friend void vexlordb::unlock_ids_after_fork();

  std::mutex mu_;
  pid_t pid_ = 0;  // process the state below belongs to; 0 before first use
  Uuid7Sequence sequence_;
  uint8_t pool_[kPoolSize];
  size_t pool_used_ = kPoolSize;
};

}  // namespace

Uuid7Sequence::Stamp Uuid7Sequence::next(uint64_t now_ms, uint64_t random_start) {
  now_ms &= kUnixMsMask;
  random_start &= kStartMask;
  if (!started_ || now_ms > last_ms_ || now_ms + kMaxClockRegressionMs < last_ms_) {
    // A new millisecond, the first stamp, or a large step back of the clock.
    started_ = true;
    last_ms_ = now_ms;
    counter_ = random_start;
  } else if (counter_ < kCounterMax) {
    // Same millisecond, or a small step back: keep the timestamp and count.
    ++counter_;
  } else {
    // Counter exhausted: borrow the next millisecond.
    last_ms_ = (last_ms_ + 1) & kUnixMsMask;
    counter_ = random_start;
  }
  return {last_ms_, counter_};
}

std::array<uint8_t, 16> uuid7_bytes(Uuid7Sequence::Stamp stamp, uint32_t random_tail) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(stamp.unix_ms >> (40 - 8 * i));
  uint64_t high = stamp.counter >> 30;          // 12 bits
  uint64_t low = stamp.counter & 0x3fffffffu;   // 30 bits
  b[6] = static_cast<uint8_t>(0x70 | (high >> 8));
  b[7] = static_cast<uint8_t>(high);
  b[8] = static_cast<uint8_t>(0x80 | (low >> 24));
  b[9] = static_cast<uint8_t>(low >> 16);
  b[10] = static_cast<uint8_t>(low >> 8);
  b[11] = static_cast<uint8_t>(low);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(random_tail >> (24 - 8 * i));
  return b;
}

std::string format_uuid(const std::array<uint8_t, 16>& bytes) {
  std::string text = hex_lower(bytes);
  for (size_t hyphen : {8, 13, 18, 23}) text.insert(hyphen, 1, '-');
  return text;
}

std::string new_id() { return format_uuid(IdGenerator::instance().mint()); }

// A fork while another thread holds the lock would leave the child's copy
// locked forever; holding it across fork() keeps the copy consistent.
void lock_ids_for_fork() { IdGenerator::instance().mu_.lock(); }
void unlock_ids_after_fork() { IdGenerator::instance().mu_.unlock(); }

std::string name_derived_id(std::string_view name) {
  Blake3Hasher hasher;
  hasher.update(name);
  const std::array<uint8_t, Blake3Hasher::kOutLen> digest = hasher.finalize();
  std::array<uint8_t, 16> bytes;
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x80);  // version 8: name-derived
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10
  return format_uuid(bytes);
}

}  // namespace vexlordb
