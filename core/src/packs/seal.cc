#include "packs/seal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/compression.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packs/content_digest.h"
#include "packs/ed25519.h"
#include "packs/pack_file.h"
#include "packs/staged_file.h"

namespace vexlordb::packs {

namespace {

// The rows of the surviving memories: live, and of the namespace (?1) when
// one is given.
std::string surviving_memories(bool scoped) {
  return str_cat("SELECT rid FROM memories WHERE consolidation_status IS NOT 'tombstoned'",
                 scoped ? " AND namespace = ?1" : "");
}

// One table a pack carries and which of its rows: a WHERE clause read on
// the host, in which ?1 is the namespace when the seal has one.
struct CopiedTable {
  std::string_view name;
  std::string where;
};

std::vector<CopiedTable> copied_tables(bool scoped) {
  const std::string ns = scoped ? " AND namespace = ?1" : "";
  const std::string memories = surviving_memories(scoped);
  const std::string claims =
      str_cat("tombstoned = 0", ns, " AND (source_memory_rid IS NULL OR source_memory_rid IN (",
              memories, "))");
  const std::string aliases = scoped ? "namespace = ?1" : "1";
  return {
      {"memories", str_cat("consolidation_status IS NOT 'tombstoned'", ns)},
      {"memory_entities", str_cat("memory_rid IN (", memories, ")")},
      {"claims", claims},
      {"entity_aliases", aliases},
      {"entities",
       str_cat("name IN (SELECT entity_name FROM memory_entities WHERE memory_rid IN (", memories,
               ")) OR name IN (SELECT src FROM claims WHERE ", claims,
               ") OR name IN (SELECT dst FROM claims WHERE ", claims,
               ") OR name IN (SELECT canonical_name FROM entity_aliases WHERE ", aliases, ")")},
      {"record_links",
       str_cat("source_rid IN (", memories, ") AND target_rid IN (", memories, ")")},
      {"meta",
       "key IN ('encryption_enabled', 'embedder_digest', 'embedder_dim', 'embedder_name')"},
  };
}

// The stored columns of `table` on the host (generated ones are left out:
// a pack's schema runs no function, see pack_file.h), with their
// definitions.
struct ColumnDef {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_sql;
  int64_t pk = 0;  // position in the primary key, 0 when not part of it
};

std::vector<ColumnDef> stored_columns(Connection& host, std::string_view table) {
  Statement st = host.prepare(str_cat("PRAGMA table_xinfo(", sql_identifier(table), ")"));
  const int name = st.column_index("name");
  const int type = st.column_index("type");
  const int not_null = st.column_index("notnull");
  const int default_sql = st.column_index("dflt_value");
  const int pk = st.column_index("pk");
  const int hidden = st.column_index("hidden");
  std::vector<ColumnDef> out;
  while (st.step()) {
    if (st.column_int64(hidden) != 0) continue;
    out.push_back({st.column_text(name), st.column_text(type), st.column_int64(not_null) != 0,
                   st.column_opt_text(default_sql), st.column_int64(pk)});
  }
  return out;
}

// The pack's definition of a copied table: its stored columns with their
// types, NOT NULL and defaults, and its primary key.
std::string create_table_sql(std::string_view table, const std::vector<ColumnDef>& columns) {
  std::string sql = str_cat("CREATE TABLE ", sql_identifier(table), " (");
  std::vector<const ColumnDef*> key;
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& c = columns[i];
    if (i > 0) sql += ", ";
    sql += sql_identifier(c.name);
    if (!c.type.empty()) sql += str_cat(" ", c.type);
    if (c.not_null) sql += " NOT NULL";
    if (c.default_sql) sql += str_cat(" DEFAULT ", *c.default_sql);
    if (c.pk > 0) key.push_back(&c);
  }
  std::sort(key.begin(), key.end(), [](const ColumnDef* a, const ColumnDef* b) { return a->pk < b->pk; });
  for (size_t i = 0; i < key.size(); ++i) {
    sql += str_cat(i == 0 ? ", PRIMARY KEY (" : ", ", sql_identifier(key[i]->name));
  }
  if (!key.empty()) sql += ")";
  sql += ")";
  return sql;
}

// Creates the table in the pack and copies the rows its clause selects.
void copy_table(Connection& host, Connection& pack, const CopiedTable& table,
                const std::vector<ColumnDef>& columns,
                const std::optional<std::string>& namespace_) {
  pack.exec(create_table_sql(table.name, columns));
  std::string select_list;
  std::string placeholders;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      select_list += ", ";
      placeholders += ", ";
    }
    select_list += sql_identifier(columns[i].name);
    placeholders += str_cat("?", i + 1);
  }
  Statement read = host.prepare(
      str_cat("SELECT ", select_list, " FROM ", sql_identifier(table.name), " WHERE ", table.where));
  if (namespace_ && sqlite3_bind_parameter_count(read.handle()) > 0) read.bind(1, *namespace_);
  Statement write = pack.prepare(str_cat("INSERT INTO ", sql_identifier(table.name), " (", select_list,
                                         ") VALUES (", placeholders, ")"));
  const int n = static_cast<int>(columns.size());
  while (read.step()) {
    for (int i = 0; i < n; ++i) {
      const int rc = sqlite3_bind_value(write.handle(), i + 1, sqlite3_column_value(read.handle(), i));
      if (rc != SQLITE_OK) throw_sqlite(pack.handle(), rc);
    }
    write.run();
    write.reset();
  }
}

