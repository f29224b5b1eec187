"""Recall latency from Python, beside a raw vector index and peer stores.

One run, file databases in a temporary directory. Two corpora:

  realistic  text like users store, with names, places, acronyms and
             numbers in it: every LoCoMo dev turn ("Speaker: text",
             --locomo) and every sentence of the CISI abstracts (--cisi),
             two of them joined at random per memory, up to the size asked;
             queries are 5, 20 and 50 consecutive words of the
             conversations. Only at 64 dimensions (built-in model).
  lowercase  12 lower-case words per text drawn from a Zipf vocabulary,
             queries of 6 words; it names no entity, so the graph channel
             has nothing to walk there.

For each dimension and corpus size:

  64    texts embedded by the built-in model (the same vectors are then given
        to every store)
  384   caller vectors (clustered random unit vectors)

vexlordb is timed through its Python `recall`, the whole pipeline (vector,
importance, keyword, valence, cold-memory and graph channels, ranking,
hydration, stamps), in several modes: by vector and with the query text
(for the realistic corpus with 5-, 20- and 50-word queries), each with the
bookkeeping on (impressions, reinforcement, demand) and with
skip_reinforce, and for the realistic corpus each also with
expand_entities=False (no graph channel). The modes without bookkeeping of
one query length are timed in turn, query by query, so that the graph
channel's share is measured on the same machine state. Beside the timings
the graph's size is reported (entities, links per entity at p50/p99/max and
the most linked entities) and, per recall, the memories the graph channel
looked at in entities' lists. The query vector is always passed in, so no mode times the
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
(which includes background threads), with the stalls (calls whose wall
time exceeds their thread's CPU time by more than STALL_MS) and the calls
during which the thread blocked (a voluntary context switch: it waited for
a lock, a sleep or the disk, whatever else the machine runs). After the
modes the database is closed and its warm open timed (warm_open_s, the
median of three; bench/open_bench prints an open by step). recall@10 is measured against the exact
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

Long inputs (--long-chars, 0 to skip): an in-memory database (built-in
model) with a few thousand realistic memories; the 800-word query
"word word ..." against an 1,800-word memory, and record, recall and relate
with inputs of --long-chars characters (realistic text, the same in
capitals, a name of that length) beside the same calls with short input.
record is timed alone and until the background extraction has applied it
(record+extract); recall also by the calling thread's CPU.

--db-cache DIR keeps each loaded database there and copies it back on the
next run with the same corpus, size and build of the extraction (a changed
extraction must load anew: pass a fresh directory).

    PYTHONPATH=build/python .venv/bin/python bench/recall_bench.py \\
        --locomo ../shared/data/locomo-dev.json --cisi ../shared/data/cisi
    ... --sizes 10000,100000,300000 --dims 64,384 --learning-sizes 0
    ... --sizes 0 --learning-sizes 10000,100000      # the learning part only
    ... --sizes 0 --learning-sizes 0 --mixed-threads 8  # the mixed-thread part only
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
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


# ---------------------------------------------------------------------------
# The realistic corpus


def locomo_conversations(path: str) -> list[list[str]]:
    """The turns of each LoCoMo conversation as "Speaker: text", in order."""
    with open(path, encoding="utf-8") as f:
        samples = json.load(f)
    out = []
    for sample in samples:
        conv = sample["conversation"]
        sessions = sorted(int(k.split("_")[1]) for k in conv
                          if re.fullmatch(r"session_\d+", k) and isinstance(conv[k], list))
        out.append([f"{t['speaker']}: {t['text']}" for s in sessions
                    for t in conv[f"session_{s}"]])
    return out


def cisi_sentences(directory: str) -> list[str]:
    """The sentences of the titles and abstracts of CISI.ALL (three words or
    more)."""
    with open(os.path.join(directory, "CISI.ALL"), encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    out: list[str] = []
    field, body = None, []

    def flush() -> None:
        if field in (".T", ".W") and body:
            text = " ".join(" ".join(body).split())
            out.extend(s for s in re.split(r"(?<=[.!?])\s+", text) if len(s.split()) >= 3)

    for line in lines:
        if line.startswith(".I ") or line in (".T", ".A", ".B", ".W", ".X"):
            flush()
            field, body = (None if line.startswith(".I ") else line), []
        else:
            body.append(line)
    flush()
    return out


def realistic_pool(locomo: str, cisi: str) -> tuple[list[str], list[list[str]]]:
    """The distinct texts memories are made of, and the conversations the
    queries are cut from."""
    conversations = locomo_conversations(locomo)
    pool = list(dict.fromkeys([t for c in conversations for t in c] + cisi_sentences(cisi)))
    return pool, conversations


def realistic_texts(n: int, seed: int, pool: list[str]) -> list[str]:
    """n distinct memories, each two texts of the pool drawn at random."""
    rng = np.random.default_rng(seed)
    seen: set[tuple[int, int]] = set()
    out: list[str] = []
    while len(out) < n:
        a, b = (int(x) for x in rng.integers(0, len(pool), size=2))
        if a == b or (a, b) in seen:
            continue
        seen.add((a, b))
        out.append(f"{pool[a]} {pool[b]}")
    return out


def realistic_queries(q: int, words: int, seed: int, conversations: list[list[str]]) -> list[str]:
    """q runs of `words` consecutive words of the conversations (speaker
    prefixes included, as the turns read)."""
    streams = [" ".join(turns).split() for turns in conversations]
    weights = np.array([len(s) for s in streams], dtype=np.float64)
    weights /= weights.sum()
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(q):
        stream = streams[int(rng.choice(len(streams), p=weights))]
        start = int(rng.integers(0, len(stream) - words))
        out.append(" ".join(stream[start:start + words]))
    return out


QUERY_WORDS = (5, 20, 50)


def embed_all(texts: list[str]) -> np.ndarray:
    probe = vexlordb.VexlorDB.with_default(":memory:")
    try:
        return unit(np.array([probe.embed(t) for t in texts], dtype=np.float32))
    finally:
        probe.close()


def build_realistic(n: int, q: int, pool, conversations):
    """Texts and vectors of n memories, and per query length the query
    texts and vectors."""
    texts = realistic_texts(n, 1, pool)
    corpus = embed_all(texts)
    queries = {}
    for words in QUERY_WORDS:
        qtexts = realistic_queries(q, words, 100 + words, conversations)
        queries[words] = (qtexts, embed_all(qtexts))
    return texts, corpus, queries


def graph_size(db) -> dict:
    """Entities, links per entity (p50, p99, max; entities without a link
    count as 0) and the five most linked entities."""
    conn = db._conn
    entities = conn.execute("SELECT COUNT(*) AS n FROM entities").fetchone()["n"]
    rows = conn.execute("SELECT entity_name AS name, COUNT(*) AS n FROM memory_entities "
                        "GROUP BY entity_name ORDER BY n DESC").fetchall()
    counts = np.zeros(max(entities, len(rows)), dtype=np.int64)
    counts[:len(rows)] = [r["n"] for r in rows]
    out = {"entities": int(entities), "links": int(counts.sum())}
    if len(counts):
        out.update({"links_p50": float(np.percentile(counts, 50)),
                    "links_p99": float(np.percentile(counts, 99)), "links_max": int(counts.max())})
    out["most_linked"] = [[r["name"][:40], r["n"]] for r in rows[:5]]
    return out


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


# A call stalled when its wall time exceeds the calling thread's CPU time by
# more than this: it waited (for a lock, the disk, another thread) or was
# preempted.
STALL_MS = 5.0


def thread_switches() -> int:
    """Voluntary context switches of the calling thread so far: each one is
    a wait (a lock, a sleep, a read from disk), not a preemption."""
    return resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw


class Timer:
    """Wall and calling-thread CPU time of single calls, and the process CPU
    over all of them (or, with `per_call`, during the calls only: for modes
    timed in turn with others). Also counts the stalls (calls whose wall
    time exceeds their thread CPU time by more than STALL_MS) and the calls
    during which the thread blocked (a voluntary context switch, whatever
    the machine's load)."""

    def __init__(self, per_call: bool = False) -> None:
        self.wall: list[float] = []
        self.cpu: list[float] = []
        self.blocked: list[bool] = []
        self.per_call = per_call
        self.process_during = 0.0
        self.process0 = time.process_time()

    def __call__(self, fn, *args, **kwargs):
        s0 = thread_switches()
        p0, c0, w0 = time.process_time(), time.thread_time(), time.perf_counter()
        out = fn(*args, **kwargs)
        self.wall.append(time.perf_counter() - w0)
        self.cpu.append(time.thread_time() - c0)
        self.process_during += time.process_time() - p0
        self.blocked.append(thread_switches() > s0)
        return out

    def report(self) -> dict:
        n = len(self.wall)
        skip = n // 10  # the first tenth warms caches
        w50, w99 = percentiles(self.wall[skip:])
        c50, c99 = percentiles(self.cpu[skip:])
        process = self.process_during if self.per_call else time.process_time() - self.process0
        stalls = sum(1 for w, c in zip(self.wall[skip:], self.cpu[skip:])
                     if (w - c) * 1e3 > STALL_MS)
        return {"p50_ms": round(w50, 3), "p99_ms": round(w99, 3), "cpu_p50_ms": round(c50, 3),
                "cpu_p99_ms": round(c99, 3),
                "process_cpu_ms": round(process * 1e3 / max(n, 1), 3),
                "stalls": stalls, "blocked": sum(self.blocked[skip:]), "timed": n - skip}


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
    """The lower-case corpus: texts, vectors, query texts, query vectors."""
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


# The modes of a corpus: (name, query words or None for a vector recall,
# expand_entities, skip_reinforce). The lower-case corpus has one query
# length ("text"); each mode with the bookkeeping on comes first, as a host
# recalls.
LOWERCASE_MODES = (("vector/bookkeeping", None, True, False), ("vector/skip", None, True, True),
                   ("vector/skip/no-graph", None, False, True),
                   ("text/bookkeeping", 6, True, False), ("text/skip", 6, True, True),
                   ("text/skip/no-graph", 6, False, True))
REALISTIC_MODES = (("vector/bookkeeping", None, True, False), ("vector/skip", None, True, True),
                   ("vector/skip/no-graph", None, False, True)) + tuple(
    mode for words in QUERY_WORDS for mode in (
        (f"text{words}/bookkeeping", words, True, False), (f"text{words}/skip", words, True, True),
        (f"text{words}/skip/no-graph", words, False, True)))
# The query vectors of the vector modes (and of the peers): those of this
# query length.
VECTOR_QUERY_WORDS = 20


def open_loaded(tmp: str, name: str, texts, corpus, cache: str | None):
    """The database `name` with the corpus loaded and settled, copied from
    the cache directory when it holds it (and saved there when not).
    Returns (db, rid -> row, load seconds or None, settle seconds)."""
    path = os.path.join(tmp, f"{name}.db")
    cached = os.path.join(cache, f"{name}.db") if cache else None
    if cached and os.path.exists(cached) and os.path.exists(cached + ".rids.json"):
        shutil.copyfile(cached, path)
        with open(cached + ".rids.json", encoding="utf-8") as f:
            rid_of = json.load(f)
        db = vexlordb.VexlorDB(path, embedding_dim=corpus.shape[1])
        return db, rid_of, None, settle(db)
    db = vexlordb.VexlorDB(path, embedding_dim=corpus.shape[1])
    started = time.perf_counter()
    rid_of = load_corpus(db, texts, corpus)
    load_s = round(time.perf_counter() - started, 1)
    settle_s = settle(db)
    if cached:
        db.close()
        os.makedirs(cache, exist_ok=True)
        shutil.copyfile(path, cached)
        with open(cached + ".rids.json", "w", encoding="utf-8") as f:
            json.dump(rid_of, f)
        db = vexlordb.VexlorDB(path, embedding_dim=corpus.shape[1])
        settle_s = settle(db)
    return db, rid_of, load_s, settle_s


COUNTERS = {"statements_per_recall": "statements_executed",
            "sqlite_embeddings_per_recall": "embeddings_read_from_storage",
            "graph_memories_examined_per_recall": "graph_memories_examined"}


def bench_vexlordb(tmp: str, corpus_name: str, texts, corpus, queries, modes,
                   cache: str | None = None) -> dict:
    """`queries`: query words -> (texts, vectors). The modes of one query
    length run in their order, except that the modes without bookkeeping
    are timed in turn, query by query, so that what one adds to another
    (the graph channel, say) is not blurred by the machine's drift."""
    name = f"recall_{corpus_name}_{corpus.shape[1]}_{len(texts)}"
    db, rid_of, load_s, settle_s = open_loaded(tmp, name, texts, corpus, cache)
    out: dict = {"load_s": load_s, "settle_s": settle_s}
    try:
        out["graph"] = graph_size(db)
        vector_words = VECTOR_QUERY_WORDS if VECTOR_QUERY_WORDS in queries else next(iter(queries))
        found: dict[str, list[list[int]]] = {"vector/skip": [], "vector/skip/no-graph": []}
        groups: list[list[tuple]] = []
        for mode in modes:
            if groups and groups[-1][0][1] == mode[1]:
                groups[-1].append(mode)
            else:
                groups.append([mode])
        for group in groups:
            qtexts, qvecs = queries[group[0][1] or vector_words]
            rounds = [[m] for m in group if not m[3]] + [[m for m in group if m[3]]]
            for timed in rounds:
                timers = {m[0]: Timer(per_call=len(timed) > 1) for m in timed}
                counts = {m[0]: dict.fromkeys(COUNTERS, 0) for m in timed}
                for i, v in enumerate(qvecs):
                    for mode, words, expand, skip in timed:
                        kwargs = {"query_embedding": v.tolist(), "top_k": 10,
                                  "skip_reinforce": skip, "expand_entities": expand}
                        if words:
                            kwargs["query"] = qtexts[i]
                        before = {k: testing_counter(c) for k, c in COUNTERS.items()}
                        hits = timers[mode](db.recall, **kwargs)
                        for k, c in COUNTERS.items():
                            if before[k] is not None:
                                counts[mode][k] += testing_counter(c) - before[k]
                        if mode in found:
                            found[mode].append([rid_of.get(h["rid"], -1) for h in hits])
                if len(timed) == 1 and not timed[0][3]:
                    # Reading a bookkeeping table commits the queued
                    # bookkeeping (untimed), so that the mode's process CPU
                    # and statements include its background commits.
                    before = {k: testing_counter(c) for k, c in COUNTERS.items()}
                    db._conn.execute("SELECT COUNT(*) FROM recall_impressions").fetchone()
                    for k, c in COUNTERS.items():
                        if before[k] is not None:
                            counts[timed[0][0]][k] += testing_counter(c) - before[k]
                for mode, *_ in timed:
                    row = timers[mode].report()
                    for k, c in COUNTERS.items():
                        if testing_counter(c) is not None:
                            row[k] = round(counts[mode][k] / len(qvecs), 1)
                    out[mode] = row
        out["found"] = found["vector/skip"]
        out["found_no_graph"] = found["vector/skip/no-graph"]
    finally:
        db.close()
    # A warm open of the closed database (its vector graph saved beside it),
    # the median of three: the engine's open with its background workers.
    opens = []
    for _ in range(3):
        started = time.perf_counter()
        db = vexlordb.VexlorDB(os.path.join(tmp, f"{name}.db"), embedding_dim=corpus.shape[1])
        opens.append(time.perf_counter() - started)
        db.close()
    out["warm_open_s"] = round(float(np.median(opens)), 3)
    for suffix in ("", "-hnsw"):
        path = os.path.join(tmp, f"{name}.db{suffix}")
        if os.path.exists(path):
            os.remove(path)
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
            f_importance, f_valence, keyword_boosted, score, weight_generation, created_at,
            f_relative_similarity, f_keyword)
        SELECT printf('ep%08d', i / 10), printf('rid%05d', (i * 7919) % 50000), i % 10, sim,
               (abs(random()) % 1000) / 1000.0, (abs(random()) % 1000) / 1000.0,
               (abs(random()) % 1000) / 1000.0, 0.0, i % 7 = 0, 0.0, 0,
               {now - 86400.0} + i, sim,
               CASE WHEN i % 7 = 0 THEN (abs(random()) % 1000) / 1000.0 ELSE 0 END
        FROM (SELECT i, CASE WHEN i % 10 = 0 THEN 0.6 + 0.4 * (abs(random()) % 1000) / 1000.0
                             ELSE 0.7 * (abs(random()) % 1000) / 1000.0 END AS sim FROM seq);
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
    client = chromadb.PersistentClient(path=tempfile.mkdtemp(prefix="chroma_", dir=tmp))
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
    conn = apsw.Connection(os.path.join(tempfile.mkdtemp(prefix="vec_", dir=tmp), "vec.db"))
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


