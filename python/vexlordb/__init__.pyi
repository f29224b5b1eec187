"""vexlordb: an in-process memory database for AI agents."""

from collections.abc import Sequence
from typing import Any, Never, Protocol, TypedDict, final

__version__: str

class _Embedder(Protocol):
    def encode(self, text: str, /) -> Any: ...

class _CursorProxy:
    """A cursor-like object returned by ConnectionProxy.execute().
    Holds the result rows so fetchall()/fetchone() can return them."""

    @property
    def rowcount(self) -> int:
        """Rows changed: for a statement that returns rows, the rows it
        changed (INSERT ... RETURNING; 0 for a query); for any other, SQLite's
        count for the connection's latest INSERT, UPDATE or DELETE."""
    def fetchall(self) -> list[dict[str, Any]]:
        """A new list of all result rows, each a dict keyed by column name.
        RuntimeError once the database is closed (VexlorDB.close())."""
    def fetchone(self) -> dict[str, Any] | None:
        """The first result row as a dict, or None; does not advance.
        RuntimeError once the database is closed (VexlorDB.close())."""

class _ConnectionProxy:
    """Thin proxy exposing execute() and commit() on the underlying connection;
    each call takes the connection lock. Once the database is closed
    (VexlorDB.close()), every call raises RuntimeError naming it."""

    def execute(
        self, sql: str, params: tuple[None | int | float | str, ...] | None = None
    ) -> _CursorProxy:
        """Run one statement with positional parameters (a tuple). A statement
        that yields rows (SELECT, WITH ..., VALUES, a PRAGMA that reads,
        INSERT ... RETURNING) returns them as dicts. SQL holding a NUL
        character raises ValueError; an int outside 64 signed bits raises
        OverflowError. Ctrl-C interrupts a statement the main thread runs
        (KeyboardInterrupt); SQLite undoes the statement (a write inside a
        transaction opened with BEGIN: that transaction)."""
    def executescript(self, sql: str) -> None:
        """Run every statement of a script; stops at the first failing
        statement, rolling back a transaction the script opened."""
    def commit(self) -> None:
        """Commit the transaction opened through this proxy (with BEGIN); does
        nothing when none is open, since every statement outside one commits
        on its own."""

class _LinkedRecord(TypedDict):
    """One link seen from the queried record."""

    rid: str
    link_type: str
    created_at: float
    direction: str

class _Edge(TypedDict):
    """One live edge (claim) of the knowledge graph."""

    edge_id: str
    src: str
    dst: str
    rel_type: str
    weight: float

class _Entity(TypedDict):
    """One entity of the knowledge graph."""

    name: str
    entity_type: str
    first_seen: float
    last_seen: float
    mention_count: int

class _DomainCount(TypedDict):
    domain: str
    count: int

class _EntityProfile(TypedDict):
    """How an entity appeared in the active memories of a recent window."""

    entity: str
    entity_type: str
    mention_count: int
    session_count: int
    domains: list[_DomainCount]
    avg_valence: float
    valence_trend: float
    dominant_emotion: str | None
    interaction_frequency: float
    last_mentioned_at: float
    first_seen: float
    window_days: float

class _RelationshipDepth(TypedDict):
    """How deep the relationship with an entity runs over the whole history."""

    entity: str
    entity_type: str
    sessions_together: int
    memories_mentioning: int
    avg_valence: float
    domains_spanning: list[str]
    relationship_types: list[str]
    connection_count: int
    depth_score: float
    first_seen: float
    last_seen: float
    interaction_frequency: float

class _LearnedWeights(TypedDict):
    w_sim: float
    w_decay: float
    w_recency: float
    gate_tau: float
    alpha_imp: float
    keyword_boost: float
    generation: int

class _OpDict(TypedDict):
    op_id: str
    op_type: str
    timestamp: float
    target_rid: str | None
    payload: Any
    actor_id: str
    hlc: bytes
    embedding_hash: bytes | None
    origin_actor: str
    embedding: bytes | None

class _ApplyResult(TypedDict):
    ops_applied: int
    ops_skipped: int

class _Watermark(TypedDict):
    hlc: bytes
    op_id: str

class _Turn(TypedDict):
    role: str
    content: str
    created_at: float

class _Task(TypedDict):
    id: str
    namespace: str
    title: str
    status: str
    priority: str
    parent_id: str | None
    created_at: float
    updated_at: float

class _ImportanceRecalibration(TypedDict):
    dry_run: bool
    scanned: int
    adjusted: int
    total_drift: float
    sample_rids: list[str]

class _Conflict(TypedDict):
    """One recorded contradiction between two memories."""

    conflict_id: str
    conflict_type: str
    priority: str
    status: str
    memory_a: str
    memory_b: str
    entity: str | None
    rel_type: str | None
    detected_at: float
    detected_by: str
    detection_reason: str
    resolved_at: float | None
    resolved_by: str | None
    strategy: str | None
    winner_rid: str | None
    resolution_note: str | None

class _Resolution(TypedDict):
    conflict_id: str
    strategy: str
    winner_rid: str | None
    loser_tombstoned: bool
    new_memory_rid: str | None

class _ConflictBurndown(TypedDict):
    dry_run: bool
    open_before: int
    auto_resolved: int
    routed_to_operator: int
    sample_resolved: list[str]
    errors: list[str]

class _LearnedMember(TypedDict):
    token: str
    category_name: str
    is_new: bool

class _Reclassification(TypedDict):
    conflict_id: str
    old_type: str
    new_type: str
    learned_members: list[_LearnedMember]
    category_created: str | None

class _SubstitutionMember(TypedDict):
    id: str
    category_name: str
    token_normalized: str
    token_display: str
    confidence: float
    source: str
    status: str

class _SubstitutionCategory(TypedDict):
    id: str
    name: str
    conflict_mode: str
    status: str
    member_count: int

class _PersistedTrigger(TypedDict):
    trigger_id: str
    trigger_type: str
    urgency: float
    status: str
    reason: str
    suggested_action: str
    source_rids: list[str]
    context: Any
    created_at: float
    delivered_at: float | None
    acknowledged_at: float | None
    acted_at: float | None
    expires_at: float | None

class _TriggerPrune(TypedDict):
    dry_run: bool
    pending_before: int
    expired_overdue: int
    expired_over_cap: int
    pending_after: int

class _Trigger(TypedDict):
    """A trigger a think cycle stored."""

    trigger_type: str
    reason: str
    urgency: float
    source_rids: list[str]
    suggested_action: str
    context: dict[str, Any]

class _ThinkResult(TypedDict):
    triggers: list[_Trigger]
    consolidation_count: int
    conflicts_found: int
    patterns_new: int
    patterns_updated: int
    expired_triggers: int
    personality_updated: bool
    duration_ms: int

class _ThinkConfig(TypedDict, total=False):
    importance_threshold: float
    decay_threshold: float
    max_triggers: int
    run_consolidation: bool
    run_conflict_scan: bool
    run_pattern_mining: bool
    min_active_memories: int
    run_personality: bool
    consolidation_limit: int
    consolidation_time_window_days: float
    # Read on the reference scale, as consolidate()'s sim_threshold.
    consolidation_sim_threshold: float
    extract_attribute_claims: bool

class _SplitReport(TypedDict):
    dry_run: bool
    episodes_scanned: int
    episodes_split: int
    atomic_facts_created: int
    sample_parent_rids: list[str]
    errors: list[str]

class _RepairError(TypedDict):
    rid: str
    message: str

class _RepairReport(TypedDict):
    dry_run: bool
    scanned: int
    artifacts_found: int
    repaired: int
    skipped_concurrent_modification: int
    stripped_bytes: int
    sample_rids: list[str]
    errors: list[_RepairError]

class _Pattern(TypedDict):
    """A regularity mined from the store."""

    pattern_id: str
    pattern_type: str
    status: str
    confidence: float
    description: str
    evidence_rids: list[str]
    entity_names: list[str]
    context: dict[str, Any]
    first_seen: float
    last_confirmed: float
    occurrence_count: int

class _PersonalityTrait(TypedDict):
    trait_name: str
    score: float
    confidence: float
    sample_count: int
    updated_at: float

class _Personality(TypedDict):
    traits: list[_PersonalityTrait]
    updated_at: float

class _MemoryWithEmbedding(TypedDict, total=False):
    """A memory as the consolidation functions read and write it."""

    rid: str
    type: str
    text: str
    embedding: list[float]
    created_at: float
    importance: float
    valence: float
    half_life: float
    last_access: float
    metadata: Any

class _PackEmbedder(TypedDict):
    name: str | None
    digest: str | None
    dim: int

class _PackManifest(TypedDict):
    """A pack's manifest; path is the file it was read from or sealed to."""

    path: str
    pack_id: str
    name: str
    version: str
    origin: str
    description: str | None
    namespace: str | None
    content_digest: str | None
    corpus_rows: int
    constitution: list[str]
    coverage: list[str]
    publisher_pubkey: str | None
    signed: bool  # the manifest carries a signature; whether it verifies is not checked
    embedder: _PackEmbedder

class _MountedPack(TypedDict):
    pack_id: str
    name: str
    version: str
    origin: str
    description: str | None
    path: str
    trust: str  # "signed", "unsigned" or "unverified"
    rows: int
    tier_multiplier: float

class _InstalledPack(TypedDict):
    pack_id: str
    file_name: str
    name: str | None
    version: str | None
    content_digest: str | None
    installed_at: float

class _RemountOutcome(TypedDict):
    pack_id: str
    mounted: bool
    reason: str | None

class _TrustedPublisher(TypedDict):
    pubkey: str
    label: str | None

class _EmbedderIdentity(TypedDict):
    name: str | None
    digest: str
    dim: int

# The dicts of fixed keys that the methods return are TypedDicts, so that a
# type checker catches a misspelt key. A TypedDict is not a dict[str, ...]
# to a checker: annotate a result with the method's own return type (or
# leave it to inference), not with dict[str, Any].

class _Stats(TypedDict):
    """What stats() counts (see its docstring)."""

    active_memories: int
    consolidated_memories: int
    tombstoned_memories: int
    archived_memories: int
    edges: int
    entities: int
    operations: int
    open_conflicts: int
    resolved_conflicts: int
    pending_triggers: int
    active_patterns: int
    scoring_cache_entries: int
    vec_index_entries: int
    graph_index_entities: int
    graph_index_edges: int
    status_read_policy: str
    superseded_records: int
    superseded_served_since_boot: int
    provenance_gate_mode: str
    provenance_flagged_since_boot: int
    awaiting_embedding: int
    recall_bookkeeping_dropped_since_boot: int

class _Memory(TypedDict):
    """One stored memory, as get() and the listings return it."""

    rid: str
    type: str
    text: str
    created_at: float
    importance: float
    valence: float
    half_life: float
    last_access: float
    access_count: int
    consolidation_status: str  # "active", "consolidated" or "tombstoned"
    storage_tier: str  # "hot" or "cold"
    consolidated_into: str | None
    metadata: Any
    namespace: str
    certainty: float
    domain: str
    source: str
    emotional_state: str | None

class _RecordPage(TypedDict):
    records: list[_Memory]
    next_cursor: str | None
    limit: int

class _MemoryPage(TypedDict):
    memories: list[_Memory]
    total: int
    offset: int

class _ScoreContributions(TypedDict):
    """What each part adds to a hit's score; they sum to the score."""

    similarity: float
    decay: float
    recency: float
    importance: float
    graph_proximity: float
    keyword: float
    valence: float
    current: float

class _RecallScores(TypedDict):
    """The signals behind a hit's score."""

    similarity: float
    decay: float
    recency: float
    importance: float
    graph_proximity: float
    valence_multiplier: float
    contributions: _ScoreContributions

