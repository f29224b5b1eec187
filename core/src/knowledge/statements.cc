#include "knowledge/statements.h"

namespace vexlordb::statements {

SubjectMatch match_subjects(const Subject& a, const Subject& b) {
  return a == b ? SubjectMatch::kSame : SubjectMatch::kDifferent;
}

std::string subject_key(const Subject& subject) {
  switch (subject.kind) {
    case SubjectKind::kSpeaker:
      return std::string();
    case SubjectKind::kHousehold:
      return "we";
    case SubjectKind::kNamed:
      return "name:" + subject.name;
    case SubjectKind::kRelation:
    case SubjectKind::kOwned: {
      std::string key = subject.kind == SubjectKind::kRelation ? "role:" : "own:";
      key += subject.role;
      if (!subject.owner.empty()) key += "@" + subject.owner;
      if (!subject.name.empty()) key += "=" + subject.name;
      return key;
    }
  }
  return std::string();
}

AttributeTraits attribute_traits(std::string_view) { return {}; }

ValueMatch match_values(const Value& a, const Value& b) {
  if (a.type == ValueType::kNone || a.type != b.type) return ValueMatch::kIncomparable;
  return a.key == b.key ? ValueMatch::kSame : ValueMatch::kOther;
}

TextReading read_statements(std::string_view) { return {}; }

std::optional<QuestionReading> read_question(std::string_view) { return std::nullopt; }

}  // namespace vexlordb::statements
