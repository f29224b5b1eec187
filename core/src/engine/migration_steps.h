// The table of schema migration steps (see migration.h for how they run).

#ifndef VEXLORDB_ENGINE_MIGRATION_STEPS_H_
#define VEXLORDB_ENGINE_MIGRATION_STEPS_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace vexlordb::schema {

struct MigrationStep {
  // The step runs on a file whose stored version is at most this number and
  // leaves it at from_version + 1.
  uint32_t from_version;
  // Empty, or a query that yields a row when the file already has what the
  // step makes; the step is then skipped whole. Only the steps that drop a
  // table carry one, so a replay can never rebuild or empty a table that is
  // already in its current shape.
  std::string_view applied_probe;
  // Complete SQL statements separated by ";".
  std::string_view sql;
};

// The 40 steps, from_version 1, 2, ..., 37, 39, 40 and 41 in that order
// (version 38 became 39 through the schema script alone).
std::span<const MigrationStep> migration_steps();

}  // namespace vexlordb::schema

#endif  // VEXLORDB_ENGINE_MIGRATION_STEPS_H_
