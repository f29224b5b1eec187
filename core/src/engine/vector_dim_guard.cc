#include "engine/vector_dim_guard.h"

#include <vector>

#include "base/error.h"
#include "base/statement_cache.h"
#include "base/strings.h"

namespace vexlordb {

void VectorDimGuard::arm(size_t dim, const EncryptionProvider* provider, bool settled) {
  dim_ = dim;
  provider_ = provider;
  settled_.store(settled, std::memory_order_release);
}

bool VectorDimGuard::check(Connection& conn) const {
  if (settled_.load(std::memory_order_acquire)) return false;
  // A hot vector is stored as its floats, sealed whole on an encrypted
  // database; a row of another length is decoded to be sure (a damaged one
  // is not this guard's to judge).
  const size_t stored_bytes =
      dim_ * sizeof(float) + (provider_ != nullptr ? EncryptionProvider::kOverhead : 0);
  {
    // The rows the vector index is made of (engine/index_rows.h).
    CachedStatement other = cached_statement(
        conn,
        "SELECT embedding FROM memories WHERE consolidation_status IN ('active', "
        "'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL AND "
        "length(embedding) != ?1");
    other->bind(1, static_cast<int64_t>(stored_bytes));
    while (other->step()) {
      std::vector<float> vector;
      try {
        vector = decode_stored_embedding(provider_, other->column_blob_view(0));
      } catch (const VexlorDbError&) {
        continue;
      }
      if (vector.empty() || vector.size() == dim_) continue;
      throw VexlorDbError::InvalidInput(str_cat(
          "this database now holds vectors of dimension ", vector.size(),
          ", stored through another connection since this one opened it at embedding "
          "dimension ",
          dim_, "; nothing was written. Open it with embedding_dim=", vector.size(),
          " and an embedder of that dimension"));
    }
  }
  CachedStatement any = cached_statement(
      conn,
      "SELECT EXISTS (SELECT 1 FROM memories WHERE consolidation_status IN ('active', "
      "'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL)");
  return any->step() && any->column_int64(0) != 0;
}

}  // namespace vexlordb
