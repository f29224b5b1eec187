#include "recall/query_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"
#include "knowledge/unicode_text.h"
#include "recall/fulltext_rank.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kLogTarget = "vexlordb::engine::recall";

// The long stop-word list; its first 59 entries (through "them") are the
// short list. "been" appears twice, as in the list the rankings were tuned
// on; membership is all that matters.
constexpr std::array<std::string_view, 108> kStopWords = {
    "a",      "an",      "the",     "is",      "are",     "am",     "was",     "were",
    "be",     "been",    "what",    "who",     "how",     "when",   "where",   "which",
    "why",    "do",      "did",     "does",    "have",    "has",    "had",     "i",
    "me",     "my",      "mine",    "we",      "our",     "you",    "your",    "to",
    "of",     "in",      "on",      "at",      "by",      "for",    "with",    "from",
    "about",  "tell",    "and",     "or",      "but",     "not",    "no",      "it",
    "its",    "that",    "this",    "there",   "s",       "she",    "her",     "he",
    "his",    "they",    "them",    "most",    "each",    "any",    "all",     "every",
    "been",   "being",   "up",      "out",     "so",      "if",     "than",    "very",
    "just",   "also",    "during",  "while",   "after",   "before", "between", "into",
    "over",   "under",   "through", "against", "within",  "without", "us",     "as",
    "then",   "some",    "more",    "other",   "these",   "those",  "will",    "would",
    "could",  "should",  "can",     "may",     "might",   "must",   "shall",   "get",
    "got",    "make",    "made",    "let"};
constexpr size_t kShortStopWordCount = 59;
static_assert(std::string_view("them") == kStopWords[kShortStopWordCount - 1]);

constexpr std::array<std::string_view, 9> kRelationshipCues = {
    "team", "group", "colleagues", "coworkers", "friends", "family", "staff", "members", "people"};

struct IrregularVerb {
  std::string_view key;
  std::array<std::string_view, 2> forms;  // unused slots are empty
};

// The forms of common irregular verbs that the full-text index keeps apart
// from the key: the index holds each word by its stem, so the forms in
// "-ing" ("going", "meeting") are found through the key's own stem and are
// not listed (beside it, each would count its memories twice in their
// relevance). Only past forms that are keys themselves lead back to the
// base form.
constexpr std::array<IrregularVerb, 64> kIrregularVerbs = {{
    {"grow", {"grew", "grown"}},      {"grew", {"grow", "grown"}},
    {"go", {"went", "gone"}},         {"went", {"go", "gone"}},
    {"come", {"came"}},               {"came", {"come"}},
    {"run", {"ran"}},                 {"ran", {"run"}},
    {"eat", {"ate", "eaten"}},        {"ate", {"eat", "eaten"}},
    {"drink", {"drank", "drunk"}},    {"drank", {"drink", "drunk"}},
    {"write", {"wrote", "written"}},  {"wrote", {"write", "written"}},
    {"speak", {"spoke", "spoken"}},   {"spoke", {"speak", "spoken"}},
    {"think", {"thought"}},           {"thought", {"think"}},
    {"buy", {"bought"}},              {"bought", {"buy"}},
    {"teach", {"taught"}},            {"taught", {"teach"}},
    {"feel", {"felt"}},               {"felt", {"feel"}},
    {"keep", {"kept"}},               {"kept", {"keep"}},
    {"leave", {"left"}},              {"left", {"leave"}},
    {"meet", {"met"}},                {"met", {"meet"}},
    {"take", {"took", "taken"}},      {"took", {"take", "taken"}},
    {"give", {"gave", "given"}},      {"gave", {"give", "given"}},
    {"know", {"knew", "known"}},      {"knew", {"know", "known"}},
    {"see", {"saw", "seen"}},         {"saw", {"see", "seen"}},
    {"begin", {"began", "begun"}},    {"began", {"begin", "begun"}},
    {"break", {"broke", "broken"}},   {"broke", {"break", "broken"}},
    {"drive", {"drove", "driven"}},   {"drove", {"drive", "driven"}},
    {"sing", {"sang", "sung"}},       {"sang", {"sing", "sung"}},
    {"swim", {"swam", "swum"}},       {"swam", {"swim", "swum"}},
    {"choose", {"chose", "chosen"}},  {"chose", {"choose", "chosen"}},
    {"lose", {"lost"}},               {"lost", {"lose"}},
    {"win", {"won"}},                 {"won", {"win"}},
    {"sleep", {"slept"}},             {"slept", {"sleep"}},
    {"build", {"built"}},             {"built", {"build"}},
    {"send", {"sent"}},               {"sent", {"send"}},
    {"spend", {"spent"}},             {"spent", {"spend"}},
    {"fall", {"fell", "fallen"}},     {"fell", {"fall", "fallen"}},
}};

// Relationship expansion: the walk's bounds and the number of persons used.
constexpr uint8_t kExpansionHops = 2;
constexpr size_t kExpansionNodes = 30;
constexpr size_t kExpansionPersons = 15;

// How informative a term is likely to be, before any count of the memories
// holding it: a name or a number (a capital letter or a digit in it) ahead
// of other words, then the longer word ahead.
std::pair<bool, size_t> informativeness(std::string_view term) {
  bool marked = false;
  size_t pos = 0;
  while (pos < term.size() && !marked) {
    const UChar32 c = text::next_code_point(term, &pos);
    marked = text::is_uppercase(c) || text::is_numeric(c);
  }
  return {marked, text::count_code_points(term)};
}

