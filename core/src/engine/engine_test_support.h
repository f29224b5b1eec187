// Test helpers for engine tests (header-only, not part of the library).

#ifndef VEXLORDB_ENGINE_ENGINE_TEST_SUPPORT_H_
#define VEXLORDB_ENGINE_ENGINE_TEST_SUPPORT_H_


#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/test_util.h"
#include "embedder/embedder.h"
#include "engine/engine.h"

namespace vexlordb::testing {

// A deterministic embedder: a vector made from the text's bytes.
class FakeEmbedder : public Embedder {
 public:
  FakeEmbedder(size_t dim, std::optional<std::string> fingerprint = std::nullopt,
               std::optional<std::string> name = std::nullopt)
      : dim_(dim), fingerprint_(std::move(fingerprint)), name_(std::move(name)) {}

  std::vector<float> embed(std::string_view text) const override {
    calls.fetch_add(1);
    if (before_embed) before_embed(text);
    if (fail_with) throw EmbedderError(*fail_with);
    if (output) return *output;
    std::vector<float> v(dim_, 0.0f);
    for (size_t i = 0; i < text.size(); ++i) v[i % dim_] += static_cast<unsigned char>(text[i]);
    v[0] += 1.0f;
    return v;
  }
  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(embed(t));
    return out;
  }
  size_t dim() const override { return dim_; }
  std::optional<std::string> fingerprint() const override { return fingerprint_; }
  std::optional<std::string> name() const override { return name_; }

  std::optional<std::vector<float>> output;  // returned instead when set
  std::optional<std::string> fail_with;
  // Runs first on every text (it may throw, or change the database).
  std::function<void(std::string_view)> before_embed;
  mutable std::atomic<int> calls{0};

 private:
  size_t dim_;
  std::optional<std::string> fingerprint_;
  std::optional<std::string> name_;
};

inline std::optional<std::string> meta(VexlorDB& db, std::string_view key) {
  ConnectionGuard c = db.writer();
  return VexlorDB::get_meta(*c, key);
}

inline int64_t query_int(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(sql);
  st.step();
  return st.column_int64(0);
}

// Appends a pending entry of `type` in a transaction of its own, as a
// writer that leaves work to the drain does.
inline std::string queue_pending(VexlorDB& db, std::string_view type,
                                 const nlohmann::json& payload) {
  std::string op_id = db.write([&](Connection& c) {
    return db.log_op_pending_in_tx(c, type, std::nullopt, payload);
  });
  db.note_pending_committed(1);
  return op_id;
}

// Appends a pending "record" entry as the queued write path does.
inline std::string queue_record(VexlorDB& db, const nlohmann::json& payload,
                                const std::optional<std::string>& embedding_model = "m") {
  std::string op_id = db.write([&](Connection& c) {
    std::string id = db.log_op_pending_in_tx(c, "record", payload.value("rid", ""), payload);
    if (embedding_model) {
      c.execute("UPDATE oplog SET embedding_model = ?1 WHERE op_id = ?2", *embedding_model, id);
    }
    return id;
  });
  db.note_pending_committed(1);
  return op_id;
}

// An in-memory engine of dimension 8 with a FakeEmbedder attached, for the
// tests of drain handlers.
class DrainHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    embedder_ = std::make_shared<FakeEmbedder>(8);
    db_->set_embedder(embedder_);
  }
  bool applied(const std::string& op) {
    return query_int(*db_, "SELECT applied FROM oplog WHERE op_id = '" + op + "'") == 1;
  }
  std::shared_ptr<VexlorDB> db_;
  std::shared_ptr<FakeEmbedder> embedder_;
};

// Replaces the engine's delta index by an empty one over the same cold
// index that refuses vector appends beyond `max_entries` (its memory bound
// set to nothing, its capacity to `max_entries`), so a test can reach the
// bound with a few vectors.
inline void bound_delta_index(VexlorDB& db, size_t max_entries) {
  db.search_state_slot().derive([&](SearchState& next) {
    next.delta = std::make_shared<DeltaIndex>(*next.delta->cold(), max_entries,
                                              next.delta->max_age(), /*memory_limit=*/0);
  });
}

// Polls `done` until it holds or a generous deadline passes.
inline bool eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (done()) return true;
  }
  return done();
}

inline std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const VexlorDbError& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace vexlordb::testing

#endif  // VEXLORDB_ENGINE_ENGINE_TEST_SUPPORT_H_
