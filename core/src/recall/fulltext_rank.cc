#include "recall/fulltext_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "base/strings.h"

namespace vexlordb::recall {

namespace {

// The connections that have the function. Never destroyed: a connection
// may close while the process exits.
std::mutex& registry_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::unordered_set<sqlite3*>& registry() {
  static auto* connections = new std::unordered_set<sqlite3*>();
  return *connections;
}

// The per-statement values of the ranking, as the index's bm25 takes them:
// the inverse document frequency of each phrase of the expression and the
// average size of a row.
struct Weights {
  std::vector<double> idf;
  double average_size = 0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// The statement's weights, computed on its first row as bm25 computes them
// (kept with the statement by the module until it ends).
int weights_of(const Fts5ExtensionApi* api, Fts5Context* fts, const Weights** out) {
  if (auto* kept = static_cast<const Weights*>(api->xGetAuxdata(fts, 0))) {
    *out = kept;
    return SQLITE_OK;
  }
  auto* weights = new Weights();
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rows <= 0) rows = 1;
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  weights->average_size = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  weights->idf.assign(static_cast<size_t>(phrases), 0.0);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, &count_row);
    if (rc == SQLITE_OK) {
      // Below zero for a phrase in more than half the rows: the least
      // weight instead.
      double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                            (static_cast<double>(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      weights->idf[static_cast<size_t>(i)] = idf;
    }
  }
  if (rc == SQLITE_OK) {
    rc = api->xSetAuxdata(fts, weights, [](void* p) { delete static_cast<Weights*>(p); });
  } else {
    delete weights;
  }
  if (rc == SQLITE_OK) *out = weights;
  return rc;
}

// The size a rank's argument gives: a size in tokens, or a docsize sz.
bool size_of(sqlite3_value* value, int64_t* size) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      *size = sqlite3_value_int64(value);
      return *size >= 0;
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(value));
      return docsize_tokens(
          std::span<const uint8_t>(p, static_cast<size_t>(sqlite3_value_bytes(value))), size);
    }
    default:
      return false;
  }
}

void size_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* sizes =
      argc == 2 ? static_cast<const DocumentSizes*>(sqlite3_value_pointer(argv[1], kSizesPointer))
                : nullptr;
  if (sizes == nullptr) return;  // NULL
  const uint32_t size = sizes->at(sqlite3_value_int64(argv[0]));
  if (size != DocumentSizes::kUnknown) sqlite3_result_int64(ctx, size);
}

