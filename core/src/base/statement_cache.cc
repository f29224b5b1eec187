#include "base/statement_cache.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vexlordb {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

using Statements = std::unordered_map<std::string, Statement, TextHash, std::equal_to<>>;

struct Registry {
  std::mutex mu;  // guards caches
  std::unordered_map<sqlite3*, std::unique_ptr<Statements>> caches;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: connections may close at exit
  return *r;
}

// SQLite's trace callback; only the close event is asked for. Finalises
// the connection's statements before SQLite checks for unfinished ones.
int on_close(unsigned type, void* /*context*/, void* handle, void* /*unused*/) {
  if (type != SQLITE_TRACE_CLOSE) return 0;
  std::unique_ptr<Statements> closing;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.caches.find(static_cast<sqlite3*>(handle));
    if (it == r.caches.end()) return 0;
    closing = std::move(it->second);
    r.caches.erase(it);
  }
  closing.reset();  // finalises every statement
  return 0;
}

Statements& statements_of(Connection& conn) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::unique_ptr<Statements>& slot = r.caches[conn.handle()];
  if (!slot) {
    slot = std::make_unique<Statements>();
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_CLOSE, &on_close, nullptr);
  }
  return *slot;  // stays in place when the registry's map grows
}

}  // namespace

CachedStatement cached_statement(Connection& conn, std::string_view sql) {
  Statements& statements = statements_of(conn);
  auto it = statements.find(sql);
  if (it == statements.end()) {
    it = statements.emplace(std::string(sql), conn.prepare(sql)).first;
  }
  return CachedStatement(it->second);
}

}  // namespace vexlordb
