#include "conflicts/memory_scan.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/strings.h"
#include "conflicts/pair_judgement.h"
#include "conflicts/relation_scan.h"
#include "conflicts/subject_evidence.h"
#include "conflicts/substitution_classify.h"
#include "conflicts/substitution_token_form.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "vector/kernels.h"

namespace vexlordb::conflicts {

namespace {

// Entity groups compare at most this many members (190 pairs).
constexpr size_t kMaxGroupMembers = 20;
// Two members are judged when their similarity, on the reference scale,
// is above this.
constexpr double kScanSimilarity = 0.5;

struct Member {
  std::string rid;
  std::string text;
  std::vector<float> embedding;
  double created_at = 0;
};

struct ConsolidationRow {
  std::string first, second, source;
};

struct Candidates {
  // Ordered by entity name, so which groups the limit leaves out is the
  // same on every run.
  std::map<std::string, std::vector<Member>> groups;
  // Every entity linked to a member of a group, by the member's rid.
  std::unordered_map<std::string, std::vector<std::string>> entities_of;
  std::vector<ConsolidationRow> consolidations;
};

// What the memory scan reads of the database besides the candidates: how
// it judges a pair, on which scale it reads a cosine, and which shared
// entities tell of one subject.
struct Judgement {
  PairJudge judge;
  const SimilarityScale* scale;
  SubjectEvidence evidence;
};

std::pair<std::string, std::string> pair_key(const std::string& a, const std::string& b) {
  return a < b ? std::pair(a, b) : std::pair(b, a);
}

std::string percent(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", fraction * 100);
  return buf;
}

// The text and vector of memory `rid`, in columns `text_col` and
// `embedding_col` of the current row of `st`: opened when encrypted, the
// vector decompressed in the cold form. None for a damaged memory (a sealed
// value that does not open, a value of the wrong storage class: logged)
// and for a cold blob that does not decompress.
std::optional<std::pair<std::string, std::vector<float>>> open_text_and_embedding(
    const EncryptionProvider* provider, const std::string& rid, const Statement& st,
    int text_col, int embedding_col) {
  std::optional<std::pair<std::string, std::vector<uint8_t>>> opened = unless_damaged(rid, [&] {
    std::string text = open_record_text(provider, rid, "text", st.checked_text(text_col));
    return std::pair(std::move(text), open_record_embedding_bytes(
                                          provider, rid, st.checked_opt_blob_view(embedding_col)
                                                             .value_or(std::span<const uint8_t>())));
  });
  if (!opened) return std::nullopt;
  try {
    return std::pair(std::move(opened->first), decode_embedding(opened->second));
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
}

Candidates read_candidates(VexlorDB& db, uint64_t limit, std::optional<Judgement>& judgement) {
  Candidates out;
  ConnectionGuard conn = db.reader();

  // 2. Entity-linked memories, newest first. The memories are walked in
  // creation order (their created_at index; the unary + keeps the planner
  // off the status index, which holds nearly every row) and joined to their
  // links, so the read stops after n rows instead of sorting every link.
  {
    const uint64_t n = std::clamp<uint64_t>(limit > 20 ? 200 : limit * 10, 50, 200);
    Statement st = conn->prepare(str_cat(
        "SELECT me.entity_name, m.rid, m.text, m.embedding, m.created_at FROM memories m "
        "CROSS JOIN memory_entities me ON me.memory_rid = m.rid WHERE +m.consolidation_status = "
        "'active' AND m.embedding IS NOT NULL ORDER BY m.created_at DESC LIMIT ",
        n));
    const EncryptionProvider* provider = db.encryption();
    while (st.step()) {
      // A link whose name is not text is damaged and links nothing (the
      // graph index left it out with an error log at open).
      if (st.column_type(0) != SQLITE_TEXT) continue;
      std::string entity = st.column_text(0);
      std::optional<std::string> rid = intact_rid(st, 1);
      if (!rid) continue;
      std::optional<std::pair<std::string, std::vector<float>>> opened =
          open_text_and_embedding(provider, *rid, st, 2, 3);
      if (!opened) continue;
      const double created_at =
          st.column_type(4) == SQLITE_FLOAT || st.column_type(4) == SQLITE_INTEGER
              ? st.column_double(4)
              : 0;
      out.entities_of.try_emplace(*rid);
      out.groups[entity].push_back(
          {std::move(*rid), std::move(opened->first), std::move(opened->second), created_at});
    }
  }

  // 2b. Every entity of those members (the judgement keeps apart two texts
  // that name two different things), and what judges them.
  if (!out.groups.empty()) {
    judgement.emplace(Judgement{PairJudge::load(db, *conn), &similarity_scale(db),
                                SubjectEvidence::load(db, *conn)});
    nlohmann::json rids = nlohmann::json::array();
    for (const auto& [rid, names] : out.entities_of) rids.push_back(rid);
    Statement st = conn->prepare(
        "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN (SELECT value "
        "FROM json_each(?1)) AND typeof(entity_name) = 'text'");
    st.bind(1, rids.dump());
    while (st.step()) {
      if (st.column_type(0) != SQLITE_TEXT) continue;
      auto it = out.entities_of.find(st.column_text(0));
      if (it != out.entities_of.end()) it->second.push_back(st.column_text(1));
    }
  }

  // 3. Consolidations sharing a source.
  {
    Statement st = conn->prepare(
        "SELECT cm1.consolidation_rid, cm2.consolidation_rid, cm1.source_rid FROM "
        "consolidation_members cm1 JOIN consolidation_members cm2 ON cm1.source_rid = "
        "cm2.source_rid AND cm1.consolidation_rid < cm2.consolidation_rid");
    while (st.step()) {
      ConsolidationRow row{st.checked_text(0), st.checked_text(1), st.checked_text(2)};
      if (conflict_exists(*conn, row.first, row.second)) continue;
      out.consolidations.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

std::vector<Conflict> scan_conflicts_limited(VexlorDB& db, uint64_t limit) {
  std::optional<Judgement> judgement;
  Candidates candidates = read_candidates(db, limit, judgement);
  std::vector<Conflict> found = scan_relation_conflicts(db);
  const auto record = [&](const NewConflict& c) {
    if (auto made = create_conflict_unless_exists(db, c)) found.push_back(std::move(*made));
  };

  std::set<std::pair<std::string, std::string>> seen;
  EntityTypeIndex entities;
  // Each member's text read once for the judgement, on first use.
  std::unordered_map<std::string, PreparedText> prepared;
  const auto prepare = [&](const Member& m) -> const PreparedText& {
    auto it = prepared.find(m.rid);
    if (it == prepared.end()) {
      const std::vector<std::string>& names = candidates.entities_of[m.rid];
      it = prepared.emplace(m.rid, judgement->judge.prepare({m.text, m.created_at, names})).first;
    }
    return it->second;
  };
  for (const auto& [entity, members] : candidates.groups) {
    if (found.size() >= limit) break;
    // A value or an entity of a large share of the store tells nothing of
    // one subject.
    if (!judgement->evidence.is_evidence(entity)) continue;
    const size_t n = std::min(members.size(), kMaxGroupMembers);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        const Member& a = members[i];
        const Member& b = members[j];
        auto key = pair_key(a.rid, b.rid);
        if (seen.contains(key)) continue;
        const double similarity = judgement->scale->to_reference(
            kernels::cosine_similarity(a.embedding, b.embedding));
        // No upper bound: a negation or a changed value is as close as a
        // paraphrase, and the judgement tells them apart.
        if (!(similarity > kScanSimilarity)) continue;
        seen.insert(std::move(key));
        const PairVerdict verdict = judgement->judge.judge(prepare(a), prepare(b));
        if (verdict.relation != PairRelation::kOpposite &&
            verdict.relation != PairRelation::kChangedValue &&
            verdict.relation != PairRelation::kChangeOfFact) {
          continue;  // the same thing, two things, or something else
        }
        const std::string stats = str_cat("similarity=", percent(similarity), "%");
        // Test, classify and record under one write transaction.
        std::optional<Conflict> made = db.write([&](Connection& conn) -> std::optional<Conflict> {
          if (!conflict_is_new(conn, a.rid, b.rid)) return std::nullopt;
          if (verdict.relation == PairRelation::kChangeOfFact) {
            // The newer memory, which states the change, is memory_a: the
            // burn-down settles the pair keeping it.
            const Member& newer = verdict.change_in_b ? b : a;
            const Member& older = verdict.change_in_b ? a : b;
            NewConflict c{ConflictType::kTemporal, newer.rid, older.rid, entity, std::nullopt,
                          str_cat("Memories sharing entity '", entity, "' state a change via ",
                                  verdict.label, ": ", stats)};
            c.priority = "medium";
            return create_conflict(db, conn, c);
          }
          const MemberTokenForm form = MemberTokenForm::for_lookup(db, conn);
          const SubstitutionVerdict kind =
              classify_entity_substitution(conn, form, entities, a.text, b.text);
          return create_conflict(
              db, conn,
              {kind.type, a.rid, b.rid, entity, std::nullopt,
               str_cat("Memories sharing entity '", entity, "' contradict via ",
                       kind.label ? *kind.label : verdict.label, ": ", stats)});
        });
        if (made) found.push_back(std::move(*made));
      }
    }
  }

  seen.clear();
  for (const ConsolidationRow& row : candidates.consolidations) {
    if (!seen.insert(pair_key(row.first, row.second)).second) continue;
    record({ConflictType::kConsolidation, row.first, row.second, std::nullopt, std::nullopt,
            str_cat("Concurrent consolidation: both '", row.first, "' and '", row.second,
                    "' consumed source '", row.source, "'")});
  }
  return found;
}

std::vector<Conflict> scan_conflicts(VexlorDB& db) { return scan_conflicts_limited(db, 50); }

}  // namespace vexlordb::conflicts
