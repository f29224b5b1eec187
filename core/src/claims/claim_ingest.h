// Claim ingestion: one claim, with its proposition, entities and warrant
// state, written inside the caller's transaction.

#ifndef VEXLORDB_CLAIMS_CLAIM_INGEST_H_
#define VEXLORDB_CLAIMS_CLAIM_INGEST_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// One claim as its writer hands it in: the subject `src` stands in relation
// `rel_type` to `dst` within a namespace.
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
  std::optional<int64_t> span_start;
  std::optional<int64_t> span_end;
  double weight = 1.0;
};

// Writes the claim on `conn` (the writer, inside the caller's transaction)
// and returns its id. Not built yet: it always fails, and callers treat the
// failure as a claim not written.
std::string ingest_claim(VexlorDB& db, Connection& conn, const ClaimInput& claim);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_CLAIM_INGEST_H_