// Copies the pack's tables from one read snapshot of the host into `pack`
// in one transaction.
void copy_from_snapshot(VexlorDB& db, Connection& pack,
                        const std::optional<std::string>& namespace_) {
  const std::vector<CopiedTable> tables = copied_tables(namespace_.has_value());
  // Every statement below reads the same committed state: the database is
  // in WAL mode, so the snapshot taken by the transaction's first read holds
  // until it ends, whatever the writer commits meanwhile; the writer is not
  // held up. (Without a read pool the reader is the writer itself, held
  // for the whole copy, so nothing commits meanwhile.)
  ConnectionGuard host = db.reader();
  ReadTransaction snapshot(*host);
  pack.exec("BEGIN");
  for (const CopiedTable& table : tables) {
    const std::vector<ColumnDef> columns = stored_columns(*host, table.name);
    if (columns.empty()) continue;  // a table this schema does not have
    copy_table(*host, pack, table, columns, namespace_);
  }
  pack.exec("COMMIT");
}

uint64_t estimated_tokens(const std::vector<std::string>& constitution) {
  uint64_t bytes = 0;
  for (const std::string& rule : constitution) bytes += rule.size() + 1;
  return bytes / 4;
}

std::string manifest_json_or_refuse(const PackManifest& manifest, std::string_view path) {
  try {
    return manifest_to_json(manifest);
  } catch (const ManifestJsonError& e) {
    throw VexlorDbError::PackManifestMalformed(path, e.what());
  }
}

void store_manifest(Connection& conn, const std::string& json) {
  VexlorDB::put_meta(conn, "pack_manifest", json);
}

}  // namespace

