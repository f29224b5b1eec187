/*
 * Turns the statements found in a memory's text into rows of statement_readings and finds them
 * again by memory or by fact. Each write ends in store(), which replaces the memory's rows and
 * clears its queue entry inside the caller's transaction. The background pass collects waiting
 * rows on a reader, reads their texts, then looks at each row again inside db.write() before
 * storing. Writes and fact lookups both pass their keys through stored_form(), so equal texts meet
 * on an encrypted database too.
 */
#include "engine/statement_readings.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb::readings {

namespace {

constexpr std::string_view kReadingsTarget = "vexlordb::engine::readings";

// The row facts a write of readings needs.
struct MemoryRow {
  // The queue is keyed by rowid, the readings by rid, so a write needs both.
  int64_t rowid = 0;
  double created_at = 0;
};

// The memory's row, unless it has none, is tombstoned, or (with
// `if_stored_text`) holds another text.
std::optional<MemoryRow> live_row(Connection& conn, std::string_view rid,
                                  std::optional<std::string_view> if_stored_text) {
  CachedStatement st = cached_statement(
      conn, "SELECT rowid, created_at, consolidation_status, text FROM memories WHERE rid = ?1");
  st->bind(1, rid);
  if (!st->step()) return std::nullopt;
  // A NULL status counts as live; only the text "tombstoned" rules the row out.
  if (st->column_type(2) == SQLITE_TEXT && st->column_text_view(2) == "tombstoned") {
    return std::nullopt;
  }
  // Compares the column as stored, so a sealed text is checked without being opened. A text that
  // is NULL matches nothing.
  if (if_stored_text && (st->column_type(3) != SQLITE_TEXT ||
                         st->column_text_view(3) != *if_stored_text)) {
    return std::nullopt;
  }
  return MemoryRow{st->column_int64(0), st->column_double(1)};
}

void take_off_queue(Connection& conn, int64_t rowid) {
  run_cached(conn, "DELETE FROM statement_reading_queue WHERE memory_rowid = ?1", rowid);
}

size_t store(Connection& conn, const EncryptionProvider* provider, std::string_view rid,
             const MemoryRow& row, const statements::TextReading& reading) {
  // Old rows go first, even when the new reading is empty: a text that went from three statements
  // to one would otherwise keep positions 1 and 2.
  run_cached(conn, "DELETE FROM statement_readings WHERE memory_rid = ?1", rid);
  // The surplus is dropped from the end: 69 readings store positions 0 to 63.
  const size_t n = std::min(reading.readings.size(), kMaxReadingsPerMemory);
  if (n > 0) {
    CachedStatement insert = cached_statement(
        conn,
        "INSERT INTO statement_readings (memory_rid, position, subject_key, attribute, "
        "value_key, negated, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (size_t i = 0; i < n; ++i) {
      const statements::Reading& r = reading.readings[i];
      insert->bind_all(rid, static_cast<int64_t>(i),
                       stored_form(provider, statements::subject_key(r.subject)),
                       stored_form(provider, r.attribute), stored_form(provider, r.value.key),
                       r.negated, row.created_at);
      insert->run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->reset();
    }
  }
  // Also done when nothing was inserted, so a text without statements is not read again on every
  // pass.
  take_off_queue(conn, row.rowid);
  return n;
}

// Reads columns by number, so both SELECT lists that feed it must keep this order.
StoredReading stored_reading_at(const Statement& st) {
  StoredReading r;
  r.memory_rid = st.checked_text(0);
  r.position = st.checked_int64(1);
  r.subject_key = st.checked_text(2);
  r.attribute = st.checked_text(3);
  r.value_key = st.checked_text(4);
  r.negated = st.checked_int64(5) != 0;
  r.created_at = st.checked_double(6);
  return r;
}

// Newest first; equal times the larger rid first (rids grow with time).
bool newer(const StoredReading& a, const StoredReading& b) {
  // Must give the same order as the ORDER BY in readings_of_fact, because it merges the results of
  // two such queries.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  if (a.memory_rid != b.memory_rid) return a.memory_rid > b.memory_rid;
  return a.position < b.position;
}

// One memory waiting to be read, as a pass saw it.
struct Waiting {
  int64_t rowid = 0;
  std::string rid;
  std::string stored_text;
  bool tombstoned = false;
  std::optional<statements::TextReading> reading;  // none: its text is damaged
};

// Appends to `out`, so queued and backlog rows share one list. Both queries must select rowid,
// rid, text and status in that order.
void read_rows(Statement& st, std::vector<Waiting>& out) {
  while (st.step()) {
    Waiting w;
    w.rowid = st.column_int64(0);
    if (st.column_type(1) != SQLITE_TEXT) continue;  // no rid to write under
    w.rid = st.column_text(1);
    w.tombstoned = st.column_type(3) == SQLITE_TEXT && st.column_text_view(3) == "tombstoned";
    if (st.column_type(2) == SQLITE_TEXT) w.stored_text = st.column_text(2);
    out.push_back(std::move(w));
  }
}

}  // namespace

