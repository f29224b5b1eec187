"""The link and forget members: link, unlink, linked_records and forget."""

from __future__ import annotations

import inspect
import json

import pytest

import vexlordb

CLOSED = "VexlorDB is closed"


def insert_memory(db, rid: str, namespace: str = "default", status: str = "active") -> None:
    """A memory row written directly, as a host could before recording existed."""
    db._conn.execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
        "consolidation_status) VALUES (?, 'a memory', 0, 0, 0, ?, ?)",
        (rid, namespace, status),
    )


def rows(db, sql: str, params: tuple = ()) -> list[dict]:
    return db._conn.execute(sql, params).fetchall()


def status_of(db, rid: str) -> str:
    return rows(db, "SELECT consolidation_status FROM memories WHERE rid = ?", (rid,))[0][
        "consolidation_status"
    ]


# ---------------------------------------------------------------------------
# Signatures, argument errors and the closed check


@pytest.mark.parametrize(
    ("name", "signature"),
    [
        ("forget", "(rid)"),
        ("link", "(source_rid, target_rid, link_type)"),
        ("unlink", "(source_rid, target_rid, link_type)"),
        ("linked_records", "(rid, direction='both', link_type=None)"),
    ],
)
def test_signatures(shared_db, name, signature):
    assert getattr(vexlordb.VexlorDB, name).__text_signature__ == signature.replace("(", "($self, ", 1)
    assert str(inspect.signature(getattr(shared_db, name))) == signature


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda db: db.forget(1), "argument 'rid'"),
        (lambda db: db.forget(None), "argument 'rid'"),
        (lambda db: db.link(b"a", "b", "supports"), "argument 'source_rid'"),
        (lambda db: db.link("a", None, "supports"), "argument 'target_rid'"),
        (lambda db: db.link("a", "b", 3), "argument 'link_type'"),
        (lambda db: db.unlink("a", ["b"], "supports"), "argument 'target_rid'"),
        (lambda db: db.unlink("a", "b", None), "argument 'link_type'"),
        (lambda db: db.linked_records(7), "argument 'rid'"),
        (lambda db: db.linked_records("a", None), "argument 'direction'"),
        (lambda db: db.linked_records("a", link_type=1.5), "argument 'link_type'"),
        (lambda db: db.forget(), "rid"),
        (lambda db: db.link("a", "b"), "link_type"),
        (lambda db: db.unlink("a", "b", "supports", "extra"), "positional"),
        (lambda db: db.linked_records("a", rid="b"), "rid"),
        (lambda db: db.forget(rid="a", reason="x"), "reason"),
    ],
)
def test_argument_errors_are_type_errors_naming_the_parameter(shared_db, call, message):
    with pytest.raises(TypeError, match=message):
        call(shared_db)


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.forget("a"),
        lambda db: db.link("a", "b", "supports"),
        lambda db: db.unlink("a", "b", "supports"),
        lambda db: db.linked_records("a"),
        lambda db: db.linked_records("a", "sideways"),  # the closed check comes first
    ],
)
def test_closed_object_refuses(open_db, call):
    db = open_db()
    db.close()
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        call(db)


@pytest.mark.parametrize(
    ("direction", "shown"),
    [
        ("Both", '"Both"'),
        ("out", '"out"'),
        ("", '""'),
        ('say "hi"\\', '"say \\"hi\\"\\\\"'),
        ("a\nb\tc\x01", '"a\\nb\\tc\\u{1}"'),
    ],
)
def test_invalid_direction_is_a_value_error(shared_db, direction, shown):
    expected = f'linked_records: invalid direction {shown}; expected "outbound" | "inbound" | "both"'
    with pytest.raises(ValueError) as info:
        shared_db.linked_records("a", direction)
    assert str(info.value) == expected


# ---------------------------------------------------------------------------
# Result shapes


def test_result_shapes(db):
    insert_memory(db, "m1")
    link_id = db.link("m1", "m2", "supports")
    db.link("m3", "m1", "contradicts")
    listed = db.linked_records("m1")
    shapes = [
        (link_id, str),
        (db.link("m1", "m2", "supports"), str),
        (db.unlink("x", "y", "supports"), bool),
        (db.forget("nobody"), bool),
        (listed, list),
    ]
    for value, kind in shapes:
        assert type(value) is kind
    assert len(link_id) == 36
    assert [list(d) for d in listed] == [["rid", "link_type", "created_at", "direction"]] * 2
    for d in listed:
        assert [type(v) for v in d.values()] == [str, str, float, str]
    assert [(d["rid"], d["link_type"], d["direction"]) for d in listed] == [
        ("m2", "supports", "outbound"),
        ("m3", "contradicts", "inbound"),
    ]


# ---------------------------------------------------------------------------
# Links


