/*
 * Moves an older database file forward by feeding the due steps' SQL to SQLite one statement at a
 * time and judging each failure by its message. Control runs from run_migrations, which picks the
 * due steps, to run_step, which asks the step's probe whether the work is already there, and on to
 * run_migration_idempotent, which cuts the text with split_statements and lets
 * is_tolerated_failure decide between skipping and giving up. The version is written last, once
 * the statements are through and the transaction is known to be still open. Nothing is kept in
 * memory between steps: the connection and the version stored in the file carry all progress.
 */
#include "engine/migration.h"

#include <sqlite3.h>

#include <array>
#include <cctype>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/migration_steps.h"
#include "engine/savepoint.h"
#include "engine/schema.h"

namespace vexlordb::schema {
namespace {

constexpr std::string_view kLogTarget = "vexlordb::engine";
constexpr std::string_view kStepSavepoint = "schema_migration_step";

// Error texts that mean a statement was applied before.
constexpr std::array<std::string_view, 6> kToleratedTexts = {
    "duplicate column name",
    "already exists",
    "Cannot add a column to a view",
    "there is already another table or index with this name",
    "no such column",
    "no such table",
};
// Compared by value with the entries of kToleratedTexts, so it must stay equal to the one there.
// If the two differed, the exception for row-moving statements in is_tolerated_failure would
// silently stop applying.
constexpr std::string_view kNoSuchColumn = "no such column";

constexpr std::string_view kWhitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kWhitespace);
  // Blank text has to leave here: with begin at npos, the substr below would throw
  // std::out_of_range. Once a non-blank character is known to exist, the search from the end finds
  // one too.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kWhitespace);
  return text.substr(begin, end - begin + 1);
}

// Removes comments line by line and joins the lines with line feeds.
std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t newline = text.find('\n', pos);
    std::string_view line = text.substr(pos, newline == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : newline - pos);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    size_t dashes = line.find("--");
    if (dashes != std::string_view::npos) line = line.substr(0, dashes);
    // pos is 0 only for the first line, so every later line gets its line feed back, even after an
    // empty one: "a\nb" appends "a", then with pos 2 a line feed and "b". Without it, words on
    // neighbouring lines would run together once a comment between them is cut.
    if (pos != 0) out.push_back('\n');
    out.append(line);
    if (newline == std::string_view::npos) break;
    pos = newline + 1;
  }
  return out;
}

void add_statement(std::vector<std::string>& out, std::string_view text) {
  // The trailing semicolons are ignored only for the emptiness test below; the stored statement
  // keeps them. For ";" or blank text find_last_not_of returns npos, npos + 1 wraps to 0, and the
  // empty prefix means that nothing is added.
  std::string_view statement = trim(text);
  // A lone ";" is an empty statement.
  if (trim(statement.substr(0, statement.find_last_not_of(';') + 1)).empty()) return;
  // Copies the text, because the view points into the caller's buffer, which split_statements
  // overwrites at the next semicolon.
  out.emplace_back(statement);
}

// True when the statement's first keyword makes it read or write rows.
bool moves_rows(std::string_view statement) {
  // ALTER, CREATE and DROP are left out on purpose: they change the shape of the schema, and for
  // them a missing column can mean that the change was made before. The words are in upper case
  // because the keyword is converted to upper case before the comparison.
  static constexpr std::array<std::string_view, 7> kKeywords = {
      "INSERT", "REPLACE", "UPDATE", "DELETE", "SELECT", "WITH", "VALUES"};
  statement = trim(statement);
  size_t end = 0;
  while (end < statement.size() && std::isalpha(static_cast<unsigned char>(statement[end]))) ++end;
  // Holds the leading letters only, so "INSERT OR IGNORE INTO ..." gives "INSERT". A statement
  // that does not begin with a letter gives an empty keyword, which matches nothing in the list.
  std::string keyword(statement.substr(0, end));
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view k : kKeywords) {
    if (keyword == k) return true;
  }
  return false;
}

// Only the existence of a first row counts, not what it contains, so a single step() answers the
// question. An error in the probe itself is not caught here and fails the migration step.
bool probe_yields_row(Connection& conn, std::string_view probe) {
  Statement st = conn.prepare(probe);
  return st.step();
}

