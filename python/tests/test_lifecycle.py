"""Corrections, revision history, listings, chain heads, the decay report and
forgetting what a summary was made of, from Python: argument handling, result shapes, and the behaviour callers
rely on. Rows are inserted through the SQL proxy."""

from __future__ import annotations

import inspect
import json
import os
import struct
import time

import pytest
from conftest import drained, run_script

import vexlordb

DIM = 4


def insert(db, rid, text="a memory", *, namespace="default", importance=0.5, created_at=1000.0,
           last_access=None, half_life=604800.0, metadata="{}", status="active", embedding=None,
           memory_type="episodic"):
    db._conn.execute(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, last_access, importance, "
        "half_life, namespace, metadata, consolidation_status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (rid, memory_type, text, created_at, created_at,
         created_at if last_access is None else last_access, importance, half_life, namespace,
         metadata, status),
    )
    if embedding is not None:  # the proxy binds no bytes: a blob literal
        blob = struct.pack(f"<{len(embedding)}f", *embedding).hex()
        db._conn.execute(f"UPDATE memories SET embedding = X'{blob}' WHERE rid = ?", (rid,))


def column(db, sql, params=()):
    row = db._conn.execute(sql, params).fetchone()
    return None if row is None else next(iter(row.values()))


class HostEmbedder:
    def __init__(self):
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return [float(len(text)), 1.0, 2.0, 3.0]


# ---------------------------------------------------------------------------
# Signatures and argument errors

