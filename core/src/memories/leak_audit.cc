#include "memories/leak_audit.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kAuditTarget = "vexlordb::engine::audit";

// Over `memories m`; ?1 is the window floor. The entry kinds that create or
// rewrite a record give it provenance; a replicated record has its own.
constexpr std::string_view kCandidate =
    "m.created_at >= ?1 AND m.rid NOT IN ( SELECT target_rid FROM oplog WHERE target_rid IS NOT "
    "NULL AND op_type IN ('record','record_with_rid','consolidate','correct')) AND m.rid NOT IN "
    "(SELECT rid FROM replication_apply_log)";

// Counts the damaged memories, keeping the first max_rids of their rids:
// those a read names as damaged (MemoryReader::read), for a value of the
// wrong storage class or a sealed text, metadata, embedding, source or
// emotional state that does not open, and those whose updated_at (which
// recall reads) is not a number.
void find_damaged_memories(VexlorDB& db, Connection& conn, uint64_t max_rids, LeakAudit& audit) {
  Statement st = conn.prepare(
      str_cat("SELECT ", kMemoryColumns, ", updated_at FROM memories ORDER BY rid"));
  const int updated_at = st.column_index("updated_at");
  std::optional<MemoryReader> reader;
  while (st.step()) {
    if (!reader) reader.emplace(st, db.encryption());
    try {
      reader->read(st);
      st.checked_double(updated_at);
    } catch (const VexlorDbError& e) {
      if (!is_damage(e)) throw;
      ++audit.damaged_count;
      if (audit.damaged_rids.size() < max_rids) {
        audit.damaged_rids.push_back(with_invalid_utf8_replaced(st.column_text_view(0)));
      }
    }
  }
}

// How a column of another table holds its sealed value.
enum class Sealing {
  kWhole,          // the value is sealed, from the first
  kWholeOrPlain,   // first stored plain, sealed later: a plain value is intact
  kMembers,        // a JSON object whose sealed member holds some of its members
};

struct SealedColumn {
  const char* name;
  Sealing sealing;
};

// A table whose rows carry sealed values, keyed by `id`; `where` selects
// the rows whose values are sealed.
struct SealedTable {
  const char* table;
  const char* id;
  std::vector<SealedColumn> columns;
  const char* where = "1";
};

// The tables whose readers leave a damaged row out (or name it), in the
// order the audit reports them.
const std::vector<SealedTable>& sealed_tables() {
  static const std::vector<SealedTable> tables = {
      {"conversation_turns",
       "id",
       {{"role", Sealing::kWholeOrPlain}, {"content", Sealing::kWhole}}},
      {"sessions",
       "session_id",
       {{"summary", Sealing::kWholeOrPlain}, {"metadata", Sealing::kWholeOrPlain}}},
      {"trusted_publishers", "pubkey", {{"label", Sealing::kWholeOrPlain}}},
      {"trigger_log",
       "trigger_id",
       {{"reason", Sealing::kWholeOrPlain}, {"context", Sealing::kWholeOrPlain}}},
      {"conflicts",
       "conflict_id",
       {{"detection_reason", Sealing::kWholeOrPlain},
        {"resolution_note", Sealing::kWholeOrPlain}}},
      {"record_revisions",
       "revision_id",
       {{"prior_text", Sealing::kWhole},
        {"prior_metadata", Sealing::kWhole},
        {"reason", Sealing::kWholeOrPlain}}},
      {"patterns",
       "pattern_id",
       {{"description", Sealing::kWholeOrPlain}, {"context", Sealing::kMembers}}},
      // A learned member's token is keyed and its display sealed.
      {"substitution_members",
       "id",
       {{"token_display", Sealing::kWhole}},
       "token_normalized LIKE 'k1:%'"},
      {"tasks", "id", {{"title", Sealing::kWhole}}},
  };
  return tables;
}

// Whether the stored value opens. A JSON object with a sealed member opens
// when that member does; one without has nothing sealed.
bool opens(const EncryptionProvider* provider, Sealing sealing, const std::string& stored) {
  try {
    switch (sealing) {
      case Sealing::kWhole:
        provider->decrypt_string(stored);
        break;
      case Sealing::kWholeOrPlain:
        decrypt_sealed_or_plain(provider, stored);
        break;
      case Sealing::kMembers: {
        nlohmann::json value = nlohmann::json::parse(stored, nullptr, false);
        if (value.is_object() && value.contains(kSealedMember)) {
          open_sealed_payload(provider, value);
        }
        break;
      }
    }
    return true;
  } catch (const VexlorDbError&) {
    return false;
  }
}

