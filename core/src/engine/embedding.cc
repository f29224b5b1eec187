// Embedder attachment, embedding, and the recorded embedder identity.

#include <cmath>

#include "base/blake3.h"
#include "base/compression.h"
#include "base/strings.h"
#include "embedder/downloaded_embedder.h"
#include "embedder/json_text.h"
#include "engine/engine.h"
#include "engine/named_embedder.h"
#include "engine/settings.h"

namespace vexlordb {

bool VexlorDB::has_embedder() const { return search_state()->embedder != nullptr; }

namespace {

// The count takes in every storage tier. An aggregate without GROUP BY yields exactly one row even
// for an empty table, so the result of step() needs no check.
int64_t count_indexed_memories(Connection& c) {
  Statement st = c.prepare(
      "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL AND consolidation_status = "
      "'active'");
  st.step();
  return st.column_int64(0);
}

// count_indexed_memories(c) > 0, without counting them all: attaching an
// embedder to a large database needs the count only for its errors.
bool has_indexed_memories(Connection& c) {
  // EXISTS stops at the first matching row and yields one row holding 0 or 1.
  Statement st = c.prepare(
      "SELECT EXISTS (SELECT 1 FROM memories WHERE embedding IS NOT NULL AND "
      "consolidation_status = 'active')");
  st.step();
  return st.column_int64(0) != 0;
}

// Refuses an embedder of `dim` and `fingerprint` for an engine whose
// vectors have `provenance`: another dimension always; another identity
// when some active memory has a vector (not `empty`), on a database whose
// vectors are identified. `conn` is the writer, for the counts of the
// errors.
void refuse_unfit_embedder(Connection& conn, const EmbeddingProvenance& provenance, bool empty,
                           uint64_t dim, const std::optional<std::string>& fingerprint) {
  const uint64_t active_dim = provenance.dim();
  // The count scans the table, so it is put off until an error needs it; an embedder that fits
  // costs no count.
  auto count = [&] { return static_cast<uint64_t>(count_indexed_memories(conn)); };
  // The dimension is compared before `empty` is looked at, so an index without vectors refuses
  // another dimension too.
  if (dim != active_dim) throw VexlorDbError::EmbedderDimChange(active_dim, count(), dim);
  if (empty) return;
  if (const auto* id = provenance.as_identified()) {
    // An embedder without a fingerprint cannot show that it is the same model, so it counts as a
    // change. Unidentified provenance skips this block, and the matching dimension is then enough.
    if (!fingerprint || *fingerprint != id->digest) {
      throw VexlorDbError::EmbedderChange(id->digest, fingerprint, active_dim, count());
    }
  }
}

// Runs ahead of refuse_unfit_embedder(), so a named model of the wrong size gets an error with its
// name and the embedding_dim to reopen with, not the general one about a dimension change.
void refuse_model_dim(VexlorDB& db, std::string_view name, size_t model_dim) {
  if (model_dim == db.embedding_dim()) return;
  throw VexlorDbError::InvalidInput(
      str_cat("embedder ", json_quoted(name), " dim=", model_dim,
              " but engine was opened with dim=", db.embedding_dim(),
              "; either reopen with `VexlorDB(path, embedding_dim=", model_dim,
              ")` or pick a differently-dimensioned named embedder"));
}

}  // namespace

// The writer first, then the derivation (the engine's lock order): the
// count, the identity rows and the new state agree, and the state is
// published only once the identity rows have committed.
void VexlorDB::set_embedder(std::shared_ptr<Embedder> embedder) {
  // The embedder is asked for its properties before the write begins, so its code does not run
  // while the writer is held.
  const uint64_t dim = embedder->dim();
  std::optional<std::string> fingerprint = embedder->fingerprint();
  std::optional<std::string> name = embedder->name();
  bool adopted_on_empty_index = false;
  WriteScope scope = begin_write();
  search_state_->derive([&](SearchState& next) {
    const bool empty = !has_indexed_memories(scope.conn());
    // A refusal throws here, before any identity row is written or any field of `next` is changed.
    refuse_unfit_embedder(scope.conn(), next.provenance, empty, dim, fingerprint);
    if (empty) {
      // Only an index without active vectors takes the new model's provenance. With vectors
      // present it stays as it was, even if the attached embedder has a fingerprint, since nothing
      // proves that model made them; adopt_embedder_identity() is the explicit way to claim it.
      next.provenance = fingerprint ? EmbeddingProvenance::identified(*fingerprint, name, dim)
                                    : EmbeddingProvenance::unidentified(dim);
      adopted_on_empty_index = fingerprint.has_value();
    }
    // An empty index took the new model's identity: record it over whatever
    // identity an earlier model left, or the next open would refuse this
    // model.
    if (adopted_on_empty_index) {
      put_meta(scope.conn(), "embedder_digest", *fingerprint);
      put_meta(scope.conn(), "embedder_dim", std::to_string(dim));
      if (name) {
        put_meta(scope.conn(), "embedder_name", *name);
      } else {
        // Without this, the name of an earlier model would stay beside the new digest.
        scope.conn().execute("DELETE FROM meta WHERE key = 'embedder_name'");
      }
    }
    scope.commit();
    next.embedder_name = name;
    next.embedder_fingerprint = fingerprint;
    next.embedder = std::move(embedder);
  });
  // The identity rows are already committed, so the first embedding need not write them again.
  if (adopted_on_empty_index) identity_stamped_.store(true);
  // Queued entries that waited for an embedder can be applied now.
  request_drain_rescan();
}

// Makes the checks that need only the model's name and listed dimension, and changes nothing. An
// accepted name may still be refused at the attach if the database has changed by then.
void check_named_embedder(VexlorDB& db, std::string_view name) {
  const size_t model_dim = DownloadedEmbedder::model_dim(name);
  refuse_model_dim(db, name, model_dim);
  // A downloaded model has no fingerprint (downloaded_embedder.h).
  ConnectionGuard conn = db.writer();
  refuse_unfit_embedder(*conn, db.search_state()->provenance, !has_indexed_memories(*conn),
                        model_dim, std::nullopt);
}

// Checks the dimension the loaded model reports, not the one listed for its name. set_embedder()
// then repeats the other checks under the writer, as a memory may have been stored during the
// fetch.
void attach_named_embedder(VexlorDB& db, std::string_view name,
                           std::shared_ptr<Embedder> model) {
  refuse_model_dim(db, name, model->dim());
  db.set_embedder(std::move(model));
}

void set_embedder_named(VexlorDB& db, std::string_view name) {
  // Checked first, so a model that does not fit is refused without a download. The writer is
  // released again when the check returns and is not held during the fetch.
  check_named_embedder(db, name);
  attach_named_embedder(db, name, DownloadedEmbedder::fetch(name));
}

std::vector<float> VexlorDB::embed(std::string_view text) {
  // One snapshot serves the whole call up to the stamp, so the embedder and the dimension its
  // vector is checked against belong together even if another embedder is attached meanwhile.
  std::shared_ptr<const SearchState> state = search_state();
  if (!state->embedder) throw VexlorDbError::NoEmbedder();
  std::vector<float> vector;
  try {
    vector = state->embedder->embed(text);
  } catch (const EmbedderError& e) {
    throw VexlorDbError::Inference(e.what());
  }
  const uint64_t dim = state->provenance.dim();
  if (vector.size() != dim) {
    throw VexlorDbError::InvalidEmbedding(
        "embed", str_cat("dimension mismatch: expected ", dim, ", got ", vector.size()));
  }
  // The first NaN or infinity ends the scan and is named by its index.
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      throw VexlorDbError::InvalidEmbedding(
          "embed", str_cat("non-finite element ", format_f64(vector[i]), " at index ", i));
    }
  }
  // Reached only by a vector that passed both checks, so an embedder that fails or returns a bad
  // vector does not get its identity recorded here.
  stamp_embedder_identity_once();
  return vector;
}

