"""The think and maintenance cycles from Python: the think configuration and
result, the maintenance cycle's report, the split and repair passes, and an
agent that runs both cycles over simulated days (rows back-dated through the
SQL proxy)."""

from __future__ import annotations

import json
import time

import pytest
from conftest import back_date

import vexlordb

HOUR = 3600.0
THINK_KEYS = ["triggers", "consolidation_count", "conflicts_found", "patterns_new",
              "patterns_updated", "expired_triggers", "personality_updated", "duration_ms"]
TRIGGER_KEYS = ["trigger_type", "reason", "urgency", "source_rids", "suggested_action", "context"]
REPORT_KEYS = ["ran_at", "think_consolidations", "think_conflicts_found",
               "think_triggers_expired", "entities_linked", "relations_upserted", "conflicts",
               "triggers", "importance", "split", "repair", "errors"]
SPLIT_KEYS = ["dry_run", "episodes_scanned", "episodes_split", "atomic_facts_created",
              "sample_parent_rids", "errors"]
REPAIR_KEYS = ["dry_run", "scanned", "artifacts_found", "repaired",
               "skipped_concurrent_modification", "stripped_bytes", "sample_rids", "errors"]
ARTIFACT = '</text>\n<invoke name="memory_store">\n<parameter name="text">x</parameter>'


@pytest.fixture
def db64(open_db):
    """A database with the built-in embedder."""
    return open_db(embedding_dim=64)


def end_session_hours_ago(db, hours: float, summary: str | None = None) -> str:
    sid = db.session_start("default", "agent")
    db.session_end(sid, summary)
    db._conn.execute("UPDATE sessions SET ended_at = ? WHERE session_id = ?",
                     (time.time() - hours * HOUR, sid))
    return sid


def long_episode(topic: str, sentences: int = 30) -> str:
    return " ".join(f"On day {i} the team talked about {topic} and agreed on step {i}."
                    for i in range(sentences))


# ---------------------------------------------------------------------------
# think


def test_think_result_and_trigger_dicts(db64):
    end_session_hours_ago(db64, 30, "shipped the parser")
    result = db64.think()
    assert list(result) == THINK_KEYS
    [t] = result["triggers"]
    assert list(t) == TRIGGER_KEYS
    assert t["trigger_type"] == "session_awareness"
    assert t["reason"] == ("It's been 30 hours since your last session. Last time: 0 memories "
                           "stored \u2014 shipped the parser.")
    assert t["urgency"] == 0.5
    assert list(t["context"]) == sorted(t["context"])
    assert t["context"]["last_session_summary"] == "shipped the parser"
    assert result["personality_updated"] is True
    assert type(result["duration_ms"]) is int
    # The next cycle builds the same trigger; it is cooling down.
    assert db64.think(None)["triggers"] == []
    assert db64._conn.execute(
        "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'think'").fetchone()["n"] == 2


def test_think_config_keys_types_and_order_of_errors(db64):
    for _ in range(4):
        db64.record("a faded memory about the launch", importance=0.9, half_life=1.0)
    db64._conn.execute("UPDATE memories SET last_access = last_access - 86400")
    assert len(db64.think({"max_triggers": 3})["triggers"]) == 3

    class Sneaky(dict):
        def __getitem__(self, key):
            raise AssertionError("the own entries are read")

        def __missing__(self, key):
            raise AssertionError("no default hook")

    assert db64.think(Sneaky(run_personality=False))["personality_updated"] is False
    db64.think({"importance_threshold": 1, "run_consolidation": False})  # an int for a float
    # Counts take the whole unsigned 64-bit range; a minimum also a negative.
    db64.think({"min_active_memories": 2**64 - 1, "max_triggers": 2**64 - 1,
                "consolidation_limit": 2**64 - 1})
    db64.think({"min_active_memories": -5, "run_consolidation": False})
    for config, error in [({"run_pattern_mining": 1}, TypeError),
                          ({"max_triggers": -1}, OverflowError),
                          ({"importance_threshold": None}, TypeError),
                          ({"min_active_memories": 2**64}, OverflowError),
                          ({"consolidation_limit": 1.5}, TypeError)]:
        with pytest.raises(error, match=f"^config\\['{next(iter(config))}'\\]: "):
            db64.think(config)
    with pytest.raises(TypeError, match="config"):
        db64.think([("max_triggers", 3)])
    db64.close()
    with pytest.raises(TypeError, match="config"):
        db64.think([("max_triggers", 3)])
    with pytest.raises(RuntimeError, match="VexlorDB is closed"):
        db64.think()


