"""The temporal listings and procedural memory members."""

from __future__ import annotations

import inspect
import math
import time

import pytest

import vexlordb

NO_EMBEDDER = (
    "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For the "
    "built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
    "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., embedding=...), "
    "recall(query_embedding=...)).")
MEMORY_KEYS = ["rid", "type", "text", "created_at", "importance", "valence", "half_life",
               "last_access", "access_count", "consolidation_status", "storage_tier",
               "consolidated_into", "metadata", "namespace", "certainty", "domain", "source",
               "emotional_state"]
DAY = 86400.0


class Host:
    """A host embedder with one fixed direction per text length."""

    def __init__(self, dim: int = 8):
        self.dim = dim
        self.texts: list[str] = []

    def encode(self, text):
        self.texts.append(text)
        return [1.0] + [float(len(text) % 5) / 10] * (self.dim - 1)


def vec(seed: int = 0, dim: int = 8) -> list[float]:
    return [1.0 + seed] + [0.5] * (dim - 1)


def count(db, table: str) -> int:
    return db._conn.execute(f"SELECT COUNT(*) AS n FROM {table}").fetchone()["n"]


def row(db, rid: str) -> dict:
    return db._conn.execute("SELECT * FROM memories WHERE rid = ?", (rid,)).fetchone()


def defaults(method) -> dict:
    return {name: p.default for name, p in inspect.signature(method).parameters.items()
            if p.default is not inspect.Parameter.empty}


def test_signatures_and_defaults(db):
    assert defaults(db.stale) == {"days": 30.0, "limit": 50, "namespace": None}
    assert defaults(db.upcoming) == {"days": 7.0, "limit": 50, "namespace": None}
    assert defaults(db.record_procedural) == {"embedding": None, "domain": "general",
                                              "task_context": "", "effectiveness": 0.5,
                                              "namespace": "default"}
    assert defaults(db.surface_procedural) == {"query_text": None, "domain": None, "top_k": 5,
                                               "namespace": None}
    assert defaults(db.procedural_stats) == {"namespace": None}
    assert list(inspect.signature(db.reinforce_procedural).parameters) == ["rid", "outcome"]
    assert list(inspect.signature(db.skill_outcome_count).parameters) == []


def test_stale_and_upcoming_list_whole_memories_without_due_time(open_db):
    db = open_db(embedding_dim=8)
    old = db.record("old but important", importance=0.8, embedding=vec(1),
                    metadata={"k": [1, 2]})
    due = db.record("dentist appointment", embedding=vec(2))
    now = time.time()
    db._conn.execute("UPDATE memories SET last_access = ? WHERE rid = ?", (now - 40 * DAY, old))
    db._conn.execute("UPDATE memories SET due_at = ?, temporal_kind = 'appointment' WHERE rid = ?",
                     (now + 2 * DAY, due))
    before = row(db, old)

    stale = db.stale()  # 30 days, 50 records
    assert [m["rid"] for m in stale] == [old]
    assert list(stale[0]) == MEMORY_KEYS
    assert stale[0]["metadata"] == {"k": [1, 2]}
    assert stale[0]["text"] == "old but important"
    assert db.stale(days=50.0) == [] and db.stale(limit=0) == []
    assert db.stale(namespace="elsewhere") == []
    after = row(db, old)
    assert (after["last_access"], after["access_count"]) == (before["last_access"],
                                                             before["access_count"])

    upcoming = db.upcoming()  # 7 days, 50 records
    assert [m["rid"] for m in upcoming] == [due]
    assert list(upcoming[0]) == MEMORY_KEYS  # no due time, session id or temporal kind
    assert db.upcoming(1.0) == [] and db.upcoming(0) == []
    assert db.upcoming(7, 0) == []


def test_listing_arguments_are_checked(db):
    with pytest.raises(OverflowError):
        db.stale(limit=-1)
    with pytest.raises(TypeError, match="days"):
        db.upcoming(days="7")
    with pytest.raises(TypeError, match="namespace"):
        db.stale(namespace=3)


def test_record_procedural_defaults_and_clamping(open_db):
    db = open_db(embedding_dim=8)
    rid = db.record_procedural("restart the worker, then drain the queue", embedding=vec())
    r = row(db, rid)
    assert (r["type"], r["domain"], r["namespace"], r["source"], r["half_life"]) == (
        "procedural", "general", "default", "inference", 2419200.0)
    assert (r["importance"], r["certainty"], r["valence"]) == (0.5, 0.5, 0.0)
    assert r["emotional_state"] is None
    assert r["metadata"] == '{"effectiveness":0.5,"source_type":"procedural","task_context":""}'

    high = db.record_procedural("x", vec(1), "ops", "deploys", 1.7, "team")
    r = row(db, high)
    assert (r["importance"], r["certainty"], r["domain"], r["namespace"]) == (1.0, 1.0, "ops",
                                                                              "team")
    assert r["metadata"] == '{"effectiveness":1.7,"source_type":"procedural","task_context":"deploys"}'
    low = db.record_procedural("y", vec(2), effectiveness=-0.2)
    assert row(db, low)["importance"] == 0.0