SIGNATURES = {
    "correct": "(rid, reason, new_text=None, metadata_merge=None, new_importance=None, new_valence=None)",
    "history": "(rid)",
    "decay": "(threshold=0.01)",
    "list_records": "(namespace=None, kind=None, drive_id=None, memory_type=None, domain=None, "
                    "since_rid=None, limit=50, order='asc')",
    "list_memories": "(limit=50, offset=0, domain=None, memory_type=None, namespace=None, "
                     "sort_by='created_at')",
    "chain_head": "(namespace)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures(shared_db, name):
    assert str(inspect.signature(getattr(shared_db, name))) == SIGNATURES[name]


ARG_CASES = [
    (lambda db: db.correct("r"), TypeError, "missing 1 required positional argument: 'reason'"),
    (lambda db: db.correct(1, "why", new_importance=0.1), TypeError, "argument 'rid'"),
    (lambda db: db.correct("r", None, new_importance=0.1), TypeError, "argument 'reason'"),
    (lambda db: db.correct("r", "why", new_text=b"x"), TypeError, "argument 'new_text'"),
    (lambda db: db.correct("r", "why", metadata_merge=[1]), TypeError, "argument 'metadata_merge'"),
    (lambda db: db.correct("r", "why", new_importance="high"), TypeError, "argument 'new_importance'"),
    (lambda db: db.correct("r", "why", new_valence=[0.1]), TypeError, "argument 'new_valence'"),
    (lambda db: db.history(), TypeError, "missing 1 required positional argument: 'rid'"),
    (lambda db: db.history(None), TypeError, "argument 'rid'"),
    (lambda db: db.decay("0.1"), TypeError, "argument 'threshold'"),
    (lambda db: db.decay(threshold=None), TypeError, "argument 'threshold'"),
    (lambda db: db.list_records(order=None), TypeError, "argument 'order'"),
    (lambda db: db.list_records(limit=-1), OverflowError, "argument 'limit'"),
    (lambda db: db.list_records(limit=2.0), TypeError, "argument 'limit'"),
    (lambda db: db.list_records(kind=3), TypeError, "argument 'kind'"),
    (lambda db: db.list_records(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda db: db.list_memories(offset=-1), OverflowError, "argument 'offset'"),
    (lambda db: db.list_memories(sort_by=None), TypeError, "argument 'sort_by'"),
    (lambda db: db.list_memories(namespace=1), TypeError, "argument 'namespace'"),
    (lambda db: db.list_memories(1, 2, 3, 4, 5, 6, 7), TypeError, "positional arguments but 7 were given"),
    (lambda db: db.chain_head(), TypeError, "missing 1 required positional argument: 'namespace'"),
    (lambda db: db.chain_head(None), TypeError, "argument 'namespace'"),
]


@pytest.mark.parametrize("call, exc, fragment", ARG_CASES, ids=range(len(ARG_CASES)))
def test_argument_errors(shared_db, call, exc, fragment):
    with pytest.raises(exc) as info:
        call(shared_db)
    assert type(info.value) is exc
    assert fragment in str(info.value)


def test_closed_object_refuses_every_method(open_db):
    db = open_db(embedding_dim=DIM)
    db.close()
    for call in (lambda: db.correct("r", "why", new_importance=0.1), lambda: db.history("r"),
                 lambda: db.decay(), lambda: db.list_records(), lambda: db.list_memories(),
                 lambda: db.chain_head("n")):
        with pytest.raises(RuntimeError, match="^VexlorDB is closed$"):
            call()


ENGINE_REFUSALS = [
    (dict(rid="m1", reason="   ", new_importance=0.1), "correct: `reason` is required and must be non-empty"),
    (dict(rid="m1", reason="why"), "a correction with no changes is a no-op"),
    (dict(rid="m1", reason="why", new_importance=float("nan")),
     "invalid scalar at correct(): new_importance = NaN (must be finite)"),
    (dict(rid="nope", reason="why", new_importance=0.1), "memory not found: memory: nope"),
    (dict(rid="gone", reason="why", new_valence=0.1),
     "memory not found: memory gone is no longer active (forgotten)"),
    (dict(rid="m1", reason="why", new_text="other text"),
     "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder()."),
]


@pytest.mark.parametrize("kwargs, message", ENGINE_REFUSALS, ids=range(len(ENGINE_REFUSALS)))
def test_correct_refusals_change_nothing(open_db, kwargs, message):
    db = open_db(embedding_dim=DIM)
    insert(db, "m1", "stored text", metadata='{"a": 1}')
    insert(db, "gone", status="tombstoned")
    before = db._conn.execute("SELECT * FROM memories ORDER BY rid").fetchall()
    ops = column(db, "SELECT COUNT(*) AS n FROM oplog")
    with pytest.raises(RuntimeError) as info:
        db.correct(**kwargs)
    assert message in str(info.value)
    assert db._conn.execute("SELECT * FROM memories ORDER BY rid").fetchall() == before
    assert column(db, "SELECT COUNT(*) AS n FROM record_revisions") == 0
    assert column(db, "SELECT COUNT(*) AS n FROM oplog") == ops


# ---------------------------------------------------------------------------
# Result shapes

MEMORY_KEYS = [
    ("rid", str), ("type", str), ("text", str), ("created_at", float), ("importance", float),
    ("valence", float), ("half_life", float), ("last_access", float), ("access_count", int),
    ("consolidation_status", str), ("storage_tier", str), ("consolidated_into", type(None)),
    ("metadata", dict), ("namespace", str), ("certainty", float), ("domain", str), ("source", str),
    ("emotional_state", type(None)),
]
CORRECTION_KEYS = [("original_rid", str), ("corrected_rid", str), ("original_tombstoned", bool),
                   ("revision_num", int)]
REVISION_KEYS = [
    ("revision_id", str), ("rid", str), ("revision_num", int), ("prior_text", str),
    ("prior_metadata", dict), ("prior_importance", float), ("prior_valence", float),
    ("reason", str), ("applied_at", float), ("origin_actor", str),
    ("prior_embedding_model", type(None)), ("prior_embedding_hash", type(None)),
]
DECAYED_KEYS = [("rid", str), ("text", str), ("type", str), ("original_importance", float),
                ("current_score", float), ("days_since_access", float)]


def assert_shape(value, keys):
    assert isinstance(value, dict)
    assert list(value) == [k for k, _ in keys]
    for key, kind in keys:
        assert type(value[key]) is kind, (key, value[key])


def test_result_shapes(open_db):
    db = open_db(embedding_dim=DIM)
    insert(db, "m1", "first", metadata='{"a": 1}', half_life=0.0)
    insert(db, "m2", "second", created_at=2000.0, last_access=time.time())

    result = db.correct("m1", "  because  ", new_importance=0.75)
    assert_shape(result, CORRECTION_KEYS)
    assert result == {"original_rid": "m1", "corrected_rid": "m1", "original_tombstoned": False,
                      "revision_num": 1}

    revisions = db.history("m1")
    assert len(revisions) == 1
    assert_shape(revisions[0], REVISION_KEYS)
    assert revisions[0]["reason"] == "because"
    assert revisions[0]["prior_metadata"] == {"a": 1}
    assert revisions[0]["prior_importance"] == 0.5
    assert revisions[0]["origin_actor"] == db.actor_id
    assert db.history("never corrected") == []

    faded = db.decay()
    assert [d["rid"] for d in faded] == ["m1"]
    assert_shape(faded[0], DECAYED_KEYS)
    assert faded[0]["current_score"] == 0.0
    assert faded[0]["original_importance"] == 0.75

    page = db.list_records(limit=1)
    assert list(page) == ["records", "next_cursor", "limit"]
    assert page["limit"] == 1 and type(page["limit"]) is int
    assert page["next_cursor"] == "m1"
    assert_shape(page["records"][0], MEMORY_KEYS)

    page = db.list_memories(limit=1, offset=1)
    assert list(page) == ["memories", "total", "offset"]
    assert (page["total"], page["offset"]) == (2, 1)
    assert [m["rid"] for m in page["memories"]] == ["m1"]
    assert_shape(page["memories"][0], MEMORY_KEYS)

    assert_shape(db.chain_head("default"), MEMORY_KEYS)
    assert db.chain_head("default")["rid"] == "m2"
    assert db.chain_head("empty") is None


# ---------------------------------------------------------------------------
# Corrections

def test_corrections_number_revisions_and_a_merge_repairs_metadata_that_is_not_json(open_db):
    db = open_db(embedding_dim=DIM)
    insert(db, "m1", "stored", metadata='{"z": 0}')
    assert db.correct("m1", "r1", new_importance=0.9)["revision_num"] == 1
    # No merge asked: the stored text is left exactly as it was.
    assert column(db, "SELECT metadata FROM memories WHERE rid = 'm1'") == '{"z": 0}'
    assert db.correct("m1", "r2", metadata_merge={"a": 1, "b": 2})["revision_num"] == 2
    assert db.correct(rid="m1", reason="r3", metadata_merge={"a": None})["revision_num"] == 3
    assert db.list_records()["records"][0]["metadata"] == {"a": None, "b": 2, "z": 0}
    history = db.history("m1")
    assert [h["revision_num"] for h in history] == [1, 2, 3]
    assert [h["reason"] for h in history] == ["r1", "r2", "r3"]
    assert history[0]["prior_metadata"] == {"z": 0}
    assert history[2]["prior_metadata"] == {"a": 1, "b": 2, "z": 0}
    # Metadata that is not JSON is damage: a correction that does not give
    # metadata names it and changes nothing; a merge replaces it.
    insert(db, "m2", "stored", metadata="not json")
    with pytest.raises(RuntimeError, match="^database error: record m2 is damaged: its stored "
                                           "metadata is not JSON$"):
        db.correct("m2", "r", new_importance=0.9)
    assert column(db, "SELECT metadata FROM memories WHERE rid = 'm2'") == "not json"
    assert db.correct("m2", "r", metadata_merge={"a": 1})["revision_num"] == 1
    assert db.get("m2")["metadata"] == {"a": 1}
    assert db.history("m2")[0]["prior_metadata"] == {}


def test_text_correction_with_a_host_embedder(open_db):
    host = HostEmbedder()
    db = open_db(embedding_dim=DIM, embedder=host)
    insert(db, "m1", "old text", embedding=[1.0, 0.0, 0.0, 0.0])
    db.correct("m1", "fix", new_text="a new text")
    assert host.calls == ["__vexlordb_probe__", "a new text"]  # the constructor's check first
    stored = column(db, "SELECT hex(embedding) FROM memories WHERE rid = 'm1'")
    assert struct.unpack("<4f", bytes.fromhex(stored)) == (10.0, 1.0, 2.0, 3.0)
    revision = db.history("m1")[0]
    assert revision["prior_text"] == "old text"
    assert isinstance(revision["prior_embedding_hash"], str) and len(revision["prior_embedding_hash"]) == 64
    assert db.list_records()["records"][0]["text"] == "a new text"


def test_engine_embedder_is_preferred_to_the_host(open_db):
    class Host64(HostEmbedder):
        def encode(self, text):
            return super().encode(text) * 16

    host = Host64()
    db = open_db(embedding_dim=64, embedder=host)  # dimension 64 attaches the built-in model
    insert(db, "m1", "old text")
    db.correct("m1", "fix", new_text="new text")
    assert host.calls == ["__vexlordb_probe__"]  # only the constructor's check
    assert column(db, "SELECT length(embedding) FROM memories WHERE rid = 'm1'") == 64 * 4


def test_same_text_needs_no_embedder(open_db):
    db = open_db(embedding_dim=DIM)
    insert(db, "m1", "unchanged")
    assert db.correct("m1", "why", new_text="unchanged", new_importance=0.2)["revision_num"] == 1
    with pytest.raises(RuntimeError, match="No embedder configured"):
        db.correct("m1", "why", new_text="changed")
    assert [h["revision_num"] for h in db.history("m1")] == [1]


# ---------------------------------------------------------------------------
# Listings and decay

def test_list_records_cursor_walk_and_order(open_db):
    db = open_db(embedding_dim=DIM)
    for rid in ("a", "b", "c"):
        insert(db, rid)
    insert(db, "d", status="tombstoned")
    first = db.list_records(limit=2)
    assert [r["rid"] for r in first["records"]] == ["a", "b"]
    assert first["next_cursor"] == "b"
    second = db.list_records(since_rid=first["next_cursor"], limit=2)
    assert [r["rid"] for r in second["records"]] == ["c"]
    assert second["next_cursor"] is None
    assert [r["rid"] for r in db.list_records(order="DESC")["records"]] == ["c", "b", "a"]
    assert [r["rid"] for r in db.list_records(order="newest")["records"]] == ["a", "b", "c"]
    assert db.list_records(limit=0) == {"records": [], "next_cursor": None, "limit": 0}


def test_list_records_metadata_filters(open_db):
    db = open_db(embedding_dim=DIM)
    insert(db, "1", metadata='{"kind": "goal", "drive_id": "d1"}')
    insert(db, "2", metadata='{"kind": "goal", "drive_id": "d2"}')
    insert(db, "3", metadata='{"kind": "note"}', namespace="other")
    assert [r["rid"] for r in db.list_records(kind="goal")["records"]] == ["1", "2"]
    assert [r["rid"] for r in db.list_records(kind="goal", drive_id="d2")["records"]] == ["2"]
    assert [r["rid"] for r in db.list_records(namespace="other", kind="note")["records"]] == ["3"]
    assert db.list_records(kind="goal' OR '1'='1")["records"] == []


def test_list_memories_pages_are_stable_on_ties(open_db):
    db = open_db(embedding_dim=DIM)
    for i in (3, 0, 6, 1, 5, 2, 4):  # written out of rid order
        insert(db, f"r{i}", importance=0.5, created_at=100.0)
    for sort_by in ("created_at", "importance", "last_access"):
        seen = []
        for offset in range(0, 7, 2):
            page = db.list_memories(limit=2, offset=offset, sort_by=sort_by)
            assert page["total"] == 7
            seen += [m["rid"] for m in page["memories"]]
        assert seen == [f"r{i}" for i in range(6, -1, -1)], sort_by


def test_list_memories_sorting_and_filters(open_db):
    db = open_db(embedding_dim=DIM)
    insert(db, "old", importance=0.9, created_at=100.0, namespace="n")
    insert(db, "new", importance=0.1, created_at=300.0, namespace="n", memory_type="semantic")
    insert(db, "mid", importance=0.5, created_at=200.0)
    rids = lambda page: [m["rid"] for m in page["memories"]]  # noqa: E731
    assert rids(db.list_memories()) == ["new", "mid", "old"]
    assert rids(db.list_memories(sort_by="importance")) == ["old", "mid", "new"]
    assert rids(db.list_memories(sort_by="Importance")) == ["new", "mid", "old"]
    page = db.list_memories(namespace="n", limit=1)
    assert (rids(page), page["total"]) == (["new"], 2)
    assert rids(db.list_memories(memory_type="semantic")) == ["new"]
    assert db.list_memories(offset=10) == {"memories": [], "total": 3, "offset": 10}


def test_decay_threshold(open_db):
    db = open_db(embedding_dim=DIM)
    now = time.time()
    week = 7 * 86400.0
    insert(db, "fresh", importance=0.5, last_access=now)
    insert(db, "faded", importance=0.5, last_access=now - 40 * 86400.0, half_life=week)
    insert(db, "gone", importance=0.5, half_life=0.0, status="tombstoned")
    assert [d["rid"] for d in db.decay()] == ["faded"]
    assert [d["rid"] for d in db.decay(0.0)] == []
    assert sorted(d["rid"] for d in db.decay(threshold=1.0)) == ["faded", "fresh"]
    faded = db.decay()[0]
    assert faded["current_score"] == pytest.approx(0.5 * 2 ** (-40 / 7), rel=1e-4)
    assert faded["days_since_access"] == pytest.approx(40.0, abs=1e-3)


def test_built_in_model_files_leave_with_the_process(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    result = run_script("""
        import os, vexlordb
        db = vexlordb.VexlorDB.with_default(':memory:')
        db.record('the model files are written at first use')
        print(os.getpid())
        print(sorted(os.listdir(os.path.join(os.environ['TMPDIR'], f'vexlordb-{os.geteuid()}'))))
    """)
    assert result.returncode == 0, result.stderr
    pid, listing = result.stdout.splitlines()
    assert f"vexlordb-static-64-v2-{pid}" in listing
    assert os.listdir(tmp_path / f"vexlordb-{os.geteuid()}") == []


def test_a_forgotten_source_is_served_by_no_recall(open_db):
    """A summary of three memories serves none of the words of a forgotten
    one, through any recall method or listing (its keyword and entity links
    included), and with the last of them forgotten it is served no more."""
    db = open_db(":memory:", 64)
    texts = ["Quentin booked the ramen bar for the team lunch on Friday",
             "The team lunch on Friday is at the ramen bar",
             "Team lunch on Friday: the ramen bar"]
    vector = db.embed(texts[1])  # one vector: the three are merged
    rids = [db.record(text, embedding=vector) for text in texts]
    drained(db)
    [made] = vexlordb.consolidate(db, sim_threshold=0.5)
    summary = made["consolidated_rid"]
    assert sorted(made["source_rids"]) == sorted(rids)
    drained(db)

    def served(query):
        """What every way of reading memories serves for `query`."""
        embedding = db.embed(query)
        wide = {"top_k": 10, "include_consolidated": True, "skip_reinforce": True}
        return json.dumps([
            db.recall(query, **wide),
            db.recall(query_embedding=embedding, **wide),
            db.recall_text(query, top_k=10),
            db.query(query, expand_entities=True, **wide),
            db.recall_with_links(query, **wide),
            db.recall_with_response(query, **wide)["results"],
            db.recall_refine(embedding, refinement_text=query, original_rids=rids,
                             top_k=10)["results"],
            db.list_memories(limit=100)["memories"],
        ])

    query = "Quentin booked the ramen bar"
    assert "Quentin" in served(query)
    db.forget(rids[0])
    assert db.get(summary)["text"] == " | ".join(texts[1:])
    assert "Quentin" not in served(query)
    db.forget(rids[1])
    db.forget(rids[2])
    assert db.get(summary)["consolidation_status"] == "tombstoned"
    got = served(query)
    assert not [rid for rid in rids + [summary] if rid in got]
