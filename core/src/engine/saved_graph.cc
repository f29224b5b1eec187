#include "engine/saved_graph.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/file_mode.h"
#include "base/log.h"
#include "base/parallelism.h"
#include "base/strings.h"
#include "engine/connections.h"
#include "engine/index_rows.h"

namespace vexlordb::saved_graph {

namespace {

constexpr const char* kTarget = "vexlordb::engine";
constexpr const char* kSuffix = "-hnsw";

std::string errno_text(int err) { return std::strerror(err); }

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The newest operation-log entry's position.
uint64_t last_sequence(Connection& conn) {
  Statement st = conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM oplog");
  st.step();
  return static_cast<uint64_t>(st.column_int64(0));
}

void check_record(const SavedGraphRecord& saved, const Expected& expected,
                  uint64_t sequence) {
  if (saved.database_id != expected.database_id) {
    throw SavedGraphRejected("the graph belongs to another database");
  }
  if (saved.generation != expected.generation) {
    throw SavedGraphRejected(str_cat("saved at search generation ", saved.generation,
                                     ", the database is at ", expected.generation));
  }
  if (!(saved.provenance == expected.provenance)) {
    throw SavedGraphRejected("saved under another embedder identity");
  }
  if (saved.last_sequence > sequence) {
    throw SavedGraphRejected(
        "saved from a later state of the database (its operation log is shorter now)");
  }
}

// The saved graph of `path` read and checked against its format (not yet
// against the rows); none when there is no file. Throws SavedGraphRejected.
std::optional<SavedGraph> read_saved_graph(const std::string& path, size_t dim,
                                           const EncryptionProvider* provider) {
  std::optional<std::vector<uint8_t>> file = read_file(path);
  if (!file) return std::nullopt;
  return SavedGraph::decode(*file, provider, dim, available_parallelism());
}

// `graph` with the rows added after it, or SavedGraphRejected.
OpenedIndex load(SavedGraph& graph, std::vector<StoredVector>& rows, const Expected& expected,
                 uint64_t sequence, size_t delta_room) {
  const size_t threads = available_parallelism();
  check_record(graph.record(), expected, sequence);
  std::vector<size_t> added;
  HnswIndex cold = graph.assemble(rows, threads, added);
  std::sort(added.begin(), added.end(),
            [&](size_t a, size_t b) { return rows[a].rid < rows[b].rid; });
  OpenedIndex out{std::move(cold), {}, true, {}};
  // The rows go to the delta index, which searches them exactly while the
  // compactor links them in the background: the open does not wait for
  // linking. Only those beyond what the list takes at once are linked
  // here (the earliest in rid order), as a bulk build would.
  const size_t linked_here = added.size() > delta_room ? added.size() - delta_room : 0;
  if (linked_here > 0) {
    HnswIndex::Builder builder(std::move(out.cold));
    for (size_t k = 0; k < linked_here; ++k) {
      builder.add(rows[added[k]].rid, rows[added[k]].vector);
    }
    out.cold = builder.finish(threads);
    out.cold_is_saved = false;
  }
  // Made here, beside the open's other readings, rather than on its thread.
  out.delta_entries.reserve(added.size() - linked_here);
  for (size_t k = linked_here; k < added.size(); ++k) {
    StoredVector& row = rows[added[k]];
    out.delta_entries.push_back(
        DeltaIndex::published_entry(std::move(row.rid), std::move(row.vector)));
  }
  return out;
}

// Whether the table is large enough for its index to be read on a thread
// of its own (a small open starts no thread at all). Its largest rowid
// stands in for its size: found without a scan.
bool worth_a_thread(Connection& conn) {
  constexpr int64_t kRowsForAThread = 4096;
  Statement st = conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memories");
  return st.step() && st.column_int64(0) >= kRowsForAThread;
}

std::atomic<int64_t> checkpoint_interval_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(CheckpointPolicy::kCheckpointInterval)
        .count()};

}  // namespace

// Read into memory rather than mapped: a file cut short by someone else
// while mapped would fault.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SavedGraphRejected(str_cat("cannot open it: ", errno_text(errno)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw SavedGraphRejected("not a regular file");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SavedGraphRejected(str_cat("cannot read it: ", errno_text(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);  // a file cut short meanwhile fails its length check
  return bytes;
}

