// Cryptographically secure random bytes.
//
// Every random byte the engine needs for keys, nonces and identifiers comes
// from OpenSSL's DRBG, which is seeded from the operating system and reseeds
// itself in a forked child, so no caller keeps generator state of its own
// that could repeat across a fork.

#ifndef VEXLORDB_BASE_RANDOM_H_
#define VEXLORDB_BASE_RANDOM_H_

#include <cstdint>
#include <span>

namespace vexlordb {

// Fills `out` with random bytes. Throws Encryption if the generator fails
// (it only does when the operating system cannot supply entropy).
void fill_random(std::span<uint8_t> out);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_RANDOM_H_
