// Recall that also follows the record links of its hits one hop.

#ifndef VEXLORDB_RECALL_WITH_LINKS_H_
#define VEXLORDB_RECALL_WITH_LINKS_H_

#include <cstdint>
#include <vector>

#include "base/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// `expand_links` 0 is a plain recall; any other value follows one hop.
// include_superseded of the query is not used.
std::vector<RecallResult> recall_with_links(VexlorDB& db, const RecallQuery& query,
                                            uint32_t expand_links);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_WITH_LINKS_H_
