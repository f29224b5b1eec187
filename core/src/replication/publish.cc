#include "replication/publish.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "engine/engine.h"

namespace vexlordb::replication {

namespace {

// How long a full index may make no room before the vector is given up.
constexpr std::chrono::seconds kRoomPatience(10);

}  // namespace

void publish_vector(VexlorDB& db, const std::string& rid, const std::string& ns,
                    std::span<const float> vector) {
  const std::shared_ptr<const SearchState> state = db.search_state();
  const uint64_t seq = db.next_delta_seq();
  auto last_progress = std::chrono::steady_clock::now();
  try {
    while (true) {
      try {
        state->delta->append_inner(rid, vector, seq, /*published=*/true);
        break;
      } catch (const VexlorDbError& e) {
        if (e.kind() != ErrorKind::Backpressure) throw;
      }
      const auto now = std::chrono::steady_clock::now();
      if (state->delta->compact() > 0) {
        last_progress = now;
      } else if (now - last_progress > kRoomPatience) {
        throw VexlorDbError::Backpressure(0, 0, DeltaIndex::kRetryAfterMs);
      } else {
        // Entries other writers staged fill the list; they are published or
        // withdrawn shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } catch (const VexlorDbError& e) {
    LOG_WARN("vexlordb::replication",
             "replicated vector not indexed; the memory is durable but unsearchable until the "
             "index is rebuilt",
             {{"rid", rid}, {"error", e.message()}});
    return;
  }
  db.bump_visible_seq(ns, seq);
}

}  // namespace vexlordb::replication
