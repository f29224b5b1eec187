// Mounting packs beside a database: the checks a pack must pass, its trust
// tier, and the mounted list.
//
// A mount opens the pack file read-only (pack_file.h), and refuses, cheap
// checks first: an encrypted pack; a file without a manifest or with a
// malformed one; a pack whose id is mounted already; a signature that does
// not verify; vectors that are not provably in the host's embedding space
// (unless allowed); a file whose structure is not what the engine expects
// (anything but the pack format's tables among them); content that does not
// match the manifest's digest. Then it reads the
// memories once, in one read transaction, to build the pack's vector index
// and scoring rows, and the digest of each indexed memory's rid, text and
// metadata, by which recall later checks what it reads of the file
// (mounted_pack.h), and adds the pack to the list. Mounting writes to
// neither the pack nor the host database; the list lives in memory only.
//
// The tier: Signed needs a valid signature by a publisher the host trusts
// AND a version-3 content digest that the mount checked, since only that
// ties every row of the file to the signature (and the structure check
// leaves the file nothing but those rows). A pack of an older digest
// version, one without a digest, or one mounted with skip_content_digest is
// at most Unsigned. Unproven embedder compatibility gives Unverified.

#ifndef VEXLORDB_PACKS_MOUNT_H_
#define VEXLORDB_PACKS_MOUNT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packs/mounted_pack.h"
#include "packs/pack_mounts.h"

namespace vexlordb {

class VexlorDB;

namespace packs {

struct InstallRecord;

struct MountOptions {
  // Mount although the embedder cannot be proven to be the host's (the pack
  // is then Unverified); never covers a proven mismatch.
  bool allow_unverified_embedder = false;
  // Do not check the content digest; the pack is then at most Unsigned.
  bool skip_content_digest = false;
};

// The public view of a mounted pack.
struct PackInfo {
  std::string pack_id;
  std::string name;
  std::string version;
  std::string origin;
  std::optional<std::string> description;
  std::string path;
  uint64_t rows = 0;  // vectors in the pack's index
  PackTrust trust = PackTrust::kUnsigned;
  double tier_multiplier = 0;
};

// Mounts the pack at `path`; returns its id. A file that is an installed
// copy mounts only as the pack installed there (install_record.h).
std::string mount_pack_opts(VexlorDB& db, const std::string& path, MountOptions options);

// Every check and read of a mount of the file at `file`, without adding it
// to the list; `shown_path` is the path errors and the pack carry (the
// installed copy's final name while it is still staged). With
// `replacing` set, a mounted pack of the same id does not refuse it. With
// `record`, the file is an installed copy and must be the pack recorded
// (install_record.h); its content digest is then checked whatever
// `options` say.
PackRef open_pack(VexlorDB& db, const std::string& file, const std::string& shown_path,
                  MountOptions options, bool replacing, const InstallRecord* record = nullptr);

// Unsigned when the pack's vectors are provably in the host's space,
// Unverified when that is unproven and `allow` is set; PackEmbedderMismatch
// otherwise.
PackTrust check_pack_compatibility(VexlorDB& db, const PackManifest& manifest,
                                   std::string_view pack_id, bool allow);

bool unmount_pack(VexlorDB& db, std::string_view pack_id);
// How many packs were mounted.
uint64_t unmount_all_packs(VexlorDB& db);
// In mount order.
std::vector<PackInfo> mounted_packs(VexlorDB& db);

}  // namespace packs
}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_MOUNT_H_