// Keeps the first kMaxQueryTerms terms by informativeness (equal ones in
// query order), in query order, with their counts.
void keep_most_informative(QueryTerms& query_terms) {
  std::vector<std::string>& terms = query_terms.terms;
  if (terms.size() <= kMaxQueryTerms) return;
  std::vector<std::pair<std::pair<bool, size_t>, size_t>> ranked;
  ranked.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) ranked.push_back({informativeness(terms[i]), i});
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<bool> kept(terms.size(), false);
  for (size_t i = 0; i < kMaxQueryTerms; ++i) kept[ranked[i].second] = true;
  std::vector<std::string> out;
  out.reserve(kMaxQueryTerms);
  for (size_t i = 0; i < terms.size(); ++i) {
    if (kept[i]) {
      out.push_back(std::move(terms[i]));
    } else {
      query_terms.places.erase(terms[i]);
    }
  }
  terms = std::move(out);
}

// The query's terms: runs of alphanumeric characters of at least 2 bytes
// whose lower-cased text is not one of `stop_words`, in query case. A
// term's lower-cased form decides whether it is a stop word and whether it
// repeats an earlier term (the full-text index ignores letter case, so a
// repeat searches for the same memories): a repeat only adds its place to
// the first spelling's, unless the repeat is in lower case and the first
// is not: a word the query writes in lower case somewhere is a word, not a
// name (the capital of "Cost ... the cost" opens a sentence), and ranks
// as a word when a long query keeps its most informative terms.
QueryTerms split_terms(std::string_view query, std::span<const std::string_view> stop_words) {
  QueryTerms out;
  std::unordered_map<std::string, size_t> seen;  // lower-cased -> place in out.terms
  std::vector<std::vector<uint32_t>> places;     // indexed like out.terms
  uint32_t written = 0;
  text::for_each_run(
      query, [](UChar32 c) { return text::is_alphanumeric(c); },
      [&](std::string_view run) {
        if (run.size() < 2) return;
        std::string lowered = text::to_lower(run);
        if (std::find(stop_words.begin(), stop_words.end(), lowered) != stop_words.end()) return;
        const uint32_t place = written;
        if (written < std::numeric_limits<uint32_t>::max()) ++written;
        auto [it, fresh] = seen.try_emplace(std::move(lowered), out.terms.size());
        if (!fresh) {
          std::vector<uint32_t>& term_places = places[it->second];
          if (term_places.size() < kMaxTermRepeats) term_places.push_back(place);
          if (run == it->first) out.terms[it->second] = it->first;
          return;
        }
        out.terms.emplace_back(run);
        places.push_back({place});
      });
  out.places.reserve(out.terms.size());
  for (size_t i = 0; i < out.terms.size(); ++i) {
    out.places.emplace(out.terms[i], std::move(places[i]));
  }
  keep_most_informative(out);
  return out;
}

const IrregularVerb* irregular_verb(std::string_view lowered) {
  for (const IrregularVerb& verb : kIrregularVerbs) {
    if (verb.key == lowered) return &verb;
  }
  return nullptr;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Appends the name words of the persons related to the matched entities.
void expand_relationships(std::vector<std::string>& terms,
                          const std::vector<GraphIndex::EntityMatch>& matches,
                          const GraphIndex& graph) {
  if (matches.empty()) return;
  std::vector<std::string> seeds;
  seeds.reserve(matches.size());
  for (const GraphIndex::EntityMatch& match : matches) seeds.push_back(match.name);
  size_t persons = 0;
  for (const GraphIndex::ExpandedEntity& reached :
       graph.expand_bfs(seeds, kExpansionHops, kExpansionNodes)) {
    if (persons >= kExpansionPersons) break;
    if (reached.hops == 0) continue;
    if (graph.entity_type(reached.name) != std::optional<std::string>("person")) continue;
    ++persons;
    text::for_each_white_space_piece(reached.name, [&](std::string_view word) {
      if (word.size() < 2) return;
      const bool present = std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
        return ascii_iequals(t, word);
      });
      if (!present) terms.emplace_back(word);
    });
  }
}