class _RecallHit(TypedDict):
    """One recall hit (see recall's docstring)."""

    rid: str
    type: str
    text: str
    created_at: float
    importance: float
    valence: float
    score: float
    scores: _RecallScores
    why_retrieved: list[str]
    metadata: Any
    namespace: str
    certainty: float
    domain: str
    source: str
    emotional_state: str | None
    current_status: str  # "active" or "superseded"
    superseded_by: str | None
    disputed_with: list[str]
    aged_last_verified: float | None

class VexlorDB:
    """Python wrapper for the VexlorDB engine.

    Opens (creating when missing) the database at db_path, a file path or
    ":memory:". The folder of a file path must exist: a missing one raises
    RuntimeError naming the path. ":memory:" is a database of its own, kept
    in the process's memory until it closes, read by a pool of connections
    beside its writer as a file is (a recall never waits for a write).

    embedding_dim is the dimension of every vector the database holds. embedder
    is any object with encode(text) returning a sequence of numbers; it embeds
    texts for the calls given no vector. It is called once here, before
    anything is opened, to check it as set_embedder() does: TypeError when
    encode() fails or returns no sequence of real numbers, ValueError when its
    vector holds NaN or an infinity, or when its length is not embedding_dim
    (naming both, and the embedding_dim that would take the embedder: the
    check comes before the open, so it speaks of the dimension asked for,
    not of the file's). At
    embedding_dim 64 the built-in model is attached and embeds every text, so
    the object is never called after that check; VexlorDB.with_default(path)
    opens that way, and the model is made ready on a thread of its own while
    the database opens, so the first query does not wait for it. Without either, the calls that
    must embed a text raise RuntimeError ("No embedder configured. ..."), and
    the calls given a vector (record(..., embedding=...),
    recall(query_embedding=...)) work.

    embedding_dim must be the dimension of the vectors the file holds: an open
    at another raises RuntimeError ("invalid input: ...") before anything is
    written. A file without vectors opens at any; once another object or
    process has stored vectors of another dimension in it, this object's writes
    raise the same way. A file holding vectors of two dimensions (left by an
    earlier build) opens at its first vector's, the others out of vector
    recall.

    encryption_key: 32 bytes that turn on encryption at rest (ValueError for
    another length, before anything is opened); an encrypted file opened
    without its key, or with another, raises RuntimeError. Sealed: memory
    texts, metadata, embeddings, sources and emotional states, conversation
    turns (content and role), task titles, session summaries and metadata,
    correction reasons, conflict notes, recall feedback, trusted publishers'
    labels and _log_op payloads, also in the operation log. Idempotency keys
    are stored only in a keyed (HMAC) form. In clear, because the knowledge
    graph, the filters and the lookups match on them: entity names, claims,
    relation types, namespaces, domains, memory types, conflict types (any
    text reclassify_conflict is given too), record link types (custom ones
    too), session client ids, substitution category names and
    member sources, task statuses and priorities and identifiers (rids,
    session, task, conflict and operation ids, operation types, actor ids,
    publisher keys), with timestamps, scores and counts. On an encrypted
    database recall has no keyword channel: words and identifiers are found
    through the vectors alone.

    model_dir names a folder of a local model for a separate model runtime,
    which this build does not include: any value raises RuntimeError, before
    anything is opened. Use with_default(path) for the built-in model,
    set_embedder_named() for a downloadable one, or pass an embedder object.

    Background threads (entity extraction, vector-index compaction) start with
    the object; close() stops them. Engine log events go to the logging
    module's "vexlordb" logger.

    Counts (limit, offset, top_k, snippet_chars, the max_* arguments and the
    like, in think's config too) are unsigned 64-bit integers: a negative int,
    or one of 2**64 or more, raises OverflowError before the call does
    anything; min_active_memories, a minimum, also takes a negative int. A
    number that bounds a read or sets a threshold (certainty_min, time_window,
    since, days, max_age_hours, score_at_retrieval and the thresholds, in
    think's config too) must not be NaN, which no value passes or fails: it
    raises RuntimeError ("invalid scalar at recall(): certainty_min = NaN (must
    be a number)"), as a NaN importance does; an infinity is an open end.
    After close() every method that needs the engine raises
    RuntimeError("VexlorDB is closed")."""

    def __new__(
        cls,
        db_path: str = ":memory:",
        embedding_dim: int = 384,
        embedder: _Embedder | None = None,
        encryption_key: bytes | Sequence[int] | None = None,
        model_dir: str | None = None,
    ) -> VexlorDB: ...
    @staticmethod
    def with_default(db_path: str) -> VexlorDB:
        """Open (creating when missing) the database at db_path with the
        built-in embedder attached, at embedding dimension 64:
        VexlorDB(db_path, embedding_dim=64). RuntimeError when the file holds
        vectors of another dimension, or when the folder of db_path does not
        exist."""
    def close(self) -> None:
        """Stop the background workers and close the database, also for the
        SQL proxies taken from _conn: a transaction begun through one and left
        open is rolled back (with a warning on the "vexlordb" logger), and
        every later call of a proxy or of its cursors raises RuntimeError
        naming the database. Calling it again does nothing. The workers stop between two pieces of their work (a step of
        a compaction of the vector index, a pass of entity extraction); what
        is still queued is not waited for: pending extraction stays in the
        operation log, and vectors not yet folded into the index's graph are
        linked in the background after the next open, which does not wait
        for them (searches scan them exactly until then). The vector index's
        graph is saved beside a file database (path-hnsw) so that the next
        open loads it; it holds only what was linked."""
    def stats(self, namespace: str | None = None) -> _Stats:
        """Counts of the database as a dict of ints, and the two policies as
        texts.

        Memories: active_memories, consolidated_memories, tombstoned_memories
        (forgotten), archived_memories (cold tier) and awaiting_embedding
        (received without a vector, waiting for an embedder); a namespace
        narrows these five, the others count the whole database. They count
        rows: a damaged memory, which reads and listings leave out, is
        counted (audit_leak_candidates() counts and lists those). Knowledge and
        history: edges (live), entities, operations (operation-log entries),
        open_conflicts, resolved_conflicts (resolved or dismissed),
        pending_triggers, active_patterns and superseded_records. In memory:
        scoring_cache_entries, vec_index_entries, graph_index_entities and
        graph_index_edges. Policies: status_read_policy ("exclude_superseded"
        or "legacy") with superseded_served_since_boot, and
        provenance_gate_mode ("off", "warn" or "enforce") with
        provenance_flagged_since_boot. Load:
        recall_bookkeeping_dropped_since_boot counts the recalls (and the
        get(), correct() and link acts) whose bookkeeping (reinforcement,
        impressions, demand, ranking label) was left out since the database
        was opened because recalls outran the writer and its queue was full;
        that is the designed behaviour under load, logged only at debug
        level."""
    def _log_op(self, op_type: str, target_rid: str | None, payload: dict[str, Any]) -> str:
        """Append an applied operation-log entry of op_type, target_rid (or
        None) and payload (a dict, stored as JSON; sealed on an encrypted
        database); returns its op id. Nothing else changes."""
    @property
    def _conn(self) -> _ConnectionProxy:
        """A ConnectionProxy over the engine's own (writer) connection, for
        compatibility with callers that expect a database connection. While a
        proxy lives set_embedder_named() is refused, and the engine stays open
        when this object is released without close(); close() closes it for
        the proxies too, which then refuse every call. The connection runs in
        SQLite's defensive mode and refuses, raising RuntimeError with the
        reason: fts3_tokenizer(); setting the pragmas that would take the
        file from the engine (locking_mode, journal_mode, query_only) or
        weaken what it promises (busy_timeout below its 5000 ms, synchronous
        below NORMAL, foreign_keys off, ignore_check_constraints on,
        trusted_schema off, wal_autocheckpoint, max_page_count of its file,
        hard_heap_limit), but for the engine's values and stronger ones
        (reading them works); and temporary objects that would hide the engine's
        tables from it (a TEMP table, view or virtual table named, or
        renamed, like one of them, a TEMP trigger on one, dropping the
        engine's TEMP triggers). The host's own tables take TEMP triggers,
        and its TEMP tables may be altered. A statement holds the
        connection while it runs: the engine's commits and its reads that
        must see the newest state (list_memories among them) wait for it;
        for long analyses open a connection of your own to the file."""
    @property
    def actor_id(self) -> str:
        """This database's actor id: the origin of the operations it logs,
        which peers see in the op dicts (origin_actor) and key their watermarks
        by."""
    @property
    def is_encrypted(self) -> bool:
        """True when the database was opened with an encryption key."""
    def has_embedder(self) -> bool:
        """True when texts can be embedded: a host embedder is set or the
        engine has a model attached (the built-in one at dimension 64, or a
        named one)."""
    def set_embedder(self, embedder: _Embedder) -> None:
        """Attach a host embedder: any object whose encode(text) returns a
        vector of floats (called once here, to check it). Its encode() must
        return a sequence of numbers, an array of a float or integer type (not
        complex, not object), or an object whose tolist() gives one: anything
        else raises TypeError naming what came back, here and on every call
        that embeds a text. A vector whose length is not the database's
        embedding dimension, or that holds NaN or an infinity, raises
        ValueError naming the embedder's type (and both dimensions), and the
        embedder held before stays (a closed object, which no longer knows its
        dimension, checks no length). Every later vector is checked the same
        way, so an embedder whose dimension changes after this check is named
        by the call that meets it, before anything is stored. With a model attached to the engine
        (embedding_dim 64, or set_embedder_named()) the model is used and the
        object never called after the check. Queued writes that waited for an
        embedder are applied."""
    def set_embedder_named(self, name: str) -> None:
        """Attach a downloadable model: "potion-base-8M", "potion-base-32M" or
        "potion-multilingual-128M", loaded from the user's cache or first
        downloaded, checked against its pinned SHA-256 digest and cached. Every
        refusal (unknown name, another dimension, a live connection proxy,
        vectors made by another model) comes before any download; every failure
        is a RuntimeError. Other calls on this object go on during a download.
        """
    def status_read_policy(self) -> bool:
        """True when recall leaves out superseded records (the default of a new
        database); False keeps them, stamped current_status "superseded"."""
    def set_status_read_policy(self, exclude_superseded: bool) -> None:
        """Durably set whether recall and the session digest leave out
        superseded records (True) or keep them (False)."""
    def provenance_gate_mode(self) -> str:
        """The provenance write gate's mode: "off", "warn" (an inconsistent
        write is logged and counted, and goes through) or "enforce" (it raises
        ProvenanceInconsistent and writes nothing)."""
    def set_provenance_gate_mode(self, mode: str) -> None:
        """Durably set the provenance write gate's mode: "off", "warn" or
        "enforce" (case and surrounding space are ignored); RuntimeError for
        another word."""
    # Corrections, revision history, listings and the decay report.
    def correct(
        self,
        rid: str,
        reason: str,
        new_text: str | None = None,
        metadata_merge: dict[str, Any] | None = None,
        new_importance: float | None = None,
        new_valence: float | None = None,
    ) -> dict[str, Any]:
        """In-place correction with revision history.

        reason is required and must be non-empty. new_text is optional; None
        keeps the text (a new text is embedded again). metadata_merge is an
        optional dict merged into the existing metadata (it replaces stored
        metadata that is not a JSON object, and so repairs metadata that is
        not JSON, not UTF-8 or nests too deep); None keeps the metadata.
        new_importance and new_valence replace those values when
        given, as given (no range is enforced). Returns {"original_rid", "corrected_rid", "original_tombstoned",
        "revision_num"}: corrected_rid equals rid (the record is changed in
        place), original_tombstoned is always False and revision_num counts
        revisions from 1; history(rid) lists the revisions. To replace only the
        vector, forget the record and record it again: the vector index does
        not update a vector in place. RuntimeError for an unknown, forgotten or
        damaged memory (but for the metadata a metadata_merge replaces), an
        empty reason or a non-finite number."""
    def history(self, rid: str) -> list[dict[str, Any]]:
        """Query the revision history for a record; returns a list of dicts,
        oldest first, one per correction, with the keys revision_id, rid,
        revision_num, prior_text, prior_metadata, prior_importance,
        prior_valence (the values before that correction), reason, applied_at,
        origin_actor, prior_embedding_model and prior_embedding_hash (for a
        correction that gave the text a new vector, the vector it replaced on
        the database where it was made; None otherwise). Empty for a memory
        never corrected or an unknown rid. A consolidation's summary shows,
        until a correction gives it a text, the text it was written with as
        prior_text, whatever its forgotten sources leave it serving, so every
        replica holds the same history. RuntimeError naming a
        damaged revision (a sealed value that no longer opens, a value of the
        wrong storage class)."""
    def decay(self, threshold: float = 0.01) -> list[dict[str, Any]]:
        """The active memories whose decayed importance (importance halved
        every half_life seconds since the last access) is below threshold, as
        dicts with rid, text, type, original_importance, current_score and
        days_since_access. Reading them changes nothing. A damaged memory is
        left out."""
    def list_records(
        self,
        namespace: str | None = None,
        kind: str | None = None,
        drive_id: str | None = None,
        memory_type: str | None = None,
        domain: str | None = None,
        since_rid: str | None = None,
        limit: int = 50,
        order: str = "asc",
    ) -> _RecordPage:
        """Typed enumeration by the indexed metadata fields kind and drive_id
        with a keyset cursor over the UUIDv7 rid: the relational counterpart to
        the similarity recall. All filters are optional and combined with AND;
        only active records are listed. Returns {"records", "next_cursor",
        "limit"}, records as get() returns them; pass next_cursor back as
        since_rid to get the next page (None after the last). order is "asc"
        (oldest first, the default) or "desc" (newest first)."""
    def list_memories(
        self,
        limit: int = 50,
        offset: int = 0,
        domain: str | None = None,
        memory_type: str | None = None,
        namespace: str | None = None,
        sort_by: str = "created_at",
    ) -> _MemoryPage:
        """A page of active memories: {"memories", "total", "offset"}, memories
        as get() returns them and total the number matching the filters. A
        damaged memory is left out of the page (with an error log naming it;
        audit_leak_candidates() lists it) but counted in total, as offset
        counts it: page on by offset + limit while it is below total.
        sort_by "created_at" (newest first), "importance" (most important
        first) or "last_access" (most recently used first); any other text
        sorts by creation."""
    def chain_head(self, namespace: str) -> _Memory | None:
        """Return the head (most recent entry) of a chain-shaped namespace as
        get() returns a memory, or None if it is empty. Exact and O(log n), for
        identity or narrative chains where recall cannot guarantee the latest
        entry."""

    # Forgetting and record links.
    def forget(self, rid: str) -> bool:
        """Tombstone a memory: it leaves recall and the listings, its vector
        leaves the index, and get() still returns it, with consolidation_status
        "tombstoned". True when this call forgot it; False when no memory has
        that rid or it was forgotten already.

        A summary that consolidation made from it stops serving its text: the
        summary serves the texts of its sources left (a summary among them
        standing for the memories it holds), with the mean of their vectors,
        and leaves recall (forgotten, tombstone_reason "sources_forgotten")
        once none is left. Every replica derives the same from the
        consolidation and the forgets it holds; nothing more is logged. A
        summary whose text a user corrected keeps it, and leaves recall with
        its last source. Forgetting such a summary itself makes its tombstone
        final (True).

        A soft delete, not an erasure: the row keeps its text, metadata and
        vector in the database file (sealed on an encrypted database, in clear
        otherwise), and the operation log keeps the entry that recorded it,
        which extract_ops_since() still hands to peers. No call of this build
        erases a memory's text."""
    def link(self, source_rid: str, target_rid: str, link_type: str) -> str:
        """Add a single record-to-record link and return its link_id. link_type
        is one of advances, supersedes, contradicts, supports, questions,
        derived_from, or any other text for a custom type ("custom:" + name).
        Linking an existing link again returns its id; one that was unlinked
        (supersedes), rejected or broken by a forgotten endpoint is refused
        (RuntimeError), as is a supersedes link that would give a record a
        second active successor or make a cycle."""
    def unlink(self, source_rid: str, target_rid: str, link_type: str) -> bool:
        """Remove a single link; returns True if a row was changed. A
        supersedes link is retracted rather than deleted."""
    def linked_records(
        self, rid: str, direction: str = "both", link_type: str | None = None
    ) -> list[_LinkedRecord]:
        """Traverse links from rid. direction is "outbound", "inbound" or
        "both"; link_type filters to one type (None = all). Returns a list of
        dicts with rid, link_type, created_at and direction. A damaged link (a
        value of the wrong storage class, a text that is not UTF-8) is left
        out, with an error log naming it."""
    def relate(
        self, src: str, dst: str, rel_type: str = "related_to", weight: float = 1.0
    ) -> str:
        """Add or re-weight the edge src -> dst of type rel_type; returns the
        claim id, and links both names to the active memories that mention
        them. A name longer than 200 bytes (UTF-8) is refused before anything
        is written (RuntimeError "invalid input: relate: an entity name is at
        most 200 bytes long, ..."): no text would be found to mention it."""
    def get_edges(self, entity: str) -> list[_Edge]:
        """The live edges with entity as source or target, as dicts (edge_id,
        src, dst, rel_type, weight); the name is compared exactly. A damaged
        claim (a value of the wrong storage class, such as a weight stored as
        text, or a text that is not UTF-8) is left out, with an error log
        naming it."""
    def search_entities(
        self, pattern: str | None = None, entity_type: str | None = None, limit: int = 20
    ) -> list[_Entity]:
        """Entities whose name contains pattern ('%' and '_' are wildcards;
        letter case is ignored) and whose type equals entity_type, each filter
        applied only when given, most recently seen first, at most limit. A
        damaged entity (a value of the wrong storage class, a text that is
        not UTF-8) is left out, with an error log naming it."""
    def link_memory_entity(self, memory_rid: str, entity_name: str) -> None:
        """Record that the memory mentions the entity (an existing link is left
        alone) and add the link to the in-memory graph; neither has to exist.
        """
    def backfill_memory_entities(self) -> int:
        """Link every known entity to every active memory whose text mentions
        it (letter case aside, but a name in capitals whose lower-case form is
        a common word, such as "IS" or "IT", only where the text writes it in
        capitals); returns the number of pairs found, links that existed
        already included."""
    def entity_profile(
        self, entity: str, days: float = 90.0, namespace: str | None = None
    ) -> _EntityProfile:
        """Statistics of the active memories that mention entity within the
        last days days (of one namespace when given): mentions, sessions,
        domains, valence and its trend, the dominant emotion and how often it
        comes up. The entity extraction of what was recorded before the call
        is applied first. RuntimeError for a name that is no entity, and
        naming the entity when its own row is damaged ("database error: entity
        <name> is damaged: its stored <column> has the wrong storage class
        (<class>)"); an entity whose stored name is damaged (or whose row is
        gone) is read from the memories and claims that name it, with type
        "unknown" and an error log; a damaged memory is left out of every
        figure, with an error log naming it."""
    def relationship_depth(
        self, entity: str, namespace: str | None = None
    ) -> _RelationshipDepth:
        """Memories and sessions that mention entity, its domains, relation
        types and neighbours, and a depth score in [0, 1]. The entity
        extraction of what was recorded before the call is applied first.
        RuntimeError for a name that is no entity, and naming the entity when
        its own row is damaged; an entity whose stored name is damaged is read
        from its memories and claims, as entity_profile reads it; a damaged
        memory or claim is left out of every figure, with an error log naming
        it."""
    def record(
        self,
        text: str,
        memory_type: str = "episodic",
        importance: float = 0.5,
        valence: float = 0.0,
        half_life: float = 604800.0,
        metadata: dict[str, Any] | None = None,
        embedding: Sequence[float] | None = None,
        namespace: str = "default",
        certainty: float = 0.8,
        domain: str = "general",
        source: str = "user",
        emotional_state: str | None = None,
        idempotency_key: str | None = None,
    ) -> str:
        """Record a memory and return its rid. Without embedding the text is
        embedded by the engine's embedder, else by the host's embedder
        (RuntimeError "No embedder configured. ..." when there is neither).

        memory_type is free text ("episodic", "semantic", "procedural", ...);
        importance and certainty are expected from 0 to 1, valence from -1 to
        1, half_life in seconds (how fast the memory's importance decays
        without use). The ranges are expected, not enforced: a value outside
        them is stored as given, except that in a namespace whose writers mark
        almost everything important (an average asked importance above 0.8
        over at least 8 writes) an importance above 0.7 is lowered towards a
        ceiling below 1 and clamped to 0..1. namespace, domain and source ("user",
        "inference", "document" or "system") are filters of recall. A NaN or
        infinite number raises RuntimeError; an embedding of another dimension
        raises RuntimeError naming both.

        metadata is a dict of JSON values, stored so that it comes back as
        given: None, bool (numpy.bool_ too), int from -2**63 to 2**64-1 (numpy
        integers too), finite float (numpy float16 and float32 too, which come
        back as the same number as a float), str, list or tuple (stored as a
        list) and dict with str keys, lists and dicts nested at most 500 deep.
        Anything else (NaN or an infinity, a wider int, bytes, a set, a
        Decimal, a numpy longdouble or array, any other object) raises
        TypeError naming where it sits ("metadata['tags']: set is not a JSON
        value ..."), nesting past 500 raises ValueError naming the path to the
        list or dict too deep, and an exception raised by the value's own code
        (its __index__) passes unchanged; nothing is written. So do the other
        dicts stored as JSON (correct()'s metadata_merge, session metadata,
        record_batch items' metadata, _log_op and apply_ops payloads). A memory recorded in a
        namespace while a session is active there carries the session's id.
        Entities and relations, and the statements the text makes (which
        questions about a fact are answered from), are read from the text in
        the background, shortly after the call returns.

        idempotency_key deduplicates caller retries durably: the same key with
        the same payload returns the rid of the first write and writes nothing
        again; the same key with a different payload raises
        IdempotencyConflict. The parameter is optional and comes last, so calls
        that pass the others by position read as before. A keyed write needs
        the engine's embedder or an explicit embedding (ValueError with only a
        host embedder object)."""
    def record_text(
        self,
        text: str,
        memory_type: str = "episodic",
        importance: float = 0.5,
        valence: float = 0.0,
        half_life: float = 604800.0,
        metadata: dict[str, Any] | None = None,
        namespace: str = "default",
        certainty: float = 0.8,
        domain: str = "general",
        source: str = "user",
        emotional_state: str | None = None,
    ) -> str:
        """Record a memory whose text is embedded by the configured embedder;
        the same as record() with no embedding and no key."""
    def record_batch(self, inputs: Sequence[dict[str, Any]]) -> list[str]:
        """Record a list of memories (dicts with the keys of record(); "text"
        required) as one atomic unit: all or none are stored. Returns their
        rids in input order. An item may have only keys that are arguments of
        record(): any other key (a misspelt "namepsace", or the "rid" of a
        dict that get() or list_memories() returned, which are no items)
        raises TypeError naming the item's index and the key, and the nearest
        argument when one is close ("record_batch() inputs[0] has an
        unexpected key 'namepsace' (did you mean 'namespace'?)"), before any
        item is embedded. An item's idempotency_key needs its explicit
        embedding (ValueError otherwise). A refused item raises and writes
        nothing; Backpressure when the engine is saturated. A signal handler
        that raises while the batch runs (KeyboardInterrupt on Ctrl-C) ends it
        before its commit, with nothing of it stored, and its exception is
        raised; after the commit the batch finishes, and the exception is
        raised as the call returns (the batch is stored)."""
    def get(self, rid: str) -> _Memory | None:
        """The memory with this rid as a dict, or None when no memory has that
        rid. Keys: rid, type, text, created_at, importance, valence, half_life,
        last_access, access_count, consolidation_status, storage_tier ("hot" or
        "cold"), consolidated_into, metadata, namespace, certainty, domain,
        source and emotional_state. A forgotten memory is still returned, with
        consolidation_status "tombstoned" (a consolidated one: "consolidated",
        with consolidated_into naming its summary). A memory found counts as
        used by the caller for the ranking of recall. A damaged memory (a
        sealed text, metadata, vector, source or emotional state that no
        longer opens) raises RuntimeError "encryption error: record <rid> is
        damaged: its stored <column> cannot be opened"; one holding a value of
        the wrong storage class (a text read back as a blob, a vector as
        text, text in a number's column) raises "database error: record <rid>
        is damaged: its stored <column> has the wrong storage class
        (<class>)"; a text that is not UTF-8 (its text, namespace, domain,
        source, ...) "... its stored <column> is not valid UTF-8 (an
        ill-formed sequence at byte <n>)"; metadata that is not JSON "... its
        stored metadata is not JSON", or nested deeper than 1000 levels (more
        than any write takes) "... nests deeper than 1000 levels ...".
        Listings, recall and cycles leave such a memory out with an error log
        naming it, and audit_leak_candidates() lists it."""
    def embed(self, text: str) -> list[float]:
        """Embed a text with the configured embedder and return the vector as a
        list of floats. RuntimeError when there is no embedder."""
    def record_with_links(
        self,
        text: str,
        links: Sequence[dict[str, str]],
        memory_type: str = "episodic",
        importance: float = 0.5,
        valence: float = 0.0,
        half_life: float = 604800.0,
        metadata: dict[str, Any] | None = None,
        embedding: Sequence[float] | None = None,
        namespace: str = "default",
        certainty: float = 0.8,
        domain: str = "general",
        source: str = "user",
        emotional_state: str | None = None,
    ) -> str:
        """Record a memory and attach record-to-record links from it; links is
        a list of dicts with the keys "target_rid" and "link_type" (one of
        advances, supersedes, contradicts, supports, questions, derived_from,
        or "custom:" followed by a name); another key raises TypeError naming
        it, and the nearest of the two when it is close, before anything is
        stored. The first refused link raises its error; the memory and the
        links before it stay stored."""
    def record_with_links_partial(
        self,
        text: str,
        links: Sequence[dict[str, str]],
        memory_type: str = "episodic",
        importance: float = 0.5,
        valence: float = 0.0,
        half_life: float = 604800.0,
        metadata: dict[str, Any] | None = None,
        embedding: Sequence[float] | None = None,
        namespace: str = "default",
        certainty: float = 0.8,
        domain: str = "general",
        source: str = "user",
        emotional_state: str | None = None,
    ) -> tuple[str, list[dict[str, str]]]:
        """Like record_with_links, but returns (rid, [per_link_result]) instead
        of failing on the first bad link: each result dict has "result" in
        {"inserted", "already_exists", "failed"}, "target_rid", "link_type",
        and "error" for failed links. The memory is stored even if a link
        fails."""
    def reify_supersedes_links(self) -> int:
        """Turn every active memory's metadata key "supersedes" (the rid it
        replaces) into a supersedes link; returns how many declarations have
        their link, those linked before included."""
    # Storage tiers, the vector index and the leak audit.
    def archive(self, rid: str) -> bool:
        """Move an active memory of the hot tier to the cold tier, where its
        embedding is stored compressed and vector search does not see it. True
        when it moved; False when the rid names no active memory of the hot
        tier. RuntimeError for a memory without a stored embedding and for a
        damaged one, which stays where it is."""
    def hydrate(self, rid: str) -> bool:
        """Move a memory of the cold tier back to the hot tier; an active or
        consolidated one is found by vector search again at once. True when it
        moved; False when the rid names no memory of the cold tier. When the
        vector index refuses the vector (Backpressure when it is full) the
        memory stays cold; RuntimeError for a damaged memory, which stays
        cold."""
    def evict(self, max_active: int) -> list[str]:
        """Archive active memories of the hot tier, lowest keep score first,
        until at most max_active are left; returns the rids archived, in order.
        A memory without a stored embedding, or a damaged one (logged), is
        skipped, so the list may be shorter."""
    def extract_ops_since(
        self,
        since_hlc: bytes | bytearray | Sequence[int] | None = None,
        since_op_id: str | None = None,
        exclude_actor: str | None = None,
        limit: int = 1000,
    ) -> list[_OpDict]:
        """The operation-log entries after a cursor, as op dicts, at most limit
        of them. The cursor is the hlc and op_id of the last op dict received
        from this database; none: from the start. Entries of origin
        exclude_actor are left out. Entries come in the order this log received
        them: clock order for this database's own operations, and ops it
        applied from a peer after them, so they pass along chains of peers.
        Content is exported in the clear (on an encrypted database too): the
        host's transport is the trust boundary. An entry whose sealed content,
        or the vector its own row carries (a correction's), no longer opens (a
        damaged file), or whose vector is not a blob, is left out, with an
        error log naming its op_id and rid, and audit_leak_candidates() counts
        it."""
    def apply_ops(self, ops: Sequence[_OpDict]) -> _ApplyResult:
        """Apply a peer's op dicts (a list or tuple, as extract_ops_since
        returns them) in order; returns {"ops_applied", "ops_skipped"}, skipped
        being those whose op_id this log already holds (or a reinforcement a
        newer one it holds stands for), so the same batch applied twice
        applies nothing the second time. Each op is applied whole
        or not at all; the first op that fails raises, the ops before it
        staying applied. A missing required key (op_id, op_type, timestamp,
        actor_id, hlc, origin_actor) raises ValueError and applies nothing.
        payload is optional and reads as {} when missing: an op whose payload
        lacks the field that names what it changes (a record's rid, a link's
        ends, ...), or whose op_type this database does not know, is stored in
        the log and counted as applied and changes nothing. With the meta
        key authoritative_origin_actor set, a batch holding a changing op of
        another origin is refused whole. The host's transport is the trust
        boundary: ops are applied as given (and sealed at rest on an encrypted
        database)."""
    def get_peer_watermark(self, peer_actor: str) -> _Watermark | None:
        """The stored cursor {"hlc", "op_id"} of a peer, or None."""
    def set_peer_watermark(
        self, peer_actor: str, hlc: bytes | bytearray | Sequence[int], op_id: str
    ) -> None:
        """Store the cursor (hlc, op_id) of a peer, replacing the previous one
        (it may move back)."""
    def rebuild_vec_index(self) -> int:
        """Rebuild the vector index from the stored embeddings of the hot
        active and consolidated memories; returns the number of vectors
        indexed. For repair: the index is kept up to date without it."""
    def recall(
        self,
        query: str | None = None,
        query_embedding: Sequence[float] | None = None,
        top_k: int = 10,
        time_window: tuple[float, float] | None = None,
        memory_type: str | None = None,
        include_consolidated: bool = False,
        expand_entities: bool = True,
        skip_reinforce: bool = False,
        namespace: str | None = None,
        domain: str | None = None,
        source: str | None = None,
        certainty_min: float | None = None,
        order: str | None = None,
        include_superseded: bool = False,
    ) -> list[_RecallHit]:
        """Recall memories by meaning: the best top_k hits for a query text, a
        query vector or both, as a list of dicts in ranking order (below).

        query is the text (embedded with the configured embedder when no
        query_embedding is given; it also feeds the keyword and graph
        channels); query_embedding a vector of the database's dimension. One of
        the two is required (ValueError otherwise). Filters, each applied when
        given: time_window (start, end) of created_at in Unix seconds, both
        ends included, memory_type, namespace, domain, source, certainty_min.
        A filter holds whichever channel finds a memory (vector, importance,
        keyword, emotional, never-recalled, graph, mounted packs): a memory it
        excludes is never served. Consolidated memories are left out unless
        include_consolidated; superseded ones unless include_superseded or
        set_status_read_policy(False). expand_entities lifts the memories
        linked to the entities the query names.

        Ranking order: by score, highest first, except when the channels found
        many more candidates than top_k (at least 3 × top_k and at least 20).
        A diversity pass then picks the hits one at a time, each the best
        score less a penalty for resembling the hits already picked (skipping
        near-duplicates of them), and the list is in the order picked: not
        always score order, and shorter than top_k when only near-duplicates
        are left. Two exceptions serve the current value of a fact first: a
        query text that asks about one attribute of one subject ("Where do I
        live?", "When is the team meeting?") brings the memory stating its
        current value (the newest statement of it; of an attribute holding
        several values, the newest of each) ahead of every other hit,
        however few words it shares with the question; and of two hits that
        are one open conflict's sides the newer ranks above the older, of a
        resolved conflict the winner above the other, a memory above one it
        supersedes. order is "relevance" (the default: the ranking order),
        "certainty" or "recency", which sort the hits the ranking chose. A
        recall reinforces its hits (access count and time) and records what it
        served for the learning of the ranking weights; skip_reinforce leaves
        both out. On an encrypted database there is no keyword channel: words
        and identifiers are found through the vectors alone.

        Each hit holds the memory's rid, type, text, created_at, importance, valence, metadata, namespace, certainty, domain, source and emotional_state, and:
        - score: what ranks the hit, higher is better, not bounded to [0, 1]; comparable within one recall only. It is the sum of scores["contributions"].
        - scores: the signals behind it: similarity (the cosine to the query), decay (the importance left after decay), recency, importance, graph_proximity, valence_multiplier, and contributions, what each part adds to score: similarity (the similarity evidence: how far the hit's cosine stands out from the query's other candidates, host memories and mounted pack hits alike), keyword (the keyword evidence: how far its bm25 for the query's words stands out likewise), decay, recency, importance, valence (emotion), graph_proximity and current (the lift that serves a current statement, or the newer of two contradicting hits, first). A recall with fewer than 20 candidates reads them beside what memories unrelated to the query give (their typical cosine; none of the query's words), so a sole hit that matches well still shows its evidence and one that does not shows none.
        - why_retrieved: short reasons, such as "semantically similar (0.83)", "recent", "keyword_match", "graph-connected via Acme", "current_statement" (it states the current value of the fact the query asks about), "newer_first" (lifted above an older hit it contradicts or supersedes), and a warning for an old memory rarely confirmed.
        - current_status ("active" or "superseded") and superseded_by (its successor's rid, or None); disputed_with: the rids of the other memories of its first three open conflicts, taken most urgent first (critical, high, medium, then low), then the newest detection, then the conflict id, so that databases holding the same conflicts stamp alike; each of the three also adds a warning to why_retrieved, "⚠ unresolved {priority} conflict ({type}) with {rid} — verify before relying"; aged_last_verified: for an old, rarely confirmed memory, when it last changed (else None).

        RuntimeError for a query_embedding of another dimension, an unknown
        order, or no embedder for a text-only query; RecallContended when
        concurrent corrections kept it from a coherent snapshot (retry)."""
    def recall_text(
        self,
        query: str,
        top_k: int = 10,
        *,
        namespace: str | None = None,
        domain: str | None = None,
        source: str | None = None,
    ) -> list[_RecallHit]:
        """Recall memories by a text query, embedded with the configured
        embedder. The defaults are those of an unfiltered recall: no time
        window, no memory_type filter, expand_entities True, skip_reinforce
        False; the hits are recall()'s.

        The keyword-only namespace, domain and source filters isolate retrieval to one subspace without the full recall() surface; they are keyword-only so that positional callers keep top_k in second place. For example, skills stored by convention in namespace "skill_substrate" with metadata.record_type "skill" are searched with
        recall_text("deploy a service", top_k=5, namespace="skill_substrate").

        For memory_type, a time window and the other options call recall() with
        query=."""
    def query(
        self,
        query: str | None = None,
        embedding: Sequence[float] | None = None,
        top_k: int = 10,
        memory_type: str | None = None,
        namespace: str | None = None,
        time_window: tuple[float, float] | None = None,
        expand_entities: bool = False,
        include_consolidated: bool = False,
        skip_reinforce: bool = False,
        domain: str | None = None,
        source: str | None = None,
    ) -> list[_RecallHit]:
        """Query builder API: composable recall with keyword arguments.

            db.query(embedding=emb, top_k=10, memory_type="episodic",
        namespace="work")

        The hits are recall()'s. Unlike recall(), expand_entities is off by
        default; without it the query text is used only to compute a vector
        when no embedding is given. ValueError when neither query nor embedding
        is given."""
    def recall_refine(
        self,
        original_query_embedding: Sequence[float],
        refinement_text: str | None = None,
        refinement_embedding: Sequence[float] | None = None,
        original_rids: Sequence[str] = ...,
        top_k: int = 10,
        namespace: str | None = None,
        domain: str | None = None,
        source: str | None = None,
    ) -> dict[str, Any]:
        """Refine a previous recall using a follow-up query. The follow-up's
        vector (refinement_embedding, or refinement_text embedded) is blended
        with the original query's (60 % to 40 %) and recalled without
        reinforcing; the rids already served (original_rids) are left out of
        the results. Returns a dict as recall_with_response() does. ValueError
        when neither refinement_text nor refinement_embedding is given."""
    def recall_with_links(
        self,
        query: str | None = None,
        query_embedding: Sequence[float] | None = None,
        top_k: int = 10,
        expand_links: int = 1,
        time_window: tuple[float, float] | None = None,
        memory_type: str | None = None,
        include_consolidated: bool = False,
        expand_entities: bool = True,
        skip_reinforce: bool = False,
        namespace: str | None = None,
        domain: str | None = None,
        source: str | None = None,
        certainty_min: float | None = None,
        order: str | None = None,
    ) -> list[_RecallHit]:
        """Recall with record-link expansion. `expand_links` is the hop budget
        (0 = identical to recall()). Mirrors `recall()` args otherwise.

        Any budget above 0 follows one hop: the active memories the hits link
        to (a contradicts link counts both ways), at most 50, scored from the
        hit that links to them and marked in why_retrieved ("linked via
        supports from <rid>", ...), join the hits, and the list is ranked by
        score and cut to top_k. The filters hold for a linked memory as for
        a hit: one they exclude is not brought in. A memory that a newer
        record supersedes is treated alike whether the search found it or a
        link led to it: left out under the default status read policy; with
        set_status_read_policy(False) served as "superseded" (superseded_by
        set) at half its score. A damaged link (a value of the wrong storage
        class, a text that is not UTF-8) is not followed, with an error log
        naming it."""
    def recall_with_response(
        self,
        query: str | None = None,
        query_embedding: Sequence[float] | None = None,
        top_k: int = 10,
        time_window: tuple[float, float] | None = None,
        memory_type: str | None = None,
        include_consolidated: bool = False,
        expand_entities: bool = True,
        skip_reinforce: bool = False,
        namespace: str | None = None,
        domain: str | None = None,
        source: str | None = None,
    ) -> dict[str, Any]:
        """Recall with response including confidence scoring and refinement
        hints.

        Returns {"results", "confidence", "certainty_reasons",
        "retrieval_summary", "hints", "coverage"}: results are recall()'s hits;
        confidence from 0 to 1 says how well the hits answer the query, with
        the reasons; retrieval_summary gives the top similarity, the spread of
        the scores, the channels used and the candidate count; hints suggest a
        refinement (with related entities); coverage says whether the scope
        holds an answer ("outcome") and which labels would help the ranking
        learn. The channels used follow expand_entities: they name the graph
        whenever expand_entities is set. The reason "Graph expansion
        contributed entity-linked memories" is given only when a hit came
        through the graph channel (one it found or lifted: its
        why_retrieved names the entity, "graph-connected via ..."). When the
        first hit and the second or third are one conflict's two sides, or
        state one fact differently with no conflict filed, a reason names
        the dispute in place of "Clear winner" ("Disputed: ... the newer is
        {rid} — verify before relying" for an open conflict, "Changed: ...
        the newer ({rid}) is likely current" for an open temporal one, a
        change the next maintenance cycle settles, "Settled: ... the newer
        ({rid}) holds" for a resolved one, "Changed: ..." or
        "Contradiction: ..." when nothing is filed), and an unsettled
        dispute leaves the gap between the top scores out of the
        confidence."""
    # Feedback and learning of the ranking weights.
    def recall_feedback(
        self,
        rid: str,
        feedback: str,
        query_text: str | None = None,
        query_embedding: Sequence[float] | None = None,
        score_at_retrieval: float | None = None,
        rank_at_retrieval: int | None = None,
    ) -> None:
        """Record feedback on a recall result for adaptive learning. feedback
        "irrelevant" (exactly) is negative, any other text positive; the query
        text or vector and the score and rank at retrieval, when given, are
        kept with it (the text sealed on an encrypted database)."""
    def reject_recalled(self, rids: Sequence[str]) -> int:
        """Explicitly reject served results as irrelevant to the query they
        were served for. Only genuine irrelevance belongs here: results
        excluded as redundant, already known or of the wrong granularity are
        not negatives and must be filtered out by the caller. Rid-addressed:
        each rejection binds to the rid's most recent impression within the
        horizon; rids the ranker never served bind nothing. Returns how many
        labels were recorded."""
    def run_learning(self) -> str:
        """Run the learning loop once and return its typed report as compact
        JSON (outcome, detail with the gates, losses, label_counts,
        semantic_anchor_drop_rate, engine_resurface_positive_count,
        expired_unlabeled_impressions). The loop also runs automatically inside
        think(); this surface is for hosts that schedule learning themselves.
        """
    def learned_weights(self) -> _LearnedWeights:
        """Get the current learned scoring weights: w_sim, w_decay, w_recency,
        gate_tau, alpha_imp, keyword_boost and their generation (0 for the
        defaults). w_sim and keyword_boost weigh the similarity and keyword
        evidence, each read against the query's other candidates; a file
        whose weights were fitted before recall read its evidence that way
        had them reset to the defaults, under a new generation, when it was
        first opened by this version."""
    def last_learning_report(self) -> str | None:
        """The most recent learning report (JSON), or None if the loop has
        never run."""
    def rebuild_graph_index(self) -> int:
        """Rebuild the in-memory knowledge graph from the stored entities, live
        edges and memory-entity links (forgotten memories are not linked back);
        returns its number of nodes."""
    def repair_tool_call_artifacts(self, dry_run: bool = True) -> _RepairReport:
        """Repair memories whose stored text carries a leaked tool-call
        serialisation: cut the artifact, embed the cleaned text again (with the
        engine's embedder) and keep an audit row of the change. Run it with
        dry_run=True first to see the scope (nothing is written), then with
        dry_run=False to apply. A row changed by another writer meanwhile is
        skipped and examined again by a later pass. Returns {dry_run, scanned,
        artifacts_found, repaired, skipped_concurrent_modification,
        stripped_bytes, sample_rids, errors}, errors as {rid, message} dicts.
        """
    def recalibrate_unused_importance(self, dry_run: bool = True) -> _ImportanceRecalibration:
        """Use it or lose it: lower the importance of active memories above 0.5
        that have gone unaccessed for long and were rarely accessed, towards a
        ceiling between 1.0 and 0.7 (never raised, never below 0.7). Run it as
        a dry run first, which reports what a real run would change and writes
        nothing. Returns {dry_run, scanned, adjusted, total_drift,
        sample_rids}."""
    def split_oversized_episodes(self, dry_run: bool = True, min_chars: int = 1500) -> _SplitReport:
        """Record the atomic facts of each active episodic memory of at least
        min_chars characters as semantic memories linked to it (derived_from),
        then mark the episode consolidated; needs the engine's embedder. Run it
        as a dry run first, which writes nothing. A rerun after a failure
        records no fact twice. Returns {dry_run, episodes_scanned,
        episodes_split, atomic_facts_created, sample_parent_rids, errors}."""
    def auto_resolve_conflicts(self, dry_run: bool = True) -> _ConflictBurndown:
        """Burn down open conflicts: resolve the unambiguous ones (low or
        medium priority, kind temporal, preference or consolidation, both
        memories active; a change of fact the scan filed, temporal at
        priority medium, among them) by keeping the newer memory and
        forgetting the older, and leave the others, minor ones included,
        open for an operator. A conflict that names one memory on both sides is
        dismissed (counted in auto_resolved). Run it as a dry run first,
        which counts and writes nothing.
        Returns {dry_run, open_before, auto_resolved, routed_to_operator,
        sample_resolved, errors}; a failed resolution is listed in errors. To
        keep both memories of a conflict, settle it first with
        resolve_conflict(id, "keep_both") or dismiss_conflict(id)."""
    def prune_triggers(self, dry_run: bool = True, max_pending: int = 64) -> _TriggerPrune:
        """Bound the backlog of pending triggers: expire the overdue ones, then
        the least urgent (oldest first among equals) above max_pending. Run it
        as a dry run first, which reports what a real run would do and changes
        nothing. Returns {dry_run, pending_before, expired_overdue,
        expired_over_cap, pending_after}."""
    def run_maintenance_cycle(
        self,
        run_think: bool = True,
        burn_down_conflicts: bool = True,
        prune_triggers: bool = True,
        max_pending_triggers: int = 64,
        recalibrate_importance: bool = True,
        backfill_entities: bool = True,
        auto_relate: bool = True,
        max_auto_relate_edges: int = 500,
        split_oversized: bool = False,
        split_min_chars: int = 1500,
        repair_artifacts: bool = False,
    ) -> str:
        """Run one maintenance cycle: a think cycle, entity backfill,
        co-occurrence auto-relate, conflict burn-down (auto_resolve_conflicts,
        which forgets the older memory of each conflict it resolves), trigger
        pruning and importance recalibration, each once when enabled, and, only
        when asked for, the heavier passes that rewrite the corpus
        (split_oversized, repair_artifacts). The backfill and auto-relate look
        only at what changed since their last pass: entities_linked counts the
        pairs matched in this pass, relations_upserted the relations written.
        A failing step adds a line to errors and the other steps still run.
        The report is stored (last_maintenance_cycle, and the session digest
        shows it) and returned as compact JSON with the keys ran_at,
        think_consolidations,
        think_conflicts_found, think_triggers_expired, entities_linked,
        relations_upserted, conflicts, triggers, importance, split, repair and
        errors. The host schedules the cycle; the engine keeps no timer."""
    def last_maintenance_cycle(self) -> str | None:
        """The report of the last stored maintenance cycle as JSON text, or
        None."""
    def auto_relate(self, dry_run: bool = True, max_edges: int = 500) -> dict[str, Any]:
        """Relate the entities that co-occur in memories (a co_occurs_with edge
        per pair, weighted by the shared count), at most max_edges pairs, most
        frequent first; a dry run writes nothing. Returns {"dry_run",
        "pairs_considered", "edges_upserted"}."""
    def knowledge_gaps(
        self,
        min_count: int = 3,
        max_avg_top_score: float = 0.4,
        limit: int = 20,
        namespace: str | None = None,
    ) -> list[dict[str, Any]]:
        """Queries asked often and answered poorly: the recall demand of one
        scope with at least min_count askings and an average top score of at
        most max_avg_top_score, most asked first, at most limit of them, as
        dicts with query, count, avg_top_score, avg_results and last_seen.
        namespace None reads the recalls made without a namespace filter; a
        namespace reads that namespace's demand; one call never mixes the two.

        Each recall with a query text (without skip_reinforce) tallies its
        query with the best similarity (cosine) to it among the hits it
        served, 0 when none; avg_top_score is that figure's average over the
        askings. The similarity, not the ranking score, so 0.4 means the best
        hits were on average a weak match (the response's own bar) however
        old the memories are and whatever order was asked for. An encrypted
        database tallies nothing."""
    def audit_leak_candidates(self, max_rids: int = 100) -> dict[str, Any]:
        """Windowed leak-candidate audit: memories created at or after the
        oldest operation-log entry that neither a record, record_with_rid,
        consolidate or correct entry nor replication accounts for. Returns
        {"window_floor": float | None, "candidate_count": int,
        "candidate_rids": list[str], "damaged_count": int, "damaged_rids":
        list[str], "damaged_value_count": int, "damaged_values": list[dict[str,
        str]]}: the candidates newest first, at most max_rids of them; the
        damaged memories (a value of the wrong storage class, a text that is
        not UTF-8, metadata that is not JSON or nests deeper than 1000
        levels, and on an encrypted database a sealed text, metadata,
        embedding, source or emotional state that no longer opens: a changed
        byte on disk), in rid order, at most max_rids, and the other damaged
        rows ({"table", "id", "column"}: on an encrypted database turns,
        sessions, trusted publishers, triggers, conflicts, revisions,
        patterns, learned substitution members and tasks whose sealed value no
        longer opens; on every database record links, memory-entity links (id
        "<rid>/<entity name>"), entities, claims, personality traits and
        substitution categories holding a value of another storage class than
        their column declares or a text that is not UTF-8; and operation-log
        entries an export leaves out, their column "payload", "embedding" or
        the one of the wrong storage class), table by table, at most max_rids.
        candidate_count counts every candidate; the sample leaves out a
        memory whose rid is damaged (not text, or not UTF-8), which
        damaged_rids lists. Listings leave damaged memories and rows out,
        with an error log naming them."""
    # Digests: what an agent reads when it resumes.
    def session_digest(
        self,
        narrative_namespace: str | None = None,
        max_decisions: int = 8,
        max_conflicts: int = 5,
        max_triggers: int = 5,
        snippet_chars: int = 240,
        namespace: str | None = None,
        include_superseded: bool = False,
    ) -> str:
        """What an agent reads when a session starts, as compact JSON text with
        the keys narrative_head (the newest record of narrative_namespace),
        top_decisions (live decisions of importance at least 0.7),
        open_conflicts, open_conflict_count, pending_triggers,
        pending_trigger_count and last_maintenance; texts are cut to
        snippet_chars. "{}" should the report fail to serialise."""
    def what_changed_since(
        self, since: float, namespace: str | None = None, snippet_chars: int = 240
    ) -> str:
        """What changed after the instant since (seconds since the epoch), as
        compact JSON text with the keys since, new_records (active records
        created strictly after since, oldest first) and status_transitions
        (supersessions recorded strictly after since, oldest first), of one
        namespace when given; texts cut to snippet_chars."""
    def draft_memories_from_summary(
        self, summary: str, namespace: str = "default", domain: str = "general"
    ) -> list[str]:
        """End-of-session capture: cut a session summary into short facts and
        record each as a provisional semantic memory; returns their rids in
        fact order. A repeat of the same call returns the same rids and writes
        nothing new."""
    # Working state: the conversation buffer and the task list.
    def record_turn(self, namespace: str, role: str, content: str, max_turns: int = 10) -> int:
        """Append a raw conversation turn (role and content) to the namespace's
        working-memory buffer, which keeps the last max_turns turns: 10 by
        default (0 keeps every turn). Each call trims the buffer to its own
        max_turns, so a call with the default drops what a larger max_turns
        kept. The turn is stored verbatim (sealed on an encrypted
        database) and not embedded. Returns the turn id."""
    def recent_turns(self, namespace: str, limit: int = 10) -> list[_Turn]:
        """The last limit turns of a namespace, oldest first, as dicts with
        role, content and created_at: recent context for a prompt. A damaged
        turn, whose sealed role or content no longer opens, is left out."""
    def clear_turns(self, namespace: str) -> int:
        """Clear a namespace's conversation buffer; returns the rows removed.
        """
    def task_add(
        self, namespace: str, title: str, priority: str = "medium", parent_id: str | None = None
    ) -> str:
        """Create an open task in a namespace; returns its id. priority is free
        text (task_list() puts "critical", "high" and "medium" first); a
        subtask names its parent_id."""
    def task_update(
        self, id: str, status: str | None = None, priority: str | None = None
    ) -> bool:
        """Update a task's status and/or priority; False for an unknown id or
        when neither is given."""
    def task_list(self, namespace: str, status: str | None = None) -> list[_Task]:
        """The namespace's tasks (of status, when given): critical, high,
        medium, then the rest; newest first within a priority. A damaged task
        (a sealed title that no longer opens, a value of the wrong storage
        class) is left out, with an error log naming it."""
    def task_get(self, id: str) -> _Task | None:
        """One task by id, as task_list() gives it, or None. RuntimeError naming
        a damaged task ("task <id> is damaged: ...")."""
    def task_delete(self, id: str) -> bool:
        """True when a task was deleted; its subtasks are kept."""
    # Sessions.
    def session_start(
        self,
        namespace: str = "default",
        client_id: str = "default",
        metadata: dict[str, Any] | None = None,
    ) -> str:
        """Start a session for the client in the namespace, with optional
        metadata (a dict); memories recorded in the namespace while it is
        active carry its id. Returns the session id. RuntimeError ("session
        conflict: ...", naming the active session's id) when the client already
        has an active session there; TypeError when metadata is not a dict."""
    def session_end(self, session_id: str, summary: str | None = None) -> dict[str, Any]:
        """End a session, storing the optional summary; returns {"session_id":
        str, "duration_secs": float, "memory_count": int, "avg_valence": float,
        "topics": list[str]}. The topics are up to 20 entity names its
        memories mention; the end first extracts those of its memories the
        background workers have not reached yet (up to 256), so they do not
        depend on timing. A session that already ended returns the values stored then;
        RuntimeError for an unknown id."""
    def active_session(
        self, namespace: str = "default", client_id: str = "default"
    ) -> dict[str, Any] | None:
        """The client's active session in the namespace: {"session_id",
        "namespace", "client_id", "status", "started_at", "ended_at",
        "summary", "avg_valence", "memory_count", "topics", "metadata"}, or
        None. A session whose stored id is damaged (not text, or not UTF-8)
        is left out, with an error log; RuntimeError naming a damaged session
        (a sealed summary or metadata that no longer opens, a value of the
        wrong storage class)."""
    def session_history(
        self, namespace: str = "default", client_id: str = "default", limit: int = 10
    ) -> list[dict[str, Any]]:
        """The client's sessions in the namespace of every status (dicts as
        active_session returns), newest start first, at most limit; a damaged
        one is left out. Only the sessions of client_id are listed: pass the
        client_id the sessions were started with (without one, only those of
        the client "default")."""
    def session_abandon_stale(self, max_age_hours: float = 24.0) -> int:
        """Mark abandoned every active session started more than max_age_hours
        ago; returns how many were marked."""
    # Cognition: mined patterns and the personality traits.
    def get_patterns(
        self, pattern_type: str | None = None, status: str | None = None, limit: int = 50
    ) -> list[_Pattern]:
        """Patterns of the given type and status ("active" or "stale"), each
        filter only when given; highest confidence first, at most limit; a
        damaged one is left out."""
    def get_personality(self) -> _Personality:
        """The four traits (attentiveness, depth, energy, warmth, by name) as
        stored; updated_at is the latest change (0.0 when none). A damaged
        trait (a value of the wrong storage class) is left out, with an error
        log naming it."""
    def derive_personality(self) -> _Personality:
        """Recompute the traits from the store (the first derivation sets them,
        later ones move each 15 % towards its new value), store and return them
        in the order warmth, depth, energy, attentiveness. A trait whose stored
        row is damaged is left as it is and out of the result, with an error
        log naming it."""
    def set_personality_trait(self, name: str, score: float) -> bool:
        """Set a trait's score, clamped to [0, 1]; False when no trait has that
        name. RuntimeError for a NaN or infinite score."""
    def get_conflicts(
        self,
        status: str | None = None,
        conflict_type: str | None = None,
        entity: str | None = None,
        priority: str | None = None,
        namespace: str | None = None,
        limit: int = 50,
    ) -> list[_Conflict]:
        """The conflicts matching every filter given (for namespace: either
        memory lies in it), most urgent priority first, then newest detection
        first; at most limit. A damaged conflict (a sealed reason or note that
        no longer opens) is left out."""
    def get_conflict(self, conflict_id: str) -> _Conflict | None:
        """The conflict with this id, as get_conflicts() lists it, or None.
        RuntimeError naming a damaged conflict."""
    def resolve_conflict(
        self,
        conflict_id: str,
        strategy: str,
        winner_rid: str | None = None,
        new_text: str | None = None,
        resolution_note: str | None = None,
    ) -> _Resolution:
        """Settle an open conflict: "keep_a" or "keep_b" (winner_rid, when
        given, must be one of its two memories) forgets the other memory,
        "keep_both" forgets none, "merge" records new_text as a new memory and
        forgets both; resolution_note is kept with it. RuntimeError for an
        unknown conflict ("conflict not found: <id>") or a closed one, an
        unknown strategy (the text lists the four), merge without new_text or
        a winner that is not one of the live memories of the conflict."""
    def dismiss_conflict(self, conflict_id: str, note: str | None = None) -> None:
        """Close an open conflict as no real contradiction, keeping both
        memories; a closed one is left as it is. RuntimeError ("conflict not
        found: <id>") for an unknown conflict id."""
    def scan_conflicts(self) -> list[_Conflict]:
        """Run the memory conflict detectors once; returns the conflicts this
        scan created. First the entity extraction of the memories still
        waiting for it is applied (at most 256, the oldest first), so the
        scan sees what was recorded just before the call. Each memory written
        since the last scan (at most 128, oldest first; one still waiting for
        its entity links, past those 256, waits for the next scan) is paired with its nearest neighbours and the memories of
        its entities, and a pair about one subject (an entity linked to both
        that is no value, or one speaker's first person) is filed where one
        denies the other, states another value of a statement that holds one
        value at a time, or (the newer) states a change of what the older
        says (temporal, priority medium, the newer as memory_a). Also two
        values of a relation that holds one, and two consolidations of one
        memory. Two memories that say the same thing, the same of another
        subject, or another value of a statement that may hold several are
        not filed; a close pair that contradicts with no subject shared is
        not filed either (think() raises a potential_conflict trigger for
        it)."""
    def reclassify_conflict(self, conflict_id: str, new_type: str) -> _Reclassification:
        """Set the conflict's kind (any text; the known kinds set its priority,
        others get low priority) and learn substitution-category members from
        the words in which its memories differ. RuntimeError for an unknown
        conflict id."""
    def substitution_categories(self) -> list[_SubstitutionCategory]:
        """Every substitution category, by name; member_count counts active
        members. A damaged category (a value of the wrong storage class, a
        text that is not UTF-8) is left out, with an error log naming it."""
    def substitution_members(self, category_name: str) -> list[_SubstitutionMember]:
        """The category's members in every status, highest confidence first;
        empty for an unknown name. A damaged member (a sealed display that no
        longer opens, a value of the wrong storage class) is left out, with an
        error log naming it."""
    def learn_category_members(
        self,
        category_name: str,
        members: Sequence[tuple[str, float]],
        source: str = "llm_suggested",
    ) -> int:
        """Add (token, confidence) members, creating the category when missing;
        returns the number added. The source "seed" is refused (RuntimeError);
        "llm_suggested" members stay pending."""
    def reset_category_to_seed(self, category_name: str) -> int:
        """Delete every member not from the seed; returns how many.
        RuntimeError for an unknown name."""
    # The think cycle, and the triggers it stores.
    def think(self, config: _ThinkConfig | dict[str, Any] | None = None) -> _ThinkResult:
        """Run one think cycle: extract the entities of memories still waiting
        for it (at most 256, the oldest first), so the cycle sees what was
        recorded before the call; expire overdue triggers, run the trigger
        detectors, scan for conflicts, consolidate memories that say the same
        thing (at most consolidation_limit clusters), optionally mine
        patterns, run one learning pass and refresh the personality; store
        every trigger unless an equal one (same type, same memories) is still
        pending or delivered (a potential_conflict of two memories is stored
        once, whatever became of it). Returns {"triggers" (the most urgent, at most
        max_triggers, as dicts), "consolidation_count", "conflicts_found",
        "patterns_new", "patterns_updated", "expired_triggers",
        "personality_updated", "duration_ms"}. config is an optional dict of
        importance_threshold, decay_threshold, max_triggers, run_consolidation,
        run_conflict_scan, run_pattern_mining, min_active_memories,
        run_personality, consolidation_limit, consolidation_time_window_days,
        consolidation_sim_threshold and extract_attribute_claims; another key
        raises TypeError naming it, and the nearest of these when it is close
        (a misspelling), before the cycle runs. The engine keeps no timer: the
        host decides when to think."""
    def deliver_trigger(self, trigger_id: str) -> bool:
        """Mark a pending trigger delivered to the agent. True when it moved;
        False when no trigger with that id is pending."""
    def acknowledge_trigger(self, trigger_id: str) -> bool:
        """Mark a delivered trigger acknowledged. True when it moved; False
        when no trigger with that id is delivered. While a trigger is pending
        or delivered, think stores no equal one (same type, same memories);
        acknowledging, acting on, dismissing or its expiry lets the next
        think store it again when a detector still sees it, except a
        potential_conflict, which a pair of memories raises once."""
    def act_on_trigger(self, trigger_id: str) -> bool:
        """Mark a delivered or acknowledged trigger acted on (final). True when
        it moved; False otherwise."""
    def dismiss_trigger(self, trigger_id: str) -> bool:
        """Dismiss a pending, delivered or acknowledged trigger (final). True
        when it moved; False otherwise."""
    def get_pending_triggers(self, limit: int = 10) -> list[_PersistedTrigger]:
        """Pending triggers, most urgent first, at most limit (10 by default):
        to see every one, deliver or dismiss those returned and ask again until
        the list is empty. A trigger past its expiry is listed until an expiry
        pass (think or prune_triggers) runs. A damaged one is left out."""
    def get_trigger_history(
        self, trigger_type: str | None = None, limit: int = 50
    ) -> list[_PersistedTrigger]:
        """Stored triggers of every status, newest first, at most limit; only
        those of trigger_type (matched exactly) when it is given. A damaged
        one is left out."""
    # Temporal listings and procedural memory.
    def stale(
        self, days: float = 30.0, limit: int = 50, namespace: str | None = None
    ) -> list[_Memory]:
        """Important active memories (importance at least 0.3) not accessed for
        days days, most important first, at most limit, of one namespace when
        given, as get() returns memories. Reading them changes nothing."""
    def upcoming(
        self, days: float = 7.0, limit: int = 50, namespace: str | None = None
    ) -> list[_Memory]:
        """Active memories due within the next days days (their due_at column,
        which a host sets through _conn; the engine sets none), soonest first,
        at most limit, of one namespace when given, as get() returns memories.
        Memories already overdue are not listed."""
    def surface_procedural(
        self,
        query_embedding: Sequence[float],
        query_text: str | None = None,
        domain: str | None = None,
        top_k: int = 5,
        namespace: str | None = None,
    ) -> list[_RecallHit]:
        """Procedural memories nearest the query vector, strongest and most
        similar first (at most top_k), as recall hits; the query text, when
        given, also expands through the knowledge graph. Surfacing does not
        reinforce them."""
    def record_procedural(
        self,
        text: str,
        embedding: Sequence[float] | None = None,
        domain: str = "general",
        task_context: str = "",
        effectiveness: float = 0.5,
        namespace: str = "default",
    ) -> str:
        """Record how a task is done with its effectiveness (clamped to 0..1; a
        non-finite value raises RuntimeError); the text is embedded when no
        embedding is given. Returns the rid."""
    def reinforce_procedural(self, rid: str, outcome: float) -> bool:
        """Fold an outcome (expected from 0 to 1, not enforced) into a
        procedure's strength: 30 % of the gap is closed, and the result (its
        importance and certainty) is clamped to 0..1; a non-finite outcome
        raises RuntimeError. False when the rid names no active procedural
        memory."""
    def procedural_stats(self, namespace: str | None = None) -> list[dict[str, Any]]:
        """Per domain, largest count first: [{"domain": str, "count": int,
        "avg_effectiveness": float}] of the active procedural memories (of one
        namespace when given)."""
    def skill_outcome_count(self) -> int:
        """The number of rows in the skill_outcomes table (outcomes a host
        recorded there through _conn; the engine itself adds none)."""
    # Knowledge packs.
    def seal_pack(
        self,
        dest_path: str,
        name: str,
        version: str,
        origin: str,
        namespace: str | None = None,
        description: str | None = None,
        embedder_name: str | None = None,
        embedder_digest: str | None = None,
        embedder_dim: int | None = None,
        constitution: Sequence[str] | None = None,
        coverage: Sequence[str] | None = None,
    ) -> _PackManifest:
        """Write a sealed, mountable pack of this database to dest_path (which
        must not exist) and return its manifest. namespace scopes the export
        and is almost always wanted; None exports every namespace, private ones
        included. Only live memories and the knowledge they carry are copied;
        revision history, logs, sessions, feedback and host settings never are.
        The embedder fields default to this database's recorded identity, which
        is right whenever the pack is sealed from vectors built here; a pack
        without a digest can only be mounted with
        allow_unverified_embedder=True. The manifest carries the content digest
        (over every row of the pack but the manifest's) and the row count. A
        pack is published in clear: an encrypted database raises RuntimeError
        and writes nothing, and so does namespace="" (a manifest reads "" as
        None, every namespace). An optional text given as "" is sealed as
        None."""
    def mount_pack(
        self, path: str, allow_unverified_embedder: bool = False, skip_content_digest: bool = False
    ) -> str:
        """Mount a sealed pack read-only for as long as this object is open and
        return its id "origin@version"; recall then searches it too, its
        hits scored as the host's own memories of the same similarity are
        (on one scale with them), times the pack's trust factor. Raises
        PackEmbedderMismatch when the pack's vectors are not provably in this
        database's embedding space (allow_unverified_embedder covers unproven
        compatibility, never a proven mismatch such as another dimension; only
        the refusal of an unproven pack advises it), PackAlreadyMounted and
        PackSignatureInvalid. A file holding any table, index, view or trigger
        that is not part of a pack is refused. skip_content_digest skips the
        check that the file is what was sealed; the pack then never gets the
        signed tier, nor does a pack whose digest is of an earlier version,
        which covers less of the file. Recall serves of the pack only what the
        mount read: a memory changed in the file afterwards is not served
        until the pack is mounted again. An installed copy (a file of
        pack_dir()) mounts only as the pack installed there, like the
        re-mount at open."""
    def unmount_pack(self, pack_id: str) -> bool:
        """Unmount a pack; False when no pack with that id was mounted. The
        host database is not modified."""
    def unmount_all_packs(self) -> int:
        """Unmount every pack and return how many were unmounted."""
    def mounted_packs(self) -> list[_MountedPack]:
        """The mounted packs, in mount order."""
    def install_pack(self, path: str) -> str:
        """Install a pack: copy it into pack_dir(), mount it and record it so
        that it mounts again at every later open; returns the pack id. The
        durable counterpart of mount_pack, which never writes to the database.
        The copy has the database file's mode from its creation on.
        RuntimeError for an in-memory database and for a pack directory that
        is a symbolic link; an installed copy replaced by a link is not
        mounted again. The install records the pack id, the content digest
        and the publisher whose signature the pack carries (or that it is
        unsigned), and the copy mounts again only while it matches them:
        another pack, other content or another signature in its place is not
        mounted (remount_installed() says why), and installing from the copy
        itself is refused likewise. Installs made by earlier versions record
        no publisher: their copies are held to the pack id and content
        digest."""
    def uninstall_pack(self, pack_id: str) -> bool:
        """Unmount an installed pack, and whatever is mounted from its copy,
        forget it and delete the copy in the pack directory; False when it
        was not installed."""
    def installed_packs(self) -> list[_InstalledPack]:
        """The packs recorded as installed, in installation order, whether or
        not they mounted since the database was opened; compared with
        mounted_packs() it shows a pack that failed to mount again."""
    def pack_dir(self) -> str | None:
        """The directory where installed packs live, or None for an in-memory
        database."""
    def remount_installed(self) -> list[_RemountOutcome]:
        """Mount every installed pack that is not mounted and report what
        happened to each ({pack_id, mounted, reason}); this runs when the
        database is opened and is exposed to diagnose a pack that did not come
        back. A copy that is not the pack installed (see install_pack) is not
        mounted; its reason says what differs."""
    @staticmethod
    def read_pack_manifest(path: str) -> _PackManifest:
        """Read a pack file's manifest without mounting it; an optional text
        stored as "" reads as None. Nothing is verified: "signed" says whether
        the manifest carries a signature, not whether the signature is valid
        (a mount checks that, and refuses a pack whose signature does not
        verify). RuntimeError for a file that is no sealed pack."""
    @staticmethod
    def generate_pack_keypair() -> tuple[str, str]:
        """Generate a publisher key pair (secret_hex, public_hex), 64
        lower-case hex digits each. The secret key is the publisher's identity
        (whoever holds it can publish packs under it); nothing is stored."""
    @staticmethod
    def sign_pack(path: str, secret_key_hex: str) -> str:
        """Sign a sealed pack in place with a publisher secret key and return
        the public key hex. The signature covers the pack's identity, content
        digest, embedder identity, constitution and coverage: everything except
        the description."""
    @staticmethod
    def sign_bytes(secret_key_hex: str, data: bytes) -> str:
        """Sign arbitrary bytes (evaluation certificates, for example) with a
        secret key; returns the Ed25519 signature as 128 hex digits."""
    @staticmethod
    def verify_bytes(pubkey_hex: str, data: bytes, signature_hex: str) -> bool:
        """Verify a signature over arbitrary bytes: False for a wrong
        signature; RuntimeError only for a malformed key or signature text."""
    @staticmethod
    def pubkey_of(secret_key_hex: str) -> str:
        """The public key (hex) that belongs to a secret key."""
    def trust_publisher(self, pubkey_hex: str, label: str | None = None) -> None:
        """Trust a publisher key, with an optional label: packs it signed
        validly mount at the "signed" tier (the higher recall multiplier) from
        now on."""
    def untrust_publisher(self, pubkey_hex: str) -> bool:
        """Stop trusting a publisher key; packs already mounted keep their tier
        until they are mounted again. False when the key was not trusted."""
    def trusted_publishers(self) -> list[_TrustedPublisher]:
        """The publisher keys this host trusts, as {pubkey, label}, in the
        order they were trusted; one whose sealed label no longer opens is
        left out (its key stays trusted)."""
    def pack_context(self) -> str | None:
        """The one context block for all mounted packs (each pack's coverage
        and the rules its author requests), for the system prompt while packs
        are mounted; None when no mounted pack declares either."""
    def adopt_embedder_identity(self) -> str:
        """Assert that this database's existing vectors were built by the
        attached embedder and record its identity as the database's; returns
        the digest. For databases filled with vectors computed elsewhere or
        written before identities were recorded, which otherwise can never
        mount a pack without allow_unverified_embedder=True. An assertion
        nothing can check."""
    def embedder_identity(self) -> _EmbedderIdentity | None:
        """The embedder identity recorded for this database as {name, digest,
        dim}, or None; a database without one cannot prove pack compatibility.
        """

