// The migration steps, as data. Step v takes a file from schema version v to
// v + 1; the runner (migration.h) walks them in order.
//
// Rules every step text keeps, because the runner cuts it into statements
// with SQLite's statement-completeness test after removing everything from
// "--" to the end of each line:
//  - no "--" inside a string literal;
//  - a CREATE TRIGGER is one statement, its body included;
//  - every statement is idempotent (IF NOT EXISTS, IF EXISTS, INSERT OR
//    IGNORE) or, replayed on a file that already has its effect, fails with
//    one of the texts the runner tolerates (a duplicate column, a table that
//    already exists, a renamed table or column that is already gone);
//  - tables and indexes are written exactly as in schema.sql, except where a
//    step documents a difference that files migrated through it keep.

#include "engine/migration_steps.h"

namespace vexlordb::schema {
namespace {

// Step 17 already applied: claims carries the six-column uniqueness.
constexpr std::string_view kClaimsRebuilt = R"sql(
SELECT 1 FROM pragma_index_list('claims') AS il
WHERE il."unique" = 1 AND il.origin = 'u'
  AND (SELECT group_concat(name, ',')
       FROM (SELECT name FROM pragma_index_info(il.name) ORDER BY seqno))
      = 'src,dst,rel_type,extractor,polarity,namespace'
)sql";

// Step 40 already applied: the full-text index stems its words.
constexpr std::string_view kFulltextStemmed = R"sql(
SELECT 1 FROM sqlite_master
WHERE type = 'table' AND name = 'memories_fts' AND sql LIKE '%tokenize=''porter unicode61''%'
)sql";

// Step 32 already applied: recall_demand is keyed by namespace.
constexpr std::string_view kRecallDemandScoped = R"sql(
SELECT 1 FROM pragma_table_info('recall_demand') WHERE name = 'namespace' AND pk > 0
)sql";

