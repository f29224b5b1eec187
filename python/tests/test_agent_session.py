"""An agent's working day, end to end: a session that records, keeps its
turns and tasks, ends, and is resumed after the database is reopened."""

from __future__ import annotations

import json
import time

import vexlordb


def test_agent_resumes_after_reopen_with_digest_turns_and_tasks(path):
    t0 = time.time()
    db = vexlordb.VexlorDB.with_default(path)
    sid = db.session_start("agent", "planner", {"model": "m1"})
    assert db.active_session("agent", "planner")["session_id"] == sid

    notes = db.record("The deploy window moved to Thursday evening", namespace="agent")
    decision = db.record("We decided to ship the parser rewrite behind a flag",
                         importance=0.9, namespace="agent")
    last = db.record("Next step: write the migration notes for the parser", namespace="agent")
    for role, content in [("user", "plan the release"), ("assistant", "drafting the plan"),
                          ("user", "keep the flag off by default")]:
        db.record_turn("agent", role, content)
    open_task = db.task_add("agent", "write migration notes", "high")
    done_task = db.task_add("agent", "review the flag rollout")
    assert db.task_update(done_task, status="done")

    summary = db.session_end(sid, "Planned the parser release.")
    assert summary["session_id"] == sid and summary["memory_count"] == 3
    assert db.active_session("agent", "planner") is None
    db.close()

    db = vexlordb.VexlorDB.with_default(path)
    try:
        [past] = db.session_history("agent", "planner")
        assert (past["session_id"], past["status"], past["summary"], past["memory_count"]) == (
            sid, "ended", "Planned the parser release.", 3)
        assert past["metadata"] == {"model": "m1"}

        digest = json.loads(db.session_digest(narrative_namespace="agent"))
        assert digest["narrative_head"]["rid"] == last
        assert [d["rid"] for d in digest["top_decisions"]] == [decision]
        assert digest["top_decisions"][0]["snippet"].startswith("We decided")
        assert digest["open_conflict_count"] == 0 and digest["pending_trigger_count"] == 0

        assert [t["content"] for t in db.recent_turns("agent")] == [
            "plan the release", "drafting the plan", "keep the flag off by default"]
        assert [t["id"] for t in db.task_list("agent", status="open")] == [open_task]

        changes = json.loads(db.what_changed_since(t0, namespace="agent"))
        assert [r["rid"] for r in changes["new_records"]] == [notes, decision, last]

        resumed = db.session_start("agent", "planner")
        assert resumed != sid
        rid = db.record("Migration notes written", namespace="agent")
        assert db.get(rid) is not None
        assert db.session_end(resumed)["memory_count"] == 1
    finally:
        db.close()
