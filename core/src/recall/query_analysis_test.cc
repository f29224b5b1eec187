#include "recall/query_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "engine/engine.h"
#include "engine/workers.h"
#include "knowledge/graph_index.h"
#include "memories/write_test_support.h"
#include "recall/fulltext_rank.h"
#include "recall/recall_state.h"

namespace vexlordb::recall {
namespace {

using Terms = std::vector<std::string>;

// ---- Terms --------------------------------------------------------------------

TEST(QueryTermsTest, MainAndFallbackTerms) {
  struct Case {
    const char* query;
    Terms main;
    Terms fallback;
  };
  const Case cases[] = {
      {"is it?", {}, {}},
      {"Who did Alice meet at the conference?",
       {"Alice", "meet", "conference"},
       {"Alice", "meet", "conference"}},
      // The short list ends at "them": later stop words stay in the fallback.
      {"most very also them", {}, {"most", "very", "also"}},
      // A term that repeats an earlier one (letter case aside) is dropped.
      {"THE Budget, the BUDGET budgets", {"Budget", "budgets"}, {"Budget", "budgets"}},
      // ... but a repeat in lower case gives the term its spelling, in the
      // place of the first.
      {"Cost of living, the COST, the cost", {"cost", "living"}, {"cost", "living"}},
      // Runs under 2 bytes go; a two-byte letter stays.
      {"a b \xc3\xbc x9", {"\xc3\xbc", "x9"}, {"\xc3\xbc", "x9"}},
      // Apostrophes, hyphens and underscores separate; digits are words.
      {"rock'n'roll e-mail route_66", {"rock", "roll", "mail", "route", "66"},
       {"rock", "roll", "mail", "route", "66"}},
      // Stop words are compared lower-cased, full Unicode.
      {"\xc3\x80 propos DURING Tell", {"\xc3\x80", "propos"}, {"\xc3\x80", "propos", "DURING"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(main_terms(c.query), c.main);
    EXPECT_EQ(fallback_terms(c.query), c.fallback);
  }
}

// A long query gives a bounded number of terms: each word once, and past
// kMaxQueryTerms the names, numbers and longer words, in query order.
TEST(QueryTermsTest, LongQueriesKeepTheirMostInformativeTerms) {
  std::string repeated;
  for (int i = 0; i < 800; ++i) repeated += "word ";
  EXPECT_EQ(main_terms(repeated), Terms{"word"});
  EXPECT_EQ(fallback_terms(repeated), Terms{"word"});
  // A repeat is counted, letter case aside, and weighs up to
  // kMaxTermRepeats; a term the query does not hold weighs 1.
  const QueryTerms counted = main_query_terms(str_cat(repeated, " Budget the BUDGET Alice"));
  EXPECT_EQ(counted.terms, (Terms{"word", "Budget", "Alice"}));
  EXPECT_EQ(counted.weight("word"), kMaxTermRepeats);
  EXPECT_EQ(counted.weight("Budget"), 2u);
  EXPECT_EQ(counted.weight("Alice"), 1u);
  EXPECT_EQ(counted.weight("Bob"), 1u);

  // More short filler words than the cap, and among the first 40 names,
  // numbers and long words.
  std::string query;
  Terms expected;
  for (int i = 0; i < static_cast<int>(kMaxQueryTerms) + 8; ++i) {
    query += str_cat("w", static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26), " ");
    if (i >= 40) continue;
    if (i % 4 == 0) {
      const std::string name = str_cat(i % 8 == 0 ? "Name" : "2024x", i);
      query += name + " ";
      expected.push_back(name);
    }
    if (i % 5 == 0) {
      const std::string long_word = str_cat("lengthyword", static_cast<char>('a' + i / 5));
      query += long_word + " ";
      expected.push_back(long_word);
    }
  }
  // 10 marked terms and 8 long words: the first short fillers in query
  // order fill the places left.
  Terms main = main_terms(query);
  ASSERT_EQ(main.size(), kMaxQueryTerms);
  for (const std::string& t : expected) {
    EXPECT_NE(std::find(main.begin(), main.end(), t), main.end()) << t;
  }
  Terms in_query_order = main;
  std::sort(in_query_order.begin(), in_query_order.end(), [&](const auto& a, const auto& b) {
    return query.find(a + " ") < query.find(b + " ");
  });
  EXPECT_EQ(main, in_query_order);
  EXPECT_EQ(std::count_if(main.begin(), main.end(), [](const auto& t) { return t[0] == 'w'; }),
            static_cast<long>(kMaxQueryTerms - expected.size()));
  EXPECT_NE(std::find(main.begin(), main.end(), "waa"), main.end());
}

TEST(QueryTermsTest, TermGroups) {
  struct Case {
    const char* term;
    const char* group;
  };
  // A term is matched by its phrase (the index stems both sides alike),
  // with the irregular forms no stem joins to it beside it.
  const Case cases[] = {
      {"Running", R"("Running")"},
      {"went", R"(("went" OR "go" OR "gone"))"},
      {"read", R"("read")"},
      {"meet", R"(("meet" OR "met"))"},
      {"conference", R"("conference")"},
      {"WROTE", R"(("WROTE" OR "write" OR "written"))"},
      {"grown", R"("grown")"},  // participles are no keys
      {"say\"hi\"", R"("sayhi")"},
      {"2023", R"("2023")"},
      {"café", R"("café")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(term_group(c.term), c.group);
  }
}

TEST(QueryTermsTest, Expressions) {
  const std::string meet = term_group("meet");
  const std::string conference = term_group("conference");
  EXPECT_EQ(and_expression({}), std::nullopt);
  EXPECT_EQ(and_expression({meet}), std::nullopt);
  EXPECT_EQ(or_expression({meet}), meet);
  EXPECT_EQ(and_expression({meet, conference}), meet + " AND " + conference);
  EXPECT_EQ(or_expression({meet, conference}), meet + " OR " + conference);
  EXPECT_EQ(forms_or_expression({term_forms("meet"), term_forms("conference")}),
            R"("meet" OR "met" OR "conference")");
  EXPECT_EQ(forms_or_expression({}), "");
}

// The ranked expressions hold each term as often as the query writes it,
// copies in query order; the OR expression takes the terms that weigh most
// in bm25 (rarity times copies) while the memories they match fit the
// bound, each with all its copies.
TEST(QueryTermsTest, RankedCopiesFollowTheQuery) {
  struct Case {
    const char* what;
    const char* query;
    Terms added;  // terms beside the query's own (relationship expansion)
    std::vector<int64_t> documents;  // per term: the query's, then `added`
    size_t bound;
    size_t memories;
    Terms copies;
    Terms telling;
  };
  std::string repeated = "name";
  for (int i = 0; i < 10; ++i) repeated += " word";
  const Case cases[] = {
      {"within the bound every copy", "areas sciences areas control areas", {}, {10, 5, 10},
       25, 200, {"areas", "sciences", "areas", "control", "areas"},
       {"areas", "sciences", "areas", "control", "areas"}},
      {"a word written thrice outweighs a rarer one written once",
       "areas sciences areas control areas", {}, {10, 5, 10}, 12, 200,
       {"areas", "sciences", "areas", "control", "areas"}, {"areas", "areas", "areas"}},
      {"a heavy term that does not fit leaves room for a lighter one",
       "big small big big", {}, {150, 20}, 100, 1000, {"big", "small", "big", "big"},
       {"small"}},
      {"a term in more than half stays out", "rare common rare", {}, {3, 60}, 1000, 100,
       {"rare", "common", "rare"}, {"rare", "rare"}},
      {"none fits: the rarest", "huge vast huge", {}, {5000, 7000}, 10, 20000,
       {"huge", "vast", "huge"}, {"huge", "huge"}},
      {"no documents: every copy", "gone Gone gone", {}, {0}, 1, 2,
       {"gone", "gone", "gone"}, {"gone", "gone", "gone"}},
      {"at most kMaxTermRepeats copies", repeated.c_str(), {}, {1, 1}, 100, 200,
       {"name", "word", "word", "word", "word", "word", "word", "word", "word"},
       {"name", "word", "word", "word", "word", "word", "word", "word", "word"}},
      {"an added term after the query's own", "Alice met Alice", {"Carol"}, {2, 5, 1}, 5, 200,
       {"Alice", "met", "Alice", "Carol"}, {"Alice", "Alice", "Carol"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QueryTerms query_terms = main_query_terms(c.query);
    Terms terms = query_terms.terms;
    terms.insert(terms.end(), c.added.begin(), c.added.end());
    ASSERT_EQ(terms.size(), c.documents.size());
    const auto named = [&](const std::vector<size_t>& indexes) {
      Terms out;
      for (size_t i : indexes) out.push_back(terms.at(i));
      return out;
    };
    const std::vector<size_t> copies = term_copies(terms, query_terms);
    EXPECT_EQ(named(copies), c.copies);
    EXPECT_EQ(named(telling_copies(copies, c.documents, c.bound, c.memories)), c.telling);
  }
}

TEST(QueryTermsTest, RelationshipCues) {
  for (const char* q : {"how is my team doing?", "teammates", "the staffing plan",
                        "my coworkers", "family dinner", "people i know"}) {
    EXPECT_TRUE(has_relationship_cue(q)) << q;
  }
  for (const char* q : {"", "lunch with alice", "TEAM"}) {
    EXPECT_FALSE(has_relationship_cue(q)) << q;
  }
}

// ---- Recall order -----------------------------------------------------------

TEST(RecallOrderTest, ExactValuesAndTheErrorText) {
  EXPECT_EQ(parse_recall_order(std::nullopt), RecallOrder::kRelevance);
  EXPECT_EQ(parse_recall_order("relevance"), RecallOrder::kRelevance);
  EXPECT_EQ(parse_recall_order("certainty"), RecallOrder::kCertainty);
  EXPECT_EQ(parse_recall_order("recency"), RecallOrder::kRecency);

  struct Case {
    std::string order;
    std::string shown;
  };
  const Case cases[] = {
      {"Recency", R"("Recency")"},
      {"", R"("")"},
      {" recency", R"(" recency")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\tz\r\x01\x7f", R"("x\ny\tz\r\u{1}\u{7f}")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"caf\xc3\xa9 'q'", "\"caf\xc3\xa9 'q'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    try {
      parse_recall_order(c.order);
      ADD_FAILURE() << "accepted";
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e.message(), "invalid input: recall: invalid `order` value " + c.shown +
                                 "; expected one of \"relevance\" (default) | \"certainty\" | "
                                 "\"recency\"");
    }
  }
}

// ---- Graph: person names and relationship expansion --------------------------

class GraphTermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.ensure_entity("Alice", "person", 3);
    g_.ensure_entity("Alice Johnson", "person", 1);
    g_.ensure_entity("Rust", "tech", 2);
    g_.ensure_entity("Apollo", "project", 1);
    g_.ensure_entity("Bob Smith", "person", 1);
    g_.ensure_entity("Carol", "person", 1);
    g_.ensure_entity("Zeus", "tech", 1);
    g_.ensure_entity("Dave Jones", "person", 1);
    g_.ensure_entity("Eve", "person", 1);
    g_.add_edge("Apollo", "Bob Smith", 1.0f);
    g_.add_edge("Apollo", "Zeus", 1.0f);
    g_.add_edge("Apollo", "Carol", 1.0f);
    g_.add_edge("Carol", "Dave Jones", 1.0f);
    g_.add_edge("Dave Jones", "Eve", 1.0f);  // three hops from Apollo
    g_.add_edge("Alice", "Bob Smith", 1.0f);
  }
  Terms apply(std::string_view query) { return apply_graph_to_terms(main_terms(query), query, g_); }
  GraphIndex g_;
};

// A person's name the query mentions stays among its terms: a rare name is
// among its most telling words.
TEST_F(GraphTermsTest, PersonNamesStayAmongTheTerms) {
  struct Case {
    const char* query;
    Terms terms;
  };
  const Case cases[] = {
      {"Who did Alice meet at the conference?", {"Alice", "meet", "conference"}},
      // JOHNSON repeats Johnson (its count, not a second term).
      {"Alice Johnson met JOHNSON", {"Alice", "Johnson", "met"}},
      {"Rust compiler notes", {"Rust", "compiler", "notes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(apply(c.query), c.terms);
  }
  EXPECT_EQ(apply_graph_to_terms({"x1", "y2"}, "Alice", GraphIndex()),
            (Terms{"x1", "y2"}));  // an empty graph changes nothing
}

TEST_F(GraphTermsTest, RelationshipExpansion) {
  struct Case {
    const char* query;
    Terms terms;
  };
  const Case cases[] = {
      // Persons within two hops in walk order; the project itself (hop 0),
      // the tech entity and the person three hops out are skipped.
      {"How is the Apollo team doing?",
       {"Apollo", "team", "doing", "Bob", "Smith", "Carol", "Alice", "Dave", "Jones"}},
      // A word already among the terms (ASCII case aside) is not repeated.
      {"Is bob in the Apollo teammates list?",
       {"bob", "Apollo", "teammates", "list", "Smith", "Carol", "Alice", "Dave", "Jones"}},
      // Expansion from the matched entities; the project two hops out is no
      // person.
      {"friends of Alice", {"friends", "Alice", "Bob", "Smith"}},
      {"Apollo status", {"Apollo", "status"}},  // no cue
      {"my team", {"team"}},                    // cue, but no entity named
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(apply(c.query), c.terms);
  }
}

TEST(GraphTermsLimitTest, AtMostFifteenPersonsAndNoOneByteWords) {
  GraphIndex g;
  g.ensure_entity("Orion", "project", 1);
  Terms expected = {"Orion", "staff"};
  for (int i = 0; i < 17; ++i) {
    const std::string last = std::string("Ann") + static_cast<char>('a' + i);
    g.ensure_entity("J " + last, "person", 1);
    g.add_edge("Orion", "J " + last, 1.0f);
    if (i < 15) expected.push_back(last);
  }
  EXPECT_EQ(apply_graph_to_terms(main_terms("Orion staff"), "Orion staff", g), expected);
}

// ---- Full-text statements ----------------------------------------------------

class FullTextTest : public testing::WriteTest {
 protected:
  void store(const std::string& rid, const std::string& text, double importance,
             const std::string& type = "episodic", const std::string& ns = "default",
             const std::string& status = "active") {
    testing::StoredMemory m;
    m.rid = rid;
    m.text = text;
    m.importance = importance;
    m.memory_type = type;
    m.namespace_ = ns;
    m.status = status;
    testing::store_memory(*db_, m);
  }
  std::vector<std::string> run(FullTextSearch kind, std::string_view match,
                               const FullTextFilter& filter) {
    ConnectionGuard c = db_->reader();
    return run_fulltext_search(*c, kind, match, filter);
  }
  static FullTextFilter filter(std::optional<std::string> type, std::optional<std::string> ns,
                               int64_t limit = 10, double floor = 0) {
    FullTextFilter f;
    f.filters.memory_type = std::move(type);
    f.filters.namespace_ = std::move(ns);
    f.limit = limit;
    f.importance_floor = floor;
    return f;
  }
  void SetUp() override {
    WriteTest::SetUp();
    store("r-low", "quarterly budget review", 0.2);
    store("r-high", "quarterly budget review", 0.9);
    store("r-mid", "quarterly budget review", 0.6);
    store("r-sem", "quarterly budget review", 0.7, "semantic");
    store("r-other-ns", "quarterly budget review", 0.8, "episodic", "other");
    store("r-gone", "quarterly budget review", 1.0, "episodic", "default", "tombstoned");
    store("r-unrelated", "lunch with the design team", 0.95);
  }
};

TEST_F(FullTextTest, StatementFormsAndRowOrder) {
  struct Case {
    const char* name;
    FullTextSearch kind;
    FullTextFilter filter;
    std::vector<std::string> rids;
  };
  const Case cases[] = {
      {"keyword: rank times importance", FullTextSearch::kKeyword, filter({}, {}),
       {"r-high", "r-other-ns", "r-sem", "r-mid", "r-low"}},
      {"keyword limit", FullTextSearch::kKeyword, filter({}, {}, 2), {"r-high", "r-other-ns"}},
      {"keyword in a namespace", FullTextSearch::kKeyword, filter({}, "default"),
       {"r-high", "r-sem", "r-mid", "r-low"}},
      {"keyword with type", FullTextSearch::kKeyword, filter("episodic", {}),
       {"r-high", "r-other-ns", "r-mid", "r-low"}},
      {"keyword with type in a namespace", FullTextSearch::kKeyword, filter("semantic", "other"),
       {}},
      {"keyword with type in its namespace", FullTextSearch::kKeyword,
       filter("episodic", "default"), {"r-high", "r-mid", "r-low"}},
      {"important: above the floor", FullTextSearch::kImportantKeyword,
       filter({}, {}, 0, 0.6), {"r-high", "r-other-ns", "r-sem"}},
      {"important with type and namespace", FullTextSearch::kImportantKeyword,
       filter("episodic", "default", 0, 0.5), {"r-high", "r-mid"}},
      {"important in a namespace", FullTextSearch::kImportantKeyword,
       filter({}, "other", 0, 0.1), {"r-other-ns"}},
      {"per term: above 0.5", FullTextSearch::kPerTermImportant, filter({}, {}),
       {"r-high", "r-other-ns", "r-sem", "r-mid"}},
      {"per term with type and namespace", FullTextSearch::kPerTermImportant,
       filter("semantic", "default"), {"r-sem"}},
      {"per term in a namespace", FullTextSearch::kPerTermImportant, filter({}, "default"),
       {"r-high", "r-sem", "r-mid"}},
      {"never recalled", FullTextSearch::kNeverRecalled, filter({}, {}, 30),
       {"r-other-ns", "r-sem", "r-mid", "r-low"}},
      {"never recalled with type and namespace", FullTextSearch::kNeverRecalled,
       filter("episodic", "default", 30), {"r-mid", "r-low"}},
      {"never recalled in a namespace, limit", FullTextSearch::kNeverRecalled,
       filter({}, "default", 1), {"r-sem"}},
  };
  db_->write([](Connection& c) {
    c.execute("UPDATE memories SET access_count = 4 WHERE rid = 'r-high'");
  });
  const std::string match = term_group("budget") + " AND " + term_group("reviews");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.kind, match, c.filter), c.rids);
  }
}

// Every filter of a recall narrows every statement, and the keyword
// searches alike whether they read their matches' memories from storage or
// through the links: what each returns is what it returns unfiltered, less
// the memories the filter excludes.
TEST_F(FullTextTest, EveryFilterNarrowsEveryStatement) {
  const double now = now_secs();
  // r-mid differs from the rest in every filtered field but type and namespace.
  db_->write([&](Connection& c) {
    c.execute("UPDATE memories SET domain = 'work', source = 'document', certainty = 0.3, "
              "created_at = 50 WHERE rid = 'r-mid'");
    if (std::optional<ScoringRow> row = load_scoring_row(c, nullptr, "r-mid")) {
      db_->cache_insert("r-mid", std::move(*row));
    }
  });
  struct Case {
    const char* name;
    std::function<void(RecallFilters&)> set;
    bool keeps_mid;  // and none of the others
  };
  const Case cases[] = {
      {"domain", [](RecallFilters& f) { f.domain = "general"; }, false},
      {"its domain", [](RecallFilters& f) { f.domain = "work"; }, true},
      {"source", [](RecallFilters& f) { f.source = "user"; }, false},
      {"its source", [](RecallFilters& f) { f.source = "document"; }, true},
      {"certainty", [](RecallFilters& f) { f.certainty_min = 0.5; }, false},
      {"time window", [&](RecallFilters& f) { f.time_window = std::pair{now - 3600, now + 3600}; },
       false},
      {"its time window", [](RecallFilters& f) { f.time_window = std::pair{50.0, 50.0}; }, true},
  };
  const auto narrowed = [](std::vector<std::string> rids, bool keeps_mid) {
    std::erase_if(rids, [&](const std::string& rid) { return (rid == "r-mid") != keeps_mid; });
    return rids;
  };
  const std::string match = term_group("budget");
  FulltextRows& known = recall_state(*db_).fulltext_rows;
  const FullTextFilter unfiltered = filter({}, {}, 30, 0.1);
  ConnectionGuard c = db_->reader();
  const KeywordMatches all = run_keyword_searches(*c, match, unfiltered, 20);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    FullTextFilter f = unfiltered;
    t.set(f.filters);
    for (FullTextSearch kind :
         {FullTextSearch::kKeyword, FullTextSearch::kImportantKeyword,
          FullTextSearch::kPerTermImportant, FullTextSearch::kNeverRecalled}) {
      const std::vector<std::string> every = run_fulltext_search(*c, kind, match, unfiltered);
      ASSERT_THAT(every, ::testing::Contains("r-mid")) << static_cast<int>(kind);
      EXPECT_EQ(run_fulltext_search(*c, kind, match, f), narrowed(every, t.keeps_mid))
          << static_cast<int>(kind);
    }
    for (const KeywordMatches& found :
         {run_keyword_searches(*c, match, f, 20),
          run_keyword_searches(*c, match, f, 20, &db_->scoring_cache(), &known)}) {
      EXPECT_EQ(found.keyword, narrowed(all.keyword, t.keeps_mid));
      EXPECT_EQ(found.important, narrowed(all.important, t.keeps_mid));
    }
  }
}

TEST_F(FullTextTest, KeywordSearchesShareTheMostRelevantMatches) {
  // The six "quarterly budget review" memories match equally well, so the
  // bounded set takes them in the order they were stored; a memory left out
  // by the filter (tombstoned, another namespace) still takes its place in
  // the bound. "budget budget" matches best and was stored last.
  store("r-best", "budget budget", 0.1);
  struct Case {
    const char* name;
    int64_t candidates;
    FullTextFilter filter;
    std::vector<std::string> keyword;
    std::vector<std::string> important;
  };
  const Case cases[] = {
      {"the most relevant first", 1, filter({}, {}, 10, 0.5), {"r-best"}, {}},
      {"equal relevance in stored order", 4, filter({}, {}, 10, 0.5),
       {"r-high", "r-mid", "r-best", "r-low"}, {"r-high", "r-mid"}},
      {"keyword limit after the bound", 4, filter({}, {}, 2, 0.5), {"r-high", "r-mid"},
       {"r-high", "r-mid"}},
      {"filtered matches take places", 5, filter({}, "other", 10, 0.5), {}, {}},
      {"in the bound", 6, filter({}, "other", 10, 0.5), {"r-other-ns"}, {"r-other-ns"}},
      {"tombstoned never served", 7, filter({}, {}, 10, 0.75),
       {"r-high", "r-other-ns", "r-sem", "r-mid", "r-best", "r-low"}, {"r-high", "r-other-ns"}},
  };
  ConnectionGuard c = db_->reader();
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const KeywordMatches found = run_keyword_searches(*c, "budget", t.filter, t.candidates);
    EXPECT_EQ(found.keyword, t.keyword);
    EXPECT_EQ(found.important, t.important);
    ASSERT_EQ(found.keys.size(), found.keyword.size());
    EXPECT_TRUE(std::is_sorted(found.keys.begin(), found.keys.end()));
  }
}

