"""Knowledge packs: sealing, signing and mounting a large pack, and recall
latency with packs mounted.

One run, file databases in a temporary directory, dimension 64 with the
built-in embedder (texts are embedded once and the vectors given to every
write):

  source   --size memories; sealed whole into a pack (timed), the pack
           signed (timed), and sealed twice more under other versions
  open     a cold open of the source database (its rows, its vector index
           built from them; the saved graph beside it removed first): the
           yardstick of a mount; and, for comparison, an open that loads the
           saved graph
  mount    the pack mounted on a host database (timed; unmounted between
           repetitions)
  recall   on three copies of a host of --host-size memories of its own,
           with 0, 1 and 3 packs mounted: p50/p99 of single recalls, each
           query asked of the three in turn, in two modes: query text and
           vector with the recall bookkeeping on, and vector only with
           skip_reinforce

Timings are wall-clock; open and mount are the median of --repeat runs,
taken in turn.
The machine may be shared with other work: compare the figures of one run
with each other, not with another run's.

    PYTHONPATH=build/python .venv/bin/python bench/pack_bench.py
    ... --size 20000 --host-size 20000 --queries 200     # a quicker run
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import vexlordb

BATCH = 1000
# Texts of 12 words (queries of 6) over a vocabulary of 4,000 words drawn
# with a heavy-tailed frequency, as words of natural text are.
COMMON = ("refund invoice order delivery account password billing support ticket email "
          "shipping return warranty discount plan upgrade cancel payment card receipt").split()
VOCABULARY = COMMON + [f"term{i:04d}" for i in range(4000 - len(COMMON))]


def texts_for(n: int, seed: int, words: int = 12) -> list[str]:
    rng = np.random.default_rng(seed)
    picks = np.minimum(rng.zipf(1.2, size=(n, words)) - 1, len(VOCABULARY) - 1)
    return [" ".join(VOCABULARY[j] for j in row) for row in picks]


def embed_all(texts: list[str]) -> list[list[float]]:
    probe = vexlordb.VexlorDB.with_default(":memory:")
    try:
        return [probe.embed(t) for t in texts]
    finally:
        probe.close()


def fill(path: str, texts: list[str], vectors: list[list[float]]) -> None:
    db = vexlordb.VexlorDB(path, 64)
    try:
        for lo in range(0, len(texts), BATCH):
            db.record_batch([{"text": texts[i], "embedding": vectors[i]}
                             for i in range(lo, min(lo + BATCH, len(texts)))])
    finally:
        db.close()


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def percentiles(samples: list[float]) -> tuple[float, float]:
    arr = np.array(samples) * 1e3
    return float(np.percentile(arr, 50)), float(np.percentile(arr, 99))


def recall_latency(hosts: dict, qtexts, qvecs) -> dict:
    """p50/p99 per host and mode. The hosts answer each query in turn, so
    that load from other work on the machine falls on all of them alike."""
    out = {}
    for mode, with_text, skip in (("text+bookkeeping", True, False), ("vector/skip", False, True)):
        samples = {n: [] for n in hosts}
        for text, vec in zip(qtexts, qvecs):
            kwargs = {"query_embedding": vec, "top_k": 10, "skip_reinforce": skip}
            if with_text:
                kwargs["query"] = text
            for n, db in hosts.items():
                samples[n].append(timed(lambda: db.recall(**kwargs)))
        for n, values in samples.items():
            out.setdefault(n, {})[mode] = percentiles(values[len(values) // 10:])  # warm-up
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--host-size", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    print(f"embedding {args.size + args.host_size + args.queries} texts ...", flush=True)
    texts = texts_for(args.size, seed=1)
    host_texts = texts_for(args.host_size, seed=2)
    qtexts = texts_for(args.queries, seed=3, words=6)
    vectors = embed_all(texts)
    host_vectors = embed_all(host_texts)
    qvecs = embed_all(qtexts)

    with tempfile.TemporaryDirectory() as tmp:
        source_path = os.path.join(tmp, "source.db")
        host_path = os.path.join(tmp, "host.db")
        fill(source_path, texts, vectors)
        fill(host_path, host_texts, host_vectors)

        source = vexlordb.VexlorDB(source_path, 64)
        packs = [os.path.join(tmp, f"pack{i}.vdbpack") for i in range(3)]
        seal_s = timed(lambda: source.seal_pack(packs[0], "bench", "1", "bench"))
        for i in (1, 2):
            source.seal_pack(packs[i], "bench", str(i + 1), "bench")
        source.close()
        secret, public = vexlordb.VexlorDB.generate_pack_keypair()
        sign_s = timed(lambda: vexlordb.VexlorDB.sign_pack(packs[0], secret))
        pack_bytes = os.path.getsize(packs[0])

        # A cold open of the source (its rows, its index built from them),
        # an open with its saved graph and a mount of its pack, in turn, so
        # that load from other work falls on all of them alike.
        host = vexlordb.VexlorDB(host_path, 64)
        host.trust_publisher(public)
        opens, saved_opens, mounts = [], [], []
        saved_graph = source_path + "-hnsw"
        for _ in range(args.repeat):
            if os.path.exists(saved_graph):
                os.remove(saved_graph)  # the index is built from the rows
            t0 = time.perf_counter()
            db = vexlordb.VexlorDB(source_path, 64)
            opens.append(time.perf_counter() - t0)
            db.close()  # and saved beside them
            t0 = time.perf_counter()
            db = vexlordb.VexlorDB(source_path, 64)
            saved_opens.append(time.perf_counter() - t0)
            db.close()
            mounts.append(timed(lambda: host.mount_pack(packs[0])))
            info = host.mounted_packs()[0]
            host.unmount_all_packs()

        host.close()

        # Three copies of the host: with no pack, one and three.
        hosts = {}
        for n in (0, 1, 3):
            copy = os.path.join(tmp, f"host{n}.db")
            shutil.copy(host_path, copy)
            hosts[n] = vexlordb.VexlorDB(copy, 64)
            for pack in packs[:n]:
                hosts[n].mount_pack(pack)
        latency = recall_latency(hosts, qtexts, qvecs)
        for db in hosts.values():
            db.close()

    open_s = statistics.median(opens)
    mount_s = statistics.median(mounts)
    print(f"\npack of {args.size} memories (64-d), {pack_bytes / 1e6:.1f} MB, "
          f"mounted at tier {info['trust']} with {info['rows']} vectors")
    print("| step | seconds |")
    print("|---|---|")
    print(f"| seal (whole database) | {seal_s:.3f} |")
    print(f"| sign | {sign_s:.4f} |")
    print(f"| cold open of the source database, index built (median of {args.repeat}) "
          f"| {open_s:.3f} |")
    print(f"| open of the source database with its saved graph (median of {args.repeat}) "
          f"| {statistics.median(saved_opens):.3f} |")
    print(f"| mount of the pack (median of {args.repeat}) | {mount_s:.3f} |")
    print(f"| mount / cold open | {mount_s / open_s:.2f}x |")
    print(f"\nrecall on a host of {args.host_size} memories, top_k 10, "
          f"{args.queries} queries (ms)")
    print("| packs mounted | mode | p50 | p99 | p50 vs none |")
    print("|---|---|---|---|---|")
    for n, modes in latency.items():
        for mode, (p50, p99) in modes.items():
            ratio = p50 / latency[0][mode][0]
            print(f"| {n} | {mode} | {p50:.3f} | {p99:.3f} | {ratio:.2f}x |")


if __name__ == "__main__":
    main()
