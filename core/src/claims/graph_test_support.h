// Test fixture of the graph tables: an in-memory database with helpers
// that read rows, the op log and the graph index back.

#ifndef VEXLORDB_CLAIMS_GRAPH_TEST_SUPPORT_H_
#define VEXLORDB_CLAIMS_GRAPH_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb::claims::graph_testing {

class GraphTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void sql(const std::string& text) { db_->write([&](Connection& c) { c.exec(text); }); }
  int64_t count(const std::string& text) { return vexlordb::testing::query_int(*db_, text); }
  // Rows of a query as text, columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& text) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(text);
    std::vector<std::string> out;
    while (st.step()) {
      std::string row;
      for (int i = 0; i < st.column_count(); ++i) {
        if (i > 0) row += "|";
        row += st.is_null(i) ? "NULL" : st.column_text(i);
      }
      out.push_back(row);
    }
    return out;
  }
  // Payloads of the op-log entries of one type, oldest first.
  std::vector<nlohmann::json> payloads(const std::string& op_type) {
    std::vector<nlohmann::json> out;
    for (const std::string& p :
         rows("SELECT payload FROM oplog WHERE op_type = '" + op_type + "' ORDER BY rowid")) {
      out.push_back(nlohmann::json::parse(p));
    }
    return out;
  }
  // "neighbor:weight" of each edge of `name` in the graph index.
  std::vector<std::string> graph_neighbors(const std::string& name) {
    return db_->with_graph_read([&](const GraphIndex& g) {
      std::vector<std::string> out;
      if (auto id = g.node_id(name)) {
        for (const auto& e : g.neighbors(*id)) {
          out.push_back(g.node_name(e.neighbor) + ":" + std::to_string(e.weight));
        }
      }
      return out;
    });
  }
  // The memories the graph index links to `name`.
  std::vector<std::string> graph_memories(const std::string& name) {
    return db_->with_graph_read([&](const GraphIndex& g) {
      std::vector<std::string> out;
      if (auto id = g.node_id(name)) {
        for (const auto& rid : g.node_memories(*id)) out.emplace_back(rid);
      }
      return out;
    });
  }

  std::shared_ptr<VexlorDB> db_;
};

}  // namespace vexlordb::claims::graph_testing

#endif  // VEXLORDB_CLAIMS_GRAPH_TEST_SUPPORT_H_