// Escapes `text` between double quotes the way the error texts of the
// engine print a value: backslash escapes for the quote, the backslash and
// control characters.
std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const auto byte = static_cast<uint8_t>(text[pos]);
    UChar32 c;
    if (byte < 0x80) {
      c = byte;
      ++pos;
    } else {
      c = text::next_code_point(text, &pos);
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        if (c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
          char hex[8];
          const auto res = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(c), 16);
          out += "\\u{";
          out.append(hex, res.ptr);
          out += "}";
        } else {
          out.append(text.substr(start, pos - start));
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

// The conditions of `f` on the columns of `memories` (each column named
// with `prefix` before it), each " AND ..." with its parameters numbered
// from `*param` on, which is moved past them. They test what
// passes_filters() tests, so a statement's limit is filled with memories
// the recall may serve. The values are compared as stored: the full-text
// searches run on databases without encryption only, where the source is
// stored in clear.
std::string filter_conditions(const RecallFilters& f, std::string_view prefix, int* param) {
  std::string sql;
  const auto equal = [&](const std::optional<std::string>& value, std::string_view column) {
    if (value) sql += str_cat(" AND ", prefix, column, " = ?", (*param)++);
  };
  equal(f.memory_type, "type");
  equal(f.namespace_, "namespace");
  equal(f.domain, "domain");
  equal(f.source, "source");
  if (f.time_window) {
    sql += str_cat(" AND ", prefix, "created_at >= ?", *param, " AND ", prefix,
                   "created_at <= ?", *param + 1);
    *param += 2;
  }
  if (f.certainty_min) sql += str_cat(" AND ", prefix, "certainty >= ?", (*param)++);
  return sql;
}

// Binds the values of the conditions filter_conditions() gave, numbered
// from `*param` on.
void bind_filter_values(Statement& st, const RecallFilters& f, int* param) {
  for (const std::optional<std::string>* value : {&f.memory_type, &f.namespace_, &f.domain,
                                                  &f.source}) {
    if (*value) st.bind((*param)++, **value);
  }
  if (f.time_window) {
    st.bind((*param)++, f.time_window->first);
    st.bind((*param)++, f.time_window->second);
  }
  if (f.certainty_min) st.bind((*param)++, *f.certainty_min);
}

// The statement text of `kind` for `filter`: the importance floor of
// kImportantKeyword is ?2, the filters' values follow.
std::string fulltext_statement(FullTextSearch kind, const FullTextFilter& filter) {
  constexpr std::string_view kFrom =
      " FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid "
      "WHERE memories_fts MATCH ?1 AND m.consolidation_status = 'active'";
  std::string columns = "SELECT m.rid";
  std::string condition;
  std::string tail;
  int next_param = 2;
  switch (kind) {
    case FullTextSearch::kKeyword:
      // The order key is read back: the keyword channel weighs relevance.
      columns = "SELECT m.rid, rank * (0.5 + m.importance) AS relevance";
      tail = str_cat("ORDER BY relevance LIMIT ", filter.limit);
      break;
    case FullTextSearch::kImportantKeyword:
      condition = " AND m.importance > ?2";
      next_param = 3;
      tail = "ORDER BY m.importance DESC LIMIT 100";
      break;
    case FullTextSearch::kPerTermImportant:
      condition = str_cat(" AND m.importance > ", format_f64(kPerTermImportanceFloor));
      tail = "ORDER BY m.importance DESC LIMIT 10";
      break;
    case FullTextSearch::kNeverRecalled:
      condition = " AND m.access_count = 0";
      tail = str_cat("ORDER BY m.importance DESC LIMIT ", filter.limit);
      break;
  }
  condition += filter_conditions(filter.filters, "m.", &next_param);
  return str_cat(columns, kFrom, condition, " ", tail);
}

const char* fulltext_kind_name(FullTextSearch kind) {
  switch (kind) {
    case FullTextSearch::kKeyword: return "keyword";
    case FullTextSearch::kImportantKeyword: return "important_keyword";
    case FullTextSearch::kPerTermImportant: return "per_term_important";
    case FullTextSearch::kNeverRecalled: return "never_recalled";
  }
  return "unknown";
}

}  // namespace

uint32_t QueryTerms::weight(const std::string& term) const {
  auto it = places.find(term);
  return it == places.end() ? 1 : static_cast<uint32_t>(it->second.size());
}

QueryTerms main_query_terms(std::string_view query) { return split_terms(query, kStopWords); }

std::vector<std::string> main_terms(std::string_view query) {
  return main_query_terms(query).terms;
}

std::vector<std::string> fallback_terms(std::string_view query) {
  return split_terms(query, std::span(kStopWords).first(kShortStopWordCount)).terms;
}

std::vector<std::string> apply_graph_to_terms(std::vector<std::string> terms,
                                              std::string_view query, const GraphIndex& graph) {
  if (!has_relationship_cue(text::to_lower(query))) return terms;
  const std::vector<std::string> tokens = graph::tokenize(query);
  expand_relationships(terms, graph.entity_matches_query(tokens), graph);
  return terms;
}

bool has_relationship_cue(std::string_view lowered_query) {
  return std::any_of(kRelationshipCues.begin(), kRelationshipCues.end(), [&](std::string_view cue) {
    return lowered_query.find(cue) != std::string_view::npos;
  });
}

std::vector<std::string> term_forms(std::string_view term) {
  std::vector<std::string> forms;
  forms.emplace_back(term);
  if (const IrregularVerb* verb = irregular_verb(text::to_lower(term))) {
    for (std::string_view form : verb->forms) {
      if (!form.empty()) forms.emplace_back(form);
    }
  }
  return forms;
}

std::string forms_group(const std::vector<std::string>& forms) {
  if (forms.size() == 1) return phrase(forms.front());
  std::vector<std::string> variants;
  variants.reserve(forms.size());
  for (const std::string& form : forms) variants.push_back(phrase(form));
  std::string group = "(";
  group.append(str_join(variants, " OR "));
  group.push_back(')');
  return group;
}

std::string term_group(std::string_view term) { return forms_group(term_forms(term)); }

std::vector<size_t> term_copies(const std::vector<std::string>& terms,
                                const QueryTerms& query_terms) {
  // (place, index into terms); a term the query does not write stands
  // after every place, stable_sort keeping such terms in their order.
  std::vector<std::pair<uint64_t, size_t>> placed;
  placed.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    auto it = query_terms.places.find(terms[i]);
    if (it == query_terms.places.end()) {
      placed.emplace_back(std::numeric_limits<uint64_t>::max(), i);
      continue;
    }
    for (uint32_t place : it->second) placed.emplace_back(place, i);
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> copies;
  copies.reserve(placed.size());
  for (const auto& [place, i] : placed) copies.push_back(i);
  return copies;
}

