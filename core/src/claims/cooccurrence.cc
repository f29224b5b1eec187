#include "claims/cooccurrence.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "claims/entity_rows.h"
#include "claims/graph_rebuild.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/value_words.h"

namespace vexlordb::claims {

double cooccurrence_weight(int64_t count) {
  return std::min(1.0, std::max(0.1, static_cast<double>(count) / 10.0));
}

namespace {

constexpr std::string_view kUpsertCooccurrence =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
    "VALUES (?1, ?2, ?3, 'co_occurs_with', ?4, ?5) "
    "ON CONFLICT (src, dst, rel_type, extractor, polarity, namespace) "
    "DO UPDATE SET weight = excluded.weight, created_at = excluded.created_at";

}  // namespace

// ---- The counts ------------------------------------------------------------------

namespace {

// Two entity names, the smaller (in byte order, as SQLite's) first.
using NamePair = std::pair<std::string, std::string>;

NamePair ordered(const std::string& a, const std::string& b) {
  return a < b ? NamePair{a, b} : NamePair{b, a};
}

// Whether an entity takes part in co-occurrence relations: one that names
// a value (a number, a time, a date, an amount, a month: is_value_like_name)
// does not, as two memories naming one value are not about one thing. Each
// name is judged once per pass.
class CountedNames {
 public:
  bool counted(const std::string& name) {
    const auto [it, added] = memo_.try_emplace(name, false);
    if (added) it->second = !text::is_value_like_name(name);
    return it->second;
  }

 private:
  std::unordered_map<std::string, bool> memo_;
};

// How far the counts go: the links up to `link_rowid` and the logged
// changes up to `change_seq` are counted, and pairs are counted between
// entities with at least `floor` links.
struct CountState {
  int64_t link_rowid = 0;
  int64_t change_seq = 0;
  int64_t floor = 1;
};

std::optional<CountState> read_count_state(Connection& conn) {
  CachedStatement st = cached_statement(
      conn, "SELECT link_rowid, change_seq, floor FROM cooccurrence_state WHERE id = 0");
  if (!st->step()) return std::nullopt;
  return CountState{st->checked_int64(0), st->checked_int64(1), st->checked_int64(2)};
}

void write_count_state(Connection& conn, const CountState& s) {
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO cooccurrence_state (id, link_rowid, change_seq, floor) VALUES (0, ?1, ?2, ?3) "
      "ON CONFLICT (id) DO UPDATE SET link_rowid = excluded.link_rowid, change_seq = "
      "excluded.change_seq, floor = excluded.floor");
  st->bind_all(s.link_rowid, s.change_seq, s.floor);
  st->run();
}

// The newest link and the newest logged change.
CountState horizon(Connection& conn) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memory_entities), (SELECT COALESCE(MAX(seq), "
      "0) FROM cooccurrence_changes)");
  st->step();
  return CountState{st->checked_int64(0), st->checked_int64(1), 1};
}

void upsert_count(Connection& conn, const NamePair& pair, int64_t shared) {
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO cooccurrence_pairs (first, second, shared) VALUES (?1, ?2, ?3) ON CONFLICT "
      "(first, second) DO UPDATE SET shared = excluded.shared");
  st->bind_all(pair.first, pair.second, shared);
  st->run();
}

// ---- Counting everything

// Every counted link up to a rowid, grouped by memory, the names interned.
struct AllLinks {
  std::vector<std::string> names;
  std::vector<int64_t> degrees;          // by name id
  std::vector<uint32_t> ids;             // the links' name ids, memory after memory
  std::vector<size_t> memory_starts{0};  // where each memory's ids begin, and the end
};

