#include "claims/graph_reads.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::claims {

namespace {

constexpr double kSecondsPerDay = 86400.0;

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

std::optional<EntityRow> read_entity_row(Connection& conn, std::string_view entity) {
  Statement st = conn.prepare("SELECT entity_type, first_seen, last_seen FROM entities WHERE name = ?1");
  st.bind_all(entity);
  if (!st.step()) return std::nullopt;
  return EntityRow{st.checked_text(0), st.checked_double(1), st.checked_double(2)};
}

// The join of an entity's links to its active memories, for the depth
// statements; ?1 is the entity.
constexpr std::string_view kLinkedActive =
    " FROM memories m JOIN memory_entities me ON m.rid = me.memory_rid"
    " WHERE me.entity_name = ?1 AND m.consolidation_status = 'active'";

// The live claims of an entity, for the depth statements; ?1 is the entity.
constexpr std::string_view kLiveClaims = " FROM edges WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0";

int64_t count_linked(Connection& conn, std::string_view select, std::string_view extra,
                     std::string_view entity, const std::optional<std::string>& ns) {
  Statement st = conn.prepare(
      str_cat(select, kLinkedActive, extra, ns ? " AND m.namespace = ?2" : ""));
  st.bind(1, entity);
  if (ns) st.bind(2, *ns);
  if (!st.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  return st.checked_int64(0);
}

std::vector<std::string> distinct_texts(Connection& conn, const std::string& sql,
                                        std::string_view entity) {
  Statement st = conn.prepare(sql);
  st.bind_all(entity);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.checked_text(0));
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
  std::vector<Entity> out;
  while (out.size() < limit && st.step()) {
    std::string name = st.checked_text(0);
    if (like && !like_match(text::to_lower(name), *like)) continue;
    out.push_back(Entity{std::move(name), st.checked_text(1), st.checked_double(2),
                         st.checked_double(3), st.checked_int64(4)});
  }
  return out;
}

std::vector<Edge> get_edges(VexlorDB& db, std::string_view entity) {
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      "SELECT edge_id, src, dst, rel_type, weight FROM edges "
      "WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0");
  st.bind_all(entity);
  std::vector<Edge> out;
  while (st.step()) {
    out.push_back(Edge{st.checked_text(0), st.checked_text(1), st.checked_text(2),
                       st.checked_text(3), st.checked_double(4)});
  }
  return out;
}

EntityProfile entity_profile(VexlorDB& db, std::string_view entity, double days,
                             const std::optional<std::string>& ns) {
  const double window_start = now_secs() - days * kSecondsPerDay;

  struct WindowRow {
    std::string rid;
    double valence;
    std::string domain;
    std::optional<std::string> emotional_state;
    std::optional<std::string> session_id;
  };
  std::vector<WindowRow> rows;
  EntityRow entity_row;
  {
    ConnectionGuard conn = db.writer();
    std::optional<EntityRow> found = read_entity_row(*conn, entity);
    if (!found) throw VexlorDbError::Database(VexlorDbError::kNoRows);
    entity_row = std::move(*found);
    // The rid breaks ties in created_at so the halves of the trend are
    // always split the same way.
    Statement st = conn->prepare(str_cat(
        "SELECT m.rid, m.valence, m.domain, m.emotional_state, m.session_id FROM memories m "
        "JOIN memory_entities me ON me.memory_rid = m.rid "
        "WHERE me.entity_name = ?1 AND m.created_at >= ?2 AND m.consolidation_status = 'active'",
        ns ? " AND m.namespace = ?3" : "", " ORDER BY m.created_at ASC, m.rid ASC"));
    st.bind(1, entity);
    st.bind(2, window_start);
    if (ns) st.bind(3, *ns);
    while (st.step()) {
      rows.push_back(WindowRow{st.checked_text(0), st.checked_double(1), st.checked_text(2),
                               st.checked_opt_text(3), st.checked_opt_text(4)});
    }
  }
  // Opened outside the writer; rows from before it was sealed hold it
  // plain. A memory whose sealed one does not open is left out.
  std::erase_if(rows, [&](WindowRow& r) {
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
  for (const WindowRow& r : rows) {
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
  RelationshipDepth d;
  {
    ConnectionGuard conn = db.writer();
    std::optional<EntityRow> row = read_entity_row(*conn, entity);
    if (!row) throw VexlorDbError::NotFoundOf("entity", entity);
    d.entity_type = std::move(row->entity_type);
    d.first_seen = row->first_seen;
    d.last_seen = row->last_seen;

    d.memories_mentioning = count_linked(*conn, "SELECT COUNT(*)", "", entity, ns);
    d.sessions_together = count_linked(*conn, "SELECT COUNT(DISTINCT m.session_id)",
                                       " AND m.session_id IS NOT NULL", entity, ns);
    {
      Statement st = conn->prepare(str_cat("SELECT COALESCE(AVG(m.valence), 0.0)", kLinkedActive));
      st.bind_all(entity);
      if (!st.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
      d.avg_valence = st.checked_double(0);
    }
    d.domains_spanning = distinct_texts(
        *conn, str_cat("SELECT DISTINCT m.domain", kLinkedActive, " AND m.domain != 'general'"),
        entity);
    d.relationship_types = distinct_texts(*conn, str_cat("SELECT DISTINCT rel_type", kLiveClaims), entity);
    {
      Statement st = conn->prepare(str_cat(
          "SELECT COUNT(DISTINCT CASE WHEN src = ?1 THEN dst ELSE src END)", kLiveClaims));
      st.bind_all(entity);
      if (!st.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
      d.connection_count = st.checked_int64(0);
    }
  }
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