// Each entry holds the version it starts from, a probe (empty braces for none) and the SQL text.
// The runner takes entries in array order without sorting, and later ones build on earlier ones:
// 14 adds the claim columns to edges, 16 renames edges to claims, and 17 copies those columns into
// the rebuilt table. The three steps that drop a table, 17, 32 and 40, carry a probe, because
// their statements would succeed on a replay and no tolerated error would stop them. Steps 39, 41
// and 43 protect existing rows with conditions inside the SQL instead.
constexpr MigrationStep kSteps[] = {
    {1, {}, R"sql(
ALTER TABLE oplog ADD COLUMN hlc BLOB;
ALTER TABLE oplog ADD COLUMN embedding_hash BLOB;
ALTER TABLE oplog ADD COLUMN origin_actor TEXT NOT NULL DEFAULT 'local';
ALTER TABLE oplog ADD COLUMN applied INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc);
CREATE INDEX IF NOT EXISTS idx_oplog_actor ON oplog(origin_actor);
CREATE TABLE IF NOT EXISTS sync_peers (
    peer_actor TEXT PRIMARY KEY,
    last_synced_hlc BLOB NOT NULL,
    last_synced_op_id TEXT NOT NULL,
    last_sync_time REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS consolidation_members (
    consolidation_rid TEXT NOT NULL,
    source_rid TEXT NOT NULL,
    hlc BLOB NOT NULL,
    actor_id TEXT NOT NULL,
    PRIMARY KEY (consolidation_rid, source_rid)
);
CREATE INDEX IF NOT EXISTS idx_consolidation_source ON consolidation_members(source_rid);
)sql"},
    {2, {}, R"sql(
CREATE TABLE IF NOT EXISTS conflicts (
    conflict_id TEXT PRIMARY KEY,
    conflict_type TEXT NOT NULL,
    priority TEXT NOT NULL DEFAULT 'medium',
    status TEXT NOT NULL DEFAULT 'open',
    memory_a TEXT NOT NULL,
    memory_b TEXT NOT NULL,
    entity TEXT,
    rel_type TEXT,
    detected_at REAL NOT NULL,
    detected_by TEXT NOT NULL,
    detection_reason TEXT NOT NULL,
    resolved_at REAL,
    resolved_by TEXT,
    strategy TEXT,
    winner_rid TEXT,
    resolution_note TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conflicts_status ON conflicts(status);
CREATE INDEX IF NOT EXISTS idx_conflicts_type ON conflicts(conflict_type);
CREATE INDEX IF NOT EXISTS idx_conflicts_priority ON conflicts(priority);
CREATE INDEX IF NOT EXISTS idx_conflicts_entity ON conflicts(entity);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_a ON conflicts(memory_a);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_b ON conflicts(memory_b);
)sql"},
    {3, {}, R"sql(
CREATE TABLE IF NOT EXISTS trigger_log (
    trigger_id TEXT PRIMARY KEY,
    trigger_type TEXT NOT NULL,
    urgency REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    reason TEXT NOT NULL,
    suggested_action TEXT NOT NULL,
    source_rids TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    delivered_at REAL,
    acknowledged_at REAL,
    acted_at REAL,
    expires_at REAL,
    cooldown_key TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trigger_log_status ON trigger_log(status);
CREATE INDEX IF NOT EXISTS idx_trigger_log_type ON trigger_log(trigger_type);
CREATE INDEX IF NOT EXISTS idx_trigger_log_created ON trigger_log(created_at);
CREATE INDEX IF NOT EXISTS idx_trigger_log_cooldown ON trigger_log(cooldown_key);
CREATE INDEX IF NOT EXISTS idx_trigger_log_urgency ON trigger_log(urgency DESC);
CREATE TABLE IF NOT EXISTS patterns (
    pattern_id TEXT PRIMARY KEY,
    pattern_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    confidence REAL NOT NULL,
    description TEXT NOT NULL,
    evidence_rids TEXT NOT NULL DEFAULT '[]',
    entity_names TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    first_seen REAL NOT NULL,
    last_confirmed REAL NOT NULL,
    occurrence_count INTEGER NOT NULL DEFAULT 1,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);
CREATE INDEX IF NOT EXISTS idx_patterns_status ON patterns(status);
CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence DESC);
)sql"},
    {4, {}, R"sql(
CREATE TABLE IF NOT EXISTS memory_entities (
    memory_rid TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (memory_rid, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);
CREATE INDEX IF NOT EXISTS idx_memory_entities_rid ON memory_entities(memory_rid);
)sql"},
    {5, {}, R"sql(
ALTER TABLE memories ADD COLUMN storage_tier TEXT NOT NULL DEFAULT 'hot';
CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier);
)sql"},
    // Full-text index filled from the existing texts (with the default
    // tokenizer, as then; step 40 rebuilds it stemmed), its sync triggers,
    // and the join tables filled from the JSON arrays they mirror. An array that
    // is not valid JSON is skipped rather than failing the step for good.
    {6, {}, R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(text, content=memories, content_rowid=rowid);
INSERT INTO memories_fts(memories_fts) VALUES('rebuild');
CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;

CREATE TRIGGER IF NOT EXISTS memories_fts_delete BEFORE DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;

CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF text ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TABLE IF NOT EXISTS trigger_source_rids (
    trigger_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (trigger_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_trigger_source_rids_rid ON trigger_source_rids(rid);
CREATE TABLE IF NOT EXISTS pattern_evidence (
    pattern_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (pattern_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_pattern_evidence_rid ON pattern_evidence(rid);
CREATE TABLE IF NOT EXISTS pattern_entities (
    pattern_id TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (pattern_id, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_pattern_entities_entity ON pattern_entities(entity_name);
INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid)
    SELECT t.trigger_id, j.value FROM trigger_log AS t, json_each(t.source_rids) AS j
    WHERE t.source_rids IS NOT NULL AND t.source_rids <> '[]' AND json_valid(t.source_rids);
INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid)
    SELECT p.pattern_id, j.value FROM patterns AS p, json_each(p.evidence_rids) AS j
    WHERE p.evidence_rids IS NOT NULL AND p.evidence_rids <> '[]' AND json_valid(p.evidence_rids);
INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name)
    SELECT p.pattern_id, j.value FROM patterns AS p, json_each(p.entity_names) AS j
    WHERE p.entity_names IS NOT NULL AND p.entity_names <> '[]' AND json_valid(p.entity_names);
)sql"},
    {7, {}, R"sql(
ALTER TABLE memories ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';
CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace);
)sql"},
    {8, {}, R"sql(
ALTER TABLE memories ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_memories_access_count ON memories(access_count);
)sql"},
    // learned_weights and its seed row are as in schema.sql.
    {9, {}, R"sql(
ALTER TABLE memories ADD COLUMN certainty REAL NOT NULL DEFAULT 0.8;
ALTER TABLE memories ADD COLUMN domain TEXT NOT NULL DEFAULT 'general';
ALTER TABLE memories ADD COLUMN source TEXT NOT NULL DEFAULT 'user';
ALTER TABLE memories ADD COLUMN emotional_state TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain);
CREATE INDEX IF NOT EXISTS idx_memories_source ON memories(source);
CREATE INDEX IF NOT EXISTS idx_memories_emotional_state ON memories(emotional_state);
CREATE TABLE IF NOT EXISTS recall_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query_text TEXT,
    query_embedding BLOB,
    rid TEXT NOT NULL,
    feedback TEXT NOT NULL,
    score_at_retrieval REAL,
    rank_at_retrieval INTEGER,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_created ON recall_feedback(created_at);
CREATE TABLE IF NOT EXISTS learned_weights (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    w_sim REAL NOT NULL DEFAULT 0.50,
    w_decay REAL NOT NULL DEFAULT 0.20,
    w_recency REAL NOT NULL DEFAULT 0.30,
    gate_tau REAL NOT NULL DEFAULT 0.25,
    alpha_imp REAL NOT NULL DEFAULT 0.80,
    keyword_boost REAL NOT NULL DEFAULT 0.31,
    updated_at REAL,
    feedback_count INTEGER DEFAULT 0,
    generation INTEGER DEFAULT 0
);
INSERT OR IGNORE INTO learned_weights (id) VALUES (1);
)sql"},
    {10, {}, R"sql(
CREATE TABLE IF NOT EXISTS personality_traits (
    trait_name TEXT PRIMARY KEY,
    score REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.0,
    sample_count INTEGER NOT NULL DEFAULT 0,
    updated_at REAL NOT NULL DEFAULT 0.0
);
INSERT OR IGNORE INTO personality_traits (trait_name, score, confidence, sample_count, updated_at) VALUES
    ('warmth', 0.5, 0.0, 0, 0.0),
    ('depth', 0.5, 0.0, 0, 0.0),
    ('energy', 0.5, 0.0, 0, 0.0),
    ('attentiveness', 0.5, 0.0, 0, 0.0);
)sql"},
    {11, {}, R"sql(
CREATE TABLE IF NOT EXISTS cognitive_nodes (
    node_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    label TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    activation REAL NOT NULL DEFAULT 0.0,
    salience REAL NOT NULL DEFAULT 0.5,
    persistence REAL NOT NULL DEFAULT 0.5,
    valence REAL NOT NULL DEFAULT 0.0,
    urgency REAL NOT NULL DEFAULT 0.0,
    novelty REAL NOT NULL DEFAULT 1.0,
    volatility REAL NOT NULL DEFAULT 0.1,
    provenance TEXT NOT NULL DEFAULT 'observed',
    evidence_count INTEGER NOT NULL DEFAULT 1,
    last_updated_ms INTEGER NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT
);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_kind ON cognitive_nodes(kind);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_activation ON cognitive_nodes(activation);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_urgency ON cognitive_nodes(urgency);
CREATE TABLE IF NOT EXISTS cognitive_edges (
    src_id INTEGER NOT NULL,
    dst_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.5,
    observation_count INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    last_confirmed_ms INTEGER NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT,
    PRIMARY KEY (src_id, dst_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_dst ON cognitive_edges(dst_id);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_kind ON cognitive_edges(kind);
CREATE TABLE IF NOT EXISTS cognitive_node_hwm (
    kind TEXT PRIMARY KEY,
    high_water_mark INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {12, {}, R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    session_id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL DEFAULT 'default',
    client_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    started_at REAL NOT NULL,
    ended_at REAL,
    summary TEXT,
    avg_valence REAL,
    memory_count INTEGER NOT NULL DEFAULT 0,
    topics TEXT NOT NULL DEFAULT '[]',
    metadata TEXT NOT NULL DEFAULT '{}',
    hlc BLOB,
    origin_actor TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_one_active ON sessions(namespace, client_id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_sessions_client_started ON sessions(namespace, client_id, started_at DESC);
ALTER TABLE memories ADD COLUMN session_id TEXT;
ALTER TABLE memories ADD COLUMN due_at REAL;
ALTER TABLE memories ADD COLUMN temporal_kind TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id);
CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at) WHERE due_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access);
)sql"},
    {13, {}, R"sql(
CREATE TABLE IF NOT EXISTS substitution_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    conflict_mode TEXT NOT NULL DEFAULT 'exclusive',
    status TEXT NOT NULL DEFAULT 'active',
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sub_categories_name ON substitution_categories(name);
CREATE TABLE IF NOT EXISTS substitution_members (
    id TEXT PRIMARY KEY,
    category_id TEXT NOT NULL REFERENCES substitution_categories(id),
    token_normalized TEXT NOT NULL,
    token_display TEXT NOT NULL,
    confidence REAL NOT NULL CHECK (confidence >= 0.0 AND confidence <= 1.0),
    source TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    context_hint TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (category_id, token_normalized)
);
CREATE INDEX IF NOT EXISTS idx_sub_members_token ON substitution_members(token_normalized);
CREATE INDEX IF NOT EXISTS idx_sub_members_category ON substitution_members(category_id);
CREATE INDEX IF NOT EXISTS idx_sub_members_source_status ON substitution_members(source, status);
)sql"},
    // The edges table gains the claim columns. Migrated files keep
    // entity_aliases.created_at with DEFAULT 0.0.
    {14, {}, R"sql(
ALTER TABLE edges ADD COLUMN polarity INTEGER NOT NULL DEFAULT 1;
ALTER TABLE edges ADD COLUMN modality TEXT NOT NULL DEFAULT 'asserted';
ALTER TABLE edges ADD COLUMN valid_from REAL;
ALTER TABLE edges ADD COLUMN valid_to REAL;
ALTER TABLE edges ADD COLUMN extractor TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE edges ADD COLUMN extractor_version TEXT;
ALTER TABLE edges ADD COLUMN confidence_band TEXT NOT NULL DEFAULT 'medium';
ALTER TABLE edges ADD COLUMN source_memory_rid TEXT;
ALTER TABLE edges ADD COLUMN span_start INTEGER;
ALTER TABLE edges ADD COLUMN span_end INTEGER;
ALTER TABLE edges ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';
CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    source TEXT NOT NULL DEFAULT 'explicit',
    created_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (alias, namespace)
);
CREATE INDEX IF NOT EXISTS idx_alias_canonical ON entity_aliases(canonical_name, namespace);
)sql"},
    // Migrated files hold these twelve starter policies; new files have none.
    {15, {}, R"sql(
CREATE TABLE IF NOT EXISTS relation_policies (
    relation_type TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT '*',
    uniqueness_scope TEXT NOT NULL DEFAULT '["dst"]',
    overlap_allowed INTEGER NOT NULL DEFAULT 0,
    temporal_required INTEGER NOT NULL DEFAULT 0,
    missing_time_severity TEXT NOT NULL DEFAULT 'medium',
    qualifier_exceptions TEXT,
    PRIMARY KEY (relation_type, namespace)
);
INSERT OR IGNORE INTO relation_policies (relation_type, namespace, overlap_allowed, temporal_required, missing_time_severity) VALUES
    ('ceo_of', '*', 0, 1, 'medium'),
    ('cto_of', '*', 0, 1, 'medium'),
    ('cfo_of', '*', 0, 1, 'medium'),
    ('founded', '*', 1, 0, 'low'),
    ('leads', '*', 0, 1, 'medium'),
    ('works_at', '*', 1, 0, 'low'),
    ('born_in', '*', 0, 0, 'high'),
    ('headquartered_in', '*', 0, 0, 'high'),
    ('married_to', '*', 0, 1, 'medium'),
    ('acquired', '*', 0, 0, 'high'),
    ('subsidiary_of', '*', 0, 0, 'high'),
    ('speaks', '*', 1, 0, 'low');
)sql"},
    // edges becomes claims, with a read-only view under the old name.
    {16, {}, R"sql(
ALTER TABLE edges RENAME TO claims;
ALTER TABLE claims RENAME COLUMN edge_id TO claim_id;
CREATE VIEW IF NOT EXISTS edges AS SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace FROM claims;
)sql"},
    // Rebuilds claims with its six-column uniqueness. The probe skips the
    // step on a file that already has it, so a replay never rebuilds (and
    // narrows) a current claims table. The copy uses INSERT OR IGNORE so a
    // retried copy cannot fail on rows already copied. A copy that fails
    // because claims lacks a column is never tolerated: it fails the step
    // before DROP TABLE runs, and the runner rolls the whole step back.
    {17, kClaimsRebuilt, R"sql(
DROP VIEW IF EXISTS edges;
CREATE TABLE IF NOT EXISTS claims_new (
    claim_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    polarity INTEGER NOT NULL DEFAULT 1,
    modality TEXT NOT NULL DEFAULT 'asserted',
    valid_from REAL,
    valid_to REAL,
    extractor TEXT NOT NULL DEFAULT 'manual',
    extractor_version TEXT,
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source_memory_rid TEXT,
    span_start INTEGER,
    span_end INTEGER,
    namespace TEXT NOT NULL DEFAULT 'default',
    UNIQUE (src, dst, rel_type, extractor, polarity, namespace)
);
INSERT OR IGNORE INTO claims_new (claim_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace)
    SELECT claim_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace FROM claims;
DROP TABLE claims;
ALTER TABLE claims_new RENAME TO claims;
CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src);
CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst);
CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type);
CREATE VIEW IF NOT EXISTS edges AS SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace FROM claims;
)sql"},
    // Migrated files keep claims.proposition_id without its REFERENCES
    // clause. Ids made here are 32 lower-case hex digits, created_at whole
    // seconds; tombstoned claims keep a NULL proposition.
    {18, {}, R"sql(
CREATE TABLE IF NOT EXISTS propositions (
    proposition_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    dst TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    created_at REAL NOT NULL,
    UNIQUE (src, rel_type, dst, namespace)
);
CREATE INDEX IF NOT EXISTS idx_propositions_src ON propositions(src);
CREATE INDEX IF NOT EXISTS idx_propositions_dst ON propositions(dst);
CREATE INDEX IF NOT EXISTS idx_propositions_rel ON propositions(rel_type);
CREATE TABLE IF NOT EXISTS variables (
    variable_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    value_space TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_dims TEXT NOT NULL DEFAULT '[]',
    manipulable INTEGER NOT NULL DEFAULT 0,
    actionability TEXT,
    created_at REAL NOT NULL,
    UNIQUE (name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_variables_ns ON variables(namespace);
CREATE INDEX IF NOT EXISTS idx_variables_scope ON variables(scope);
CREATE TABLE IF NOT EXISTS state_assertions (
    state_id TEXT PRIMARY KEY,
    variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    value TEXT NOT NULL,
    valid_from REAL NOT NULL,
    valid_to REAL,
    context_values TEXT NOT NULL DEFAULT '{}',
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source TEXT NOT NULL,
    source_memory_rid TEXT,
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_state_var ON state_assertions(variable_id);
CREATE INDEX IF NOT EXISTS idx_state_valid ON state_assertions(valid_from, valid_to);
CREATE INDEX IF NOT EXISTS idx_state_ns ON state_assertions(namespace);
CREATE TABLE IF NOT EXISTS rule_edges (
    rule_id TEXT PRIMARY KEY,
    parent_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    child_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    edge_type TEXT NOT NULL CHECK (edge_type IN ('causal_promotes', 'causal_inhibits', 'requires')),
    direction_confidence TEXT NOT NULL,
    lag_min_seconds REAL,
    lag_max_seconds REAL,
    persistence TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_qualifier TEXT,
    source TEXT NOT NULL,
    source_evidence_rids TEXT NOT NULL DEFAULT '[]',
    namespace TEXT NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rule_parent ON rule_edges(parent_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_child ON rule_edges(child_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_type ON rule_edges(edge_type);
CREATE TABLE IF NOT EXISTS scenario_specs (
    spec_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL,
    assumptions TEXT NOT NULL,
    created_by TEXT,
    engine_version TEXT,
    created_at REAL NOT NULL,
    UNIQUE (name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_scenario_ns ON scenario_specs(namespace);
ALTER TABLE claims ADD COLUMN proposition_id TEXT;
CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id);
INSERT OR IGNORE INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at)
    SELECT lower(hex(randomblob(16))), src, rel_type, dst, namespace, strftime('%s','now') * 1.0
    FROM (SELECT DISTINCT src, rel_type, dst, namespace FROM claims WHERE tombstoned = 0);
UPDATE claims SET proposition_id = (
        SELECT p.proposition_id FROM propositions AS p
        WHERE p.src = claims.src AND p.rel_type = claims.rel_type
          AND p.dst = claims.dst AND p.namespace = claims.namespace)
    WHERE tombstoned = 0 AND proposition_id IS NULL;
)sql"},
    // mobility_state without the five columns step 20 adds.
    {19, {}, R"sql(
CREATE TABLE IF NOT EXISTS mobility_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    snapshot_ts REAL NOT NULL,
    support_mass REAL,
    attack_mass REAL,
    source_diversity REAL,
    effective_independence REAL,
    temporal_coherence REAL,
    transportability REAL,
    mutability REAL,
    load_bearingness REAL,
    modality_consilience REAL,
    self_gen_local REAL,
    self_gen_ancestral REAL,
    contamination_risk REAL,
    novelty_isolation REAL,
    tier_write_components TEXT NOT NULL DEFAULT '[]',
    tier_read_components TEXT NOT NULL DEFAULT '[]',
    tier_bg_components TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (proposition_id, regime, snapshot_ts)
);
CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id);
CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime);
CREATE TABLE IF NOT EXISTS actor_profile (
    actor_id TEXT NOT NULL,
    actor_type TEXT NOT NULL,
    regime TEXT NOT NULL DEFAULT 'default',
    corroboration_rate REAL,
    contradiction_hazard REAL,
    independence_contribution REAL,
    latency_p50_ms REAL,
    latency_p99_ms REAL,
    repairability REAL,
    bias_signature TEXT,
    value_alignment_risk REAL,
    last_updated REAL NOT NULL,
    update_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (actor_id, regime),
    CHECK (actor_type IN ('source', 'extractor', 'summarizer', 'cognitive_move', 'self_mode', 'agent'))
);
CREATE INDEX IF NOT EXISTS idx_actor_type ON actor_profile(actor_type);
CREATE INDEX IF NOT EXISTS idx_actor_updated ON actor_profile(last_updated);
CREATE TABLE IF NOT EXISTS compression_artifact (
    artifact_id TEXT PRIMARY KEY,
    source_span_json TEXT NOT NULL,
    abstraction_operator TEXT NOT NULL,
    operator_version TEXT,
    known_omissions TEXT NOT NULL DEFAULT '[]',
    uncertainty_distortion REAL,
    dependency_impact REAL,
    reversibility_pointer TEXT NOT NULL,
    compression_drift_score REAL NOT NULL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT 'active',
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL,
    last_drift_check_at REAL,
    CHECK (status IN ('active', 'demoted', 'expired', 'rebuilding'))
);
CREATE INDEX IF NOT EXISTS idx_compression_ns ON compression_artifact(namespace);
CREATE INDEX IF NOT EXISTS idx_compression_status ON compression_artifact(status);
ALTER TABLE claims ADD COLUMN regime_tag TEXT NOT NULL DEFAULT 'default';
ALTER TABLE claims ADD COLUMN self_generated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE claims ADD COLUMN source_lineage TEXT NOT NULL DEFAULT '[]';
ALTER TABLE claims ADD COLUMN modality_signal TEXT NOT NULL DEFAULT 'text';
)sql"},
    // state_status without its CHECK: migrated files keep none.
    {20, {}, R"sql(
ALTER TABLE mobility_state ADD COLUMN formula_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE mobility_state ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE mobility_state ADD COLUMN live_claim_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mobility_state ADD COLUMN state_status TEXT NOT NULL DEFAULT 'stale_formula';
ALTER TABLE mobility_state ADD COLUMN computed_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status);
)sql"},
    {21, {}, R"sql(
CREATE TABLE IF NOT EXISTS contest_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    support_mass REAL NOT NULL DEFAULT 0.0,
    attack_mass REAL NOT NULL DEFAULT 0.0,
    support_effective_independence REAL NOT NULL DEFAULT 0.0,
    attack_effective_independence REAL NOT NULL DEFAULT 0.0,
    support_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    attack_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    same_source_opposite_polarity_count INTEGER NOT NULL DEFAULT 0,
    same_artifact_extractor_polarity_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_overlap_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_separable_opposition_count INTEGER NOT NULL DEFAULT 0,
    referent_schema_heterogeneity_count INTEGER NOT NULL DEFAULT 0,
    heuristic_flags INTEGER NOT NULL DEFAULT 0,
    derivation_version INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL DEFAULT '',
    live_claim_count INTEGER NOT NULL DEFAULT 0,
    state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
    computed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (proposition_id, regime)
);
CREATE INDEX IF NOT EXISTS idx_contest_flags ON contest_state(heuristic_flags);
CREATE INDEX IF NOT EXISTS idx_contest_status ON contest_state(state_status);
)sql"},
    {22, {}, R"sql(
CREATE TABLE IF NOT EXISTS move_events (
    move_id TEXT PRIMARY KEY,
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    context_regime TEXT NOT NULL DEFAULT 'default',
    observability TEXT NOT NULL CHECK (observability IN ('observed', 'self_reported', 'inferred')),
    inference_confidence REAL,
    inference_basis_json TEXT,
    dependencies_json TEXT NOT NULL DEFAULT '[]',
    cost_tokens INTEGER,
    cost_latency_ms INTEGER,
    cost_memory_reads INTEGER,
    yield_json TEXT NOT NULL DEFAULT '{}',
    posthoc_outcome TEXT CHECK (posthoc_outcome IN ('corroborated', 'retracted', 'harmful_side_effect') OR posthoc_outcome IS NULL),
    posthoc_recorded_at REAL,
    expected_evaluation_horizon_ms INTEGER,
    mobility_state_hash_at_move TEXT,
    contest_state_hash_at_move TEXT,
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_move_type_time ON move_events(move_type, created_at);
CREATE INDEX IF NOT EXISTS idx_move_actor_time ON move_events(actor_id, created_at);
CREATE INDEX IF NOT EXISTS idx_move_regime_time ON move_events(context_regime, created_at);
CREATE TABLE IF NOT EXISTS move_input_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    input_role TEXT NOT NULL DEFAULT 'input',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, input_role)
);
CREATE INDEX IF NOT EXISTS idx_move_input_claim ON move_input_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_output_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    output_role TEXT NOT NULL DEFAULT 'output',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, output_role)
);
CREATE INDEX IF NOT EXISTS idx_move_output_claim ON move_output_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_side_effect_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    effect_kind TEXT NOT NULL,
    PRIMARY KEY (move_id, claim_id, effect_kind)
);
CREATE INDEX IF NOT EXISTS idx_move_side_effect_claim ON move_side_effect_edge(claim_id);
CREATE TABLE IF NOT EXISTS move_correction_event (
    correction_id TEXT PRIMARY KEY,
    original_move_id TEXT NOT NULL REFERENCES move_events(move_id),
    corrected_move_type TEXT,
    corrected_operator_version TEXT,
    corrected_context_regime TEXT,
    correction_reason TEXT NOT NULL,
    corrected_by_actor_id TEXT NOT NULL,
    corrected_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_correction_original ON move_correction_event(original_move_id);
CREATE TABLE IF NOT EXISTS move_adversarial_instance (
    instance_id TEXT PRIMARY KEY,
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    status TEXT NOT NULL CHECK (status IN ('candidate', 'confirmed', 'rejected')),
    discovered_via TEXT NOT NULL CHECK (discovered_via IN ('contradiction', 'retraction', 'calibration_signal', 'human_audit')),
    traced_root_cause TEXT,
    generalized_lesson TEXT,
    lesson_scope_json TEXT,
    curation_actor_id TEXT,
    discovered_at REAL NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_adv_move ON move_adversarial_instance(move_id);
CREATE INDEX IF NOT EXISTS idx_adv_status ON move_adversarial_instance(status);
CREATE INDEX IF NOT EXISTS idx_adv_discovered_via ON move_adversarial_instance(discovered_via);
CREATE TABLE IF NOT EXISTS move_type_registry (
    move_type TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated')),
    description TEXT,
    introduced_at REAL NOT NULL,
    deprecated_at REAL,
    default_expected_evaluation_horizon_ms INTEGER
);
CREATE TABLE IF NOT EXISTS inference_basis_registry (
    basis_type TEXT PRIMARY KEY,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated'))
);
CREATE TABLE IF NOT EXISTS move_composition_rule (
    rule_id TEXT PRIMARY KEY,
    left_move_type TEXT NOT NULL,
    right_move_type TEXT NOT NULL,
    left_operator_version TEXT,
    right_operator_version TEXT,
    context_regime TEXT,
    rule_kind TEXT NOT NULL CHECK (rule_kind IN ('commutative', 'non_commutative', 'idempotent', 'precondition_violation', 'approx_identity')),
    precondition_json TEXT,
    evidence_basis_json TEXT,
    provenance TEXT NOT NULL CHECK (provenance IN ('empirical', 'user_declared', 'inferred')),
    confidence REAL NOT NULL DEFAULT 0.5,
    created_at REAL NOT NULL,
    superseded_at REAL
);
CREATE INDEX IF NOT EXISTS idx_comp_rule_types ON move_composition_rule(left_move_type, right_move_type);
CREATE INDEX IF NOT EXISTS idx_comp_rule_regime ON move_composition_rule(context_regime);
CREATE TABLE IF NOT EXISTS move_type_profile (
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    context_regime TEXT NOT NULL,
    uses_count INTEGER NOT NULL DEFAULT 0,
    resolved_count INTEGER NOT NULL DEFAULT 0,
    corroborated_count INTEGER NOT NULL DEFAULT 0,
    retracted_count INTEGER NOT NULL DEFAULT 0,
    harmful_side_effect_count INTEGER NOT NULL DEFAULT 0,
    contradiction_introduction_rate REAL,
    avg_mobility_shift REAL,
    predictive_gain_avg REAL,
    calibration_gain_avg REAL,
    last_updated REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (move_type, operator_version, context_regime)
);
)sql"},
    // idx_oplog_pending is replaced by idx_oplog_pending_ordered in step 37.
    {23, {}, R"sql(
ALTER TABLE oplog ADD COLUMN embedding BLOB;
CREATE INDEX IF NOT EXISTS idx_oplog_pending ON oplog(applied) WHERE applied = 0;
)sql"},
    // Only rows that exist now get created_at_unix_micros; later rows keep 0.
    {24, {}, R"sql(
ALTER TABLE memories ADD COLUMN tombstone_reason TEXT;
ALTER TABLE memories ADD COLUMN created_at_unix_micros INTEGER NOT NULL DEFAULT 0;
ALTER TABLE memories ADD COLUMN embedding_model TEXT;
UPDATE memories SET created_at_unix_micros = CAST(created_at * 1000000 AS INTEGER) WHERE created_at_unix_micros = 0;
CREATE INDEX IF NOT EXISTS idx_memories_created_at_micros ON memories(created_at_unix_micros);
CREATE INDEX IF NOT EXISTS idx_memories_embedding_model ON memories(embedding_model) WHERE embedding_model IS NOT NULL;
)sql"},
    // Records every non-enum source it resets to 'user' in the meta row
    // source_normalization_log_v26 (count 0 when there are none).
    {25, {}, R"sql(
ALTER TABLE memories ADD COLUMN prior_rid TEXT;
ALTER TABLE memories ADD COLUMN resolution_kind TEXT;
ALTER TABLE memories ADD COLUMN dismissal_reason TEXT;
ALTER TABLE memories ADD COLUMN confidence_at_write REAL;
INSERT OR REPLACE INTO meta (key, value)
    SELECT 'source_normalization_log_v26', 'normalized ' || COUNT(*) || ' rows from non-enum source to user'
    FROM memories WHERE source NOT IN ('user', 'inference', 'document', 'system');
UPDATE memories SET source = 'user' WHERE source NOT IN ('user', 'inference', 'document', 'system');
CREATE INDEX IF NOT EXISTS idx_memories_prior_rid ON memories(prior_rid) WHERE prior_rid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_resolution_kind ON memories(resolution_kind) WHERE resolution_kind IS NOT NULL;
)sql"},
    {26, {}, R"sql(
ALTER TABLE memories ADD COLUMN embedding_new BLOB;
ALTER TABLE memories ADD COLUMN embedding_new_model TEXT;
ALTER TABLE oplog ADD COLUMN embedding_model TEXT;
ALTER TABLE oplog ADD COLUMN applied_generation INTEGER;
CREATE TABLE IF NOT EXISTS reembed_events (
    generation INTEGER NOT NULL,
    phase TEXT NOT NULL,
    timestamp REAL NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_reembed_events_generation ON reembed_events(generation);
CREATE INDEX IF NOT EXISTS idx_oplog_applied_generation ON oplog(applied_generation, op_id);
)sql"},
    {27, {}, R"sql(
ALTER TABLE memories ADD COLUMN embedding_generation INTEGER;
CREATE INDEX IF NOT EXISTS idx_memories_embedding_generation ON memories(embedding_generation);
INSERT OR IGNORE INTO meta (key, value) VALUES ('active_generation', '0');
)sql"},
    {28, {}, R"sql(
CREATE TABLE IF NOT EXISTS replication_apply_log (
    rid TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    source_actor TEXT NOT NULL,
    applied_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_replication_apply_log_source_actor ON replication_apply_log(source_actor, applied_at);
)sql"},
    // record_revisions without the two columns step 35 adds.
    {29, {}, R"sql(
CREATE TABLE IF NOT EXISTS record_revisions (
    revision_id TEXT PRIMARY KEY,
    rid TEXT NOT NULL,
    revision_num INTEGER NOT NULL,
    prior_text TEXT NOT NULL,
    prior_metadata TEXT NOT NULL,
    prior_importance REAL NOT NULL,
    prior_valence REAL NOT NULL,
    reason TEXT NOT NULL,
    applied_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (rid, revision_num)
);
CREATE INDEX IF NOT EXISTS idx_record_revisions_rid ON record_revisions(rid, revision_num);
)sql"},
    // record_links without selection_state, which step 33 adds.
    {30, {}, R"sql(
CREATE TABLE IF NOT EXISTS record_links (
    link_id TEXT PRIMARY KEY,
    source_rid TEXT NOT NULL,
    target_rid TEXT NOT NULL,
    link_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (source_rid, target_rid, link_type)
);
CREATE INDEX IF NOT EXISTS idx_record_links_source ON record_links(source_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target ON record_links(target_rid, link_type, status);
)sql"},
    {31, {}, R"sql(
ALTER TABLE memories ADD COLUMN kind TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.kind') END) VIRTUAL;
ALTER TABLE memories ADD COLUMN drive_id TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.drive_id') END) VIRTUAL;
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind);
CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id);
)sql"},
    // The old recall_demand is dropped; the schema script creates the
    // namespace-scoped table. The probe keeps a replay from dropping a
    // current table and its rows.
    {32, kRecallDemandScoped, R"sql(
DROP TABLE IF EXISTS recall_demand;
)sql"},
    {33, {}, R"sql(
ALTER TABLE record_links ADD COLUMN selection_state TEXT NOT NULL DEFAULT 'selected';
CREATE INDEX IF NOT EXISTS idx_record_links_target_sel ON record_links(target_rid, link_type, selection_state, status);
)sql"},
    {34, {}, R"sql(
CREATE TABLE IF NOT EXISTS recall_impressions (
    episode_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    rank INTEGER NOT NULL,
    f_similarity REAL NOT NULL,
    f_decay REAL NOT NULL,
    f_recency REAL NOT NULL,
    f_importance REAL NOT NULL,
    f_valence REAL NOT NULL,
    keyword_boosted INTEGER NOT NULL DEFAULT 0,
    score REAL NOT NULL,
    weight_generation INTEGER NOT NULL,
    namespace TEXT,
    query_hash TEXT,
    created_at REAL NOT NULL,
    PRIMARY KEY (episode_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_impressions_rid ON recall_impressions(rid, created_at);
CREATE INDEX IF NOT EXISTS idx_impressions_created ON recall_impressions(created_at);
CREATE TABLE IF NOT EXISTS ranking_labels (
    label_id TEXT PRIMARY KEY,
    episode_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('explicit', 'rejected_refine', 'caller_used')),
    polarity INTEGER NOT NULL CHECK (polarity IN (-1, 1)),
    weight REAL NOT NULL,
    created_at REAL NOT NULL,
    UNIQUE (episode_id, rid, source)
);
CREATE INDEX IF NOT EXISTS idx_ranking_labels_created ON ranking_labels(created_at);
CREATE TABLE IF NOT EXISTS learned_weights_history (
    generation INTEGER PRIMARY KEY,
    weights_json TEXT NOT NULL,
    fitted_at REAL NOT NULL,
    train_loss REAL,
    validation_loss REAL,
    champion_validation_loss REAL,
    label_counts_json TEXT,
    distinct_queries INTEGER,
    swap_reason TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'superseded', 'rolled_back', 'rejected')),
    evidence_watermark REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS label_requests (
    query_hash TEXT NOT NULL,
    rid TEXT NOT NULL,
    requested_at REAL NOT NULL,
    PRIMARY KEY (query_hash, rid)
);
)sql"},
    {35, {}, R"sql(
ALTER TABLE record_revisions ADD COLUMN prior_embedding_model TEXT;
ALTER TABLE record_revisions ADD COLUMN prior_embedding_hash BLOB;
)sql"},
    {36, {}, R"sql(
ALTER TABLE memories ADD COLUMN confidence_basis TEXT;
ALTER TABLE memories ADD COLUMN idempotency_key TEXT;
ALTER TABLE memories ADD COLUMN origin_actor TEXT;
CREATE TABLE IF NOT EXISTS idempotency_claims (
    origin_actor TEXT NOT NULL,
    namespace TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    rid TEXT NOT NULL,
    payload_digest BLOB NOT NULL,
    op_id TEXT NOT NULL,
    route TEXT NOT NULL,
    generation INTEGER NOT NULL,
    state TEXT NOT NULL,
    created_at REAL NOT NULL,
    PRIMARY KEY (origin_actor, namespace, idempotency_key)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_idempotency ON memories(origin_actor, namespace, idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql"},
    {37, {}, R"sql(
CREATE INDEX IF NOT EXISTS idx_oplog_pending_ordered ON oplog(hlc, op_id) WHERE applied = 0;
DROP INDEX IF EXISTS idx_oplog_pending;
)sql"},
    // Recall's score weighs the similarity relative to the query's best
    // and the keyword relevance: impressions record both and the part of
    // the score no weight sets (older rows leave them NULL and 0, and the
    // learning reads their raw similarity and their keyword flag instead).
    // Weights fitted to the earlier score are not reused: the live weights
    // go back to the defaults under the next generation, recorded as the
    // active history row (in place of a rejected fit of that generation, as
    // a promotion would be), and the earlier fits are marked rolled back so
    // that no rollback restores them. Each statement does nothing once the
    // reset row exists.
    {39, {}, R"sql(
ALTER TABLE recall_impressions ADD COLUMN f_relative_similarity REAL;
ALTER TABLE recall_impressions ADD COLUMN f_keyword REAL;
ALTER TABLE recall_impressions ADD COLUMN f_fixed_part REAL NOT NULL DEFAULT 0;
UPDATE learned_weights_history SET status = 'rolled_back'
WHERE status IN ('active', 'superseded')
  AND (SELECT generation FROM learned_weights WHERE id = 1) > 0
  AND NOT EXISTS (SELECT 1 FROM learned_weights_history WHERE swap_reason = 'ranking score changed: weights reset to the defaults');
INSERT OR REPLACE INTO learned_weights_history (generation, weights_json, fitted_at, swap_reason, status, evidence_watermark)
SELECT generation + 1,
       json_object('w_sim', 0.5, 'w_decay', 0.2, 'w_recency', 0.3, 'gate_tau', 0.25, 'alpha_imp', 0.8, 'keyword_boost', 0.31, 'generation', generation + 1),
       (julianday('now') - 2440587.5) * 86400.0,
       'ranking score changed: weights reset to the defaults',
       'active',
       (SELECT COALESCE(MAX(evidence_watermark), 0) FROM learned_weights_history)
FROM learned_weights
WHERE id = 1 AND generation > 0
  AND NOT EXISTS (SELECT 1 FROM learned_weights_history WHERE swap_reason = 'ranking score changed: weights reset to the defaults');
UPDATE learned_weights
SET w_sim = 0.5, w_decay = 0.2, w_recency = 0.3, gate_tau = 0.25, alpha_imp = 0.8, keyword_boost = 0.31,
    updated_at = (julianday('now') - 2440587.5) * 86400.0, generation = generation + 1
WHERE id = 1
  AND EXISTS (SELECT 1 FROM learned_weights_history h
              WHERE h.swap_reason = 'ranking score changed: weights reset to the defaults'
                AND h.generation = learned_weights.generation + 1);
)sql"},
    // The full-text index is rebuilt with the porter tokenizer, which
    // indexes each word by its stem. The index is dropped and created anew
    // (FTS5 keeps its tokenizer for the life of an index, and the delete
    // trigger must cut a text as its insert did), then filled from the
    // stored texts, sealed ones included; the triggers on memories stay.
    // The probe keeps a replay from rebuilding a stemmed index.
    {40, kFulltextStemmed, R"sql(
DROP TABLE IF EXISTS memories_fts;
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(text, content=memories, content_rowid=rowid, tokenize='porter unicode61');
INSERT INTO memories_fts(memories_fts) VALUES('rebuild');
)sql"},
    // The demand tally sums the best similarity among a recall's hits in
    // place of the first hit's score (recall/demand.h). The sums of the
    // two figures cannot be told apart or converted, so the rows tallied
    // before are deleted, once: the meta row the step writes (and the
    // schema script writes on a new file) keeps a replay from deleting
    // rows tallied on the new figure.
    {41, {}, R"sql(
DELETE FROM recall_demand WHERE NOT EXISTS (SELECT 1 FROM meta WHERE key = 'recall_demand_figure');
INSERT OR IGNORE INTO meta (key, value) VALUES ('recall_demand_figure', 'best_similarity');
)sql"},
    // What the log's retention and the maintenance cycle's passes of what
    // changed keep in the file: the superseded reinforcements removed and
    // where their removal goes on; the backfill's frontier and the
    // memories queued for a recheck; the co-occurrence counts and the link
    // changes logged since; and the claims in the order the claim conflict
    // scan reads them. Each statement does nothing once its object exists.
    {42, {}, R"sql(
CREATE INDEX IF NOT EXISTS idx_claims_created ON claims(created_at);
CREATE TABLE IF NOT EXISTS oplog_removed (
    span INTEGER PRIMARY KEY,
    first_rowid INTEGER NOT NULL,
    least_op_id TEXT NOT NULL,
    greatest_op_id TEXT NOT NULL,
    entries INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS oplog_sweep (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    cursor INTEGER NOT NULL,
    seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS entity_backfill_frontier (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    memory_rowid INTEGER NOT NULL,
    entity_rowid INTEGER NOT NULL,
    recheck_seq INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS entity_backfill_rechecks (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    memory_rowid INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS entity_backfill_recheck_text AFTER UPDATE OF text ON memories
WHEN new.text IS NOT old.text AND new.consolidation_status = 'active'
     AND EXISTS (SELECT 1 FROM entity_backfill_frontier) BEGIN
    INSERT INTO entity_backfill_rechecks(memory_rowid) VALUES (new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS entity_backfill_recheck_status AFTER UPDATE OF consolidation_status ON memories
WHEN new.consolidation_status = 'active' AND old.consolidation_status IS NOT 'active'
     AND EXISTS (SELECT 1 FROM entity_backfill_frontier) BEGIN
    INSERT INTO entity_backfill_rechecks(memory_rowid) VALUES (new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS entity_backfill_recheck_unlink AFTER DELETE ON memory_entities
WHEN EXISTS (SELECT 1 FROM entity_backfill_frontier) BEGIN
    INSERT INTO entity_backfill_rechecks(memory_rowid)
    SELECT rowid FROM memories WHERE rid = old.memory_rid AND consolidation_status = 'active';
END;
CREATE TRIGGER IF NOT EXISTS entity_backfill_memory_below AFTER INSERT ON memories
WHEN new.rowid <= (SELECT memory_rowid FROM entity_backfill_frontier WHERE id = 0) BEGIN
    UPDATE entity_backfill_frontier SET memory_rowid = new.rowid - 1 WHERE id = 0;
END;
CREATE TRIGGER IF NOT EXISTS entity_backfill_entity_below AFTER INSERT ON entities
WHEN new.rowid <= (SELECT entity_rowid FROM entity_backfill_frontier WHERE id = 0) BEGIN
    UPDATE entity_backfill_frontier SET entity_rowid = new.rowid - 1 WHERE id = 0;
END;
CREATE TABLE IF NOT EXISTS cooccurrence_state (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    link_rowid INTEGER NOT NULL,
    change_seq INTEGER NOT NULL,
    floor INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cooccurrence_degrees (
    entity_name TEXT PRIMARY KEY,
    links INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS cooccurrence_pairs (
    first TEXT NOT NULL,
    second TEXT NOT NULL,
    shared INTEGER NOT NULL,
    PRIMARY KEY (first, second)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_cooccurrence_pairs_shared ON cooccurrence_pairs(shared);
CREATE INDEX IF NOT EXISTS idx_cooccurrence_pairs_second ON cooccurrence_pairs(second);
CREATE TABLE IF NOT EXISTS cooccurrence_changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    memory_rid TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    delta INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS cooccurrence_link_deleted AFTER DELETE ON memory_entities
WHEN old.rowid <= (SELECT link_rowid FROM cooccurrence_state WHERE id = 0) BEGIN
    INSERT INTO cooccurrence_changes(memory_rid, entity_name, delta)
    VALUES (old.memory_rid, old.entity_name, -1);
END;
CREATE TRIGGER IF NOT EXISTS cooccurrence_link_changed AFTER UPDATE ON memory_entities
WHEN old.rowid <= (SELECT link_rowid FROM cooccurrence_state WHERE id = 0) BEGIN
    INSERT INTO cooccurrence_changes(memory_rid, entity_name, delta)
    VALUES (old.memory_rid, old.entity_name, -1), (new.memory_rid, new.entity_name, 1);
END;
CREATE TRIGGER IF NOT EXISTS cooccurrence_link_below AFTER INSERT ON memory_entities
WHEN new.rowid <= (SELECT link_rowid FROM cooccurrence_state WHERE id = 0) BEGIN
    INSERT INTO cooccurrence_changes(memory_rid, entity_name, delta)
    VALUES (new.memory_rid, new.entity_name, 1);
END;
)sql"},
    // Recall reads a candidate's similarity and keyword relevance against
    // the other candidates of its query (recall/scoring.h, EvidenceScale),
    // no longer against its query's best hit, and its keyword relevance
    // weighs every term of the query: the evidence the impressions recorded
    // before is on another scale, so its columns are cleared (the learning
    // leaves such rows out), and weights fitted to it are not reused: the
    // live weights go back to the defaults under the next generation, as
    // the step from version 39 did. The meta row the step writes last (and
    // the schema script writes on a new file) keeps a replay from clearing
    // evidence recorded on the new scale or resetting weights fitted to it.
    {43, {}, R"sql(
UPDATE recall_impressions SET f_relative_similarity = NULL, f_keyword = NULL
WHERE NOT EXISTS (SELECT 1 FROM meta WHERE key = 'recall_evidence_scale');
UPDATE learned_weights_history SET status = 'rolled_back'
WHERE status IN ('active', 'superseded')
  AND (SELECT generation FROM learned_weights WHERE id = 1) > 0
  AND NOT EXISTS (SELECT 1 FROM meta WHERE key = 'recall_evidence_scale');
INSERT OR REPLACE INTO learned_weights_history (generation, weights_json, fitted_at, swap_reason, status, evidence_watermark)
SELECT generation + 1,
       json_object('w_sim', 0.5, 'w_decay', 0.2, 'w_recency', 0.3, 'gate_tau', 0.25, 'alpha_imp', 0.8, 'keyword_boost', 0.31, 'generation', generation + 1),
       (julianday('now') - 2440587.5) * 86400.0,
       'evidence read against the query''s candidates: weights reset to the defaults',
       'active',
       (SELECT COALESCE(MAX(evidence_watermark), 0) FROM learned_weights_history)
FROM learned_weights
WHERE id = 1 AND generation > 0
  AND NOT EXISTS (SELECT 1 FROM meta WHERE key = 'recall_evidence_scale');
UPDATE learned_weights
SET w_sim = 0.5, w_decay = 0.2, w_recency = 0.3, gate_tau = 0.25, alpha_imp = 0.8, keyword_boost = 0.31,
    updated_at = (julianday('now') - 2440587.5) * 86400.0, generation = generation + 1
WHERE id = 1
  AND NOT EXISTS (SELECT 1 FROM meta WHERE key = 'recall_evidence_scale')
  AND EXISTS (SELECT 1 FROM learned_weights_history h
              WHERE h.swap_reason = 'evidence read against the query''s candidates: weights reset to the defaults'
                AND h.generation = learned_weights.generation + 1);
INSERT OR IGNORE INTO meta (key, value) VALUES ('recall_evidence_scale', 'standardised_over_candidates');
)sql"},
};

// The entries start from versions 1 to 37 and 39 to 43, which makes 37 + 5 = 42; no step starts
// from 38. The gap does no harm: step 37 stores version 38, and the next step whose from_version
// is not below that is 39, which stores 40. The count has to be changed along with the table, so
// an entry lost or added by accident stops the build. It does not check the order or the version
// numbers, which remain for the editor to keep ascending.
static_assert(std::size(kSteps) == 42);

}  // namespace

// The span views the constant array above without copying it. The array has static storage, so the
// span and the texts it leads to stay valid for the whole run of the program. run_migrations
// depends on receiving the entries in this ascending order, since it applies them as they come.
std::span<const MigrationStep> migration_steps() { return kSteps; }

}  // namespace vexlordb::schema