// Hashes names as string views, so the interned names are searched with a
// view of the row (no string made for the search).
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// A link holding a value that is not text (or not UTF-8) is damaged and
// takes no part; nor does the link of an entity naming a value.
AllLinks read_all_links(Connection& conn, int64_t up_to) {
  constexpr uint32_t kLeftOut = std::numeric_limits<uint32_t>::max();
  AllLinks all;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> interned;
  Statement st = conn.prepare(
      "SELECT memory_rid, entity_name FROM memory_entities WHERE rowid <= ?1 ORDER BY "
      "memory_rid, entity_name");
  st.bind(1, up_to);
  std::string memory;
  while (st.step()) {
    // Read in place; a link that is not two texts of UTF-8 is logged and
    // left out by intact_link.
    const bool texts = st.column_type(0) == SQLITE_TEXT && st.column_type(1) == SQLITE_TEXT;
    const std::string_view rid = st.column_text_view(0);
    const std::string_view name = st.column_text_view(1);
    if (!texts || invalid_utf8_offset(rid) || invalid_utf8_offset(name)) {
      intact_link(st, 0, 1);
      continue;
    }
    auto it = interned.find(name);
    if (it == interned.end()) {
      const bool counted = !text::is_value_like_name(name);
      it = interned.emplace(std::string(name), counted ? all.names.size() : kLeftOut).first;
      if (counted) {
        all.names.emplace_back(name);
        all.degrees.push_back(0);
      }
    }
    if (it->second == kLeftOut) continue;
    if (rid != memory) {
      if (all.ids.size() > all.memory_starts.back()) all.memory_starts.push_back(all.ids.size());
      memory = rid;
    }
    ++all.degrees[it->second];
    all.ids.push_back(it->second);
  }
  if (all.ids.size() > all.memory_starts.back()) all.memory_starts.push_back(all.ids.size());
  return all;
}

// The memories each pair of entities shares, counted entity by entity in
// falling order of links, so lowering the floor only adds the pairs of the
// entities newly above it: a pair (a, b) is counted when the later of the
// two, b, is reached, from the memories linked to b, as the number of them
// also linked to a. What was counted stays valid at any lower floor (a
// pair's count does not depend on the floor, only whether it is kept).
class PairCounter {
 public:
  struct Row {
    uint32_t a;  // entity ranks, a before b in falling order of links
    uint32_t b;
    uint32_t shared;
  };

  explicit PairCounter(const AllLinks& all) : names_(all.names.size()), scratch_(names_, 0) {
    by_rank_.resize(names_);
    for (uint32_t i = 0; i < names_; ++i) by_rank_[i] = i;
    std::stable_sort(by_rank_.begin(), by_rank_.end(),
                     [&](uint32_t x, uint32_t y) { return all.degrees[x] > all.degrees[y]; });
    std::vector<uint32_t> rank(names_);
    degree_.resize(names_);
    for (uint32_t r = 0; r < names_; ++r) {
      rank[by_rank_[r]] = r;
      degree_[r] = all.degrees[by_rank_[r]];
    }
    // Each memory's links as ranks, in rising order; where each rank
    // stands, grouped by rank (the memory's first link and the rank's own
    // place: the ranks before it in that memory are its earlier partners).
    ranked_.resize(all.ids.size());
    for (size_t i = 0; i < all.ids.size(); ++i) ranked_[i] = rank[all.ids[i]];
    std::vector<uint32_t> starts(names_ + 1, 0);
    for (size_t m = 0; m + 1 < all.memory_starts.size(); ++m) {
      auto first = ranked_.begin() + static_cast<ptrdiff_t>(all.memory_starts[m]);
      auto last = ranked_.begin() + static_cast<ptrdiff_t>(all.memory_starts[m + 1]);
      std::sort(first, last);
    }
    for (const uint32_t r : ranked_) ++starts[r + 1];
    for (uint32_t r = 0; r < names_; ++r) starts[r + 1] += starts[r];
    places_.resize(ranked_.size());
    std::vector<uint32_t> filled(starts.begin(), starts.end() - 1);
    for (size_t m = 0; m + 1 < all.memory_starts.size(); ++m) {
      for (size_t i = all.memory_starts[m]; i < all.memory_starts[m + 1]; ++i) {
        places_[filled[ranked_[i]]++] = {static_cast<uint32_t>(all.memory_starts[m]),
                                         static_cast<uint32_t>(i)};
      }
    }
    place_starts_ = std::move(starts);
  }