std::vector<size_t> telling_copies(const std::vector<size_t>& copies,
                                   const std::vector<int64_t>& documents, size_t bound,
                                   size_t memories) {
  struct Term {
    size_t index;       // into `documents`
    size_t count = 0;   // its copies
    size_t docs = 0;
    double weight = 0;  // bm25's: inverse document frequency × copies
  };
  std::vector<Term> terms;  // in the order of their first copies
  std::unordered_map<size_t, size_t> place_of;  // index -> place in `terms`
  for (size_t i = 0; i < copies.size(); ++i) {
    auto [it, fresh] = place_of.try_emplace(copies[i], terms.size());
    if (fresh) {
      terms.push_back({copies[i]});
      terms.back().docs = static_cast<size_t>(std::max<int64_t>(documents[copies[i]], 0));
    }
    ++terms[it->second].count;
  }
  if (terms.empty()) return {};
  // FTS5's bm25 weighs a term by ln((N - n + 0.5) / (n + 0.5)), at least
  // 1e-6.
  const auto n_all = static_cast<double>(memories);
  for (Term& t : terms) {
    const auto n = static_cast<double>(t.docs);
    t.weight = static_cast<double>(t.count) *
               std::max(std::log((n_all - n + 0.5) / (n + 0.5)), 1e-6);
  }
  // The heaviest first; equal weights in the order of their first copies.
  std::vector<const Term*> order;
  order.reserve(terms.size());
  for (const Term& t : terms) order.push_back(&t);
  std::stable_sort(order.begin(), order.end(),
                   [](const Term* a, const Term* b) { return a->weight > b->weight; });
  std::vector<bool> taken(documents.size(), false);
  // At most bound + the documents of one term; all below 2^63, so the sums
  // do not wrap.
  size_t total = 0;
  bool any = false;
  for (const Term* t : order) {
    if (t->docs > memories / 2 || total + t->docs > bound) continue;
    total += t->docs;
    taken[t->index] = true;
    any = true;
  }
  if (!any) {
    const Term* rarest = &*std::min_element(
        terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.docs < b.docs; });
    taken[rarest->index] = true;
  }
  std::vector<size_t> out;
  out.reserve(copies.size());
  for (size_t i : copies) {
    if (taken[i]) out.push_back(i);
  }
  return out;
}

std::optional<std::string> and_expression(const std::vector<std::string>& groups) {
  if (groups.size() < 2) return std::nullopt;
  return str_join(groups, " AND ");
}

std::string or_expression(const std::vector<std::string>& groups) {
  return str_join(groups, " OR ");
}

std::string forms_or_expression(const std::vector<std::vector<std::string>>& forms) {
  std::vector<std::string> variants;
  for (const std::vector<std::string>& term : forms) {
    for (const std::string& form : term) variants.push_back(phrase(form));
  }
  return str_join(variants, " OR ");
}

RecallOrder parse_recall_order(const std::optional<std::string>& text) {
  if (!text || *text == "relevance") return RecallOrder::kRelevance;
  if (*text == "certainty") return RecallOrder::kCertainty;
  if (*text == "recency") return RecallOrder::kRecency;
  throw VexlorDbError::InvalidInput(
      str_cat("recall: invalid `order` value ", quoted_debug(*text),
              "; expected one of \"relevance\" (default) | \"certainty\" | \"recency\""));
}

std::vector<int64_t> term_document_counts(Connection& conn, const std::vector<std::string>& terms,
                                          double max_docs) {
  std::vector<int64_t> counts(terms.size(), 0);
  if (terms.empty()) return counts;
  try {
    // Counting stops one row past the bound, so a common term costs a
    // bounded walk of its index entries, not a scoring of them all.
    CachedStatement st = cached_statement(
        conn,
        "SELECT count(*) FROM (SELECT 1 FROM memories_fts WHERE memories_fts MATCH ?1 LIMIT ?2)");
    const auto bound = static_cast<int64_t>(std::min(max_docs, 9.0e18)) + 1;
    for (size_t i = 0; i < terms.size(); ++i) {
      st->reset();
      st->bind(1, phrase(terms[i]));
      st->bind(2, bound);
      counts[i] = st->step() ? st->column_int64(0) : 0;
    }
  } catch (const std::exception&) {
    LOG_DEBUG(kLogTarget, "full-text term counts unavailable", {});
    return std::vector<int64_t>(terms.size(), 0);
  }
  return counts;
}

