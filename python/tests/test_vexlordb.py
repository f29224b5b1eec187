"""Construction, close, deallocation, borrow rules and the core members."""

from __future__ import annotations

import gc
import inspect
import json
import logging
import os
import re
import sqlite3
import subprocess
import sys
import time

import pytest
from conftest import (Hash384, _retired, drained, process_threads, started_vexlordb_threads,
                      vexlordb_threads)
from model_server import MODEL, cache_builtin_model

import vexlordb
from vexlordb import _vexlordb_native as native

KEY = bytes(range(32))
CLOSED = "VexlorDB is closed"


def schema_version(path: str) -> int:
    with sqlite3.connect(path) as conn:
        return int(conn.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()[0])


# ---------------------------------------------------------------------------
# Construction


def test_class_signature_and_doc():
    cls = vexlordb.VexlorDB
    assert cls.__text_signature__ == (
        "(db_path=':memory:', embedding_dim=384, embedder=None, encryption_key=None, model_dir=None)"
    )
    assert str(inspect.signature(cls)) == (
        "(db_path=':memory:', embedding_dim=384, embedder=None, encryption_key=None, model_dir=None)"
    )
    assert cls.__doc__.startswith("Python wrapper for the VexlorDB engine.\n")
    # What stays in clear on an encrypted database: conflict types as memory
    # types (reclassify_conflict stores any text it is given).
    in_clear = " ".join(cls.__doc__.split("In clear")[1].split())
    assert "memory types, conflict types (any text reclassify_conflict is given" in in_clear


def test_defaults_open_an_in_memory_database_without_embedder(open_db):
    before = process_threads()
    db = open_db()
    assert started_vexlordb_threads(before)  # workers started
    assert db.has_embedder() is False
    assert db.is_encrypted is False
    assert db.stats()["active_memories"] == 0
    assert isinstance(db.actor_id, str) and len(db.actor_id) == 36


def test_short_key_is_refused_before_anything_is_opened(path):
    with pytest.raises(ValueError, match="^encryption_key must be exactly 32 bytes$"):
        vexlordb.VexlorDB(path, encryption_key=bytes(16))
    assert not os.path.exists(path)


def test_encrypted_database_reopens_only_with_its_key(open_db, path):
    db = open_db(path, encryption_key=KEY)
    assert db.is_encrypted is True
    db._log_op("note", None, {"x": 1})
    db.close()
    gc.collect()

    again = open_db(path, encryption_key=list(KEY))  # any sequence of byte values
    assert again.is_encrypted is True
    assert again.stats()["operations"] >= 1
    again.close()
    gc.collect()

    with pytest.raises(RuntimeError) as missing:
        vexlordb.VexlorDB(path)
    assert str(missing.value) == (
        "encryption error: database is encrypted but no master_key provided; pass its 32-byte key "
        "as encryption_key: VexlorDB(path, encryption_key=key), or register it with "
        "TenantManager.register_tenant(tenant_id, encryption_key=key)")
    with pytest.raises(RuntimeError) as wrong:
        vexlordb.VexlorDB(path, encryption_key=bytes(32))
    assert str(wrong.value) == "encryption error: decrypt failed (wrong key?)"


def with_an_unstemmed_full_text_index(path: str) -> None:
    """The file as a build whose full-text index kept each word form apart
    (schema version 40) left it."""
    with sqlite3.connect(path) as plain:
        plain.executescript(
            "DROP TABLE memories_fts;"
            "CREATE VIRTUAL TABLE memories_fts USING fts5(text, content=memories, content_rowid=rowid);"
            "INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');"
            "UPDATE meta SET value = '40' WHERE key = 'schema_version';")
    plain.close()


def full_text_index_state(path: str) -> tuple[int, bool]:
    """(schema version, whether the index stems), after FTS5's own check that
    the index holds what the stored texts give."""
    with sqlite3.connect(path) as plain:
        plain.execute("INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)")
        (sql,) = plain.execute("SELECT sql FROM sqlite_master WHERE name = 'memories_fts'").fetchone()
    plain.close()
    return schema_version(path), "tokenize='porter unicode61'" in sql


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_an_unstemmed_full_text_index_is_rebuilt_on_open(open_db, path, key):
    db = open_db(path, 64, encryption_key=key)
    wing, results, _ = [db.record(text) for text in ("a flexible wing for gliders",
                                                     "these results agree there",
                                                     "a theory of thin aerofoils")]
    db.close()
    gc.collect()
    with_an_unstemmed_full_text_index(path)
    assert full_text_index_state(path) == (40, False)

    db = open_db(path, 64, encryption_key=key)

    def keyword_matches(query: str) -> set[str]:
        hits = db.recall(query, top_k=5, skip_reinforce=True)
        return {h["text"] for h in hits if "keyword_match" in h["why_retrieved"]}

    if key is None:  # an encrypted database searches no text
        assert keyword_matches("flexibility") == {"a flexible wing for gliders"}
        assert keyword_matches("theories") == {"a theory of thin aerofoils"}
    # The rebuilt index cuts each text as the triggers do: an update and a
    # delete leave it whole, sealed texts included.
    db.correct(results, "reworded", new_text="these results agree with a stable theory")
    db._conn.execute("DELETE FROM memories WHERE rid = ?", (wing,))
    if key is None:
        assert keyword_matches("flexibility") == set()
        assert keyword_matches("theories") == {"a theory of thin aerofoils",
                                               "these results agree with a stable theory"}
    db.close()
    gc.collect()
    assert full_text_index_state(path) == (44, True)