  // Counts the pairs of every entity with at least `floor` links.
  void count_down_to(int64_t floor) {
    for (; counted_ < names_ && degree_[counted_] >= floor; ++counted_) count_rank(counted_);
  }
  // Keeps only the pairs of two entities with at least `floor` links.
  void keep_down_to(int64_t floor) {
    uint32_t heavy = 0;
    while (heavy < counted_ && degree_[heavy] >= floor) ++heavy;
    counted_ = heavy;
    rows_.erase(std::partition_point(rows_.begin(), rows_.end(),
                                     [&](const Row& r) { return r.b < heavy; }),
                rows_.end());
  }
  // The k-th largest count, 0 when there are fewer than k.
  int64_t kth_largest(uint64_t k) const {
    if (k == 0 || rows_.size() < k) return 0;
    std::vector<uint32_t> values;
    values.reserve(rows_.size());
    for (const Row& r : rows_) values.push_back(r.shared);
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(k - 1),
                     values.end(), std::greater<>());
    return values[k - 1];
  }
  const std::vector<Row>& rows() const { return rows_; }
  // The name id of rank `r`.
  uint32_t name_of(uint32_t r) const { return by_rank_[r]; }

 private:
  // The pairs of rank b with every earlier rank (rows in rising b).
  void count_rank(uint32_t b) {
    touched_.clear();
    for (uint32_t p = place_starts_[b]; p < place_starts_[b + 1]; ++p) {
      const auto [first, self] = places_[p];
      for (uint32_t i = first; i < self; ++i) {
        if (scratch_[ranked_[i]]++ == 0) touched_.push_back(ranked_[i]);
      }
    }
    for (const uint32_t a : touched_) {
      rows_.push_back({a, b, scratch_[a]});
      scratch_[a] = 0;
    }
  }

  uint32_t names_;
  std::vector<uint32_t> by_rank_;  // name ids, most links first
  std::vector<int64_t> degree_;    // by rank
  std::vector<uint32_t> ranked_;   // the links' ranks, memory after memory, rising in each
  std::vector<std::pair<uint32_t, uint32_t>> places_;  // (memory's first link, own link) by rank
  std::vector<uint32_t> place_starts_;
  uint32_t counted_ = 0;           // ranks below it are counted
  std::vector<uint32_t> scratch_;  // shared memories by earlier rank, while counting one
  std::vector<uint32_t> touched_;
  std::vector<Row> rows_;
};

// The pairs of every entity with at least the floor returned: starting at
// half the largest number of links, lowered until the k-th largest pair
// count is at least the floor, so every pair that can be among the first
// k is counted.
int64_t count_to_the_kth(const AllLinks& all, PairCounter& counter, uint64_t k) {
  int64_t floor = 1;
  for (int64_t d : all.degrees) floor = std::max(floor, d / 2);
  counter.count_down_to(floor);
  int64_t kth = counter.kth_largest(k);
  while (kth < floor && floor > 1) {
    floor = std::max<int64_t>(1, kth > 0 ? std::min(kth, floor / 2) : floor / 2);
    counter.count_down_to(floor);
    kth = counter.kth_largest(k);
  }
  return kth;
}

