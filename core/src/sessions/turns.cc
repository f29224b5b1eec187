/*
 * Keeps a buffer of conversation turns per namespace in the conversation_turns table. A write
 * seals role and content first, then inserts and trims inside a single db.write call. A read
 * copies the stored rows out under a reader connection, lets that go, and only then opens the
 * sealed values. The three functions that touch the table first pass their namespace through
 * working_namespace, so a blank name and "default" reach the same rows.
 */
#include "sessions/turns.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb::sessions {

std::string working_namespace(std::string_view ns) {
  // The trimmed text only decides whether the name is blank; " x" comes back with its space and
  // stays apart from "x".
  return trim_unicode_space(ns).empty() ? std::string("default") : std::string(ns);
}

int64_t record_turn(VexlorDB& db, std::string_view ns, std::string_view role,
                    std::string_view content, uint64_t max_turns) {
  const std::string resolved = working_namespace(ns);
  // Sealed before the writer is taken: a sealing failure writes nothing.
  const std::string stored_role = encrypt_text(db.encryption(), role);
  const std::string stored = encrypt_text(db.encryption(), content);
  return db.write([&](Connection& conn) {
    {
      CachedStatement insert = cached_statement(
          conn,
          "INSERT INTO conversation_turns (namespace, role, content, created_at) "
          "VALUES (?1, ?2, ?3, ?4)");
      insert->bind_all(resolved, stored_role, stored, now_secs());
      insert->run();
    }
    // Read while this write still holds the connection, because a later insert on it would replace
    // the value.
    const int64_t id = conn.last_insert_rowid();
    if (max_turns != 0) {
      // Deletes every turn at or below the (max_turns + 1)-th newest id: the
      // namespace keeps its max_turns newest turns, the new one among them.
      CachedStatement trim = cached_statement(
          conn,
          "DELETE FROM conversation_turns WHERE namespace = ?1 AND id <= "
          "(SELECT id FROM conversation_turns WHERE namespace = ?1 ORDER BY id DESC "
          "LIMIT 1 OFFSET ?2)");
      // With max_turns 10 and ids 1 to 11 in the namespace, the offset skips 11 down to 2 and
      // lands on 1, so only id 1 goes. With ten rows or fewer the subquery yields NULL, the
      // comparison is not true and nothing is deleted.
      trim->bind_all(resolved, sql_limit(max_turns));
      trim->run();
    }
    return id;
  });
}

std::vector<Turn> recent_turns(VexlorDB& db, std::string_view ns, uint64_t limit) {
  const std::string resolved = working_namespace(ns);
  std::vector<Turn> turns = intact_page(limit, [&](uint64_t rows_wanted) {
    std::vector<std::pair<std::string, Turn>> stored;
    uint64_t rows = 0;
    {
      ConnectionGuard conn = db.reader();
      Statement st = conn->prepare(
          "SELECT id, role, content, created_at FROM conversation_turns WHERE namespace = ?1 "
          "ORDER BY id DESC LIMIT ?2");
      st.bind(1, resolved);
      st.bind(2, sql_limit(rows_wanted));
      while (st.step()) {
        // Counted before the columns are decoded, so a damaged row still counts as read and the
        // number handed to intact_page can exceed the size of the page.
        ++rows;
        std::string id = std::to_string(st.checked_int64(0));
        std::optional<Turn> turn = unless_damaged(SealedRow{"turn", id}, [&] {
          return Turn{st.checked_text(1), st.checked_text(2), st.checked_double(3)};
        });
        if (turn) stored.emplace_back(std::move(id), std::move(*turn));
      }
    }
    std::vector<Turn> page;
    for (auto& [id, t] : stored) {
      const SealedRow row{"turn", id};
      std::optional<Turn> opened = unless_damaged(row, [&] {
        // The role was sealed later than the content: older turns hold it
        // plain.
        return Turn{open_sealed_or_plain(db.encryption(), row, "role", std::move(t.role)),
                    open_sealed_text(db.encryption(), row, "content", t.content), t.created_at};
      });
      if (opened) page.push_back(std::move(*opened));
    }
    return std::pair(rows, std::move(page));
  });
  // The query sorts newest first so that LIMIT keeps the latest turns; ids 12, 11, 10 become 10,
  // 11, 12 here.
  std::reverse(turns.begin(), turns.end());
  return turns;
}

// A blank ns clears "default", not the whole table.
uint64_t clear_turns(VexlorDB& db, std::string_view ns) {
  const std::string resolved = working_namespace(ns);
  return static_cast<uint64_t>(db.write([&](Connection& conn) {
    return conn.execute("DELETE FROM conversation_turns WHERE namespace = ?1", resolved);
  }));
}

}  // namespace vexlordb::sessions
