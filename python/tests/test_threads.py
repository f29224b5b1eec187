"""Engine work runs with the interpreter lock released."""

from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest

import vexlordb

DIM = 384
MEMORIES = 6000


@pytest.fixture(scope="module")
def large_db_path(tmp_path_factory) -> str:
    """A file whose open builds a vector index over MEMORIES 384-d embeddings."""
    path = os.fspath(tmp_path_factory.mktemp("large") / "large.db")
    # Each embedding joins four of sixteen random 96-float segments, so the
    # vectors are distinct while the SQL stays small.
    segments = np.random.default_rng(7).standard_normal((16, DIM // 4)).astype("<f4")
    values = ", ".join(f"({i}, x'{segments[i].tobytes().hex()}')" for i in range(16))
    db = vexlordb.VexlorDB(path, DIM)
    db._conn.executescript(f"""
        CREATE TEMP TABLE segment (i INTEGER, b BLOB);
        INSERT INTO segment VALUES {values};
        INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access)
        SELECT printf('m%05d', a.i * 4096 + b.i * 256 + c.i * 16 + d.i), 'memory',
               CAST(a.b || b.b || c.b || d.b AS BLOB), 0, 0, 0
        FROM segment a, segment b, segment c, segment d LIMIT {MEMORIES};
        DROP TABLE segment;
    """)
    db.close()
    return path


def test_other_threads_run_python_while_an_open_builds_its_index(large_db_path):
    window: dict[str, object] = {}

    def open_database():
        window["start"] = time.perf_counter()
        db = vexlordb.VexlorDB(large_db_path, DIM)
        window["end"] = time.perf_counter()
        window["db"] = db

    opener = threading.Thread(target=open_database)
    samples = []
    opener.start()
    while opener.is_alive():
        samples.append(time.perf_counter())
    opener.join()
    db = window["db"]
    try:
        assert db.stats()["vec_index_entries"] == MEMORIES
    finally:
        db.close()

    start, end = window["start"], window["end"]
    during = [t for t in samples if start < t < end]
    # This thread kept running throughout the open: many iterations, and no
    # stretch of the open without one that comes near the open's length.
    assert len(during) > 1000
    moments = [start, *during, end]
    longest_pause = max(b - a for a, b in zip(moments, moments[1:]))
    assert longest_pause < (end - start) / 2


def test_threads_share_one_database(tmp_path):
    db = vexlordb.VexlorDB(os.fspath(tmp_path / "shared.db"))
    errors: list[BaseException] = []

    def work(n):
        try:
            for i in range(50):
                db._log_op("note", None, {"thread": n, "i": i})
                db.stats()
                db._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        assert errors == []
        assert db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'note'").fetchone() == {"n": 200}
    finally:
        db.close()