class TenantManager:
    """Multi-tenant manager that creates isolated database objects per tenant.

    TenantManager(base_dir, embedding_dim=384) creates base_dir (and its
    missing parents; OSError when it cannot). Each tenant has a separate SQLite
    database file, "<tenant_id>.db", under the base directory, and optionally
    its own 32-byte encryption key (defence in depth on top of the file
    separation) and embedding dimension. The registry of tenants lives in this
    object only; register tenants again after creating a manager. Every get()
    opens a new VexlorDB that belongs to the caller.

    Tenant files hold other people's data: a base directory the manager creates
    is owner-only (0700; an existing one keeps its mode), and every file of a
    tenant (the database, its -wal, -shm and -hnsw files, its pack directory)
    is owner-only too, whatever the umask. A tenant file that is a symbolic
    link is refused. Registered keys are wiped from memory when replaced or
    when the manager goes away, and appear in no error text.

    Example (the built-in model serves dimension 64; at another, pass
    get() an embedder object):
        mgr = TenantManager("tenants", embedding_dim=64)
        mgr.register_tenant("acme", encryption_key=os.urandom(32))
        db = mgr.get("acme")
        db.record("Acme prefers weekly reports")"""

    def __new__(cls, base_dir: str, embedding_dim: int = 384) -> TenantManager: ...
    def register_tenant(
        self,
        tenant_id: str,
        encryption_key: bytes | bytearray | Sequence[int] | None = None,
        embedding_dim: int | None = None,
    ) -> None:
        """Register a tenant with an optional 32-byte encryption key and
        embedding dimension, replacing an earlier registration of the same id;
        ValueError for a key that is not exactly 32 bytes, or for an id that
        get() refuses (not a single file name), the earlier registration
        kept."""
    def get(self, tenant_id: str, embedder: _Embedder | None = None) -> VexlorDB:
        """Open the tenant's database as a new VexlorDB. Every call opens its
        own engine over the tenant's file; a tenant registered with a key is
        opened encrypted, an unregistered one unencrypted at the manager's
        dimension. ValueError for an id that is not a single file name: empty,
        "." or "..", holding "/", NUL, "?", "#" or "%", or too long for the
        names of the tenant's files (more than 243 bytes on most file systems).
        OSError when a file of the tenant (its pack directory included) is a
        symbolic link. A failed open leaves no file behind. embedder is checked
        as the VexlorDB constructor checks it, before anything is opened:
        ValueError naming both dimensions when its vector's length is not the
        tenant's dimension (its registered embedding_dim, else the
        manager's)."""
    def discovered_tenants(self) -> list[str]:
        """The ids of the tenant database files in the base directory, sorted.
        """

