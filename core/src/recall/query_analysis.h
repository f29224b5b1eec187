// The query text turned into full-text match expressions: terms, stop
// words, relationship expansion and irregular verb forms (the full-text
// index joins the other forms of a word by their stem); the full-text
// statements that use them; and the parsing of the recall order option.

#ifndef VEXLORDB_RECALL_QUERY_ANALYSIS_H_
#define VEXLORDB_RECALL_QUERY_ANALYSIS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sqlite.h"
#include "engine/scoring_cache.h"
#include "recall/filters.h"
#include "recall/fulltext_rank.h"
#include "recall/recall_types.h"

namespace vexlordb {

class Connection;
class GraphIndex;

namespace recall {

// At most this many distinct terms are taken from a query: a longer query
// keeps its most likely informative ones (names and numbers, then the
// longer words), so a recall's full-text work is bounded whatever the
// query's length. The keyword channel then ranks by the terms' rarity in
// the memories.
inline constexpr size_t kMaxQueryTerms = 256;

// A term the query writes several times weighs as many times in the
// keyword ranking, up to this many.
inline constexpr uint32_t kMaxTermRepeats = 8;

// A query's distinct terms and where the query writes each.
struct QueryTerms {
  // Each once (letter case aside; the first spelling), in query order.
  std::vector<std::string> terms;
  // Where the query writes each term of `terms`, letter case aside (keyed
  // by the spelling kept): the places of its first kMaxTermRepeats
  // writings, counted in terms written (stop words aside) from 0, in
  // query order.
  std::unordered_map<std::string, std::vector<uint32_t>> places;

  // How often the query writes `term`, at most kMaxTermRepeats; 1 for a
  // term it does not hold (one added to the query's own).
  uint32_t weight(const std::string& term) const;
};

// The query's terms after the long stop-word list, in query order and case,
// each once (letter case aside), at most kMaxQueryTerms, with their places.
QueryTerms main_query_terms(std::string_view query);
// main_query_terms(query).terms.
std::vector<std::string> main_terms(std::string_view query);

// For each term, whether it is found in more than `max_docs` memories (by
// the full-text index's own document counts, term_document_counts). A term found in many says
// little about which memory is meant, and every search that holds it
// scores every memory it is in, so one common word costs a recall time in
// proportion to the corpus. Each count stops at max_docs + 1 entries. A
// term whose count cannot be read is not common. Never throws.
std::vector<bool> common_terms(Connection& conn, const std::vector<std::string>& terms,
                               double max_docs);

// The number of memories each term is found in, counted up to max_docs + 1
// (a term found in more reads as max_docs + 1); 0 for a term whose count
// cannot be read. Each term is counted as one word (its phrase), without
// the other forms of its group. Never throws.
std::vector<int64_t> term_document_counts(Connection& conn, const std::vector<std::string>& terms,
                                          double max_docs);

// The version of the full-text index: a value that differs whenever any
// memory's text entered or left the index since it was read (FTS5's
// structure record, which each write to the index rewrites with a growing
// write counter); none when it cannot be read. Never throws.
std::optional<std::string> fulltext_index_version(Connection& conn);

// The query's terms after the short stop-word list, each once, at most
// kMaxQueryTerms.
std::vector<std::string> fallback_terms(std::string_view query);

// Relationship expansion over the main terms. The names of people the
// query mentions stay among its terms: a rare name is among the most
// telling words of a query, and a name found in most memories (a
// speaker's) drops out of the keyword ranking as every such word does.
// The caller holds the graph index's read lock.
std::vector<std::string> apply_graph_to_terms(std::vector<std::string> terms,
                                              std::string_view query, const GraphIndex& graph);

// True when the lower-cased query contains a relationship cue word.
bool has_relationship_cue(std::string_view lowered_query);

// The words a search for `term` matches: the term, then the irregular
// forms of a common verb, which the index keeps apart from the term's stem
// (its other forms share the stem: "flexibility" finds "flexible", "cones"
// "cone").
std::vector<std::string> term_forms(std::string_view term);

// The match-syntax group of `forms`: the phrase of each, which finds every
// form of its word that the index stems alike and nothing that merely
// begins like it, joined by " OR " (in parentheses, for more than one).
std::string forms_group(const std::vector<std::string>& forms);

// forms_group(term_forms(term)).
std::string term_group(std::string_view term);

// The copies of `terms` the ranked full-text expressions hold (indexes
// into `terms`), in the order the query writes them: each term as often as
// its weight (QueryTerms::weight); a term the query does not write (one
// added to its own) after those it does, in the order of `terms`.
std::vector<size_t> term_copies(const std::vector<std::string>& terms,
                                const QueryTerms& query_terms);

// Of `copies` (term_copies), those the OR expression holds: every copy of
// the terms that weigh most in bm25's ranking of `memories` memories (how
// rare a term is, its inverse document frequency by `documents`, each
// term's count of memories indexed like `terms`, times how many copies the
// query writes), the heaviest first (equal weights in the order of their
// first copy), each taken when its documents and those of the terms taken
// before add up to at most `bound` (a term's copies bring no other memory
// into the ranking) and it is found in at most half the memories; when no
// term is taken, the rarest one. In the order of `copies`.
std::vector<size_t> telling_copies(const std::vector<size_t>& copies,
                                   const std::vector<int64_t>& documents, size_t bound,
                                   size_t memories);

// The groups joined by " AND "; none with fewer than two groups.
std::optional<std::string> and_expression(const std::vector<std::string>& groups);

// The groups joined by " OR ".
std::string or_expression(const std::vector<std::string>& groups);

// The phrase of every form of every term joined by " OR ", no parentheses.
std::string forms_or_expression(const std::vector<std::vector<std::string>>& forms);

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

// The statements match only the memories that pass every filter of
// `filters` (and are active).
struct FullTextFilter {
  RecallFilters filters;
  double importance_floor = 0;  // kImportantKeyword only
  int64_t limit = 0;            // kKeyword and kNeverRecalled only
  // run_keyword_searches only: the most matches ranked, the newest (by
  // rowid) when more match; none: every match.
  std::optional<int64_t> max_ranked;
};

// The memories the full-text index's rows stand for: its rowid -> the
// scoring-cache row (by handle) of the memory stored at that rowid, and the
// size in tokens of its indexed text (the index's docsize, by which bm25
// weighs each match). Every
// stored memory is linked in one pass, by the background workers once the
// engine is open (prepare()) or by the first search that finds no links,
// and each memory added later as a search first meets it. The engine never moves a memory to
// another rowid nor deletes one, so a link holds until the memory's row
// leaves the cache (its handle then reaches no row and the rowid is read
// from storage again). A statement that does (a host's SQL deleting a
// memory or changing its rid) fires the writer's triggers (attach()); once
// its transaction is over (settle()) every link is forgotten, and in
// between none is used or kept. The sizes are read with the links; a
// statement that changes a memory's text (the writer's triggers again)
// marks its size unknown at once, and sizes are not read while such a
// change is unsettled, so a size kept is the one every later snapshot
// reads.
// Thread-safe: mu_ is taken before the scoring cache's read lock and
// before sizes_mu_, and nothing else is taken under them; unsettled_ and
// generation_ are atomics the writer sets from inside its statements, and
// the writer's text changes take sizes_mu_ (a leaf, held for a few
// stores).
class FulltextRows {
 public:
  FulltextRows();
  ~FulltextRows();
  FulltextRows(const FulltextRows&) = delete;
  FulltextRows& operator=(const FulltextRows&) = delete;

