/*
 * Stores contradictions between memories as rows of the conflicts table and reads them back. A
 * NewConflict passes through create_conflict, which inserts the row, logs a "conflict_detect"
 * entry and then copies the clock value and origin of that entry onto the row, on one connection.
 * Reading goes the other way: ConflictReader maps a statement's current row to a Conflict and
 * opens sealed text as it does so. The insert refuses only a repeated conflict id, so a caller
 * that wants one conflict per pair of memories has to run conflict_is_new in the same write
 * transaction first.
 */
#include "conflicts/conflict_store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/ids.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"

namespace vexlordb::conflicts {

namespace {

// Both pointers refer to string literals, so the public functions can hand them out without any
// lifetime concern.
struct KindInfo {
  const char* text;
  const char* priority;
};

// Indexed by the numeric value of ConflictType, so the rows must stay in enum order: value 2,
// kTemporal, gives "temporal" and "high". The last row is also the fallback of kind_info, so a
// kind appended after "minor" would become that fallback.
constexpr KindInfo kKinds[] = {
    {"identity_fact", "critical"}, {"preference", "high"}, {"temporal", "high"},
    {"consolidation", "medium"},   {"minor", "low"},
};

const KindInfo& kind_info(ConflictType type) {
  const auto i = static_cast<size_t>(type);
  // A value outside the enum, possible through a cast, is clamped to the last row: 7 is not below
  // 5, so index 4 is used instead of reading past the table.
  return kKinds[i < std::size(kKinds) ? i : std::size(kKinds) - 1];
}

// Reads the current row of a "SELECT *" (or "SELECT c.*") over conflicts by
// column name. A NULL or a value of another storage class in a required
// column throws WrongStorageClass naming the conflict (damaged_class).
class ConflictReader {
 public:
  // Looks the sixteen column positions up by name once, so a listing does not repeat the search
  // for each row and the table's column order does not matter. The positions hold for the
  // statement given here, or one with the same result columns.
  explicit ConflictReader(const Statement& st)
      : id_(st.column_index("conflict_id")),
        type_(st.column_index("conflict_type")),
        priority_(st.column_index("priority")),
        status_(st.column_index("status")),
        a_(st.column_index("memory_a")),
        b_(st.column_index("memory_b")),
        entity_(st.column_index("entity")),
        rel_type_(st.column_index("rel_type")),
        detected_at_(st.column_index("detected_at")),
        detected_by_(st.column_index("detected_by")),
        reason_(st.column_index("detection_reason")),
        resolved_at_(st.column_index("resolved_at")),
        resolved_by_(st.column_index("resolved_by")),
        strategy_(st.column_index("strategy")),
        winner_(st.column_index("winner_rid")),
        note_(st.column_index("resolution_note")) {}

  // `provider`: the engine's, to open a sealed reason or note (null:
  // plain). A sealed one that does not open throws damaged_value.
  Conflict read(const Statement& st, const EncryptionProvider* provider) const {
    Conflict c;
    // The id is read first and outside read_of, because the SealedRow that names the conflict in
    // errors about the other columns is built from it.
    c.conflict_id = st.checked_text(id_);
    read_of(SealedRow{"conflict", c.conflict_id}, [&] { read_values(st, provider, c); });
    return c;
  }

 private:
  void read_values(const Statement& st, const EncryptionProvider* provider, Conflict& c) const {
    c.conflict_type = st.checked_text(type_);
    c.priority = st.checked_text(priority_);
    c.status = st.checked_text(status_);
    c.memory_a = st.checked_text(a_);
    c.memory_b = st.checked_text(b_);
    c.entity = st.checked_opt_text(entity_);
    c.rel_type = st.checked_opt_text(rel_type_);
    c.detected_at = st.checked_double(detected_at_);
    c.detected_by = st.checked_text(detected_by_);
    const SealedRow row{"conflict", c.conflict_id};
    // The column name goes along with the row so that a sealed value which does not open is
    // reported by conflict id and column.
    c.detection_reason =
        open_sealed_or_plain(provider, row, "detection_reason", st.checked_text(reason_));
    c.resolved_at = st.checked_opt_double(resolved_at_);
    c.resolved_by = st.checked_opt_text(resolved_by_);
    c.strategy = st.checked_opt_text(strategy_);
    c.winner_rid = st.checked_opt_text(winner_);
    c.resolution_note =
        open_sealed_or_plain(provider, row, "resolution_note", st.checked_opt_text(note_));
  }

