// The entity links of a memory after its text was corrected: the rows of
// `memory_entities` that the new text no longer supports are dropped inside
// the correction's transaction, and the graph index is brought in line with
// the table once the correction has committed. And the links made before
// the capitals rule that the rule refuses, dropped once.

#ifndef VEXLORDB_CLAIMS_GRAPH_LINKS_H_
#define VEXLORDB_CLAIMS_GRAPH_LINKS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// Deletes every `memory_entities` row of `rid` whose entity name no longer
// occurs in `new_text` (graph::entity_matches_text over graph::tokenize).
// Runs on `conn` inside the caller's open transaction; returns the names of
// the links dropped. Throws Database.
std::vector<std::string> drop_stale_memory_entity_links_in_tx(Connection& conn,
                                                              std::string_view rid,
                                                              std::string_view new_text);

// Mirrors the memory's rows of `memory_entities` into the graph index: the
// memory is unlinked from every entity, then linked to each listed one.
// Reads on the writer connection and releases it before the graph index's
// write lock is taken. Throws Database; the graph index is untouched then.
void resync_memory_graph_links_after_correction(VexlorDB& db, std::string_view rid);

// Links made before the capitals rule (graph::match_word: a common word in
// capitals names only where it is written so) linked a name such as "IS"
// to every text that writes "is". Drops every `memory_entities` row whose
// name holds a kept-capitals word and whose memory's text (opened under the
// key) does not mention the name under the rule, and the graph index's
// link with it; returns how many were dropped. The table keeps no origin,
// so a link the host made with link_memory_entity of that shape goes too.
// A memory whose text does not open keeps its links (logged). One write
// transaction, which also records (meta key kCapitalsRuleLinksChecked)
// that the database's links were checked. Throws Database.
int64_t drop_links_the_capitals_rule_refuses(VexlorDB& db);

// Set in meta once the links were checked: the open checks them (a step
// this subsystem registers) only while it is absent.
inline constexpr std::string_view kCapitalsRuleLinksChecked = "entity_links_capitals_checked";

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_GRAPH_LINKS_H_
