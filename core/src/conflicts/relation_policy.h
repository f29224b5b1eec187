// Which relations hold one value at a time, the one rule every relation
// conflict detector (the claim scan, the memory scan's relation detector,
// the edge conflicts of a replicated relation) asks: two values of such a
// relation for one subject contradict each other; two of a relation that
// holds several (works_at, likes, knows, ...) say two things.
//
// The rule, in this order:
//   1. the database's `relation_policies` row of the relation for the
//      namespace, else its row for every namespace ('*');
//   2. else the built-in row of the relation, applied in code and never
//      written to the database (a new file's table is empty; a file
//      migrated from before the table existed holds these rows): one value for
//      ceo_of, cto_of, cfo_of, leads, married_to (dates required, an
//      undated pair of medium severity), born_in, headquartered_in,
//      acquired, subsidiary_of (dates not required); several for founded,
//      works_at, speaks;
//   3. else, with no row of either kind, one value for the facts about a
//      person age, email, phone, spouse, birthday, lives_in, hometown,
//      full_name and the preferences favorite and prefers; several for
//      every other relation (likes, dislikes, knows, ...).

#ifndef VEXLORDB_CONFLICTS_RELATION_POLICY_H_
#define VEXLORDB_CONFLICTS_RELATION_POLICY_H_

#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

class Connection;

namespace conflicts {

// One row of `relation_policies`, as the detectors read it.
struct RelationPolicy {
  bool overlap_allowed = false;  // the relation holds several values at once
  bool temporal_required = false;
  std::string missing_time_severity = "medium";
};

// The policy of `rel_type` in `namespace_` (rules 1 and 2 above; names
// matched exactly, case-sensitive); none when neither kind of row names it. A row
// that cannot be read counts as no row. Runs on the caller's connection.
std::optional<RelationPolicy> relation_policy(Connection& conn, std::string_view rel_type,
                                              std::string_view namespace_);

// Whether `rel_type` holds one value at a time in `namespace_`: its policy
// does not allow overlap, or, without one, rule 3 says so.
bool holds_one_value(Connection& conn, std::string_view rel_type, std::string_view namespace_);
// The same for a policy read already (relation_policy's result).
bool holds_one_value(const std::optional<RelationPolicy>& policy, std::string_view rel_type);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_RELATION_POLICY_H_
