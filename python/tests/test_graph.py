"""The graph read methods: get_edges, search_entities, entity_profile and
relationship_depth."""

import time

import pytest
from conftest import drained

from vexlordb import _vexlordb_native as native


@pytest.fixture
def graph(db):
    """A database with three entities, two live claims and a tombstoned one,
    and memories linked to alice."""
    c = db._conn
    now = time.time()
    for name, etype, seen in [
        ("alice", "person", now - 10),
        ("acme", "org", now - 20),
        ("zoë ångström", "person", now - 30),
    ]:
        c.execute(
            "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
            "VALUES (?, ?, ?, ?, 1)",
            (name, etype, now - 3600, seen),
        )
    for cid, src, dst, rel, dead in [
        ("c1", "alice", "acme", "works_at", 0),
        ("c2", "zoë ångström", "alice", "knows", 0),
        ("c3", "alice", "bob", "knows", 1),
    ]:
        c.execute(
            "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned) "
            "VALUES (?, ?, ?, ?, 2.0, ?, ?)",
            (cid, src, dst, rel, now, dead),
        )
    for rid, age_days, valence, domain, emotion, session, ns in [
        ("m1", 4, 0.0, "work", "calm", "s1", "default"),
        ("m2", 3, 0.0, "work", "joy", "s1", "default"),
        ("m3", 2, 1.0, "home", "joy", None, "default"),
        ("m4", 1, 1.0, "general", None, "s2", "other"),
    ]:
        created = now - age_days * 86400
        c.execute(
            "INSERT INTO memories (rid, text, created_at, updated_at, last_access, valence, "
            "domain, emotional_state, session_id, namespace) VALUES (?, 'x', ?, ?, ?, ?, ?, ?, ?, ?)",
            (rid, created, created, created, valence, domain, emotion, session, ns),
        )
        c.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, 'alice')", (rid,))
    return db


def test_get_edges_lists_live_edges_as_dicts(graph):
    edges = sorted(graph.get_edges("alice"), key=lambda e: e["edge_id"])
    assert [list(e) for e in edges] == [["edge_id", "src", "dst", "rel_type", "weight"]] * 2
    assert edges == [
        {"edge_id": "c1", "src": "alice", "dst": "acme", "rel_type": "works_at", "weight": 2.0},
        {"edge_id": "c2", "src": "zoë ångström", "dst": "alice", "rel_type": "knows", "weight": 2.0},
    ]
    assert graph.get_edges(entity="bob") == []
    assert graph.get_edges("nobody") == []


@pytest.mark.parametrize(
    "kwargs, names",
    [
        ({}, ["alice", "acme", "zoë ångström"]),
        ({"limit": 2}, ["alice", "acme"]),
        ({"limit": 0}, []),
        ({"entity_type": "person"}, ["alice", "zoë ångström"]),
        ({"entity_type": "Person"}, []),
        ({"pattern": "A"}, ["alice", "acme"]),
        ({"pattern": "a_m"}, ["acme"]),
        ({"pattern": "ZOË ÅNGSTRÖM"}, ["zoë ångström"]),
        ({"pattern": "Ångström", "entity_type": "person"}, ["zoë ångström"]),
        ({"pattern": None, "entity_type": None, "limit": 1}, ["alice"]),
    ],
)
def test_search_entities(graph, kwargs, names):
    found = graph.search_entities(**kwargs)
    assert [e["name"] for e in found] == names
    for e in found:
        assert list(e) == ["name", "entity_type", "first_seen", "last_seen", "mention_count"]
        assert isinstance(e["mention_count"], int) and isinstance(e["first_seen"], float)


def test_search_entities_argument_errors(db):
    with pytest.raises(OverflowError):
        db.search_entities(limit=-1)
    with pytest.raises(TypeError):
        db.search_entities(limit=1.5)
    with pytest.raises(TypeError):
        db.search_entities(pattern=3)
    with pytest.raises(TypeError):
        db.search_entities(None, None, 20, 1)


