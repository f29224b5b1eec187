"""The SQL connection proxy and its cursors."""

from __future__ import annotations

import gc
import os
import sqlite3
import subprocess
import sys
import threading

import pytest
from conftest import run_script

import vexlordb


@pytest.fixture
def conn(db):
    c = db._conn
    c.executescript("CREATE TABLE t (i, r, s, n, b); CREATE TABLE u (x INTEGER);")
    return c


ROW_STATEMENTS = {
    "select": ("  \n\t select 1 AS x", [{"x": 1}]),
    "after a comment": ("-- note\nSELECT 2 AS y", [{"y": 2}]),
    "with": ("WITH q(v) AS (SELECT 3) SELECT v FROM q", [{"v": 3}]),
    "values": ("VALUES (4, 'a')", [{"column1": 4, "column2": "a"}]),
    "pragma table_info": ("PRAGMA table_info(u)", [{"cid": 0, "name": "x", "type": "INTEGER", "notnull": 0,
                                                    "dflt_value": None, "pk": 0}]),
    "pragma read": ("PRAGMA main.journal_mode", [{"journal_mode": "wal"}]),
}


@pytest.mark.parametrize("name", ROW_STATEMENTS)
def test_every_statement_that_yields_rows_returns_them(conn, name):
    sql, rows = ROW_STATEMENTS[name]
    cur = conn.execute(sql)
    assert cur.fetchall() == rows
    assert cur.rowcount == 0


def test_a_write_returning_rows_returns_them_and_counts_its_changes(conn):
    conn.executescript("INSERT INTO u VALUES (1); INSERT INTO u VALUES (2);")
    cur = conn.execute("INSERT INTO u VALUES (?), (?) RETURNING x * 10 AS ten", (3, 4))
    assert cur.fetchall() == [{"ten": 30}, {"ten": 40}] and cur.rowcount == 2
    cur = conn.execute("UPDATE u SET x = x + 1 WHERE x < 3 RETURNING x")
    assert sorted(r["x"] for r in cur.fetchall()) == [2, 3] and cur.rowcount == 2
    cur = conn.execute("DELETE FROM u WHERE x > 100 RETURNING x")
    assert cur.fetchall() == [] and cur.rowcount == 0
    assert conn.execute("SELECT x FROM u ORDER BY x").fetchall() == [{"x": 2}, {"x": 3}, {"x": 3}, {"x": 4}]


def test_parameter_type_table(conn):
    class Index:
        def __index__(self):
            return 9

    class Floaty:
        def __float__(self):
            return 0.25

    conn.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", (1, 2.5, "a", None, True))
    conn.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", (Index(), Floaty(), "é", 1e300, False))
    rows = conn.execute(
        "SELECT typeof(i) AS ti, typeof(r) AS tr, typeof(s) AS ts, typeof(n) AS tn, typeof(b) AS tb, i, r, s, n, b FROM t"
    ).fetchall()
    assert rows == [
        {"ti": "integer", "tr": "real", "ts": "text", "tn": "null", "tb": "integer", "i": 1, "r": 2.5, "s": "a", "n": None, "b": 1},
        {"ti": "integer", "tr": "real", "ts": "text", "tn": "real", "tb": "integer", "i": 9, "r": 0.25, "s": "é", "n": 1e300, "b": 0},
    ]


class BigIndex:
    def __index__(self):
        return 2**64


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**70, BigIndex()], ids=["2**63", "-2**63-1", "2**70", "index"])
def test_integers_beyond_64_bits_are_refused_not_rounded(conn, value):
    with pytest.raises(OverflowError, match="^Python int too large to convert to SQLite INTEGER$"):
        conn.execute("INSERT INTO u VALUES (?)", (value,))
    assert conn.execute("SELECT COUNT(*) AS n FROM u").fetchone() == {"n": 0}


def test_the_64_bit_bounds_bind_exactly(conn):
    conn.execute("INSERT INTO u VALUES (?)", (2**63 - 1,))
    conn.execute("INSERT INTO u VALUES (?)", (-(2**63),))
    rows = conn.execute("SELECT x, typeof(x) AS t FROM u ORDER BY x").fetchall()
    assert rows == [{"x": -(2**63), "t": "integer"}, {"x": 2**63 - 1, "t": "integer"}]


