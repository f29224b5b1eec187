"""Replication between databases by exchanging op dicts: the four methods,
convergence of three databases under random operations (records,
corrections, forgets, links, relations, conflict scans and resolutions,
consolidation, also of the same memories on two databases) and exchanges
(resolutions also handed over ahead of the conflicts they resolve, forgets,
corrections, links, unlinks and consolidations ahead of the memories and
links they change, and whole logs shuffled, with entries twice), every
column of the conflicts and histories alike whatever order resolutions,
detections and corrections arrive in, recall stamping the same disputed
memories whatever order the detections arrived in, the rows an earlier build settled
otherwise settled at the next open, a peer killed in the middle of an
apply, and encryption at rest on both sides."""

from __future__ import annotations

import hashlib
import itertools
import os
import pickle
import random
import signal
import subprocess
import sys
import time

import pytest
from conftest import Hash384, drained
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import vexlordb

KEYS = ["op_id", "op_type", "timestamp", "target_rid", "payload", "actor_id", "hlc",
        "embedding_hash", "origin_actor", "embedding"]


def exchange(src: vexlordb.VexlorDB, dst: vexlordb.VexlorDB, batch: int = 1000) -> int:
    """Moves what dst has not seen from src, continuing from dst's watermark
    for src as a host would; returns how many ops dst applied."""
    applied = 0
    while True:
        mark = dst.get_peer_watermark(src.actor_id)
        ops = src.extract_ops_since(mark["hlc"] if mark else None, mark["op_id"] if mark else None,
                                    limit=batch)
        if not ops:
            return applied
        applied += dst.apply_ops(ops)["ops_applied"]
        dst.set_peer_watermark(src.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])


# ---- The methods --------------------------------------------------------------------


def test_export_apply_and_watermarks(open_db):
    a, b = open_db(":memory:", 64), open_db(":memory:", 64)
    rid = a.record("alice lives in paris")
    a.relate("alice", "paris", "lives_in")
    a._log_op("note", None, {"n": 1})
    ops = a.extract_ops_since()
    assert [list(op) for op in ops] == [KEYS] * len(ops)
    assert [op["op_type"] for op in ops] == ["record", "relate", "note"]
    assert all(not op["op_type"].startswith("materialize_") for op in ops)
    assert a.extract_ops_since(limit=1) == ops[:1]
    assert a.extract_ops_since(ops[0]["hlc"], ops[0]["op_id"]) == ops[1:]
    assert a.extract_ops_since(since_op_id="not-in-the-log") == []
    assert a.extract_ops_since(exclude_actor=a.actor_id) == []

    assert b.apply_ops([]) == {"ops_applied": 0, "ops_skipped": 0}
    assert b.apply_ops(tuple(ops)) == {"ops_applied": 3, "ops_skipped": 0}
    assert b.apply_ops(ops) == {"ops_applied": 0, "ops_skipped": 3}
    again = b.extract_ops_since()
    assert [(op["op_id"], op["hlc"], op["origin_actor"]) for op in again] == [
        (op["op_id"], op["hlc"], op["origin_actor"]) for op in ops]
    # The replicated memory is found by meaning on the receiver.
    assert b.recall("where does alice live", top_k=1, skip_reinforce=True)[0]["rid"] == rid

    assert b.get_peer_watermark("a") is None
    b.set_peer_watermark("a", ops[2]["hlc"], ops[2]["op_id"])
    b.set_peer_watermark("a", bytearray(ops[0]["hlc"]), ops[0]["op_id"])
    assert b.get_peer_watermark("a") == {"hlc": ops[0]["hlc"], "op_id": ops[0]["op_id"]}


def test_a_database_with_another_embedder_takes_the_memories_and_embeds_them_again(open_db):
    # What the errors that name db.reembed() tell the user to do: the new
    # database embeds each received text itself.
    old = open_db(":memory:", 384, embedder=Hash384())
    old.record_text("The billing service runs on Kubernetes.")
    rid = old.record_text("Bob drinks tea.")
    old.correct(rid, "he switched", new_text="Bob drinks strong coffee.")
    new = open_db(":memory:", 64)
    assert exchange(old, new, batch=2) == 3
    stats = new.stats()
    assert (stats["active_memories"], stats["awaiting_embedding"]) == (2, 0)
    [hit] = new.recall_text("Bob coffee", top_k=1)
    assert (hit["rid"], hit["text"]) == (rid, "Bob drinks strong coffee.")
    assert len(new.embed("Bob drinks strong coffee.")) == 64


def test_apply_refuses_malformed_batches_whole(open_db):
    a, b = open_db(":memory:", 64), open_db(":memory:", 64)
    a.record("one")
    a.record("two")
    ops = a.extract_ops_since()
    broken = [dict(op) for op in ops] + [dict(ops[0])]
    del broken[1]["hlc"]
    with pytest.raises(ValueError, match="^Each op must have 'hlc'$"):
        b.apply_ops(broken)
    wrong = [dict(op) for op in ops]
    wrong[1]["timestamp"] = "yesterday"
    with pytest.raises(TypeError):
        b.apply_ops(wrong)
    wrong[1] = dict(ops[1], hlc=ops[1]["hlc"].hex())
    with pytest.raises(TypeError):
        b.apply_ops(wrong)
    assert b.stats()["operations"] == 0
    with pytest.raises(TypeError, match="ops"):
        b.apply_ops(ops[0])
    with pytest.raises(TypeError, match="ops"):
        b.apply_ops([ops[0], "not a dict"])
    with pytest.raises(TypeError, match="since_hlc"):
        a.extract_ops_since("not bytes")
    # A missing payload is an empty object, None is JSON null.
    bare = {k: v for k, v in ops[0].items() if k != "payload"}
    b.apply_ops([dict(bare, op_id="x1", op_type="note"), dict(bare, op_id="x2", op_type="note", payload=None)])
    payloads = {op["op_id"]: op["payload"] for op in b.extract_ops_since()}
    assert payloads == {"x1": {}, "x2": None}


