// The saved-images file (see saved_images.h).
//
// Layout (little-endian):
//   header   "VXLIMAGE", u32 format version, u32 flags (bit 0: sealed)
//   payload  the body, or with sealing the body sealed whole
//   trailer  u64 XXH3-64 of header and payload
// The body: str database id, str token, u64 write count, i64 memories'
// row count, i64 largest rowid of memories, memory_entities, entities and
// oplog;
// then u64 the length of the scoring rows, the scoring rows
// (save_scoring_rows) and the graph index (GraphIndex::save), which an open
// reads at once.

#include "engine/saved_images.h"

#include <xxhash.h>

#include <exception>
#include <future>
#include <memory>
#include <system_error>

#include "base/byte_io.h"
#include "base/file_mode.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/graph_index_rows.h"
#include "engine/log_follower.h"
#include "engine/saved_graph.h"
#include "engine/write_scope.h"

namespace vexlordb::saved_images {

namespace {

constexpr const char* kTarget = "vexlordb::engine";
constexpr char kMagic[8] = {'V', 'X', 'L', 'I', 'M', 'A', 'G', 'E'};
// Version 1 files, of earlier builds, may hold a graph index that the
// writers kept up (write_count.h) and whose lists no longer read as the
// rows do: they are not used, and the next close writes version 2.
constexpr uint32_t kFormatVersion = 2;
constexpr uint32_t kFlagSealed = 1;
constexpr size_t kHeaderBytes = 8 + 4 + 4;
constexpr size_t kTrailerBytes = 8;
constexpr std::string_view kStampKey = "saved_images";

// What the rows looked like when the images were taken: a change of any
// of these since means rows were added or removed behind the write count
// (a build that keeps no count, say, which logs what it changes).
struct RowMarks {
  int64_t memories = 0;
  int64_t memories_last = 0;
  int64_t links_last = 0;
  int64_t entities_last = 0;
  int64_t oplog_last = 0;
  bool operator==(const RowMarks&) const = default;
};

int64_t single_value(Connection& conn, const char* sql) {
  Statement st = conn.prepare(sql);
  return st.step() ? st.column_int64(0) : 0;
}

RowMarks read_marks(Connection& conn) {
  return {single_value(conn, "SELECT COUNT(*) FROM memories"),
          single_value(conn, "SELECT COALESCE(MAX(rowid), 0) FROM memories"),
          single_value(conn, "SELECT COALESCE(MAX(rowid), 0) FROM memory_entities"),
          single_value(conn, "SELECT COALESCE(MAX(rowid), 0) FROM entities"),
          single_value(conn, "SELECT COALESCE(MAX(rowid), 0) FROM oplog")};
}

std::string encode(const std::string& database_id, const std::string& token, uint64_t count,
                   const RowMarks& marks, const std::string& caches,
                   const EncryptionProvider* seal) {
  std::string body;
  ByteWriter b(body);
  b.str(database_id);
  b.str(token);
  b.u64(count);
  for (int64_t mark : {marks.memories, marks.memories_last, marks.links_last, marks.entities_last,
                       marks.oplog_last}) {
    b.u64(static_cast<uint64_t>(mark));
  }
  body.append(caches);
  std::string file;
  ByteWriter w(file);
  write_file_start(w, kMagic, kFormatVersion, seal != nullptr ? kFlagSealed : 0);
  if (seal != nullptr) {
    const std::vector<uint8_t> sealed = seal->encrypt_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    w.raw(sealed.data(), sealed.size());
  } else {
    file.append(body);
  }
  w.u64(XXH3_64bits(file.data(), file.size()));
  return file;
}

[[noreturn]] void reject(std::string why) { throw BytesRejected(std::move(why)); }

// The images of `file` when they are current for the rows of `conn`.
Images decode(std::vector<uint8_t> file_bytes, Connection& conn, const std::string& database_id,
              const EncryptionProvider* seal) {
  const std::span<const uint8_t> file(file_bytes);
  if (file.size() < kHeaderBytes + kTrailerBytes) reject("the file is too short");
  ByteReader header(file.first(kHeaderBytes));
  const uint32_t flags =
      read_file_start(header, kMagic, kFormatVersion, kFlagSealed, "a saved-images file");
  const size_t checked = file.size() - kTrailerBytes;
  if (XXH3_64bits(file.data(), checked) != ByteReader::load<uint64_t>(file.data() + checked)) {
    reject("checksum mismatch (truncated or damaged)");
  }
  const bool sealed = (flags & kFlagSealed) != 0;
  if (sealed != (seal != nullptr)) {
    reject(sealed ? "the images are sealed but the database is not encrypted"
                  : "the images are not sealed but the database is encrypted");
  }
  const std::span<const uint8_t> payload = file.subspan(kHeaderBytes, checked - kHeaderBytes);
  std::vector<uint8_t> opened;
  if (sealed) {
    try {
      opened = seal->decrypt_bytes(payload);
    } catch (const std::exception&) {
      reject("the images do not authenticate under this database's key");
    }
  }
  ByteReader r(sealed ? std::span<const uint8_t>(opened) : payload);
  if (r.view() != database_id) reject("the images belong to another database");
  const std::string token = r.str();
  const uint64_t count = r.u64();
  RowMarks marks;
  for (int64_t* mark : {&marks.memories, &marks.memories_last, &marks.links_last,
                        &marks.entities_last, &marks.oplog_last}) {
    *mark = static_cast<int64_t>(r.u64());
  }
  if (VexlorDB::get_meta(conn, kStampKey) != token) {
    reject("the database holds another stamp (written since, or saved by another file)");
  }
  const uint64_t now = WriteCount::read(conn);
  if (now != count) reject(str_cat("saved at write count ", count, ", the database is at ", now));
  if (!(read_marks(conn) == marks)) reject("the rows' counts differ from those saved");
  // The scoring rows are read here while the graph index is read on a
  // thread of its own; the bytes both read stay alive with that thread.
  ByteReader scoring(r.take(r.u64()));
  const std::span<const uint8_t> graph_bytes = r.take(r.left());
  auto keep = std::make_shared<std::vector<uint8_t>>(sealed ? std::move(opened)
                                                            : std::move(file_bytes));
  auto read_graph = [keep, graph_bytes] {
    ByteReader g(graph_bytes);
    GraphIndex index = GraphIndex::load(g);
    if (g.left() != 0) reject("bytes follow the graph index");
    return index;
  };
  Images images;
  try {
    images.graph = std::async(std::launch::async, read_graph);
  } catch (const std::system_error&) {
    images.graph = std::async(std::launch::deferred, read_graph);  // no thread to be had
  }
  images.scoring = load_scoring_rows(scoring);
  if (scoring.left() != 0) reject("bytes follow the scoring rows");
  images.write_count = count;
  return images;
}

}  // namespace

std::string path_for(const Connection& conn) {
  std::string file = conn.filename();
  return file.empty() ? std::string() : file + "-img";
}

std::optional<Images> load(Connection& conn, const std::string& database_id,
                           const EncryptionProvider* provider) {
  const std::string path = path_for(conn);
  if (path.empty()) return std::nullopt;
  try {
    std::optional<std::vector<uint8_t>> file = saved_graph::read_file(path);
    if (!file) return std::nullopt;
    return decode(std::move(*file), conn, database_id, provider);
  } catch (const std::exception& e) {
    LOG_INFO(kTarget, "saved images not used; reading the scoring cache and graph index from the rows",
             {{"path", path}, {"reason", e.what()}});
    return std::nullopt;
  }
}

void save(VexlorDB& db, LogFollower& follower) {
  WriteCount& count = follower.write_count();
  std::string path;
  try {
    // Held throughout: no write of the engine moves the count or changes
    // the rows from the comparison to the commit.
    ConnectionGuard w = db.writer();
    path = path_for(*w);
    if (path.empty() || !count.in_step() || count.in_step() == count.saved_at()) return;
    // An empty store costs an open nothing to read.
    if (db.scoring_cache().size() == 0) return;
    const std::optional<mode_t> mode = permission_bits(w->filename());
    // The graph index the open would read now, when the engine's writes
    // changed its rows (write_count.h); read before the transaction, on
    // several connections.
    std::optional<GraphIndex> from_rows;
    if (count.graph_rows_changed()) from_rows = read_graph_index(*w);
    WriteScope scope(std::move(w), &follower);  // raises the count: the images are of this one
    Connection& conn = scope.conn();
    if (!count.confirm_in_step(conn)) {
      LOG_INFO(kTarget, "the scoring cache and graph index are not saved: another writer wrote to "
               "the database during the session; the next open reads the rows",
               {{"path", path}});
      return;
    }
    const uint64_t at = WriteCount::read(conn);
    std::string scoring;
    db.scoring_cache().with_read([&](const ScoringMap& rows) { save_scoring_rows(rows, scoring); });
    std::string caches;
    ByteWriter(caches).u64(scoring.size());
    caches.append(scoring);
    if (from_rows) {
      from_rows->save(caches);
    } else {
      db.with_graph_read([&](const GraphIndex& graph) { graph.save(caches); });
    }
    const std::string token = new_id();
    const std::string bytes =
        encode(db.actor_id(), token, at, read_marks(conn), caches, db.encryption());
    if (!saved_graph::write_file_atomically(path, bytes, mode)) return;
    VexlorDB::put_meta(conn, kStampKey, token);
    scope.commit();
    count.set_saved_at(count.in_step());
    LOG_DEBUG(kTarget, "scoring cache and graph index saved",
              {{"path", path}, {"bytes", std::to_string(bytes.size())},
               {"graph index", from_rows ? "read from the rows" : "as loaded"}});
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "saving the scoring cache and graph index failed; the next open reads the rows",
             {{"path", path}, {"error", e.what()}});
  }
}

}  // namespace vexlordb::saved_images
