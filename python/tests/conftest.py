"""Shared fixtures of the binding tests.

Every engine open starts background threads. close() and deallocation stop
and join them (a stop cuts a worker's sleep short, so this waits at most for
a pass in progress). The fixtures close their databases at teardown and keep
the closed objects until the session ends.
"""

from __future__ import annotations

import gc
import hashlib
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

# nanobind's report of the module's objects alive at exit, off by default,
# is on for this process and the scripts the tests run: a reference the
# binding fails to give back shows up there.
os.environ["VEXLORDB_LEAK_REPORT"] = "1"

import vexlordb  # noqa: E402


def process_threads() -> set[int]:
    """Thread ids of this process, named or not."""
    return {int(task.name) for task in Path("/proc/self/task").iterdir()}


def vexlordb_threads() -> set[int]:
    """Thread ids of this process whose name starts with "vexlordb-"."""
    found = set()
    for task in Path("/proc/self/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        if name.startswith("vexlordb-"):
            found.add(int(task.name))
    return found


def expected_worker_threads() -> int:
    """Threads one open starts: the materializers and the compactor."""
    cpus = len(os.sched_getaffinity(0))
    materializers = 2 if cpus < 4 else min(cpus // 2, 16)
    return materializers + 1


def started_vexlordb_threads(before: set[int], timeout: float = 5.0) -> set[int]:
    """The vexlordb threads not in `before` (a process_threads() snapshot),
    once an open's workers have named themselves.

    A worker names itself when it starts running, so right after an open some
    of its threads may still carry no name; the snapshot of every thread, not
    only of named ones, keeps the late-named workers of earlier opens out.
    Waits until the expected number have their name (or the timeout passes)
    and returns them.
    """
    deadline = time.monotonic() + timeout
    while True:
        started = vexlordb_threads() - before
        if len(started) >= expected_worker_threads() or time.monotonic() > deadline:
            return started
        time.sleep(0.001)


def run_script(body: str, timeout: float = 60.0,
               unset: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    """Runs `body` in a fresh interpreter that imports vexlordb, without the
    environment variables named in `unset`; a hang fails the test."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for name in unset:
        env.pop(name, None)
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the script did not finish within {timeout} s")


def drained(db: vexlordb.VexlorDB, timeout: float = 10.0) -> vexlordb.VexlorDB:
    """Waits until the background workers have applied every pending entry
    (the extraction that follows each record); returns db."""
    deadline = time.monotonic() + timeout
    while db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]:
        assert time.monotonic() < deadline, "the background work did not finish"
        time.sleep(0.01)
    return db


def back_date(db: vexlordb.VexlorDB, days: float) -> None:
    """Moves the stored times of memories, sessions and triggers `days` into
    the past: the engine reads the wall clock, so this is how a test lets
    days pass."""
    shift = days * 86400.0
    db._conn.execute("UPDATE memories SET created_at = created_at - ?1, "
                     "updated_at = updated_at - ?1, last_access = last_access - ?1", (shift,))
    db._conn.execute("UPDATE sessions SET started_at = started_at - ?1, "
                     "ended_at = ended_at - ?1", (shift,))
    db._conn.execute("UPDATE trigger_log SET created_at = created_at - ?1, "
                     "expires_at = expires_at - ?1, delivered_at = delivered_at - ?1", (shift,))


class Hash384:
    """A host embedder of dimension 384: a text's SHA-256 digest, repeated."""

    def encode(self, text: str) -> list[float]:
        return [b / 255.0 for b in hashlib.sha256(text.encode()).digest() * 12]


_retired: list[vexlordb.VexlorDB] = []


@pytest.fixture(scope="session", autouse=True)
def _release_retired_databases():
    yield
    _retired.clear()
    gc.collect()


@pytest.fixture
def open_db():
    """A factory of databases that are closed at teardown."""
    made: list[vexlordb.VexlorDB] = []

    def make(*args, **kwargs) -> vexlordb.VexlorDB:
        db = vexlordb.VexlorDB(*args, **kwargs)
        made.append(db)
        return db

    yield make
    for db in made:
        db.close()
    _retired.extend(made)


@pytest.fixture
def db(open_db):
    return open_db()


@pytest.fixture(scope="module")
def shared_db():
    """One database for a module's tests that neither close it nor depend on its state."""
    db = vexlordb.VexlorDB()
    yield db
    db.close()
    _retired.append(db)


@pytest.fixture
def path(tmp_path) -> str:
    return os.fspath(tmp_path / "test.db")
