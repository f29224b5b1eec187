// The vector index rebuilt from stored embeddings, and stored embeddings
// read back by rid.

#include <algorithm>
#include <atomic>
#include <numeric>
#include <system_error>
#include <thread>

#include "base/compression.h"
#include "base/log.h"
#include "base/parallelism.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/index_rows.h"
#include "engine/rowid_ranges.h"

namespace vexlordb {

namespace {

// A row read for the index: its rid and stored embedding, decoded in place
// into `vector` (and `stored` released), unless it was decoded as it was
// read.
struct StoredRow {
  std::string rid;
  Blob stored;
  bool decoded = false;
  // The embedding is not a blob, or does not open or decode.
  bool damaged = false;
  std::vector<float> vector;
};

// Decodes the embeddings of rows[order[i]] for every i on up to `threads`
// threads. A row whose embedding does not decrypt or decompress is
// damaged: it is marked and left out, and the rest is read.
void decode_rows(std::vector<StoredRow>& rows, std::span<const uint32_t> order,
                 const EncryptionProvider* provider, size_t threads) {
  constexpr size_t kBatch = 256;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
      if (begin >= order.size()) break;
      const size_t end = std::min(begin + kBatch, order.size());
      for (size_t i = begin; i < end; ++i) {
        StoredRow& row = rows[order[i]];
        if (row.decoded || row.damaged) continue;
        try {
          row.vector = decode_stored_embedding(provider, row.stored);
        } catch (const VexlorDbError&) {
          row.damaged = true;
        }
        Blob().swap(row.stored);
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(threads, (order.size() + kBatch - 1) / kBatch);
  for (size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

void log_damaged_embedding(std::string_view rid) {
  LOG_ERROR("vexlordb::engine", "a stored embedding is damaged and is left out",
            {{"rid", std::string(rid)}});
}

// Appends the index's rows of `range` on `conn` to `out`, in rowid order.
void read_stored_rows(Connection& conn, RowidRange range, const EncryptionProvider* provider,
                      std::vector<StoredRow>& out) {
  Statement st = conn.prepare(
      "SELECT rid, embedding FROM memories NOT INDEXED WHERE rowid BETWEEN ?1 AND ?2 AND "
      "consolidation_status IN ('active', 'consolidated') AND storage_tier = 'hot' AND "
      "embedding IS NOT NULL");
  st.bind(1, range.first);
  st.bind(2, range.last);
  while (st.step()) {
    StoredRow& row = out.emplace_back();
    row.rid = st.column_text(0);
    // A value of another storage class is damage, as a vector that does
    // not open is.
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_BLOB) {
      row.damaged = true;
      continue;
    }
    // Plain vectors are read straight from the row; sealed or compressed
    // ones are decoded afterwards, on every processor.
    const std::span<const uint8_t> stored = st.column_blob_view(1);
    if (provider == nullptr && !is_zstd_frame(stored)) {
      row.vector = deserialize_f32(stored);
      row.decoded = true;
    } else {
      row.stored.assign(stored.begin(), stored.end());
    }
  }
}

}  // namespace

// Rows are read in the table's own order, by a scan of the table (the
// planner would otherwise walk the storage-tier index and look every row
// up, twice as slow when most rows qualify), and decoded on every processor
// this process may use.
std::vector<StoredVector> read_index_rows(Connection& c, size_t dim,
                                          const EncryptionProvider* provider, size_t readers,
                                          StoredDimensions* dims) {
  const std::vector<RowidRange> ranges = rowid_ranges(c, "memories", readers);
  std::vector<std::vector<StoredRow>> parts(ranges.size());
  read_in_ranges(c, ranges.size(), [&](Connection& reader, size_t i) {
    read_stored_rows(reader, ranges[i], provider, parts[i]);
  });
  size_t total = 0;
  for (const std::vector<StoredRow>& part : parts) total += part.size();
  std::vector<StoredVector> out;
  out.reserve(total);
  for (std::vector<StoredRow>& rows : parts) {
    std::vector<uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    decode_rows(rows, order, provider, available_parallelism());
  }
  StoredDimensions seen;
  for (std::vector<StoredRow>& rows : parts) {
    for (StoredRow& row : rows) {
      if (row.damaged) {
        log_damaged_embedding(row.rid);
        continue;
      }
      const size_t size = row.vector.size();
      if (size == 0) continue;
      if (seen.first == 0) seen.first = size;
      if (size == dim) {
        out.push_back({std::move(row.rid), std::move(row.vector)});
        continue;
      }
      ++seen.counts[size];
      if (seen.other_rids.size() < StoredDimensions::kSampleRids) {
        seen.other_rids.push_back(row.rid);
      }
    }
    std::vector<StoredRow>().swap(rows);
  }
  if (!out.empty()) seen.counts[dim] = out.size();
  if (dims != nullptr) *dims = std::move(seen);
  return out;
}

namespace {

std::string memories(uint64_t count) {
  return str_cat(count, count == 1 ? " memory" : " memories");
}

std::string memories_at(uint64_t count, size_t dim) {
  return str_cat(memories(count), " at dimension ", dim);
}

// "N memories at dimension D" for every dimension of `dims` but `except`.
std::string other_dimensions(const StoredDimensions& dims, size_t except) {
  std::vector<std::string> pieces;
  for (const auto& [d, count] : dims.counts) {
    if (d != except) pieces.push_back(memories_at(count, d));
  }
  return str_join(pieces, ", ");
}

}  // namespace

void check_open_dimension(const StoredDimensions& dims, size_t dim) {
  if (dims.counts.empty()) return;
  const size_t home = dims.first;
  if (home != dim) {
    const std::string also =
        dims.counts.size() > 1
            ? str_cat("; it also holds ", other_dimensions(dims, home),
                      ", stored by an earlier open at the wrong dimension")
            : std::string();
    throw VexlorDbError::InvalidInput(str_cat(
        "this database cannot be opened at embedding dimension ", dim,
        ": its vectors have dimension ", home, " (", memories(dims.counts.at(home)), ")", also,
        ". Open it with embedding_dim=", home, " and an embedder of that dimension",
        home == 64 ? " (VexlorDB.with_default(path) attaches the built-in one)" : ""));
  }
  if (dims.counts.size() == 1) return;
  LOG_ERROR("vexlordb::engine",
            "memories stored at another embedding dimension than the database's are left out of "
            "vector recall; record each again (get, forget, record_text) to index it",
            {{"dim", std::to_string(home)},
             {"other", other_dimensions(dims, home)},
             {"rids", str_join(dims.other_rids, ", ")}});
}

// Rows are added in rid order, so the graph is the same for the same rows
// apart from the level draws and the threads' races. rid is the primary
// key, so no two rows share one, and std::string orders them as SQLite's
// BINARY collation does (bytewise, a prefix first).
HnswIndex build_index_from_rows(std::vector<StoredVector>& rows, size_t dim) {
  std::sort(rows.begin(), rows.end(),
            [](const StoredVector& a, const StoredVector& b) { return a.rid < b.rid; });
  HnswIndex::Builder builder(dim);
  for (StoredVector& row : rows) {
    builder.add(row.rid, row.vector);
    std::vector<float>().swap(row.vector);
  }
  return builder.finish(available_parallelism());
}

HnswIndex VexlorDB::build_vec_index_with_enc(Connection& c, size_t dim,
                                             const EncryptionProvider* provider) {
  std::vector<StoredVector> rows = read_index_rows(c, dim, provider, /*readers=*/1);
  return build_index_from_rows(rows, dim);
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
        // left out rather than failing the whole read; so is one whose
        // embedding is not a blob, which is damaged.
        if (st.is_null(1)) continue;
        if (st.column_type(1) != SQLITE_BLOB) {
          log_damaged_embedding(st.column_text(0));
          continue;
        }
        rows.push_back({st.column_text(0), st.column_blob(1), st.column_int64(2)});
      }
    }
  }
  for (Row& row : rows) {
    Blob bytes;
    try {
      bytes = encryption_ ? encryption_->decrypt_bytes(row.bytes) : std::move(row.bytes);
      if (is_zstd_frame(bytes)) bytes = serialize_f32(decompress_embedding(bytes));
    } catch (const VexlorDbError&) {
      log_damaged_embedding(row.rid);  // read as a row without an embedding
      continue;
    }
    out.insert_or_assign(std::move(row.rid),
                         EmbeddingWithGeneration{std::move(bytes), row.generation});
  }
  return out;
}

}  // namespace vexlordb
