// Consolidation: groups of memories that say the same thing merged into
// one semantic memory.
//
//   find_consolidation_candidates  loads the newest hot, active episodic and
//                                  semantic memories that carry a vector and
//                                  are no side of an open conflict, and
//                                  clusters each namespace with find_clusters
//                                  into groups that say the same thing;
//   find_clusters                  greedy single-pass clustering by creation
//                                  time, shared entities, vector similarity
//                                  (read on a similarity scale) and, when
//                                  given, a join test (pure);
//   consolidate                    writes one summary memory per cluster and
//                                  demotes its sources (or, as a dry run,
//                                  only reports the clusters); a summary
//                                  holds each text once, at most ten, and a
//                                  member summary brings the texts it holds,
//                                  never its own;
//   extractive_summary, cosine_similarity and mean_embedding are the pure
//   helpers the pipeline is made of.
//
// What merges: the similarity threshold is read on the reference scale of
// the database's embedder (conflicts::similarity_scale: the built-in model's
// cosine mapped, a host embedder's as it is), so a threshold means the same
// with either. A memory joins a cluster only when the pair judgement
// (conflicts/pair_judgement.h) finds it says the same thing as the seed,
// and neither the opposite, a changed value, a change of fact nor another
// subject than any member; a vector however close never overrides it. The
// entity test counts only names that are evidence of one subject
// (conflicts/subject_evidence.h): a hub or a value shared is no overlap.
//
// One write transaction per cluster. It holds the summary memory (row,
// "record" entry, pending post-record work), the carried-over edges, the
// `consolidation_members` rows, the demotion of the sources and the
// "consolidate" entry: a failure leaves either the whole consolidation of
// the cluster or nothing of it. The in-memory effects (vector index,
// scoring cache, graph index) follow the commit. A source is demoted only
// while it is still the active row the cluster was built from; one that was
// forgotten, corrected, moved or consolidated meanwhile, or has become a side
// of an open conflict, is left out of the cluster, and a cluster left with
// fewer than the minimum is skipped.
//
// The "consolidate" entry's payload holds the summary text; on an encrypted
// database that text is sealed like every memory text of the log.

#ifndef VEXLORDB_COGNITION_CONSOLIDATION_H_
#define VEXLORDB_COGNITION_CONSOLIDATION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexlordb {

class SimilarityScale;
class VexlorDB;

namespace cognition {

// A memory a summary holds, with its text as the summary took it.
struct HeldSource {
  std::string rid;
  std::string text;

