"""Recall latency from Python, beside a raw vector index and peer stores.

One run, file databases in a temporary directory. For each dimension and
corpus size:

  64    texts embedded by the built-in model (the same vectors are then given
        to every store)
  384   caller vectors (clustered random unit vectors)

vexlordb is timed through its Python `recall`, the whole pipeline (vector,
importance, keyword, valence, cold-memory and graph channels, ranking,
hydration, stamps), in four modes: by vector and with the query text, each
with the bookkeeping on (impressions, reinforcement, demand) and with
skip_reinforce. The query vector is always passed in, so no mode times the
embedder. Timing starts once the background work of the load has settled
(settle(): every logged entry applied and the background threads idle,
the vector index's compaction done); the seconds waited are reported as
settle_s. For each mode the benchmark also counts the SQL statements and the
embeddings read from SQLite per recall (process-wide counters of the build);
a bookkeeping mode ends by committing what its recalls queued, so its
process CPU and statements include that background work.

Beside it, in the same process, on the same vectors and queries:

  hnswlib     the raw index (M 16, ef_construction 200, ef 64): the floor
  chromadb    a persistent collection, query(query_embeddings=...)
  sqlite-vec  a vec0 table (through apsw, which can load extensions)

A peer that does not import is skipped (bench/requirements-bench.txt
installs them). Times are per single query: wall and CPU of the calling
thread, p50 and p99 in milliseconds, and the whole process's CPU per query
(which includes background threads). recall@10 is measured against the exact
cosine top 10 (numpy), for vexlordb's vector mode without bookkeeping.

Mixed threads (--mixed-threads, 0 to skip): a file database of 10k
memories (dim 64, built-in embedder). One thread calls recall (vector and
text), get and record in turn, first alone, then while the other threads
record texts without pause (waiting 50 ms when told Backpressure, as a host
would; the measured record includes such waits); p50 and p99 per method,
and the p99 ratio.

Learning (--learning-sizes, 0 to skip): for each number of impressions, a
database whose impressions and labels are written directly with SQL, in
episodes of 10 impressions with two explicit labels each (the most similar
impression good, another bad), every label newer than any watermark, so
that each run goes through loading, the gates and the fit. Timed: one
run_learning, then recall latency (10k memories, dim 64, caller vectors,
with and without bookkeeping) alone and while another thread loops
run_learning (the fit history is cleared before each of its runs so that
each one fits again).

    PYTHONPATH=build/python .venv/bin/python bench/recall_bench.py
    ... --sizes 10000,100000,300000 --dims 64,384 --learning-sizes 0
    ... --sizes 0 --learning-sizes 10000,100000      # the learning part only
    ... --sizes 0 --learning-sizes 0 --mixed-threads 8  # the mixed-thread part only
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import threading
import time

import numpy as np

import vexlordb

BATCH = 1000
WORDS = (
    "alice bob carol dave team project deploy review meeting coffee tea lunch office "
    "berlin paris report invoice budget server database migration search index cache "
    "hiking lake weekend trip family friend birthday music concert guitar piano book "
    "novel chapter garden plant water cat dog walk park morning evening night sleep "
    "happy sad stress success failure launch release bug fix test build pipeline "
    "customer support ticket email call plan goal health run gym doctor recipe dinner"
).split()


# A vocabulary of 5,000 words whose frequencies follow Zipf's law, as words
# of natural text do: the listed words are the most frequent, the rest are
# made-up rarer words. Each text has 12 words, each query 6.
VOCABULARY = WORDS + [f"w{i:04d}x" for i in range(5000 - len(WORDS))]
_ranks = np.arange(1, len(VOCABULARY) + 1, dtype=np.float64)
ZIPF = (1.0 / _ranks**1.1) / np.sum(1.0 / _ranks**1.1)


def texts_for(n: int, seed: int, words: int = 12) -> list[str]:
    rng = np.random.default_rng(seed)
    picks = rng.choice(len(VOCABULARY), size=(n, words), p=ZIPF)
    return [" ".join(VOCABULARY[j] for j in row) for row in picks]


def unit(v: np.ndarray) -> np.ndarray:
    return (v / np.linalg.norm(v, axis=1, keepdims=True)).astype(np.float32)


def clustered(n: int, dim: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((max(n // 100, 1), dim))
    picks = rng.integers(0, len(centres), size=n)
    return unit(centres[picks] + 0.35 * rng.standard_normal((n, dim)))


def percentiles(samples: list[float]) -> tuple[float, float]:
    arr = np.array(samples) * 1e3
    return float(np.percentile(arr, 50)), float(np.percentile(arr, 99))


def exact_top10(corpus: np.ndarray, queries: np.ndarray) -> list[set[int]]:
    out = []
    for q in queries:
        sims = corpus @ q
        out.append(set(np.argpartition(-sims, 10)[:10].tolist()))
    return out


def recall_at_10(found: list[list[int]], truth: list[set[int]]) -> float:
    hits = sum(len(set(f[:10]) & t) for f, t in zip(found, truth))
    return hits / (10 * len(truth))


def testing_counter(name: str) -> int | None:
    testing = getattr(vexlordb._vexlordb_native, "_testing", None)
    fn = getattr(testing, name, None) if testing else None
    return fn() if fn else None


class Timer:
    """Wall and calling-thread CPU time of single calls, and the process CPU
    over all of them."""

    def __init__(self) -> None:
        self.wall: list[float] = []
        self.cpu: list[float] = []
        self.process0 = time.process_time()

    def __call__(self, fn, *args, **kwargs):
        c0, w0 = time.thread_time(), time.perf_counter()
        out = fn(*args, **kwargs)
        self.wall.append(time.perf_counter() - w0)
        self.cpu.append(time.thread_time() - c0)
        return out

    def report(self) -> dict:
        n = len(self.wall)
        skip = n // 10  # the first tenth warms caches
        w50, w99 = percentiles(self.wall[skip:])
        c50, c99 = percentiles(self.cpu[skip:])
        return {"p50_ms": round(w50, 3), "p99_ms": round(w99, 3), "cpu_p50_ms": round(c50, 3),
                "cpu_p99_ms": round(c99, 3),
                "process_cpu_ms": round((time.process_time() - self.process0) * 1e3 / max(n, 1),
                                        3)}


SETTLE_TIMEOUT_S = 600.0


def settle(db) -> float:
    """Waits until the background work of the load is done: the drain has
    applied every entry the load logged, and the process's background
    threads (the vector index's compaction above all) have gone idle, using
    less than a tenth of a processor over half a second. Returns the seconds
    waited. Recalls timed right after a bulk load share the processor with
    that work and search a long list of recent vectors exactly, which is
    not what a recall costs once the load is in."""
    started = time.perf_counter()
    while time.perf_counter() - started < SETTLE_TIMEOUT_S:
        pending = db._conn.execute(
            "SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]
        if pending == 0:
            break
        time.sleep(0.5)
    while time.perf_counter() - started < SETTLE_TIMEOUT_S:
        cpu = time.process_time()
        time.sleep(0.5)
        if time.process_time() - cpu < 0.05:
            break
    return round(time.perf_counter() - started, 1)


def build_corpus(dim: int, n: int, q: int):
    texts = texts_for(n, seed=1)
    qtexts = texts_for(q, seed=2, words=6)
    if dim == 64:
        probe = vexlordb.VexlorDB.with_default(":memory:")
        try:
            corpus = unit(np.array([probe.embed(t) for t in texts], dtype=np.float32))
            queries = unit(np.array([probe.embed(t) for t in qtexts], dtype=np.float32))
        finally:
            probe.close()
    else:
        corpus = clustered(n, dim, seed=3)
        queries = unit(corpus[np.random.default_rng(4).integers(0, n, size=q)]
                       + 0.2 * np.random.default_rng(5).standard_normal((q, dim)))
    return texts, corpus, qtexts, queries


def load_corpus(db, texts, corpus) -> dict[str, int]:
    """Records every text with its vector through record_batch, BATCH at a
    time. Returns the row number of each rid."""
    rid_of: dict[str, int] = {}
    for lo in range(0, len(texts), BATCH):
        items = [{"text": texts[i], "embedding": corpus[i].tolist()}
                 for i in range(lo, min(lo + BATCH, len(texts)))]
        for i, rid in zip(range(lo, lo + len(items)), db.record_batch(items)):
            rid_of[rid] = i
    return rid_of


MODES = (("vector", False), ("vector", True), ("text", False), ("text", True))


def bench_vexlordb(tmp: str, dim: int, texts, corpus, qtexts, queries) -> dict:
    path = os.path.join(tmp, f"recall_{dim}_{len(texts)}.db")
    db = vexlordb.VexlorDB(path, embedding_dim=dim)
    out: dict = {}
    try:
        started = time.perf_counter()
        rid_of = load_corpus(db, texts, corpus)
        out["load_s"] = round(time.perf_counter() - started, 1)
        out["settle_s"] = settle(db)
        qvecs = [v.tolist() for v in queries]
        found: list[list[int]] = []
        for kind, skip in MODES:
            timer = Timer()
            statements = testing_counter("statements_executed")
            embeddings = testing_counter("embeddings_read_from_storage")
            for i, v in enumerate(qvecs):
                kwargs = {"query_embedding": v, "top_k": 10, "skip_reinforce": skip}
                if kind == "text":
                    kwargs["query"] = qtexts[i]
                hits = timer(db.recall, **kwargs)
                if kind == "vector" and skip:
                    found.append([rid_of.get(h["rid"], -1) for h in hits])
            if not skip:
                # Reading a bookkeeping table commits the queued bookkeeping
                # (untimed), so that the mode's process CPU and statements
                # include its background commits.
                db._conn.execute("SELECT COUNT(*) FROM recall_impressions").fetchone()
            row = timer.report()
            if statements is not None:
                row["statements_per_recall"] = round(
                    (testing_counter("statements_executed") - statements) / len(qvecs), 1)
            if embeddings is not None:
                row["sqlite_embeddings_per_recall"] = round(
                    (testing_counter("embeddings_read_from_storage") - embeddings) / len(qvecs), 1)
            out[f"{kind}/{'skip' if skip else 'bookkeeping'}"] = row
        out["found"] = found
    finally:
        db.close()
    return out


LEARNING_CORPUS = 10000
LEARNING_DIM = 64


def write_learning_evidence(db, impressions: int) -> None:
    """Episodes of 10 impressions, rank 0 labelled good and rank 5 bad
    (explicit), features drawn at random with the good one more similar;
    50,000 rids so that the diversity gate passes."""
    now = time.time()
    db._conn.executescript(f"""
        BEGIN;
        WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < {impressions - 1})
        INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency,
            f_importance, f_valence, keyword_boosted, score, weight_generation, created_at)
        SELECT printf('ep%08d', i / 10), printf('rid%05d', (i * 7919) % 50000), i % 10,
               CASE WHEN i % 10 = 0 THEN 0.6 + 0.4 * (abs(random()) % 1000) / 1000.0
                    ELSE 0.7 * (abs(random()) % 1000) / 1000.0 END,
               (abs(random()) % 1000) / 1000.0, (abs(random()) % 1000) / 1000.0,
               (abs(random()) % 1000) / 1000.0, 0.0, i % 7 = 0, 0.0, 0,
               {now - 86400.0} + i
        FROM seq;
        INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, created_at)
        SELECT printf('l%s-%d', episode_id, rank), episode_id, rid, 'explicit',
               CASE WHEN rank = 0 THEN 1 ELSE -1 END, 1.0, {now}
        FROM recall_impressions WHERE rank IN (0, 5);
        COMMIT;
    """)


def recall_latencies(db, queries, skip: bool) -> dict:
    samples = []
    for q in queries:
        t0 = time.perf_counter()
        db.recall(query_embedding=q, top_k=10, skip_reinforce=skip)
        samples.append(time.perf_counter() - t0)
    p50, p99 = percentiles(samples[len(samples) // 10:])
    return {"p50_ms": round(p50, 3), "p99_ms": round(p99, 3)}


def bench_learning(tmp: str, impressions: int, n_queries: int) -> dict:
    path = os.path.join(tmp, f"learning_{impressions}.db")
    db = vexlordb.VexlorDB(path, embedding_dim=LEARNING_DIM)
    out: dict = {"impressions": impressions}
    try:
        corpus = clustered(LEARNING_CORPUS, LEARNING_DIM, seed=11)
        for lo in range(0, len(corpus), BATCH):
            db.record_batch([{"text": f"memory {i}", "embedding": corpus[i].tolist()}
                             for i in range(lo, min(lo + BATCH, len(corpus)))])
        write_learning_evidence(db, impressions)
        time.sleep(1.0)  # let the background compaction settle
        t0 = time.perf_counter()
        report = json.loads(db.run_learning())
        out["run_learning_s"] = round(time.perf_counter() - t0, 3)
        out["outcome"] = report["outcome"]
        out["episodes"] = report["distinct_episodes"]
        queries = [v.tolist() for v in unit(corpus[:n_queries] + 0.1)]
        for skip in (False, True):
            mode = "skip" if skip else "bookkeeping"
            out[f"recall_{mode}"] = recall_latencies(db, queries, skip)
            stop = threading.Event()
            runs = [0]

            def loop() -> None:
                while not stop.is_set():
                    db._conn.execute("DELETE FROM learned_weights_history")
                    db.run_learning()
                    runs[0] += 1

            learner = threading.Thread(target=loop)
            learner.start()
            try:
                out[f"recall_{mode}_during_learning"] = recall_latencies(db, queries, skip)
            finally:
                stop.set()
                learner.join()
            out[f"recall_{mode}_during_learning"]["learning_runs"] = runs[0]
    finally:
        db.close()
    return out


def timed_peer(queries, run) -> dict:
    timer, found = Timer(), []
    for q in queries:
        found.append(timer(run, q))
    return {**timer.report(), "found": found}


MIXED_CORPUS = 10000
MIXED_DIM = 64


def bench_mixed(tmp: str, threads: int, seconds: float) -> dict:
    """recall, get and record latencies of one thread alone, then while
    threads - 1 others record (texts through the built-in embedder)."""
    path = os.path.join(tmp, f"mixed_{threads}.db")
    db = vexlordb.VexlorDB.with_default(path)
    out: dict = {"threads": threads}
    try:
        corpus = clustered(MIXED_CORPUS, MIXED_DIM, seed=21)
        texts = texts_for(MIXED_CORPUS, seed=22)
        rids: list[str] = []
        for lo in range(0, len(corpus), BATCH):
            rids += db.record_batch([{"text": texts[i], "embedding": corpus[i].tolist()}
                                     for i in range(lo, min(lo + BATCH, len(corpus)))])
        time.sleep(1.0)  # let the background compaction settle
        queries = [v.tolist() for v in unit(corpus[:200] + 0.1)]
        qtexts = texts_for(len(queries), seed=23, words=6)
        new_texts = texts_for(100000, seed=24)

        def record(text: str) -> None:
            # A writer that outruns the background extraction is told to
            # wait (Backpressure); like a host, it waits and tries again.
            while True:
                try:
                    db.record(text)
                    return
                except vexlordb.Backpressure:
                    time.sleep(0.05)

        def measure(stop_after: float) -> dict[str, list[float]]:
            samples: dict[str, list[float]] = {"recall": [], "get": [], "record": []}
            deadline = time.perf_counter() + stop_after
            i = 0
            while time.perf_counter() < deadline:
                q = i % len(queries)
                t0 = time.perf_counter()
                db.recall(query_embedding=queries[q], query=qtexts[q], top_k=10)
                t1 = time.perf_counter()
                db.get(rids[(i * 7919) % len(rids)])
                t2 = time.perf_counter()
                record(new_texts[i % len(new_texts)])
                t3 = time.perf_counter()
                samples["recall"].append(t1 - t0)
                samples["get"].append(t2 - t1)
                samples["record"].append(t3 - t2)
                i += 1
            return samples

        def summary(samples: dict[str, list[float]]) -> dict:
            report = {}
            for method, values in samples.items():
                p50, p99 = percentiles(values[len(values) // 10:])
                report[method] = {"p50_ms": round(p50, 3), "p99_ms": round(p99, 3),
                                  "calls": len(values)}
            return report

        out["idle"] = summary(measure(seconds))
        stop = threading.Event()
        recorded = [0] * (threads - 1)

        def record_loop(k: int) -> None:
            j = k
            while not stop.is_set():
                record(new_texts[j % len(new_texts)])
                recorded[k] += 1
                j += threads

        writers = [threading.Thread(target=record_loop, args=(k,)) for k in range(threads - 1)]
        for w in writers:
            w.start()
        try:
            time.sleep(0.5)
            out["mixed"] = summary(measure(seconds))
        finally:
            stop.set()
            for w in writers:
                w.join()
        out["records_by_others"] = sum(recorded)
    finally:
        db.close()
    return out


def bench_hnswlib(corpus, queries) -> dict:
    try:
        import hnswlib
    except ImportError:
        return {"skipped": "hnswlib not installed"}
    index = hnswlib.Index(space="cosine", dim=corpus.shape[1])
    index.init_index(max_elements=len(corpus), M=16, ef_construction=200)
    index.add_items(corpus, np.arange(len(corpus)))
    index.set_ef(64)
    index.set_num_threads(1)
    return timed_peer(queries, lambda q: index.knn_query(q, k=10)[0][0].tolist())


def bench_chromadb(tmp: str, texts, corpus, queries) -> dict:
    try:
        import chromadb
    except ImportError:
        return {"skipped": "chromadb not installed"}
    client = chromadb.PersistentClient(path=os.path.join(tmp, f"chroma_{corpus.shape[1]}_"
                                                              f"{len(corpus)}"))
    col = client.create_collection("bench", metadata={"hnsw:space": "cosine"})
    step = 5000
    for lo in range(0, len(corpus), step):
        hi = min(lo + step, len(corpus))
        col.add(ids=[str(i) for i in range(lo, hi)], embeddings=corpus[lo:hi],
                documents=texts[lo:hi])
    return timed_peer(queries, lambda q: [int(i) for i in col.query(
        query_embeddings=[q.tolist()], n_results=10)["ids"][0]])


def bench_sqlite_vec(tmp: str, corpus, queries) -> dict:
    try:
        import apsw
        import sqlite_vec
    except ImportError:
        return {"skipped": "apsw or sqlite-vec not installed"}
    conn = apsw.Connection(os.path.join(tmp, f"vec_{corpus.shape[1]}_{len(corpus)}.db"))
    conn.enable_load_extension(True)
    conn.load_extension(sqlite_vec.loadable_path())
    conn.execute(f"CREATE VIRTUAL TABLE v USING vec0(embedding float[{corpus.shape[1]}] "
                 "distance_metric=cosine)")
    with conn:
        conn.executemany("INSERT INTO v(rowid, embedding) VALUES (?, ?)",
                         ((i, corpus[i].tobytes()) for i in range(len(corpus))))
    sql = "SELECT rowid FROM v WHERE embedding MATCH ? AND k = 10 ORDER BY distance"
    return timed_peer(queries, lambda q: [r[0] for r in conn.execute(sql, (q.tobytes(),))])


PEERS = ("hnswlib", "chromadb", "sqlite-vec")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,300000")
    parser.add_argument("--dims", default="64,384")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--learning-sizes", default="10000,100000",
                        help="impressions for the learning part; 0 skips it")
    parser.add_argument("--mixed-threads", type=int, default=8,
                        help="threads of the mixed part (one measures, the others record); "
                             "0 skips it")
    parser.add_argument("--mixed-seconds", type=float, default=10.0)
    args = parser.parse_args()
    report = []
    learning = []
    mixed = None
    with tempfile.TemporaryDirectory() as tmp:
        if args.mixed_threads > 1:
            mixed = bench_mixed(tmp, args.mixed_threads, args.mixed_seconds)
            print(json.dumps({"mixed": mixed}), flush=True)
        for impressions in (int(s) for s in args.learning_sizes.split(",")):
            if impressions > 0:
                learning.append(bench_learning(tmp, impressions, args.queries))
                print(json.dumps({"learning": learning[-1]}), flush=True)
        for dim in (int(d) for d in args.dims.split(",")):
            for n in (int(s) for s in args.sizes.split(",")):
                if n <= 0:
                    continue
                texts, corpus, qtexts, queries = build_corpus(dim, n, args.queries)
                truth = exact_top10(corpus, queries)
                row = {"dim": dim, "n": n, "vexlordb": bench_vexlordb(tmp, dim, texts, corpus,
                                                                      qtexts, queries)}
                if not args.no_peers:
                    row["hnswlib"] = bench_hnswlib(corpus, queries)
                    row["chromadb"] = bench_chromadb(tmp, texts, corpus, queries)
                    row["sqlite-vec"] = bench_sqlite_vec(tmp, corpus, queries)
                for name, result in row.items():
                    if isinstance(result, dict) and "found" in result:
                        result["recall@10"] = round(recall_at_10(result.pop("found"), truth), 3)
                print(json.dumps(row), flush=True)
                report.append(row)
    print("\n| dim | n | store | mode | p50 ms | p99 ms | CPU p50 ms | CPU p99 ms "
          "| process CPU ms | recall@10 | SQL statements | SQLite vectors |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in report:
        vx = row["vexlordb"]
        for mode, r in vx.items():
            if isinstance(r, dict):
                print(f"| {row['dim']} | {row['n']} | vexlordb | {mode} | {r['p50_ms']} | "
                      f"{r['p99_ms']} | {r['cpu_p50_ms']} | {r['cpu_p99_ms']} | "
                      f"{r['process_cpu_ms']} | {vx.get('recall@10', '')} | "
                      f"{r.get('statements_per_recall', '')} | "
                      f"{r.get('sqlite_embeddings_per_recall', '')} |")
        for peer in PEERS:
            r = row.get(peer)
            if not r:
                continue
            if "skipped" in r:
                print(f"| {row['dim']} | {row['n']} | {peer} | skipped: {r['skipped'][:60]} |")
            else:
                print(f"| {row['dim']} | {row['n']} | {peer} | vector | {r['p50_ms']} | "
                      f"{r['p99_ms']} | {r['cpu_p50_ms']} | {r['cpu_p99_ms']} | "
                      f"{r['process_cpu_ms']} | {r.get('recall@10', '')} | | |")
    if mixed:
        print(f"\n| method | idle p50 ms | idle p99 ms | with {mixed['threads'] - 1} threads "
              "recording: p50 ms | p99 ms | p99 ratio |")
        print("|---|---|---|---|---|---|")
        for method in ("recall", "get", "record"):
            idle, busy = mixed["idle"][method], mixed["mixed"][method]
            ratio = busy["p99_ms"] / idle["p99_ms"] if idle["p99_ms"] else float("nan")
            print(f"| {method} | {idle['p50_ms']} | {idle['p99_ms']} | {busy['p50_ms']} | "
                  f"{busy['p99_ms']} | {ratio:.1f}x |")
    if learning:
        print("\n| impressions | run_learning s | outcome | recall mode | p50 ms | p99 ms "
              "| p50 ms during run | p99 ms during run | runs meanwhile |")
        print("|---|---|---|---|---|---|---|---|---|")
        for row in learning:
            for mode in ("bookkeeping", "skip"):
                alone, busy = row[f"recall_{mode}"], row[f"recall_{mode}_during_learning"]
                print(f"| {row['impressions']} | {row['run_learning_s']} | {row['outcome']} | "
                      f"{mode} | {alone['p50_ms']} | {alone['p99_ms']} | {busy['p50_ms']} | "
                      f"{busy['p99_ms']} | {busy['learning_runs']} |")


if __name__ == "__main__":
    sys.exit(main())
