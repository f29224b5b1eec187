// Incremental memory-entity links. A name is marked once a claim has linked
// it to every active memory that mentions it; from then on the memories are
// examined once each, as they are written or changed, against every marked
// name at once, and what they mention is listed until a claim of that name
// links it. A claim therefore looks only at what changed since, whatever the
// number of memories or the number that mention the name.
//
// The state lives in the database beside the links it describes (the
// schema script gives the tables and triggers). The invariant, for every
// marked name n:
//
//   every active memory whose text mentions n and whose rowid is at most
//   the frontier's memory rowid is linked to n in `memory_entities`, or
//   listed for n in `entity_link_pending`, or named by a recheck whose seq
//   is above the frontier's recheck seq; and the frontier's memory rowid is
//   at most the largest rowid of `memories`.
//
// SQL triggers queue a recheck whenever a memory's text changes, a memory
// becomes active again, a link of an active memory is deleted or a memory
// is inserted below the largest rowid, lower the frontier when the newest
// memory is deleted, and drop a listing once any writer links its pair; so
// the invariant holds whichever engine, process or write path changes the
// rows. A listed memory is matched again on its current text before it is
// linked, so a listing made stale by a later change is harmless.
// Everything here runs on the writer inside the caller's transaction and
// rolls back with it.

#ifndef VEXLORDB_CLAIMS_LINK_MARKS_H_
#define VEXLORDB_CLAIMS_LINK_MARKS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "claims/memory_links.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// Examines the memories written and the rechecks queued since the frontier
// against every marked name, lists what they mention and is not linked
// yet, moves the frontier to the horizon and drops the examined rechecks.
void advance_link_frontier(VexlorDB& db, Connection& conn);

// Whether `name` (whose first word, as graph::tokenize gives it, is
// `first_word`) is marked. Marks are filed under the first word's
// lower-case form, which a word written in capitals does not keep in
// graph::tokenize.
bool is_marked(Connection& conn, std::string_view first_word, std::string_view name);
void mark_name(Connection& conn, std::string_view first_word, std::string_view name);

// Takes the memories listed for the marked `name` (words `name_words`):
// those that are active and still mention it are appended to `out`; the
// listing is emptied.
void take_listed_memories(VexlorDB& db, Connection& conn, const std::string& name,
                          std::span<const std::string> name_words,
                          std::vector<MemoryEntityLink>& out);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_LINK_MARKS_H_
