// The stored rows the vector index is made of, and the index built from
// them (engine/durable_embeddings.cc). The open builds its index from these
// rows, or checks a saved graph against them (engine/saved_graph.h).

#ifndef VEXLORDB_ENGINE_INDEX_ROWS_H_
#define VEXLORDB_ENGINE_INDEX_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "vector/hnsw.h"
#include "vector/hnsw_saved_graph.h"

namespace vexlordb {

// The dimensions of the stored vectors that read_index_rows met.
struct StoredDimensions {
  // The dimension of the first row in the table's order; 0 when no row has
  // a vector that decodes.
  size_t first = 0;
  // How many rows have each dimension.
  std::map<size_t, uint64_t> counts;
  // The first rids, in the table's order, of the rows whose dimension is
  // not the one read (at most kSampleRids of them).
  static constexpr size_t kSampleRids = 20;
  std::vector<std::string> other_rids;
};

// Every hot, active or consolidated row with an embedding, decrypted (with
// `provider`) and decoded, in the table's order; rows whose vector does not
// have `dim` components are left out (and counted in `dims` when given). A
// damaged row (its embedding not a blob, or one that does not open or
// decode) is left out with an error log naming it. A large table of a file
// database is read on up to `readers` connections at once
// (engine/rowid_ranges.h). Throws what a failed statement throws.
std::vector<StoredVector> read_index_rows(Connection& conn, size_t dim,
                                          const EncryptionProvider* provider, size_t readers,
                                          StoredDimensions* dims = nullptr);

// The dimension a database holding vectors of `dims` opens at: the one of
// its first stored vector (vectors of another dimension can only come from
// an open at a dimension other than the file's), or none when it holds no
// vector. An open at another dimension throws InvalidInput naming both
// dimensions and the one to open it with; before anything is written, so
// the file is left as it was. An open at that dimension of a file that also
// holds vectors of others logs an error naming them: they stay readable
// but out of vector recall.
void check_open_dimension(const StoredDimensions& dims, size_t dim);

// The index of `rows`, added in rid order and linked on every processor
// this process may use. Sorts `rows` by rid and releases their vectors.
HnswIndex build_index_from_rows(std::vector<StoredVector>& rows, size_t dim);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_INDEX_ROWS_H_