std::optional<std::string> fulltext_index_version(Connection& conn) {
  try {
    CachedStatement st =
        cached_statement(conn, "SELECT block FROM memories_fts_data WHERE id = 10");
    if (!st->step() || st->column_type(0) != SQLITE_BLOB) return std::nullopt;
    const std::span<const uint8_t> block = st->column_blob_view(0);
    return std::string(block.begin(), block.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<bool> common_terms(Connection& conn, const std::vector<std::string>& terms,
                               double max_docs) {
  const std::vector<int64_t> counts = term_document_counts(conn, terms, max_docs);
  std::vector<bool> common(terms.size(), false);
  for (size_t i = 0; i < terms.size(); ++i) {
    common[i] = static_cast<double>(counts[i]) > max_docs;
  }
  return common;
}

namespace {

constexpr const char* kMovedFunction = "vexlordb_fulltext_rows_moved";
constexpr const char* kRetextedFunction = "vexlordb_fulltext_rows_retexted";

// A memory deleted or its rid changed. (Changing a rowid or replacing a
// row by INSERT OR REPLACE leaves the full-text index itself wrong, which
// no link can mend.)
constexpr std::string_view kMovedTriggers = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_fulltext_rows_deleted AFTER DELETE ON main.memories
BEGIN
  SELECT vexlordb_fulltext_rows_moved();
END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_fulltext_rows_renamed AFTER UPDATE OF rid ON main.memories
WHEN NEW.rid IS NOT OLD.rid
BEGIN
  SELECT vexlordb_fulltext_rows_moved();
END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_fulltext_rows_retexted AFTER UPDATE OF text ON main.memories
WHEN NEW.text IS NOT OLD.text
BEGIN
  SELECT vexlordb_fulltext_rows_retexted(NEW.rowid);
END;
)sql";

// Rowids up to this many past the number of cached rows are kept densely.
constexpr int64_t kDenseSlack = 1 << 16;

using RowsHandle = std::shared_ptr<std::atomic<FulltextRows*>>;

}  // namespace

FulltextRows::FulltextRows() : self_(std::make_shared<std::atomic<FulltextRows*>>(this)) {}

FulltextRows::~FulltextRows() { self_->store(nullptr); }

void FulltextRows::moved(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* handle = static_cast<RowsHandle*>(sqlite3_user_data(ctx));
  FulltextRows* rows = (*handle)->load();
  if (rows == nullptr) return;
  rows->unsettled_.store(true, std::memory_order_release);
  rows->generation_.fetch_add(1, std::memory_order_acq_rel);
}

void FulltextRows::retexted(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* handle = static_cast<RowsHandle*>(sqlite3_user_data(ctx));
  FulltextRows* rows = (*handle)->load();
  if (rows == nullptr || argc != 1) return;
  {
    std::lock_guard lock(rows->sizes_mu_);
    rows->texts_unsettled_.store(true, std::memory_order_release);
  }
  rows->text_changed(sqlite3_value_int64(argv[0]));
}

void FulltextRows::text_changed(int64_t rowid) {
  std::lock_guard lock(sizes_mu_);
  if (sizes_) sizes_->set(rowid, DocumentSizes::kUnknown);
  if (reading_sizes_) retexted_.push_back(rowid);
}

void FulltextRows::attach(Connection& writer) {
  const auto add = [&](const char* name, int args,
                       void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    auto* handle = new RowsHandle(self_);
    const int rc =
        sqlite3_create_function_v2(writer.handle(), name, args, SQLITE_UTF8, handle, fn, nullptr,
                                   nullptr, [](void* p) { delete static_cast<RowsHandle*>(p); });
    // On failure SQLite has called the destructor already.
    if (rc != SQLITE_OK) throw_sqlite(writer.handle(), rc);
  };
  add(kMovedFunction, 0, &FulltextRows::moved);
  add(kRetextedFunction, 1, &FulltextRows::retexted);
  writer.exec(kMovedTriggers);
}

void FulltextRows::settle() {
  if (unsettled()) {
    // The generation moves first: a lookup that sees the links settled
    // finds them forgotten.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    unsettled_.store(false, std::memory_order_release);
  }
  if (texts_unsettled_.load(std::memory_order_acquire)) {
    std::lock_guard lock(sizes_mu_);
    texts_unsettled_.store(false, std::memory_order_release);
  }
}

void FulltextRows::put(int64_t rowid, ScoringHandle handle, size_t rows) {
  // Rowids are dense from 1 as memories are added: those up to a little
  // past the number of cached rows are kept in place.
  const int64_t dense_limit = static_cast<int64_t>(rows) + kDenseSlack;
  if (handle.place >= by_place_.size()) {
    by_place_.resize(std::max<size_t>(handle.place + 1, std::min(2 * by_place_.size(), rows + 1)));
  }
  by_place_[handle.place] = Back{rowid, handle.generation};
  if (rowid >= 0 && rowid < dense_limit) {
    if (static_cast<uint64_t>(rowid) >= dense_.size()) {
      dense_.resize(std::max(static_cast<size_t>(rowid) + 1,
                             std::min(2 * dense_.size(), static_cast<size_t>(dense_limit))));
    }
    dense_[static_cast<size_t>(rowid)] = Link{handle.place, handle.generation};
  } else {
    sparse_.insert_or_assign(rowid, handle);
  }
}

void FulltextRows::fill(Connection& conn, const ScoringCache& cache) {
  // The cache's read lock is taken for a bounded run of rows at a time, so
  // its writers wait for at most one run.
  constexpr size_t kRowsPerLock = 4096;
  const size_t rows = cache.size();
  dense_.assign(rows + 1, Link{});
  sparse_.clear();
  by_place_.assign(rows + 1, Back{});
  // The rid index holds every rowid with its rid: read, not the table.
  CachedStatement st = cached_statement(conn, "SELECT rowid, rid FROM memories");
  bool more = true;
  while (more) {
    cache.with_read([&](const ScoringMap&) {
      for (size_t n = 0; n < kRowsPerLock; ++n) {
        if (!st->step()) {
          more = false;
          return;
        }
        if (st->column_type(1) != SQLITE_TEXT) continue;
        // The text's bytes, read in place.
        const std::span<const uint8_t> rid = st->column_blob_view(1);
        const auto [entry, handle] = cache.find_locked(
            std::string_view(reinterpret_cast<const char*>(rid.data()), rid.size()));
        if (entry != nullptr) put(st->column_int64(0), handle, rows);
      }
    });
  }
}

bool FulltextRows::ensure_filled(Connection& conn, const ScoringCache& cache,
                                 uint64_t generation) {
  if (filled_ && links_generation_ == generation) return true;
  filled_ = false;
  sizes_filled_ = false;
  {
    std::lock_guard lock(sizes_mu_);
    sizes_.reset();
  }
  links_generation_ = generation;
  try {
    fill(conn, cache);
    filled_ = true;
  } catch (const std::exception&) {
    LOG_DEBUG(kLogTarget, "full-text rows unavailable", {});
    dense_.clear();
    sparse_.clear();
    by_place_.clear();
    return false;
  }
  return true;
}

void FulltextRows::fill_sizes(Connection& conn) {
  {
    std::lock_guard lock(sizes_mu_);
    // A change not yet committed may be read as it was: read them once it
    // is settled.
    if (texts_unsettled_.load(std::memory_order_acquire)) return;
    reading_sizes_ = true;
    retexted_.clear();
  }
  auto sizes = std::make_shared<DocumentSizes>(dense_.size());
  bool read = false;
  try {
    CachedStatement st = cached_statement(conn, "SELECT id, sz FROM memories_fts_docsize");
    while (st->step()) {
      if (st->column_type(1) != SQLITE_BLOB) continue;
      int64_t tokens = 0;
      if (docsize_tokens(st->column_blob_view(1), &tokens) && tokens >= 0 &&
          tokens < DocumentSizes::kUnknown) {
        sizes->set(st->column_int64(0), static_cast<uint32_t>(tokens));
      }
    }
    read = true;
  } catch (const std::exception&) {
    LOG_DEBUG(kLogTarget, "full-text sizes unavailable", {});
  }
  std::lock_guard lock(sizes_mu_);
  // The texts changed while they were read may have been read before.
  for (int64_t rowid : retexted_) sizes->set(rowid, DocumentSizes::kUnknown);
  retexted_.clear();
  reading_sizes_ = false;
  if (read) sizes_ = std::move(sizes);
  sizes_filled_ = true;
}

bool FulltextRows::ensure_read(Connection& conn, const ScoringCache& cache,
                               uint64_t generation) {
  const bool filled = ensure_filled(conn, cache, generation);
  if (filled && !sizes_filled_) fill_sizes(conn);
  // Sizes left unread while a text change was unsettled are read later.
  if (!filled || sizes_filled_) prepared_.store(generation + 1, std::memory_order_release);
  return filled;
}

bool FulltextRows::lock_unless_preparing(std::unique_lock<std::mutex>& lock) {
  if (lock.try_lock()) return true;
  if (preparing_.load(std::memory_order_acquire)) return false;
  lock.lock();
  return true;
}

std::shared_ptr<const DocumentSizes> FulltextRows::sizes(Connection& conn,
                                                         const ScoringCache& cache,
                                                         uint64_t* generation) {
  *generation = generation_.load(std::memory_order_acquire);
  if (unsettled()) return nullptr;
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock_unless_preparing(lock) || !ensure_read(conn, cache, *generation)) return nullptr;
  std::lock_guard sizes_lock(sizes_mu_);
  return sizes_;
}

bool FulltextRows::prepare_due() const {
  return !pending() && prepared_.load(std::memory_order_acquire) != generation() + 1;
}

void FulltextRows::prepare(Connection& conn, const ScoringCache& cache) {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (unsettled()) return;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a search reads them if need be
  preparing_.store(true, std::memory_order_release);
  struct Done {
    std::atomic<bool>* preparing;
    ~Done() { preparing->store(false, std::memory_order_release); }
  } done{&preparing_};
  ensure_read(conn, cache, generation);
}

namespace {

// The scoring-cache rows of the memories at `rowids`, read from storage as
// the links are (none for a memory the cache does not hold); all none when
// storage cannot be read.
std::vector<std::optional<ScoringHandle>> handles_from_storage(Connection& conn,
                                                               const ScoringCache& cache,
                                                               std::span<const int64_t> rowids) {
  std::vector<std::optional<ScoringHandle>> out(rowids.size());
  if (rowids.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(rowids.size());
  for (int64_t rowid : rowids) ids.push_back(std::to_string(rowid));
  std::vector<std::pair<size_t, std::string>> found;  // place in `rowids`, rid
  try {
    CachedStatement st = cached_statement(
        conn,
        "SELECT j.key, m.rid FROM json_each(?1) AS j JOIN memories AS m ON m.rowid = j.value");
    st->bind(1, str_cat("[", str_join(ids, ","), "]"));
    while (st->step()) {
      if (st->column_type(1) == SQLITE_TEXT) {
        found.emplace_back(static_cast<size_t>(st->column_int64(0)), st->column_text(1));
      }
    }
  } catch (const std::exception&) {
    LOG_DEBUG(kLogTarget, "full-text rows unavailable", {});
    return out;
  }
  cache.with_read([&](const ScoringMap&) {
    for (const auto& [place, rid] : found) {
      const auto [entry, handle] = cache.find_locked(rid);
      if (entry != nullptr && place < out.size()) out[place] = handle;
    }
  });
  return out;
}

}  // namespace

FulltextRows::Links FulltextRows::lookup(Connection& conn, const ScoringCache& cache,
                                         std::span<const int64_t> rowids) {
  Links out;
  out.handles.resize(rowids.size());
  out.generation = generation_.load(std::memory_order_acquire);
  if (unsettled()) return out;
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock_unless_preparing(lock)) {
    out.handles = handles_from_storage(conn, cache, rowids);
    return out;
  }
  if (!ensure_filled(conn, cache, out.generation)) return out;
  for (size_t i = 0; i < rowids.size(); ++i) {
    const int64_t rowid = rowids[i];
    if (rowid >= 0 && static_cast<uint64_t>(rowid) < dense_.size()) {
      const Link& link = dense_[static_cast<size_t>(rowid)];
      if (link.place != UINT32_MAX) out.handles[i] = ScoringHandle{link.place, link.generation};
    } else if (auto it = sparse_.find(rowid); it != sparse_.end()) {
      out.handles[i] = it->second;
    }
  }
  return out;
}

FulltextRows::Rowids FulltextRows::rowids_of(Connection& conn, const ScoringCache& cache,
                                             std::span<const ScoringHandle> handles) {
  Rowids out;
  out.rowids.resize(handles.size());
  out.generation = generation_.load(std::memory_order_acquire);
  if (unsettled()) return out;
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock_unless_preparing(lock) || !ensure_filled(conn, cache, out.generation)) return out;
  for (size_t i = 0; i < handles.size(); ++i) {
    const ScoringHandle h = handles[i];
    if (h.place >= by_place_.size()) continue;
    const Back& back = by_place_[h.place];
    if (back.rowid >= 0 && back.generation == h.generation) out.rowids[i] = back.rowid;
  }
  return out;
}

