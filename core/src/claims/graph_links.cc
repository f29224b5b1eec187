/*
 * Removes memory-to-entity links that a memory's text does not support, first in the
 * `memory_entities` table and then in the in-memory graph index. For a corrected memory these are
 * two calls: the drop runs in the caller's transaction, and the resync, made after the commit,
 * copies what the table then holds. The sweep for the capitals rule does both steps itself and is
 * registered as an attach step, where a meta key keeps it from running again. In both paths the
 * table is the source and the graph follows it.
 */
#include "claims/graph_links.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"
#include "knowledge/graph.h"

namespace vexlordb::claims {

namespace {

// The names linked to memory `rid`; a link whose name is not text (or not
// UTF-8) is damaged and links nothing.
std::vector<std::string> linked_entities(Connection& conn, std::string_view rid) {
  Statement st = conn.prepare("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
  st.bind(1, rid);
  std::vector<std::string> names;
  while (st.step()) {
    if (std::optional<std::string> name = intact_link_name(st, 0, rid)) {
      names.push_back(std::move(*name));
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> drop_stale_memory_entity_links_in_tx(Connection& conn,
                                                              std::string_view rid,
                                                              std::string_view new_text) {
  std::vector<std::string> dropped;
  // The names are collected in full before the first delete, so no row is removed from under an
  // open scan.
  std::vector<std::string> names = linked_entities(conn, rid);
  if (names.empty()) return dropped;
  const std::vector<std::string> words = graph::tokenize(new_text);
  for (std::string& name : names) {
    if (graph::entity_matches_text(name, words)) continue;
    // A name is reported only if a row really went. Should it be listed twice, the first delete
    // takes both rows and the second finds none.
    if (conn.execute("DELETE FROM memory_entities WHERE memory_rid = ?1 AND entity_name = ?2", rid,
                     name) > 0) {
      dropped.push_back(std::move(name));
    }
  }
  return dropped;
}

void resync_memory_graph_links_after_correction(VexlorDB& db, std::string_view rid) {
  std::vector<std::string> names;
  {
    // The inner scope ends the guard before the graph's write lock is requested, so the two are
    // never held together here.
    ConnectionGuard conn = db.writer();
    names = linked_entities(*conn, rid);
  }
  db.with_graph_write([&](GraphIndex& graph) {
    // Unlinking first is what removes links the table has lost; adding the listed names alone
    // would leave them. Both steps run in one graph write.
    graph.unlink_memory(rid);
    for (const std::string& name : names) graph.link_memory(rid, name);
  });
}

int64_t drop_links_the_capitals_rule_refuses(VexlorDB& db) {
  std::vector<std::pair<std::string, std::string>> dropped;  // (rid, name)
  db.write([&](Connection& conn) {
    // Only a name with two capitals in a row can hold a kept-capitals word.
    Statement st = conn.prepare(
        "SELECT me.memory_rid, me.entity_name, m.text FROM memory_entities me JOIN memories m "
        "ON m.rid = me.memory_rid WHERE me.entity_name GLOB '*[A-Z][A-Z]*'");
    // One name may link to many memories, so its words are tokenized once and reused.
    std::unordered_map<std::string, std::vector<std::string>> name_words;
    while (st.step()) {
      std::optional<std::pair<std::string, std::string>> link = intact_link(st, 0, 1);
      if (!link) continue;
      std::string& name = link->second;
      // The name is passed as an lvalue and copied into the map, so moving it into `dropped` later
      // leaves the cached key intact.
      auto [words, added] = name_words.try_emplace(name);
      if (added) words->second = graph::tokenize(name);
      // The GLOB only narrows the scan to names with two adjacent capitals; this test on whole
      // words decides whether the rule concerns the name.
      if (std::none_of(words->second.begin(), words->second.end(), graph::is_kept_capitals)) {
        continue;
      }
      std::string& rid = link->first;
      const std::optional<std::string> text = unless_damaged(
          rid, [&] { return open_record_text(db.encryption(), rid, "text", st.checked_text(2)); });
      // A text that did not open proves nothing about the name, so the link stays.
      if (!text || graph::words_contain_run(graph::tokenize(*text), words->second)) continue;
      dropped.emplace_back(std::move(rid), std::move(name));
    }
    Statement drop =
        conn.prepare("DELETE FROM memory_entities WHERE memory_rid = ?1 AND entity_name = ?2");
    for (const auto& [rid, name] : dropped) {
      drop.bind_all(rid, name);
      drop.run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must precede the next pair.
      drop.reset();
    }
    // Written in the same transaction as the deletes: if one of them throws, the key is not set
    // either and the check remains due.
    VexlorDB::put_meta(conn, kCapitalsRuleLinksChecked, "1");
  });
  // Reached only when the write has succeeded; an exception from it leaves the graph as it was.
  if (!dropped.empty()) {
    db.with_graph_write([&](GraphIndex& graph) {
      for (const auto& [rid, name] : dropped) graph.unlink_memory_entity(rid, name);
    });
    LOG_INFO("vexlordb::claims", "links the capitals rule refuses were dropped",
             {{"links", std::to_string(dropped.size())}});
  }
  return static_cast<int64_t>(dropped.size());
}

namespace {

// Runs once per database: at the first open under the rule, with the key
// when the database is encrypted (the texts must be read). A failure is
// logged and leaves the check to the next open.
void check_capitals_rule_links(VexlorDB& db) {
  {
    // The guard covers just this lookup and is gone before the sweep starts its own write.
    ConnectionGuard conn = db.writer();
    if (VexlorDB::get_meta(*conn, kCapitalsRuleLinksChecked)) return;
  }
  try {
    drop_links_the_capitals_rule_refuses(db);
  } catch (const VexlorDbError& e) {
    LOG_WARN("vexlordb::claims", "links were not checked against the capitals rule",
             {{"error", e.message()}});
  }
}

const subsystems::RegisterAttachStep kCheckCapitalsRuleLinks(
    {.order = 20, .name = "links the capitals rule refuses", .attach = &check_capitals_rule_links});

}  // namespace

}  // namespace vexlordb::claims