// An id that is not UTF-8 is listed with each ill-formed sequence replaced
// by U+FFFD.
void note_damaged(uint64_t max_rids, LeakAudit& audit, std::string_view table,
                  std::string_view id, std::string_view column) {
  ++audit.damaged_value_count;
  if (audit.damaged_values.size() < max_rids) {
    audit.damaged_values.push_back(
        {std::string(table), with_invalid_utf8_replaced(id), std::string(column)});
  }
}

// Counts the operation-log entries an export leaves out as damaged (those
// it sends: with a clock value, not of a "materialize_" type): a value of
// the wrong storage class in a column the export reads, sealed content
// that does not open (on an encrypted database), or a vector of the
// entry's own row that is not a blob or does not open (open_entry_vector).
void find_damaged_entries(const EncryptionProvider* provider, Connection& conn,
                          uint64_t max_rids, LeakAudit& audit) {
  Statement st = conn.prepare(
      "SELECT op_id, payload, embedding, op_type, timestamp, target_rid, actor_id, hlc, "
      "embedding_hash, origin_actor FROM oplog WHERE hlc IS NOT NULL AND op_type NOT LIKE "
      "'materialize\\_%' ESCAPE '\\' ORDER BY rowid");
  while (st.step()) {
    const std::string op_id(st.column_text_view(0));
    try {
      // The columns the export reads, with the classes it reads them as.
      st.checked_text(0);
      st.checked_text(3);
      st.checked_double(4);
      st.checked_opt_text(5);
      st.checked_text(6);
      st.checked_blob(7);
      st.checked_opt_blob_view(8);
      st.checked_text(9);
      const std::optional<std::string> payload = st.checked_opt_text(1);
      if (provider != nullptr && payload && payload->find(kSealedMember) != std::string::npos &&
          !opens(provider, Sealing::kMembers, *payload)) {
        note_damaged(max_rids, audit, "oplog", op_id, "payload");
        continue;
      }
      open_entry_vector(provider, op_id, st, 2);
    } catch (const WrongStorageClass& e) {
      note_damaged(max_rids, audit, "oplog", op_id, e.column());
    } catch (const VexlorDbError& e) {
      if (!is_damage(e)) throw;
      note_damaged(max_rids, audit, "oplog", op_id, "embedding");
    }
  }
}

// A table whose rows the audit checks against the declared types of their
// columns; `id` is the SQL expression of a row's id.
struct TypedTable {
  const char* table;
  const char* id;
};

// The tables whose readers leave out (or name) a row holding a value of
// another storage class than its column declares, or a text that is not
// UTF-8, in the order the audit reports them. A link of a memory to an
// entity is named "<memory rid>/<entity name>".
constexpr TypedTable kTypedTables[] = {
    {"record_links", "link_id"},
    {"memory_entities", "memory_rid || '/' || entity_name"},
    {"entities", "name"},
    {"claims", "claim_id"},
    {"personality_traits", "trait_name"},
    {"substitution_categories", "id"},
};

// A column as its table declares it: the storage class its values have
// (SQLITE_TEXT, ...; an integer is a number of a REAL column too), and
// whether NULL is one of them.
struct DeclaredColumn {
  std::string name;
  int storage_class;
  bool nullable;
};

std::vector<DeclaredColumn> declared_columns(Connection& conn, std::string_view table) {
  Statement st = conn.prepare(str_cat("SELECT name, upper(type), \"notnull\" OR pk > 0 FROM "
                                      "pragma_table_info(?1)"));
  st.bind(1, table);
  std::vector<DeclaredColumn> out;
  while (st.step()) {
    const std::string type = st.column_text(1);
    int storage_class = 0;
    if (type == "TEXT") storage_class = SQLITE_TEXT;
    if (type == "REAL") storage_class = SQLITE_FLOAT;
    if (type == "INTEGER") storage_class = SQLITE_INTEGER;
    if (type == "BLOB") storage_class = SQLITE_BLOB;
    if (storage_class == 0) continue;  // no declared class: any value holds
    out.push_back({st.column_text(0), storage_class, st.column_int64(2) == 0});
  }
  return out;
}

// Whether value `col` of the current row of `st` is of `column`'s form.
bool of_declared_form(const Statement& st, int col, const DeclaredColumn& column) {
  const int found = st.column_type(col);
  if (found == SQLITE_NULL) return column.nullable;
  if (column.storage_class == SQLITE_FLOAT) return found == SQLITE_FLOAT || found == SQLITE_INTEGER;
  if (found != column.storage_class) return false;
  return found != SQLITE_TEXT || !invalid_utf8_offset(st.column_text_view(col));
}

