// The full-text index's relevance of a match, computed as the index's own
// bm25 ranking does, from the match's size read beside it.
//
// The index's `rank` (bm25) reads each match's size in tokens with a
// statement of its own per match, which costs more than the rest of the
// scoring together. The function here gives the same value from the size
// that the ranking statement joins from the index's docsize table (one
// seek per match inside that statement), and falls back to the index's
// own read of it when the statement gives none.
//
// Invariants:
//  - The functions are registered on a connection before a statement there
//    names them (register_rank_function), once per connection: the
//    registry of connections that have them is guarded by its own mutex, a
//    leaf lock, and a connection leaves it when it closes (SQLite then
//    destroys the rank function).

#ifndef VEXLORDB_RECALL_FULLTEXT_RANK_H_
#define VEXLORDB_RECALL_FULLTEXT_RANK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexlordb {

class Connection;

namespace recall {

// The name of the function in SQL: called as
// vexlordb_bm25(memories_fts, <size>), where the size is the match's
// docsize row's sz or its size in tokens, it gives what bm25(memories_fts)
// gives (negative, lower is more relevant); with no size (NULL), it reads
// the size as bm25 does.
inline constexpr const char* kRankFunction = "vexlordb_bm25";

// The sizes in tokens of indexed texts, by rowid, for a fixed range of
// rowids; each is set or unknown, and may be set unknown again while
// searches read the others (atomically, one by one).
class DocumentSizes {
 public:
  static constexpr uint32_t kUnknown = UINT32_MAX;
  explicit DocumentSizes(size_t rowids);
  DocumentSizes(const DocumentSizes&) = delete;
  DocumentSizes& operator=(const DocumentSizes&) = delete;
  // kUnknown for a rowid out of the range.
  uint32_t at(int64_t rowid) const;
  // Nothing for a rowid out of the range.
  void set(int64_t rowid, uint32_t size);

 private:
  std::vector<std::atomic<uint32_t>> by_rowid_;
};

// The name of the SQL function vexlordb_size(rowid, ?) that gives the size
// of `rowid` from the DocumentSizes bound to ? (sqlite3_bind_pointer, type
// kSizesPointer), NULL when unknown or when none is bound.
inline constexpr const char* kSizeFunction = "vexlordb_size";
inline constexpr const char* kSizesPointer = "vexlordb_document_sizes";

// The size in tokens a docsize row's sz records for a one-column index: its
// first varint. False when `sz` holds none.
bool docsize_tokens(std::span<const uint8_t> sz, int64_t* tokens);

// `text` as one phrase of the full-text query syntax: quoted, with any
// double quote of its own left out (a form of a query word never needs one).
std::string phrase(std::string_view text);

// A term of a query as the keyword relevance of a memory weighs it: the
// words a search for it matches (its forms, term_forms) and how often the
// query writes it.
struct KeywordEvidenceTerm {
  std::vector<std::string> forms;
  uint32_t copies = 1;
};

// What the full-text index holds of one phrase: the memories holding it
// (ascending full-text rowids) and how often each holds it.
struct PhrasePosting {
  std::vector<int64_t> rowids;
  std::vector<uint32_t> frequency;  // of rowids[i]
};

// The postings of the phrases keyword_relevance() walked, with the index's
// row count and total size, kept between recalls while the index is as it
// was read (its fulltext_index_version()), so a phrase's list of memories is
// walked once per version of the index, not once per recall.
//
// Invariants: everything here is guarded by mu_, a leaf lock (nothing is
// taken under it); postings are immutable once kept (shared with the
// recalls reading them). The epoch grows with each confirm() that drops
// the postings: a recall keeps what it walked only under the epoch it
// confirmed, so a walk of an older index never lands after a newer one's
// confirmation.
class PhrasePostings {
 public:
  struct Totals {
    int64_t rows = 0;
    int64_t tokens = 0;
  };
  // Keeps the postings when `index_version` is the one they were read at,
  // else drops them; none (an index whose version cannot be read) drops
  // them and keeps nothing until a version is confirmed. Returns the epoch
  // to keep() under.
  uint64_t confirm(const std::optional<std::string>& index_version);
  // The posting of `phrase` kept, if any.
  std::shared_ptr<const PhrasePosting> find(const std::string& phrase) const;
  std::optional<Totals> totals() const;
  // Kept unless the postings were dropped since `epoch` was confirmed (or
  // none is confirmed). When the rows kept would pass kMaxRows, every
  // posting is dropped first.
  void keep(uint64_t epoch, const std::string& phrase,
            std::shared_ptr<const PhrasePosting> posting);
  void keep_totals(uint64_t epoch, Totals totals);

 private:
  static constexpr size_t kMaxRows = size_t{1} << 20;
  mutable std::mutex mu_;
  uint64_t epoch_ = 0;
  bool confirmed_ = false;
  std::string index_version_;
  std::unordered_map<std::string, std::shared_ptr<const PhrasePosting>> postings_;
  size_t rows_ = 0;  // the rowids of postings_
  std::optional<Totals> totals_;
};

// The keyword relevance of each memory of `rowids` (full-text rowids): bm25
// of the OR of every form of every term of `terms`, each term's forms
// written as often as its copies, as the index's bm25 ranks that expression
// (the statistics are those of every memory the index holds: filters play
// no part); 0 for a memory that holds none of them. One statement: each
// distinct phrase's list of memories is walked once (its length is the
// phrase's rarity), and only the memories of `rowids` are weighed; their
// sizes come from `sizes` where known, else from the index. `conn` must
// have the rank functions (register_rank_function). None when the
// statement fails. With `postings` (confirmed at `epoch`), a phrase kept
// there is not walked (unless a memory of `rowids` holding it has no size
// in `sizes`), and the phrases walked are kept there.
std::optional<std::vector<double>> keyword_relevance(Connection& conn,
                                                     const std::vector<KeywordEvidenceTerm>& terms,
                                                     std::span<const int64_t> rowids,
                                                     const DocumentSizes* sizes,
                                                     PhrasePostings* postings = nullptr,
                                                     uint64_t epoch = 0);

// Registers the functions on `conn` unless it has them. The caller holds
// the connection. Throws Database when the full-text module cannot take
// them.
void register_rank_function(Connection& conn);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_FULLTEXT_RANK_H_
