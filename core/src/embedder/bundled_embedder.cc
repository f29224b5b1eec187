#include "embedder/bundled_embedder.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include "base/strings.h"
#include "embedder/builtin_model.h"

namespace vexlordb {

std::variant<std::shared_ptr<const StaticModel>, std::string> init_model() {
  try {
    materialize_builtin_model();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  try {
    std::shared_ptr<const StaticModel> model = shared_builtin_model();
    if (model->dim() != kBuiltinModelDim) {
      return str_cat("static-model load: built-in model has ", model->dim(), " dimensions, not ",
                     kBuiltinModelDim);
    }
    return model;
  } catch (const std::exception& e) {
    return str_cat("static-model load: ", e.what());
  }
}

// The slot: empty until `once` has run, then exactly one of model/failure.
struct BundledEmbedder::Slot {
  std::once_flag once;
  std::atomic<bool> filled{false};
  std::shared_ptr<const StaticModel> model;
  std::string failure;
};

void BundledEmbedder::fill(Slot& slot) {
  std::call_once(slot.once, [&slot] {
    auto result = init_model();
    if (auto* model = std::get_if<std::shared_ptr<const StaticModel>>(&result)) {
      slot.model = std::move(*model);
    } else {
      slot.failure = std::move(std::get<std::string>(result));
    }
    slot.filled.store(true, std::memory_order_release);
  });
}

BundledEmbedder::BundledEmbedder() : slot_(std::make_shared<Slot>()) {}

BundledEmbedder::~BundledEmbedder() {
  if (!preparing_.joinable()) return;
  if (stamp_.inherited()) {
    // A forked child: the thread exists only in the parent. A joinable
    // std::thread must not be destroyed, so it is kept.
    new std::thread(std::move(preparing_));
  } else {
    preparing_.join();
  }
}

void BundledEmbedder::prepare_in_background() {
  if (preparing_.joinable() || slot_filled()) return;
  try {
    // The thread holds the slot, not the embedder, so the embedder's
    // destructor never runs on it. It enters engine work before it starts
    // filling: a fork pending before then keeps it out until the fork is
    // done (meanwhile a caller that wants the model fills the slot itself),
    // and one pending after waits for the filling to end, so no child
    // inherits a slot half filled.
    preparing_ = std::thread([slot = slot_] {
      EngineWork work;
      fill(*slot);
    });
  } catch (const std::system_error&) {
    // No thread: the first embed fills the slot.
  }
}

const StaticModel& BundledEmbedder::model() const {
  Slot& slot = *slot_;
  fill(slot);
  if (!slot.model) throw EmbedderError(slot.failure);
  return *slot.model;
}

std::vector<float> BundledEmbedder::embed(std::string_view text) const {
  return model().encode(text);
}

std::vector<std::vector<float>> BundledEmbedder::embed_batch(
    std::span<const std::string> texts) const {
  return model().encode_batch(texts);
}

size_t BundledEmbedder::dim() const { return kBuiltinModelDim; }

std::optional<std::string> BundledEmbedder::fingerprint() const {
  return bundled_embedder_fingerprint();
}

std::optional<std::string> BundledEmbedder::name() const {
  return std::string(kBuiltinModelName);
}

bool BundledEmbedder::slot_filled() const { return slot_->filled.load(std::memory_order_acquire); }

}  // namespace vexlordb
