/*
 * Reads and writes the category and member tables in SQL. A learning call checks its input first,
 * then in one transaction stamps the rows, ensures the category, upserts each member and logs the
 * outcome. On an encrypted database learned tokens are stored keyed while seed tokens stay plain,
 * so lookups bind both forms of a token and listings open the sealed display. Lookups turn a
 * failure into "none", listings skip a damaged row, and the writing functions throw.
 */
#include "conflicts/substitution_store.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/ids.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"
#include "conflicts/substitution_token_form.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::conflicts {
namespace {

// How errors and logs name a member row and a category row.
constexpr std::string_view kMemberNoun = "substitution member";
constexpr std::string_view kCategoryNoun = "substitution category";

// The subquery counts active members only, so a category whose members are all pending is listed
// with 0.
constexpr std::string_view kListCategories =
    "SELECT c.id, c.name, c.conflict_mode, c.status, (SELECT COUNT(*) FROM substitution_members "
    "m WHERE m.category_id = c.id AND m.status = 'active') AS member_count FROM "
    "substitution_categories c ORDER BY c.name";

constexpr std::string_view kListMembers =
    "SELECT m.id, c.name, m.token_normalized, m.token_display, m.confidence, m.source, m.status "
    "FROM substitution_members m JOIN substitution_categories c ON c.id = m.category_id WHERE "
    "c.name = ?1 ORDER BY m.confidence DESC, m.token_normalized";

// ?1 the plain token, ?2 its keyed form (the same text on a plain database).
constexpr std::string_view kFindMemberCategory =
    "SELECT c.id, c.name FROM substitution_members m JOIN substitution_categories c ON c.id = "
    "m.category_id WHERE m.token_normalized IN (?1, ?2) AND m.status = 'active' LIMIT 1";

// Joins the member table to itself: m1 holds the first token and m2 the second, tied by category.
// Each side accepts the plain or the keyed form on its own, so a plain seed member can pair with a
// keyed learned one.
constexpr std::string_view kSharedCategory =
    "SELECT c.name, c.conflict_mode FROM substitution_members m1 JOIN substitution_members m2 ON "
    "m1.category_id = m2.category_id JOIN substitution_categories c ON c.id = m1.category_id "
    "WHERE m1.token_normalized IN (?1, ?2) AND m2.token_normalized IN (?3, ?4) AND m1.status = "
    "'active' AND m2.status = 'active' AND m1.confidence >= 0.6 AND m2.confidence >= 0.6 AND "
    "c.status = 'active' LIMIT 1";

// ?11 is the rank of the incoming source, and the CASE gives the rank of the stored one. With
// 'llm_suggested' stored, 'user_confirmed' gives 2 > 1 and overwrites; against another rank 2
// source, 2 > 2 is false and no row changes. The id, created_at and context_hint are absent from
// the SET list, so they survive an overwrite.
constexpr std::string_view kUpsertMember =
    "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
    "confidence, source, status, context_hint, created_at, updated_at, hlc, origin_actor) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, ?9, ?10) ON CONFLICT(category_id, "
    "token_normalized) DO UPDATE SET token_display = excluded.token_display, confidence = "
    "excluded.confidence, source = excluded.source, status = excluded.status, updated_at = "
    "excluded.updated_at, hlc = excluded.hlc, origin_actor = excluded.origin_actor WHERE ?11 > "
    "CASE substitution_members.source WHEN 'seed' THEN 3 WHEN 'user_confirmed' THEN 2 WHEN "
    "'llm_suggested' THEN 1 ELSE 2 END";

void refuse_seed_source(std::string_view source) {
  if (source == kSourceSeed) {
    throw VexlorDbError::InvalidInput(
        "the source \"seed\" is reserved for the built-in categories");
  }
}

// Text made only of Unicode spaces counts as empty. The trimming serves this test alone: the
// caller's text is stored with its spaces.
void require_text(std::string_view what, std::string_view text) {
  if (trim_unicode_space(text).empty()) {
    throw VexlorDbError::InvalidInput(str_cat(what, " is empty"));
  }
  if (invalid_utf8_offset(text)) {
    throw VexlorDbError::InvalidInput(str_cat(what, " is not valid UTF-8"));
  }
}

}  // namespace

