// Throughput of the heuristic text extraction and of the graph index
// queries that every recall runs.
//
//   build/bench/knowledge_bench
//
// BM_ExtractMemoryText is the per-memory work of the extraction drain on a
// typical 200-character memory text: entities, their types, relations and
// text features.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knowledge/attribute_claims.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"
#include "knowledge/statements.h"

namespace vexlordb {
namespace {

// Times the text heuristics on short lists of sample texts, and the graph queries on one large
// synthetic graph. The text benchmarks mostly step through a fixed list with a counter taken
// modulo its size, and hand each result to DoNotOptimize so that the compiler can't drop the call.
// The query benchmarks share the graph behind large_graph(), which the first of them to run builds
// before its timed loop, so the build stays out of the figures. Linking is timed on a fresh graph
// in each iteration instead.
const std::vector<std::string>& memory_texts() {
  static const std::vector<std::string> texts = {
      "Alice Johnson joined Globex Corp in March as a senior engineer. She now leads the Orbit "
      "project with Bob Lee, who reportedly works at Acme. Their team uses Redis and Kafka for "
      "the new ingestion pipeline.",
      "Met Dana at the Berlin offsite yesterday; she said Initech acquired Hooli last year and "
      "that Hooli is headquartered in Palo Alto. Dana reports to Marcus, the CTO of Initech, and "
      "is not happy about it.",
      "The deploy to AWS failed again because the Postgres migration timed out. Sam thinks we "
      "should move the Orbit API to GCP, but Priya disagrees and wants to fix the migration "
      "scripts first, then retry.",
      "Remember: my sister Emma was born in Lisbon and speaks Portuguese and French. She is "
      "married to Tom Becker, who works for Siemens in Munich. Their daughter starts school "
      "next September in Munich.",
  };
  return texts;
}

void BM_ExtractMemoryText(benchmark::State& state) {
  const auto& texts = memory_texts();
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // With four texts, iterations 0 to 3 read texts 0 to 3 and iteration 4 starts again at text 0.
    const std::string& text = texts[i++ % texts.size()];
    std::vector<std::string> entities = graph::extract_heuristic_entities(text);
    // Classification runs once per extracted name, so a text with more entities costs more here.
    // The same list then feeds both calls below, which is why extraction comes first.
    for (const std::string& name : entities)
      benchmark::DoNotOptimize(graph::classify_entity_type(name));
    benchmark::DoNotOptimize(graph::extract_heuristic_relations(text, entities));
    benchmark::DoNotOptimize(graph::analyze_text_features(text, entities));
    bytes += text.size();
  }
  // The library expects the total over all iterations, not the bytes of one; the sum is needed
  // because the texts differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtractMemoryText);

void BM_ExtractEntities(benchmark::State& state) {
  const auto& texts = memory_texts();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(graph::extract_heuristic_entities(texts[i++ % texts.size()]));
  }
}
BENCHMARK(BM_ExtractEntities);

void BM_ExtractRelations(benchmark::State& state) {
  const auto& texts = memory_texts();
  std::vector<std::vector<std::string>> entities;
  // Extracted before the timed loop, so only the relation step is measured. The push order keeps
  // entities[k] the list that belongs to texts[k].
  for (const auto& text : texts) entities.push_back(graph::extract_heuristic_entities(text));
  size_t i = 0;
  for (auto _ : state) {
    // One index serves both lists, and the counter moves once per iteration; two separate
    // increments would pair a text with the entities of another.
    const size_t k = i++ % texts.size();
    benchmark::DoNotOptimize(graph::extract_heuristic_relations(texts[k], entities[k]));
  }
}
BENCHMARK(BM_ExtractRelations);

void BM_TextFeatures(benchmark::State& state) {
  const auto& texts = memory_texts();
  size_t i = 0;
  for (auto _ : state) {
    // The entity list is empty here, whereas BM_ExtractMemoryText passes the names it found, so
    // the two don't time the same input.
    benchmark::DoNotOptimize(graph::analyze_text_features(texts[i++ % texts.size()], {}));
  }
}
BENCHMARK(BM_TextFeatures);

void BM_Tokenize(benchmark::State& state) {
  const auto& texts = memory_texts();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(graph::tokenize(texts[i++ % texts.size()]));
}
BENCHMARK(BM_Tokenize);

void BM_AttributeClaimSentence(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        attribute_claims::extract_one("Alice is currently a #senior engineer!"));
  }
}
BENCHMARK(BM_AttributeClaimSentence);

// Reads `texts` in turn, one a step.
void read_in_turn(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t i = 0, readings = 0;
  for (auto _ : state) {
    const statements::TextReading r = statements::read_statements(texts[i++ % texts.size()]);
    readings += r.readings.size();
    benchmark::DoNotOptimize(r);
  }
  // An item is one text, however many readings it gave.
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(readings);
}

// The statement reader on one typical chat sentence of a person's facts,
// as it runs on every memory's extraction; and on a question, as it runs
// on every recall.
void BM_ReadStatements(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the list is built on the first call only.
  static const std::vector<std::string> texts = {
      "Finally settled in Bath, boxes everywhere",
      "My sister Mei works at the hospital in Leeds and is allergic to penicillin.",
      "Actually the team meeting is on Tuesday at 10am, not Monday.",
      "My hourly rate's a hundred and twenty bucks these days.",
      "We might move to Valencia next year, but for now we love Porto.",
      "Wei, Mei's brother, got a new phone, a Pixel 8.",
  };
  read_in_turn(state, texts);
}
BENCHMARK(BM_ReadStatements);

