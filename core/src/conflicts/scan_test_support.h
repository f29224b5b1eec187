// Fixtures for the conflict detectors' tests (header-only, not part of the
// library): claims, "relate" entries, entity links and consolidations
// written directly.

#ifndef VEXLORDB_CONFLICTS_SCAN_TEST_SUPPORT_H_
#define VEXLORDB_CONFLICTS_SCAN_TEST_SUPPORT_H_

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "engine/engine.h"

namespace vexlordb::testing {

// The defaults describe a live, asserted, positive claim in the "default" namespace without a
// source memory, so a test sets just the fields it is about.
struct ClaimRow {
  std::string src, rel_type, dst;
  std::string namespace_ = "default";
  int polarity = 1;
  std::string modality = "asserted";
  std::optional<double> valid_from, valid_to;
  // When empty, value_sides finds no memory for the claim and falls back on its "claim:" name and
  // the edge's entry.
  std::optional<std::string> source_memory_rid;
  int tombstoned = 0;
  double created_at = 1.0;
  bool logged = true;  // also write the "relate" entry naming the claim
};

// Writes the claim; returns its id (the target of its "relate" entry).
inline std::string put_claim(VexlorDB& db, const ClaimRow& c) {
  const std::string id = new_id();
  // The claim and its entry go in through one write call, so the entry is logged on the same
  // connection as the row it names.
  db.write([&](Connection& conn) {
    conn.execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned, polarity, "
        "modality, valid_from, valid_to, source_memory_rid, namespace) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        id, c.src, c.dst, c.rel_type, c.created_at, c.tombstoned, c.polarity, c.modality,
        c.valid_from, c.valid_to, c.source_memory_rid, c.namespace_);
    // With logged false, the claim exists but adds no entry for find_memory_for_edge to find; the
    // returned id is then the claim's alone.
    if (c.logged) {
      db.log_op_in_tx(conn, "relate", id,
                      {{"edge_id", id}, {"src", c.src}, {"dst", c.dst}, {"rel_type", c.rel_type},
                       {"weight", 1.0}, {"created_at", c.created_at}},
                      std::nullopt, std::nullopt, 0);
    }
  });
  return id;
}

// Writes the link row alone; a test that needs the entity's type calls put_entity as well.
inline void link_entity(VexlorDB& db, const std::string& rid, const std::string& entity) {
  db.write([&](Connection& c) {
    c.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid,
              entity);
  });
}

// first_seen and last_seen are both fixed at 1, so results do not depend on the clock.
inline void put_entity(VexlorDB& db, const std::string& name, const std::string& type) {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, 1, 1)",
        name, type);
  });
}

// Both arguments are memory ids: the consolidated memory first, then one of its sources. Call it
// once per source.
inline void put_consolidation_member(VexlorDB& db, const std::string& consolidation,
                                     const std::string& source) {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) VALUES "
        "(?1, ?2, x'00', 'me')",
        consolidation, source);
  });
}

}  // namespace vexlordb::testing

#endif  // VEXLORDB_CONFLICTS_SCAN_TEST_SUPPORT_H_
