#!/usr/bin/env python3
"""Side-by-side benchmark of the vexlordb HNSW index and hnswlib.

Both indexes get the same data, M 16, ef_construction 200 and the same search
ef values; both build and search on one thread. For each data set the script
reports recall@10 against brute-force cosine search, queries per second and
build time, and the QPS ratio at equal recall (QPS interpolated on each
index's recall/QPS curve at a common recall level).

The vexlordb index runs in the standalone driver build/bench/vector_index_probe
(not through the Python extension module).

Usage: vector_bench.py [--n 100000] [--queries 1000] [--dims 64,384]
                       [--kinds random,clustered] [--probe PATH]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

K = 10
M = 16
EF_CONSTRUCTION = 200
DEFAULT_EF = 200
EF_SWEEP = [20, 40, 80, 120, 200, 300]


def make_data(kind, n, nq, dim, rng):
    if kind == "random":
        data = rng.standard_normal((n, dim), dtype=np.float32)
        queries = rng.standard_normal((nq, dim), dtype=np.float32)
    elif kind == "clustered":
        centers = rng.standard_normal((max(10, n // 1000), dim), dtype=np.float32)
        spread = 0.35

        def sample(count):
            which = rng.integers(0, len(centers), size=count)
            noise = rng.standard_normal((count, dim), dtype=np.float32) * spread
            return centers[which] + noise

        data = sample(n)
        queries = sample(nq)
    else:
        raise ValueError(kind)
    return np.ascontiguousarray(data), np.ascontiguousarray(queries)


def brute_force(data, queries, k):
    norms = np.linalg.norm(data.astype(np.float64), axis=1)
    norms[norms == 0] = 1.0
    unit = (data / norms[:, None]).astype(np.float32)
    qn = np.linalg.norm(queries.astype(np.float64), axis=1)
    qn[qn == 0] = 1.0
    uq = (queries / qn[:, None]).astype(np.float32)
    truth = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        sims = uq[start:start + 100] @ unit.T
        part = np.argpartition(-sims, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1)
        truth[start:start + 100] = np.take_along_axis(part, order, axis=1)
    return truth


def recall(found, truth):
    hits = 0
    for row_found, row_truth in zip(found, truth):
        hits += len(set(int(x) for x in row_found if x >= 0) & set(int(x) for x in row_truth))
    return hits / truth.size


def run_vexlordb(probe, data, queries, dim, workdir):
    data_path = os.path.join(workdir, "data.f32")
    query_path = os.path.join(workdir, "queries.f32")
    data.astype("<f4").tofile(data_path)
    queries.astype("<f4").tofile(query_path)
    prefix = os.path.join(workdir, "result")
    out = subprocess.run(
        [probe, data_path, query_path, str(dim), str(K), ",".join(map(str, EF_SWEEP)), prefix],
        check=True, capture_output=True, text=True).stdout
    lines = [json.loads(line) for line in out.splitlines() if line.strip()]
    build_s = lines[0]["build_s"]
    curve = {}
    for line in lines[1:]:
        labels = np.fromfile(f"{prefix}.{line['ef']}.i32", dtype="<i4").reshape(-1, K)
        curve[line["ef"]] = (labels, line["qps"])
    return build_s, curve


def run_hnswlib(data, queries, dim):
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=len(data), ef_construction=EF_CONSTRUCTION, M=M, random_seed=1)
    index.set_num_threads(1)
    start = time.perf_counter()
    index.add_items(data, np.arange(len(data)), num_threads=1)
    build_s = time.perf_counter() - start
    curve = {}
    for ef in EF_SWEEP:
        index.set_ef(ef)
        start = time.perf_counter()
        labels, _ = index.knn_query(queries, k=K, num_threads=1)
        elapsed = time.perf_counter() - start
        curve[ef] = (labels, len(queries) / elapsed)
    return build_s, curve


def qps_at_recall(points, target):
    """Linear interpolation of QPS at `target` recall on a (recall, qps) curve."""
    points = sorted(points)
    if target <= points[0][0]:
        return points[0][1]
    for (r0, q0), (r1, q1) in zip(points, points[1:]):
        if r0 <= target <= r1:
            if r1 == r0:
                return max(q0, q1)
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    return None  # the curve never reaches the target


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--dims", default="64,384")
    parser.add_argument("--kinds", default="random,clustered")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--probe", default=os.path.join(here, "..", "build", "bench",
                                                        "vector_index_probe"))
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    rows = []
    ratios = []
    for kind in args.kinds.split(","):
        for dim in (int(d) for d in args.dims.split(",")):
            data, queries = make_data(kind, args.n, args.queries, dim, rng)
            truth = brute_force(data, queries, K)
            with tempfile.TemporaryDirectory() as workdir:
                ours_build, ours = run_vexlordb(args.probe, data, queries, dim, workdir)
            theirs_build, theirs = run_hnswlib(data, queries, dim)
            ours_pts = [(recall(l, truth), q) for l, q in ours.values()]
            theirs_pts = [(recall(l, truth), q) for l, q in theirs.values()]
            for ef, (o, t) in zip(EF_SWEEP, zip(ours_pts, theirs_pts)):
                rows.append((f"{kind}-{dim}", ef, o[0], o[1], t[0], t[1], ours_build,
                             theirs_build))
            target = min(0.95, max(r for r, _ in ours_pts), max(r for r, _ in theirs_pts))
            o_q, t_q = qps_at_recall(ours_pts, target), qps_at_recall(theirs_pts, target)
            ratios.append((f"{kind}-{dim}", target, o_q, t_q))
            sys.stderr.write(f"done {kind}-{dim}\n")

    print(f"n = {args.n}, queries = {args.queries}, k = {K}, M = {M}, "
          f"ef_construction = {EF_CONSTRUCTION}, single thread")
    print()
    print("| data | ef | vexlordb recall@10 | vexlordb QPS | hnswlib recall@10 | hnswlib QPS "
          "| vexlordb build s | hnswlib build s |")
    print("|---|---|---|---|---|---|---|---|")
    for name, ef, orec, oqps, trec, tqps, ob, tb in rows:
        mark = " (default)" if ef == DEFAULT_EF else ""
        print(f"| {name} | {ef}{mark} | {orec:.4f} | {oqps:,.0f} | {trec:.4f} | {tqps:,.0f} "
              f"| {ob:.1f} | {tb:.1f} |")
    print()
    print("| data | recall level | vexlordb QPS | hnswlib QPS | ratio |")
    print("|---|---|---|---|---|")
    for name, target, o_q, t_q in ratios:
        ratio = f"{o_q / t_q:.2f}" if o_q and t_q else "n/a"
        o_s = f"{o_q:,.0f}" if o_q else "n/a"
        t_s = f"{t_q:,.0f}" if t_q else "n/a"
        print(f"| {name} | {target:.3f} | {o_s} | {t_s} | {ratio} |")


if __name__ == "__main__":
    main()
