"""The vector graph kept beside a file database: written when the database
closes (or is released without close), loaded by the next open, which then
answers as before."""

from __future__ import annotations

import gc
import os

import vexlordb

from conftest import _retired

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