  int id_, type_, priority_, status_, a_, b_, entity_, rel_type_, detected_at_, detected_by_,
      reason_, resolved_at_, resolved_by_, strategy_, winner_, note_;
};

}  // namespace

const char* conflict_type_text(ConflictType type) { return kind_info(type).text; }
const char* default_priority(ConflictType type) { return kind_info(type).priority; }

const char* default_priority(std::string_view type_text) {
  for (const KindInfo& kind : kKinds) {
    if (type_text == kind.text) return kind.priority;
  }
  // Taken from the table rather than written as a literal, so the fallback follows any change to
  // the priority of "minor".
  return kind_info(ConflictType::kMinor).priority;
}

ConflictType classify_conflict(std::string_view rel_type) {
  for (size_t i = 0; i < kConflictingRelations.size(); ++i) {
    if (kConflictingRelations[i] == rel_type) {
      // The position alone decides the kind: "full_name" at index 8 is below 9 and gives an
      // identity fact, "likes" at index 9 a preference. Adding an identity relation means placing
      // it before "likes" and raising kIdentityRelationCount with it.
      return i < kIdentityRelationCount ? ConflictType::kIdentityFact : ConflictType::kPreference;
    }
  }
  return ConflictType::kMinor;
}

std::optional<Conflict> get_conflict(VexlorDB& db, std::string_view conflict_id) {
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare("SELECT * FROM conflicts WHERE conflict_id = ?1");
  st.bind(1, conflict_id);
  if (!st.step()) return std::nullopt;
  return ConflictReader(st).read(st, db.encryption());
}

std::vector<Conflict> get_conflicts(VexlorDB& db, const ConflictFilter& filter, uint64_t limit) {
  // Only fixed fragments and parameter numbers go into the text; every
  // filter value is bound.
  std::string sql = "SELECT c.* FROM conflicts c WHERE 1=1";
  // Pointers into `filter`, which outlives them as the caller's argument. A value's place here is
  // its parameter number minus one.
  std::vector<const std::string*> values;
  const auto add = [&](const std::optional<std::string>& value, std::string_view fragment,
                       std::string_view tail) {
    if (!value) return;
    values.push_back(&*value);
    // The size is taken after the push, so numbering starts at 1 and skips absent filters: with
    // only status and entity given, the text gains "c.status = ?1" and "c.entity = ?2".
    sql += str_cat(fragment, values.size(), tail);
  };
  add(filter.status, " AND c.status = ?", "");
  add(filter.conflict_type, " AND c.conflict_type = ?", "");
  add(filter.entity, " AND c.entity = ?", "");
  add(filter.priority, " AND c.priority = ?", "");
  // EXISTS keeps a conflict to one result row even when both of its memories are in the namespace,
  // where a join would return it twice. The fragment leaves its parenthesis open and the tail
  // closes it after the number.
  add(filter.namespace_,
      " AND EXISTS (SELECT 1 FROM memories m WHERE (m.rid = c.memory_a OR m.rid = c.memory_b) "
      "AND m.namespace = ?",
      ")");
  // The CASE has no ELSE, so an unknown priority ranks as NULL, which SQLite sorts before 0. The
  // limit takes the number after the filters: ?3 when two are given.
  sql += str_cat(
      " ORDER BY CASE c.priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
      "WHEN 'low' THEN 3 END, c.detected_at DESC LIMIT ?",
      values.size() + 1);

  ConnectionGuard conn = db.reader();
  // Each call of the callback prepares its own statement and starts with an empty list, so nothing
  // carries over from one call to another with a different row count.
  return intact_page(limit, [&](uint64_t rows_wanted) {
    Statement st = conn->prepare(sql);
    for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), *values[i]);
    st.bind(static_cast<int>(values.size() + 1), sql_limit(rows_wanted));
    std::vector<Conflict> out;
    uint64_t rows = 0;
    // Built on the first row and reused for the rest, so the name lookup happens at most once per
    // statement.
    std::optional<ConflictReader> reader;
    while (st.step()) {
      // Counted before the row is decoded, so damaged rows are included. The count can therefore
      // exceed the size of `out`, which tells intact_page that a short list does not have to mean
      // the rows ran out.
      ++rows;
      if (!reader) reader.emplace(st);
      const std::string_view id = st.column_text_view(st.column_index("conflict_id"));
      std::optional<Conflict> c = unless_damaged(
          SealedRow{"conflict", id}, [&] { return reader->read(st, db.encryption()); });
      if (c) out.push_back(std::move(*c));
    }
    return std::pair(rows, std::move(out));
  });
}

bool conflict_exists(Connection& conn, std::string_view memory_a, std::string_view memory_b) {
  // Kept prepared: a scan asks once per candidate pair.
  CachedStatement st = cached_statement(
      conn,
      "SELECT COUNT(*) > 0 FROM conflicts WHERE (memory_a = ?1 AND memory_b = ?2) OR "
      "(memory_a = ?2 AND memory_b = ?1)");
  // ?1 and ?2 each appear twice in the text, so two bound values cover both orders of the pair.
  st->bind_all(memory_a, memory_b);
  return st->step() && st->column_int64(0) != 0;
}

