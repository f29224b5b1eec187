// One knowledge pack mounted read-only beside a database, and its trust
// tier.

#ifndef VEXLORDB_PACKS_MOUNTED_PACK_H_
#define VEXLORDB_PACKS_MOUNTED_PACK_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/lock_rank.h"
#include "base/sqlite.h"
#include "engine/scoring_cache.h"
#include "packs/content_digest.h"
#include "packs/manifest.h"
#include "vector/hnsw.h"

namespace vexlordb::packs {

// How far recall trusts a pack's memories; decided at mount, never changed.
enum class PackTrust : uint8_t {
  kSigned = 0,      // signed by a trusted publisher over a content digest of the whole pack
  kUnsigned = 1,    // the embedder is proven to be the host's; no such signature
  kUnverified = 2,  // the embedder is not proven, and the caller allowed it
};

// The factor a pack's recall scores are multiplied by: 0.85, 0.75, 0.6.
double tier_multiplier(PackTrust trust);
// "Signed", "Unsigned" or "Unverified".
const char* trust_name(PackTrust trust);

// Where recall finds an indexed memory's text and metadata in the pack
// file, and what the mount read there.
struct ServedRow {
  int64_t rowid = 0;
  ServedDigest digest{};  // of the rid, text and metadata the mount read
};

// Immutable once built, except through its connection, which sits behind
// its own mutex. Shared: the mounted list holds one reference and every
// recall or context snapshot another while it runs, so a pack unmounted
// meanwhile lives until they finish.
struct MountedPack {
  MountedPack(PackManifest m, std::string p, PackTrust t, HnswIndex i, ScoringMap s,
              std::unordered_map<std::string, ServedRow> r, Connection c)
      : manifest(std::move(m)),
        path(std::move(p)),
        trust(t),
        index(std::move(i)),
        scoring(std::move(s)),
        served(std::move(r)),
        conn(std::move(c)) {}

  std::string pack_id() const { return manifest.pack_id(); }

  const PackManifest manifest;
  const std::string path;  // as given to the mount (the installed copy, for an installed pack)
  const PackTrust trust;
  const HnswIndex index;    // the embedded memories that recall may find
  const ScoringMap scoring;  // every memory that is not tombstoned
  // The row of each indexed memory as the mount read it. Recall reads a
  // hit's text and metadata by its row id after the mount, from the file as
  // it is then, and serves them only when they still have the digest
  // recorded here: the index and the scoring rows are the mount's own
  // copies, so whatever recall serves of a pack is what the mount read
  // (and checked against the content digest), whoever edits the file later.
  const std::unordered_map<std::string, ServedRow> served;

  // The pack's read-only connection and its statement reading the rid,
  // text and metadata of one row (by row id), for recall hits.
  mutable RankedMutex conn_mu{LockRank::kConnection};
  mutable Connection conn;           // guarded by conn_mu
  mutable Statement text_statement;  // guarded by conn_mu; prepared on first use
  // Whether a changed row has been reported (once per mount); guarded by
  // conn_mu.
  mutable bool change_reported = false;
};

}  // namespace vexlordb::packs

#endif  // VEXLORDB_PACKS_MOUNTED_PACK_H_
