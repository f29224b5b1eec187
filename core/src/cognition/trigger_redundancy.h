// The redundancy detector: pairs among the 30 newest active memories with
// a stored embedding whose vectors are close.
//
// For every pair (a newer than b) with similarity s (the cosine of the
// vectors, dot product over the shorter vector, each norm over its whole
// vector, read on the database's reference scale, conflicts::similarity_scale)
// and the pair judgement v of the two texts (conflicts/pair_judgement.h):
//   s > 0.85, v same -> "redundancy";
//   s > 0.85, v opposite, changed value or change of fact:
//       the texts substituting two members of one exclusive category
//       -> "potential_conflict" with the category, and a conflict filed
//          unless the pair has one in any status;
//       otherwise, about one subject -> "potential_conflict" naming it and
//          how the texts differ, unless a conflict in any status joins the
//          pair already; nothing filed. The subject: where the texts'
//          readings decided the judgement, the statement's (the speaker as
//          "I"; none for two speakers' turns); else an entity linked to
//          both that is evidence of one subject (conflicts/subject_evidence.h),
//          or one speaker's first person;
//   s > 0.85, v kept apart or different -> nothing;
//   0.65 < s <= 0.85, a substitution with v as above -> "potential_conflict",
//       filed.
// All first-band triggers come first, in pair order, then the second band's;
// at most 5 are returned, while conflicts are filed for every match. The
// urgency of each trigger is s.
//
// Stored vectors of the cold tier (compressed) are decompressed and take
// part like hot ones; texts and vectors are opened on an encrypted
// database. The detector writes nothing but the conflicts it files.

#ifndef VEXLORDB_COGNITION_TRIGGER_REDUNDANCY_H_
#define VEXLORDB_COGNITION_TRIGGER_REDUNDANCY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cognition/trigger_log.h"
#include "conflicts/memory_scan.h"
#include "conflicts/substitution_token_form.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace cognition {

// Two texts naming two members of one category, one each.
struct SubstitutionMatch {
  std::string category;
  std::string token_a;  // a word of text a that text b lacks
  std::string token_b;  // a word of text b that text a lacks

  bool operator==(const SubstitutionMatch&) const = default;
};

// The members that make a substitution: active members with confidence of
// at least 0.6 of the active categories whose conflict mode is
// "exclusive". Loaded once per detector run, so each pair of texts is
// tested in memory.
class ExclusiveMembers {
 public:
  // Reads them on `conn`, held by the caller. Never throws: a failed read
  // leaves the set empty, so nothing matches.
  static ExclusiveMembers load(VexlorDB& db, Connection& conn);

  // The words of each text (split at white space, trimmed to their
  // alphanumeric core, lower-cased) that the other lacks are paired, in
  // byte order of the word of a, then of the word of b; the first pair
  // whose two words are members of one category gives the match (the
  // category first loaded, by name, when several hold both). None when
  // either text has no word the other lacks.
  std::optional<SubstitutionMatch> match(std::string_view text_a, std::string_view text_b) const;

 private:
  ExclusiveMembers() : form_(conflicts::MemberTokenForm::plain()) {}

  // The categories (indices into names_, ascending) holding a word in
  // either of its stored forms; empty when none does.
  std::vector<uint32_t> categories_of(const std::string& word) const;

  conflicts::MemberTokenForm form_;
  std::vector<std::string> names_;  // by name
  std::unordered_map<std::string, std::vector<uint32_t>> by_token_;  // stored token -> categories
};

// The "potential_conflict" trigger of a pair the conflict scan found to
// contradict with no subject shared (nothing filed): its reason says how
// the texts differ; its source rids are the two memories, newer first.
Trigger unfiled_contradiction_trigger(const conflicts::UnfiledContradiction& u);

// The text cut to 120 characters followed by "…" when longer; else as is.
std::string snippet_for_trigger(std::string_view text);

// Throws Database and Encryption (a candidate's text or vector that cannot
// be read, opened or decompressed, or a failed entity-name read); errors of
// the substitution test and of filing a conflict are dropped.
std::vector<Trigger> check_redundancy(VexlorDB& db);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_TRIGGER_REDUNDANCY_H_