def test_record_procedural_argument_and_embedder_errors(open_db):
    db = open_db(embedding_dim=8)
    with pytest.raises(TypeError, match="embedding"):
        db.record_procedural("text", embedding="1,2,3")
    with pytest.raises(RuntimeError) as info:
        db.record_procedural("text")
    assert str(info.value) == NO_EMBEDDER
    for bad in (math.nan, math.inf, -math.inf):
        with pytest.raises(RuntimeError, match="effectiveness"):
            db.record_procedural("text", embedding=vec(), effectiveness=bad)
    with pytest.raises(RuntimeError):  # wrong vector length, from the write path
        db.record_procedural("text", embedding=[1.0, 2.0])
    assert count(db, "memories") == 0 and count(db, "oplog") == 0


def test_record_procedural_embeds_with_the_host_embedder(open_db):
    host = Host()
    db = open_db(embedding_dim=8, embedder=host)
    rid = db.record_procedural("tighten the bolts in a star pattern")
    assert host.texts == ["__vexlordb_probe__", "tighten the bolts in a star pattern"]
    assert row(db, rid)["type"] == "procedural"


def test_surface_and_reinforce_procedural(open_db):
    db = open_db(embedding_dim=8)
    procs = [db.record_procedural(f"procedure {i}", embedding=vec(0)) for i in range(7)]
    other = db.record("an episode", embedding=vec(0))
    with pytest.raises(TypeError):
        db.surface_procedural()
    with pytest.raises(TypeError, match="query_embedding"):
        db.surface_procedural("not a vector")

    hits = db.surface_procedural(vec(0))
    assert len(hits) == 5  # top_k 5
    assert all(h["type"] == "procedural" for h in hits)
    assert other not in [h["rid"] for h in db.surface_procedural(vec(0), top_k=20)]
    assert db.surface_procedural(vec(0), domain="cooking") == []

    for _ in range(3):
        assert db.reinforce_procedural(procs[3], 1.0) is True
    assert db.surface_procedural(vec(0), top_k=1)[0]["rid"] == procs[3]
    assert db.surface_procedural(vec(0), query_text="procedure", top_k=7)[0]["rid"] == procs[3]
    assert row(db, procs[3])["importance"] == pytest.approx(1 - 0.5 * 0.7 ** 3)
    assert db.reinforce_procedural("no-such-rid", 1.0) is False
    assert db.reinforce_procedural(other, 1.0) is False
    with pytest.raises(RuntimeError, match="outcome"):
        db.reinforce_procedural(procs[0], math.nan)
    assert row(db, procs[0])["importance"] == 0.5


def test_procedural_stats_and_skill_outcome_count(open_db):
    db = open_db(embedding_dim=8)
    assert db.procedural_stats() == []
    assert db.skill_outcome_count() == 0
    with pytest.raises(TypeError):
        db.skill_outcome_count(1)
    db.record_procedural("a", vec(1), "ops", effectiveness=0.4)
    db.record_procedural("b", vec(2), "ops", effectiveness=0.6)
    db.record_procedural("c", vec(3), "cooking", effectiveness=0.9, namespace="home")
    stats = db.procedural_stats()
    assert [list(s) for s in stats] == [["domain", "count", "avg_effectiveness"]] * 2
    assert [(s["domain"], s["count"]) for s in stats] == [("ops", 2), ("cooking", 1)]
    assert stats[0]["avg_effectiveness"] == pytest.approx(0.5)
    assert [s["domain"] for s in db.procedural_stats("home")] == ["cooking"]
    assert db.procedural_stats("") == []


def test_closed_object(open_db):
    db = open_db(embedding_dim=8)
    db.close()
    with pytest.raises(TypeError, match="embedding"):
        db.record_procedural("x", embedding="abc")
    for call in (db.stale, db.upcoming, db.procedural_stats, db.skill_outcome_count,
                 lambda: db.record_procedural("x"), lambda: db.surface_procedural(vec()),
                 lambda: db.reinforce_procedural("r", 1.0)):
        with pytest.raises(RuntimeError, match="VexlorDB is closed"):
            call()
