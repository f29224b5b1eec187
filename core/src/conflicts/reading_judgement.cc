#include "conflicts/reading_judgement.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "conflicts/subject_evidence.h"

namespace vexlordb::conflicts {

namespace st = statements;

namespace {

// The speaker's own subjects: "I", "we", and whom or what the speaker has
// ("my sister", "my car").
bool speakers_own(const st::Subject& s) {
  switch (s.kind) {
    case st::SubjectKind::kSpeaker:
    case st::SubjectKind::kHousehold:
      return true;
    case st::SubjectKind::kRelation:
    case st::SubjectKind::kOwned:
      return s.owner.empty();
    case st::SubjectKind::kNamed:
      return false;
  }
  return false;
}

std::string about(const st::Subject& s) {
  switch (s.kind) {
    case st::SubjectKind::kSpeaker:
      return std::string();
    case st::SubjectKind::kHousehold:
      return "we";
    case st::SubjectKind::kNamed:
      return s.name;
    case st::SubjectKind::kRelation:
    case st::SubjectKind::kOwned:
      if (!s.name.empty()) return s.name;
      return s.owner.empty() ? str_cat("my ", s.role) : str_cat(s.owner, "'s ", s.role);
  }
  return std::string();
}

std::string shown(const st::Subject& s) {
  const std::string a = about(s);
  return a.empty() ? std::string("I") : a;
}

std::string value_text(const st::Value& v) { return v.key.empty() ? v.text : v.key; }

// One pair of readings of one attribute, the older and the newer.
struct PairOutcome {
  ReadingRelation relation = ReadingRelation::kNothing;
  bool correction = false;
  std::string label;
};

PairOutcome compare(const st::Reading& o, const st::Reading& n, bool one_speaker,
                    bool newer_adds) {
  PairOutcome out;
  const std::string& attr = n.attribute;
  switch (match_subjects_of(o.subject, n.subject, one_speaker)) {
    case st::SubjectMatch::kDifferent:
      out.relation = ReadingRelation::kKeptApart;
      out.label = str_cat("subjects: {", shown(o.subject), "} vs {", shown(n.subject), "}");
      return out;
    case st::SubjectMatch::kUnknown:
      out.label = str_cat("subjects: {", shown(o.subject), "} or {", shown(n.subject), "}");
      return out;
    case st::SubjectMatch::kSame:
      break;
  }
  const st::AttributeTraits traits = st::attribute_traits(attr);
  const auto open_value = [&] {
    out.relation = ReadingRelation::kOpenValue;
    out.label =
        str_cat("value: ", attr, " {", value_text(o.value), "} vs {", value_text(n.value), "}");
    return out;
  };
  const auto denied = [&] {
    out.relation = ReadingRelation::kOpposite;
    out.label = str_cat("negation: ", attr,
                        n.value.type == st::ValueType::kNone
                            ? std::string()
                            : str_cat(" {", value_text(n.value), "}"));
    return out;
  };
  // A health fact is never changed by the upkeep alone: a person decides.
  const auto change = [&](bool correction) {
    if (traits.health) return n.negated ? denied() : open_value();
    out.correction = correction;
    out.relation = ReadingRelation::kChange;
    out.label = str_cat(correction ? "correction: " : "change: ", attr, " {",
                        value_text(o.value), "} -> {",
                        n.negated ? std::string("not ") + value_text(n.value)
                                  : value_text(n.value),
                        "}");
    return out;
  };
  // The newer gives up what the older states.
  if (!o.negated && n.former.type != st::ValueType::kNone &&
      st::match_values(n.former, o.value) == st::ValueMatch::kSame) {
    return change(n.correction);
  }
  const bool one_polarity = o.negated == n.negated;
  st::ValueMatch values = st::match_values(o.value, n.value);
  // Two statements without a value ("I can drive") state one thing.
  if (o.value.type == st::ValueType::kNone && n.value.type == st::ValueType::kNone) {
    values = st::ValueMatch::kSame;
  }
  const auto nothing = [&](std::string_view why) {
    out.label = str_cat(why, ": ", attr, " {", value_text(o.value), "} and {",
                        value_text(n.value), "}");
    return out;
  };
  switch (values) {
    case st::ValueMatch::kSame:
      if (one_polarity) {
        out.relation = ReadingRelation::kSame;
        out.label = str_cat("same: ", attr, " {", value_text(n.value), "}");
        return out;
      }
      // "No longer", "not ... anymore": what held has changed.
      if (n.negated && n.change) return change(n.correction);
      return denied();
    case st::ValueMatch::kOpposite:
      if (!one_polarity) return nothing("one denied");  // "not left-handed" / "right-handed"
      if ((n.change || n.correction) && traits.one_value && traits.changes) {
        return change(n.correction);
      }
      out.relation = ReadingRelation::kOpposite;
      out.label = str_cat("antonyms: ", attr, " {", value_text(o.value), "} vs {",
                          value_text(n.value), "}");
      return out;
    case st::ValueMatch::kOther:
      // A denial of another value is no contradiction, nor another value of
      // an attribute that holds several.
      if (o.negated || n.negated) return nothing("one denied");
      if (!traits.one_value) return nothing("several values");
      if (newer_adds && !n.correction) return nothing("a value added");
      if (!traits.health && (traits.changes || n.correction)) return change(n.correction);
      return open_value();
    case st::ValueMatch::kIncomparable:
      break;
  }
  return nothing("values of two kinds");
}

int rank(ReadingRelation r) {
  switch (r) {
    case ReadingRelation::kOpposite:
    case ReadingRelation::kOpenValue:
      return 5;
    case ReadingRelation::kChange:
      return 4;
    case ReadingRelation::kSame:
      return 3;
    case ReadingRelation::kKeptApart:
      return 2;
    case ReadingRelation::kNothing:
      return 1;
    case ReadingRelation::kUndecided:
      return 0;
  }
  return 0;
}

}  // namespace

st::SubjectMatch match_subjects_of(const st::Subject& a, const st::Subject& b, bool one_speaker) {
  if (!one_speaker && (speakers_own(a) || speakers_own(b))) return st::SubjectMatch::kDifferent;
  const st::SubjectMatch match = st::match_subjects(a, b);
  // Two names are one person only written alike: "Tim" may be Tim Rossi or
  // another Tim, and the upkeep forgets on what it holds one.
  if (match == st::SubjectMatch::kSame && !a.name.empty() && !b.name.empty() &&
      (a.name != b.name || a.owner != b.owner)) {
    return st::SubjectMatch::kUnknown;
  }
  return match;
}

st::TextReading read_memory_statements(std::string_view text) {
  const size_t opening = speaker_prefix_length(text);
  st::TextReading reading = st::read_statements(text.substr(opening));
  for (st::Reading& r : reading.readings) {
    r.begin += opening;
    r.end += opening;
  }
  return reading;
}

bool superseded_by(const st::TextReading& older, const std::vector<st::TextReading>& newer) {
  if (older.readings.empty()) return true;
  if (!older.whole) return false;
  return std::all_of(older.readings.begin(), older.readings.end(), [&](const st::Reading& o) {
    return std::any_of(newer.begin(), newer.end(), [&](const st::TextReading& text) {
      return std::any_of(text.readings.begin(), text.readings.end(), [&](const st::Reading& n) {
        return st::match_attributes(n.attribute, o.attribute) &&
               match_subjects_of(o.subject, n.subject, true) == st::SubjectMatch::kSame;
      });
    });
  });
}

StatementKey statement_key(const st::Reading& reading) {
  return {st::subject_key(reading.subject), reading.attribute, about(reading.subject)};
}

ReadingVerdict judge_readings(const st::TextReading& older, const st::TextReading& newer,
                              bool one_speaker, bool newer_adds) {
  ReadingVerdict v;
  bool compared = false;
  PairOutcome best{ReadingRelation::kUndecided, false, std::string()};
  for (const st::Reading& n : newer.readings) {
    for (const st::Reading& o : older.readings) {
      if (!st::match_attributes(o.attribute, n.attribute)) continue;
      compared = true;
      PairOutcome p = compare(o, n, one_speaker, newer_adds);
      if (p.relation == ReadingRelation::kOpposite || p.relation == ReadingRelation::kOpenValue ||
          p.relation == ReadingRelation::kChange) {
        StatementKey key = statement_key(n);
        if (std::find(v.contradicted.begin(), v.contradicted.end(), key) == v.contradicted.end()) {
          v.contradicted.push_back(std::move(key));
        }
      }
      if (rank(p.relation) > rank(best.relation)) best = std::move(p);
    }
  }
  if (!compared) {
    // Each text states something, and only about subjects the other does
    // not speak of.
    if (older.readings.empty() || newer.readings.empty()) return v;
    bool apart = true;
    for (const st::Reading& n : newer.readings) {
      for (const st::Reading& o : older.readings) {
        if (match_subjects_of(o.subject, n.subject, one_speaker) != st::SubjectMatch::kDifferent) {
          apart = false;
        }
      }
    }
    if (!apart) {
      // Each text read whole, and nothing in it but choices, none between
      // the two the other chooses between ("prefers green tea over black
      // coffee" / "prefers oat latte over black coffee"): neither denies
      // the other.
      const auto choices = [](const st::TextReading& t) {
        return t.whole && std::all_of(t.readings.begin(), t.readings.end(), [](const st::Reading& r) {
                 return r.attribute.starts_with(st::kPreferenceBetween);
               });
      };
      if (choices(older) && choices(newer)) {
        v.relation = ReadingRelation::kNothing;
        v.label = str_cat("other choices: ", older.readings.front().attribute, " and ",
                          newer.readings.front().attribute);
      }
      return v;
    }
    v.relation = ReadingRelation::kKeptApart;
    v.label = str_cat("subjects: {", shown(older.readings.front().subject), "} vs {",
                      shown(newer.readings.front().subject), "}");
    return v;
  }
  v.relation = best.relation;
  v.correction = best.correction;
  v.label = std::move(best.label);
  return v;
}

}  // namespace vexlordb::conflicts