def flip_one_bit(path: str, rid: str, column: str) -> None:
    with sqlite3.connect(path) as plain:
        (value,) = plain.execute(f"SELECT {column} FROM memories WHERE rid = ?", (rid,)).fetchone()
        if isinstance(value, str):  # sealed text: another first base64 letter
            changed = ("B" if value[0] == "A" else "A") + value[1:]
        else:
            changed = bytearray(value)
            changed[len(changed) // 2] ^= 1
            changed = bytes(changed)
        plain.execute(f"UPDATE memories SET {column} = ? WHERE rid = ?", (changed, rid))
    plain.close()


def test_a_damaged_sealed_record_leaves_the_rest_of_the_database_working(open_db, path):
    db = open_db(path, 64, encryption_key=KEY)
    rids = [db.record(text) for text in ("the deploy key rotates on Monday",
                                         "the deploy window opens at noon",
                                         "lunch is at one")]
    db.close()
    gc.collect()
    flip_one_bit(path, rids[0], "embedding")
    flip_one_bit(path, rids[1], "text")

    again = open_db(path, 64, encryption_key=KEY)
    assert again.stats()["vec_index_entries"] == 2
    found = [r["rid"] for r in again.recall_text("deploy", top_k=5)]
    assert rids[0] not in found and rids[1] not in found and rids[2] in found
    for rid, column in ((rids[0], "embedding"), (rids[1], "text")):
        with pytest.raises(RuntimeError) as damaged:
            again.get(rid)
        assert str(damaged.value) == (
            f"encryption error: record {rid} is damaged: its stored {column} cannot be opened")
    assert again.get(rids[2])["text"] == "lunch is at one"
    audit = again.audit_leak_candidates()
    assert audit["damaged_count"] == 2
    assert audit["damaged_rids"] == sorted(rids[:2])


def values_holding(path: str, secret: str) -> list[tuple[str, str]]:
    """(table, value) of every text value in the file that holds `secret`."""
    with sqlite3.connect(path) as plain:
        tables = [r[0] for r in plain.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        found = [(table, value) for table in tables
                 for row in plain.execute(f'SELECT * FROM "{table}"')
                 for value in row if isinstance(value, str) and secret in value]
    plain.close()
    return found


@pytest.mark.parametrize("column", ["text", "metadata", "embedding", "source", "emotional_state"])
def test_one_damaged_record_breaks_no_listing_scan_or_cycle(open_db, path, column):
    db = open_db(path, 64, encryption_key=KEY)
    texts = ["Alice deployed the billing service to Kubernetes on Monday",
             "Alice deployed the billing service to Kubernetes on Tuesday",
             "Bob prefers PostgreSQL for the billing database",
             "Bob prefers MySQL for the billing database",
             "the deploy window opens at noon", "lunch is at one",
             "Carol reviewed the Kubernetes billing deploy", "Carol likes tea"]
    rids = [db.record(text, memory_type="semantic" if i % 2 else "episodic", importance=0.9,
                      namespace="ns", metadata={"n": i}, source="document",
                      emotional_state="calm") for i, text in enumerate(texts)]
    long_ago = time.time() - 120 * 86400
    db._conn.execute("UPDATE memories SET created_at = ?, last_access = ?, due_at = ?",
                     (long_ago, long_ago, time.time() + 3600))
    db.link(rids[1], rids[0], "supports")
    db.close()
    gc.collect()
    victim = rids[0]
    flip_one_bit(path, victim, column)

    again = open_db(path, 64, encryption_key=KEY)
    def list_records_in_pages():
        first = again.list_records(limit=3)
        rest = again.list_records(since_rid=first["next_cursor"], limit=50)
        return [r["rid"] for r in first["records"] + rest["records"]]

    listings = {
        "list_records": list_records_in_pages,
        "list_memories": lambda: [m["rid"] for m in again.list_memories(limit=50)["memories"]],
        "chain_head": lambda: [again.chain_head("ns")["rid"]],
        "stale": lambda: [m["rid"] for m in again.stale(days=1)],
        "upcoming": lambda: [m["rid"] for m in again.upcoming(days=7)],
        "decay": lambda: [m["rid"] for m in again.decay(1.0)],
        "recall": lambda: [r["rid"] for r in again.recall_text("Alice deployed billing", top_k=8)],
        "recall by source": lambda: [
            r["rid"] for r in again.recall_text("Alice deployed billing", top_k=8,
                                                source="document")],
        "recall_with_links": lambda: [
            r["rid"] for r in again.recall_with_links("billing on Tuesday", top_k=8)],
        "session_digest": lambda: [
            d["rid"] for d in json.loads(again.session_digest(max_decisions=8))["top_decisions"]],
        "what_changed_since": lambda: [
            d["rid"] for d in json.loads(again.what_changed_since(0))["new_records"]],
    }
    seen = {name: call() for name, call in listings.items()}
    # Whichever sealed value is damaged, every listing leaves the memory out.
    assert all(victim not in found for found in seen.values()), seen
    for name in ("list_records", "list_memories", "stale", "upcoming", "decay",
                 "what_changed_since"):
        assert rids[1] in seen[name], name
    # Pages are filled past the damaged record and continue where they ended.
    assert seen["list_records"] == rids[1:]
    assert seen["chain_head"] == [rids[-1]]

    outputs = [
        again.scan_conflicts(), again.backfill_memory_entities(), again.reify_supersedes_links(),
        again.auto_relate(), again.auto_resolve_conflicts(dry_run=False),
        again.split_oversized_episodes(dry_run=True, min_chars=10),
        again.repair_tool_call_artifacts(),
        again.think({"run_pattern_mining": True, "consolidation_limit": 5}),
        json.loads(again.run_maintenance_cycle(split_oversized=True, split_min_chars=10,
                                               repair_artifacts=True)),
        again.derive_personality(), again.entity_profile("Alice"), again.evict(2),
    ]
    assert "wrong key" not in repr(outputs)
    assert json.loads(again.last_maintenance_cycle())["errors"] == []

    # Asked for by itself, the damaged record says so, and never blames the key.
    damaged = f"encryption error: record {victim} is damaged: its stored {column} cannot be opened"
    calls = [lambda: again.get(victim), lambda: again.archive(victim),
             lambda: again.correct(victim, "fix", new_valence=0.1),
             lambda: again.correct(victim, "fix", new_text="Alice deployed it on Friday")]
    for call in calls:
        with pytest.raises(RuntimeError) as refused:
            call()
        assert str(refused.value) == damaged
    audit = again.audit_leak_candidates()
    assert (audit["damaged_count"], audit["damaged_rids"]) == (1, [victim])


@pytest.mark.parametrize("column", ["text", "metadata", "embedding", "source"])
def test_a_damaged_cold_memory_stays_cold(open_db, path, column):
    db = open_db(path, 64, encryption_key=KEY)
    rid = db.record("the archived memo", source="document")
    assert db.archive(rid)
    db.close()
    gc.collect()
    flip_one_bit(path, rid, column)
    again = open_db(path, 64, encryption_key=KEY)
    with pytest.raises(RuntimeError) as refused:
        again.hydrate(rid)
    assert str(refused.value) == (
        f"encryption error: record {rid} is damaged: its stored {column} cannot be opened")
    tier = again._conn.execute("SELECT storage_tier FROM memories WHERE rid = ?", (rid,))
    assert tier.fetchone()["storage_tier"] == "cold"


# A sealed value any row may hold: the sealed text of a memory (one key
# seals every value), which is JSON so that metadata and contexts read it.
SAMPLE = '{"note": "a sealed sample"}'


def other_rows_with_sealed_values(db) -> dict[str, list[str]]:
    """Two rows of each table whose readers open sealed values; their ids."""
    for content in ("first", "second"):
        db.record_turn("desk", "user", content)
    for key in ("ab", "cd"):
        db.trust_publisher(key * 32, label=f"label {key}")
    sessions = []
    for n in (1, 2):
        sessions.append(db.session_start("desk", "me", metadata={"n": n}))
        if n == 1:
            db.session_end(sessions[0], summary="the first session")
    rids = [db.record(f"corrected memo {n}") for n in (1, 2)]
    for rid in rids:
        db.correct(rid, "a reason", new_valence=0.5)
    for n in (1, 2):
        db._conn.execute(
            "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
            "suggested_action, source_rids, context, created_at, cooldown_key, hlc, origin_actor) "
            "VALUES (?, 'decay_review', ?, 'pending', 'why', 'act', '[]', '{}', ?, ?, x'00', 'me')",
            (f"t{n}", n / 10, time.time(), f"t{n}"))
        db._conn.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, detected_at, "
            "detected_by, detection_reason, resolution_note, hlc, origin_actor) VALUES (?, "
            "'value', ?, ?, ?, 'test', 'a reason', 'a note', zeroblob(16), 'test')",
            (f"c{n}", rids[0], rids[1], n))
        db._conn.execute(
            "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, first_seen, "
            "last_confirmed, hlc, origin_actor) VALUES (?, 'topic_cluster', ?, 'a pattern', 0, 0, "
            "x'00', 'me')", (f"p{n}", n / 10))
    tasks = [db.task_add("desk", f"task {n}") for n in (1, 2)]
    db.learn_category_members("colours", [("crimson", 0.9), ("teal", 0.8)])
    members = [r["id"] for r in db._conn.execute(
        "SELECT m.id FROM substitution_members m JOIN substitution_categories c ON c.id = "
        "m.category_id WHERE c.name = 'colours' ORDER BY m.confidence DESC").fetchall()]
    revisions = [db._conn.execute("SELECT revision_id FROM record_revisions WHERE rid = ?",
                                  (rid,)).fetchone()["revision_id"] for rid in rids]
    turns = [r["id"] for r in
             db._conn.execute("SELECT id FROM conversation_turns ORDER BY id").fetchall()]
    return {"conversation_turns": [str(t) for t in turns],
            "trusted_publishers": ["ab" * 32, "cd" * 32], "sessions": sessions,
            "trigger_log": ["t1", "t2"], "conflicts": ["c1", "c2"],
            "record_revisions": revisions, "patterns": ["p1", "p2"], "tasks": tasks,
            "substitution_members": members, "rids": rids}


def damaged(noun: str, row_id: str, column: str) -> str:
    return f"encryption error: {noun} {row_id} is damaged: its stored {column} cannot be opened"


# (table, id column, column, what the listing reads of the row it keeps,
# the reads that name the damaged row: (call, the error's noun)).
DAMAGED_ROWS = [
    ("conversation_turns", "id", "role",
     lambda db, ids: [t["role"] for t in db.recent_turns("desk")], lambda db, ids: []),
    ("conversation_turns", "id", "content",
     lambda db, ids: [t["content"] for t in db.recent_turns("desk")], lambda db, ids: []),
    ("trusted_publishers", "pubkey", "label",
     lambda db, ids: [p["label"] for p in db.trusted_publishers()], lambda db, ids: []),
    ("sessions", "session_id", "summary",
     lambda db, ids: [s["summary"] for s in db.session_history("desk", "me")],
     lambda db, ids: [(lambda: db.active_session("desk", "me"), "session")]),
    ("sessions", "session_id", "metadata",
     lambda db, ids: [s["metadata"] for s in db.session_history("desk", "me")],
     lambda db, ids: [(lambda: db.active_session("desk", "me"), "session")]),
    ("trigger_log", "trigger_id", "reason",
     lambda db, ids: [t["reason"] for t in db.get_pending_triggers() + db.get_trigger_history()],
     lambda db, ids: []),
    ("trigger_log", "trigger_id", "context",
     lambda db, ids: [t["context"] for t in db.get_pending_triggers() + db.get_trigger_history()],
     lambda db, ids: []),
    ("conflicts", "conflict_id", "detection_reason",
     lambda db, ids: [c["detection_reason"] for c in db.get_conflicts()],
     lambda db, ids: [(lambda: db.get_conflict(ids["conflicts"][1]), "conflict")]),
    ("conflicts", "conflict_id", "resolution_note",
     lambda db, ids: [c["resolution_note"] for c in db.get_conflicts()],
     lambda db, ids: [(lambda: db.get_conflict(ids["conflicts"][1]), "conflict")]),
    ("record_revisions", "revision_id", "reason",
     lambda db, ids: [r["reason"] for r in db.history(ids["rids"][0])],
     lambda db, ids: [(lambda: db.history(ids["rids"][1]), "revision")]),
    ("patterns", "pattern_id", "description",
     lambda db, ids: [p["description"] for p in db.get_patterns()], lambda db, ids: []),
    ("tasks", "id", "title",
     lambda db, ids: [t["title"] for t in db.task_list("desk")],
     lambda db, ids: [(lambda: db.task_get(ids["tasks"][1]), "task")]),
    ("substitution_members", "id", "token_display",
     lambda db, ids: [m["token_display"] for m in db.substitution_members("colours")],
     lambda db, ids: []),
]


@pytest.mark.parametrize("table, id_column, column, listed, named", DAMAGED_ROWS,
                         ids=[f"{t}.{c}" for t, _, c, _, _ in DAMAGED_ROWS])
def test_a_damaged_sealed_value_of_any_row_is_damage_not_data(open_db, path, table, id_column,
                                                              column, listed, named):
    db = open_db(path, 64, encryption_key=KEY)
    ids = other_rows_with_sealed_values(db)
    sample = db.record(SAMPLE)
    db.close()
    gc.collect()
    # The first row holds an intact sealed value, the second one with a
    # changed character.
    with sqlite3.connect(path) as plain:
        (sealed,) = plain.execute("SELECT text FROM memories WHERE rid = ?", (sample,)).fetchone()
        changed = ("B" if sealed[0] == "A" else "A") + sealed[1:]
        first, victim = ids[table]
        for row_id, value in ((first, sealed), (victim, changed)):
            plain.execute(f"UPDATE {table} SET {column} = ? WHERE {id_column} = ?", (value, row_id))
    plain.close()

    again = open_db(path, 64, encryption_key=KEY)
    opened = SAMPLE if column not in ("metadata", "context") else json.loads(SAMPLE)
    found = listed(again, ids)
    assert found and all(value == opened for value in found), found
    for call, noun in named(again, ids):
        with pytest.raises(RuntimeError) as refused:
            call()
        assert str(refused.value) == damaged(noun, victim, column)
    audit = again.audit_leak_candidates()
    assert (audit["damaged_count"], audit["damaged_value_count"]) == (0, 1)
    assert audit["damaged_values"] == [{"table": table, "id": victim, "column": column}]


def test_a_damaged_log_entry_is_left_out_of_the_export_and_counted(open_db, path):
    db = open_db(path, 64, encryption_key=KEY)
    kept = db.record("the kept memo")
    lost = db.record("the memo whose entry is damaged")
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:
        (op_id, payload) = plain.execute(
            "SELECT op_id, payload FROM oplog WHERE op_type = 'record' AND target_rid = ?",
            (lost,)).fetchone()
        entry = json.loads(payload)
        entry["sealed"] = ("B" if entry["sealed"][0] == "A" else "A") + entry["sealed"][1:]
        plain.execute("UPDATE oplog SET payload = ? WHERE op_id = ?", (json.dumps(entry), op_id))
    plain.close()

    again = open_db(path, 64, encryption_key=KEY)
    sent = [op["target_rid"] for op in again.extract_ops_since() if op["op_type"] == "record"]
    assert sent == [kept]
    audit = again.audit_leak_candidates()
    assert audit["damaged_values"] == [{"table": "oplog", "id": op_id, "column": "payload"}]
    assert (audit["damaged_count"], audit["damaged_value_count"]) == (0, 1)


# A damaged value of the correction's log entry: (column, the SQL that
# damages it on a plain database, on an encrypted one).
DAMAGED_ENTRY = [
    ("embedding", "CAST(embedding AS TEXT)", None),  # None: one bit of the sealed vector
    ("timestamp", "'soon'", "'soon'"),
    ("hlc", "CAST(hlc AS TEXT)", "CAST(hlc AS TEXT)"),
]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("column, plain_sql, sealed_sql", DAMAGED_ENTRY,
                         ids=[c for c, _, _ in DAMAGED_ENTRY])
def test_a_damaged_value_of_a_log_entry_leaves_the_entry_out_of_the_export(
        open_db, path, key, column, plain_sql, sealed_sql):
    db = open_db(path, 64, encryption_key=key)
    rid = db.record("the deploy window opens at noon")
    db.correct(rid, "moved", new_text="the deploy window opens at one")
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:
        (op_id, vector) = plain.execute(
            "SELECT op_id, embedding FROM oplog WHERE op_type = 'correct'").fetchone()
        sql = plain_sql if key is None else sealed_sql
        if sql is not None:
            plain.execute(f"UPDATE oplog SET {column} = {sql} WHERE op_id = ?", (op_id,))
        else:
            changed = bytearray(vector)
            changed[len(changed) // 2] ^= 1
            plain.execute("UPDATE oplog SET embedding = ? WHERE op_id = ?",
                          (bytes(changed), op_id))
    plain.close()

    again = open_db(path, 64, encryption_key=key)
    sent = [op["op_type"] for op in again.extract_ops_since()]
    assert "record" in sent and "correct" not in sent
    audit = again.audit_leak_candidates()
    assert audit["damaged_values"] == [{"table": "oplog", "id": op_id, "column": column}]
    assert (audit["damaged_count"], audit["damaged_value_count"]) == (0, 1)


# Rows the open reads besides the memories' scoring columns: (table, the
# SQL that damages one, what is left out with it).
DAMAGED_AT_OPEN = [
    ("memories", "UPDATE memories SET rid = CAST(rid AS BLOB) WHERE rowid = 1", 1),
    ("record_links", "UPDATE record_links SET target_rid = CAST(target_rid AS BLOB)", 0),
    ("substitution_categories",
     "UPDATE substitution_categories SET id = CAST(id AS BLOB) WHERE rowid = 1", 0),
    ("learned_weights", "UPDATE learned_weights SET w_sim = 'high'", 0),
]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("table, sql, left_out", DAMAGED_AT_OPEN,
                         ids=[t for t, _, _ in DAMAGED_AT_OPEN])
def test_a_damaged_row_the_open_reads_fails_no_open(open_db, path, key, table, sql, left_out):
    db = open_db(path, 64, encryption_key=key)
    rids = [db.record(text) for text in ("the deploy key rotates on Monday",
                                         "the deploy window opens at noon", "lunch is at one")]
    db.link(rids[1], rids[0], "supersedes")
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:
        plain.execute("PRAGMA foreign_keys = OFF")
        plain.execute(sql)
    plain.close()

    again = open_db(path, 64, encryption_key=key)
    assert len(again.list_memories(limit=10)["memories"]) == 3 - left_out
    assert again.recall_text("deploy", top_k=3)
    again.think()
    assert json.loads(again.run_maintenance_cycle())["errors"] == []


# One value of a memory stored with another storage class than its column
# holds (what a flipped bit of the record header does; SQLite's integrity
# check passes), or of its class but not of its form (a byte that starts
# no UTF-8 character, metadata that is not JSON or nests past the read
# bound): (column, the SQL that stores it so, what the read says of it,
# whether a sealed column is written plain so only the plain case applies).
WRONG_CLASS = "has the wrong storage class ("
NOT_UTF8 = "is not valid UTF-8 (an ill-formed sequence at byte 0)"
DEPTH_1001 = "'" + "[" * 1001 + "]" * 1001 + "'"
DAMAGED_VALUES = [
    ("text", "CAST(text AS BLOB)", WRONG_CLASS, False),
    ("metadata", "CAST(metadata AS BLOB)", WRONG_CLASS, False),
    ("embedding", "CAST(embedding AS TEXT)", WRONG_CLASS, False),
    ("source", "CAST(source AS BLOB)", WRONG_CLASS, False),
    ("namespace", "CAST(namespace AS BLOB)", WRONG_CLASS, False),
    ("domain", "CAST(domain AS BLOB)", WRONG_CLASS, False),
    ("type", "CAST(type AS BLOB)", WRONG_CLASS, False),
    ("importance", "CAST(importance AS BLOB)", WRONG_CLASS, False),
    ("access_count", "'many'", WRONG_CLASS, False),
    ("storage_tier", "CAST(storage_tier AS BLOB)", WRONG_CLASS, False),
    ("text", "CAST(x'C1' || CAST(text AS BLOB) AS TEXT)", NOT_UTF8, False),
    ("namespace", "CAST(x'C1' || CAST(namespace AS BLOB) AS TEXT)", NOT_UTF8, False),
    ("domain", "CAST(x'C1' || CAST(domain AS BLOB) AS TEXT)", NOT_UTF8, False),
    ("source", "CAST(x'C1' || CAST(source AS BLOB) AS TEXT)", NOT_UTF8, False),
    ("metadata", "'{\"k\": '", "is not JSON", True),
    ("metadata", DEPTH_1001, "nests deeper than 1000 levels of lists and objects", True),
]
DAMAGE_CASES = [(key, column, stored, fault) for key in (None, KEY)
                for column, stored, fault, plain_only in DAMAGED_VALUES
                if key is None or not plain_only]


@pytest.mark.parametrize(
    "key, column, stored, fault", DAMAGE_CASES,
    ids=[f"{'encrypted' if key else 'plain'}-{column}-{fault.split(' (')[0].replace(' ', '_')}"
         for key, column, _, fault in DAMAGE_CASES])
def test_a_value_of_the_wrong_class_or_form_is_damage_isolated_to_its_row(open_db, path, key,
                                                                         column, stored, fault):
    db = open_db(path, 64, encryption_key=key)
    texts = ["Alice deployed the billing service on Monday",
             "Alice deployed the billing service on Tuesday",
             "Bob prefers PostgreSQL for the billing database", "lunch is at one"]
    rids = [db.record(text, namespace="ns", source="document", emotional_state="calm")
            for text in texts]
    db.close()
    gc.collect()
    victim = rids[0]
    with sqlite3.connect(path) as plain:
        plain.execute(f"UPDATE memories SET {column} = {stored} WHERE rid = ?", (victim,))
        assert plain.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    plain.close()

    again = open_db(path, 64, encryption_key=key)  # the open succeeds
    with pytest.raises(RuntimeError) as refused:
        again.get(victim)
    assert str(refused.value).startswith(f"database error: record {victim} is damaged: its "
                                         f"stored {column} {fault}")
    listed = [m["rid"] for m in again.list_memories(limit=50)["memories"]]
    assert sorted(listed) == sorted(rids[1:])
    for found in (again.recall_text("Alice deployed billing", top_k=4),
                  again.recall_text("Alice deployed billing", top_k=4, namespace="ns"),
                  again.recall_with_links("Alice deployed billing", top_k=4)):
        assert victim not in [r["rid"] for r in found] and rids[1] in [r["rid"] for r in found]
    again.think({"run_pattern_mining": True})
    assert json.loads(again.run_maintenance_cycle())["errors"] == []
    audit = again.audit_leak_candidates()
    assert (audit["damaged_count"], audit["damaged_rids"]) == (1, [victim])
    assert again.get(rids[1])["text"] == texts[1]


# A value of another storage class in a row of another table: (table, id
# column, column, value, its listing (ids it lists), the read that names
# the row or None).
OTHER_WRONG_CLASS = [
    ("conversation_turns", "id", "content", "x'00'",
     lambda db, ids: [str(t["created_at"]) for t in db.recent_turns("desk")], None),
    ("trusted_publishers", "pubkey", "label", "x'00'",
     lambda db, ids: [p["pubkey"] for p in db.trusted_publishers()], None),
    ("sessions", "session_id", "memory_count", "'many'",
     lambda db, ids: [s["session_id"] for s in db.session_history("desk", "me")],
     lambda db, ids: db.active_session("desk", "me")),
    ("trigger_log", "trigger_id", "urgency", "'high'",
     lambda db, ids: [t["trigger_id"] for t in db.get_pending_triggers()], None),
    ("conflicts", "conflict_id", "priority", "x'00'",
     lambda db, ids: [c["conflict_id"] for c in db.get_conflicts()],
     lambda db, ids: db.get_conflict(ids["conflicts"][1])),
    ("patterns", "pattern_id", "confidence", "'sure'",
     lambda db, ids: [p["pattern_id"] for p in db.get_patterns()], None),
    ("tasks", "id", "created_at", "'today'",
     lambda db, ids: [t["id"] for t in db.task_list("desk")],
     lambda db, ids: db.task_get(ids["tasks"][1])),
    ("substitution_members", "id", "source", "x'00'",
     lambda db, ids: [m["id"] for m in db.substitution_members("colours")], None),
]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("table, id_column, column, stored, listed, named", OTHER_WRONG_CLASS,
                         ids=[f"{t}.{c}" for t, _, c, _, _, _ in OTHER_WRONG_CLASS])
def test_a_value_of_the_wrong_storage_class_fails_no_listing_of_other_rows(
        open_db, path, key, table, id_column, column, stored, listed, named):
    db = open_db(path, 64, encryption_key=key)
    ids = other_rows_with_sealed_values(db)
    before = listed(db, ids)
    db.close()
    gc.collect()
    first, victim = ids[table]
    with sqlite3.connect(path) as plain:
        row_id = int(victim) if table == "conversation_turns" else victim
        plain.execute(f"UPDATE {table} SET {column} = {stored} WHERE {id_column} = ?", (row_id,))
    plain.close()

    again = open_db(path, 64, encryption_key=key)
    after = listed(again, ids)
    assert len(after) == len(before) - 1, (before, after)
    assert json.loads(again.session_digest())["top_decisions"] is not None
    again.recall_text("corrected memo", top_k=4)
    if named is not None:
        with pytest.raises(RuntimeError) as refused:
            named(again, ids)
        assert f" is damaged: its stored {column} has the wrong storage class (" in str(
            refused.value)
        assert victim in str(refused.value)


# A value of another storage class than its column declares (a text made a
# blob; a weight stored as text), or a text that is not UTF-8, in a row of
# the graph, the links and the learned tables: (table, column, the value
# stored, the row damaged (SQL over the table), its id as the audit names
# it (SQL), the calls that leave it out and what they return without it).
def names(rows, key):
    return sorted(r[key] for r in rows)


AS_BLOB = "CAST(CAST({0} AS TEXT) AS BLOB)"
NOT_UTF8_TEXT = "CAST(x'C1' || CAST({0} AS BLOB) AS TEXT)"
GRAPH_DAMAGE = [
    ("record_links", "link_type", AS_BLOB, "link_type = 'supports'", "link_id",
     lambda db, rids: db.linked_records(rids[1]) == []
     and len(db.recall_with_links("Carol reviewed the vault", top_k=3)) == 3),
    *[("memory_entities", "entity_name", stored, "entity_name = 'Alice' AND rowid = (SELECT "
       "MIN(rowid) FROM memory_entities WHERE entity_name = 'Alice')",
       "memory_rid || '/' || entity_name",
       lambda db, rids: db.think({"min_active_memories": 0})["duration_ms"] >= 0
       and db.auto_relate()["pairs_considered"] >= 0) for stored in (AS_BLOB, NOT_UTF8_TEXT)],
    ("entities", "first_seen", AS_BLOB, "name = 'Alice'", "name",
     lambda db, rids: db.search_entities("Alice") == []
     and "Alice" not in names(db.search_entities(limit=50), "name")),
    ("claims", "weight", "'heavy'", "src = 'Alice' AND rel_type = 'likes'", "claim_id",
     lambda db, rids: names(db.get_edges("Alice"), "rel_type") == ["knows"]
     and db.relationship_depth("Bob")["relationship_types"] == ["knows"]),
    ("personality_traits", "score", AS_BLOB, "trait_name = 'warmth'", "trait_name",
     lambda db, rids: names(db.get_personality()["traits"], "trait_name") == [
         "attentiveness", "depth", "energy"]
     and "warmth" not in names(db.derive_personality()["traits"], "trait_name")),
    ("substitution_categories", "conflict_mode", NOT_UTF8_TEXT, "name = 'colours'", "id",
     lambda db, rids: "colours" not in names(db.substitution_categories(), "name")),
]


@pytest.mark.parametrize("table, column, stored, where, id_sql, left_out", GRAPH_DAMAGE,
                         ids=[f"{t}.{c}-{'utf8' if s == NOT_UTF8_TEXT else 'class'}"
                              for t, c, s, _, _, _ in GRAPH_DAMAGE])
def test_a_damaged_row_of_the_graph_links_or_learned_tables_is_left_out_and_audited(
        open_db, path, table, column, stored, where, id_sql, left_out):
    db = open_db(path, 64)
    rids = [db.record(text) for text in ("Alice met Bob at the vault",
                                         "Carol reviewed the vault with Alice",
                                         "Bob met Alice at the vault")]
    db.link(rids[1], rids[0], "supports")
    db.relate("Alice", "Bob", "knows", 1.0)
    db.relate("Alice", "Globex", "likes", 1.0)
    db.learn_category_members("colours", [("crimson", 0.9), ("teal", 0.8)])
    db.backfill_memory_entities()
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:
        # The audit shows an id that is not UTF-8 with U+FFFD in place.
        plain.text_factory = lambda b: b.decode("utf-8", "replace")
        (rowid,) = plain.execute(f"SELECT rowid FROM {table} WHERE {where}").fetchone()
        plain.execute(f"UPDATE {table} SET {column} = {stored.format(column)} WHERE rowid = ?",
                      (rowid,))
        (row_id,) = plain.execute(f"SELECT CAST({id_sql} AS TEXT) FROM {table} WHERE rowid = ?",
                                  (rowid,)).fetchone()
        assert plain.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    plain.close()

    again = open_db(path, 64)
    assert left_out(again, rids)
    assert {"table": table, "id": row_id, "column": column} in again.audit_leak_candidates()[
        "damaged_values"]
    if table == "entities":  # a read of that one entity names it
        for call in (again.entity_profile, again.relationship_depth):
            with pytest.raises(RuntimeError) as refused:
                call("Alice")
            assert str(refused.value) == ("database error: entity Alice is damaged: its stored "
                                          "first_seen has the wrong storage class (Blob)")


# One damaged row that used to fail a step or a call whole: (the SQL that
# damages it, ?1 the rid of the newest memory; the calls that leave it out
# or go on without it, each true when they give what the rest holds).
def cycles_and_auto_relate_pass(db, rids):
    return (all(json.loads(db.run_maintenance_cycle())["errors"] == [] for _ in range(2))
            and db.auto_relate(dry_run=True)["pairs_considered"] >= 1
            and set(names(db.get_edges("Alice"), "rel_type")) == {"co_occurs_with"})


def audit_leaves_the_newest_out_of_its_sample(db, rids):
    audit = db.audit_leak_candidates()
    return (audit["candidate_count"], audit["candidate_rids"], audit["damaged_count"]) == (
        1, [], 1) and len(db.list_memories()["memories"]) == 2


def entity_read_from_its_memories_and_claims(db, rids):
    profile, depth = db.entity_profile("Alice"), db.relationship_depth("Alice")
    return ((profile["entity_type"], profile["mention_count"]) == ("unknown", 2)
            and (depth["memories_mentioning"], depth["relationship_types"]) == (2, ["works_at"])
            and "Alice" not in names(db.search_entities(limit=10), "name"))


def active_session_left_out(db, rids):
    with pytest.raises(RuntimeError, match="its stored session id is damaged"):
        db.session_start("desk", "me")
    rid = db.record("Carol joined the desk", namespace="desk")
    return (db.active_session("desk", "me") is None and db.get(rid)["text"] == "Carol joined the desk"
            and db._conn.execute("SELECT session_id FROM memories WHERE rid = ?",
                                 (rid,)).fetchone()["session_id"] is None)


ONE_DAMAGED_ROW = [
    ("claim weight as text", "UPDATE claims SET weight = 'abc' WHERE src = 'Alice'",
     cycles_and_auto_relate_pass),
    ("newest rid a blob", "UPDATE memories SET rid = x'00FF' WHERE rid = ?1",
     audit_leaves_the_newest_out_of_its_sample),
    ("newest rid not UTF-8", "UPDATE memories SET rid = CAST(x'C1' || CAST(rid AS BLOB) AS TEXT) "
     "WHERE rid = ?1", audit_leaves_the_newest_out_of_its_sample),
    ("entity name a blob", "UPDATE entities SET name = x'00FF' WHERE name = 'Alice'",
     entity_read_from_its_memories_and_claims),
    ("entity name not UTF-8", "UPDATE entities SET name = CAST(x'C1' || CAST(name AS BLOB) AS TEXT) "
     "WHERE name = 'Alice'", entity_read_from_its_memories_and_claims),
    ("active session id a blob", "UPDATE sessions SET session_id = x'00FF' WHERE status = 'active'",
     active_session_left_out),
]


@pytest.mark.parametrize("sql, left_out", [c[1:] for c in ONE_DAMAGED_ROW],
                         ids=[c[0] for c in ONE_DAMAGED_ROW])
def test_one_damaged_row_fails_no_step_and_no_call_whole(open_db, path, sql, left_out):
    db = open_db(path, 64)
    db.session_start("desk", "me")
    rids = [db.record(text) for text in ("Alice from Acme sent invoice 12.",
                                         "Alice works at Acme.", "Bob lives in Oslo.")]
    db.relate("Alice", "Acme", "works_at", 1.0)
    db.auto_relate()
    drained(db)
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:
        assert plain.execute(sql, (rids[2],) if "?1" in sql else ()).rowcount >= 1
    plain.close()

    again = open_db(path, 64)
    assert left_out(again, rids)


# A correction that gives new metadata repairs stored metadata that is
# damage (it replaces what is no JSON object, as a merge always did); one
# that does not still names the damage and writes nothing.
@pytest.mark.parametrize("stored", ["'{\"k\": '", "CAST(x'C17B7D' AS TEXT)", DEPTH_1001],
                         ids=["not_json", "not_utf8", "too_deep"])
def test_a_metadata_merge_repairs_metadata_that_is_damage(open_db, path, stored):
    db = open_db(path, 64)
    rid = db.record("the vault code changed", metadata={"k": 1})
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:
        plain.execute(f"UPDATE memories SET metadata = {stored} WHERE rid = ?", (rid,))
    plain.close()

    again = open_db(path, 64)
    with pytest.raises(RuntimeError, match=f"record {rid} is damaged: its stored metadata"):
        again.correct(rid, "raise its importance", new_importance=0.9)
    assert again.history(rid) == []
    assert again.correct(rid, "repair", metadata_merge={"tag": "fixed"})["revision_num"] == 1
    assert again.get(rid)["metadata"] == {"tag": "fixed"}
    assert again.correct(rid, "more", new_text="the vault code changed again",
                         metadata_merge={"more": 2})["revision_num"] == 2
    assert again.get(rid)["metadata"] == {"tag": "fixed", "more": 2}
    assert [h["revision_num"] for h in again.history(rid)] == [1, 2]
    assert again.audit_leak_candidates()["damaged_count"] == 0


def test_memories_valence_and_metadata_damage_leave_figures_and_reads_whole(open_db, path):
    """A damaged memory leaves every figure of the entity reads; stored
    metadata nested to the read bound (deeper than the interpreter's
    recursion limit) reads back everywhere, a pack's recall included."""
    db = open_db(path, 64)
    rids = [db.record(f"Alice met Bob at the vault, visit {i}", domain=f"d{i}",
                      namespace="other" if i == 0 else "support") for i in range(4)]
    db.relate("Alice", "Bob", "knows", 1.0)
    db.backfill_memory_entities()
    db.close()
    gc.collect()
    deep = "[" * 999 + "]" * 999
    with sqlite3.connect(path) as plain:
        plain.execute("UPDATE memories SET valence = CAST(CAST(valence AS TEXT) AS BLOB) "
                      "WHERE rid = ?", (rids[0],))
        plain.execute("UPDATE memories SET metadata = ? WHERE rid = ?",
                      ('{"a": ' + deep + "}", rids[1]))
    plain.close()

    again = open_db(path, 64)
    assert again.entity_profile("Alice")["mention_count"] == 3
    depth = again.relationship_depth("Alice")
    assert depth["memories_mentioning"] == 3 and "d0" not in depth["domains_spanning"]

    def depth_of(metadata):
        value, levels = metadata["a"], 2  # the object and its first list
        while value:
            (value,), levels = value, levels + 1
        return levels

    assert depth_of(again.get(rids[1])["metadata"]) == 1000
    listed = {m["rid"]: m for m in again.list_memories(limit=10)["memories"]}
    assert depth_of(listed[rids[1]]["metadata"]) == 1000 and rids[0] not in listed
    hits = {h["rid"]: h for h in again.recall_text("Alice vault visit 1", top_k=4)}
    assert depth_of(hits[rids[1]]["metadata"]) == 1000
    pack = str(os.path.join(os.path.dirname(path), "deep.vdbpack"))
    again.seal_pack(pack, "deep", "1.0", "acme", namespace="support")
    host = open_db(os.path.join(os.path.dirname(path), "host.db"), 64)
    host.mount_pack(pack)
    served = [h for h in host.recall_text("Alice vault visit 1", top_k=4)
              if h["why_retrieved"][-1] == "pack:deep"]
    assert [depth_of(h["metadata"]) for h in served if h["rid"] == rids[1]] == [1000]


def test_a_clear_value_of_the_sealed_shape_reads_as_damage(open_db, path):
    # The sealed form carries no marker: a value stored in clear before its
    # field was sealed reads as stored unless it is padded base64 of at
    # least 40 characters, which is taken for sealed.
    db = open_db(path, 64, encryption_key=KEY)
    rid = db.record("an old memo")
    shaped = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk"
    db._conn.execute("UPDATE memories SET source = ? WHERE rid = ?", (shaped, rid))
    db._conn.execute("UPDATE memories SET emotional_state = ? WHERE rid = ?",
                     ("a calm mood of well over forty characters", rid))
    with pytest.raises(RuntimeError, match="its stored source cannot be opened"):
        db.get(rid)
    db._conn.execute("UPDATE memories SET source = 'legacy' WHERE rid = ?", (rid,))
    memory = db.get(rid)
    assert (memory["source"], memory["emotional_state"]) == (
        "legacy", "a calm mood of well over forty characters")


def test_free_text_users_type_is_sealed_and_reads_back(open_db, path):
    # Lowercase inside sentences: no entity is made of it. A space, which no
    # sealed value, id or number holds.
    secret = "quokka wombat"
    db = open_db(path, 64, encryption_key=KEY)
    rid = db.record(f"the {secret} memo is filed", source=f"{secret} source",
                    emotional_state=f"{secret} mood", idempotency_key=f"{secret} key")
    other = db.record("the filing memo")
    queued = db.record_batch([{"text": "the batch memo", "embedding": [0.5] * 64,
                               "source": f"{secret} batch source",
                               "emotional_state": f"{secret} batch mood",
                               "idempotency_key": f"{secret} batch key"}])[0]
    db.record_turn("desk", f"{secret} role", "hello")
    db.trust_publisher("ab" * 32, label=f"{secret} label")
    session = db.session_start("desk", metadata={"note": f"{secret} metadata"})
    db.session_end(session, summary=f"{secret} summary")
    db.correct(rid, f"{secret} reason", new_text="the corrected memo is filed")
    db.recall_feedback(rid, f"{secret} feedback")
    db._log_op("note", None, {"text": f"{secret} payload"})
    for conflict, note in (("c1", "resolved"), ("c2", "dismissed")):
        db._conn.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, detected_at, "
            "detected_by, detection_reason, hlc, origin_actor) VALUES (?, 'value', ?, ?, 0, "
            "'test', 'test', zeroblob(16), 'test')", (conflict, rid, other))
    db.resolve_conflict("c1", "keep_both", resolution_note=f"{secret} resolved note")
    db.dismiss_conflict("c2", note=f"{secret} dismissed note")
    db.close()
    gc.collect()

    assert values_holding(path, secret) == []

    again = open_db(path, 64, encryption_key=KEY)
    assert again.history(rid)[0]["reason"] == f"{secret} reason"
    (ended,) = again.session_history("desk")
    assert ended["summary"] == f"{secret} summary"
    assert ended["metadata"] == {"note": f"{secret} metadata"}
    assert again.get_conflict("c1")["resolution_note"] == f"{secret} resolved note"
    assert again.get_conflict("c2")["resolution_note"] == f"{secret} dismissed note"
    memory = again.get(rid)
    assert (memory["source"], memory["emotional_state"]) == (f"{secret} source", f"{secret} mood")
    [hit] = again.recall_text("the batch memo", top_k=1, source=f"{secret} batch source")
    assert (hit["rid"], hit["emotional_state"]) == (queued, f"{secret} batch mood")
    assert [t["role"] for t in again.recent_turns("desk")] == [f"{secret} role"]
    assert again.trusted_publishers()[0]["label"] == f"{secret} label"
    # A retried keyed write still finds its first write, and only it.
    retry = dict(source=f"{secret} source", emotional_state=f"{secret} mood",
                 idempotency_key=f"{secret} key")
    assert again.record(f"the {secret} memo is filed", **retry) == rid
    with pytest.raises(vexlordb.IdempotencyConflict):
        again.record("another memo", **retry)
    # Peers receive the record's fields as they were given.
    [sent] = [op["payload"] for op in again.extract_ops_since()
              if op["op_type"] == "record" and op["target_rid"] == rid]
    assert (sent["source"], sent["emotional_state"], sent["idempotency_key"]) == (
        f"{secret} source", f"{secret} mood", f"{secret} key")


def test_fields_stored_plain_before_they_were_sealed_still_read_and_replay(open_db, path):
    db = open_db(path, 64, encryption_key=KEY)
    rid = db.record("the old memo", source="legacy", emotional_state="calm",
                    idempotency_key="old key")
    db.record_turn("desk", "user", "hello")
    db.trust_publisher("ab" * 32, label="old label")
    # As an earlier version stored them: in the clear.
    for sql in ("UPDATE memories SET source = 'legacy', emotional_state = 'calm', "
                "idempotency_key = 'old key'",
                "UPDATE idempotency_claims SET idempotency_key = 'old key'",
                "UPDATE conversation_turns SET role = 'user'",
                "UPDATE trusted_publishers SET label = 'old label'"):
        db._conn.execute(sql)
    db.close()
    gc.collect()

    again = open_db(path, 64, encryption_key=KEY)
    memory = again.get(rid)
    assert (memory["source"], memory["emotional_state"]) == ("legacy", "calm")
    assert [r["rid"] for r in again.recall_text("the old memo", source="legacy")] == [rid]
    assert [t["role"] for t in again.recent_turns("desk")] == ["user"]
    assert again.trusted_publishers()[0]["label"] == "old label"
    assert again.record("the old memo", source="legacy", emotional_state="calm",
                        idempotency_key="old key") == rid
    with pytest.raises(vexlordb.IdempotencyConflict):
        again.record("a new memo", idempotency_key="old key")
    claims = again._conn.execute("SELECT COUNT(*) AS n FROM idempotency_claims").fetchone()
    assert claims["n"] == 1


def test_a_peer_stores_received_record_fields_sealed_under_its_own_key(open_db, tmp_path):
    secret = "quokka wombat"
    a = open_db(str(tmp_path / "a.db"), 64, encryption_key=KEY)
    rid = a.record("a shared memo", source=f"{secret} source", emotional_state=f"{secret} mood",
                   idempotency_key=f"{secret} key")
    b_path = str(tmp_path / "b.db")
    b = open_db(b_path, 64, encryption_key=bytes(32))
    b.apply_ops(a.extract_ops_since())
    memory = b.get(rid)
    assert (memory["source"], memory["emotional_state"]) == (f"{secret} source", f"{secret} mood")
    [sent] = [op["payload"] for op in b.extract_ops_since() if op["target_rid"] == rid]
    assert sent["idempotency_key"] == f"{secret} key"
    b.close()
    gc.collect()
    assert values_holding(b_path, secret) == []


def test_a_refused_open_leaves_an_existing_database_unchanged(path):
    db = vexlordb.VexlorDB(path, 4)
    db.record("kept", embedding=[1.0, 0.0, 0.0, 0.0])
    db.close()
    gc.collect()
    with sqlite3.connect(path) as plain:  # a row the graph cannot load
        plain.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, "
                      "mention_count) VALUES ('x', 'unknown', 0, 0, -1)")
    plain.close()
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError, match="^database error"):
        vexlordb.VexlorDB(path, 4)
    gc.collect()
    assert open(path, "rb").read() == before
    assert not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") == 0