// Counts everything again and stores it. The floor starts at half the
// largest number of links and is lowered until the k-th largest pair count
// is at least the floor (every pair that can be among the first k is then
// counted), then set to half that count, for room to fall before the next
// full count. Only the links up to `up_to` are counted (the counts then
// stop there, for the later passes to read on).
void count_everything(Connection& conn, uint64_t k, int64_t up_to) {
  const AllLinks all = read_all_links(conn, up_to);
  PairCounter counter(all);
  const int64_t kth = count_to_the_kth(all, counter, k);
  // Stored: exactly the pairs of the entities at or above the kept floor.
  const int64_t kept = std::max<int64_t>(1, kth / 2);
  counter.keep_down_to(kept);
  counter.count_down_to(kept);

  conn.exec("DELETE FROM cooccurrence_degrees; DELETE FROM cooccurrence_pairs;");
  // Both tables are empty now: plain inserts, in key order, so each lands
  // beside the one before it.
  std::vector<uint32_t> by_name(all.names.size());
  for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(),
            [&](uint32_t a, uint32_t b) { return all.names[a] < all.names[b]; });
  {
    CachedStatement st = cached_statement(
        conn, "INSERT INTO cooccurrence_degrees (entity_name, links) VALUES (?1, ?2)");
    for (const uint32_t i : by_name) {
      st->reset();
      st->bind_all(all.names[i], all.degrees[i]);
      st->run();
    }
  }
  {
    std::vector<uint32_t> name_order(all.names.size());
    for (uint32_t r = 0; r < by_name.size(); ++r) name_order[by_name[r]] = r;
    // (smaller name's place, larger name's place, count)
    std::vector<std::tuple<uint32_t, uint32_t, int64_t>> rows;
    rows.reserve(counter.rows().size());
    for (const PairCounter::Row& row : counter.rows()) {
      const uint32_t a = name_order[counter.name_of(row.a)];
      const uint32_t b = name_order[counter.name_of(row.b)];
      rows.emplace_back(std::min(a, b), std::max(a, b), row.shared);
    }
    std::sort(rows.begin(), rows.end());
    CachedStatement st = cached_statement(
        conn, "INSERT INTO cooccurrence_pairs (first, second, shared) VALUES (?1, ?2, ?3)");
    for (const auto& [first, second, n] : rows) {
      st->reset();
      st->bind_all(all.names[by_name[first]], all.names[by_name[second]], n);
      st->run();
    }
  }
  LOG_DEBUG("vexlordb::audit::graph", "co-occurrence counted in full",
            {{"links", std::to_string(all.ids.size())}, {"floor", std::to_string(kept)}});
  CountState state = horizon(conn);
  state.link_rowid = std::min(state.link_rowid, up_to);
  state.floor = kept;
  write_count_state(conn, state);
  conn.execute("DELETE FROM cooccurrence_changes WHERE seq <= ?1", state.change_seq);
}

// ---- Counting what changed

// The links of one memory added minus removed since the last pass, by
// entity.
struct MemoryChange {
  std::map<std::string, int64_t> net;
};

