"""The record methods (record, record_text, record_batch), get and embed."""

from __future__ import annotations

import json
import math
import os
import random
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from conftest import _retired, drained, run_script

import vexlordb
from vexlordb._vexlordb_native import _testing

CLOSED = "VexlorDB is closed"
NO_EMBEDDER = (
    "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For the "
    "built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
    "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., embedding=...), "
    "recall(query_embedding=...)).")
HOST_KEY_REFUSAL = (
    "idempotency_key with a Python-side fallback embedder is not supported: the wrapper "
    "generates the vector outside the engine, so a drift across retries would fake a conflict. "
    "Pass an explicit `embedding`, or attach an engine embedder (bundled/named)."
)
BATCH_KEY_REFUSAL = (
    "idempotency_key on a record_batch item requires an explicit 'embedding': the batch digest "
    "includes the caller's vector (API-byte identity), and a wrapper-generated vector would "
    "make an honest retry a false conflict. Pass the embedding, or use record(text, "
    "idempotency_key=...) for an engine-embedded keyed write."
)
KEY = bytes(range(32))


class Spy:
    """A host embedder that records the texts it was asked to encode."""

    def __init__(self, dim: int):
        self.dim = dim
        self.texts: list[str] = []

    def vector(self, text):
        return [float(len(text) % 7 + 1)] + [0.25] * (self.dim - 1)

    def encode(self, text):
        self.texts.append(text)
        return self.vector(text)


def count(db, table: str) -> int:
    return db._conn.execute(f"SELECT COUNT(*) AS n FROM {table}").fetchone()["n"]


def stored_vector(db, rid: str) -> np.ndarray:
    row = db._conn.execute("SELECT embedding FROM memories WHERE rid = ?", (rid,)).fetchone()
    return np.frombuffer(bytes(row["embedding"]), dtype="<f4")


def vec(seed: int, dim: int = 8) -> list[float]:
    rng = random.Random(seed)
    return [rng.uniform(-1, 1) for _ in range(dim)]


# ---------------------------------------------------------------------------
# Where the vector comes from


def test_a_caller_vector_calls_no_embedder(open_db):
    host = Spy(8)
    db = open_db(embedding_dim=8, embedder=host)
    host.texts.clear()  # the constructor's check
    rid = db.record("given", embedding=vec(1), idempotency_key="k")
    assert host.texts == []
    assert np.allclose(stored_vector(db, rid), np.float32(vec(1)))
    assert db.record("given", embedding=vec(1), idempotency_key="k") == rid


def test_the_engine_embedder_is_preferred_and_keys_replay(path):
    db = vexlordb.VexlorDB.with_default(path)
    try:
        host = Spy(64)
        db.set_embedder(host)
        host.texts.clear()  # the probe of set_embedder
        rid = db.record("embedded by the engine", idempotency_key="k")
        assert host.texts == []
        assert np.allclose(stored_vector(db, rid), db.embed("embedded by the engine"), atol=1e-6)
        assert db.record("embedded by the engine", idempotency_key="k") == rid
        assert count(db, "memories") == 1
        rid2 = db.record_text("record_text too")
        assert host.texts == []
        assert np.allclose(stored_vector(db, rid2), db.embed("record_text too"), atol=1e-6)
    finally:
        db.close()


def test_the_host_embedder_serves_when_the_engine_has_none(open_db):
    host = Spy(8)
    db = open_db(embedding_dim=8, embedder=host)
    host.texts.clear()  # the constructor's check
    rid = db.record("via the host")
    assert host.texts == ["via the host"]
    assert np.allclose(stored_vector(db, rid), np.float32(host.vector("via the host")))
    db.record_text("record_text via the host")
    assert host.texts[1] == "record_text via the host"
    assert db.embed("x") == host.vector("x")


def test_a_keyed_write_never_takes_its_vector_from_the_host(open_db):
    host = Spy(8)
    db = open_db(embedding_dim=8, embedder=host)
    host.texts.clear()  # the constructor's check
    with pytest.raises(ValueError) as info:
        db.record("keyed", idempotency_key="k")
    assert str(info.value) == HOST_KEY_REFUSAL
    assert host.texts == []
    assert count(db, "memories") == 0 and count(db, "oplog") == 0


