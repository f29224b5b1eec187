/*
 * Changes a conflict's kind and uses the words in which its two memories differ to teach the
 * substitution categories. Within one write transaction the memories are read and decrypted, their
 * word sets are compared, a Lesson promotes, extends or invents category members, the conflict row
 * is updated, and a log entry records the words and what was learned. That entry is also input for
 * later calls: a new category is invented only for a pair of words that earlier entries already
 * hold. The entry is therefore written after the learning.
 */
#include "conflicts/substitution_reclassify.h"

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/error.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "conflicts/conflict_store.h"
#include "conflicts/substitution_store.h"
#include "conflicts/substitution_token_form.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"

namespace vexlordb::conflicts {
namespace {

// A differing word that is an active member of a category.
struct Hit {
  std::string word;
  CategoryRef category;
};

// Keeps the order of the words and leaves out those without a category, so an empty result means
// that this side has nothing to promote or extend from.
std::vector<Hit> category_hits(Connection& conn, const MemberTokenForm& form,
                               const std::vector<std::string>& words) {
  std::vector<Hit> hits;
  for (const std::string& word : words) {
    if (std::optional<CategoryRef> category = find_member_category(conn, form, word)) {
      hits.push_back({word, std::move(*category)});
    }
  }
  return hits;
}

// The plain text of a memory, or the empty text when there is none.
std::string memory_text(VexlorDB& db, Connection& conn, const std::string& rid) {
  Statement st = conn.prepare("SELECT text FROM memories WHERE rid = ?1");
  st.bind(1, rid);
  // A missing memory reads as empty text, so all the words of the other memory then count as
  // differing.
  if (!st.step()) return {};
  return decrypt_text(db.encryption(), st.checked_text(0));
}

std::vector<std::string> meaningful(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (is_meaningful_word(w)) out.push_back(w);
  }
  return out;
}

// Matches every word of the four word lists of an entry; a payload that is
// not JSON has none.
constexpr std::string_view kCountPairs =
    "WITH entries(id, payload) AS (SELECT rowid, CASE WHEN json_valid(payload) THEN payload "
    "ELSE '{}' END FROM oplog WHERE op_type = 'conflict_reclassify'), words(entry, word) AS ("
    "SELECT e.id, j.value FROM entries e, json_each(e.payload, '$.diff_a') j UNION ALL "
    "SELECT e.id, j.value FROM entries e, json_each(e.payload, '$.diff_b') j UNION ALL "
    "SELECT e.id, j.value FROM entries e, json_each(e.payload, '$.diff_a_keys') j UNION ALL "
    "SELECT e.id, j.value FROM entries e, json_each(e.payload, '$.diff_b_keys') j) "
    "SELECT COUNT(*) FROM (SELECT entry FROM words GROUP BY entry HAVING SUM(word = ?1) > 0 "
    "AND SUM(word = ?2) > 0)";

// Learns from one reclassification, on the caller's transaction.
class Lesson {
 public:
  // Only references are kept: the connection, the token form and the stamp must outlive the
  // lesson.
  Lesson(Connection& conn, const MemberTokenForm& form, const RowStamp& stamp)
      : conn_(conn), form_(form), stamp_(stamp) {}

  // The order matters. Promotion runs first and marks its words as handled, so that extension
  // neither starts from them nor adds them elsewhere. Extension then runs from side a to side b
  // and back, sharing the same marks. Invention is left for the case where no word on either side
  // has a category.
  void learn(const std::vector<std::string>& diff_a, const std::vector<std::string>& diff_b) {
    const std::vector<Hit> hits_a = category_hits(conn_, form_, diff_a);
    const std::vector<Hit> hits_b = category_hits(conn_, form_, diff_b);
    if (!hits_a.empty() && !hits_b.empty()) promote(hits_a, hits_b);
    extend(hits_a, diff_b);
    extend(hits_b, diff_a);
    if (hits_a.empty() && hits_b.empty()) invent(diff_a, diff_b);
  }

  std::vector<LearnedMember>& learned() { return learned_; }
  std::optional<std::string>& category_created() { return category_created_; }

 private:
  // A word is reported once, with the first category noted for it; later notes for the same word
  // change nothing. The set filled here is also what extend() consults.
  void note(const std::string& word, const std::string& category, bool is_new) {
    if (handled_.insert(word).second) learned_.push_back({word, category, is_new});
  }