std::string stored_form(const EncryptionProvider* provider, std::string_view text) {
  return keyed_text(provider, text);
}

size_t write_readings_in_tx(Connection& conn, const EncryptionProvider* provider,
                            std::string_view rid, const statements::TextReading& reading,
                            std::optional<std::string_view> if_stored_text) {
  // The check and the write share one transaction, so the row can't change between them. A return
  // of 0 can mean no eligible row, which leaves the queue alone, or a text without statements,
  // which clears the entry.
  const std::optional<MemoryRow> row = live_row(conn, rid, if_stored_text);
  if (!row) return 0;
  return store(conn, provider, rid, *row, reading);
}

size_t write_readings_of_text_in_tx(Connection& conn, const EncryptionProvider* provider,
                                    std::string_view rid, std::string_view text) {
  return write_readings_in_tx(conn, provider, rid, statements::read_statements(text));
}

std::vector<StoredReading> readings_of_memory(Connection& conn, std::string_view rid) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT memory_rid, position, subject_key, attribute, value_key, negated, created_at "
      "FROM statement_readings WHERE memory_rid = ?1 ORDER BY position");
  st->bind(1, rid);
  std::vector<StoredReading> out;
  while (st->step()) out.push_back(stored_reading_at(*st));
  return out;
}

std::vector<StoredReading> readings_of_fact(Connection& conn, const EncryptionProvider* provider,
                                            const FactQuery& query) {
  std::vector<StoredReading> out;
  if (query.limit == 0) return out;
  // The join supplies status and namespace, which the readings table lacks. It is needed because a
  // consolidated memory keeps its readings and would otherwise be found.
  constexpr std::string_view kHead =
      "SELECT r.memory_rid, r.position, r.subject_key, r.attribute, r.value_key, r.negated, "
      "r.created_at FROM statement_readings r JOIN memories m ON m.rid = r.memory_rid WHERE "
      "r.attribute = ?1 AND ";
  // Both queries share ?1 to ?4; the range query adds its upper bound as ?5, so these numbers must
  // stay in step with the two bind_all calls.
  constexpr std::string_view kTail =
      " AND m.consolidation_status = 'active' AND (?3 IS NULL OR m.namespace = ?3) ORDER BY "
      "r.created_at DESC, r.memory_rid DESC, r.position LIMIT ?4";
  const std::string attribute = stored_form(provider, query.attribute);
  const std::string key = stored_form(provider, statements::subject_key(query.subject));
  {
    CachedStatement st = cached_statement(conn, str_cat(kHead, "r.subject_key = ?2", kTail));
    st->bind_all(attribute, key, query.namespace_, sql_limit(query.limit));
    while (st->step()) out.push_back(stored_reading_at(*st));
  }
  // A role without a name: the keys of that role with a name follow the
  // key a name would complete. Found by keying a placeholder name.
  if (provider == nullptr && query.subject.name.empty() &&
      (query.subject.kind == statements::SubjectKind::kRelation ||
       query.subject.kind == statements::SubjectKind::kOwned)) {
    constexpr std::string_view kPlaceholder = "\x01";
    statements::Subject named = query.subject;
    named.name = std::string(kPlaceholder);
    const std::string named_key = statements::subject_key(named);
    // If the key doesn't end in the placeholder, no prefix can be cut from it and the exact
    // matches stand alone. An empty prefix is refused too, as its range would take in other
    // subjects.
    if (named_key.size() > kPlaceholder.size() && named_key.ends_with(kPlaceholder)) {
      const std::string prefix = named_key.substr(0, named_key.size() - kPlaceholder.size());
      CachedStatement st = cached_statement(
          conn, str_cat(kHead, "r.subject_key > ?2 AND r.subject_key < ?5", kTail));
      // The byte 0xff never occurs in UTF-8, so this bound sorts after every UTF-8 name that
      // continues the prefix. The strict lower bound leaves out a key equal to the prefix itself.
      st->bind_all(attribute, prefix, query.namespace_, sql_limit(query.limit),
                   str_cat(prefix, "\xff"));
      while (st->step()) out.push_back(stored_reading_at(*st));
      // Each query was limited on its own, so the two together can hold twice the limit. With
      // limit 2, times 110 and 100 from the first and 120 and 90 from the second merge to 120 and
      // 110.
      std::sort(out.begin(), out.end(), newer);
      if (out.size() > query.limit) out.resize(query.limit);
    }
  }
  return out;
}

