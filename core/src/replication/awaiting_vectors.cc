// The drain's handler of the memories received without a usable vector:
// once an engine embedder is attached, their texts are embedded and the
// vectors written and indexed. Until then the entry waits (the drain looks
// at every pending entry again when an embedder is attached).

#include <memory>
#include <string>
#include <vector>

#include "base/compression.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"
#include "replication/materialize.h"
#include "replication/publish.h"
#include "replication/received_log.h"

namespace vexlordb::replication {

namespace {

// One memory still to be given a vector. The vector stays empty until prepare_give_vectors has
// embedded the text.
struct Waiting {
  std::string rid;
  std::string ns;
  bool indexed = false;  // hot and not forgotten: the vector joins the index
  std::vector<float> vector;
};

// Keeps the search state the texts were embedded with, so each row is stamped with the generation
// and model that made its vector. write must run before publish, because it clears the indexed
// flag of rows it did not change.
class GiveVectors : public PendingApplication {
 public:
  GiveVectors(VexlorDB& db, std::shared_ptr<const SearchState> state, std::vector<Waiting> waiting)
      : db_(db), state_(std::move(state)), waiting_(std::move(waiting)) {}

  void write(Connection& conn) override {
    const EncryptionProvider* enc = db_.encryption();
    // The tier is read as the row is updated, not when the text was read: a cold row takes the
    // compressed form ?1, any other the plain floats ?2. The NULL test keeps a vector stored since
    // then from being overwritten.
    Statement st = conn.prepare(
        "UPDATE memories SET embedding = CASE WHEN storage_tier = 'cold' THEN ?1 ELSE ?2 END, "
        "embedding_generation = ?3, embedding_model = ?4 WHERE rid = ?5 AND embedding IS NULL");
    for (Waiting& w : waiting_) {
      st.reset();
      st.bind_all(encrypt_embedding(enc, compress_embedding(w.vector)),
                  encrypt_embedding(enc, serialize_f32(w.vector)),
                  static_cast<int64_t>(state_->generation), state_->embedder_name, w.rid);
      // A row deleted since the read also counts 0 here; without the reset, publish would index a
      // vector that no row holds.
      if (st.run() == 0) w.indexed = false;  // given one meanwhile
    }
  }

  void publish() override {
    for (const Waiting& w : waiting_) {
      if (w.indexed) publish_vector(db_, w.rid, w.ns, w.vector);
    }
  }

 private:
  VexlorDB& db_;
  std::shared_ptr<const SearchState> state_;
  std::vector<Waiting> waiting_;
};

std::unique_ptr<PendingApplication> prepare_give_vectors(VexlorDB& db, const PendingEntry& entry) {
  std::shared_ptr<const SearchState> state = db.search_state();
  if (!state->embedder || db.reembed_status()) return nullptr;  // waits
  nlohmann::json p = parse_payload(entry.payload, kAwaitingVectorsOp);
  std::vector<Waiting> waiting;
  std::vector<std::string> texts;
  {
    // The block returns the reader before the embedder runs, so a slow batch doesn't hold a
    // connection.
    ConnectionGuard reader = db.reader();
    Statement st = reader->prepare(
        "SELECT text, namespace, storage_tier = 'hot' AND consolidation_status != 'tombstoned' "
        "FROM memories WHERE rid = ?1 AND embedding IS NULL");
    for (const std::string& rid : string_list(p, "rids")) {
      st.reset();
      st.bind(1, rid);
      // No row means the memory is gone or already has its vector, so running the same entry again
      // is harmless.
      if (!st.step()) continue;
      std::optional<std::string> text = unless_damaged(
          rid, [&] { return open_record_text(db.encryption(), rid, "text", st.checked_text(0)); });
      if (!text) continue;  // damaged: logged, and left without a vector
      // Both lists grow together, so position i means the same memory in each: with rids a, b, c
      // and b already served, texts[1] and waiting[1] both belong to c.
      texts.push_back(std::move(*text));
      waiting.push_back({rid, st.checked_text(1), st.column_int64(2) != 0, {}});
    }
  }
  // With nothing left to embed, an empty application is still returned, since nullptr would keep
  // the entry waiting.
  if (!texts.empty()) {
    std::vector<std::vector<float>> vectors;
    try {
      vectors = state->embedder->embed_batch(texts);
    } catch (const EmbedderError& e) {
      throw VexlorDbError::Inference(e.what());
    }
    // Vectors are matched to memories by position alone, so a short or long answer fails the whole
    // entry before anything is written.
    if (vectors.size() != waiting.size()) {
      throw VexlorDbError::Inference("embedder returned a different number of vectors");
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (vectors[i].size() != state->provenance.dim()) {
        throw VexlorDbError::Inference("embedder returned a vector of another dimension");
      }
      waiting[i].vector = std::move(vectors[i]);
    }
  }
  return std::make_unique<GiveVectors>(db, std::move(state), std::move(waiting));
}

// Registered during static initialisation, under the op type that log_awaiting_vectors logs with
// its "rids" list.
const subsystems::RegisterPendingHandler kAwaitingVectors({
    .op_type = kAwaitingVectorsOp,
    .prepare = &prepare_give_vectors,
    .failure_message = "vectors for replicated memories failed; leaving pending for retry",
});

}  // namespace

}  // namespace vexlordb::replication
