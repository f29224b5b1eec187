"""Recall's superseded answers (current_status, superseded_by, the drop under
the read policy) follow the supersedes rows through every writer a host can
reach: links, a peer's links applied by replication, unlinks, forgets, SQL
through the connection proxy (committed or rolled back) and another process
writing to the same file."""

from __future__ import annotations

import os

from conftest import run_script

SUCCESSOR_SQL = (
    "SELECT source_rid FROM record_links WHERE target_rid = ? AND link_type = 'supersedes' "
    "AND status = 'active' AND selection_state = 'selected' ORDER BY rowid LIMIT 1")


def exchange(src, dst) -> None:
    mark = dst.get_peer_watermark(src.actor_id)
    ops = src.extract_ops_since(mark["hlc"] if mark else None, mark["op_id"] if mark else None)
    if ops:
        dst.apply_ops(ops)
        dst.set_peer_watermark(src.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])


def answers(db) -> dict[str, str | None]:
    """rid -> successor as recall reports it, checked against the rows and
    against what recall serves under the read policy."""
    hits = db.recall(query="office", top_k=10, include_superseded=True, skip_reinforce=True)
    out = {}
    for h in hits:
        row = db._conn.execute(SUCCESSOR_SQL, (h["rid"],)).fetchone()
        expected = row["source_rid"] if row else None
        assert h["superseded_by"] == expected, h["rid"]
        assert h["current_status"] == ("superseded" if expected else "active")
        out[h["rid"]] = expected
    served = {h["rid"] for h in db.recall(query="office", top_k=10, skip_reinforce=True)}
    assert served == {rid for rid, successor in out.items() if successor is None}
    return out


def test_recall_follows_every_writer_of_supersedes_rows(open_db, tmp_path):
    path = os.fspath(tmp_path / "links.db")
    db = open_db(path, 64)
    peer = open_db(":memory:", 64)
    old, new, newer, last = (db.record(f"the office moved to floor {n}") for n in (2, 3, 4, 5))
    exchange(db, peer)

    def another_process_links():
        result = run_script(f"""
            import vexlordb
            db = vexlordb.VexlorDB({path!r}, embedding_dim=64)
            db.link({last!r}, {newer!r}, "supersedes")
            db.close()
        """)
        assert result.returncode == 0, result.stderr

    def rolled_back_proxy_transaction():
        before = answers(db)
        db._conn.execute("BEGIN")
        db._conn.execute("DELETE FROM record_links WHERE link_type = 'supersedes'")
        db._conn.execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, "
                         "created_at, hlc, origin_actor) VALUES ('t', ?, ?, 'supersedes', 0, "
                         "x'00', 'host')", (old, last))
        db._conn.execute("ROLLBACK")
        assert answers(db) == before

    steps = [
        ("a link", lambda: db.link(new, old, "supersedes")),
        ("a peer's newer link, applied and folded in",
         lambda: (peer.link(newer, old, "supersedes"), exchange(peer, db))),
        ("the selected link unlinked", lambda: db.unlink(newer, old, "supersedes")),
        ("a proxy update", lambda: db._conn.execute(
            "UPDATE record_links SET status = 'inactive' WHERE link_type = 'supersedes'")),
        ("a proxy insert", lambda: db._conn.execute(
            "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, "
            "hlc, origin_actor) VALUES ('host', ?, ?, 'supersedes', 0, x'00', 'host')",
            (newer, new))),
        ("a proxy transaction rolled back", rolled_back_proxy_transaction),
        ("another process's link", another_process_links),
        ("the successor forgotten", lambda: db.forget(newer)),
    ]
    superseded = set()
    for name, write in steps:
        write()
        try:
            got = answers(db)
        except AssertionError as e:
            raise AssertionError(f"after {name}: {e}") from e
        superseded |= {rid for rid, successor in got.items() if successor}
    assert superseded == {old, new, newer}  # every step was seen to matter