def test_authoritative_origin_refuses_other_origins(open_db):
    a, b, c = (open_db(":memory:", 64) for _ in range(3))
    b._conn.execute("INSERT INTO meta (key, value) VALUES ('authoritative_origin_actor', ?)", (a.actor_id,))
    c.relate("x", "y", "knows")
    with pytest.raises(RuntimeError, match="not the authoritative origin"):
        b.apply_ops(c.extract_ops_since())
    a.record("from the authority")
    assert b.apply_ops(a.extract_ops_since())["ops_applied"] == 1


# ---- Convergence --------------------------------------------------------------------

# Capitalised names: the heuristic extraction links them, so the memory scan
# finds conflicts among these texts (a denial, a change of fact).
TEXTS = ["Alice lives in Paris", "Alice does not live in Paris", "Bob likes green tea",
         "Bob no longer likes green tea", "The meeting is on Monday", "The meeting is on Friday",
         "Carol works at Acme", "Carol works at Globex"]
NAMES = ["alice", "bob", "carol", "paris", "rome", "acme"]

RELATE = st.tuples(st.just("relate"), st.integers(0, 2), st.sampled_from(["alice", "bob"]),
                   st.sampled_from(NAMES), st.sampled_from(["knows", "birthday", "likes"]),
                   st.sampled_from([0.5, 1.0]))
RESOLVE = st.tuples(st.just("resolve"), st.integers(0, 2), st.integers(0, 50),
                    st.sampled_from(["keep_a", "keep_b", "keep_both", "dismiss"]))
CORRECT = st.tuples(st.just("correct"), st.integers(0, 2), st.integers(0, 50),
                    st.sampled_from(TEXTS + [None]), st.sampled_from([None, 0.2, 0.9]),
                    st.sampled_from([None, {"k": 1}, {"k": 2, "x": True}]))
# A database's resolutions handed to another ahead of everything else, so
# that they can arrive before the conflicts they resolve (and before the
# memories those name).
RESOLUTIONS_FIRST = st.tuples(st.just("resolutions_first"), st.integers(0, 2), st.integers(0, 2))
# Likewise a database's changes of memories and links, so that they can
# arrive before the memories and links they change.
CHANGES_FIRST = st.tuples(st.just("changes_first"), st.integers(0, 2), st.integers(0, 2))
# A database's whole log handed to another shuffled, some entries twice.
REDELIVER = st.tuples(st.just("redeliver"), st.integers(0, 2), st.integers(0, 2),
                      st.integers(0, 2**32 - 1))
# Relations, resolutions and corrections weigh double: edge conflicts need
# two databases to relate one subject differently, resolutions and
# corrections to race.
operation = st.one_of(
    st.tuples(st.just("record"), st.integers(0, 2), st.sampled_from(TEXTS)),
    CORRECT, CORRECT,
    st.tuples(st.just("forget"), st.integers(0, 2), st.integers(0, 50)),
    st.tuples(st.just("link"), st.integers(0, 2), st.integers(0, 50), st.integers(0, 50),
              st.sampled_from(["supports", "supersedes"])),
    st.tuples(st.just("unlink"), st.integers(0, 2), st.integers(0, 50)),
    RELATE, RELATE,
    st.tuples(st.just("scan"), st.integers(0, 2)),
    st.tuples(st.just("consolidate"), st.integers(0, 2)),
    # The same memories consolidated on two databases before either hears
    # of the other's summary.
    st.tuples(st.just("consolidate_two"), st.integers(0, 2), st.integers(0, 2)),
    RESOLVE, RESOLVE, RESOLUTIONS_FIRST, CHANGES_FIRST, CHANGES_FIRST, REDELIVER,
    st.tuples(st.just("exchange"), st.integers(0, 2), st.integers(0, 2)),
)


def active(db):
    return [r["rid"] for r in db._conn.execute(
        "SELECT rid FROM memories WHERE consolidation_status = 'active' ORDER BY rid").fetchall()]


def pick(items, i):
    return items[i % len(items)] if items else None


def run(db, op):
    kind = op[0]
    try:
        if kind == "record":
            db.record(op[2])
        elif kind == "correct" and (rid := pick(active(db), op[2])):
            change = {k: v for k, v in (("new_text", op[3]), ("new_importance", op[4]),
                                         ("metadata_merge", op[5])) if v is not None}
            db.correct(rid, "fix", **(change or {"new_valence": 0.5}))
        elif kind == "forget" and (rid := pick(active(db), op[2])):
            db.forget(rid)
        elif kind == "link" and active(db):
            db.link(pick(active(db), op[2]), pick(active(db), op[3]), op[4])
        elif kind == "unlink":
            links = db._conn.execute(
                "SELECT source_rid, target_rid, link_type FROM record_links ORDER BY link_id").fetchall()
            if link := pick(links, op[2]):
                db.unlink(link["source_rid"], link["target_rid"], link["link_type"])
        elif kind == "relate" and op[2] != op[3]:
            db.relate(op[2], op[3], op[4], op[5])
        elif kind == "scan":
            drained(db)  # the scan reads the entities the background extraction links
            db.scan_conflicts()
        elif kind == "consolidate":
            vexlordb.consolidate(db, sim_threshold=0.5)
        elif kind == "resolve":
            open_ = [c for c in db.get_conflicts(status="open", limit=1000)
                     if c["conflict_type"] != "supersede_merge"]
            if c := pick(open_, op[2]):
                if op[3] == "dismiss":
                    db.dismiss_conflict(c["conflict_id"])
                else:
                    db.resolve_conflict(c["conflict_id"], op[3])
    except RuntimeError:
        pass  # a refusal of the local write path (a link it does not admit, ...)


