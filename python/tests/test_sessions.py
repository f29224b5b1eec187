"""The session members: session_start, session_end, active_session,
session_history and session_abandon_stale."""

from __future__ import annotations

import pytest

SESSION_KEYS = ["session_id", "namespace", "client_id", "status", "started_at", "ended_at",
                "summary", "avg_valence", "memory_count", "topics", "metadata"]
SUMMARY_KEYS = ["session_id", "duration_secs", "memory_count", "avg_valence", "topics"]


@pytest.fixture
def db8(open_db):
    return open_db(":memory:", 8)


def vec(seed: int) -> list[float]:
    return [float((seed * 7 + i) % 5) + 0.5 for i in range(8)]


def test_defaults_start_a_session_for_the_default_client(db):
    sid = db.session_start()
    assert isinstance(sid, str) and len(sid) == 36
    s = db.active_session()
    assert list(s) == SESSION_KEYS
    assert (s["session_id"], s["namespace"], s["client_id"], s["status"]) == (
        sid, "default", "default", "active")
    assert s["metadata"] == {} and s["topics"] == [] and s["memory_count"] == 0
    assert s["ended_at"] is None and s["summary"] is None and s["avg_valence"] is None
    assert isinstance(s["started_at"], float)
    with pytest.raises(RuntimeError, match="session conflict: active session already exists "
                                           "for namespace=default, client_id=default"):
        db.session_start()
    assert db.session_start(client_id="other") != sid
    assert db.active_session("default", "nobody") is None


def test_session_lifecycle_stamps_and_summarises_memories(db8):
    sid = db8.session_start("work", "agent", {"task": "triage", "n": [1, 2]})
    assert db8.active_session("work", "agent")["metadata"] == {"task": "triage", "n": [1, 2]}
    r1 = db8.record("first note", valence=0.5, embedding=vec(1), namespace="work")
    r2 = db8.record("second note", valence=-0.1, embedding=vec(2), namespace="work")
    stamps = db8._conn.execute(
        "SELECT rid, session_id FROM memories ORDER BY rid").fetchall()
    assert {row["rid"]: row["session_id"] for row in stamps} == {r1: sid, r2: sid}
    assert db8.active_session("work", "agent")["memory_count"] == 2

    summary = db8.session_end(sid, "two notes")
    assert list(summary) == SUMMARY_KEYS
    assert summary["session_id"] == sid and summary["memory_count"] == 2
    assert summary["avg_valence"] == pytest.approx(0.2)
    assert isinstance(summary["duration_secs"], float) and summary["duration_secs"] >= 0
    assert db8.active_session("work", "agent") is None
    ended = db8.session_history("work", "agent")[0]
    assert (ended["status"], ended["summary"]) == ("ended", "two notes")
    assert ended["ended_at"] - ended["started_at"] == pytest.approx(summary["duration_secs"])

    # Ending it again reports the stored values and writes no second entry.
    r3 = db8.record("after the end", embedding=vec(3), namespace="work")
    assert db8._conn.execute(
        "SELECT session_id FROM memories WHERE rid = ?", (r3,)).fetchone()["session_id"] is None
    assert db8.session_end(sid) == summary
    assert db8._conn.execute(
        "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'session_end'").fetchone()["n"] == 1


def test_end_right_after_the_last_records_names_their_topics(db8):
    """The end extracts the entities of the session's memories that the
    background workers have not reached yet, so the topics do not depend on
    how soon after the records it comes."""
    sid = db8.session_start("work", "agent")
    for i, text in enumerate(["Alice from Acme called.", "Bob met Alice at Acme.",
                              "Bob sent the Acme contract."]):
        db8.record(text, embedding=vec(i), namespace="work")
    summary = db8.session_end(sid)
    assert sorted(summary["topics"]) == ["Acme", "Alice", "Bob"]
    assert db8.session_history("work", "agent")[0]["topics"] == summary["topics"]
    assert db8.session_end(sid)["topics"] == summary["topics"]