# What an open at the wrong dimension stored, before such opens were refused.
STORED_AT_384 = (
    "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
    "last_access, embedding) VALUES ('m384', 'episodic', 'Alice likes tea.', 0, 0, 0.5, 1, 0, "
    "zeroblob(1536))"
)


@pytest.mark.parametrize("fault_left_384", [False, True], ids=["64", "64 and 384"])
def test_an_open_at_another_dimension_than_the_first_vectors_is_refused_and_changes_nothing(
        path, fault_left_384):
    db = vexlordb.VexlorDB.with_default(path)
    first = db.record_text("The billing service runs on Kubernetes.")
    if fault_left_384:
        db._conn.execute(STORED_AT_384)
    db.close()
    gc.collect()
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError) as info:
        vexlordb.VexlorDB(path, 384, embedder=Hash384())
    also = ("; it also holds 1 memory at dimension 384, stored by an earlier open at the wrong "
            "dimension" if fault_left_384 else "")
    assert str(info.value) == (
        "invalid input: this database cannot be opened at embedding dimension 384: its vectors "
        f"have dimension 64 (1 memory){also}. Open it with embedding_dim=64 and an embedder of "
        "that dimension (VexlorDB.with_default(path) attaches the built-in one)"
    )
    gc.collect()
    assert open(path, "rb").read() == before
    assert not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") == 0
    # At the first vector's dimension it opens; the others stay readable,
    # out of vector recall.
    db = vexlordb.VexlorDB.with_default(path)
    try:
        stats = db.stats()
        assert (stats["active_memories"], stats["vec_index_entries"]) == (1 + fault_left_384, 1)
        assert [r["rid"] for r in db.recall_text("billing service", top_k=1)] == [first]
        if fault_left_384:
            assert db.get("m384")["text"] == "Alice likes tea."
    finally:
        db.close()