# What a reader of a memory sees that records when something happened here.
LOCAL = ("last_access", "access_count", "storage_tier")


def state(db):
    """Everything a user reads of the memories (active, consolidated or
    forgotten: rows, revision histories, supersession), the conflicts (every
    column), relations and record links."""
    q = db._conn.execute
    rids = [r["rid"] for r in q("SELECT rid FROM memories ORDER BY rid").fetchall()]
    rows = [{k: v for k, v in db.get(rid).items() if k not in LOCAL} for rid in rids]
    return {
        "memories": rows,
        "histories": [db.history(rid) for rid in rids],
        "superseded": sorted((r["rid"], r["superseded_by"]) for r in db.recall(
            "where does alice live", top_k=1000, skip_reinforce=True, expand_entities=False,
            include_consolidated=True, include_superseded=True)),
        # The links readers see (the stored state of a broken one is not read).
        "links": q("SELECT link_id, source_rid, target_rid, link_type FROM record_links WHERE "
                   "status = 'active' AND selection_state = 'selected' ORDER BY link_id").fetchall(),
        "claims": q("SELECT claim_id, src, dst, rel_type, weight, tombstoned FROM claims WHERE "
                    "extractor = 'manual' ORDER BY src, dst, rel_type").fetchall(),
        "conflicts": q("SELECT * FROM conflicts ORDER BY conflict_id").fetchall(),
    }


def resolutions_first(src, dst):
    """Applies src's conflict resolutions on dst outside the exchange's
    cursor; the exchange skips them later."""
    ops = [op for op in src.extract_ops_since(limit=100000) if op["op_type"] == "conflict_resolve"]
    if ops:
        dst.apply_ops(ops)


CHANGES = ("forget", "correct", "link", "unlink", "consolidate")


def changes_first(src, dst):
    """Applies src's changes of memories and links on dst outside the
    exchange's cursor; the exchange skips them later."""
    ops = [op for op in src.extract_ops_since(limit=100000) if op["op_type"] in CHANGES]
    if ops:
        dst.apply_ops(ops)


def redeliver(src, dst, seed):
    """Hands src's whole log to dst in a random order, in random batches,
    with some entries twice (in one batch or in two); dst already holds
    some of them. The exchange skips them later."""
    rng = random.Random(seed)
    ops = src.extract_ops_since(limit=100000)
    ops = ops + rng.sample(ops, len(ops) // 4)
    rng.shuffle(ops)
    while ops:
        size = rng.randint(1, 8)
        dst.apply_ops(ops[:size])
        ops = ops[size:]


def full_exchange(dbs):
    """Twice round every pair, so everything reaches everyone."""
    for _ in range(2):
        for i, src in enumerate(dbs):
            for j, dst in enumerate(dbs):
                if i != j:
                    exchange(src, dst)


def run_schedule(dbs, ops):
    for op in ops:
        if op[0] in ("exchange", "resolutions_first", "changes_first", "redeliver",
                     "consolidate_two"):
            if op[1] == op[2]:
                continue
            src, dst = dbs[op[1]], dbs[op[2]]
            if op[0] == "exchange":
                exchange(src, dst, batch=3)
            elif op[0] == "resolutions_first":
                resolutions_first(src, dst)
            elif op[0] == "changes_first":
                changes_first(src, dst)
            elif op[0] == "redeliver":
                redeliver(src, dst, op[3])
            else:
                run(src, ("consolidate", op[1]))
                run(dst, ("consolidate", op[2]))
        else:
            run(dbs[op[1]], op)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(operation, min_size=5, max_size=30), st.lists(operation, max_size=30))
def test_three_databases_converge(first, second):
    dbs = [vexlordb.VexlorDB(":memory:", 64) for _ in range(3)]
    try:
        # Every database starts from the same few memories.
        for text in TEXTS:
            dbs[0].record(text)
        full_exchange(dbs)
        # Two rounds of random work and partial exchanges; the conflicts the
        # first finds are known everywhere when the second may resolve them.
        for ops in (first, second):
            run_schedule(dbs, ops)
            full_exchange(dbs)
        expected = state(dbs[0])
        for other in dbs[1:]:
            assert state(other) == expected
    finally:
        for db in dbs:
            db.close()


class Topic:
    """A host embedder that gives the texts of one topic (their second word)
    one direction, so that consolidation merges them."""

    TOPICS = ("sky", "grass", "sea")

    def encode(self, text: str) -> list[float]:
        v = [0.0] * 8
        words = text.split()
        topic = words[1] if len(words) > 1 else ""
        v[self.TOPICS.index(topic) if topic in self.TOPICS else 7] = 1.0
        v[6] = hashlib.sha256(text.encode()).digest()[0] / 25500.0
        return v