// Runs one step and its version write inside a savepoint, which any failure
// rolls back.
void run_step(Connection& conn, const MigrationStep& step, const StatementHook& before_statement) {
  SavepointGuard savepoint(conn, kStepSavepoint);
  // A row from the probe skips the step's SQL but not the version write further down, so a file
  // whose shape is ahead of its version still advances. A step with an empty probe always goes
  // through its statements.
  if (!step.applied_probe.empty() && probe_yields_row(conn, step.applied_probe)) {
    LOG_DEBUG(kLogTarget, "migration: step already applied, skipping",
              {{"from_version", str_cat(step.from_version)}});
  } else {
    std::function<void(std::string_view)> hook;
    if (before_statement) {
      // Adds the step's version to the callback, as run_migration_idempotent knows only the text.
      // The captured references are good because the hook is used only inside this block. With no
      // caller hook, the function stays empty and is not called.
      hook = [&](std::string_view statement) { before_statement(step.from_version, statement); };
    }
    run_migration_idempotent(conn, step.sql, hook);
  }
  // A tolerated failure never ends the transaction, but an I/O or memory
  // failure inside SQLite can; the step must not go on in autocommit mode.
  if (!conn.in_transaction()) {
    // Throwing here keeps the version write from running. In autocommit mode that write would be
    // committed on its own and would record the step as done although SQLite had rolled back its
    // work.
    throw VexlorDbError::Database(
        str_cat("migration step ", step.from_version, " lost its transaction"));
  }
  // Stores the version the file has now reached: after step 17 it is 18. It must stay inside the
  // savepoint and after the SQL, so that the version and the shape of the tables change together.
  write_schema_version(conn, static_cast<int64_t>(step.from_version) + 1);
  // Reached only when the SQL or the probe, the transaction check and the version write have all
  // gone through. An exception from one of them leaves the function before this line, with the
  // savepoint unreleased.
  savepoint.release();
}

}  // namespace

std::vector<std::string> split_statements(std::string_view step_sql) {
  const std::string text = strip_comments(step_sql);
  std::vector<std::string> out;
  size_t start = 0;
  std::string candidate;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ';') continue;
    // The candidate runs from the end of the last accepted statement, not from the previous
    // semicolon, so it grows until SQLite calls it complete. For the memories_fts_insert trigger
    // of step 6, the semicolon after the inner INSERT is rejected and start stays put; the one
    // after END completes the whole trigger.
    candidate.assign(text, start, i - start + 1);
    if (sqlite3_complete(candidate.c_str()) != 0) {
      add_statement(out, candidate);
      start = i + 1;
    }
  }
  // What follows the last accepted semicolon is usually just a line feed, which add_statement
  // drops. An unfinished or unterminated statement is passed on as well, so that SQLite gets to
  // judge it instead of it vanishing unnoticed.
  if (start < text.size()) add_statement(out, std::string_view(text).substr(start));
  return out;
}

bool is_tolerated_failure(std::string_view statement, std::string_view error_text) {
  for (std::string_view tolerated : kToleratedTexts) {
    // Searches for a part of the message rather than comparing all of it, because SQLite adds the
    // name concerned, as in "duplicate column name: hlc".
    if (error_text.find(tolerated) == std::string_view::npos) continue;
    // Example: replaying step 16, the RENAME COLUMN of edge_id fails with "no such column" and is
    // tolerated, since ALTER moves no rows. The same message from step 17's INSERT ... SELECT is
    // not tolerated, so the error is thrown before DROP TABLE claims can discard rows that were
    // not copied.
    if (tolerated == kNoSuchColumn && moves_rows(statement)) continue;
    return true;
  }
  return false;
}

void run_migration_idempotent(Connection& conn, std::string_view step_sql,
                              const std::function<void(std::string_view)>& before_statement) {
  for (const std::string& statement : split_statements(step_sql)) {
    // Called outside the try block, so an exception from the hook is never mistaken for a
    // tolerated failure, even if its text happens to match one.
    if (before_statement) before_statement(statement);
    try {
      conn.exec(statement);
    } catch (const VexlorDbError& e) {
      // The bare throw passes on the original exception and leaves the remaining statements unrun.
      // Statements that already succeeded are not undone here; that is left to the savepoint of
      // run_step.
      if (!is_tolerated_failure(statement, e.message())) throw;
      LOG_DEBUG(kLogTarget, "migration: skipping already-applied statement (idempotent replay)",
                {{"statement", statement}, {"error", e.message()}});
    }
  }
}

void run_migrations(Connection& conn, int32_t stored_version,
                    const StatementHook& before_statement) {
  check_schema_version_supported(stored_version);
  for (const MigrationStep& step : migration_steps()) {
    // A step is due when its from_version is equal to or above the stored version: with 17 stored,
    // steps 1 to 16 are passed over and 17 runs first. With 38 stored, which no step starts from,
    // the first to run is 39. Both sides are widened so that the signed stored version is compared
    // by value. The stored version is not read again during the loop, so the order of the steps
    // comes from the table alone.
    if (static_cast<int64_t>(stored_version) > static_cast<int64_t>(step.from_version)) continue;
    run_step(conn, step, before_statement);
  }
}

}  // namespace vexlordb::schema
