// The substitution-category store: named sets of interchangeable tokens
// (database products, cloud providers, ...). Two memories that differ only
// in naming two members of one category make an exclusive choice; the
// conflict detectors ask this store for such pairs, and reclassification
// teaches it new members and categories.
//
// Tables (engine/schema.sql): substitution_categories (UNIQUE name) and
// substitution_members (UNIQUE(category_id, token_normalized)). Seed rows
// come from seed_categories.h; learned members on an encrypted database are
// stored in keyed form (substitution_token_form.h).
//
// Invariants:
//  - A category's status is "active" (seed categories and categories the
//    host creates) or "provisional" (invented by reclassification), and is
//    never changed once written. Only active categories match in
//    shared_category().
//  - A member's source only moves up in rank (seed 3 > user_confirmed and
//    any other text 2 > llm_suggested 1): an existing member is overwritten
//    only by a strictly higher-ranked source. Only seeding writes the source
//    "seed"; every other writer is refused it, so a host can neither
//    overwrite a seed member nor make a member that a reset cannot remove.
//  - A member written with the source "llm_suggested" is "pending": listed,
//    but neither counted, found nor matched until a higher-ranked write
//    makes it "active".
//
// Locking: the forms taking only VexlorDB& take the writer connection (a
// write transaction for writes) and must not be called while the caller
// holds it; the forms taking a Connection& run on the connection the caller
// holds, inside its transaction for writes. Each write and its
// operation-log entry commit together.

#ifndef VEXLORDB_CONFLICTS_SUBSTITUTION_STORE_H_
#define VEXLORDB_CONFLICTS_SUBSTITUTION_STORE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace conflicts {

class MemberTokenForm;

inline constexpr std::string_view kSourceSeed = "seed";
inline constexpr std::string_view kSourceUserConfirmed = "user_confirmed";
inline constexpr std::string_view kSourceLlmSuggested = "llm_suggested";

inline constexpr std::string_view kCategoryActive = "active";
inline constexpr std::string_view kCategoryProvisional = "provisional";

// The rank of a member source (exact, case-sensitive match).
uint8_t source_rank(std::string_view source);

// One listed category.
struct SubstitutionCategory {
  std::string id;
  std::string name;
  std::string conflict_mode;
  std::string status;
  int64_t member_count = 0;  // members whose status is "active"

  bool operator==(const SubstitutionCategory&) const = default;
};

// One listed member. For a member stored in keyed form the listing opens
// the sealed display and reports its lower-cased form as token_normalized.
struct SubstitutionMember {
  std::string id;
  std::string category_name;
  std::string token_normalized;
  std::string token_display;
  double confidence = 0;
  std::string source;
  std::string status;

  bool operator==(const SubstitutionMember&) const = default;
};

// A category found for a token.
struct CategoryRef {
  std::string id;
  std::string name;

  bool operator==(const CategoryRef&) const = default;
};

// Every category ordered by name. A damaged category (a value of the wrong
// storage class, a text that is not UTF-8) is left out with an error log
// naming it. Throws Database.
std::vector<SubstitutionCategory> substitution_categories(VexlorDB& db);

// The members of the named category, any status, highest confidence first,
// then by stored token; empty for a name no category has. A damaged member
// (a sealed display that does not open, a value of the wrong storage
// class) is left out with an error log naming it. Throws Database.
std::vector<SubstitutionMember> substitution_members(VexlorDB& db, std::string_view category_name);

// A category holding `token` (already normalised) as an active member,
// whatever the category's status; the first the database produces when
// there are several. Never throws: a failure counts as none.
std::optional<CategoryRef> find_member_category(VexlorDB& db, std::string_view token);
std::optional<CategoryRef> find_member_category(Connection& conn, const MemberTokenForm& form,
                                                std::string_view token);

// The detectors' pair lookup: an active category in which both tokens are
// active members with confidence of at least 0.6, as (name, conflict mode).
// Never throws: a failure counts as none.
std::optional<std::pair<std::string, std::string>> shared_category(
    Connection& conn, const MemberTokenForm& form, std::string_view token_a,
    std::string_view token_b);

// What every row written by one call shares.
struct RowStamp {
  double now = 0;
  std::array<uint8_t, 16> hlc{};
  std::string origin_actor;
};
// Now, one tick of the engine's clock and its actor id.
RowStamp new_row_stamp(VexlorDB& db);

struct EnsuredCategory {
  std::string id;
  bool created = false;
};

// The id of the category `name`, inserting it (exclusive, with `status`)
// when missing. An existing category is left exactly as it is. Throws
// Database.
EnsuredCategory ensure_substitution_category(Connection& conn, std::string_view name,
                                             std::string_view status, const RowStamp& stamp);

struct NewMember {
  std::string category_id;
  std::string token_normalized;
  std::string token_display;
  double confidence = 0;
  std::string source;
};

// Inserts the member, or overwrites an existing one of the same token in
// the category when `source` ranks strictly higher (keeping its id, times
// and hint). Returns true only when a new row was inserted. Writes in keyed
// form when `form` is keyed, unless the category already holds the token
// in plain form (a seed member), which is then the row addressed.
// Throws InvalidInput for the source "seed", Database (a confidence outside
// [0, 1] or an unknown category id included).
bool add_member_to_category(Connection& conn, const MemberTokenForm& form,
                            const NewMember& member, const RowStamp& stamp);

// One member the host submits: a token and its confidence.
struct SubmittedMember {
  std::string token;
  double confidence = 0;
};

// Ensures the category (active, exclusive), then adds every member with its
// full-Unicode lower-cased token as token_normalized and the token as given
// as token_display; logs "category_create" when the category is new and
// always "member_add". Returns the number of members inserted. All or
// nothing: one transaction. Throws InvalidInput before writing anything
// for an empty or ill-formed UTF-8 name or token, a confidence that is not
// a number in [0, 1], and the source "seed"; Database, Encryption.
uint64_t learn_category_members(VexlorDB& db, std::string_view category_name,
                                std::span<const SubmittedMember> members,
                                std::string_view source = kSourceLlmSuggested);

// Deletes every member of the category whose source is not "seed" and logs
// "category_reset"; the category row stays. Returns the number deleted.
// Throws NotFound "category: <name>" for a name no category has (nothing
// written), Database.
uint64_t reset_category_to_seed(VexlorDB& db, std::string_view category_name);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_SUBSTITUTION_STORE_H_
