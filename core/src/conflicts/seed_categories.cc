/*
 * Holds the built-in substitution categories as constant tables and writes them to a database as
 * rows marked 'seed'. populate_seed_categories goes through kSeedCategories, inserts each category
 * unless it is already there, looks up which row holds its name, and puts the members under that
 * row with their hints as JSON. Ids are built from names and tokens and the inserts ignore
 * existing rows, so running it again adds just what is absent. The constant at the end registers
 * the function as a seed step.
 */
#include "conflicts/seed_categories.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/strings.h"
#include "base/time.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"

namespace vexlordb::seed_categories {
namespace {

// In these tables the first text is the normalized token, which also becomes part of the row's id,
// and the second is the form to display. Changing a token therefore adds a new row and leaves the
// old one in existing databases, while a changed display form does not reach rows already written.
// Order within a table does not affect the ids.
constexpr SeedMember kDatabases[] = {
    {"postgresql", "PostgreSQL"}, {"mysql", "MySQL"},
    {"mariadb", "MariaDB"},       {"sqlite", "SQLite"},
    {"mongodb", "MongoDB"},       {"redis", "Redis"},
    {"clickhouse", "ClickHouse"}, {"cassandra", "Cassandra"},
    {"dynamodb", "DynamoDB"},     {"cockroachdb", "CockroachDB"},
    {"neo4j", "Neo4j"},           {"elasticsearch", "Elasticsearch"},
    {"firestore", "Firestore"},   {"supabase", "Supabase"},
    {"planetscale", "PlanetScale"},
};

constexpr SeedMember kCloudProviders[] = {
    {"aws", "AWS"},       {"gcp", "GCP"},         {"azure", "Azure"},
    {"digitalocean", "DigitalOcean"},             {"vercel", "Vercel"},
    {"netlify", "Netlify"}, {"cloudflare", "Cloudflare"}, {"hetzner", "Hetzner"},
};

// Tokens may keep punctuation: "c++" gives the id "seed_programming_languages_c++", distinct from
// that of "c#".
constexpr SeedMember kProgrammingLanguages[] = {
    {"python", "Python"}, {"javascript", "JavaScript"}, {"typescript", "TypeScript"},
    {"rust", "Rust"},     {"go", "Go"},                 {"java", "Java"},
    {"kotlin", "Kotlin"}, {"swift", "Swift"},           {"ruby", "Ruby"},
    {"php", "PHP"},       {"c++", "C++"},               {"c#", "C#"},
    {"scala", "Scala"},   {"elixir", "Elixir"},         {"zig", "Zig"},
};
constexpr std::string_view kHintRust[] = {"language", "backend", "compile", "systems"};
constexpr std::string_view kHintGo[] = {"language", "backend", "compile", "golang"};
constexpr std::string_view kHintSwift[] = {"language", "ios", "apple", "mobile"};
constexpr std::string_view kHintRuby[] = {"language", "rails", "backend", "scripting"};
// The token must equal a member's normalized token exactly, as hint_json compares the two; a hint
// with any other token is never used. Here "go" gets ["language","backend","compile","golang"],
// while "python" has no entry and so no hint.
constexpr SeedHint kProgrammingLanguageHints[] = {
    {"rust", kHintRust}, {"go", kHintGo}, {"swift", kHintSwift}, {"ruby", kHintRuby},
};

constexpr SeedMember kFrameworks[] = {
    {"react", "React"},     {"vue", "Vue"},         {"angular", "Angular"},
    {"svelte", "Svelte"},   {"django", "Django"},   {"flask", "Flask"},
    {"fastapi", "FastAPI"}, {"spring", "Spring"},   {"express", "Express"},
    {"nextjs", "Next.js"},  {"rails", "Rails"},     {"laravel", "Laravel"},
};
constexpr std::string_view kHintFlask[] = {"python", "web", "backend", "api"};
constexpr std::string_view kHintSpring[] = {"java", "boot", "framework", "dependency"};
constexpr std::string_view kHintExpress[] = {"nodejs", "javascript", "backend", "api"};
constexpr SeedHint kFrameworkHints[] = {
    {"flask", kHintFlask}, {"spring", kHintSpring}, {"express", kHintExpress},
};

constexpr SeedMember kRoles[] = {
    {"backend", "backend"}, {"frontend", "frontend"}, {"fullstack", "fullstack"},
    {"devops", "devops"},   {"sre", "SRE"},           {"ml", "ML"},
    {"data", "data"},       {"platform", "platform"}, {"mobile", "mobile"},
    {"qa", "QA"},
};
constexpr std::string_view kHintBackend[] = {"engineer", "developer", "role", "team"};
constexpr std::string_view kHintFrontend[] = {"engineer", "developer", "role", "team"};
constexpr std::string_view kHintData[] = {"engineer", "scientist", "analyst", "role"};
constexpr std::string_view kHintPlatform[] = {"engineer", "team", "infrastructure", "role"};
// Hint lists may differ in length: this one has five words where its neighbours have four.
constexpr std::string_view kHintMobile[] = {"engineer", "developer", "ios", "android", "role"};
constexpr SeedHint kRoleHints[] = {
    {"backend", kHintBackend}, {"frontend", kHintFrontend}, {"data", kHintData},
    {"platform", kHintPlatform}, {"mobile", kHintMobile},
};

constexpr SeedMember kInfrastructure[] = {
    {"kubernetes", "Kubernetes"}, {"docker", "Docker"}, {"terraform", "Terraform"},
    {"ansible", "Ansible"},       {"nginx", "nginx"},   {"apache", "Apache"},
    {"caddy", "Caddy"},           {"traefik", "Traefik"},
};
constexpr std::string_view kHintApache[] = {"webserver", "httpd", "proxy", "server"};
constexpr SeedHint kInfrastructureHints[] = {{"apache", kHintApache}};

// The token and the display form can differ by more than case, as with "vscode" and "VS Code".
constexpr SeedMember kEditorsTools[] = {
    {"vscode", "VS Code"},   {"neovim", "Neovim"}, {"vim", "Vim"},
    {"intellij", "IntelliJ"}, {"cursor", "Cursor"}, {"windsurf", "Windsurf"},
};
constexpr std::string_view kHintCursor[] = {"editor", "ide", "ai", "coding"};
constexpr SeedHint kEditorsToolsHints[] = {{"cursor", kHintCursor}};

constexpr SeedMember kLlmProviders[] = {
    {"openai", "OpenAI"},   {"anthropic", "Anthropic"}, {"google", "Google"},
    {"mistral", "Mistral"}, {"meta", "Meta"},           {"deepseek", "DeepSeek"},
};
constexpr std::string_view kHintGoogle[] = {"ai", "llm", "gemini", "model"};
constexpr std::string_view kHintMeta[] = {"ai", "llm", "llama", "model"};
constexpr SeedHint kLlmProviderHints[] = {{"google", kHintGoogle}, {"meta", kHintMeta}};

// The hint of `token` as compact JSON text (["a","b"]), from the first entry
// naming it exactly; none when the member has no hint.
std::optional<std::string> hint_json(const SeedCategory& category, std::string_view token) {
  for (const SeedHint& hint : category.context_hints) {
    if (hint.token_normalized == token) {
      nlohmann::json words = nlohmann::json::array();
      for (std::string_view word : hint.words) words.push_back(word);
      return words.dump();
    }
  }
  return std::nullopt;
}

// ?4 fills both created_at and updated_at, so a new row starts with equal times. OR IGNORE keeps a
// row that already holds the id, including later changes to it.
constexpr std::string_view kInsertCategory =
    "INSERT OR IGNORE INTO substitution_categories (id, name, conflict_mode, status, "
    "created_at, updated_at, hlc, origin_actor) VALUES (?1, ?2, ?3, 'active', ?4, ?4, ?5, "
    "'seed')";

// ?6 likewise serves both times. OR IGNORE skips duplicates but does not cover foreign key
// violations in SQLite, so category_id must name an existing category.
constexpr std::string_view kInsertMember =
    "INSERT OR IGNORE INTO substitution_members (id, category_id, token_normalized, "
    "token_display, confidence, source, status, context_hint, created_at, updated_at, hlc, "
    "origin_actor) VALUES (?1, ?2, ?3, ?4, 0.95, 'seed', 'active', ?5, ?6, ?6, ?7, 'seed')";

}  // namespace

// constinit makes the compiler reject a table that would need initialisation at run time, so it is
// ready before dynamic initialisers run. The size is written out: a ninth category needs it
// raised, and removing one without lowering it leaves a default element that the seeding loop
// would visit. An empty last field means no member has a hint.
constinit const std::array<SeedCategory, 8> kSeedCategories = {{
    {"databases", "exclusive", kDatabases, {}},
    {"cloud_providers", "exclusive", kCloudProviders, {}},
    {"programming_languages", "exclusive", kProgrammingLanguages, kProgrammingLanguageHints},
    {"frameworks", "exclusive", kFrameworks, kFrameworkHints},
    {"roles", "exclusive", kRoles, kRoleHints},
    {"infrastructure", "exclusive", kInfrastructure, kInfrastructureHints},
    {"editors_tools", "exclusive", kEditorsTools, kEditorsToolsHints},
    {"llm_providers", "exclusive", kLlmProviders, kLlmProviderHints},
}};

void populate_seed_categories(Connection& conn) {
  // Read once, so the rows written in one run share the same time.
  const double now = now_secs();
  // Seed rows carry the zero clock value: every database writes the same
  // rows itself, so they never need ordering against replicated writes.
  const Blob zero_hlc(16, 0);

  // The three statements are prepared once and reused, which is why each is reset before new
  // values are bound.
  Statement insert_category = conn.prepare(kInsertCategory);
  Statement insert_member = conn.prepare(kInsertMember);
  Statement find_category = conn.prepare("SELECT id FROM substitution_categories WHERE name = ?1");
  for (const SeedCategory& category : kSeedCategories) {
    // For example "seed_databases". The id depends on the name alone, so a later run meets its own
    // row and ignores the insert.
    const std::string category_id = str_cat("seed_", category.name);
    insert_category.reset();
    insert_category.bind_all(category_id, category.name, category.conflict_mode, now, zero_hlc);
    insert_category.run();

    // The members go to the category that holds the name: the seed row, or
    // a category of that name made after the seed row was lost. The member
    // inserts would otherwise break the foreign key and fail the open. When
    // another row took the seed id under another name, no category holds
    // the name and its members are left out; so are they when that
    // category's id is damaged (not text: logged).
    find_category.reset();
    find_category.bind(1, category.name);
    if (!find_category.step()) continue;
    const std::optional<std::string> owner = intact_id(find_category, 0, "substitution category");
    // Ends the read before the member inserts start. The id stays usable because owner holds its
    // own copy of the text.
    find_category.reset();
    if (!owner) continue;
    const std::string& owner_id = *owner;

    for (const SeedMember& member : category.members) {
      insert_member.reset();
      // The id uses the category's name, not owner_id, so "seed_databases_redis" stays the same
      // even when the members hang on a row with another id.
      insert_member.bind_all(str_cat("seed_", category.name, "_", member.token_normalized),
                             owner_id, member.token_normalized, member.token_display,
                             hint_json(category, member.token_normalized), now, zero_hlc);
      insert_member.run();
    }
  }
}

}  // namespace vexlordb::seed_categories

namespace vexlordb::seed_categories {
namespace {

// Constructing this constant hands populate_seed_categories to the subsystem registry, with its
// order and name; nothing else in this file calls the function.
const subsystems::RegisterSeedStep kRegisterSeedCategories({
    .order = 10, .name = "substitution categories", .write = &populate_seed_categories});

}  // namespace
}  // namespace vexlordb::seed_categories