@final
class Trigger:
    """Python-visible Trigger class.

    A trigger a detector raised: what deserves the agent's attention and why.
    Trigger objects come from the engine (check_decay_triggers(),
    check_consolidation_triggers(), check_all_triggers()); the class has no
    constructor, and Trigger() raises TypeError."""

    # Trigger objects come from the engine: the class has no constructor
    # (Trigger() raises TypeError). The parameter no value can have makes a
    # type checker refuse the call as well.
    def __new__(cls, *, no_constructor: Never) -> Trigger: ...
    @property
    def trigger_type(self) -> str:
        """The detector's kind, such as "decay_review" or
        "consolidation_ready"."""
    @property
    def reason(self) -> str:
        """Why the trigger fired, in words."""
    @property
    def urgency(self) -> float:
        """From 0 to 1; the lists put the most urgent first."""
    @property
    def source_rids(self) -> list[str]:
        """The rids of the memories it is about (a new list on every read)."""
    @property
    def suggested_action(self) -> str:
        """What the agent could do about it."""
    @property
    def context(self) -> dict[str, Any]:
        """The detector's details (a new dict on every read)."""

def check_decay_triggers(
    db: VexlorDB,
    importance_threshold: float = 0.5,
    decay_threshold: float = 0.1,
    max_triggers: int = 5,
) -> list[Trigger]:
    """Run the decay-review detector: active memories of at least
    importance_threshold whose decayed importance fell below decay_threshold,
    as Trigger objects, most urgent first, at most max_triggers. Stores
    nothing."""

