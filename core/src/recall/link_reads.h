// The record-link reads that recall with links needs, behind an interface
// of plain values, so the recall code does not see the write path's link
// types.

#ifndef VEXLORDB_RECALL_LINK_READS_H_
#define VEXLORDB_RECALL_LINK_READS_H_

#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace recall {

// One live link seen from a hit.
struct LinkEnd {
  std::string rid;        // the record at the other end
  std::string link_type;  // the stored type name
};

// The live links `rid` starts, oldest first, followed by the contradicts
// links that end at it (contradiction counts both ways). Throws Database.
std::vector<LinkEnd> outbound_links(VexlorDB& db, std::string_view rid);

// The weight of a link of the stored type: advances, supersedes and
// supports 1.0, derived_from 0.6, contradicts and questions 0.3, any other
// (custom) type 0.5.
double link_weight(std::string_view stored_type);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_LINK_READS_H_
