#!/usr/bin/env python3
"""hnswlib's load_index beside bench/open_bench: run by open_bench, not alone.

Takes the vectors of an open_bench database (the rows its vector index
holds), indexes them once with hnswlib (cosine, M 16, ef_construction 200,
as vexlordb's graph) into a file cached beside the database, then loads that
file --repeat times and prints one JSON object: the median load time in
seconds and the index file's size in bytes.

hnswlib is a reference package for benchmarks only (requirements-dev.txt).

Usage: open_bench_hnswlib.py --db PATH --dim D [--repeat N]
"""

import argparse
import json
import os
import sqlite3
import statistics
import time

import hnswlib
import numpy as np

M = 16
EF_CONSTRUCTION = 200


def stored_vectors(db_path, dim):
    conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    blobs = [
        row[0]
        for row in conn.execute(
            "SELECT embedding FROM memories WHERE consolidation_status IN "
            "('active', 'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL "
            "ORDER BY rid"
        )
        if len(row[0]) == 4 * dim
    ]
    conn.close()
    return np.frombuffer(b"".join(blobs), dtype="<f4").reshape(-1, dim)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    parser.add_argument("--dim", type=int, required=True)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    index_path = args.db + ".hnswlib"
    if not os.path.exists(index_path):
        vectors = stored_vectors(args.db, args.dim)
        index = hnswlib.Index(space="cosine", dim=args.dim)
        index.init_index(max_elements=len(vectors), M=M, ef_construction=EF_CONSTRUCTION)
        index.add_items(vectors, np.arange(len(vectors)), num_threads=os.cpu_count() or 1)
        index.save_index(index_path + ".tmp")
        os.replace(index_path + ".tmp", index_path)

    seconds = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        index = hnswlib.Index(space="cosine", dim=args.dim)
        index.load_index(index_path)
        seconds.append(time.perf_counter() - start)
        del index
    print(json.dumps({"median": statistics.median(seconds), "bytes": os.path.getsize(index_path)}))


if __name__ == "__main__":
    main()
