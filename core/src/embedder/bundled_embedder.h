// BundledEmbedder: the built-in 64-dimension static embedding model.
//
// Each BundledEmbedder has one lazy slot, filled exactly once by its first
// embed or embed_batch, or ahead of them by prepare_in_background() (never
// by construction, dim, fingerprint or name): the model files are written
// to disk (builtin_model.h) and the model loaded from the built-in bytes in
// memory, once per process (shared_builtin_model()), so the vectors always
// come from the bytes the fingerprint describes, whatever lies on disk. The
// slot holds the model or the text of the failure; a failure is answered
// to every later call with the same text, without retrying. Concurrent
// first callers wait for the one that fills the slot.

#ifndef VEXLORDB_EMBEDDER_BUNDLED_EMBEDDER_H_
#define VEXLORDB_EMBEDDER_BUNDLED_EMBEDDER_H_

#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "base/fork.h"
#include "embedder/embedder.h"
#include "embedder/static_model.h"

namespace vexlordb {

// Writes the model files and loads the built-in model: the model, or the
// failure text ("create temp dir ...", "create ...", "write ...", or
// "static-model load: ...").
std::variant<std::shared_ptr<const StaticModel>, std::string> init_model();

class BundledEmbedder final : public Embedder {
 public:
  BundledEmbedder();
  // Waits for a preparation still under way (a forked child, where its
  // thread does not exist, leaves it).
  ~BundledEmbedder() override;
  BundledEmbedder(const BundledEmbedder&) = delete;
  BundledEmbedder& operator=(const BundledEmbedder&) = delete;

  // Fills the slot on a thread of its own, as engine work (a fork waits
  // for it), so that the first embed finds the model ready: an engine asks
  // for it as it opens, and the open goes on meanwhile. Does nothing when
  // the slot is filled or a preparation was started; when no thread can be
  // had, the first embed fills the slot as before. Called by the owner
  // before it shares the embedder (not thread-safe).
  void prepare_in_background();

  std::vector<float> embed(std::string_view text) const override;
  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) const override;
  size_t dim() const override;
  std::optional<std::string> fingerprint() const override;
  std::optional<std::string> name() const override;

  // True once the slot holds the model or a failure.
  bool slot_filled() const;

 private:
  struct Slot;

  // Fills the slot unless it is filled (once per slot).
  static void fill(Slot& slot);
  // The loaded model, filling the slot first if needed; throws
  // EmbedderError with the failure text.
  const StaticModel& model() const;

  std::shared_ptr<Slot> slot_;
  std::thread preparing_;  // joined by the destructor
  ProcessStamp stamp_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_BUNDLED_EMBEDDER_H_