// The CASE in kUpsertMember repeats these numbers in SQL. Change both together, or the upsert will
// compare ranks from two different scales.
uint8_t source_rank(std::string_view source) {
  if (source == kSourceSeed) return 3;
  if (source == kSourceLlmSuggested) return 1;
  return 2;  // user_confirmed and any caller-chosen source
}

std::vector<SubstitutionCategory> substitution_categories(VexlorDB& db) {
  ConnectionGuard conn = db.writer();
  Statement st = conn->prepare(kListCategories);
  std::vector<SubstitutionCategory> out;
  while (st.step()) {
    // An empty result means the row was judged damaged; the loop skips it and goes on with the
    // rest.
    std::optional<SubstitutionCategory> category = intact_listed_row(
        st, kCategoryNoun, [&](const std::string& id) -> SubstitutionCategory {
          return {id, st.checked_text(1), st.checked_text(2), st.checked_text(3),
                  st.checked_int64(4)};
        });
    if (category) out.push_back(std::move(*category));
  }
  return out;
}

std::vector<SubstitutionMember> substitution_members(VexlorDB& db,
                                                     std::string_view category_name) {
  std::vector<SubstitutionMember> out;
  {
    // The block limits how long the writer connection is held. The statement is declared after the
    // guard, so it is destroyed before the connection is given up.
    ConnectionGuard conn = db.writer();
    Statement st = conn->prepare(kListMembers);
    st.bind(1, category_name);
    while (st.step()) {
      std::optional<SubstitutionMember> member = intact_listed_row(
          st, kMemberNoun, [&](const std::string& id) -> SubstitutionMember {
            return {id,
                    st.checked_text(1),
                    st.checked_text(2),
                    st.checked_text(3),
                    st.checked_double(4),
                    st.checked_text(5),
                    st.checked_text(6)};
          });
      if (member) out.push_back(std::move(*member));
    }
  }
  // Open keyed members outside the lock. Their order stays that of the
  // stored (keyed) token within one confidence, which reveals nothing. A
  // display that does not open is damage: that member is left out.
  if (const EncryptionProvider* provider = db.encryption()) {
    std::erase_if(out, [&](SubstitutionMember& m) {
      // Plain rows, such as seed members, are kept just as they were read, even on an encrypted
      // database.
      if (!MemberTokenForm::is_keyed(m.token_normalized)) return false;
      const SealedRow row{kMemberNoun, m.id};
      std::optional<std::string> display = unless_damaged(
          row, [&] { return open_sealed_text(provider, row, "token_display", m.token_display); });
      if (!display) return true;
      m.token_display = std::move(*display);
      // The stored token is a keyed form and of no use to a reader. Lower-casing the opened
      // display rebuilds the plain token the same way learn_category_members first derived it.
      m.token_normalized = text::to_lower(m.token_display);
      return false;
    });
  }
  return out;
}