PackManifest seal_pack(VexlorDB& db, const std::string& dest_path, const PackManifest& manifest,
                       const std::optional<std::string>& namespace_) {
  if (db.is_encrypted()) {
    // Its texts would be copied sealed under a key no consumer has, and no
    // database mounts an encrypted pack.
    throw VexlorDbError::InvalidInput(
        "a pack is published in clear, so it must be sealed from an unencrypted database; this "
        "one encrypts its contents at rest");
  }
  if (dest_path.find('\0') != std::string::npos) {
    throw VexlorDbError::InvalidInput("the pack path contains a NUL character");
  }
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(dest_path, ec);
  if (!ec && status.type() != std::filesystem::file_type::not_found) {
    throw VexlorDbError::PackExists(dest_path);
  }
  if (namespace_ && namespace_->empty()) {
    // A manifest reads an empty namespace as none, that is, as a pack of
    // every namespace.
    throw VexlorDbError::InvalidInput(
        "the namespace to seal is empty; give a namespace, or none to seal every namespace");
  }
  const uint64_t tokens = estimated_tokens(manifest.constitution);
  if (tokens > kConstitutionTokenBudget) {
    throw VexlorDbError::PackConstitutionTooLarge(tokens, kConstitutionTokenBudget);
  }

  StagedFile staged(dest_path, "sealing");
  PackManifest sealed = manifest;
  absent_when_empty(sealed);
  {
    Connection pack = Connection::open(staged.path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    pack.exec("PRAGMA journal_mode = DELETE; PRAGMA foreign_keys = OFF;");
    copy_from_snapshot(db, pack, namespace_);

    pack.exec("BEGIN");
    if (sealed.embedder.digest) {
      VexlorDB::persist_embedder_identity(pack, sealed.embedder.name, *sealed.embedder.digest,
                                          sealed.embedder.dim);
    }
    // Over everything but the manifest, which is written last.
    const ContentDigest digest =
        compute_content_digest(pack, DigestVersion::kWholePack, dest_path);
    sealed.content_digest = digest.text;
    sealed.corpus_rows = digest.rows;
    sealed.namespace_ = namespace_;
    store_manifest(pack, manifest_json_or_refuse(sealed, dest_path));
    pack.exec("COMMIT");
  }
  if (!staged.sync()) {
    throw VexlorDbError::Database(str_cat("unable to write ", dest_path, ": ", std::strerror(errno)));
  }
  if (!staged.publish_no_replace()) throw VexlorDbError::PackExists(dest_path);
  return sealed;
}

std::string sign_pack(const std::string& path, std::string_view secret_key_hex) {
  const std::optional<SecretSeed> seed = SecretSeed::from_hex(secret_key_hex);
  if (!seed) {
    throw VexlorDbError::InvalidInput(
        "secret key must be 64 hex chars (32 bytes); generate one with generate_pack_keypair()");
  }
  const std::string public_hex = hex_lower(public_key_of(*seed));
  PackManifest manifest = read_manifest(path);
  manifest.publisher_pubkey = public_hex;
  manifest.signature.reset();
  const std::string payload = signing_payload(manifest);
  manifest.signature = hex_lower(
      sign(*seed, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
  const std::string json = manifest_json_or_refuse(manifest, path);

  Connection conn = open_pack_file_for_update(path);
  store_manifest(conn, json);
  return public_hex;
}

std::optional<std::string> verify_pack_signature(const PackManifest& manifest,
                                                 std::string_view pack_id) {
  const bool has_key = manifest.publisher_pubkey.has_value();
  const bool has_signature = manifest.signature.has_value();
  if (!has_key && !has_signature) return std::nullopt;
  if (has_key != has_signature) {
    throw VexlorDbError::PackSignatureInvalid(
        pack_id, "manifest carries a publisher key or signature but not both");
  }
  const std::optional<PublicKey> key = fixed_hex<32>(*manifest.publisher_pubkey);
  if (!key) {
    throw VexlorDbError::PackSignatureInvalid(pack_id, "publisher key is not 32 hex-encoded bytes");
  }
  const std::optional<Signature> signature = fixed_hex<64>(*manifest.signature);
  if (!signature) {
    throw VexlorDbError::PackSignatureInvalid(pack_id, "signature is not 64 hex-encoded bytes");
  }
  if (std::optional<std::string> fault = point_decoding_fault(*key)) {
    throw VexlorDbError::PackSignatureInvalid(
        pack_id, str_cat("publisher key is not a valid Ed25519 point: ", *fault));
  }
  const std::string payload = signing_payload(manifest);
  if (!verify(*key, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()},
              *signature)) {
    throw VexlorDbError::PackSignatureInvalid(
        pack_id, "Ed25519 verification failed over the canonical manifest payload");
  }
  return manifest.publisher_pubkey;
}

}  // namespace vexlordb::packs