// The keyword searches read their matches' memories through the links from
// the full-text index's rowids to scoring-cache rows; after every kind of
// write they give what reading storage gives. A host's SQL that deletes a
// memory (its rowid then taken by the next one) or changes a rid leaves the
// cache behind: the links must not serve the old memory.
TEST_F(FullTextTest, LinkedRowsGiveWhatStorageGives) {
  const auto rewrite = [this](const std::string& rid, const char* sql) {
    db_->write([&](Connection& c) {
      c.execute(sql);
      if (std::optional<ScoringRow> row = load_scoring_row(c, nullptr, rid)) {
        db_->cache_insert(rid, std::move(*row));
      }
    });
  };
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"as stored", [] {}},
      {"recorded", [&] { store("r-new", "budget budget budget", 0.4); }},
      {"re-ranked", [&] { rewrite("r-low", "UPDATE memories SET importance = 0.95 WHERE rid = 'r-low'"); }},
      {"consolidated",
       [&] {
         rewrite("r-mid",
                 "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = 'r-mid'");
       }},
      {"forgotten",
       [&] {
         db_->write([](Connection& c) {
           c.execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'r-sem'");
         });
         db_->scoring_cache().remove("r-sem");
       }},
      {"corrected", [&] { rewrite("r-high", "UPDATE memories SET text = 'lunch' WHERE rid = 'r-high'"); }},
      {"deleted by the host, its rowid reused",
       [&] {
         db_->write([](Connection& c) {
           c.execute("DELETE FROM memories WHERE rowid = (SELECT max(rowid) FROM memories)");
         });
         store("r-reuse", "budget budget budget budget", 0.3);
       }},
      {"renamed by the host",
       [&] {
         db_->write([](Connection& c) {
           c.execute("UPDATE memories SET rid = 'r-renamed' WHERE rid = 'r-other-ns'");
         });
       }},
      {"settled", [&] { db_->write([](Connection&) {}); }},
  };
  const FullTextFilter filters[] = {filter({}, {}, 10, 0.35), filter("episodic", "default", 2, 0.5),
                                    filter({}, "other", 10, 0)};
  FulltextRows& known = recall_state(*db_).fulltext_rows;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    for (const FullTextFilter& f : filters) {
      ConnectionGuard c = db_->reader();
      const KeywordMatches stored = run_keyword_searches(*c, "budget", f, 20);
      const KeywordMatches linked =
          run_keyword_searches(*c, "budget", f, 20, &db_->scoring_cache(), &known);
      EXPECT_EQ(linked.keyword, stored.keyword);
      EXPECT_EQ(linked.keys, stored.keys);
      EXPECT_EQ(linked.important, stored.important);
    }
  }
  // Settled, the links are kept again: the new memory's rowid reaches its row.
  ConnectionGuard c = db_->reader();
  Statement st = c->prepare("SELECT rowid FROM memories WHERE rid = 'r-reuse'");
  ASSERT_TRUE(st.step());
  const int64_t rowid = st.column_int64(0);
  const FulltextRows::Links links =
      known.lookup(*c, db_->scoring_cache(), std::span<const int64_t>(&rowid, 1));
  ASSERT_TRUE(links.handles[0].has_value());
  EXPECT_EQ(db_->scoring_cache().with_read([&](const ScoringMap&) {
    return db_->scoring_cache().entry_locked(*links.handles[0])->first;
  }),
            "r-reuse");
}

