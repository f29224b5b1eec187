// In-memory steps that follow a committed replicated change.

#ifndef VEXLORDB_REPLICATION_PUBLISH_H_
#define VEXLORDB_REPLICATION_PUBLISH_H_

#include <span>
#include <string>

namespace vexlordb {

class VexlorDB;

namespace replication {

// Makes `rid` findable under `vector` in the current search state: a new
// write sequence number, the vector appended published to the delta index
// (compacting on this thread while the index is full), the namespace's
// visible sequence raised. Never throws: a vector the index refuses is
// logged and the memory stays durable but unsearchable until the index is
// rebuilt from the stored rows.
void publish_vector(VexlorDB& db, const std::string& rid, const std::string& ns,
                    std::span<const float> vector);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_PUBLISH_H_
