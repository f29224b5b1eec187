#include "claims/claim_ingest.h"

#include "base/error.h"

namespace vexlordb::claims {

std::string ingest_claim(VexlorDB&, Connection&, const ClaimInput&) {
  throw VexlorDbError::InvalidInput("claim ingestion is not available in this build");
}

}  // namespace vexlordb::claims