  // Both members of a shared category are confirmed.
  void promote(const std::vector<Hit>& hits_a, const std::vector<Hit>& hits_b) {
    for (const Hit& x : hits_a) {
      for (const Hit& y : hits_b) {
        if (x.category.id != y.category.id) continue;
        // The stored source is replaced only when its rank is below that of a user confirmation: a
        // suggested member becomes confirmed, while a seed member, ranked 3, keeps its source.
        // Confidence becomes 1.0 in either case. Each word is matched in its plain and its lookup
        // form, so a row stored in either form is found.
        conn_.execute(
            "UPDATE substitution_members SET confidence = 1.0, source = CASE WHEN ?1 > CASE "
            "substitution_members.source WHEN 'seed' THEN 3 WHEN 'user_confirmed' THEN 2 WHEN "
            "'llm_suggested' THEN 1 ELSE 2 END THEN 'user_confirmed' ELSE source END, "
            "updated_at = ?2 WHERE category_id = ?3 AND token_normalized IN (?4, ?5, ?6, ?7)",
            static_cast<int64_t>(source_rank(kSourceUserConfirmed)), stamp_.now, x.category.id,
            x.word, form_.lookup_form(x.word), y.word, form_.lookup_form(y.word));
        // Promoted words were members already, hence not new.
        note(x.word, x.category.name, false);
        note(y.word, x.category.name, false);
      }
    }
  }

  // A lone uncategorised meaningful word of the other side joins the
  // category of each hit not yet handled.
  void extend(const std::vector<Hit>& hits, const std::vector<std::string>& other_side) {
    // If "mysql" is a hit and the other side's only meaningful word without a category is "newdb",
    // then "newdb" joins the category of "mysql". With two such words it is unclear which one was
    // substituted, so nothing is added. The candidates are collected anew for each hit, because a
    // word added for one hit is handled and must not join the category of the next.
    for (const Hit& hit : hits) {
      if (handled_.contains(hit.word)) continue;
      std::vector<std::string> candidates;
      for (const std::string& w : other_side) {
        if (!is_meaningful_word(w) || handled_.contains(w)) continue;
        if (!find_member_category(conn_, form_, w)) candidates.push_back(w);
      }
      if (candidates.size() != 1) continue;
      const std::string& c = candidates.front();
      const bool is_new = add_member_to_category(
          conn_, form_, {hit.category.id, c, c, 1.0, std::string(kSourceUserConfirmed)}, stamp_);
      // Noted even when the member was not new, so that the word still counts as handled.
      note(c, hit.category.name, is_new);
    }
  }

  // A pair of lone words seen together before becomes a provisional
  // category.
  void invent(const std::vector<std::string>& diff_a, const std::vector<std::string>& diff_b) {
    const std::vector<std::string> a = meaningful(diff_a);
    const std::vector<std::string> b = meaningful(diff_b);
    if (a.size() != 1 || b.size() != 1) return;
    // The entry of the current call is not yet logged at this point, so the count covers earlier
    // reclassifications only. The first time a pair is seen it gives 0 and nothing is made; the
    // second time it gives at least 1. A failed count also gives 0 and so only skips the
    // invention.
    if (count_reclassify_pair_occurrences(conn_, form_, a[0], b[0]) <= 0) return;
    const std::string name = category_name(a[0], b[0]);
    const EnsuredCategory category =
        ensure_substitution_category(conn_, name, kCategoryProvisional, stamp_);
    const std::string source(kSourceUserConfirmed);
    const bool a_new = add_member_to_category(conn_, form_, {category.id, a[0], a[0], 1.0, source},
                                              stamp_);
    const bool b_new = add_member_to_category(conn_, form_, {category.id, b[0], b[0], 1.0, source},
                                              stamp_);
    // The category may have existed already; it is reported as created only when this call made
    // it.
    if (category.created) category_created_ = name;
    note(a[0], name, a_new);
    note(b[0], name, b_new);
  }

  std::string category_name(const std::string& a, const std::string& b) const {
    if (!form_.keyed()) return str_cat("learned_", a, "_", b);
    // The prefix marks a keyed token and tells nothing about the word, so it is cut off before the
    // 16 digits are taken.
    const size_t digits_at = kKeyedTokenPrefix.size();
    return str_cat("learned_", form_.lookup_form(a).substr(digits_at, 16), "_",
                   form_.lookup_form(b).substr(digits_at, 16));
  }

  Connection& conn_;
  const MemberTokenForm& form_;
  const RowStamp& stamp_;
  // Words already promoted, added or noted; shared by all steps of one lesson.
  WordSet handled_;
  std::vector<LearnedMember> learned_;
  std::optional<std::string> category_created_;
};

// Keeps the order of the words, so each keyed list runs parallel to its plain one.
nlohmann::json keyed_words(const MemberTokenForm& form, const std::vector<std::string>& words) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& w : words) out.push_back(form.lookup_form(w));
  return out;
}

}  // namespace

const char* reclassified_priority(std::string_view new_type) {
  return default_priority(new_type);
}