// Applies the links added up to `to` (the links past its link_rowid are
// left for a later pass: a memory's links are counted up to it) and the
// changes logged since `at` to the stored counts; false when they do not
// add up (rows changed by hand without the triggers), for the caller to
// count everything.
// The links of entities naming a value (`names`) are left out throughout,
// as the count of everything leaves them out.
bool count_changes(Connection& conn, const CountState& at, const CountState& to,
                   CountedNames& names) {
  std::map<std::string, MemoryChange> changed;
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT memory_rid, entity_name FROM memory_entities WHERE rowid > ?1 AND rowid <= ?2");
    st->bind_all(at.link_rowid, to.link_rowid);
    while (st->step()) {
      auto link = intact_link(*st, 0, 1);
      if (link && names.counted(link->second)) ++changed[link->first].net[link->second];
    }
  }
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT memory_rid, entity_name, delta FROM cooccurrence_changes WHERE seq > ?1 AND seq "
        "<= ?2");
    st->bind_all(at.change_seq, to.change_seq);
    while (st->step()) {
      auto link = intact_link(*st, 0, 1);
      if (link && names.counted(link->second)) {
        changed[link->first].net[link->second] += st->checked_int64(2);
      }
    }
  }
  // Every entity of a memory that changed: its pairs may change even when
  // its own links do not. The memories whose links differ, with their
  // entities now and before, for their pairs below.
  std::map<std::string, int64_t> degree_change;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> moved;
  {
    CachedStatement links = cached_statement(
        conn, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 AND rowid <= ?2");
    std::vector<std::string> now, before;
    for (auto& [rid, change] : changed) {
      now.clear();
      links->reset();
      links->bind_all(rid, to.link_rowid);
      while (links->step()) {
        std::optional<std::string> name = intact_link_name(*links, 0, rid);
        if (name && names.counted(*name)) now.push_back(std::move(*name));
      }
      std::sort(now.begin(), now.end());
      // Before = now without what was added, with what was removed.
      before.clear();
      for (const std::string& name : now) {
        degree_change.try_emplace(name, 0);
        auto it = change.net.find(name);
        const int64_t was = 1 - (it == change.net.end() ? 0 : it->second);
        if (was == 1) before.push_back(name);
        if (was != 0 && was != 1) return false;
      }
      for (const auto& [name, net] : change.net) {
        degree_change[name] += net;
        if (std::binary_search(now.begin(), now.end(), name)) continue;
        if (net == -1) {
          before.push_back(name);
        } else if (net != 0) {
          return false;
        }
      }
      std::sort(before.begin(), before.end());
      if (before != now) moved.emplace_back(now, before);
    }
  }

  // Links per entity, before and after.
  struct Degree {
    int64_t before = 0;
    int64_t after = 0;
    bool tracked = false;  // at or above the floor before and after
    uint32_t place = 0;    // among the tracked, in name order
  };
  std::map<std::string, Degree> degrees;
  {
    CachedStatement read =
        cached_statement(conn, "SELECT links FROM cooccurrence_degrees WHERE entity_name = ?1");
    CachedStatement write = cached_statement(
        conn,
        "INSERT INTO cooccurrence_degrees (entity_name, links) VALUES (?1, ?2) ON CONFLICT "
        "(entity_name) DO UPDATE SET links = excluded.links");
    CachedStatement drop =
        cached_statement(conn, "DELETE FROM cooccurrence_degrees WHERE entity_name = ?1");
    for (const auto& [name, delta] : degree_change) {
      read->reset();
      read->bind(1, name);
      Degree d;
      if (read->step()) d.before = read->checked_int64(0);
      d.after = d.before + delta;
      if (d.after < 0) return false;
      degrees[name] = d;
      if (delta == 0) continue;
      Statement& st = d.after > 0 ? *write : *drop;
      st.reset();
      if (d.after > 0) {
        st.bind_all(name, d.after);
      } else {
        st.bind(1, name);
      }
      st.run();
    }
  }
  const int64_t floor = at.floor;
  // An entity that fell below the floor takes its pairs along; one that
  // reached it has its pairs counted in full below. The pairs of two
  // entities above the floor throughout follow the changes: only theirs
  // are tallied.
  std::vector<const std::string*> tracked;  // by place
  for (auto& [name, d] : degrees) {
    d.tracked = d.before >= floor && d.after >= floor;
    if (d.tracked) {
      d.place = static_cast<uint32_t>(tracked.size());
      tracked.push_back(&name);
    }
  }
  // (the two places, the smaller first; +1 or -1), one for each pair of
  // a memory now and before.
  std::vector<std::pair<uint64_t, int64_t>> tallies;
  {
    std::vector<uint32_t> places;
    auto tally = [&](const std::vector<std::string>& names, int64_t delta) {
      places.clear();
      for (const std::string& name : names) {
        auto it = degrees.find(name);
        if (it != degrees.end() && it->second.tracked) places.push_back(it->second.place);
      }
      // `names` are sorted, so the places rise.
      for (size_t i = 0; i < places.size(); ++i) {
        for (size_t j = i + 1; j < places.size(); ++j) {
          tallies.emplace_back((uint64_t{places[i]} << 32) | places[j], delta);
        }
      }
    };
    for (const auto& [now, before] : moved) {
      tally(now, 1);
      tally(before, -1);
    }
  }
  std::sort(tallies.begin(), tallies.end());
  {
    CachedStatement drop = cached_statement(
        conn, "DELETE FROM cooccurrence_pairs WHERE first = ?1 OR second = ?1");
    for (const auto& [name, d] : degrees) {
      if (d.before >= floor && d.after < floor) {
        drop->reset();
        drop->bind(1, name);
        drop->run();
      }
    }
  }
  {
    CachedStatement add = cached_statement(
        conn,
        "INSERT INTO cooccurrence_pairs (first, second, shared) VALUES (?1, ?2, ?3) ON CONFLICT "
        "(first, second) DO UPDATE SET shared = shared + excluded.shared");
    CachedStatement drop_empty = cached_statement(
        conn, "DELETE FROM cooccurrence_pairs WHERE first = ?1 AND second = ?2 AND shared <= 0");
    for (size_t i = 0; i < tallies.size();) {
      const uint64_t key = tallies[i].first;
      int64_t delta = 0;
      for (; i < tallies.size() && tallies[i].first == key; ++i) delta += tallies[i].second;
      if (delta == 0) continue;
      const std::string& first = *tracked[key >> 32];
      const std::string& second = *tracked[key & 0xffffffffu];
      add->reset();
      add->bind_all(first, second, delta);
      add->run();
      if (delta < 0) {
        drop_empty->reset();
        drop_empty->bind_all(first, second);
        drop_empty->run();
      }
    }
  }
  {
    CachedStatement partners = cached_statement(
        conn,
        "SELECT b.entity_name, COUNT(*) FROM memory_entities a JOIN memory_entities b ON "
        "b.memory_rid = a.memory_rid AND b.entity_name != a.entity_name JOIN "
        "cooccurrence_degrees d ON d.entity_name = b.entity_name AND d.links >= ?2 WHERE "
        "a.entity_name = ?1 AND a.rowid <= ?3 AND b.rowid <= ?3 AND typeof(a.memory_rid) = "
        "'text' AND typeof(b.entity_name) = 'text' GROUP BY b.entity_name");
    for (const auto& [name, d] : degrees) {
      if (!(d.before < floor && d.after >= floor)) continue;
      partners->reset();
      partners->bind_all(name, floor, to.link_rowid);
      while (partners->step()) {
        const std::optional<std::string> partner = intact_link_name(*partners, 0, "*");
        if (!partner || !names.counted(*partner)) continue;
        upsert_count(conn, ordered(name, *partner), partners->checked_int64(1));
      }
    }
  }
  CountState saved = to;
  saved.floor = floor;
  write_count_state(conn, saved);
  conn.execute("DELETE FROM cooccurrence_changes WHERE seq <= ?1", to.change_seq);
  return true;
}