  bool operator==(const HeldSource&) const = default;
};

// One memory as consolidation reads it: clear text and decoded vector.
struct MemoryWithEmbedding {
  std::string rid;
  std::string memory_type = "episodic";
  std::string text;
  std::vector<float> embedding;
  std::string namespace_ = "default";
  nlohmann::json metadata = nlohmann::json::object();
  double created_at = 0;
  double importance = 0.5;
  double valence = 0;
  double half_life = 604800.0;
  double last_access = 0;
  // The row's updated_at when it was read; consolidation demotes the row
  // only while it still holds this value. Not part of the Python form.
  double updated_at = 0;
  // For a summary: the memories it holds, each once, in the order of its
  // sources, a source that is itself a summary giving the memories it holds
  // in its place; a forgotten one left out. Empty for a memory that is no
  // summary. Not part of the Python form.
  std::vector<HeldSource> held;
};

// Entity names linked to each memory (memory_entities), by rid.
using EntityMap = std::unordered_map<std::string, std::unordered_set<std::string>>;

// A cluster: positions into the clustered list, the seed first, then the
// members in time order.
using Cluster = std::vector<size_t>;

// Whether memory `j` may join `cluster` (the seed first, then the members
// that joined), asked of a memory that passed the time window.
// `within_bounds`: it also passed the entity test and the similarity bound;
// when false, the test admits only what it holds to say the same thing
// whatever the vectors (the same fact, as the texts' readings say).
using JoinTest =
    std::function<bool(std::span<const size_t> cluster, size_t j, bool within_bounds)>;

// Greedy clustering. The memories are visited by creation time (stable);
// each unclaimed one seeds a cluster and takes, in the same time order, every
// unclaimed memory that comes after it in the input list, was created within
// `time_window_days` of it, shares an entity with it (only when
// `entity_map` holds entries and both memories have a non-empty set), is
// at least `sim_threshold` similar to it (the cosine read on `scale`; the
// raw cosine without one) and passes `joins` (when given; asked again of a
// memory it turned down once another has joined, for up to three walks;
// also asked, with within_bounds false, of a memory that fails the entity
// test or the bound, which joins when it says yes),
// until the cluster has `max_cluster_size` members or holds that many distinct texts (trimmed;
// a summary brings those of its held memories), checked after each addition.
// A summary joins only when the texts it brings fit within that size, and a
// summary seed that already holds that many takes no member, so that a
// summary never holds more than `max_cluster_size` distinct texts. Clusters
// below `min_cluster_size` members are dropped, their members staying
// claimed. Returns the clusters in the order of their seeds; none when the
// input is shorter than `min_cluster_size`.
std::vector<Cluster> find_clusters(std::span<const MemoryWithEmbedding> memories,
                                   const EntityMap* entity_map, uint64_t min_cluster_size,
                                   uint64_t max_cluster_size, double sim_threshold,
                                   double time_window_days,
                                   const SimilarityScale* scale = nullptr,
                                   const JoinTest& joins = {});

// The dot product over the shorter length divided by the product of the
// two full norms, in doubles; 0 when either norm is 0 (an empty vector
// included).
double cosine_similarity(std::span<const float> a, std::span<const float> b);

// The component-wise mean (in floats) of the members' vectors, as long as
// the first member's; a shorter vector adds to the leading components only,
// a longer one's extra components are ignored. Empty for no members.
std::vector<float> mean_embedding(std::span<const MemoryWithEmbedding> members);

// The lead (most important member's text, as stored) followed by every
// other member's trimmed text that is neither empty, nor equal to the lead,
// nor a repeat of a text already taken, joined with " | ", members taken by
// importance, highest first (stable). Empty for no members.
std::string extractive_summary(std::span<const MemoryWithEmbedding> members);

// The clusters consolidation would take: the `limit` newest (taken oldest
// first) hot, active episodic or semantic memories that carry a vector of
// the database's dimension (rows without one are left out) and are no side
// of an open conflict (merging them would settle the conflict by hiding
// it), grouped by namespace (in order of first appearance) and clustered
// with a maximum of 10 (members and texts), `sim_threshold` read on the
// database's similarity scale, and the join test of the pair judgement: a
// memory joins when it says the same thing as a text of the cluster (for a
// summary, one of the texts it holds) and none of its texts is the
// opposite, another value, a change of fact or about another subject than
// a text of the cluster; a text that states nothing and a question never
// join. A memory whose readings state the same fact as a text of the
// cluster (PairJudge::same_fact: one attribute of one subject, one value,
// one polarity, of one speaker) joins whatever its similarity and entities,
// by the same test; the bound still holds for every other pair. With `entity_overlap` the memories' entity
// links that are evidence of a subject take part in the entity test. A
// summary comes with the memories it holds (`held`); one that holds a
// memory that cannot be read (missing, damaged: logged) is left out, since
// a summary made from it would lose that text. Reads only, on a reader
// connection. Throws Database.
std::vector<std::vector<MemoryWithEmbedding>> find_consolidation_candidates(
    VexlorDB& db, uint64_t min_cluster_size, uint64_t limit, bool entity_overlap,
    double sim_threshold, double time_window_days);

// Consolidates the clusters find_consolidation_candidates finds; returns one
// object per cluster consolidated. The summary's text is extractive_summary
// of the memory texts the cluster holds (summary_parts), so that it holds
// each text at most once and never another summary's text whole. A dry run writes nothing and returns
// {"cluster_size", "preview_summary", "source_rids", "texts"} per cluster;
// otherwise {"cluster_size", "consolidated_rid", "entities_linked",
// "importance", "source_rids", "summary"}. While a re-embedding cutover
// holds the write path closed, the remaining clusters are left for a later
// run. An error ends the call; the clusters committed before it stay.
std::vector<nlohmann::json> consolidate(VexlorDB& db, uint64_t min_cluster_size, uint64_t limit,
                                        bool entity_overlap, bool dry_run, double sim_threshold,
                                        double time_window_days);

// The memories whose texts make the summary of `members`: each member, or
// for a summary the memories it holds, taken with that summary's importance;
// a memory held twice is taken once.
std::vector<MemoryWithEmbedding> summary_parts(std::span<const MemoryWithEmbedding> members);

// The non-dry-run part of consolidate, over clusters already found (by
// find_consolidation_candidates), all at the time `now`, in cluster order;
// stops once `max_consolidations` clusters are consolidated (a skipped
// cluster does not count).
std::vector<nlohmann::json> consolidate_clusters(
    VexlorDB& db, std::vector<std::vector<MemoryWithEmbedding>> clusters,
    uint64_t min_cluster_size, double now,
    uint64_t max_consolidations = std::numeric_limits<uint64_t>::max());

// The scoring cache's row of a demoted memory: status "consolidated" and
// importance multiplied by `factor`. Nothing when the rid is not cached.
void cache_mark_consolidated(VexlorDB& db, const std::string& rid, double factor);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_CONSOLIDATION_H_