SUMMARY_TEXTS = [f"the {topic} is green{more}" for topic in Topic.TOPICS
                 for more in ("", " today", " again", " here")]
SUMMARY_WORK = st.one_of(
    st.tuples(st.just("forget"), st.integers(0, 2), st.integers(0, 50)),
    st.tuples(st.just("forget"), st.integers(0, 2), st.integers(0, 50)),
    st.tuples(st.just("consolidate"), st.integers(0, 2)),
    st.tuples(st.just("correct"), st.integers(0, 2), st.integers(0, 50)),
    st.tuples(st.just("correct_source"), st.integers(0, 2), st.integers(0, 50),
              st.sampled_from(SUMMARY_TEXTS)),
    st.tuples(st.just("exchange"), st.integers(0, 2), st.integers(0, 2)),
    CHANGES_FIRST, REDELIVER,
)


def correct_a_summary(db, n):
    """A user's correction of an active summary: words of their own, or a
    text that quotes one of the summary's sources."""
    live = [r["rid"] for r in db._conn.execute(
        "SELECT rid FROM memories WHERE consolidation_status = 'active' AND rid IN "
        "(SELECT consolidation_rid FROM consolidation_members) ORDER BY rid").fetchall()]
    if not live:
        return
    rid = pick(live, n)
    quoted = db.get(rid)["text"].split(" | ")[0]
    db.correct(rid, "in my words", new_text=f"my own words {n}" if n % 2 else f"{quoted}, I said")


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(SUMMARY_WORK, min_size=5, max_size=40), st.integers(0, 5))
# Sources corrected on one database while another consolidated them and
# forgot one: the forgotten one ends with a text a source left had (of its
# summary, or of another).
@example(work=[("consolidate", 0), ("forget", 0, 0), ("consolidate", 0),
               ("correct_source", 1, 0, "the sky is green today"),
               ("correct_source", 1, 1, "the sky is green")], seed=1)
@example(work=[("consolidate", 0), ("forget", 0, 0), ("consolidate", 0),
               ("correct_source", 1, 0, "the grass is green"),
               ("correct_source", 1, 4, "the sky is green")], seed=1)
def test_summaries_serve_the_same_everywhere_as_their_sources_are_forgotten(work, seed):
    """Consolidations (of summaries too), corrections of summaries and of
    their sources and forgets of any memory, on three databases and
    exchanged in any order:
    every database ends with the same text, status and vector of every
    memory, and no summary serves a text that only forgotten memories
    hold."""
    dbs = [vexlordb.VexlorDB(":memory:", 8) for _ in range(3)]
    try:
        for db in dbs:
            db.set_embedder(Topic())
        for text in SUMMARY_TEXTS:
            dbs[seed % 3].record(text)
        if seed % 2:
            full_exchange(dbs)
        for op in work:
            db = dbs[op[1]]
            if op[0] == "forget":
                live = [r["rid"] for r in db._conn.execute(
                    "SELECT rid FROM memories WHERE consolidation_status != 'tombstoned' "
                    "ORDER BY rid").fetchall()]
                if live:
                    db.forget(pick(live, op[2]))
            elif op[0] == "consolidate":
                vexlordb.consolidate(db, sim_threshold=0.9)
            elif op[0] == "correct":
                correct_a_summary(db, op[2])
            elif op[0] == "correct_source":
                # Often the text of another source: a summary's text is
                # then one a source left has had.
                live = [r["rid"] for r in db._conn.execute(
                    "SELECT rid FROM memories WHERE consolidation_status = 'active' AND rid NOT "
                    "IN (SELECT consolidation_rid FROM consolidation_members) ORDER BY "
                    "rid").fetchall()]
                if live:
                    db.correct(pick(live, op[2]), "fix", new_text=op[3])
            else:
                run_schedule(dbs, [op])
        full_exchange(dbs)
        rows = [db._conn.execute(
            "SELECT rid, text, consolidation_status, tombstone_reason, hex(embedding) AS vector "
            "FROM memories ORDER BY rid").fetchall() for db in dbs]
        assert rows[1] == rows[0] and rows[2] == rows[0]
        histories = [db._conn.execute(
            "SELECT rid, revision_num, prior_text FROM record_revisions ORDER BY rid, "
            "revision_num").fetchall() for db in dbs]
        assert histories[1] == histories[0] and histories[2] == histories[0]
        # A summary's words are those its leaves (its sources, a source
        # that is a summary standing for its own) have had, current or
        # earlier: none may serve words only its forgotten leaves had.
        memory = {r["rid"]: r for r in rows[0]}
        sources = {}
        for r in dbs[0]._conn.execute(
                "SELECT consolidation_rid, source_rid FROM consolidation_members").fetchall():
            sources.setdefault(r["consolidation_rid"], []).append(r["source_rid"])
        earlier = {}
        for r in histories[0]:
            earlier.setdefault(r["rid"], []).append(r["prior_text"])

        def leaves(rid, seen):
            for source in sources.get(rid, []):
                if source not in seen:
                    seen.add(source)
                    yield from leaves(source, seen) if source in sources else [source]

        for rid in sources:
            if memory[rid]["consolidation_status"] == "tombstoned":
                continue
            gone, kept = set(), set()
            for leaf in filter(memory.__contains__, leaves(rid, {rid})):
                forgotten = memory[leaf]["consolidation_status"] == "tombstoned"
                (gone if forgotten else kept).update({memory[leaf]["text"], *earlier.get(leaf, [])})
            assert not [part for part in memory[rid]["text"].split(" | ")
                        if part in gone and part not in kept]
    finally:
        for db in dbs:
            db.close()


