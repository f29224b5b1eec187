// The fixed word tables of the heuristic text extractors. Each table is
// written here once. Order matters where a consumer scans a table and stops
// at the first hit (the phrase, title, relation-type, compound-marker and
// copula tables), so entries stay in the order given.
//
// All entries are compared as exact byte strings.

#ifndef VEXLORDB_KNOWLEDGE_WORD_TABLES_H_
#define VEXLORDB_KNOWLEDGE_WORD_TABLES_H_

#include <iterator>
#include <span>
#include <string_view>

namespace vexlordb::word_tables {

// True when `word` equals an entry of `table`.
inline bool contains(std::span<const std::string_view> table, std::string_view word) {
  for (std::string_view entry : table) {
    if (entry == word) return true;
  }
  return false;
}

// Capitalised function words stripped from the edges of a run of
// capitalised words (case-sensitive).
inline constexpr std::string_view kStopWords[] = {
    "The",  "A",     "An",    "I",    "We",   "You",   "He",   "She",  "It",   "They",  "This",
    "That", "These", "Those", "My",   "Your", "His",   "Her",  "Its",  "Our",  "Their", "But",
    "And",  "Or",    "So",    "If",   "When", "Where", "What", "Who",  "Why",  "How",   "Is",
    "Are",  "Was",   "Were",  "Be",   "Been", "Being", "Have", "Has",  "Had",  "Do",    "Does",
    "Did",  "Of",    "In",    "On",   "At",   "To",    "For",  "With", "From", "By",    "As",
    "Than", "Then",  "Also",  "Just", "Only", "Very",  "Much",
};

// Lower-cased words that open a sentence to greet, thank or react, and so
// are never the start of a name ("Hey Alice", "Thanks Bob").
inline constexpr std::string_view kInterjections[] = {
    "hey",     "hi",      "hello",      "thanks",     "thank",   "wow",     "woah",
    "whoa",    "woohoo",  "yeah",       "yes",        "no",      "nah",     "oh",
    "ah",      "aw",      "aww",        "ooh",        "oops",    "phew",    "congrats",
    "congratulations",    "sure",       "okay",       "ok",      "well",    "awesome",
    "cool",    "nice",    "good",       "sorry",      "glad",    "agreed",  "haha",
    "lol",     "omg",     "yay",        "bye",        "dear",    "welcome", "cheers",
    "hmm",     "yep",     "yup",        "nope",       "absolutely",         "definitely",
    "totally", "exactly", "amazing",    "please",     "gotcha",  "oof",     "agree",
};

// Words after which a full stop abbreviates instead of ending a sentence
// ("Mr. O'Neil", "Dr. Smith"), compared case-sensitively; a single letter
// ("J. R. Tolkien") counts as well.
inline constexpr std::string_view kAbbreviations[] = {
    "Mr",  "Mrs", "Ms",   "Dr", "Prof", "St",  "Jr",  "Sr",  "Mt",  "Ft",
    "Rev", "Gen", "Col", "Capt", "Lt",  "Sgt", "Gov", "Sen", "Rep", "Hon",
};

// The endings of a contraction after its apostrophe ("it's", "I'm",
// "can't"), compared with the lower-cased ending.
inline constexpr std::string_view kContractionEndings[] = {"s", "m", "re", "ve", "ll", "d", "t"};

// Technology names, compared with a lower-cased name or word.
inline constexpr std::string_view kTechKeywords[] = {
    "faiss",  "onnx",      "scann",  "redis", "kafka",    "docker",  "kubernetes", "react",
    "python", "rust",      "java",   "swift", "flutter",  "pytorch", "tensorflow", "numpy",
    "pandas", "spark",     "hadoop", "nginx", "postgres", "mysql",   "sqlite",     "graphql",
    "grpc",   "oauth",     "jwt",    "html",  "css",      "api",     "sdk",        "ml",
    "ai",     "gpu",       "cpu",    "ram",   "ssd",      "aws",     "gcp",        "claude",
    "openai", "anthropic", "gemini", "llama", "ollama",
};

// Lower-cased first words that make a two-word capitalised name something
// other than a person.
inline constexpr std::string_view kGenericFirstWords[] = {
    "db",      "org",     "the",     "app",      "api",       "team",       "task",
    "plan",    "tool",    "code",    "group",    "agent",     "model",      "build",
    "system",  "server",  "client",  "deploy",   "config",    "project",    "company",
    "service", "version", "release", "database", "operation", "department",
};

// How a relation type fixes the source type of its relation.
enum class SourceTyping {
  kFixed,                   // the row's source_type
  kClassify,                // the entity type of the source name
  kClassifyUnknownProject,  // the same, with "unknown" replaced by "project"
};

struct RelationTyping {
  SourceTyping source_typing;
  std::string_view source_type;  // used by kFixed only
  std::string_view target_type;
  std::span<const std::string_view> rel_types;
};

inline constexpr std::string_view kPersonPersonRelations[] = {
    "met",         "knows",        "son_of",     "dating",     "called",     "texted",
    "mentors",     "manages",      "married_to", "brother_of", "sibling_of", "engaged_to",
    "reports_to",  "colleagues",   "date_night", "child_of",   "roommate",   "neighbor",
    "messaged",    "mother_of",    "father_of",  "sister_of",  "parent_of",  "daughter_of",
    "mentored_by", "friends_with",
};
inline constexpr std::string_view kPersonProjectRelations[] = {
    "leads", "works_on", "designed",    "created",        "maintains",
    "owns",  "built",    "architected", "contributes_to",
};
inline constexpr std::string_view kPersonPlaceRelations[] = {
    "from",     "born_in",    "visited",    "lives_in",    "based_in",
    "moved_to", "grew_up_in", "located_in", "traveled_to",
};
inline constexpr std::string_view kPersonOrganizationRelations[] = {
    "works_at",   "attended",    "founded",     "works_for",   "member_of",      "studied_at",
    "belongs_to", "employed_at", "employed_by", "enrolled_in", "graduated_from",
};
inline constexpr std::string_view kPersonConceptRelations[] = {
    "studies", "teaches", "learning", "expert_in", "researches", "interested_in", "specializes_in",
};
inline constexpr std::string_view kProjectProjectRelations[] = {
    "forks", "extends", "replaces", "supersedes", "derived_from", "depends_on_project",
};
inline constexpr std::string_view kTechTargetRelations[] = {
    "uses",       "runs_on",    "requires",   "coded_in",      "built_with",       "depends_on",
    "integrates", "written_in", "powered_by", "compiled_with", "implemented_with",
};
inline constexpr std::string_view kInfrastructureTargetRelations[] = {
    "hosted_on", "hosted_at", "served_by", "deployed_on", "deployed_to", "runs_on_infra",
};
inline constexpr std::string_view kEventTargetRelations[] = {
    "spoke_at", "presented_at", "scheduled_for", "attended_event", "participated_in",
};

// Entity types implied by a relation type; the first row naming the
// (lower-cased) relation type applies.
inline constexpr RelationTyping kRelationTypings[] = {
    {SourceTyping::kFixed, "person", "person", kPersonPersonRelations},
    {SourceTyping::kFixed, "person", "project", kPersonProjectRelations},
    {SourceTyping::kFixed, "person", "place", kPersonPlaceRelations},
    {SourceTyping::kFixed, "person", "organization", kPersonOrganizationRelations},
    {SourceTyping::kFixed, "person", "concept", kPersonConceptRelations},
    {SourceTyping::kFixed, "project", "project", kProjectProjectRelations},
    {SourceTyping::kClassifyUnknownProject, "", "tech", kTechTargetRelations},
    {SourceTyping::kClassifyUnknownProject, "", "infrastructure", kInfrastructureTargetRelations},
    {SourceTyping::kClassify, "", "event", kEventTargetRelations},
};

// Closed-class words, lower case (articles, pronouns, auxiliaries,
// prepositions, conjunctions, a few adverbs and particles).
inline constexpr std::string_view kFunctionWords[] = {
    "a", "an", "the", "this", "that", "these", "those", "some", "any", "each", "every", "both",
    "either", "another", "other", "others", "such", "what", "which", "whose", "who", "whom",
    "whoever", "whatever", "i", "me", "my", "mine", "myself", "we", "us", "our", "ours",
    "ourselves", "you", "your", "yours", "yourself", "yourselves", "he", "him", "his", "himself",
    "she", "her", "hers", "herself", "it", "its", "itself", "they", "them", "their", "theirs",
    "themselves", "someone", "somebody", "something", "anyone", "anybody", "anything",
    "everyone", "everybody", "everything", "is", "are", "was", "were", "be", "been", "being",
    "am", "have", "has", "had", "having", "do", "does", "did", "doing", "done", "will", "would",
    "shall", "should", "can", "could", "may", "might", "must", "ought", "of", "to", "in", "on",
    "at", "by", "for", "with", "from", "into", "onto", "upon", "over", "under", "about",
    "above", "below", "across", "along", "among", "around", "behind", "beside", "besides",
    "between", "beyond", "down", "during", "near", "off", "out", "through", "throughout",
    "toward", "towards", "up", "via", "within", "against", "as", "than", "per", "and", "or",
    "but", "so", "yet", "if", "then", "else", "because", "while", "although", "though",
    "whether", "since", "until", "unless", "there", "here", "where", "when", "why", "how",
    "very", "just", "only", "even", "still", "really", "quite", "rather", "also", "too",
    "again", "already", "ever", "much", "more", "most", "many", "few", "own", "same", "let",
    "get", "gets", "got", "please", "yes", "oh", "ok", "okay", "well",
};

// Negation words: whole white-space pieces (relations) or whole words
// (features).
inline constexpr std::string_view kNegationWords[] = {
    "not",    "no",      "never",   "denied", "refuted",  "isn't",  "wasn't",
    "aren't", "weren't", "doesn't", "didn't", "disputes", "denies",
};

// Hedge cues: substrings of a relation gap, or whole words (features).
inline constexpr std::string_view kHedgeCues[] = {
    "may",  "might",  "allegedly", "reportedly", "rumor",     "rumored",
    "said", "claims", "according", "stated",     "announced",
};

inline constexpr std::string_view kTemporalWords[] = {
    "was",      "now",      "ago",       "were",      "then",       "until",   "after",
    "since",    "later",    "before",    "during",    "former",     "current", "earlier",
    "recently", "tomorrow", "currently", "yesterday", "previously",
};

// Substrings of the lower-cased text, spaces included.
inline constexpr std::string_view kCompoundMarkers[] = {
    "; ", ", then ", ", subsequently ", " but ", " however ", " although ",
};

// One row of the relation phrase table: any phrase contained in the gap
// between two mentions proposes rel_type from the earlier mention to the
// later one.
struct RelationPhrases {
  std::string_view rel_type;
  std::span<const std::string_view> phrases;
};

inline constexpr std::string_view kCeoPhrases[] = {"is the ceo of", "is ceo of",
                                                   "serves as ceo of"};
inline constexpr std::string_view kCtoPhrases[] = {"is the cto of", "is cto of",
                                                   "serves as cto of"};
inline constexpr std::string_view kCfoPhrases[] = {"is the cfo of", "is cfo of",
                                                   "serves as cfo of"};
inline constexpr std::string_view kFounderPhrases[] = {"is the founder of", "is founder of",
                                                       "co-founded"};
inline constexpr std::string_view kFoundedPhrases[] = {"founded"};
inline constexpr std::string_view kLeadsPhrases[] = {"leads", "heads", "runs", "manages",
                                                     "directs"};
inline constexpr std::string_view kWorksAtPhrases[] = {"works at", "works for", "employed at",
                                                       "employed by", "joined"};
inline constexpr std::string_view kBornInPhrases[] = {"was born in", "born in"};
inline constexpr std::string_view kHeadquarteredInPhrases[] = {
    "is headquartered in", "headquartered in", "is based in", "based in", "located in"};
inline constexpr std::string_view kMarriedToPhrases[] = {"is married to", "married to", "wed to"};
inline constexpr std::string_view kAcquiredPhrases[] = {"acquired", "bought", "purchased",
                                                        "took over"};
inline constexpr std::string_view kSubsidiaryOfPhrases[] = {"is a subsidiary of", "subsidiary of",
                                                            "is owned by", "owned by"};
inline constexpr std::string_view kSpeaksPhrases[] = {"speaks", "is fluent in"};
inline constexpr std::string_view kMemberOfPhrases[] = {"is a member of", "member of", "belongs to",
                                                        "part of"};
inline constexpr std::string_view kReportsToPhrases[] = {"reports to"};

inline constexpr RelationPhrases kRelationPhrases[] = {
    {"ceo_of", kCeoPhrases},
    {"cto_of", kCtoPhrases},
    {"cfo_of", kCfoPhrases},
    {"founded", kFounderPhrases},
    {"founded", kFoundedPhrases},
    {"leads", kLeadsPhrases},
    {"works_at", kWorksAtPhrases},
    {"born_in", kBornInPhrases},
    {"headquartered_in", kHeadquarteredInPhrases},
    {"married_to", kMarriedToPhrases},
    {"acquired", kAcquiredPhrases},
    {"subsidiary_of", kSubsidiaryOfPhrases},
    {"speaks", kSpeaksPhrases},
    {"member_of", kMemberOfPhrases},
    {"reports_to", kReportsToPhrases},
};

// A job title in a possessive phrase ("'s ceo", "s ceo") proposes rel_type
// from the later mention to the earlier one.
struct TitleRelation {
  std::string_view title;
  std::string_view rel_type;
};

inline constexpr TitleRelation kTitleRelations[] = {
    {"ceo", "ceo_of"},      {"cto", "cto_of"},     {"cfo", "cfo_of"}, {"founder", "founded"},
    {"president", "leads"}, {"director", "leads"}, {"head", "leads"},
};

// Copulas of an attribute sentence, with their surrounding spaces.
inline constexpr std::string_view kCopulas[] = {" is ", " are ", " was ", " were "};

// Filler words stripped from the start of an attribute value.
inline constexpr std::string_view kValueFillers[] = {
    "now", "currently", "presently", "still", "also", "the", "a", "an",
};

static_assert(std::size(kStopWords) == 62);
static_assert(std::size(kTechKeywords) == 45);
static_assert(std::size(kGenericFirstWords) == 27);
static_assert(std::size(kNegationWords) == 13);
static_assert(std::size(kHedgeCues) == 11);
static_assert(std::size(kTemporalWords) == 19);
static_assert(std::size(kCompoundMarkers) == 6);
static_assert(std::size(kRelationPhrases) == 15);
static_assert(std::size(kTitleRelations) == 7);

}  // namespace vexlordb::word_tables

#endif  // VEXLORDB_KNOWLEDGE_WORD_TABLES_H_
