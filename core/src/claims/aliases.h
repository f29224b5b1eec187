// Alias resolution: the canonical spelling of an entity name.
//
// `entity_aliases` maps an alias to a canonical name per namespace; rows of
// the namespace "default" hold in every namespace. Names are compared as
// exact bytes (SQLite's binary text equality): no trimming and no case
// folding, so "Bob" and "bob" are different aliases, and non-ASCII names
// ("Zoë Ångström") match exactly as stored. Resolution is one hop: a
// canonical name that is itself an alias is not followed.

#ifndef VEXLORDB_CLAIMS_ALIASES_H_
#define VEXLORDB_CLAIMS_ALIASES_H_

#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// The canonical name of `name` in `namespace_`, else in "default", else
// `name` itself. Takes the writer connection for the lookup, so the caller
// must not hold it. Never throws: a failed lookup counts as a missing alias.
std::string resolve_alias(VexlorDB& db, std::string_view name, std::string_view namespace_);

// The same lookup on a connection the caller holds (for example inside an
// open write transaction). Never throws.
std::string resolve_alias_on(Connection& conn, std::string_view name,
                             std::string_view namespace_);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_ALIASES_H_