def test_replicas_holding_the_same_conflicts_stamp_the_same_memories(open_db):
    """A memory in four open conflicts, two of each of two priorities; b
    receives the detections in reverse. Recall on both lists the same three
    memories in disputed_with: most urgent first, then newest detection,
    then conflict id."""
    a, b = open_db(":memory:", 4), open_db(":memory:", 4)
    x0 = a.record("Bob lives in Paris", embedding=[1.0, 0.0, 0.0, 0.0])
    for text, v in (("Bob does not live in Paris", [0.8, 0.6, 0.0, 0.0]),
                    ("Bob has never lived in Paris", [0.8, 0.0, 0.6, 0.0]),
                    ("Bob no longer lives in Paris", [0.8, 0.0, 0.0, 0.6]),
                    ("Bob doesn't live in Paris anymore", [0.8, 0.3, 0.3, 0.4])):
        a.record(text, embedding=v)
    drained(a).scan_conflicts()
    ops = a.extract_ops_since(limit=100000)
    b.apply_ops([op for op in ops if op["op_type"] != "conflict_detect"])
    b.apply_ops([op for op in reversed(ops) if op["op_type"] == "conflict_detect"])
    assert conflict_rows(b) == conflict_rows(a)
    mine = [c for c in a.get_conflicts(status="open", limit=100) if x0 in (c["memory_a"], c["memory_b"])]
    assert len(mine) == 4 and len({c["priority"] for c in mine}) == 2
    rank = {"critical": 0, "high": 1, "medium": 2}
    mine.sort(key=lambda c: (rank.get(c["priority"], 3), -c["detected_at"], c["conflict_id"]))
    expected = [c["memory_b"] if c["memory_a"] == x0 else c["memory_a"] for c in mine[:3]]

    def disputed(db):
        [hit] = [h for h in db.recall(query_embedding=[1.0, 0.0, 0.0, 0.0], top_k=5,
                                      skip_reinforce=True) if h["rid"] == x0]
        return hit["disputed_with"]

    assert disputed(a) == disputed(b) == expected


def test_resolution_received_before_its_conflict(open_db):
    """c takes a's memories, then b's entries without a's (among them b's
    resolution of a's conflict), then a's: c ends as b."""
    a, b, c = (open_db(":memory:", 4) for _ in range(3))
    paris = a.record("Bob lives in Paris", embedding=[1.0, 0.0, 0.0, 0.0])
    berlin = a.record("Bob does not live in Paris", embedding=[0.8, 0.6, 0.0, 0.0])
    [found] = drained(a).scan_conflicts()
    c.apply_ops([op for op in a.extract_ops_since() if op["op_type"] == "record"])
    exchange(a, b)
    b.resolve_conflict(found["conflict_id"], "keep_a")
    c.apply_ops(b.extract_ops_since(exclude_actor=a.actor_id))
    exchange(a, c)
    winner, loser = (paris, berlin) if found["memory_a"] == paris else (berlin, paris)
    for db in (b, c):
        assert active(db) == [winner]
        conflict = db.get_conflict(found["conflict_id"])
        assert (conflict["status"], conflict["strategy"], conflict["winner_rid"]) == (
            "resolved", "keep_a", winner)
        assert [r["rid"] for r in db.recall(query_embedding=[0.9, 0.3, 0.0, 0.0], top_k=10,
                                            skip_reinforce=True)] == [winner]


def test_forget_and_correction_received_before_their_records(open_db):
    """c takes b's forget of m and correction of n (b's entries without
    a's), then a's records of m and n: c ends as b."""
    a, b, c = (open_db(":memory:", 64) for _ in range(3))
    m = a.record("Bob lives in Paris")
    n = a.record("The meeting is on Monday")
    exchange(a, b)
    b.forget(m)
    b.correct(n, "moved", new_text="The budget review is on Tuesday", new_importance=0.9)
    c.apply_ops(b.extract_ops_since(exclude_actor=a.actor_id))
    exchange(a, c)
    for db in (b, c):
        assert active(db) == [n]
        memory = db.get(n)
        assert (memory["text"], memory["importance"]) == ("The budget review is on Tuesday", 0.9)
        assert db._conn.execute("SELECT consolidation_status AS s FROM memories WHERE rid = ?",
                                (m,)).fetchone()["s"] == "tombstoned"
        assert db.recall("budget review", top_k=1, skip_reinforce=True)[0]["rid"] == n


