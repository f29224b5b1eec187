// The decay report: active memories whose importance, halving every
// half-life since their last access, has faded below a threshold. It only
// reads; reinforcing or forgetting is left to the caller. A damaged memory
// (a value of it that does not open or has the wrong storage class:
// check_memory_intact) is logged and left out.

#ifndef VEXLORDB_MEMORIES_DECAY_H_
#define VEXLORDB_MEMORIES_DECAY_H_

#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace memories {

struct DecayedMemory {
  std::string rid;
  std::string text;  // in the clear
  std::string memory_type;
  double original_importance = 0;
  double current_score = 0;  // importance * 2^(-elapsed / half_life); 0 when half_life <= 0
  double days_since_access = 0;  // negative when last_access lies in the future
};

// Active memories whose current score is strictly below `threshold`, in
// table order. Only the memories reported are opened.
std::vector<DecayedMemory> decay(VexlorDB& db, double threshold);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_DECAY_H_