def test_no_embedder_anywhere(db):
    for call in (lambda: db.record("x"), lambda: db.record_text("x"), lambda: db.embed("x"),
                 lambda: db.record_batch([{"text": "x"}])):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == NO_EMBEDDER
    assert count(db, "memories") == 0


def test_batch_items_take_their_own_vector_or_the_embedder(path):
    db = vexlordb.VexlorDB.with_default(path)
    try:
        rids = db.record_batch([{"text": "embedded here"}, {"text": "given", "embedding": [0.5] * 64}])
        assert np.allclose(stored_vector(db, rids[0]), db.embed("embedded here"), atol=1e-6)
        assert np.allclose(stored_vector(db, rids[1]), 0.5)
        # A keyed item without a vector is refused even with an engine embedder.
        with pytest.raises(ValueError) as info:
            db.record_batch([{"text": "keyed", "idempotency_key": "k"}])
        assert str(info.value) == BATCH_KEY_REFUSAL
        assert count(db, "memories") == 2
    finally:
        db.close()


@pytest.mark.parametrize(
    "make",
    [
        lambda v: np.asarray(v, dtype=np.float32),
        lambda v: np.asarray(v, dtype=np.float64),
        lambda v: np.repeat(np.asarray(v, dtype=np.float32), 2)[::2],  # strided
        lambda v: np.asfortranarray(np.asarray(v, dtype=np.float64)),
        lambda v: tuple(v),
    ],
    ids=["float32", "float64", "strided", "fortran", "tuple"],
)
def test_vectors_of_every_kind(open_db, make):
    db = open_db(embedding_dim=8)
    rid = db.record("one", embedding=make(vec(2)))
    (batch_rid,) = db.record_batch([{"text": "two", "embedding": make(vec(3))}])
    assert np.allclose(stored_vector(db, rid), np.float32(vec(2)))
    assert np.allclose(stored_vector(db, batch_rid), np.float32(vec(3)))


# ---------------------------------------------------------------------------
# Arguments


RECORD_TYPE_ERRORS = [
    ("record", {"text": 1}, "text"),
    ("record", {"text": "t", "embedding": "abc"}, "embedding"),
    ("record", {"text": "t", "metadata": [1]}, "metadata"),
    ("record", {"text": "t", "memory_type": None}, "memory_type"),
    ("record", {"text": "t", "importance": "high"}, "importance"),
    ("record", {"text": "t", "namespace": None}, "namespace"),
    ("record", {"text": "t", "emotional_state": 5}, "emotional_state"),
    ("record", {"text": "t", "idempotency_key": b"k"}, "idempotency_key"),
    ("record_text", {"text": "t", "metadata": "m"}, "metadata"),
    ("record_text", {"text": "t", "domain": None}, "domain"),
    ("record_batch", {"inputs": "abc"}, "inputs"),
    ("record_batch", {"inputs": 5}, "inputs"),
    ("record_batch", {"inputs": [{"text": "t"}, 1]}, "inputs"),
    ("get", {"rid": None}, "rid"),
    ("embed", {"text": 1}, "text"),
]


@pytest.mark.parametrize("method,kwargs,param", RECORD_TYPE_ERRORS)
def test_type_errors_name_the_parameter_even_when_closed(open_db, method, kwargs, param):
    db = open_db(embedding_dim=8)
    for _ in range(2):
        with pytest.raises(TypeError, match=f"^argument '{param}': "):
            getattr(db, method)(**kwargs)
        db.close()


def test_binding_errors_and_the_closed_check(open_db):
    db = open_db(embedding_dim=8, embedder=Spy(8))
    with pytest.raises(TypeError):
        db.record()
    with pytest.raises(TypeError):
        db.record("t", colour="red")
    with pytest.raises(TypeError):
        db.record_text("t", embedding=vec(1))
    db.close()
    for call in (lambda: db.record("t", embedding=vec(1)), lambda: db.record_text("t"),
                 lambda: db.record_batch([]), lambda: db.get("r")):
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call()
    assert db.embed("still served by the host") == Spy(8).vector("still served by the host")


