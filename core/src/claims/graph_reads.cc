#include "claims/graph_reads.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/post_record.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::claims {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// How errors and logs name a row of `entities` and of `claims`.
constexpr std::string_view kEntityNoun = "entity";
constexpr std::string_view kClaimNoun = "claim";

// The code points of `s`; an ill-formed byte becomes a negative value of its
// own (-1 - byte), so two different stray bytes never compare equal.
std::vector<int32_t> code_points(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const UChar32 c = text::next_code_point(s, &pos);
    out.push_back(c >= 0 ? c : -1 - static_cast<int32_t>(static_cast<uint8_t>(s[start])));
  }
  return out;
}

// entity_type, first_seen and last_seen of the entity's row, or nothing.
struct EntityRow {
  std::string entity_type;
  double first_seen = 0.0;
  double last_seen = 0.0;
};

// The entity's row, or nothing; a damaged row (a value of the wrong storage
// class, a type that is not UTF-8) throws naming it.
std::optional<EntityRow> read_entity_row(Connection& conn, std::string_view entity) {
  Statement st = conn.prepare("SELECT entity_type, first_seen, last_seen FROM entities WHERE name = ?1");
  st.bind_all(entity);
  if (!st.step()) return std::nullopt;
  return read_of(SealedRow{kEntityNoun, entity}, [&] {
    return EntityRow{st.checked_text(0), st.checked_double(1), st.checked_double(2)};
  });
}

// For an entity without an intact row (its stored name damaged, or the row
// gone) that memories still link to or live claims still name: a row made
// from those, of type "unknown", first and last seen at the oldest and
// newest of their times; nothing when none does. Logged as the damage it
// works around: the read goes on without the row.
std::optional<EntityRow> entity_row_from_links(Connection& conn, std::string_view entity) {
  Statement st = conn.prepare(
      "SELECT MIN(t), MAX(t) FROM (SELECT m.created_at AS t FROM memory_entities me JOIN "
      "memories m ON m.rid = me.memory_rid WHERE me.entity_name = ?1 UNION ALL SELECT created_at "
      "FROM claims WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0) WHERE typeof(t) IN "
      "('integer', 'real')");
  st.bind_all(entity);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  LOG_ERROR("vexlordb::engine",
            "a stored entity is damaged or gone and is left out: the entity is read from the "
            "memories and claims that name it (audit_leak_candidates lists damaged rows)",
            {{"id", std::string(entity)}});
  return EntityRow{"unknown", st.column_double(0), st.column_double(1)};
}

// The live claims of `entity` (either end, every namespace) on `conn`. A
// damaged claim (a value of the wrong storage class, a text that is not
// UTF-8) is left out, with an error log naming it.
std::vector<Edge> live_claims(Connection& conn, std::string_view entity) {
  Statement st = conn.prepare(
      "SELECT edge_id, src, dst, rel_type, weight FROM edges "
      "WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0");
  st.bind_all(entity);
  std::vector<Edge> out;
  while (st.step()) {
    std::optional<Edge> edge = intact_listed_row(st, kClaimNoun, [&](const std::string& id) {
      return Edge{id, st.checked_text(1), st.checked_text(2), st.checked_text(3),
                  st.checked_double(4)};
    });
    if (edge) out.push_back(std::move(*edge));
  }
  return out;
}

// One active memory linked to an entity, as the profile and the depth read
// it.
struct LinkedMemory {
  std::string rid;
  std::string ns;
  double valence = 0.0;
  std::string domain;
  std::optional<std::string> emotional_state;  // as stored: sealed or plain
  std::optional<std::string> session_id;
};

