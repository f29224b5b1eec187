/*
 * Derives advice from a finished recall: hints built from the query wording, the hits and what the
 * graph and scoring cache hold besides them, plus a short list of hits worth judging.
 * generate_hints lower-cases the query once for the cue tests, while word counting and the graph
 * lookup get the original text; the order of its blocks is the order of the hints.
 * propose_label_requests is a separate path that ranks hits with label_request_order, then filters
 * and records them in the database. Nothing is kept here between calls: what is remembered lives
 * in the engine.
 */
#include "recall/hints.h"

#include <algorithm>
#include <compare>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"
#include "recall/impressions.h"

namespace vexlordb::recall {

namespace {

constexpr size_t kMaxEntityNames = 5;
constexpr size_t kMaxOtherDomains = 5;
constexpr size_t kMaxLabelRequests = 2;
// Exceeded strictly: a span of exactly 30 days gives no hint.
constexpr double kWideSpanDays = 30.0;
constexpr double kKeywordHintSimilarity = 0.25;

constexpr std::string_view kCountText =
    "This looks like a count. recall returns a ranked sample, not a total — enumerate with "
    "list_records(...) and count.";
constexpr std::string_view kEnumerationText =
    "This looks like an enumeration. recall returns a ranked top-k, not the full set — use "
    "list_records(kind/namespace/..., order, since_rid) to page all matching records exactly.";
constexpr std::string_view kRecencyText =
    "This looks like a recency question. recall ranks by similarity, not time — for the exact "
    "latest entry use chain_head(namespace) or list_records(order=\"desc\", limit=1).";

// Plain substring search without word boundaries, so "approach" also matches inside "approaching".
// It is case-sensitive: callers pass lower-cased text and lower-case needles.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

RefinementHint hint(std::string type, std::string suggestion,
                    std::vector<std::string> entities = {}) {
  return RefinementHint{std::move(type), std::move(suggestion), std::move(entities)};
}

// The query's graph entities none of whose memories are among the hits, at
// most five, in the graph's match order. Holds the graph read lock only for
// the lookups, whose work follows the hits, not the entities' memories.
std::vector<std::string> unserved_entities(VexlorDB& db, std::string_view query_text,
                                           const std::vector<RecallResult>& hits) {
  const std::vector<std::string> tokens = graph::tokenize(query_text);
  return db.with_graph_read([&](const GraphIndex& g) {
    std::unordered_set<std::string_view> served;  // borrowed from the index
    for (const RecallResult& h : hits) {
      for (std::string_view name : g.entities_for_memory(h.rid)) served.insert(name);
    }
    // Owned strings, unlike the views in `served`, because the list outlives the read lock.
    std::vector<std::string> names;
    for (const GraphIndex::EntityMatch& m : g.entity_matches_query(tokens)) {
      // The cap counts names already kept, so served entities use up none of the five places.
      if (names.size() >= kMaxEntityNames) break;
      if (!served.contains(m.name)) names.push_back(m.name);
    }
    return names;
  });
}

std::optional<RefinementHint> domain_hint(VexlorDB& db, const std::vector<RecallResult>& hits) {
  std::set<std::string> hit_domains;
  for (const RecallResult& h : hits) hit_domains.insert(h.domain);
  // No hits (size 0) and hits of mixed domains both end here, before the cache is scanned.
  if (hit_domains.size() != 1) return std::nullopt;
  // Walks the whole cache under its read lock and returns copies, so the rest runs unlocked. The
  // set is sorted, so when more than five other domains exist, the first five in string order are
  // named.
  const std::set<std::string> all = db.scoring_cache().with_read([](const ScoringMap& m) {
    std::set<std::string> domains;
    for (const auto& [rid, row] : m) domains.insert(row.domain);
    return domains;
  });
  std::vector<std::string> others;
  for (const std::string& d : all) {
    if (others.size() >= kMaxOtherDomains) break;
    // "general" is not offered as an alternative, yet hits that are all "general" can still get
    // the hint: with "work" in the cache, "work" is suggested.
    if (d == "general" || hit_domains.contains(d)) continue;
    others.push_back(d);
  }
  if (others.empty()) return std::nullopt;
  const std::string& only = *hit_domains.begin();
  return hint("domain", "Results only from '" + only + "' domain. Other domains available: " +
                            str_join(others, ", ") + ". Consider cross-domain search if relevant.");
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules "I" would not become "i" and cues such as "list all" could be missed.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Expects lower-cased text, since the cues are lower-case. Several cues may match at once; the
// order of the returns decides which one wins.
StructuralReading structural_reading(std::string_view lowered) {
  const bool recency =
      contains_any(lowered, {"most recent", "latest", "last entry", "newest", "chain head"});
  const bool enumeration = contains_any(
      lowered, {"list all", "all records", "all memories", "enumerate", "every record"});
  // "count " is a cue only at the very start and with its space, so "recount my notes" and
  // "country list" are not read as counts.
  if (contains_any(lowered, {"how many"}) || lowered.starts_with("count ")) {
    return StructuralReading::kCount;
  }
  // Tested before recency, so "what is the latest number of users" is a count although it also
  // contains "latest".
  const bool number_of = contains_any(lowered, {"number of"});
  if (number_of) return StructuralReading::kCount;
  if (recency) return StructuralReading::kRecency;
  if (enumeration) return StructuralReading::kEnumeration;
  return StructuralReading::kNone;
}

// Counts the steps from white space into a word, so leading, trailing and repeated spaces add
// nothing: "  a  b " gives 2, and empty or blank text gives 0.
size_t word_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  size_t words = 0;
  bool in_word = false;
  // The header has no increment because U8_NEXT moves i past the bytes it decodes. For an
  // ill-formed sequence it sets c negative, which must be tested before the cast to char32_t.
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // A malformed byte is not white space: it belongs to a word.
    const bool space = c >= 0 && is_unicode_space(static_cast<char32_t>(c));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Without query text only the time_range, keyword and domain hints can appear. top_similarity
// comes from the caller and is not computed from the hits, so the keyword hint is possible even
// when there are none.
std::vector<RefinementHint> generate_hints(VexlorDB& db,
                                           const std::optional<std::string>& query_text,
                                           const std::vector<RecallResult>& hits,
                                           double top_similarity) {
  std::vector<RefinementHint> hints;
  const size_t n = hits.size();
  const std::string lowered = query_text ? unicode_lower(*query_text) : std::string();

  if (query_text) {
    switch (structural_reading(lowered)) {
      case StructuralReading::kCount:
        hints.push_back(hint("structural", std::string(kCountText)));
        break;
      case StructuralReading::kEnumeration:
        hints.push_back(hint("structural", std::string(kEnumerationText)));
        break;
      case StructuralReading::kRecency:
        hints.push_back(hint("structural", std::string(kRecencyText)));
        break;
      case StructuralReading::kNone:
        break;
    }
    // A blank query counts 0 words and gets this hint too.
    if (word_count(*query_text) <= 3) {
      hints.push_back(hint("specificity", "Try adding more context — who, when, or where?"));
    }
    std::vector<std::string> entities = unserved_entities(db, *query_text, hits);
    if (!entities.empty()) {
      // The sentence is built first because the next statement moves the list into the hint.
      std::string text = "Related entities found but not in results: " + str_join(entities, ", ") +
                         ". Try mentioning them.";
      hints.push_back(hint("entity", std::move(text), std::move(entities)));
    }
  }

  // An empty range would make minmax_element return end iterators, which must not be dereferenced;
  // a single hit has no span.
  if (n >= 2) {
    const auto [lo, hi] = std::minmax_element(
        hits.begin(), hits.end(),
        [](const RecallResult& a, const RecallResult& b) { return a.created_at < b.created_at; });
    // Timestamps are in seconds: two hits 2,678,400 s apart give 31.0 days, which is over the
    // limit.
    if ((hi->created_at - lo->created_at) / 86400.0 > kWideSpanDays) {
      hints.push_back(
          hint("time_range", "Results span a wide time range. Try specifying a time period."));
    }
  }

  if (top_similarity < kKeywordHintSimilarity) {
    hints.push_back(hint("keyword",
                         "The query may use different words than the stored memories. Try "
                         "rephrasing with synonyms or related terms."));
  }

  // With one or two hits a shared domain is not reported.
  if (n >= 3) {
    if (std::optional<RefinementHint> h = domain_hint(db, hits)) hints.push_back(std::move(*h));
  }

  if (query_text) {
    // "how " at the start also matches "how many", so one question can get both the count hint and
    // the memory_type hint.
    const bool asks_how = lowered.starts_with("how ") ||
                          contains_any(lowered, {"how do", "how to", "best way", "approach",
                                                 "strategy"});
    const bool procedural_served = std::any_of(
        hits.begin(), hits.end(), [](const RecallResult& h) { return h.type == "procedural"; });
    // A single procedural hit suppresses the hint. Testing this first avoids a walk over the whole
    // cache for other queries.
    if (asks_how && !procedural_served) {
      const size_t procedural = db.scoring_cache().with_read([](const ScoringMap& m) {
        return static_cast<size_t>(std::count_if(m.begin(), m.end(), [](const auto& entry) {
          return entry.second.memory_type == "procedural";
        }));
      });
      if (procedural >= 1) {
        hints.push_back(hint("memory_type",
                             std::to_string(procedural) +
                                 " procedural memories exist but weren't retrieved. Try filtering "
                                 "by memory_type='procedural'."));
      }
    }
  }
  return hints;
}

// Hits on both sides of the gate compete by distance alone. With a gate of 0.25, similarities
// 0.30, 0.20 and 0.26 lie 0.05, 0.05 and 0.01 away, so the third comes first and the other two are
// ordered by rid.
std::vector<std::string> label_request_order(const std::vector<RecallResult>& hits,
                                             double threshold_tau) {
  std::vector<std::pair<std::string, double>> candidates;
  candidates.reserve(hits.size());
  for (const RecallResult& h : hits) {
    candidates.emplace_back(h.rid, std::fabs(h.scores.similarity - threshold_tau));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // Plain < on doubles is not a valid sort order once a NaN appears; strong_order ranks every
    // value, so the sort's precondition holds.
    const std::strong_ordering by_distance = std::strong_order(a.second, b.second);
    if (by_distance != 0) return by_distance < 0;
    return a.first < b.first;
  });
  std::vector<std::string> rids;
  rids.reserve(candidates.size());
  for (auto& c : candidates) rids.push_back(std::move(c.first));
  return rids;
}

// Being noexcept, it does its work inside the try block: an exception that left the function would
// end the process.
std::vector<std::string> propose_label_requests(VexlorDB& db,
                                                std::span<const float> query_embedding,
                                                const std::vector<RecallResult>& hits,
                                                double threshold_tau) noexcept {
  try {
    const std::string hash = query_hash(query_embedding);
    const std::vector<std::string> order = label_request_order(hits, threshold_tau);
    const double now = now_secs();
    // One transaction: the checks and inserts of one proposal are not
    // interleaved with another writer, and a failure leaves nothing behind.
    return db.write([&](Connection& c) {
      Statement pending = c.prepare(
          "SELECT EXISTS(SELECT 1 FROM label_requests WHERE query_hash = ?1 AND rid = ?2)");
      // The label is matched to the query through the impression of the same episode and rid,
      // which carries the query hash. A label given under another query therefore does not stop
      // this one from asking.
      Statement labelled = c.prepare(
          "SELECT EXISTS(SELECT 1 FROM ranking_labels l JOIN recall_impressions i ON "
          "i.episode_id = l.episode_id AND i.rid = l.rid WHERE i.query_hash = ?1 AND l.rid = ?2)");
      Statement insert = c.prepare(
          "INSERT OR IGNORE INTO label_requests (query_hash, rid, requested_at) VALUES (?1, ?2, "
          "?3)");
      // Both check statements are reused for each rid, so they are reset before binding. SELECT
      // EXISTS yields exactly one row, 0 or 1, so the result of step needs no test.
      auto exists = [&](Statement& st, const std::string& rid) {
        st.reset();
        st.bind_all(hash, rid);
        st.step();
        return st.checked_int64(0) != 0;
      };
      std::vector<std::string> requests;
      for (const std::string& rid : order) {
        // Only accepted hits count towards the limit; those passed over below do not, so a later
        // call can reach hits further from the gate.
        if (requests.size() >= kMaxLabelRequests) break;
        // The transaction sees its own inserts, so a rid that occurs twice in the hits is found
        // pending the second time and is returned once.
        if (exists(pending, rid) || exists(labelled, rid)) continue;
        insert.reset();
        insert.bind_all(hash, rid, now);
        insert.run();
        requests.push_back(rid);
      }
      return requests;
    });
  } catch (const std::exception& e) {
    LOG_WARN("vexlordb::engine::recall", "label requests dropped",
             {{"hits", std::to_string(hits.size())}, {"error", e.what()}});
    return {};
  }
}

}  // namespace vexlordb::recall