def check_consolidation_triggers(db: VexlorDB, min_active_memories: int = 10) -> list[Trigger]:
    """Run the consolidation-readiness detector: one Trigger when at least
    min_active_memories memories, and as many episodic ones, are active; else
    none. Stores nothing."""

def check_all_triggers(
    db: VexlorDB,
    importance_threshold: float = 0.5,
    decay_threshold: float = 0.1,
    max_triggers: int = 5,
) -> list[Trigger]:
    """Run the eight trigger detectors (decay review, consolidation readiness,
    conflict escalation, temporal drift, redundancy, relationship insight,
    valence trend, entity anomaly) and return the most urgent max_triggers as
    Trigger objects. Stores no trigger and applies no cooldown; the redundancy
    detector files a conflict for two close texts that name two members of
    one exclusive substitution category."""

# Each exception's docstring is one line, the text the type was defined with.
class Backpressure(RuntimeError):
    """The engine is saturated (pending-op queue or delta capacity); nothing was written. Retryable: back off and reissue the identical call. Keyed duplicate retries resolve even under saturation."""
class CorrectionDeferredDuringReembed(RuntimeError):
    """A re-embedding cutover is in flight; the correction was not applied. Retryable: reissue verbatim after the cutover completes."""
class BatchDeferredDuringReembed(RuntimeError):
    """A re-embedding cutover is in flight; the WHOLE batch was deferred and nothing was written. Retryable: reissue the identical batch. Fully keyed duplicate batches resolve without deferring."""
