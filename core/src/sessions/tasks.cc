#include "sessions/tasks.h"

#include <utility>

#include "base/encryption.h"
#include "base/ids.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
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

// One row of kTaskColumns, its title opened with `provider` (null: stored
// in clear). A damaged row (a sealed title that does not open, a value of
// the wrong storage class) throws naming the task.
Task read_task(const Statement& st, const EncryptionProvider* provider) {
  Task task;
  task.id = st.checked_text(0);
  const SealedRow row{"task", task.id};
  read_of(row, [&] {
    task.ns = st.checked_text(1);
    task.title = open_sealed_text(provider, row, "title", st.checked_text(2));
    task.status = st.checked_text(3);
    task.priority = st.checked_text(4);
    task.parent_id = st.checked_opt_text(5);
    task.created_at = st.checked_double(6);
    task.updated_at = st.checked_double(7);
  });
  return task;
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
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(str_cat(kTaskColumns, "WHERE id = ?1"));
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_task(st, db.encryption());
}

std::vector<Task> task_list(VexlorDB& db, std::string_view ns,
                            const std::optional<std::string>& status) {
  const std::string resolved = working_namespace(ns);
  std::vector<Task> tasks;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(str_cat(
        kTaskColumns, status ? "WHERE namespace = ?1 AND status = ?2 " : "WHERE namespace = ?1 ",
        kListingOrder));
    st.bind(1, resolved);
    if (status) st.bind(2, *status);
    while (st.step()) {
      const std::optional<std::string> id = intact_id(st, 0, "task");
      if (!id) continue;
      std::optional<Task> task =
          unless_damaged(SealedRow{"task", *id}, [&] { return read_task(st, db.encryption()); });
      if (task) tasks.push_back(std::move(*task));
    }
  }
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
