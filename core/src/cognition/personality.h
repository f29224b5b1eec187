// The personality profile: four traits ("warmth", "depth", "energy",
// "attentiveness"), each a score in [0, 1] with a confidence that grows
// with the number of derivations.
//
// A derivation computes each trait's raw value from statistics of the
// store: the mean valence of the 100 newest active memories (warmth), the
// distinct domains among them and the size of the graph (depth), the active
// memories of the last seven days (energy), the strong active patterns and
// the share of resolved conflicts (attentiveness). The first derivation
// stores the raw values; each later one moves a score 15 % of the way
// towards its raw value. A score set by hand is clamped into [0, 1]; a
// non-finite score is refused. The traits are local to the database: no
// operation-log entry is written.

#ifndef VEXLORDB_COGNITION_PERSONALITY_H_
#define VEXLORDB_COGNITION_PERSONALITY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace cognition {

struct PersonalityTrait {
  std::string trait_name;
  double score = 0.5;
  double confidence = 0;
  int64_t sample_count = 0;
  double updated_at = 0;
};

struct PersonalityProfile {
  std::vector<PersonalityTrait> traits;
  double updated_at = 0;  // the latest of the traits' (0 when none changed)
};

// The stored traits, by name. A damaged trait (a value of the wrong
// storage class, a name that is not UTF-8) is left out with an error log
// naming it. Throws Database.
PersonalityProfile get_personality(VexlorDB& db);

// Derives, stores and returns the four traits (in the order warmth, depth,
// energy, attentiveness). The memories' inputs are read from the scoring
// cache, the other counts on a reader connection; the four updates commit
// in one transaction. A trait whose stored row is damaged is left as it
// is and out of the profile, with an error log naming it. Throws Database
// (also when a trait's row is missing).
PersonalityProfile derive_personality(VexlorDB& db);

// Sets the score of the trait named `name` (clamped into [0, 1]); false
// when no trait has that name (none is created). Throws InvalidInput for a
// score that is NaN or infinite, and Database.
bool set_personality_trait(VexlorDB& db, std::string_view name, double score);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_PERSONALITY_H_
