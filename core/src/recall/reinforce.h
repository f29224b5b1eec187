// Reinforcement: a recalled memory is accessed, and a memory accessed often
// is kept longer.

#ifndef VEXLORDB_RECALL_REINFORCE_H_
#define VEXLORDB_RECALL_REINFORCE_H_

#include <string_view>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

// Reinforces the memory `rid` on `conn`, inside the caller's write
// transaction: its row and its local "reinforce" entry. The scoring cache
// is brought in step by publish_reinforcement after the commit. False when
// no local row has that rid (nothing written). Throws Database.
bool reinforce(VexlorDB& db, Connection& conn, std::string_view rid);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_REINFORCE_H_
