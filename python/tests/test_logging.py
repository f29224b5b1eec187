"""The engine's log events in Python's logging: loggers by target, levels,
fields, delivery from other threads, the queue's bound, fork and exit."""

from __future__ import annotations

import gc
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import vexlordb
from vexlordb import _vexlordb_native as native

from test_vexlordb import KEY, flip_one_bit

testing = native._testing


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=0)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)

    def messages(self):
        return [r.getMessage() for r in self.records]


@pytest.fixture
def collected():
    """A handler on the "vexlordb" logger, which keeps its level (unset:
    the root's WARNING) unless a test sets one; restored after."""
    logger = logging.getLogger("vexlordb")
    handler = Collect()
    logger.addHandler(handler)
    levels = {name: logging.getLogger(name).level
              for name in ("vexlordb", "vexlordb.engine", "vexlordb.engine.recall")}
    yield handler
    logger.removeHandler(handler)
    for name, level in levels.items():
        logging.getLogger(name).setLevel(level)
    logging.disable(logging.NOTSET)


def test_a_recall_that_leaves_a_damaged_record_out_logs_its_rid(open_db, path, collected):
    db = open_db(path, 64, encryption_key=KEY)
    rids = [db.record(text) for text in ("the deploy key rotates on Monday",
                                         "the deploy window opens at noon")]
    db.close()
    gc.collect()
    flip_one_bit(path, rids[0], "text")

    again = open_db(path, 64, encryption_key=KEY)
    found = [r["rid"] for r in again.recall_text("deploy", top_k=5)]
    assert found == [rids[1]]
    # Delivered before recall returned, as an error of the engine's logger.
    damaged = [r for r in collected.records if r.levelno == logging.ERROR]
    assert damaged, collected.messages()
    record = damaged[0]
    assert record.name.startswith("vexlordb.engine")
    assert record.fields["rid"] == rids[0]
    assert record.target.replace("::", ".") == record.name
    assert f"rid={rids[0]}" in record.getMessage()
    assert "left out" in record.getMessage()


