"""Triggers from Python: the trigger-check functions and the read-only
Trigger class, and the trigger log's delivery, listing and pruning methods.
Rows are back-dated and trigger rows planted through the SQL proxy."""

from __future__ import annotations

import time

import pytest

import vexlordb

STORED_KEYS = ["trigger_id", "trigger_type", "urgency", "status", "reason", "suggested_action",
               "source_rids", "context", "created_at", "delivered_at", "acknowledged_at",
               "acted_at", "expires_at"]
PRUNE_KEYS = ["dry_run", "pending_before", "expired_overdue", "expired_over_cap", "pending_after"]
DAY = 86400.0


@pytest.fixture
def db8(open_db):
    return open_db(embedding_dim=8)


def faded_memory(db, text: str = "the launch is on Friday", importance: float = 0.9) -> str:
    """A memory whose importance has fully decayed: no half-life left."""
    rid = db.record(text, embedding=[1.0] + [0.0] * 7)
    db._conn.execute("UPDATE memories SET importance = ?, half_life = 0 WHERE rid = ?",
                     (importance, rid))
    return rid


def plant(db, tid: str, urgency: float = 0.5, status: str = "pending",
          created_at: float | None = None, expires_in: float = 7 * DAY,
          trigger_type: str = "decay_review") -> str:
    created = time.time() if created_at is None else created_at
    db._conn.execute(
        "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
        "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
        "origin_actor) VALUES (?, ?, ?, ?, 'why', 'act', '[\"r1\"]', '{\"b\": 1, \"a\": [2]}', "
        "?, ?, ?, x'00', 'me')",
        (tid, trigger_type, urgency, status, created, created + expires_in, tid))
    return tid


# ---------------------------------------------------------------------------
# The trigger-check functions and Trigger


def test_checks_on_an_empty_database(db):
    assert vexlordb.check_all_triggers(db) == []
    assert vexlordb.check_decay_triggers(db, 1, 0.5, 3) == []  # an int for a float
    [ready] = vexlordb.check_consolidation_triggers(db, min_active_memories=0)
    assert type(ready) is vexlordb.Trigger
    assert (ready.trigger_type, ready.urgency, ready.source_rids, ready.suggested_action) == (
        "consolidation_ready", 0.0, [], "run_consolidation")
    assert ready.reason == "0 episodic memories could be consolidated"
    assert ready.context == {"episodic_count": 0, "total_active": 0}
    assert len(vexlordb.check_consolidation_triggers(db, -5)) == 1
    assert vexlordb.check_consolidation_triggers(db) == []
    assert vexlordb.check_consolidation_triggers(db, 2**64 - 1) == []  # counts are u64
    with pytest.raises(OverflowError, match="^argument 'min_active_memories': "):
        vexlordb.check_consolidation_triggers(db, 2**64)


def test_decay_trigger_end_to_end_and_nothing_is_stored(db8):
    rid = faded_memory(db8)
    for _ in range(2):  # no cooldown: the same trigger again
        [t] = vexlordb.check_all_triggers(db8)
        assert t.trigger_type == "decay_review"
        assert t.source_rids == [rid]
        assert t.urgency == pytest.approx(0.9)
        assert t.reason == "Important memory (importance=0.9) has decayed to 0.000 after 0 days"
        assert t.context["text"] == "the launch is on Friday"
        assert set(t.context) == {"text", "type", "original_importance", "current_score",
                                  "days_since_access", "valence"}
    assert db8.get_pending_triggers() == []
    assert vexlordb.check_decay_triggers(db8, importance_threshold=0.95) == []
    assert vexlordb.check_all_triggers(db8, max_triggers=0) == []


def test_trigger_objects_are_read_only_copies(db8):
    faded_memory(db8)
    [t] = vexlordb.check_decay_triggers(db8)
    first, second = t.context, t.context
    assert first == second and first is not second
    first["text"] = "changed"
    rids = t.source_rids
    rids.append("x")
    assert t.source_rids != rids and t.context["text"] != "changed"
    for name in ("trigger_type", "reason", "urgency", "source_rids", "suggested_action",
                 "context"):
        with pytest.raises(AttributeError):
            setattr(t, name, None)
        with pytest.raises(AttributeError):
            delattr(t, name)
    with pytest.raises(TypeError):
        vexlordb.Trigger()
    assert vexlordb.Trigger.__doc__.startswith("Python-visible Trigger class.\n")
    db8.close()
    assert t.reason.startswith("Important memory") and t.urgency > 0


