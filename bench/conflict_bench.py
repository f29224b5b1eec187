"""Conflict scan over a large store with planted contradictions.

For each size, a file database is filled by batches with entity-rich texts
(random 64-d vectors, so filler memories are not near one another), then
`planted` contradictions are recorded last: for one person each, "<name>
lives in Paris" and "<name> lives in Berlin", with vectors at cosine 0.8 and
different wording, the case the entity-shared detector is built for. The
memory scan (`scan_conflicts`, limit 50) runs until it finds nothing new;
the bench reports the time of the first scan and of a scan that finds
nothing, the planted contradictions found, the conflicts found that were not
planted, and any pair reported twice.

    PYTHONPATH=build/python .venv/bin/python bench/conflict_bench.py
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import vexlordb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from write_bench import BATCH, FIRST, LAST, entity_text, pending  # noqa: E402

DIM = 64


def unit(v: np.ndarray) -> np.ndarray:
    return v / np.linalg.norm(v)


def planted_pair(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Two vectors at cosine 0.8."""
    u = unit(rng.standard_normal(DIM))
    w = rng.standard_normal(DIM)
    v = unit(w - w.dot(u) * u)
    return u.astype(np.float32), (0.8 * u + 0.6 * v).astype(np.float32)


def bench(tmp: str, size: int, planted: int) -> dict:
    rng = np.random.default_rng(size)
    db = vexlordb.VexlorDB(os.path.join(tmp, f"conflicts{size}.db"), embedding_dim=DIM)
    try:
        filler = size - 2 * planted
        for start in range(0, filler, BATCH):
            n = min(BATCH, filler - start)
            vectors = rng.standard_normal((n, DIM)).astype(np.float32)
            db.record_batch([{"text": entity_text(start + i), "embedding": vectors[i]}
                             for i in range(n)])
        pairs = set()
        for i in range(planted):
            name = f"{FIRST[i % len(FIRST)]} {LAST[(i // len(FIRST)) % len(LAST)]}son"
            a, b = planted_pair(rng)
            first = db.record(f"{name} lives in Paris", embedding=a)
            second = db.record(f"{name} lives in Berlin", embedding=b)
            pairs.add(frozenset((first, second)))
        while pending(db):
            time.sleep(0.01)

        found, times = [], []
        while True:
            start = time.perf_counter()
            new = db.scan_conflicts()
            times.append(time.perf_counter() - start)
            found.extend(new)
            if not new:
                break
        seen = [frozenset((c["memory_a"], c["memory_b"])) for c in found]
        hits = sum(1 for p in seen if p in pairs)
        return {"size": size, "planted": planted, "found": len(set(seen) & pairs),
                "extra": len(seen) - hits, "twice": len(seen) - len(set(seen)),
                "scans": len(times), "first_s": times[0], "empty_s": times[-1]}
    finally:
        db.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--planted", type=int, default=20)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="vexlordb-conflict-bench-")
    try:
        rows = [bench(tmp, size, args.planted) for size in args.sizes]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{'memories':>9} {'planted':>8} {'found':>6} {'extra':>6} {'twice':>6} "
          f"{'scans':>6} {'first scan s':>13} {'empty scan s':>13}")
    for r in rows:
        print(f"{r['size']:9,} {r['planted']:8} {r['found']:6} {r['extra']:6} {r['twice']:6} "
              f"{r['scans']:6} {r['first_s']:13.3f} {r['empty_s']:13.3f}")


if __name__ == "__main__":
    main()
