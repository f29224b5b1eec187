// The revision history of a record: every correction applied to it, oldest
// first, each with the state the record had before it. A revision's id
// derives from its correction's op id, so every database that applies a
// correction gives its revision the same id.

#ifndef VEXLORDB_MEMORIES_HISTORY_H_
#define VEXLORDB_MEMORIES_HISTORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexlordb {

class VexlorDB;

namespace memories {

struct RecordRevision {
  std::string revision_id;
  std::string rid;
  int64_t revision_num = 0;
  std::string prior_text;         // in the clear
  nlohmann::json prior_metadata;  // text that is not JSON reads as {}; deeper than
                                  // kJsonReadDepth, the revision is damaged
  double prior_importance = 0;
  double prior_valence = 0;
  std::string reason;
  double applied_at = 0;
  std::string origin_actor;
  std::optional<std::string> prior_embedding_model;  // text corrections only
  std::optional<std::string> prior_embedding_hash;   // lowercase hex; text corrections only
};

// The revisions of `rid` by ascending revision number; empty for a rid
// never corrected or unknown. Read in one statement (on a reader), so it
// never sees half of a correction. A damaged revision is named: Encryption
// "revision <id> is damaged: its stored <column> cannot be opened" for a
// sealed prior value or reason that does not open (a reason stored before
// reasons were sealed is plain and read as stored), Database "... has the
// wrong storage class (<class>)" for a value of another storage class; no
// partial list.
std::vector<RecordRevision> history(VexlorDB& db, std::string_view rid);

// The id of the revision that the "correct" entry `op_id` leaves.
std::string revision_id_of(std::string_view op_id);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_HISTORY_H_