def test_link_is_idempotent_and_unlink_reports_a_change(db):
    first = db.link("a", "b", "cites")  # not one of the six: a custom type
    assert db.link("a", "b", "custom:cites") == first
    assert rows(db, "SELECT link_type FROM record_links") == [{"link_type": "custom:cites"}]
    assert db.unlink("a", "b", "cites") is True
    assert db.unlink("a", "b", "cites") is False
    assert db.link("a", "b", "cites") != first
    ops = [r["op_type"] for r in rows(db, "SELECT op_type FROM oplog ORDER BY hlc")]
    assert ops == ["link", "unlink", "link"]


@pytest.mark.parametrize(
    ("source", "target", "link_type", "message"),
    [
        ("", "b", "supports", "invalid input: link: source_rid must be non-empty"),
        ("a", "", "supports", "invalid input: link: target_rid must be non-empty"),
        ("a", "a", "supports", "invalid input: link: a record cannot link to itself"),
        ("s", "nowhere", "supersedes", "invalid link endpoints: supersedes target nowhere not found"),
        (
            "s",
            "other",
            "supersedes",
            "invalid link endpoints: supersedes endpoints must share a namespace (default vs b)",
        ),
        (
            "s",
            "dead",
            "supersedes",
            "invalid link endpoints: supersedes endpoints must be live (source active, target "
            "tombstoned)",
        ),
    ],
)
def test_refused_links_raise_and_write_nothing(db, source, target, link_type, message):
    insert_memory(db, "s")
    insert_memory(db, "other", namespace="b")
    insert_memory(db, "dead", status="tombstoned")
    with pytest.raises(RuntimeError) as info:
        db.link(source, target, link_type)
    assert str(info.value) == message
    assert rows(db, "SELECT COUNT(*) AS n FROM record_links") == [{"n": 0}]
    assert rows(db, "SELECT COUNT(*) AS n FROM oplog") == [{"n": 0}]


def test_supersedes_chain_conflict_cycle_and_retraction(db):
    for rid in ("v1", "v2", "v3"):
        insert_memory(db, rid)
    edge = db.link("v2", "v1", "supersedes")
    with pytest.raises(RuntimeError) as info:
        db.link("v3", "v1", "supersedes")
    assert str(info.value) == (
        f"supersede conflict: v1 already has an active successor v2 (edge {edge}); dispute it or "
        "supersede the successor instead"
    )
    with pytest.raises(RuntimeError, match="^supersede cycle: linking v1 -> v2 would create a cycle$"):
        db.link("v1", "v2", "supersedes")
    assert db.unlink("v2", "v1", "supersedes") is True
    assert rows(db, "SELECT selection_state FROM record_links") == [{"selection_state": "retracted"}]
    # The retracted link is not revived, and not reported as made.
    with pytest.raises(RuntimeError, match="but is not live .*selection_state retracted"):
        db.link("v2", "v1", "supersedes")
    assert db.linked_records("v1") == []
    assert db.link("v3", "v1", "supersedes")
    assert [d["rid"] for d in db.linked_records("v1", "inbound", "supersedes")] == ["v3"]


def test_linked_records_directions_and_filters(db):
    db.link("A", "B", "contradicts")
    db.link("C", "A", "contradicts")
    db.link("A", "D", "supports")
    db.link("A", "E", "custom:supports")

    def listed(*args):
        return [(d["rid"], d["direction"]) for d in db.linked_records("A", *args)]

    assert listed("outbound") == [("B", "outbound"), ("D", "outbound"), ("E", "outbound"), ("C", "inbound")]
    assert listed("inbound") == [("C", "inbound"), ("B", "outbound")]
    assert listed() == [("B", "outbound"), ("D", "outbound"), ("E", "outbound"), ("C", "inbound")]
    assert listed("outbound", "supports") == [("D", "outbound")]
    assert listed("outbound", "custom:supports") == [("E", "outbound")]
    assert listed("both", "Supports") == []  # a custom type of that name
    assert listed("inbound", "contradicts") == [("C", "inbound"), ("B", "outbound")]


# ---------------------------------------------------------------------------
# Forget


def test_forget_tombstones_once_and_logs_once(db):
    insert_memory(db, "m1", namespace="ns")
    db.link("m1", "x", "supports")
    db.link("y", "m1", "supports")
    assert db.forget("m1") is True
    assert status_of(db, "m1") == "tombstoned"
    assert db.forget("m1") is False
    assert db.forget("never-stored") is False
    entries = rows(db, "SELECT target_rid, payload FROM oplog WHERE op_type = 'forget'")
    assert len(entries) == 1 and entries[0]["target_rid"] == "m1"
    payload = json.loads(entries[0]["payload"])
    assert list(payload) == ["reason", "rid", "updated_at_unix_micros"]
    assert payload["reason"] is None and payload["rid"] == "m1"
    updated = rows(db, "SELECT updated_at FROM memories WHERE rid = 'm1'")[0]["updated_at"]
    assert updated == payload["updated_at_unix_micros"] / 1e6
    assert [r["status"] for r in rows(db, "SELECT status FROM record_links ORDER BY source_rid")] == [
        "broken_source_forgotten",
        "broken_target_forgotten",
    ]
    assert db.linked_records("x") == [] and db.linked_records("y") == []
    assert db.stats()["tombstoned_memories"] == 1
