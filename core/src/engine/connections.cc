#include "engine/connections.h"

namespace vexlordb {

bool is_in_memory(const std::string& path, const Connection& opened) {
  if (path == ":memory:" || path.starts_with("file::memory:")) return true;
  return opened && opened.filename().empty();
}

thread_local int ReadingPath::depth_ = 0;

namespace {

std::atomic<uint64_t> g_writer_takes_on_reading_paths{0};

int count_commit(void* counter) {
  static_cast<std::atomic<uint64_t>*>(counter)->fetch_add(1, std::memory_order_acq_rel);
  return 0;  // let the commit go ahead
}

}  // namespace

uint64_t ReadingPath::writer_takes() {
  return g_writer_takes_on_reading_paths.load(std::memory_order_relaxed);
}

ConnectionPool::ConnectionPool(Connection writer, std::vector<Connection> readers)
    : writer_(std::make_unique<Slot>()) {
  writer_->conn = std::move(writer);
  if (writer_->conn.handle() != nullptr) {
    sqlite3_commit_hook(writer_->conn.handle(), &count_commit, &writer_commits_);
  }
  readers_.reserve(readers.size());
  for (auto& r : readers) {
    readers_.push_back(std::make_unique<Slot>());
    readers_.back()->conn = std::move(r);
  }
  cold_.store(!readers_.empty(), std::memory_order_release);
}

void ConnectionPool::read_schemas() {
  if (!cold_.exchange(false, std::memory_order_acq_rel)) return;
  for (auto& slot : readers_) {
    std::lock_guard<RankedMutex> lock(slot->mu);
    if (closed()) return;
    // Naming any table, the schema table included, reads the schema.
    sqlite3_exec(slot->conn.handle(), "SELECT 1 FROM sqlite_schema LIMIT 0", nullptr, nullptr,
                 nullptr);
  }
}

ConnectionPool::~ConnectionPool() { close(); }

ConnectionGuard ConnectionPool::guard(Slot& slot, std::unique_lock<RankedMutex> lock) {
  if (closed()) throw VexlorDbError::Database("the database connection is closed");
  return ConnectionGuard(std::move(lock), slot.conn);
}

ConnectionGuard ConnectionPool::writer() {
  if (ReadingPath::active()) g_writer_takes_on_reading_paths.fetch_add(1, std::memory_order_relaxed);
  return guard(*writer_, std::unique_lock<RankedMutex>(writer_->mu));
}

ConnectionGuard ConnectionPool::reader() {
  const size_t n = readers_.size();
  if (n == 0) return guard(*writer_, std::unique_lock<RankedMutex>(writer_->mu));
  // A thread starts where its last read of this pool went, so one thread's
  // reads keep to one connection whose page cache holds what they read (a
  // commit makes every reader drop its cache, and each one warms again by
  // itself); a thread new to the pool starts at the moving cursor.
  thread_local LastReader last;
  const size_t start = last.pool == this
                           ? last.slot % n
                           : cursor_.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (start + i) % n;
    Slot& slot = *readers_[index];
    std::unique_lock<RankedMutex> lock(slot.mu, std::try_to_lock);
    if (lock.owns_lock()) {
      last = {this, index};
      return guard(slot, std::move(lock));
    }
  }
  last = {this, start};
  Slot& slot = *readers_[start];
  return guard(slot, std::unique_lock<RankedMutex>(slot.mu));
}

void ConnectionPool::close() {
  if (stamp_.inherited()) {
    closed_.store(true, std::memory_order_release);
    writer_->conn.abandon();
    for (auto& slot : readers_) slot->conn.abandon();
    return;
  }
  {
    std::lock_guard<RankedMutex> lock(writer_->mu);
    closed_.store(true, std::memory_order_release);
    writer_->conn.close();
  }
  for (auto& slot : readers_) {
    std::lock_guard<RankedMutex> lock(slot->mu);
    slot->conn.close();
  }
}

}  // namespace vexlordb
