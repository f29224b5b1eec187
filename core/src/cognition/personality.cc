/*
 * Computes, stores and reads back a small set of scores that describe the store's character. A
 * derivation gathers its inputs first, from the scoring cache and then from a reader connection,
 * turns them into four raw values, and then blends those into the stored rows inside one write
 * transaction. Both writing functions update rows that already exist and insert none. A row's
 * sample count links the calls: it decides whether a derivation replaces or blends the score, and
 * it sets the confidence.
 */
#include "cognition/personality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <set>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "cognition/pattern_support.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb::cognition {

namespace {

constexpr double kSecsPerWeek = 604800.0;
// How many of the newest active memories give the tone and the breadth.
constexpr size_t kNewestMemories = 100;
// How far one derivation moves a score towards its raw value.
constexpr double kBlend = 0.15;
// How errors and logs name a row of personality_traits.
constexpr std::string_view kTraitNoun = "personality trait";

// A NaN `x` comes out as `lo`, because std::max keeps its first argument when the comparison is
// false.
double clamp(double x, double lo, double hi) { return std::min(hi, std::max(lo, x)); }

// The count is returned as a double so that the ratios built from it keep their fractions: 3
// resolved of 4 conflicts is 0.75, not 0.
double count_of(Connection& conn, std::string_view sql) {
  Statement st = conn.prepare(sql);
  if (!st.step()) throw VexlorDbError::Database(str_cat("no row from: ", sql));
  return st.checked_double(0);
}

}  // namespace

PersonalityProfile get_personality(VexlorDB& db) {
  PersonalityProfile profile;
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      "SELECT trait_name, score, confidence, sample_count, updated_at FROM personality_traits "
      "ORDER BY trait_name");
  while (st.step()) {
    std::optional<PersonalityTrait> trait =
        intact_listed_row(st, kTraitNoun, [&](const std::string& name) {
          return PersonalityTrait{name, st.checked_double(1), st.checked_double(2),
                                  st.checked_int64(3), st.checked_double(4)};
        });
    if (!trait) continue;
    profile.updated_at = std::max(profile.updated_at, trait->updated_at);  // a NaN is passed over
    profile.traits.push_back(std::move(*trait));
  }
  return profile;
}

