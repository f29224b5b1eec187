/*
 * Turns the link store's records into plain rid and type pairs, and maps a stored type name to the
 * factor its link weighs with.
 */
#include "recall/link_reads.h"

#include "base/types.h"
#include "memories/links.h"

namespace vexlordb::recall {

std::vector<LinkEnd> outbound_links(VexlorDB& db, std::string_view rid) {
  std::vector<LinkEnd> ends;
  for (memories::LinkedRecord& r :
       memories::linked_records(db, rid, memories::LinkDirection::Outbound, std::nullopt)) {
    ends.push_back(LinkEnd{std::move(r.rid), std::move(r.link_type)});
  }
  return ends;
}

double link_weight(std::string_view stored_type) {
  switch (LinkType::from_str_lenient(stored_type).kind()) {
    case LinkType::Advances:
    case LinkType::Supersedes:
    case LinkType::Supports:
      return 1.0;
    case LinkType::DerivedFrom:
      return 0.6;
    case LinkType::Contradicts:
    case LinkType::Questions:
      return 0.3;
    case LinkType::Custom:
      return 0.5;
  }
  // Reached only when kind() gives a value that no case names; it then weighs the same as a custom
  // type.
  return 0.5;
}

}  // namespace vexlordb::recall
