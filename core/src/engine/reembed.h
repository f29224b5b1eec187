// Status of a re-embed cutover, as stored in the meta key `reembed_state`.
// Nothing in the engine writes that key; a file that carries it makes the
// drain hold back queued records and makes open run crash recovery.

#ifndef VEXLORDB_ENGINE_REEMBED_H_
#define VEXLORDB_ENGINE_REEMBED_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

enum class ReembedPhase { Probing, Encoding, Rebuilding, Swapping, Verifying, Completed, Aborted };

std::optional<ReembedPhase> parse_reembed_phase(std::string_view text);
std::string_view reembed_phase_name(ReembedPhase phase);

enum class ReembedWritePolicy { Queue, Pause };

struct ReembedStatus {
  uint64_t generation = 0;
  ReembedPhase phase = ReembedPhase::Probing;
  std::string old_embedder;
  std::string new_embedder_name;
  uint64_t old_dim = 0;
  double started_at_unix = 0;
  ReembedWritePolicy write_policy = ReembedWritePolicy::Queue;
};

// Decodes the stored JSON text; none for anything malformed or lacking a
// valid generation or phase.
std::optional<ReembedStatus> decode_reembed_status(std::string_view json_text);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_REEMBED_H_
