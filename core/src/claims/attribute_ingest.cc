/*
 * Turns sentences in stored memories into claims. The memories are first copied out through a
 * reader, then each text is cut into pieces and every claim found is ingested in that memory's own
 * write transaction. The in-memory graph is updated after each commit.
 */
#include "claims/attribute_ingest.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "claims/claim_ingest.h"
#include "engine/engine.h"
#include "knowledge/attribute_claims.h"

namespace vexlordb::claims {

namespace {

constexpr int64_t kRecentMemories = 500;

struct RecentMemory {
  std::string rid, text, namespace_;
};

// The attribute claims of one text, one per piece at most, in text order.
std::vector<attribute_claims::AttrClaim> claims_of(std::string_view text) {
  std::vector<attribute_claims::AttrClaim> out;
  size_t start = 0;
  // The index runs one past the end so that a tail without a terminator is also a piece. "A is b;
  // C is d" is cut at 6 and at its length 14, giving "A is b" and " C is d".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && std::string_view(".!?;\n").find(text[i]) == std::string_view::npos) {
      continue;
    }
    if (auto claim = attribute_claims::extract_one(text.substr(start, i - start))) {
      out.push_back(std::move(*claim));
    }
    start = i + 1;
  }
  return out;
}

}  // namespace

uint64_t ingest_attribute_claims(VexlorDB& db) {
  // The extractor reads plain text; on an encrypted database the stored
  // texts are sealed and there is nothing to read.
  if (db.encryption() != nullptr) return 0;
  std::vector<RecentMemory> memories;
  {
    // The block ends the statement and the reader before the first write transaction begins.
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT rid, text, namespace FROM memories WHERE consolidation_status = 'active' "
        "ORDER BY created_at DESC LIMIT ?1");
    st.bind(1, kRecentMemories);
    while (st.step()) {
      memories.push_back({st.checked_text(0), st.checked_text(1), st.checked_text(2)});
    }
  }
  uint64_t ingested = 0;
  for (const RecentMemory& memory : memories) {
    const std::vector<attribute_claims::AttrClaim> found = claims_of(memory.text);
    if (found.empty()) continue;
    std::vector<IngestedClaim> written;
    // Opened only for memories with a claim, so the others cost no transaction.
    WriteScope scope = db.begin_write();
    for (const attribute_claims::AttrClaim& attr : found) {
      ClaimInput claim;
      claim.src = attr.subject;
      claim.rel_type = attr.attribute;
      claim.dst = attr.value;
      claim.namespace_ = memory.namespace_;
      claim.modality = "asserted";
      claim.extractor = "attr_value_v1";
      claim.extractor_version = "0.1.0";
      claim.confidence_band = "medium";
      claim.source_memory_rid = memory.rid;
      try {
        // Each ingest has its own savepoint, so a failure undoes that claim alone and the loop can
        // go on in the same transaction.
        written.push_back(ingest_claim_in_tx(db, scope.conn(), claim));
      } catch (const VexlorDbError& e) {
        LOG_WARN("vexlordb::engine::cognition", "ingest_attribute_claims: skipped a claim",
                 {{"rid", memory.rid}, {"error", e.what()}});
      }
    }
    scope.commit();
    // Follows the commit, so the graph is not given claims that were never stored.
    publish_ingested_claims(db, written);
    ingested += written.size();
  }
  return ingested;
}

}  // namespace vexlordb::claims
