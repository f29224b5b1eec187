/*
 * Finds substitution categories that are ready to grow and returns one trigger for each, writing
 * nothing itself. A single joined query yields member rows sorted by category name, which are
 * folded into per-category tallies; a second pass drops those with too few members, no user
 * confirmation or a recent trigger log row. The cooldown starts only once the caller stores the
 * result, for instance through filter_and_persist_triggers. One reader connection serves both
 * passes.
 */
#include "cognition/trigger_gossip.h"

#include <array>
#include <string>
#include <utility>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "conflicts/substitution_token_form.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb::cognition {

namespace {

constexpr double kGossipCooldownSecs = 7 * 86400.0;
constexpr int64_t kMinConfirmed = 3;

// Running tally for one category, filled row by row while the member query is stepped.
struct Category {
  std::string id;
  std::string name;
  int64_t confirmed = 0;
  bool any_confirmed_by_user = false;
  std::string member_list;  // display texts joined with ", "
};

// `text` split at every ", " (empty pieces kept).
std::vector<std::string> split_members(const std::string& text) {
  // "Dog, Cat" gives "Dog" and then, from offset 5, "Cat"; an empty text gives one empty piece.
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = text.find(", "); at != std::string::npos; at = text.find(", ", start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::vector<Trigger> check_gossip_triggers(VexlorDB& db) {
  const EncryptionProvider* enc = db.encryption();
  std::vector<Category> categories;
  std::vector<Trigger> out;
  ConnectionGuard conn = db.reader();
  {
    Statement st = conn->prepare(
        "SELECT c.id, c.name, m.token_display, m.token_normalized, m.source, m.id FROM "
        "substitution_categories c JOIN substitution_members m ON m.category_id = c.id WHERE "
        "c.status IN ('active', 'provisional') AND m.status = 'active' AND m.source IN ('seed', "
        "'user_confirmed') ORDER BY c.name, m.rowid");
    while (st.step()) {
      // A member (or its category) holding a value of the wrong storage
      // class, or a learned member whose sealed display does not open, is
      // damaged: it is left out.
      const SealedRow row{"substitution member", st.column_text_view(5)};
      std::optional<std::array<std::string, 4>> member = unless_damaged(row, [&] {
        std::string display = st.checked_text(2);
        // The form of the normalized token, not the source column, decides whether the display
        // must be opened; otherwise it is used as stored.
        if (conflicts::MemberTokenForm::is_keyed(st.checked_text(3))) {
          display = open_sealed_text(enc, row, "token_display", display);
        }
        return std::array{st.checked_text(0), st.checked_text(1), std::move(display),
                          st.checked_text(4)};
      });
      if (!member) continue;
      auto& [id, name, display, source] = *member;
      // Comparing with the last entry is enough because the query sorts by category name; unsorted
      // rows would split a category into several entries with low counts.
      if (categories.empty() || categories.back().id != id) {
        categories.push_back({std::move(id), std::move(name)});
      }
      Category& c = categories.back();
      // The post-increment lets the first member see 0 and so go in without a separator.
      if (c.confirmed++ > 0) c.member_list += ", ";
      c.member_list += display;
      c.any_confirmed_by_user = c.any_confirmed_by_user || source != "seed";
    }
  }
  // Stays empty if the statement cannot be prepared, and then no category is held back by a
  // cooldown.
  std::optional<Statement> probe;
  try {
    probe.emplace(conn->prepare(
        "SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND created_at > ?2"));
  } catch (const VexlorDbError&) {
  }
  for (Category& c : categories) {
    // This counts member rows, not the pieces split later, so "Bird, Parrot" is one here but two
    // in the reason.
    if (c.confirmed < kMinConfirmed || !c.any_confirmed_by_user) continue;
    if (probe) {
      try {
        // The cutoff is exclusive: at now = 1000000 it is 395200, and a row created exactly then
        // no longer blocks.
        probe->bind_all(str_cat("gossip_", c.name), now_secs() - kGossipCooldownSecs);
        const bool cooling = probe->step() && probe->column_int64(0) != 0;
        // Resetting before the continue leaves the shared statement ready to be bound for the next
        // category.
        probe->reset();
        if (cooling) continue;
      } catch (const VexlorDbError&) {
        probe->reset();
      }
    }
    std::vector<std::string> members = split_members(c.member_list);
    Trigger& t = out.emplace_back();
    t.trigger_type = "gossip_expand_category";
    t.reason = str_cat("Category '", c.name, "' has ", members.size(),
                       " confirmed members and is ready for vocabulary expansion");
    t.urgency = 0.3;
    t.suggested_action =
        str_cat("Ask LLM to suggest additional members for the '", c.name, "' category");
    // The member list is moved only here, after its size has gone into the reason.
    t.context = {{"category_id", c.id},
                 {"category_name", c.name},
                 {"confirmed_members", std::move(members)}};
  }
  return out;
}

}  // namespace vexlordb::cognition
