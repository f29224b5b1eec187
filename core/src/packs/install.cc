#include "packs/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "base/blake3.h"
#include "base/file_mode.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "packs/mount.h"
#include "packs/pack_file.h"
#include "packs/staged_file.h"

namespace vexlordb::packs {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vexlordb::engine::pack";
constexpr size_t kMaxReadableIdChars = 64;

// A recorded file name names a file directly inside the pack directory.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The pack id another row records for `file_name`, if any.
std::optional<std::string> other_owner(VexlorDB& db, std::string_view file_name,
                                       std::string_view pack_id) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(
      "SELECT pack_id FROM pack_mounts WHERE file_name = ?1 AND pack_id != ?2 LIMIT 1");
  st.bind(1, file_name);
  st.bind(2, pack_id);
  if (!st.step()) return std::nullopt;
  return st.checked_text(0);
}

bool file_reports_metadata(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool is_symbolic_link(const fs::path& file) {
  struct stat st;
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the file at `source` is the installed copy `dest` itself (a link
// at `dest` never is: it is replaced by a copy).
bool is_installed_copy(const std::string& source, const fs::path& dest) {
  if (is_symbolic_link(dest)) return false;
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path ca = fs::canonical(source, ec_a);
  const fs::path cb = fs::canonical(dest, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

// Unmounts every pack mounted from the installed copy `copy` (the same
// file, or the path it was at), whatever its id.
void unmount_copy(VexlorDB& db, const fs::path& copy) {
  for (const PackRef& p : mounts_of(db).snapshot()) {
    std::error_code ec;
    if (p->path == copy.string() || fs::equivalent(p->path, copy, ec)) {
      unmount_pack(db, p->pack_id());
    }
  }
}

// The reason the engine does not use the pack directory `dir`: it is a
// symbolic link. Installed packs are the database's own files, kept with
// its permission bits; through a link they would live wherever it points,
// out of the database's hands (a tenant's in another's directory).
std::string linked_directory(const fs::path& dir) {
  return str_cat("the pack directory ", dir.string(),
                 " is a symbolic link; installed packs are kept only in a directory of the "
                 "database's own");
}

// Creates the pack directory `dir` (and its missing parents) unless it
// exists: with the bits `mode` exactly, whatever the umask, and never wider
// meanwhile; without `mode`, as any new directory. Refuses a directory that
// is a symbolic link (PackOpen).
void make_pack_dir(const fs::path& dir, std::optional<mode_t> mode) {
  auto fail = [&](const std::string& reason) {
    throw VexlorDbError::PackOpen(dir.string(),
                                  str_cat("could not create pack directory: ", reason));
  };
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) fail(ec.message());
  }
  if (::mkdir(dir.c_str(), mode.value_or(0777)) == 0) {
    if (mode && ::chmod(dir.c_str(), *mode) != 0) fail(std::strerror(errno));
    return;
  }
  const int err = errno;
  if (err != EEXIST) fail(std::strerror(err));
  if (is_symbolic_link(dir)) fail(linked_directory(dir));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) fail(std::strerror(ENOTDIR));
}

// Tests only: see set_staged_copy_hook_for_testing.
std::function<void(const std::string&)>& staged_copy_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

[[noreturn]] void copy_failed(const std::string& source, const fs::path& dir,
                              const std::string& reason) {
  throw VexlorDbError::PackOpen(source, str_cat("could not copy into ", dir.string(), ": ", reason));
}

}  // namespace

std::optional<fs::path> pack_dir_for(const std::string& db_path, const std::string& resolved_file) {
  if (db_path == ":memory:" || db_path.starts_with("file::memory:")) return std::nullopt;
  // A URI is not a path: its file is the one SQLite resolved it to.
  const fs::path file = db_path.starts_with("file:") ? fs::path(resolved_file) : fs::path(db_path);
  const std::string stem = file.stem().string();
  if (stem.empty() || invalid_utf8_offset(stem)) return std::nullopt;
  return file.parent_path() / (stem + ".packs");
}

std::optional<fs::path> pack_dir(VexlorDB& db) { return mounts_of(db).pack_dir(); }

std::string installed_file_name(std::string_view pack_id) {
  std::string readable;
  for (char c : pack_id) {
    if (readable.size() == kMaxReadableIdChars) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '@' || c == '+' || c == '-' || c == '_';
    readable.push_back(keep ? c : '_');
  }
  if (!readable.empty() && readable[0] == '.') readable[0] = '_';  // no hidden files
  return str_cat(readable, "-", blake3_hex(pack_id).substr(0, 16), ".vdbpack");
}

std::string install_pack(VexlorDB& db, const std::string& path) {
  const std::optional<fs::path> dir = pack_dir(db);
  if (!dir) {
    throw VexlorDbError::InvalidInput(
        "an in-memory database cannot install packs (there is no directory to put them in); use "
        "mount_pack() for a transient mount");
  }
  const PackManifest manifest = read_manifest(path);
  const std::string pack_id = manifest.pack_id();
  // The directory and the copies in it are the database's own files: they
  // take its permission bits, whatever the umask.
  const std::optional<mode_t> mode = permission_bits(mounts_of(db).database_file());
  make_pack_dir(*dir, mode ? std::optional<mode_t>(directory_bits(*mode)) : std::nullopt);
  const std::string file_name = installed_file_name(pack_id);
  if (std::optional<std::string> owner = other_owner(db, file_name, pack_id)) {
    throw VexlorDbError::InvalidInput(str_cat("the installed copy ", file_name,
                                              " belongs to pack '", *owner,
                                              "'; uninstall that pack first"));
  }
  const fs::path dest = *dir / file_name;

  PackRef pack;
  if (is_installed_copy(path, dest)) {
    // The source is the installed copy itself: nothing to copy, and it
    // installs again only as what was installed there.
    const std::optional<InstallRecord> record = install_record_of_file(db, dest.string());
    pack = open_pack(db, dest.string(), dest.string(), MountOptions{}, /*replacing=*/true,
                     record ? &*record : nullptr);
  } else {
    // Staged beside its final name and checked there, so neither a failed
    // copy nor a pack that does not mount touches the installed copy. The
    // copy has its final mode from its creation: a copy others could open
    // for writing before a chmod would stay writable to them through the
    // descriptor they keep.
    std::optional<StagedFile> staged;
    try {
      staged.emplace(dest.string(), "installing", mode);
    } catch (const VexlorDbError& e) {
      copy_failed(path, *dir, e.message());
    }
    if (!staged->copy_from(path)) copy_failed(path, *dir, std::strerror(errno));
    if (!staged->sync()) copy_failed(path, *dir, std::strerror(errno));
    if (staged_copy_hook()) staged_copy_hook()(staged->path());
    pack = open_pack(db, staged->path(), dest.string(), MountOptions{}, /*replacing=*/true);
    if (pack->pack_id() != pack_id) {
      // The source changed between the two reads: the copy is not the pack
      // its name is for.
      throw VexlorDbError::PackOpen(path, "the file changed while it was being installed");
    }
    // The mount keeps the file open; the rename moves the very file it
    // checked to the installed name.
    if (!staged->publish_replacing()) copy_failed(path, *dir, std::strerror(errno));
  }
  // A transient mount of the same pack gives way to the installed copy; the
  // pack it replaces closes when `replaced` goes away.
  std::vector<PackRef> replaced = mounts_of(db).replace(pack);

  // What is recorded is what the mount checked: the manifest of the copy,
  // with the publisher whose signature it verified.
  db.write([&](Connection& c) {
    write_install_record(c, pack->manifest, file_name, now_secs());
  });
  return pack_id;
}

bool uninstall_pack(VexlorDB& db, std::string_view pack_id) {
  const std::optional<InstallRecord> record = install_record(db, pack_id);
  if (!record) return false;
  const std::string& file_name = record->row.file_name;
  unmount_pack(db, pack_id);
  const std::optional<fs::path> dir = pack_dir(db);
  const bool own_file = dir && is_plain_file_name(file_name) && !is_symbolic_link(*dir);
  if (own_file) unmount_copy(db, *dir / file_name);
  db.write([&](Connection& c) { delete_install_record(c, pack_id); });
  if (own_file) {
    std::error_code ec;
    fs::remove(*dir / file_name, ec);  // already gone is fine
  }
  return true;
}

std::vector<InstalledPack> installed_packs(VexlorDB& db) {
  std::vector<InstalledPack> out;
  for (InstallRecord& record : install_records(db)) out.push_back(std::move(record.row));
  return out;
}

void set_staged_copy_hook_for_testing(std::function<void(const std::string&)> hook) {
  staged_copy_hook() = std::move(hook);
}

std::vector<RemountOutcome> remount_installed(VexlorDB& db) {
  const std::optional<fs::path> dir = pack_dir(db);
  if (!dir) return {};
  std::vector<InstallRecord> installed;
  try {
    installed = install_records(db);
  } catch (const VexlorDbError& e) {
    LOG_WARN(kLogTarget, "could not read installed packs", {{"error", e.message()}});
    return {};
  }
  const bool linked_dir = is_symbolic_link(*dir);
  std::vector<RemountOutcome> outcomes;
  for (const InstallRecord& record : installed) {
    const InstalledPack& row = record.row;
    RemountOutcome& outcome = outcomes.emplace_back(RemountOutcome{row.pack_id, false, {}});
    const fs::path file = *dir / row.file_name;
    if (mounts_of(db).contains(row.pack_id)) {
      outcome.mounted = true;
    } else if (!is_plain_file_name(row.file_name)) {
      outcome.reason = str_cat("file name ", row.file_name, " is not a plain file name");
    } else if (linked_dir) {
      outcome.reason = linked_directory(*dir);
    } else if (is_symbolic_link(file)) {
      outcome.reason = str_cat("file ", row.file_name, " in ", dir->string(),
                               " is a symbolic link; an installed pack is a file of the pack "
                               "directory's own, never a link");
    } else if (!file_reports_metadata(file)) {
      outcome.reason = str_cat("file ", row.file_name, " is missing from ", dir->string());
    } else {
      try {
        mounts_of(db).append(open_pack(db, file.string(), file.string(), MountOptions{},
                                       /*replacing=*/false, &record));
        outcome.mounted = true;
      } catch (const VexlorDbError& e) {
        outcome.reason = e.message();
      }
    }
    if (!outcome.mounted) {
      LOG_WARN(kLogTarget, "installed pack was not re-mounted",
               {{"pack_id", outcome.pack_id}, {"reason", *outcome.reason}});
    }
  }
  return outcomes;
}

}  // namespace vexlordb::packs