def test_a_summary_holds_one_importance_in_every_delivery_order(open_db):
    """Ten memories at importance 0.95 saturate their namespace, then three
    more are consolidated: the summary's record and consolidate ops carry
    the importance it was given (its namespace's calibration applied), and
    a replica holds that one whichever op arrives first."""
    def axis(i, j=None):
        v = [0.0] * 16
        v[i] = 1.0
        if j is not None:
            v[j] = 0.05
        return v

    a = open_db(":memory:", 16)
    for i in range(10):
        a.record(f"note number {i}", importance=0.95, namespace="ops", embedding=axis(i))
    for j in (13, 14, 15):
        a.record("the vault backups run on monday", importance=0.95, namespace="ops",
                 embedding=axis(12, j))
    [made] = vexlordb.consolidate(a, sim_threshold=0.9)
    summary = made["consolidated_rid"]
    given = a.get(summary)["importance"]
    assert given < 0.95 and made["importance"] == given
    ops = a.extract_ops_since()
    entries = [op for op in ops if op["target_rid"] == summary
               and op["op_type"] in ("record", "consolidate")]
    assert [op["payload"]["importance"] for op in entries] == [given, given]
    sources = [op for op in ops if op not in entries]
    for order in (entries, entries[::-1]):
        b = open_db(":memory:", 16)
        b.apply_ops(sources)
        for op in order:
            b.apply_ops([op])
        assert b.get(summary)["importance"] == given
        assert b.get(summary)["namespace"] == "ops"


def test_contradicting_supersedes_links_read_the_same_everywhere(open_db):
    """a says p supersedes q, b at the same time that q supersedes p: every
    database, whichever link it heard of first, keeps the later one (by
    clock, then id) and reads it the same way: recall hides and stamps the
    same memory, the links listed agree, and linking the other way again
    is refused alike."""
    a, b, c, d = (open_db(":memory:", 64) for _ in range(4))
    p = a.record("Alice lives in Paris")
    q = a.record("Alice lives in Rome")
    o = a.record("Alice lives in Oslo")
    for db in (b, c, d):
        exchange(a, db)
    a.link(p, q, "supersedes")
    b.link(q, p, "supersedes")
    [made_a] = [op for op in a.extract_ops_since() if op["op_type"] == "link"]
    [made_b] = [op for op in b.extract_ops_since() if op["op_type"] == "link"]
    later = max(made_a, made_b, key=lambda op: (op["hlc"], op["op_id"]))
    successor, superseded = later["payload"]["source_rid"], later["payload"]["target_rid"]
    exchange(a, b), exchange(b, a)
    exchange(a, c), exchange(b, c)  # c hears of a's link first,
    exchange(b, d), exchange(a, d)  # d of b's
    refusals = set()
    for db in (a, b, c, d):
        assert {r["rid"] for r in db.recall("where does alice live", top_k=5,
                                            skip_reinforce=True)} == {successor, o}
        stamped = {r["rid"]: r["superseded_by"] for r in db.recall(
            "where does alice live", top_k=5, skip_reinforce=True, include_superseded=True)}
        assert stamped == {successor: None, superseded: successor, o: None}
        assert [(r["rid"], r["direction"]) for r in db.linked_records(p, link_type="supersedes")] \
            == [(q, "inbound") if successor == q else (q, "outbound")]
        with pytest.raises(RuntimeError) as refused:
            db.link(superseded, successor, "supersedes")
        refusals.add(str(refused.value))
    [refusal] = refusals
    assert "rejected_conflict" in refusal
    # A link that would close a cycle over the link that held is refused
    # on every database.
    a.link(o, successor, "supersedes")
    for db in (b, c, d):
        exchange(a, db)
    for db in (a, b, c, d):
        with pytest.raises(RuntimeError, match="^supersede cycle: linking"):
            db.link(superseded, o, "supersedes")


def conflict_rows(db):
    return db._conn.execute("SELECT * FROM conflicts ORDER BY conflict_id").fetchall()


def test_resolutions_of_one_memory_end_alike_in_every_delivery_order(open_db):
    """x0 loses two conflicts on a, to x1 and to x2; b, which has not heard
    of that, keeps both sides of the second, later. Whatever order a replica
    receives a's forget, a's two resolutions and b's in, it ends as a and b:
    x0 stays forgotten (the first conflict's resolution still forgets it)."""
    a, b = open_db(":memory:", 4), open_db(":memory:", 4)
    x0 = a.record("Bob lives in Paris", embedding=[1.0, 0.0, 0.0, 0.0])
    x1 = a.record("Bob does not live in Paris", embedding=[0.8, 0.6, 0.0, 0.0])
    x2 = a.record("Bob has never lived in Paris", embedding=[0.8, 0.0, 0.6, 0.0])
    found = {frozenset((c["memory_a"], c["memory_b"])): c for c in drained(a).scan_conflicts()}
    c10, c20 = found[frozenset((x1, x0))], found[frozenset((x2, x0))]
    exchange(a, b)
    for c, winner in ((c10, x1), (c20, x2)):
        a.resolve_conflict(c["conflict_id"], "keep_a" if c["memory_a"] == winner else "keep_b")
    late = [op for op in a.extract_ops_since() if op["op_type"] in ("forget", "conflict_resolve")]
    # b's clock passes a's resolutions: it hears of a later memory, not of them.
    later = a.record("The office opens at nine", embedding=[0.0, 0.0, 0.0, 1.0])
    b.apply_ops([op for op in a.extract_ops_since() if op["target_rid"] == later])
    b.resolve_conflict(c20["conflict_id"], "keep_both")
    late += b.extract_ops_since(exclude_actor=a.actor_id)
    early = [op for op in a.extract_ops_since() if op not in late]
    exchange(a, b), exchange(b, a)
    assert active(a) == active(b) == sorted([x1, x2, later])
    assert conflict_rows(a) == conflict_rows(b)
    assert a.get_conflict(c20["conflict_id"])["strategy"] == "keep_both"
    for order in itertools.permutations(late):
        r = open_db(":memory:", 4)
        r.apply_ops(early)
        for op in order:
            r.apply_ops([op])
        assert (active(r), conflict_rows(r)) == (active(a), conflict_rows(a))


