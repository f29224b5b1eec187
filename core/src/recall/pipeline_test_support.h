// Test helpers for the recall pipeline's tests (header-only, not part of the
// library): an in-memory engine of dimension 8 and memories with chosen
// vectors and scoring fields.

#ifndef VEXLORDB_RECALL_PIPELINE_TEST_SUPPORT_H_
#define VEXLORDB_RECALL_PIPELINE_TEST_SUPPORT_H_

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hlc.h"
#include "base/ids.h"
#include "base/time.h"
#include "engine/engine.h"
#include "memories/write_test_support.h"
#include "recall/recall.h"

namespace vexlordb::testing {

inline constexpr size_t kRecallDim = 8;

// The unit vector along axis `i`, scaled.
inline std::vector<float> axis(size_t i, float scale = 1.0f) {
  std::vector<float> v(kRecallDim, 0.0f);
  v[i] = scale;
  return v;
}

// cos(angle to axis 0) = `cosine`, in the plane of axes 0 and `other`.
inline std::vector<float> at_cosine(double cosine, size_t other = 1) {
  std::vector<float> v(kRecallDim, 0.0f);
  v[0] = static_cast<float>(cosine);
  v[other] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - cosine * cosine)));
  return v;
}

inline std::vector<std::string> rids_of(const std::vector<RecallResult>& results) {
  std::vector<std::string> rids;
  for (const RecallResult& r : results) rids.push_back(r.rid);
  return rids;
}

inline const RecallResult* find_rid(const std::vector<RecallResult>& results,
                                    const std::string& rid) {
  for (const RecallResult& r : results) {
    if (r.rid == rid) return &r;
  }
  return nullptr;
}

inline bool has_reason(const RecallResult& r, std::string_view reason) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), reason) !=
         r.why_retrieved.end();
}

class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", kRecallDim); }

  // Stores a memory (in the vector index unless its tier is not "hot") and
  // returns its rid.
  std::string add(std::vector<float> embedding, std::string text = "a stored memory",
                  std::function<void(StoredMemory&)> edit = {}) {
    StoredMemory m;
    m.rid = new_id();
    m.text = std::move(text);
    m.embedding = std::move(embedding);
    if (edit) edit(m);
    store_memory(*db_, m);
    return m.rid;
  }

  // Changes scoring fields in the cache and the row alike.
  void set_fields(const std::string& rid, double valence, double certainty,
                  const std::string& domain = "general", const std::string& source = "user") {
    db_->write([&](Connection& c) {
      c.execute("UPDATE memories SET valence = ?1, certainty = ?2, domain = ?3, source = ?4 "
                "WHERE rid = ?5",
                valence, certainty, domain, source, rid);
    });
    db_->scoring_cache().with_write([&](ScoringWriter& rows) {
      rows.update(rid, [&](ScoringRow& row) {
        row.valence = valence;
        row.certainty = certainty;
        row.domain = domain;
        row.source = source;
      });
    });
  }

  // An active, selected supersedes link unless told otherwise.
  void supersede(const std::string& newer, const std::string& older,
                 const std::string& status = "active", const std::string& selection = "selected") {
    db_->write([&](Connection& c) {
      c.execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
                "selection_state, created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, "
                "'supersedes', ?4, ?5, ?6, ?7, 'test')",
                new_id(), newer, older, status, selection, now_secs(), Blob(16, 0));
    });
  }

  std::vector<RecallResult> recall(RecallQuery q) { return recall::recall(*db_, q); }

  RecallQuery query(size_t top_k, std::vector<float> embedding = axis(0)) {
    return RecallQuery(std::move(embedding), top_k);
  }

  int64_t impressions() { return query_int(*db_, "SELECT COUNT(*) FROM recall_impressions"); }

  std::shared_ptr<VexlorDB> db_;
};

}  // namespace vexlordb::testing

#endif  // VEXLORDB_RECALL_PIPELINE_TEST_SUPPORT_H_
