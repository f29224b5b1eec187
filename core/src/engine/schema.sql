-- The vexlordb schema, version 42.
--
-- The engine runs this whole script as one batch every time it opens a
-- database, after the migration steps have brought an older file up to date.
-- Every statement is idempotent: tables, the full-text table, the view, the
-- triggers and the indexes use IF NOT EXISTS and the seed rows use
-- INSERT OR IGNORE. Run on a current database the script changes nothing; run
-- on a migrated one it creates only what is still missing. The script never
-- alters an existing table: a column added after a table first existed
-- reaches older files only through a migration step.
--
-- This file is the database's file format. Every database written with it
-- must open in every later version: change a table only together with a new
-- migration step.

-- ---------------------------------------------------------------------------
-- Memory records
-- ---------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS memories (
    rid TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'episodic',
    text TEXT NOT NULL,
    embedding BLOB,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    half_life REAL NOT NULL DEFAULT 604800.0,
    last_access REAL NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0,
    valence REAL NOT NULL DEFAULT 0.0,
    consolidated_into TEXT,
    consolidation_status TEXT DEFAULT 'active',
    storage_tier TEXT NOT NULL DEFAULT 'hot',
    metadata TEXT DEFAULT '{}',
    namespace TEXT NOT NULL DEFAULT 'default',
    certainty REAL NOT NULL DEFAULT 0.8,
    domain TEXT NOT NULL DEFAULT 'general',
    source TEXT NOT NULL DEFAULT 'user',
    emotional_state TEXT,
    session_id TEXT,
    due_at REAL,
    temporal_kind TEXT,
    tombstone_reason TEXT,
    created_at_unix_micros INTEGER NOT NULL DEFAULT 0,
    embedding_model TEXT,
    prior_rid TEXT,
    resolution_kind TEXT,
    dismissal_reason TEXT,
    confidence_at_write REAL,
    embedding_new BLOB,
    embedding_new_model TEXT,
    embedding_generation INTEGER,
    confidence_basis TEXT,
    idempotency_key TEXT,
    origin_actor TEXT,
    kind TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.kind') END) VIRTUAL,
    drive_id TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.drive_id') END) VIRTUAL
);

CREATE INDEX IF NOT EXISTS idx_memories_embedding_generation ON memories(embedding_generation);
CREATE INDEX IF NOT EXISTS idx_memories_prior_rid ON memories(prior_rid) WHERE prior_rid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_resolution_kind ON memories(resolution_kind) WHERE resolution_kind IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_idempotency ON memories(origin_actor, namespace, idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_type ON memories(type);
CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at);
CREATE INDEX IF NOT EXISTS idx_memories_importance ON memories(importance DESC);
CREATE INDEX IF NOT EXISTS idx_memories_consolidation ON memories(consolidation_status);
CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier);
CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace);
-- The newest records of a namespace (chain head, listings by rid) without a sort.
CREATE INDEX IF NOT EXISTS idx_memories_namespace_rid ON memories(namespace, rid);
CREATE INDEX IF NOT EXISTS idx_memories_access_count ON memories(access_count);
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind);
CREATE INDEX IF NOT EXISTS idx_memories_drive_id ON memories(drive_id);
CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain);
CREATE INDEX IF NOT EXISTS idx_memories_source ON memories(source);
CREATE INDEX IF NOT EXISTS idx_memories_emotional_state ON memories(emotional_state);
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id);
CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at) WHERE due_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access);
CREATE INDEX IF NOT EXISTS idx_memories_created_at_micros ON memories(created_at_unix_micros);
CREATE INDEX IF NOT EXISTS idx_memories_embedding_model ON memories(embedding_model) WHERE embedding_model IS NOT NULL;
-- Memories without a vector: received from a peer whose vector this
-- database could not use, waiting for an embedder.
CREATE INDEX IF NOT EXISTS idx_memories_unembedded ON memories(rid) WHERE embedding IS NULL;

