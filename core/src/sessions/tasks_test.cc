/*
 * Checks the task functions by comparing what they return, with raw SQL where a stored value has
 * to be forced or inspected. Tests built on the fixture each get a new in-memory database, so none
 * sees rows left by another. The encrypted and reopen tests use a database file in a temporary
 * directory instead, because they must drop one handle and read the same file through the next.
 */
#include "sessions/tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_test_support.h"

namespace vexlordb::sessions {
namespace {

using testing::query_int;

// Reduces a listing to its titles in order, so one comparison checks both which tasks came back
// and how they were sorted.
std::vector<std::string> titles(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.title);
  return out;
}

// 32 key bytes, all equal to `b`: the same `b` gives the same key, which a reopen needs to open
// the sealed titles.
std::vector<uint8_t> task_key(uint8_t b) { return std::vector<uint8_t>(32, b); }

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }
  std::string add(const std::string& ns, const std::string& title,
                  const std::string& priority = "medium",
                  const std::optional<std::string>& parent = std::nullopt) {
    return task_add(*db_, ns, title, priority, parent);
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(TasksTest, AddAndGetRoundTrip) {
  const std::string parent = add("work", "ship release", "high");
  const std::string child = add("work", "write notes", "low", parent);
  EXPECT_EQ(parent.size(), 36u);
  // The text form has groups of 8-4-4-4-12 digits, so index 14 (8 + 1 + 4 + 1) is the first digit
  // of the third group, which holds the version.
  EXPECT_EQ(parent[14], '7');  // UUIDv7

  const std::optional<Task> t = task_get(*db_, child);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, child);
  EXPECT_EQ(t->ns, "work");
  EXPECT_EQ(t->title, "write notes");
  EXPECT_EQ(t->status, "open");
  EXPECT_EQ(t->priority, "low");
  EXPECT_EQ(t->parent_id, parent);
  // Exact equality holds because the insert binds one clock reading to both columns.
  EXPECT_EQ(t->created_at, t->updated_at);
  EXPECT_FALSE(task_get(*db_, parent)->parent_id);
  EXPECT_FALSE(task_get(*db_, "no-such-id"));
}

// "someday" and "low" both fall to the last rank, so "odd", added later, lists before "low".
TEST_F(TasksTest, ListingRanksPriorityThenNewestFirst) {
  add("p", "low", "low");
  add("p", "critical", "critical");
  add("p", "high", "high");
  add("p", "medium-old");
  add("p", "odd", "someday");
  add("p", "medium-new");
  EXPECT_EQ(titles(task_list(*db_, "p", std::nullopt)),
            (std::vector<std::string>{"critical", "high", "medium-new", "medium-old", "odd",
                                      "low"}));
}

TEST_F(TasksTest, EqualTimestampsListNewestInsertFirst) {
  add("tie", "first");
  add("tie", "second");
  add("tie", "third");
  // One created_at for every row takes time out of the ordering and leaves rowid DESC to decide.
  db_->write([](Connection& c) { c.execute("UPDATE tasks SET created_at = 1.0"); });
  EXPECT_EQ(titles(task_list(*db_, "tie", std::nullopt)),
            (std::vector<std::string>{"third", "second", "first"}));
}