// bm25 with k1 = 1.2 and b = 0.75, every column weighing 1, negated: the
// value of the index's own bm25(), in the same operations. args[0] is the
// match's docsize sz.
void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
          sqlite3_value** args) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const Weights* weights = nullptr;
  int rc = weights_of(api, fts, &weights);
  std::vector<double> frequency;
  if (rc == SQLITE_OK) frequency.assign(weights->idf.size(), 0.0);
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) frequency[static_cast<size_t>(phrase)] += 1.0;
  }
  double size = 0;
  if (rc == SQLITE_OK) {
    int64_t given = 0;
    if (argc >= 1 && size_of(args[0], &given)) {
      size = static_cast<double>(given);
    } else {
      int tokens = 0;
      rc = api->xColumnSize(fts, -1, &tokens);
      size = static_cast<double>(tokens);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (size_t i = 0; i < frequency.size(); ++i) {
    score += weights->idf[i] * ((frequency[i] * (k1 + 1.0)) /
                                (frequency[i] + k1 * (1 - b + b * size / weights->average_size)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// The name of the keyword relevance function in SQL, called as
// vexlordb_keyword_relevance(memories_fts, ?) with a RelevanceRequest bound
// to ? (type kRelevancePointer), on the first row of a match of the
// request's distinct phrases, in order.
constexpr const char* kRelevanceFunction = "vexlordb_keyword_relevance";
constexpr const char* kRelevancePointer = "vexlordb_relevance_request";

// The memories holding a phrase: how many, and for the requested memories
// how often and in how large a text.
struct PhraseHits {
  int64_t hits = 0;
  struct Found {
    size_t place;
    double frequency;
    double size;
  };
  std::vector<Found> found;
};

struct RelevanceRequest {
  const std::vector<double>* weights;  // of each phrase of the expression
  std::unordered_map<int64_t, size_t> place_of;  // rowid -> place in `relevance`
  const DocumentSizes* sizes = nullptr;
  // Of each phrase: its posting when kept (the phrase is not walked), and
  // what it gives of the requested memories.
  std::vector<std::shared_ptr<const PhrasePosting>> kept;
  std::vector<PhraseHits> kept_hits;
  // Whether a walk records the phrase's whole posting in `walked`.
  bool record = false;
  std::vector<std::shared_ptr<PhrasePosting>> walked;  // of each phrase walked
  PhrasePostings::Totals totals;
  std::vector<double> relevance;
  bool done = false;
};

// One walk of a phrase's memories.
struct PhraseWalk {
  const RelevanceRequest* request;
  PhraseHits* out;
  PhrasePosting* posting;  // null: not recorded
};

int walk_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* walk = static_cast<PhraseWalk*>(user);
  ++walk->out->hits;
  const int64_t rowid = api->xRowid(fts);
  const auto it = walk->request->place_of.find(rowid);
  if (it == walk->request->place_of.end() && walk->posting == nullptr) return SQLITE_OK;
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  if (rc == SQLITE_OK && walk->posting != nullptr) {
    walk->posting->rowids.push_back(rowid);
    walk->posting->frequency.push_back(static_cast<uint32_t>(instances));
  }
  if (it == walk->request->place_of.end()) return rc;
  double size = 0;
  const uint32_t known =
      walk->request->sizes != nullptr ? walk->request->sizes->at(it->first) : DocumentSizes::kUnknown;
  if (rc == SQLITE_OK && known != DocumentSizes::kUnknown) {
    size = known;
  } else if (rc == SQLITE_OK) {
    int tokens = 0;
    rc = api->xColumnSize(fts, -1, &tokens);
    size = tokens;
  }
  if (rc == SQLITE_OK) {
    walk->out->found.push_back({it->second, static_cast<double>(instances), size});
  }
  return rc;
}

// What a kept posting gives of the request's memories, as a walk of it
// would. False when a memory holding the phrase has no known size (only a
// walk reads it).
bool hits_of_posting(const PhrasePosting& posting, const RelevanceRequest& request,
                     PhraseHits* out) {
  out->hits = static_cast<int64_t>(posting.rowids.size());
  for (const auto& [rowid, place] : request.place_of) {
    const auto it = std::lower_bound(posting.rowids.begin(), posting.rowids.end(), rowid);
    if (it == posting.rowids.end() || *it != rowid) continue;
    const uint32_t known =
        request.sizes != nullptr ? request.sizes->at(rowid) : DocumentSizes::kUnknown;
    if (known == DocumentSizes::kUnknown) return false;
    const auto i = static_cast<size_t>(it - posting.rowids.begin());
    out->found.push_back(
        {place, static_cast<double>(posting.frequency[i]), static_cast<double>(known)});
  }
  return true;
}

// Adds a phrase's bm25 to the relevance of the memories holding it.
void add_phrase(const PhraseHits& hits, double weight, PhrasePostings::Totals totals,
                std::vector<double>* relevance) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const int64_t rows = totals.rows <= 0 ? 1 : totals.rows;
  const double average_size = static_cast<double>(totals.tokens) / static_cast<double>(rows);
  // Below zero for a phrase in more than half the rows: the least weight
  // instead, as rank() gives it.
  double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits.hits) + 0.5) /
                        (static_cast<double>(hits.hits) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  for (const PhraseHits::Found& f : hits.found) {
    (*relevance)[f.place] +=
        weight * (idf * ((f.frequency * (k1 + 1.0)) /
                         (f.frequency + k1 * (1 - b + b * f.size / average_size))));
  }
}

// bm25 of the request's phrases in its memories, as rank() weighs an
// expression of them, each phrase written as many times as its weight:
// each walk counts the memories holding the phrase (its inverse document
// frequency, as rank() computes it) and finds the requested ones among
// them; a phrase with a kept posting reads it instead.
void keyword_relevance_function(const Fts5ExtensionApi* api, Fts5Context* fts,
                                sqlite3_context* ctx, int argc, sqlite3_value** args) {
  auto* request = argc == 1 ? static_cast<RelevanceRequest*>(
                                  sqlite3_value_pointer(args[0], kRelevancePointer))
                            : nullptr;
  if (request == nullptr || request->done) return;
  request->done = true;
  const std::vector<double>& weights = *request->weights;
  if (api->xPhraseCount(fts) != static_cast<int>(weights.size())) {
    sqlite3_result_error(ctx, "keyword relevance: weights do not match the phrases", -1);
    return;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  request->totals = {rows, tokens};
  request->walked.assign(weights.size(), nullptr);
  for (size_t phrase = 0; rc == SQLITE_OK && phrase < weights.size(); ++phrase) {
    if (request->kept[phrase] != nullptr) {
      add_phrase(request->kept_hits[phrase], weights[phrase], request->totals, &request->relevance);
      continue;
    }
    PhraseHits hits;
    if (request->record) request->walked[phrase] = std::make_shared<PhrasePosting>();
    PhraseWalk walk{request, &hits, request->walked[phrase].get()};
    rc = api->xQueryPhrase(fts, static_cast<int>(phrase), &walk, &walk_row);
    if (rc != SQLITE_OK) break;
    add_phrase(hits, weights[phrase], request->totals, &request->relevance);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

// The module's interface on `db`, through the pointer it hands to
// "SELECT fts5(?1)".
fts5_api* module_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

}  // namespace

std::string phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c != '"') out.push_back(c);
  }
  out.push_back('"');
  return out;
}

uint64_t PhrasePostings::confirm(const std::optional<std::string>& index_version) {
  std::lock_guard lock(mu_);
  if (!index_version || !confirmed_ || *index_version != index_version_) {
    postings_.clear();
    rows_ = 0;
    totals_.reset();
    ++epoch_;
    index_version_ = index_version.value_or("");
  }
  confirmed_ = index_version.has_value();
  return epoch_;
}

std::shared_ptr<const PhrasePosting> PhrasePostings::find(const std::string& phrase) const {
  std::lock_guard lock(mu_);
  auto it = postings_.find(phrase);
  return it == postings_.end() ? nullptr : it->second;
}

std::optional<PhrasePostings::Totals> PhrasePostings::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

void PhrasePostings::keep(uint64_t epoch, const std::string& phrase,
                          std::shared_ptr<const PhrasePosting> posting) {
  std::lock_guard lock(mu_);
  if (!confirmed_ || epoch != epoch_ || posting->rowids.size() > kMaxRows ||
      postings_.contains(phrase)) {
    return;
  }
  if (rows_ + posting->rowids.size() > kMaxRows) {
    postings_.clear();
    rows_ = 0;
  }
  rows_ += posting->rowids.size();
  postings_.emplace(phrase, std::move(posting));
}

void PhrasePostings::keep_totals(uint64_t epoch, Totals totals) {
  std::lock_guard lock(mu_);
  if (confirmed_ && epoch == epoch_ && !totals_) totals_ = totals;
}

DocumentSizes::DocumentSizes(size_t rowids) : by_rowid_(rowids) {
  for (std::atomic<uint32_t>& size : by_rowid_) size.store(kUnknown, std::memory_order_relaxed);
}

uint32_t DocumentSizes::at(int64_t rowid) const {
  if (rowid < 0 || static_cast<uint64_t>(rowid) >= by_rowid_.size()) return kUnknown;
  return by_rowid_[static_cast<size_t>(rowid)].load(std::memory_order_acquire);
}

void DocumentSizes::set(int64_t rowid, uint32_t size) {
  if (rowid < 0 || static_cast<uint64_t>(rowid) >= by_rowid_.size()) return;
  by_rowid_[static_cast<size_t>(rowid)].store(size, std::memory_order_release);
}

bool docsize_tokens(std::span<const uint8_t> sz, int64_t* tokens) {
  // SQLite's varint: seven bits a byte, high bit set on all but the last,
  // the ninth byte whole.
  uint64_t v = 0;
  for (size_t i = 0; i < sz.size() && i < 9; ++i) {
    if (i == 8) {
      v = (v << 8) | sz[i];
      *tokens = static_cast<int64_t>(v);
      return true;
    }
    v = (v << 7) | (sz[i] & 0x7f);
    if ((sz[i] & 0x80) == 0) {
      *tokens = static_cast<int64_t>(v);
      return true;
    }
  }
  return false;
}

void register_rank_function(Connection& conn) {
  sqlite3* db = conn.handle();
  {
    std::lock_guard lock(registry_mu());
    if (registry().contains(db)) return;
  }
  // Only the holder of the connection registers on it: no other thread
  // adds it meanwhile.
  fts5_api* api = module_of(db);
  if (api == nullptr || api->iVersion < 2) {
    throw VexlorDbError::Database("the full-text module offers no function interface");
  }
  // SQLite destroys the function, and so drops the connection from the
  // registry, when the connection closes.
  const int rc = api->xCreateFunction(api, kRankFunction, db, &rank, [](void* closing) {
    std::lock_guard lock(registry_mu());
    registry().erase(static_cast<sqlite3*>(closing));
  });
  if (rc != SQLITE_OK) throw_sqlite(db, rc);
  const int relevance_rc =
      api->xCreateFunction(api, kRelevanceFunction, nullptr, &keyword_relevance_function, nullptr);
  if (relevance_rc != SQLITE_OK) throw_sqlite(db, relevance_rc);
  const int size_rc = sqlite3_create_function_v2(db, kSizeFunction, 2, SQLITE_UTF8, nullptr,
                                                 &size_function, nullptr, nullptr, nullptr);
  if (size_rc != SQLITE_OK) throw_sqlite(db, size_rc);
  std::lock_guard lock(registry_mu());
  registry().insert(db);
}

std::optional<std::vector<double>> keyword_relevance(Connection& conn,
                                                     const std::vector<KeywordEvidenceTerm>& terms,
                                                     std::span<const int64_t> rowids,
                                                     const DocumentSizes* sizes,
                                                     PhrasePostings* postings, uint64_t epoch) {
  // Each distinct phrase once, weighing the copies of every term that has
  // it: bm25 adds up phrase by phrase, so that is the relevance of the
  // expression that writes each phrase as often.
  std::vector<std::string> phrases;
  std::vector<double> weights;
  std::unordered_map<std::string_view, size_t> place_of_phrase;
  for (const KeywordEvidenceTerm& term : terms) {
    for (const std::string& form : term.forms) {
      auto [it, added] = place_of_phrase.try_emplace(form, phrases.size());
      if (added) {
        phrases.push_back(form);
        weights.push_back(0.0);
      }
      weights[it->second] += static_cast<double>(term.copies);
    }
  }
  std::vector<double> zero(rowids.size(), 0.0);
  if (phrases.empty() || rowids.empty()) return zero;
  RelevanceRequest request;
  request.weights = &weights;
  request.sizes = sizes;
  request.relevance.assign(rowids.size(), 0.0);
  request.place_of.reserve(rowids.size());
  for (size_t i = 0; i < rowids.size(); ++i) request.place_of.emplace(rowids[i], i);
  request.kept.assign(phrases.size(), nullptr);
  request.record = postings != nullptr;
  // A kept posting serves unless a memory holding the phrase has no known
  // size; with every phrase served and the totals kept, no statement runs.
  request.kept_hits.resize(phrases.size());
  bool all_kept = true;
  std::optional<PhrasePostings::Totals> totals;
  if (postings != nullptr) {
    totals = postings->totals();
    for (size_t p = 0; p < phrases.size(); ++p) {
      std::shared_ptr<const PhrasePosting> posting = postings->find(phrases[p]);
      if (posting != nullptr && hits_of_posting(*posting, request, &request.kept_hits[p])) {
        request.kept[p] = std::move(posting);
      } else {
        request.kept_hits[p] = PhraseHits();
        all_kept = false;
      }
    }
  }
  if (postings != nullptr && all_kept && totals) {
    for (size_t p = 0; p < phrases.size(); ++p) {
      add_phrase(request.kept_hits[p], weights[p], *totals, &request.relevance);
    }
  } else {
    try {
      static const std::string kRelevance =
          str_cat("SELECT ", kRelevanceFunction, "(memories_fts, ?2) FROM memories_fts "
                  "WHERE memories_fts MATCH ?1 LIMIT 1");
      CachedStatement st = cached_statement(conn, kRelevance);
      std::vector<std::string> quoted;
      quoted.reserve(phrases.size());
      for (const std::string& form : phrases) quoted.push_back(phrase(form));
      st->bind(1, str_join(quoted, " OR "));
      const int rc = sqlite3_bind_pointer(st->handle(), 2, &request, kRelevancePointer, nullptr);
      if (rc != SQLITE_OK) throw_sqlite(conn.handle(), rc);
      // No row: no memory holds any of the phrases.
      while (st->step()) {
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (postings != nullptr && request.done) {
      postings->keep_totals(epoch, request.totals);
      for (size_t p = 0; p < phrases.size(); ++p) {
        if (request.walked[p] != nullptr) {
          postings->keep(epoch, phrases[p], std::move(request.walked[p]));
        }
      }
    }
  }
  // A memory whose rowid is asked for twice has its relevance once.
  for (size_t i = 0; i < rowids.size(); ++i) {
    request.relevance[i] = request.relevance[request.place_of.at(rowids[i])];
  }
  return std::move(request.relevance);
}

}  // namespace vexlordb::recall