def wait_applied(db, timeout: float = 600.0) -> None:
    """Returns once the drain has applied every logged entry."""
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        if db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0"
                            ).fetchone()["n"] == 0:
            return
        time.sleep(0.001)


def median_ms(fn, repeat: int = 3, clock=time.perf_counter) -> float:
    """The median time of `repeat` calls by `clock` (wall by default), in
    milliseconds."""
    samples = []
    for _ in range(repeat):
        t0 = clock()
        fn()
        samples.append(clock() - t0)
    return round(float(np.median(samples)) * 1e3, 2)


def bench_long_inputs(chars: int, pool: list[str], conversations) -> dict:
    """Calls with long input beside the same calls with short input, on an
    in-memory database holding a few thousand realistic memories."""
    db = vexlordb.VexlorDB.with_default(":memory:")
    out: dict = {"chars": chars}
    try:
        base = realistic_texts(2000, 7, pool)
        for lo in range(0, len(base), BATCH):
            db.record_batch([{"text": t} for t in base[lo:lo + BATCH]])
        wait_applied(db)
        db.record("word " * 1800)
        wait_applied(db)
        out["query 'word' x800, memory 'word' x1800"] = median_ms(
            lambda: db.recall(query="word " * 800, top_k=10, skip_reinforce=True))
        long_text = ""
        for t in realistic_texts(10 * chars // 100 + 10, 8, pool):
            if len(long_text) >= chars:
                break
            long_text += t + " "
        long_text = long_text[:chars]
        short = realistic_queries(1, 20, 9, conversations)[0]
        inputs = (("short", short), ("long", long_text), ("long, capitals", long_text.upper()))

        def record_applied(text: str) -> None:
            db.record(text)
            wait_applied(db)

        serial = iter(range(10**9))  # each record's text is new
        for label, text in inputs:
            out[f"record {label}"] = median_ms(lambda: db.record(f"{text} {next(serial)}"), 3)
            wait_applied(db)
            out[f"record+extract {label}"] = median_ms(
                lambda: record_applied(f"{text} {next(serial)}"), 3)
        for label, text in inputs:
            out[f"recall {label}"] = median_ms(
                lambda: db.recall(query=text, top_k=10, skip_reinforce=True), 5)
            out[f"recall {label} (thread CPU)"] = median_ms(
                lambda: db.recall(query=text, top_k=10, skip_reinforce=True), 5, time.thread_time)
        out["relate short"] = median_ms(lambda: db.relate("Alice Lin", "Bob Ray", "knows"))
        outcome = ["accepted"]

        def relate_long() -> None:
            try:
                db.relate(long_text, "Bob Ray", "knows")
            except Exception as e:  # noqa: BLE001 - a refusal is timed too
                outcome[0] = f"{type(e).__name__}: {str(e)[:80]}"

        out["relate long name"] = median_ms(relate_long, 1)
        out["relate long name outcome"] = outcome[0]
        # A long name stored as a peer or an older version could have: the
        # calls after it.
        db._conn.execute("INSERT OR IGNORE INTO entities (name, entity_type, first_seen, "
                         "last_seen, mention_count) VALUES (?1, 'unknown', 0, 0, 1)",
                         (long_text.upper(),))
        db.rebuild_graph_index()
        out["after a stored long name: relate short"] = median_ms(
            lambda: db.relate("Carol Fox", "Dan Wu", "knows"))
        out["after a stored long name: recall long"] = median_ms(
            lambda: db.recall(query=long_text, top_k=10, skip_reinforce=True), 5)
        out["after a stored long name: recall long (thread CPU)"] = median_ms(
            lambda: db.recall(query=long_text, top_k=10, skip_reinforce=True), 5, time.thread_time)
        out["after a stored long name: record+extract long, capitals"] = median_ms(
            lambda: record_applied(long_text.upper()), 1)
    finally:
        db.close()
    return out


def peers_row(row: dict, tmp: str, texts, corpus, queries) -> None:
    row["hnswlib"] = bench_hnswlib(corpus, queries)
    row["chromadb"] = bench_chromadb(tmp, texts, corpus, queries)
    row["sqlite-vec"] = bench_sqlite_vec(tmp, corpus, queries)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,300000")
    parser.add_argument("--dims", default="64,384")
    parser.add_argument("--corpora", default="realistic,lowercase",
                        help="comma-separated: realistic (needs --locomo and --cisi), "
                             "lowercase")
    parser.add_argument("--locomo", help="path of locomo-dev.json")
    parser.add_argument("--cisi", help="directory of CISI.ALL")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--db-cache", help="directory keeping the loaded databases")
    parser.add_argument("--long-chars", type=int, default=100000,
                        help="characters of the long inputs (needs --locomo and --cisi); "
                             "0 skips them")
    parser.add_argument("--learning-sizes", default="10000,100000",
                        help="impressions for the learning part; 0 skips it")
    parser.add_argument("--mixed-threads", type=int, default=8,
                        help="threads of the mixed part (one measures, the others record); "
                             "0 skips it")
    parser.add_argument("--mixed-seconds", type=float, default=10.0)
    args = parser.parse_args()
    corpora = [c for c in args.corpora.split(",") if c]
    unknown = sorted(set(corpora) - {"realistic", "lowercase"})
    if unknown:
        parser.error(f"unknown corpora: {', '.join(unknown)} (realistic, lowercase)")
    pool = conversations = None
    if args.locomo and args.cisi:
        pool, conversations = realistic_pool(args.locomo, args.cisi)
    elif "realistic" in corpora or args.long_chars > 0:
        print("the realistic corpus and the long inputs need --locomo and --cisi; skipped",
              file=sys.stderr)
        corpora = [c for c in corpora if c != "realistic"]
    report = []
    learning = []
    mixed = None
    long_inputs = None
    with tempfile.TemporaryDirectory() as tmp:
        if pool and args.long_chars > 0:
            long_inputs = bench_long_inputs(args.long_chars, pool, conversations)
            print(json.dumps({"long_inputs": long_inputs}), flush=True)
        if args.mixed_threads > 1:
            mixed = bench_mixed(tmp, args.mixed_threads, args.mixed_seconds)
            print(json.dumps({"mixed": mixed}), flush=True)
        for impressions in (int(s) for s in args.learning_sizes.split(",")):
            if impressions > 0:
                learning.append(bench_learning(tmp, impressions, args.queries))
                print(json.dumps({"learning": learning[-1]}), flush=True)
        for corpus_name in corpora:
            dims = [64] if corpus_name == "realistic" else [int(d) for d in args.dims.split(",")]
            for dim in dims:
                for n in (int(s) for s in args.sizes.split(",")):
                    if n <= 0:
                        continue
                    if corpus_name == "realistic":
                        texts, corpus, queries = build_realistic(n, args.queries, pool,
                                                                 conversations)
                        modes = REALISTIC_MODES
                    else:
                        texts, corpus, qtexts, qvecs = build_corpus(dim, n, args.queries)
                        queries = {6: (qtexts, qvecs)}
                        modes = LOWERCASE_MODES
                    peer_queries = queries.get(VECTOR_QUERY_WORDS, next(iter(queries.values())))[1]
                    truth = exact_top10(corpus, peer_queries)
                    row = {"corpus": corpus_name, "dim": dim, "n": n,
                           "vexlordb": bench_vexlordb(tmp, corpus_name, texts, corpus, queries,
                                                      modes, args.db_cache)}
                    if not args.no_peers:
                        peers_row(row, tmp, texts, corpus, peer_queries)
                    for result in row.values():
                        if isinstance(result, dict) and "found" in result:
                            result["recall@10"] = round(recall_at_10(result.pop("found"), truth),
                                                        3)
                    vx = row["vexlordb"]
                    if vx.get("found_no_graph"):
                        vx["recall@10 no-graph"] = round(
                            recall_at_10(vx.pop("found_no_graph"), truth), 3)
                    print(json.dumps(row), flush=True)
                    report.append(row)
    if long_inputs:
        print(f"\n| long inputs ({long_inputs['chars']} characters) | ms |")
        print("|---|---|")
        for key, value in long_inputs.items():
            if key != "chars":
                print(f"| {key} | {value} |")
    if report:
        print("\n| corpus | n | entities | links | links p50 | links p99 | links max | most linked "
              "| warm open s |")
        print("|---|---|---|---|---|---|---|---|---|")
        for row in report:
            g = row["vexlordb"]["graph"]
            linked = ", ".join(f"{name} {count}" for name, count in g["most_linked"])
            print(f"| {row['corpus']} | {row['n']} | {g['entities']} | {g.get('links', '')} | "
                  f"{g.get('links_p50', '')} | {g.get('links_p99', '')} | {g.get('links_max', '')} "
                  f"| {linked} | {row['vexlordb'].get('warm_open_s', '')} |")
    print(f"\n(stalls: recalls whose wall time exceeds their thread's CPU time by more than "
          f"{STALL_MS:g} ms; blocked: recalls during which the thread waited, a voluntary "
          "context switch; of the timed recalls, the first tenth left out)")
    print("\n| corpus | dim | n | store | mode | p50 ms | p99 ms | CPU p50 ms | CPU p99 ms "
          "| p99 / CPU p99 | stalls | blocked | process CPU ms | recall@10 | SQL statements "
          "| SQLite vectors | graph memories |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in report:
        vx = row["vexlordb"]
        recall_column = {"vector/skip": vx.get("recall@10", ""),
                         "vector/skip/no-graph": vx.get("recall@10 no-graph", "")}
        for mode, r in vx.items():
            if isinstance(r, dict) and "p50_ms" in r:
                ratio = r["p99_ms"] / r["cpu_p99_ms"] if r["cpu_p99_ms"] else float("nan")
                print(f"| {row['corpus']} | {row['dim']} | {row['n']} | vexlordb | {mode} | "
                      f"{r['p50_ms']} | {r['p99_ms']} | {r['cpu_p50_ms']} | {r['cpu_p99_ms']} | "
                      f"{ratio:.2f} | {r['stalls']}/{r['timed']} | {r['blocked']}/{r['timed']} | "
                      f"{r['process_cpu_ms']} | {recall_column.get(mode, '')} | "
                      f"{r.get('statements_per_recall', '')} | "
                      f"{r.get('sqlite_embeddings_per_recall', '')} | "
                      f"{r.get('graph_memories_examined_per_recall', '')} |")
        for peer in PEERS:
            r = row.get(peer)
            if not r:
                continue
            if "skipped" in r:
                print(f"| {row['corpus']} | {row['dim']} | {row['n']} | {peer} | "
                      f"skipped: {r['skipped'][:60]} |")
            else:
                ratio = r["p99_ms"] / r["cpu_p99_ms"] if r["cpu_p99_ms"] else float("nan")
                print(f"| {row['corpus']} | {row['dim']} | {row['n']} | {peer} | vector | "
                      f"{r['p50_ms']} | {r['p99_ms']} | {r['cpu_p50_ms']} | {r['cpu_p99_ms']} | "
                      f"{ratio:.2f} | {r['stalls']}/{r['timed']} | {r['blocked']}/{r['timed']} | "
                      f"{r['process_cpu_ms']} | {r.get('recall@10', '')} | | | |")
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