void FulltextRows::note(uint64_t generation,
                        std::span<const std::pair<int64_t, ScoringHandle>> found, size_t rows) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock_unless_preparing(lock) || !filled_ || generation != links_generation_ || unsettled() ||
      generation_.load(std::memory_order_acquire) != generation) {
    return;
  }
  if (sparse_.size() + found.size() > kMaxSparse) sparse_.clear();
  for (const auto& [rowid, handle] : found) put(rowid, handle, rows);
}

KeywordMatches run_keyword_searches(Connection& conn, std::string_view match,
                                    const FullTextFilter& filter, int64_t candidates,
                                    const ScoringCache* cache, FulltextRows* known) {
  constexpr size_t kImportantLimit = 100;
  // Every match with its relevance, in the index's own (rowid) order; the
  // bounded candidate set is cut here, not by the index: its sorted scan
  // prepares a statement of its own and sorts every match on each call.
  // Only the memories of the matches in the bound are read. A match whose
  // memory is missing, filtered out or unreadable still takes its place in
  // the bound, as it would in the index's ranked list.
  struct Scanned {
    double relevance;  // the index's rank: negative, lower is more relevant
    int64_t rowid;
  };
  std::vector<Scanned> scanned;
  // The sizes the links keep, and the generation they belong to.
  uint64_t sizes_generation = 0;
  std::shared_ptr<const DocumentSizes> sizes =
      cache != nullptr && known != nullptr ? known->sizes(conn, *cache, &sizes_generation)
                                           : nullptr;
  try {
    // bm25 of each match from its size in tokens: the one the links keep,
    // else its docsize row (one seek in this statement, where the index's
    // rank runs a statement per match to read it). The index walks its
    // matches newest first when bounded.
    register_rank_function(conn);
    static const std::string kRanked = str_cat(
        "SELECT ", kRankFunction, "(memories_fts, coalesce(", kSizeFunction,
        "(memories_fts.rowid, ?3), (SELECT sz FROM memories_fts_docsize WHERE id = "
        "memories_fts.rowid))), memories_fts.rowid FROM memories_fts WHERE memories_fts MATCH ?1");
    static const std::string kRankedNewest =
        str_cat(kRanked, " ORDER BY memories_fts.rowid DESC LIMIT ?2");
    CachedStatement st = cached_statement(conn, filter.max_ranked ? kRankedNewest : kRanked);
    const auto scan = [&](const DocumentSizes* known_sizes) {
      scanned.clear();
      st->reset();
      st->bind(1, match);
      if (filter.max_ranked) st->bind(2, std::max<int64_t>(*filter.max_ranked, 0));
      const int rc = sqlite3_bind_pointer(st->handle(), 3, const_cast<DocumentSizes*>(known_sizes),
                                          kSizesPointer, nullptr);
      if (rc != SQLITE_OK) throw_sqlite(conn.handle(), rc);
      while (st->step()) scanned.push_back({st->column_double(0), st->column_int64(1)});
    };
    scan(sizes.get());
    // Memories moved meanwhile: a kept size may be another text's.
    if (sizes && (known->unsettled() || known->generation() != sizes_generation)) {
      scan(nullptr);
    }
  } catch (const std::exception&) {
    LOG_DEBUG(kLogTarget, "full-text search failed",
              {{"kind", "keyword"}, {"match_len", std::to_string(match.size())}});
    return {};
  }
  KeywordMatches out;
  out.ranked.reserve(scanned.size());
  for (const Scanned& m : scanned) out.ranked.emplace_back(m.rowid, m.relevance);
  out.every_match =
      !filter.max_ranked || scanned.size() < static_cast<size_t>(std::max<int64_t>(*filter.max_ranked, 0));
  // The index's ranked order: by rank, equal ranks in rowid order, cut at
  // `candidates`; only the matches in the cut are put in
  // order. Of the matches past it only the relevance of those the links
  // reach is kept (KeywordMatches::beyond).
  const size_t cut =
      std::min(scanned.size(), static_cast<size_t>(std::max<int64_t>(candidates, 0)));
  std::partial_sort(scanned.begin(), scanned.begin() + static_cast<ptrdiff_t>(cut),
                    scanned.end(), [](const Scanned& a, const Scanned& b) {
                      return a.relevance < b.relevance ||
                             (a.relevance == b.relevance && a.rowid < b.rowid);
                    });
  struct Match {
    double relevance;
    int64_t rowid;
    bool passes = false;
    double importance = 0;
    std::string rid;
    std::optional<ScoringHandle> row;
  };
  std::vector<Match> matches;
  matches.reserve(cut);
  for (size_t i = 0; i < cut; ++i) matches.push_back({scanned[i].relevance, scanned[i].rowid});
  // The memories the links reach, from the scoring cache; the rest below.
  std::vector<bool> resolved(cut, false);
  uint64_t generation = 0;
  if (cache != nullptr && known != nullptr && !scanned.empty()) {
    std::vector<int64_t> rowids;
    rowids.reserve(scanned.size());
    for (const Scanned& m : scanned) rowids.push_back(m.rowid);
    const FulltextRows::Links links = known->lookup(conn, *cache, rowids);
    generation = links.generation;
    const std::vector<std::optional<ScoringHandle>>& handles = links.handles;
    // Past the cut a match is only a relevance for the hits of other
    // channels, which the caller holds against their rows: its row is not
    // read here.
    for (size_t i = cut; i < scanned.size(); ++i) {
      if (handles[i]) out.beyond.push_back({*handles[i], scanned[i].relevance});
    }
    const auto passes = [&](const ScoringRow& row) {
      return passes_filters(row, filter.filters, StatusCheck::kActive);
    };
    cache->with_read([&](const ScoringMap&) {
      for (size_t i = 0; i < cut; ++i) {
        if (!handles[i]) continue;
        const ScoringMap::value_type* entry = cache->entry_locked(*handles[i]);
        if (entry == nullptr) continue;
        const ScoringRow& row = entry->second;
        Match& m = matches[i];
        m.passes = passes(row);
        if (m.passes) {
          m.rid = entry->first;
          m.importance = row.importance;
          m.row = handles[i];
        }
        resolved[i] = true;
      }
    });
  }
  std::vector<std::pair<int64_t, ScoringHandle>> found;
  std::vector<size_t> linked;  // the matches of `found`, in order
  try {
    if (std::find(resolved.begin(), resolved.end(), false) != resolved.end()) {
      int param = 2;
      const std::string passes = str_cat("consolidation_status = 'active'",
                                         filter_conditions(filter.filters, "", &param));
      CachedStatement st = cached_statement(
          conn, str_cat("SELECT rid, importance, ", passes, " FROM memories WHERE rowid = ?1"));
      for (size_t i = 0; i < matches.size(); ++i) {
        if (resolved[i]) continue;
        Match& m = matches[i];
        st->reset();
        st->bind(1, m.rowid);
        param = 2;
        bind_filter_values(*st, filter.filters, &param);
        // A missing memory or an unreadable rid is skipped, but keeps its
        // place in the bound.
        if (!st->step() || st->column_type(0) != SQLITE_TEXT) continue;
        m.rid = st->column_text(0);
        m.importance = st->column_double(1);
        m.passes = st->column_int64(2) != 0;
        if (known != nullptr) linked.push_back(i);
      }
    }
  } catch (const std::exception&) {
    LOG_DEBUG(kLogTarget, "full-text search failed",
              {{"kind", "keyword"}, {"match_len", std::to_string(match.size())}});
    return {};
  }
  if (cache != nullptr && known != nullptr && !linked.empty()) {
    cache->with_read([&](const ScoringMap&) {
      for (size_t i : linked) {
        const auto [entry, handle] = cache->find_locked(matches[i].rid);
        if (entry == nullptr) continue;
        found.emplace_back(matches[i].rowid, handle);
        if (matches[i].passes) matches[i].row = handle;
      }
    });
    known->note(generation, found, cache->size());
  }
  struct Row {
    const std::string* rid;
    double key;
    double importance;
    double relevance;
    std::optional<ScoringHandle> row;
  };
  std::vector<Row> rows;
  rows.reserve(matches.size());
  for (const Match& m : matches) {
    if (m.passes) {
      rows.push_back({&m.rid, m.relevance * (0.5 + m.importance), m.importance, m.relevance, m.row});
    }
  }
  // The rows are in the ranked order; each list re-sorts a copy,
  // stable, so equal keys keep it.
  std::vector<const Row*> by_key;
  by_key.reserve(rows.size());
  for (const Row& r : rows) by_key.push_back(&r);
  std::stable_sort(by_key.begin(), by_key.end(),
                   [](const Row* a, const Row* b) { return a->key < b->key; });
  const size_t keep = std::min(by_key.size(), static_cast<size_t>(std::max<int64_t>(filter.limit, 0)));
  for (size_t i = 0; i < keep; ++i) {
    out.keyword.push_back(*by_key[i]->rid);
    out.keys.push_back(by_key[i]->key);
    out.keyword_relevance.push_back(by_key[i]->relevance);
    out.keyword_rows.push_back(by_key[i]->row);
  }
  // The candidates past the list weigh the relevance of other channels'
  // hits as the matches past the candidates do.
  for (size_t i = keep; i < by_key.size(); ++i) {
    if (by_key[i]->row) out.beyond.push_back({*by_key[i]->row, by_key[i]->relevance});
  }
  std::vector<const Row*> important;
  for (const Row& r : rows) {
    if (r.importance > filter.importance_floor) important.push_back(&r);
  }
  std::stable_sort(important.begin(), important.end(),
                   [](const Row* a, const Row* b) { return a->importance > b->importance; });
  for (size_t i = 0; i < std::min(important.size(), kImportantLimit); ++i) {
    out.important.push_back(*important[i]->rid);
    out.important_relevance.push_back(important[i]->relevance);
    out.important_rows.push_back(important[i]->row);
  }
  return out;
}

