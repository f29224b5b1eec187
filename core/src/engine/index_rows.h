// The stored rows the vector index is made of, and the index built from
// them (engine/durable_embeddings.cc). The open builds its index from these
// rows, or checks a saved graph against them (engine/saved_graph.h).

#ifndef VEXLORDB_ENGINE_INDEX_ROWS_H_
#define VEXLORDB_ENGINE_INDEX_ROWS_H_

#include <cstddef>
#include <vector>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "vector/hnsw.h"
#include "vector/hnsw_saved_graph.h"

namespace vexlordb {

// Every hot, active or consolidated row with an embedding, decrypted (with
// `provider`) and decoded, in the table's order; rows whose vector does not
// have `dim` components are left out. A large table of a file database is
// read on up to `readers` connections at once (engine/rowid_ranges.h).
// Throws what reading or decoding a row throws.
std::vector<StoredVector> read_index_rows(Connection& conn, size_t dim,
                                          const EncryptionProvider* provider, size_t readers);

// The index of `rows`, added in rid order and linked on every processor
// this process may use. Sorts `rows` by rid and releases their vectors.
HnswIndex build_index_from_rows(std::vector<StoredVector>& rows, size_t dim);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_INDEX_ROWS_H_