// Only the elements' bytes are hashed, with no length mixed in.
std::array<uint8_t, 32> VexlorDB::embedding_hash(std::span<const float> vector) {
  Blob bytes = serialize_f32(vector);
  Blake3Hasher h;
  h.update(bytes.data(), bytes.size());
  return h.finalize();
}

// The digest and a readable dimension are both required: if either is missing, or the dimension
// does not parse, the whole identity reads as absent. The name is optional.
std::optional<EmbedderIdentity> VexlorDB::read_embedder_identity(Connection& c) {
  std::optional<std::string> digest = get_meta(c, "embedder_digest");
  if (!digest) return std::nullopt;
  std::optional<std::string> dim_text = get_meta(c, "embedder_dim");
  if (!dim_text) return std::nullopt;
  std::optional<uint64_t> dim = parse_unsigned(*dim_text);
  if (!dim) return std::nullopt;
  return EmbedderIdentity{*digest, get_meta(c, "embedder_name"), *dim};
}

std::optional<EmbedderIdentity> VexlorDB::embedder_identity() {
  ConnectionGuard c = writer();
  return read_embedder_identity(*c);
}

// The first digest stored wins: a call with another digest returns before it writes anything. With
// the same digest the dimension is written again, and a missing name leaves the stored one in
// place.
void VexlorDB::persist_embedder_identity(Connection& c, const std::optional<std::string>& name,
                                         const std::string& digest, uint64_t dim) {
  std::optional<std::string> stored = get_meta(c, "embedder_digest");
  if (stored && *stored != digest) return;
  put_meta(c, "embedder_digest", digest);
  put_meta(c, "embedder_dim", std::to_string(dim));
  if (name) put_meta(c, "embedder_name", *name);
}

