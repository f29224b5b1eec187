"""Text recall beside vector recall on one just-loaded database, interleaved.

Loads recall_bench's corpus (n texts x dim, built-in model vectors at 64-d)
through record_batch, waits for the load's background work to settle, then
runs each of recall_bench's query texts as a text recall and as a vector
recall (bookkeeping skipped), alternately, for a number of rounds, and
prints the calling thread's CPU p50/p99 per round and mode. Alternating the
two modes query by query keeps their figures comparable on a loaded
machine; the difference is what the query text costs.

    PYTHONPATH=build/python .venv/bin/python bench/text_recall_bench.py \\
        [--n 100000] [--dim 64] [--queries 200] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

import vexlordb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recall_bench import BATCH, Timer, build_corpus, settle  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    texts, corpus, qtexts, queries = build_corpus(args.dim, args.n, args.queries)
    with tempfile.TemporaryDirectory() as tmp:
        db = vexlordb.VexlorDB(os.path.join(tmp, "text.db"), embedding_dim=args.dim)
        try:
            started = time.perf_counter()
            for lo in range(0, len(texts), BATCH):
                db.record_batch([{"text": texts[i], "embedding": corpus[i].tolist()}
                                 for i in range(lo, min(lo + BATCH, len(texts)))])
            out = {"load_s": round(time.perf_counter() - started, 1), "settle_s": settle(db)}
            vectors = [v.tolist() for v in queries]
            for r in range(args.rounds):
                text, vector = Timer(), Timer()
                for i, v in enumerate(vectors):
                    text(db.recall, query_embedding=v, query=qtexts[i], top_k=10,
                         skip_reinforce=True)
                    vector(db.recall, query_embedding=v, top_k=10, skip_reinforce=True)
                t, v = text.report(), vector.report()
                out[f"round {r + 1}"] = {
                    "text/skip": [t["cpu_p50_ms"], t["cpu_p99_ms"]],
                    "vector/skip": [v["cpu_p50_ms"], v["cpu_p99_ms"]],
                    "text - vector p50": round(t["cpu_p50_ms"] - v["cpu_p50_ms"], 3)}
            print(json.dumps(out))
        finally:
            db.close()


if __name__ == "__main__":
    sys.exit(main())
