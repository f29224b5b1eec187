#include "memories/superseded_index.h"

#include <mutex>
#include <utility>

#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kTouchedFunction = "vexlordb_supersedes_touched";

// Every supersedes row a statement adds, changes or removes names its
// target. An INSERT OR REPLACE (or UPDATE OR REPLACE) removes the rows it
// conflicts with without firing their delete trigger, so the BEFORE
// triggers name the supersedes rows the new values would collide with.
constexpr std::string_view kTriggers = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_supersedes_replaced BEFORE INSERT ON main.record_links
BEGIN
  SELECT vexlordb_supersedes_touched(target_rid) FROM main.record_links
   WHERE link_type = 'supersedes' AND (link_id = NEW.link_id OR (source_rid = NEW.source_rid
     AND target_rid = NEW.target_rid AND link_type = NEW.link_type));
END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_supersedes_inserted AFTER INSERT ON main.record_links
WHEN NEW.link_type = 'supersedes'
BEGIN
  SELECT vexlordb_supersedes_touched(NEW.target_rid);
END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_supersedes_update_replaced BEFORE UPDATE ON main.record_links
WHEN NEW.link_id IS NOT OLD.link_id OR NEW.source_rid IS NOT OLD.source_rid
  OR NEW.target_rid IS NOT OLD.target_rid OR NEW.link_type IS NOT OLD.link_type
BEGIN
  SELECT vexlordb_supersedes_touched(target_rid) FROM main.record_links
   WHERE link_type = 'supersedes' AND rowid != OLD.rowid AND (link_id = NEW.link_id OR
     (source_rid = NEW.source_rid AND target_rid = NEW.target_rid AND link_type = NEW.link_type));
END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_supersedes_updated AFTER UPDATE ON main.record_links
WHEN OLD.link_type = 'supersedes' OR NEW.link_type = 'supersedes'
BEGIN
  SELECT vexlordb_supersedes_touched(OLD.target_rid);
  SELECT vexlordb_supersedes_touched(NEW.target_rid);
END;
CREATE TEMP TRIGGER IF NOT EXISTS vexlordb_supersedes_deleted AFTER DELETE ON main.record_links
WHEN OLD.link_type = 'supersedes'
BEGIN
  SELECT vexlordb_supersedes_touched(OLD.target_rid);
END;
)sql";

// The successor of one target: the earliest inserted of its active,
// selected supersedes rows.
constexpr std::string_view kSuccessorOf =
    "SELECT source_rid, link_id FROM record_links WHERE target_rid = ?1 AND link_type = "
    "'supersedes' AND status = 'active' AND selection_state = 'selected' ORDER BY rowid LIMIT 1";

constexpr std::string_view kAllSuccessors =
    "SELECT target_rid, source_rid, link_id FROM record_links WHERE link_type = 'supersedes' AND "
    "status = 'active' AND selection_state = 'selected' ORDER BY rowid";

// How logs name a link row.
constexpr std::string_view kLinkNoun = "record link";

using Handle = std::shared_ptr<std::atomic<SupersededIndex*>>;

// A link row holding a value of the wrong storage class is damaged: it is
// logged and supersedes nothing.
std::optional<std::string> read_successor(Connection& conn, std::string_view target) {
  CachedStatement st = cached_statement(conn, kSuccessorOf);
  st->bind(1, target);
  if (!st->step()) return std::nullopt;
  return unless_damaged(SealedRow{kLinkNoun, st->column_text_view(1)},
                        [&] { return st->checked_text(0); });
}

// The target -> successor pairs of a kAllSuccessors statement, the first
// row of a target kept; a damaged row is logged and left out.
template <typename St, typename Map>
void read_successors(St& st, Map& loaded) {
  while (st.step()) {
    std::optional<std::pair<std::string, std::string>> pair =
        unless_damaged(SealedRow{kLinkNoun, st.column_text_view(2)},
                       [&] { return std::pair(st.checked_text(0), st.checked_text(1)); });
    if (pair) loaded.try_emplace(std::move(pair->first), std::move(pair->second));
  }
}

}  // namespace

SupersededIndex::SupersededIndex() : self_(std::make_shared<std::atomic<SupersededIndex*>>(this)) {}

SupersededIndex::~SupersededIndex() { self_->store(nullptr); }

void SupersededIndex::touched(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* handle = static_cast<Handle*>(sqlite3_user_data(ctx));
  SupersededIndex* index = (*handle)->load();
  if (index == nullptr || argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) return;
  try {
    index->touch(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);  // fails the statement: nothing goes unseen
  }
}

