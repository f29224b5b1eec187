"""The vector graph kept beside a file database: written when the database
closes (or is released without close), loaded by the next open, which then
answers as before."""

from __future__ import annotations

import gc
import os

import pytest

import vexlordb

from conftest import _retired, drained

TEXTS = [f"memory number {i} about {topic}" for i, topic in
         enumerate(["coffee", "the garden", "a trip to Oslo", "tax forms", "chess openings",
                    "the dentist", "a birthday", "rust compiler errors"] * 30)]
QUERIES = ["coffee", "travel to Norway", "gardening", "dentist appointment", "compiler"]


def similarities(db: vexlordb.VexlorDB) -> list[list[tuple[str, float]]]:
    return [[(r["rid"], r["scores"]["similarity"]) for r in db.recall(q, top_k=8)]
            for q in QUERIES]


def test_a_reopened_database_answers_as_before(path):
    db = vexlordb.VexlorDB.with_default(path)
    for text in TEXTS:
        db.record(text)
    db.close()
    _retired.append(db)
    assert os.path.exists(path + "-hnsw")

    db = vexlordb.VexlorDB.with_default(path)
    before = similarities(db)
    db.close()
    _retired.append(db)

    db = vexlordb.VexlorDB.with_default(path)
    assert similarities(db) == before
    db.close()
    _retired.append(db)


def test_released_without_close_keeps_the_graph(path):
    db = vexlordb.VexlorDB.with_default(path)
    for text in TEXTS[:40]:
        db.record(text)
    del db
    gc.collect()
    assert os.path.exists(path + "-hnsw")
    db = vexlordb.VexlorDB.with_default(path)
    assert db.stats()["vec_index_entries"] == 40
    db.close()
    _retired.append(db)


def test_in_memory_databases_write_no_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = vexlordb.VexlorDB.with_default(":memory:")
    db.record("a memory")
    db.close()
    _retired.append(db)
    assert os.listdir(tmp_path) == []


# ---- The scoring cache and graph index kept beside the file (-img) --------

def graph_proximities(db: vexlordb.VexlorDB, queries: list[str]) -> list[dict[str, float]]:
    return [{h["rid"]: h["scores"]["contributions"]["graph_proximity"]
             for h in db.recall(q, top_k=10, skip_reinforce=True)} for q in queries]


def test_a_write_of_another_connection_during_a_session_reaches_the_next_open(path):
    """The host's own sqlite3 connection writes while the engine is open; the
    close saves no caches, and every later open reads what the rows hold."""
    import sqlite3

    db = vexlordb.VexlorDB.with_default(path)
    rid = db.record("The cat sleeps on the sofa.", importance=0.5)
    db.record("Paris is in France.", importance=0.5)
    db.close()
    _retired.append(db)
    assert os.path.exists(path + "-img")

    db = vexlordb.VexlorDB.with_default(path)
    with sqlite3.connect(path, timeout=10) as host:
        host.execute("UPDATE memories SET importance = 0.99 WHERE rid = ?", (rid,))
    host.close()
    db.recall("cat sofa", top_k=1)  # the engine's own writes go on
    db.close()
    _retired.append(db)
    for _ in range(2):
        db = vexlordb.VexlorDB.with_default(path)
        hit = db.recall("cat sofa", top_k=1, skip_reinforce=True)[0]
        assert (hit["rid"], hit["importance"]) == (rid, db.get(rid)["importance"]) == (rid, 0.99)
        db.close()
        _retired.append(db)


def build_random_store(db: vexlordb.VexlorDB, seed: int) -> list[str]:
    """A store made by the calls that keep the graph index up, in a random
    order; the names it mentions, for the queries."""
    import random

    rng = random.Random(seed)
    people = ["Alice", "Bob", "Carol", "Dana", "Erin"]
    orgs = ["Acme", "Globex", "Initech"]
    things = ["the VPN", "Postgres", "the deploy key", "Berlin", "the billing invoice"]

    def text() -> str:
        a, b, o, t = rng.choice(people), rng.choice(people), rng.choice(orgs), rng.choice(things)
        return rng.choice([f"{a} from {o} handled {t}.", f"{a} works at {o}.",
                           f"{a} met {b} in Berlin.", f"{o} uses {t} for {rng.choice(things)}."])

    rids: list[str] = []
    for _ in range(30):
        op = rng.choice(["record"] * 5 + ["batch", "relate", "link", "forget", "correct", "think",
                                          "auto_relate"])
        if op == "record" or not rids:
            rids.append(db.record(text(), importance=rng.choice([0.3, 0.5, 0.8])))
        elif op == "batch":
            rids += db.record_batch([{"text": text()} for _ in range(3)])
        elif op == "relate":
            db.relate(rng.choice(people), rng.choice(people + orgs),
                      rng.choice(["knows", "works_with"]), rng.choice([0.3, 0.6, 1.0]))
        elif op == "link":
            db.link_memory_entity(rng.choice(rids), rng.choice(people + orgs))
        elif op == "forget":
            db.forget(rng.choice(rids))
        elif op == "correct":
            db.correct(rng.choice(rids), "changed", new_text=text())
        elif op == "think":
            db.think()
        else:
            db.auto_relate(dry_run=False)
    return people + orgs


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_an_open_with_the_saved_caches_reads_as_one_from_the_rows(path, seed):
    """Random stores: an open with the file beside the database and one
    without it give recall the same graph proximities, and hold the graph
    index and scoring rows that the rows give."""
    import shutil

    from vexlordb._vexlordb_native import _testing

    db = vexlordb.VexlorDB.with_default(path)
    queries = build_random_store(db, seed)
    drained(db)  # the extraction of what think() consolidated: the opens have none to do
    db.close()
    _retired.append(db)
    assert os.path.exists(path + "-img")
    rows_path = path + ".rows"
    for suffix in ("", "-hnsw"):
        shutil.copy(path + suffix, rows_path + suffix)

    db = vexlordb.VexlorDB.with_default(rows_path)
    from_rows = graph_proximities(db, queries)
    db.close()
    _retired.append(db)
    db = vexlordb.VexlorDB.with_default(path)
    assert graph_proximities(db, queries) == from_rows
    assert _testing.cache_drift(db) == {"graph": [], "scoring": []}
    db.close()
    _retired.append(db)
