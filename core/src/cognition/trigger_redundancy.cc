#include "cognition/trigger_redundancy.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "conflicts/conflict_store.h"
#include "conflicts/conflict_tokens.h"
#include "conflicts/pair_judgement.h"
#include "conflicts/subject_evidence.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"
#include "recall/scoring.h"

namespace vexlordb::cognition {

namespace {

constexpr int kMaxCandidates = 30;
constexpr size_t kMaxTriggers = 5;
// Bounds on the reference scale (conflicts::similarity_scale).
constexpr double kNearDuplicate = 0.85;
constexpr double kRelated = 0.65;
constexpr size_t kSnippetChars = 120;

struct Candidate {
  std::string rid;
  std::string text;  // clear text
  std::string speaker;  // conflicts::speaker_of
  std::vector<float> vector;
  double norm = 0;  // over the whole vector
  double created_at = 0;
};

// The dot product over the shorter vector divided by both whole norms; 0
// when either norm is not above 0.
double similarity(const Candidate& a, const Candidate& b) {
  if (!(a.norm > 0) || !(b.norm > 0)) return 0.0;
  const size_t n = std::min(a.vector.size(), b.vector.size());
  double dot = 0;
  for (size_t i = 0; i < n; ++i) dot += static_cast<double>(a.vector[i]) * b.vector[i];
  return dot / (a.norm * b.norm);
}

double whole_norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return sum > 0 ? std::sqrt(sum) : sum;
}

struct Loaded {
  std::vector<Candidate> candidates;
  ExclusiveMembers members;
  conflicts::PairJudge judge;
};

// The newest active memories with a stored embedding, opened and decoded
// after the reader is released, and the exclusive members.
Loaded load(VexlorDB& db) {
  struct Row {
    std::string rid;
    std::string stored_text;
    Blob stored_embedding;
    double created_at = 0;
    std::string namespace_;
    std::string client_id;
  };
  std::vector<Row> rows;
  std::optional<ExclusiveMembers> members;
  std::optional<conflicts::PairJudge> judge;
  {
    ConnectionGuard conn = db.reader();
    // Newest first down the creation-time index ("+" keeps the planner off
    // the status index, which matches nearly every row).
    Statement st = conn->prepare(
        "SELECT m.rid, m.text, m.embedding, m.created_at, m.namespace, s.client_id FROM memories m "
        "LEFT JOIN sessions s ON s.session_id = m.session_id WHERE +m.consolidation_status = "
        "'active' AND m.embedding IS NOT NULL ORDER BY m.created_at DESC LIMIT ?1");
    st.bind(1, kMaxCandidates);
    while (st.step()) {
      const std::optional<std::string> rid = intact_rid(st, 0);
      if (!rid) continue;
      std::optional<Row> row = unless_damaged(*rid, [&] {
        return Row{*rid, st.checked_text(1), st.checked_blob(2), st.checked_double(3),
                   st.checked_text(4), st.checked_opt_text(5).value_or("")};
      });
      if (row) rows.push_back(std::move(*row));
    }
    members = ExclusiveMembers::load(db, *conn);
    judge.emplace(conflicts::PairJudge::load(db, *conn));
  }
  Loaded out{{}, std::move(*members), std::move(*judge)};
  const EncryptionProvider* enc = db.encryption();
  for (Row& row : rows) {
    std::optional<Candidate> c = unless_damaged(row.rid, [&] {
      Candidate opened;
      opened.text = open_record_text(enc, row.rid, "text", row.stored_text);
      opened.vector = open_record_embedding(enc, row.rid, row.stored_embedding);
      return opened;
    });
    if (!c) continue;
    c->speaker = conflicts::speaker_of(row.namespace_, row.client_id, c->text);
    c->rid = std::move(row.rid);
    c->norm = whole_norm(c->vector);
    c->created_at = row.created_at;
    out.candidates.push_back(std::move(*c));
  }
  return out;
}

// The entity names linked to each candidate, in the order the table yields
// them. Throws Database.
std::vector<std::vector<std::string>> entity_names(VexlorDB& db,
                                                   const std::vector<Candidate>& candidates) {
  std::vector<std::vector<std::string>> names(candidates.size());
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
  for (size_t i = 0; i < candidates.size(); ++i) {
    st.bind(1, candidates[i].rid);
    while (st.step()) {
      // A link whose name is not text is damaged: it links nothing.
      if (st.column_type(0) == SQLITE_TEXT) names[i].push_back(st.column_text(0));
    }
    st.reset();
  }
  return names;
}

std::string percent(double sim) { return scoring::fixed(sim * 100, 0); }

// The seven keys every trigger of this detector carries.
nlohmann::json common_context(const Candidate& a, const Candidate& b, double sim) {
  return {{"text_a", a.text},
          {"text_b", b.text},
          {"snippet_a", snippet_for_trigger(a.text)},
          {"snippet_b", snippet_for_trigger(b.text)},
          {"similarity", sim},
          {"rid_a", a.rid},
          {"rid_b", b.rid}};
}

Trigger make_trigger(const char* type, const char* action, std::string reason, double sim,
                     const Candidate& a, const Candidate& b, nlohmann::json context) {
  Trigger t;
  t.trigger_type = type;
  t.reason = std::move(reason);
  t.urgency = sim;
  t.source_rids = {a.rid, b.rid};
  t.suggested_action = action;
  t.context = std::move(context);
  return t;
}

// A substitution trigger; files its conflict unless the pair has one. A
// failure to check or file is dropped: the trigger stands either way.
Trigger substitution(VexlorDB& db, const SubstitutionMatch& m, double sim, const Candidate& a,
                     const Candidate& b) {
  std::string reason = str_cat(m.category, " substitution: '", m.token_a, "' vs '", m.token_b,
                               "' (similarity=", percent(sim), "%, rid_a=", a.rid,
                               ", rid_b=", b.rid, ")");
  try {
    conflicts::NewConflict conflict;
    conflict.type = m.category == "cloud_providers" ? conflicts::ConflictType::kIdentityFact
                                                     : conflicts::ConflictType::kPreference;
    conflict.memory_a = a.rid;
    conflict.memory_b = b.rid;
    conflict.reason = reason;
    conflicts::create_conflict_unless_exists(db, conflict);
  } catch (const VexlorDbError&) {
  }
  nlohmann::json context = common_context(a, b, sim);
  context["category"] = m.category;
  context["token_a"] = m.token_a;
  context["token_b"] = m.token_b;
  return make_trigger("potential_conflict", "review_conflict", std::move(reason), sim, a, b,
                      std::move(context));
}

// Whether a conflict in any status joins the pair; a failed read says no.
bool has_conflict(VexlorDB& db, const Candidate& a, const Candidate& b) {
  try {
    ConnectionGuard conn = db.reader();
    return conflicts::conflict_exists(*conn, a.rid, b.rid);
  } catch (const VexlorDbError&) {
    return false;
  }
}

// A "potential_conflict" trigger for two memories that state one thing
// against each other, as `v` says, about `shared` (the entities or the
// speaker they share; none when nothing tells they are about one subject).
// Files nothing: the conflict scan decides what is a conflict.
Trigger against(const conflicts::PairVerdict& v, std::vector<std::string> shared, double sim,
                const Candidate& a, const Candidate& b) {
  std::string joined;
  for (size_t k = 0; k < shared.size(); ++k) {
    if (k > 0) joined += ", ";
    joined += shared[k];
  }
  const char* how = v.relation == conflicts::PairRelation::kOpposite ? "one denies the other"
                    : v.relation == conflicts::PairRelation::kChangedValue
                        ? "they state different values"
                        : "the newer states a change";
  nlohmann::json context = common_context(a, b, sim);
  context["shared_entities"] = std::move(shared);
  context["relation"] = conflicts::pair_relation_name(v.relation);
  context["label"] = v.label;
  const std::string about = joined.empty() ? std::string("Two memories")
                                           : str_cat("Two memories about '", joined, "'");
  return make_trigger("potential_conflict", "review_conflict",
                      str_cat(about, " are ", percent(sim), "% similar and ", how, " (", v.label,
                              "; rid_a=", a.rid, ", rid_b=", b.rid, ")"),
                      sim, a, b, std::move(context));
}

}  // namespace

