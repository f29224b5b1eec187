// Claim ingestion: one piece of evidence that `src` stands in relation
// `rel_type` to `dst` within a namespace, with its qualifiers and
// provenance. One ingestion resolves both names through the alias table,
// finds or makes the proposition, upserts the claim row and both entity
// rows, recomputes the proposition's write-tier mobility and contest state
// (regime "default"), links both names to the active memories that mention
// them and appends the op-log entry "claim"; the graph index gets both
// entities and the edge once the writes have committed.
//
// The claim's key is (src, dst, rel_type, extractor, polarity, namespace):
// ingesting the same key again updates the qualifiers of the one row and
// returns its id; a tombstoned claim stays tombstoned. No argument is
// validated.

#ifndef VEXLORDB_CLAIMS_CLAIM_INGEST_H_
#define VEXLORDB_CLAIMS_CLAIM_INGEST_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "claims/entity_rows.h"
#include "claims/memory_links.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// One claim as its writer hands it in.
struct ClaimInput {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string namespace_;
  int32_t polarity = 1;
  std::string modality;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  std::string extractor;
  std::optional<std::string> extractor_version;
  std::string confidence_band;
  std::optional<std::string> source_memory_rid;
  std::optional<uint32_t> span_start;
  std::optional<uint32_t> span_end;
  double weight = 1.0;
};

// A claim written but not yet mirrored into the graph index.
struct IngestedClaim {
  std::string claim_id;
  std::string src, dst;            // canonical names
  std::string src_type, dst_type;  // entity types
  float weight = 0;
  std::vector<MemoryEntityLink> links;  // memory links made by the ingestion
  // The two entities rows and the weights of every live claim between the
  // two, as written: what the graph index mirrors.
  std::optional<EntityRow> src_row, dst_row;
  std::vector<float> pair_weights;
};

// Writes the claim on `conn` (the writer, inside the caller's open
// transaction) within a savepoint of its own: either every row of the claim
// and its "claim" entry are written, or nothing is (the failure is thrown).
// A failed mobility or contest recompute is logged as a warning and rolled
// back alone; the claim is still written. The caller mirrors the result into
// the graph index with publish_ingested_claims after its commit.
// Throws Database or Serialization.
IngestedClaim ingest_claim_in_tx(VexlorDB& db, Connection& conn, const ClaimInput& claim);

// Adds the entities, edges and memory links of committed claims to the
// graph index (takes its write lock).
void publish_ingested_claims(VexlorDB& db, std::span<const IngestedClaim> claims);

// Ingests one claim in a write transaction of its own, mirrors it into the
// graph index after the commit and returns the claim id. Throws Database or
// Serialization; nothing of the call stays then.
std::string ingest_claim(VexlorDB& db, const ClaimInput& claim);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_CLAIM_INGEST_H_
