// Conversions between engine values and Python objects: text, JSON values
// both ways, and the record-to-dict converters.
//
// Every function here runs with the interpreter lock held and reports a
// Python failure by throwing nb::python_error.
#ifndef VEXLORDB_PY_TYPES_H_
#define VEXLORDB_PY_TYPES_H_

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nlohmann/json_fwd.hpp>

#include "base/types.h"
#include "claims/graph_reads.h"
#include "cognition/patterns.h"
#include "cognition/personality.h"
#include "cognition/think.h"
#include "cognition/trigger_delivery.h"
#include "cognition/trigger_log.h"
#include "conflicts/auto_resolution.h"
#include "conflicts/conflict_store.h"
#include "conflicts/resolution.h"
#include "conflicts/substitution_reclassify.h"
#include "conflicts/substitution_store.h"
#include "engine/engine.h"
#include "memories/artifact_repair.h"
#include "memories/memory.h"
#include "memories/split_pass.h"
#include "recall/importance_recalibration.h"
#include "recall/learned_weights.h"
#include "recall/recall_types.h"
#include "sessions/procedural.h"
#include "sessions/sessions.h"
#include "sessions/tasks.h"
#include "sessions/turns.h"

namespace vexlordb::py {

namespace nb = nanobind;

// A str of UTF-8 text; invalid UTF-8 raises UnicodeDecodeError (thrown as
// nb::python_error).
nb::str py_str(std::string_view text);

// A JSON value as plain Python objects: null None, booleans bool, integers
// int (the full signed and unsigned 64-bit ranges), floats float, strings
// str, arrays list, objects dict in the object's (sorted) key order. The
// conversion does not recurse: any nesting converts, whatever the
// interpreter's recursion limit.
nb::object json_to_py(const nlohmann::json& value);

// A Python value as a JSON value, taking only what comes back unchanged
// (as json_to_py gives it): None; bool and numpy.bool_; int (and objects
// with __index__, such as numpy integers) from -2**63 to 2**64-1; a finite
// float, and a finite numpy float of at most 64 bits (float16, float32:
// the same number as a float); str; list and tuple (an array); dict with
// str keys (an object), lists and dicts nested at most kJsonWriteDepth
// deep. Anything else (NaN or an infinity, a wider int, bytes, a set, a
// Decimal, a numpy longdouble or array, any other object) raises TypeError
// naming where it sits below `where`, the name of the value for the
// message ("metadata['tags'][2]: set is not a JSON value ..."); nesting
// past the bound raises ValueError naming the path to the list or dict
// that goes too deep (its first steps, when it has many). An exception
// raised by the value's own code (__index__, __repr__ of a key) passes
// unchanged.
nlohmann::json py_to_json(PyObject* obj, std::string_view where = {});

// A list of `n` empty slots, each to be set before the list reaches Python
// (set_str_items); allocated at once, never grown.
nb::list sized_list(size_t n);
// Sets the slots of `out`, a sized_list(texts.size()), to the texts as str,
// in order; returns it. Throws std::logic_error for another number of texts.
nb::list set_str_items(nb::list out, const std::vector<std::string>& texts);
// A list of str, in order.
nb::list py_str_list(const std::vector<std::string>& texts);

// Optional values as str/float, or None when absent.
nb::object py_opt_str(const std::optional<std::string>& text);
nb::object py_opt_float(const std::optional<double>& value);

// A stored memory as a dict with its eighteen keys in order ("rid", "type",
// "text", ... "emotional_state"); the session and due-time fields are not
// part of it.
nb::object memory_to_dict(const memories::Memory& m);
// A list of such dicts, in order.
nb::object memories_to_list(const std::vector<memories::Memory>& list);

// A recall hit as a dict with its nineteen keys in order ("rid" ...
// "aged_last_verified"), "scores" a nested dict ending in "contributions".
nb::object recall_result_to_dict(const RecallResult& r);
// A list of such dicts, in order.
nb::object recall_results_to_list(const std::vector<RecallResult>& list);
// A recall response as a dict: "results", "confidence",
// "certainty_reasons", "retrieval_summary", "hints", "coverage".
nb::object recall_response_to_dict(const RecallResponse& r);
// A knowledge gap as a dict: "query", "count", "avg_top_score",
// "avg_results", "last_seen".
nb::object knowledge_gap_to_dict(const KnowledgeGap& g);

// The statistics report as a dict with its twenty-two keys in report order.
nb::object stats_to_dict(const Stats& stats);

// Graph records as dicts, keys in field order: an edge ("edge_id", "src",
// "dst", "rel_type", "weight"), an entity ("name", "entity_type",
// "first_seen", "last_seen", "mention_count"), an entity profile ("entity"
// ... "window_days", "domains" a list of {"domain", "count"} dicts,
// "dominant_emotion" None when absent) and a relationship depth ("entity"
// ... "interaction_frequency").
nb::object edge_to_dict(const claims::Edge& e);
nb::object entity_to_dict(const claims::Entity& e);
nb::object entity_profile_to_dict(const claims::EntityProfile& p);
nb::object relationship_depth_to_dict(const claims::RelationshipDepth& d);

// Conflict records as dicts, keys in field order: a conflict ("conflict_id"
// ... "resolution_note", the optional fields None when absent), a
// reclassification ("conflict_id", "old_type", "new_type",
// "learned_members" a list of {"token", "category_name", "is_new"} dicts,
// "category_created"), a substitution member ("id", "category_name",
// "token_normalized", "token_display", "confidence", "source", "status")
// and a substitution category ("id", "name", "conflict_mode", "status",
// "member_count").
nb::object conflict_to_dict(const conflicts::Conflict& c);
nb::object reclassify_result_to_dict(const conflicts::ReclassifyResult& r);
nb::object substitution_member_to_dict(const conflicts::SubstitutionMember& m);
nb::object substitution_category_to_dict(const conflicts::SubstitutionCategory& c);

// A resolution ("conflict_id", "strategy", "winner_rid" None when absent,
// "loser_tombstoned", "new_memory_rid" None when absent) and a conflict
// burn-down ("dry_run", "open_before", "auto_resolved",
// "routed_to_operator", "sample_resolved", "errors") as dicts, keys in
// field order.
nb::object resolution_to_dict(const conflicts::ConflictResolutionResult& r);
nb::object conflict_burndown_to_dict(const conflicts::ConflictBurndownReport& r);

// The live ranking weights as a dict with the seven keys in field order:
// "w_sim", "w_decay", "w_recency", "gate_tau", "alpha_imp",
// "keyword_boost" (floats) and "generation" (int).
nb::object learned_weights_to_dict(const LearnedWeights& w);

// An importance recalibration report as a dict: "dry_run", "scanned",
// "adjusted", "total_drift", "sample_rids".
nb::object importance_recalibration_to_dict(const recall::ImportanceRecalibrationReport& r);

// Working-state records as dicts, keys in field order: a conversation turn
// ("role", "content", "created_at") and a task ("id", "namespace", "title",
// "status", "priority", "parent_id" None when absent, "created_at",
// "updated_at"). Texts are the clear texts the engine returned.
nb::object turn_to_dict(const sessions::Turn& t);
nb::object task_to_dict(const sessions::Task& t);

// Sessions as dicts, keys in field order: a session ("session_id",
// "namespace", "client_id", "status", "started_at", "ended_at", "summary",
// "avg_valence" (each None when absent), "memory_count", "topics",
// "metadata" through json_to_py) and the summary of an ended session
// ("session_id", "duration_secs", "memory_count", "avg_valence", "topics").
nb::object session_to_dict(const sessions::Session& s);
nb::object session_summary_to_dict(const sessions::SessionSummary& s);

// Cognition records as dicts, keys in field order: a pattern
// ("pattern_id", "pattern_type", "status", "confidence", "description",
// "evidence_rids", "entity_names", "context" through json_to_py,
// "first_seen", "last_confirmed", "occurrence_count"), a personality trait
// ("trait_name", "score", "confidence", "sample_count", "updated_at") and a
// profile ("traits", a list of trait dicts in profile order, "updated_at").
nb::object pattern_to_dict(const cognition::Pattern& p);
nb::object personality_trait_to_dict(const cognition::PersonalityTrait& t);
nb::object personality_profile_to_dict(const cognition::PersonalityProfile& p);

// One domain of the procedural statistics as a dict: "domain" (str),
// "count" (int), "avg_effectiveness" (float, the mean importance of the
// domain's active procedural memories).
nb::object procedural_stat_to_dict(const sessions::ProceduralStat& s);

// Trigger records as dicts, keys in field order: a raised trigger
// ("trigger_type", "reason", "urgency", "source_rids", "suggested_action",
// "context", whose keys come out sorted), a stored one ("trigger_id",
// "trigger_type", "urgency", "status", "reason", "suggested_action",
// "source_rids", "context", "created_at", then "delivered_at",
// "acknowledged_at", "acted_at" and "expires_at", each None when absent) and
// a pruning report ("dry_run", "pending_before", "expired_overdue",
// "expired_over_cap", "pending_after").
nb::object trigger_to_dict(const cognition::Trigger& t);
nb::object persisted_trigger_to_dict(const cognition::PersistedTrigger& t);
nb::object trigger_prune_report_to_dict(const cognition::TriggerPruneReport& r);

// The result of a think cycle: "triggers" (trigger dicts, most urgent
// first), "consolidation_count", "conflicts_found", "patterns_new",
// "patterns_updated", "expired_triggers", "personality_updated" and
// "duration_ms".
nb::object think_result_to_dict(const cognition::ThinkResult& r);

// The reports of the split and repair passes, keys in field order: "dry_run",
// "episodes_scanned", "episodes_split", "atomic_facts_created",
// "sample_parent_rids", "errors"; and "dry_run", "scanned",
// "artifacts_found", "repaired", "skipped_concurrent_modification",
// "stripped_bytes", "sample_rids", "errors" (dicts of "rid" and "message").
nb::object split_report_to_dict(const memories::SplitReport& r);
nb::object repair_report_to_dict(const memories::RepairReport& r);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_TYPES_H_
