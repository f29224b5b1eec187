"""The digest members: session_digest, what_changed_since and
draft_memories_from_summary."""

from __future__ import annotations

import json
import time

import pytest

import vexlordb

DIGEST_KEYS = ["narrative_head", "top_decisions", "open_conflicts", "open_conflict_count",
               "pending_triggers", "pending_trigger_count", "last_maintenance"]
ENTRY_KEYS = ["rid", "snippet", "importance", "created_at", "namespace", "current_status",
              "superseded_by", "disputed"]

SUMMARY = "\n".join([
    "We agreed to ship the new importer on Friday, once the review of it is done.",
    "Alice owns the migration script for the importer and also its rollback plan.",
    "Tiny line.",
    "Finally, the weekly sync meeting moves from Monday to Tuesday mornings.",
])


def vec(i: int) -> list[float]:
    v = [0.1] * 8
    v[i % 8] += 1.0 + i / 100
    return v


def put(db, text: str, importance: float, namespace: str = "work", created_at: float | None = None,
        i: int = 0) -> str:
    rid = db.record(text, namespace=namespace, embedding=vec(i))
    # The write path calibrates importance per namespace; pin the value under test.
    db._conn.execute("UPDATE memories SET importance = ? WHERE rid = ?", (importance, rid))
    if created_at is not None:
        db._conn.execute("UPDATE memories SET created_at = ? WHERE rid = ?", (created_at, rid))
    return rid


def put_conflict(db, cid: str, a: str, b: str, detected_at: float, priority: str = "high") -> None:
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
        "(?, 'preference', ?, ?, ?, ?, 'test', 'r', x'00', 'me')",
        (cid, priority, a, b, detected_at))


@pytest.fixture
def db8(open_db):
    return open_db(embedding_dim=8)


def test_digest_sections_and_json_form(db8):
    db = db8
    at = put(db, "décision à l'instant: ship it", 0.7, i=1)
    put(db, "just below the line", 0.69, i=2)
    old = put(db, "the old plan", 0.9, i=3)
    new = put(db, "the new plan", 0.8, i=4)
    home = put(db, "at home", 0.95, namespace="home", i=5)
    db.link(new, old, "supersedes")
    put_conflict(db, "c-home", home, at, 2.0)   # memory_a in "home", memory_b in "work"
    put_conflict(db, "c-work", old, home, 1.0, "critical")
    for k in range(7):
        db._conn.execute(
            "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, "
            "suggested_action, created_at, hlc, origin_actor) VALUES (?, 'redundancy', ?, "
            "'why', 'act', 1.0, x'00', 'me')", (f"t{k}", k / 10))

    db.set_status_read_policy(False)  # "legacy": superseded decisions are listed
    text = db.session_digest()
    d = json.loads(text)
    assert text == json.dumps(d, separators=(",", ":"), ensure_ascii=False)  # compact
    assert list(d) == DIGEST_KEYS
    assert d["narrative_head"] is None and d["last_maintenance"] is None
    assert [e["rid"] for e in d["top_decisions"]] == [home, old, new, at]
    e = d["top_decisions"][1]
    assert list(e) == ENTRY_KEYS
    assert (e["current_status"], e["superseded_by"], e["disputed"]) == ("superseded", new, True)
    assert d["top_decisions"][3]["disputed"] is True  # memory_b of a conflict in "home"
    assert d["top_decisions"][3]["importance"] == 0.7
    assert d["open_conflict_count"] == 2
    assert [c["conflict_id"] for c in d["open_conflicts"]] == ["c-work", "c-home"]
    assert list(d["open_conflicts"][0]) == ["conflict_id", "conflict_type", "priority",
                                            "memory_a", "memory_b"]
    assert d["pending_trigger_count"] == 7
    assert [t["trigger_id"] for t in d["pending_triggers"]] == ["t6", "t5", "t4", "t3", "t2"]
    assert list(d["pending_triggers"][0]) == ["trigger_id", "trigger_type", "urgency", "reason"]

    d = json.loads(db.session_digest(namespace="work", max_conflicts=1, snippet_chars=3,
                                     narrative_namespace="work"))
    assert [e["rid"] for e in d["top_decisions"]] == [old, new, at]
    assert d["top_decisions"][2]["snippet"] == "déc"
    assert (d["open_conflict_count"], [c["conflict_id"] for c in d["open_conflicts"]]) == (
        1, ["c-work"])
    head = d["narrative_head"]
    assert head["rid"] == new and head["snippet"] == "the"

    db.set_status_read_policy(True)
    assert old not in [e["rid"] for e in json.loads(db.session_digest())["top_decisions"]]
    d = json.loads(db.session_digest(include_superseded=True))
    assert old in [e["rid"] for e in d["top_decisions"]]

    report = '{"ran_at":1.0,"errors":[]}'
    db._conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES "
                     "('last_maintenance_cycle', ?)", (report,))
    assert json.loads(db.session_digest(max_decisions=0))["last_maintenance"] == report


