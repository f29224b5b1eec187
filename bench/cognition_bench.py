"""The cognition steps a think cycle runs, on file databases of 10k and 100k
memories (dimension 64, entity-rich texts), with how long each keeps the
writer from other callers.

At each size a database is filled by batches with texts naming a person, an
organisation, a city and a topic (bench/write_bench.py's entity_text), over
four domains ("general" and three others), half episodic and half semantic,
with vectors drawn around 2,000 centroids (five consecutive memories per
centroid) so that related memories exist, and one text in twenty also
stated as two relations (person works_at organisation, person visited
city). Its background extraction (entities, links, relation claims) is
drained before anything is timed, and again before each run of a step
(each step runs three times; the table shows the median time and the
largest holds):

  candidates        find_consolidation_candidates (limit 100, the module
                    default) and with limit 1000
  record x20        twenty single records of the same kind of text, for
                    comparison (their extraction is the same work a
                    consolidation's summary memories cause)
  consolidate       one consolidation run (limit 100)
  mining            one full pattern-mining run with the think cycle's
                    settings (every miner, cross-domain included)
  derive_personality

Writer holds, two ways:
  own hold      the longest time one of the step's own transactions kept
                the writer (the engine's stopwatch around them; 0 for a
                step that writes nothing, and not kept for records);
  probe max     as a host sees it: a probe thread appends one conversation
                turn after another (a small write transaction that touches
                no memory) while the step runs; the longest latency it saw
                during the step, beside the longest it saw over as long
                afterwards ("idle max"). A write waits for the writer as long
                as anyone holds it, so this includes the background
                extraction of what the step wrote, and scheduling noise when
                the machine is shared.

With --reuse DIR the filled databases are kept in DIR and later runs work
on copies of them (filling 100k memories takes minutes).

    PYTHONPATH=build/python .venv/bin/python bench/cognition_bench.py [--sizes 10000 100000]
"""

from __future__ import annotations

import argparse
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
CENTROIDS = 2000
GROUP = 5  # consecutive memories around one centroid
RELATE_EVERY = 20  # one memory in so many also states its person's relations
DOMAINS = ["general", "work", "health", "travel"]


class WriterProbe:
    """Appends conversation turns in a loop on its own thread (each a small
    write transaction on the writer); latencies kept with their start
    times."""

    def __init__(self, db: vexlordb.VexlorDB) -> None:
        self.db = db
        self.samples: list[tuple[float, float]] = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self) -> None:
        while not self.stop.is_set():
            start = time.perf_counter()
            self.db.record_turn("probe", "user", "probe", max_turns=10)
            self.samples.append((start, time.perf_counter() - start))
            time.sleep(0.0005)

    def __enter__(self) -> WriterProbe:
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc) -> None:
        self.stop.set()
        self.thread.join()

    def longest(self, start: float, end: float) -> float:
        return max((lat for t, lat in self.samples if start <= t < end), default=0.0)


def timed_with_probe(db, fn) -> tuple[float, float, float, object]:
    """(seconds of fn, longest probe latency during fn, longest probe latency
    over as long without fn, fn's result)."""
    with WriterProbe(db) as probe:
        start = time.perf_counter()
        result = fn()
        end = time.perf_counter()
        idle_end = time.perf_counter() + max(end - start, 0.2)
        while time.perf_counter() < idle_end:
            time.sleep(0.01)
        idle = probe.longest(end, idle_end)
        during = probe.longest(start, end)
    return end - start, during, idle, result


def fill(path: str, size: int) -> vexlordb.VexlorDB:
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
    the longest writer hold of its own transactions (the engine's stopwatch),
    the longest probe latency during the runs and over as long after each,
    and a summary of the first run's result."""
    times, owns, durings, idles, notes = [], [], [], [], []
    for _ in range(repeats):
        drain(db)
        native._testing.cognition_writer_hold_ms()  # reset
        secs, during, idle, result = timed_with_probe(db, fn)
        times.append(secs)
        owns.append(native._testing.cognition_writer_hold_ms())
        durings.append(during)
        idles.append(idle)
        notes.append(summary(result))
    return (size, step, statistics.median(times), max(owns), max(durings), max(idles), notes[0])


def open_filled(size: int, tmp: str, reuse: str | None) -> tuple[vexlordb.VexlorDB, float]:
    path = os.path.join(tmp, f"cognition{size}.db")
    t0 = time.perf_counter()
    if reuse is None:
        return fill(path, size), time.perf_counter() - t0
    kept = os.path.join(reuse, f"cognition{size}.db")
    if not os.path.exists(kept):
        fill(kept, size).close()
    shutil.copy(kept, path)
    return vexlordb.VexlorDB(path, embedding_dim=DIM), time.perf_counter() - t0


def run(size: int, tmp: str, reuse: str | None) -> list[tuple]:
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--reuse", metavar="DIR", help="keep the filled databases in DIR")
    args = parser.parse_args()
    print(f"cognition bench: file databases, dim {DIM}; {os.cpu_count()} CPUs (may be shared)")
    rows = []
    with tempfile.TemporaryDirectory(prefix="vexlordb-cognition-") as tmp:
        for size in args.sizes:
            rows += run(size, tmp, args.reuse)
    print(f"\n{'size':>7}  {'step':<24} {'median ms':>9} {'own hold ms':>12} {'probe max ms':>13} "
          f"{'idle max ms':>12}  result")
    for size, step, secs, own, during, idle, note in rows:
        print(f"{size:>7}  {step:<24} {secs * 1e3:>9.1f} {own:>12.1f} {during * 1e3:>13.1f} "
              f"{idle * 1e3:>12.1f}  {note}")


if __name__ == "__main__":
    main()