void VexlorDB::stamp_embedder_identity_once() {
  // This flag spares every later embedding a write transaction.
  if (identity_stamped_.load()) return;
  std::shared_ptr<const SearchState> state = search_state();
  // The flag stays unset here, so an embedder with a fingerprint attached later can still be
  // stamped.
  if (!state->embedder_fingerprint) return;
  try {
    write([&](Connection& c) {
      persist_embedder_identity(c, state->embedder_name, *state->embedder_fingerprint,
                                state->provenance.dim());
    });
    // Set only after the write has returned, so a failed write is tried again. It is also set when
    // the write kept another digest: the flag means that the matter is settled, not that this
    // embedder's identity was stored.
    identity_stamped_.store(true);
  } catch (const VexlorDbError&) {
    // Tried again by the next embedding.
  }
}

// Binds an index whose vectors have no recorded origin to the attached embedder, on the caller's
// word that it made them. Calling it again with the same embedder returns the same digest.
std::string VexlorDB::adopt_embedder_identity() {
  std::shared_ptr<const SearchState> state = search_state();
  if (!state->embedder_fingerprint) {
    throw VexlorDbError::InvalidInput(
        "no fingerprinted embedder is attached, so there is no identity to adopt; attach one "
        "with set_embedder() first");
  }
  const std::string fingerprint = *state->embedder_fingerprint;
  WriteScope scope = begin_write();
  if (auto stored = read_embedder_identity(scope.conn())) {
    // Already recorded: returns without writing or publishing a new state.
    if (stored->digest == fingerprint) return fingerprint;
    throw VexlorDbError::InvalidInput(
        str_cat("this database already records embedder ", stored->digest, "; adopting ",
                fingerprint,
                " would silently reinterpret its existing vectors. Use reembed() to move an "
                "index between embedders."));
  }
  persist_embedder_identity(scope.conn(), state->embedder_name, fingerprint,
                            state->provenance.dim());
  // The rows are committed before the state changes, so a failed commit leaves the provenance as
  // it was.
  scope.commit();
  search_state_->derive([&](SearchState& next) {
    next.provenance = EmbeddingProvenance::identified(fingerprint, next.embedder_name,
                                                      next.provenance.dim());
  });
  return fingerprint;
}

std::optional<ReembedStatus> VexlorDB::reembed_status() {
  try {
    ConnectionGuard c = reader();
    std::optional<std::string> text = get_meta(*c, "reembed_state");
    if (!text) return std::nullopt;
    return decode_reembed_status(*text);
  } catch (const VexlorDbError&) {
    // A read that fails and a record that does not decode are reported like no re-embedding at
    // all, so the caller gets no error from this method.
    return std::nullopt;
  }
}

}  // namespace vexlordb
