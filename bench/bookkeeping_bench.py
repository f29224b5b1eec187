"""What recall's bookkeeping costs: recalls with it and with skip_reinforce,
interleaved, on one just-loaded database.

recall_bench.py times each mode in a block of its own, one after the other,
so a mode's figures also carry what the machine and the caches did during
its block (the first block meets a database still cold from its load; a
bookkeeping block alone has background commits). Here the four modes
(vector and text, each with bookkeeping and with skip_reinforce) take turns
at every step, in a rotating order, each on a different query, so that each
meets the same conditions, the background commits of the bookkeeping modes
included, and no recall follows one of the same query.

The corpus is recall_bench.py's (texts embedded by the built-in model,
64-d), loaded with record_batch and settled. Per round and mode: calling
thread CPU p50 / p99 in ms, and the process CPU per step of four recalls
(which includes the background commits of two bookkeeping recalls). Each
round ends by committing the queued bookkeeping.

    PYTHONPATH=build/python .venv/bin/python bench/bookkeeping_bench.py \\
        [--size 100000] [--queries 1000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import recall_bench as rb  # noqa: E402
import vexlordb  # noqa: E402

MODES = {"vector/bookkeeping": ("vector", False), "vector/skip": ("vector", True),
         "text/bookkeeping": ("text", False), "text/skip": ("text", True)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    texts, corpus, qtexts, queries = rb.build_corpus(64, args.size, args.queries)
    qvecs = [v.tolist() for v in queries]
    names = list(MODES)
    with tempfile.TemporaryDirectory() as tmp:
        db = vexlordb.VexlorDB(os.path.join(tmp, "bookkeeping.db"), embedding_dim=64)
        try:
            started = time.perf_counter()
            for lo in range(0, args.size, rb.BATCH):
                db.record_batch([{"text": texts[i], "embedding": corpus[i].tolist()}
                                 for i in range(lo, min(lo + rb.BATCH, args.size))])
            print(f"load_s {time.perf_counter() - started:.1f} settle_s {rb.settle(db)}",
                  flush=True)
            print("| round | " + " | ".join(f"{m} CPU p50/p99 ms" for m in names)
                  + " | process CPU ms per 4 recalls |")
            print("|---" * (len(names) + 2) + "|")
            for r in range(args.rounds):
                timers = {m: rb.Timer() for m in names}
                process0 = time.process_time()
                for i in range(len(qvecs)):
                    for j in range(len(names)):
                        m = names[(i + j) % len(names)]
                        kind, skip = MODES[m]
                        q = (i + names.index(m) * len(qvecs) // len(names)) % len(qvecs)
                        kwargs = {"query_embedding": qvecs[q], "top_k": 10,
                                  "skip_reinforce": skip}
                        if kind == "text":
                            kwargs["query"] = qtexts[q]
                        timers[m](db.recall, **kwargs)
                # Reading a bookkeeping table commits what the round queued.
                db._conn.execute("SELECT COUNT(*) FROM recall_impressions").fetchone()
                per_step = (time.process_time() - process0) * 1e3 / len(qvecs)
                cells = []
                for m in names:
                    rep = timers[m].report()
                    cells.append(f"{rep['cpu_p50_ms']:.3f} / {rep['cpu_p99_ms']:.2f}")
                print(f"| {r} | " + " | ".join(cells) + f" | {per_step:.2f} |", flush=True)
        finally:
            db.close()


if __name__ == "__main__":
    main()
