/*
 * Stores a claim with everything derived from it, then mirrors the result into the in-memory
 * graph. Inside one savepoint the names are resolved, the proposition and claim row written,
 * entity mentions counted, warrant state recomputed, memories linked and an oplog entry added.
 * What the graph needs is collected in the returned record, which is published only after the
 * caller's transaction commits. Callers with several claims can therefore share one transaction
 * and publish them together.
 */
#include "claims/claim_ingest.h"

#include <cmath>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "claims/aliases.h"
#include "claims/contest_state.h"
#include "claims/entity_rows.h"
#include "claims/mobility.h"
#include "claims/propositions.h"
#include "engine/engine.h"
#include "engine/savepoint.h"
#include "knowledge/graph.h"

namespace vexlordb::claims {

namespace {

constexpr std::string_view kTarget = "vexlordb::engine::graph_ops";
// Must agree with the 'default' literal that kUpsertClaim writes to regime_tag, or the recomputes
// would look at another regime than the one the claim was stored under.
constexpr std::string_view kRegime = "default";

// The conflict key is the claims table's unique key; an existing row keeps
// its id, its tombstone and the columns ingestion never sets.
constexpr std::string_view kUpsertClaim =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, polarity, modality, "
    "valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, "
    "span_start, span_end, namespace, proposition_id, regime_tag) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "'default') "
    "ON CONFLICT (src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET "
    "weight = excluded.weight, created_at = excluded.created_at, modality = excluded.modality, "
    "valid_from = excluded.valid_from, valid_to = excluded.valid_to, "
    "extractor_version = excluded.extractor_version, confidence_band = excluded.confidence_band, "
    "source_memory_rid = excluded.source_memory_rid, span_start = excluded.span_start, "
    "span_end = excluded.span_end, proposition_id = excluded.proposition_id, "
    "regime_tag = excluded.regime_tag "
    "RETURNING claim_id";

nlohmann::json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Runs one warrant recompute in a savepoint of its own; a failure is logged
// and rolled back alone.
template <typename Fn>
void recompute_or_warn(Connection& conn, std::string_view message,
                       const std::string& proposition_id, Fn&& recompute) {
  try {
    SavepointGuard unit(conn, "claim_warrant");
    // If this throws, release is not reached and the guard undoes the recompute's partial writes,
    // while the claim around it stays.
    recompute();
    unit.release();
  } catch (const VexlorDbError& e) {
    LOG_WARN(kTarget, message,
             {{"proposition_id", proposition_id},
              {"regime", std::string(kRegime)},
              {"error", e.what()}});
  }
}

void log_ingestion(const ClaimInput& c) {
  // Leaves before any field is formatted when the Info level is off.
  if (!log_enabled(LogLevel::Info)) return;
  // Formats an optional string, double or integer. The branches must be if constexpr, since
  // std::to_string does not compile for a string.
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "None";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return *v;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, double>) {
      return format_f64(*v);
    } else {
      return std::to_string(*v);
    }
  };
  log_event(LogLevel::Info, kTarget, "ingest_claim",
            {{"src", c.src},
             {"rel_type", c.rel_type},
             {"dst", c.dst},
             {"namespace", c.namespace_},
             {"polarity", std::to_string(c.polarity)},
             {"modality", c.modality},
             {"valid_from", opt(c.valid_from)},
             {"valid_to", opt(c.valid_to)},
             {"extractor", c.extractor},
             {"extractor_version", opt(c.extractor_version)},
             {"confidence_band", c.confidence_band},
             {"source_memory_rid", opt(c.source_memory_rid)},
             {"span_start", opt(c.span_start)},
             {"span_end", opt(c.span_end)},
             {"weight", format_f64(c.weight)}});
}

}  // namespace

