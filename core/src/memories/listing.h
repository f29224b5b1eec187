// Listings of the active records of a database. Only records whose
// consolidation_status is 'active' are listed or counted; nothing here
// writes. Every filter value is a bound parameter. A damaged record (a
// sealed value that does not open) is logged and left out of every page.

#ifndef VEXLORDB_MEMORIES_LISTING_H_
#define VEXLORDB_MEMORIES_LISTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memories/memory.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

struct MemoryFilter {
  std::optional<std::string> domain;
  std::optional<std::string> memory_type;
  std::optional<std::string> namespace_;
};

struct MemoryPage {
  std::vector<Memory> memories;
  uint64_t total = 0;  // every active record that matches the filters
};

// An offset page, sorted descending by `sort_by` ("importance",
// "last_access"; any other text, "created_at" among them, by creation
// time), then by rid descending, so records with equal sort values keep one
// order across pages and no record is skipped or repeated. The count and
// the page are read under one hold of the writer, so no write falls between
// them. Offsets count stored rows: a damaged record left out of its page
// leaves that page one short and is still counted in `total`.
MemoryPage list_memories(VexlorDB& db, uint64_t limit, uint64_t offset, const MemoryFilter& filter,
                         const std::string& sort_by);

struct RecordFilter {
  std::optional<std::string> namespace_;
  std::optional<std::string> kind;      // metadata key "kind" (never matches when encrypted)
  std::optional<std::string> drive_id;  // metadata key "drive_id" (likewise)
  std::optional<std::string> memory_type;
  std::optional<std::string> domain;
};

struct RecordPage {
  std::vector<Memory> records;
  // The last record's rid when the page is full (and not empty); pass it
  // back as since_rid for the next page.
  std::optional<std::string> next_cursor;
};

// A keyset page in rid order: descending when `order` is "desc" in any
// letter case, ascending otherwise; `since_rid` (exclusive) continues after
// an earlier page. A page is filled past damaged records.
RecordPage list_records(VexlorDB& db, const RecordFilter& filter,
                        const std::optional<std::string>& since_rid, uint64_t limit,
                        const std::string& order);

// The active record of `namespace_` with the greatest rid, or none.
std::optional<Memory> chain_head(VexlorDB& db, const std::string& namespace_);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_LISTING_H_
