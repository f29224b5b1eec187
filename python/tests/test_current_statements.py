"""Serving the current statement of a fact: the statement readings each
memory stores (written when its extraction runs or its batch is written,
rewritten when its text is corrected, gone when it is forgotten, read by a
replica from what it receives), a question about a fact answered by the
memory stating its current value first, the newer of two contradicting hits
above the older, and what recall_with_response says when its leading hits
dispute one fact."""

from __future__ import annotations

import time

from conftest import drained

import vexlordb


def readings(db: vexlordb.VexlorDB, rid: str) -> list[tuple]:
    return [(r["subject_key"], r["attribute"], r["value_key"], r["negated"])
            for r in db._conn.execute(
                "SELECT subject_key, attribute, value_key, negated FROM statement_readings "
                "WHERE memory_rid = ? ORDER BY position", (rid,)).fetchall()]


def home(value: str, subject: str = "") -> tuple:
    return (subject, "home", value, 0)


def test_readings_follow_the_memory_on_every_write_path(open_db):
    db = open_db(":memory:", 64)
    rid = db.record("I live in Bristol.")
    drained(db)
    assert readings(db, rid) == [home("bristol")]
    db.correct(rid, reason="moved", new_text="I live in Bath.")
    assert readings(db, rid) == [home("bath")]
    db.correct(rid, reason="same words", new_text="I live in Bath.")
    assert readings(db, rid) == [home("bath")]
    batch = db.record_batch([{"text": "My sister lives in Rome."}, {"text": "Tea is nice."}])
    assert readings(db, batch[0]) == [home("rome", "role:sister")]
    assert readings(db, batch[1]) == []
    assert db.forget(rid)
    assert readings(db, rid) == []
    assert db._conn.execute("SELECT COUNT(*) AS n FROM statement_reading_queue").fetchone()["n"] == 0


def test_a_replica_reads_the_memories_it_receives(open_db):
    a, b = open_db(":memory:", 64), open_db(":memory:", 64)
    rid = a.record("I live in Bath.")
    b.apply_ops(a.extract_ops_since())
    assert readings(b, rid) == [home("bath")]
    assert a._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE op_type LIKE '%reading%'"
                           ).fetchone()["n"] == 0, "readings are never logged"


def test_an_encrypted_database_keeps_its_readings_keyed(open_db, tmp_path):
    db = open_db(str(tmp_path / "enc.db"), 64, encryption_key=bytes(range(32)))
    rid = db.record("I live in Bath.")
    drained(db)
    (stored,) = readings(db, rid)
    assert "bath" not in stored[2] and stored[1] != "home"
    db.record("Nothing about where anyone lives.")
    assert db.recall("Where do I live?", top_k=1, skip_reinforce=True)[0]["rid"] == rid


def test_a_question_gets_the_current_statement_first(open_db):
    db = open_db(":memory:", 64)
    db.record("I live in Bristol.")
    time.sleep(0.01)
    db.record("My parents live in Cardiff.")
    for i in range(20):
        db.record(f"Note {i}: I like living near the river and the old market.")
    time.sleep(0.01)
    bath = db.record("Finally settled in Bath, boxes everywhere")
    drained(db)
    hits = db.recall("Where do I live?", top_k=5, skip_reinforce=True)
    assert hits[0]["rid"] == bath
    assert "current_statement" in hits[0]["why_retrieved"]
    assert hits[0]["scores"]["contributions"]["current"] > 0
    assert abs(sum(hits[0]["scores"]["contributions"].values()) - hits[0]["score"]) < 1e-9


def two_sides(db: vexlordb.VexlorDB) -> tuple[str, str, list[float]]:
    """An older and a newer memory of one fact, and a query most like the older,
    which ranks first while no conflict ties them."""
    older = db.record("My desk faces the window.")
    time.sleep(0.01)
    newer = db.record("These days my desk faces the bookshelf by the door.")
    drained(db)
    like_older = db.embed("My desk faces the window.")
    assert db.recall(query_embedding=like_older, top_k=2, skip_reinforce=True)[0]["rid"] == older
    return older, newer, like_older


def file_open_conflict(db: vexlordb.VexlorDB, older: str, newer: str, actor: str) -> None:
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
        "('c1', 'minor', 'low', 'open', ?, ?, 1, ?, 'why', x'00', ?)",
        (older, newer, actor, actor))


def test_the_newer_of_a_conflict_ranks_above_the_older(open_db):
    db = open_db(":memory:", 64)
    older, newer, like_older = two_sides(db)
    file_open_conflict(db, older, newer, "a")
    hits = db.recall(query_embedding=like_older, top_k=2, skip_reinforce=True)
    assert [h["rid"] for h in hits] == [newer, older]
    response = db.recall_with_response(query_embedding=like_older, top_k=2, skip_reinforce=True)
    assert not any(r.startswith("Clear winner") for r in response["certainty_reasons"])
    assert any(r.startswith("Disputed: the top results are the two sides of an open minor "
                            "conflict (low priority); the newer is " + newer)
               for r in response["certainty_reasons"])


def test_a_correction_nothing_filed_is_no_clear_winner(open_db):
    db = open_db(":memory:", 64)
    monday = db.record("Our weekly team meeting is on Monday.")
    time.sleep(0.01)
    tuesday = db.record("Actually the team meeting is on Tuesday, not Monday.")
    drained(db)
    response = db.recall_with_response("What day is our weekly team meeting?", top_k=3,
                                       skip_reinforce=True)
    assert [h["rid"] for h in response["results"]][:2] == [tuesday, monday]
    reasons = response["certainty_reasons"]
    assert not any(r.startswith("Clear winner") for r in reasons)
    assert any(r.startswith("Changed: the top results give") and f"the newer ({tuesday})" in r
               for r in reasons)


def test_a_conflict_another_engine_files_orders_the_next_recall(open_db, tmp_path):
    path = str(tmp_path / "shared.db")
    a = open_db(path, 64)
    older, newer, like_older = two_sides(a)
    b = open_db(path, 64)
    file_open_conflict(b, older, newer, "b")
    hits = a.recall(query_embedding=like_older, top_k=2, skip_reinforce=True)
    assert [h["rid"] for h in hits] == [newer, older]
