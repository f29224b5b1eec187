"""The store-level figures of a large realistic corpus, beside peer stores,
one process per system and step.

For each system, one load and then rounds of warm opens:

  load   every memory recorded in batches of 1,000 (the process CPU, all
         threads, of each window of 5,000 records; the vexlordb builds
         settle first, so their background linking is in the windows or
         after the last); then, on the loaded store, one batch of 1,000
         and ten of 100 (process CPU per record, background settled);
         closed; the size of the store's files.
  query  a warm open (wall, from the call that opens to its return) and
         the first vector query; the first text query; then 200 cheap
         vector queries (no bookkeeping, no graph walk: thread CPU per
         query), 200 default recalls, 20 warm text queries, and the
         resident set afterwards. Rounds rotate the systems' order.

Systems: vexlordb builds named NAME=DIR (DIR holds the `vexlordb`
package, put first on PYTHONPATH), hnswlib (its index saved and loaded;
M 16, ef_construction 200, ef 64), chromadb (a persistent collection) and
fts5 (SQLite FTS5, bm25 over the query words joined with OR; it has no
vector query: its "text" figures are its query). Every system gets the
same texts and the built-in model's 64-d vectors.

  .venv/bin/python bench/peer_table_bench.py --work /tmp/pt --size 100000 \
      --locomo ../shared/data/locomo-dev.json --cisi ../shared/data/cisi \
      --build before=/tmp/before_py --build after=build/python \
      --peers hnswlib,chromadb,fts5 --rounds 3

Results are JSON lines in WORK/results.jsonl and a table on stdout.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BATCH = 1000
WINDOW = 5000
QUERIES = 200
TEXT_QUERIES = 20
QUERY_WORDS = 20


def cpu() -> float:
    return time.process_time()


def thread_cpu() -> float:
    return time.thread_time()


def rss_mib() -> float:
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return round(int(line.split()[1]) / 1024, 1)
    return float("nan")


def dir_mib(path: str) -> float:
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return round(total / 2**20, 1)


# ---- the corpus (made once, by the driver)

def make_corpus(work: str, size: int, locomo: str, cisi: str) -> None:
    path = os.path.join(work, "corpus.npz")
    if os.path.exists(path):
        return
    sys.path.insert(0, HERE)
    import recall_bench as rb  # the realistic corpus of the recall bench
    pool, conversations = rb.realistic_pool(locomo, cisi)
    texts = rb.realistic_texts(size, 1, pool)
    vectors = rb.embed_all(texts)
    qtexts = rb.realistic_queries(QUERIES, QUERY_WORDS, 100 + QUERY_WORDS, conversations)
    qvectors = rb.embed_all(qtexts)
    np.savez(path, vectors=vectors, qvectors=qvectors)
    with open(os.path.join(work, "corpus.json"), "w", encoding="utf-8") as f:
        json.dump({"texts": texts, "qtexts": qtexts}, f)


def read_corpus(work: str):
    arrays = np.load(os.path.join(work, "corpus.npz"))
    with open(os.path.join(work, "corpus.json"), encoding="utf-8") as f:
        words = json.load(f)
    return words["texts"], arrays["vectors"], words["qtexts"], arrays["qvectors"]


# ---- one system's store

class Vexlordb:
    def __init__(self, store: str):
        import vexlordb
        self.mod = vexlordb
        self.path = os.path.join(store, "db.sqlite")

    def open(self):
        self.db = self.mod.VexlorDB(self.path, embedding_dim=64)

    def add(self, texts, vectors):
        self.db.record_batch([{"text": t, "embedding": v.tolist()}
                              for t, v in zip(texts, vectors)])

    def settle(self):
        while self.db._conn.execute(
                "SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]:
            time.sleep(0.2)
        while True:
            before = cpu()
            time.sleep(0.5)
            if cpu() - before < 0.05:
                return

    def vector_query(self, v, cheap=True):
        return self.db.recall(query_embedding=v.tolist(), top_k=10, skip_reinforce=cheap,
                              expand_entities=not cheap)

    def default_query(self, v, text):
        return self.db.recall(query=text, query_embedding=v.tolist(), top_k=10)

    def text_query(self, v, text):
        return self.db.recall(query=text, query_embedding=v.tolist(), top_k=10,
                              skip_reinforce=True)

    def close(self):
        self.db.close()


class Hnswlib:
    def __init__(self, store: str):
        import hnswlib
        self.mod = hnswlib
        self.path = os.path.join(store, "index.bin")

    def open(self):
        self.index = self.mod.Index(space="cosine", dim=64)
        if os.path.exists(self.path):
            self.index.load_index(self.path)
        else:
            self.index.init_index(max_elements=200_000, M=16, ef_construction=200)
        self.index.set_ef(64)
        self.index.set_num_threads(1)
        self.n = self.index.get_current_count()

    def add(self, texts, vectors):
        self.index.add_items(vectors, np.arange(self.n, self.n + len(vectors)))
        self.n += len(vectors)

    def settle(self):
        pass

    def vector_query(self, v, cheap=True):
        return self.index.knn_query(v, k=10)[0][0].tolist()

    default_query = None
    text_query = None

    def close(self):
        self.index.save_index(self.path)


class Chromadb:
    def __init__(self, store: str):
        import chromadb
        self.mod = chromadb
        self.store = store
        self.n = 0

    def open(self):
        client = self.mod.PersistentClient(path=self.store)
        self.col = client.get_or_create_collection("bench", metadata={"hnsw:space": "cosine"})
        self.n = self.col.count()

    def add(self, texts, vectors):
        self.col.add(ids=[str(i) for i in range(self.n, self.n + len(texts))],
                     embeddings=vectors, documents=list(texts))
        self.n += len(texts)

    def settle(self):
        pass

    def vector_query(self, v, cheap=True):
        return self.col.query(query_embeddings=[v.tolist()], n_results=10)["ids"][0]

    default_query = None
    text_query = None

    def close(self):
        pass


class Fts5:
    def __init__(self, store: str):
        import sqlite3
        self.mod = sqlite3
        self.path = os.path.join(store, "fts.sqlite")

    def open(self):
        self.conn = self.mod.connect(self.path)
        self.conn.execute("PRAGMA journal_mode=WAL")
        self.conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS m USING fts5(text)")

    def add(self, texts, vectors):
        with self.conn:
            self.conn.executemany("INSERT INTO m(text) VALUES (?)", ((t,) for t in texts))

    def settle(self):
        pass

    vector_query = None
    default_query = None

    def text_query(self, v, text):
        words = ['"' + w.replace('"', '""') + '"' for w in text.split()]
        return self.conn.execute("SELECT rowid FROM m WHERE m MATCH ? ORDER BY bm25(m) LIMIT 10",
                                 (" OR ".join(words),)).fetchall()

    def close(self):
        self.conn.close()


SYSTEMS = {"hnswlib": Hnswlib, "chromadb": Chromadb, "fts5": Fts5}


def system_for(name: str, store: str):
    return SYSTEMS.get(name, Vexlordb)(store)


# ---- the steps (each in a process of its own)

def step_load(work: str, name: str) -> dict:
    texts, vectors, _, _ = read_corpus(work)
    store = os.path.join(work, "stores", name)
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(store)
    s = system_for(name, store)
    s.open()
    windows = []
    mark = cpu()
    for lo in range(0, len(texts), BATCH):
        s.add(texts[lo:lo + BATCH], vectors[lo:lo + BATCH])
        if (lo + BATCH) % WINDOW == 0:
            now = cpu()
            windows.append(round(now - mark, 2))
            mark = now
    s.settle()
    settle_cpu = round(cpu() - mark, 2)
    out = {"windows_cpu_s": windows, "settle_cpu_s": settle_cpu}
    # Batch sizes on the loaded store: the same texts again, as new memories.
    per_record = {}
    for size, count in ((1000, 1), (100, 10)):
        base = len(texts) - 5000 + (0 if size == 1000 else 1000)
        start = cpu()
        for k in range(count):
            lo = base + k * size
            s.add([t + " (again)" for t in texts[lo:lo + size]], vectors[lo:lo + size])
        s.settle()
        per_record[size] = round((cpu() - start) / (size * count) * 1e3, 3)
    out["batch1000_ms_per_record"] = per_record[1000]
    out["batch100_ms_per_record"] = per_record[100]
    s.close()
    out["disk_mib"] = dir_mib(store)
    return out


def step_query(work: str, name: str) -> dict:
    _, _, qtexts, qvectors = read_corpus(work)
    s = system_for(name, os.path.join(work, "stores", name))
    out = {}
    start = time.perf_counter()
    s.open()
    out["open_s"] = round(time.perf_counter() - start, 4)
    if s.vector_query:
        s.vector_query(qvectors[0])
        out["open_first_vector_s"] = round(time.perf_counter() - start, 4)
    if s.text_query:
        t0 = time.perf_counter()
        s.text_query(qvectors[1], qtexts[1])
        out["first_text_ms"] = round((time.perf_counter() - t0) * 1e3, 2)
        walls = []
        for i in range(2, 2 + TEXT_QUERIES):
            t0 = time.perf_counter()
            s.text_query(qvectors[i], qtexts[i])
            walls.append(time.perf_counter() - t0)
        out["warm_text_ms"] = round(float(np.median(walls)) * 1e3, 2)
    if s.vector_query:
        cpus = []
        for v in qvectors:
            t0 = thread_cpu()
            s.vector_query(v)
            cpus.append(thread_cpu() - t0)
        out["cheap_vector_cpu_ms_p50"] = round(float(np.median(cpus)) * 1e3, 3)
        out["cheap_vector_cpu_ms_mean"] = round(float(np.mean(cpus)) * 1e3, 3)
    if s.default_query:
        walls, cpus = [], []
        for v, t in zip(qvectors, qtexts):
            t0, c0 = time.perf_counter(), thread_cpu()
            s.default_query(v, t)
            walls.append(time.perf_counter() - t0)
            cpus.append(thread_cpu() - c0)
        out["default_ms_p50"] = round(float(np.median(walls)) * 1e3, 3)
        out["default_ms_p99"] = round(float(np.percentile(walls, 99)) * 1e3, 3)
        out["default_cpu_ms_p50"] = round(float(np.median(cpus)) * 1e3, 3)
    out["rss_mib"] = rss_mib()
    out["max_rss_mib"] = round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)
    s.close()
    return out


# ---- the driver

def child(args, name: str, build: str | None, step: str) -> dict:
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.path.abspath(build) + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, os.path.abspath(__file__), "--work", args.work, "--child", step, name]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        return {"error": done.stderr[-2000:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--work", required=True)
    p.add_argument("--size", type=int, default=100000)
    p.add_argument("--locomo")
    p.add_argument("--cisi")
    p.add_argument("--build", action="append", default=[], help="NAME=DIR of a vexlordb build")
    p.add_argument("--peers", default="hnswlib,chromadb,fts5")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--load", help="the systems to load (default: all; the others reuse "
                   "their stores in WORK)")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        step, name = args.child
        result = step_load(args.work, name) if step == "load" else step_query(args.work, name)
        print(json.dumps(result))
        return
    os.makedirs(args.work, exist_ok=True)
    builds = dict(b.split("=", 1) for b in args.build)
    systems = list(builds) + [p_ for p_ in args.peers.split(",") if p_]
    if not os.path.exists(os.path.join(args.work, "corpus.npz")):
        first = next(iter(builds.values()), None)
        if first:
            sys.path.insert(0, os.path.abspath(first))
        make_corpus(args.work, args.size, args.locomo, args.cisi)
    results = os.path.join(args.work, "results.jsonl")
    rows: dict[str, dict] = {name: {"load": None, "query": []} for name in systems}
    if os.path.exists(results):
        with open(results, encoding="utf-8") as f:
            for line in f:
                r = json.loads(line)
                if r["step"] == "load" and r["system"] in rows:
                    rows[r["system"]]["load"] = r
    with open(results, "a", encoding="utf-8") as log:
        to_load = systems if args.load is None else [n for n in args.load.split(",") if n]
        for name in to_load:
            r = child(args, name, builds.get(name), "load")
            rows[name]["load"] = r
            log.write(json.dumps({"system": name, "step": "load", **r}) + "\n")
            log.flush()
            print(name, "load", r, flush=True)
        for k in range(args.rounds):
            order = systems[k % len(systems):] + systems[:k % len(systems)]
            for name in order:
                r = child(args, name, builds.get(name), "query")
                rows[name]["query"].append(r)
                log.write(json.dumps({"system": name, "step": "query", "round": k, **r}) + "\n")
                log.flush()
                print(name, "query", k, r, flush=True)
    print("\nmedians of the rounds")
    for name, row in rows.items():
        q = [r for r in row["query"] if "error" not in r]
        med = {key: round(float(np.median([r[key] for r in q if key in r])), 4)
               for key in (q[0] if q else {})}
        load = row["load"] or {}
        if "windows_cpu_s" in load:
            w = load["windows_cpu_s"]
            load = dict(load, window_20_25k=w[4] if len(w) > 4 else None, last_window=w[-1],
                        last_over_20_25k=round(w[-1] / w[4], 2) if len(w) > 4 and w[4] else None)
            load.pop("windows_cpu_s")
        print(name, json.dumps({"load": load, "query": med}))


if __name__ == "__main__":
    main()
