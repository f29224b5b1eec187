"""Cognition on filled databases, in three sections (all run by default).

Triggers (--triggers): check_all_triggers, which runs the eight trigger
detectors, on file databases of 10k and 100k memories (sizes with
--trigger-sizes), beside check_decay_triggers and
check_consolidation_triggers alone. The memories are written straight into
the engine's tables (through the SQL proxy) with spread-out ages, last
accesses, importances, valences and types, so that every detector has rows
to look at: about a third are semantic, most have decayed, 300 conflicts
are open, there is one claim per two memories over entities with a handful
of relations each, and five near-duplicate pairs are among the newest.
Timings are the median of repeated calls after one warm-up call.

Beside each timing, the longest single hold of the writer connection while
the calls ran: a probe thread keeps taking the writer (a trivial statement
through the SQL proxy, which runs on the writer) and records how long each
take waited; the longest wait bounds the longest hold from above (it also
holds the probe's own scheduling delays on a busy machine, shown by the
row "(probe alone)", measured while the main thread only sleeps). Targets:
check_all_triggers under 200 ms at 100k, no writer hold over 50 ms.

Consolidation and patterns (--consolidation): the cognition steps a think
cycle runs besides the triggers, on file databases of 10k and 100k memories
(sizes with --consolidation-sizes; dimension 64, entity-rich texts). Each
database is filled through record_batch with texts naming a person, an
organisation, a city and a topic (bench/write_bench.py's entity_text), over
four domains ("general" and three others), half episodic and half
semantic, with vectors drawn around 2,000 centroids (five consecutive
memories per centroid) so that related memories exist, and one text in
twenty also stated as two relations (person works_at organisation, person
visited city). Its background extraction (entities, links, relation claims)
is drained before anything is timed and again before each run of a step;
each step runs three times (median time, largest holds):

  candidates        find_consolidation_candidates (limit 100, the module
                    default) and with limit 1000
  record x20        twenty single records of the same kind of text, for
                    comparison (their extraction is the same work a
                    consolidation's summary memories cause)
  consolidate       one consolidation run (limit 100)
  mining            one full pattern-mining run with the think cycle's
                    settings (every miner, cross-domain included)
  derive_personality

Two views of the writer: "own hold", the longest time one of the step's
own transactions kept the writer (the engine's stopwatch around them; 0 for
a step that writes nothing, not kept for records), and "probe max", the
longest wait of the writer probe above while the step ran (so including
the background extraction of what the step wrote), beside "idle max", the
probe's longest wait over as long with nothing running. With --reuse DIR
the filled databases are kept in DIR and later runs work on copies of them
(filling 100k memories takes minutes).

The two cycles (--cycles): one think() with the defaults and one
run_maintenance_cycle() with the defaults, each on the same kind of filled
database as the consolidation section (sizes with --cycle-sizes; --reuse
applies), with one session ended two days before. While each runs, a second
thread recalls (a random query vector, top_k 10, without reinforcement) in a
loop; its p50 and p99 latency are set against the same loop with nothing
else running ("idle", measured first for as long as the cycle took, at
least 2 s). Beside them the writer probe's longest wait and the engine's
stopwatch of the cognition steps' own transactions ("own hold"). Targets:
think under 1 s and maintenance under 5 s at 100k; recall p99 during either
at most twice its idle value.

    PYTHONPATH=build/python .venv/bin/python bench/cognition_bench.py \
        [--triggers] [--consolidation] [--cycles]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import vexlordb
from vexlordb import _vexlordb_native as native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from write_bench import BATCH, Retries, entity_text, pending  # noqa: E402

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

# ---------------------------------------------------------------------------
# Consolidation, patterns and personality

CENTROIDS = 2000
GROUP = 5  # consecutive memories around one centroid
RELATE_EVERY = 20  # one memory in so many also states its person's relations
DOMAINS = ["general", "work", "health", "travel"]


def fill_for_cognition(path: str, size: int) -> vexlordb.VexlorDB:
    rng = np.random.default_rng(size)
    centroids = rng.standard_normal((CENTROIDS, DIM)).astype(np.float32)
    db = vexlordb.VexlorDB(path, embedding_dim=DIM)
    retries = Retries()
    for start in range(0, size, BATCH):
        n = min(BATCH, size - start)
        ids = np.arange(start, start + n)
        noise = 0.35 * rng.standard_normal((n, DIM)).astype(np.float32)
        vectors = centroids[(ids // GROUP) % CENTROIDS] + noise
        items = [{"text": entity_text(int(i)), "embedding": vectors[k],
                  "memory_type": "episodic" if i % 2 else "semantic",
                  "domain": DOMAINS[int(i) % len(DOMAINS)],
                  "valence": float(rng.uniform(-1, 1))}
                 for k, i in enumerate(ids)]
        retries.call(db.record_batch, items)
    # The graph: the person of every RELATE_EVERY-th text works at its
    # organisation and visited its city.
    for i in range(0, size, RELATE_EVERY):
        words = entity_text(i).split()
        person, org, city = " ".join(words[:2]), " ".join(words[4:6]), words[11]
        db.relate(person, org, "works_at")
        db.relate(person, city, "visited")
    db.backfill_memory_entities()
    while pending(db):
        time.sleep(0.05)
    return db


def count(db, sql: str) -> int:
    return db._conn.execute(sql).fetchone()["n"]


def drain(db) -> None:
    while pending(db):
        time.sleep(0.02)


def measured(db, size: int, step: str, fn, summary, repeats: int = 3) -> tuple:
    """The step `repeats` times, each on a drained database: the median time,
    the longest writer hold of its own transactions, the longest probe wait
    during the runs and over as long after each with nothing running, and a
    summary of the first run's result."""
    times, owns, durings, idles, notes = [], [], [], [], []
    for _ in range(repeats):
        drain(db)
        native._testing.cognition_writer_hold_ms()  # reset
        with WriterProbe(db) as probe:
            start = time.perf_counter()
            result = fn()
            secs = time.perf_counter() - start
        owns.append(native._testing.cognition_writer_hold_ms())
        with WriterProbe(db) as idle:
            time.sleep(max(secs, 0.2))
        times.append(secs)
        durings.append(probe.longest)
        idles.append(idle.longest)
        notes.append(summary(result))
    return (size, step, statistics.median(times), max(owns), max(durings), max(idles), notes[0])


