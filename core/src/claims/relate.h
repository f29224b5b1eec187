// Manual relations: a plain edge between two names asserted by the host.
//
// A manual relation is a claim row with extractor "manual", polarity 1 and
// namespace "default" (the schema defaults); only its weight and time
// change when the same (src, dst, rel_type) is related again. Names are
// stored exactly as passed: no alias is resolved and no proposition is made.

#ifndef VEXLORDB_CLAIMS_RELATE_H_
#define VEXLORDB_CLAIMS_RELATE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "claims/entity_rows.h"
#include "claims/memory_links.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// Records the edge src -[rel_type]-> dst with `weight` and returns its edge
// id (the claim_id of the row holding it). In one write transaction: the
// claim upsert, the upsert of both entities (one more mention each), the
// links of both names to the active memories that mention them and the
// op-log entry "relate". The graph index is updated only after the commit,
// before the writer is released.
// Throws InvalidInput for a weight that is not finite or a name longer than
// graph::kMaxEntityNameBytes bytes (before anything is written) and
// Database; nothing of the call stays then.
std::string relate(VexlorDB& db, std::string_view src, std::string_view dst,
                   std::string_view rel_type, double weight);

// What the graph index mirrors of a relation once its transaction has
// committed.
struct RelationEffects {
  std::string src;
  std::string dst;
  std::string src_type;
  std::string dst_type;
  float weight = 0;
  std::vector<MemoryEntityLink> links;
  // The two entities rows and the weights of every live claim between the
  // two, as written: what the graph index mirrors.
  std::optional<EntityRow> src_row, dst_row;
  std::vector<float> pair_weights;
};

// The writes of relate() inside the caller's transaction on the writer
// `conn`; returns the edge id and fills `effects`, which the caller hands to
// mirror_relation() after its commit, before it releases the writer.
std::string relate_in_tx(VexlorDB& db, Connection& conn, std::string_view src,
                         std::string_view dst, std::string_view rel_type, double weight,
                         RelationEffects& effects);

// Mirrors a committed relation into the graph index (takes its write lock).
void mirror_relation(VexlorDB& db, const RelationEffects& effects);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_RELATE_H_
