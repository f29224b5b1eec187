// The migration runner: brings the tables of an older file to their current
// shape with the steps of migration_steps.h.
//
// Invariants:
//  - Each step runs inside its own savepoint, together with the write of its
//    result version (from_version + 1) into meta. A step is therefore applied
//    whole or not at all, and the stored version always names the first step
//    the file still needs: an interrupted migration resumes at the step that
//    failed, with every row as it was before that step.
//  - A statement that fails because its work is already done (a duplicate
//    column, an existing table, a renamed table or column that is gone, ...)
//    is skipped; that is what lets a step run again on a file whose version
//    lags its shape. A statement that reads or writes rows is never skipped
//    over a missing column: the table then has an unexpected shape, and going
//    on could drop rows the statement failed to copy.
//  - A file newer than this engine is refused before anything is written.

#ifndef VEXLORDB_ENGINE_MIGRATION_H_
#define VEXLORDB_ENGINE_MIGRATION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb::schema {

// Called before each statement of a migration step with the step's
// from_version and the statement. An exception it throws fails the step as
// the statement's own error would (tests use it to interrupt a migration).
using StatementHook = std::function<void(uint32_t from_version, std::string_view statement)>;

// Cuts a step's text into its statements: removes everything from the first
// "--" of each line (a carriage return before a line feed is dropped), then
// ends a statement at a ";" only where the text before it is a complete SQL
// statement, so a trigger body stays whole. Statements are trimmed, keep
// their ";", and empty ones are dropped.
std::vector<std::string> split_statements(std::string_view step_sql);

// True when an error text means the statement's work is already done. For a
// statement that reads or writes rows, a missing column does not count.
bool is_tolerated_failure(std::string_view statement, std::string_view error_text);

// Runs every statement of a step's text in order, outside of any savepoint of
// its own, skipping tolerated failures (logged at debug level). Throws the
// first other failure.
void run_migration_idempotent(
    Connection& conn, std::string_view step_sql,
    const std::function<void(std::string_view statement)>& before_statement = {});

// The migration pass: refuses a version newer than the current one, then runs
// every step whose from_version is at least `stored_version`, in order, each
// in its own savepoint with its version write. A failed step is rolled back
// and its error thrown; the steps before it stay applied and recorded.
void run_migrations(Connection& conn, int32_t stored_version,
                    const StatementHook& before_statement = {});

}  // namespace vexlordb::schema

#endif  // VEXLORDB_ENGINE_MIGRATION_H_