// The active memories linked to `entity` that `where` (an extra condition
// over `memories m`, binding from ?2 on, as `bind` does) admits, in the
// order `order` gives. A damaged memory (a value of the wrong storage
// class, a text that is not UTF-8) is left out with an error log naming
// it, from every figure.
template <typename Bind>
std::vector<LinkedMemory> linked_memories(Connection& conn, std::string_view entity,
                                          std::string_view where, std::string_view order,
                                          Bind&& bind) {
  Statement st = conn.prepare(str_cat(
      "SELECT m.rid, m.namespace, m.valence, m.domain, m.emotional_state, m.session_id FROM "
      "memories m JOIN memory_entities me ON me.memory_rid = m.rid WHERE me.entity_name = ?1 "
      "AND m.consolidation_status = 'active'",
      where, order));
  st.bind(1, entity);
  bind(st);
  std::vector<LinkedMemory> out;
  while (st.step()) {
    std::optional<std::string> rid = intact_rid(st, 0);
    if (!rid) continue;
    std::optional<LinkedMemory> m = intact_record(*rid, [&] {
      return LinkedMemory{*rid,
                          st.checked_text(1),
                          st.checked_double(2),
                          st.checked_text(3),
                          st.checked_opt_text(4),
                          st.checked_opt_text(5)};
    });
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

bool like_match(std::string_view text_in, std::string_view pattern_in) {
  const std::vector<int32_t> t = code_points(text_in);
  const std::vector<int32_t> p = code_points(pattern_in);
  constexpr size_t kNoStar = std::numeric_limits<size_t>::max();
  size_t ti = 0, pi = 0, star = kNoStar, resume = 0;
  // Greedy matching that, on a mismatch, lets the last '%' absorb one more
  // character; earlier '%'s never need to move (classic wildcard matching).
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star = pi++;
      resume = ti;
    } else if (pi < p.size() && (p[pi] == '_' || p[pi] == t[ti])) {
      ++ti;
      ++pi;
    } else if (star != kNoStar) {
      pi = star + 1;
      ti = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

std::vector<Entity> search_entities(VexlorDB& db, const std::optional<std::string>& pattern,
                                    const std::optional<std::string>& entity_type,
                                    uint64_t limit) {
  if (limit == 0) return {};
  // Without a pattern SQLite applies the limit; with one, the rows are
  // filtered here (newest first) until the limit is reached, since the
  // case-insensitive match must use full Unicode lower-casing.
  std::string sql =
      "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities";
  if (entity_type) sql += " WHERE entity_type = ?1";
  sql += " ORDER BY last_seen DESC";
  const int limit_index = entity_type ? 2 : 1;
  if (!pattern) sql += str_cat(" LIMIT ?", limit_index);
  const std::optional<std::string> like =
      pattern ? std::optional<std::string>(str_cat("%", text::to_lower(*pattern), "%"))
              : std::nullopt;

  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(sql);
  if (entity_type) st.bind(1, *entity_type);
  if (!pattern) {
    st.bind(limit_index, sql_limit(limit));
  }
  // A damaged entity (a value of the wrong storage class, a text that is
  // not UTF-8) is left out with an error log naming it. Without a pattern
  // SQLite's limit counts it, so a page may hold fewer than `limit`.
  std::vector<Entity> out;
  while (out.size() < limit && st.step()) {
    // The name is matched before the other values are read.
    if (like && !like_match(text::to_lower(st.column_text_view(0)), *like)) continue;
    std::optional<Entity> entity = intact_listed_row(st, kEntityNoun, [&](const std::string& name) {
      return Entity{name, st.checked_text(1), st.checked_double(2), st.checked_double(3),
                    st.checked_int64(4)};
    });
    if (entity) out.push_back(std::move(*entity));
  }
  return out;
}

std::vector<Edge> get_edges(VexlorDB& db, std::string_view entity) {
  ConnectionGuard conn = db.reader();
  return live_claims(*conn, entity);
}

EntityProfile entity_profile(VexlorDB& db, std::string_view entity, double days,
                             const std::optional<std::string>& ns) {
  catch_up_extraction(db);
  const double window_start = now_secs() - days * kSecondsPerDay;

  std::vector<LinkedMemory> rows;
  EntityRow entity_row;
  {
    ConnectionGuard conn = db.writer();
    std::optional<EntityRow> found = read_entity_row(*conn, entity);
    if (!found) found = entity_row_from_links(*conn, entity);
    if (!found) throw VexlorDbError::Database(VexlorDbError::kNoRows);
    entity_row = std::move(*found);
    // The rid breaks ties in created_at so the halves of the trend are
    // always split the same way.
    rows = linked_memories(*conn, entity,
                           ns ? " AND m.created_at >= ?2 AND m.namespace = ?3"
                              : " AND m.created_at >= ?2",
                           " ORDER BY m.created_at ASC, m.rid ASC", [&](Statement& st) {
                             st.bind(2, window_start);
                             if (ns) st.bind(3, *ns);
                           });
  }
  // Opened outside the writer; rows from before it was sealed hold it
  // plain. A memory whose sealed one does not open is left out.
  std::erase_if(rows, [&](LinkedMemory& r) {
    std::optional<std::optional<std::string>> opened = unless_damaged(r.rid, [&] {
      return open_record_field(db.encryption(), r.rid, "emotional_state", r.emotional_state);
    });
    if (!opened) return true;
    r.emotional_state = std::move(*opened);
    return false;
  });

  EntityProfile p;
  p.entity = std::string(entity);
  p.entity_type = std::move(entity_row.entity_type);
  p.first_seen = entity_row.first_seen;
  p.last_mentioned_at = entity_row.last_seen;
  p.window_days = days;
  const size_t n = rows.size();
  p.mention_count = n;

  // Domains and emotions are counted in order of first appearance, so equal
  // counts keep that order.
  std::unordered_map<std::string, size_t> domain_slot;
  std::vector<std::string> emotions;
  std::unordered_map<std::string, int64_t> emotion_count;
  std::unordered_set<std::string> sessions;
  double valence_sum = 0.0;
  for (const LinkedMemory& r : rows) {
    auto [it, inserted] = domain_slot.try_emplace(r.domain, p.domains.size());
    if (inserted) p.domains.push_back(DomainCount{r.domain, 0});
    ++p.domains[it->second].count;
    if (r.emotional_state && emotion_count[*r.emotional_state]++ == 0) {
      emotions.push_back(*r.emotional_state);
    }
    if (r.session_id) sessions.insert(*r.session_id);
    valence_sum += r.valence;
  }
  std::stable_sort(p.domains.begin(), p.domains.end(),
                   [](const DomainCount& a, const DomainCount& b) { return a.count > b.count; });
  int64_t best = 0;
  for (const std::string& e : emotions) {
    if (emotion_count[e] > best) {
      best = emotion_count[e];
      p.dominant_emotion = e;
    }
  }
  p.session_count = sessions.size();
  if (n > 0) p.avg_valence = valence_sum / static_cast<double>(n);
  if (n >= 4) {
    const size_t h = n / 2;
    double older = 0.0, newer = 0.0;
    for (size_t i = 0; i < h; ++i) older += rows[i].valence;
    for (size_t i = h; i < n; ++i) newer += rows[i].valence;
    p.valence_trend = newer / static_cast<double>(n - h) - older / static_cast<double>(h);
  }
  p.interaction_frequency = days > 0.0 ? static_cast<double>(n) / days : 0.0;
  return p;
}

double depth_score(double sessions, double memories, double domains, double connections,
                   double relation_types) {
  const double sessions_term = 0.25 * std::log(1.0 + sessions) / std::log(4.0);
  const double memories_term = 0.25 * std::log(1.0 + memories) / std::log(20.0);
  const double domains_term = 0.2 * std::min(domains / 3.0, 1.0);
  const double connections_term = 0.15 * std::log(1.0 + connections) / std::log(10.0);
  const double types_term = 0.15 * std::min(relation_types * 0.25, 1.0);
  const double sum =
      (((memories_term + sessions_term) + domains_term) + connections_term) + types_term;
  return std::min(std::max(sum, 0.0), 1.0);
}

RelationshipDepth relationship_depth(VexlorDB& db, std::string_view entity,
                                     const std::optional<std::string>& ns) {
  catch_up_extraction(db);
  RelationshipDepth d;
  std::vector<LinkedMemory> memories;
  std::vector<Edge> claims;
  {
    ConnectionGuard conn = db.writer();
    std::optional<EntityRow> row = read_entity_row(*conn, entity);
    if (!row) row = entity_row_from_links(*conn, entity);
    if (!row) throw VexlorDbError::NotFoundOf("entity", entity);
    d.entity_type = std::move(row->entity_type);
    d.first_seen = row->first_seen;
    d.last_seen = row->last_seen;
    memories = linked_memories(*conn, entity, "", "", [](Statement&) {});
    claims = live_claims(*conn, entity);
  }
  // The counts follow the namespace when one is given; the valence and the
  // domains cover every namespace.
  std::unordered_set<std::string_view> sessions;
  std::unordered_set<std::string_view> domains;
  double valence_sum = 0.0;
  for (const LinkedMemory& m : memories) {
    valence_sum += m.valence;
    if (m.domain != "general" && domains.insert(m.domain).second) {
      d.domains_spanning.push_back(m.domain);
    }
    if (ns && m.ns != *ns) continue;
    ++d.memories_mentioning;
    if (m.session_id) sessions.insert(*m.session_id);
  }
  d.sessions_together = static_cast<int64_t>(sessions.size());
  if (!memories.empty()) d.avg_valence = valence_sum / static_cast<double>(memories.size());
  std::unordered_set<std::string_view> types;
  std::unordered_set<std::string_view> others;
  for (const Edge& e : claims) {
    if (types.insert(e.rel_type).second) d.relationship_types.push_back(e.rel_type);
    others.insert(e.src == entity ? e.dst : e.src);
  }
  d.connection_count = static_cast<int64_t>(others.size());

  d.entity = std::string(entity);
  const double days_known = std::max((now_secs() - d.first_seen) / kSecondsPerDay, 1.0);
  d.interaction_frequency = static_cast<double>(d.memories_mentioning) / days_known;
  d.depth_score = depth_score(static_cast<double>(d.sessions_together),
                              static_cast<double>(d.memories_mentioning),
                              static_cast<double>(d.domains_spanning.size()),
                              static_cast<double>(d.connection_count),
                              static_cast<double>(d.relationship_types.size()));
  return d;
}

}  // namespace vexlordb::claims
