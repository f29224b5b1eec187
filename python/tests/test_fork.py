"""Forked children: inherited objects are refused, dropped safely, and a
child opens its own databases while the parent's keep working."""

from __future__ import annotations

import gc
import multiprocessing
import os
import signal
import sys
import time
import traceback

import pytest
from conftest import run_script

import vexlordb

INHERITED = "this VexlorDB was opened by the parent process; open the database again in the child"
INHERITED_PROXY = "this connection proxy was made by the parent process; open the database again in the child"
CHILD_TIMEOUT = 20.0


def wait_for_child(pid: int, timeout: float = CHILD_TIMEOUT) -> int:
    """The exit code of child `pid`; a child still running at `timeout` is killed and fails the test."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"forked child {pid} did not finish within {timeout} s")
        time.sleep(0.005)


def in_child(body) -> int:
    """Runs body() in a forked child and returns the child's exit code (0: body returned)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(code)
    return wait_for_child(pid)


def use_own_database(path: str) -> None:
    """Opens a database of the child's own, writes and reads it back."""
    own = vexlordb.VexlorDB(path)
    op_id = own._log_op("note", None, {"pid": os.getpid()})
    rows = own._conn.execute("SELECT op_id FROM oplog WHERE op_id = ?", (op_id,)).fetchall()
    assert rows == [{"op_id": op_id}]
    own.close()


def assert_parent_database_works(db) -> None:
    before = db.stats()["operations"]
    db._log_op("note", None, {"parent": True})
    assert db.stats()["operations"] == before + 1


@pytest.fixture
def parent_db(tmp_path):
    """A file database of the parent, its workers running; held in a list so a child can drop it."""
    held = [vexlordb.VexlorDB(os.fspath(tmp_path / "parent.db"))]
    held[0]._log_op("note", None, {"before": "fork"})
    yield held
    held[0].close()


def test_a_child_refuses_inherited_objects_and_opens_its_own(parent_db, tmp_path):
    conn = parent_db[0]._conn

    def child():
        db = parent_db[0]
        for call in (db.stats, db.has_embedder, lambda: db._conn, lambda: db.actor_id,
                     lambda: db.set_embedder(object()), lambda: db.set_status_read_policy(True)):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == INHERITED
        with pytest.raises(RuntimeError) as info:
            conn.execute("SELECT 1")
        assert str(info.value) == INHERITED_PROXY
        assert db.close() is None  # drops the hold, closes nothing
        assert db.close() is None
        del db
        parent_db.clear()
        gc.collect()
        use_own_database(os.fspath(tmp_path / "child.db"))

    assert in_child(child) == 0
    assert conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"] >= 1
    assert_parent_database_works(parent_db[0])


def test_a_child_deallocates_inherited_objects(parent_db, tmp_path):
    conn = parent_db[0]._conn

    def child():
        parent_db.clear()
        gc.collect()
        use_own_database(os.fspath(tmp_path / "child.db"))
        nonlocal conn
        conn = None  # the inherited proxy goes last, holding the engine
        gc.collect()

    assert in_child(child) == 0
    del conn
    assert_parent_database_works(parent_db[0])


def drop_inherited_and_open(held: list, path: str) -> None:
    held.clear()
    gc.collect()
    use_own_database(path)


def test_multiprocessing_fork_children(parent_db, tmp_path):
    context = multiprocessing.get_context("fork")
    children = [
        context.Process(target=drop_inherited_and_open, args=(parent_db, os.fspath(tmp_path / f"child{i}.db")))
        for i in range(3)
    ]
    for p in children:
        p.start()
    for p in children:
        p.join(CHILD_TIMEOUT)
        if p.exitcode is None:
            p.kill()
            p.join()
            pytest.fail("a multiprocessing child did not finish")
        assert p.exitcode == 0
    assert_parent_database_works(parent_db[0])


PENDING = 3000


@pytest.fixture
def draining_db(tmp_path):
    """A database reopened over PENDING post-record entries, so its workers are busy draining."""
    path = os.fspath(tmp_path / "draining.db")
    db = vexlordb.VexlorDB(path)
    db._conn.executescript(f"""
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {PENDING})
        INSERT INTO oplog (op_id, op_type, timestamp, hlc, payload, applied)
        SELECT printf('pending-%06d', i), 'materialize_record_post', 0,
               CAST(printf('%016d', i) AS BLOB),
               json_object('rid', printf('r%06d', i),
                           'text', printf('Alice met Bob in Paris on day %d and Carol joined them.', i),
                           'namespace', 'default', 'ts_secs', 1700000000.0 + i),
               0
        FROM n;
    """)
    db.close()
    held = [vexlordb.VexlorDB(path)]
    yield held
    if held:
        held[0].close()


def pending(db) -> int:
    return db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]


def test_repeated_forks_while_workers_drain(draining_db, tmp_path):
    db = draining_db[0]
    start = pending(db)
    codes = []
    for i in range(30):
        codes.append(in_child(lambda: drop_inherited_and_open(draining_db, os.fspath(tmp_path / f"child{i}.db"))))
    assert codes == [0] * 30
    assert pending(db) < start or start == 0  # the workers kept draining meanwhile
    assert_parent_database_works(db)


def test_fork_while_threads_record_recall_and_the_drain_works():
    result = run_script("""
        import os, tempfile, threading, time, vexlordb
        db = vexlordb.VexlorDB.with_default(os.path.join(tempfile.mkdtemp(), "busy.db"))
        stop = threading.Event()
        def loop(call):
            while not stop.is_set():
                call()
        calls = [lambda: db.record("Alice met Bob in Paris"),
                 lambda: db.record("Carol flew to Berlin"),
                 lambda: db.recall_text("Paris", top_k=3),
                 lambda: db.stats()]
        threads = [threading.Thread(target=loop, args=(c,)) for c in calls]
        for t in threads:
            t.start()
        time.sleep(0.2)
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                child = vexlordb.VexlorDB()
                child._log_op("note", None, {})
                child.close()
                os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        stop.set()
        for t in threads:
            t.join()
        db.close()
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