bool write_file_atomically(const std::string& path, std::string_view bytes,
                           std::optional<mode_t> mode) {
  const std::string temp = path + ".tmp";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw std::runtime_error(str_cat("create ", temp, ": ", errno_text(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    throw std::runtime_error(str_cat("lock ", temp, ": ", errno_text(errno)));
  }
  // The lock is on the file this descriptor opened; another writer may
  // have renamed that one into place since. Then it is the saved graph
  // itself: leave it.
  struct stat held, named;
  if (::fstat(fd.get(), &held) != 0 || ::stat(temp.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    return false;
  }
  auto fail = [&](const char* what) -> bool {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error(str_cat(what, " ", temp, ": ", errno_text(err)));
  };
  if (::ftruncate(fd.get(), 0) != 0) return fail("truncate");
  // Set whatever the umask made of the mode, and on a temporary file left
  // from before.
  if (::fchmod(fd.get(), mode.value_or(0600)) != 0) return fail("chmod");
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return fail("sync");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
  return true;
}

std::string path_for(const Connection& conn) {
  std::string file = conn.filename();
  return file.empty() ? std::string() : file + kSuffix;
}

EmbeddingProvenance provenance_of(const std::optional<EmbedderIdentity>& identity, size_t dim) {
  if (identity && identity->dim == dim) {
    return EmbeddingProvenance::identified(identity->digest, identity->name, identity->dim);
  }
  return EmbeddingProvenance::unidentified(dim);
}

// For a large table the saved graph is read and decoded on a thread of its
// own while the rows are read, and checked against them once both are in.
OpenedIndex open_index(Connection& conn, size_t dim, const EncryptionProvider* provider,
                       const Expected& expected, size_t delta_room) {
  const auto start = std::chrono::steady_clock::now();
  const auto timed = [&](OpenedIndex out) {
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  };
  const std::string path = path_for(conn);
  std::future<std::optional<SavedGraph>> saved;
  if (!path.empty()) {
    auto read = [path, dim, provider] { return read_saved_graph(path, dim, provider); };
    saved = std::async(std::launch::deferred, read);  // read below, after the rows
    if (worth_a_thread(conn)) {
      try {
        saved = std::async(std::launch::async, read);
      } catch (const std::system_error&) {
        // No thread to be had: read below.
      }
    }
  }
  // The open reads the scoring cache at the same time: half the processors
  // each (more only fought over them).
  StoredDimensions stored;
  std::vector<StoredVector> rows = read_index_rows(
      conn, dim, provider, std::max<size_t>(1, available_parallelism() / 2), &stored);
  check_open_dimension(stored, dim);
  if (saved.valid()) {
    try {
      if (std::optional<SavedGraph> graph = saved.get()) {
        OpenedIndex out = load(*graph, rows, expected, last_sequence(conn), delta_room);
        LOG_DEBUG(kTarget, "vector index loaded from the saved graph",
                  {{"path", path},
                   {"nodes", std::to_string(out.cold.live_count())},
                   {"rows_after_save", std::to_string(out.delta_entries.size())}});
        out.stored = std::move(stored);
        return timed(std::move(out));
      }
    } catch (const std::exception& e) {
      LOG_INFO(kTarget, "saved vector graph not used; building the index from the stored rows",
               {{"path", path}, {"reason", e.what()}});
    }
  }
  return timed(OpenedIndex{build_index_from_rows(rows, dim), {}, false, std::move(stored)});
}

std::future<OpenedIndex> start_open_index(Connection& conn, const std::string& path, size_t dim,
                                          const EncryptionProvider* provider,
                                          const Expected& expected, size_t delta_room) {
  if (!path_for(conn).empty() && worth_a_thread(conn)) {
    try {
      return std::async(std::launch::async, [=] {
        Connection side = Connection::open(path, kOpenFlags);
        side.exec(kScanReaderPragmas);
        return open_index(side, dim, provider, expected, delta_room);
      });
    } catch (const std::system_error&) {
      // No thread to be had: read it here.
    }
  }
  std::promise<OpenedIndex> done;
  try {
    done.set_value(open_index(conn, dim, provider, expected, delta_room));
  } catch (...) {
    done.set_exception(std::current_exception());
  }
  return done.get_future();
}

bool save(VexlorDB& db) {
  std::string path;
  try {
    std::shared_ptr<const SearchState> state = db.search_state();
    std::shared_ptr<const HnswIndex> cold = state->delta->cold();
    if (state->delta->is_saved_cold(cold)) return false;
    SavedGraphRecord record;
    record.database_id = db.actor_id();
    record.generation = state->generation;
    std::optional<mode_t> mode;
    {
      ConnectionGuard c = db.reader();
      path = path_for(*c);
      if (path.empty()) return false;
      mode = permission_bits(c->filename());  // the database file's, as its -wal has
      record.provenance =
          provenance_of(VexlorDB::read_embedder_identity(*c), db.embedding_dim());
      record.last_sequence = last_sequence(*c);
    }
    if (cold->slot_count() == 0) {
      // Nothing to keep: an empty index costs no build. A graph left from
      // before would only be refused at the next open.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error(str_cat("remove ", path, ": ", errno_text(errno)));
      }
      state->delta->note_saved_cold(cold);
      return false;
    }
    const std::string bytes = SavedGraph::encode(*cold, record, db.encryption());
    if (!write_file_atomically(path, bytes, mode)) return false;
    state->delta->note_saved_cold(cold);
    LOG_DEBUG(kTarget, "vector graph saved",
              {{"path", path}, {"nodes", std::to_string(cold->live_count())}});
    return true;
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "saving the vector graph failed; the next open builds the index",
             {{"path", path}, {"error", e.what()}});
    return false;
  }
}

void save_at_close(VexlorDB& db) {
  try {
    {
      ConnectionGuard c = db.reader();
      if (path_for(*c).empty()) return;
    }
    std::shared_ptr<const SearchState> state = db.search_state();
    // One step of a fold at most: a short list is folded whole, a long one
    // (a large batch the compactor had not folded yet) is left to the next
    // open, which links the rows written after the saved graph.
    if (state->delta->delta_len() > 0) state->delta->compact([] { return true; });
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "saving the vector graph failed; the next open builds the index",
             {{"error", e.what()}});
    return;
  }
  save(db);
}

bool CheckpointPolicy::due(Clock::time_point now) const {
  const Clock::duration interval = std::max<Clock::duration>(
      std::chrono::milliseconds(checkpoint_interval_ms.load(std::memory_order_relaxed)),
      20 * last_cost_);
  return now - last_end_ >= interval;
}

void CheckpointPolicy::saved(Clock::time_point start, Clock::time_point end) {
  last_end_ = end;
  last_cost_ = end - start;
}

void set_checkpoint_interval_for_testing(std::chrono::milliseconds interval) {
  checkpoint_interval_ms.store(interval.count(), std::memory_order_relaxed);
}

}  // namespace vexlordb::saved_graph