// Counts the rows of the typed tables holding a value of another form than
// its column declares.
void find_mistyped_rows(Connection& conn, uint64_t max_rids, LeakAudit& audit) {
  for (const TypedTable& t : kTypedTables) {
    const std::vector<DeclaredColumn> columns = declared_columns(conn, t.table);
    std::string selected;
    for (const DeclaredColumn& column : columns) selected += str_cat(", \"", column.name, "\"");
    Statement st = conn.prepare(str_cat("SELECT CAST(", t.id, " AS TEXT) AS id", selected,
                                        " FROM ", t.table, " ORDER BY id"));
    while (st.step()) {
      for (size_t i = 0; i < columns.size(); ++i) {
        if (of_declared_form(st, static_cast<int>(i + 1), columns[i])) continue;
        note_damaged(max_rids, audit, t.table, st.column_text_view(0), columns[i].name);
        break;
      }
    }
  }
}

// Counts the rows of the sealed tables with a sealed value that does not
// open.
void find_damaged_values(const EncryptionProvider* provider, Connection& conn, uint64_t max_rids,
                         LeakAudit& audit) {
  for (const SealedTable& t : sealed_tables()) {
    std::string columns;
    for (const SealedColumn& column : t.columns) columns += str_cat(", ", column.name);
    Statement st = conn.prepare(str_cat("SELECT CAST(", t.id, " AS TEXT)", columns, " FROM ",
                                        t.table, " WHERE ", t.where, " ORDER BY ", t.id));
    while (st.step()) {
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const std::optional<std::string> stored = st.column_opt_text(static_cast<int>(i + 1));
        if (!stored || opens(provider, t.columns[i].sealing, *stored)) continue;
        note_damaged(max_rids, audit, t.table, st.column_text_view(0), t.columns[i].name);
        break;
      }
    }
  }
}

// The damaged memories and other values, on a reader.
void find_damaged(VexlorDB& db, uint64_t max_rids, LeakAudit& audit) {
  ConnectionGuard c = db.reader();
  find_damaged_memories(db, *c, max_rids, audit);
  const EncryptionProvider* provider = db.encryption();
  if (provider != nullptr) find_damaged_values(provider, *c, max_rids, audit);
  find_mistyped_rows(*c, max_rids, audit);
  find_damaged_entries(provider, *c, max_rids, audit);
}

LeakAudit find_candidates(VexlorDB& db, uint64_t max_rids) {
  LeakAudit audit;
  ConnectionGuard c = db.writer();
  try {
    Statement floor = c->prepare("SELECT MIN(timestamp) FROM oplog");
    if (floor.step()) audit.window_floor = floor.checked_opt_double(0);
  } catch (const VexlorDbError& e) {
    // An unreadable floor leaves nothing to judge against.
    LOG_WARN(kAuditTarget, "leak audit: window floor unreadable; reporting no candidates",
             {{"error", e.message()}});
    audit.window_floor.reset();
  }
  if (!audit.window_floor) return audit;

  Statement count = c->prepare(str_cat("SELECT COUNT(*) FROM memories m WHERE ", kCandidate));
  count.bind(1, *audit.window_floor);
  if (!count.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  audit.candidate_count = count.column_int64(0);

  // A rid that is not text, or not UTF-8, names no memory a read can ask
  // for: it is left out of the sample (logged; the damaged memories below
  // list it), and the sample reads on so it still holds max_rids rids.
  audit.candidate_rids = intact_page(max_rids, [&](uint64_t rows_wanted) {
    Statement sample = c->prepare(str_cat("SELECT m.rid FROM memories m WHERE ", kCandidate,
                                          " ORDER BY m.created_at DESC, m.rid DESC LIMIT ?2"));
    sample.bind(1, *audit.window_floor);
    sample.bind(2, sql_limit(rows_wanted));
    std::vector<std::string> rids;
    uint64_t rows = 0;
    while (sample.step()) {
      ++rows;
      if (std::optional<std::string> rid = intact_rid(sample, 0)) rids.push_back(std::move(*rid));
    }
    return std::pair(rows, std::move(rids));
  });
  return audit;
}

}  // namespace

LeakAudit audit_leak_candidates(VexlorDB& db, uint64_t max_rids) {
  LeakAudit audit = find_candidates(db, max_rids);
  find_damaged(db, max_rids, audit);
  return audit;
}

}  // namespace vexlordb::memories
