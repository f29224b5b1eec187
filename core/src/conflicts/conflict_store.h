// The conflict record: contradictions between memories as the detectors
// store them, the queries over them, and the stamp recall puts on hits
// that are in an open conflict.
//
// get_conflict and get_conflicts read on a reader connection, which sees
// every committed write and never waits for the writer. Every other
// operation here runs on the writer connection, so it is serialised with
// every write. The forms that take a Connection run on a connection the
// caller already holds (inside its write transaction); the others take the
// writer themselves and must not be called while the caller holds it (the
// writer mutex is not re-entrant).

#ifndef VEXLORDB_CONFLICTS_CONFLICT_STORE_H_
#define VEXLORDB_CONFLICTS_CONFLICT_STORE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace conflicts {

// The kinds a detector names. The position selects the stored kind text and
// the priority a new row gets (conflict_type_text, default_priority).
enum class ConflictType : uint8_t {
  kIdentityFact = 0,  // "identity_fact", "critical"
  kPreference = 1,    // "preference", "high"
  kTemporal = 2,      // "temporal", "high"
  kConsolidation = 3, // "consolidation", "medium"
  kMinor = 4,         // "minor", "low"
};

const char* conflict_type_text(ConflictType type);
const char* default_priority(ConflictType type);
// The priority of a kind named by its text; "low" for a text no kind has.
const char* default_priority(std::string_view type_text);

// The relations whose differing values contradict each other: one-valued
// facts about a person (identity facts), then preferences.
inline constexpr std::array<std::string_view, 13> kConflictingRelations = {
    "age",      "email",     "phone", "spouse",  "birthday", "lives_in", "works_at",
    "hometown", "full_name", "likes", "prefers", "favorite", "dislikes"};
inline constexpr size_t kIdentityRelationCount = 9;  // the first nine

// The kind a relation type gives, matched exactly (case-sensitive): the
// identity facts of kConflictingRelations give kIdentityFact, its
// preferences kPreference, every other text (the empty one included) minor.
ConflictType classify_conflict(std::string_view rel_type);

// Statuses a row moves through: open -> resolved | dismissed, never back.
inline constexpr const char* kStatusOpen = "open";
inline constexpr const char* kStatusResolved = "resolved";
inline constexpr const char* kStatusDismissed = "dismissed";

// One row of `conflicts`, read by column name (`hlc` and `origin_actor` are
// not read). Kind and priority are plain text: a value written by another
// writer (reclassification, replication, the SQL proxy) passes unchanged.
struct Conflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string status;
  std::string memory_a;
  std::string memory_b;
  std::optional<std::string> entity;
  std::optional<std::string> rel_type;
  double detected_at = 0;
  std::string detected_by;
  std::string detection_reason;
  std::optional<double> resolved_at;
  std::optional<std::string> resolved_by;
  std::optional<std::string> strategy;
  std::optional<std::string> winner_rid;
  std::optional<std::string> resolution_note;

  bool operator==(const Conflict&) const = default;
};

// The filters of get_conflicts; each one given must match exactly
// (case-sensitive), an absent one does not restrict.
struct ConflictFilter {
  std::optional<std::string> status;
  std::optional<std::string> conflict_type;
  std::optional<std::string> entity;
  std::optional<std::string> priority;
  // Kept when at least one of the two memories has a row in `memories`
  // with this namespace, whatever that memory's status.
  std::optional<std::string> namespace_;
};

// The readers below hand detection_reason and resolution_note back opened:
// on an encrypted database create_conflict stores the reason sealed (it
// quotes memory words), and resolutions seal their notes; a value stored
// plain (by another writer, or before it was sealed) is handed back as
// stored. A conflict whose sealed value does not open is damaged.

// The conflict with that id, or none. Throws Database (a NULL in a required
// column included), and for a damaged conflict Encryption "conflict <id> is
// damaged: its stored <column> cannot be opened".
std::optional<Conflict> get_conflict(VexlorDB& db, std::string_view conflict_id);

// The conflicts that pass `filter`, most urgent priority first ("critical",
// "high", "medium", "low"; a priority outside those four has no rank and
// sorts first), then newest detection first; at most `limit`. A damaged
// conflict is left out, with an error log naming it. Fails as a whole on
// the first row that cannot be read otherwise. Throws Database.
std::vector<Conflict> get_conflicts(VexlorDB& db, const ConflictFilter& filter, uint64_t limit);

// True when any conflict, in any status, joins the two memories in either
// order. Throws Database.
bool conflict_exists(Connection& conn, std::string_view memory_a, std::string_view memory_b);
bool conflict_exists(VexlorDB& db, std::string_view memory_a, std::string_view memory_b);

// Whether a detector may record a conflict between the two memories: they
// are two (a memory does not contradict itself) and no conflict, in any
// status, joins them yet. Throws Database.
bool conflict_is_new(Connection& conn, std::string_view memory_a, std::string_view memory_b);

// What a detector found.
struct NewConflict {
  ConflictType type = ConflictType::kMinor;
  std::string memory_a;
  std::string memory_b;
  std::optional<std::string> entity;
  std::optional<std::string> rel_type;
  std::string reason;
  // The id to store under; none: a new UUIDv7. A detector whose finding two
  // databases can make independently derives it from the finding, so both
  // name one conflict.
  std::optional<std::string> conflict_id;
  // The priority to store and log; none: the kind's default.
  std::optional<std::string> priority;
};

// Inserts the conflict (status "open", its priority or the kind's default,
// detected now by this engine, stamped with the clock value of its entry
// and this engine's actor as origin) and its "conflict_detect" entry, whose
// target is the conflict id, inside the caller's transaction on `conn`. On an
// encrypted database the stored reason is sealed, and the entry's reason and
// entity too. A row already stored under the same id is kept and nothing is
// logged; any other failed insert (a constraint included) throws rather
// than being skipped. Returns the record as written. Throws Database,
// Encryption, Serialization.
Conflict create_conflict(VexlorDB& db, Connection& conn, const NewConflict& conflict);
// The same in a write transaction of its own.
Conflict create_conflict(VexlorDB& db, const NewConflict& conflict);

// Gives conflict `conflict_id` the clock value and origin of its
// "conflict_detect" entry `op_id` (logged inside the caller's transaction on
// `conn`), as every database that receives the entry stores it, so the row
// is the same everywhere. Throws Database.
void stamp_with_entry(Connection& conn, std::string_view conflict_id, std::string_view op_id);

// conflict_is_new and, when true, create_conflict in one write
// transaction, so two detectors cannot both record the pair. Returns the
// new record, or none when the pair already had a conflict or names one
// memory twice.
std::optional<Conflict> create_conflict_unless_exists(VexlorDB& db, const NewConflict& conflict);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_CONFLICT_STORE_H_