def test_an_unconfigured_process_prints_the_error_and_debug_logging_shows_more(tmp_path):
    """The report's setting: logging.basicConfig(level=DEBUG), and no
    configuration at all (where Python prints warnings and errors)."""
    script = textwrap.dedent(f"""
        import gc, logging, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import vexlordb
        from test_vexlordb import KEY, flip_one_bit
        if sys.argv[1] == "debug":
            logging.basicConfig(level=logging.DEBUG)
        path = {str(tmp_path / "d.db")!r}
        db = vexlordb.VexlorDB(path, 64, encryption_key=KEY)
        rid = db.record("the deploy key rotates on Monday")
        db.record("the deploy window opens at noon")
        db.close(); del db; gc.collect()
        flip_one_bit(path, rid, "text")
        db = vexlordb.VexlorDB(path, 64, encryption_key=KEY)
        db.recall_text("deploy")
        print(rid)
        db.close()
    """)
    for mode in ("default", "debug"):
        done = subprocess.run([sys.executable, "-c", script, mode], capture_output=True,
                              text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert done.returncode == 0, done.stderr
        rid = done.stdout.strip()
        errors = [line for line in done.stderr.splitlines() if f"rid={rid}" in line]
        assert errors, done.stderr
        if mode == "debug":
            assert any(line.startswith("ERROR:vexlordb.engine") for line in errors)
            assert "DEBUG:vexlordb.engine.recall:recall finished" in done.stderr
        else:
            assert "recall finished" not in done.stderr


def test_levels_map_and_the_engine_logs_only_what_some_logger_takes(collected):
    logging.getLogger("vexlordb").setLevel(logging.ERROR)
    assert testing.engine_log_level() == "error"
    testing.emit_engine_log("warn", "vexlordb::engine", "not taken")
    assert collected.records == []

    # A child logger set lower lowers the engine's level; its siblings'
    # records are still filtered by their own loggers.
    logging.getLogger("vexlordb.engine.recall").setLevel(5)
    assert testing.engine_log_level() == "trace"
    testing.emit_engine_log("trace", "vexlordb::engine::recall", "traced", {"n": "1"})
    testing.emit_engine_log("debug", "vexlordb::engine::storage", "sibling")
    testing.emit_engine_log("error", "vexlordb::audit::graph", "an error", {"edges": "2"})
    by_message = {r.getMessage(): r for r in collected.records}
    assert set(by_message) == {"traced n=1", "an error edges=2"}
    traced = by_message["traced n=1"]
    assert (traced.name, traced.levelno, traced.levelname) == ("vexlordb.engine.recall", 5, "TRACE")
    assert traced.fields == {"n": "1"} and traced.target == "vexlordb::engine::recall"
    assert by_message["an error edges=2"].name == "vexlordb.audit.graph"

    logging.disable(logging.ERROR)
    assert testing.engine_log_level() is None
    logging.disable(logging.NOTSET)
    logging.getLogger("vexlordb.engine.recall").setLevel(logging.NOTSET)
    logging.getLogger("vexlordb").setLevel(logging.NOTSET)
    # Unconfigured, the root logger's WARNING holds: warnings and errors.
    if logging.getLogger().level == logging.WARNING:
        assert testing.engine_log_level() == "warn"


def test_field_values_are_quoted_when_they_need_it(collected):
    testing.emit_engine_log("warn", "vexlordb::engine", "m",
                            {"error": 'no such table: "x" = y', "empty": ""})
    (record,) = collected.records
    assert record.getMessage() == 'm error="no such table: \\"x\\" = y" empty=""'
    assert record.fields == {"error": 'no such table: "x" = y', "empty": ""}


def test_an_event_of_another_thread_keeps_its_thread_and_time(collected):
    before = time.time()
    testing.emit_engine_log("warn", "vexlordb::engine::materializer", "from a worker",
                            on_thread="joined")
    (record,) = collected.records
    assert record.thread != threading.get_ident()
    assert before <= record.created <= time.time()
    assert record.msecs == int((record.created - int(record.created)) * 1000)


def test_an_event_logged_between_calls_is_delivered_without_another_call(collected):
    read_end, write_end = os.pipe()
    try:
        # The thread logs once it reads a byte, after this call returned.
        testing.emit_engine_log("warn", "vexlordb::engine::compactor", "between calls",
                                on_thread="background", after_byte_from=read_end)
        assert collected.records == []
        os.write(write_end, b"x")
        # No call into the module from here: the interpreter runs the
        # delivery as a pending call on this (the main) thread.
        for _ in range(100_000):
            if collected.records:
                break
            time.sleep(0.001)
        assert collected.messages() == ["between calls"]
    finally:
        os.close(read_end)
        os.close(write_end)


def test_the_queue_is_bounded_and_reports_what_it_dropped(collected):
    testing.emit_engine_log("warn", "vexlordb::engine", "flood", count=5000, on_thread="joined")
    messages = collected.messages()
    assert messages.count("flood") == 4096
    assert messages[-1] == "904 engine log events were dropped: more than 4096 waited for delivery"


def test_a_forked_child_delivers_its_own_events_and_not_its_parents(collected):
    # Forked from a thread other than the main one, whose pending calls
    # (which Python may run while it prepares the fork) would deliver the
    # waiting event first.
    forked = {}

    def fork_here():
        pid = testing.fork_with_a_queued_event("queued before the fork")
        if pid == 0:  # the child
            ok = "queued before the fork" not in collected.messages()
            testing.emit_engine_log("warn", "vexlordb::engine", "in the child")
            ok = ok and collected.messages() == ["in the child"]
            os._exit(0 if ok else 1)
        forked["pid"] = pid

    thread = threading.Thread(target=fork_here)
    thread.start()
    thread.join()
    _, status = os.waitpid(forked["pid"], 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert collected.messages() == ["queued before the fork"]


def test_engine_threads_logging_under_load_never_wait_for_the_interpreter(open_db, collected):
    """Debug logging from the workers, inside engine locks and transactions,
    while four Python threads record and recall on one database."""
    logging.getLogger("vexlordb").setLevel(logging.DEBUG)
    db = open_db(embedding_dim=4)
    failures = []

    def work(n):
        try:
            for i in range(40):
                db.record(f"note {n} {i}", embedding=[1.0, n, i, 0.5])
                db.recall(query_embedding=[1.0, n, i, 0.5], top_k=3)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads) and failures == []
    db.stats()
    names = {r.name for r in collected.records}
    assert {"vexlordb.engine.record", "vexlordb.engine.recall"} <= names


# The most recalls (and get(), correct() and link acts) whose bookkeeping
# waits for the writer; past it, bookkeeping is left out.
BOOKKEEPING_BOUND = 128


def test_bookkeeping_left_out_under_load_is_counted_and_logged_below_warning(open_db, collected):
    logging.getLogger("vexlordb.engine.recall").setLevel(logging.DEBUG)
    db = open_db(":memory:", 4)
    rid = db.record("read again and again", embedding=[1.0, 0.0, 0.0, 0.0])
    testing.stop_workers(db)  # nothing commits in the background: the queue fills
    for _ in range(200):
        db.get(rid)
    # stats() takes the writer, which commits what waits.
    assert db.stats()["recall_bookkeeping_dropped_since_boot"] == 200 - BOOKKEEPING_BOUND
    for _ in range(200):
        db.recall(query_embedding=[1.0, 0.0, 0.0, 0.0], top_k=1)
    assert db.stats()["recall_bookkeeping_dropped_since_boot"] == 2 * (200 - BOOKKEEPING_BOUND)
    drops = [r for r in collected.records if "recall bookkeeping dropped" in r.getMessage()]
    assert [r.levelno for r in drops] == [logging.DEBUG] * 2  # the first of each run
    assert [r.getMessage() for r in collected.records if r.levelno >= logging.WARNING] == []


def test_a_handler_holding_a_database_lets_it_go_at_exit(tmp_path):
    # With the leak report on (the tests' setting), a database that a
    # handler still holds at exit is released like any other: no report,
    # and its vector index is saved beside the file.
    script = textwrap.dedent("""
        import logging, sys, vexlordb
        class Holder(logging.Handler):
            def __init__(self, db):
                super().__init__()
                self.db = db
            def emit(self, record):
                pass
        db = vexlordb.VexlorDB(sys.argv[1], 4)
        db.record("kept", embedding=[1.0, 0.0, 0.0, 0.0])
        logging.getLogger(sys.argv[2]).addHandler(Holder(db))
        del db
    """)
    for logger in ("", "vexlordb", "vexlordb.engine.recall"):
        path = tmp_path / f"held-by-{logger or 'root'}.db"
        done = subprocess.run([sys.executable, "-c", script, str(path), logger],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert (done.returncode, done.stdout, done.stderr) == (0, "", ""), done.stderr
        assert Path(f"{path}-hnsw").exists()


def test_the_interpreter_exits_while_engine_threads_still_log():
    script = textwrap.dedent("""
        import logging, threading, vexlordb
        from vexlordb import _vexlordb_native as native
        logging.getLogger("vexlordb").addHandler(logging.NullHandler())
        logging.getLogger("vexlordb").propagate = False
        logging.getLogger("vexlordb").setLevel(logging.DEBUG)
        native._testing.emit_engine_log("warn", "vexlordb::engine", "busy", count=50,
                                        on_thread="forever")
        db = vexlordb.VexlorDB(embedding_dim=4)
        def hold():
            for i in range(10_000):
                db.record(f"n{i}", embedding=[1.0, 0.0, i, 0.0])
        threading.Thread(target=hold, daemon=True).start()
        db.record("main", embedding=[1.0, 0.0, 0.0, 0.0])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert "Fatal" not in done.stderr and "Traceback" not in done.stderr, done.stderr


def test_a_call_returns_while_handlers_keep_the_engine_logging():
    # Each event handled logs another through the engine: delivery must
    # hand back after what waited when it began, or no call would return.
    script = textwrap.dedent("""
        import logging
        from vexlordb import _vexlordb_native as native
        class Echo(logging.Handler):
            def emit(self, record):
                native._testing.emit_engine_log("warn", "vexlordb::engine", "again")
        logging.getLogger("vexlordb").addHandler(Echo())
        logging.getLogger("vexlordb").propagate = False
        native._testing.emit_engine_log("warn", "vexlordb::engine", "first")
        print("returned", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout == "returned\n"