@pytest.mark.parametrize(
    "param, message",
    [(b"x", "Unsupported SQL parameter type: bytes"), ([1], "Unsupported SQL parameter type: list"), ({}, "Unsupported SQL parameter type: dict")],
)
def test_unsupported_parameters(conn, param, message):
    with pytest.raises(RuntimeError) as info:
        conn.execute("SELECT ?", (param,))
    assert type(info.value) is RuntimeError and str(info.value) == message


def test_blob_and_null_values_come_back(conn):
    row = conn.execute("SELECT x'00ff' AS b, NULL AS n, 1.5 AS f").fetchone()
    assert row == {"b": b"\x00\xff", "n": None, "f": 1.5}


def test_rowcount_and_fetch_methods(conn):
    conn.executescript("INSERT INTO u VALUES (1); INSERT INTO u VALUES (2); INSERT INTO u VALUES (3);")
    cur = conn.execute("UPDATE u SET x = x + 10")
    assert cur.rowcount == 3
    assert cur.fetchone() is None and cur.fetchall() == []
    q = conn.execute("SELECT x FROM u ORDER BY x")
    first = q.fetchone()
    assert q.fetchone() is first == {"x": 11}  # does not advance
    all_rows = q.fetchall()
    assert all_rows == [{"x": 11}, {"x": 12}, {"x": 13}]
    assert all_rows[0] is first and q.fetchall() is not all_rows  # new list, same dicts
    assert conn.commit() is None


def test_duplicate_column_names_keep_the_later_value(conn):
    assert conn.execute("SELECT 1 AS a, 2 AS a").fetchone() == {"a": 2}


def test_parameter_count_mismatch(conn):
    with pytest.raises(RuntimeError, match=r"^Wrong number of parameters passed to query. Got 1, needed 2$"):
        conn.execute("SELECT ?, ?", (1,))
    with pytest.raises(RuntimeError, match=r"^Wrong number of parameters passed to query. Got 3, needed 2$"):
        conn.execute("SELECT ?, ?", (1, 2, 3))


def test_sqlite_errors_carry_sqlite_text_without_prefix(conn):
    with pytest.raises(RuntimeError) as info:
        conn.execute("SELEC 1")
    assert str(info.value) == 'near "SELEC": syntax error'
    conn.execute("CREATE TABLE k (x UNIQUE)")
    conn.execute("INSERT INTO k VALUES (1)")
    with pytest.raises(RuntimeError, match="^UNIQUE constraint failed: k.x$"):
        conn.execute("INSERT INTO k VALUES (1)")


def test_more_than_one_statement_is_refused(conn):
    with pytest.raises(RuntimeError, match="^Multiple statements provided$"):
        conn.execute("INSERT INTO u VALUES (1); INSERT INTO u VALUES (2)")
    assert conn.execute("SELECT COUNT(*) AS n FROM u").fetchone() == {"n": 0}
    # Trailing comments and white space are fine.
    conn.execute("INSERT INTO u VALUES (1); -- done\n /* really */ ")
    assert conn.execute("SELECT COUNT(*) AS n FROM u").fetchone() == {"n": 1}


def test_reentrant_parameter_does_not_deadlock(db, conn):
    class Reenters:
        def __index__(self):
            # Runs during parameter conversion, before the writer lock is taken.
            return db._conn.execute("SELECT 41 + 1 AS v").fetchone()["v"]

    conn.execute("INSERT INTO u VALUES (?)", (Reenters(),))
    assert conn.execute("SELECT x FROM u").fetchall() == [{"x": 42}]


def test_invalid_utf8_text_raises_instead_of_crashing(conn):
    conn.execute("INSERT INTO u VALUES (CAST(x'ff61' AS TEXT))")
    with pytest.raises(UnicodeDecodeError):
        conn.execute("SELECT x FROM u")


def test_executescript_stops_at_the_first_failure(conn):
    with pytest.raises(RuntimeError, match="no such table: missing"):
        conn.executescript("INSERT INTO u VALUES (1); INSERT INTO missing VALUES (2); INSERT INTO u VALUES (3);")
    assert conn.execute("SELECT x FROM u").fetchall() == [{"x": 1}]
    assert conn.executescript("SELECT 1; -- rows ignored") is None