def test_signatures():
    cls = vexlordb.VexlorDB
    assert cls.record.__text_signature__ == (
        "($self, text, memory_type='episodic', importance=0.5, valence=0.0, half_life=604800.0, "
        "metadata=None, embedding=None, namespace='default', certainty=0.8, domain='general', "
        "source='user', emotional_state=None, idempotency_key=None)"
    )
    assert cls.record_text.__text_signature__ == (
        "($self, text, memory_type='episodic', importance=0.5, valence=0.0, half_life=604800.0, "
        "metadata=None, namespace='default', certainty=0.8, domain='general', source='user', "
        "emotional_state=None)"
    )
    assert cls.record_batch.__text_signature__ == "($self, inputs)"
    assert cls.get.__text_signature__ == "($self, rid)"
    assert cls.embed.__text_signature__ == "($self, text)"


# ---------------------------------------------------------------------------
# Refusals write nothing


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"embedding": []}, RuntimeError,
         "invalid embedding at record(): dimension mismatch: expected 8, got 0"),
        ({"embedding": [0.0, 0.0, NAN, 0.0, 0.0, NAN, 0.0, 0.0]}, RuntimeError,
         "invalid embedding at record(): non-finite element NaN at index 2"),
        ({"importance": NAN, "valence": INF}, RuntimeError,
         "invalid scalar at record(): importance = NaN (must be finite)"),
        ({"half_life": -INF}, RuntimeError,
         "invalid scalar at record(): half_life = -inf (must be finite)"),
        ({"idempotency_key": "   "}, vexlordb.InvalidIdempotencyKey,
         "invalid idempotency key: key is empty or whitespace-only"),
        ({"idempotency_key": "k" * 513}, vexlordb.InvalidIdempotencyKey,
         "invalid idempotency key: key is 513 bytes; max 512"),
        ({"idempotency_key": "taken", "text": "another text"}, vexlordb.IdempotencyConflict,
         "same idempotency key with a DIFFERENT payload"),
        ({"source": "inference", "metadata": {"kind": "fact"}}, vexlordb.ProvenanceInconsistent,
         "provenance rejected at "),
    ],
)
def test_refusals_write_nothing(open_db, kwargs, exc, message):
    db = open_db(embedding_dim=8)
    db.record("first", embedding=vec(1), idempotency_key="taken")
    db.set_provenance_gate_mode("enforce")
    before = (count(db, "memories"), count(db, "oplog"), count(db, "idempotency_claims"))
    args = {"text": "first", "embedding": vec(4), **kwargs}
    with pytest.raises(exc) as info:
        db.record(**args)
    assert message in str(info.value)
    assert (count(db, "memories"), count(db, "oplog"), count(db, "idempotency_claims")) == before


def test_batch_is_checked_whole_before_anything_is_written(open_db):
    db = open_db(embedding_dim=8)
    with pytest.raises(ValueError, match="^Each input must have a 'text' key$"):
        db.record_batch([{"text": "first", "embedding": vec(1)}, {"embedding": vec(2)}])
    with pytest.raises(RuntimeError) as info:
        db.record_batch([{"text": "a", "embedding": vec(1)}, {"text": "b", "embedding": [1.0]}])
    assert str(info.value) == (
        "invalid embedding at record_batch(): inputs[1]: dimension mismatch: expected 8, got 1"
    )
    with pytest.raises(TypeError):
        db.record_batch([{"text": "a", "embedding": vec(1), "memory_type": None}])
    assert count(db, "memories") == 0 and count(db, "oplog") == 0
    assert db.record_batch([]) == []


# Items with a key that is no argument of record(), and the end of the refusal:
# the nearest argument when one is close, else the arguments an item takes.
ALL_ARGUMENTS = (": an item takes only the arguments of record() (text, memory_type, importance, "
                 "valence, half_life, metadata, embedding, namespace, certainty, domain, source, "
                 "emotional_state, idempotency_key)")