def test_entity_profile(graph):
    p = graph.entity_profile("alice")
    assert list(p) == [
        "entity", "entity_type", "mention_count", "session_count", "domains", "avg_valence",
        "valence_trend", "dominant_emotion", "interaction_frequency", "last_mentioned_at",
        "first_seen", "window_days",
    ]
    assert p["entity"] == "alice" and p["entity_type"] == "person"
    assert p["mention_count"] == 4 and p["session_count"] == 2
    assert p["domains"][0] == {"domain": "work", "count": 2}
    assert sorted(d["domain"] for d in p["domains"]) == ["general", "home", "work"]
    assert p["avg_valence"] == 0.5 and p["valence_trend"] == 1.0
    assert p["dominant_emotion"] == "joy"
    assert p["window_days"] == 90.0 and p["interaction_frequency"] == pytest.approx(4 / 90)

    p = graph.entity_profile("alice", 2.5, "default")
    assert p["mention_count"] == 1 and p["dominant_emotion"] == "joy" and p["window_days"] == 2.5
    p = graph.entity_profile("alice", days=0)
    assert p["mention_count"] == 0 and p["dominant_emotion"] is None
    assert p["interaction_frequency"] == 0.0 and p["domains"] == []


def test_relationship_depth(graph):
    d = graph.relationship_depth("alice")
    assert list(d) == [
        "entity", "entity_type", "sessions_together", "memories_mentioning", "avg_valence",
        "domains_spanning", "relationship_types", "connection_count", "depth_score",
        "first_seen", "last_seen", "interaction_frequency",
    ]
    assert d["memories_mentioning"] == 4 and d["sessions_together"] == 2
    assert sorted(d["domains_spanning"]) == ["home", "work"]
    assert sorted(d["relationship_types"]) == ["knows", "works_at"]
    assert d["connection_count"] == 2
    assert 0.0 < d["depth_score"] < 1.0
    assert d["interaction_frequency"] == 4.0  # known for under a day

    d = graph.relationship_depth("alice", namespace="other")
    assert d["memories_mentioning"] == 1 and d["sessions_together"] == 1
    assert sorted(d["domains_spanning"]) == ["home", "work"]  # every namespace


@pytest.mark.parametrize("call", [
    lambda db: db.entity_profile("nobody"),
    lambda db: db.relationship_depth("nobody"),
])
def test_unknown_entity_raises_runtime_error(graph, call):
    with pytest.raises(RuntimeError):
        call(graph)


def test_the_entity_reads_see_what_was_recorded_before_them(open_db):
    # No worker extracts in the background: the reads extract first.
    db = open_db(":memory:", 4)
    native._testing.stop_workers(db)
    db.record("Alice Smith works at Acme Corp", embedding=[1.0, 0.0, 0.0, 0.0])
    db.record("Alice Smith moved to Oslo", embedding=[0.0, 1.0, 0.0, 0.0])
    assert db.entity_profile("Alice Smith")["mention_count"] == 2
    assert db.relationship_depth("Acme Corp")["memories_mentioning"] == 1


def test_closed_database(open_db):
    db = open_db()
    db.close()
    with pytest.raises(TypeError):
        db.get_edges()
    with pytest.raises(RuntimeError, match="closed"):
        db.get_edges("alice")


def rows(db, sql, *args):
    return [tuple(r.values()) for r in db._conn.execute(sql, args).fetchall()]


