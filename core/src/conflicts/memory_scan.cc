#include "conflicts/memory_scan.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/strings.h"
#include "conflicts/scan_queries.h"
#include "conflicts/substitution_classify.h"
#include "conflicts/substitution_token_form.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "vector/kernels.h"

namespace vexlordb::conflicts {

namespace {

// Entity groups compare at most this many members (190 pairs).
constexpr size_t kMaxGroupMembers = 20;

struct RelationCandidate {
  std::string src, rel_type, dst_i, dst_j;
  std::optional<std::string> target_i, target_j;
};

struct Member {
  std::string rid;
  std::string text;
  std::vector<float> embedding;
};

struct ConsolidationRow {
  std::string first, second, source;
};

struct Candidates {
  std::vector<RelationCandidate> relations;
  // Ordered by entity name, so which groups the limit leaves out is the
  // same on every run.
  std::map<std::string, std::vector<Member>> groups;
  std::vector<ConsolidationRow> consolidations;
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

Candidates read_candidates(VexlorDB& db, uint64_t limit) {
  Candidates out;
  ConnectionGuard conn = db.reader();

  // 1. Multi-valued relations. The targets travel as a JSON array, so a
  // value holding a comma stays one value. A claim holding a value of
  // another storage class is damaged and takes no part (the graph index
  // left it out with an error log at open).
  {
    Statement st = conn->prepare(
        "SELECT src, rel_type, json_group_array(DISTINCT dst) FROM edges WHERE tombstoned = 0 "
        "AND typeof(src) = 'text' AND typeof(rel_type) = 'text' AND typeof(dst) = 'text' "
        "GROUP BY src, rel_type HAVING COUNT(DISTINCT dst) > 1");
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> rows;
    while (st.step()) {
      std::string src = st.checked_text(0);
      std::string rel_type = st.checked_text(1);
      const nlohmann::json dsts = nlohmann::json::parse(st.checked_text(2), nullptr, false);
      std::vector<std::string> values;
      if (dsts.is_array()) {
        for (const auto& v : dsts) {
          if (v.is_string()) values.push_back(v.get<std::string>());
        }
      }
      rows.emplace_back(std::move(src), std::move(rel_type), std::move(values));
    }
    for (auto& [src, rel_type, dsts] : rows) {
      const ConflictType kind = classify_conflict(rel_type);
      if (kind != ConflictType::kIdentityFact && kind != ConflictType::kPreference) continue;
      // One op-log lookup per target, not one per pair it stands in.
      std::vector<std::optional<std::string>> memory_of;
      memory_of.reserve(dsts.size());
      for (const std::string& dst : dsts) {
        memory_of.push_back(find_memory_for_edge_or_none(*conn, src, dst, rel_type));
      }
      for (size_t i = 0; i < dsts.size(); ++i) {
        for (size_t j = i + 1; j < dsts.size(); ++j) {
          if (!memory_of[i] || !memory_of[j]) continue;
          // A pair recorded by an earlier scan costs no write transaction
          // (the writer checks again before recording).
          if (conflict_exists(*conn, *memory_of[i], *memory_of[j])) continue;
          out.relations.push_back({src, rel_type, dsts[i], dsts[j], memory_of[i], memory_of[j]});
        }
      }
    }
  }

  // 2. Entity-linked memories, newest first. The memories are walked in
  // creation order (their created_at index; the unary + keeps the planner
  // off the status index, which holds nearly every row) and joined to their
  // links, so the read stops after n rows instead of sorting every link.
  {
    const uint64_t n = std::clamp<uint64_t>(limit > 20 ? 200 : limit * 10, 50, 200);
    Statement st = conn->prepare(str_cat(
        "SELECT me.entity_name, m.rid, m.text, m.embedding FROM memories m CROSS JOIN "
        "memory_entities me ON me.memory_rid = m.rid WHERE +m.consolidation_status = 'active' "
        "AND m.embedding IS NOT NULL ORDER BY m.created_at DESC LIMIT ",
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
      out.groups[entity].push_back(
          {std::move(*rid), std::move(opened->first), std::move(opened->second)});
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
  Candidates candidates = read_candidates(db, limit);
  std::vector<Conflict> found;
  const auto record = [&](const NewConflict& c) {
    if (auto made = create_conflict_unless_exists(db, c)) found.push_back(std::move(*made));
  };

  for (const RelationCandidate& r : candidates.relations) {
    if (!r.target_i || !r.target_j) continue;
    record({classify_conflict(r.rel_type), *r.target_i, *r.target_j, r.src, r.rel_type,
            str_cat("Entity '", r.src, "' has conflicting ", r.rel_type, " values: '", r.dst_i,
                    "' vs '", r.dst_j, "'")});
  }

  std::set<std::pair<std::string, std::string>> seen;
  EntityTypeIndex entities;
  for (const auto& [entity, members] : candidates.groups) {
    if (found.size() >= limit) break;
    const size_t n = std::min(members.size(), kMaxGroupMembers);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        const Member& a = members[i];
        const Member& b = members[j];
        auto key = pair_key(a.rid, b.rid);
        if (seen.contains(key)) continue;
        const double similarity = kernels::cosine_similarity(a.embedding, b.embedding);
        if (!(similarity > 0.5 && similarity < kSameMeaningSimilarity)) continue;
        const double overlap = word_jaccard(a.text, b.text);
        if (!(overlap < kSameWordingOverlap)) continue;
        seen.insert(std::move(key));
        // Test, classify and record under one write transaction.
        std::optional<Conflict> made = db.write([&](Connection& conn) -> std::optional<Conflict> {
          if (conflict_exists(conn, a.rid, b.rid)) return std::nullopt;
          const MemberTokenForm form = MemberTokenForm::for_lookup(db, conn);
          const SubstitutionVerdict verdict =
              classify_entity_substitution(conn, form, entities, a.text, b.text);
          const std::string stats = str_cat("similarity=", percent(similarity),
                                            "%, word_overlap=", percent(overlap), "%");
          const std::string reason =
              verdict.label ? str_cat("Memories sharing entity '", entity, "' contradict via ",
                                      *verdict.label, ": ", stats)
                            : str_cat("Memories sharing entity '", entity,
                                      "' may contradict: ", stats);
          return create_conflict(db, conn,
                                 {verdict.type, a.rid, b.rid, entity, std::nullopt, reason});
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