-- Full-text index over memories.text with external content: the FTS rowid is
-- the memories rowid and the index holds no copy of the text. The three
-- triggers keep it in step; an update that leaves text alone does not touch
-- it. The delete runs BEFORE DELETE, while the external text still exists.
-- The porter tokenizer indexes each word by its stem, so every form of a
-- word matches the others ("flexibility" finds "flexible"). A tokenizer is
-- never changed under an existing index (a delete must cut a text as its
-- insert did): a new one means dropping and rebuilding the index.
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(text, content=memories, content_rowid=rowid, tokenize='porter unicode61');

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
    prior_embedding_model TEXT,
    prior_embedding_hash BLOB,
    UNIQUE (rid, revision_num)
);

CREATE INDEX IF NOT EXISTS idx_record_revisions_rid ON record_revisions(rid, revision_num);

CREATE TABLE IF NOT EXISTS record_links (
    link_id TEXT PRIMARY KEY,
    source_rid TEXT NOT NULL,
    target_rid TEXT NOT NULL,
    link_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    selection_state TEXT NOT NULL DEFAULT 'selected',
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE (source_rid, target_rid, link_type)
);

CREATE INDEX IF NOT EXISTS idx_record_links_source ON record_links(source_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target ON record_links(target_rid, link_type, status);
CREATE INDEX IF NOT EXISTS idx_record_links_target_sel ON record_links(target_rid, link_type, selection_state, status);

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

-- ---------------------------------------------------------------------------
-- Operation log, replication and bookkeeping
-- ---------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS oplog (
    op_id TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    timestamp REAL NOT NULL,
    target_rid TEXT,
    payload TEXT NOT NULL DEFAULT '{}',
    actor_id TEXT DEFAULT 'local',
    hlc BLOB,
    embedding_hash BLOB,
    origin_actor TEXT NOT NULL DEFAULT 'local',
    applied INTEGER NOT NULL DEFAULT 1,
    embedding BLOB,
    embedding_model TEXT,
    applied_generation INTEGER
);

CREATE INDEX IF NOT EXISTS idx_oplog_applied_generation ON oplog(applied_generation, op_id);
CREATE INDEX IF NOT EXISTS idx_oplog_timestamp ON oplog(timestamp);
CREATE INDEX IF NOT EXISTS idx_oplog_target ON oplog(target_rid);
CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc);
CREATE INDEX IF NOT EXISTS idx_oplog_actor ON oplog(origin_actor);
-- Serves the drain's "WHERE applied = 0 ORDER BY hlc, op_id" without a sort.
CREATE INDEX IF NOT EXISTS idx_oplog_pending_ordered ON oplog(hlc, op_id) WHERE applied = 0;
-- The newest "relate" entry naming an edge, found without reading the
-- payloads of the whole log (edge conflicts of replicated relations). The
-- expressions are NULL for a payload that is not JSON, so no stored entry
-- can make the index fail; readers must use the same expressions.
CREATE INDEX IF NOT EXISTS idx_oplog_relate_edge ON oplog(
    (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.src') END),
    (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.dst') END),
    (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.rel_type') END),
    hlc) WHERE op_type = 'relate';

-- Superseded "reinforce" entries removed from the log (engine/
-- oplog_retention.h): per span of 4,096 rowids, the first rowid removed, the
-- least and greatest op id removed and how many were, so that an export from
-- a position naming a removed entry resumes before it; and where the passes
-- that remove them go on (one row).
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

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS reembed_events (
    generation INTEGER NOT NULL,
    phase TEXT NOT NULL,
    timestamp REAL NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}'
);

CREATE INDEX IF NOT EXISTS idx_reembed_events_generation ON reembed_events(generation);

CREATE TABLE IF NOT EXISTS replication_apply_log (
    rid TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    source_actor TEXT NOT NULL,
    applied_at REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_replication_apply_log_source_actor ON replication_apply_log(source_actor, applied_at);

CREATE TABLE IF NOT EXISTS sync_peers (
    peer_actor TEXT PRIMARY KEY,
    last_synced_hlc BLOB NOT NULL,
    last_synced_op_id TEXT NOT NULL,
    last_sync_time REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS pack_mounts (
    pack_id TEXT PRIMARY KEY,
    file_name TEXT NOT NULL,
    name TEXT,
    version TEXT,
    content_digest TEXT,
    installed_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS trusted_publishers (
    pubkey TEXT PRIMARY KEY,
    label TEXT,
    added_at REAL NOT NULL
);

-- ---------------------------------------------------------------------------
-- Entities, claims and conflicts
-- ---------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS entities (
    name TEXT PRIMARY KEY,
    entity_type TEXT DEFAULT 'unknown',
    first_seen REAL NOT NULL,
    last_seen REAL NOT NULL,
    mention_count INTEGER NOT NULL DEFAULT 1,
    metadata TEXT DEFAULT '{}'
);

CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(entity_type);

CREATE TABLE IF NOT EXISTS memory_entities (
    memory_rid TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (memory_rid, entity_name)
);

CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);

-- Incremental memory-entity links (the claims subsystem's memory links). A
-- name is marked once a claim has linked it to every memory that mentions
-- it; from then on each memory written or changed is examined once against
-- every marked name (found by its first word), and what it mentions that is
-- not linked yet is listed in entity_link_pending until a claim of that
-- name links it. The invariant, for every marked name n:
--   every active memory whose text mentions n and whose rowid is at most
--   entity_link_frontier.memory_rowid is linked to n in memory_entities, or
--   listed for n in entity_link_pending, or named by a row of
--   entity_link_rechecks with seq > entity_link_frontier.recheck_seq;
--   and entity_link_frontier.memory_rowid is at most the largest rowid of
--   memories.
-- A listed memory is matched again on its current text before it is linked,
-- and its listing goes as soon as any writer links the pair.
-- Once a name is marked, the triggers below keep the invariant whatever
-- writes: a changed text, a memory made active again, a link deleted from an
-- active memory and a memory inserted below the largest rowid each queue the
-- memory for a recheck, and deleting the newest memory lowers the frontier
-- so that a rowid handed out again is past it.
CREATE TABLE IF NOT EXISTS entity_link_marks (
    first_word TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (first_word, entity_name)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS entity_link_pending (
    entity_name TEXT NOT NULL,
    memory_rowid INTEGER NOT NULL,
    PRIMARY KEY (entity_name, memory_rowid)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS entity_link_frontier (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    memory_rowid INTEGER NOT NULL,
    recheck_seq INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS entity_link_rechecks (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    memory_rowid INTEGER NOT NULL
);

CREATE TRIGGER IF NOT EXISTS entity_link_recheck_insert AFTER INSERT ON memories
WHEN new.rowid < (SELECT MAX(rowid) FROM memories) AND new.consolidation_status = 'active'
     AND EXISTS (SELECT 1 FROM entity_link_marks) BEGIN
    INSERT INTO entity_link_rechecks(memory_rowid) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS entity_link_frontier_lower AFTER DELETE ON memories
WHEN old.rowid > (SELECT COALESCE(MAX(rowid), 0) FROM memories) BEGIN
    UPDATE entity_link_frontier SET memory_rowid = (SELECT COALESCE(MAX(rowid), 0) FROM memories)
    WHERE memory_rowid > (SELECT COALESCE(MAX(rowid), 0) FROM memories);
END;

CREATE TRIGGER IF NOT EXISTS entity_link_recheck_text AFTER UPDATE OF text ON memories
WHEN new.text IS NOT old.text AND new.consolidation_status = 'active'
     AND EXISTS (SELECT 1 FROM entity_link_marks) BEGIN
    INSERT INTO entity_link_rechecks(memory_rowid) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS entity_link_recheck_status AFTER UPDATE OF consolidation_status ON memories
WHEN new.consolidation_status = 'active' AND old.consolidation_status IS NOT 'active'
     AND EXISTS (SELECT 1 FROM entity_link_marks) BEGIN
    INSERT INTO entity_link_rechecks(memory_rowid) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS entity_link_pending_linked AFTER INSERT ON memory_entities
WHEN EXISTS (SELECT 1 FROM entity_link_pending WHERE entity_name = new.entity_name) BEGIN
    DELETE FROM entity_link_pending WHERE entity_name = new.entity_name
    AND memory_rowid = (SELECT rowid FROM memories WHERE rid = new.memory_rid);
END;

CREATE TRIGGER IF NOT EXISTS entity_link_recheck_unlink AFTER DELETE ON memory_entities
WHEN EXISTS (SELECT 1 FROM entity_link_marks) BEGIN
    INSERT INTO entity_link_rechecks(memory_rowid)
    SELECT rowid FROM memories WHERE rid = old.memory_rid AND consolidation_status = 'active';
END;

-- The maintenance cycle's backfill of memory-entity links looks only at what
-- changed since its last pass (the claims subsystem's memory links): the
-- memories and entity names whose rowids are past the frontier, and the
-- memories queued in entity_backfill_rechecks since its recheck_seq. Once the
-- frontier exists the triggers below queue a memory whose text changes,
-- that becomes active again or that loses a link, and move the frontier
-- back below a memory or entity name inserted at or under it, whichever
-- engine, process or write path changes the rows.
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

-- Statement readings (engine/statement_readings.h): one row per statement
-- the reader finds in a memory's text, as (subject, attribute, value,
-- polarity), with the memory's created_at, so that the newest statement of
-- one attribute of one subject is found down one index. Derived from the
-- text on each database (a replica reads its own), never logged. On an
-- encrypted database the three keys are stored in their keyed form.
--
-- Every memory that has a row and is not tombstoned has its readings of
-- its current text, or is listed in statement_reading_queue, or lies in
-- the range statement_reading_backlog names (the memories stored before
-- the table existed). The triggers below keep that whatever writes the
-- file (an engine of any build, a host's SQL, replication): a memory
-- inserted, given another text or made live again is queued, and a memory
-- tombstoned or deleted loses its readings. A writer that reads a memory's
-- statements in its own transaction takes it off the queue; the rest are
-- read in slices by the background workers.
CREATE TABLE IF NOT EXISTS statement_readings (
    memory_rid TEXT NOT NULL,
    position INTEGER NOT NULL,
    subject_key TEXT NOT NULL,
    attribute TEXT NOT NULL,
    value_key TEXT NOT NULL,
    negated INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL,
    PRIMARY KEY (memory_rid, position)
) WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS idx_statement_readings_fact
    ON statement_readings(attribute, subject_key, created_at);

CREATE TABLE IF NOT EXISTS statement_reading_queue (
    memory_rowid INTEGER PRIMARY KEY
);

-- The memories of rowid next_rowid to end_rowid were stored before the
-- readings existed and are read from the lowest up; written once, on the
-- first open that creates it (a new file's range is empty).
CREATE TABLE IF NOT EXISTS statement_reading_backlog (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    next_rowid INTEGER NOT NULL,
    end_rowid INTEGER NOT NULL
);

INSERT OR IGNORE INTO statement_reading_backlog (id, next_rowid, end_rowid)
    SELECT 0, 1, COALESCE(MAX(rowid), 0) FROM memories;

CREATE TRIGGER IF NOT EXISTS statement_reading_inserted AFTER INSERT ON memories BEGIN
    INSERT OR IGNORE INTO statement_reading_queue (memory_rowid) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS statement_reading_text AFTER UPDATE OF text ON memories
WHEN new.text IS NOT old.text BEGIN
    DELETE FROM statement_readings WHERE memory_rid = old.rid;
    INSERT OR IGNORE INTO statement_reading_queue (memory_rowid) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS statement_reading_tombstoned AFTER UPDATE OF consolidation_status ON memories
WHEN new.consolidation_status = 'tombstoned' AND old.consolidation_status IS NOT 'tombstoned' BEGIN
    DELETE FROM statement_readings WHERE memory_rid = old.rid;
END;

CREATE TRIGGER IF NOT EXISTS statement_reading_live_again AFTER UPDATE OF consolidation_status ON memories
WHEN old.consolidation_status = 'tombstoned' AND new.consolidation_status IS NOT 'tombstoned' BEGIN
    INSERT OR IGNORE INTO statement_reading_queue (memory_rowid) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS statement_reading_created AFTER UPDATE OF created_at ON memories
WHEN new.created_at IS NOT old.created_at BEGIN
    UPDATE statement_readings SET created_at = new.created_at WHERE memory_rid = new.rid;
END;

CREATE TRIGGER IF NOT EXISTS statement_reading_deleted AFTER DELETE ON memories BEGIN
    DELETE FROM statement_readings WHERE memory_rid = old.rid;
    DELETE FROM statement_reading_queue WHERE memory_rowid = old.rowid;
END;

-- The maintenance cycle's co-occurrence relations count what changed since
-- their last pass (the claims subsystem's co-occurrence): the links of
-- memory_entities past cooccurrence_state.link_rowid, and the changes
-- cooccurrence_changes logged since removed_seq (the triggers below log a
-- counted link deleted or changed, and a link inserted at or under the
-- counted rowids, whichever engine, process or write path does it).
-- cooccurrence_degrees holds every entity's number of links and
-- cooccurrence_pairs the number of memories each pair of entities with at
-- least `floor` links shares.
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

-- Writers upsert on the six-column key, so a positive and a negative claim
-- about one triple, or the claims of two extractors, stand side by side.
CREATE TABLE IF NOT EXISTS claims (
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
    proposition_id TEXT REFERENCES propositions(proposition_id),
    regime_tag TEXT NOT NULL DEFAULT 'default',
    self_generated INTEGER NOT NULL DEFAULT 0,
    source_lineage TEXT NOT NULL DEFAULT '[]',
    modality_signal TEXT NOT NULL DEFAULT 'text',
    UNIQUE (src, dst, rel_type, extractor, polarity, namespace)
);

CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id);
CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src);
CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst);
CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type);
-- The claim conflict scan reads the newest claims that have a partner of the
-- same subject and relation first, and stops at its limit.
CREATE INDEX IF NOT EXISTS idx_claims_created ON claims(created_at);

-- Read-only view of every claim (tombstoned ones too) under the older edge
-- names; the five warrant columns of claims are not in it.
CREATE VIEW IF NOT EXISTS edges AS SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace FROM claims;

CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    source TEXT NOT NULL DEFAULT 'explicit',
    created_at REAL NOT NULL,
    PRIMARY KEY (alias, namespace)
);

CREATE INDEX IF NOT EXISTS idx_alias_canonical ON entity_aliases(canonical_name, namespace);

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

-- ---------------------------------------------------------------------------
-- Warrant and reasoning records
-- ---------------------------------------------------------------------------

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
    formula_version INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL DEFAULT '',
    live_claim_count INTEGER NOT NULL DEFAULT 0,
    state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
    computed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (proposition_id, regime, snapshot_ts)
);

CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id);
CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime);
CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status);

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

-- Registry rows are written at open by the warrant model's seeding.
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

-- ---------------------------------------------------------------------------
-- Recall learning and ranking
-- ---------------------------------------------------------------------------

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

-- Exactly one row, id 1: the current ranking weights.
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
    f_relative_similarity REAL,
    f_keyword REAL,
    f_fixed_part REAL NOT NULL DEFAULT 0,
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

CREATE TABLE IF NOT EXISTS namespace_importance_stats (
    namespace TEXT PRIMARY KEY,
    ewma REAL NOT NULL,
    count INTEGER NOT NULL,
    updated_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS recall_demand (
    namespace TEXT NOT NULL DEFAULT '',
    query_norm TEXT NOT NULL,
    sample_text TEXT NOT NULL,
    count INTEGER NOT NULL,
    sum_top_score REAL NOT NULL,
    sum_results INTEGER NOT NULL,
    last_seen REAL NOT NULL,
    PRIMARY KEY (namespace, query_norm)
);

CREATE INDEX IF NOT EXISTS idx_recall_demand_count ON recall_demand(count);

-- The figure sum_top_score sums: the best similarity among a recall's hits
-- (recall/demand.h). A file that tallied another figure has its rows reset
-- by the migration step that writes this row.
INSERT OR IGNORE INTO meta (key, value) VALUES ('recall_demand_figure', 'best_similarity');

-- The scale of the evidence the impressions record (f_relative_similarity,
-- f_keyword): read against the query's candidates (recall/scoring.h). A
-- file that recorded another scale has that evidence cleared, and weights
-- fitted to it reset, by the migration step that writes this row.
INSERT OR IGNORE INTO meta (key, value) VALUES ('recall_evidence_scale', 'standardised_over_candidates');

-- ---------------------------------------------------------------------------
-- Cognition, sessions and working state
-- ---------------------------------------------------------------------------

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

-- A client has at most one active session per namespace.
CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_one_active ON sessions(namespace, client_id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_sessions_client_started ON sessions(namespace, client_id, started_at DESC);

CREATE TABLE IF NOT EXISTS conversation_turns (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    namespace TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_conversation_turns_ns ON conversation_turns(namespace, id);

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    priority TEXT NOT NULL DEFAULT 'medium',
    parent_id TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_tasks_ns_status ON tasks(namespace, status);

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

-- Join tables mirroring the JSON arrays of trigger_log and patterns.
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

-- A set that only grows, so replicas merge by union.
CREATE TABLE IF NOT EXISTS consolidation_members (
    consolidation_rid TEXT NOT NULL,
    source_rid TEXT NOT NULL,
    hlc BLOB NOT NULL,
    actor_id TEXT NOT NULL,
    PRIMARY KEY (consolidation_rid, source_rid)
);

CREATE INDEX IF NOT EXISTS idx_consolidation_source ON consolidation_members(source_rid);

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

CREATE TABLE IF NOT EXISTS skill_outcomes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dedup_key TEXT NOT NULL,
    outcome TEXT NOT NULL,
    created_at REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_skill_outcomes_key ON skill_outcomes(dedup_key);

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

-- What the scoring cache and the graph index are built from (memories,
-- their entity links, entities and claims) is watched: any change to it,
-- by an engine, a host's SQL, an earlier build or a tool writing to the
-- file, removes the stamp of the caches saved beside the file (meta
-- "saved_images"), so an open never takes them for current after it. Once
-- the stamp is gone each trigger is a lookup that finds nothing.
CREATE TRIGGER IF NOT EXISTS saved_images_memories_insert AFTER INSERT ON memories BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_memories_update AFTER UPDATE ON memories BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_memories_delete AFTER DELETE ON memories BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_links_insert AFTER INSERT ON memory_entities BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_links_update AFTER UPDATE ON memory_entities BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_links_delete AFTER DELETE ON memory_entities BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_entities_insert AFTER INSERT ON entities BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_entities_update AFTER UPDATE ON entities BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_entities_delete AFTER DELETE ON entities BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_claims_insert AFTER INSERT ON claims BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_claims_update AFTER UPDATE ON claims BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
CREATE TRIGGER IF NOT EXISTS saved_images_claims_delete AFTER DELETE ON claims BEGIN
    DELETE FROM meta WHERE key = 'saved_images';
END;
