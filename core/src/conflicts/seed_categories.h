// The substitution categories every database starts with.
//
// populate_seed_categories() writes the eight built-in categories of common
// technology choices and their members into substitution_categories and
// substitution_members. It runs on every open, so each statement is an
// INSERT OR IGNORE on a fixed id: a fresh database receives every seed row,
// a database that lost a seed row gets it back, and a seed row that is
// present is never changed (its confidence, status, times and hint stay).

#ifndef VEXLORDB_CONFLICTS_SEED_CATEGORIES_H_
#define VEXLORDB_CONFLICTS_SEED_CATEGORIES_H_

#include <array>
#include <span>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb::seed_categories {

struct SeedMember {
  std::string_view token_normalized;  // lower case, as compared
  std::string_view token_display;     // as shown to people
};

// Words that typically surround a member; stored as a compact JSON array.
struct SeedHint {
  std::string_view token_normalized;
  std::span<const std::string_view> words;
};

struct SeedCategory {
  std::string_view name;
  std::string_view conflict_mode;
  std::span<const SeedMember> members;       // in insertion order
  std::span<const SeedHint> context_hints;   // most members have none
};

// The built-in categories in insertion order: 8 categories, 80 members,
// 16 hints.
extern const std::array<SeedCategory, 8> kSeedCategories;

// Inserts every missing seed row. Category ids are "seed_{name}", member ids
// "seed_{name}_{token_normalized}". Members join the category that holds the
// seed name, whatever its id, so that a category of that name made after its
// seed row was lost cannot fail the open; when no category holds the name
// (another row took the seed id), that category's members are left out.
// Members get confidence 0.95, source and origin "seed", status "active", a
// 16-byte zero clock value and one shared created_at = updated_at (now,
// seconds). Takes no lock: the caller owns
// `conn`. No transaction surrounds the call; the first failing statement
// throws Database and the rows written before it stay.
void populate_seed_categories(Connection& conn);

}  // namespace vexlordb::seed_categories

#endif  // VEXLORDB_CONFLICTS_SEED_CATEGORIES_H_
