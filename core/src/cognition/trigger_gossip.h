// The gossip detector: proposes growing the vocabulary of a substitution
// category once it holds enough confirmed members.
//
// A category qualifies when its status is "active" or "provisional" and it
// has at least 3 active members whose source is "seed" or
// "user_confirmed", at least one of them not "seed". It is proposed unless
// the trigger log holds a row, in any status, under the key "gossip_" and
// the category's name created within the last 7 days; that is the key the
// trigger log stores a gossip trigger under (cognition/trigger_log.h), so
// each category cools down on its own.

#ifndef VEXLORDB_COGNITION_TRIGGER_GOSSIP_H_
#define VEXLORDB_COGNITION_TRIGGER_GOSSIP_H_

#include <vector>

#include "cognition/trigger_log.h"

namespace vexlordb {

class VexlorDB;

namespace cognition {

// One "gossip_expand_category" trigger (urgency 0.3, no source rids) per
// qualifying category not cooling down, categories by name. Its context
// holds "category_id", "category_name" and "confirmed_members": the
// members' display texts joined with ", " and split again at every ", "
// (so a display holding ", " counts as two), in the order the members were
// stored. Learned members of an encrypted database are shown opened. A
// failed cooldown probe counts as not cooling down. Throws Database.
std::vector<Trigger> check_gossip_triggers(VexlorDB& db);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_TRIGGER_GOSSIP_H_