# ---------------------------------------------------------------------------
# The maintenance cycle and its report


def test_maintenance_defaults_report_and_digest(db64):
    assert db64.last_maintenance_cycle() is None
    text = db64.run_maintenance_cycle()
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert report["errors"] == []
    assert report["split"] is None and report["repair"] is None
    assert report["think_consolidations"] == 0
    for key in ("conflicts", "triggers", "importance"):
        assert report[key]["dry_run"] is False
    assert report["triggers"] == {"dry_run": False, "pending_before": 0, "expired_overdue": 0,
                                  "expired_over_cap": 0, "pending_after": 0}
    assert db64.last_maintenance_cycle() == text
    assert json.loads(db64.session_digest())["last_maintenance"] == text

    off = db64.run_maintenance_cycle(False, False, False, 64, False, False, False, 500,
                                     split_oversized=True, split_min_chars=10_000,
                                     repair_artifacts=True)
    report = json.loads(off)
    assert [k for k in REPORT_KEYS if report[k] is not None] == ["ran_at", "split", "repair",
                                                                 "errors"]
    assert list(report["split"]) == SPLIT_KEYS
    assert list(report["repair"]) == ["dry_run", "scanned", "artifacts_found", "repaired",
                                      "skipped_concurrent_modification", "stripped_bytes",
                                      "errors", "sample_rids"]
    with pytest.raises(OverflowError):
        db64.run_maintenance_cycle(split_min_chars=-1)
    with pytest.raises(TypeError):
        db64.run_maintenance_cycle(run_think=1)
    with pytest.raises(TypeError):
        db64.last_maintenance_cycle(1)


def test_a_failing_step_is_reported_and_later_steps_run(db64):
    db64._conn.execute("DROP TABLE trigger_log")
    report = json.loads(db64.run_maintenance_cycle())
    assert [line.split(": ", 1)[0] for line in report["errors"]] == ["think", "triggers"]
    assert report["think_consolidations"] is None and report["triggers"] is None
    assert report["importance"] is not None and report["relations_upserted"] == 0


# ---------------------------------------------------------------------------
# Split and repair


def test_split_oversized_episodes(db64):
    parent = db64.record(long_episode("the parser"))
    dry = db64.split_oversized_episodes()
    assert list(dry) == SPLIT_KEYS
    assert dry["dry_run"] is True and dry["episodes_scanned"] == 1
    assert dry["sample_parent_rids"] == [parent]
    facts = dry["atomic_facts_created"]
    assert facts >= 2

    done = db64.split_oversized_episodes(dry_run=False)
    assert (done["episodes_split"], done["atomic_facts_created"], done["errors"]) == (1, facts, [])
    assert db64.get(parent)["consolidation_status"] == "consolidated"
    derived = db64.linked_records(parent, direction="inbound")
    assert len(derived) == facts and {link["link_type"] for link in derived} == {"derived_from"}
    assert db64.split_oversized_episodes(dry_run=False, min_chars=10)["episodes_scanned"] == 0


def test_repair_cleans_reembeds_audits_and_recall_finds_it(db64):
    clean = "The staging cluster moved to the Frankfurt region"
    rid = db64.record(clean)
    for i in range(5):
        db64.record(f"unrelated note number {i} about lunch")
    db64._conn.execute("UPDATE memories SET text = ? WHERE rid = ?", (clean + ARTIFACT, rid))

    dry = db64.repair_tool_call_artifacts()
    assert list(dry) == REPAIR_KEYS
    assert (dry["artifacts_found"], dry["repaired"], dry["sample_rids"]) == (1, 0, [rid])
    assert dry["stripped_bytes"] == len(ARTIFACT.encode())

    done = db64.repair_tool_call_artifacts(dry_run=False)
    assert (done["repaired"], done["errors"]) == (1, [])
    assert db64.get(rid)["text"] == clean
    row = db64._conn.execute(
        "SELECT embedding_model AS model, (SELECT COUNT(*) FROM artifact_repair_audit WHERE "
        "rid = ?1) AS audits FROM memories WHERE rid = ?1", (rid,)).fetchone()
    assert row["audits"] == 1 and row["model"] is not None
    [top, *_] = db64.recall(clean, top_k=3)
    assert top["rid"] == rid and top["text"] == clean


