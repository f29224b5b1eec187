/*
 * Stores typed links between records, removes them and lists them for one record. A new link
 * passes through link_core, which checks the endpoints, returns a row already stored for the
 * triple, applies the rules on what may be linked, and then writes the row and its operation-log
 * entry in one savepoint. Removal changes the row and logs the change in one write transaction,
 * while listings run on a reader inside a read transaction. The functions share the record_links
 * table, whose status and selection_state columns together decide whether a listing shows a row.
 */
#include "memories/links.h"

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/savepoint.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"
#include "memories/supersedes.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kLogTarget = "vexlordb::engine";

// The checks need no database access, so they can run before a transaction is open as well as
// inside one.
void validate_endpoints(std::string_view source_rid, std::string_view target_rid) {
  if (source_rid.empty()) throw VexlorDbError::InvalidInput("link: source_rid must be non-empty");
  if (target_rid.empty()) throw VexlorDbError::InvalidInput("link: target_rid must be non-empty");
  if (source_rid == target_rid) {
    throw VexlorDbError::InvalidInput("link: a record cannot link to itself");
  }
}

// The first of the two records that is forgotten, if any.
std::optional<std::string> forgotten_endpoint(Connection& conn, std::string_view source_rid,
                                              std::string_view target_rid) {
  // The comparison rid = ?1 yields 1 for the source and 0 for the target, so with both forgotten
  // the source is the one reported. A rid with no row in memories matches nothing and therefore
  // does not count as forgotten.
  Statement st = conn.prepare(
      "SELECT rid FROM memories WHERE rid IN (?1, ?2) AND consolidation_status = 'tombstoned' "
      "ORDER BY rid = ?1 DESC LIMIT 1");
  st.bind_all(source_rid, target_rid);
  if (!st.step()) return std::nullopt;
  return st.checked_text(0);
}

// Finds the row of the triple whatever its state, because a retracted or broken row still occupies
// the triple. The false in the result tells callers that nothing was inserted.
std::optional<LinkOutcome> existing_link(Connection& conn, std::string_view source_rid,
                                         std::string_view target_rid, std::string_view type_name) {
  Statement st = conn.prepare(
      "SELECT link_id, status, selection_state FROM record_links WHERE source_rid = ?1 AND "
      "target_rid = ?2 AND link_type = ?3");
  st.bind_all(source_rid, target_rid, type_name);
  if (!st.step()) return std::nullopt;
  return LinkOutcome{st.checked_text(0), false, st.checked_text(1), st.checked_text(2)};
}

// Appends the rows of one listing statement (the other end, the link type,
// created_at and the link id) to `out`. A damaged row (a value of the
// wrong storage class, a text that is not UTF-8) is left out with an error
// log naming the link.
void append_linked(Connection& conn, std::string_view sql, std::string_view rid,
                   const std::optional<std::string>& type_name, std::string_view direction,
                   std::vector<LinkedRecord>& out) {
  Statement st = conn.prepare(sql);
  // Each listing statement must use exactly ?1 for the queried rid and ?2 for the type. An absent
  // type is meant to arrive as NULL, which turns the type filter off.
  st.bind_all(rid, type_name);
  while (st.step()) {
    // The link id in column 3 is fetched only to name the row in the error log. One damaged row is
    // skipped and the loop goes on, so the remaining links are still listed.
    std::optional<LinkedRecord> linked =
        intact_row(SealedRow{"record link", st.column_text_view(3)}, [&] {
          return LinkedRecord{st.checked_text(0), st.checked_text(1),
                              st.checked_double(2), std::string(direction)};
        });
    if (linked) out.push_back(std::move(*linked));
  }
}

}  // namespace