def test_recorded_text_feeds_the_graph_in_the_background(open_db):
    db = open_db(":memory:", 4)
    # Lower case: nothing is extracted from it, but a later claim about the
    # name links it.
    older = db.record("lunch with zoë ångström today", embedding=[0.0, 1.0, 0.0, 0.0])
    rid = db.record("Alice Smith works at Acme Corp", embedding=[1.0, 0.0, 0.0, 0.0])
    drained(db)
    assert [(e["src"], e["rel_type"], e["dst"]) for e in db.get_edges("Alice Smith")] == [
        ("Alice Smith", "works_at", "Acme Corp")]
    assert rows(db, "SELECT extractor, source_memory_rid, proposition_id IS NOT NULL FROM claims") == [
        ("heuristic_v1", rid, 1)]
    assert rows(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ? ORDER BY 1", rid) == [
        ("Acme Corp",), ("Alice Smith",)]
    assert {e["name"]: e["mention_count"] for e in db.search_entities()} == {
        "Alice Smith": 2, "Acme Corp": 2}  # the memory's mention and the claim's
    assert rows(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'") == [(1,)]

    third = db.record("Zoë Ångström works at Acme Corp", embedding=[0.0, 0.0, 1.0, 0.0])
    drained(db)
    assert sorted(e["src"] for e in db.get_edges("Acme Corp") if e["rel_type"] == "works_at") == [
        "Alice Smith", "Zoë Ångström"]
    assert sorted(r for (r,) in rows(
        db, "SELECT memory_rid FROM memory_entities WHERE entity_name = 'Zoë Ångström'")) == sorted(
        [older, third])
    assert db.entity_profile("Zoë Ångström")["mention_count"] == 2


def test_numbers_stay_names_and_possessives_are_no_part_of_one(open_db):
    db = open_db(":memory:", 4)
    rid = db.record("On day 12 Anna met Dana's sister in Room 101", embedding=[1.0, 0.0, 0.0, 0.0])
    db.record("In 2024 we flew to Rome", embedding=[0.0, 1.0, 0.0, 0.0])
    db.record("Apollo 11 and Apollo 13 flew; Windows 10 shipped", embedding=[0.0, 0.0, 1.0, 0.0])
    drained(db)
    assert sorted(e["name"] for e in db.search_entities()) == [
        "2024", "Anna", "Apollo 11", "Apollo 13", "Dana", "Rome", "Room 101", "Windows 10"]
    assert rows(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ? ORDER BY 1",
                rid) == [("Anna",), ("Dana",), ("Room 101",)]


def test_link_memory_entity_and_backfill(open_db):
    db = open_db(":memory:", 4)
    db.record("Today I met Ada Lovelace", embedding=[1.0, 0.0, 0.0, 0.0])
    db.record("ada lovelace wrote notes", embedding=[0.0, 1.0, 0.0, 0.0])
    drained(db)
    assert db.link_memory_entity("no-such-memory", entity_name="ghost") is None
    db.link_memory_entity("no-such-memory", "ghost")
    assert rows(db, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'ghost'") == [(1,)]
    found = db.backfill_memory_entities()
    assert found >= 2
    assert db.backfill_memory_entities() == found  # the same matches, nothing new
    assert rows(db, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'Ada Lovelace'") == [(2,)]
    with pytest.raises(TypeError):
        db.backfill_memory_entities(True)
    with pytest.raises(TypeError):
        db.link_memory_entity("m1")


def test_relate_rebuild_and_auto_relate(open_db):
    db = open_db(":memory:", 4)
    db.record("Zoë Ångström met Bob at Acme", embedding=[1.0, 0.0, 0.0, 0.0])
    drained(db)
    claim = db.relate("Zoë Ångström", "Acme")
    assert isinstance(claim, str)
    edges = [e for e in db.get_edges("Zoë Ångström") if e["rel_type"] == "related_to"]
    assert [(e["src"], e["dst"], e["rel_type"], e["weight"]) for e in edges] == [
        ("Zoë Ångström", "Acme", "related_to", 1.0)]
    db.relate("Zoë Ångström", "Acme", weight=2)  # a second call re-weights the edge
    assert [e["weight"] for e in db.get_edges("Acme") if e["rel_type"] == "related_to"] == [2.0]
    for weight in (float("nan"), float("inf")):  # refused, the edge keeps its weight
        with pytest.raises(RuntimeError, match="relate: weight must be a finite number, got"):
            db.relate("Zoë Ångström", "Acme", weight=weight)
    assert [e["weight"] for e in db.get_edges("Acme") if e["rel_type"] == "related_to"] == [2.0]
    with pytest.raises(RuntimeError, match="an entity name is at most 200 bytes long, got one "
                                           "of 202 bytes"):
        db.relate("Zoë" + "x" * 198, "Acme")  # 202 bytes in UTF-8
    assert db.get_edges("Zoë" + "x" * 198) == []
    nodes = db.rebuild_graph_index()
    assert nodes >= 2
    assert db.rebuild_graph_index() == nodes  # the rebuilt index equals a fresh one
    report = db.auto_relate()
    assert list(report) == ["dry_run", "pairs_considered", "edges_upserted"]
    assert report["dry_run"] is True and report["edges_upserted"] == 0


@pytest.mark.parametrize("key", [None, bytes(range(32))], ids=["plain", "encrypted"])
def test_links_made_before_the_capitals_rule_go_at_the_next_open(open_db, path, key):
    import gc

    db = open_db(path, 64, encryption_key=key)
    lower = db.record("the billing deploy is green")
    upper = db.record("the billing deploy IS green")
    drained(db)  # their own extraction is over
    # As a build before the rule linked them (a host's link of that shape
    # cannot be told apart and goes too), on a file not checked yet.
    for rid in (lower, upper):
        db.link_memory_entity(rid, "IS")
    db.link_memory_entity(lower, "billing")
    db._conn.execute("DELETE FROM meta WHERE key = 'entity_links_capitals_checked'")
    db.close()
    gc.collect()

    def linked(db, name):
        return [r["memory_rid"] for r in db._conn.execute(
            "SELECT memory_rid FROM memory_entities WHERE entity_name = ?", (name,)).fetchall()]

    again = open_db(path, 64, encryption_key=key)
    assert linked(again, "IS") == [upper]
    assert linked(again, "billing") == [lower]  # other names keep their links
    # The graph the open had built lost them too: nothing is lifted through IS.
    hits = again.recall_text("IS the deploy green", top_k=5)
    via = {h["rid"]: [w for w in h["why_retrieved"] if w.startswith("graph-connected")]
           for h in hits}
    assert via.get(lower, []) == [] and via[upper] == ["graph-connected via IS"]
    again.close()
    gc.collect()

    # Checked once: a link made afterwards stays.
    third = open_db(path, 64, encryption_key=key)
    third.link_memory_entity(lower, "IS")
    third.close()
    gc.collect()
    fourth = open_db(path, 64, encryption_key=key)
    assert sorted(linked(fourth, "IS")) == sorted([lower, upper])


def graph_proximities(db, query):
    return {h["text"]: h["scores"]["contributions"]["graph_proximity"]
            for h in db.recall(query, top_k=10, skip_reinforce=True)}


def memories_linked_before_their_extraction(db):
    # The first extraction links the later memories that mention the names
    # it makes known; their own extraction then counts no new mention.
    for text in ["Alice from Acme handled the deploy key.",
                 "Alice from Globex handled the VPN config.",
                 "Bob from Acme handled the billing invoice."]:
        db.record(text)
    db.think()
    return "Alice"


def a_second_relation_between_two_entities(db):
    for text in ["Alice met Bob in Berlin.", "Bob fixed the VPN."]:
        db.record(text)
    db.relate("Alice", "Bob", "works_with", 1.0)
    db.relate("Alice", "Bob", "knows", 0.3)
    return "Alice"


def a_recorded_relation_beside_a_manual_one(db):
    db.relate("Alice", "Acme", "knows", 0.2)
    for text in ["Alice works at Acme.", "Acme ships the VPN."]:
        db.record(text)
    return "Alice"


@pytest.mark.parametrize("build", [memories_linked_before_their_extraction,
                                   a_second_relation_between_two_entities,
                                   a_recorded_relation_beside_a_manual_one])
def test_the_graph_index_the_writers_keep_scores_as_one_rebuilt_from_the_rows(open_db, build):
    db = open_db(":memory:", embedding_dim=64)
    query = build(db)
    drained(db)
    kept = graph_proximities(db, query)
    assert any(kept.values())
    db.rebuild_graph_index()
    assert graph_proximities(db, query) == kept
