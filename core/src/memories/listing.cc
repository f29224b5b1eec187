/*
 * Builds and runs the listing queries over active memories. Conditions collects the filters that
 * are set, as SQL text and bound values whose numbers match; the paging parameters then take the
 * numbers after them. list_memories pages by offset and counts in the same hold of the writer,
 * while list_records pages by rid from a cursor on a reader. chain_head is a list_records page of
 * one record in descending order.
 */
#include "memories/listing.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "memories/lifecycle_log.h"

namespace vexlordb::memories {

namespace {

// The WHERE clause and its parameters. Only fixed column names and
// parameter numbers enter the SQL text; values are bound.
class Conditions {
 public:
  // Starting with the active condition keeps the clause valid with no filters and lets each filter
  // begin with AND.
  Conditions() : clause_("consolidation_status = 'active'") {}

  // An unset value adds nothing, while an empty text is still a filter. The value is pushed first
  // so that params_.size() is already its number: the second filter set becomes ?2. `column` and
  // `op` go into the SQL as they are and must be fixed text.
  void add(const char* column, const std::optional<std::string>& value, const char* op = "=") {
    if (!value) return;
    params_.push_back(*value);
    clause_ += str_cat(" AND ", column, " ", op, " ?", params_.size());
  }

  const std::string& clause() const { return clause_; }
  // The number the next parameter gets.
  size_t next() const { return params_.size() + 1; }
  void bind(Statement& st) const {
    for (size_t i = 0; i < params_.size(); ++i) st.bind(static_cast<int>(i + 1), params_[i]);
  }

 private:
  std::string clause_;
  std::vector<std::string> params_;
};

// Every intact memory of `st`; a damaged one is left out.
std::vector<Memory> read_intact(VexlorDB& db, Statement& st) {
  std::vector<Memory> out;
  std::optional<MemoryReader> reader;
  while (st.step()) {
    // The reader is made from the statement once a first row exists, then reused for the rest.
    if (!reader) reader.emplace(st, db.encryption());
    if (std::optional<Memory> m = reader->read_intact(st)) out.push_back(std::move(*m));
  }
  return out;
}

// Folds ASCII letters only, without regard to locale: "DeSc" matches, "descending" fails on its
// length.
bool is_desc(const std::string& order) {
  if (order.size() != 4) return false;
  static constexpr char kDesc[] = "desc";
  for (size_t i = 0; i < 4; ++i) {
    char c = order[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDesc[i]) return false;
  }
  return true;
}

}  // namespace

MemoryPage list_memories(VexlorDB& db, uint64_t limit, uint64_t offset, const MemoryFilter& filter,
                         const std::string& sort_by) {
  // sort_by only selects one of these fixed texts and never enters the SQL itself.
  const char* order = sort_by == "importance"    ? "importance DESC, rid DESC"
                      : sort_by == "last_access" ? "last_access DESC, rid DESC"
                                                 : "created_at DESC, rid DESC";
  Conditions where;
  where.add("domain", filter.domain);
  where.add("type", filter.memory_type);
  where.add("namespace", filter.namespace_);
  // With two filters set, n is 3: LIMIT is ?3 and OFFSET ?4.
  const size_t n = where.next();

  MemoryPage page;
  ConnectionGuard conn = db.writer();
  Statement count = conn->prepare(str_cat("SELECT COUNT(*) FROM memories WHERE ", where.clause()));
  where.bind(count);
  if (count.step()) page.total = static_cast<uint64_t>(count.checked_int64(0));
  Statement st = conn->prepare(str_cat("SELECT ", kMemoryColumns, " FROM memories WHERE ",
                                       where.clause(), " ORDER BY ", order, " LIMIT ?", n,
                                       " OFFSET ?", n + 1));
  where.bind(st);
  // Limits are unsigned 64-bit but SQLite integers are signed, hence sql_limit; UINT64_MAX must
  // work as a limit.
  st.bind(static_cast<int>(n), sql_limit(limit));
  st.bind(static_cast<int>(n + 1), sql_limit(offset));
  page.memories = read_intact(db, st);
  return page;
}

RecordPage list_records(VexlorDB& db, const RecordFilter& filter,
                        const std::optional<std::string>& since_rid, uint64_t limit,
                        const std::string& order) {
  // kind and drive_id are metadata values: logged by length and digest only.
  LOG_INFO("vexlordb::engine::lifecycle", "list_records",
           {{"namespace", filter.namespace_.value_or("none")},
            {"kind", redacted(filter.kind)},
            {"drive_id", redacted(filter.drive_id)},
            {"memory_type", filter.memory_type.value_or("none")},
            {"domain", filter.domain.value_or("none")},
            {"since_rid", since_rid.value_or("none")},
            {"limit", std::to_string(limit)},
            {"order", order}});
  const bool desc = is_desc(order);
  Conditions where;
  where.add("kind", filter.kind);
  where.add("drive_id", filter.drive_id);
  where.add("namespace", filter.namespace_);
  where.add("type", filter.memory_type);
  where.add("domain", filter.domain);
  where.add("rid", since_rid, desc ? "<" : ">");
  const size_t n = where.next();

  RecordPage page;
  {
    // The inner block gives the reader back before take_queued_access runs.
    ConnectionGuard conn = db.reader();
    page.records = read_intact_page(
        db, *conn,
        str_cat("SELECT ", kMemoryColumns, " FROM memories WHERE ", where.clause(),
                " ORDER BY rid ", desc ? "DESC" : "ASC", " LIMIT ?", n),
        static_cast<int>(n), limit, [&](Statement& st) { where.bind(st); });
  }
  take_queued_access(db, page.records);
  // The test for empty matters at limit 0, where size equals limit but back() has no element.
  if (!page.records.empty() && page.records.size() == limit) {
    page.next_cursor = page.records.back().rid;
  }
  return page;
}

std::optional<Memory> chain_head(VexlorDB& db, const std::string& namespace_) {
  // Damaged records are passed over, so this may return an older record than the greatest stored
  // rid.
  RecordPage page = list_records(db, RecordFilter{.namespace_ = namespace_}, std::nullopt, 1, "desc");
  if (page.records.empty()) return std::nullopt;
  return std::move(page.records.front());
}

}  // namespace vexlordb::memories