class IdempotencyConflict(RuntimeError):
    """An idempotency claim could not resolve to a hit. USUALLY: the same key was already committed with a DIFFERENT payload — the first write's content stands, the message carries the existing rid, and the fix is to change the key or the payload (not retryable as-is). The variant also covers anomalous claim states (a crashed prior attempt, an engine-invariant violation), some of which the message marks as retryable — read it before deciding, but branch on this TYPE to know you are in claim-resolution territory at all."""
class InvalidIdempotencyKey(RuntimeError):
    """The idempotency key is empty, whitespace-only, or longer than 512 bytes. Not retryable as-is: fix the key."""
class ProvenanceInconsistent(RuntimeError):
    """The write's declared provenance is internally inconsistent (e.g. source=inference claiming kind=fact without confirmation/verification) and the anti-laundering gate refused it. Not retryable as-is: fix the declaration or raise the confidence basis."""
class RecallContended(RuntimeError):
    """A recall lost a bounded read-contention race (writer-priority lock tuning). Nothing is wrong with the query. Retryable: back off briefly and reissue the identical recall."""
class PackEmbedderMismatch(RuntimeError):
    """The pack's vectors are not provably in this database's embedding space, so mounting it would return confident nonsense rather than an error — the query is encoded once, by the host's embedder, and searched against both indexes. Not retryable: rebuild the pack with the host's embedder. If the spaces are merely UNPROVEN (a legacy database with no recorded embedder identity) rather than known to differ, mount with allow_unverified_embedder=True to accept that risk explicitly."""
