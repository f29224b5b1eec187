// Installed packs: copies kept in the database's pack directory, recorded
// in the table `pack_mounts` and mounted again at every open.
//
// The pack directory sits beside the database file, named after its stem
// with ".packs" (/data/agent.db -> /data/agent.packs). An installed copy is
// named after its pack id: the id with every character other than letters,
// digits and ".@+-_" replaced by "_" (at most 64 of them), then "-", the
// first 16 hex digits of the id's BLAKE3 and ".vdbpack". Two ids never
// share a copy, whatever their names and versions look like. Only the file
// name is recorded, so the database and its directory can move together.
// The directory (when an install creates it) and the copies take the
// database file's permission bits (base/file_mode.h), from their creation
// on. Neither is ever used through a symbolic link: a link in their place
// is refused.

#ifndef VEXLORDB_PACKS_INSTALL_H_
#define VEXLORDB_PACKS_INSTALL_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packs/install_record.h"

namespace vexlordb {

class VexlorDB;

namespace packs {

struct RemountOutcome {
  std::string pack_id;
  bool mounted = false;
  std::optional<std::string> reason;  // why not, when not mounted
};

// The pack directory of a database opened at `db_path` (exactly as given):
// none for an in-memory database. A "file:" URI names its directory by the
// file SQLite resolved it to, `resolved_file` (empty for none).
std::optional<std::filesystem::path> pack_dir_for(const std::string& db_path,
                                                  const std::string& resolved_file);

// The pack directory of the open database, as pack_dir_for gave it at open.
std::optional<std::filesystem::path> pack_dir(VexlorDB& db);

// The installed copy's file name for a pack id.
std::string installed_file_name(std::string_view pack_id);

// Copies the pack at `path` into the pack directory under a temporary name,
// mounts it there (replacing a mount of the same pack id), moves it to its
// installed name and records it; returns the pack id. A copy that does not
// mount is removed and nothing else changes. Refuses an in-memory database
// and an installed name recorded for another pack id (InvalidInput), a
// pack directory that is a symbolic link (PackOpen), and, when `path` is
// the installed copy itself, a copy that is not the pack recorded for it
// (PackOpen).
std::string install_pack(VexlorDB& db, const std::string& path);
// Unmounts the pack and whatever is mounted from its copy, forgets it and
// deletes the copy; false when it was not installed (a transient mount of
// that id stays).
bool uninstall_pack(VexlorDB& db, std::string_view pack_id);
// Ordered by installation time.
std::vector<InstalledPack> installed_packs(VexlorDB& db);
// Mounts every installed pack that is not mounted; one outcome per
// installed pack, in installed_packs() order. Never fails: failures are
// outcomes (and warnings). A pack directory or an installed copy that is a
// symbolic link is not mounted, nor a copy that is not the pack its record
// names (install_record.h).
std::vector<RemountOutcome> remount_installed(VexlorDB& db);

// Tests only: install_pack calls `hook` with the staged copy's path once
// the copy is written, before it is mounted. Set it while no install runs.
void set_staged_copy_hook_for_testing(std::function<void(const std::string&)> hook);

}  // namespace packs
}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_INSTALL_H_