def test_what_changed_since(db8):
    db = db8
    before = put(db, "written before", 0.5, created_at=50.0, i=1)
    at = put(db, "written at the moment", 0.5, created_at=100.0, i=2)
    after = put(db, "written after", 0.5, created_at=101.0, i=3)
    other = put(db, "in another namespace", 0.5, namespace="home", created_at=102.0, i=4)
    db.link(after, before, "supersedes")
    # link() keeps supersedes within a namespace; a replicated row need not.
    db._conn.execute(
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
        "origin_actor) VALUES ('x', ?, ?, 'supersedes', ?, x'00', 'peer')",
        (after, other, time.time() + 1))

    r = json.loads(db.what_changed_since(100))  # an int is accepted
    assert list(r) == ["since", "new_records", "status_transitions"]
    assert r["since"] == 100.0
    assert [e["rid"] for e in r["new_records"]] == [after, other]
    assert at not in [e["rid"] for e in r["new_records"]]
    assert {t["rid"] for t in r["status_transitions"]} == {before, other}
    t = r["status_transitions"][0]
    assert list(t) == ["rid", "from", "to", "by_rid", "at"]
    assert (t["from"], t["to"], t["by_rid"]) == ("active", "superseded", after)

    r = json.loads(db.what_changed_since(100.0, namespace="work", snippet_chars=7))
    assert [e["snippet"] for e in r["new_records"]] == ["written"]
    assert [t["rid"] for t in r["status_transitions"]] == [before]


def test_draft_memories_from_summary(open_db):
    db = open_db(embedding_dim=64)
    rids = db.draft_memories_from_summary(SUMMARY, "proj")
    assert len(rids) == 3 and all(isinstance(r, str) for r in rids)
    rows = db._conn.execute(
        "SELECT type, source, certainty, domain, namespace, metadata FROM memories").fetchall()
    assert len(rows) == 3
    for row in rows:
        assert (row["type"], row["source"], row["certainty"], row["domain"], row["namespace"]) == (
            "semantic", "session_auto_capture", 0.7, "general", "proj")
        assert json.loads(row["metadata"]) == {"kind": "session_auto_capture",
                                               "provisional": True}
    # A repeat of the call (a retry) returns the same rids and writes nothing.
    assert db.draft_memories_from_summary(SUMMARY, namespace="proj") == rids
    assert db._conn.execute("SELECT COUNT(*) AS n FROM memories").fetchone()["n"] == 3
    assert db.draft_memories_from_summary("") == []
    assert db.draft_memories_from_summary("short.\nalso short.") == []


def test_argument_errors_come_before_the_closed_check(open_db):
    db = open_db(embedding_dim=8)
    with pytest.raises(TypeError):
        db.draft_memories_from_summary("text", namespace=None)
    with pytest.raises(TypeError):
        db.what_changed_since("yesterday")
    with pytest.raises(TypeError):
        db.session_digest(include_superseded=1)
    with pytest.raises(OverflowError):
        db.session_digest(max_decisions=-1)
    db.close()
    with pytest.raises(TypeError):
        db.session_digest(bogus=1)
    for call in (lambda: db.session_digest(), lambda: db.what_changed_since(0.0),
                 lambda: db.draft_memories_from_summary("x")):
        with pytest.raises(RuntimeError, match="VexlorDB is closed"):
            call()
