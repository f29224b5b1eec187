// One result of a vector search: a record id and its distance to the query.

#ifndef VEXLORDB_VECTOR_VECTOR_HIT_H_
#define VEXLORDB_VECTOR_VECTOR_HIT_H_

#include <bit>
#include <cstdint>
#include <string>

namespace vexlordb {

struct VectorHit {
  std::string rid;
  double distance = 0.0;

  bool operator==(const VectorHit&) const = default;
};

// Maps a double to an unsigned key whose integer order is the IEEE-754 total
// order of the doubles (-0.0 before +0.0; positive NaN after every number).
inline uint64_t total_order_key(double d) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  return (bits >> 63) ? ~bits : (bits | 0x8000000000000000ull);
}

// Inverse of total_order_key.
inline double from_total_order_key(uint64_t key) {
  const uint64_t bits = (key >> 63) ? (key & 0x7fffffffffffffffull) : ~key;
  return std::bit_cast<double>(bits);
}

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_VECTOR_HIT_H_
