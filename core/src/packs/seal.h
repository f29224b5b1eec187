// Sealing a database into a pack file, signing a pack and checking a
// manifest's signature.
//
// A pack file is a SQLite database in rollback-journal mode holding what a
// consumer of the pack needs and nothing of the host's private state:
//   memories          the live rows (not tombstoned), of one namespace when
//                     one is given; whole rows, stored embeddings included
//   memory_entities   the links of those memories
//   claims            live claims of that namespace whose source memory is
//                     one of those memories, or which have none
//   entity_aliases    the aliases of that namespace
//   entities          the entities those links, claims and aliases name
//   record_links      links between two of those memories
//   meta              "pack_manifest", the encryption flag and the embedder
//                     identity, the only keys a mount reads
// The tables keep the host's stored columns (types, NOT NULL, defaults) and
// primary keys; generated columns, other constraints and secondary indexes
// stay behind, so that reading a pack runs no function of its schema
// (pack_file.h). These tables (kPackTables) are all the file holds, and the
// content digest covers every row of them but the manifest's. Revision
// history, the operation log, conflicts, patterns, triggers, feedback,
// sessions, peers, trusted keys and every other meta key stay behind.

#ifndef VEXLORDB_PACKS_SEAL_H_
#define VEXLORDB_PACKS_SEAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packs/manifest.h"

namespace vexlordb {

class VexlorDB;

namespace packs {

// The constitution's budget in estimated tokens.
inline constexpr uint64_t kConstitutionTokenBudget = 1500;

// Writes a new pack file at `dest_path` from the open database and returns
// its manifest: `manifest` with the content digest (version 3, over the
// whole pack), the row count and the namespace filled in. Refuses an
// encrypted database (InvalidInput: a pack is published in clear), an
// empty namespace (InvalidInput: a manifest reads it as none), an existing
// path (PackExists) and a constitution over budget. Optional texts of
// `manifest` that are empty are sealed absent (absent_when_empty). The file
// appears at `dest_path` only once it is complete; a failed seal leaves
// nothing behind. The host's writers are not held up: the copy is read from
// one read snapshot.
PackManifest seal_pack(VexlorDB& db, const std::string& dest_path, const PackManifest& manifest,
                       const std::optional<std::string>& namespace_);

// Signs the sealed pack at `path` in place with a publisher's secret key
// and returns the public key's hex. Needs no open database.
std::string sign_pack(const std::string& path, std::string_view secret_key_hex);

// The manifest's publisher key when it carries a valid signature, none when
// it is unsigned; PackSignatureInvalid naming `pack_id` otherwise.
std::optional<std::string> verify_pack_signature(const PackManifest& manifest,
                                                 std::string_view pack_id);

}  // namespace packs
}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_SEAL_H_