TEST_F(TasksTest, StatusFilterAndDefaultNamespace) {
  // The empty and the blank namespace both resolve to "default", so a and b land together while c
  // stays apart.
  const std::string a = add("", "a");
  add("  ", "b");
  add("other", "c");
  ASSERT_TRUE(task_update(*db_, a, "done", std::nullopt));
  EXPECT_EQ(titles(task_list(*db_, "default", std::string("done"))),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(titles(task_list(*db_, "default", std::string("open"))),
            (std::vector<std::string>{"b"}));
  EXPECT_EQ(task_list(*db_, "", std::nullopt).size(), 2u);
  EXPECT_EQ(task_get(*db_, a)->ns, "default");
  // The status is bound, never spliced into the statement.
  EXPECT_TRUE(task_list(*db_, "default", std::string("' OR 1=1 --")).empty());
}

// The cases run in order on one task, so each expectation builds on the updates before it: the
// third gives only a priority and still expects the "in_progress" set by the second.
TEST_F(TasksTest, UpdateRules) {
  const std::string id = add("u", "t", "low");
  const Task before = *task_get(*db_, id);

  struct Case {
    std::optional<std::string> status, priority;
    bool changed;
    std::string want_status, want_priority;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "open", "low"},
      {"in_progress", std::nullopt, true, "in_progress", "low"},
      {std::nullopt, "critical", true, "in_progress", "critical"},
      {"done", "high", true, "done", "high"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_update(*db_, id, c.status, c.priority), c.changed);
    const Task t = *task_get(*db_, id);
    EXPECT_EQ(t.status, c.want_status);
    EXPECT_EQ(t.priority, c.want_priority);
    EXPECT_EQ(t.title, "t");
    EXPECT_EQ(t.created_at, before.created_at);
    // Not strictly greater, because the first case writes nothing and leaves updated_at as it was.
    EXPECT_GE(t.updated_at, before.updated_at);
  }
  // Both UPDATE statements run here, but neither matches a row, so the result stays false.
  EXPECT_FALSE(task_update(*db_, "missing", std::string("done"), std::string("high")));
}

TEST_F(TasksTest, DeleteKeepsSubtasks) {
  const std::string parent = add("d", "parent");
  const std::string child = add("d", "child", "medium", parent);
  EXPECT_TRUE(task_delete(*db_, parent));
  EXPECT_FALSE(task_delete(*db_, parent));
  EXPECT_FALSE(task_get(*db_, parent));
  EXPECT_EQ(task_get(*db_, child)->parent_id, parent);
  EXPECT_FALSE(task_delete(*db_, "missing"));
}

TEST_F(TasksTest, TaskChangesWriteNoOperationLogEntries) {
  // The count is compared with its starting value, so the test does not depend on the log being
  // empty after open.
  const int64_t before = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  const std::string id = add("o", "t");
  task_update(*db_, id, std::string("done"), std::nullopt);
  task_delete(*db_, id);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), before);
}

TEST(TasksEncryptedTest, TitleIsSealedAtRestAndSurvivesReopen) {
  testing::TempDir dir;
  const std::string path = dir.file("t.db");
  std::string id;
  {
    auto db = VexlorDB::open_encrypted(path, 8, task_key(3));
    // The marker holds a space, which no sealed value, id, digest or number
    // does, and words nothing else writes.
    id = task_add(*db, "w", "call the lawyer about the quokka lease", "high", std::nullopt);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM tasks WHERE title LIKE '%quokka lease%'"), 0);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE payload LIKE '%quokka lease%'"),
              0);
  }
  // The inner scope has dropped its handle by now, so the raw bytes are searched after the
  // database is released.
  EXPECT_EQ(testing::read_file(path).find("quokka lease"), std::string::npos);
  auto db = VexlorDB::open_encrypted(path, 8, task_key(3));
  EXPECT_EQ(task_get(*db, id)->title, "call the lawyer about the quokka lease");
  EXPECT_EQ(titles(task_list(*db, "w", std::nullopt)),
            (std::vector<std::string>{"call the lawyer about the quokka lease"}));
  db->write([](Connection& c) { c.execute("UPDATE tasks SET title = 'plain'"); });
  // A title that does not open is damage: named by the read of its task,
  // left out of the listing.
  EXPECT_EQ(testing::error_text([&] { task_get(*db, id); }),
            str_cat("encryption error: task ", id, " is damaged: its stored title cannot be opened"));
  EXPECT_TRUE(task_list(*db, "w", std::nullopt).empty());
}

TEST(TasksReopenTest, TasksSurviveReopen) {
  testing::TempDir dir;
  const std::string path = dir.file("t.db");
  // The temporary handle is destroyed at the end of this statement, so the next line reads the
  // task through a second open.
  const std::string id = task_add(*VexlorDB::open(path, 8), "w", "kept", "low", std::nullopt);
  EXPECT_EQ(task_get(*VexlorDB::open(path, 8), id)->title, "kept");
}

}  // namespace
}  // namespace vexlordb::sessions
