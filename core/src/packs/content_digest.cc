/*
 * Turns a pack's SQLite content into a BLAKE3 digest in one of three versions, and a single
 * memory's rid, text and metadata into a digest of their own. compute_content_digest picks the
 * path: versions 1 and 3 run their own queries, while version 2 feeds rows to a RowDigests, which
 * sorts them at the end. encode_value is shared by versions 2 and 3 and by served_digest, so a
 * change to the bytes it writes changes all three. Rows are ordered before they enter the total,
 * so the table's physical layout does not affect it.
 */
#include "packs/content_digest.h"

#include <algorithm>
#include <cstring>

#include "base/blake3.h"
#include "base/error.h"
#include "base/strings.h"
#include "packs/pack_file.h"

namespace vexlordb::packs {

namespace {

// The tag is the first input to its version's hash, so the same rows give unrelated digests under
// two versions. The kForm prefixes are put before the hex and are not hashed.
constexpr std::string_view kDomainTagV1 = "vexlordb-pack-content-v1";
constexpr std::string_view kDomainTagV2 = "vexlordb-pack-content-v2";
constexpr std::string_view kDomainTagV3 = "vexlordb-pack-content-v3";
constexpr std::string_view kFormV1 = "blake3:";
constexpr std::string_view kFormV2 = "blake3-v2:";
constexpr std::string_view kFormV3 = "blake3-v3:";
// The one row of a pack that its content digest leaves out.
constexpr std::string_view kManifestKey = "pack_manifest";
// Must equal the number of names in kCoveredColumns, since RowDigests::add walks the columns by
// position and not by name.
constexpr int kCoveredColumnCount = 18;

void put_digest_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void hash_u64(Blake3Hasher& h, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xff);
  h.update(bytes, sizeof bytes);
}

// Appends one value in its storage class's encoding.
void encode_value(std::string& out, sqlite3_stmt* st, int col) {
  // Read before the value, because SQLite leaves the reported type undefined once an accessor has
  // converted a column. The class byte keeps integer 5 (01, then 05 and seven zero bytes) apart
  // from text "5" (03, a length of 1, then 35).
  const int type = sqlite3_column_type(st, col);
  out.push_back(static_cast<char>(type));
  switch (type) {
    case SQLITE_INTEGER:
      put_digest_u64(out, static_cast<uint64_t>(sqlite3_column_int64(st, col)));
      break;
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(st, col);
      uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      put_digest_u64(out, bits);
      break;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // A text's bytes as stored (column_blob does not convert them).
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, col));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(st, col));
      put_digest_u64(out, n);
      // SQLite may return a null pointer for an empty blob. The zero length is already written, so
      // an empty value still differs from NULL.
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
    // The length prefixes fix where each value ends: rid "ab" with text "c" hashes differently
    // from rid "a" with text "bc".
    hash_u64(h, rid.size());
    h.update(rid);
    hash_u64(h, text.size());
    h.update(text);
    ++rows;
  }
  return {str_cat(kFormV1, h.finalize_hex()), rows};
}

void hash_text(Blake3Hasher& h, std::string_view text) {
  hash_u64(h, text.size());
  h.update(text);
}

// The definition of the table `name` on `conn`, none when there is none.
std::optional<std::string> table_definition(Connection& conn, std::string_view name) {
  Statement st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return st.column_opt_text(0).value_or("");
}

// The positions of the primary key's columns of `table`, in key order.
std::vector<int> key_columns(Connection& conn, std::string_view table) {
  Statement st = conn.prepare(str_cat("PRAGMA table_info(", sql_identifier(table), ")"));
  // Field 5 of table_info is a column's 1-based place in the primary key, or 0 outside it. For
  // columns (a, b) with PRIMARY KEY (b, a) the pairs are (2, 0) and (1, 1), which sort to the
  // positions 1, 0. The result is empty for a table without a declared key.
  std::vector<std::pair<int64_t, int>> key;
  for (int col = 0; st.step(); ++col) {
    if (const int64_t pk = st.column_int64(5); pk > 0) key.emplace_back(pk, col);
  }
  std::sort(key.begin(), key.end());
  std::vector<int> out;
  for (const auto& [pk, col] : key) out.push_back(col);
  return out;
}

// One row of a table for the version-3 digest.
struct CoveredRow {
  std::string key;  // the primary key's encoding
  std::array<uint8_t, 32> digest;
  // SQLite treats NULLs in a key as distinct, so rows with equal encodings that contain one are
  // not duplicates.
  bool key_has_null = false;
  bool left_out = false;  // the manifest's row
};

