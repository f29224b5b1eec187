"""vexlordb: an in-process memory database for AI agents."""

from collections.abc import Sequence
from typing import Any, Protocol, TypedDict, final

__version__: str

class _Embedder(Protocol):
    def encode(self, text: str, /) -> Any: ...

class _CursorProxy:
    """A cursor-like object returned by ConnectionProxy.execute()."""

    @property
    def rowcount(self) -> int: ...
    def fetchall(self) -> list[dict[str, Any]]: ...
    def fetchone(self) -> dict[str, Any] | None: ...

class _ConnectionProxy:
    """Thin proxy exposing execute() and commit() on the underlying connection."""

    def execute(
        self, sql: str, params: tuple[None | int | float | str, ...] | None = None
    ) -> _CursorProxy:
        """Run one statement with positional parameters (a tuple). A statement
        starting with SELECT returns its rows as dicts. SQL holding a NUL
        character raises ValueError; an int outside 64 signed bits raises
        OverflowError."""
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
    signed: bool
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

class VexlorDB:
    """Python wrapper for the VexlorDB engine."""

    # Counts (limit, offset, top_k, snippet_chars, the max_* arguments and
    # the like, in think's config too) are unsigned 64-bit integers: a
    # negative int, or one of 2**64 or more, raises OverflowError before the
    # call does anything.

    def __new__(
        cls,
        db_path: str = ":memory:",
        embedding_dim: int = 384,
        embedder: _Embedder | None = None,
        encryption_key: bytes | Sequence[int] | None = None,
        model_dir: str | None = None,
    ) -> VexlorDB:
        """Open (creating when missing) the database at db_path.

        embedder: any object with encode(text). At embedding_dim 64 the
        built-in model is attached and embeds every text, so the object is
        never called.

        encryption_key: 32 bytes that turn on encryption at rest. Sealed: memory
        texts, metadata, embeddings, sources and emotional states, conversation
        turns (content and role), task titles, session summaries and metadata,
        correction reasons, conflict notes, recall feedback, trusted
        publishers' labels and _log_op payloads, also in the operation log.
        Idempotency keys are stored only in a keyed (HMAC) form. In clear,
        because the knowledge graph, the filters and the lookups match on them:
        entity names, claims, relation types, namespaces, domains, memory
        types, record link types (custom ones too), session client ids,
        substitution category names and member sources, task statuses and
        priorities and identifiers (rids, session, task, conflict and operation
        ids, operation types, actor ids, publisher keys), with timestamps,
        scores and counts."""
    @staticmethod
    def with_default(db_path: str) -> VexlorDB: ...
    def close(self) -> None:
        """Stop the background workers and give up this object's hold on the
        engine; the last holder closes the database. Calling it again does
        nothing."""
    def stats(self, namespace: str | None = None) -> dict[str, int | str]: ...
    def _log_op(self, op_type: str, target_rid: str | None, payload: dict[str, Any]) -> str: ...
    @property
    def _conn(self) -> _ConnectionProxy: ...
    @property
    def actor_id(self) -> str: ...
    @property
    def is_encrypted(self) -> bool: ...
    def has_embedder(self) -> bool: ...
    def set_embedder(self, embedder: _Embedder) -> None:
        """Attach a host embedder (called once to check its dimension). With
        the built-in model attached (embedding_dim 64) it is not used."""
    def set_embedder_named(self, name: str) -> None:
        """Attach a downloadable model: "potion-base-8M", "potion-base-32M" or
        "potion-multilingual-128M", loaded from the user's cache or first
        downloaded, checked against its pinned SHA-256 digest and cached.
        Every refusal (unknown name, another dimension, a live connection
        proxy, vectors made by another model) comes before any download;
        every failure is a RuntimeError."""
    def status_read_policy(self) -> bool: ...
    def set_status_read_policy(self, exclude_superseded: bool) -> None: ...
    def provenance_gate_mode(self) -> str: ...
    def set_provenance_gate_mode(self, mode: str) -> None: ...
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
        """In-place correction; returns {original_rid, corrected_rid, original_tombstoned, revision_num}."""
    def history(self, rid: str) -> list[dict[str, Any]]:
        """The record's revisions, oldest first."""
    def decay(self, threshold: float = 0.01) -> list[dict[str, Any]]: ...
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
    ) -> dict[str, Any]:
        """{records, next_cursor, limit}: a keyset page in rid order."""
    def list_memories(
        self,
        limit: int = 50,
        offset: int = 0,
        domain: str | None = None,
        memory_type: str | None = None,
        namespace: str | None = None,
        sort_by: str = "created_at",
    ) -> dict[str, Any]:
        """{memories, total, offset}: an offset page, newest (or most important, or most recently used) first."""
    def chain_head(self, namespace: str) -> dict[str, Any] | None: ...

    # Forgetting and record links.
    def forget(self, rid: str) -> bool:
        """Tombstone a memory. True when this call forgot it; False when no
        memory has that rid or it was forgotten already."""
    def link(self, source_rid: str, target_rid: str, link_type: str) -> str:
        """Add a single record-to-record link and return its link_id. Linking
        an existing link again returns its id; one that was unlinked
        (supersedes), rejected or broken by a forgotten endpoint is refused."""
    def unlink(self, source_rid: str, target_rid: str, link_type: str) -> bool:
        """Remove a single link; returns True if a row was changed. A
        supersedes link is retracted rather than deleted."""
    def linked_records(
        self, rid: str, direction: str = "both", link_type: str | None = None
    ) -> list[_LinkedRecord]:
        """Traverse links from rid. direction is "outbound", "inbound" or
        "both"; link_type filters to one type (None = all)."""
    def relate(
        self, src: str, dst: str, rel_type: str = "related_to", weight: float = 1.0
    ) -> str:
        """Add or re-weight the edge src -> dst; returns the claim id, and
        links both names to the active memories that mention them. A name
        longer than 200 bytes (UTF-8) is refused before anything is written
        (RuntimeError "invalid input: relate: an entity name is at most 200
        bytes long, ..."): no text would be found to mention it."""
    def get_edges(self, entity: str) -> list[_Edge]:
        """The live edges with entity as source or target; the name is
        compared exactly."""
    def search_entities(
        self, pattern: str | None = None, entity_type: str | None = None, limit: int = 20
    ) -> list[_Entity]:
        """Entities whose name contains pattern ('%' and '_' are wildcards;
        letter case is ignored) and whose type equals entity_type, each
        filter applied only when given, most recently seen first, at most
        limit."""
    def link_memory_entity(self, memory_rid: str, entity_name: str) -> None:
        """Record that the memory mentions the entity (an existing link is
        left alone) and add the link to the in-memory graph; neither has to
        exist."""
    def backfill_memory_entities(self) -> int:
        """Link every known entity to every active memory whose text
        mentions it (letter case aside, but a name in capitals whose
        lower-case form is a common word, such as "IS" or "IT", only where
        the text writes it in capitals); returns the number of pairs found,
        links that existed already included."""
    def entity_profile(
        self, entity: str, days: float = 90.0, namespace: str | None = None
    ) -> _EntityProfile:
        """Statistics of the active memories that mention entity within the
        last days days (of one namespace when given). RuntimeError for a name
        that is no entity."""
    def relationship_depth(
        self, entity: str, namespace: str | None = None
    ) -> _RelationshipDepth:
        """Memories and sessions that mention entity, its domains, relation
        types and neighbours, and a depth score in [0, 1]. RuntimeError for a
        name that is no entity."""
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
        """Record a memory and return its rid. Without `embedding` the text is
        embedded by the engine's embedder, else by the host's embedder.

        `idempotency_key` deduplicates caller retries durably: the same key
        with the same payload returns the rid of the first write and writes
        nothing again; the same key with a different payload raises
        IdempotencyConflict."""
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
        the same as record() with no `embedding` and no key."""
    def record_batch(self, inputs: Sequence[dict[str, Any]]) -> list[str]:
        """Record a list of memories (dicts with the keys of record()) as one
        atomic unit: all or none are stored. Returns their rids in input
        order."""
    def get(self, rid: str) -> dict[str, Any] | None:
        """The memory with this rid as a dict, or None. A memory found counts
        as used by the caller for the ranking of recall."""
    def embed(self, text: str) -> list[float]:
        """Embed a text with the configured embedder and return the vector as
        a list of floats."""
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
        """Record a memory and attach links from it ({"target_rid", "link_type"}
        dicts); the first refused link raises, the memory and earlier links
        stay."""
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
        """Like record_with_links, but returns (rid, results): one dict per
        link with "result" ("inserted", "already_exists" or "failed"),
        "target_rid", "link_type" and, when failed, "error"."""
    def reify_supersedes_links(self) -> int:
        """Turn metadata "supersedes" declarations into supersedes links;
        returns how many declarations have their link."""
    # Storage tiers, the vector index and the leak audit.
    def archive(self, rid: str) -> bool:
        """Move an active hot memory to the cold tier (hidden from vector
        search); False when the rid names no active memory of the hot tier."""
    def hydrate(self, rid: str) -> bool:
        """Move a cold memory back to the hot tier; False when the rid names
        no memory of the cold tier."""
    def evict(self, max_active: int) -> list[str]:
        """Archive active hot memories, lowest keep score first, until at most
        max_active are left; returns the rids archived, in order."""
    def extract_ops_since(
        self,
        since_hlc: bytes | bytearray | Sequence[int] | None = None,
        since_op_id: str | None = None,
        exclude_actor: str | None = None,
        limit: int = 1000,
    ) -> list[_OpDict]:
        """The operation-log entries after a cursor (the hlc and op_id of the
        last op dict received from this database; none: from the start),
        without those of origin exclude_actor, at most limit. Entries come
        in the order this log received them: clock order for this database's
        own operations, and ops it applied from a peer after them, so they
        pass along chains of peers. Content is exported in the clear."""
    def apply_ops(self, ops: Sequence[_OpDict]) -> _ApplyResult:
        """Apply a peer's op dicts in order; each is applied whole or not at
        all, and an op whose op_id the log holds is skipped (so is a
        reinforcement a newer one the log holds stands for). The first op
        that fails raises, the ops before it staying applied; a missing
        required key raises ValueError and applies nothing. With the meta
        key authoritative_origin_actor set, a batch holding a changing op of
        another origin is refused whole. The host's transport is the trust
        boundary: ops are applied as given."""
    def get_peer_watermark(self, peer_actor: str) -> _Watermark | None:
        """The stored cursor of a peer, or None."""
    def set_peer_watermark(
        self, peer_actor: str, hlc: bytes | bytearray | Sequence[int], op_id: str
    ) -> None:
        """Store the cursor of a peer, replacing the previous one."""
    def rebuild_vec_index(self) -> int: ...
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
    ) -> list[dict[str, Any]]: ...
    def recall_text(
        self,
        query: str,
        top_k: int = 10,
        *,
        namespace: str | None = None,
        domain: str | None = None,
        source: str | None = None,
    ) -> list[dict[str, Any]]:
        """Recall by a text query embedded with the configured embedder."""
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
    ) -> list[dict[str, Any]]:
        """Query builder API: composable recall with keyword arguments."""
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
        """Refine a previous recall using a follow-up query."""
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
    ) -> list[dict[str, Any]]:
        """Recall with record-link expansion (expand_links 0 = recall())."""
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
        """Recall with confidence, coverage and refinement hints."""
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
        """Record feedback on a recall result for adaptive learning
        ("irrelevant" exactly is negative, any other text positive)."""
    def reject_recalled(self, rids: Sequence[str]) -> int:
        """Reject served results as irrelevant; returns how many labels
        were recorded (rids not served within the horizon record nothing)."""
    def run_learning(self) -> str:
        """Run the learning loop once; returns its report as compact JSON."""
    def learned_weights(self) -> _LearnedWeights:
        """Get the current learned scoring weights."""
    def last_learning_report(self) -> str | None:
        """The most recent learning report (JSON), or None."""
    def rebuild_graph_index(self) -> int:
        """Rebuild the in-memory knowledge graph; returns its node count."""
    def repair_tool_call_artifacts(self, dry_run: bool = True) -> _RepairReport:
        """Cut leaked tool-call serialisations from stored texts, embed the
        cleaned texts again (with the engine's embedder) and keep an audit
        row per change; a dry run changes nothing. Rows changed meanwhile
        are skipped and left for a later pass."""
    def recalibrate_unused_importance(self, dry_run: bool = True) -> _ImportanceRecalibration:
        """Lower the importance of stale, rarely accessed memories above 0.5
        towards a ceiling in [0.7, 1.0]; a dry run changes nothing."""
    def split_oversized_episodes(self, dry_run: bool = True, min_chars: int = 1500) -> _SplitReport:
        """Record the atomic facts of each active episodic memory of at
        least min_chars characters as semantic memories linked to it
        (derived_from), then mark the episode consolidated; a dry run changes
        nothing. A rerun after a failure records no fact twice."""
    def auto_resolve_conflicts(self, dry_run: bool = True) -> _ConflictBurndown:
        """Resolve the unambiguous open conflicts (the newer memory wins) and
        leave the others for an operator; a dry run changes nothing."""
    def prune_triggers(self, dry_run: bool = True, max_pending: int = 64) -> _TriggerPrune:
        """Expire the overdue pending triggers, then the least urgent (oldest
        first among equals) above max_pending; a dry run changes nothing."""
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
        """One maintenance cycle: a think cycle, entity backfill, auto-relate,
        conflict burn-down, trigger pruning and importance recalibration,
        and (only when asked for) splitting and artifact repair. The backfill
        and auto-relate look only at what changed since their last pass:
        entities_linked counts the pairs matched in this pass,
        relations_upserted the relations written. A failing
        step adds a line to errors; the others still run. Returns the stored
        report as compact JSON with the keys ran_at, think_consolidations,
        think_conflicts_found, think_triggers_expired, entities_linked,
        relations_upserted, conflicts, triggers, importance, split, repair
        and errors."""
    def last_maintenance_cycle(self) -> str | None:
        """The last stored maintenance report (JSON text), or None."""
    def auto_relate(self, dry_run: bool = True, max_edges: int = 500) -> dict[str, Any]:
        """{"dry_run": bool, "pairs_considered": int, "edges_upserted": int}."""
    def knowledge_gaps(
        self,
        min_count: int = 3,
        max_avg_top_score: float = 0.4,
        limit: int = 20,
        namespace: str | None = None,
    ) -> list[dict[str, Any]]:
        """Queries asked often and answered poorly."""
    def audit_leak_candidates(self, max_rids: int = 100) -> dict[str, Any]:
        """{"window_floor": float | None, "candidate_count": int,
        "candidate_rids": list[str], "damaged_count": int, "damaged_rids": list[str]}:
        the candidates newest first, at most max_rids; on an encrypted database the
        damaged memories (a sealed value that no longer opens), in rid order, at most
        max_rids."""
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
        """Compact JSON text with the keys narrative_head, top_decisions,
        open_conflicts, open_conflict_count, pending_triggers,
        pending_trigger_count and last_maintenance ("{}" should the report
        fail to serialise)."""
    def what_changed_since(
        self, since: float, namespace: str | None = None, snippet_chars: int = 240
    ) -> str:
        """Compact JSON text with the keys since, new_records (active records
        created strictly after since, oldest first) and status_transitions
        (supersessions recorded strictly after since, oldest first)."""
    def draft_memories_from_summary(
        self, summary: str, namespace: str = "default", domain: str = "general"
    ) -> list[str]:
        """Records the facts of a session summary as provisional semantic
        memories; returns their rids in fact order. A repeat of the same call
        returns the same rids and writes nothing new."""
    # Working state: the conversation buffer and the task list.
    def record_turn(self, namespace: str, role: str, content: str, max_turns: int = 10) -> int:
        """Append a conversation turn to the namespace's buffer, keeping the
        last max_turns turns (0 keeps all); returns the turn id."""
    def recent_turns(self, namespace: str, limit: int = 10) -> list[_Turn]:
        """The last limit turns of a namespace, oldest first."""
    def clear_turns(self, namespace: str) -> int:
        """Clear a namespace's conversation buffer; returns the rows removed."""
    def task_add(
        self, namespace: str, title: str, priority: str = "medium", parent_id: str | None = None
    ) -> str:
        """Create an open task; returns its id."""
    def task_update(
        self, id: str, status: str | None = None, priority: str | None = None
    ) -> bool:
        """Update status and/or priority; False for an unknown id or when
        neither is given."""
    def task_list(self, namespace: str, status: str | None = None) -> list[_Task]:
        """The namespace's tasks (of status, when given): critical, high,
        medium, then the rest; newest first within a priority."""
    def task_get(self, id: str) -> _Task | None: ...
    def task_delete(self, id: str) -> bool:
        """True when a task was deleted; its subtasks are kept."""
    # Sessions.
    def session_start(
        self,
        namespace: str = "default",
        client_id: str = "default",
        metadata: dict[str, Any] | None = None,
    ) -> str:
        """Start a session for the client in the namespace; memories recorded
        there while it is active carry its id. Returns the session id;
        RuntimeError when the client already has an active session there,
        TypeError when metadata is not a dict."""
    def session_end(self, session_id: str, summary: str | None = None) -> dict[str, Any]:
        """End a session; returns {"session_id": str, "duration_secs": float,
        "memory_count": int, "avg_valence": float, "topics": list[str]}. A
        session that already ended returns the values stored then;
        RuntimeError for an unknown id."""
    def active_session(
        self, namespace: str = "default", client_id: str = "default"
    ) -> dict[str, Any] | None:
        """The client's active session: {"session_id", "namespace",
        "client_id", "status", "started_at", "ended_at", "summary",
        "avg_valence", "memory_count", "topics", "metadata"}, or None."""
    def session_history(
        self, namespace: str = "default", client_id: str = "default", limit: int = 10
    ) -> list[dict[str, Any]]:
        """The client's sessions of every status (dicts as active_session
        returns), newest start first, at most limit."""
    def session_abandon_stale(self, max_age_hours: float = 24.0) -> int:
        """Mark abandoned every active session started more than
        max_age_hours ago; returns how many were marked."""
    # Cognition: mined patterns and the personality traits.
    def get_patterns(
        self, pattern_type: str | None = None, status: str | None = None, limit: int = 50
    ) -> list[_Pattern]:
        """Patterns of the given type and status ("active" or "stale"), each
        filter only when given; highest confidence first, at most limit."""
    def get_personality(self) -> _Personality:
        """The four traits (attentiveness, depth, energy, warmth, by name) as
        stored; updated_at is the latest change (0.0 when none)."""
    def derive_personality(self) -> _Personality:
        """Recompute the traits from the store (the first derivation sets
        them, later ones move each 15 % towards its new value), store and
        return them in the order warmth, depth, energy, attentiveness."""
    def set_personality_trait(self, name: str, score: float) -> bool:
        """Set a trait's score, clamped to [0, 1]; False when no trait has
        that name. RuntimeError for a NaN or infinite score."""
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
        memory lies in it), most urgent priority first, then newest
        detection first; at most limit."""
    def get_conflict(self, conflict_id: str) -> _Conflict | None: ...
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
        "keep_both" forgets none, "merge" records new_text as a new memory
        and forgets both. RuntimeError for an unknown or closed conflict, an
        unknown strategy, merge without new_text or a winner that is not
        one of the live memories of the conflict."""
    def dismiss_conflict(self, conflict_id: str, note: str | None = None) -> None:
        """Close an open conflict as no real contradiction; a closed one is
        left as it is. RuntimeError for an unknown conflict id."""
    def scan_conflicts(self) -> list[_Conflict]:
        """Run the memory conflict detectors once; returns the conflicts
        this scan created."""
    def reclassify_conflict(self, conflict_id: str, new_type: str) -> _Reclassification:
        """Set the conflict's kind (and its priority from the kind) and learn
        category members from the words in which its memories differ.
        RuntimeError for an unknown conflict id."""
    def substitution_categories(self) -> list[_SubstitutionCategory]:
        """Every substitution category, by name; member_count counts active
        members."""
    def substitution_members(self, category_name: str) -> list[_SubstitutionMember]:
        """The category's members in every status, highest confidence
        first; empty for an unknown name."""
    def learn_category_members(
        self,
        category_name: str,
        members: Sequence[tuple[str, float]],
        source: str = "llm_suggested",
    ) -> int:
        """Add (token, confidence) members, creating the category when
        missing; returns the number added. The source "seed" is refused
        (RuntimeError); "llm_suggested" members stay pending."""
    def reset_category_to_seed(self, category_name: str) -> int:
        """Delete every member not from the seed; returns how many.
        RuntimeError for an unknown name."""
    # The think cycle, and the triggers it stores.
    def think(self, config: _ThinkConfig | dict[str, Any] | None = None) -> _ThinkResult:
        """One think cycle: expire overdue triggers, run the detectors, the
        conflict scans, consolidation (at most consolidation_limit
        consolidations), optional pattern mining, one learning run and the
        personality; store every trigger not cooling down and return the most
        urgent (at most max_triggers). Unknown config keys are ignored."""
    def deliver_trigger(self, trigger_id: str) -> bool:
        """pending -> delivered; False when no pending trigger has the id."""
    def acknowledge_trigger(self, trigger_id: str) -> bool:
        """delivered -> acknowledged; False otherwise."""
    def act_on_trigger(self, trigger_id: str) -> bool:
        """delivered or acknowledged -> acted (final); False otherwise."""
    def dismiss_trigger(self, trigger_id: str) -> bool:
        """pending, delivered or acknowledged -> dismissed (final); False
        otherwise."""
    def get_pending_triggers(self, limit: int = 10) -> list[_PersistedTrigger]:
        """Pending triggers, most urgent first."""
    def get_trigger_history(
        self, trigger_type: str | None = None, limit: int = 50
    ) -> list[_PersistedTrigger]:
        """Triggers of every status, newest first, optionally of one type."""
    # Temporal listings and procedural memory.
    def stale(
        self, days: float = 30.0, limit: int = 50, namespace: str | None = None
    ) -> list[dict[str, Any]]:
        """Important active memories (importance at least 0.3) not accessed
        for days days, most important first; 18-key memory dicts. Reading
        them changes nothing."""
    def upcoming(
        self, days: float = 7.0, limit: int = 50, namespace: str | None = None
    ) -> list[dict[str, Any]]:
        """Active memories due within the next days days, soonest first;
        18-key memory dicts (without the due time)."""
    def surface_procedural(
        self,
        query_embedding: Sequence[float],
        query_text: str | None = None,
        domain: str | None = None,
        top_k: int = 5,
        namespace: str | None = None,
    ) -> list[dict[str, Any]]:
        """Procedural memories nearest the query, as recall result dicts;
        surfacing does not reinforce them."""
    def record_procedural(
        self,
        text: str,
        embedding: Sequence[float] | None = None,
        domain: str = "general",
        task_context: str = "",
        effectiveness: float = 0.5,
        namespace: str = "default",
    ) -> str:
        """Record how a task is done with its effectiveness (clamped to 0..1;
        a non-finite value raises RuntimeError); the text is embedded when no
        embedding is given. Returns the rid."""
    def reinforce_procedural(self, rid: str, outcome: float) -> bool:
        """Fold an outcome into a procedure's strength (30 % of the gap);
        False when the rid names no active procedural memory."""
    def procedural_stats(self, namespace: str | None = None) -> list[dict[str, Any]]:
        """[{"domain": str, "count": int, "avg_effectiveness": float}], the
        largest count first."""
    def skill_outcome_count(self) -> int: ...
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
        """Write a sealed pack of this database (or of one namespace) to
        dest_path, which must not exist; only live memories and the knowledge
        they carry are copied. The embedder fields default to the recorded
        identity. Returns the manifest with its content digest (over every row
        of the pack but the manifest's) and row count. A pack is published in
        clear: an encrypted database raises RuntimeError and writes nothing."""
    def mount_pack(
        self, path: str, allow_unverified_embedder: bool = False, skip_content_digest: bool = False
    ) -> str:
        """Mount a sealed pack read-only; returns "origin@version".
        PackEmbedderMismatch when its vectors are not provably in this
        database's space (allow_unverified_embedder covers unproven, never a
        proven mismatch); PackAlreadyMounted, PackSignatureInvalid. A file
        holding any table, index, view or trigger that a pack does not have is
        refused. With skip_content_digest, or a digest of an earlier version,
        the pack is never at the signed tier."""
    def unmount_pack(self, pack_id: str) -> bool: ...
    def unmount_all_packs(self) -> int: ...
    def mounted_packs(self) -> list[_MountedPack]:
        """In mount order."""
    def install_pack(self, path: str) -> str:
        """Copy the pack into pack_dir(), mount it and record it so that it
        mounts again at every open; returns the pack id. RuntimeError for an
        in-memory database."""
    def uninstall_pack(self, pack_id: str) -> bool:
        """Unmount, forget and delete an installed pack; False when it was
        not installed."""
    def installed_packs(self) -> list[_InstalledPack]:
        """In installation order, mounted or not."""
    def pack_dir(self) -> str | None:
        """The directory of installed packs; None for an in-memory database."""
    def remount_installed(self) -> list[_RemountOutcome]: ...
    @staticmethod
    def read_pack_manifest(path: str) -> _PackManifest: ...
    @staticmethod
    def generate_pack_keypair() -> tuple[str, str]:
        """(secret_hex, public_hex), 64 lower-case hex digits each; nothing
        is stored."""
    @staticmethod
    def sign_pack(path: str, secret_key_hex: str) -> str:
        """Sign a sealed pack in place; returns the public key hex."""
    @staticmethod
    def sign_bytes(secret_key_hex: str, data: bytes) -> str:
        """The Ed25519 signature of data as 128 hex digits."""
    @staticmethod
    def verify_bytes(pubkey_hex: str, data: bytes, signature_hex: str) -> bool:
        """False for a wrong signature; RuntimeError only for a malformed
        key or signature text."""
    @staticmethod
    def pubkey_of(secret_key_hex: str) -> str: ...
    def trust_publisher(self, pubkey_hex: str, label: str | None = None) -> None:
        """Packs validly signed by this key mount at the signed tier from now
        on."""
    def untrust_publisher(self, pubkey_hex: str) -> bool: ...
    def trusted_publishers(self) -> list[_TrustedPublisher]:
        """In the order they were trusted."""
    def pack_context(self) -> str | None:
        """The prompt block of the mounted packs' coverage and rules; None
        when no mounted pack declares either."""
    def adopt_embedder_identity(self) -> str:
        """Record the attached embedder's identity as this database's;
        returns its digest."""
    def embedder_identity(self) -> _EmbedderIdentity | None: ...

