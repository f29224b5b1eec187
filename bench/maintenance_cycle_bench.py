#!/usr/bin/env python3
"""The first and second maintenance cycle on a large loaded store.

Takes a database loaded by recall_bench.py (--db-cache DIR keeps it as
DIR/<name>.db) and, for each run and each build named, copies it to a
scratch file, opens it with that build's package (a child process with
PYTHONPATH set to it), waits for the open's background work to settle, and
times run_maintenance_cycle() twice with the defaults: the calling thread's
CPU and the wall time of each. Builds alternate within a run, so every
build meets the same machine load. Prints one JSON line per build and run
(the two cycles' reports beside their times) and a table of medians.

    taskset -c 2-7 .venv/bin/python bench/maintenance_cycle_bench.py \\
        --db /tmp/cache/realistic-100000-64.db \\
        --build before=/tmp/before_main_py --build after=build/python --runs 3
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

CHILD = r"""
import json, sys, time
import vexlordb
path, dim = sys.argv[1], int(sys.argv[2])
db = vexlordb.VexlorDB(path, embedding_dim=dim)
# The open's background work (the drain, index upkeep) settles first.
started = time.perf_counter()
while time.perf_counter() - started < 120:
    cpu = time.process_time()
    time.sleep(0.5)
    if time.process_time() - cpu < 0.05:
        break
out = []
for _ in range(2):
    c0, w0 = time.thread_time(), time.perf_counter()
    report = json.loads(db.run_maintenance_cycle())
    out.append({"cpu_s": round(time.thread_time() - c0, 3),
                "wall_s": round(time.perf_counter() - w0, 3), "report": report})
db.close()
print(json.dumps(out))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", required=True, help="the loaded database file")
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--build", action="append", required=True,
                        help="NAME=PYTHONPATH of a build's package (repeatable)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scratch", default=None, help="directory for the copies")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    times: dict[str, list[tuple[float, float]]] = {name: [] for name, _ in builds}
    scratch = tempfile.mkdtemp(dir=args.scratch)
    try:
        for run in range(args.runs):
            for name, pythonpath in builds:
                path = os.path.join(scratch, "store.db")
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(path + suffix):
                        os.remove(path + suffix)
                shutil.copyfile(args.db, path)
                env = dict(os.environ, PYTHONPATH=os.path.abspath(pythonpath))
                done = subprocess.run([sys.executable, "-c", CHILD, path, str(args.dim)],
                                      env=env, check=True, capture_output=True, text=True)
                cycles = json.loads(done.stdout.strip().splitlines()[-1])
                for cycle in cycles:
                    cycle["report"].pop("ran_at", None)
                print(json.dumps({"build": name, "run": run, "cycles": cycles}), flush=True)
                times[name].append((cycles[0]["cpu_s"], cycles[1]["cpu_s"]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{'build':<12}{'first cycle CPU s':>20}{'second cycle CPU s':>20}", file=sys.stderr)
    for name, pairs in times.items():
        first = statistics.median(p[0] for p in pairs)
        second = statistics.median(p[1] for p in pairs)
        print(f"{name:<12}{first:>20.3f}{second:>20.3f}", file=sys.stderr)


if __name__ == "__main__":
    main()