ExclusiveMembers ExclusiveMembers::load(VexlorDB& db, Connection& conn) {
  ExclusiveMembers out;
  try {
    out.form_ = conflicts::MemberTokenForm::for_lookup(db, conn);
    Statement st = conn.prepare(
        "SELECT c.name, m.token_normalized FROM substitution_members m JOIN "
        "substitution_categories c ON c.id = m.category_id WHERE m.status = 'active' AND "
        "m.confidence >= 0.6 AND c.status = 'active' AND c.conflict_mode = 'exclusive' "
        "ORDER BY c.name");
    while (st.step()) {
      std::string name = st.checked_text(0);
      if (out.names_.empty() || out.names_.back() != name) out.names_.push_back(std::move(name));
      std::vector<uint32_t>& held = out.by_token_[st.checked_text(1)];
      const auto index = static_cast<uint32_t>(out.names_.size() - 1);
      if (held.empty() || held.back() != index) held.push_back(index);
    }
  } catch (const VexlorDbError&) {
    out.names_.clear();
    out.by_token_.clear();
  }
  return out;
}

std::vector<uint32_t> ExclusiveMembers::categories_of(const std::string& word) const {
  std::vector<uint32_t> found;
  const auto add = [&](const std::string& stored) {
    const auto it = by_token_.find(stored);
    if (it != by_token_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  };
  add(word);
  if (form_.keyed()) add(form_.lookup_form(word));
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::optional<SubstitutionMatch> ExclusiveMembers::match(std::string_view text_a,
                                                         std::string_view text_b) const {
  if (by_token_.empty()) return std::nullopt;
  const conflicts::WordSet words_a = conflicts::reclassify_token_set(text_a);
  const conflicts::WordSet words_b = conflicts::reclassify_token_set(text_b);
  const std::vector<std::string> only_a = conflicts::words_missing_from(words_a, words_b);
  const std::vector<std::string> only_b = conflicts::words_missing_from(words_b, words_a);
  if (only_a.empty() || only_b.empty()) return std::nullopt;
  std::vector<std::vector<uint32_t>> held_b;
  held_b.reserve(only_b.size());
  for (const std::string& b : only_b) held_b.push_back(categories_of(b));
  for (const std::string& a : only_a) {
    const std::vector<uint32_t> held_a = categories_of(a);
    if (held_a.empty()) continue;
    for (size_t j = 0; j < only_b.size(); ++j) {
      // Both ascending: the first common index is the category first by name.
      const std::vector<uint32_t>& hb = held_b[j];
      auto ia = held_a.begin();
      auto ib = hb.begin();
      while (ia != held_a.end() && ib != hb.end()) {
        if (*ia == *ib) return SubstitutionMatch{names_[*ia], a, only_b[j]};
        if (*ia < *ib) {
          ++ia;
        } else {
          ++ib;
        }
      }
    }
  }
  return std::nullopt;
}

Trigger unfiled_contradiction_trigger(const conflicts::UnfiledContradiction& u) {
  Candidate a, b;
  a.rid = u.newer_rid;
  a.text = u.newer_text;
  b.rid = u.older_rid;
  b.text = u.older_text;
  return against(u.verdict, {}, u.similarity, a, b);
}

std::string snippet_for_trigger(std::string_view text) {
  const std::string_view head = utf8_prefix(text, kSnippetChars);
  if (head.size() == text.size()) return std::string(text);
  return str_cat(head, "\u2026");
}

std::vector<Trigger> check_redundancy(VexlorDB& db) {
  Loaded loaded = load(db);
  const std::vector<Candidate>& c = loaded.candidates;
  const size_t n = c.size();
  if (n < 2) return {};
  const SimilarityScale& scale = conflicts::similarity_scale(db);
  std::vector<double> sims(n * n, 0.0);
  bool any_related = false;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      sims[i * n + j] = scale.to_reference(similarity(c[i], c[j]));
      any_related = any_related || sims[i * n + j] > kRelated;
    }
  }
  if (!any_related) return {};
  const std::vector<std::vector<std::string>> names = entity_names(db, c);
  // The names the judgement looks for in each text: those linked to any
  // candidate (extraction may link a name to one memory and not to another
  // that names it too).
  std::vector<std::string> vocabulary;
  for (const std::vector<std::string>& of : names) {
    vocabulary.insert(vocabulary.end(), of.begin(), of.end());
  }
  std::sort(vocabulary.begin(), vocabulary.end());
  vocabulary.erase(std::unique(vocabulary.begin(), vocabulary.end()), vocabulary.end());
  // Each text read once for the judgement, when first needed.
  std::vector<std::optional<conflicts::PreparedText>> prepared(n);
  auto verdict = [&](size_t i, size_t j) {
    for (size_t k : {i, j}) {
      if (!prepared[k]) {
        prepared[k] = loaded.judge.prepare({c[k].text, c[k].created_at, vocabulary, c[k].speaker});
      }
    }
    return loaded.judge.judge(*prepared[i], *prepared[j], sims[i * n + j]);
  };
  // The subject two memories share: an entity linked to both that is no
  // value (the person a store is about counts: the pair states one thing
  // against the other), or one speaker's first person.
  auto shared_evidence = [&](size_t i, size_t j) {
    std::vector<std::string> shared;
    for (const std::string& name : names[i]) {
      const bool in_both = std::any_of(names[j].begin(), names[j].end(), [&](const std::string& o) {
        return graph::same_entity(name, o);
      });
      if (in_both && !conflicts::is_value_like_entity(name) &&
          !conflicts::opens_with_speaker(c[i].text) && !conflicts::opens_with_speaker(c[j].text)) {
        shared.push_back(name);
      }
    }
    // One speaker's first person is one subject too.
    if (shared.empty() && c[i].speaker == c[j].speaker &&
        conflicts::PairJudge::in_first_person(*prepared[i]) &&
        conflicts::PairJudge::in_first_person(*prepared[j])) {
      shared.emplace_back("I");
    }
    return shared;
  };

  // The subject of a contradiction the readings found: the statement's
  // (the speaker's as "I"); none for two speakers' turns, which never
  // contradict each other.
  auto reading_evidence = [&](size_t i, size_t j, const conflicts::PairVerdict& v) {
    std::vector<std::string> shared;
    const bool turns = conflicts::opens_with_speaker(c[i].text) ||
                       conflicts::opens_with_speaker(c[j].text);
    if ((turns && c[i].speaker != c[j].speaker) || v.statements.empty()) return shared;
    const std::string& about = v.statements.front().about;
    if (about.empty()) {
      shared.emplace_back("I");
      return shared;
    }
    // A name as the entity linked to the memories spells it ("Alice").
    for (size_t k : {i, j}) {
      for (const std::string& name : names[k]) {
        const std::string_view key = graph::entity_key(name);
        if (text::to_lower(key) == about) {
          shared.emplace_back(key);
          return shared;
        }
      }
    }
    shared.push_back(about);
    return shared;
  };

  std::vector<Trigger> out;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const double sim = sims[i * n + j];
      if (!(sim > kNearDuplicate)) continue;
      const Candidate& a = c[i];
      const Candidate& b = c[j];
      const conflicts::PairVerdict v = verdict(i, j);
      if (v.relation == conflicts::PairRelation::kSame) {
        nlohmann::json context = common_context(a, b, sim);
        std::string reason =
            str_cat("Two memories are ", percent(sim), "% similar and may be redundant (rid_a=",
                    a.rid, ", rid_b=", b.rid, "): '", context["snippet_a"].get<std::string>(),
                    "' vs '", context["snippet_b"].get<std::string>(), "'");
        out.push_back(make_trigger("redundancy", "consolidate_or_forget", std::move(reason), sim,
                                   a, b, std::move(context)));
        continue;
      }
      if (!v.contradicts()) continue;  // kept apart, several values, or something else
      if (const auto m = loaded.members.match(a.text, b.text)) {
        out.push_back(substitution(db, *m, sim, a, b));
      } else if (std::vector<std::string> shared = v.by_readings ? reading_evidence(i, j, v)
                                                                : shared_evidence(i, j);
                 !shared.empty() && !has_conflict(db, a, b)) {
        // A pair with a conflict, open or settled, is the conflict's to tell.
        out.push_back(against(v, std::move(shared), sim, a, b));
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const double sim = sims[i * n + j];
      if (!(sim > kRelated && sim <= kNearDuplicate)) continue;
      const auto m = loaded.members.match(c[i].text, c[j].text);
      if (m && verdict(i, j).contradicts()) {
        out.push_back(substitution(db, *m, sim, c[i], c[j]));
      }
    }
  }
  if (out.size() > kMaxTriggers) out.resize(kMaxTriggers);
  return out;
}

}  // namespace vexlordb::cognition
