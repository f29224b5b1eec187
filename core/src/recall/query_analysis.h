// The query text turned into full-text match expressions: terms, stop
// words, person names left to the graph, relationship expansion, stems and
// irregular verb forms; the full-text statements that use them; and the
// parsing of the recall order option.

#ifndef VEXLORDB_RECALL_QUERY_ANALYSIS_H_
#define VEXLORDB_RECALL_QUERY_ANALYSIS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/scoring_cache.h"
#include "recall/recall_types.h"

namespace vexlordb {

class Connection;
class GraphIndex;

namespace recall {

// The query's terms after the long stop-word list, in query order and case.
std::vector<std::string> main_terms(std::string_view query);

// For each term, whether it is found in more than `max_docs` memories (by
// the full-text index's own document counts). A term found in many says
// little about which memory is meant, and every search that holds it
// scores every memory it is in, so one common word costs a recall time in
// proportion to the corpus. Each count stops at max_docs + 1 entries. A
// term whose count cannot be read is not common. Never throws.
std::vector<bool> common_terms(Connection& conn, const std::vector<std::string>& terms,
                               double max_docs);

// The number of memories each term is found in, counted up to max_docs + 1
// (a term found in more reads as max_docs + 1); 0 for a term whose count
// cannot be read. Never throws.
std::vector<int64_t> term_document_counts(Connection& conn, const std::vector<std::string>& terms,
                                          double max_docs);

// The version of the full-text index: a value that differs whenever any
// memory's text entered or left the index since it was read (FTS5's
// structure record, which each write to the index rewrites with a growing
// write counter); none when it cannot be read. Never throws.
std::optional<std::string> fulltext_index_version(Connection& conn);

// The query's terms after the short stop-word list.
std::vector<std::string> fallback_terms(std::string_view query);

// Person-name removal, then relationship expansion, over the main terms.
// The caller holds the graph index's read lock.
std::vector<std::string> apply_graph_to_terms(std::vector<std::string> terms,
                                              std::string_view query, const GraphIndex& graph);

// True when the lower-cased query contains a relationship cue word.
bool has_relationship_cue(std::string_view lowered_query);

// The stem of an already lower-cased word, or none.
std::optional<std::string> simple_stem(std::string_view word);

// The match-syntax group of one term.
std::string term_group(std::string_view term);

// The groups joined by " AND "; none with fewer than two groups.
std::optional<std::string> and_expression(const std::vector<std::string>& groups);

// The groups joined by " OR ".
std::string or_expression(const std::vector<std::string>& groups);

// Every variant of every term joined by " OR ", no parentheses.
std::string flat_or_expression(const std::vector<std::string>& terms);

// No value gives relevance; otherwise exactly "relevance", "certainty" or
// "recency". Throws InvalidInput for any other text.
RecallOrder parse_recall_order(const std::optional<std::string>& text);

// The importance a memory must exceed to be a per-term important hit.
inline constexpr double kPerTermImportanceFloor = 0.5;

// The full-text statements.
enum class FullTextSearch {
  kKeyword,           // ranked by rank × (0.5 + importance), `limit` rows
  kImportantKeyword,  // importance > floor, 100 rows
  kPerTermImportant,  // importance > kPerTermImportanceFloor, 10 rows
  kNeverRecalled,     // access_count = 0, `limit` rows
};

struct FullTextFilter {
  std::optional<std::string> memory_type;  // selects the "with type" form
  std::optional<std::string> namespace_;
  double importance_floor = 0;  // kImportantKeyword only
  int64_t limit = 0;            // kKeyword and kNeverRecalled only
};

// The memories the full-text index's rows stand for: its rowid -> the
// scoring-cache row (by handle) of the memory at that rowid, as found while
// one version of the index (fulltext_index_version()) was current. Within a
// version no memory enters or leaves the index, so a rowid keeps its
// memory; a handle stops reaching a row once the row leaves the cache, and
// such a rowid is looked up again. Any other version clears every entry.
// Thread-safe; its mutex is a leaf (nothing is taken under it).
class FulltextRows {
 public:
  // The handles of `rowids` (none where not known) for `version`; forgets
  // every entry first when `version` is not the one they were found under
  // (or is none: an index whose version cannot be read is never trusted).
  std::vector<std::optional<ScoringHandle>> lookup(const std::optional<std::string>& version,
                                                   std::span<const int64_t> rowids);
  // Keeps `found` (rowid, handle) when `version` is still the one the
  // entries are for.
  void note(const std::optional<std::string>& version,
            std::span<const std::pair<int64_t, ScoringHandle>> found);

 private:
  static constexpr size_t kMaxRows = 4u << 20;

  std::mutex mu_;
  bool valid_ = false;
  std::string version_;
  std::unordered_map<int64_t, ScoringHandle> rows_;
};

// The keyword search and the important keyword search of one match
// expression, answered together from one bounded candidate set: the
// `candidates` matches the full-text index ranks most relevant (bm25),
// joined with their memories (active, of the filter's type and namespace).
// `keyword` holds the best `filter.limit` of them by rank × (0.5 +
// importance), `keys` their keys (negative, lower is more relevant);
// `important` those of importance above `filter.importance_floor`, most
// important first, at most 100. A statement that fails gives empty lists.
// With `cache` and `known`, a match's memory (rid, importance, status, type
// and namespace) is read from its scoring-cache row when `known` links it,
// else from storage (and the link kept): both give the same lists while
// the cache holds what storage does. Never throws.
struct KeywordMatches {
  std::vector<std::string> keyword;
  std::vector<double> keys;
  std::vector<std::string> important;
};
KeywordMatches run_keyword_searches(Connection& conn, std::string_view match,
                                    const FullTextFilter& filter, int64_t candidates,
                                    const ScoringCache* cache = nullptr,
                                    FulltextRows* known = nullptr);

// Runs one statement on `conn` (through its statement cache) and returns
// the rids in row order. A statement that cannot be prepared or run gives
// an empty list; rows whose rid is not text are skipped. For kKeyword,
// `order_keys` (when given) receives each returned row's order key, rank ×
// (0.5 + importance): negative, and lower for a more relevant row. Never
// throws.
std::vector<std::string> run_fulltext_search(Connection& conn, FullTextSearch kind,
                                             std::string_view match,
                                             const FullTextFilter& filter,
                                             std::vector<double>* order_keys = nullptr);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_QUERY_ANALYSIS_H_
