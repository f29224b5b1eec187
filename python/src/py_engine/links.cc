// The VexlorDB members that link records and forget them: link, unlink,
// linked_records and forget.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "memories/forget.h"
#include "memories/links.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

using memories::LinkDirection;
using memories::LinkedRecord;

// A text in double quotes with double quotes, backslashes and control
// characters escaped by a backslash, for messages that echo the caller's
// input.
std::string debug_quoted(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  // The text is walked byte by byte and the quotes are added at both ends, so an empty text gives
  // two quotes with nothing between them.
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a byte of 0x80 or above would be negative and pass the test c < 0x20
    // below. The cast keeps the bytes of UTF-8 characters out of the escape branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The match is exact, so "Both" or an empty string ends in a ValueError that quotes the input. No
// return follows the last line, so the function relies on raise not returning.
LinkDirection parse_direction(const std::string& text) {
  if (text == "outbound") return LinkDirection::Outbound;
  if (text == "inbound") return LinkDirection::Inbound;
  if (text == "both") return LinkDirection::Both;
  raise(PyExc_ValueError, str_cat("linked_records: invalid direction ", debug_quoted(text),
                                  "; expected \"outbound\" | \"inbound\" | \"both\""));
}

// One link as a dict: "rid", "link_type", "created_at", "direction".
nb::object linked_record_to_dict(const LinkedRecord& r) {
  nb::dict d;
  d["rid"] = py_str(r.rid);
  d["link_type"] = py_str(r.link_type);
  d["created_at"] = nb::float_(r.created_at);
  d["direction"] = py_str(r.direction);
  return d;
}

constexpr Param kForgetParams[] = {{"rid", conv::str}};

nb::object forget(PyVexlorDB& self, ArgsOf<kForgetParams> a) {
  const std::string& rid = a.str<"rid">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return memories::forget(engine, rid); }));
}

constexpr Param kLinkParams[] = {
    {"source_rid", conv::str}, {"target_rid", conv::str}, {"link_type", conv::str}};

nb::object link(PyVexlorDB& self, ArgsOf<kLinkParams> a) {
  const std::string& source_rid = a.str<"source_rid">();
  // link, unlink and linked_records all read the type text through from_str_lenient, so one
  // spelling means the same type in each; a parser changed in just one of them could leave links
  // that the others do not match.
  const memories::RecordLink requested{a.str<"target_rid">(),
                                       LinkType::from_str_lenient(a.str<"link_type">())};
  VexlorDB& engine = self.engine();
  return py_str(engine_call([&] { return memories::link(engine, source_rid, requested); }));
}

// unlink shares the parameter table of link, so a change to the table alters both signatures. Its
// answer is a bool, while link answers with a string.
nb::object unlink(PyVexlorDB& self, ArgsOf<kLinkParams> a) {
  const std::string& source_rid = a.str<"source_rid">();
  const std::string& target_rid = a.str<"target_rid">();
  const LinkType type = LinkType::from_str_lenient(a.str<"link_type">());
  VexlorDB& engine = self.engine();
  return nb::bool_(
      engine_call([&] { return memories::unlink(engine, source_rid, target_rid, type); }));
}

constexpr Param kLinkedRecordsParams[] = {
    {"rid", conv::str}, {"direction", conv::str, "both"}, {"link_type", conv::opt_str, kNone}};

nb::object linked_records(PyVexlorDB& self, ArgsOf<kLinkedRecordsParams> a) {
  const std::string& rid = a.str<"rid">();
  // The direction is parsed before the engine is fetched, so a bad value fails without any engine
  // work. Left out, it is "both".
  const LinkDirection direction = parse_direction(a.str<"direction">());
  // The type stays empty when link_type is None, which is how the engine learns that no type was
  // asked for. Parsing is guarded by has because there is no text to read in that case.
  std::optional<LinkType> type;
  if (a.has<"link_type">()) type = LinkType::from_str_lenient(a.str<"link_type">());
  VexlorDB& engine = self.engine();
  const std::vector<LinkedRecord> links =
      engine_call([&] { return memories::linked_records(engine, rid, direction, type); });
  nb::list out;
  for (const LinkedRecord& r : links) out.append(linked_record_to_dict(r));
  return out;
}

const Registration kLinkMembers(
    "VexlorDB",
    {
        method<forget>({.name = "forget"}),
        method<link>({.name = "link"}),
        method<unlink>({.name = "unlink"}),
        method<linked_records>({.name = "linked_records"}),
    });

}  // namespace

}  // namespace vexlordb::py