// The rowid of the `n`-th link past rowid `from`, or the largest there is
// when fewer are.
int64_t link_after(Connection& conn, int64_t from, uint64_t n) {
  CachedStatement st = cached_statement(
      conn, "SELECT rowid FROM memory_entities WHERE rowid > ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
  st->bind_all(from, sql_limit(n - 1));
  return st->step() ? st->checked_int64(0) : std::numeric_limits<int64_t>::max();
}

// The `k` stored pairs sharing the most memories, most first. A pair of an
// entity naming a value, which a count of an earlier build stored, is
// passed over.
std::vector<std::pair<NamePair, int64_t>> stored_top(Connection& conn, uint64_t k,
                                                     CountedNames& names) {
  if (k == 0) return {};
  // Down the index on `shared`, read on past the pairs passed over.
  return intact_page(k, [&](uint64_t rows_wanted) {
    CachedStatement st = cached_statement(
        conn, "SELECT first, second, shared FROM cooccurrence_pairs ORDER BY shared DESC LIMIT ?1");
    st->bind(1, sql_limit(rows_wanted));
    std::vector<std::pair<NamePair, int64_t>> top;
    uint64_t rows = 0;
    while (st->step()) {
      ++rows;
      std::string first = st->checked_text(0);
      std::string second = st->checked_text(1);
      if (!names.counted(first) || !names.counted(second)) continue;
      top.push_back({{std::move(first), std::move(second)}, st->checked_int64(2)});
    }
    return std::pair(rows, std::move(top));
  });
}

// The k-th largest stored count, or none when fewer are stored.
std::optional<int64_t> stored_kth(Connection& conn, uint64_t k, CountedNames& names) {
  const std::vector<std::pair<NamePair, int64_t>> top = stored_top(conn, k, names);
  if (top.size() < k) return std::nullopt;
  return top.back().second;
}

// The floor raised towards half the k-th count when that has doubled it,
// with the pairs of the entities now under it dropped.
void raise_floor(Connection& conn, int64_t kth) {
  std::optional<CountState> state = read_count_state(conn);
  if (!state || kth / 2 < 2 * state->floor) return;
  state->floor = kth / 2;
  conn.execute(
      "DELETE FROM cooccurrence_pairs WHERE first IN (SELECT entity_name FROM "
      "cooccurrence_degrees WHERE links < ?1) OR second IN (SELECT entity_name FROM "
      "cooccurrence_degrees WHERE links < ?1)",
      state->floor);
  write_count_state(conn, *state);
}

// True when the current row's column `col` holds the number `value`; a
// value of another storage class (damage the upsert writes over) does not.
bool holds_number(const Statement& st, int col, double value) {
  const int type = st.column_type(col);
  return (type == SQLITE_INTEGER || type == SQLITE_FLOAT) && st.column_double(col) == value;
}

// ---- The pass over everything (auto_relate)

struct Pair {
  NamePair names;
  int64_t count;
};

// The `max_edges` pairs sharing the most memories, most first (equal
// counts in name order), counted from every link as count_everything
// counts them: on a reader, so writers go on meanwhile.
std::vector<Pair> select_pairs(VexlorDB& db, uint64_t max_edges) {
  if (max_edges == 0) return {};
  AllLinks all;
  {
    ConnectionGuard conn = db.reader();
    all = read_all_links(*conn, std::numeric_limits<int64_t>::max());
  }
  PairCounter counter(all);
  count_to_the_kth(all, counter, max_edges);
  std::vector<Pair> pairs;
  pairs.reserve(counter.rows().size());
  for (const PairCounter::Row& row : counter.rows()) {
    pairs.push_back({ordered(all.names[counter.name_of(row.a)], all.names[counter.name_of(row.b)]),
                     row.shared});
  }
  const auto before = [](const Pair& x, const Pair& y) {
    return x.count != y.count ? x.count > y.count : x.names < y.names;
  };
  if (pairs.size() > max_edges) {
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(max_edges - 1),
                     pairs.end(), before);
    pairs.resize(max_edges);
  }
  std::sort(pairs.begin(), pairs.end(), before);
  return pairs;
}

}  // namespace