class TenantManager:
    """Multi-tenant manager that creates isolated database objects per tenant.

    Each tenant has a separate SQLite database file, "<tenant_id>.db", under
    the base directory, and optionally its own 32-byte encryption key and
    embedding dimension. The registry lives in this object only. A base
    directory the manager creates is 0700 (an existing one keeps its mode),
    and every file of a tenant (database, -wal, -shm, -hnsw, pack
    directory) is owner-only whatever the umask; registered keys are wiped
    from memory when replaced or when the manager goes away."""

    def __new__(cls, base_dir: str, embedding_dim: int = 384) -> TenantManager:
        """Create base_dir (and its missing parents); OSError when it cannot."""
    def register_tenant(
        self,
        tenant_id: str,
        encryption_key: bytes | bytearray | Sequence[int] | None = None,
        embedding_dim: int | None = None,
    ) -> None:
        """Register (or replace) a tenant's key and dimension; ValueError for
        a key that is not exactly 32 bytes, the earlier registration kept."""
    def get(self, tenant_id: str, embedder: _Embedder | None = None) -> VexlorDB:
        """Open the tenant's database as a new VexlorDB (encrypted when it was
        registered with a key). ValueError for an id that is not a single
        file name: empty, "." or "..", holding "/", NUL, "?", "#" or "%", or
        too long for the names of the tenant's files (more than 243 bytes on
        most file systems). OSError when a file of the tenant is a symbolic
        link. A failed open leaves no file behind."""
    def discovered_tenants(self) -> list[str]:
        """The ids of the tenant database files in the base directory, sorted."""

