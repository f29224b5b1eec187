"""Write throughput of the record paths, beside the storage floor and peer stores.

One run, file databases in a temporary directory, dimensions 64 and 384:

  record          single records with a caller vector (one transaction each)
  record_text     single records embedded by the built-in model (64 only)
  record_batch    batches of 1,000 records with caller vectors

and, on the same rows and vectors:

  sqlite bare     plain sqlite3 inserts of the same row (the memory's columns,
                  text, metadata and vector blob) into a table without
                  secondary indexes: the floor of the storage
  sqlite schema   plain sqlite3 inserts of the same memory row and its
                  op-log rows into the engine's own schema (its indexes and
                  full-text trigger), in a file the engine created
  chromadb, lancedb  `add` of the same vectors, texts and metadata, run in a
                  separate interpreter (--peer-python) where they are
                  installed; a peer that does not import is skipped

Single-record paths are compared with one transaction (or one `add`) per
row, batches with one per 1,000. Every SQLite connection runs with the
settings of the engine's writer (WAL, synchronous=NORMAL, temporary storage
in memory, a 16 MiB page cache). Rates are records per second
of wall time; a Backpressure error is waited out after its hint and the
retries are counted.

With --extraction, the background extraction that follows each single
record (entities, memory links, relation claims): at each size (10k, 100k
and 300k memories) two databases are filled by batches, one with
entity-rich texts and one with the same texts lower-cased, from which
nothing is extracted; then single records are written to each and timed
until the pending count is back at 0 (records per second through the drain,
extraction included). The two databases take turns by chunks of 500
records, so a loaded machine weighs on both alike; the ratio of the two
rates is the cost of the extraction. The first 1,000 single records are
timed apart: batches ingest no claims, so the first claim of each name
links it to every older memory that mentions it (once per name). One full
backfill of memory-entity links is timed at each size.

With --working-state, the agent's working state instead: conversation turns
appended per second with the buffer cap enforced (record_turn with
max_turns 10 in a loop on a file database; target >= 20,000/s), and the
time of session_digest on a database filled by batches to 100k memories,
one in ten of importance >= 0.7 and six open conflicts (median of repeated
calls: with the defaults, with a narrative head, and restricted to one
namespace; target < 20 ms).

With --sweep, the write paths as the store grows: for each size of
existing memories (--sweep-sizes, default 1k, 10k, 100k and 300k) and each
dimension, a database is filled by batches, then record_batch(1000) and
record are timed on a copy of it, opened afresh (so its index is the one
an open builds); beside them, in the same run, plain sqlite3 writes the
same memory and op-log rows into a copy of the engine's own schema filled
to the same size, 1,000 rows per transaction and one row per transaction
(the floors). The engine and the floors are timed --sweep-repeats times,
one after the other on fresh copies (a timed run at the small sizes lasts
well under a second, and one alone moves with the machine by more than the
targets' margin); each row gives the medians and the range of the ratios.

With --recall-load, recall latency with the compactor at work: on a
database filled to --recall-size memories and reopened, the p50 and p99 of
recall(query_embedding=..., top_k=10), wall time and the calling thread's
CPU, idle, then while another thread loads --recall-load-records more
memories by record_batch(1000) (its records per second reported); once with
the recall bookkeeping (impressions, reinforcement) and once with
skip_reinforce, on the same database (the second on the larger store the
first load left). The idle figures are taken once the background work has
settled (settle(): every logged entry applied, no compaction in flight,
background threads idle), over --recall-idle-queries recalls of the same
queries as under load, each asked once before. Where the build has the
private hook, the entries the vector index searches exactly (its list and
a batch being folded) are read after each recall under load: p50 and max. With
--linking-threads IDLE/WHILE_RECALLING ..., the same runs once per setting
of the compaction's linking threads, each on a copy of the same filled
database with the same batches (needs the private hook that sets them).

    PYTHONPATH=build/python .venv/bin/python bench/write_bench.py
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

import vexlordb

BATCH = 1000
# The settings of the engine's writer connection (core/src/engine/connections.h).
PRAGMAS = ("PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
           "PRAGMA temp_store=MEMORY", "PRAGMA cache_size=-16384")


class Retries:
    def __init__(self) -> None:
        self.count = 0

    def call(self, fn, *args, **kwargs):
        while True:
            try:
                return fn(*args, **kwargs)
            except vexlordb.Backpressure as e:
                self.count += 1
                hint = [int(w[:-3]) for w in str(e).split() if w.endswith("ms")]
                time.sleep((hint[0] if hint else 50) / 1000)


def texts_for(n: int, start: int = 0) -> list[str]:
    return [f"memory {i}: the meeting about topic {i % 17} moved to room {i % 5}"
            for i in range(start, start + n)]


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# ---------------------------------------------------------------------------
# vexlordb


def bench_record(tmp: str, dim: int, vectors: np.ndarray, n: int) -> tuple[float, int]:
    db = vexlordb.VexlorDB(os.path.join(tmp, f"record{dim}.db"), embedding_dim=dim)
    texts = texts_for(n)
    retries = Retries()
    try:
        seconds = timed(lambda: [retries.call(db.record, texts[i], metadata={"n": i},
                                              embedding=vectors[i]) for i in range(n)])
    finally:
        db.close()
    return n / seconds, retries.count


def bench_record_text(tmp: str, n: int) -> tuple[float, int]:
    db = vexlordb.VexlorDB.with_default(os.path.join(tmp, "record_text.db"))
    texts = texts_for(n)
    retries = Retries()
    try:
        seconds = timed(lambda: [retries.call(db.record_text, texts[i], metadata={"n": i})
                                 for i in range(n)])
    finally:
        db.close()
    return n / seconds, retries.count


def bench_batch(tmp: str, dim: int, vectors: np.ndarray, batches: int) -> tuple[float, int]:
    db = vexlordb.VexlorDB(os.path.join(tmp, f"batch{dim}.db"), embedding_dim=dim)
    retries = Retries()
    inputs = []
    for b in range(batches):
        texts = texts_for(BATCH, b * BATCH)
        inputs.append([{"text": texts[i], "metadata": {"n": b * BATCH + i},
                        "embedding": vectors[(b * BATCH + i) % len(vectors)]}
                       for i in range(BATCH)])
    try:
        seconds = timed(lambda: [retries.call(db.record_batch, items) for items in inputs])
    finally:
        db.close()
    return batches * BATCH / seconds, retries.count


# ---------------------------------------------------------------------------
# Background extraction

FIRST = ["Alice", "Bruno", "Chen", "Dana", "Emeka", "Farah", "Goran", "Hana", "Ivan", "Jonas",
         "Kofi", "Lena", "Mateo", "Nadia", "Omar", "Priya", "Quinn", "Rosa", "Sven", "Tariq",
         "Uma", "Viktor", "Wen", "Xavier", "Yara", "Zoë"]
LAST = ["Smith", "Okafor", "Lindqvist", "Moreau", "Tanaka", "Haddad", "Novak", "Silva",
        "Ångström", "Keller", "Rossi", "Kowalski", "Nguyen", "Fischer", "Dubois", "Patel"]
ORGS = ["Acme", "Globex", "Initech", "Umbrella", "Hooli", "Vandelay", "Stark", "Wayne",
        "Tyrell", "Cyberdyne", "Soylent", "Wonka", "Oscorp", "Aperture", "Monarch", "Gringotts"]
SUFFIX = ["Corp", "Labs", "Group", "Systems", "Partners"]
TOPICS = ["budget", "hiring", "launch", "security", "pricing", "roadmap", "migration"]
CITIES = ["Berlin", "Lagos", "Osaka", "Lima", "Oslo", "Austin", "Porto", "Seoul"]


def entity_text(i: int) -> str:
    """A sentence naming a person, an organisation and a place; the (person,
    organisation) pairs repeat only after 26*16*16*5 records."""
    person = f"{FIRST[i % 26]} {LAST[(i // 26) % 16]}"
    org = f"{ORGS[(i // 416) % 16]} {SUFFIX[(i // 6656) % 5]}"
    city = CITIES[i % 8]
    topic = TOPICS[i % 7]
    return f"{person} works at {org} and met the team in {city} about the {topic} plan"


def pending(db) -> int:
    return db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]


def extraction_db(tmp: str, count: int, text, name: str, vectors: np.ndarray,
                  retries: Retries):
    """A database filled by batches to `count` memories, its names
    backfilled and its pending extraction applied."""
    db = vexlordb.VexlorDB(os.path.join(tmp, f"extract-{name}.db"), embedding_dim=64)
    for start in range(0, count, BATCH):
        n = min(BATCH, count - start)
        retries.call(db.record_batch, [{"text": text(start + i),
                                        "embedding": vectors[i]} for i in range(n)])
    db.backfill_memory_entities()  # the batches' names meet each other's texts
    while pending(db):
        time.sleep(0.01)
    return db


def timed_singles(db, text, vectors: np.ndarray, indexes: range, retries: Retries):
    """Records texts one by one and waits until their extraction has been
    applied; returns (seconds writing, seconds until applied)."""
    start = time.perf_counter()
    for i in indexes:
        retries.call(db.record, text(i), embedding=vectors[i % BATCH])
    written = time.perf_counter() - start
    while pending(db):
        time.sleep(0.002)
    return written, time.perf_counter() - start


def bench_extraction(tmp: str, size: int, singles: int, chunk: int, first: int) -> dict:
    """Times `singles` records written one by one until their extraction has
    been applied, on two databases of `size` memories: entity-rich texts
    ("rich") and the same texts lower-cased ("lower"), from which nothing is
    extracted. The two take turns by chunks, so both see the same load of a
    shared machine. The `first` records before them are timed apart: a
    database filled by batches holds no claims yet, so the first claim of
    each name links it to every older memory that mentions it, once."""
    rng = np.random.default_rng(size)
    vectors = rng.standard_normal((BATCH, 64)).astype(np.float32)
    texts = {"rich": entity_text, "lower": lambda i: entity_text(i).lower()}
    retries = {mode: Retries() for mode in texts}
    dbs = {}
    try:
        base = size - singles - first
        for mode, text in texts.items():
            dbs[mode] = extraction_db(tmp, base, text, mode, vectors, retries[mode])
        time.sleep(5)  # the vector index built at open settles
        first_drained = {}
        for mode, text in texts.items():
            first_drained[mode] = first / timed_singles(dbs[mode], text, vectors,
                                                        range(base, base + first),
                                                        retries[mode])[1]
        written = {mode: 0.0 for mode in texts}
        drained = {mode: 0.0 for mode in texts}
        for start in range(base + first, size, chunk):
            for mode, text in texts.items():
                w, d = timed_singles(dbs[mode], text, vectors, range(start, min(size, start + chunk)),
                                     retries[mode])
                written[mode] += w
                drained[mode] += d
        backfill_start = time.perf_counter()
        links = dbs["rich"].backfill_memory_entities()
        backfill = time.perf_counter() - backfill_start
        claims = dbs["rich"]._conn.execute("SELECT COUNT(*) AS n FROM claims").fetchone()["n"]
    finally:
        for db in dbs.values():
            db.close()
    return {"size": size, "singles": singles, "first": first_drained,
            "written": {mode: singles / t for mode, t in written.items()},
            "drained": {mode: singles / t for mode, t in drained.items()},
            "backfill_s": backfill, "links": links, "claims": claims,
            "retries": {mode: r.count for mode, r in retries.items()}}


def report_extraction(sizes: list[int], singles: int, chunk: int, first: int) -> None:
    tmp = tempfile.mkdtemp(prefix="vexlordb-extract-bench-")
    rows = []
    try:
        for size in sizes:
            rows.append(bench_extraction(tmp, size, singles, chunk, first))
            for name in os.listdir(tmp):  # the next size needs the disk more
                os.remove(os.path.join(tmp, name))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    # Records per second through the drain (written until applied):
    # entity-rich texts, the same texts lower-cased, and their ratio; then
    # the same for the first records after the batches, timed apart.
    print(f"{'memories':>9} {'singles':>8} {'rich written/s':>15} {'rich drained/s':>15} "
          f"{'lower drained/s':>16} {'ratio':>6} {'first rich/s':>13} {'first lower/s':>14} "
          f"{'backfill s':>11} {'links':>9} {'claims':>8} retries")
    for r in rows:
        print(f"{r['size']:9,} {r['singles']:8,} {r['written']['rich']:15,.0f} "
              f"{r['drained']['rich']:15,.0f} {r['drained']['lower']:16,.0f} "
              f"{r['drained']['rich'] / r['drained']['lower']:6.2f} {r['first']['rich']:13,.0f} "
              f"{r['first']['lower']:14,.0f} {r['backfill_s']:11.2f} {r['links']:9,} "
              f"{r['claims']:8,} {r['retries']['rich']}/{r['retries']['lower']}")


# ---------------------------------------------------------------------------
# Working state: the conversation buffer and the session digest


def bench_turns(tmp: str, n: int) -> float:
    db = vexlordb.VexlorDB(os.path.join(tmp, "turns.db"), embedding_dim=64)
    try:
        seconds = timed(lambda: [db.record_turn("chat", "assistant" if i % 2 else "user",
                                                f"turn {i}: the user asked about topic {i % 17}",
                                                10)
                                 for i in range(n)])
        kept = len(db.recent_turns("chat", 100))
    finally:
        db.close()
    assert kept == 10, kept
    return n / seconds


def decision_importance(i: int) -> float:
    """One record in ten is a decision, spread over [0.7, 1.0) in steps of 0.001."""
    return 0.7 + (i // 10 % 300) / 1000 if i % 10 == 0 else 0.3


def bench_digest(tmp: str, size: int, calls: int) -> dict:
    dim = 64
    rng = np.random.default_rng(size)
    vectors = rng.standard_normal((BATCH, dim)).astype(np.float32)
    db = vexlordb.VexlorDB(os.path.join(tmp, f"digest{size}.db"), embedding_dim=dim)
    retries = Retries()
    try:
        for start in range(0, size, BATCH):
            n = min(BATCH, size - start)
            texts = texts_for(n, start)
            retries.call(db.record_batch, [{"text": texts[i], "embedding": vectors[i],
                                            "importance": decision_importance(start + i)}
                                           for i in range(n)])
        while pending(db):
            time.sleep(0.01)
        rids = [r["rid"] for r in db._conn.execute(
            "SELECT rid FROM memories ORDER BY rowid LIMIT 12").fetchall()]
        for k in range(6):
            db._conn.execute(
                "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
                "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
                "(?, 'preference', 'high', ?, ?, ?, 'bench', 'bench', x'00', 'bench')",
                (str(uuid.uuid4()), rids[2 * k], rids[2 * k + 1], time.time()))
        decisions = db._conn.execute("SELECT COUNT(*) AS n FROM memories "
                                     "WHERE importance >= 0.7").fetchone()["n"]

        def median_ms(**kwargs) -> float:
            db.session_digest(**kwargs)  # warm the page cache and statements
            times = sorted(timed(lambda: db.session_digest(**kwargs)) for _ in range(calls))
            return times[len(times) // 2] * 1000

        digest = json.loads(db.session_digest(narrative_namespace="default"))
        assert len(digest["top_decisions"]) == 8 and digest["open_conflict_count"] == 6, digest
        plain_ms = median_ms()
        head_ms = median_ms(narrative_namespace="default")
        ns_ms = median_ms(namespace="default")
    finally:
        db.close()
    return {"size": size, "decisions": decisions, "plain_ms": plain_ms, "head_ms": head_ms,
            "ns_ms": ns_ms, "retries": retries.count}


def report_working_state(turns: int, digest_size: int, digest_calls: int) -> None:
    tmp = tempfile.mkdtemp(prefix="vexlordb-working-state-bench-")
    try:
        turn_rate = bench_turns(tmp, turns)
        digest = bench_digest(tmp, digest_size, digest_calls)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{'turns':>9} {'turns/s (cap 10)':>17}")
    print(f"{turns:9,} {turn_rate:17,.0f}")
    # Median ms of session_digest() with its defaults, with a narrative head
    # and restricted to a namespace.
    print(f"{'memories':>9} {'decisions':>10} {'digest ms':>10} {'with head':>10} "
          f"{'namespace':>10} retries")
    print(f"{digest['size']:9,} {digest['decisions']:10,} {digest['plain_ms']:10.2f} "
          f"{digest['head_ms']:10.2f} {digest['ns_ms']:10.2f} {digest['retries']}")


# ---------------------------------------------------------------------------
# The SQLite floors

MEMORY_COLUMNS = (
    "rid, type, text, embedding, created_at, updated_at, importance, half_life, last_access, "
    "valence, metadata, namespace, certainty, domain, source, emotional_state, "
    "embedding_generation, idempotency_key, origin_actor"
)
OPLOG_INSERT = (
    "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
    "embedding_hash, origin_actor, applied, embedding, applied_generation) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, 0)"
)


def memory_row(text: str, vector: np.ndarray, i: int) -> tuple:
    now = time.time()
    return (str(uuid.uuid4()), "episodic", text, vector.tobytes(), now, now, 0.5, 604800.0, now,
            0.0, json.dumps({"n": i}), "default", 0.8, "general", "user", None, 0, None, None)


def oplog_rows(row: tuple, single: bool) -> list[tuple]:
    payload = json.dumps({"rid": row[0], "text": row[2], "metadata": row[10], "importance": 0.5})
    rows = [(str(uuid.uuid4()), "record", row[4], row[0], payload, "actor", os.urandom(16),
             os.urandom(32), "actor", 1)]
    if single:  # the pending post-record entry of a single write
        rows.append((str(uuid.uuid4()), "materialize_record_post", row[4], row[0],
                     json.dumps({"rid": row[0], "text": row[2]}), "actor", os.urandom(16),
                     None, "actor", 0))
    return rows


def floor(path: str, dim: int, vectors: np.ndarray, n: int, per_txn: int, schema: bool) -> float:
    if schema:
        vexlordb.VexlorDB(path, embedding_dim=dim).close()  # the engine's schema
    conn = sqlite3.connect(path, isolation_level=None)
    for pragma in PRAGMAS:
        conn.execute(pragma)
    if not schema:
        conn.execute(
            "CREATE TABLE memories (rid TEXT PRIMARY KEY, type TEXT, text TEXT, embedding BLOB, "
            "created_at REAL, updated_at REAL, importance REAL, half_life REAL, last_access REAL, "
            "valence REAL, metadata TEXT, namespace TEXT, certainty REAL, domain TEXT, "
            "source TEXT, emotional_state TEXT, embedding_generation INTEGER, "
            "idempotency_key TEXT, origin_actor TEXT)")
    insert = f"INSERT INTO memories ({MEMORY_COLUMNS}) VALUES ({', '.join('?' * 19)})"
    texts = texts_for(n)

    def run() -> None:
        for start in range(0, n, per_txn):
            conn.execute("BEGIN IMMEDIATE")
            rows = [memory_row(texts[i], vectors[i % len(vectors)], i)
                    for i in range(start, min(n, start + per_txn))]
            conn.executemany(insert, rows)
            if schema:
                conn.executemany(OPLOG_INSERT,
                                 [o for r in rows for o in oplog_rows(r, per_txn == 1)])
            conn.execute("COMMIT")

    seconds = timed(run)
    conn.close()
    return n / seconds


# ---------------------------------------------------------------------------
# The size sweep: record_batch(1000) and record beside the same-schema floors


def batch_inputs(rng: np.random.Generator, dim: int, start: int, n: int) -> list[dict]:
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    texts = texts_for(n, start)
    return [{"text": texts[i], "metadata": {"n": start + i}, "embedding": vectors[i]}
            for i in range(n)]


def filled_engine(path: str, dim: int, size: int, rng: np.random.Generator):
    """A database at `path` holding `size` memories, reopened, so its index is
    the one an open builds from the stored vectors."""
    db = vexlordb.VexlorDB(path, embedding_dim=dim)
    retries = Retries()
    for start in range(0, size, BATCH):
        retries.call(db.record_batch, batch_inputs(rng, dim, start, min(BATCH, size - start)))
    while pending(db):
        time.sleep(0.01)
    db.close()
    return vexlordb.VexlorDB(path, embedding_dim=dim)


def sweep_engine(filled: str, work: str, dim: int, size: int, batches: int,
                 singles: int) -> dict:
    """record_batch(1000) and record timed on a copy of the engine database
    `filled` (closed, holding `size` memories)."""
    copy_database(filled, work)
    rng = np.random.default_rng(size + dim + 1)  # the same rows at every repeat
    db = vexlordb.VexlorDB(work, embedding_dim=dim)
    retries = Retries()
    try:
        inputs = [batch_inputs(rng, dim, size + b * BATCH, BATCH) for b in range(batches)]
        batch_s = timed(lambda: [retries.call(db.record_batch, items) for items in inputs])
        vectors = rng.standard_normal((singles, dim)).astype(np.float32)
        texts = texts_for(singles, size + batches * BATCH)
        single_s = timed(lambda: [retries.call(db.record, texts[i], metadata={"n": i},
                                               embedding=vectors[i]) for i in range(singles)])
    finally:
        db.close()
        remove_database(work)
    return {"batch": batches * BATCH / batch_s, "single": singles / single_s,
            "retries": retries.count}


def floor_filled(path: str, dim: int, size: int) -> None:
    """The engine's schema at `path`, `size` memory and op-log rows written
    into it by sqlite3, 1,000 per transaction."""
    vexlordb.VexlorDB(path, embedding_dim=dim).close()
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        for pragma in PRAGMAS:
            conn.execute(pragma)
        rng = np.random.default_rng(size + dim)
        for start in range(0, size, BATCH):
            floor_write(conn, rng, dim, start, min(BATCH, size - start), BATCH)
    finally:
        conn.close()


def floor_write(conn: sqlite3.Connection, rng: np.random.Generator, dim: int, start: int,
                n: int, per_txn: int) -> None:
    """`n` memory rows with their op-log rows, `per_txn` per transaction."""
    insert = f"INSERT INTO memories ({MEMORY_COLUMNS}) VALUES ({', '.join('?' * 19)})"
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    texts = texts_for(n, start)
    for first in range(0, n, per_txn):
        rows = [memory_row(texts[i], vectors[i], start + i)
                for i in range(first, min(n, first + per_txn))]
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany(insert, rows)
        conn.executemany(OPLOG_INSERT, [o for r in rows for o in oplog_rows(r, per_txn == 1)])
        conn.execute("COMMIT")


def sweep_floor(filled: str, work: str, dim: int, size: int, batches: int,
                singles: int) -> dict:
    """The same rows by sqlite3 into a copy of the floor database `filled`."""
    copy_database(filled, work)
    rng = np.random.default_rng(size + dim + 1)
    conn = sqlite3.connect(work, isolation_level=None)
    try:
        for pragma in PRAGMAS:
            conn.execute(pragma)
        batch_s = timed(lambda: floor_write(conn, rng, dim, size, batches * BATCH, BATCH))
        single_s = timed(lambda: floor_write(conn, rng, dim, size + batches * BATCH, singles, 1))
    finally:
        conn.close()
        remove_database(work)
    return {"batch": batches * BATCH / batch_s, "single": singles / single_s}


def report_sweep(sizes: list[int], dims: list[int], batches: int, singles: int,
                 repeats: int) -> None:
    """Prints each row as soon as it is measured, smaller stores first. Each
    size is filled once per dimension, for the engine and for the floors;
    each repeat then times the engine and the floors on fresh copies, one
    after the other, so a ratio compares runs made at nearly the same time.
    A row gives the medians over the repeats and the range of the ratios."""
    print(f"{'dim':>4} {'existing':>9}  {'batch rec/s':>11} {'floor 1000/txn':>14} "
          f"{'ratio':>6} {'range':>9}  {'record rec/s':>12} {'floor 1/txn':>11} {'ratio':>6} "
          f"{'range':>9}  retries", flush=True)
    tmp = tempfile.mkdtemp(prefix="vexlordb-sweep-bench-")
    try:
        for size in sizes:
            for dim in dims:
                engine_db = os.path.join(tmp, "engine.db")
                floor_db = os.path.join(tmp, "floor.db")
                filled_engine(engine_db, dim, size, np.random.default_rng(size + dim)).close()
                floor_filled(floor_db, dim, size)
                runs = []
                for _ in range(repeats):
                    e = sweep_engine(engine_db, os.path.join(tmp, "work.db"), dim, size,
                                     batches, singles)
                    f = sweep_floor(floor_db, os.path.join(tmp, "work.db"), dim, size,
                                    batches, singles)
                    runs.append((e, f))

                def column(kind: str) -> tuple[str, str, str, str]:
                    ratios = [e[kind] / f[kind] for e, f in runs]
                    span = f"{min(ratios):.2f}-{max(ratios):.2f}"
                    return (f"{np.median([e[kind] for e, _ in runs]):,.0f}",
                            f"{np.median([f[kind] for _, f in runs]):,.0f}",
                            f"{np.median(ratios):.2f}", span)

                b, s = column("batch"), column("single")
                print(f"{dim:4} {size:9,}  {b[0]:>11} {b[1]:>14} {b[2]:>6} {b[3]:>9}  "
                      f"{s[0]:>12} {s[1]:>11} {s[2]:>6} {s[3]:>9}  "
                      f"{sum(e['retries'] for e, _ in runs)}", flush=True)
                remove_database(engine_db)  # keep the disk use of the run small
                remove_database(floor_db)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------------------
# Recall latency while a batch load runs


def index_state(db) -> dict | None:
    """The vector index's list, sealed batch and graph sizes, where the build
    has the private hook (older builds do not)."""
    hook = getattr(getattr(vexlordb._vexlordb_native, "_testing", None), "vector_index_state",
                   None)
    return hook(db) if hook else None


def settle(db, timeout_s: float = 600.0) -> float:
    """Waits until the background work is done: every logged entry applied,
    the vector index's list folded (where the build tells), and the
    process's background threads idle (less than a tenth of a processor
    over half a second). Returns the seconds waited."""
    started = time.perf_counter()
    while time.perf_counter() - started < timeout_s and pending(db):
        time.sleep(0.2)
    while time.perf_counter() - started < timeout_s:
        state = index_state(db)
        if state is None or state["sealed"] == 0:
            cpu = time.process_time()
            time.sleep(0.5)
            if time.process_time() - cpu < 0.05:
                break
        else:
            time.sleep(0.2)
    return time.perf_counter() - started


def recall_latencies(db, queries: np.ndarray, skip: bool, stop=None) -> dict:
    """Wall and calling-thread CPU seconds of each recall, and the vector
    index's list length (list + sealed batch) seen after each one."""
    wall, cpu, delta = [], [], []
    watch = index_state(db) is not None
    i = 0
    while (stop is None and i < len(queries)) or (stop is not None and not stop.is_set()):
        q = queries[i % len(queries)]
        start_cpu = time.thread_time()
        start = time.perf_counter()
        db.recall(query_embedding=q, top_k=10, expand_entities=False, skip_reinforce=skip)
        wall.append(time.perf_counter() - start)
        cpu.append(time.thread_time() - start_cpu)
        if watch:
            state = index_state(db)
            delta.append(state["delta"] + state["sealed"])
        i += 1
    return {"wall": wall, "cpu": cpu, "delta": delta}