// Searches on other threads share the links while memories are added and
// a host's SQL deletes them (each new memory taking the rowid just freed);
// once the deletions have settled, the links serve the memory now at that
// rowid.
TEST_F(FullTextTest, LinksAreSharedBySearchesWhileMemoriesComeAndGo) {
  FulltextRows& known = recall_state(*db_).fulltext_rows;
  std::atomic<bool> stop{false};
  const auto search = [&] {
    while (!stop.load()) {
      ConnectionGuard c = db_->reader();
      run_keyword_searches(*c, "budget", filter({}, {}, 50, 0), 50, &db_->scoring_cache(),
                           &known);
    }
  };
  std::thread a(search);
  std::thread b(search);
  for (int i = 0; i < 20; ++i) {
    store("r-added-" + std::to_string(i), "budget plans", 0.5);
    db_->write([](Connection& c) {
      c.execute("DELETE FROM memories WHERE rowid = (SELECT max(rowid) FROM memories)");
    });
  }
  store("r-final", "budget plans", 0.5);
  stop.store(true);
  a.join();
  b.join();
  ConnectionGuard c = db_->reader();
  const KeywordMatches found = run_keyword_searches(*c, "budget", filter({}, {}, 50, 0), 50,
                                                    &db_->scoring_cache(), &known);
  EXPECT_NE(std::find(found.keyword.begin(), found.keyword.end(), "r-final"),
            found.keyword.end());
  for (const std::string& rid : found.keyword) EXPECT_FALSE(rid.starts_with("r-added-")) << rid;
}

