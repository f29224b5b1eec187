#include "replication/holders.h"

#include <unordered_map>
#include <unordered_set>

#include "base/statement_cache.h"
#include "engine/engine.h"

namespace vexlordb::replication {

namespace {

// A consolidation's place in the order that decides between two.
struct Place {
  std::vector<uint8_t> hlc;
  std::string rid;
  auto operator<=>(const Place&) const = default;
};

// The rule, read from the members table, each answer kept for the call.
class Holders {
 public:
  explicit Holders(Connection& conn) : conn_(conn) {}

  std::optional<std::string> of(const std::string& rid) {
    if (auto it = held_by_.find(rid); it != held_by_.end()) return it->second;
    // Read as none while it is being worked out: only entries whose clocks
    // contradict the order they were made in (a summary among its own
    // sources' sources) come back to it.
    held_by_[rid] = std::nullopt;
    std::optional<std::string> best;
    auto consider = [&](const std::string& c) {
      if (c != rid && (!best || place(c) < place(*best))) best = c;
    };
    for (const std::string& c : naming(rid)) consider(c);
    // A summary holding none of its sources belongs where they do.
    std::vector<std::string> theirs;
    bool holds_one = false;
    for (const std::string& source : sources(rid)) {
      const std::optional<std::string> h = of(source);
      if (h == rid) {
        holds_one = true;
        break;
      }
      if (h) theirs.push_back(*h);
    }
    if (!holds_one) {
      for (const std::string& c : theirs) consider(c);
    }
    held_by_[rid] = best;
    return best;
  }

  // The consolidations that name `rid` as a source.
  std::vector<std::string> naming(const std::string& rid) {
    return column(
        "SELECT consolidation_rid FROM consolidation_members WHERE source_rid = ?1", rid);
  }

 private:
  std::vector<std::string> sources(const std::string& rid) {
    return column("SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?1",
                  rid);
  }

  std::vector<std::string> column(std::string_view sql, const std::string& rid) {
    CachedStatement st = cached_statement(conn_, sql);
    st->bind(1, rid);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->checked_text(0));
    return out;
  }

  // The clock value of the consolidation's entry (the same on every
  // database that holds it), else of its members as stored here.
  const Place& place(const std::string& c) {
    auto it = places_.find(c);
    if (it != places_.end()) return it->second;
    Place p{{}, c};
    CachedStatement entry = cached_statement(
        conn_,
        "SELECT hlc FROM oplog WHERE target_rid = ?1 AND op_type = 'consolidate' AND hlc IS NOT "
        "NULL ORDER BY hlc LIMIT 1");
    entry->bind(1, c);
    if (entry->step()) {
      p.hlc = entry->column_blob(0);
    } else {
      CachedStatement members = cached_statement(
          conn_, "SELECT MIN(hlc) FROM consolidation_members WHERE consolidation_rid = ?1");
      members->bind(1, c);
      if (members->step() && !members->is_null(0)) p.hlc = members->column_blob(0);
    }
    return places_.emplace(c, std::move(p)).first->second;
  }

  Connection& conn_;
  std::unordered_map<std::string, std::optional<std::string>> held_by_;
  std::unordered_map<std::string, Place> places_;
};

}  // namespace

std::optional<std::string> holding_consolidation(Connection& conn, const std::string& rid) {
  return Holders(conn).of(rid);
}

void settle_holders(EntryContext& ctx, const std::string& consolidation_rid,
                    const std::vector<std::string>& sources) {
  Holders holders(ctx.conn);
  std::vector<std::string> todo(sources.rbegin(), sources.rend());
  todo.push_back(consolidation_rid);
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, double>> demoted;  // active ones: the cache follows
  while (!todo.empty()) {
    const std::string rid = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(rid).second) continue;
    const std::optional<std::string> into = holders.of(rid);
    bool changed = true;  // a memory not here yet: those above it may change
    CachedStatement st = cached_statement(
        ctx.conn,
        "SELECT consolidated_into, consolidation_status IS NULL OR consolidation_status = "
        "'active', importance FROM memories WHERE rid = ?1");
    st->bind(1, rid);
    if (st->step()) {
      const std::optional<std::string> stored = st->checked_opt_text(0);
      const bool active = st->column_int64(1) != 0;
      const double importance = st->checked_double(2);
      st->reset();
      changed = into && into != stored;
      if (changed && stored) {
        run_cached(ctx.conn, "UPDATE memories SET consolidated_into = ?1 WHERE rid = ?2", *into,
                   rid);
      } else if (changed) {
        const double kept = importance * kHeldImportanceFactor;
        run_cached(ctx.conn,
                   "UPDATE memories SET consolidated_into = ?1, importance = ?2, "
                   "consolidation_status = CASE WHEN ?3 THEN 'consolidated' ELSE "
                   "consolidation_status END WHERE rid = ?4",
                   *into, kept, static_cast<int64_t>(active), rid);
        if (active) demoted.emplace_back(rid, kept);
      }
    }
    if (changed) {
      for (std::string& above : holders.naming(rid)) todo.push_back(std::move(above));
    }
  }
  if (demoted.empty()) return;
  ctx.after_commit.push_back([&db = ctx.db, demoted = std::move(demoted)] {
    db.scoring_cache().with_write([&](ScoringWriter& rows) {
      for (const auto& [rid, importance] : demoted) {
        rows.update(rid, [&](ScoringRow& row) {
          row.consolidation_status = "consolidated";
          row.importance = importance;
        });
      }
    });
  });
}

}  // namespace vexlordb::replication