def percentile_ms(times: list[float], p: float) -> float:
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))] * 1000


def copy_database(source: str, target: str) -> None:
    """Copies the closed database at `source` (with the files beside it:
    the saved graph, a write-ahead log) to `target`."""
    for path in glob.glob(source + "*"):
        shutil.copyfile(path, target + path[len(source):])


def remove_database(path: str) -> None:
    """Removes the closed database at `path` with the files beside it."""
    for leftover in glob.glob(path + "*"):
        os.remove(leftover)


def report_recall_load(dims: list[int], size: int, load: int, idle_queries: int,
                       settings: list[tuple[int, int]] | None = None) -> None:
    import threading

    # The loader's inputs are made before it starts, and the interpreter
    # switches threads often, so that its Python work (building and
    # converting a batch) delays the recalls as little as possible: what is
    # measured is the engine's latency.
    sys.setswitchinterval(0.0005)

    print("recall(top_k=10) ms, p50/p99 of the calling thread's CPU and of wall time; "
          "delta = entries the index searches exactly (list + batch being folded), "
          "p50/max seen after each recall; recalls = recalls made during the load; "
          "link = compaction linking threads idle/while "
          "recalls run (def = the engine's own); load1 = machine load at the row's start",
          flush=True)
    print(f"{'dim':>4} {'existing':>9} {'link':>4} {'bk':>3} {'load1':>5} {'settle s':>8}  "
          f"{'idle cpu':>11} {'idle wall':>11}  {'load cpu':>11} {'load wall':>11}  "
          f"{'cpu p99x':>8} {'wall p99x':>9}  {'load rec/s':>10} {'recalls':>8} {'delta':>13}",
          flush=True)
    hook = getattr(getattr(vexlordb._vexlordb_native, "_testing", None), "set_linking_threads",
                   None)
    if settings and hook is None:
        sys.exit("this build cannot set the linking threads (no _testing.set_linking_threads)")
    for dim in dims:
        tmp = tempfile.mkdtemp(prefix="vexlordb-recall-load-")
        try:
            rng = np.random.default_rng(dim)
            filled = os.path.join(tmp, "filled.db")
            filled_engine(filled, dim, size, rng).close()
            queries = rng.standard_normal((256, dim)).astype(np.float32)
            # Each setting starts from a copy of the same filled database,
            # with the same batches, so the settings compare side by side.
            runs = [batch_inputs(rng, dim, size + b, BATCH) for b in range(0, 2 * load, BATCH)]
            for setting in settings or [None]:
                path = os.path.join(tmp, "load.db")
                copy_database(filled, path)
                db = vexlordb.VexlorDB(path, embedding_dim=dim)
                if setting is not None:
                    hook(db, setting[0], setting[1])
                link = f"{setting[0]}/{setting[1]}" if setting else "def"
                try:
                    existing = size
                    for skip in (False, True):
                        settled = settle(db)
                        load1 = os.getloadavg()[0]
                        # Each query once first, so the idle figures, like those under
                        # load, are of queries asked before (caches and statements warm);
                        # then the same queries over and over, as under load.
                        recall_latencies(db, queries, skip)
                        idle = recall_latencies(db, np.resize(queries, (idle_queries, dim)),
                                                skip)
                        stop = threading.Event()
                        loaded: list[float] = []
                        first = (existing - size) // BATCH
                        batches = runs[first:first + load // BATCH]

                        def loader() -> None:
                            retries = Retries()
                            begin = time.perf_counter()
                            for items in batches:
                                retries.call(db.record_batch, items)
                            loaded.append(load / (time.perf_counter() - begin))
                            stop.set()

                        thread = threading.Thread(target=loader)
                        thread.start()
                        under_load = recall_latencies(db, queries, skip, stop)
                        thread.join()

                        def pair(times: list[float]) -> str:
                            return (f"{percentile_ms(times, 0.5):5.2f}/"
                                    f"{percentile_ms(times, 0.99):5.2f}")

                        def ratio(kind: str) -> float:
                            return (percentile_ms(under_load[kind], 0.99)
                                    / percentile_ms(idle[kind], 0.99))

                        seen = under_load["delta"]
                        delta = (f"{int(np.median(seen)):6,}/{max(seen):6,}" if seen else "-")
                        print(f"{dim:4} {existing:9,} {link:>4} {'off' if skip else 'on':>3} "
                              f"{load1:5.1f} {settled:8.1f}  "
                              f"{pair(idle['cpu']):>11} {pair(idle['wall']):>11}  "
                              f"{pair(under_load['cpu']):>11} {pair(under_load['wall']):>11}  "
                              f"{ratio('cpu'):8.2f} {ratio('wall'):9.2f}  "
                              f"{loaded[0]:10,.0f} {len(under_load['wall']):8,} {delta:>13}",
                              flush=True)
                        existing += load
                finally:
                    db.close()
                    remove_database(path)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def linking_setting(text: str) -> tuple[int, int]:
    idle, _, searching = text.partition("/")
    return int(idle), int(searching or idle)


# ---------------------------------------------------------------------------
# Peers, in their own interpreter

PEER_SCRIPT = r"""
import json, os, sys, time
import numpy as np
out = {}
vectors = np.load(sys.argv[1])
tmp, n_single, n_batch = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
texts = [f"memory {i}: the meeting about topic {i % 17} moved to room {i % 5}"
         for i in range(max(n_single, n_batch))]
def rate(n, fn):
    start = time.perf_counter(); fn(); return n / (time.perf_counter() - start)
try:
    import chromadb
    client = chromadb.PersistentClient(path=os.path.join(tmp, "chroma"),
                                       settings=chromadb.Settings(anonymized_telemetry=False))
    single = client.create_collection("single", embedding_function=None)
    batch = client.create_collection("batch", embedding_function=None)
    out["chromadb"] = {
        "single": rate(n_single, lambda: [single.add(ids=[str(i)], embeddings=[vectors[i]],
                                                     documents=[texts[i]], metadatas=[{"n": i}])
                                          for i in range(n_single)]),
        "batch": rate(n_batch, lambda: [batch.add(
            ids=[str(i) for i in range(s, s + 1000)], embeddings=vectors[s:s + 1000],
            documents=texts[s:s + 1000], metadatas=[{"n": i} for i in range(s, s + 1000)])
            for s in range(0, n_batch, 1000)]),
    }
except ImportError as e:
    out["chromadb"] = {"skipped": str(e)}
try:
    import lancedb
    db = lancedb.connect(os.path.join(tmp, "lance"))
    row = lambda i: {"id": str(i), "vector": vectors[i].tolist(), "text": texts[i], "n": i}
    single = db.create_table("single", data=[row(0)])
    batch = db.create_table("batch", data=[row(0)])
    out["lancedb"] = {
        "single": rate(n_single, lambda: [single.add([row(i)]) for i in range(n_single)]),
        "batch": rate(n_batch, lambda: [batch.add([row(i) for i in range(s, s + 1000)])
                                        for s in range(0, n_batch, 1000)]),
    }
except ImportError as e:
    out["lancedb"] = {"skipped": str(e)}
print(json.dumps(out))
"""


def bench_peers(python: str | None, tmp: str, vectors: np.ndarray, n_single: int,
                n_batch: int) -> dict:
    if not python or not os.path.exists(python):
        return {"chromadb": {"skipped": "no peer interpreter"},
                "lancedb": {"skipped": "no peer interpreter"}}
    path = os.path.join(tmp, "vectors.npy")
    np.save(path, vectors[:max(n_single, n_batch)])
    peer_tmp = tempfile.mkdtemp(dir=tmp)
    done = subprocess.run([python, "-c", PEER_SCRIPT, path, peer_tmp, str(n_single), str(n_batch)],
                          capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        reason = (done.stderr.strip().splitlines() or ["failed"])[-1]
        return {"chromadb": {"skipped": reason}, "lancedb": {"skipped": reason}}
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--single", type=int, default=2000, help="single records per path")
    parser.add_argument("--batches", type=int, default=10, help="batches of 1,000")
    parser.add_argument("--peer-single", type=int, default=200, help="single adds per peer")
    parser.add_argument("--peer-python", default="/tmp/bench-venv/bin/python")
    parser.add_argument("--dims", type=int, nargs="+", default=[64, 384])
    parser.add_argument("--delta-max", type=int, help="VEXLORDB_DELTA_MAX for the run")
    parser.add_argument("--extraction", action="store_true",
                        help="time the background extraction instead of the write paths")
    parser.add_argument("--extraction-sizes", type=int, nargs="+", default=[10_000, 100_000, 300_000])
    parser.add_argument("--extraction-singles", type=int, default=5000)
    parser.add_argument("--extraction-chunk", type=int, default=500,
                        help="singles per turn of the entity-rich and lower-case databases")
    parser.add_argument("--extraction-first", type=int, default=1000,
                        help="singles timed apart before them (first claims of the names)")
    parser.add_argument("--working-state", action="store_true",
                        help="time conversation turns and the session digest instead")
    parser.add_argument("--turns", type=int, default=50_000, help="turns appended")
    parser.add_argument("--digest-size", type=int, default=100_000,
                        help="memories in the digest's database")
    parser.add_argument("--digest-calls", type=int, default=50,
                        help="timed session_digest calls (median reported)")
    parser.add_argument("--sweep", action="store_true",
                        help="time record_batch and record as the store grows, beside the floors")
    parser.add_argument("--sweep-sizes", type=int, nargs="+",
                        default=[1_000, 10_000, 100_000, 300_000])
    parser.add_argument("--sweep-batches", type=int, default=5, help="timed batches per size")
    parser.add_argument("--sweep-singles", type=int, default=1000, help="timed records per size")
    parser.add_argument("--sweep-repeats", type=int, default=3,
                        help="timed runs per size, each on fresh copies of the filled databases")
    parser.add_argument("--recall-load", action="store_true",
                        help="recall latency idle and during a batch load")
    parser.add_argument("--recall-size", type=int, default=100_000)
    parser.add_argument("--recall-load-records", type=int, default=100_000)
    parser.add_argument("--recall-idle-queries", type=int, default=2000)
    parser.add_argument("--linking-threads", type=linking_setting, nargs="+",
                        help="with --recall-load: settings IDLE/WHILE_RECALLING of the "
                             "compaction's linking threads, each run on a copy of the same "
                             "filled database (default: the engine's own)")
    args = parser.parse_args()
    if args.sweep:
        report_sweep(args.sweep_sizes, args.dims, args.sweep_batches, args.sweep_singles,
                     args.sweep_repeats)
        return
    if args.recall_load:
        report_recall_load(args.dims, args.recall_size, args.recall_load_records,
                           args.recall_idle_queries, args.linking_threads)
        return
    if args.delta_max is not None:
        os.environ["VEXLORDB_DELTA_MAX"] = str(args.delta_max)  # read at every open
    if args.extraction:
        report_extraction(args.extraction_sizes, args.extraction_singles, args.extraction_chunk,
                          args.extraction_first)
        return
    if args.working_state:
        report_working_state(args.turns, args.digest_size, args.digest_calls)
        return

    rows = []
    tmp = tempfile.mkdtemp(prefix="vexlordb-write-bench-")
    try:
        for dim in args.dims:
            rng = np.random.default_rng(dim)
            vectors = rng.standard_normal((max(args.single, args.batches * BATCH), dim))
            vectors = vectors.astype(np.float32)
            floors = {
                "bare": {per: floor(os.path.join(tmp, f"bare{dim}-{per}.db"), dim, vectors,
                                    args.single if per == 1 else args.batches * BATCH, per, False)
                         for per in (1, BATCH)},
                "schema": {per: floor(os.path.join(tmp, f"schema{dim}-{per}.db"), dim, vectors,
                                      args.single if per == 1 else args.batches * BATCH, per, True)
                           for per in (1, BATCH)},
            }
            peers = bench_peers(args.peer_python, tmp, vectors, args.peer_single,
                                args.batches * BATCH)
            runs = [("record", 1, bench_record(tmp, dim, vectors, args.single))]
            if dim == 64:
                runs.append(("record_text", 1, bench_record_text(tmp, args.single)))
            runs.append((f"record_batch({BATCH})", BATCH,
                         bench_batch(tmp, dim, vectors, args.batches)))
            for name, per, (rate, retries) in runs:
                kind = "single" if per == 1 else "batch"
                row = {"path": name, "dim": dim, "rate": rate, "retries": retries,
                       "sqlite bare": floors["bare"][per], "sqlite schema": floors["schema"][per]}
                for peer in ("chromadb", "lancedb"):
                    row[peer] = peers.get(peer, {}).get(kind)
                rows.append(row)
            for peer, result in peers.items():
                if "skipped" in result:
                    print(f"{peer} skipped at dim {dim}: {result['skipped']}", file=sys.stderr)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    columns = ["sqlite bare", "sqlite schema", "chromadb", "lancedb"]
    print(f"{'path':20} {'dim':>4} {'records/s':>10}  "
          + "  ".join(f"{c + ' rec/s':>19} {'ratio':>6}" for c in columns) + "  retries")
    for row in rows:
        cells = []
        for c in columns:
            other = row[c]
            cells.append(f"{other:19,.0f} {row['rate'] / other:6.2f}" if other else
                         f"{'skipped':>19} {'-':>6}")
        print(f"{row['path']:20} {row['dim']:>4} {row['rate']:10,.0f}  " + "  ".join(cells)
              + f"  {row['retries']}")


if __name__ == "__main__":
    main()