UNKNOWN_KEYS = [
    ({"namepsace": "work"}, "'namepsace' (did you mean 'namespace'?)"),
    ({"importnace": 0.9}, "'importnace' (did you mean 'importance'?)"),
    ({"Metadata": {}}, "'Metadata' (did you mean 'metadata'?)"),
    ({"half-life": 60}, "'half-life' (did you mean 'half_life'?)"),
    ({"idempotency": "k"}, "'idempotency' (did you mean 'idempotency_key'?)"),
    ({"embeddings": [0.5] * 8}, "'embeddings' (did you mean 'embedding'?)"),
    # What get() and the listings return is no item: their keys are refused.
    ({"rid": "01a2"}, "'rid'" + ALL_ARGUMENTS),
    ({"type": "semantic"}, "'type'" + ALL_ARGUMENTS),
    ({"tags": ["a"]}, "'tags'" + ALL_ARGUMENTS),
    ({3: "x"}, "3" + ALL_ARGUMENTS),
]


@pytest.mark.parametrize("extra, named", UNKNOWN_KEYS, ids=range(len(UNKNOWN_KEYS)))
def test_a_batch_item_with_a_key_record_does_not_take_is_refused_whole(open_db, extra, named):
    spy = Spy(8)
    db = open_db(embedding_dim=8, embedder=spy)
    items = [{"text": "embedded first"}, {"text": "the launch is on Friday", "embedding": vec(1),
                                          **extra}]
    with pytest.raises(TypeError) as info:
        db.record_batch(items)
    assert str(info.value) == f"record_batch() inputs[1] has an unexpected key {named}"
    # Refused before any item was embedded or written.
    assert spy.texts == ["__vexlordb_probe__"]
    assert count(db, "memories") == 0 and count(db, "oplog") == 0


def test_a_memory_read_back_is_no_batch_item(open_db):
    db = open_db(embedding_dim=8)
    rid = db.record("kept", embedding=vec(1))
    with pytest.raises(TypeError, match="^record_batch\\(\\) inputs\\[0\\] has an unexpected key "):
        db.record_batch([db.get(rid)])
    with pytest.raises(TypeError, match="^record_batch\\(\\) inputs\\[0\\] has an unexpected key "):
        db.record_batch(db.list_memories()["memories"])
    # Every argument of record() is a key an item may have.
    item = {"text": "all keys", "memory_type": "semantic", "importance": 0.9, "valence": 0.1,
            "half_life": 60.0, "metadata": {"a": 1}, "embedding": vec(2), "namespace": "work",
            "certainty": 0.7, "domain": "d", "source": "s", "emotional_state": "calm",
            "idempotency_key": "k"}
    (batch_rid,) = db.record_batch([item])
    stored = db.get(batch_rid)
    assert (stored["namespace"], stored["importance"], stored["type"]) == ("work", 0.9, "semantic")
    assert count(db, "memories") == 2


def test_large_batch_converts_every_item_once_while_other_threads_run(open_db):
    # The conversion lets the interpreter lock go between chunks of items: a
    # thread reordering the caller's list runs meanwhile, and the batch
    # still records every item once, as the list stood when it was called.
    import threading

    db = open_db(embedding_dim=8)
    items = [{"text": f"item {i}", "embedding": vec(i % 7 + 1), "metadata": {"i": i}}
             for i in range(300)]
    stop = threading.Event()

    def meddle():
        while not stop.is_set():
            items.reverse()

    thread = threading.Thread(target=meddle)
    thread.start()
    try:
        rids = db.record_batch(items)
    finally:
        stop.set()
        thread.join()
    order = []
    for rid in rids:
        memory = db.get(rid)
        i = memory["metadata"]["i"]
        assert memory["text"] == f"item {i}"
        assert np.allclose(stored_vector(db, rid), np.float32(vec(i % 7 + 1)))
        order.append(i)
    assert order in (list(range(300)), list(range(299, -1, -1)))