def test_a_file_without_vectors_opens_at_any_dimension(path):
    db = vexlordb.VexlorDB.with_default(path)
    db.embed("stores the built-in model's identity, and no vector")
    db.close()
    gc.collect()
    db = vexlordb.VexlorDB(path, 384, embedder=Hash384())
    try:
        assert db.embedder_identity()["dim"] == 64
        db.record_text("The billing service runs on Kubernetes.")
    finally:
        db.close()
    gc.collect()
    with pytest.raises(RuntimeError, match=r"^invalid input: this database cannot be opened at "
                       r"embedding dimension 64: its vectors have dimension 384 \(1 memory\)"):
        vexlordb.VexlorDB.with_default(path)


def test_a_file_cut_short_inside_a_page_is_refused_at_open(path):
    db = vexlordb.VexlorDB(path, 4)
    db.record("kept", embedding=[1.0, 0.0, 0.0, 0.0])
    db.close()
    gc.collect()
    size = os.path.getsize(path)
    os.truncate(path, size - 100)
    with pytest.raises(RuntimeError) as info:
        vexlordb.VexlorDB(path, 4)
    page = 4096 if size % 4096 == 0 else None
    assert str(info.value).startswith(f"database error: database file is cut short: {size - 100} bytes")
    assert page is None or str(info.value).endswith(f"{page}-byte pages")
    assert os.path.getsize(path) == size - 100