ReclassifyResult reclassify_conflict(VexlorDB& db, std::string_view conflict_id,
                                     std::string_view new_type) {
  // Checked before the transaction opens, so a bad kind fails without taking the writer.
  if (new_type.empty() || invalid_utf8_offset(new_type)) {
    throw VexlorDbError::InvalidInput("new conflict type must be non-empty UTF-8 text");
  }
  // Read before the write begins and passed on to the log entry at its end.
  const int64_t generation = db.applied_generation();
  return db.write([&](Connection& conn) {
    Statement find = conn.prepare(
        "SELECT conflict_type, memory_a, memory_b FROM conflicts WHERE conflict_id = ?1");
    find.bind(1, conflict_id);
    if (!find.step()) throw VexlorDbError::NotFoundOf("conflict", conflict_id);
    ReclassifyResult result{std::string(conflict_id), find.checked_text(0),
                            std::string(new_type), {}, std::nullopt};
    const std::string memory_a = find.checked_text(1);
    const std::string memory_b = find.checked_text(2);
    // The columns have been copied out; the reset ends the read of the conflicts table before the
    // update of the same table below.
    find.reset();

    const WordSet words_a = reclassify_token_set(memory_text(db, conn, memory_a));
    const WordSet words_b = reclassify_token_set(memory_text(db, conn, memory_b));
    // For "we use postgresql" and "we use mysql" this gives "postgresql" on one side and "mysql"
    // on the other; the shared words drop out.
    const std::vector<std::string> diff_a = words_missing_from(words_a, words_b);
    const std::vector<std::string> diff_b = words_missing_from(words_b, words_a);

    const RowStamp stamp = new_row_stamp(db);
    const MemberTokenForm form = MemberTokenForm::for_write(db, conn);
    Lesson lesson(conn, form, stamp);
    lesson.learn(diff_a, diff_b);
    // Moved out of the lesson, which must not be asked again after this.
    result.learned_members = std::move(lesson.learned());
    result.category_created = std::move(lesson.category_created());

    // The new kind is stored as given; one that is not known still gets a priority, "low".
    conn.execute("UPDATE conflicts SET conflict_type = ?1, priority = ?2 WHERE conflict_id = ?3",
                 new_type, reclassified_priority(new_type), conflict_id);

    nlohmann::json learned = nlohmann::json::array();
    for (const LearnedMember& m : result.learned_members) {
      learned.push_back(learned_member_to_json(m));
    }
    nlohmann::json payload = {
        {"conflict_id", conflict_id},
        {"old_type", result.old_type},
        {"new_type", new_type},
        {"diff_a", diff_a},
        {"diff_b", diff_b},
        {"learned_members", std::move(learned)},
        {"category_created", result.category_created ? nlohmann::json(*result.category_created)
                                                     : nlohmann::json(nullptr)},
    };
    // The keyed lists are formed from the local word lists and added beside the plain ones, and
    // only then are the plain ones sealed. Without the keyed lists a later pair count could not
    // find these words, as it compares lookup forms and cannot read sealed values.
    if (form.keyed()) {
      payload["diff_a_keys"] = keyed_words(form, diff_a);
      payload["diff_b_keys"] = keyed_words(form, diff_b);
      seal_payload(db.encryption(), payload, {"diff_a", "diff_b", "learned_members"});
    }
    // Logged on the same connection and transaction, so an exception here also undoes the learning
    // and the update. Once committed, the entry makes this pair of words count for the next call.
    db.log_op_in_tx(conn, "conflict_reclassify", std::string(conflict_id), payload,
                    std::nullopt, std::nullopt, generation);
    return result;
  });
}

int64_t count_reclassify_pair_occurrences(Connection& conn, const MemberTokenForm& form,
                                          std::string_view token_a, std::string_view token_b) {
  try {
    // Both words are compared in their lookup form, and the two sides of an entry are pooled: an
    // entry with "alder" on one side and "birch" on the other counts once, whichever word is
    // passed first.
    CachedStatement st = cached_statement(conn, kCountPairs);
    st->bind_all(form.lookup_form(token_a), form.lookup_form(token_b));
    return st->step() ? st->column_int64(0) : 0;
  } catch (const VexlorDbError&) {
    return 0;
  }
}

int64_t count_reclassify_pair_occurrences(VexlorDB& db, std::string_view token_a,
                                          std::string_view token_b) {
  // Takes the writer itself, so it is meant for callers that do not hold it; invent(), already
  // inside a write, uses the overload on its own connection. Taking the guard and making the form
  // stand inside the try, so their database errors give 0 as well.
  try {
    ConnectionGuard conn = db.writer();
    const MemberTokenForm form = MemberTokenForm::for_lookup(db, *conn);
    return count_reclassify_pair_occurrences(*conn, form, token_a, token_b);
  } catch (const VexlorDbError&) {
    return 0;
  }
}

}  // namespace vexlordb::conflicts