IngestedClaim ingest_claim_in_tx(VexlorDB& db, Connection& conn, const ClaimInput& c) {
  log_ingestion(c);
  // Used only when the upsert inserts a new row; an existing claim keeps the id it has.
  const std::string minted_id = new_id();
  const double now = now_secs();

  IngestedClaim out;
  // Resolved before anything is written, because the proposition, the claim's unique key and the
  // entity rows are all built from these names. With "bob" an alias of "robert", a claim about
  // either one lands on the same row.
  out.src = resolve_alias_on(conn, c.src, c.namespace_);
  out.dst = resolve_alias_on(conn, c.dst, c.namespace_);
  std::tie(out.src_type, out.dst_type) =
      graph::classify_with_relationship(out.src, out.dst, c.rel_type);
  out.weight = static_cast<float>(c.weight);

  // Every row of the claim and its entry, or none of them.
  SavepointGuard unit(conn, "ingest_claim");
  // Comes before the upsert, which stores the proposition's id in the claim row.
  const std::string proposition_id =
      ensure_proposition(conn, out.src, c.rel_type, out.dst, c.namespace_, now);
  {
    CachedStatement st = cached_statement(conn, kUpsertClaim);
    st->bind_all(minted_id, out.src, out.dst, c.rel_type, c.weight, now, c.polarity, c.modality,
                 c.valid_from, c.valid_to, c.extractor, c.extractor_version, c.confidence_band,
                 c.source_memory_rid, c.span_start, c.span_end, c.namespace_, proposition_id);
    if (!st->step()) throw VexlorDbError::Database("ingest_claim: the claim upsert returned no row");
    // Read back from the row instead of taken from minted_id, which is not in the table when the
    // upsert updated an existing claim.
    out.claim_id = st->checked_text(0);
  }
  out.src_row = upsert_entity_mention(conn, out.src, out.src_type, now);
  out.dst_row = upsert_entity_mention(conn, out.dst, out.dst_type, now);
  // For a claim from a name to itself both upserts touch one entity row, and src_row was read
  // before the second mention was counted.
  if (out.src == out.dst) out.src_row = out.dst_row;  // the later count
  // Read after the upsert so that it sees the claim's new weight. It covers the whole pair, since
  // other claims can join the same two names.
  out.pair_weights = live_edge_weights(conn, out.src, out.dst);

  // The two recomputes have separate savepoints, so a database error in one neither stops the
  // other nor fails the ingestion.
  recompute_or_warn(conn, "mobility recompute failed during claim ingest; reconciler will retry",
                    proposition_id,
                    [&] { compute_write_tier_mobility(conn, proposition_id, kRegime); });
  recompute_or_warn(conn, "contest recompute failed during claim ingest; reconciler will retry",
                    proposition_id, [&] { compute_contest_state(conn, proposition_id, kRegime); });

  const std::vector<std::string> names = {out.src, out.dst};
  // The links are kept in the result as well, because the graph must receive them after the
  // commit.
  out.links = link_names_to_memories_in_tx(db, conn, names);

  // JSON has no infinity or NaN, so a weight that is not finite is logged as null, as are absent
  // optional values.
  const nlohmann::json payload = {
      {"claim_id", out.claim_id},
      {"src", out.src},
      {"dst", out.dst},
      {"rel_type", c.rel_type},
      {"weight", std::isfinite(c.weight) ? nlohmann::json(c.weight) : nlohmann::json(nullptr)},
      {"polarity", c.polarity},
      {"modality", c.modality},
      {"valid_from", optional_number(c.valid_from)},
      {"valid_to", optional_number(c.valid_to)},
      {"extractor", c.extractor},
      {"confidence_band", c.confidence_band},
      {"source_memory_rid",
       c.source_memory_rid ? nlohmann::json(*c.source_memory_rid) : nlohmann::json(nullptr)},
      {"namespace", c.namespace_},
      {"created_at", now}};
  const int64_t generation = db.applied_generation();
  // Logged within the savepoint: if the entry cannot be written, the claim is undone too, and no
  // entry remains for a claim that failed.
  db.log_op_in_tx(conn, "claim", out.claim_id, payload, std::nullopt, std::nullopt, generation);
  // The last step that can keep the work. An exception before it rolls back this claim alone, so a
  // caller may catch it and continue with the next claim in the same transaction.
  unit.release();
  return out;
}

// Call only after the commit. Claims are applied in the order given, which should be the order of
// ingestion: when two share a pair or an entity, the later reading of its rows must be applied
// last.
void publish_ingested_claims(VexlorDB& db, std::span<const IngestedClaim> claims) {
  if (claims.empty()) return;
  // One graph write covers the whole batch.
  db.with_graph_write([&](GraphIndex& g) {
    for (const IngestedClaim& c : claims) {
      // As a rebuild reads the rows (see mirror_relation).
      mirror_entity(g, c.src, c.src_type, c.src_row);
      mirror_entity(g, c.dst, c.dst_type, c.dst_row);
      g.set_edges(c.src, c.dst, c.pair_weights);
      for (const MemoryEntityLink& link : c.links) g.link_memory(link.first, link.second);
    }
  });
}

// Ingests a single claim in a transaction of its own, so the caller must not already hold the
// writer. An exception from the ingestion skips both the commit and the publication. The id
// returned is that of the stored row, so repeating a claim gives the same id.
std::string ingest_claim(VexlorDB& db, const ClaimInput& claim) {
  WriteScope scope = db.begin_write();
  const IngestedClaim ingested = ingest_claim_in_tx(db, scope.conn(), claim);
  scope.commit();
  // The index follows the commit while the scope still holds the writer, so
  // a rebuild never reads the tables between the two.
  publish_ingested_claims(db, std::span(&ingested, 1));
  return ingested.claim_id;
}

}  // namespace vexlordb::claims
