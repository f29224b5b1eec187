/*
 * Builds the JSON object logged for a recorded memory. Text, namespace and importance come from
 * the admitted record, the other memory fields from the caller's input as given. Members without a
 * value are written as null, so the set of keys is the same for each memory.
 */
#include "memories/record_payload.h"

#include "base/error.h"

namespace vexlordb::memories {

nlohmann::json record_payload(const AdmittedRecord& rec, const std::string& rid, double now,
                              const std::string& actor_id) {
  const RecordInput& in = *rec.input;
  // Only a keyed write names its origin actor; for an unkeyed one both members are null.
  const bool keyed = in.idempotency_key.has_value();
  nlohmann::json p = nlohmann::json::object();
  p["certainty"] = in.certainty;
  p["created_at"] = now;
  p["domain"] = in.domain;
  p["emotional_state"] = in.emotional_state ? nlohmann::json(*in.emotional_state) : nullptr;
  p["half_life"] = in.half_life;
  p["idempotency_key"] = keyed ? nlohmann::json(*in.idempotency_key) : nullptr;
  p["importance"] = rec.importance;
  p["metadata"] = in.metadata;
  p["namespace"] = rec.namespace_;
  p["origin_actor"] = keyed ? nlohmann::json(actor_id) : nullptr;
  p["rid"] = rid;
  p["source"] = in.source;
  p["text"] = rec.text;
  p["type"] = in.memory_type;
  p["updated_at"] = now;
  p["valence"] = in.valence;
  return p;
}

}  // namespace vexlordb::memories