def open_filled(size: int, tmp: str, reuse: str | None) -> tuple[vexlordb.VexlorDB, float]:
    path = os.path.join(tmp, f"cognition{size}.db")
    t0 = time.perf_counter()
    if reuse is None:
        return fill_for_cognition(path, size), time.perf_counter() - t0
    kept = os.path.join(reuse, f"cognition{size}.db")
    if not os.path.exists(kept):
        fill_for_cognition(kept, size).close()
    shutil.copy(kept, path)
    return vexlordb.VexlorDB(path, embedding_dim=DIM), time.perf_counter() - t0


def bench_cognition(size: int, tmp: str, reuse: str | None) -> list[tuple]:
    db, fill_s = open_filled(size, tmp, reuse)
    edges = count(db, "SELECT COUNT(*) AS n FROM edges WHERE tombstoned = 0")
    links = count(db, "SELECT COUNT(*) AS n FROM memory_entities")
    print(f"  {size} memories ready in {fill_s:.0f} s: {edges} live edges, {links} entity links",
          flush=True)
    vector = np.ones(DIM, dtype=np.float32)
    steps = [(f"candidates (limit {limit})",
              lambda limit=limit: vexlordb.find_consolidation_candidates(db, limit=limit),
              lambda clusters: f"{len(clusters)} clusters") for limit in (100, 1000)]
    steps += [
        # For comparison: single records of the same kind of text, whose
        # follow-up extraction holds the writer as a summary's does.
        ("record x20 (comparison)",
         lambda: [db.record(entity_text(size + i), embedding=vector) for i in range(20)],
         lambda _: "single entity-rich records"),
        ("consolidate (limit 100)", lambda: vexlordb.consolidate(db, limit=100),
         lambda done: f"{len(done)} clusters merged"),
        ("mining (full run)", lambda: native._testing.mine_patterns(db),
         lambda c: f"new {c[0]}, updated {c[1]}, expired {c[2]}"),
        ("derive_personality", db.derive_personality, lambda _: ""),
    ]
    try:
        return [measured(db, size, step, fn, summary) for step, fn, summary in steps]
    finally:
        db.close()


def report_cognition(sizes: list[int], reuse: str | None) -> None:
    rows = []
    with tempfile.TemporaryDirectory(prefix="vexlordb-cognition-") as tmp:
        for size in sizes:
            rows += bench_cognition(size, tmp, reuse)
    print(f"\n{'size':>7}  {'step':<24} {'median ms':>9} {'own hold ms':>12} {'probe max ms':>13} "
          f"{'idle max ms':>12}  result")
    for size, step, secs, own, during, idle, note in rows:
        print(f"{size:>7}  {step:<24} {secs * 1e3:>9.1f} {own:>12.1f} {during * 1e3:>13.1f} "
              f"{idle * 1e3:>12.1f}  {note}")


# ---------------------------------------------------------------------------
# The think and maintenance cycles


