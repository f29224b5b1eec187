// The packs subsystem's part of opening a database: its state, and the
// installed packs mounted again.

#include "engine/engine.h"
#include "engine/subsystems.h"
#include "packs/install.h"
#include "packs/pack_mounts.h"

namespace vexlordb::packs {

namespace {

// Runs at the end of the open, once the indexes are built and the built-in
// embedder (for dimension 64) is attached. A pack that cannot be mounted is
// reported (remount_installed logs it) and never fails the open.
void attach_packs(VexlorDB& db) {
  std::string resolved;
  {
    ConnectionGuard c = db.writer();
    resolved = c->filename();
  }
  db.pack_mounts() = SubsystemState<PackMounts>(
      new PackMounts(pack_dir_for(db.db_path(), resolved), resolved),
      [](PackMounts* p) { delete p; });
  remount_installed(db);
}

const subsystems::RegisterAttachStep kRemount(
    {.order = 10, .name = "remount installed packs", .attach = &attach_packs});

}  // namespace

}  // namespace vexlordb::packs
