"""Vector recall CPU on a database just bulk-loaded, then on the same
database closed and reopened.

One file database of N memories (built-in 64-d model vectors, as
recall_bench.py makes them), loaded through record_batch and settled
(every logged entry applied, background threads idle). Then recall by
vector with skip_reinforce, every query --rounds times: calling-thread CPU
p50/p99 per recall, recall@10 against the exact cosine top 10, and the
vector index's state (entries searched exactly beside the graph). The
database is then closed, reopened and timed the same way.

    PYTHONPATH=build/python .venv/bin/python bench/loaded_recall_bench.py
    ... --n 100000 --queries 200 --rounds 3 [--keep-results FILE]

--keep-results writes the rids each query returned (both states) as JSON,
so two builds' lists can be compared.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vexlordb  # noqa: E402
from recall_bench import (Timer, build_corpus, exact_top10, load_corpus,  # noqa: E402
                          recall_at_10, settle)


def index_state(db) -> dict | None:
    testing = getattr(vexlordb._vexlordb_native, "_testing", None)
    fn = getattr(testing, "vector_index_state", None) if testing else None
    return fn(db) if fn else None


def time_recalls(db, queries, rounds: int, rid_of: dict[str, int], truth) -> dict:
    timer = Timer()
    found: list[list[int]] = []
    rids: list[list[str]] = []
    qvecs = [v.tolist() for v in queries]
    for r in range(rounds):
        for v in qvecs:
            hits = timer(db.recall, query_embedding=v, top_k=10, skip_reinforce=True)
            if r == 0:
                found.append([rid_of.get(h["rid"], -1) for h in hits])
                rids.append([h["rid"] for h in hits])
    row = timer.report()
    row["recall@10"] = round(recall_at_10(found, truth), 4)
    row["rids"] = rids
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep-results", default="")
    args = parser.parse_args()

    texts, corpus, _, queries = build_corpus(64, args.n, args.queries)
    truth = exact_top10(corpus, queries)
    out: dict = {"n": args.n, "load_avg": os.getloadavg()[0]}
    with tempfile.TemporaryDirectory(prefix="loaded_recall_") as tmp:
        path = os.path.join(tmp, "loaded.db")
        db = vexlordb.VexlorDB(path, embedding_dim=64)
        started = time.perf_counter()
        rid_of = load_corpus(db, texts, corpus)
        out["load_s"] = round(time.perf_counter() - started, 1)
        out["settle_s"] = settle(db)
        out["index_after_settle"] = index_state(db)
        out["just_loaded"] = time_recalls(db, queries, args.rounds, rid_of, truth)
        db.close()
        db = vexlordb.VexlorDB(path, embedding_dim=64)
        out["reopen_settle_s"] = settle(db)
        out["index_reopened"] = index_state(db)
        out["reopened"] = time_recalls(db, queries, args.rounds, rid_of, truth)
        db.close()
    if args.keep_results:
        with open(args.keep_results, "w") as f:
            json.dump({k: out[k]["rids"] for k in ("just_loaded", "reopened")}, f)
    for k in ("just_loaded", "reopened"):
        out[k].pop("rids")
    out["load_avg_end"] = os.getloadavg()[0]
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
