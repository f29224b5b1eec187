// Which consolidation holds a memory, when several name it.
//
// Two databases may consolidate the same memory before either hears of the
// other's consolidation. Every database decides between them by one rule,
// read from the `consolidation_members` rows it holds, so all end the same
// whatever order the entries arrive in:
//
//   - A consolidation's place is its "consolidate" entry's clock value (its
//     members' when this log holds no such entry), then its rid.
//   - A memory belongs to the earliest consolidation that names it.
//   - A summary none of whose sources belongs to it (each went to an
//     earlier consolidation) is a copy of what they hold: it belongs, as
//     they do, to the earliest consolidation holding one of its sources.
//
// A memory that belongs to a consolidation names it in `consolidated_into`;
// the first time it comes to belong to one it keeps 30% of its importance,
// and an active one becomes consolidated (a forgotten one stays forgotten).
// It never stops belonging to one: a later consolidation only ever moves it
// to an earlier one, which changes nothing else.

#ifndef VEXLORDB_REPLICATION_HOLDERS_H_
#define VEXLORDB_REPLICATION_HOLDERS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "replication/materialize.h"

namespace vexlordb::replication {

// What a demoted memory keeps of its importance.
inline constexpr double kHeldImportanceFactor = 0.3;

// The consolidation memory `rid` belongs to by the rule above; none when
// no consolidation names it (nor, for a summary, its sources).
std::optional<std::string> holding_consolidation(Connection& conn, const std::string& rid);

// Brings the memories whose consolidation may have changed, because the
// members of consolidation `consolidation_rid` (with `sources`) have just
// been stored, in line with the rule: those sources, the summary itself and
// every summary above them. Rows change inside the transaction; the scoring
// cache follows after the commit.
void settle_holders(EntryContext& ctx, const std::string& consolidation_rid,
                    const std::vector<std::string>& sources);

}  // namespace vexlordb::replication

#endif  // VEXLORDB_REPLICATION_HOLDERS_H_
