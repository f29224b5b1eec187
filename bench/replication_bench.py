"""Replication throughput between two file databases (dimension 64, the
built-in embedder on both sides).

One run, in a temporary directory:

  records   a sender filled with N record entries (default 100,000, written
            by record_batch); the receiver pulls them in batches of 1,000 as
            a host would (extract_ops_since from its watermark, apply_ops,
            set_peer_watermark). Export and apply are timed apart, in
            entries per second of wall time.
  mixed     a second sender with records, corrections (one in four records,
            a new text each), relations (one in five) and forgets (one in
            twenty), pulled the same way by a second receiver.

After each stream the receiver is checked: every replicated memory holds the
sender's vector (the entries carry it and both sides share the embedder),
none waits for a vector, and recall by a memory's own text finds it (a
sample of --recall-sample memories, top 10, skip_reinforce).

Targets: export >= 100,000 entries/s, apply >= 10,000 entries/s.

Beside them the rate at which the sender was filled (record_batch of 1,000
texts embedded by the built-in model) is the local write path's, on the
same machine in the same run. Every published vector passes through the
delta index, which holds VEXLORDB_DELTA_MAX entries (256 by default) before
it is folded into the HNSW index; --delta-max sets it for both sides (8192
shows the cost of replication itself with rarer folds).

    PYTHONPATH=build/python .venv/bin/python bench/replication_bench.py [--records N]
"""

from __future__ import annotations

import argparse
import os
import random
import sqlite3
import tempfile
import time

import vexlordb

WORDS = (
    "apple river stone cloud garden window market engine pocket violin winter harbor "
    "lantern meadow copper silver forest island mountain desert ocean valley canyon "
    "bridge tower castle village station library museum theatre kitchen bakery doctor "
    "teacher pilot farmer artist singer dancer writer painter sailor soldier captain "
    "orange yellow purple crimson golden bright quiet gentle rapid ancient modern "
    "broken hidden frozen burning sleeping running flying singing reading writing "
    "coffee bread honey cheese butter pepper ginger lemon cherry tomato potato carrot "
    "letter ticket camera mirror candle basket ladder hammer needle rocket planet comet "
    "thunder rain storm breeze sunrise sunset shadow echo whisper journey festival "
    "contract invoice budget meeting deadline project report server network database"
).split()


def sentence(rng: random.Random) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(7))


def pull(sender, receiver, batch: int) -> tuple[int, float, float]:
    """Moves everything new from sender to receiver; returns (entries,
    export seconds, apply seconds)."""
    entries, exported, applied = 0, 0.0, 0.0
    while True:
        mark = receiver.get_peer_watermark(sender.actor_id)
        t0 = time.perf_counter()
        ops = sender.extract_ops_since(mark["hlc"] if mark else None,
                                       mark["op_id"] if mark else None, limit=batch)
        t1 = time.perf_counter()
        if not ops:
            return entries, exported, applied
        receiver.apply_ops(ops)
        receiver.set_peer_watermark(sender.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])
        t2 = time.perf_counter()
        exported += t1 - t0
        applied += t2 - t1
        entries += len(ops)


def check(sender_path: str, receiver, texts: dict[str, str], sample: int, rng: random.Random):
    stats = receiver.stats()
    q = "SELECT rid, embedding FROM memories WHERE consolidation_status = 'active'"
    with sqlite3.connect(sender_path) as conn:
        sent = dict(conn.execute(q).fetchall())
    got = {r["rid"]: r["embedding"] for r in receiver._conn.execute(q).fetchall()}
    same = sum(1 for rid, v in sent.items() if got.get(rid) == v)
    rids = rng.sample(sorted(texts), min(sample, len(texts)))
    found = 0
    for rid in rids:
        hits = receiver.recall(texts[rid], top_k=10, skip_reinforce=True, expand_entities=False)
        found += any(h["rid"] == rid for h in hits)
    return {
        "active": stats["active_memories"],
        "same_vector": f"{same}/{len(sent)}",
        "awaiting_embedding": stats["awaiting_embedding"],
        "recall_top10": f"{found}/{len(rids)}",
    }


def fill_records(db, n: int, rng: random.Random) -> dict[str, str]:
    texts = {}
    for start in range(0, n, 1000):
        batch = [sentence(rng) for _ in range(min(1000, n - start))]
        while True:
            try:
                rids = db.record_batch([{"text": t} for t in batch])
                break
            except vexlordb.Backpressure:  # the delta index is full: wait out its hint
                time.sleep(0.05)
        for rid, text in zip(rids, batch):
            texts[rid] = text
    return texts


def fill_mixed(db, n: int, rng: random.Random) -> dict[str, str]:
    texts = fill_records(db, n, rng)
    rids = sorted(texts)
    for i, rid in enumerate(rids):
        if i % 4 == 0:
            texts[rid] = sentence(rng)
            db.correct(rid, "bench", new_text=texts[rid])
        if i % 5 == 0:
            db.relate(rng.choice(WORDS), rng.choice(WORDS), rng.choice(["knows", "likes", "owns"]))
        if i % 20 == 19:
            db.forget(rid)
            del texts[rid]
    return texts


def run_stream(name: str, fill, n: int, tmp: str, batch: int, sample: int, seed: int):
    rng = random.Random(seed)
    sender_path = os.path.join(tmp, f"{name}-sender.db")
    sender = vexlordb.VexlorDB(sender_path, 64)
    receiver = vexlordb.VexlorDB(os.path.join(tmp, f"{name}-receiver.db"), 64)
    t0 = time.perf_counter()
    texts = fill(sender, n, rng)
    fill_secs = time.perf_counter() - t0
    entries, exported, applied = pull(sender, receiver, batch)
    result = check(sender_path, receiver, texts, sample, rng)
    sender.close()
    receiver.close()
    print(f"{name:8} entries {entries:>7}  fill {n / fill_secs:>7,.0f} records/s  "
          f"export {entries / exported:>9,.0f}/s  apply {entries / applied:>8,.0f}/s  {result}",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--mixed", type=int, default=20_000, help="records of the mixed stream")
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--recall-sample", type=int, default=2000)
    parser.add_argument("--delta-max", type=int, help="VEXLORDB_DELTA_MAX for both databases")
    args = parser.parse_args()
    if args.delta_max:
        os.environ["VEXLORDB_DELTA_MAX"] = str(args.delta_max)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs, "
          f"delta max {os.environ.get('VEXLORDB_DELTA_MAX', 'default')}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        run_stream("records", fill_records, args.records, tmp, args.batch, args.recall_sample, 1)
        run_stream("mixed", fill_mixed, args.mixed, tmp, args.batch, args.recall_sample, 2)


if __name__ == "__main__":
    main()