def test_repair_errors_are_dicts(open_db, path):
    bare = open_db(embedding_dim=8)
    with pytest.raises(RuntimeError, match="No embedder"):
        bare.repair_tool_call_artifacts(dry_run=False)

    # A row left in the clear on an encrypted database does not open.
    db = open_db(path, embedding_dim=64, encryption_key=b"k" * 32)
    db._conn.execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
        "VALUES ('r1', ?, 0, 0, 0)", ("note" + ARTIFACT,))
    report = db.repair_tool_call_artifacts(dry_run=False)
    [error] = report["errors"]
    assert list(error) == ["rid", "message"]
    assert error["rid"] == "r1" and error["message"].startswith("decrypt failed: ")
    assert report["scanned"] == 1 and report["artifacts_found"] == 0


# ---------------------------------------------------------------------------
# An agent over simulated days


def test_agent_over_simulated_days(path):
    db = vexlordb.VexlorDB.with_default(path)
    try:
        # Day 1: a working session.
        sid = db.session_start("default", "agent")
        facts = [
            "Alice leads the payments team at Acme",
            "The payments service is written in Rust",
            "Bob prefers reviewing pull requests in the morning",
            "The quarterly planning meeting is on the first Monday",
            "Carol maintains the deployment scripts",
        ]
        for text in facts:
            db.record(text, memory_type="semantic", importance=0.7)
        dup_a = db.record("The release train leaves every second Tuesday")
        dup_b = db.record("The release train leaves every second Tuesday.")
        transcript = db.record(long_episode("the payments migration", 40), importance=0.6)
        leaky = db.record("Deployments need two approvals")
        db._conn.execute("UPDATE memories SET text = text || ? WHERE rid = ?", (ARTIFACT, leaky))
        db.session_end(sid, "Planned the payments migration")
        back_date(db, 2)

        # Day 3: the agent comes back and thinks.
        first = db.think()
        kinds = {t["trigger_type"] for t in first["triggers"]}
        assert "session_awareness" in kinds
        [welcome] = [t for t in first["triggers"] if t["trigger_type"] == "session_awareness"]
        assert welcome["reason"].startswith("It's been 48 hours since your last session.")
        # It acts on what it is told.
        acted = []
        for stored in db.get_pending_triggers(limit=50):
            assert db.deliver_trigger(stored["trigger_id"])
            if stored["trigger_type"] == "redundancy":
                keep, drop = sorted(stored["source_rids"])
                assert {keep, drop} == {dup_a, dup_b}
                assert db.forget(drop)
                assert db.act_on_trigger(stored["trigger_id"])
                acted.append(drop)
            else:
                assert db.acknowledge_trigger(stored["trigger_id"])
        assert len(acted) == 1 and db.get_pending_triggers() == []

        report = json.loads(db.run_maintenance_cycle(split_oversized=True,
                                                     repair_artifacts=True))
        assert report["errors"] == []
        assert report["split"]["episodes_split"] == 1
        assert report["split"]["sample_parent_rids"] == [transcript]
        assert report["repair"]["repaired"] == 1
        assert db.get(leaky)["text"] == "Deployments need two approvals"
        back_date(db, 1)

        # Day 4: nothing new to greet; a rerun of the passes changes nothing.
        again = db.think()
        assert "session_awareness" not in {t["trigger_type"] for t in again["triggers"]}
        report = json.loads(db.run_maintenance_cycle(split_oversized=True,
                                                     repair_artifacts=True))
        assert report["split"]["episodes_scanned"] == 0
        assert report["repair"]["artifacts_found"] == 0
        assert json.loads(db.session_digest())["last_maintenance"] == db.last_maintenance_cycle()

        # No duplicate facts, and every active memory is found by its text.
        dups = db._conn.execute(
            "SELECT text FROM memories WHERE consolidation_status = 'active' "
            "GROUP BY text HAVING COUNT(*) > 1").fetchall()
        assert dups == []
        active = db._conn.execute(
            "SELECT rid, text FROM memories WHERE consolidation_status = 'active'").fetchall()
        assert len(active) >= len(facts)
        for row in active:
            found = [r["rid"] for r in db.recall(row["text"], top_k=10, skip_reinforce=True)]
            assert row["rid"] in found, row["text"]
    finally:
        db.close()
