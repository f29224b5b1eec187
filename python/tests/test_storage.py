"""Storage tiers (archive, hydrate, evict), the vector index rebuild and the
leak audit, from Python. Memories are written as rows through db._conn."""

from __future__ import annotations

import inspect
import struct
import time

import pytest

import vexlordb

DIM = 4
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def insert(db, rid, vector=None, *, status="active", tier="hot", namespace="default",
           importance=0.5, created_at=None):
    """One memory row; its vector is not published to the index."""
    blob = "NULL" if vector is None else f"x'{struct.pack(f'<{len(vector)}f', *vector).hex()}'"
    now = time.time() if created_at is None else created_at
    db._conn.execute(
        "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
        f"last_access, consolidation_status, storage_tier, namespace) VALUES (?, 'episodic', "
        f"'text', {blob}, ?, ?, ?, ?, ?, ?, ?)",
        (rid, now, now, importance, now, status, tier, namespace),
    )


def row(db, rid):
    return db._conn.execute(
        "SELECT storage_tier, embedding, updated_at FROM memories WHERE rid = ?", (rid,)
    ).fetchone()


def op_types(db):
    rows = db._conn.execute("SELECT op_type, target_rid, payload FROM oplog ORDER BY hlc").fetchall()
    return [(r["op_type"], r["target_rid"]) for r in rows]


@pytest.fixture
def db(open_db, monkeypatch):
    # No compaction folds the delta list while a test counts its entries.
    monkeypatch.setenv("VEXLORDB_MAX_DIRTY_AGE_SECS", "3600")
    return open_db(embedding_dim=DIM)


def test_archive_then_hydrate_restores_the_embedding_bytes(db):
    vector = [-0.0, 1e-45, 0.1, 123.456]  # a negative zero and a subnormal among them
    insert(db, "r", vector)
    original = row(db, "r")["embedding"]

    assert db.archive("r") is True
    cold = row(db, "r")
    assert cold["storage_tier"] == "cold"
    assert cold["embedding"].startswith(ZSTD_MAGIC)
    assert db.archive("r") is False  # already cold

    assert db.hydrate("r") is True
    hot = row(db, "r")
    assert hot["storage_tier"] == "hot"
    assert hot["embedding"] == original
    assert db.hydrate("r") is False  # already hot
    assert op_types(db) == [("archive", "r"), ("hydrate", "r")]
    assert hot["updated_at"] >= cold["updated_at"]


def test_a_cold_memory_leaves_the_vector_index_until_hydrated(db):
    for i in range(3):
        insert(db, f"r{i}", [1.0 + i, 0.0, 0.0, 0.5])
    assert db.rebuild_vec_index() == 3
    entries = db.stats()["vec_index_entries"]

    assert db.archive("r1") is True
    assert db.stats()["archived_memories"] == 1
    assert db.stats()["vec_index_entries"] == entries + 1  # a tombstone
    assert db.rebuild_vec_index() == 2

    assert db.hydrate("r1") is True
    assert db.stats()["archived_memories"] == 0
    assert db.rebuild_vec_index() == 3


def test_only_live_memories_get_a_vector_when_hydrated(db):
    insert(db, "forgotten", [1, 2, 3, 4], status="tombstoned")
    insert(db, "kept", [4, 3, 2, 1])
    assert db.archive("kept") is True
    db._conn.execute(
        "UPDATE memories SET embedding = (SELECT embedding FROM memories WHERE rid = 'kept'), "
        "storage_tier = 'cold' WHERE rid = 'forgotten'"
    )
    entries = db.stats()["vec_index_entries"]

    assert db.hydrate("forgotten") is True
    assert row(db, "forgotten")["storage_tier"] == "hot"
    assert db.stats()["vec_index_entries"] == entries  # nothing published
    assert db.hydrate("kept") is True
    assert db.stats()["vec_index_entries"] == entries + 1


def test_archive_needs_an_active_hot_memory_with_an_embedding(db):
    insert(db, "consolidated", [1, 0, 0, 0], status="consolidated")
    insert(db, "forgotten", [1, 0, 0, 0], status="tombstoned")
    insert(db, "bare")
    for rid in ("consolidated", "forgotten", "missing"):
        assert db.archive(rid) is False
    with pytest.raises(RuntimeError, match="^invalid input: memory bare has no stored embedding"):
        db.archive("bare")
    assert row(db, "bare")["storage_tier"] == "hot"
    assert op_types(db) == []