LinkOutcome link_core(VexlorDB& db, Connection& conn, std::string_view source_rid,
                      const RecordLink& link) {
  validate_endpoints(source_rid, link.target_rid);
  const std::string type_name = link.link_type.as_str();
  const double created_at = now_secs();
  // This one id becomes both the link_id of the row and the op_id of its log entry, and the
  // payload repeats it as edge_id.
  const std::string link_id = new_id();
  // Ticked under the writer, so clock order follows commit order.
  const std::array<uint8_t, 16> hlc = db.tick_hlc().to_bytes();
  const int64_t generation = db.applied_generation();

  // This lookup must stay ahead of the endpoint checks. If a supports b was stored and b was
  // forgotten later, linking again returns the stored row and its state instead of throwing
  // InvalidLinkEndpoints.
  if (std::optional<LinkOutcome> existing =
          existing_link(conn, source_rid, link.target_rid, type_name)) {
    return std::move(*existing);
  }
  // A supersedes link is judged by its gate alone; the forgotten-endpoint check below covers the
  // other types.
  if (link.link_type.kind() == LinkType::Supersedes) {
    gate_supersedes(db, conn, source_rid, link.target_rid);
  } else if (std::optional<std::string> gone =
                 forgotten_endpoint(conn, source_rid, link.target_rid)) {
    // A link is live only between records that are not forgotten; one made
    // to a forgotten record would be stored broken, and every database that
    // receives it must store it the same way.
    throw VexlorDbError::InvalidLinkEndpoints(
        str_cat("link endpoint ", *gone, " is forgotten; a link to it would never be live"));
  }

  const nlohmann::json payload = {
      {"created_at", created_at},
      {"edge_hlc_hex", hex_lower(hlc)},
      {"edge_id", link_id},
      {"link_type", type_name},
      {"selection_state", "selected"},
      {"source_rid", std::string(source_rid)},
      {"target_rid", link.target_rid},
  };
  // Serialized before the savepoint opens, so a failure here happens before either insert.
  const std::string payload_json = payload_text(payload);

  SavepointGuard savepoint(conn, "link_core_txn");
  conn.execute(
      "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
      "selection_state, created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, 'active', "
      "'selected', ?5, ?6, ?7)",
      link_id, source_rid, link.target_rid, type_name, created_at,
      std::span<const uint8_t>(hlc), db.actor_id());
  // The target_rid column of the log entry holds the link's source; the link's own target is found
  // only in the payload. Time, clock value and actor match those of the row.
  conn.execute(
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied, applied_generation) VALUES (?1, 'link', ?2, ?3, "
      "?4, ?5, ?6, NULL, ?7, 1, ?8)",
      link_id, created_at, source_rid, payload_json, db.actor_id(),
      std::span<const uint8_t>(hlc), db.actor_id(), generation);
  savepoint.release();
  return LinkOutcome{link_id, true, "active", "selected"};
}

LinkOutcome link_core(VexlorDB& db, std::string_view source_rid, const RecordLink& link) {
  validate_endpoints(source_rid, link.target_rid);  // refused before the writer is taken
  return db.write([&](Connection& conn) { return link_core(db, conn, source_rid, link); });
}

void require_live(const LinkOutcome& outcome, std::string_view source_rid,
                  const RecordLink& link) {
  if (outcome.live()) return;
  throw VexlorDbError::InvalidInput(
      str_cat("link: the ", link.link_type.as_str(), " link ", source_rid, " -> ",
              link.target_rid, " exists as ", outcome.link_id, " but is not live (status ",
              outcome.status, ", selection_state ", outcome.selection_state,
              "); linking again does not revive it"));
}

std::string link(VexlorDB& db, std::string_view source_rid, const RecordLink& link) {
  // The write transaction has ended before the liveness check. A refusal there still leaves
  // nothing new behind, since a row that is not live can only be one that existed already.
  LinkOutcome outcome = link_core(db, source_rid, link);
  require_live(outcome, source_rid, link);
  // Asking again for a live link returns the same id without adding further ranking labels.
  if (outcome.inserted) {
    LOG_DEBUG(kLogTarget, "link added",
              {{"link_id", outcome.link_id}, {"link_type", link.link_type.as_str()}});
    subsystems::note_caller_used(db, source_rid);
    subsystems::note_caller_used(db, link.target_rid);
  }
  return std::move(outcome.link_id);
}