// A bounded search ranks the newest of its matches only; the candidates
// past the keyword list, like the matches past the candidates, are kept as
// relevance for the hits of other channels.
TEST_F(FullTextTest, BoundedSearchRanksItsNewestMatchesAndKeepsTheRestAsRelevance) {
  FulltextRows& known = recall_state(*db_).fulltext_rows;
  ConnectionGuard c = db_->reader();
  const auto rid_of = [&](ScoringHandle row) {
    return db_->scoring_cache().with_read(
        [&](const ScoringMap&) { return db_->scoring_cache().entry_locked(row)->first; });
  };
  // Unbounded, the most important first; of the newest three matches
  // (r-sem, r-other-ns, r-gone) only the active ones.
  FullTextFilter f = filter({}, {}, 10, 0);
  EXPECT_EQ(run_keyword_searches(*c, "budget", f, 10, &db_->scoring_cache(), &known).keyword,
            (std::vector<std::string>{"r-high", "r-other-ns", "r-sem", "r-mid", "r-low"}));
  f.max_ranked = 3;
  EXPECT_EQ(run_keyword_searches(*c, "budget", f, 10, &db_->scoring_cache(), &known).keyword,
            (std::vector<std::string>{"r-other-ns", "r-sem"}));
  // A list of one: the other candidates that pass the filter weigh as
  // relevance.
  const KeywordMatches one = run_keyword_searches(*c, "budget", filter({}, "default", 1, 0), 10,
                                                  &db_->scoring_cache(), &known);
  EXPECT_EQ(one.keyword, std::vector<std::string>{"r-high"});
  std::vector<std::string> beyond;
  for (const KeywordMatches::Ranked& match : one.beyond) {
    EXPECT_EQ(match.relevance, one.keyword_relevance[0]);
    beyond.push_back(rid_of(match.row));
  }
  EXPECT_THAT(beyond, ::testing::UnorderedElementsAre("r-sem", "r-mid", "r-low"));
}

