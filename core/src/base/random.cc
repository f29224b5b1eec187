#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/error.h"

namespace vexlordb {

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