def test_a_conflict_found_on_several_databases_holds_one_row(open_db):
    """a and b relate one subject to two values at once, and each finds the
    edge conflict when it hears of the other's; a and b, c that hears of a
    first and d that hears of b first hold one row under its id, every
    column alike: the first detection's, its sides in rid order. Likewise
    the supersede_merge conflict of two successors of one memory."""
    a, b, c, d = (open_db(":memory:", 64) for _ in range(4))

    def spread():
        exchange(a, b), exchange(b, a)
        exchange(a, c), exchange(b, c)
        exchange(b, d), exchange(a, d)

    a.relate("Alice", "Globex", "favorite", 1.0)
    b.relate("Alice", "Carol", "favorite", 1.0)
    spread()
    old = a.record("The office wifi password is alpha")
    spread()
    a.record_with_links("The office wifi password is bravo", [{"target_rid": old, "link_type": "supersedes"}])
    b.record_with_links("The office wifi password is charlie", [{"target_rid": old, "link_type": "supersedes"}])
    spread()
    rows = conflict_rows(a)
    assert sorted(r["conflict_type"] for r in rows) == ["preference", "supersede_merge"]
    for db in (b, c, d):
        assert conflict_rows(db) == rows
    [edge] = [r for r in rows if r["conflict_type"] == "preference"]
    assert edge["memory_a"] < edge["memory_b"]
    detections = [op for op in a.extract_ops_since() if op["op_type"] == "conflict_detect"
                  and op["target_rid"] == edge["conflict_id"]]
    first = min(detections, key=lambda op: (op["hlc"], op["op_id"]))
    assert (edge["detected_by"], edge["detected_at"], edge["hlc"]) == (
        first["payload"]["detected_by"], first["payload"]["detected_at"], first["hlc"])


def test_history_is_the_same_whatever_order_corrections_arrive_in(open_db):
    """a corrects m three times (two new texts, the second back to the
    first text); b, at the same time, its importance, then its text. A
    replica that receives a's first text correction after its second holds
    the history of one that receives them in order, and of a and b, every
    column (the vector a revision names before it) alike."""
    a, b = open_db(":memory:", 64), open_db(":memory:", 64)
    m = a.record("Erin prefers light mode in the editor")
    a.correct(m, "fix78", metadata_merge={"b": 8})
    a.correct(m, "fix55", new_text="Carol is allergic to peanuts.", new_valence=-0.56)
    exchange(a, b)
    b.correct(m, "fix49", metadata_merge={"a": 6}, new_importance=0.02)
    a.correct(m, "fix67", new_text="Erin prefers light mode in the editor", metadata_merge={"a": 2})
    exchange(a, b)
    b.correct(m, "fix38", new_text="note about Alice and project P3", new_importance=0.48)
    exchange(b, a)
    ops = [op for op in a.extract_ops_since() if op["op_type"] in ("record", "correct")]
    reason = {op["op_id"]: op["payload"].get("reason") for op in ops}
    i55, i67 = (next(i for i, op in enumerate(ops) if reason[op["op_id"]] == r)
                for r in ("fix55", "fix67"))
    swapped = list(ops)
    swapped.insert(i67, swapped.pop(i55))
    expected = a.history(m)
    assert b.history(m) == expected
    named = {h["reason"]: h["prior_embedding_model"] is not None for h in expected}
    assert named["fix67"] and named["fix38"]
    for order in (ops, swapped):
        r = open_db(":memory:", 64)
        r.apply_ops(order)
        assert r.history(m) == expected


def test_rows_an_earlier_build_settled_otherwise_are_settled_at_the_next_open(tmp_path):
    """b holds what a build that settled received rows by arrival could
    leave: an edge conflict under the other detection's values, a revision
    naming another vector, a memory a resolution forgets brought back. The
    first open of the file under this build brings them in line with a;
    later opens leave them alone."""
    def axis(*pairs):
        v = [0.0] * 64
        for i, x in pairs:
            v[i] = x
        return v

    a = vexlordb.VexlorDB(str(tmp_path / "a.db"), 64)
    b = vexlordb.VexlorDB(str(tmp_path / "b.db"), 64)
    a.relate("Alice", "Globex", "favorite", 1.0)
    b.relate("Alice", "Carol", "favorite", 1.0)
    paris = a.record("Bob lives in Paris", embedding=axis((0, 1.0)))
    berlin = a.record("Bob does not live in Paris", embedding=axis((0, 0.8), (1, 0.6)))
    m = a.record("Erin prefers light mode")
    a.correct(m, "moved", new_text="Erin prefers dark mode")
    [found] = drained(a).scan_conflicts()
    a.resolve_conflict(found["conflict_id"], "keep_a" if found["memory_a"] == paris else "keep_b")
    exchange(a, b), exchange(b, a)
    q = b._conn.execute
    [edge] = q("SELECT conflict_id FROM conflicts WHERE conflict_type = 'preference'").fetchall()
    q("UPDATE conflicts SET memory_a = memory_b, memory_b = memory_a, detected_by = 'x', "
      "hlc = x'00' WHERE conflict_id = ?", (edge["conflict_id"],))
    q("UPDATE record_revisions SET prior_embedding_model = 'another model' WHERE rid = ?", (m,))
    q("UPDATE memories SET consolidation_status = 'active', tombstone_reason = NULL WHERE rid = ?",
      (berlin,))
    q("DELETE FROM meta WHERE key = 'replicated_rows_settled'")
    b.close()
    b = vexlordb.VexlorDB(str(tmp_path / "b.db"), 64)
    try:
        assert conflict_rows(b) == conflict_rows(a)
        assert b.history(m) == a.history(m)
        assert active(b) == active(a) and berlin not in active(b)
        assert berlin not in [r["rid"] for r in b.recall(query_embedding=axis((0, 0.8), (1, 0.6)),
                                                        top_k=5, skip_reinforce=True)]
        # Once settled, a file is not looked at again.
        q = b._conn.execute
        q("UPDATE conflicts SET detected_by = 'y' WHERE conflict_id = ?", (edge["conflict_id"],))
        b.close()
        b = vexlordb.VexlorDB(str(tmp_path / "b.db"), 64)
        assert b.get_conflict(edge["conflict_id"])["detected_by"] == "y"
    finally:
        a.close()
        b.close()


