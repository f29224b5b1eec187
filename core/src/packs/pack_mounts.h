// The knowledge packs mounted beside a database: the packs subsystem's
// state, owned by the engine (VexlorDB::pack_mounts()).

#ifndef VEXLORDB_PACKS_PACK_MOUNTS_H_
#define VEXLORDB_PACKS_PACK_MOUNTS_H_

#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/lock_rank.h"

namespace vexlordb {

struct MountedPack;  // one pack mounted read-only beside the database

class PackMounts {
 public:
  // The mounted packs in mount order; readers hold the lock for as long as
  // they use the list.
  template <typename Fn>
  auto with_read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const std::vector<std::shared_ptr<MountedPack>>&>(packs_));
  }

 private:
  mutable RankedSharedMutex mu_{LockRank::kPackMounts};
  std::vector<std::shared_ptr<MountedPack>> packs_;  // guarded by mu_
};

}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_PACK_MOUNTS_H_