// The answer holds only while the writer is held, and the guard is released on return. To act on
// it, use create_conflict_unless_exists, which checks and inserts in one transaction.
bool conflict_exists(VexlorDB& db, std::string_view memory_a, std::string_view memory_b) {
  ConnectionGuard conn = db.writer();
  return conflict_exists(*conn, memory_a, memory_b);
}

bool conflict_is_new(Connection& conn, std::string_view memory_a, std::string_view memory_b) {
  // Equal ids are answered without a query.
  return memory_a != memory_b && !conflict_exists(conn, memory_a, memory_b);
}

Conflict create_conflict(VexlorDB& db, Connection& conn, const NewConflict& conflict) {
  const KindInfo& kind = kind_info(conflict.type);
  Conflict out;
  out.conflict_id = conflict.conflict_id ? *conflict.conflict_id : new_id();
  out.conflict_type = kind.text;
  out.priority = conflict.priority.value_or(kind.priority);
  out.status = kStatusOpen;
  out.memory_a = conflict.memory_a;
  out.memory_b = conflict.memory_b;
  out.entity = conflict.entity;
  out.rel_type = conflict.rel_type;
  out.detected_at = now_secs();
  out.detected_by = db.actor_id();
  out.detection_reason = conflict.reason;
  // Fills the row's clock column for the insert; stamp_with_entry replaces it once the entry
  // exists.
  const auto hlc = db.tick_hlc().to_bytes();
  // Only a row under the same id is skipped (a finding recorded already);
  // OR IGNORE would also drop a row that breaks NOT NULL without a word.
  const int64_t inserted = conn.execute(
      "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
      "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, "
      "origin_actor) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?9) "
      "ON CONFLICT(conflict_id) DO NOTHING",
      out.conflict_id, kind.text, out.priority, conflict.memory_a, conflict.memory_b,
      conflict.entity, conflict.rel_type, out.detected_at, db.actor_id(),
      encrypt_text(db.encryption(), conflict.reason), std::span<const uint8_t>(hlc));
  // Leaving here keeps a repeated finding from adding a second entry and leaves the stored row's
  // stamp alone.
  if (inserted == 0) return out;
  // An absent entity or rel_type is written as null rather than left out, so the payload has the
  // same ten keys for each conflict.
  nlohmann::json payload = {
      {"conflict_id", out.conflict_id},
      {"conflict_type", kind.text},
      {"priority", out.priority},
      {"memory_a", conflict.memory_a},
      {"memory_b", conflict.memory_b},
      {"entity", conflict.entity ? nlohmann::json(*conflict.entity) : nlohmann::json(nullptr)},
      {"rel_type",
       conflict.rel_type ? nlohmann::json(*conflict.rel_type) : nlohmann::json(nullptr)},
      {"detected_at", out.detected_at},
      {"detected_by", db.actor_id()},
      {"detection_reason", conflict.reason},
  };
  // The reason names words of the memories and the entity is taken from
  // them: content, which no entry holds in the clear on an encrypted
  // database.
  seal_payload(db.encryption(), payload, {"detection_reason", "entity"});
  // Runs on the connection that made the insert, so row and entry belong to one transaction. The
  // payload has to be sealed before this call, since this is where it is handed to the log.
  const std::string op_id = db.log_op_in_tx(conn, "conflict_detect", out.conflict_id, payload,
                                            std::nullopt, std::nullopt, db.applied_generation());
  // Has to follow the logging, because the stamp is read back from the oplog by op_id.
  stamp_with_entry(conn, out.conflict_id, op_id);
  return out;
}

void stamp_with_entry(Connection& conn, std::string_view conflict_id, std::string_view op_id) {
  // Both subqueries give NULL when no oplog row has this op_id, so the entry must already be
  // visible on this connection.
  conn.execute(
      "UPDATE conflicts SET hlc = (SELECT hlc FROM oplog WHERE op_id = ?1), origin_actor = "
      "(SELECT origin_actor FROM oplog WHERE op_id = ?1) WHERE conflict_id = ?2",
      op_id, conflict_id);
}

Conflict create_conflict(VexlorDB& db, const NewConflict& conflict) {
  return db.write([&](Connection& conn) { return create_conflict(db, conn, conflict); });
}

std::optional<Conflict> create_conflict_unless_exists(VexlorDB& db, const NewConflict& conflict) {
  return db.write([&](Connection& conn) -> std::optional<Conflict> {
    if (!conflict_is_new(conn, conflict.memory_a, conflict.memory_b)) return std::nullopt;
    return create_conflict(db, conn, conflict);
  });
}

}  // namespace vexlordb::conflicts
