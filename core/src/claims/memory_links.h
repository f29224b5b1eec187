// Memory-entity links: a row (memory_rid, entity_name) of `memory_entities`
// says that the memory's text mentions the entity; the graph index mirrors
// the table. A memory mentions a name when the name's words, lower-cased,
// occur contiguously among the words of the memory's plain text
// (graph::entity_matches_text over graph::tokenize). Links are added here,
// never removed (graph_links.h drops stale ones after a correction), and no
// operation-log entry is written.

#ifndef VEXLORDB_CLAIMS_MEMORY_LINKS_H_
#define VEXLORDB_CLAIMS_MEMORY_LINKS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// A (memory rid, entity name) pair.
using MemoryEntityLink = std::pair<std::string, std::string>;

// Stores the link (ignored when the pair exists) and mirrors it into the
// graph index, whether or not the row was new. Neither the memory nor the
// entity has to exist; no entity row is made. Throws Database.
void link_memory_entity(VexlorDB& db, std::string_view memory_rid, std::string_view entity_name);

// Matches every active memory (every namespace) against every entity name
// and links each match; returns the number of matches, pairs already linked
// included, so a second run over unchanged data returns the same number.
// The links commit in one transaction, then the graph index follows.
// Throws Database, or the decryption error of a memory's text before
// anything is written.
uint64_t backfill_memory_entities(VexlorDB& db);

// The most memories a pass of backfill_changed_memory_entities examines
// past its frontier.
inline constexpr uint64_t kBackfillMemoriesPerPass = 1000;

// The backfill of what changed since its last pass, for the maintenance
// cycle: the links backfill_memory_entities would add, found by looking only
// at the memories written, corrected or made active again since (matched
// against every entity name) and at the entity names added since (matched
// against the memories examined before, through the full-text index). A
// pass examines at most `max_memories` (at least one) memories past its
// frontier, the oldest first, and the next pass resumes above them; so a
// file with no frontier, whose every memory is new, is backfilled over
// several passes, and once a pass finds fewer new memories than the bound
// the links are those one whole backfill makes. What was examined is kept
// in the file (`entity_backfill_frontier`, with triggers that queue a
// memory for a recheck in `entity_backfill_rechecks` when its text changes,
// it becomes active again or one of its links is deleted, and that move the
// frontier back when a row is inserted below it), so every engine, process
// or replicated write is seen. The pass runs in one write transaction;
// links it finds are inserted and mirrored into the graph index; returns
// the number of pairs it matched (linked before or not), which over
// unchanged data is 0. Throws Database, or a memory's decryption error
// before anything is written.
uint64_t backfill_changed_memory_entities(VexlorDB& db,
                                          uint64_t max_memories = kBackfillMemoriesPerPass);

// The matches backfill_memory_entities links, without writing anything:
// ordered by memory, then by entity in the order the entities table returns
// them. Throws Database, or a memory's decryption error.
std::vector<MemoryEntityLink> find_memory_entity_matches(VexlorDB& db);

// Inside the caller's open transaction on `conn`: links each name (in order)
// to the active memories that mention it and are not linked to it yet;
// names without words are skipped. The first time a name is linked, its
// candidates come from the full-text index (every word of the name must
// occur in the text) and are confirmed on their plain text; an encrypted
// database, whose full-text index holds sealed text, reads its active
// memories once for all such names. From then on the name is marked and
// only what changed since is looked at (claims/link_marks.h): the
// memories written or changed since any claim are examined once against
// every marked name, and the name's listed memories are linked. A text that
// does not decrypt is matched as stored. Returns the pairs inserted, for the
// caller to mirror into the graph index after its commit. Throws Database.
std::vector<MemoryEntityLink> link_names_to_memories_in_tx(VexlorDB& db, Connection& conn,
                                                           std::span<const std::string> names);

// Inside the caller's open transaction on `conn`: links each name (in order)
// to the active memories recorded after the memory `rid` (a larger rowid)
// that mention it and are not linked to it yet; nothing when `rid` has no
// row. For the extraction of a memory that makes a name known: a memory
// recorded after it may have been extracted first (two workers, or one
// pass that prepares both before writing either) and missed the name, and
// this links it, so a memory's links to the names its predecessors made
// known never depend on the order the extractions ran in. Found through
// the full-text index, or on an encrypted database by reading the memories
// above the rowid (the extraction backlog). Returns the pairs inserted, for
// the caller to mirror into the graph index after its commit. Throws
// Database.
std::vector<MemoryEntityLink> link_names_to_later_memories_in_tx(
    VexlorDB& db, Connection& conn, std::span<const std::string> names, std::string_view rid);

// Mirrors `links` into the graph index (takes its write lock).
void link_in_graph_index(VexlorDB& db, std::span<const MemoryEntityLink> links);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_MEMORY_LINKS_H_
