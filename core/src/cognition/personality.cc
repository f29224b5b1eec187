#include "cognition/personality.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

namespace {

constexpr double kSecsPerWeek = 604800.0;
// How far one derivation moves a score towards its raw value.
constexpr double kBlend = 0.15;

double clamp(double x, double lo, double hi) { return std::min(hi, std::max(lo, x)); }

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
    PersonalityTrait& t = profile.traits.emplace_back();
    t.trait_name = st.checked_text(0);
    t.score = st.checked_double(1);
    t.confidence = st.checked_double(2);
    t.sample_count = st.checked_int64(3);
    t.updated_at = st.checked_double(4);
    profile.updated_at = std::max(profile.updated_at, t.updated_at);  // a NaN is passed over
  }
  return profile;
}

PersonalityProfile derive_personality(VexlorDB& db) {
  const double now = now_secs();
  double valence = 0, domains = 0, entities = 0, recent = 0, patterns = 0, conflicts = 0,
         resolved = 0;
  {
    ConnectionGuard conn = db.reader();
    valence = count_of(*conn,
                       "SELECT COALESCE(AVG(valence), 0.0) FROM (SELECT valence FROM memories "
                       "WHERE consolidation_status = 'active' ORDER BY created_at DESC LIMIT 100)");
    domains = count_of(*conn,
                       "SELECT COUNT(DISTINCT domain) FROM (SELECT domain FROM memories WHERE "
                       "consolidation_status = 'active' ORDER BY created_at DESC LIMIT 100)");
    entities = count_of(*conn, "SELECT COUNT(*) FROM entities");
    Statement st = conn->prepare(
        "SELECT COUNT(*) FROM memories WHERE created_at > ?1 AND consolidation_status = 'active'");
    st.bind(1, now_secs() - kSecsPerWeek);
    st.step();
    recent = st.checked_double(0);
    patterns = count_of(
        *conn, "SELECT COUNT(*) FROM patterns WHERE status = 'active' AND confidence > 0.5");
    conflicts = count_of(*conn, "SELECT COUNT(*) FROM conflicts");
    resolved = count_of(*conn, "SELECT COUNT(*) FROM conflicts WHERE status = 'resolved'");
  }

  const double warmth = (valence + 1.0) * 0.5;
  const double domain_part = clamp(0.2 + ((domains - 1) * 0.25) * 0.7, 0.1, 0.9);
  const double entity_part = std::min((entities / 50) * 0.3, 0.3);
  const double depth = clamp(domain_part + entity_part, 0, 1);
  const double energy = clamp(0.1 + ((recent / 7) / 10) * 0.8, 0.1, 0.9);
  const double pattern_part = clamp(0.2 + (patterns / 5) * 0.7, 0.2, 0.9);
  const double conflict_part = conflicts > 0 ? (resolved / conflicts) * 0.2 : 0;
  const double attentiveness = clamp(pattern_part + conflict_part, 0, 1);
  const std::array<std::pair<const char*, double>, 4> raw = {
      {{"warmth", warmth}, {"depth", depth}, {"energy", energy}, {"attentiveness", attentiveness}}};

  PersonalityProfile profile;
  profile.updated_at = now;
  db.write([&](Connection& conn) {
    Statement read =
        conn.prepare("SELECT score, sample_count FROM personality_traits WHERE trait_name = ?1");
    Statement update = conn.prepare(
        "UPDATE personality_traits SET score = ?1, confidence = ?2, sample_count = ?3, "
        "updated_at = ?4 WHERE trait_name = ?5");
    for (const auto& [name, value] : raw) {
      read.bind(1, name);
      if (!read.step()) {
        throw VexlorDbError::Database(str_cat("personality trait ", name, " has no row"));
      }
      const double old_score = read.checked_double(0);
      const int64_t old_count = read.checked_int64(1);
      read.reset();
      const double blended = old_count != 0 ? (1 - kBlend) * old_score + kBlend * value : value;
      PersonalityTrait t;
      t.trait_name = name;
      t.score = clamp(blended, 0, 1);
      t.sample_count = old_count + 1;
      t.confidence = std::min(static_cast<double>(t.sample_count) / 20.0, 1.0);
      t.updated_at = now;
      update.bind_all(t.score, t.confidence, t.sample_count, now, name);
      update.run();
      update.reset();
      profile.traits.push_back(std::move(t));
    }
  });
  return profile;
}

bool set_personality_trait(VexlorDB& db, std::string_view name, double score) {
  if (!std::isfinite(score)) {
    throw VexlorDbError::InvalidInput(
        str_cat("set_personality_trait: score must be a finite number, got ",
                std::isnan(score) ? "NaN" : (score > 0 ? "inf" : "-inf")));
  }
  const double value = clamp(score, 0, 1);
  const double now = now_secs();
  return db.write([&](Connection& conn) {
    return conn.execute(
               "UPDATE personality_traits SET score = ?1, updated_at = ?2 WHERE trait_name = ?3",
               value, now, name) > 0;
  });
}

}  // namespace vexlordb::cognition