ReadingPass read_waiting_memories(VexlorDB& db, size_t max_memories) {
  ReadingPass pass;
  if (max_memories == 0) return pass;
  const EncryptionProvider* provider = db.encryption();
  std::vector<Waiting> waiting;
  std::optional<int64_t> backlog_next;  // where the backlog's next pass starts
  {
    // This block ends the use of the reader before any text is opened and before the write begins.
    ConnectionGuard c = db.reader();
    // The extraction that follows a record reads its memory itself.
    CachedStatement queued = cached_statement(
        *c,
        "SELECT q.memory_rowid, m.rid, m.text, m.consolidation_status FROM "
        "statement_reading_queue q JOIN memories m ON m.rowid = q.memory_rowid WHERE NOT EXISTS "
        "(SELECT 1 FROM oplog o WHERE o.target_rid = m.rid AND o.applied = 0 AND o.op_type = "
        "'materialize_record_post') ORDER BY q.memory_rowid LIMIT ?1");
    // One row more than the bound shows whether others wait: with a bound of 3, a fourth row is
    // cut off again and sets `more`.
    queued->bind(1, sql_limit(max_memories + 1));
    read_rows(*queued, waiting);
    if (waiting.size() > max_memories) {
      waiting.resize(max_memories);
      pass.more = true;
    }
    CachedStatement backlog = cached_statement(
        *c, "SELECT next_rowid, end_rowid FROM statement_reading_backlog WHERE id = 0");
    // The range is finished once next_rowid has passed end_rowid, as with 6 and 5 after five
    // memories.
    if (backlog->step() && backlog->column_int64(0) <= backlog->column_int64(1)) {
      const int64_t next = backlog->column_int64(0);
      const int64_t end = backlog->column_int64(1);
      // The backlog gets only what the queue leaves: two queued memories under a bound of 3 leave
      // room for one old one.
      const size_t room = max_memories - waiting.size();
      if (room == 0) {
        pass.more = true;
      } else {
        CachedStatement old = cached_statement(
            *c,
            "SELECT rowid, rid, text, consolidation_status FROM memories WHERE rowid >= ?1 AND "
            "rowid <= ?2 ORDER BY rowid LIMIT ?3");
        old->bind_all(next, end, sql_limit(room));
        const size_t before = waiting.size();
        read_rows(*old, waiting);
        // A full slice resumes after its last rowid. With room 1 in the range 1 to 5, the next
        // start is 2 and `more` is set.
        if (waiting.size() - before == room) {
          backlog_next = waiting.back().rowid + 1;
          pass.more = pass.more || *backlog_next <= end;
        } else {
          backlog_next = end + 1;
        }
      }
    }
  }
  // With no memories but a new backlog position, the pass must still go on to save it, or the same
  // empty range would be scanned again.
  if (waiting.empty() && !backlog_next) return pass;

  // Read with no lock held.
  for (Waiting& w : waiting) {
    if (w.tombstoned) continue;
    std::optional<std::string> text =
        unless_damaged(w.rid, [&] { return open_record_text(provider, w.rid, "text", w.stored_text); });
    if (text) w.reading = statements::read_statements(*text);
  }

  pass.read = db.write([&](Connection& conn) {
    size_t read = 0;
    // Matching rid as well as rowid matters because SQLite can give a deleted row's rowid to a new
    // one.
    CachedStatement current = cached_statement(
        conn, "SELECT text, created_at, consolidation_status FROM memories WHERE rowid = ?1 AND "
              "rid = ?2");
    for (const Waiting& w : waiting) {
      current->reset();
      current->bind_all(w.rowid, w.rid);
      if (!current->step()) continue;  // deleted meanwhile: its trigger cleared it
      const bool tombstoned = current->column_type(2) == SQLITE_TEXT &&
                              current->column_text_view(2) == "tombstoned";
      const bool same_text = current->column_type(0) == SQLITE_TEXT &&
                             current->column_text_view(0) == w.stored_text;
      // Takes created_at as it is now, since it may have changed after the first look without the
      // text changing.
      const MemoryRow row{w.rowid, current->column_double(1)};
      current->reset();
      if (tombstoned) {
        take_off_queue(conn, w.rowid);
      } else if (!same_text) {
        continue;  // changed meanwhile: the change queued it
      } else if (!w.reading) {
        take_off_queue(conn, w.rowid);  // damaged: logged when it was read
      } else {
        store(conn, provider, w.rid, row, *w.reading);
        // Counts memories, not rows: one whose text yields no statement still counts as read.
        ++read;
      }
    }
    // Saved in the same transaction as the readings, so if the write fails the position rolls back
    // with them and the slice is read again.
    if (backlog_next) {
      run_cached(conn, "UPDATE statement_reading_backlog SET next_rowid = ?1 WHERE id = 0",
                 *backlog_next);
    }
    return read;
  });
  LOG_DEBUG(kReadingsTarget, "statement reading pass",
            {{"read", std::to_string(pass.read)}, {"more", pass.more ? "true" : "false"}});
  return pass;
}

}  // namespace vexlordb::readings
