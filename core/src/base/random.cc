#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/error.h"

namespace vexlordb {

namespace {

// OpenSSL frees its state in an exit handler unless told not to. The
// engine's background threads may still run while the process exits (a host
// that never closes a database, daemon threads inside calls), and one that
// then draws random bytes or seals a value would use the freed state and
// crash the exit. Initialised when the library loads, with that handler off,
// OpenSSL's state lives as long as the process.
[[maybe_unused]] const bool kOpenSslKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

void fill_random(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t chunk = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      throw VexlorDbError::Encryption("random generator failed");
    }
    out = out.subspan(chunk);
  }
}

}  // namespace vexlordb
