// What an install recorded of a pack, and the check that binds every mount
// of its installed copy to it.
//
// An install writes a row of `pack_mounts` (pack id, file name, name,
// version, declared content digest, time) and, beside it, in the same
// transaction, the meta row "installed_pack_publisher:<pack id>": the row's
// installed_at exactly (shortest round-trip decimal), then, for a signed
// pack, a space and the publisher key whose signature the pack carried.
// The meta row keeps `pack_mounts` as earlier builds read and write it; it
// counts only while its installed_at is the row's, so a row written again
// by a build that does not write it (which may have installed another file)
// is not held to a publisher it never had.
//
// A mount of an installed copy (at open, by remount_installed, by
// mount_pack_opts of the copy's path, by install_pack from the copy
// itself) is refused unless the copy holds the recorded pack id and
// declares the recorded content digest, which the mount then checks
// against the file; and, when the publisher is recorded, unless it carries
// a valid signature by that publisher, or none when it was installed
// unsigned. A row without a publisher recorded (an install of an earlier
// build) binds the pack id and the content digest only.

#ifndef VEXLORDB_PACKS_INSTALL_RECORD_H_
#define VEXLORDB_PACKS_INSTALL_RECORD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace packs {

struct PackManifest;

// One row of `pack_mounts`.
struct InstalledPack {
  std::string pack_id;
  std::string file_name;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> content_digest;
  double installed_at = 0;
};

// A row and the publisher recorded with it.
struct InstallRecord {
  InstalledPack row;
  enum class Publisher {
    kUnknown,   // no meta row for this row: installed by an earlier build
    kRecorded,  // `publisher` is the signer, or none for an unsigned pack
    kDamaged,   // a meta row that does not read
  };
  Publisher publisher_state = Publisher::kUnknown;
  std::optional<std::string> publisher;
};

// The meta key of a pack id's publisher row.
std::string publisher_key(std::string_view pack_id);

// Every install record, ordered by installation time. Throws Database when
// a row of `pack_mounts` does not read; a publisher row that does not read
// makes its record kDamaged.
std::vector<InstallRecord> install_records(VexlorDB& db);
// The record of `pack_id`, if it is installed.
std::optional<InstallRecord> install_record(VexlorDB& db, std::string_view pack_id);
// The record whose installed copy the file at `path` is (the same file,
// whatever the path says), if any.
std::optional<InstallRecord> install_record_of_file(VexlorDB& db, const std::string& path);

// Writes the record of a pack installed from `manifest`, whose signature
// the mount verified, as the copy `file_name`; on the writer connection,
// inside a write.
void write_install_record(Connection& conn, const PackManifest& manifest,
                          std::string_view file_name, double installed_at);
// Deletes the record of `pack_id`; inside a write.
void delete_install_record(Connection& conn, std::string_view pack_id);

// Throws PackOpen (naming `path`) unless the copy whose manifest is
// `manifest` holds the recorded pack and declares the recorded digest.
void check_recorded_identity(const InstallRecord& record, const PackManifest& manifest,
                             std::string_view path);
// Throws PackOpen (naming `path`) unless `publisher` (the key whose valid
// signature the copy carries, none for an unsigned copy) is the one
// recorded; a record without a publisher recorded takes any.
void check_recorded_publisher(const InstallRecord& record,
                              const std::optional<std::string>& publisher, std::string_view path);

}  // namespace packs
}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_INSTALL_RECORD_H_
