"""The co-occurrence relations (auto-relate) on a store of an agent's texts.

Fills a file database through record_batch with the texts of
bench/agent_loop_bench.py (people, places, amounts, ticket numbers, times,
dates; dimension 64, the built-in model), then times, each as a maintenance
cycle with only its auto-relate step enabled: the first pass (a store with
no counts: counted in full), a second over unchanged links, and a third
after 2,000 more memories (the changes counted); then a standalone
auto_relate(), which counts everything again. Reported per pass: wall and
calling-thread CPU seconds (the cycle runs on the calling thread), beside
the store's entities and links. Each build runs in a process of its own, the
builds in turn, --runs times; the medians close the output.

    .venv/bin/python bench/auto_relate_bench.py --size 20000 \\
        --build before=/tmp/before_main_py --build after=build/python --runs 3
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, random, sys, time
import vexlordb
from agent_loop_bench import memory_text

size, path = int(sys.argv[1]), sys.argv[2]
r = random.Random(55)
db = vexlordb.VexlorDB(path, embedding_dim=64)

def fill(n):
    for lo in range(0, n, 500):
        db.record_batch([{"text": memory_text(r)} for _ in range(min(500, n - lo))])
    while db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]:
        time.sleep(0.05)

STEPS = ["run_think", "backfill_entities", "auto_relate", "burn_down_conflicts",
         "prune_triggers", "recalibrate_importance"]

def timed(call):
    c0, w0 = time.thread_time(), time.perf_counter()
    result = call()
    return {"wall_s": round(time.perf_counter() - w0, 3),
            "cpu_s": round(time.thread_time() - c0, 3)}, result

def step():
    times, report = timed(lambda: json.loads(
        db.run_maintenance_cycle(**{f: f == "auto_relate" for f in STEPS})))
    assert not report.get("errors"), report["errors"]
    return times

fill(size)
out = {"entities": db._conn.execute("SELECT COUNT(*) AS n FROM entities").fetchone()["n"],
       "links": db._conn.execute("SELECT COUNT(*) AS n FROM memory_entities").fetchone()["n"]}
out["first"] = step()
out["second"] = step()
fill(2000)
out["third"] = step()
out["standalone"], _ = timed(db.auto_relate)
db.close()
print(json.dumps(out))
"""

PASSES = ["first", "second", "third", "standalone"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--build", action="append", required=True,
                        help="NAME=PYTHONPATH of a build's package (repeatable)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scratch", default=None, help="directory for the files")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    here = os.path.dirname(os.path.abspath(__file__))
    cpu: dict[str, dict[str, list[float]]] = {n: {p: [] for p in PASSES} for n, _ in builds}
    with tempfile.TemporaryDirectory(dir=args.scratch) as scratch:
        for run in range(args.runs):
            for name, pythonpath in builds:
                path = os.path.join(scratch, f"{name}-{run}.db")
                env = dict(os.environ, PYTHONPATH=os.pathsep.join(
                    [os.path.abspath(pythonpath), here]))
                done = subprocess.run([sys.executable, "-c", CHILD, str(args.size), path],
                                      env=env, check=True, capture_output=True, text=True)
                out = json.loads(done.stdout.strip().splitlines()[-1])
                print(json.dumps({"build": name, "run": run, "size": args.size, **out}), flush=True)
                for p in PASSES:
                    cpu[name][p].append(out[p]["cpu_s"])
    print(f"{'build':<10}" + "".join(f"{p + ' CPU s':>20}" for p in PASSES), file=sys.stderr)
    for name, by_pass in cpu.items():
        print(f"{name:<10}" + "".join(f"{statistics.median(by_pass[p]):>20.3f}" for p in PASSES),
              file=sys.stderr)


if __name__ == "__main__":
    main()