def test_evict_archives_the_lowest_keep_scores_first(db):
    for rid, importance in [("b", 0.2), ("e", 0.9), ("a", 0.1), ("d", 0.7), ("c", 0.3)]:
        insert(db, rid, [1, 0, 0, 0], importance=importance)
    assert db.evict(5) == []
    assert db.evict(10**6) == []
    assert op_types(db) == []

    moved = db.evict(2)
    assert moved == ["a", "b", "c"]
    assert all(type(rid) is str for rid in moved)
    assert [row(db, rid)["storage_tier"] for rid in "abcde"] == ["cold"] * 3 + ["hot"] * 2
    assert db.evict(2) == []


def test_evict_skips_a_memory_without_embedding(db):
    for rid, importance in [("a", 0.2), ("b", 0.3), ("c", 0.9)]:
        insert(db, rid, [1, 0, 0, 0], importance=importance)
    insert(db, "bare", importance=0.0)  # the lowest score, nothing to archive
    assert db.evict(1) == ["a", "b"]
    assert row(db, "bare")["storage_tier"] == "hot"
    assert row(db, "c")["storage_tier"] == "hot"


def test_rebuild_vec_index_counts_hot_live_vectors_of_the_right_length(db):
    assert db.rebuild_vec_index() == 0
    insert(db, "a", [1, 0, 0, 0])
    insert(db, "c", [0, 1, 0, 0], status="consolidated")
    insert(db, "t", [0, 0, 1, 0], status="tombstoned")
    insert(db, "cold", [0, 0, 0, 1], tier="cold")
    insert(db, "short", [1, 1])
    insert(db, "bare")
    assert db.rebuild_vec_index() == 2


def test_audit_of_an_empty_log(db):
    insert(db, "r", [1, 0, 0, 0])
    audit = db.audit_leak_candidates()
    assert audit == {"window_floor": None, "candidate_count": 0, "candidate_rids": [],
                     "damaged_count": 0, "damaged_rids": [], "damaged_value_count": 0,
                     "damaged_values": []}
    assert list(audit) == ["window_floor", "candidate_count", "candidate_rids", "damaged_count",
                           "damaged_rids", "damaged_value_count", "damaged_values"]


def test_audit_flags_records_in_the_window_without_provenance(db):
    op = db._log_op("note", None, {})
    db._conn.execute("UPDATE oplog SET timestamp = 1000.0 WHERE op_id = ?", (op,))
    insert(db, "old", created_at=999.0)
    insert(db, "linked", created_at=2000.0)
    db._log_op("link", "linked", {})
    insert(db, "recorded", created_at=2500.0)
    db._log_op("record", "recorded", {})
    insert(db, "replicated", created_at=2600.0)
    db._conn.execute(
        "INSERT INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
        "VALUES ('replicated', 'record', 'peer', 0)"
    )
    insert(db, "stray", created_at=3000.0, status="tombstoned", tier="cold")

    audit = db.audit_leak_candidates()
    assert audit == {"window_floor": 1000.0, "candidate_count": 2,
                     "candidate_rids": ["stray", "linked"], "damaged_count": 0, "damaged_rids": [],
                     "damaged_value_count": 0, "damaged_values": []}
    assert type(audit["window_floor"]) is float
    assert db.audit_leak_candidates(1)["candidate_rids"] == ["stray"]
    assert db.audit_leak_candidates(max_rids=0) == {
        "window_floor": 1000.0, "candidate_count": 2, "candidate_rids": [], "damaged_count": 0,
        "damaged_rids": [], "damaged_value_count": 0, "damaged_values": []}
    assert db.audit_leak_candidates(2**64 - 1)["candidate_count"] == 2