def test_large_batch_lets_threads_returning_from_engine_calls_in(open_db):
    # Threads coming back from their engine calls (gets) while a batch
    # converts are let in between its chunks; both sides finish, and every
    # get sees the memory as it was recorded.
    import threading

    db = open_db(embedding_dim=8)
    known = db.record("known", embedding=vec(1), metadata={"k": 1})
    items = [{"text": f"item {i}", "embedding": vec(i % 7 + 1), "metadata": {"i": i}}
             for i in range(2000)]
    stop = threading.Event()
    seen = []

    def reader():
        while not stop.is_set():
            seen.append(db.get(known)["metadata"])

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        rids = db.record_batch(items)
        rids += db.record_batch(items)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert seen and all(m == {"k": 1} for m in seen)
    assert len(set(rids)) == 4000
    assert [db.get(rid)["metadata"]["i"] for rid in rids[:2000:97]] == list(range(0, 2000, 97))


def test_batch_none_values(open_db):
    db = open_db(embedding_dim=8)
    rids = db.record_batch(
        [
            {"text": "null metadata", "embedding": vec(1), "metadata": None},
            {"text": "nones", "embedding": vec(2), "emotional_state": None, "idempotency_key": None},
        ]
    )
    assert db.get(rids[0])["metadata"] is None
    assert db.get(rids[1])["emotional_state"] is None
    assert db.get(db.record("default metadata", embedding=vec(3)))["metadata"] == {}
    assert count(db, "idempotency_claims") == 0


def test_batch_keys_and_conflicts(open_db):
    db = open_db(embedding_dim=8)
    item = {"text": "keyed", "embedding": vec(1), "idempotency_key": "k"}
    rids = db.record_batch([item, dict(item), {"text": "free", "embedding": vec(2)}])
    assert rids[0] == rids[1] != rids[2]
    assert db.record("keyed", embedding=vec(1), idempotency_key="k") == rids[0]
    with pytest.raises(vexlordb.IdempotencyConflict):
        db.record_batch([{"text": "changed", "embedding": vec(1), "idempotency_key": "k"}])
    assert count(db, "memories") == 2


# ---------------------------------------------------------------------------
# Reads


MEMORY_KEYS = [
    ("rid", str), ("type", str), ("text", str), ("created_at", float), ("importance", float),
    ("valence", float), ("half_life", float), ("last_access", float), ("access_count", int),
    ("consolidation_status", str), ("storage_tier", str), ("consolidated_into", type(None)),
    ("metadata", None), ("namespace", str), ("certainty", float), ("domain", str),
    ("source", str), ("emotional_state", None),
]


@pytest.mark.parametrize(
    "fields,metadata_type,emotion_type",
    [
        ({}, dict, type(None)),
        ({"metadata": {"a": [1, 2]}, "emotional_state": "calm"}, dict, str),
        ({"importance": 1, "valence": -1, "half_life": 10, "certainty": 1}, dict, type(None)),
    ],
)
def test_memory_dict_keys_in_order_and_value_types(open_db, fields, metadata_type, emotion_type):
    db = open_db(embedding_dim=8)
    m = db.get(db.record("a memory", embedding=vec(1), **fields))
    assert list(m) == [key for key, _ in MEMORY_KEYS]
    for key, kind in MEMORY_KEYS:
        kind = {"metadata": metadata_type, "emotional_state": emotion_type}.get(key, kind)
        assert type(m[key]) is kind, key
    assert m["text"] == "a memory" and m["consolidation_status"] == "active"
    assert m["storage_tier"] == "hot" and m["access_count"] == 0
    assert m["created_at"] == m["last_access"]
    for key, value in fields.items():
        assert m[key] == value


def test_get_of_an_unknown_rid_is_none(open_db):
    db = open_db(embedding_dim=8)
    assert db.get("no such rid") is None


def test_recorded_vectors_are_searchable_at_once(open_db):
    db = open_db(embedding_dim=8)
    rid = db.record("find me", embedding=vec(5))
    (batch_rid,) = db.record_batch([{"text": "and me", "embedding": vec(6)}])
    assert _testing.nearest(db, vec(5))[0][0] == rid
    assert _testing.nearest(db, vec(6))[0][0] == batch_rid