class RecallProbe:
    """Recalls in a loop on a thread of its own; keeps every latency."""

    def __init__(self, db: vexlordb.VexlorDB, seed: int = 7) -> None:
        self.db = db
        self.latencies: list[float] = []
        self._queries = np.random.default_rng(seed).standard_normal((64, DIM)).astype(np.float32)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        i = 0
        while not self._stop.is_set():
            query = self._queries[i % len(self._queries)]
            start = time.perf_counter()
            self.db.recall(query_embedding=query, top_k=10, skip_reinforce=True)
            self.latencies.append(time.perf_counter() - start)
            i += 1

    def __enter__(self) -> RecallProbe:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()

    def percentiles(self) -> tuple[float, float, int]:
        """(p50 ms, p99 ms, number of recalls)."""
        ordered = sorted(self.latencies) or [float("nan")]
        pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e3
        return pick(0.50), pick(0.99), len(self.latencies)


def cycle_run(db, fn) -> dict:
    """`fn` once beside a recall probe and a writer probe."""
    drain(db)
    native._testing.cognition_writer_hold_ms()  # reset
    with WriterProbe(db) as writer, RecallProbe(db) as recalls:
        start = time.perf_counter()
        result = fn()
        secs = time.perf_counter() - start
    return {"secs": secs, "result": result, "recall": recalls.percentiles(),
            "writer": writer.longest, "own": native._testing.cognition_writer_hold_ms()}


def idle_recalls(db, secs: float) -> tuple[float, float, int]:
    drain(db)
    with RecallProbe(db) as recalls:
        time.sleep(max(secs, 2.0))
    return recalls.percentiles()


def bench_cycles(size: int, tmp: str, reuse: str | None) -> list[tuple]:
    db, fill_s = open_filled(size, tmp, reuse)
    print(f"  {size} memories ready in {fill_s:.0f} s", flush=True)
    try:
        sid = db.session_start("default", "bench")
        db.session_end(sid, "bench session")
        db._conn.execute("UPDATE sessions SET ended_at = ended_at - 2 * 86400")
        db._conn.executescript("PRAGMA wal_checkpoint(TRUNCATE);")
        rows = []
        think = cycle_run(db, db.think)
        idle = idle_recalls(db, think["secs"])
        t = think["result"]
        rows.append((size, "think()", think, idle,
                     f"{len(t['triggers'])} triggers, {t['consolidation_count']} consolidated, "
                     f"{t['conflicts_found']} conflicts"))
        maintenance = cycle_run(db, db.run_maintenance_cycle)
        idle = idle_recalls(db, maintenance["secs"])
        report = json.loads(maintenance["result"])
        rows.append((size, "run_maintenance_cycle()", maintenance, idle,
                     f"errors {report['errors']}, linked {report['entities_linked']}, "
                     f"relations {report['relations_upserted']}"))
        return rows
    finally:
        db.close()


def report_cycles(sizes: list[int], reuse: str | None) -> None:
    rows = []
    with tempfile.TemporaryDirectory(prefix="vexlordb-cycles-") as tmp:
        for size in sizes:
            rows += bench_cycles(size, tmp, reuse)
    print(f"\n{'size':>7}  {'call':<24} {'ms':>8} {'recall p50/p99 ms':>18} "
          f"{'idle p50/p99 ms':>16} {'p99 x':>6} {'writer max ms':>14} {'own hold ms':>12}  result")
    for size, call, run, idle, note in rows:
        p50, p99, _ = run["recall"]
        ip50, ip99, _ = idle
        print(f"{size:>7}  {call:<24} {run['secs'] * 1e3:>8.0f} {p50:>8.2f}/{p99:<9.2f} "
              f"{ip50:>7.2f}/{ip99:<8.2f} {p99 / ip99:>6.2f} {run['writer'] * 1e3:>14.1f} "
              f"{run['own']:>12.1f}  {note}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triggers", action="store_true", help="the trigger detectors")
    parser.add_argument("--trigger-sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--calls", type=int, default=9)
    parser.add_argument("--consolidation", action="store_true",
                        help="consolidation, pattern mining and personality")
    parser.add_argument("--consolidation-sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--cycles", action="store_true",
                        help="one think() and one run_maintenance_cycle() with recalls beside")
    parser.add_argument("--cycle-sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--reuse", metavar="DIR", help="keep the filled databases in DIR")
    args = parser.parse_args()
    every = not args.triggers and not args.consolidation and not args.cycles
    print(f"cognition bench: file databases, dim {DIM}; {os.cpu_count()} CPUs (may be shared)")
    if args.triggers or every:
        report_triggers(args.trigger_sizes, args.calls)
    if args.consolidation or every:
        report_cognition(args.consolidation_sizes, args.reuse)
    if args.cycles or every:
        report_cycles(args.cycle_sizes, args.reuse)


if __name__ == "__main__":
    main()
