// Time-based listings over the stored memories, for an agent's review and
// agenda:
//
//   stale     important active memories nobody has accessed for `days`
//             days (importance at least 0.3, last access strictly before
//             now - days), most important first;
//   upcoming  active memories due between now and now + days (both bounds
//             inclusive), soonest due first.
//
// Invariants:
//  - Both only read: no access time, access count or other column changes.
//  - Only rows whose consolidation status is "active" are listed
//    (consolidated and tombstoned memories never are). A namespace, when
//    given, is matched exactly.
//  - Each record is whole (the 21 columns of memories::Memory), with text
//    and metadata in the clear; stored metadata that is not JSON reads as
//    an empty object. A damaged memory (a sealed value that does not open)
//    is logged and left out; a row that cannot be read otherwise fails the
//    whole call: no partial list is returned.
//  - A limit above the largest 64-bit signed integer means no limit.
//
// Locking: each call takes one reader connection for its statement and
// must not be called while the caller holds a connection.

#ifndef VEXLORDB_SESSIONS_TEMPORAL_H_
#define VEXLORDB_SESSIONS_TEMPORAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memories/memory.h"

namespace vexlordb {

class VexlorDB;

namespace sessions {

// Importance below this never makes a memory stale.
inline constexpr double kStaleMinImportance = 0.3;

std::vector<memories::Memory> stale(VexlorDB& db, double days, uint64_t limit,
                                    const std::optional<std::string>& ns);

std::vector<memories::Memory> upcoming(VexlorDB& db, double days, uint64_t limit,
                                       const std::optional<std::string>& ns);

}  // namespace sessions
}  // namespace vexlordb

#endif  // VEXLORDB_SESSIONS_TEMPORAL_H_
