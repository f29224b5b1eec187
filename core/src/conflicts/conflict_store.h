// The conflict record: contradictions between memories as the detectors
// store them, the queries over them, and the stamp recall puts on hits
// that are in an open conflict.

#ifndef VEXLORDB_CONFLICTS_CONFLICT_STORE_H_
#define VEXLORDB_CONFLICTS_CONFLICT_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace conflicts {

// One row of `conflicts` (fields filled in by the conflict store).
struct Conflict;

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_CONFLICT_STORE_H_
