// The vector index rebuilt from stored embeddings, and stored embeddings
// read back by rid.

#include "base/compression.h"
#include "base/parallelism.h"
#include "base/strings.h"
#include "engine/engine.h"

namespace vexlordb {

namespace {

// Plain embedding bytes as floats: decompressed when they are a zstd frame,
// else read as little-endian floats.
std::vector<float> decode_plain_embedding(std::span<const uint8_t> plain) {
  if (is_zstd_frame(plain)) return decompress_embedding(plain);
  return deserialize_f32(plain);
}

// A stored embedding as floats: decrypted first when a provider is given.
std::vector<float> decode_stored_embedding(std::span<const uint8_t> stored,
                                           const EncryptionProvider* provider) {
  if (provider != nullptr) return decode_plain_embedding(provider->decrypt_bytes(stored));
  return decode_plain_embedding(stored);
}

}  // namespace

// Rows are added in rid order to a bulk builder, which then links them on
// every processor this process may use.
HnswIndex VexlorDB::build_vec_index_with_enc(Connection& c, size_t dim,
                                             const EncryptionProvider* provider) {
  HnswIndex::Builder builder(dim);
  Statement st = c.prepare(
      "SELECT rid, embedding FROM memories WHERE consolidation_status IN ('active', "
      "'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL ORDER BY rid ASC");
  while (st.step()) {
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_BLOB) {
      throw VexlorDbError::Database("Invalid column type reading memories.rid/embedding");
    }
    std::vector<float> vector = decode_stored_embedding(st.column_blob(1), provider);
    if (vector.size() == dim) builder.add(st.column_text(0), vector);
  }
  return builder.finish(available_parallelism());
}

size_t VexlorDB::rebuild_vec_index() {
  std::shared_ptr<const SearchState> state = search_state();
  // Compaction is held off while the replacement is read and built, so no
  // entry is folded into the old index after the scan.
  auto replacement = state->delta->begin_cold_replacement();
  HnswIndex index = [&] {
    ConnectionGuard c = writer();
    return build_vec_index_with_enc(*c, embedding_dim_, encryption());
  }();
  const size_t live = index.live_count();
  replacement.install(std::move(index));
  return live;
}

std::unordered_map<std::string, EmbeddingWithGeneration> VexlorDB::read_embeddings_for_rids(
    std::span<const std::string> rids) {
  std::unordered_map<std::string, EmbeddingWithGeneration> out;
  if (rids.empty()) return out;
  struct Row {
    std::string rid;
    Blob bytes;
    int64_t generation;
  };
  std::vector<Row> rows;
  // One statement per chunk, within SQLite's limit on host parameters.
  constexpr size_t kChunk = 32766;
  {
    ConnectionGuard c = reader();
    for (size_t start = 0; start < rids.size(); start += kChunk) {
      const size_t n = std::min(kChunk, rids.size() - start);
      std::string placeholders;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) placeholders += ',';
        placeholders += str_cat('?', i + 1);
      }
      Statement st = c->prepare(
          str_cat("SELECT rid, embedding, COALESCE(embedding_generation, 0) FROM memories WHERE "
                  "rid IN (",
                  placeholders, ")"));
      for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), rids[start + i]);
      while (st.step()) {
        // Rows without an embedding (replicated memories carry none) are
        // left out rather than failing the whole read.
        if (st.is_null(1)) continue;
        rows.push_back({st.column_text(0), st.column_blob(1), st.column_int64(2)});
      }
    }
  }
  for (Row& row : rows) {
    Blob bytes = encryption_ ? encryption_->decrypt_bytes(row.bytes) : std::move(row.bytes);
    if (is_zstd_frame(bytes)) bytes = serialize_f32(decompress_embedding(bytes));
    out.insert_or_assign(std::move(row.rid),
                         EmbeddingWithGeneration{std::move(bytes), row.generation});
  }
  return out;
}

}  // namespace vexlordb
