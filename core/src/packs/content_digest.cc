#include "packs/content_digest.h"

#include <algorithm>
#include <cstring>

#include "base/blake3.h"
#include "base/error.h"
#include "base/strings.h"

namespace vexlordb::packs {

namespace {

constexpr std::string_view kDomainTagV1 = "vexlordb-pack-content-v1";
constexpr std::string_view kDomainTagV2 = "vexlordb-pack-content-v2";
constexpr std::string_view kFormV1 = "blake3:";
constexpr std::string_view kFormV2 = "blake3-v2:";
constexpr int kCoveredColumnCount = 18;

void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void hash_u64(Blake3Hasher& h, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xff);
  h.update(bytes, sizeof bytes);
}

// Appends one value in its storage class's encoding.
void encode_value(std::string& out, sqlite3_stmt* st, int col) {
  const int type = sqlite3_column_type(st, col);
  out.push_back(static_cast<char>(type));
  switch (type) {
    case SQLITE_INTEGER:
      put_u64(out, static_cast<uint64_t>(sqlite3_column_int64(st, col)));
      break;
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(st, col);
      uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      put_u64(out, bits);
      break;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // A text's bytes as stored (column_blob does not convert them).
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, col));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(st, col));
      put_u64(out, n);
      if (n > 0) out.append(bytes, n);
      break;
    }
    default:  // SQLITE_NULL: the class byte alone
      break;
  }
}

ContentDigest digest_v1(Connection& conn) {
  Statement st = conn.prepare(
      "SELECT rid, text FROM memories WHERE consolidation_status != 'tombstoned' ORDER BY rid");
  Blake3Hasher h;
  h.update(kDomainTagV1);
  uint64_t rows = 0;
  while (st.step()) {
    const std::string rid = st.checked_text(0);
    const std::string text = st.checked_text(1);
    hash_u64(h, rid.size());
    h.update(rid);
    hash_u64(h, text.size());
    h.update(text);
    ++rows;
  }
  return {str_cat(kFormV1, h.finalize_hex()), rows};
}

}  // namespace

const std::string_view kCoveredColumns =
    "rid, created_at, importance, half_life, last_access, valence, consolidation_status, type, "
    "namespace, access_count, certainty, domain, source, emotional_state, text, metadata, "
    "embedding, storage_tier";

std::optional<DigestVersion> declared_digest_version(std::string_view declared) {
  if (declared.starts_with(kFormV2)) return DigestVersion::kAllColumns;
  if (declared.starts_with(kFormV1)) return DigestVersion::kRidAndText;
  return std::nullopt;
}

void RowDigests::add(const Statement& st, int first) {
  std::string rid = st.checked_text(first);
  encoding_.clear();
  for (int col = first; col < first + kCoveredColumnCount; ++col) {
    encode_value(encoding_, st.handle(), col);
  }
  Blake3Hasher h;
  h.update(encoding_);
  rows_.emplace_back(std::move(rid), h.finalize());
}

ContentDigest RowDigests::finish(std::string_view path) {
  std::sort(rows_.begin(), rows_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Blake3Hasher h;
  h.update(kDomainTagV2);
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0 && rows_[i].first == rows_[i - 1].first) {
      throw VexlorDbError::PackManifestMalformed(
          path, str_cat("two memories share the rid ", rows_[i].first));
    }
    h.update(rows_[i].second.data(), rows_[i].second.size());
  }
  hash_u64(h, rows_.size());
  return {str_cat(kFormV2, h.finalize_hex()), rows_.size()};
}

ContentDigest compute_content_digest(Connection& conn, DigestVersion version,
                                     std::string_view path) {
  if (version == DigestVersion::kRidAndText) return digest_v1(conn);
  RowDigests digests;
  Statement st = conn.prepare(str_cat("SELECT ", kCoveredColumns, " FROM memories"));
  while (st.step()) digests.add(st, 0);
  return digests.finish(path);
}

}  // namespace vexlordb::packs
