"""Engine work runs with the interpreter lock released."""

from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest
from conftest import run_script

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


def test_close_waits_for_calls_in_flight_on_other_threads(tmp_path):
    db = vexlordb.VexlorDB.with_default(os.fspath(tmp_path / "close.db"))
    for i in range(100):
        db.record(f"note {i} about the deploy window")
    started = threading.Event()
    stop = threading.Event()  # ends the loops should close() fail
    outcomes: list[str] = []

    def recall_until_closed():
        try:
            while not stop.is_set():
                db.recall_text("deploy window", top_k=5)
                started.set()
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=recall_until_closed) for _ in range(4)]
    for t in threads:
        t.start()
    started.wait()
    try:
        assert db.close() is None
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert outcomes == ["VexlorDB is closed"] * 4


def test_calls_wait_while_set_embedder_probes(db):
    probing = threading.Event()
    probe_ended = []

    class SlowEmbedder:
        def encode(self, text):
            probing.set()
            time.sleep(0.2)  # the interpreter lock is free meanwhile
            probe_ended.append(time.monotonic())
            return [0.0] * 384

    finished = []
    errors = []

    def call_during_probe():
        probing.wait()
        try:
            db.stats()
            finished.append(time.monotonic())
        except RuntimeError as e:
            errors.append(str(e))

    caller = threading.Thread(target=call_during_probe)
    caller.start()
    db.set_embedder(SlowEmbedder())
    caller.join()
    assert errors == []
    assert finished[0] >= probe_ended[0]


def test_exit_with_daemon_threads_inside_calls_does_not_abort():
    script = """
        import threading, time, vexlordb
        db = vexlordb.VexlorDB.with_default(":memory:")
        for i in range(300):
            db.record(f"memory {i} about the release plan")
        def loop():
            while True:
                db.recall_text("release plan", top_k=10)
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
    """
    runs = [run_script(script) for _ in range(4)]
    for run in runs:
        assert run.returncode == 0, run.stderr
        assert "terminate" not in run.stderr


# Exits at which objects of the module are still alive: whether nanobind's
# report of leaked instances is printed. An object a thread that was never
# joined still holds (in a local variable, through another object, or as a
# global its code uses) is never freed by an exiting interpreter, and is no
# leak; a reference given up by nobody is one, and the report names it.
EXITS = {
    "held in a daemon thread's variables": ("""
        import threading, vexlordb
        ready = threading.Event()
        def hold():
            db = vexlordb.VexlorDB(":memory:", 8)
            cursor = db._conn.execute("SELECT 1")
            ready.set()
            threading.Event().wait()
        threading.Thread(target=hold, daemon=True).start()
        ready.wait()
    """, False),
    "held by an object a daemon thread runs": ("""
        import threading, vexlordb
        class Worker:
            def __init__(self):
                self.db = vexlordb.VexlorDB(":memory:", 8)
                self.ready = threading.Event()
            def run(self):
                self.ready.set()
                threading.Event().wait()
        worker = Worker()
        threading.Thread(target=worker.run, daemon=True).start()
        worker.ready.wait()
        del worker
    """, False),
    "a global a daemon thread calls into": ("""
        import threading, vexlordb
        db = vexlordb.VexlorDB(":memory:", 8)
        started = threading.Event()
        def loop():
            while True:
                db.recall(query_embedding=[1.0] * 8)
                started.set()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
    """, False),
    "a leaked reference": ("""
        import ctypes, vexlordb
        db = vexlordb.VexlorDB(":memory:", 8)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(db))
        del db
    """, True),
    "a leaked reference beside a daemon thread that holds none": ("""
        import ctypes, threading, vexlordb
        threading.Thread(target=threading.Event().wait, daemon=True).start()
        db = vexlordb.VexlorDB(":memory:", 8)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(db))
        del db
    """, True),
}


def test_the_leak_report_is_off_unless_asked_for():
    # A user's exit never prints it: the tests ask for it (conftest.py).
    script, reported = EXITS["a leaked reference"]
    assert reported
    run = run_script(script, unset=("VEXLORDB_LEAK_REPORT",))
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


@pytest.mark.parametrize("case", EXITS)
def test_the_leak_report_at_exit_leaves_out_only_what_unjoined_threads_hold(case):
    script, reported = EXITS[case]
    run = run_script(script)
    assert run.returncode == 0, run.stderr
    if reported:
        assert run.stderr.startswith("nanobind: leaked 1 instances!\n"), run.stderr
        assert 'of type "vexlordb._vexlordb_native.VexlorDB"' in run.stderr
    else:
        assert (run.stdout, run.stderr) == ("", "")