AutoRelateReport auto_relate(VexlorDB& db, bool dry_run, uint64_t max_edges) {
  AutoRelateReport report;
  report.dry_run = dry_run;
  const std::vector<Pair> pairs = select_pairs(db, max_edges);
  report.pairs_considered = pairs.size();
  if (dry_run || pairs.empty()) return report;

  const double now = now_secs();
  db.write([&](Connection& conn) {
    Statement upsert = conn.prepare(kUpsertCooccurrence);
    for (const Pair& p : pairs) {
      upsert.reset();
      upsert.bind_all(new_id(), p.names.first, p.names.second, cooccurrence_weight(p.count), now);
      upsert.run();
    }
  });
  report.edges_upserted = pairs.size();

  rebuild_graph_index(db);
  LOG_INFO("vexlordb::audit::graph", "auto-relate pass complete",
           {{"pairs", std::to_string(report.pairs_considered)},
            {"edges_upserted", std::to_string(report.edges_upserted)}});
  return report;
}

AutoRelateReport auto_relate_changes(VexlorDB& db, uint64_t max_edges, uint64_t max_links) {
  AutoRelateReport report;
  if (max_edges == 0) return report;
  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  CountedNames names;  // the entities that take part, judged once a pass
  const CountState newest = horizon(conn);
  // Where a pass that starts past rowid `from` stops.
  auto slice_end = [&](int64_t from) {
    return max_links == 0 ? newest.link_rowid
                          : std::min(newest.link_rowid, link_after(conn, from, max_links));
  };
  const std::optional<CountState> at = read_count_state(conn);
  int64_t up_to = newest.link_rowid;
  bool counted = false;
  if (at) {
    CountState to = newest;
    // Counted changes are deleted: the seq only grows.
    to.change_seq = std::max(to.change_seq, at->change_seq);
    to.link_rowid = up_to = slice_end(at->link_rowid);
    counted = count_changes(conn, *at, to, names);
  }
  std::optional<int64_t> kth;
  if (counted) {
    kth = stored_kth(conn, max_edges, names);
    const std::optional<CountState> state = read_count_state(conn);
    // Too few pairs stored above the floor: one below it might be among
    // the first max_edges. (Before the counts reach the newest link they
    // only gain memories as they read on, unless links are removed: the
    // check waits for the end.)
    if (up_to == newest.link_rowid && (!kth || *kth < state->floor)) counted = false;
  }
  if (!counted) {
    up_to = slice_end(0);
    count_everything(conn, max_edges, up_to);
    kth = stored_kth(conn, max_edges, names);
  }
  if (kth) raise_floor(conn, *kth);
  if (up_to < newest.link_rowid) {
    // Until the counts reach the newest link the claims stay as they are.
    scope.commit();
    return report;
  }

  const std::vector<std::pair<NamePair, int64_t>> top = stored_top(conn, max_edges, names);
  report.pairs_considered = top.size();

  const double now = now_secs();
  {
    CachedStatement existing = cached_statement(
        conn,
        "SELECT weight FROM claims WHERE src = ?1 AND dst = ?2 AND rel_type = 'co_occurs_with' "
        "AND extractor = 'manual' AND polarity = 1 AND namespace = 'default'");
    CachedStatement upsert = cached_statement(conn, kUpsertCooccurrence);
    for (const auto& [pair, shared] : top) {
      const double weight = cooccurrence_weight(shared);
      existing->reset();
      existing->bind_all(pair.first, pair.second);
      if (existing->step() && holds_number(*existing, 0, weight)) continue;  // as it was
      upsert->reset();
      upsert->bind_all(new_id(), pair.first, pair.second, weight, now);
      upsert->run();
      ++report.edges_upserted;
    }
  }
  // The graph index's edges between the selected pairs, as the claims now
  // are: those just written, and those another engine wrote that this one
  // has not seen (claims of this pass leave no log entry to follow).
  std::vector<std::pair<NamePair, std::vector<float>>> live;
  live.reserve(top.size());
  for (const auto& [pair, shared] : top) live.emplace_back(pair, live_edge_weights(conn, pair.first, pair.second));
  scope.commit();
  // The index follows the commit while the writer is still held, so a
  // rebuild never reads the claims between the two.
  db.with_graph_write([&](GraphIndex& g) {
    for (const auto& [pair, weights] : live) {
      std::vector<float> sorted = weights;
      std::sort(sorted.begin(), sorted.end());
      if (g.edge_weights(pair.first, pair.second) != sorted) {
        g.set_edges(pair.first, pair.second, weights);
      }
    }
  });
  LOG_INFO("vexlordb::audit::graph", "auto-relate pass complete",
           {{"pairs", std::to_string(report.pairs_considered)},
            {"edges_upserted", std::to_string(report.edges_upserted)}});
  return report;
}

}  // namespace vexlordb::claims