def test_check_argument_errors_and_engine_errors(db8):
    with pytest.raises(OverflowError):
        vexlordb.check_all_triggers(db8, max_triggers=-1)
    with pytest.raises(TypeError, match="db"):
        vexlordb.check_all_triggers("not a database")
    with pytest.raises(TypeError):
        vexlordb.check_decay_triggers(db8, importance_threshold="high")
    with pytest.raises(TypeError):
        vexlordb.check_all_triggers(db8, limit=3)
    faded_memory(db8)
    # A damaged memory (text in a number's column) is left out; a detector
    # that fails otherwise fails the call.
    db8._conn.execute("UPDATE memories SET valence = 'sad'")
    assert vexlordb.check_all_triggers(db8) == []
    db8._conn.execute("DROP VIEW edges")
    with pytest.raises(RuntimeError, match="^database error: ") as raised:
        vexlordb.check_all_triggers(db8)
    assert type(raised.value) is RuntimeError
    db8.close()
    with pytest.raises(RuntimeError, match="VexlorDB is closed"):
        vexlordb.check_consolidation_triggers(db8)
    with pytest.raises(OverflowError):  # argument errors come first
        vexlordb.check_all_triggers(db8, max_triggers=-1)


def test_check_all_sees_every_detector(db8):
    """Triggers of several detectors, most urgent first."""
    now = time.time()
    faded_memory(db8, importance=0.95)
    for i in range(6):
        db8._conn.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
            "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
            "(?, 'minor', 'low', 'a', 'b', ?, 'me', 'r', x'00', 'me')", (f"c{i}", now))
    old = db8.record("the office is in Berlin", memory_type="semantic",
                     embedding=[0.0, 1.0] + [0.0] * 6)
    db8._conn.execute("UPDATE memories SET created_at = ?, last_access = ?, importance = 0.2 "
                      "WHERE rid = ?", (now - 400 * DAY, now - 40 * DAY, old))
    types = [t.trigger_type for t in vexlordb.check_all_triggers(db8, max_triggers=10)]
    assert types == ["temporal_drift", "decay_review", "conflict_escalation"]  # 1.0, 0.95, 0.6


# ---------------------------------------------------------------------------
# The trigger log


def test_delivery_moves_and_listings(db):
    for tid, urgency in (("t-low", 0.2), ("t-high", 0.9), ("t-mid", 0.5)):
        plant(db, tid, urgency)
    plant(db, "t-old", 0.1, created_at=time.time() - DAY, trigger_type="redundancy")

    pending = db.get_pending_triggers()
    assert [t["trigger_id"] for t in pending] == ["t-high", "t-mid", "t-low", "t-old"]
    t = pending[0]
    assert list(t) == STORED_KEYS
    assert t["source_rids"] == ["r1"] and list(t["context"]) == ["a", "b"]
    assert t["delivered_at"] is None and type(t["expires_at"]) is float
    assert len(db.get_pending_triggers(limit=2)) == 2
    assert db.get_pending_triggers(0) == []
    with pytest.raises(OverflowError):
        db.get_pending_triggers(-1)

    assert db.acknowledge_trigger("t-high") is False  # not delivered yet
    assert db.act_on_trigger("t-high") is False
    assert db.deliver_trigger("t-high") is True
    assert db.deliver_trigger("t-high") is False
    assert db.acknowledge_trigger("t-high") is True
    assert db.act_on_trigger("t-high") is True
    assert db.dismiss_trigger("t-high") is False  # acted is final
    assert db.dismiss_trigger("t-mid") is True
    assert db.deliver_trigger("no-such-trigger") is False

    history = db.get_trigger_history()
    assert [h["trigger_id"] for h in history][-1] == "t-old"  # newest first
    by_id = {h["trigger_id"]: h for h in history}
    assert by_id["t-high"]["status"] == "acted"
    assert all(type(by_id["t-high"][k]) is float
               for k in ("delivered_at", "acknowledged_at", "acted_at"))
    assert by_id["t-mid"]["status"] == "dismissed" and by_id["t-mid"]["acted_at"] is not None
    assert [h["trigger_id"] for h in db.get_trigger_history("redundancy")] == ["t-old"]
    assert db.get_trigger_history(trigger_type="nothing") == []
    assert len(db.get_trigger_history(limit=1)) == 1
    entries = db._conn.execute(
        "SELECT op_type FROM oplog WHERE target_rid = 't-high' ORDER BY rowid").fetchall()
    assert [e["op_type"] for e in entries] == ["trigger_deliver", "trigger_ack", "trigger_act"]


def test_prune_triggers(db):
    report = db.prune_triggers()
    assert list(report) == PRUNE_KEYS
    assert report == {"dry_run": True, "pending_before": 0, "expired_overdue": 0,
                      "expired_over_cap": 0, "pending_after": 0}
    now = time.time()
    for i in range(6):
        plant(db, f"t{i}", urgency=i / 10, created_at=now - 100 + i,
              expires_in=50 if i == 5 else 7 * DAY)
    assert db.prune_triggers(max_pending=3) == {
        "dry_run": True, "pending_before": 6, "expired_overdue": 1, "expired_over_cap": 2,
        "pending_after": 3}
    assert len(db.get_pending_triggers()) == 6
    assert db.prune_triggers(False, 3)["pending_after"] == 3
    assert [t["trigger_id"] for t in db.get_pending_triggers()] == ["t4", "t3", "t2"]
