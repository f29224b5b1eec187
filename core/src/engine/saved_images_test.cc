#include "engine/saved_images.h"

#include <xxhash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/test_util.h"
#include "engine/engine.h"
#include "engine/host_sql.h"

namespace vexlordb {
namespace {

using testing::TempDir;

constexpr size_t kDim = 8;
const std::vector<uint8_t> kMasterKey(32, 7);

std::shared_ptr<VexlorDB> open_db(const std::string& path, bool encrypted) {
  return encrypted ? VexlorDB::open_encrypted(path, kDim, kMasterKey) : VexlorDB::open(path, kDim);
}

// Three memories of importance 0.5, the first linked to "alice", written
// as rows; then an open that reads them and a close that saves the images.
void prepare(const std::string& path, bool encrypted) {
  open_db(path, encrypted)->close();
  {
    Connection c = Connection::open(path);
    for (int i = 0; i < 3; ++i) {
      c.execute(
          "INSERT INTO memories (rid, text, created_at, updated_at, last_access, importance) "
          "VALUES (?1, 'text', 1.0, 1.0, 1.0, 0.5)",
          str_cat("m", i));
    }
    c.exec("INSERT INTO entities (name, first_seen, last_seen) VALUES ('alice', 1, 1)");
    c.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m0', 'alice')");
  }
  open_db(path, encrypted)->close();
}

// A change nothing records (the trigger that removes the stamp on any
// change of a memory dropped first; the next open makes it again): an open
// that loads the images keeps the importance they hold, one that reads the
// rows finds the new one.
void change_behind(const std::string& path) {
  Connection c = Connection::open(path);
  c.exec("DROP TRIGGER saved_images_memories_update");
  c.exec("UPDATE memories SET importance = 0.9 WHERE rid = 'm0'");
}

double importance_of_m0(VexlorDB& db) {
  return db.scoring_cache().with_read([](const ScoringMap& rows) { return rows.at("m0").importance; });
}

std::string read_images(const std::string& path) {
  std::ifstream in(path + "-img", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void edit_images(const std::string& path, const std::function<void(std::string&)>& edit) {
  std::string bytes = read_images(path);
  edit(bytes);
  std::ofstream(path + "-img", std::ios::binary | std::ios::trunc) << bytes;
}

// The images are used while nothing was written since they were saved, and
// every writer (the engine, a host's SQL, a second engine, a tool) or a damaged or
// foreign file sends the open back to the rows.
TEST(SavedImagesTest, UsedOnlyWhileCurrent) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, TempDir& dir)> after_save;
    bool used;
  };
  const std::vector<Case> cases = {
      {"nothing written", [](const std::string&, TempDir&) {}, true},
      {"a write of the engine",
       [](const std::string& p, TempDir&) {
         // The images saved before the write are put back after it, as a
         // crash before the close would leave them.
         const std::string saved = read_images(p);
         auto db = VexlorDB::open(p, kDim);
         db->write([](Connection& c) { VexlorDB::put_meta(c, "note", "x"); });
         db->close();
         edit_images(p, [&](std::string& b) { b = saved; });
       },
       false},
      {"a host's SQL",
       [](const std::string& p, TempDir&) {
         auto db = VexlorDB::open(p, kDim);
         {
           ConnectionGuard w = db->writer();
           HostSqlScope scope(*w);
           sqlite3_stmt* stmt = nullptr;
           const char* tail = nullptr;
           ASSERT_EQ(scope.prepare("INSERT INTO meta (key, value) VALUES ('host', 'x')", &stmt,
                                   &tail),
                     SQLITE_OK);
           EXPECT_EQ(scope.step(stmt), SQLITE_DONE);
           sqlite3_finalize(stmt);
         }
         db->close();
       },
       false},
      {"a second engine's write, the first engine closed after it",
       [](const std::string& p, TempDir&) {
         auto first = VexlorDB::open(p, kDim);
         {
           auto second = VexlorDB::open(p, kDim);
           second->write([](Connection& c) { VexlorDB::put_meta(c, "note", "x"); });
           second->close();  // saves its caches, in step with its write
         }
         // The first engine no longer knows its caches hold the rows (they
         // may lack what the second wrote): its close saves nothing.
         const std::string saved = read_images(p);
         first->close();
         EXPECT_EQ(read_images(p), saved);
       },
       true},
      {"a second engine's write, its images lost",
       [](const std::string& p, TempDir&) {
         const std::string saved = read_images(p);
         auto first = VexlorDB::open(p, kDim);
         auto second = VexlorDB::open(p, kDim);
         second->write([](Connection& c) { VexlorDB::put_meta(c, "note", "x"); });
         second->close();
         first->close();
         edit_images(p, [&](std::string& b) { b = saved; });
       },
       false},
      {"another connection's write during a session, then one of the engine",
       [](const std::string& p, TempDir&) {
         // The host's own connection keeps no write count; the engine's
         // write after it moves the count one step, as if alone.
         auto db = VexlorDB::open(p, kDim);
         Connection::open(p).exec("UPDATE memories SET importance = 0.7 WHERE rid = 'm0'");
         db->write([](Connection& c) { VexlorDB::put_meta(c, "note", "x"); });
         db->close();
       },
       false},
      {"another connection's read during a session, then a write of the engine",
       [](const std::string& p, TempDir&) {
         auto db = VexlorDB::open(p, kDim);
         {
           Connection reader = Connection::open(p);
           Statement st = reader.prepare("SELECT COUNT(*) FROM memories");
           ASSERT_TRUE(st.step());
         }
         db->write([](Connection& c) { VexlorDB::put_meta(c, "note", "x"); });
         db->close();  // saves: the engine wrote alone
       },
       true},
      {"a tool's change in place",
       [](const std::string& p, TempDir&) {
         Connection::open(p).exec("UPDATE memories SET access_count = 3 WHERE rid = 'm1'");
       },
       false},
      {"damaged",
       [](const std::string& p, TempDir&) {
         edit_images(p, [](std::string& b) { b[b.size() / 2] ^= 4; });
       },
       false},
      {"truncated",
       [](const std::string& p, TempDir&) {
         edit_images(p, [](std::string& b) { b.resize(b.size() - 9); });
       },
       false},
      {"its graph index cut short, the checksum made to match",
       [](const std::string& p, TempDir&) {
         // The scoring rows read, the graph index (read at once, last in
         // the file) does not: the open reads both from the rows.
         edit_images(p, [](std::string& b) {
           b.erase(b.size() - 9, 1);
           const uint64_t sum = XXH3_64bits(b.data(), b.size() - 8);
           std::memcpy(b.data() + b.size() - 8, &sum, sizeof sum);
         });
       },
       false},
      {"another database's",
       [](const std::string& p, TempDir& dir) {
         const std::string other = dir.file("other.db");
         prepare(other, false);
         std::filesystem::copy_file(other + "-img", p + "-img",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    prepare(path, false);
    ASSERT_TRUE(std::filesystem::exists(path + "-img"));
    c.after_save(path, dir);
    change_behind(path);
    auto db = VexlorDB::open(path, kDim);
    EXPECT_EQ(importance_of_m0(*db), c.used ? 0.5 : 0.9);
    // Loaded or read, the graph links the memory to its entity.
    db->with_graph_read([](const GraphIndex& g) {
      const std::vector<std::string_view> names = g.entities_for_memory("m0");
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0], "alice");
    });
  }
}

// What an open with the file reads of the graph index is what an open from
// the rows reads, node for node and list for list, also after a session
// whose index was kept up in another order than the rows give (here: a
// second claim between two entities, which the writers' upkeep puts in
// place of the first, and a link added before the other).
TEST(SavedImagesTest, HoldTheGraphIndexTheRowsGive) {
  TempDir dir;
  const std::string path = dir.file("db");
  prepare(path, false);
  {
    auto db = VexlorDB::open(path, kDim);
    db->write([](Connection& c) {
      for (const char* rel : {"knows", "works_with"}) {
        c.execute("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES "
                  "(?1, 'alice', 'bob', ?1, ?2, 1)",
                  rel, std::string_view(rel) == "knows" ? 0.5 : 1.0);
      }
      c.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'alice')");
      c.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'bob')");
    });
    db->with_graph_write([](GraphIndex& g) {
      g.add_edge("alice", "bob", 0.5f);
      g.add_edge("alice", "bob", 1.0f);
      g.link_memory("m1", "bob");
      g.link_memory("m1", "alice");
    });
    db->close();
  }
  auto db = VexlorDB::open(path, kDim);
  ConnectionGuard w = db->writer();
  const GraphIndex from_rows = GraphIndex::build_from_db(*w);
  db->with_graph_read([&](const GraphIndex& loaded) {
    EXPECT_EQ(loaded.differences(from_rows, 10), std::vector<std::string>{});
    EXPECT_EQ(loaded.edge_weights("alice", "bob"), (std::vector<float>{0.5f, 1.0f}));
  });
}

// In an encrypted database the file is sealed: it shows no rid, and it
// loads only under the database's key.
TEST(SavedImagesTest, SealedInEncryptedDatabase) {
  TempDir dir;
  const std::string path = dir.file("db");
  prepare(path, true);
  EXPECT_EQ(read_images(path).find("alice"), std::string::npos);
  change_behind(path);
  auto db = VexlorDB::open_encrypted(path, kDim, kMasterKey);
  EXPECT_EQ(importance_of_m0(*db), 0.5);
}

}  // namespace
}  // namespace vexlordb
