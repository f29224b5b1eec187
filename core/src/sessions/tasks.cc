#include "sessions/tasks.h"

#include <utility>

#include "base/encryption.h"
#include "base/ids.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "engine/engine.h"
#include "sessions/turns.h"

namespace vexlordb::sessions {

namespace {

constexpr std::string_view kTaskColumns =
    "SELECT id, namespace, title, status, priority, parent_id, created_at, updated_at "
    "FROM tasks ";
// Newest first within a priority rank; tasks added within one clock reading
// (or after the clock stepped back) fall back to insertion order, newest
// first, so the order is always defined.
constexpr std::string_view kListingOrder =
    "ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
    "ELSE 3 END, created_at DESC, rowid DESC";

// One row of kTaskColumns, title still as stored.
Task read_task(const Statement& st) {
  return Task{st.checked_text(0),     st.checked_text(1),     st.checked_text(2),
              st.checked_text(3),     st.checked_text(4),     st.checked_opt_text(5),
              st.checked_double(6),   st.checked_double(7)};
}

}  // namespace

std::string task_add(VexlorDB& db, std::string_view ns, std::string_view title,
                     std::string_view priority, const std::optional<std::string>& parent_id) {
  const std::string resolved = working_namespace(ns);
  const std::string id = new_id();
  // Sealed before the writer is taken: a sealing failure writes nothing.
  const std::string stored = encrypt_text(db.encryption(), title);
  db.write([&](Connection& conn) {
    const double now = now_secs();
    conn.execute(
        "INSERT INTO tasks (id, namespace, title, status, priority, parent_id, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?6)",
        id, resolved, stored, priority, parent_id, now);
  });
  return id;
}

std::optional<Task> task_get(VexlorDB& db, std::string_view id) {
  std::optional<Task> task;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(std::string(kTaskColumns) + "WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) task = read_task(st);
  }
  if (task) task->title = decrypt_text(db.encryption(), task->title);
  return task;
}

std::vector<Task> task_list(VexlorDB& db, std::string_view ns,
                            const std::optional<std::string>& status) {
  const std::string resolved = working_namespace(ns);
  std::vector<Task> tasks;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(std::string(kTaskColumns) +
                                 (status ? "WHERE namespace = ?1 AND status = ?2 "
                                         : "WHERE namespace = ?1 ") +
                                 std::string(kListingOrder));
    st.bind(1, resolved);
    if (status) st.bind(2, *status);
    while (st.step()) tasks.push_back(read_task(st));
  }
  for (Task& t : tasks) t.title = decrypt_text(db.encryption(), t.title);
  return tasks;
}

bool task_update(VexlorDB& db, std::string_view id, const std::optional<std::string>& status,
                 const std::optional<std::string>& priority) {
  if (!status && !priority) return false;
  return db.write([&](Connection& conn) {
    bool changed = false;
    if (status) {
      changed = conn.execute("UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3",
                             *status, now_secs(), id) != 0;
    }
    if (priority) {
      changed = conn.execute("UPDATE tasks SET priority = ?1, updated_at = ?2 WHERE id = ?3",
                             *priority, now_secs(), id) != 0 ||
                changed;
    }
    return changed;
  });
}

bool task_delete(VexlorDB& db, std::string_view id) {
  return db.write([&](Connection& conn) {
    return conn.execute("DELETE FROM tasks WHERE id = ?1", id) != 0;
  });
}

}  // namespace vexlordb::sessions