  // The handles of `rowids` (none where not known), and the generation to
  // note() new links under. Links every stored memory first, reading
  // `conn` (a connection the caller holds) and `cache`, when none are kept.
  struct Links {
    std::vector<std::optional<ScoringHandle>> handles;
    uint64_t generation = 0;
  };
  Links lookup(Connection& conn, const ScoringCache& cache, std::span<const int64_t> rowids);
  // The rowids of the memories `handles` reach (none where not linked), and
  // the generation they belong to. Links every stored memory first, as
  // lookup() does.
  struct Rowids {
    std::vector<std::optional<int64_t>> rowids;
    uint64_t generation = 0;
  };
  Rowids rowids_of(Connection& conn, const ScoringCache& cache,
                   std::span<const ScoringHandle> handles);
  // Keeps `found` (rowid, handle) unless the links were forgotten since
  // `generation` was handed out. `rows`: the number of cached rows.
  void note(uint64_t generation, std::span<const std::pair<int64_t, ScoringHandle>> found,
            size_t rows);

  // The sizes of the memories' texts by rowid, read with the links when
  // none are kept (a rowid past them, or whose text changed since, has
  // none); none while memories are being moved, or when they cannot be
  // read. `generation` receives the generation they belong to: a search
  // that used them holds its ranks only while generation() still gives it
  // and nothing is unsettled().
  std::shared_ptr<const DocumentSizes> sizes(Connection& conn, const ScoringCache& cache,
                                             uint64_t* generation);
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Drops the kept size of `rowid`, whose text another engine changed.
  void text_changed(int64_t rowid);

  // True while the links and sizes of the current generation are neither
  // read nor tried and nothing is pending: the background workers then
  // read them (prepare()), so that the first search after an open (or
  // after memories moved) costs what the next ones do. Lock-free.
  bool prepare_due() const;
  // Reads the links and sizes unless kept, as a search would, on `conn` (a
  // reader the caller holds) and `cache`. Returns at once when a search is
  // reading them. A search meanwhile does not wait for them: lookup() reads
  // the memories of its rowids from storage, rowids_of() and sizes() give
  // none (the caller reads what it needs itself) and note() keeps nothing.
  void prepare(Connection& conn, const ScoringCache& cache);