// Sentences no table reads, given the generic reading (or none: chat).
void BM_ReadStatementsGeneric(benchmark::State& state) {
  static const std::vector<std::string> texts = {
      "I've never set foot in Peru, though my sister has.",
      "I have no idea about the surprise party.",
      "My dog sheds a lot these days.",
      "I'm so tired today, honestly.",
      "Our neighbour's son is afraid of heights.",
  };
  read_in_turn(state, texts);
}
BENCHMARK(BM_ReadStatementsGeneric);

void BM_ReadQuestion(benchmark::State& state) {
  static const std::vector<std::string> texts = {
      "Where do I live?", "What's my sister's phone number?", "When is the team meeting?",
      "How much is my rent?", "what did we talk about last week about the garden",
  };
  // Has its own loop because read_in_turn calls read_statements, not read_question.
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(statements::read_question(texts[i++ % texts.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadQuestion);

constexpr uint32_t kEntities = 100'000;
constexpr uint32_t kEdges = 1'000'000;

// Both the graph build and the query benchmarks name entities through this function, so a number
// below kEntities gives the name of an entity in the graph.
std::string entity_name(uint32_t i) { return "entity " + std::to_string(i); }

// 100k entities and 1M random undirected edges (about 20 neighbours per
// node), each entity linked to one memory; built once.
const GraphIndex& large_graph() {
  static const GraphIndex index = [] {
    GraphIndex g;
    // The fixed seed repeats the same draws on every run, which keeps timings comparable.
    std::mt19937 rng(42);
    // The upper bound is inclusive, hence the minus one: draws run from 0 to 99,999.
    std::uniform_int_distribution<uint32_t> node(0, kEntities - 1);
    std::uniform_real_distribution<float> weight(0.1f, 1.0f);
    // Every entity goes in before the first edge, so both ends of each edge are already present.
    for (uint32_t i = 0; i < kEntities; ++i) {
      g.add_entity(entity_name(i), "unknown");
      g.link_memory("memory " + std::to_string(i), entity_name(i));
    }
    for (uint32_t e = 0; e < kEdges; ++e) {
      // The ends are drawn independently, so a pair can come up twice or join a node to itself.
      // kEdges therefore counts calls, and BM_ExpandBfs reports edge_count() instead.
      g.add_edge(entity_name(node(rng)), entity_name(node(rng)), weight(rng));
    }
    return g;
  }();
  return index;
}

void BM_ExpandBfs(benchmark::State& state) {
  const GraphIndex& g = large_graph();
  const auto max_nodes = static_cast<size_t>(state.range(0));
  // Seeded anew on each call, so every node limit is timed on the same 64 seed sets.
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> node(0, kEntities - 1);
  std::vector<std::vector<std::string>> seed_sets;
  for (int s = 0; s < 64; ++s)
    seed_sets.push_back({entity_name(node(rng)), entity_name(node(rng))});
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.expand_bfs(seed_sets[i++ % seed_sets.size()], 2, max_nodes));
  }
  state.counters["edges"] = static_cast<double>(g.edge_count());
}
BENCHMARK(BM_ExpandBfs)->Arg(30)->Arg(50)->Arg(1000);

void BM_GraphProximity(benchmark::State& state) {
  const GraphIndex& g = large_graph();
  // The expansion and its activation map are made once, from entities 1 and 2, and stay the same
  // throughout the loop.
  const auto expansion =
      g.expand_bfs(std::vector<std::string>{entity_name(1), entity_name(2)}, 2, 50);
  const GraphIndex::ActivationMap activations = activation_map(expansion);
  // The rids are made outside the loop, which times graph_proximity alone.
  std::vector<std::string> rids;
  // The format must match the one in large_graph(), which linked "memory 5" to "entity 5". The 64
  // rids include the memories of both seeds.
  for (uint32_t m = 0; m < 64; ++m) rids.push_back("memory " + std::to_string(m));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.graph_proximity(rids[i++ % rids.size()], activations));
  }
}
BENCHMARK(BM_GraphProximity);

// Linking memories to one entity that every memory mentions (a user's own
// name, say), as the extraction drain does per record.
void BM_LinkMemoriesToCommonEntity(benchmark::State& state) {
  const auto memories = static_cast<uint32_t>(state.range(0));
  std::vector<std::string> rids;
  for (uint32_t m = 0; m < memories; ++m) rids.push_back("memory " + std::to_string(m));
  for (auto _ : state) {
    // A graph kept across iterations would already hold the links after the first one, and later
    // iterations would time repeats only. Its construction and destruction count towards the time.
    GraphIndex g;
    for (const std::string& rid : rids) {
      g.link_memory(rid, "Alice");
      // Repeats the pair just linked, so half of the calls time a link made before, while the
      // entity's memories keep growing in number.
      g.link_memory(rid, "Alice");
    }
    benchmark::DoNotOptimize(g);
  }
  // Counts memories, not calls: with 20,000 memories, an iteration makes 40,000 calls but adds
  // 20,000 items.
  state.SetItemsProcessed(state.iterations() * memories);
}
BENCHMARK(BM_LinkMemoriesToCommonEntity)->Arg(20'000);

void BM_EntityMatchesQuery(benchmark::State& state) {
  const GraphIndex& g = large_graph();
  // Tokenized once, outside the timing. "entity" occurs in every name of the graph, and "entity
  // 4242" is one of them, as 4242 is below kEntities.
  const std::vector<std::string> words =
      graph::tokenize("what did entity 4242 say about the entity migration last week");
  for (auto _ : state) benchmark::DoNotOptimize(g.entity_matches_query(words));
}
BENCHMARK(BM_EntityMatchesQuery);

}  // namespace
}  // namespace vexlordb

// Expands to main(), so it has to stand outside the namespaces.
BENCHMARK_MAIN();
