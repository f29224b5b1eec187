"""Cognition on a filled database.

Triggers (--triggers, the default section): check_all_triggers, which runs
the eight trigger detectors, on file databases of 10k and 100k memories
(sizes with --trigger-sizes), beside check_decay_triggers and
check_consolidation_triggers alone. The memories are written straight into
the engine's tables (through the SQL proxy) with spread-out ages, last
accesses, importances, valences and types, so that every detector has rows
to look at: about a third are semantic, most have decayed, 300 conflicts
are open, there is one claim per two memories over entities with a handful
of relations each, and five near-duplicate pairs are among the newest. Timings are the median of repeated calls
after one warm-up call.

Beside each timing, the longest single hold of the writer connection while
the calls ran: a probe thread keeps taking the writer (a trivial statement
through the SQL proxy, which runs on the writer) and records how long each
take waited; the longest wait bounds the longest hold from above (it also
holds the probe's own scheduling delays on a busy machine, shown by the
row "(probe alone)", measured while the main thread only sleeps). Targets:
check_all_triggers under 200 ms at 100k, no writer hold over 50 ms.

    PYTHONPATH=build/python .venv/bin/python bench/cognition_bench.py
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import tempfile
import threading
import time

import numpy as np

import vexlordb

DIM = 64
DAY = 86400.0


# ---------------------------------------------------------------------------
# Triggers


def fill_for_triggers(db: vexlordb.VexlorDB, size: int) -> None:
    """`size` memories, size / 2 claims and 300 conflicts, written directly."""
    now = time.time()
    # Each embedding joins four of sixteen random 16-float segments: distinct
    # vectors from small SQL.
    segments = np.random.default_rng(size).standard_normal((16, DIM // 4)).astype("<f4")
    values = ", ".join(f"({i}, x'{segments[i].tobytes().hex()}')" for i in range(16))
    entities = max(size // 50, 10)
    db._conn.executescript(f"""
        CREATE TEMP TABLE segment (k INTEGER, b BLOB);
        INSERT INTO segment VALUES {values};
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {size - 1})
        INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance,
                              half_life, last_access, valence, namespace)
        SELECT printf('m%07d', i),
               CASE WHEN i % 3 = 0 THEN 'semantic' ELSE 'episodic' END,
               'memory ' || i || ' about project ' || (i % 97) || ' and entity' || (i % {entities}),
               (SELECT CAST(a.b || b.b || c.b || d.b AS BLOB) FROM segment a, segment b,
                       segment c, segment d
                WHERE a.k = i % 16 AND b.k = (i / 16) % 16 AND c.k = (i / 256) % 16
                  AND d.k = (i / 4096) % 16),
               {now} - (i % 200) * {DAY} - i * 0.001, {now},
               0.3 + (i % 70) / 100.0,
               604800.0,
               {now} - (i % 60) * {DAY},
               ((i % 21) - 10) / 10.0,
               'ns' || (i % 4)
        FROM n;
        DROP TABLE segment;
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {size // 2 - 1})
        INSERT INTO claims (claim_id, src, dst, rel_type, created_at, namespace)
        SELECT printf('c%07d', i), 'entity' || (i % {entities}), 'value' || i,
               CASE i % 5 WHEN 0 THEN 'works_at' WHEN 1 THEN 'likes' WHEN 2 THEN 'knows'
                          WHEN 3 THEN 'co_occurs_with' ELSE 'uses' END,
               {now}, 'default'
        FROM n;
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
        INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b,
                               detected_at, detected_by, detection_reason, hlc, origin_actor)
        SELECT printf('k%05d', i), 'preference',
               CASE WHEN i % 10 = 0 THEN 'critical' ELSE 'low' END,
               printf('m%07d', 2 * i), printf('m%07d', 2 * i + 1), {now} - i * 3600, 'bench',
               'bench', x'00', 'bench'
        FROM n;
    """)


def plant_near_duplicates(db: vexlordb.VexlorDB) -> None:
    """Among the 30 newest memories, five pairs of equal vectors whose texts
    name two databases, so the redundancy detector raises triggers and files
    conflicts (on its first run; later runs find the conflicts filed)."""
    newest = [r["rid"] for r in db._conn.execute(
        "SELECT rid FROM memories ORDER BY created_at DESC LIMIT 10").fetchall()]
    products = ["mysql", "postgresql", "sqlite", "redis", "mongodb"]
    for k in range(5):
        vector = np.random.default_rng(k).standard_normal(DIM).astype("<f4").tobytes().hex()
        for rid, product in zip(newest[2 * k:2 * k + 2], (products[k], products[(k + 1) % 5])):
            db._conn.execute(f"UPDATE memories SET text = ?, embedding = x'{vector}' WHERE rid = ?",
                             (f"the service stores its data in {product}", rid))


class WriterProbe:
    """Takes the writer over and over on a thread of its own; records the
    longest wait."""

    def __init__(self, db: vexlordb.VexlorDB) -> None:
        self.conn = db._conn
        self.longest = 0.0
        self.takes = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            start = time.perf_counter()
            self.conn.execute("SELECT 1")
            self.longest = max(self.longest, time.perf_counter() - start)
            self.takes += 1

    def __enter__(self) -> WriterProbe:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


def timed_calls(db: vexlordb.VexlorDB, fn, calls: int) -> tuple[float, float, float]:
    """(median ms, longest ms, longest writer wait ms) of `calls` calls
    after one warm-up call; the writer is probed from the warm-up on (the
    first check_all_triggers files the redundancy conflicts)."""
    times = []
    with WriterProbe(db) as probe:
        fn()
        for _ in range(calls):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return (statistics.median(times) * 1000, max(times) * 1000, probe.longest * 1000)


def bench_triggers(tmp: str, size: int, calls: int) -> dict:
    db = vexlordb.VexlorDB(os.path.join(tmp, f"triggers{size}.db"), embedding_dim=DIM)
    try:
        fill_for_triggers(db, size)
        plant_near_duplicates(db)
        # The fill's log is copied back now, not by the first commit measured.
        db._conn.executescript("PRAGMA wal_checkpoint(TRUNCATE);")
        rows = {}
        # The probe's own noise: the same number of pauses with no engine work.
        rows["(probe alone)"] = timed_calls(db, lambda: time.sleep(0.01), calls)
        for name, call in (
            ("check_all_triggers", lambda: vexlordb.check_all_triggers(db)),
            ("check_decay_triggers", lambda: vexlordb.check_decay_triggers(db)),
            ("check_consolidation_triggers", lambda: vexlordb.check_consolidation_triggers(db)),
        ):
            rows[name] = timed_calls(db, call, calls)
        found = [t.trigger_type for t in vexlordb.check_all_triggers(db, max_triggers=1000)]
    finally:
        db.close()
    return {"size": size, "rows": rows, "found": found}


def report_triggers(sizes: list[int], calls: int) -> None:
    tmp = tempfile.mkdtemp(prefix="vexlordb-cognition-bench-")
    try:
        results = [bench_triggers(tmp, size, calls) for size in sizes]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{'memories':>9} {'call':<30} {'median ms':>10} {'max ms':>8} {'writer hold ms':>15}")
    for r in results:
        for name, (median, longest, hold) in r["rows"].items():
            print(f"{r['size']:9,} {name:<30} {median:10.2f} {longest:8.2f} {hold:15.2f}")
    for r in results:
        kinds = {k: r["found"].count(k) for k in dict.fromkeys(r["found"])}
        print(f"{r['size']:9,} triggers raised (max_triggers=1000): {kinds}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triggers", action="store_true", help="the trigger detectors (default)")
    parser.add_argument("--trigger-sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--calls", type=int, default=9)
    args = parser.parse_args()
    report_triggers(args.trigger_sizes, args.calls)


if __name__ == "__main__":
    main()