  // Registers the triggers on the writer connection.
  void attach(Connection& writer);
  // True while a statement has moved memories and the links are not yet
  // forgotten.
  bool unsettled() const { return unsettled_.load(std::memory_order_acquire); }
  // True while the writer has moved memories or changed a text and not yet
  // settled it.
  bool pending() const {
    return unsettled() || texts_unsettled_.load(std::memory_order_acquire);
  }
  // After the writer's transaction: forgets every link when memories
  // moved, and lets sizes be read again.
  void settle();

 private:
  struct Link {
    uint32_t place = UINT32_MAX;  // UINT32_MAX: none
    uint32_t generation = 0;
  };
  static constexpr size_t kMaxSparse = 1u << 20;
  static void moved(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static void retexted(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  void put(int64_t rowid, ScoringHandle handle, size_t rows);  // under mu_
  void fill(Connection& conn, const ScoringCache& cache);       // under mu_
  // Links every stored memory unless the links of `generation` are kept.
  // False when they cannot be read. Under mu_.
  bool ensure_filled(Connection& conn, const ScoringCache& cache, uint64_t generation);
  void fill_sizes(Connection& conn);  // under mu_
  // Takes `lock` (on mu_) unless prepare() holds it: false then.
  bool lock_unless_preparing(std::unique_lock<std::mutex>& lock);
  // ensure_filled(), then the sizes unless read. Under mu_.
  bool ensure_read(Connection& conn, const ScoringCache& cache, uint64_t generation);

  std::shared_ptr<std::atomic<FulltextRows*>> self_;  // for the triggers
  std::atomic<bool> unsettled_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> texts_unsettled_{false};  // set under sizes_mu_
  // 1 + the generation whose links and sizes were read or tried (0: none);
  // set under mu_.
  std::atomic<uint64_t> prepared_{0};
  std::atomic<bool> preparing_{false};  // prepare() holds mu_

  std::mutex mu_;
  uint64_t links_generation_ = 0;  // the generation the links were found at
  bool filled_ = false;            // every stored memory was linked at it
  bool sizes_filled_ = false;      // the sizes were read at it
  std::vector<Link> dense_;                            // by rowid, below its size
  std::unordered_map<int64_t, ScoringHandle> sparse_;  // rowids beyond it
  // The links the other way: by a handle's place, its rowid and the
  // handle's generation.
  struct Back {
    int64_t rowid = -1;  // -1: none
    uint32_t generation = 0;
  };
  std::vector<Back> by_place_;

  std::mutex sizes_mu_;
  std::shared_ptr<DocumentSizes> sizes_;  // none until read
  // While the sizes are being read: the rowids whose text changed since.
  bool reading_sizes_ = false;
  std::vector<int64_t> retexted_;
};

// The keyword search and the important keyword search of one match
// expression, answered together from one bounded candidate set: the
// `candidates` matches the full-text index ranks most relevant (bm25) among
// the newest `filter.max_ranked` matches (bm25 scores every match it
// ranks: the bound holds the search's work whatever the expression
// matches), joined with their memories (active, of the filter's type and
// namespace).
// `keyword` holds the best `filter.limit` of them by rank × (0.5 +
// importance), `keys` their keys (negative, lower is more relevant);
// `important` those of importance above `filter.importance_floor`, most
// important first, at most 100. A statement that fails gives empty lists.
// With `cache` and `known`, a match's memory (rid, importance, status, type
// and namespace) is read from its scoring-cache row when `known` links it,
// else from storage (and the link kept): both give the same lists while
// the cache holds what storage does; the rows are then given too. Never
// throws.
struct KeywordMatches {
  std::vector<std::string> keyword;
  std::vector<double> keys;
  // The full-text index's rank (bm25, negative: lower is more relevant) of
  // each match of `keyword` and of `important`.
  std::vector<double> keyword_relevance;
  std::vector<double> important_relevance;
  std::vector<std::string> important;
  // The scoring-cache rows of `keyword` and `important` (with a cache and
  // links only; none for a memory the cache does not hold).
  std::vector<std::optional<ScoringHandle>> keyword_rows;
  std::vector<std::optional<ScoringHandle>> important_rows;
  // The matches ranked below the `candidates` most relevant, each as its
  // scoring-cache row and its rank: those the links reach (with a cache and
  // links only), in no particular order. No memory is read for them, so
  // none is held against the filter: the caller does, for the rows it
  // looks up here.
  struct Ranked {
    ScoringHandle row;
    double relevance;
  };
  std::vector<Ranked> beyond;
  // Every match the search ranked, as (full-text rowid, rank), whatever
  // its memory; and whether that is every match of the expression (the
  // search was not bounded to the newest).
  std::vector<std::pair<int64_t, double>> ranked;
  bool every_match = false;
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