TEST_F(FullTextTest, ExpressionsFromTheQueryFindStemsAndForms) {
  store("r-went", "we went hiking", 0.5);
  const Terms terms = main_terms("Do we go hiking?");
  ASSERT_EQ(terms, (Terms{"go", "hiking"}));
  std::vector<std::string> groups;
  for (const std::string& t : terms) groups.push_back(term_group(t));
  EXPECT_EQ(run(FullTextSearch::kKeyword, *and_expression(groups), filter({}, {})),
            (std::vector<std::string>{"r-went"}));
  EXPECT_EQ(run(FullTextSearch::kKeyword,
                forms_or_expression({term_forms(terms[0]), term_forms(terms[1])}),
                filter({}, {})),
            (std::vector<std::string>{"r-went"}));
  // The base form in the question finds the inflected one in the memory.
  store("r-explored", "we explored the coast, painting it", 0.5);
  const Terms base = main_terms("Where did they explore and paint?");
  ASSERT_EQ(base, (Terms{"explore", "paint"}));
  for (const std::string& t : base) {
    SCOPED_TRACE(t);
    EXPECT_EQ(run(FullTextSearch::kKeyword, term_group(t), filter({}, {})),
              (std::vector<std::string>{"r-explored"}));
  }
}

// A query word finds the memories that hold it in any of its forms, and
// never one whose words merely begin like it: a prefix of three letters
// stands for no word ("theory" is not "these", "speed" not "special").
TEST_F(FullTextTest, WordsMatchByTheirStemNeverByAPrefix) {
  store("r-these", "these results agree there with measurements", 0.5);
  store("r-theory", "a theory of thin aerofoils", 0.5);
  store("r-special", "a special spectrum analyser was used", 0.5);
  store("r-speed", "speeds near the speed of sound", 0.5);
  store("r-contract", "the committee considered the contract conclusions", 0.5);
  store("r-cone", "pressure distribution on a cone at zero incidence", 0.5);
  store("r-flexible", "a flexible wing", 0.5);
  store("r-stability", "stability of the boundary layer", 0.5);
  const struct {
    const char* word;
    std::vector<std::string> rids;
  } cases[] = {
      {"theory", {"r-theory"}},         {"theories", {"r-theory"}},
      {"speed", {"r-speed"}},           {"cones", {"r-cone"}},
      {"flexibility", {"r-flexible"}},  {"stabilize", {"r-stability"}},
      {"conclusion", {"r-contract"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(run(FullTextSearch::kKeyword, term_group(c.word), filter({}, {})), c.rids);
  }
}

// The variants of a term each find other words: a memory holding one of
// them counts once in its relevance. The forms in "-ing" are found through
// their verb's own stem.
TEST_F(FullTextTest, IrregularFormsAreWordsTheStemsKeepApart) {
  const std::vector<std::string> verbs = {
      "grow",  "grew",  "go",    "went",  "come",   "came",   "run",   "ran",   "eat",
      "ate",   "drink", "drank", "write", "wrote",  "read",   "speak", "spoke", "think",
      "thought", "buy", "bought", "teach", "taught", "feel",  "felt",  "keep",  "kept",
      "leave", "left",  "meet",  "met",   "take",   "took",   "give",  "gave",  "know",
      "knew",  "see",   "saw",   "begin", "began",  "break",  "broke", "drive", "drove",
      "sing",  "sang",  "swim",  "swam",  "choose", "chose",  "lose",  "lost",  "win",
      "won",   "sleep", "slept", "build", "built",  "send",   "sent",  "spend", "spent",
      "fall",  "fell"};
  std::vector<std::string> words;  // every word a group holds, once
  std::vector<std::vector<std::string>> variants;
  for (const std::string& verb : verbs) {
    std::string group = term_group(verb);
    if (group.front() == '(') group = group.substr(1, group.size() - 2);
    variants.emplace_back();
    for (size_t start = 0; start <= group.size();) {
      size_t end = group.find(" OR ", start);
      if (end == std::string::npos) end = group.size();
      variants.back().push_back(group.substr(start, end - start));
      start = end + 4;
    }
    for (const std::string& v : variants.back()) {
      const std::string word = v.substr(1, v.size() - 2);
      if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    }
  }
  for (const std::string& word : words) store("w-" + word, word, 0.5);
  store("w-meeting", "meeting", 0.5);
  store("w-going", "going", 0.5);
  for (size_t i = 0; i < verbs.size(); ++i) {
    SCOPED_TRACE(verbs[i]);
    EXPECT_GE(variants[i].size(), verbs[i] == "read" ? 1u : 2u);
    std::vector<std::string> found;
    for (const std::string& v : variants[i]) {
      for (const std::string& rid : run(FullTextSearch::kKeyword, v, filter({}, {}, 100))) {
        EXPECT_EQ(std::find(found.begin(), found.end(), rid), found.end()) << rid;
        found.push_back(rid);
      }
    }
  }
  EXPECT_THAT(run(FullTextSearch::kKeyword, term_group("met"), filter({}, {}, 100)),
              ::testing::UnorderedElementsAre("w-meet", "w-met", "w-meeting"));
  EXPECT_THAT(run(FullTextSearch::kKeyword, term_group("went"), filter({}, {}, 100)),
              ::testing::UnorderedElementsAre("w-went", "w-go", "w-gone", "w-going"));
}

TEST_F(FullTextTest, MalformedExpressionOrUnreadableRidGivesNoRowForIt) {
  for (const char* match : {"\"unterminated", "AND OR", "budget*)", "nosuchcolumn: budget"}) {
    SCOPED_TRACE(match);
    ScopedLogCapture capture;
    EXPECT_EQ(run(FullTextSearch::kKeyword, match, filter({}, {})),
              std::vector<std::string>{});
    // Refused by the full-text engine, not merely unmatched; the log
    // carries the expression's length, never its text.
    const std::vector<LogEvent> events = capture.with_message("full-text search failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("match_len"), std::to_string(std::string_view(match).size()));
  }
  db_->write([](Connection& c) {
    c.execute("UPDATE memories SET rid = X'00ff' WHERE rid = 'r-high'");
  });
  EXPECT_EQ(run(FullTextSearch::kKeyword, "budget", filter({}, "default")),
            (std::vector<std::string>{"r-sem", "r-mid", "r-low"}));
}

// The keyword searches rank by bm25 computed from each match's size read
// beside it: the same value as the index's own rank, for every shape of
// expression the channel builds (repeated phrases, groups of forms, AND and
// OR), and for a row whose size the statement does not give.
TEST_F(FullTextTest, RankFunctionGivesTheIndexsBm25) {
  store("r-long", "the quarterly budget review ran long; the budget went over the budget", 0.5);
  store("r-went", "we went to the review and then we go home", 0.5);
  store("r-short", "budget", 0.5);
  ConnectionGuard c = db_->reader();
  register_rank_function(*c);
  register_rank_function(*c);  // a second time: nothing changes
  for (const char* match :
       {R"("budget")", R"("budget" OR "budget" OR "review")", R"("budget" AND "review")",
        R"(("went" OR "go" OR "gone") OR "review")", R"("lunch" OR "team" OR "budget")",
        R"("quarterly" AND "budget" AND "quarterly")"}) {
    SCOPED_TRACE(match);
    Statement st = c->prepare(
        "SELECT rank, vexlordb_bm25(memories_fts, d.sz), vexlordb_bm25(memories_fts, NULL) "
        "FROM memories_fts LEFT JOIN memories_fts_docsize d ON d.id = memories_fts.rowid "
        "WHERE memories_fts MATCH ?1");
    st.bind(1, std::string(match));
    int rows = 0;
    while (st.step()) {
      ++rows;
      EXPECT_EQ(st.column_double(1), st.column_double(0));
      EXPECT_EQ(st.column_double(2), st.column_double(0));
    }
    EXPECT_GT(rows, 0);
  }
}

// The keyword search ranks by the sizes the links keep: the same ranks as
// the index's own, also for a text a statement changes after they were
// read (its kept size is dropped at once) and for a memory stored after.
TEST_F(FullTextTest, KeptSizesRankAsTheIndexDoesAsTextsChange) {
  FulltextRows& known = recall_state(*db_).fulltext_rows;
  const auto index_ranks = [&] {
    ConnectionGuard c = db_->reader();
    std::map<std::string, double> out;
    Statement st = c->prepare(
        "SELECT m.rid, rank FROM memories_fts JOIN memories m ON m.rowid = memories_fts.rowid "
        "WHERE memories_fts MATCH 'budget' AND m.consolidation_status = 'active'");
    while (st.step()) out[st.column_text(0)] = st.column_double(1);
    return out;
  };
  const auto searched = [&] {
    ConnectionGuard c = db_->reader();
    const KeywordMatches found = run_keyword_searches(*c, "budget", filter({}, {}, 10, 0), 10,
                                                      &db_->scoring_cache(), &known);
    std::map<std::string, double> out;
    for (size_t i = 0; i < found.keyword.size(); ++i) {
      out[found.keyword[i]] = found.keyword_relevance[i];
    }
    return out;
  };
  EXPECT_EQ(searched(), index_ranks());
  {
    ConnectionGuard c = db_->reader();
    uint64_t generation = 0;
    const std::shared_ptr<const DocumentSizes> sizes =
        known.sizes(*c, db_->scoring_cache(), &generation);
    ASSERT_NE(sizes, nullptr);
    const std::optional<int64_t> rowid =
        query_opt_int64(*c, "SELECT rowid FROM memories WHERE rid = 'r-mid'");
    ASSERT_TRUE(rowid.has_value());
    EXPECT_EQ(sizes->at(*rowid), 3u);
  }
  db_->write([](Connection& c) {
    c.execute("UPDATE memories SET text = 'the quarterly budget review ran over by a week' "
              "WHERE rid = 'r-mid'");
  });
  store("r-new", "budget", 0.5);
  EXPECT_EQ(searched(), index_ranks());
}

// A text another engine on the same file corrects: that engine's
// statements fire none of this engine's triggers, and following its entry
// drops the size this engine kept, so the ranks stay the index's own.
TEST(FullTextSizesTest, ATextCorrectedByAnotherEngineIsRankedByItsNewSize) {
  testing::TempDir dir;
  const std::string path = dir.file("shared.db");
  std::shared_ptr<VexlorDB> ours = VexlorDB::open(path, 8);
  std::shared_ptr<VexlorDB> theirs = VexlorDB::open(path, 8);
  for (const char* rid : {"r-a", "r-b", "r-c"}) {
    testing::StoredMemory m;
    m.rid = rid;
    m.text = "quarterly budget review";
    testing::store_memory(*ours, m);
  }
  const auto ranks_agree = [&] {
    ConnectionGuard c = ours->reader();
    const KeywordMatches found =
        run_keyword_searches(*c, "budget", FullTextFilter{{}, 0, 10}, 10,
                             &ours->scoring_cache(), &recall_state(*ours).fulltext_rows);
    Statement st = c->prepare(
        "SELECT m.rid, rank FROM memories_fts JOIN memories m ON m.rowid = memories_fts.rowid "
        "WHERE memories_fts MATCH 'budget'");
    std::map<std::string, double> index;
    while (st.step()) index[st.column_text(0)] = st.column_double(1);
    std::map<std::string, double> searched;
    for (size_t i = 0; i < found.keyword.size(); ++i) {
      searched[found.keyword[i]] = found.keyword_relevance[i];
    }
    return searched == index;
  };
  EXPECT_TRUE(ranks_agree());
  theirs->write([](Connection& c) {
    c.execute("UPDATE memories SET text = 'the quarterly budget review ran over' WHERE rid = 'r-b'");
    c.execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, hlc, applied) "
              "VALUES ('op-correct', 'correct', 0, 'r-b', '{}', zeroblob(16), 1)");
  });
  ours->follow_other_engines();
  EXPECT_TRUE(ranks_agree());
}

// Once the engine is open, the background workers link every stored
// memory and read the size of its text before any search asks, so that the
// first search costs what the next ones do; after a host's SQL moved
// memories they read them again. What they read is what storage holds.
TEST_F(FullTextTest, WorkersReadTheLinksAndSizesBeforeAnySearch) {
  FulltextRows& known = recall_state(*db_).fulltext_rows;
  const ScoringCache& cache = db_->scoring_cache();
  const auto read_by_workers = [&] {
    for (int i = 0; i < 1000 && known.prepare_due(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(known.prepare_due());
    ConnectionGuard c = db_->reader();
    std::vector<int64_t> rowids;
    std::vector<std::optional<std::string>> cached;  // the rid, where the cache holds it
    Statement st = c->prepare("SELECT rowid, rid FROM memories");
    while (st.step()) {
      rowids.push_back(st.column_int64(0));
      const std::string rid = st.column_text(1);
      cached.push_back(cache.with_read([&](const ScoringMap&) {
        return cache.find_locked(rid).first != nullptr ? std::optional(rid) : std::nullopt;
      }));
    }
    const FulltextRows::Links links = known.lookup(*c, cache, rowids);
    for (size_t i = 0; i < rowids.size(); ++i) {
      std::optional<std::string> linked;
      if (links.handles[i]) {
        linked = cache.with_read([&](const ScoringMap&) {
          const ScoringMap::value_type* entry = cache.entry_locked(*links.handles[i]);
          return entry != nullptr ? std::optional(entry->first) : std::nullopt;
        });
      }
      EXPECT_EQ(linked, cached[i]) << rowids[i];
    }
    uint64_t generation = 0;
    const std::shared_ptr<const DocumentSizes> sizes = known.sizes(*c, cache, &generation);
    ASSERT_NE(sizes, nullptr);
    Statement docsize = c->prepare("SELECT id, sz FROM memories_fts_docsize");
    while (docsize.step()) {
      int64_t tokens = 0;
      ASSERT_TRUE(docsize_tokens(docsize.column_blob_view(1), &tokens));
      EXPECT_EQ(sizes->at(docsize.column_int64(0)), static_cast<uint32_t>(tokens));
    }
  };
  EXPECT_TRUE(known.prepare_due());
  auto workers = workers::spawn_all_workers(db_, 1);
  read_by_workers();
  db_->write([](Connection& c) {
    c.execute("DELETE FROM memories WHERE rid = 'r-unrelated'");
    c.execute("UPDATE memories SET rid = 'r-renamed' WHERE rid = 'r-low'");
  });
  store("r-after", "budget talks ran long", 0.5);
  read_by_workers();
}

// A search while the workers read the links does not wait for them and
// gives what it gives with them kept: the same hits, keys and matches
// ranked past the candidates. (A rid changed back and forth by a host's
// SQL has the links forgotten and read again, over and over.)
TEST(FullTextLinksTest, SearchesWhileTheLinksAreReadGiveWhatKeptLinksGive) {
  testing::TempDir dir;
  std::shared_ptr<VexlorDB> db = VexlorDB::open(dir.file("links.db"), 8);
  for (const auto& [rid, text, ns] :
       {std::tuple("r-a", "quarterly budget review", "default"),
        std::tuple("r-b", "budget budget", "default"), std::tuple("r-c", "budget plans", "default"),
        std::tuple("r-d", "the budget", "other")}) {
    testing::StoredMemory m;
    m.rid = rid;
    m.text = text;
    m.namespace_ = ns;
    testing::store_memory(*db, m);
  }
  // Enough memories (outside the cache) that reading the links takes a
  // while.
  db->write([](Connection& c) {
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, last_access, "
        "consolidation_status, storage_tier, metadata, namespace, created_at_unix_micros, "
        "embedding_generation) SELECT 'r-filler-' || i, 'episodic', 'lunch with the design team', "
        "0, 0, 0.5, 0, 'active', 'hot', '{}', 'default', 0, 0 FROM n");
  });
  FulltextRows& known = recall_state(*db).fulltext_rows;
  const ScoringCache& cache = db->scoring_cache();
  FullTextFilter filter;
  filter.filters.namespace_ = "default";
  filter.limit = 1;
  const auto search = [&] {
    ConnectionGuard c = db->reader();
    const KeywordMatches found = run_keyword_searches(*c, "budget", filter, 10, &cache, &known);
    std::multiset<std::string> beyond;
    cache.with_read([&](const ScoringMap&) {
      for (const KeywordMatches::Ranked& match : found.beyond) {
        beyond.insert(cache.entry_locked(match.row)->first);
      }
    });
    return std::tuple(found.keyword, found.keys, beyond);
  };
  const auto kept = search();
  ASSERT_FALSE(std::get<2>(kept).empty());
  for (int i = 0; i < 10; ++i) {
    db->write([](Connection& c) {
      c.execute("UPDATE memories SET rid = CASE rid WHEN 'r-filler-0' THEN 'r-moved' "
                "ELSE 'r-filler-0' END WHERE rid IN ('r-filler-0', 'r-moved')");
    });
    db->write([](Connection&) {});  // settled: the links are forgotten
    ASSERT_TRUE(known.prepare_due());
    std::thread workers([&] {
      ConnectionGuard c = db->reader();
      known.prepare(*c, cache);
    });
    // Well within the reading of 50,000 rows.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(search(), kept);
    workers.join();
    EXPECT_EQ(search(), kept);
  }
}

TEST_F(FullTextTest, CommonTermsAreFoundByTheirCounts) {
  // "quarterly" is in six memories, "lunch" in one, "kiwi" in none.
  ConnectionGuard c = db_->reader();
  EXPECT_EQ(common_terms(*c, {"Quarterly", "lunch", "kiwi"}, 5.0),
            (std::vector<bool>{true, false, false}));
  EXPECT_EQ(common_terms(*c, {"Quarterly", "lunch"}, 6.0), (std::vector<bool>{false, false}));
  EXPECT_EQ(common_terms(*c, {"QUARTERLY"}, 0.5), std::vector<bool>{true});
}

// The index version moves with every change of the indexed texts and with
// nothing else, so term counts taken at one version hold while it holds.
TEST_F(FullTextTest, IndexVersionMovesWithTheIndexedTextsOnly) {
  struct Case {
    const char* name;
    const char* sql;
    bool moves;
  };
  const Case cases[] = {
      {"status", "UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'r-low'",
       false},
      {"access", "UPDATE memories SET access_count = 7, importance = 0.9", false},
      {"text", "UPDATE memories SET text = 'lunch menu' WHERE rid = 'r-mid'", true},
      {"same text", "UPDATE memories SET text = text WHERE rid = 'r-mid'", true},
      {"delete", "DELETE FROM memories WHERE rid = 'r-high'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> before = fulltext_index_version(*db_->reader());
    ASSERT_TRUE(before.has_value());
    db_->write([&](Connection& conn) { conn.exec(c.sql); });
    EXPECT_EQ(fulltext_index_version(*db_->reader()) != before, c.moves);
  }
  const std::optional<std::string> before = fulltext_index_version(*db_->reader());
  store("r-new", "kiwi harvest", 0.5);
  EXPECT_NE(fulltext_index_version(*db_->reader()), before);
}

// Term counts stay while the index does: a moved rows_version alone makes
// them be confirmed against the index version, not dropped.
TEST(TermCountCacheTest, CountsFollowTheIndexVersion) {
  RecallState state;
  EXPECT_FALSE(state.term_counts_current(1, 1000));
  state.confirm_term_counts(1, "v1", 1000);
  state.note_term_documents("kiwi", 3, 1000);
  EXPECT_TRUE(state.term_counts_current(1, 1000));
  EXPECT_EQ(state.term_documents("kiwi", 1000), 3);
  EXPECT_FALSE(state.term_counts_current(2, 1000));  // the cache's rows moved
  state.confirm_term_counts(2, "v1", 1000);          // the index did not
  EXPECT_EQ(state.term_documents("kiwi", 1000), 3);
  state.confirm_term_counts(3, "v2", 1000);  // it did
  EXPECT_EQ(state.term_documents("kiwi", 1000), std::nullopt);
  state.note_term_documents("kiwi", 4, 1000);
  EXPECT_EQ(state.term_documents("kiwi", 1001), std::nullopt);  // another bound
  EXPECT_FALSE(state.term_counts_current(3, 1001));
  state.confirm_term_counts(4, std::nullopt, 1000);  // unreadable: counted again
  EXPECT_EQ(state.term_documents("kiwi", 1000), std::nullopt);
  EXPECT_FALSE(state.term_counts_current(4, 1000));
}

}  // namespace
}  // namespace vexlordb::recall