def test_with_default_embeds_with_the_builtin_model(open_db, path):
    db = vexlordb.VexlorDB.with_default(path)
    try:
        assert db.has_embedder() is True
        vector = vexlordb._vexlordb_native._testing.embed_text(db, "hello world")
        assert len(vector) == 64
        assert abs(sum(x * x for x in vector) - 1.0) < 1e-4
    finally:
        db.close()
    with pytest.raises(TypeError, match="argument 'db_path'"):
        vexlordb.VexlorDB.with_default(None)


MODEL_DIR_REFUSAL = (
    "model_dir needs a local model runtime, which this build does not include; use "
    "VexlorDB.with_default(path) for the built-in model or pass an embedder object"
)


@pytest.mark.parametrize(
    "open_call, exc, message",
    [
        (lambda d: vexlordb.VexlorDB(os.path.join(d, "mydb\x00.evil")), ValueError, "argument 'db_path': embedded null character"),
        (lambda d: vexlordb.VexlorDB.with_default(os.path.join(d, "mydb\x00.evil")), ValueError, "argument 'db_path': embedded null character"),
        (lambda d: vexlordb.VexlorDB(os.path.join(d, "mydb"), model_dir=d), RuntimeError, MODEL_DIR_REFUSAL),
    ],
    ids=["nul-path", "nul-path-with-default", "model-dir"],
)
def test_refused_opens_create_no_file(tmp_path, open_call, exc, message):
    with pytest.raises(exc) as info:
        open_call(os.fspath(tmp_path))
    assert type(info.value) is exc and str(info.value) == message
    gc.collect()
    assert os.listdir(tmp_path) == []


