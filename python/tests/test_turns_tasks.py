"""The working-state members: the conversation buffer and the task list."""

from __future__ import annotations

import sqlite3

import pytest

import vexlordb

KEY = bytes(range(32))


def test_turn_buffer_keeps_the_newest_turns_oldest_first(db):
    ids = [db.record_turn("chat", "user", f"t{i}") for i in range(12)]
    assert all(isinstance(i, int) for i in ids) and ids == sorted(ids)
    turns = db.recent_turns("chat")
    assert [t["content"] for t in turns] == [f"t{i}" for i in range(2, 12)]
    assert list(turns[0]) == ["role", "content", "created_at"]
    assert isinstance(turns[0]["created_at"], float)
    assert db.recent_turns("chat", limit=0) == []
    assert [t["content"] for t in db.recent_turns("chat", 2)] == ["t10", "t11"]


def test_turn_namespaces_cap_and_clear(db):
    db.record_turn("", "user", "a", max_turns=0)
    db.record_turn("   ", "assistant", "b", max_turns=0)
    db.record_turn(" x", "user", "c", 1)
    db.record_turn("x", "user", "d", 1)
    db.record_turn("x", "user", "e", 1)
    assert [t["content"] for t in db.recent_turns("default")] == ["a", "b"]
    assert [t["content"] for t in db.recent_turns(" x")] == ["c"]
    assert [t["content"] for t in db.recent_turns("x")] == ["e"]
    assert db.clear_turns("") == 2
    assert db.clear_turns("default") == 0
    assert db.recent_turns(" x") != []


def test_task_lifecycle_with_parents(db):
    parent = db.task_add("work", "ship it", "high")
    child = db.task_add("work", "write notes", parent_id=parent)
    t = db.task_get(child)
    assert list(t) == ["id", "namespace", "title", "status", "priority", "parent_id",
                       "created_at", "updated_at"]
    assert (t["id"], t["namespace"], t["title"], t["status"], t["priority"], t["parent_id"]) == (
        child, "work", "write notes", "open", "medium", parent)
    assert db.task_get(parent)["parent_id"] is None
    assert db.task_get("no-such-id") is None

    assert db.task_update(child) is False
    assert db.task_update(child, status="done") is True
    assert db.task_update(child, priority="critical") is True
    assert db.task_update("no-such-id", status="done") is False
    assert [x["title"] for x in db.task_list("work", status="done")] == ["write notes"]
    assert [x["title"] for x in db.task_list("work")] == ["write notes", "ship it"]

    assert db.task_delete(parent) is True
    assert db.task_delete(parent) is False
    assert db.task_get(child)["parent_id"] == parent


def test_task_listing_order(db):
    for title, priority in [("low", "low"), ("crit", "critical"), ("high", "high"),
                            ("m1", "medium"), ("odd", "someday"), ("m2", "medium")]:
        db.task_add("", title, priority)
    assert [t["title"] for t in db.task_list("default")] == ["crit", "high", "m2", "m1", "odd",
                                                             "low"]
    assert all(t["namespace"] == "default" for t in db.task_list(" "))


@pytest.mark.parametrize("call, error", [
    (lambda db: db.task_add("ns", "t", None), TypeError),
    (lambda db: db.task_add("ns", 5), TypeError),
    (lambda db: db.record_turn("ns", "user", "x", -1), OverflowError),
    (lambda db: db.recent_turns("ns", 2**64), OverflowError),
    (lambda db: db.task_update("id", status=1), TypeError),
    (lambda db: db.task_get(None), TypeError),
])
def test_argument_errors(db, call, error):
    with pytest.raises(error):
        call(db)


@pytest.mark.parametrize("call", [
    lambda db: db.record_turn("n", "user", "x"),
    lambda db: db.recent_turns("n"),
    lambda db: db.clear_turns("n"),
    lambda db: db.task_add("n", "t"),
    lambda db: db.task_update("id", "done"),
    lambda db: db.task_list("n"),
    lambda db: db.task_get("id"),
    lambda db: db.task_delete("id"),
])
def test_closed_object_raises(open_db, call):
    db = open_db()
    db.close()
    with pytest.raises(RuntimeError, match="VexlorDB is closed"):
        call(db)


def test_reopen_keeps_turns_and_tasks(open_db, path):
    db = open_db(path, 8)
    db.record_turn("chat", "user", "hello")
    tid = db.task_add("w", "keep me", "high")
    db.close()
    db = open_db(path, 8)
    assert [t["content"] for t in db.recent_turns("chat")] == ["hello"]
    assert db.task_get(tid)["title"] == "keep me"


def test_encrypted_texts_are_sealed_at_rest(open_db, path):
    db = open_db(path, 8, encryption_key=KEY)
    db.record_turn("chat", "user", "secret turn of the quokka")
    tid = db.task_add("w", "secret task of the quokka")
    assert db.recent_turns("chat")[0]["content"] == "secret turn of the quokka"
    assert db.task_get(tid)["title"] == "secret task of the quokka"
    assert db.task_list("w")[0]["title"] == "secret task of the quokka"
    db.close()
    con = sqlite3.connect(path)
    try:
        rows = con.execute("SELECT content FROM conversation_turns").fetchall()
        rows += con.execute("SELECT title FROM tasks").fetchall()
        rows += con.execute("SELECT payload FROM oplog").fetchall()
    finally:
        con.close()
    assert len(rows) >= 2
    # A marker with a space, which no sealed value, id or number holds.
    assert not any("of the quokka" in str(r[0]) for r in rows)
    db = open_db(path, 8, encryption_key=KEY)
    assert db.recent_turns("chat")[0]["content"] == "secret turn of the quokka"
    assert db.task_get(tid)["title"] == "secret task of the quokka"
