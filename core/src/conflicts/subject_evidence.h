// What counts as evidence that two memories are about one subject, for the
// detectors that pair memories through a shared entity (the conflict scan,
// the redundancy detector, consolidation). Extraction links every entity it
// finds; these detectors ignore two kinds:
//   - value-like names, made only of numbers, times, months, weekdays,
//     quarters, units or currency codes ("PM", "08", "December",
//     "13764 EUR", "Q2 2027"): two memories naming one value are not about
//     one thing;
//   - hubs, entities linked to a large share of the store (a speaker's name
//     in a conversation): at least kHubFloor memories and at least
//     kHubShare of the memories that are not forgotten, so that in a small
//     store every entity still counts.
// Also here: the scale on which a database's vector similarities are read.

#ifndef VEXLORDB_CONFLICTS_SUBJECT_EVIDENCE_H_
#define VEXLORDB_CONFLICTS_SUBJECT_EVIDENCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexlordb {

class Connection;
class SimilarityScale;
class VexlorDB;

namespace conflicts {

// True when every word of `name` (split as the pair judgement splits text)
// is a value word, and there is at least one (text::is_value_like_name).
// Pure.
bool is_value_like_entity(std::string_view name);

class SubjectEvidence {
 public:
  static constexpr int64_t kHubFloor = 20;
  static constexpr double kHubShare = 0.1;

  // Counts the memories that are not forgotten on `conn` (held by the
  // caller); the links are read from the engine's graph index at each
  // question. One object serves one scan or cycle. Throws Database.
  static SubjectEvidence load(VexlorDB& db, Connection& conn);

  // Not value-like and linked to fewer memories than hub_links().
  bool is_evidence(std::string_view entity) const;

  // The number of linked memories that makes an entity a hub.
  int64_t hub_links() const { return hub_links_; }

 private:
  SubjectEvidence(const VexlorDB* db, int64_t hub_links) : db_(db), hub_links_(hub_links) {}

  const VexlorDB* db_;  // outlives this object
  int64_t hub_links_;
};

// Whose first person a memory's "I" is: its namespace, the client of the
// session it belongs to (empty without one), and the name that opens its
// text as "Name: ..." (a turn of a conversation). Two memories of one
// speaker speak of one subject when both speak in the first person.
std::string speaker_of(std::string_view namespace_, std::string_view client_id,
                       std::string_view text);

// True when a "Name:" opens `text`: a turn of a conversation ("Caroline: I
// went ..."), whose names are mostly of who speaks and whom she speaks to.
bool opens_with_speaker(std::string_view text);
// The length in bytes of that opening, its colon included; 0 without one.
size_t speaker_prefix_length(std::string_view text);

// The scale of the vectors `db` holds: the built-in model's map when the
// vector index holds (or, with none identified, the attached embedder
// makes) the built-in model's vectors, the identity otherwise.
const SimilarityScale& similarity_scale(const VexlorDB& db);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_SUBJECT_EVIDENCE_H_
