// The manifest of a knowledge pack: what identifies a pack, what it claims
// about its content and who vouches for it. Kept as JSON text in the pack's
// `meta` table under "pack_manifest". Pure values and computations: nothing
// here touches a database.
//
// The content digest is declared as "<form>:<64 hex digits>"; the form names
// the digest version (content_digest.h): "blake3:" for the first version,
// which covers only the memories' rids and texts, "blake3-v2:" for the
// second, which covers every memory column that mounting and recall read,
// and "blake3-v3:" for the third, which covers every row of the pack.
// The digest text, form included, is part of the signing payload, so the
// declared version is as signed as the digest.

#ifndef VEXLORDB_PACKS_MANIFEST_H_
#define VEXLORDB_PACKS_MANIFEST_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::packs {

// The embedder whose vectors a pack carries.
struct PackEmbedder {
  std::optional<std::string> name;
  std::optional<std::string> digest;  // the embedder's fingerprint, as databases record it
  uint64_t dim = 0;

  bool operator==(const PackEmbedder&) const = default;
};

// Fields in declaration order, which is also the key order of the JSON form.
struct PackManifest {
  std::string name;
  std::string version;
  std::string origin;
  std::optional<std::string> description;  // not signed: editable after signing
  PackEmbedder embedder;
  std::optional<std::string> content_digest;
  uint64_t corpus_rows = 0;  // rows the content digest covers
  std::optional<std::string> namespace_;
  std::optional<std::string> publisher_pubkey;  // set together with signature
  std::optional<std::string> signature;
  std::vector<std::string> constitution;
  std::vector<std::string> coverage;

  // origin, "@", version; nothing escaped, so the id cannot be split again.
  std::string pack_id() const { return origin + "@" + version; }

  bool operator==(const PackManifest&) const = default;
};

// Makes every optional text of the manifest that is empty absent. The
// signing payload writes the two alike, so a signature cannot tell them
// apart, and nothing that reads a manifest may either: the JSON reader reads
// "" as absent, and a manifest built in code is brought to that form by
// this before it is sealed.
void absent_when_empty(PackManifest& manifest);

// The compact JSON text: all twelve keys in declaration order, absent
// optional texts as null. Throws ManifestJsonError when a text is not valid
// UTF-8.
std::string manifest_to_json(const PackManifest& manifest);

// The JSON reader's refusal; what() ends with the line and column.
class ManifestJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a manifest strictly: one JSON value and nothing but whitespace
// after it; an object (unknown keys skipped, a known key twice refused,
// required keys present, nullable only where optional) or the positional
// array of the same fields. An optional text that is "" reads as absent,
// as null does. Throws ManifestJsonError.
PackManifest manifest_from_json(std::string_view text);

// The byte string a publisher's signature covers: a domain tag, then the
// identity, namespace, content digest, embedder, row count, constitution and
// coverage, each length-prefixed. The description, key and signature are
// not part of it.
std::string signing_payload(const PackManifest& manifest);

}  // namespace vexlordb::packs

#endif  // VEXLORDB_PACKS_MANIFEST_H_
