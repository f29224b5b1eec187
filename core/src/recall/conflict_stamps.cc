#include "recall/conflict_stamps.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/statement_cache.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb::recall {

namespace {

// U+26A0 WARNING SIGN and U+2014 EM DASH.
constexpr std::string_view kWarningSign = "\xE2\x9A\xA0 ";
constexpr std::string_view kEmDash = "\xE2\x80\x94";

}  // namespace

void stamp_open_conflicts(VexlorDB& db, std::vector<RecallResult>& results) {
  stamp_open_conflicts(db, results, std::vector<bool>(results.size(), true));
}

void stamp_open_conflicts(VexlorDB& db, std::vector<RecallResult>& results,
                          const std::vector<bool>& has_open) {
  if (std::find(has_open.begin(), has_open.end(), true) == has_open.end()) return;
  // Committed state is enough: a read connection, so a recall never waits
  // for a write in progress.
  ConnectionGuard conn = db.reader();
  // Most urgent first, then the newest detection, then the conflict id: a
  // total order over the rows, so every database holding the same rows
  // stamps the same three.
  CachedStatement st = cached_statement(*conn,
      "SELECT conflict_type, priority, memory_a, memory_b, conflict_id FROM conflicts WHERE "
      "status = 'open' AND (memory_a = ?1 OR memory_b = ?1) ORDER BY CASE priority WHEN "
      "'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 ELSE 3 END, detected_at DESC, "
      "conflict_id LIMIT 3");
  for (size_t i = 0; i < results.size(); ++i) {
    if (i >= has_open.size() || !has_open[i]) continue;
    RecallResult& result = results[i];
    st->reset();
    st->bind(1, result.rid);
    while (st->step()) {
      // A damaged conflict row stamps nothing (logged).
      std::optional<std::array<std::string, 4>> values = unless_damaged(
          SealedRow{"conflict", st->column_text_view(4)}, [&] {
            return std::array{st->checked_text(0), st->checked_text(1), st->checked_text(2),
                              st->checked_text(3)};
          });
      if (!values) continue;
      auto& [type, priority, memory_a, memory_b] = *values;
      std::string other = memory_a == result.rid ? std::move(memory_b) : std::move(memory_a);
      result.why_retrieved.push_back(str_cat(kWarningSign, "unresolved ", priority,
                                             " conflict (", type, ") with ", other, " ", kEmDash,
                                             " verify before relying"));
      if (std::find(result.disputed_with.begin(), result.disputed_with.end(), other) ==
          result.disputed_with.end()) {
        result.disputed_with.push_back(std::move(other));
      }
    }
  }
}

}  // namespace vexlordb::recall