def test_end_of_an_unknown_session_raises_and_writes_nothing(db):
    before = db._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"]
    with pytest.raises(RuntimeError, match="Query returned no rows"):
        db.session_end("no-such-session")
    assert db._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"] == before


def test_history_and_abandon_stale(db):
    first = db.session_start("ns", "c")
    db.session_end(first)
    assert db.session_abandon_stale() == 0
    second = db.session_start("ns", "c")
    assert db.session_abandon_stale(0) == 1  # an int is accepted as hours
    assert db.session_abandon_stale(0) == 0
    third = db.session_start("ns", "c")
    db._conn.execute("UPDATE sessions SET started_at = 100 WHERE session_id = ?", (first,))
    db._conn.execute("UPDATE sessions SET started_at = 200 WHERE session_id = ?", (second,))
    history = db.session_history("ns", "c")
    assert [(s["session_id"], s["status"]) for s in history] == [
        (third, "active"), (second, "abandoned"), (first, "ended")]
    assert [s["session_id"] for s in db.session_history("ns", "c", 2)] == [third, second]
    assert db.session_history("ns", "c", limit=0) == []
    assert db.session_history("elsewhere", "c") == []
    assert db.session_abandon_stale(max_age_hours=1e6) == 0


def test_metadata_none_stores_an_empty_object(db):
    db.session_start("m", "c", None)
    assert db.active_session("m", "c")["metadata"] == {}
    assert db._conn.execute(
        "SELECT metadata FROM sessions").fetchone()["metadata"] == "{}"


class DictSub(dict):
    pass


def test_metadata_dict_subclass_is_accepted(db):
    db.session_start("m", "c", DictSub(a=1))
    assert db.active_session("m", "c")["metadata"] == {"a": 1}


@pytest.mark.parametrize("call, error", [
    (lambda db: db.session_start("n", "c", [1, 2]), TypeError),
    (lambda db: db.session_start("n", "c", "text"), TypeError),
    (lambda db: db.session_start(1), TypeError),
    (lambda db: db.session_end(None), TypeError),
    (lambda db: db.session_end("id", 5), TypeError),
    (lambda db: db.active_session(client_id=3), TypeError),
    (lambda db: db.session_history(limit=-1), OverflowError),
    (lambda db: db.session_history(limit=2**64), OverflowError),
    (lambda db: db.session_history(limit=1.5), TypeError),
    (lambda db: db.session_abandon_stale("24"), TypeError),
    (lambda db: db.session_end(), TypeError),
    (lambda db: db.session_start(unknown=1), TypeError),
])
def test_argument_errors(db, call, error):
    with pytest.raises(error):
        call(db)


def test_metadata_type_error_names_it_even_when_closed(open_db):
    db = open_db()
    db.close()
    with pytest.raises(TypeError, match="metadata"):
        db.session_start(metadata=[1])


def test_metadata_that_is_no_json_starts_nothing(db):
    with pytest.raises(TypeError):
        db.session_start("m", "c", {1: "non-str key"})
    assert db.active_session("m", "c") is None
    assert db._conn.execute("SELECT COUNT(*) AS n FROM sessions").fetchone()["n"] == 0


@pytest.mark.parametrize("call", [
    lambda db: db.session_start(),
    lambda db: db.session_start(metadata={"a": 1}),
    lambda db: db.session_end("id"),
    lambda db: db.active_session(),
    lambda db: db.session_history(),
    lambda db: db.session_abandon_stale(),
])
def test_closed_object_raises(open_db, call):
    db = open_db()
    db.close()
    with pytest.raises(RuntimeError, match="VexlorDB is closed"):
        call(db)


def test_entity_summaries_are_still_members(db):
    db.relate("alice", "bob")
    assert db.entity_profile("alice")["entity"] == "alice"
    assert "depth_score" in db.relationship_depth("alice")