PersonalityProfile derive_personality(VexlorDB& db) {
  const double now = now_secs();
  // The memories' inputs from the scoring cache (the 100 newest active
  // memories; the active memories of the last week), the counts of the
  // other tables from SQLite.
  double valence = 0, domains = 0, recent = 0;
  {
    const double week_ago = now_secs() - kSecsPerWeek;
    ActiveSnapshot active = ActiveSnapshot::take(db, [](const ScoringRow&) { return true; });
    std::vector<ActiveSnapshot::Row>& rows = active.rows();
    for (const ActiveSnapshot::Row& r : rows) recent += r.created_at > week_ago ? 1 : 0;
    const size_t newest = std::min<size_t>(rows.size(), kNewestMemories);
    // Only the first `newest` places are put in order, newest first. std::strong_order is a total
    // order even over NaN, which a plain `>` is not, so the sort's precondition holds for any
    // timestamp.
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(newest), rows.end(),
                      [](const ActiveSnapshot::Row& a, const ActiveSnapshot::Row& b) {
                        return std::strong_order(a.created_at, b.created_at) > 0;
                      });
    std::set<uint32_t> distinct;
    for (size_t i = 0; i < newest; ++i) {
      valence += rows[i].valence;
      distinct.insert(rows[i].domain);
    }
    // With no active memory the mean stays 0, which gives a warmth of 0.5 instead of 0/0.
    if (newest > 0) valence /= static_cast<double>(newest);
    domains = static_cast<double>(distinct.size());
  }
  double entities = 0, patterns = 0, conflicts = 0, resolved = 0;
  {
    ConnectionGuard conn = db.reader();
    entities = count_of(*conn, "SELECT COUNT(*) FROM entities");
    patterns = count_of(
        *conn, "SELECT COUNT(*) FROM patterns WHERE status = 'active' AND confidence > 0.5");
    conflicts = count_of(*conn, "SELECT COUNT(*) FROM conflicts");
    resolved = count_of(*conn, "SELECT COUNT(*) FROM conflicts WHERE status = 'resolved'");
  }

  // Maps a mean of -1 to 0 and of 1 to 1; 0.4 gives 0.7. The clamp before storing bounds it.
  const double warmth = (valence + 1.0) * 0.5;
  // One domain gives 0.2, three give 0.55, five or more 0.9; none gives 0.025, raised to 0.1.
  const double domain_part = clamp(0.2 + ((domains - 1) * 0.25) * 0.7, 0.1, 0.9);
  // Grows up to 50 entities; 25 add 0.15.
  const double entity_part = std::min((entities / 50) * 0.3, 0.3);
  const double depth = clamp(domain_part + entity_part, 0, 1);
  // Memories per day, with ten a day as full scale: 35 in the week give 0.5, 70 or more give 0.9.
  const double energy = clamp(0.1 + ((recent / 7) / 10) * 0.8, 0.1, 0.9);
  // Two strong patterns give 0.48; five or more reach the cap of 0.9.
  const double pattern_part = clamp(0.2 + (patterns / 5) * 0.7, 0.2, 0.9);
  const double conflict_part = conflicts > 0 ? (resolved / conflicts) * 0.2 : 0;
  const double attentiveness = clamp(pattern_part + conflict_part, 0, 1);
  const std::array<std::pair<const char*, double>, 4> raw = {
      {{"warmth", warmth}, {"depth", depth}, {"energy", energy}, {"attentiveness", attentiveness}}};

  PersonalityProfile profile;
  profile.updated_at = now;
  {
    WriteScope scope = db.begin_write();
    WriterHold hold;
    Connection& conn = scope.conn();
    Statement read =
        conn.prepare("SELECT score, sample_count FROM personality_traits WHERE trait_name = ?1");
    Statement update = conn.prepare(
        "UPDATE personality_traits SET score = ?1, confidence = ?2, sample_count = ?3, "
        "updated_at = ?4 WHERE trait_name = ?5");
    for (const auto& [name, value] : raw) {
      read.bind(1, name);
      // Throwing here leaves before the commit, so a missing row stops the updates of the other
      // traits too.
      if (!read.step()) {
        throw VexlorDbError::Database(str_cat("personality trait ", name, " has no row"));
      }
      const std::optional<std::pair<double, int64_t>> old = intact_row(
          SealedRow{kTraitNoun, name},
          [&] { return std::pair(read.checked_double(0), read.checked_int64(1)); });
      // Reset only after both columns are read, and before the `continue`, so that the next trait
      // can bind the statement again.
      read.reset();
      if (!old) continue;  // damaged: left as it is, and out of the profile
      const auto [old_score, old_count] = *old;
      // With a count of 0 the stored score, seeded or set by hand, is ignored. Later, an old 0.5
      // and a raw 0.7 give 0.425 + 0.105 = 0.53.
      const double blended = old_count != 0 ? (1 - kBlend) * old_score + kBlend * value : value;
      PersonalityTrait t;
      t.trait_name = name;
      t.score = clamp(blended, 0, 1);
      t.sample_count = old_count + 1;
      // The first derivation gives 0.05; the twentieth reaches 1.
      t.confidence = std::min(static_cast<double>(t.sample_count) / 20.0, 1.0);
      t.updated_at = now;
      update.bind_all(t.score, t.confidence, t.sample_count, now, name);
      update.run();
      update.reset();
      profile.traits.push_back(std::move(t));
    }
    scope.commit();
  }
  return profile;
}

bool set_personality_trait(VexlorDB& db, std::string_view name, double score) {
  // Checked before the clamp, which would otherwise turn NaN into 0 and infinity into 1.
  if (!std::isfinite(score)) {
    throw VexlorDbError::InvalidInput(
        str_cat("set_personality_trait: score must be a finite number, got ",
                std::isnan(score) ? "NaN" : (score > 0 ? "inf" : "-inf")));
  }
  const double value = clamp(score, 0, 1);
  const double now = now_secs();
  WriteScope scope = db.begin_write();
  WriterHold hold;
  // An unknown name matches no row and gives false. Sample count and confidence stay as they were,
  // since this is not a derivation.
  const bool changed =
      scope.conn().execute(
          "UPDATE personality_traits SET score = ?1, updated_at = ?2 WHERE trait_name = ?3",
          value, now, name) > 0;
  scope.commit();
  return changed;
}

}  // namespace vexlordb::cognition