class PackAlreadyMounted(RuntimeError):
    """A pack with this origin@version is already mounted. Not retryable as-is: unmount it first, or mount a different version."""
class PackSignatureInvalid(RuntimeError):
    """The pack claims a signature that does not verify: it was modified after signing or the signature is forged. There is no legitimate state that produces this and no override — re-download the pack from its publisher."""

# Consolidation.
def consolidate(
    db: VexlorDB,
    sim_threshold: float = 0.6,
    time_window_days: float = 7.0,
    min_cluster_size: int = 2,
    limit: int = 100,
    dry_run: bool = False,
) -> list[dict[str, Any]]:
    """Merge each cluster of memories that say the same thing (of the limit
    newest candidates) into one semantic summary memory and demote the
    sources (consolidation_status "consolidated"). A memory joins a cluster
    when its vector is at least sim_threshold similar to the seed's, read on
    the reference scale (the built-in model's cosine is mapped to the scale
    the default 0.6 was set on; a host embedder's cosine is taken as it is),
    so a lower threshold merges more and a higher one fewer; and when its
    text says the same thing as a member's in the same or other words: a
    negation or an antonym, another number, amount, date, time, name or
    thing of one kind in one place, a stated change of fact, another subject
    keep two memories apart however close their vectors, and a text that
    states nothing or a question is never merged. Shared entities count
    only when they are evidence of one subject (not a value, nor a name
    linked to a large share of the store). A memory that is a side of
    an open conflict is left out. The summary holds each text once, a
    member summary contributing the texts it holds, at most ten distinct
    texts. Returns per cluster
    {"cluster_size", "consolidated_rid", "entities_linked", "importance",
    "source_rids", "summary"}, or with dry_run, writing nothing,
    {"cluster_size", "preview_summary", "source_rids", "texts"}.
    RuntimeError for an engine error."""

