"""Whether a stream of recalls waits for anything but its own work: the wall
and calling-thread CPU time of each default recall on one thread.

The process imports Python's sqlite3 module first, as many host
applications do. A file database in a temporary directory with the built-in embedder records
every document of a CISI-format collection (title, ". ", text), waits until
the background work of the load has settled, then calls recall(query) with
the collection's query texts in turn (default arguments: the bookkeeping
on), N times on one thread. Each call is timed with time.perf_counter_ns
(wall) and time.thread_time_ns (the calling thread's CPU); the first tenth
warms caches and is left out. A recall whose wall time passes its CPU time
by far waited: for a lock, a commit, the disk. Reported per build: wall
p50 / p99, CPU p50 / p99, wall p99 over CPU p99, the stalls (wall exceeding
CPU by more than 5 ms), the recalls during which the thread blocked (a
voluntary context switch: it slept on a lock or the disk; this count does
not depend on the machine's load, while what a block costs does: a thread
woken on a busy machine waits for a processor) and the worst wall time.
With --busy N, N processes spin during the stream, as other work on a
shared machine would; with --host-connection the host keeps a sqlite3
connection of its own open meanwhile; with --memory the database is
VexlorDB.with_default(":memory:") instead of a file. The first open meets
the threads that numpy's import starts, so SQLite keeps its allocation
statistics on (a restart of the library that turns them off is safe only
while no other thread runs); with --open-first the database opens before
numpy is imported.

Several builds can be measured in one run (--build DIR, repeated: each a
directory holding the built `vexlordb` package, e.g. build/python of two
checkouts); each round runs every build once, in a rotating order, each in
a process of its own, so the builds meet the same machine.

    .venv/bin/python bench/recall_stream_bench.py --cisi ../shared/data/cisi \\
        --build /work/main/build/python --build build/python [--recalls 3000] [--rounds 2] \\
        [--busy 2] [--host-connection] [--memory]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

STALL_MS = 5.0


def switches() -> int:
    return resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw


def spin(stop_at: float) -> None:
    while time.monotonic() < stop_at:
        pass


def measure(cisi: str, recalls: int, busy: int, host_connection: bool, open_first: bool,
            memory: bool) -> dict:
    import multiprocessing
    # The host's own sqlite3 module first, as many applications have it (it
    # starts the SQLite library the database then shares).
    import sqlite3

    host = sqlite3.connect(":memory:") if host_connection else None

    with tempfile.TemporaryDirectory() as tmp:
        path = ":memory:" if memory else os.path.join(tmp, "stream.db")
        if open_first:
            # Before numpy's import starts its thread pool: the process runs
            # no other thread at the first open.
            import vexlordb
            db = vexlordb.VexlorDB.with_default(path)
        import numpy as np
        import retrieval_bench as rbench
        import vexlordb
        from recall_bench import settle

        docs, queries = rbench.load_documents(cisi)
        texts = [q["question"] for q in queries]
        spinners = []
        if not open_first:
            db = vexlordb.VexlorDB.with_default(path)
        try:
            for lo in range(0, len(docs), 200):
                db.record_batch([{"text": t} for _, t in docs[lo:lo + 200]])
            settle(db)
            spinners = [multiprocessing.get_context("spawn").Process(target=spin, args=(time.monotonic() + 600,))
                        for _ in range(busy)]
            for p in spinners:
                p.start()
            wall, cpu, blocked = [], [], []
            for i in range(recalls):
                s0 = switches()
                c0, w0 = time.thread_time_ns(), time.perf_counter_ns()
                db.recall(texts[i % len(texts)])
                wall.append((time.perf_counter_ns() - w0) / 1e6)
                cpu.append((time.thread_time_ns() - c0) / 1e6)
                blocked.append(switches() > s0)
        finally:
            for p in spinners:
                p.terminate()
            db.close()
    if host is not None:
        host.close()
    skip = recalls // 10
    w, c = np.array(wall[skip:]), np.array(cpu[skip:])
    return {"wall_p50": float(np.percentile(w, 50)), "wall_p99": float(np.percentile(w, 99)),
            "cpu_p50": float(np.percentile(c, 50)), "cpu_p99": float(np.percentile(c, 99)),
            "stalls": int(np.sum(w - c > STALL_MS)), "wall_max": float(w.max()),
            "blocked": int(sum(blocked[skip:])),
            "timed": len(w), "documents": len(docs)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cisi", required=True, help="directory of a CISI-format collection")
    parser.add_argument("--build", action="append", default=[],
                        help="directory holding a built vexlordb package (repeatable); "
                             "default: the one on PYTHONPATH")
    parser.add_argument("--recalls", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--busy", type=int, default=0,
                        help="processes spinning during the stream")
    parser.add_argument("--host-connection", action="store_true",
                        help="the host keeps a sqlite3 connection of its own open")
    parser.add_argument("--open-first", action="store_true",
                        help="open the database before numpy is imported (numpy's import "
                             "starts a thread pool; by default the first open meets it)")
    parser.add_argument("--memory", action="store_true",
                        help="an in-memory database (\":memory:\") instead of a file")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.cisi, args.recalls, args.busy, args.host_connection,
                                 args.open_first, args.memory)))
        return
    builds = args.build or [os.environ.get("PYTHONPATH", "")]
    print("| round | build | documents | wall p50 / p99 ms | CPU p50 / p99 ms "
          "| wall p99 / CPU p99 | stalls | blocked | wall max ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in range(args.rounds):
        for j in range(len(builds)):
            build = builds[(r + j) % len(builds)]
            env = dict(os.environ, PYTHONPATH=os.path.abspath(build) if build else "")
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child",
                                  "--cisi", args.cisi, "--recalls", str(args.recalls),
                                  "--busy", str(args.busy)]
                                 + (["--host-connection"] if args.host_connection else [])
                                 + (["--open-first"] if args.open_first else [])
                                 + (["--memory"] if args.memory else []),
                                 env=env, check=True, capture_output=True, text=True)
            m = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"| {r} | {build} | {m['documents']} "
                  f"| {m['wall_p50']:.2f} / {m['wall_p99']:.2f} "
                  f"| {m['cpu_p50']:.2f} / {m['cpu_p99']:.2f} "
                  f"| {m['wall_p99'] / m['cpu_p99']:.2f} | {m['stalls']} / {m['timed']} "
                  f"| {m['blocked']} "
                  f"| {m['wall_max']:.1f} |", flush=True)


if __name__ == "__main__":
    main()