def test_an_existing_file_is_left_unchanged_by_a_refused_open(path, tmp_path):
    with sqlite3.connect(path) as plain:
        plain.execute("CREATE TABLE keep (x)")
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError, match="^model_dir needs"):
        vexlordb.VexlorDB(path, model_dir=os.fspath(tmp_path))
    gc.collect()
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["test.db"]


def test_the_class_has_no_init_of_its_own(open_db, path):
    cls = vexlordb.VexlorDB
    assert "__init__" not in cls.__dict__
    assert cls.__init__ is object.__init__
    db = open_db(db_path=path, embedding_dim=8, embedder=None, encryption_key=None, model_dir=None)
    assert db.stats()["active_memories"] == 0
    # Construction is __new__ alone: calling __init__ again changes nothing.
    db.__init__()
    assert db.stats()["active_memories"] == 0


def test_engine_errors_at_open_arrive_by_kind(tmp_path):
    bad = tmp_path / "not-a-db"
    bad.write_bytes(b"this is not a database file" * 100)
    with pytest.raises(RuntimeError) as info:
        vexlordb.VexlorDB(os.fspath(bad))
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("database error: ")


# ---------------------------------------------------------------------------
# Close and deallocation

# Members that need an open engine, with arguments that pass conversion.
NEEDS_OPEN = [
    ("stats", ()),
    ("_log_op", ("note", None, {})),
    ("has_embedder", ()),
    ("set_embedder_named", ("potion-base-8M",)),
    ("status_read_policy", ()),
    ("set_status_read_policy", (True,)),
    ("provenance_gate_mode", ()),
    ("set_provenance_gate_mode", ("warn",)),
]


