// The saved-graph file: a built HnswIndex kept beside its database, so that
// an open can take the graph as it was instead of linking every node again.
//
// What the file holds: the index's graph (slots, rids, levels, deleted
// marks, every neighbour list, the entry point, free slots, the level
// generator's state and the result-set sizes), a digest of each live node's
// vector, the vectors of deleted nodes (which no stored row holds any more,
// yet which still route searches), and the record of what it was built
// from. It holds no live node's vector: those come from the stored rows at
// load, and each must match its digest. With a sealing provider (an
// encrypted database) everything after the fixed header is sealed, so the
// file shows nothing of the rids, links, digests or vectors.
//
// The file is untrusted input. decode() checks the format, the checksum
// (and with sealing, authentication) and every count, offset and slot
// number before anything is built from it; a file that fails any check is
// rejected with the reason, never half used.
//
// Layout (little-endian):
//   header   "VXLGRAPH", u32 format version, u32 flags (bit 0: sealed),
//            u64 payload length, 16 bytes file id
//   payload  the body, or with sealing the body cut into pieces, each
//            stored as u32 length + sealed bytes of (u64 piece index,
//            u64 piece count, file id, piece of the body)
//   trailer  u64 XXH3-64 of header and payload
// The body is the record, then the graph: see hnsw_saved_graph.cc.

#ifndef VEXLORDB_VECTOR_HNSW_SAVED_GRAPH_H_
#define VEXLORDB_VECTOR_HNSW_SAVED_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/encryption.h"
#include "vector/embedding_provenance.h"
#include "vector/hnsw.h"

namespace vexlordb {

// What a saved graph was built from.
struct SavedGraphRecord {
  std::string database_id;  // identifies the database the graph belongs to
  uint64_t generation = 0;  // search generation of the index
  EmbeddingProvenance provenance = EmbeddingProvenance::unidentified(0);
  uint64_t last_sequence = 0;  // newest operation-log entry when it was saved
  // Live nodes, and a digest of their rids and vectors (filled by encode).
  uint64_t indexed_count = 0;
  uint64_t indexed_digest = 0;

  bool operator==(const SavedGraphRecord&) const = default;
};

// A stored row as the index holds it: its rid and decoded vector.
struct StoredVector {
  std::string rid;
  std::vector<float> vector;
};

// Why a file was not used: not a sound saved graph of this format, or a
// graph that does not match the stored rows.
using SavedGraphRejected = BytesRejected;

class SavedGraph {
 public:
  static constexpr uint32_t kFormatVersion = 1;

  // The bytes of a file holding `index` and `record` (whose indexed count
  // and digest are computed here). With `seal`, the payload is sealed by it.
  static std::string encode(const HnswIndex& index, const SavedGraphRecord& record,
                            const EncryptionProvider* seal);

  // Reads a whole file holding a graph of `dim` components, on up to
  // `threads` threads. `seal` must be given exactly when the file is sealed
  // (an encrypted database). Throws SavedGraphRejected.
  static SavedGraph decode(std::span<const uint8_t> file, const EncryptionProvider* seal,
                           size_t dim, size_t threads);

  const SavedGraphRecord& record() const { return record_; }
  size_t dim() const { return graph_.dim(); }
  size_t live_count() const { return graph_.live_count(); }

  // The saved index, its live nodes given the vectors of `rows` (each rid
  // at most once). Every live node needs the row of its rid, holding the
  // vector it was saved with; a row whose rid the graph holds as deleted
  // does not match either. Throws SavedGraphRejected otherwise (rows removed
  // or changed since the save). Rows whose rid the graph never held are
  // not added: their positions in `rows` are returned in `added`, in
  // order. Runs on up to `threads` threads; leaves this object empty.
  HnswIndex assemble(std::span<const StoredVector> rows, size_t threads,
                     std::vector<size_t>& added);

 private:
  SavedGraph(SavedGraphRecord record, HnswIndex graph, std::vector<uint64_t> digests,
             std::vector<float> deleted_vectors)
      : record_(std::move(record)),
        graph_(std::move(graph)),
        digests_(std::move(digests)),
        deleted_vectors_(std::move(deleted_vectors)) {}

  SavedGraphRecord record_;
  HnswIndex graph_;                     // every node linked; live vectors not yet set
  std::vector<uint64_t> digests_;       // per slot: digest of a live node's vector
  std::vector<float> deleted_vectors_;  // vectors of the deleted slots, in slot order
};

// Digest of a vector's bytes, as the file keeps it per live node.
uint64_t saved_vector_digest(std::span<const float> vector);

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_HNSW_SAVED_GRAPH_H_