# A batch that gets SIGINT (Ctrl-C) while it runs, in a process of its own:
# how the call ended, and what the database holds afterwards, also once
# reopened.
INTERRUPTED_BATCH = """
import json, os, signal, threading
import vexlordb
from vexlordb._vexlordb_native import _testing

N = 60_000

def interrupt_in(seconds):
    threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT)).start()

class Embedder:
    calls = 0

    def encode(self, text):
        self.calls += 1
        if self.calls == N + 1:  # the query, then every text of the batch
            interrupt_in(0.5)  # the signal comes during the write
        return [1.0, float(self.calls % 97), 0.5, 0.25]

path, model = {path!r}, {model!r}
embedder = Embedder()
if model == "built-in":
    db = vexlordb.VexlorDB.with_default(path)
else:
    db = vexlordb.VexlorDB(path, embedding_dim=4, embedder=embedder)
    embedder.calls = 0  # the constructor's check of the embedder's dimension
items = [{{"text": f"note {{i}}: Alice Smith met Bob Jones at Acme Corp"}} for i in range(N)]
query = db.embed(items[0]["text"])
if model == "built-in":
    # Timed from the batch's start, so that a slow machine does not send
    # the signal before the batch begins.
    interrupt_in(0.3)  # while the texts are embedded, or the write has begun
try:
    db.record_batch(items)
    ended = "returned"
except KeyboardInterrupt:
    ended = "KeyboardInterrupt"
calls = embedder.calls

def held(db):
    tables = ["memories", "oplog", "entities", "memory_entities", "idempotency_claims"]
    counts = {{t: db._conn.execute(f"SELECT COUNT(*) AS n FROM {{t}}").fetchone()["n"] for t in tables}}
    counts["found"] = len(_testing.nearest(db, query, 5))
    return counts

after = held(db)
later = db.record_batch(items[:3])  # the database goes on working
db.close()
db = vexlordb.VexlorDB.with_default(path) if model == "built-in" else vexlordb.VexlorDB(
    path, embedding_dim=4, embedder=embedder)
print(json.dumps({{"ended": ended, "calls": calls, "after": after,
                   "later": len(later), "reopened": held(db)["memories"]}}))
db.close()
"""