std::vector<std::string> run_fulltext_search(Connection& conn, FullTextSearch kind,
                                             std::string_view match,
                                             const FullTextFilter& filter,
                                             std::vector<double>* order_keys) {
  const std::string statement = fulltext_statement(kind, filter);
  std::vector<std::string> rids;
  if (kind != FullTextSearch::kKeyword) order_keys = nullptr;
  if (order_keys) order_keys->clear();
  try {
    CachedStatement st = cached_statement(conn, statement);
    st->bind(1, match);
    int param = 2;
    if (kind == FullTextSearch::kImportantKeyword) st->bind(param++, filter.importance_floor);
    bind_filter_values(*st, filter.filters, &param);
    while (st->step()) {
      if (st->column_type(0) != SQLITE_TEXT) continue;  // unreadable rid: skipped
      rids.push_back(st->column_text(0));
      if (order_keys) order_keys->push_back(st->column_double(1));
    }
  } catch (const std::exception&) {
    // The full-text engine refuses some expressions; the other channels
    // carry the recall. The error text may quote the query, so only its
    // shape is logged.
    LOG_DEBUG(kLogTarget, "full-text search failed",
              {{"kind", fulltext_kind_name(kind)}, {"match_len", std::to_string(match.size())}});
    if (order_keys) order_keys->clear();
    return {};
  }
  return rids;
}

}  // namespace vexlordb::recall
