#include "memories/history.h"

#include "base/compression.h"
#include "base/ids.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"

namespace vexlordb::memories {

std::vector<RecordRevision> history(VexlorDB& db, std::string_view rid) {
  const EncryptionProvider* enc = db.encryption();
  std::vector<RecordRevision> out;
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      "SELECT revision_id, rid, revision_num, prior_text, prior_metadata, prior_importance, "
      "prior_valence, reason, applied_at, origin_actor, prior_embedding_model, "
      "prior_embedding_hash FROM record_revisions WHERE rid = ?1 ORDER BY revision_num ASC");
  st.bind(1, rid);
  while (st.step()) {
    RecordRevision r;
    r.revision_id = st.checked_text(0);
    const SealedRow row{"revision", r.revision_id};
    read_of(row, [&] {
      r.rid = st.checked_text(1);
      r.revision_num = st.checked_int64(2);
      r.prior_importance = st.checked_double(5);
      r.prior_valence = st.checked_double(6);
      r.applied_at = st.checked_double(8);
      r.origin_actor = st.checked_text(9);
      r.prior_embedding_model = st.checked_opt_text(10);
      if (!st.is_null(11)) r.prior_embedding_hash = hex_lower(st.column_blob(11));
      r.prior_text = open_sealed_text(enc, row, "prior_text", st.checked_text(3));
      // The metadata as the memory held it, which a correction copied
      // whatever it was: text that is not JSON reads as an empty object,
      // nesting past the read bound is damage.
      const std::string prior = open_sealed_text(enc, row, "prior_metadata", st.checked_text(4));
      r.prior_metadata = nlohmann::json::accept(prior) ? parse_stored_json("prior_metadata", prior)
                                                       : nlohmann::json::object();
      // A reason written before reasons were sealed is read as it stands.
      r.reason = open_sealed_or_plain(enc, row, "reason", st.checked_text(7));
    });
    out.push_back(std::move(r));
  }
  return out;
}

std::string revision_id_of(std::string_view op_id) {
  return name_derived_id(str_cat("revision:", op_id));
}

}  // namespace vexlordb::memories