def test_stats_narrows_only_the_record_counts(db):
    insert(db, "a", [1, 0, 0, 0], namespace="it's")
    insert(db, "b", [1, 0, 0, 0], namespace="it's", status="consolidated")
    insert(db, "c", [1, 0, 0, 0], namespace="other")
    insert(db, "t", namespace="it's", status="tombstoned", tier="cold")
    assert db.archive("a") is True
    whole, quoted = db.stats(), db.stats("it's")
    assert (whole["active_memories"], whole["consolidated_memories"],
            whole["tombstoned_memories"], whole["archived_memories"]) == (2, 1, 1, 2)
    assert (quoted["active_memories"], quoted["consolidated_memories"],
            quoted["tombstoned_memories"], quoted["archived_memories"]) == (1, 1, 1, 2)
    record_counts = {"active_memories", "consolidated_memories", "tombstoned_memories",
                     "archived_memories"}
    assert {k: v for k, v in whole.items() if k not in record_counts} == {
        k: v for k, v in quoted.items() if k not in record_counts}
    assert whole["operations"] == 1


# ---------------------------------------------------------------------------
# The methods' frame

ARGUMENT_ERRORS = [
    (lambda db: db.archive(1), TypeError, "argument 'rid': expected str, got int"),
    (lambda db: db.hydrate(None), TypeError, "argument 'rid': expected str, got NoneType"),
    (lambda db: db.hydrate(b"r"), TypeError, "argument 'rid': expected str, got bytes"),
    (lambda db: db.archive(), TypeError, "VexlorDB.archive() missing 1 required positional argument: 'rid'"),
    (lambda db: db.archive("a", "b"), TypeError, "VexlorDB.archive() takes 1 positional argument but 2 were given"),
    (lambda db: db.evict(), TypeError, "VexlorDB.evict() missing 1 required positional argument: 'max_active'"),
    (lambda db: db.evict(-1), OverflowError, "argument 'max_active': "),
    (lambda db: db.evict(2**64), OverflowError, "argument 'max_active': "),
    (lambda db: db.evict(1.0), TypeError, "argument 'max_active': "),
    (lambda db: db.evict("3"), TypeError, "argument 'max_active': "),
    (lambda db: db.evict(max=3), TypeError, "VexlorDB.evict() got an unexpected keyword argument 'max'"),
    (lambda db: db.rebuild_vec_index(1), TypeError, "VexlorDB.rebuild_vec_index() takes 0 positional arguments but 1 was given"),
    (lambda db: db.audit_leak_candidates(-1), OverflowError, "argument 'max_rids': "),
    (lambda db: db.audit_leak_candidates("5"), TypeError, "argument 'max_rids': "),
    (lambda db: db.audit_leak_candidates(None), TypeError, "argument 'max_rids': "),
]


@pytest.mark.parametrize("call, exc, fragment", ARGUMENT_ERRORS, ids=range(len(ARGUMENT_ERRORS)))
def test_argument_errors_write_nothing(db, call, exc, fragment):
    insert(db, "r", [1, 0, 0, 0])
    with pytest.raises(exc) as info:
        call(db)
    assert type(info.value) is exc
    assert fragment in str(info.value)
    assert op_types(db) == []
    assert row(db, "r")["storage_tier"] == "hot"


MEMBERS = [
    ("archive", ("r",), "($self, rid)"),
    ("hydrate", ("r",), "($self, rid)"),
    ("evict", (0,), "($self, max_active)"),
    ("rebuild_vec_index", (), "($self)"),
    ("audit_leak_candidates", (), "($self, max_rids=100)"),
]


@pytest.mark.parametrize("name, args, signature", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_signature_and_closed_object(open_db, name, args, signature):
    method = getattr(vexlordb.VexlorDB, name)
    assert method.__text_signature__ == signature
    assert method.__doc__
    db = open_db(embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="^VexlorDB is closed$"):
        getattr(db, name)(*args)


def test_closed_check_follows_argument_conversion(db):
    db.close()
    with pytest.raises(OverflowError):
        db.evict(-1)
    with pytest.raises(TypeError):
        db.archive(5)


def test_keyword_arguments(db):
    insert(db, "r", [1, 0, 0, 0])
    assert db.archive(rid="r") is True
    assert db.hydrate(rid="r") is True
    assert db.evict(max_active=0) == ["r"]
    assert inspect.signature(db.audit_leak_candidates).parameters["max_rids"].default == 100
