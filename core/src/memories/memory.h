// Memory: one stored memory as the engine hands it out, decoded from one row
// of `memories` (text and metadata opened when the database is encrypted,
// metadata parsed), and the reads of a single memory by rid.

#ifndef VEXLORDB_MEMORIES_MEMORY_H_
#define VEXLORDB_MEMORIES_MEMORY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

struct Memory {
  std::string rid;
  std::string memory_type;  // column `type`
  std::string text;         // in the clear
  double created_at = 0;
  double importance = 0;
  double valence = 0;
  double half_life = 0;
  double last_access = 0;
  int64_t access_count = 0;
  std::string consolidation_status;
  std::string storage_tier;
  std::optional<std::string> consolidated_into;
  nlohmann::json metadata;  // any JSON value nested at most kJsonReadDepth deep
  std::string namespace_;
  double certainty = 0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> session_id;
  std::optional<double> due_at;
  std::optional<std::string> temporal_kind;
};

// The columns a MemoryReader reads: the 21 of a Memory and the embedding,
// which is only checked (a blob or NULL, whose sealed form opens).
inline constexpr std::string_view kMemoryColumns =
    "rid, type, text, created_at, importance, valence, half_life, last_access, access_count, "
    "consolidation_status, storage_tier, consolidated_into, metadata, namespace, certainty, "
    "domain, source, emotional_state, session_id, due_at, temporal_kind, embedding";

// How a read takes a memory's stored metadata: as the memory's value
// (kRead), or as what the caller is about to replace (kReplaced: a
// correction that gives new metadata, which repairs a memory whose stored
// metadata is not UTF-8, not JSON or nests deeper than kJsonReadDepth; it
// then reads as null instead of failing the read as damage).
enum class StoredMetadata { kRead, kReplaced };

// Decodes rows of a statement that selects (at least) kMemoryColumns, by
// column name. The column positions are looked up once, at construction.
class MemoryReader {
 public:
  // `provider` opens the sealed values; null for a database stored in the
  // clear.
  MemoryReader(const Statement& st, const EncryptionProvider* provider,
               StoredMetadata metadata = StoredMetadata::kRead);
  // The current row. A damaged memory throws naming it: a NULL or a value
  // of the wrong storage class in a column it reads (the embedding
  // included: a blob or NULL), a text that is not UTF-8, or metadata that
  // is not JSON or nests deeper than kJsonReadDepth, as WrongStorageClass
  // (damaged_class); a sealed value that does not open
  // (open_record_values: its text, metadata, embedding, source or
  // emotional state) as Encryption (damaged_record); so a damaged memory is
  // never served in part.
  Memory read(const Statement& st) const;
  // read, but a damaged memory is logged and gives none: listings and
  // scans leave it out.
  std::optional<Memory> read_intact(const Statement& st) const;

 private:
  void read_values(const Statement& st, Memory& m) const;

  const EncryptionProvider* provider_;
  StoredMetadata metadata_use_;
  int rid_, type_, text_, created_at_, importance_, valence_, half_life_, last_access_,
      access_count_, consolidation_status_, storage_tier_, consolidated_into_, metadata_,
      namespace_, certainty_, domain_, source_, emotional_state_, session_id_, due_at_,
      temporal_kind_, embedding_;
};

// The intact memories of the query `sql`, whose row limit is its parameter
// number `limit_param` and whose other parameters `bind` binds: at most
// `limit` of them, in the query's order. A damaged memory is left out
// (MemoryReader::read_intact) and the query runs again with its limit
// raised by the memories left out, so the page still holds `limit`
// memories when the query has that many intact ones.
std::vector<Memory> read_intact_page(VexlorDB& db, Connection& conn, const std::string& sql,
                                     int limit_param, uint64_t limit,
                                     const std::function<void(Statement&)>& bind);

// Parses a memory's stored metadata (opened when sealed): any JSON value as
// it is; text that is not JSON, or nests deeper than kJsonReadDepth, is
// damage (parse_stored_json).
nlohmann::json parse_metadata(std::string_view text);
// The same for metadata about to be replaced: what is damage there reads
// as null.
nlohmann::json parse_metadata_to_replace(std::string_view text);

// The memory `rid` whatever its status, or none; no side effect. Reads on
// a reader connection, which sees every committed write and never waits
// for the writer.
std::optional<Memory> get_untracked(VexlorDB& db, std::string_view rid,
                                    StoredMetadata metadata = StoredMetadata::kRead);
// The same on a connection the caller holds.
std::optional<Memory> get_untracked_in(VexlorDB& db, Connection& conn, std::string_view rid,
                                       StoredMetadata metadata = StoredMetadata::kRead);

// Reads memory `rid` on `conn` as get does and throws what MemoryReader::read
// throws for a damaged memory; a rid without a row passes. Paths that read
// only some of a memory's values (a tier move, a decay report) call it, so
// that a memory damaged in any value is treated alike everywhere.
void check_memory_intact(VexlorDB& db, Connection& conn, std::string_view rid);

// Brings the access fields (access count, last access, half-life) of
// `memories` up to the scoring cache's. A recall's reinforcement reaches
// the cache at once and the rows only when the queued bookkeeping commits
// in the background; a caller reading rows right after a recall sees it
// counted without waiting for the writer. Each field takes the larger of
// the row's and the cache's (reinforcement only ever raises them, and the
// cache may be one write behind the row, never ahead of it otherwise).
// Takes the cache's read lock; the caller holds no cache lock.
void take_queued_access(VexlorDB& db, std::span<Memory> memories);

// get_untracked for a caller outside the engine: a memory found also gets a
// "caller_used" ranking label, whose outcome never fails the read.
std::optional<Memory> get(VexlorDB& db, std::string_view rid);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_MEMORY_H_