@final
class Trigger:
    """Python-visible Trigger class."""

    @property
    def trigger_type(self) -> str: ...
    @property
    def reason(self) -> str: ...
    @property
    def urgency(self) -> float: ...
    @property
    def source_rids(self) -> list[str]: ...
    @property
    def suggested_action(self) -> str: ...
    @property
    def context(self) -> dict[str, Any]: ...

def check_decay_triggers(
    db: VexlorDB,
    importance_threshold: float = 0.5,
    decay_threshold: float = 0.1,
    max_triggers: int = 5,
) -> list[Trigger]:
    """Decay-review triggers, most urgent first; stores nothing."""

def check_consolidation_triggers(db: VexlorDB, min_active_memories: int = 10) -> list[Trigger]:
    """Zero or one consolidation-readiness trigger; stores nothing."""

def check_all_triggers(
    db: VexlorDB,
    importance_threshold: float = 0.5,
    decay_threshold: float = 0.1,
    max_triggers: int = 5,
) -> list[Trigger]:
    """The most urgent triggers of all eight detectors; stores no trigger
    (the redundancy detector files the conflicts it finds)."""

class Backpressure(RuntimeError): ...
class CorrectionDeferredDuringReembed(RuntimeError): ...
class BatchDeferredDuringReembed(RuntimeError): ...
class IdempotencyConflict(RuntimeError): ...
class InvalidIdempotencyKey(RuntimeError): ...
class ProvenanceInconsistent(RuntimeError): ...
class RecallContended(RuntimeError): ...
class PackEmbedderMismatch(RuntimeError): ...
class PackAlreadyMounted(RuntimeError): ...
class PackSignatureInvalid(RuntimeError): ...