// Feeds the digests of the rows of `table` and their count to `h`; returns
// the count.
uint64_t hash_table_rows(Blake3Hasher& h, Connection& conn, std::string_view table,
                         std::string_view path) {
  const std::vector<int> key = key_columns(conn, table);
  // The manifest's row is found by meta's key.
  const int manifest_key = table == "meta" && key.size() == 1 ? key[0] : -1;
  Statement st = conn.prepare(str_cat("SELECT * FROM ", sql_identifier(table), " NOT INDEXED"));
  const int columns = st.column_count();
  std::vector<CoveredRow> rows;
  std::string encoding;
  while (st.step()) {
    CoveredRow& row = rows.emplace_back();
    for (int col : key) {
      row.key_has_null = row.key_has_null || st.is_null(col);
      encode_value(row.key, st.handle(), col);
    }
    if (manifest_key >= 0 && st.column_type(manifest_key) == SQLITE_TEXT &&
        st.column_text(manifest_key) == kManifestKey) {
      // The row stays in the list with its key, so a second manifest row is still caught as a
      // duplicate below, although neither is hashed.
      row.left_out = true;
      row.digest = {};
      continue;
    }
    encoding.clear();
    for (int col = 0; col < columns; ++col) encode_value(encoding, st.handle(), col);
    Blake3Hasher row_hash;
    row_hash.update(encoding);
    row.digest = row_hash.finalize();
  }
  // This is byte order, not numeric order: with little-endian integers, key 256 (00 01 ...) sorts
  // before key 1 (01 00 ...). The digest settles the order where keys are equal, as they all are
  // in a table without a primary key.
  std::sort(rows.begin(), rows.end(), [](const CoveredRow& a, const CoveredRow& b) {
    return a.key != b.key ? a.key < b.key : a.digest < b.digest;
  });
  uint64_t count = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Sorting has made equal keys adjacent, so comparing neighbours is enough. Without a primary
    // key each key is the empty string, hence the first test.
    if (!key.empty() && i > 0 && !rows[i].key_has_null && rows[i].key == rows[i - 1].key) {
      throw VexlorDbError::PackManifestMalformed(
          path, str_cat("two rows of ", table, " share their primary key"));
    }
    if (rows[i].left_out) continue;
    h.update(rows[i].digest.data(), rows[i].digest.size());
    ++count;
  }
  hash_u64(h, count);
  return count;
}

ContentDigest digest_v3(Connection& conn, std::string_view path) {
  Blake3Hasher h;
  h.update(kDomainTagV3);
  uint64_t memories = 0;
  for (std::string_view table : kPackTables) {
    hash_text(h, table);
    const std::optional<std::string> definition = table_definition(conn, table);
    // Keeps a missing table apart from an empty one, which adds its definition and a zero count.
    const uint8_t present = definition ? 1 : 0;
    h.update(&present, 1);
    if (!definition) continue;
    hash_text(h, *definition);
    const uint64_t rows = hash_table_rows(h, conn, table, path);
    if (table == "memories") memories = rows;
  }
  return {str_cat(kFormV3, h.finalize_hex()), memories};
}

}  // namespace

const std::string_view kCoveredColumns =
    "rid, created_at, importance, half_life, last_access, valence, consolidation_status, type, "
    "namespace, access_count, certainty, domain, source, emotional_state, text, metadata, "
    "embedding, storage_tier";

// The three forms already differ at the seventh character or at the version digit, so the order of
// the tests does not matter. The hex after the prefix is not examined.
std::optional<DigestVersion> declared_digest_version(std::string_view declared) {
  if (declared.starts_with(kFormV3)) return DigestVersion::kWholePack;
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
  // Comparing rids alone gives a definite order, because equal rids are refused in the loop below.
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

ServedDigest served_digest(const Statement& st, int rid, int text, int metadata) {
  std::string encoding;
  // The values are encoded in this fixed order wherever the columns stand in the caller's select
  // list.
  for (int col : {rid, text, metadata}) encode_value(encoding, st.handle(), col);
  Blake3Hasher h;
  h.update(encoding);
  return h.finalize();
}

ContentDigest compute_content_digest(Connection& conn, DigestVersion version,
                                     std::string_view path) {
  if (version == DigestVersion::kRidAndText) return digest_v1(conn);
  if (version == DigestVersion::kWholePack) return digest_v3(conn, path);
  RowDigests digests;
  // Needs no ORDER BY, as finish() sorts. Unlike version 1, it also reads tombstoned rows.
  Statement st = conn.prepare(str_cat("SELECT ", kCoveredColumns, " FROM memories"));
  while (st.step()) digests.add(st, 0);
  return digests.finish(path);
}

}  // namespace vexlordb::packs
