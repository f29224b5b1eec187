// The knowledge packs mounted beside a database: the packs subsystem's
// state, owned by the engine (VexlorDB::pack_mounts()) and created when the
// database opens.
//
// The list's lock is held only to copy, add to or take from the list: never
// while a pack is opened, checked or searched, never together with a
// connection. Packs taken off the list are handed back to the caller, which
// lets go of them (closing their files) after the lock is released.

#ifndef VEXLORDB_PACKS_PACK_MOUNTS_H_
#define VEXLORDB_PACKS_PACK_MOUNTS_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock_rank.h"

namespace vexlordb {

class VexlorDB;

namespace packs {
struct MountedPack;
using PackRef = std::shared_ptr<const MountedPack>;
}  // namespace packs

// Declared to the hub (engine.h) in this namespace.
class PackMounts {
 public:
  using PackRef = packs::PackRef;

  // `database_file`: the file SQLite opened, empty for an in-memory
  // database.
  PackMounts(std::optional<std::filesystem::path> pack_dir, std::string database_file)
      : pack_dir_(std::move(pack_dir)), database_file_(std::move(database_file)) {}

  // Where installed packs live; none for an in-memory database.
  const std::optional<std::filesystem::path>& pack_dir() const { return pack_dir_; }
  // The database's own file, whose permission bits the pack directory and
  // the installed copies take (base/file_mode.h).
  const std::string& database_file() const { return database_file_; }

  // The mounted packs in mount order.
  std::vector<PackRef> snapshot() const;
  bool empty() const;
  bool contains(std::string_view pack_id) const;

  // Appends `pack`; PackAlreadyMounted (naming the pack's path) when a pack
  // with its id is mounted.
  void append(PackRef pack);
  // Takes any pack with `pack`'s id off the list and appends `pack`, in one
  // step; returns what it took off.
  std::vector<PackRef> replace(PackRef pack);
  // Takes the packs with this id off the list and returns them.
  std::vector<PackRef> remove(std::string_view pack_id);
  // Empties the list and returns what it held.
  std::vector<PackRef> clear();

 private:
  // Takes the packs with this id off the list; mu_ held for writing.
  std::vector<PackRef> take_locked(std::string_view pack_id);

  const std::optional<std::filesystem::path> pack_dir_;
  const std::string database_file_;
  mutable RankedSharedMutex mu_{LockRank::kPackMounts};
  std::vector<PackRef> packs_;  // guarded by mu_; no two share an id
};

namespace packs {
// The engine's pack state.
PackMounts& mounts_of(VexlorDB& db);
}  // namespace packs

}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_PACK_MOUNTS_H_