# ---- A peer killed while it applies -------------------------------------------------

CHILD = r"""
import pickle, sys
import vexlordb
ops = pickle.load(open(sys.argv[2], "rb"))
db = vexlordb.VexlorDB(sys.argv[1], 64)
print("open", flush=True)
for start in range(0, len(ops), 40):
    db.apply_ops(ops[start:start + 40])
print("done", flush=True)
"""


def source_ops(tmp_path):
    a = vexlordb.VexlorDB(":memory:", 64)
    rids = []
    for i in range(240):
        rids.append(a.record(f"note {i} about project {i % 7}"))
        if i % 5 == 4:
            a.correct(rids[i - 2], "update", new_text=f"note {i - 2} revised", new_importance=0.7)
        if i % 9 == 8:
            a.relate(f"project {i % 7}", f"team {i % 3}", "owned_by")
        if i % 11 == 10:
            a.forget(rids[i - 5])
    ops = a.extract_ops_since(limit=100000)
    a.close()
    path = tmp_path / "ops.pickle"
    path.write_bytes(pickle.dumps(ops))
    return ops, str(path)


def observable(db):
    q = db._conn.execute
    return (q("SELECT rid, text, importance, consolidation_status FROM memories ORDER BY rid").fetchall(),
            q("SELECT name, mention_count FROM entities ORDER BY name").fetchall(),
            q("SELECT op_id FROM oplog WHERE op_type NOT LIKE 'materialize%' ORDER BY op_id").fetchall())


def test_peer_killed_mid_apply_completes_without_loss_or_repeats(tmp_path):
    ops, ops_path = source_ops(tmp_path)
    reference = vexlordb.VexlorDB(":memory:", 64)
    reference.apply_ops(ops)
    expected = observable(reference)
    reference.close()

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    rng = random.Random(3)
    for run_no in range(4):
        path = str(tmp_path / f"peer{run_no}.db")
        for _ in range(3):
            child = subprocess.Popen([sys.executable, "-c", CHILD, path, ops_path],
                                     stdout=subprocess.PIPE, env=env)
            assert child.stdout.readline() == b"open\n"
            time.sleep(rng.uniform(0.0, 0.25))
            child.send_signal(signal.SIGKILL)
            child.wait()
        db = vexlordb.VexlorDB(path, 64)
        try:
            db.apply_ops(ops)
            assert db.apply_ops(ops)["ops_applied"] == 0
            assert observable(db) == expected
        finally:
            db.close()


# ---- Encryption at rest -------------------------------------------------------------


def test_encrypted_sender_and_receiver_hold_no_text(tmp_path):
    secret = "the vault combination is qzxv seven nine"
    corrected = "the vault combination changed to qzxv four"
    paths = [str(tmp_path / "sender.db"), str(tmp_path / "receiver.db")]
    a = vexlordb.VexlorDB(paths[0], 64, encryption_key=bytes(range(32)))
    b = vexlordb.VexlorDB(paths[1], 64, encryption_key=bytes(range(1, 33)))
    try:
        rid = a.record(secret, metadata={"note": secret})
        a.correct(rid, f"rotation: {secret}", new_text=corrected, metadata_merge={"why": corrected})
        fields = {"source": "qzxv desk", "emotional_state": "qzxv mood",
                  "idempotency_key": "qzxv retry"}
        other = a.record("the vault is in the basement", **fields)
        conflict = a.scan_conflicts()
        exchange(a, b)
        assert b.get(rid)["text"] == corrected
        assert b.get(rid)["metadata"]["why"] == corrected
        assert b.history(rid)[0]["reason"] == f"rotation: {secret}"
        assert {k: b.get(other)[k] for k in ("source", "emotional_state")} == {
            "source": "qzxv desk", "emotional_state": "qzxv mood"}
        # Exported content is opened; the receiver passes it on opened too.
        records = [op["payload"] for op in b.extract_ops_since() if op["op_type"] == "record"]
        assert secret in [p.get("text") for p in records]
        assert [{k: p[k] for k in fields} for p in records if p["rid"] == other] == [fields]
        assert b.recall("vault combination", top_k=2, skip_reinforce=True)[0]["rid"] in (rid, other)
        del conflict
    finally:
        a.close()
        b.close()
    for path in paths:
        for name in (path, path + "-wal"):
            if os.path.exists(name):
                raw = open(name, "rb").read()
                for text in (secret, corrected, "vault combination", *fields.values()):
                    assert text.encode() not in raw, (name, text)
