// Re-mounting the installed packs when a database opens.

#include <filesystem>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/subsystems.h"
#include "packs/pack_mounts.h"

namespace vexlordb::packs {

namespace {

// Creates the engine's pack state. Knowledge packs are not supported by
// this build, so nothing is mounted; a pack directory left by another build
// is reported.
void remount_installed(VexlorDB& db) {
  db.pack_mounts() = SubsystemState<PackMounts>(new PackMounts(), [](PackMounts* p) { delete p; });
  const std::string& path = db.db_path();
  if (path == ":memory:" || path.starts_with("file:")) return;
  std::error_code ec;
  std::filesystem::path file(path);
  std::filesystem::path dir = file.parent_path() / (file.stem().string() + ".packs");
  if (std::filesystem::is_directory(dir, ec)) {
    LOG_WARN("vexlordb::engine", "installed packs were not mounted: pack support is not built",
             {{"dir", dir.string()}});
  }
}

const subsystems::RegisterAttachStep kRemount(
    {.order = 10, .name = "remount installed packs", .attach = &remount_installed});

}  // namespace

}  // namespace vexlordb::packs