# Consolidation.
def consolidate(
    db: VexlorDB,
    sim_threshold: float = 0.6,
    time_window_days: float = 7.0,
    min_cluster_size: int = 2,
    limit: int = 100,
    dry_run: bool = False,
) -> list[dict[str, Any]]:
    """Merge each cluster of related memories (at most limit candidates)
    into one semantic summary memory and demote the sources; returns per
    cluster {"cluster_size", "consolidated_rid", "entities_linked",
    "importance", "source_rids", "summary"}, or with dry_run, writing
    nothing, {"cluster_size", "preview_summary", "source_rids", "texts"}."""

def find_consolidation_candidates(
    db: VexlorDB,
    sim_threshold: float = 0.6,
    time_window_days: float = 7.0,
    min_cluster_size: int = 2,
    limit: int = 100,
) -> list[list[_MemoryWithEmbedding]]:
    """The clusters consolidate would merge, as lists of memory dicts."""

def _cosine_similarity(a: Sequence[float], b: Sequence[float]) -> float: ...
def _extractive_summary(memories: Sequence[_MemoryWithEmbedding]) -> str: ...
def _find_clusters(
    memories: Sequence[_MemoryWithEmbedding],
    sim_threshold: float = 0.6,
    time_window_days: float = 7.0,
    min_cluster_size: int = 2,
    max_cluster_size: int = 10,
) -> list[list[_MemoryWithEmbedding]]: ...
