// A memory's revision history where corrections arrive in any order.
//
// A memory keeps one revision per correction of it, whatever its status
// (active, consolidated or forgotten), numbered in the order the
// corrections were made, (hlc, op_id), each holding the memory's state
// before that correction in that order: its text, metadata, valence and the
// importance its record and corrections gave it (before a consolidation's
// demotion, which no revision shows). The vector a revision names as the one
// before it (model and hash) is the one its correction's entry names: the
// vector the correction replaced where it was made, which is the same on
// every database whatever vectors the others made or kept (prior_vector_of).
// A revision's id derives from its correction's op id. Every database that
// holds the same corrections thus holds the same history, as the one where
// they were made holds it. A correction that arrives after a later one was
// applied takes its place in the history: the revisions after it are
// numbered on and their prior states rewritten.

#ifndef VEXLORDB_REPLICATION_REVISIONS_H_
#define VEXLORDB_REPLICATION_REVISIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "replication/materialize.h"

namespace vexlordb::replication {

// A memory's state as a revision keeps it, text and metadata in the clear.
struct MemoryState {
  std::string text;
  nlohmann::json metadata;
  double importance = 0;  // as given, before any demotion
  double valence = 0;
};

// One correction of a memory, as its history reads it.
struct HistoryCorrection {
  std::string op_id;
  std::vector<uint8_t> hlc;
  std::string origin_actor;
  nlohmann::json payload;  // opened
};

// The vector a correction's revision names as the one before it: for a
// correction that changed the text and made a new vector where it was made
// ("reembedded"), the model and hash its entry names for the vector it
// replaced there; none for any other correction (it kept the vector).
struct PriorVector {
  std::optional<std::string> model;
  std::optional<Blob> hash;
};
PriorVector prior_vector_of(const nlohmann::json& payload);

// True when `a` was made before `b`: by clock value, then op id.
bool made_before(const HistoryCorrection& a, const HistoryCorrection& b);

// The state after `correction` changed `state`.
MemoryState corrected_state(MemoryState state, const HistoryCorrection& correction);

// The payload's member `key` unless it is absent or null.
const nlohmann::json* present(const nlohmann::json& p, const char* key);

// Top-level keys of `merge` set on an object; anything else replaces.
nlohmann::json merged_metadata(const nlohmann::json& current, const nlohmann::json& merge);

// Metadata as stored (already opened) as a JSON value; text that does not
// parse reads as an empty object.
nlohmann::json parsed_metadata(const std::string& text);

// Inserts the revision `correction` leaves, numbered `revision_num`, over
// `prior` (its text and metadata also given in their stored form), naming
// the vector prior_vector_of gives.
void insert_revision(Connection& conn, const EncryptionProvider* enc, const std::string& rid,
                     const HistoryCorrection& correction, int64_t revision_num,
                     const std::string& stored_text, const std::string& stored_metadata,
                     const MemoryState& prior);

// The corrections of memory `rid` this log holds, in (hlc, op_id) order (a
// payload that does not open, or names another memory, is left out).
std::vector<HistoryCorrection> logged_corrections_of(EntryContext& ctx, const std::string& rid);

// Rewrites the revisions of memory `rid` to be those of `corrections` (all
// of its corrections, in (hlc, op_id) order): existing ones renumbered and
// their prior states rewritten, missing ones inserted. The state before the
// first is the prior state of the earliest revision here, else `unrevised`
// (none: nothing is rewritten); `base_importance`, when given, replaces its
// importance. Each revision names the vector prior_vector_of gives. Revisions of no listed correction keep their order after
// them. Returns the state after the last correction; none when nothing was
// rewritten, or a stored prior state does not open (the memory is damaged:
// logged, and its history left as it is).
std::optional<MemoryState> refold_revisions(EntryContext& ctx, const std::string& rid,
                                            std::span<const HistoryCorrection> corrections,
                                            const MemoryState* unrevised,
                                            std::optional<double> base_importance);

}  // namespace vexlordb::replication

#endif  // VEXLORDB_REPLICATION_REVISIONS_H_