def test_close_twice_and_every_member_afterwards(db):
    assert db.close() is None
    assert db.close() is None
    for name, args in NEEDS_OPEN:
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            getattr(db, name)(*args)
    for prop in ("_conn", "actor_id", "is_encrypted"):
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            getattr(db, prop)
    # Argument errors come before the closed check.
    with pytest.raises(TypeError, match="argument 'namespace'"):
        db.stats(1)
    with pytest.raises(vexlordb.ProvenanceInconsistent):
        db.set_provenance_gate_mode("sometimes")
    # set_embedder only touches the host embedder and works when closed.
    db.set_embedder(ListEmbedder([0.5, 0.5]))


def test_dropping_the_last_reference_joins_every_worker_thread(path):
    before = process_threads()
    db = vexlordb.VexlorDB(path)
    mine = started_vexlordb_threads(before)
    # Materializers (cut to 15 bytes by Linux) and the compactor.
    assert len(mine) >= 3
    del db
    gc.collect()
    assert not (vexlordb_threads() & mine)


def test_an_embedder_referring_to_its_database_is_collected_with_it(path):
    class BackRef:
        def encode(self, text):
            return [0.0] * 384

    before = process_threads()
    host = BackRef()
    db = vexlordb.VexlorDB(path, embedder=host)
    host.db = db  # a reference cycle through the binding object
    mine = started_vexlordb_threads(before)
    del db, host
    gc.collect()
    assert mine and not (vexlordb_threads() & mine)


def test_close_joins_the_workers(path):
    before = process_threads()
    db = vexlordb.VexlorDB(path)
    mine = started_vexlordb_threads(before)
    assert mine
    db.close()
    assert not (vexlordb_threads() & mine)


def open_descriptors_of(path: str) -> list[str]:
    """The files among `path`, its -wal and its -shm that this process has open."""
    names = {os.path.realpath(path + suffix) for suffix in ("", "-wal", "-shm")}
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # closed meanwhile (the listing's own descriptor)
            continue
        if target in names:
            found.append(target)
    return found


def test_close_releases_every_file_of_the_database(path):
    # A worker's pass holding the engine at the moment of close() used to
    # leave the files open; several rounds give it chances to happen.
    for round_ in range(5):
        db = vexlordb.VexlorDB(path)
        for i in range(20):
            db._log_op("note", None, {"round": round_, "i": i})
        assert open_descriptors_of(path)
        db.close()
        assert open_descriptors_of(path) == []
        _retired.append(db)


class WarningsOf(logging.Handler):
    """Collects the warnings of the "vexlordb" loggers while it is installed."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record):
        self.messages.append(record.getMessage())

    def __enter__(self):
        logging.getLogger("vexlordb").addHandler(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger("vexlordb").removeHandler(self)


# In another process, so that no lock of this one counts: a write that must
# not wait (busy timeout 0) for the file's write lock.
WRITE_AT_ONCE = """
import sqlite3, sys
with sqlite3.connect(sys.argv[1], timeout=0) as other:
    other.execute("INSERT INTO notes VALUES ('from another process')")
