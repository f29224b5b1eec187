"""Two engines on one file (two objects in one process, or two processes):
what one commits, the other's recalls see, and what one forgets, the other
no longer serves."""

from __future__ import annotations

import gc
import json
import os

import pytest
from conftest import Hash384, run_script

import vexlordb

# The writes, as source so that another process can run them too.
WRITES = """
def apply_writes(db, step, ids):
    out = {}
    if step == "first":
        out["kept"] = db.record("the deploy key rotates every Monday")
        out["doomed"] = db.record("the deploy window opens at noon")
        out["batch"] = db.record_batch([{"text": "deploy notes live in the team wiki"},
                                        {"text": "deploy alerts go to the ops channel"}])
        out["changed"] = db.record("the deploy lead is Carol")
        out["cold"] = db.record("the deploy runbook is printed in the office")
        db.relate("Carol", "Acme", "works_at", 1.0)
    else:
        db.forget(ids["doomed"])
        db.correct(ids["changed"], "the lead changed", new_text="the deploy lead is Dave")
        db.archive(ids["cold"])
    return out
"""
exec(WRITES)


def write_in(writer, step: str, ids: dict | None = None) -> dict:
    """Runs the writes of `step` on an open object, or in another process on a path."""
    if not isinstance(writer, str):
        return apply_writes(writer, step, ids)  # noqa: F821 (defined by exec above)
    result = run_script(WRITES + f"""
import json, vexlordb
db = vexlordb.VexlorDB.with_default({writer!r})
print(json.dumps(apply_writes(db, {step!r}, {ids!r})))
db.close()
""")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def deploy_hits(db) -> dict[str, dict]:
    return {r["rid"]: r for r in db.recall_text("deploy", top_k=20)}


@pytest.mark.parametrize("other", ["object", "process"])
def test_the_other_engine_sees_every_kind_of_write(tmp_path, other):
    path = os.fspath(tmp_path / "shared.db")
    reader = vexlordb.VexlorDB.with_default(path)
    writer = vexlordb.VexlorDB.with_default(path) if other == "object" else path
    try:
        assert deploy_hits(reader) == {}
        ids = write_in(writer, "first")
        hits = deploy_hits(reader)
        assert {ids["kept"], ids["doomed"], *ids["batch"], ids["changed"], ids["cold"]} <= set(hits)
        assert all(h["current_status"] == "active" for h in hits.values())
        stats = reader.stats()
        assert stats["vec_index_entries"] == 6 and stats["scoring_cache_entries"] == 6
        assert stats["graph_index_edges"] >= 1

        write_in(writer, "second", ids)
        hits = deploy_hits(reader)
        assert ids["doomed"] not in hits
        assert hits[ids["changed"]]["text"] == "the deploy lead is Dave"
        assert reader.get(ids["doomed"])["consolidation_status"] == "tombstoned"
        stats = reader.stats()
        assert stats["scoring_cache_entries"] == 5  # the forgotten memory left the cache
    finally:
        reader.close()
        if other == "object":
            writer.close()


@pytest.fixture
def two_objects(tmp_path):
    """Two objects opened on one file, each with its own engine."""
    path = os.fspath(tmp_path / "shared.db")
    a = vexlordb.VexlorDB.with_default(path)
    b = vexlordb.VexlorDB.with_default(path)
    yield a, b
    a.close()
    b.close()


def test_each_object_keeps_its_own_engine(two_objects):
    a, b = two_objects
    rid = a.record("written through the first object")
    a.close()
    # The second object's engine stays open and sees the write.
    assert b.get(rid)["text"] == "written through the first object"
    assert rid in {r["rid"] for r in b.recall_text("first object", top_k=3)}


def test_a_session_started_through_one_object_stamps_the_others_records(two_objects):
    a, b = two_objects
    session = a.session_start("desk")
    b.recall_text("anything", top_k=1)  # b follows what a committed
    rid = b.record("written at the desk", namespace="desk")
    row = b._conn.execute("SELECT session_id FROM memories WHERE rid = ?", (rid,)).fetchone()
    assert row["session_id"] == session


def test_two_objects_at_two_dimensions_leave_the_file_to_the_first_that_stores_a_vector(tmp_path):
    path = os.fspath(tmp_path / "shared.db")
    a = vexlordb.VexlorDB.with_default(path)
    b = vexlordb.VexlorDB(path, 384, embedder=Hash384())  # both open a file without vectors
    try:
        kept = a.record_text("The billing service runs on Kubernetes.")
        with pytest.raises(RuntimeError) as info:
            b.record_text("Alice likes tea.")
        assert str(info.value) == (
            "invalid input: this database now holds vectors of dimension 64, stored through "
            "another connection since this one opened it at embedding dimension 384; nothing "
            "was written. Open it with embedding_dim=64 and an embedder of that dimension"
        )
        # A third object at 384, opened now, is refused at once.
        with pytest.raises(RuntimeError, match="^invalid input: this database cannot be opened at "
                           "embedding dimension 384"):
            vexlordb.VexlorDB(path, 384, embedder=Hash384())
        a.record_text("Alice likes tea.")
    finally:
        a.close()
        b.close()
    gc.collect()
    db = vexlordb.VexlorDB.with_default(path)
    try:
        stats = db.stats()
        assert stats["active_memories"] == stats["vec_index_entries"] == 2
        assert [r["rid"] for r in db.recall_text("billing service", top_k=1)] == [kept]
    finally:
        db.close()