def find_consolidation_candidates(
    db: VexlorDB,
    sim_threshold: float = 0.6,
    time_window_days: float = 7.0,
    min_cluster_size: int = 2,
    limit: int = 100,
) -> list[list[_MemoryWithEmbedding]]:
    """Finds consolidation candidates: the clusters consolidate() would merge
    (the same rules), as lists of memory dicts (with their embeddings);
    writes nothing."""

def _cosine_similarity(a: Sequence[float], b: Sequence[float]) -> float:
    """Computes the cosine similarity of two vectors (0.0 when either is zero).
    """
def _extractive_summary(memories: Sequence[_MemoryWithEmbedding]) -> str:
    """Generates an extractive summary from a list of memory dicts (their most
    representative sentences)."""
def _find_clusters(
    memories: Sequence[_MemoryWithEmbedding],
    sim_threshold: float = 0.6,
    time_window_days: float = 7.0,
    min_cluster_size: int = 2,
    max_cluster_size: int = 10,
) -> list[list[_MemoryWithEmbedding]]:
    """Finds clusters of related memories among memory dicts (raw cosine
    similarity at least sim_threshold, created within time_window_days);
    returns lists of the caller's own dicts. With no database it has no
    similarity scale and no texts judged: only the vectors and times
    decide, unlike consolidate()."""