def test_proxy_types_are_hidden_and_not_constructible(conn):
    assert type(conn).__name__ == "ConnectionProxy"
    assert "execute() and commit()" in type(conn).__doc__
    cursor = conn.execute("SELECT 1")
    assert type(cursor).__doc__ == (
        "A cursor-like object returned by ConnectionProxy.execute().\n"
        "Holds the result rows so fetchall()/fetchone() can return them."
    )
    with pytest.raises(TypeError):
        type(conn)()
    gc.collect()  # the hidden types survive a collection
    assert type(vexlordb.VexlorDB()._conn) is type(conn)


# ---------------------------------------------------------------------------
# NUL characters, failed scripts and host transactions

NUL = "the query contains a null character"


def test_sql_with_a_nul_character_is_refused_before_it_runs(conn):
    for sql in ("SELECT 1\x00", "INSERT INTO u VALUES (1)\x00", "\x00"):
        with pytest.raises(ValueError, match=f"^{NUL}$"):
            conn.execute(sql)
    for script in ("INSERT INTO u VALUES (1);\x00", "INSERT INTO u VALUES (1); -- \x00 in a comment"):
        with pytest.raises(ValueError, match=f"^{NUL}$"):
            conn.executescript(script)
    assert conn.execute("SELECT COUNT(*) AS n FROM u").fetchone() == {"n": 0}


def test_executescript_with_a_nul_character_returns(tmp_path):
    # Run apart: a script loop that stops advancing spins holding the
    # interpreter lock, which no timeout inside this process could end.
    code = "\n".join([
        "import vexlordb",
        "db = vexlordb.VexlorDB()",
        "try:",
        "    db._conn.executescript('SELECT 1;\\x00')",
        "except ValueError as e:",
        "    print(e)",
        "db.close()",
    ])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == NUL


def test_a_failed_script_rolls_back_the_transaction_it_opened(open_db, path):
    db = open_db(path)
    conn = db._conn
    conn.executescript("CREATE TABLE u (x INTEGER);")
    with pytest.raises(RuntimeError, match="no such table: no_such_table"):
        conn.executescript("BEGIN; INSERT INTO u VALUES (1); INSERT INTO no_such_table VALUES (1); COMMIT;")
    assert conn.execute("SELECT COUNT(*) AS n FROM u").fetchone() == {"n": 0}
    # The connection is back in autocommit mode: a later engine write is
    # durable, not swallowed by a transaction left open.
    op_id = db._log_op("note", None, {"after": "failed script"})
    del conn
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:
        assert plain.execute("SELECT COUNT(*) FROM oplog WHERE op_id = ?", (op_id,)).fetchone() == (1,)


