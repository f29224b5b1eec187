"""The first text recall after an open against a warm one, the query's vector
made by the database's built-in model (no vector given), so the first recall
also meets whatever the model still needs.

For each build (--build DIR, repeated: a directory holding the `vexlordb`
package), --opens times, each in a fresh interpreter: open a copy of the
database (VexlorDB.with_default), time the open, then at once the first
recall(question) (wall and calling-thread CPU), then 20 recalls of other
questions (the warm figure is their median wall time). Recalls skip the
bookkeeping, so every open finds the same store. The builds take turns, so
they meet the same machine. Reported per build: medians over the opens of
the open (the import of the package included), the first recall and the
warm recall (wall and thread CPU), and first / warm.

The database is a file made from a CISI-format collection (--cisi, every
document recorded in batches of 200, the collection's queries as the
questions), or any database of the built-in dimension (--db, with --cisi
for the questions).

    .venv/bin/python bench/first_query_bench.py --cisi ../shared/data/cisi \\
        --build /tmp/before_py --build build/python [--db PATH] [--opens 5]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

WARM = 20


def make(cisi: str, path: str) -> None:
    import retrieval_bench as rbench
    import vexlordb
    docs, _ = rbench.load_documents(cisi)
    db = vexlordb.VexlorDB.with_default(path)
    for lo in range(0, len(docs), 200):
        db.record_batch([{"text": t} for _, t in docs[lo:lo + 200]])
    time.sleep(2)
    db.close()


def measure(path: str, questions: list[str]) -> dict:
    t0 = time.perf_counter()
    import vexlordb
    db = vexlordb.VexlorDB.with_default(path)
    opened = time.perf_counter()
    c0 = time.thread_time()
    db.recall(questions[0], skip_reinforce=True)
    first, first_cpu = time.perf_counter() - opened, time.thread_time() - c0
    warm, warm_cpu = [], []
    for q in questions[1:1 + WARM]:
        w0, c0 = time.perf_counter(), time.thread_time()
        db.recall(q, skip_reinforce=True)
        warm.append(time.perf_counter() - w0)
        warm_cpu.append(time.thread_time() - c0)
    db.close()
    return {"open_ms": (opened - t0) * 1e3, "first_ms": first * 1e3, "first_cpu_ms": first_cpu * 1e3,
            "warm_ms": statistics.median(warm) * 1e3, "warm_cpu_ms": statistics.median(warm_cpu) * 1e3}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cisi", required=True, help="directory of a CISI-format collection")
    parser.add_argument("--db", help="a database of the built-in dimension (default: made from --cisi)")
    parser.add_argument("--build", action="append", default=[],
                        help="directory holding a built vexlordb package (repeatable)")
    parser.add_argument("--opens", type=int, default=5)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    builds = args.build or [os.environ.get("PYTHONPATH", "")]
    if not args.child and builds[-1]:
        sys.path.insert(0, os.path.abspath(builds[-1]))  # retrieval_bench imports vexlordb
    import retrieval_bench as rbench
    _, queries = rbench.load_documents(args.cisi)
    questions = [q["question"] for q in queries]
    if args.child:
        print(json.dumps(measure(args.child[0], questions[int(args.child[1]):])))
        return
    with tempfile.TemporaryDirectory() as tmp:
        source = args.db
        if source is None:
            source = os.path.join(tmp, "source.db")
            env = dict(os.environ, PYTHONPATH=os.path.abspath(builds[-1]))
            subprocess.run([sys.executable, "-c",
                            f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
                            f"import first_query_bench as b; b.make({args.cisi!r}, {source!r})"],
                           env=env, check=True)
        results: dict[str, list[dict]] = {b: [] for b in builds}
        for k in range(args.opens):
            for j in range(len(builds)):
                build = builds[(k + j) % len(builds)]
                copy = os.path.join(tmp, "copy.db")
                for suffix in ("", "-wal", "-hnsw", "-img"):
                    if os.path.exists(copy + suffix):
                        os.remove(copy + suffix)
                    if os.path.exists(source + suffix):
                        shutil.copyfile(source + suffix, copy + suffix)
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--cisi", args.cisi,
                                      "--child", copy, str(k)],
                                     env=env, check=True, capture_output=True, text=True)
                results[build].append(json.loads(out.stdout.strip().splitlines()[-1]))
    print("| build | open ms | first text recall ms (CPU) | warm ms (CPU) | first / warm, wall (CPU) |")
    print("|---|---|---|---|---|")
    for build, runs in results.items():
        med = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
        print(f"| {build} | {med['open_ms']:.1f} | {med['first_ms']:.2f} ({med['first_cpu_ms']:.2f}) "
              f"| {med['warm_ms']:.2f} ({med['warm_cpu_ms']:.2f}) "
              f"| {med['first_ms'] / med['warm_ms']:.1f} ({med['first_cpu_ms'] / med['warm_cpu_ms']:.1f}) |")


if __name__ == "__main__":
    main()
