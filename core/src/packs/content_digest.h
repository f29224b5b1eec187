// The content digest of a pack: what ties a pack file's content to its
// (signed) manifest.
//
// Version 1 ("blake3:<hex>"), kept so that packs sealed with it still
// mount: BLAKE3 over a domain tag, then for each memory that is not
// tombstoned, in rid order, the length-prefixed rid and text. Nothing else
// is covered, so such a pack's vectors, scores and metadata can be changed
// without notice; mounting never gives it more than the unsigned tier.
//
// Version 2 ("blake3-v2:<hex>"), kept likewise: every row of
// `memories` with every column that mounting or recall reads, in this
// order:
//   rid, created_at, importance, half_life, last_access, valence,
//   consolidation_status, type, namespace, access_count, certainty, domain,
//   source, emotional_state, text, metadata, embedding, storage_tier.
// Each value is encoded with its storage class, so a number stored as text
// differs from the number: one byte (1 integer, 2 real, 3 text, 4 blob,
// 5 null), then an integer or a real as 8 little-endian bytes (a real by
// its IEEE 754 bits), a text or a blob as its byte length (8 bytes,
// little-endian) and its bytes, a null as nothing. A row's digest is the
// BLAKE3 of its encoding; the pack's digest is the BLAKE3 of the version-2
// domain tag, the row digests in ascending byte order of rid, and the row
// count (8 bytes, little-endian). The rows are read in the table's own
// order, not through an index, so the digest covers exactly the rows that a
// table scan (the mount's) sees; two rows with one rid are refused. It
// covers nothing outside `memories`, so such a pack too is at most
// unsigned.
//
// Version 3 ("blake3-v3:<hex>"), written by every seal: the whole pack.
// BLAKE3 over the version-3 domain tag, then for each table of the pack
// format (kPackTables, in that order): its name (a text: its byte length,
// 8 bytes little-endian, then its bytes), one byte 0 when the file has no
// such table, else one byte 1, its definition as sqlite_master holds it (a
// text), the digests of its rows and their count (8 bytes, little-endian).
// A row's
// digest is the BLAKE3 of every column of the row in the table's column
// order, each value encoded as in version 2; the rows are read without an
// index and ordered by their primary key's encoding, then by digest. Two
// rows with one primary key (NULL in no part of it) are refused. The meta
// row "pack_manifest" is the one row left out: it holds the digest and the
// signature; a file with two such rows is refused all the same. The
// row count of the digest is the number of memories.
//
// The three domain tags are fixed for good: changing one would break every
// pack sealed with it.

#ifndef VEXLORDB_PACKS_CONTENT_DIGEST_H_
#define VEXLORDB_PACKS_CONTENT_DIGEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb::packs {

enum class DigestVersion : uint8_t { kRidAndText = 1, kAllColumns = 2, kWholePack = 3 };

// The version a declared digest names by its form; none for a form this
// build does not know.
std::optional<DigestVersion> declared_digest_version(std::string_view declared);

// The digest and the number of rows it covers.
struct ContentDigest {
  std::string text;
  uint64_t rows = 0;
};

// The covered columns of version 2 in their order, as a select list. A
// statement that selects them starting at column `first` can feed
// RowDigests::add().
extern const std::string_view kCoveredColumns;

// The version-2 digest built from rows read one by one, in any order.
// (Version 3 is computed by compute_content_digest alone.)
class RowDigests {
 public:
  // Adds the row of `st` whose covered columns start at `first`. Throws
  // Database when the rid is not text.
  void add(const Statement& st, int first);
  // The pack's digest. Throws PackManifestMalformed (naming `path`) when two
  // rows share a rid.
  ContentDigest finish(std::string_view path);

 private:
  std::vector<std::pair<std::string, std::array<uint8_t, 32>>> rows_;
  std::string encoding_;  // reused for every row
};

// What recall reads of a mounted pack's memory, and the digest that ties
// it to what the mount read: BLAKE3 over the memory's rid, text and
// metadata, each value encoded as in version 2, from the columns `rid`,
// `text` and `metadata` of the row `st` is on. A mount records it for
// every memory it indexes, and recall serves a memory's text and metadata
// only when the row it reads has the same digest, so that a pack file
// changed after its mount never has its changes served.
using ServedDigest = std::array<uint8_t, 32>;
ServedDigest served_digest(const Statement& st, int rid, int text, int metadata);

// The digest of the pack on `conn` in the given version. Throws Database (a
// row whose rid or text has the wrong type) or, for versions 2 and 3,
// PackManifestMalformed (duplicate keys), naming `path`.
ContentDigest compute_content_digest(Connection& conn, DigestVersion version,
                                     std::string_view path);

}  // namespace vexlordb::packs

#endif  // VEXLORDB_PACKS_CONTENT_DIGEST_H_
