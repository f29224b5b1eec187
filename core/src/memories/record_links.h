// Recording a memory together with links from it, and turning "supersedes"
// declarations in metadata into supersedes links.
//
// The record and every link are written each in a transaction of its own
// (record.h, links.h); none of these operations wraps its steps in one, so
// what committed before a failure stays.

#ifndef VEXLORDB_MEMORIES_RECORD_LINKS_H_
#define VEXLORDB_MEMORIES_RECORD_LINKS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "memories/admission.h"
#include "memories/links.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// The outcome of one requested link of record_with_links_partial().
struct LinkResult {
  enum class Kind { kInserted, kAlreadyExists, kFailed };
  Kind kind = Kind::kInserted;
  std::string target_rid;
  std::string link_type;  // the stored type name ("custom:" and the name for a custom kind)
  std::string error;      // the error's display text, for kFailed only
};

// Records the memory (record(), with the caller's vector), then adds each
// link from it in list order through link(); the first failing link ends
// the call with its error (the memory and the earlier links stay).
std::string record_with_links(VexlorDB& db, const RecordInput& input,
                              const std::vector<RecordLink>& links);

// The same, but every link is tried through link_core() (no ranking labels)
// and its outcome reported, in request order; a link error never fails the
// call. A row that exists for the triple but is not live is reported as
// failed with the error link() would raise, never as existing.
std::pair<std::string, std::vector<LinkResult>> record_with_links_partial(
    VexlorDB& db, const RecordInput& input, const std::vector<RecordLink>& links);

// For every active memory whose metadata declares {"supersedes": "<rid>"}
// (a non-empty string other than its own rid), makes sure a supersedes link
// from it to that rid exists, through the supersedes gate. Returns how many
// declarations have a link at the end, new or already there (in any state).
// The first declaration the gate refuses ends the call with that error; the
// links made before it stay.
uint64_t reify_supersedes_links(VexlorDB& db);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_RECORD_LINKS_H_
