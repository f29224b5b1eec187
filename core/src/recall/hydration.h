// What the recall pipeline reads about a set of record ids it holds only as
// scores: which of them are superseded, their vectors, their texts and
// metadata; and the trust stamp put on the final hits (old and rarely
// confirmed, or superseded).
//
// Every read here is chunked: one statement binds at most
// kRidsPerStatement rids, whatever the length of the list, and rids are
// always bound, never spliced into SQL text. None of these functions takes
// a lock of its own besides one connection at a time, so the caller must
// not hold the scoring cache or the graph index while calling them.

#ifndef VEXLORDB_RECALL_HYDRATION_H_
#define VEXLORDB_RECALL_HYDRATION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sqlite.h"
#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;
struct SearchState;

namespace recall {

// The most rids bound to one IN list.
inline constexpr size_t kRidsPerStatement = 500;

// "?1,?2,...,?n": the placeholders of an IN list of n bound values.
std::string placeholder_list(size_t n);

// The rids among `rids` that are the target of an active, selected
// supersedes link, as the engine's superseded index answers (SQL only for
// rids a write has touched since it was last settled). Throws Database.
std::unordered_set<std::string> superseded_rids_among(VexlorDB& db,
                                                      std::span<const std::string> rids);

// The stored embedding bytes (little-endian f32, decrypted and
// decompressed) of the rids that have a row with an embedding; others are
// absent. Reads storage for every rid: the pipeline goes through
// CandidateVectors, which asks storage only for what the index lacks.
// Throws Database or Encryption.
std::unordered_map<std::string, Blob> fetch_embeddings_by_rids(VexlorDB& db,
                                                               std::span<const std::string> rids);

// Embeddings read from storage by fetch_embeddings_by_rids since the
// process started (all engines together); for benchmarks and tests.
uint64_t embeddings_read_from_storage();

struct TextAndMetadata {
  std::string text;         // decrypted
  nlohmann::json metadata;  // decrypted and parsed
  std::string status;       // consolidation_status, as stored
};

// Text, metadata and status of the rids that have a row, decrypted on an
// encrypted database (after the connection is released). A row whose text
// or metadata does not open, that holds a value of the wrong storage class
// or a text that is not UTF-8, or whose metadata is not JSON nested at most
// kJsonReadDepth deep, is damaged: it is left out, with an error log naming
// it. Throws Database.
std::unordered_map<std::string, TextAndMetadata> fetch_text_metadata_by_rids(
    VexlorDB& db, std::span<const std::string> rids);

// What a recall reads about its final list in one statement: the text and
// metadata it serves (decrypted), and the facts its stamps need.
struct FinalRow {
  std::string text;
  nlohmann::json metadata;
  std::string status;  // consolidation_status, as stored
  double created_at = 0;
  double updated_at = 0;
  int64_t access_count = 0;
  bool open_conflict = false;  // the memory is in an open conflict
};
// The rows of the rids that have one; a row damaged as
// fetch_text_metadata_by_rids says, or holding a value of the wrong
// storage class or a text that is not UTF-8 in any column it reads, is
// left out (logged). A memory whose sealed source or
// emotional state does not open is never asked for: its scoring row is
// marked damaged and recall makes no result of it. Nor is one whose vector
// does not open: every candidate is scored with its vector, and the vector
// index holds none for it (its rows are checked against the stored vectors
// at open) nor does storage give one. Throws Database.
std::unordered_map<std::string, FinalRow> fetch_final_rows(VexlorDB& db,
                                                           std::span<const std::string> rids);

// The trust stamp of stamp_trust_metadata from rows read by
// fetch_final_rows (a result without a row is not stamped), as of `now`.
void stamp_trust_from_rows(VexlorDB& db, std::vector<RecallResult>& results,
                           const std::unordered_map<std::string, FinalRow>& rows, double now);

// Marks `r` superseded by `successor`: current status "superseded", the
// successor's rid, a warning among its reasons, and one more in the
// engine's superseded-served counter.
void stamp_superseded(VexlorDB& db, RecallResult& r, const std::string& successor);

// Stamps each result in place: an old (over 90 days), rarely accessed
// (fewer than 2 accesses) memory gets aged_last_verified and a warning; a
// memory with an active, selected successor is marked superseded, with its
// successor's rid and a warning, and counted in the engine's
// superseded-served counter. A row that is missing or unreadable stamps
// nothing for its rule. Throws Database when a statement cannot be
// prepared, leaving every result untouched.
void stamp_trust_metadata(VexlorDB& db, std::vector<RecallResult>& results);

// The vectors of recall candidates, taken from the published vector index
// where it serves them (DeltaIndex::vectors_of) and read from storage for
// the rest, so a recall reads from storage only what the index lacks
// (cold-tier and unindexed rows).
//
// A vector found once is kept for the rest of the recall (candidates point
// at it), so a later channel does not read it again. Not thread-safe: one recall
// owns one instance.
class CandidateVectors {
 public:
  CandidateVectors(VexlorDB& db, std::shared_ptr<const SearchState> state);
  ~CandidateVectors();
  CandidateVectors(const CandidateVectors&) = delete;
  CandidateVectors& operator=(const CandidateVectors&) = delete;

  // The vectors of the rids that have one; the others are absent. Throws
  // the errors of fetch_embeddings_by_rids.
  std::unordered_map<std::string, std::vector<float>> fetch(std::span<const std::string> rids);
  // The vectors of `rids`, in order, without copies: null where a rid has
  // none. A pointer stays valid while this object lives. Throws as fetch.
  std::vector<const std::vector<float>*> lookup(std::span<const std::string> rids);

 private:
  VexlorDB& db_;
  std::shared_ptr<const SearchState> state_;
  // Every rid looked up so far -> its vector, empty when it has none.
  std::unordered_map<std::string, std::vector<float>> found_;
};

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_HYDRATION_H_
