// Conflict reclassification: the host sets a conflict's kind, and the words
// in which the two memories differ teach the substitution categories.
//
// From the differing words (reclassify_token_set of each memory's text, the
// words of one set missing from the other), in byte order:
//  - promotion: a word of each side is an active member of one category;
//    both members get confidence 1.0 (a source ranked below
//    "user_confirmed" becomes it);
//  - extension: a word of one side has a category and the other side has
//    exactly one meaningful word without one; that word joins the category
//    (user_confirmed, 1.0);
//  - invention: no differing word has a category, each side has exactly one
//    meaningful word, and the same two words were reclassified before; a
//    provisional category "learned_{a}_{b}" is made with both as members.
//
// Each call runs in one write transaction: the learning, the conflict's new
// kind and priority and its "conflict_reclassify" entry commit together or
// not at all.
//
// On an encrypted database no memory word leaves it in the clear: members
// are stored in keyed form (substitution_token_form.h); an invented
// category is named from the keyed forms ("learned_" and the first 16 hex
// digits of each); the entry's word lists ("diff_a", "diff_b") and
// "learned_members" are sealed, and it carries the keyed forms of the words
// in "diff_a_keys" and "diff_b_keys" for later pair counts.

#ifndef VEXLORDB_CONFLICTS_SUBSTITUTION_RECLASSIFY_H_
#define VEXLORDB_CONFLICTS_SUBSTITUTION_RECLASSIFY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/conflict_tokens.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace conflicts {

class MemberTokenForm;

struct ReclassifyResult {
  std::string conflict_id;
  std::string old_type;
  std::string new_type;
  std::vector<LearnedMember> learned_members;  // in the order learned
  std::optional<std::string> category_created;  // the category this call made

  bool operator==(const ReclassifyResult&) const = default;
};

// The priority a reclassified conflict gets: identity_fact "critical",
// preference and temporal "high", consolidation "medium", anything else
// "low".
const char* reclassified_priority(std::string_view new_type);

// Sets the conflict's kind (any non-empty text, stored as given) and its
// priority, learns from its memories (absent ones count as empty text) and
// logs "conflict_reclassify" with the conflict as target. The conflict's
// status plays no part. Takes the writer; the caller must not hold it.
// Throws NotFound "conflict: <id>" (nothing written), InvalidInput for an
// empty or ill-formed UTF-8 kind, Database, Encryption.
ReclassifyResult reclassify_conflict(VexlorDB& db, std::string_view conflict_id,
                                     std::string_view new_type);

// The number of "conflict_reclassify" entries whose word lists (both lists
// together) hold both words, each as a whole word. Never throws: a failure
// counts as 0.
int64_t count_reclassify_pair_occurrences(VexlorDB& db, std::string_view token_a,
                                          std::string_view token_b);
int64_t count_reclassify_pair_occurrences(Connection& conn, const MemberTokenForm& form,
                                          std::string_view token_a, std::string_view token_b);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_SUBSTITUTION_RECLASSIFY_H_