@pytest.mark.parametrize("model", ["built-in", "host"])
def test_an_interrupt_ends_a_batch_with_nothing_of_it_stored(tmp_path, model):
    # Ctrl-C during a long batch ends it before its commit, whether it came
    # while the texts were embedded or while the engine wrote (the host
    # embedder's case, which has embedded every text first): the call raises
    # KeyboardInterrupt and no row, entry, entity, link, claim or vector of
    # the batch remains. The batch takes seconds; the signal comes well
    # before its end.
    result = run_script(INTERRUPTED_BATCH.format(path=str(tmp_path / "i.db"), model=model),
                        timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["ended"] == "KeyboardInterrupt"
    if model == "host":
        assert report["calls"] == 60_000 + 1  # every text, and the query
    assert report["after"] == {"memories": 0, "oplog": 0, "entities": 0, "memory_entities": 0,
                               "idempotency_claims": 0, "found": 0}
    assert report["later"] == 3
    assert report["reopened"] == 3


def test_background_work_left_at_close_is_done_at_the_next_open(path):
    # close() right after large writes does not wait for the background work
    # they left (the fold of a batch's vectors into the index, the entity
    # extraction of single records): it stays with the file and is done at
    # the next open, with nothing lost.
    db = vexlordb.VexlorDB(path, embedding_dim=8)
    items = [{"text": f"report {i}", "embedding": vec(i)} for i in range(20_000)]
    db.record_batch(items)
    singles = [db.record(f"Dana Reed called about order {i}", embedding=vec(-i - 1))
               for i in range(300)]
    db.close()
    db = drained(vexlordb.VexlorDB(path, embedding_dim=8))
    try:
        state = _testing.vector_index_state(db)
        assert state["delta"] + state["sealed"] + state["graph"] == 20_300
        linked = db._conn.execute(
            "SELECT COUNT(*) AS n FROM memory_entities WHERE entity_name = 'Dana Reed'"
        ).fetchone()["n"]
        assert linked == len(singles)
    finally:
        db.close()


def test_close_after_records_releases_every_file(path):
    db = vexlordb.VexlorDB(path, embedding_dim=8)
    for i in range(10):
        db.record(f"memory {i}", embedding=vec(i), idempotency_key=str(i))
    db.record_batch([{"text": "batch", "embedding": vec(99)}])
    db.close()
    _retired.append(db)
    names = {os.path.realpath(path + suffix) for suffix in ("", "-wal", "-shm")}
    held = [os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
            if os.path.exists(f"/proc/self/fd/{fd}")]
    assert not names & {os.path.realpath(h) for h in held}
    assert not os.path.exists(path + "-wal")


# ---------------------------------------------------------------------------
# Encryption at rest


def raw_bytes(path: str) -> bytes:
    data = b""
    for suffix in ("", "-wal"):
        if os.path.exists(path + suffix):
            with open(path + suffix, "rb") as f:
                data += f.read()
    return data


def test_no_byte_of_an_encrypted_database_holds_text_or_metadata(path):
    text = "quorvex lantern tide marker seven"  # no capitalised words: no entity names
    secret = "zephyrine-meta-value-0193"
    db = vexlordb.VexlorDB(path, embedding_dim=64, encryption_key=KEY)
    try:
        db.set_embedder(Spy(64))
        db.record(text, metadata={"note": secret}, embedding=[0.1] * 64, idempotency_key="k")
        db.record_text(text + " again", metadata={"note": secret})
        db.record_batch([{"text": text + " batched", "metadata": {"note": secret},
                          "embedding": [0.2] * 64}])
        deadline = time.monotonic() + 5
        while count(db, "oplog WHERE applied = 0") and time.monotonic() < deadline:
            time.sleep(0.01)  # let the drain apply the post-record entries
        assert db.get(db.record(text, embedding=[0.3] * 64))["text"] == text
        data = raw_bytes(path)  # the WAL before any checkpoint, and the file
        assert data
        for needle in (text, secret, "quorvex", "zephyrine"):
            assert needle.encode() not in data, needle
    finally:
        db.close()
    data = raw_bytes(path)
    for needle in (text, secret, "quorvex", "zephyrine"):
        assert needle.encode() not in data, needle


# ---------------------------------------------------------------------------
# A write that returned a rid survives a crash


CHILD = textwrap.dedent(
    """
    import random, sys
    import vexlordb
    path, start = sys.argv[1], int(sys.argv[2])
    db = vexlordb.VexlorDB(path, embedding_dim=16)
    i = start
    while True:
        rng = random.Random(i)
        vector = [rng.uniform(-1, 1) for _ in range(16)]
        if i % 5 == 4:
            rids = db.record_batch([{"text": f"crash memory {i}", "embedding": vector}])
            rid = rids[0]
        else:
            rid = db.record(f"crash memory {i}", embedding=vector)
        print(i, rid, flush=True)
        i += 1
    """
)


def test_returned_rids_survive_sigkill(tmp_path):
    path = str(tmp_path / "crash.db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    printed: dict[int, str] = {}
    rng = random.Random(7)
    for run in range(24):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, path, str(run * 1_000_000)],
            stdout=subprocess.PIPE, env=env,
        )
        first = child.stdout.readline()  # the child is writing from here on
        time.sleep(rng.uniform(0.0, 0.06))
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
        for line in [first] + rest.split(b"\n"):
            parts = line.split()
            if len(parts) == 2 and len(parts[1]) == 36:  # a complete line
                printed[int(parts[0])] = parts[1].decode()
    assert len(printed) >= 24

    db = vexlordb.VexlorDB(path, embedding_dim=16)
    try:
        for i, rid in printed.items():
            m = db.get(rid)
            assert m is not None and m["text"] == f"crash memory {i}", i
            r = random.Random(i)
            vector = [r.uniform(-1, 1) for _ in range(16)]
            hits = _testing.nearest(db, vector, 3)
            assert hits[0][0] == rid and math.isclose(hits[0][1], 0.0, abs_tol=1e-5), i
    finally:
        db.close()
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
