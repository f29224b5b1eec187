#include "recall/recall.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "engine/engine.h"
#include "recall/pipeline.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vexlordb::recall {

namespace {

constexpr std::string_view kRecallLogTarget = "vexlordb::engine::recall";

// Runs of the pipeline before a recall gives up on corrections that keep
// landing during its runs.
constexpr uint32_t kMaxRuns = 8;
// Wait iterations for a half-published correction, and how often one of
// them yields the processor instead of spinning.
constexpr uint64_t kMaxWaitIterations = uint64_t{1} << 20;
constexpr uint64_t kYieldEvery = 1024;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The publication sequence once it is even (no correction half published).
// Throws RecallContended(runs) when it stays odd for 2^20 iterations.
uint64_t wait_for_even_sequence(VexlorDB& db, uint32_t runs) {
  uint64_t seq = db.publication_seq().load();
  for (uint64_t iteration = 1; seq % 2 != 0; ++iteration) {
    if (iteration >= kMaxWaitIterations) throw VexlorDbError::RecallContended(runs);
    if (iteration % kYieldEvery == 0) {
      std::this_thread::yield();
    } else {
      spin_pause();
    }
    seq = db.publication_seq().load();
  }
  return seq;
}

std::string opt_field(const std::optional<std::string>& v) { return v ? *v : "none"; }

void log_start(const RecallQuery& q) {
  // The query text is never logged: only its length.
  LOG_INFO(kRecallLogTarget, "recall",
           {{"time_window", q.time_window ? format_f64(q.time_window->first) + ".." +
                                                format_f64(q.time_window->second)
                                          : "none"},
            {"memory_type", opt_field(q.memory_type)},
            {"include_consolidated", q.include_consolidated ? "true" : "false"},
            {"query_text_len", q.query_text ? std::to_string(q.query_text->size()) : "none"},
            {"skip_reinforce", q.skip_reinforce ? "true" : "false"},
            {"domain", opt_field(q.domain)},
            {"source", opt_field(q.source)},
            {"certainty_min", q.certainty_min ? format_f64(*q.certainty_min) : "none"},
            {"order", opt_field(q.order)},
            {"include_superseded", q.include_superseded ? "true" : "false"},
            {"top_k", std::to_string(q.top_k)},
            {"expand_entities", q.expand_entities ? "true" : "false"},
            {"namespace", opt_field(q.namespace_)}});
}

}  // namespace

std::vector<RecallResult> recall(VexlorDB& db, const RecallQuery& query) {
  return recall(db, query, nullptr);
}

std::vector<RecallResult> recall(VexlorDB& db, const RecallQuery& query,
                                 scoring::EvidenceScale* similarity_scale) {
  // Reads only: the bookkeeping it leaves is queued for others to commit.
  const ReadingPath reading;
  log_start(query);
  // What other engines committed to the file is searched too.
  db.follow_other_engines();
  uint32_t runs = 0;
  while (true) {
    const uint64_t expected = wait_for_even_sequence(db, runs);
    std::optional<std::vector<RecallResult>> results = run_pipeline(db, query, expected, similarity_scale);
    if (results) {
      LOG_DEBUG(kRecallLogTarget, "recall finished",
                {{"results", std::to_string(results->size())},
                 {"runs", std::to_string(runs + 1)}});
      return std::move(*results);
    }
    // A correction landed during the run: run again on the new state.
    if (++runs >= kMaxRuns) throw VexlorDbError::RecallContended(kMaxRuns);
  }
}

}  // namespace vexlordb::recall
