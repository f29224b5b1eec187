#include "packs/mount.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <utility>

#include "base/encryption.h"
#include "base/log.h"
#include "base/parallelism.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packs/content_digest.h"
#include "packs/install_record.h"
#include "packs/pack_file.h"
#include "packs/seal.h"
#include "packs/trust.h"
#include "vector/search_state.h"

namespace vexlordb {

// ---------------------------------------------------------------------------
// The mounted list

std::vector<packs::PackRef> PackMounts::snapshot() const {
  std::shared_lock lock(mu_);
  return packs_;
}

bool PackMounts::empty() const {
  std::shared_lock lock(mu_);
  return packs_.empty();
}

bool PackMounts::contains(std::string_view pack_id) const {
  std::shared_lock lock(mu_);
  return std::any_of(packs_.begin(), packs_.end(),
                     [&](const PackRef& p) { return p->pack_id() == pack_id; });
}

void PackMounts::append(PackRef pack) {
  const std::string id = pack->pack_id();
  std::unique_lock lock(mu_);
  // Checked again here: two mounts of one pack may run at once, and both
  // pass the early check.
  for (const PackRef& p : packs_) {
    if (p->pack_id() == id) throw VexlorDbError::PackAlreadyMounted(id, pack->path);
  }
  packs_.push_back(std::move(pack));
}

std::vector<packs::PackRef> PackMounts::take_locked(std::string_view pack_id) {
  std::vector<PackRef> removed;
  std::erase_if(packs_, [&](PackRef& p) {
    if (p->pack_id() != pack_id) return false;
    removed.push_back(std::move(p));
    return true;
  });
  return removed;
}

std::vector<packs::PackRef> PackMounts::replace(PackRef pack) {
  const std::string id = pack->pack_id();
  std::unique_lock lock(mu_);
  std::vector<PackRef> removed = take_locked(id);
  packs_.push_back(std::move(pack));
  return removed;
}

std::vector<packs::PackRef> PackMounts::remove(std::string_view pack_id) {
  std::unique_lock lock(mu_);
  return take_locked(pack_id);
}

std::vector<packs::PackRef> PackMounts::clear() {
  std::unique_lock lock(mu_);
  return std::exchange(packs_, {});
}

namespace packs {

PackMounts& mounts_of(VexlorDB& db) {
  SubsystemState<PackMounts>& state = db.pack_mounts();
  if (!state) throw VexlorDbError::Database("the pack state of this database was not set up");
  return *state;
}

double tier_multiplier(PackTrust trust) {
  static constexpr double kMultipliers[] = {0.85, 0.75, 0.6};
  return kMultipliers[static_cast<uint8_t>(trust)];
}

const char* trust_name(PackTrust trust) {
  static constexpr const char* kNames[] = {"Signed", "Unsigned", "Unverified"};
  return kNames[static_cast<uint8_t>(trust)];
}

namespace {

constexpr std::string_view kMountLogTarget = "vexlordb::engine::pack";

int64_t count_indexed_memories(VexlorDB& db) {
  ConnectionGuard c = db.reader();
  Statement st = c->prepare(
      "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL AND consolidation_status = "
      "'active'");
  st.step();
  return std::max<int64_t>(st.column_int64(0), 0);
}

// What one pass over a pack's memories gives a mount.
struct PackContents {
  ScoringMap scoring;
  std::unordered_map<std::string, ServedRow> served;  // of the rows to index
  // The rows to index, in the order read, and their vectors one after
  // another.
  std::vector<std::string> indexed;
  std::vector<float> vectors;
  std::optional<ContentDigest> digest;  // version 2, when asked for
};

// The scan's columns: the row id, then the covered columns of the content
// digest (content_digest.h) from column 1.
enum Column : int {
  kRowid = 0,
  kRid,
  kCreatedAt,
  kImportance,
  kHalfLife,
  kLastAccess,
  kValence,
  kStatus,
  kType,
  kNamespace,
  kAccessCount,
  kCertainty,
  kDomain,
  kSource,
  kEmotionalState,
  kText,
  kMetadata,
  kEmbedding,
  kStorageTier,
};

ScoringRow scoring_row(const Statement& st) {
  ScoringRow row;
  row.created_at = st.checked_double(kCreatedAt);
  row.importance = st.checked_double(kImportance);
  row.half_life = st.checked_double(kHalfLife);
  row.last_access = st.checked_double(kLastAccess);
  row.valence = st.checked_double(kValence);
  row.consolidation_status = st.checked_text(kStatus);
  row.memory_type = st.checked_text(kType);
  row.namespace_ = st.checked_text(kNamespace);
  row.access_count = st.checked_int64(kAccessCount);
  row.certainty = st.checked_double(kCertainty);
  row.domain = st.checked_text(kDomain);
  row.source = st.checked_text(kSource);
  row.emotional_state = st.checked_opt_text(kEmotionalState);
  return row;
}

// Reads every row of the pack's memories once, in the table's own order
// (not through an index, so the rows are the ones the digest covers): the
// scoring rows of the memories that are not tombstoned, the vectors of the
// active and consolidated memories of the hot tier whose length is the
// pack's dimension with the row and served digest of each, and the
// version-2 digest when `digest` is set.
PackContents read_contents(Connection& conn, size_t dim, bool digest, std::string_view path) {
  PackContents out;
  RowDigests digests;
  Statement st = conn.prepare(str_cat("SELECT rowid, ", kCoveredColumns, " FROM memories NOT INDEXED"));
  while (st.step()) {
    if (digest) digests.add(st, kRid);
    if (st.column_type(kStatus) != SQLITE_TEXT) continue;  // a NULL status counts nowhere
    const std::string status = st.column_text(kStatus);
    if (status == "tombstoned") continue;
    std::string rid = st.checked_text(kRid);
    out.scoring.insert_or_assign(rid, scoring_row(st));
    if (status != "active" && status != "consolidated") continue;
    if (st.column_type(kStorageTier) != SQLITE_TEXT || st.column_text(kStorageTier) != "hot") {
      continue;
    }
    if (st.is_null(kEmbedding)) continue;
    if (st.column_type(kEmbedding) != SQLITE_BLOB) {
      throw VexlorDbError::Database("Invalid column type reading memories.rid/embedding");
    }
    const std::vector<float> vector = decode_stored_embedding(nullptr, st.column_blob(kEmbedding));
    if (vector.size() != dim) continue;
    out.served.insert_or_assign(
        rid, ServedRow{st.column_int64(kRowid), served_digest(st, kRid, kText, kMetadata)});
    out.indexed.push_back(std::move(rid));
    out.vectors.insert(out.vectors.end(), vector.begin(), vector.end());
  }
  if (digest) out.digest = digests.finish(path);
  return out;
}

// The vector index of the rows read, built in rid order (rids are unique
// among them but a crafted file may repeat one; the builder keeps the last).
HnswIndex build_index(const PackContents& contents, size_t dim) {
  std::vector<uint32_t> order(contents.indexed.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return contents.indexed[a] < contents.indexed[b];
  });
  const std::span<const float> vectors(contents.vectors);
  HnswIndex::Builder builder(dim);
  for (uint32_t i : order) builder.add(contents.indexed[i], vectors.subspan(size_t{i} * dim, dim));
  return builder.finish(available_parallelism());
}

[[noreturn]] void digest_mismatch(std::string_view path, std::string_view declared,
                                  std::string_view computed) {
  throw VexlorDbError::PackManifestMalformed(
      path, str_cat("content digest mismatch: manifest declares ", declared, ", file hashes to ",
                    computed, " \u2014 the pack has been modified since sealing"));
}

}  // namespace

PackTrust check_pack_compatibility(VexlorDB& db, const PackManifest& manifest,
                                   std::string_view pack_id, bool allow) {
  std::shared_ptr<const SearchState> state = db.search_state();
  const uint64_t host_dim = state->delta->dim();
  const std::optional<std::string>& pack_digest = manifest.embedder.digest;
  if (manifest.embedder.dim != host_dim) {
    throw VexlorDbError::PackEmbedderMismatch(
        pack_id, str_cat("pack vectors are ", manifest.embedder.dim,
                         "-dimensional, this database's are ", host_dim));
  }
  const std::optional<EmbedderIdentity> identity = db.embedder_identity();
  std::string unproven;
  if (identity) {
    if (!pack_digest) {
      unproven = "the pack manifest declares no embedder digest, so compatibility cannot be proven";
    } else if (*pack_digest == identity->digest) {
      return PackTrust::kUnsigned;
    } else {
      throw VexlorDbError::PackEmbedderMismatch(
          pack_id, str_cat("pack was built with embedder ", *pack_digest,
                           ", this database's vectors were built with ", identity->digest,
                           " (both ", host_dim,
                           "-dimensional, which is why this cannot be caught later)"));
    }
  } else {
    const std::optional<std::string>& attached = state->embedder_fingerprint;
    if (count_indexed_memories(db) == 0 && attached && pack_digest) {
      if (*attached == *pack_digest) return PackTrust::kUnsigned;
      throw VexlorDbError::PackEmbedderMismatch(
          pack_id, str_cat("this database is empty, but its attached embedder is ", *attached,
                           " while the pack was built with ", *pack_digest,
                           " \u2014 queries would be encoded in a different space from the "
                           "pack's vectors"));
    }
    unproven =
        "this database has no recorded embedder identity, so compatibility cannot be proven (it "
        "predates durable embedder identity, or has never been written to with a fingerprinted "
        "embedder)";
  }
  if (!allow) throw VexlorDbError::PackEmbedderUnproven(pack_id, unproven);
  LOG_WARN(kMountLogTarget,
           "mounting pack without proven embedder compatibility (allow_unverified_embedder); "
           "recall quality is not guaranteed",
           {{"pack_id", std::string(pack_id)},
            {"host_digest", identity ? identity->digest : std::string()},
            {"pack_digest", pack_digest.value_or("")}});
  return PackTrust::kUnverified;
}

PackRef open_pack(VexlorDB& db, const std::string& file, const std::string& shown_path,
                  MountOptions options, bool replacing, const InstallRecord* record) {
  Connection conn = open_pack_file(file, shown_path);
  require_real_table(conn, shown_path, "meta");
  if (VexlorDB::get_meta(conn, "encryption_enabled") == "1") {
    throw VexlorDbError::PackEncrypted(shown_path);
  }
  PackManifest manifest = read_manifest_on(conn, shown_path);
  // An installed copy holds the pack and digest recorded, and the content
  // check below ties the file to that digest.
  if (record) {
    check_recorded_identity(*record, manifest, shown_path);
    options.skip_content_digest = false;
  }
  const std::string pack_id = manifest.pack_id();
  if (!replacing && mounts_of(db).contains(pack_id)) {
    throw VexlorDbError::PackAlreadyMounted(pack_id, shown_path);
  }
  const std::optional<std::string> publisher = verify_pack_signature(manifest, pack_id);
  if (record) check_recorded_publisher(*record, publisher, shown_path);
  PackTrust trust = check_pack_compatibility(db, manifest, pack_id,
                                             options.allow_unverified_embedder);
  if (trust == PackTrust::kUnsigned && publisher && is_trusted_publisher(db, *publisher)) {
    trust = PackTrust::kSigned;
  }

  // Everything below reads one state of the file.
  PackContents contents;
  {
    ReadTransaction read(conn);
    vet_pack_structure(conn, shown_path);
    std::optional<DigestVersion> version;
    if (manifest.content_digest && !options.skip_content_digest) {
      version = declared_digest_version(*manifest.content_digest);
      if (!version) {
        throw VexlorDbError::PackManifestMalformed(
            shown_path, str_cat("content digest ", *manifest.content_digest,
                                " is of a form this build does not know"));
      }
      // Version 2 is computed in the same pass as the contents, below.
      if (*version != DigestVersion::kAllColumns) {
        const ContentDigest computed = compute_content_digest(conn, *version, shown_path);
        if (computed.text != *manifest.content_digest) {
          digest_mismatch(shown_path, *manifest.content_digest, computed.text);
        }
      }
    }
    const bool memories_digest = version == DigestVersion::kAllColumns;
    contents = read_contents(conn, manifest.embedder.dim, memories_digest, shown_path);
    if (memories_digest && contents.digest->text != *manifest.content_digest) {
      digest_mismatch(shown_path, *manifest.content_digest, contents.digest->text);
    }
    // Only a checked digest of the whole pack binds the file to the
    // signature.
    if (version != DigestVersion::kWholePack && trust == PackTrust::kSigned) {
      trust = PackTrust::kUnsigned;
    }
  }
  HnswIndex index = build_index(contents, manifest.embedder.dim);
  return std::make_shared<const MountedPack>(std::move(manifest), shown_path, trust,
                                             std::move(index), std::move(contents.scoring),
                                             std::move(contents.served), std::move(conn));
}

std::string mount_pack_opts(VexlorDB& db, const std::string& path, MountOptions options) {
  // An installed copy mounts only as what was installed, by whatever path.
  const std::optional<InstallRecord> record = install_record_of_file(db, path);
  PackRef pack =
      open_pack(db, path, path, options, /*replacing=*/false, record ? &*record : nullptr);
  std::string pack_id = pack->pack_id();
  mounts_of(db).append(std::move(pack));
  return pack_id;
}

bool unmount_pack(VexlorDB& db, std::string_view pack_id) {
  // The packs taken off close their files here, after the lock is released.
  return !mounts_of(db).remove(pack_id).empty();
}

uint64_t unmount_all_packs(VexlorDB& db) { return mounts_of(db).clear().size(); }

std::vector<PackInfo> mounted_packs(VexlorDB& db) {
  std::vector<PackInfo> out;
  for (const PackRef& p : mounts_of(db).snapshot()) {
    const PackManifest& m = p->manifest;
    out.push_back({p->pack_id(), m.name, m.version, m.origin, m.description, p->path,
                   p->index.live_count(), p->trust, tier_multiplier(p->trust)});
  }
  return out;
}

}  // namespace packs
}  // namespace vexlordb