bool unlink(VexlorDB& db, std::string_view source_rid, std::string_view target_rid,
            const LinkType& link_type) {
  const std::string type_name = link_type.as_str();
  const nlohmann::json payload = {{"link_type", type_name},
                                  {"source_rid", std::string(source_rid)},
                                  {"target_rid", std::string(target_rid)}};
  const bool changed = db.write([&](Connection& conn) {
    bool row_changed = false;
    if (link_type.kind() == LinkType::Supersedes) {
      // A supersedes row is never deleted: retracted, it keeps the history
      // of the chain, and the target's candidates are folded again.
      row_changed =
          conn.execute(
              "UPDATE record_links SET selection_state = 'retracted' WHERE source_rid = ?1 AND "
              "target_rid = ?2 AND link_type = ?3 AND selection_state != 'retracted'",
              source_rid, target_rid, type_name) > 0;
      // Runs after the update and in the same transaction, so the refold sees the row as
      // retracted. A second unlink matches no row, and so neither refolds nor logs.
      if (row_changed) refold_supersedes_target(conn, target_rid);
    } else {
      // The deleted row frees the triple, so a later link gets a new row and id. A retracted
      // supersedes row keeps its triple occupied instead.
      row_changed = conn.execute(
                        "DELETE FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 "
                        "AND link_type = ?3",
                        source_rid, target_rid, type_name) > 0;
    }
    if (row_changed) {
      const int64_t generation = db.applied_generation();
      db.log_op_in_tx(conn, "unlink", std::string(source_rid), payload, std::nullopt,
                      std::nullopt, generation);
    }
    return row_changed;
  });
  if (changed) LOG_DEBUG(kLogTarget, "link removed", {{"link_type", type_name}});
  return changed;
}

std::vector<LinkedRecord> linked_records(VexlorDB& db, std::string_view rid,
                                         LinkDirection direction,
                                         const std::optional<LinkType>& link_type) {
  const std::optional<std::string> type_name =
      link_type ? std::optional<std::string>(link_type->as_str()) : std::nullopt;
  std::vector<LinkedRecord> out;
  // A reader, not the writer: a recall following links (recall_with_links)
  // never waits for a write. Every list is read from one state of the table.
  ConnectionGuard conn = db.reader();
  // Without this transaction, a write landing between the listing statements could make the lists
  // disagree.
  const ReadTransaction snapshot(*conn);
  if (direction != LinkDirection::Inbound) {
    append_linked(*conn,
                  "SELECT target_rid, link_type, created_at, link_id FROM record_links WHERE "
                  "source_rid = ?1 AND status = 'active' AND selection_state = 'selected' AND "
                  "(?2 IS NULL OR link_type = ?2) ORDER BY created_at ASC",
                  rid, type_name, "outbound", out);
  }
  if (direction != LinkDirection::Outbound) {
    append_linked(*conn,
                  "SELECT source_rid, link_type, created_at, link_id FROM record_links WHERE "
                  "target_rid = ?1 AND status = 'active' AND selection_state = 'selected' AND "
                  "(?2 IS NULL OR link_type = ?2) ORDER BY created_at ASC",
                  rid, type_name, "inbound", out);
  }
  // Contradiction is symmetric: a one-way listing also shows the
  // contradicts links of the other way (Both lists them already).
  const bool contradicts_asked = !link_type || link_type->kind() == LinkType::Contradicts;
  // For an outbound listing of a with no type given, where b contradicts a and c supports a, only
  // b is added here, marked inbound. These rows follow the first list, so the whole result is not
  // in created_at order.
  if (direction != LinkDirection::Both && contradicts_asked) {
    if (direction == LinkDirection::Outbound) {
      // The type test is always true here, but it keeps ?2 in the statement for append_linked to
      // bind.
      append_linked(*conn,
                    "SELECT source_rid, link_type, created_at, link_id FROM record_links WHERE "
                    "target_rid = ?1 AND status = 'active' AND selection_state = 'selected' AND "
                    "link_type = 'contradicts' AND (?2 IS NULL OR link_type = ?2) ORDER BY "
                    "created_at ASC",
                    rid, type_name, "inbound", out);
    } else {
      append_linked(*conn,
                    "SELECT target_rid, link_type, created_at, link_id FROM record_links WHERE "
                    "source_rid = ?1 AND status = 'active' AND selection_state = 'selected' AND "
                    "link_type = 'contradicts' AND (?2 IS NULL OR link_type = ?2) ORDER BY "
                    "created_at ASC",
                    rid, type_name, "outbound", out);
    }
  }
  return out;
}

}  // namespace vexlordb::memories