print(sorted(r[0] for r in other.execute("SELECT b FROM notes")))
"""


def test_close_closes_the_proxies_and_rolls_back_their_open_transaction(path):
    db = vexlordb.VexlorDB(path)
    conn = db._conn
    conn.executescript("CREATE TABLE notes (b TEXT); INSERT INTO notes VALUES ('committed');")
    cursor = conn.execute("SELECT b FROM notes")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO notes VALUES ('pending')")
    with WarningsOf() as warned:
        assert db.close() is None
    assert warned.messages == [
        "a transaction begun through the SQL proxy (VexlorDB._conn) was still open at close(); "
        f"it was rolled back path={path}"]
    refused = f"^VexlorDB is closed: the database '{re.escape(path)}' was closed by close\\(\\), and "
    for call in (lambda: conn.execute("SELECT 1"), lambda: conn.executescript("SELECT 1;"),
                 conn.commit, lambda: conn.execute("ROLLBACK")):
        with pytest.raises(RuntimeError, match=refused + "this SQL proxy"):
            call()
    for call in (cursor.fetchall, cursor.fetchone):
        with pytest.raises(RuntimeError, match=refused + "this cursor"):
            call()
    # The proxy still lives, yet nothing of the file is held.
    assert open_descriptors_of(path) == []
    written = subprocess.run([sys.executable, "-c", WRITE_AT_ONCE, path], capture_output=True,
                             text=True, timeout=60)
    assert written.stdout.strip() == "['committed', 'from another process']", written.stderr
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        db._conn
    del conn, cursor
    gc.collect()


def test_a_proxy_outlives_a_database_object_released_without_close(path):
    db = vexlordb.VexlorDB(path)
    conn = db._conn
    conn.execute("CREATE TABLE t (x INTEGER)")
    del db
    gc.collect()
    conn.execute("INSERT INTO t VALUES (1)")
    assert conn.execute("SELECT x FROM t").fetchall() == [{"x": 1}]
    assert open_descriptors_of(path)
    del conn
    gc.collect()
    assert open_descriptors_of(path) == []  # the proxy was the last holder
    with sqlite3.connect(path) as plain:
        assert plain.execute("SELECT x FROM t").fetchall() == [(1,)]
    plain.close()


# ---------------------------------------------------------------------------
# Embedders and borrow rules


class ListEmbedder:
    def __init__(self, vector):
        self.vector = vector
        self.calls = 0

    def encode(self, text):
        self.calls += 1
        return self.vector


class RaisingEmbedder:
    def __init__(self, error_type, message):
        self.error_type = error_type
        self.message = message

    def encode(self, text):
        raise self.error_type(self.message)


class ArrayLike:
    """Not a sequence, but converts through tolist()."""

    def __init__(self, values):
        self.values = values

    def tolist(self):
        return list(self.values)


def test_set_embedder_accepts_lists_arrays_and_tolist_objects(open_db):
    np = pytest.importorskip("numpy")
    db = open_db(":memory:", 2)
    for result in ([0.1, 0.2], np.array([0.1, 0.2], dtype=np.float32), ArrayLike([1, 2])):
        db.set_embedder(ListEmbedder(result))
        assert db.has_embedder() is True


@pytest.mark.parametrize(
    "embedder, fragment",
    [
        ("all-MiniLM-L6-v2", "calling .encode('__vexlordb_probe__') raised: LookupError: "),
        (object(), "raised: AttributeError: 'object' object has no attribute 'encode'"),
        (ListEmbedder(None), "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric."),
        (ListEmbedder("abc"), "got non-numeric"),
        (ListEmbedder(ArrayLike(["x"])), "got non-numeric"),
        (RaisingEmbedder(ValueError, "bad \udcff"), "raised: ValueError: bad \\udcff). Hint: "),
    ],
)
def test_set_embedder_refusals_keep_the_previous_embedder(open_db, embedder, fragment):
    db = open_db(":memory:", 1)
    previous = ListEmbedder([1.0])
    db.set_embedder(previous)
    with pytest.raises(TypeError) as info:
        db.set_embedder(embedder)
    assert fragment in str(info.value)
    assert vexlordb._vexlordb_native._testing.embed_text(db, "x") == [1.0]


def test_reentrant_call_during_set_embedder_fails_at_once(db):
    seen = []

    class Reentrant:
        def encode(self, text):
            try:
                db.stats()
            except RuntimeError as e:
                seen.append(str(e))
            return [0.0] * 384

    db.set_embedder(Reentrant())
    assert seen == ["Already mutably borrowed"]


def test_shared_calls_nest_and_an_exclusive_call_inside_one_fails(db):
    seen = []

    class Reenters:
        # _log_op (shared) reads this integer through __index__, inside the call.
        def __index__(self):
            seen.append(db.stats()["operations"])  # shared inside shared: fine
            try:
                db.close()
            except RuntimeError as e:
                seen.append(str(e))
            return 1

    db._log_op("note", None, {"x": Reenters()})
    assert seen == [0, "Already borrowed"]
    assert db.stats()["operations"] == 1  # still open


def test_set_embedder_named_needs_exclusive_access_and_restarts_workers(open_db, tmp_path, monkeypatch):
    # The model is in the cache, so nothing is downloaded.
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    cache_builtin_model(tmp_path)
    native._testing.set_model_source(base_url="https://127.0.0.1:1/", pins={MODEL: ("0" * 64, 64)})
    try:
        base = process_threads()
        db = open_db(":memory:", 64)
        first = started_vexlordb_threads(base)
        conn = db._conn
        before_call = process_threads()
        with pytest.raises(RuntimeError, match="^set_embedder_named requires exclusive access"):
            db.set_embedder_named(MODEL)
        fresh = started_vexlordb_threads(before_call)
        assert len(fresh) >= 3 and not (vexlordb_threads() & first)  # fresh workers replace the first
        del conn
        gc.collect()
        db.set_embedder_named(MODEL)
        assert db.has_embedder()
        with pytest.raises(RuntimeError, match="unknown embedder name"):
            db.set_embedder_named("nope")
        assert db.stats()["active_memories"] == 0
    finally:
        native._testing.set_model_source()


# ---------------------------------------------------------------------------
# Core members


def test_stats_has_its_keys_in_order(db):
    stats = db.stats()
    assert list(stats) == [
        "active_memories",
        "consolidated_memories",
        "tombstoned_memories",
        "archived_memories",
        "edges",
        "entities",
        "operations",
        "open_conflicts",
        "resolved_conflicts",
        "pending_triggers",
        "active_patterns",
        "scoring_cache_entries",
        "vec_index_entries",
        "graph_index_entities",
        "graph_index_edges",
        "status_read_policy",
        "superseded_records",
        "superseded_served_since_boot",
        "provenance_gate_mode",
        "provenance_flagged_since_boot",
        "awaiting_embedding",
        "recall_bookkeeping_dropped_since_boot",
    ]
    assert all(type(v) is int for k, v in stats.items() if k not in ("status_read_policy", "provenance_gate_mode"))
    assert db.stats("some-namespace")["active_memories"] == 0


def test_log_op_appends_an_entry_with_sorted_compact_payload(db):
    op_id = db._log_op("note", "rid-1", {"b": 1, "a": [True, None, 1.5]})
    row = db._conn.execute("SELECT op_type, target_rid, payload FROM oplog WHERE op_id = ?", (op_id,)).fetchone()
    assert row == {"op_type": "note", "target_rid": "rid-1", "payload": '{"a":[true,null,1.5],"b":1}'}
    assert db._log_op("note", None, {}) != op_id
    with pytest.raises(TypeError, match="^argument 'payload': "):
        db._log_op("note", None, [1, 2])
    before = db.stats()["operations"]
    with pytest.raises(TypeError):
        db._log_op("note", None, {1: "non-str key"})
    assert db.stats()["operations"] == before  # nothing appended


def test_policies_round_trip(db):
    db.set_status_read_policy(False)
    assert db.status_read_policy() is False
    assert db.stats()["status_read_policy"] == "legacy"
    db.set_status_read_policy(True)
    assert db.status_read_policy() is True
    with pytest.raises(TypeError, match="^argument 'exclude_superseded': "):
        db.set_status_read_policy(1)

    db.set_provenance_gate_mode("  WARN ")
    assert db.provenance_gate_mode() == "warn"
    assert db.stats()["provenance_gate_mode"] == "warn"
    with pytest.raises(vexlordb.ProvenanceInconsistent) as info:
        db.set_provenance_gate_mode("sometimes")
    assert str(info.value).startswith("provenance rejected at ")
    assert db.provenance_gate_mode() == "warn"


def test_policies_are_durable(open_db, path):
    db = open_db(path)
    db.set_provenance_gate_mode("off")
    db.set_status_read_policy(False)
    db.close()
    gc.collect()
    again = open_db(path)
    assert again.provenance_gate_mode() == "off"
    assert again.status_read_policy() is False


def test_refusals_keep_their_text_and_class_and_say_what_to_do(tmp_path):
    """Each text starts as it always did (callers may match it) and ends with
    what to do; each keeps its exception class."""
    encrypted = str(tmp_path / "sealed.db")
    vexlordb.VexlorDB(encrypted, 4, encryption_key=KEY).close()
    gc.collect()
    db = vexlordb.VexlorDB(embedding_dim=384)
    active = db.session_start("ns", "agent")
    missing_folder = str(tmp_path / "no" / "such" / "folder" / "m.db")
    cases = [
        (lambda: db.record("no embedder here"),
         "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder().",
         ["VexlorDB.with_default(path)", "embedding_dim=64"]),
        (lambda: vexlordb.VexlorDB(encrypted, 4),
         "encryption error: database is encrypted but no master_key provided",
         ["encryption_key"]),
        (lambda: vexlordb.VexlorDB.with_default(missing_folder),
         "database error: unable to open database file",
         [missing_folder, "folder must exist"]),
        (lambda: db.session_end("nope"),
         "database error: Query returned no rows",
         ["no session has the id 'nope'"]),
        (lambda: db.session_start("ns", "agent"),
         "session conflict: active session already exists for namespace=ns, client_id=agent",
         [f"its session id is {active}", "session_end()"]),
    ]
    for call, text, hints in cases:
        with pytest.raises(RuntimeError) as refused:
            call()
        assert type(refused.value) is RuntimeError
        message = str(refused.value)
        assert message.startswith(text), message
        assert all(hint in message for hint in hints), message
    assert not (tmp_path / "no").exists()
    db.close()
