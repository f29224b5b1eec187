// The task list: a small per-namespace to-do list an agent keeps beside its
// memories. Tasks have a title, a status, a priority and an optional parent
// task. They are not memories (never embedded or recalled) and their
// changes are not written to the operation log. Table tasks
// (engine/schema.sql).
//
// Invariants:
//  - Ids are UUIDv7 texts minted by task_add; a new task is "open".
//  - Status and priority are stored as given; listings rank priority
//    critical < high < medium < anything else, newest first within a rank.
//  - parent_id is stored as given and not checked; deleting a task leaves
//    its subtasks (and their parent_id) unchanged.
//  - On an encrypted database the title is sealed at rest (base64 of
//    nonce || ciphertext || tag) and opened on every read. No title
//    reaches a log line or an operation-log entry.
//  - A damaged task (a sealed title that does not open, a value of the
//    wrong storage class) is never served: task_get raises naming it
//    ("task <id> is damaged: ..."), task_list leaves it out with an error
//    log naming it.
//  - An empty or all-blank namespace means "default" (see
//    working_namespace in sessions/turns.h).
//
// Locking: every function takes the connection it needs itself and must
// not be called while the caller holds one. task_update runs its status and
// priority changes in one write transaction, so both land or neither.

#ifndef VEXLORDB_SESSIONS_TASKS_H_
#define VEXLORDB_SESSIONS_TASKS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace sessions {

struct Task {
  std::string id;
  std::string ns;
  std::string title;  // clear text
  std::string status;
  std::string priority;
  std::optional<std::string> parent_id;
  double created_at = 0.0;
  double updated_at = 0.0;
};

// Creates an open task; returns its id.
std::string task_add(VexlorDB& db, std::string_view ns, std::string_view title,
                     std::string_view priority, const std::optional<std::string>& parent_id);

// The task with this id, or nothing.
std::optional<Task> task_get(VexlorDB& db, std::string_view id);

// The namespace's tasks (only those of `status` when given) in listing
// order.
std::vector<Task> task_list(VexlorDB& db, std::string_view ns,
                            const std::optional<std::string>& status);

// Sets the given fields and updated_at; true when the task exists and at
// least one field was given.
bool task_update(VexlorDB& db, std::string_view id, const std::optional<std::string>& status,
                 const std::optional<std::string>& priority);

// True when a task was deleted.
bool task_delete(VexlorDB& db, std::string_view id);

}  // namespace sessions
}  // namespace vexlordb

#endif  // VEXLORDB_SESSIONS_TASKS_H_