std::optional<CategoryRef> find_member_category(Connection& conn, const MemberTokenForm& form,
                                                std::string_view token) {
  try {
    CachedStatement st = cached_statement(conn, kFindMemberCategory);
    // Both forms are bound because the caller cannot know whether the token is a plain seed member
    // or a keyed learned one.
    st->bind_all(token, form.lookup_form(token));
    if (!st->step()) return std::nullopt;
    return CategoryRef{st->checked_text(0), st->checked_text(1)};
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
}

std::optional<CategoryRef> find_member_category(VexlorDB& db, std::string_view token) {
  try {
    ConnectionGuard conn = db.writer();
    // Builds the form anew on each call. A caller with many tokens to look up can build it once
    // and use the Connection overload.
    const MemberTokenForm form = MemberTokenForm::for_lookup(db, *conn);
    return find_member_category(*conn, form, token);
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
}

// Binds each token next to its keyed form, in the order kSharedCategory expects: ?1 and ?2 for
// token_a, ?3 and ?4 for token_b. Swapping within a pair is harmless; mixing the pairs is not.
std::optional<std::pair<std::string, std::string>> shared_category(
    Connection& conn, const MemberTokenForm& form, std::string_view token_a,
    std::string_view token_b) {
  try {
    CachedStatement st = cached_statement(conn, kSharedCategory);
    st->bind_all(token_a, form.lookup_form(token_a), token_b, form.lookup_form(token_b));
    if (!st->step()) return std::nullopt;
    return std::pair(st->checked_text(0), st->checked_text(1));
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
}

// Ticks the engine's clock, so take one stamp per operation and pass it on. A stamp per row would
// give rows of one call different times.
RowStamp new_row_stamp(VexlorDB& db) {
  return RowStamp{now_secs(), db.tick_hlc().to_bytes(), db.actor_id()};
}

// Tries the insert first and lets the unique name decide, so no separate existence check is
// needed. `status` applies only to a new row: asking for "active" does not lift a provisional
// category.
EnsuredCategory ensure_substitution_category(Connection& conn, std::string_view name,
                                             std::string_view status, const RowStamp& stamp) {
  const std::string new_category_id = new_id();
  const bool created =
      conn.execute(
          "INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, "
          "updated_at, hlc, origin_actor) VALUES (?1, ?2, 'exclusive', ?3, ?4, ?4, ?5, ?6) ON "
          "CONFLICT(name) DO NOTHING",
          new_category_id, name, status, stamp.now, std::span<const uint8_t>(stamp.hlc),
          stamp.origin_actor) > 0;
  // The id is read back in both cases, since on a conflict new_category_id was never stored.
  Statement st = conn.prepare("SELECT id FROM substitution_categories WHERE name = ?1");
  st.bind(1, name);
  if (!st.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  return {st.checked_text(0), created};
}

bool add_member_to_category(Connection& conn, const MemberTokenForm& form,
                            const NewMember& member, const RowStamp& stamp) {
  refuse_seed_source(member.source);
  // Also serves as a marker: the check after the upsert compares the stored id with it to tell an
  // insert from an overwrite.
  const std::string candidate_id = new_id();
  const uint8_t rank = source_rank(member.source);
  // The upsert copies this status too, so a rank 2 source that overwrites a pending suggestion
  // also makes it active.
  const std::string_view status = member.source == kSourceLlmSuggested ? "pending" : "active";

  // A token the category holds in plain form (a seed member) is addressed
  // as it stands, so it is never duplicated by a keyed row.
  bool keyed = form.keyed();
  if (keyed) {
    Statement plain = conn.prepare(
        "SELECT 1 FROM substitution_members WHERE category_id = ?1 AND token_normalized = ?2");
    plain.bind_all(member.category_id, member.token_normalized);
    keyed = !plain.step();
  }
  // The token and the display must take the same form, because the listing decides from the token
  // alone whether to open the display.
  const std::string token = keyed ? form.lookup_form(member.token_normalized)
                                  : member.token_normalized;
  const std::string display =
      keyed ? form.stored_display(member.token_display) : member.token_display;

  CachedStatement upsert = cached_statement(conn, kUpsertMember);
  upsert->bind_all(candidate_id, member.category_id, token, display, member.confidence,
                   member.source, status, stamp.now, std::span<const uint8_t>(stamp.hlc),
                   stamp.origin_actor, static_cast<int64_t>(rank));
  // No row changed: the category already holds this token from a source of equal or higher rank.
  if (upsert->run() == 0) return false;

  try {
    Statement check = conn.prepare(
        "SELECT id = ?1 FROM substitution_members WHERE category_id = ?2 AND token_normalized = "
        "?3");
    // A changed row may be new or overwritten. An overwrite keeps its old id, so only a true
    // insert carries candidate_id.
    check.bind_all(candidate_id, member.category_id, token);
    return check.step() && check.column_int64(0) != 0;
  } catch (const VexlorDbError&) {
    return false;
  }
}

// Input is checked in full before the transaction opens, so one bad token at the end of the list
// stops the call with nothing written.
uint64_t learn_category_members(VexlorDB& db, std::string_view category_name,
                                std::span<const SubmittedMember> members,
                                std::string_view source) {
  refuse_seed_source(source);
  require_text("category name", category_name);
  require_text("source", source);
  for (size_t i = 0; i < members.size(); ++i) {
    const SubmittedMember& m = members[i];
    require_text(str_cat("token ", i), m.token);
    // Written as a negated range test so that NaN is refused: each comparison with NaN is false,
    // which makes the negation true.
    if (!(m.confidence >= 0.0 && m.confidence <= 1.0)) {
      throw VexlorDbError::InvalidInput(str_cat("confidence of token ", i, " is ",
                                                format_f64(m.confidence),
                                                "; it must lie in [0, 1]"));
    }
  }

  const int64_t gen = db.applied_generation();
  return db.write([&](Connection& conn) {
    const RowStamp stamp = new_row_stamp(db);
    const MemberTokenForm form = MemberTokenForm::for_write(db, conn);
    // Ensured even for an empty member list, so such a call can still create the category.
    const EnsuredCategory category =
        ensure_substitution_category(conn, category_name, kCategoryActive, stamp);
    if (category.created) {
      db.log_op_in_tx(conn, "category_create", std::nullopt,
                      {{"category_id", category.id},
                       {"name", category_name},
                       {"source", source}},
                      std::nullopt, std::nullopt, gen);
    }
    uint64_t added = 0;
    // Only inserts are counted. Submitting "Foo" and "foo" to a category without that token stores
    // one member displayed as "Foo": the second has the same normalised token and an equal rank,
    // so `added` is 1 while total_submitted is 2.
    for (const SubmittedMember& m : members) {
      const NewMember member{category.id, text::to_lower(m.token), m.token, m.confidence,
                             std::string(source)};
      if (add_member_to_category(conn, form, member, stamp)) ++added;
    }
    db.log_op_in_tx(conn, "member_add", std::nullopt,
                    {{"category_id", category.id},
                     {"category_name", category_name},
                     {"source", source},
                     {"members_added", added},
                     {"total_submitted", members.size()}},
                    std::nullopt, std::nullopt, gen);
    return added;
  });
}

// Works by deletion alone. Members with the source "seed" are not rewritten, so one whose
// confidence was raised keeps the raised value.
uint64_t reset_category_to_seed(VexlorDB& db, std::string_view category_name) {
  const int64_t gen = db.applied_generation();
  return db.write([&](Connection& conn) {
    Statement find = conn.prepare("SELECT id FROM substitution_categories WHERE name = ?1");
    find.bind(1, category_name);
    // Thrown before the delete and the log entry, so an unknown name changes nothing.
    if (!find.step()) throw VexlorDbError::NotFoundOf("category", category_name);
    const std::string id = find.checked_text(0);
    const auto removed = static_cast<uint64_t>(conn.execute(
        "DELETE FROM substitution_members WHERE category_id = ?1 AND source != 'seed'", id));
    // Logged even when no member was removed, with members_removed at 0.
    db.log_op_in_tx(conn, "category_reset", std::nullopt,
                    {{"category_id", id},
                     {"category_name", category_name},
                     {"members_removed", removed}},
                    std::nullopt, std::nullopt, gen);
    return removed;
  });
}

}  // namespace vexlordb::conflicts