void SupersededIndex::touch(std::string_view target) {
  std::unique_lock lock(mu_);
  if (unsettled_.find(target) != unsettled_.end()) return;
  unsettled_.emplace(target);
  unsettled_count_.store(unsettled_.size(), std::memory_order_release);
}

void SupersededIndex::attach(Connection& writer) {
  auto* handle = new Handle(self_);
  const int rc = sqlite3_create_function_v2(
      writer.handle(), kTouchedFunction, 1, SQLITE_UTF8, handle, &SupersededIndex::touched,
      nullptr, nullptr, [](void* p) { delete static_cast<Handle*>(p); });
  // On failure SQLite has called the destructor already.
  if (rc != SQLITE_OK) throw_sqlite(writer.handle(), rc);
  writer.exec(kTriggers);
  Map loaded;
  {
    Statement st = writer.prepare(kAllSuccessors);
    read_successors(st, loaded);
  }
  std::unique_lock lock(mu_);
  successor_ = std::move(loaded);
  stale_ = false;
  ++changes_;
}

void SupersededIndex::settle(Connection& writer) {
  std::vector<std::string> targets;
  {
    std::shared_lock lock(mu_);
    targets.assign(unsettled_.begin(), unsettled_.end());
  }
  if (targets.empty()) return;
  // Only the writer's thread adds to the set, and it is here: nothing is
  // touched between this read and the put below.
  std::vector<std::optional<std::string>> successors;
  successors.reserve(targets.size());
  for (const std::string& target : targets) successors.push_back(read_successor(writer, target));
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (successors[i]) {
      successor_.insert_or_assign(targets[i], std::move(*successors[i]));
    } else {
      successor_.erase(targets[i]);
    }
    unsettled_.erase(targets[i]);
  }
  unsettled_count_.store(unsettled_.size(), std::memory_order_release);
  ++changes_;
}

void SupersededIndex::mark_stale() {
  std::unique_lock lock(mu_);
  stale_ = true;
  ++changes_;
}

size_t SupersededIndex::size() const {
  std::shared_lock lock(mu_);
  return successor_.size();
}

bool SupersededIndex::load_if_stale(VexlorDB& db) {
  uint64_t seen = 0;
  {
    std::shared_lock lock(mu_);
    if (!stale_) return true;
    seen = changes_;
  }
  Map loaded;
  {
    ConnectionGuard c = db.reader();
    CachedStatement st = cached_statement(*c, kAllSuccessors);
    read_successors(*st, loaded);
  }
  std::unique_lock lock(mu_);
  // A change put in meanwhile may be newer than what was read.
  if (changes_ != seen) return !stale_;
  successor_ = std::move(loaded);
  stale_ = false;
  ++changes_;
  return true;
}

template <typename Found>
void SupersededIndex::lookup(VexlorDB& db, std::span<const std::string_view> rids,
                             Found&& found) {
  const bool current = load_if_stale(db);
  std::vector<size_t> unsettled;  // positions whose rows are read instead
  {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < rids.size(); ++i) {
      if (!current || (!unsettled_.empty() && unsettled_.find(rids[i]) != unsettled_.end())) {
        unsettled.push_back(i);
        continue;
      }
      auto it = successor_.find(rids[i]);
      if (it != successor_.end()) found(i, it->second);
    }
  }
  if (unsettled.empty()) return;
  ConnectionGuard c = db.reader();
  for (size_t i : unsettled) {
    if (std::optional<std::string> successor = read_successor(*c, rids[i])) found(i, *successor);
  }
}

bool SupersededIndex::none_superseded(VexlorDB& db) {
  if (!load_if_stale(db)) return false;
  std::shared_lock lock(mu_);
  return successor_.empty() && unsettled_.empty();
}

std::vector<std::optional<std::string>> SupersededIndex::successors_of(
    VexlorDB& db, std::span<const std::string_view> rids) {
  std::vector<std::optional<std::string>> out(rids.size());
  lookup(db, rids, [&](size_t i, const std::string& successor) { out[i] = successor; });
  return out;
}

std::vector<bool> SupersededIndex::superseded_flags(VexlorDB& db,
                                                    std::span<const std::string_view> rids) {
  std::vector<bool> out(rids.size(), false);
  lookup(db, rids, [&](size_t i, const std::string&) { out[i] = true; });
  return out;
}

}  // namespace vexlordb::memories