def test_a_failure_inside_a_host_transaction_leaves_it_to_the_host(open_db, path):
    db = open_db(path)
    conn = db._conn
    conn.executescript("CREATE TABLE u (x INTEGER); CREATE TEMP TABLE scratch (x); INSERT INTO scratch VALUES (1);")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO u VALUES (1)")
    for run, sql, message in [
        (conn.execute, "INSERT INTO missing VALUES (2)", "no such table"),
        (conn.executescript, "INSERT INTO u VALUES (3); INSERT INTO missing VALUES (4);", "no such table"),
        # An ALTER of a temporary table runs in a savepoint of its own.
        (conn.execute, "ALTER TABLE scratch RENAME TO record_links",
         "^the temporary table scratch may not be renamed record_links"),
        # Fails while it runs (the rows are checked): SQLite's message, not the savepoint's.
        (conn.execute, "ALTER TABLE scratch ADD COLUMN y INTEGER DEFAULT 0 CHECK (y > 0)", "^CHECK constraint failed$"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            run(sql)
    conn.commit()
    with sqlite3.connect(path) as plain:
        assert plain.execute("SELECT x FROM u ORDER BY x").fetchall() == [(1,), (3,)]
    assert conn.execute("SELECT * FROM temp.scratch").fetchall() == [{"x": 1}]


def test_commit_ends_a_transaction_the_host_opened(open_db, path):
    db = open_db(path)
    conn = db._conn
    conn.executescript("CREATE TABLE u (x INTEGER);")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO u VALUES (7)")
    with sqlite3.connect(path) as plain:
        assert plain.execute("SELECT COUNT(*) FROM u").fetchone() == (0,)  # not yet committed
    assert conn.commit() is None
    with sqlite3.connect(path) as plain:
        assert plain.execute("SELECT x FROM u").fetchall() == [(7,)]
    assert conn.commit() is None  # nothing open: does nothing
    conn.execute("BEGIN")
    conn.execute("INSERT INTO u VALUES (8)")
    conn.execute("ROLLBACK")
    conn.commit()
    assert conn.execute("SELECT x FROM u").fetchall() == [{"x": 7}]


# ---------------------------------------------------------------------------
# What the host's SQL may not do to the database's connection


@pytest.mark.parametrize("sql, params", [
    ("SELECT fts3_tokenizer('simple') AS p", None),
    ("SELECT fts3_tokenizer(?) AS p", ("simple",)),
    ("SELECT fts3_tokenizer('evil', x'4141414141414141') AS p", None),
    ("SELECT fts3_tokenizer(?, ?) AS p", ("evil", "AAAAAAAA")),
], ids=["read", "read bound", "register", "register bound"])
def test_fts3_tokenizer_reads_and_registers_no_pointer(conn, sql, params):
    with pytest.raises(RuntimeError, match=r"^fts3_tokenizer\(\) is not available"):
        conn.execute(sql, params)
    with pytest.raises(RuntimeError, match="unknown tokenizer: evil"):
        conn.execute("CREATE VIRTUAL TABLE words USING fts3(content, tokenize=evil)")


def test_sql_cannot_corrupt_the_file(open_db, path):
    db = open_db(path, 64)
    rid = db.record("precious memory")
    conn = db._conn
    conn.execute("PRAGMA writable_schema=ON")
    with pytest.raises(RuntimeError, match="^table sqlite_master may not be modified$"):
        conn.execute("UPDATE sqlite_master SET sql = 'CREATE TABLE memories(x)' WHERE name = 'memories'")
    with pytest.raises(RuntimeError, match="^table memories_fts_data may not be modified$"):
        conn.execute("DELETE FROM memories_fts_data")
    del conn
    db.close()
    gc.collect()
    assert open_db(path, 64).get(rid)["text"] == "precious memory"


SHADOWS = {
    "temp table": ("CREATE TEMP TABLE memories (rid TEXT)", "a temporary table may not be named memories"),
    "table in temp": ("CREATE TABLE temp.Memories (rid TEXT)", "a temporary table may not be named Memories"),
    "temp view": ("CREATE TEMP VIEW memories AS SELECT 1", "a temporary view may not be named memories"),
    "temp virtual table": ("CREATE VIRTUAL TABLE temp.memories USING fts5(text)",
                           "a temporary virtual table may not be named memories"),
    "temp trigger": ("CREATE TEMP TRIGGER swallow BEFORE INSERT ON memories BEGIN SELECT RAISE(IGNORE); END",
                     "a temporary trigger may not be created on memories"),
    "trigger in temp": ("CREATE TRIGGER temp.swallow AFTER INSERT ON memories "
                        "BEGIN DELETE FROM memories WHERE rowid = NEW.rowid; END",
                        "a temporary trigger may not be created on memories"),
    "engine's trigger dropped": ("DROP TRIGGER temp.vexlordb_fulltext_rows_deleted",
                                 "the trigger vexlordb_fulltext_rows_deleted on memories belongs to the engine"),
    "temp table renamed": ("ALTER TABLE temp.scratch RENAME TO memories",
                           "the temporary table scratch may not be renamed memories"),
    "temp table renamed, quoted": ('ALTER TABLE scratch RENAME TO "Record_Links"',
                                   "the temporary table scratch may not be renamed Record_Links"),
}


@pytest.mark.parametrize("name", SHADOWS)
def test_no_host_object_takes_the_engines_writes(open_db, path, name):
    sql, message = SHADOWS[name]
    db = open_db(path, 64)
    conn = db._conn
    conn.execute("CREATE TEMP TABLE scratch (x)")
    with pytest.raises(RuntimeError, match=f"^{message}"):
        conn.execute(sql)
    with pytest.raises(RuntimeError, match=f"^{message}"):
        conn.executescript(f"SELECT 1; {sql};")
    rid = db.record("memory written after the attempt")
    assert db.get(rid)["text"] == "memory written after the attempt"
    del conn
    db.close()
    gc.collect()
    assert open_db(path, 64).get(rid)["text"] == "memory written after the attempt"


def test_the_hosts_own_tables_take_temp_triggers_alters_and_shadows(conn):
    conn.executescript("""
        CREATE TEMP TABLE staging (x INTEGER);
        CREATE TEMP TRIGGER staged AFTER INSERT ON staging BEGIN INSERT INTO u VALUES (NEW.x * 10); END;
        CREATE TEMP TRIGGER seen AFTER INSERT ON t BEGIN INSERT INTO u VALUES (NEW.i + 100); END;
        CREATE TRIGGER doubled AFTER INSERT ON t BEGIN INSERT INTO u VALUES (NEW.i * 2); END;
        INSERT INTO staging VALUES (1);
        INSERT INTO t (i) VALUES (4);
        CREATE TEMP TABLE scratch (x);
        INSERT INTO scratch VALUES (1);
        ALTER TABLE scratch ADD COLUMN y;
        ALTER TABLE scratch RENAME COLUMN x TO z;
        ALTER TABLE scratch RENAME TO scratch_rows;
        DROP TRIGGER temp.seen;
        INSERT INTO t (i) VALUES (5);
    """)
    assert conn.execute("SELECT x FROM u ORDER BY x").fetchall() == [{"x": 8}, {"x": 10}, {"x": 10}, {"x": 104}]
    assert conn.execute("SELECT z, y FROM scratch_rows").fetchall() == [{"z": 1, "y": None}]
    # A temporary table may hide the host's own table: the engine never reads it.
    conn.execute("CREATE TEMP TABLE u (x)")
    assert conn.execute("SELECT COUNT(*) AS n FROM u").fetchone() == {"n": 0}
    assert conn.execute("SELECT COUNT(*) AS n FROM main.u").fetchone() == {"n": 4}
    with pytest.raises(RuntimeError, match="^database main is already in use$"):
        conn.execute("ATTACH ':memory:' AS main")


def test_every_table_and_view_of_a_new_database_is_kept_from_temp_names(open_db, path):
    db = open_db(path, 64)
    conn = db._conn
    names = [row["name"] for row in conn.execute(
        "SELECT name FROM main.sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
    ).fetchall()]
    assert "memories" in names and "record_links" in names
    for name in names:
        # SQLite keeps the full-text index's shadow names from any new table itself.
        refusal = f"(a temporary table may not be named {name}:|object name reserved for internal use: {name}$)"
        with pytest.raises(RuntimeError, match=f"^{refusal}"):
            conn.execute(f'CREATE TEMP TABLE "{name}" (x)')


# ---------------------------------------------------------------------------
# Pragmas that would take the file from the engine


# (statement, pragma, value as written, what reading the pragma then gives)
PINNED = {
    "locking_mode": ("PRAGMA locking_mode=EXCLUSIVE", "locking_mode", "EXCLUSIVE", {"locking_mode": "normal"}),
    "main locking_mode": ("PRAGMA main.locking_mode = 'exclusive'", "locking_mode", "exclusive", {"locking_mode": "normal"}),
    "journal_mode off": ("PRAGMA journal_mode=OFF", "journal_mode", "OFF", {"journal_mode": "wal"}),
    "journal_mode memory": ("PRAGMA journal_mode=memory", "journal_mode", "memory", {"journal_mode": "wal"}),
    "journal_mode delete": ("PRAGMA main.journal_mode=DELETE", "journal_mode", "DELETE", {"journal_mode": "wal"}),
    "query_only": ("PRAGMA query_only=1", "query_only", "1", {"query_only": 0}),
    "query_only of a schema": ("PRAGMA temp.query_only=ON", "query_only", "ON", {"query_only": 0}),
    # Settings weaker than the engine's own: each breaks something it promises.
    "no busy wait": ("PRAGMA busy_timeout=0", "busy_timeout", "0", {"timeout": 5000}),
    "a shorter busy wait": ("PRAGMA busy_timeout = 4999", "busy_timeout", "4999", {"timeout": 5000}),
    "a negative busy wait": ("PRAGMA busy_timeout=-1", "busy_timeout", "-1", {"timeout": 5000}),
    "a busy wait SQLite reads as 0": ("PRAGMA busy_timeout=99999999999", "busy_timeout", "99999999999", {"timeout": 5000}),
    "a busy wait not a number": ("PRAGMA busy_timeout='5000ms'", "busy_timeout", "5000ms", {"timeout": 5000}),
    "synchronous off": ("PRAGMA synchronous=OFF", "synchronous", "OFF", {"synchronous": 1}),
    "synchronous 0": ("PRAGMA main.synchronous=0", "synchronous", "0", {"synchronous": 1}),
    "synchronous past extra": ("PRAGMA synchronous=7", "synchronous", "7", {"synchronous": 1}),
    "no checkpoints": ("PRAGMA wal_autocheckpoint=0", "wal_autocheckpoint", "0", {"wal_autocheckpoint": 0}),
    "checkpoints in the commits": ("PRAGMA wal_autocheckpoint=100", "wal_autocheckpoint", "100", {"wal_autocheckpoint": 0}),
    "foreign keys off": ("PRAGMA foreign_keys=OFF", "foreign_keys", "OFF", {"foreign_keys": 1}),
    "checks ignored": ("PRAGMA ignore_check_constraints=1", "ignore_check_constraints", "1", {"ignore_check_constraints": 0}),
    "schema untrusted": ("PRAGMA trusted_schema=0", "trusted_schema", "0", {"trusted_schema": 1}),
    "a size limit": ("PRAGMA max_page_count=10", "max_page_count", "10", {"max_page_count": 1073741823}),
    "a memory limit": ("PRAGMA hard_heap_limit=100000", "hard_heap_limit", "100000", {"hard_heap_limit": 0}),
}


@pytest.mark.parametrize("name", PINNED)
def test_pragmas_that_would_take_the_file_or_weaken_the_engine_are_read_not_set(open_db, path, name):
    sql, pragma, value, read = PINNED[name]
    db = open_db(path, 64)
    conn = db._conn
    message = f"^PRAGMA {pragma} may not be set to {value} on the database's connection: .*; it can still be read$"
    with pytest.raises(RuntimeError, match=message):
        conn.execute(sql)
    with pytest.raises(RuntimeError, match=message):
        conn.executescript(f"{sql};")
    assert conn.execute(f"PRAGMA {pragma}").fetchall() == [read]
    rid = db.record("written after the refusal")
    assert db.get(rid)["text"] == "written after the refusal"
    with sqlite3.connect(path, timeout=1) as other:  # the file is still shared
        assert other.execute("SELECT COUNT(*) FROM memories WHERE rid = ?", (rid,)).fetchone() == (1,)
        other.execute("CREATE TABLE other_writer (x)")


def test_pragma_values_that_keep_the_engines_setting_or_reach_other_files_are_taken(open_db, path, tmp_path):
    db = open_db(path, 64)
    conn = db._conn
    assert conn.execute("PRAGMA journal_mode = WAL").fetchall() == [{"journal_mode": "wal"}]
    assert conn.execute("PRAGMA locking_mode=normal").fetchall() == [{"locking_mode": "normal"}]
    conn.execute("PRAGMA query_only = off")
    # The engine's own values, and stronger ones.
    for sql, pragma, read in [("PRAGMA busy_timeout=5000", "busy_timeout", {"timeout": 5000}),
                              ("PRAGMA busy_timeout = +60000", "busy_timeout", {"timeout": 60000}),
                              ("PRAGMA synchronous=NORMAL", "synchronous", {"synchronous": 1}),
                              ("PRAGMA main.synchronous=FULL", "synchronous", {"synchronous": 2}),
                              ("PRAGMA synchronous=extra", "synchronous", {"synchronous": 3}),
                              ("PRAGMA foreign_keys=ON", "foreign_keys", {"foreign_keys": 1}),
                              ("PRAGMA ignore_check_constraints=false", "ignore_check_constraints",
                               {"ignore_check_constraints": 0}),
                              ("PRAGMA trusted_schema=yes", "trusted_schema", {"trusted_schema": 1})]:
        conn.execute(sql)
        assert conn.execute(f"PRAGMA {pragma}").fetchall() == [read], sql
    conn.execute("ATTACH ? AS other", (os.fspath(tmp_path / "other.db"),))
    assert conn.execute("PRAGMA other.journal_mode=DELETE").fetchall() == [{"journal_mode": "delete"}]
    conn.execute("PRAGMA other.synchronous=OFF")
    conn.execute("PRAGMA other.max_page_count=10")
    assert conn.execute("PRAGMA other.synchronous").fetchall() == [{"synchronous": 0}]
    conn.execute("DETACH other")
    assert db.get(db.record("still written"))["text"] == "still written"


def test_a_refused_busy_timeout_leaves_the_engine_waiting_for_another_writer(open_db, path):
    db = open_db(path, 64)
    db.record("first")
    with pytest.raises(RuntimeError, match="^PRAGMA busy_timeout may not be set to 0 "):
        db._conn.execute("PRAGMA busy_timeout=0")
    other = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    other.execute("BEGIN IMMEDIATE")  # the file's write lock, held for a moment
    release = threading.Timer(0.5, lambda: other.execute("COMMIT"))
    release.start()
    try:
        rid = db.record("written once the other writer is done")
    finally:
        release.join()
        other.close()
    assert db.get(rid)["text"] == "written once the other writer is done"


def test_an_in_memory_database_attaches_and_copies_to_files_on_disk(tmp_path):
    # The in-memory database keeps its own files in memory; a path the host
    # names is a file, and outlives the database.
    db = vexlordb.VexlorDB.with_default(":memory:")
    conn = db._conn
    conn.execute("ATTACH ? AS other", (os.fspath(tmp_path / "other.db"),))
    conn.executescript("CREATE TABLE other.kept (x); INSERT INTO other.kept VALUES ('on disk');")
    conn.execute("DETACH other")
    db.record("copied")
    conn.execute("VACUUM INTO ?", (os.fspath(tmp_path / "copy.db"),))
    db.close()
    with sqlite3.connect(tmp_path / "other.db") as other:
        assert other.execute("SELECT x FROM kept").fetchall() == [("on disk",)]
    with sqlite3.connect(tmp_path / "copy.db") as copy:
        assert copy.execute("SELECT text FROM memories").fetchall() == [("copied",)]


# ---------------------------------------------------------------------------
# Ctrl-C

# Counts forever: only an interrupt ends it.
ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) AS n FROM c"


def test_ctrl_c_interrupts_a_statement_of_the_main_thread():
    done = run_script(f"""
        import os, signal, threading, time, vexlordb
        db = vexlordb.VexlorDB(embedding_dim=64)
        conn = db._conn
        conn.execute("CREATE TABLE u (x)")
        ctrl_c = lambda: os.kill(os.getpid(), signal.SIGINT)
        def run(how):
            threading.Timer(0.3, ctrl_c).start()
            started = time.monotonic()
            try:
                how()
            except KeyboardInterrupt:
                print("interrupted", time.monotonic() - started < 10)
        run(lambda: conn.execute({ENDLESS!r}))
        run(lambda: conn.executescript("INSERT INTO u VALUES (1); " + {ENDLESS!r}))
        run(lambda: conn.execute("INSERT INTO u WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                 "SELECT x FROM c"))
        print(conn.execute("SELECT COUNT(*) AS n FROM u").fetchone())  # the interrupted write is undone

        class Stop(Exception):
            pass
        def handler(signum, frame):
            raise Stop()
        signal.signal(signal.SIGINT, handler)
        threading.Timer(0.3, ctrl_c).start()
        try:
            conn.execute({ENDLESS!r})
        except Stop:
            print("handler", signal.getsignal(signal.SIGINT) is handler)
        signal.signal(signal.SIGINT, signal.default_int_handler)

        # Another thread's statement runs on: Ctrl-C is the main thread's.
        counted = []
        worker = threading.Thread(target=lambda: counted.append(conn.execute(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) "
            "SELECT COUNT(*) AS n FROM c").fetchone()))
        worker.start()
        try:
            time.sleep(0.05)
            ctrl_c()
            time.sleep(10)
        except KeyboardInterrupt:
            pass
        worker.join()
        print(counted)
        print(db.get(db.record("after"))["text"])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "interrupted True", "interrupted True", "interrupted True", "{'n': 1}", "handler True",
        "[{'n': 3000000}]", "after",
    ]


def test_a_temp_table_made_before_the_engines_own_takes_none_of_its_rows(open_db, path):
    db = open_db(path, 64)
    rid = db.record("The staging cluster moved to the Frankfurt region")
    conn = db._conn
    conn.execute("CREATE TEMP TABLE artifact_repair_audit (id INTEGER PRIMARY KEY, rid, original_text, "
                 "cleaned_text, stripped_bytes, repaired_at)")
    conn.execute("UPDATE memories SET text = text || '</text><invoke name=\"memory_store\">' WHERE rid = ?",
                 (rid,))
    assert db.repair_tool_call_artifacts(dry_run=False)["repaired"] == 1
    audits = "SELECT COUNT(*) AS n FROM {} WHERE rid = ?"
    assert conn.execute(audits.format("main.artifact_repair_audit"), (rid,)).fetchone() == {"n": 1}
    assert conn.execute(audits.format("temp.artifact_repair_audit"), (rid,)).fetchone() == {"n": 0}
