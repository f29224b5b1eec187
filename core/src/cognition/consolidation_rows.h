// Reading memory rows with their vectors, for consolidation and the miners.

#ifndef VEXLORDB_COGNITION_CONSOLIDATION_ROWS_H_
#define VEXLORDB_COGNITION_CONSOLIDATION_ROWS_H_

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "cognition/consolidation.h"
#include "engine/sealed_records.h"

namespace vexlordb::cognition {

// The columns read_memory_row() expects, in its order, for a SELECT list.
inline constexpr std::string_view kMemoryRowColumns =
    "rid, type, text, embedding, created_at, importance, valence, half_life, last_access, "
    "metadata, namespace, updated_at";

// The current row of `st` (columns as kMemoryRowColumns), text and metadata
// opened, the vector decoded with open_record_embedding. None when the row
// carries no vector or one whose length is not `dim`, and when the memory is
// damaged (a sealed value does not open, or a value has the wrong storage
// class, metadata that is not JSON or nests too deep: logged).
// Throws Database for a cold form that does not decompress.
std::optional<MemoryWithEmbedding> read_memory_row(const Statement& st,
                                                   const EncryptionProvider* provider,
                                                   size_t dim);

// The memories of "SELECT <kMemoryRowColumns> FROM memories <tail>", whose
// one parameter ?1 is bound to `limit`, each read by read_memory_row (the
// rows it leaves out skipped), in row order.
std::vector<MemoryWithEmbedding> read_memories(Connection& conn, std::string_view tail,
                                               int64_t limit, const EncryptionProvider* provider,
                                               size_t dim);

}  // namespace vexlordb::cognition

#endif  // VEXLORDB_COGNITION_CONSOLIDATION_ROWS_H_
