"""The cost of ingest as the store grows, and of the batch size at that size.

A database of dimension 384 is filled by record_batch of 1,000 memories of
varied, entity-bearing text (one to four of the sentences agent_loop_bench.py
makes, at most 500 characters)
up to --size records; the process CPU (every thread of the process: the
writer, the compactor and the other background work) of each window of
5,000 records is recorded. At the full size, record_batch of 100 and of
1,000 then take turns by 5,000 records (twice each) and their CPU per
record is compared; before them, the file's make-up at the full size is
read from dbstat (bytes per table and index, and the free pages).

Process CPU, not wall time: the machine this runs on is shared, and CPU
moves far less with the others' load. Each build (--build, a directory
holding the `vexlordb` package; give several to compare them in one run)
runs in a fresh interpreter of its own, --repeats times, the builds taking
turns; each figure is the median of the repeats.

    .venv/bin/python bench/ingest_growth_bench.py \\
        --build /work/main/build/python --build build/python --size 100000
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

WINDOW = 5000
DIM = 384



def memory_text(sentence, rng: random.Random) -> str:
    """One to four of the agent loop's sentences (people, places, amounts,
    tickets), at most 500 characters."""
    return " ".join(sentence(rng) for _ in range(rng.randint(1, 4)))[:500]


def batch_inputs(np, sentence, rng: random.Random, nrng, start: int, n: int) -> list[dict]:
    vectors = nrng.standard_normal((n, DIM)).astype(np.float32)
    return [{"text": memory_text(sentence, rng), "metadata": {"n": start + i},
             "embedding": vectors[i]} for i in range(n)]


def record(db, items: list[dict]) -> None:
    import vexlordb
    while True:
        try:
            db.record_batch(items)
            return
        except vexlordb.Backpressure:
            time.sleep(0.05)


def file_composition(db) -> dict:
    """Bytes of the file by table and index (dbstat), the free pages apart."""
    conn = db._conn
    by_name = {r["name"]: r["bytes"] for r in conn.execute(
        "SELECT name, SUM(pgsize) AS bytes FROM dbstat GROUP BY name").fetchall()}
    page = conn.execute("SELECT page_size AS n FROM pragma_page_size").fetchone()["n"]
    free = conn.execute("SELECT freelist_count AS n FROM pragma_freelist_count").fetchone()["n"]
    by_name["(free pages)"] = free * page
    return by_name


def child(size: int, probe_rounds: int) -> dict:
    """Runs in the interpreter of one build; prints its figures as JSON."""
    import numpy as np
    import vexlordb
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from agent_loop_bench import memory_text as sentence
    rng = random.Random(7)
    nrng = np.random.default_rng(7)
    windows = []
    with tempfile.TemporaryDirectory() as tmp:
        db = vexlordb.VexlorDB(os.path.join(tmp, "ingest.db"), embedding_dim=DIM)
        try:
            start_cpu = time.process_time()
            for start in range(0, size, 1000):
                record(db, batch_inputs(np, sentence, rng, nrng, start, 1000))
                if (start + 1000) % WINDOW == 0:
                    now = time.process_time()
                    windows.append(now - start_cpu)
                    start_cpu = now
            composition = file_composition(db)
            per_record = {100: [], 1000: []}
            at = size
            for _ in range(probe_rounds):
                for batch in (100, 1000):
                    items = [batch_inputs(np, sentence, rng, nrng, at + k, batch)
                             for k in range(0, WINDOW, batch)]
                    at += WINDOW
                    before = time.process_time()
                    for chunk in items:
                        record(db, chunk)
                    per_record[batch].append((time.process_time() - before) / WINDOW)
        finally:
            db.close()
    return {"windows": windows, "composition": composition,
            "per_record_us": {str(b): statistics.median(v) * 1e6 for b, v in per_record.items()}}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True,
                        help="a directory holding the vexlordb package (repeatable)")
    parser.add_argument("--size", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--probe-rounds", type=int, default=2)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.size % WINDOW:
        parser.error(f"--size must be a multiple of {WINDOW}")
    if args.child:
        print(json.dumps(child(args.size, args.probe_rounds)))
        return

    runs: dict[str, list[dict]] = {b: [] for b in args.build}
    for r in range(args.repeats):
        for build in args.build:
            env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
            out = subprocess.run(
                [sys.executable, __file__, "--child", "--build", build, "--size", str(args.size),
                 "--probe-rounds", str(args.probe_rounds)],
                env=env, check=True, capture_output=True, text=True).stdout
            runs[build].append(json.loads(out.strip().splitlines()[-1]))
            print(f"# repeat {r + 1}/{args.repeats} of {build} done", file=sys.stderr, flush=True)

    mid = min(4, args.size // WINDOW - 1)  # the 20k-25k window, or the last one below it
    print(f"process CPU per {WINDOW:,} records (s), median of {args.repeats}; "
          f"record_batch(1000) up to {args.size:,}")
    for build, results in runs.items():
        windows = [statistics.median(w) for w in zip(*(r["windows"] for r in results))]
        per = {b: statistics.median(r["per_record_us"][b] for r in results)
               for b in ("100", "1000")}
        print(f"\n{build}")
        print("  windows: " + " ".join(f"{w:.2f}" for w in windows))
        print(f"  first {windows[0]:.2f}  {mid * WINDOW // 1000}k-{(mid + 1) * WINDOW // 1000}k "
              f"{windows[mid]:.2f}  last {windows[-1]:.2f}  last/mid {windows[-1] / windows[mid]:.2f}")
        composition = results[0]["composition"]
        total = sum(composition.values())
        print(f"  file at {args.size:,}: {total / 2**20:.1f} MiB; largest parts (MiB, share):")
        for name, size in sorted(composition.items(), key=lambda kv: -kv[1])[:14]:
            print(f"    {name:44s} {size / 2**20:8.1f} {100 * size / total:5.1f}%")
        print(f"  at {args.size:,}: CPU per record, batch 100 {per['100']:.0f} us, "
              f"batch 1000 {per['1000']:.0f} us, ratio 1000/100 {per['1000'] / per['100']:.2f}")


if __name__ == "__main__":
    main()
