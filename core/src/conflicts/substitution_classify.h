// What kind of contradiction two similar texts are: the words only one of
// them has are searched for a substituted value (a time word, a date, two
// members of one substitution category, two entities of one type).

#ifndef VEXLORDB_CONFLICTS_SUBSTITUTION_CLASSIFY_H_
#define VEXLORDB_CONFLICTS_SUBSTITUTION_CLASSIFY_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "conflicts/conflict_store.h"

namespace vexlordb {

class Connection;

namespace conflicts {

class MemberTokenForm;

// The entities by Unicode lower-cased name, read once on first use (SQLite's
// LOWER folds ASCII only, so "ÉLODIE" would never meet "élodie" in SQL).
// Several names with one lower-cased form: the first row read wins. One
// object serves one scan; it is not safe for concurrent use.
class EntityTypeIndex {
 public:
  struct Entry {
    std::string name;         // as stored
    std::string entity_type;  // NULL reads as "unknown"
  };
  // The entity whose lower-cased name is `lowered`, or none. A failed read
  // counts as an empty table.
  const Entry* find(Connection& conn, std::string_view lowered);

 private:
  std::optional<std::unordered_map<std::string, Entry>> by_lower_;
};

struct SubstitutionVerdict {
  ConflictType type = ConflictType::kMinor;
  std::optional<std::string> label;  // how the two texts differ, when found

  bool operator==(const SubstitutionVerdict&) const = default;
};

// Classifies the pair (text_a, text_b) on `conn`, held by the caller. Never
// throws for the database: a failed lookup counts as no match. Member
// lookups go through `form`, so keyed members of an encrypted database
// match as plain ones do.
SubstitutionVerdict classify_entity_substitution(Connection& conn, const MemberTokenForm& form,
                                                 EntityTypeIndex& entities,
                                                 std::string_view text_a, std::string_view text_b);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_SUBSTITUTION_CLASSIFY_H_
