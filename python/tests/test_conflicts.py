"""Conflict review and substitution categories from Python: the method
surface, a scan over recorded memories, conflicts planted where the scan
reads them (edges with their relate entries, memories sharing an entity),
reading, resolving, dismissing, burning down and reclassifying them, and
tending the categories."""

from __future__ import annotations

import json
import time

import pytest
from conftest import Hash384, drained

import vexlordb
from vexlordb import _vexlordb_native as native

CONFLICT_KEYS = [
    "conflict_id", "conflict_type", "priority", "status", "memory_a", "memory_b", "entity",
    "rel_type", "detected_at", "detected_by", "detection_reason", "resolved_at", "resolved_by",
    "strategy", "winner_rid", "resolution_note",
]
MEMBER_KEYS = ["id", "category_name", "token_normalized", "token_display", "confidence", "source",
               "status"]
CATEGORY_KEYS = ["id", "name", "conflict_mode", "status", "member_count"]
SEED_CATEGORIES = [
    "cloud_providers", "databases", "editors_tools", "frameworks", "infrastructure",
    "llm_providers", "programming_languages", "roles",
]


def check_conflict_shape(c: dict):
    assert list(c) == CONFLICT_KEYS
    assert type(c["detected_at"]) is float and c["detected_at"] > 0
    assert c["status"] == "open"
    assert c["resolved_at"] is c["resolved_by"] is c["strategy"] is None
    assert c["winner_rid"] is c["resolution_note"] is None


# ---------------------------------------------------------------------------
# Method surface


@pytest.mark.parametrize(
    "name, signature",
    [
        ("get_conflicts", "($self, status=None, conflict_type=None, entity=None, priority=None, "
                          "namespace=None, limit=50)"),
        ("get_conflict", "($self, conflict_id)"),
        ("resolve_conflict", "($self, conflict_id, strategy, winner_rid=None, new_text=None, "
                             "resolution_note=None)"),
        ("dismiss_conflict", "($self, conflict_id, note=None)"),
        ("scan_conflicts", "($self)"),
        ("reclassify_conflict", "($self, conflict_id, new_type)"),
        ("substitution_categories", "($self)"),
        ("substitution_members", "($self, category_name)"),
        ("learn_category_members", "($self, category_name, members, source='llm_suggested')"),
        ("reset_category_to_seed", "($self, category_name)"),
    ],
)
def test_text_signatures(name, signature):
    method = getattr(vexlordb.VexlorDB, name)
    assert method.__text_signature__ == signature
    assert method.__doc__


def test_burn_down_signature():
    assert vexlordb.VexlorDB.auto_resolve_conflicts.__text_signature__ == "($self, dry_run=True)"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.scan_conflicts(1), TypeError, "scan_conflicts"),
        (lambda db: db.substitution_categories(name="x"), TypeError, "name"),
        (lambda db: db.get_conflicts(limit=-1), OverflowError, "argument 'limit'"),
        (lambda db: db.get_conflicts(limit=2**64), OverflowError, "argument 'limit'"),
        (lambda db: db.get_conflicts(limit=1.5), TypeError, "argument 'limit'"),
        (lambda db: db.get_conflicts(status=1), TypeError, "argument 'status'"),
        (lambda db: db.get_conflicts(bogus=1), TypeError, "bogus"),
        (lambda db: db.get_conflicts(None, None, None, None, None, 5, 6), TypeError, "get_conflicts"),
        (lambda db: db.get_conflict(), TypeError, "conflict_id"),
        (lambda db: db.get_conflict(None), TypeError, "argument 'conflict_id'"),
        (lambda db: db.reclassify_conflict("c"), TypeError, "new_type"),
        (lambda db: db.resolve_conflict("c"), TypeError, "strategy"),
        (lambda db: db.resolve_conflict("c", None), TypeError, "argument 'strategy'"),
        (lambda db: db.resolve_conflict("c", "merge", new_text=1), TypeError, "argument 'new_text'"),
        (lambda db: db.dismiss_conflict("c", note=b"x"), TypeError, "argument 'note'"),
        (lambda db: db.auto_resolve_conflicts(dry_run="no"), TypeError, "argument 'dry_run'"),
        (lambda db: db.reclassify_conflict("c", b"preference"), TypeError, "argument 'new_type'"),
        (lambda db: db.substitution_members(None), TypeError, "argument 'category_name'"),
        (lambda db: db.reset_category_to_seed(3), TypeError, "argument 'category_name'"),
        (lambda db: db.learn_category_members("c", "ab"), TypeError, "argument 'members'"),
        (lambda db: db.learn_category_members("c", {"a": 1.0}), TypeError, "argument 'members'"),
        (lambda db: db.learn_category_members("c", [["a", 1.0]]), TypeError, "argument 'members'"),
        (lambda db: db.learn_category_members("c", [(1, 1.0)]), TypeError, "argument 'members'"),
        (lambda db: db.learn_category_members("c", [("a", "high")]), TypeError,
         "argument 'members'"),
        (lambda db: db.learn_category_members("c", [("a", 1.0, "x")]), ValueError,
         "argument 'members'"),
        (lambda db: db.learn_category_members("c", [("a",)]), ValueError, "argument 'members'"),
        (lambda db: db.learn_category_members(1, "ab"), TypeError, "argument 'category_name'"),
        (lambda db: db.learn_category_members("c", [], source=None), TypeError,
         "argument 'source'"),
    ],
)
def test_argument_errors(shared_db, call, error, message):
    with pytest.raises(error, match=message):
        call(shared_db)


def test_closed_object(open_db):
    db = open_db()
    db.close()
    # Argument errors come before the closed check.
    with pytest.raises(ValueError, match="argument 'members'"):
        db.learn_category_members("c", [("a", 1.0, 2)])
    for call in (db.get_conflicts, lambda: db.get_conflict("c"), db.scan_conflicts,
                 lambda: db.resolve_conflict("c", "keep_a"), lambda: db.dismiss_conflict("c"),
                 db.auto_resolve_conflicts,
                 lambda: db.reclassify_conflict("c", "minor"), db.substitution_categories,
                 lambda: db.substitution_members("databases"),
                 lambda: db.learn_category_members("c", [("a", 1.0)]),
                 lambda: db.reset_category_to_seed("databases")):
        with pytest.raises(RuntimeError, match="VexlorDB is closed"):
            call()


# ---------------------------------------------------------------------------
# Conflicts


def test_recorded_contradiction_is_found_by_the_scan(open_db):
    db = open_db(":memory:", 4)
    paris = db.record("Bob lives in Paris", embedding=[1.0, 0.0, 0.0, 0.0])
    # Two places: two things, no contradiction.
    db.record("Bob works in Berlin", embedding=[0.8, 0.0, 0.6, 0.0])
    denial = db.record("Bob does not live in Paris", embedding=[0.8, 0.6, 0.0, 0.0])
    drained(db)
    found = db.scan_conflicts()
    assert len(found) == 1
    c = found[0]
    check_conflict_shape(c)
    assert {c["memory_a"], c["memory_b"]} == {paris, denial}
    assert c["entity"] == "Bob" and c["rel_type"] is None
    assert c["detected_by"] == db.actor_id
    # Read as statements: the subject is Bob's, the statement where he lives.
    assert c["detection_reason"] == (
        "Two memories about 'Bob' contradict via negation: home {paris}: similarity=80%")
    assert db.get_conflict(c["conflict_id"]) == c
    assert db.scan_conflicts() == []  # a pair is recorded once


def test_a_scan_right_after_two_records_finds_their_contradiction(open_db):
    # No worker extracts in the background: the scan brings the extraction
    # of what was recorded before it up to date itself.
    db = open_db(":memory:", 4)
    native._testing.stop_workers(db)
    paris = db.record("I live in Paris.", embedding=[1.0, 0.0, 0.0, 0.0])
    rome = db.record("I live in Rome.", embedding=[0.9, 0.1, 0.0, 0.0])
    found = db.scan_conflicts()
    assert [(c["memory_a"], c["memory_b"]) for c in found] == [(rome, paris)]
    assert db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0 AND op_type = "
                            "'materialize_record_post'").fetchone()["n"] == 0


def test_new_memories_of_one_creation_time_are_paired(open_db):
    # Replicated or imported memories can share a creation time; the order
    # they were written in still tells the newer.
    db = open_db(":memory:", 4)
    db.record_batch([{"text": "Bob lives in Paris", "embedding": [1.0, 0.0, 0.0, 0.0]},
                     {"text": "Bob does not live in Paris", "embedding": [0.8, 0.6, 0.0, 0.0]}])
    drained(db)
    db._conn.execute("UPDATE memories SET created_at = 1000")
    assert len(db.scan_conflicts()) == 1


@pytest.fixture
def planted(open_db):
    """Two contradictions where the scan reads them: one-valued edges of one
    source named by relate entries, and two close memories linked (by SQL)
    to one entity, each naming another store as ann's one orders database."""
    db = open_db(":memory:", 4)
    rome = db.relate("ann", "rome", "lives_in")
    oslo = db.relate("ann", "oslo", "lives_in")
    pg = db.record("ann's orders database is postgresql", embedding=[1.0, 0.0, 0.0, 0.0])
    fauna = db.record("ann's orders database is fauna", embedding=[0.8, 0.6, 0.0, 0.0])
    drained(db)
    for rid in (pg, fauna):
        db._conn.execute(
            "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?, 'ann')", (rid,))
    found = db.scan_conflicts()
    by_kind = {c["conflict_type"]: c for c in found}
    assert len(found) == 2 and set(by_kind) == {"identity_fact", "minor"}
    edge, memory = by_kind["identity_fact"], by_kind["minor"]
    assert {edge["memory_a"], edge["memory_b"]} == {rome, oslo}
    assert (edge["priority"], edge["entity"], edge["rel_type"]) == ("critical", "ann", "lives_in")
    assert {memory["memory_a"], memory["memory_b"]} == {pg, fauna}
    assert (memory["priority"], memory["entity"], memory["rel_type"]) == ("low", "ann", None)
    for c in found:
        check_conflict_shape(c)
    return db, edge, memory


def test_a_relation_of_one_value_sets_each_new_value_against_the_one_before(open_db):
    """born_in holds one value (its built-in policy; a new file has no
    policy rows) and works_at several: four birthplaces given to relate()
    give three conflicts, each between a place and the one recorded just
    before it, also while the older ones stay open; three employers give
    none."""
    db = open_db(":memory:", 4)
    for company in ["Acme", "Globex", "Initech"]:
        db.relate("Ann", company, "works_at")
    places = ["Oslo", "Rome", "Lima", "Kyiv"]  # neither text order nor its reverse
    side = {}
    for place in places:
        side[db.relate("Ann", place, "born_in")] = place
        side[f"claim:Ann:born_in:{place}"] = place
        db.think({"min_active_memories": 0})
    found = db.get_conflicts(status="open", limit=100)
    assert {c["rel_type"] for c in found} == {"born_in"}
    pairs = [frozenset((side[c["memory_a"]], side[c["memory_b"]])) for c in found]
    assert len(pairs) == 3 and set(pairs) == {frozenset(p) for p in zip(places, places[1:])}


def test_get_conflicts_filters_and_order(planted):
    db, edge, memory = planted
    ids = lambda cs: [c["conflict_id"] for c in cs]  # noqa: E731
    # Most urgent first.
    assert ids(db.get_conflicts()) == [edge["conflict_id"], memory["conflict_id"]]
    assert db.get_conflicts()[0] == db.get_conflict(edge["conflict_id"])
    for kwargs, expected in [
        ({"limit": 1}, [edge]),
        ({"limit": 0}, []),
        ({"status": "open"}, [edge, memory]),
        ({"status": "resolved"}, []),
        ({"conflict_type": "minor"}, [memory]),
        ({"priority": "critical"}, [edge]),
        ({"priority": "Critical"}, []),
        ({"entity": "ann", "conflict_type": "identity_fact"}, [edge]),
        ({"entity": "bob"}, []),
        ({"namespace": "default"}, [memory]),  # the edge's sides are claims, not memories
        ({"namespace": "other"}, []),
    ]:
        assert ids(db.get_conflicts(**kwargs)) == ids(expected), kwargs
    assert db.get_conflict("no-such-conflict") is None


def test_reclassify_learns_the_differing_word(planted):
    db, _, memory = planted
    result = db.reclassify_conflict(memory["conflict_id"], new_type="preference")
    assert result == {
        "conflict_id": memory["conflict_id"],
        "old_type": "minor",
        "new_type": "preference",
        "learned_members": [{"token": "fauna", "category_name": "databases", "is_new": True}],
        "category_created": None,
    }
    assert list(result) == ["conflict_id", "old_type", "new_type", "learned_members",
                            "category_created"]
    assert list(result["learned_members"][0]) == ["token", "category_name", "is_new"]
    after = db.get_conflict(memory["conflict_id"])
    assert (after["conflict_type"], after["priority"], after["status"]) == (
        "preference", "high", "open")
    learned = [m for m in db.substitution_members("databases") if m["token_normalized"] == "fauna"]
    assert [(m["source"], m["status"], m["confidence"]) for m in learned] == [
        ("user_confirmed", "active", 1.0)]

    with pytest.raises(RuntimeError, match="no-such-conflict"):
        db.reclassify_conflict("no-such-conflict", "preference")
    with pytest.raises(RuntimeError):
        db.reclassify_conflict(memory["conflict_id"], "")
    assert db.get_conflict(memory["conflict_id"])["conflict_type"] == "preference"


# ---------------------------------------------------------------------------
# Resolution, dismissal and burn-down

RESOLUTION_KEYS = ["conflict_id", "strategy", "winner_rid", "loser_tombstoned", "new_memory_rid"]
BURNDOWN_KEYS = ["dry_run", "open_before", "auto_resolved", "routed_to_operator",
                 "sample_resolved", "errors"]
PARIS, BERLIN = [1.0, 0.0, 0.0, 0.0], [0.8, 0.6, 0.0, 0.0]
ROME = [0.9, 0.0, 0.0, 0.4359]


class Words:
    """A host embedder of dimension 4: a vector from the cities a text names."""

    def encode(self, text):
        v = [0.0, 0.0, 0.1, 0.1]
        if "Paris" in text:
            v[0] += 1.0
        if "Berlin" in text:
            v[1] += 1.0
        return v


@pytest.fixture
def bob(open_db):
    """"Bob lives in Paris", later "Bob does not live in Paris" (named
    berlin for its vector), and the scan's conflict between them."""
    db = open_db(":memory:", 4, embedder=Words())
    paris = db.record("Bob lives in Paris", embedding=PARIS)
    time.sleep(0.01)  # the denial is the newer one
    berlin = db.record("Bob does not live in Paris", embedding=BERLIN)
    drained(db)
    [c] = db.scan_conflicts()
    return db, c, paris, berlin


def recalled(db, embedding):
    return {h["rid"] for h in db.recall(query_embedding=embedding, top_k=10)}


def test_resolve_keeping_one_leaves_only_it_recallable(bob):
    db, c, paris, berlin = bob
    assert recalled(db, PARIS) == {paris, berlin}
    strategy = "keep_a" if c["memory_a"] == berlin else "keep_b"
    result = db.resolve_conflict(c["conflict_id"], strategy, resolution_note="moved")
    assert list(result) == RESOLUTION_KEYS
    assert result == {"conflict_id": c["conflict_id"], "strategy": strategy, "winner_rid": berlin,
                      "loser_tombstoned": True, "new_memory_rid": None}
    assert recalled(db, PARIS) == {berlin}
    after = db.get_conflict(c["conflict_id"])
    assert (after["status"], after["strategy"], after["winner_rid"], after["resolution_note"]) == (
        "resolved", strategy, berlin, "moved")
    assert after["resolved_by"] == db.actor_id
    with pytest.raises(RuntimeError, match="is already resolved"):
        db.resolve_conflict(c["conflict_id"], "keep_both")


def test_resolution_refusals_change_nothing(bob):
    db, c, paris, berlin = bob
    cid = c["conflict_id"]
    for args, message in [
        (("no-such-conflict", "keep_a"), "^conflict not found: no-such-conflict$"),
        # The refusal lists what would have been taken.
        ((cid, "Keep_A"), "^sync error: unknown resolution strategy: Keep_A \\(expected keep_a, "
                          "keep_b, keep_both or merge\\)$"),
        ((cid, "merge"), "merge strategy requires new_text"),
        # A winner that is neither memory would forget the one meant to stay.
        ((cid, "keep_a", "somebody-else"), "is neither memory"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            db.resolve_conflict(*args)
    assert db.get_conflict(cid)["status"] == "open"
    assert recalled(db, PARIS) == {paris, berlin}


def test_keep_both_and_merge(bob):
    db, c, paris, berlin = bob
    assert db.resolve_conflict(c["conflict_id"], "keep_both", winner_rid=paris) == {
        "conflict_id": c["conflict_id"], "strategy": "keep_both", "winner_rid": None,
        "loser_tombstoned": False, "new_memory_rid": None}
    assert recalled(db, PARIS) == {paris, berlin}

    # A second contradiction, settled by a merged memory that is embedded
    # and so found by similarity.
    rome = db.record("Bob has never lived in Paris", embedding=ROME)
    drained(db)
    conflict = next(x for x in db.scan_conflicts() if rome in (x["memory_a"], x["memory_b"]))
    merged = db.resolve_conflict(conflict["conflict_id"], "merge",
                                 new_text="Bob moved from Paris to Berlin")
    new = merged["new_memory_rid"]
    assert merged["winner_rid"] == new and merged["loser_tombstoned"] is True
    assert new in recalled(db, Words().encode("Bob moved from Paris to Berlin"))
    assert rome not in recalled(db, ROME)


def test_dismiss(bob):
    db, c, paris, berlin = bob
    assert db.dismiss_conflict(c["conflict_id"], note="same person, two homes") is None
    assert db.dismiss_conflict(c["conflict_id"], note="again") is None
    after = db.get_conflict(c["conflict_id"])
    assert (after["status"], after["strategy"], after["resolution_note"]) == (
        "dismissed", "keep_both", "same person, two homes")
    entries = db._conn.execute(
        "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'conflict_resolve'").fetchone()["n"]
    assert entries == 1
    assert recalled(db, PARIS) == {paris, berlin}
    with pytest.raises(RuntimeError, match="^conflict not found: no-such-conflict$"):
        db.dismiss_conflict("no-such-conflict")


def test_burn_down_leaves_a_minor_conflict_and_settles_the_kinds_it_may(bob):
    db, c, paris, berlin = bob
    # A memory and its denial: nothing says which is wrong.
    assert (c["conflict_type"], c["priority"]) == ("minor", "low")
    routed = {"open_before": 1, "auto_resolved": 0, "routed_to_operator": 1,
              "sample_resolved": [], "errors": []}
    for dry_run in (True, False):
        report = db.auto_resolve_conflicts(dry_run)
        assert list(report) == BURNDOWN_KEYS
        assert report == dict(routed, dry_run=dry_run)
    assert db.get_conflict(c["conflict_id"])["status"] == "open"
    assert recalled(db, PARIS) == {paris, berlin}

    # Of a kind the pass settles (as an operator could mark it), the newer
    # memory wins.
    db._conn.execute("UPDATE conflicts SET conflict_type = 'temporal', priority = 'low' "
                     "WHERE conflict_id = ?", (c["conflict_id"],))
    dry = db.auto_resolve_conflicts()
    assert dry == {"dry_run": True, "open_before": 1, "auto_resolved": 1, "routed_to_operator": 0,
                   "sample_resolved": [c["conflict_id"]], "errors": []}
    assert db.get_conflict(c["conflict_id"])["status"] == "open"
    assert db.auto_resolve_conflicts(dry_run=False) == dict(dry, dry_run=False)
    assert db.get_conflict(c["conflict_id"])["winner_rid"] == berlin
    assert recalled(db, PARIS) == {berlin}
    assert db.auto_resolve_conflicts(False)["open_before"] == 0


AGENT_NOTES = [
    "Tim paid $571.63 for running shoes in Perth after the marathon.",
    "Reminder: Tim has a call with Carol Ng about ticket INC-22903 next Friday.",
    "Nate's phone extension is 7018 at the Office in Perth.",
    "Carol Ng's phone extension is 8017 at the Office in Lima.",
    "The Office in Lima closes at 18:00 on Fridays.",
    "Nate booked the meeting room at the Office in Perth for 09:30 on Monday.",
    "Carol Ng flew from Lima to Perth on 3 March for the quarterly review.",
    "Tim ran the Perth marathon in 3 hours 41 minutes.",
]


# Memories an agent keeps, which share places and names but contradict
# nothing: the scan files nothing among them. A denial and a changed time
# are minor conflicts, which the default maintenance cycle leaves open,
# forgetting neither memory, and which recall stamps on its hits. A change
# of fact ("now") is temporal at priority medium, which the cycle settles
# keeping the newer memory.
@pytest.mark.parametrize("texts, kind", [
    pytest.param(AGENT_NOTES, None, id="agent notes"),
    pytest.param(["Carol is allergic to peanuts.",
                  "Carol is not allergic to peanuts; the test was wrong."], "minor", id="negation"),
    pytest.param(["Carol's flight to Lima leaves at 9:00.",
                  "Carol's flight to Lima leaves at 10:30."], "minor", id="changed time"),
    pytest.param(["Carol's flight to Lima leaves at 9:00.",
                  "Carol's flight to Lima leaves at 10:30 now."], "temporal", id="change of fact"),
])
def test_the_maintenance_cycle_settles_only_a_change_of_fact(open_db, texts, kind):
    db = open_db(embedding_dim=64)
    rids = []
    for t in texts:
        rids.append(db.record(t))
        time.sleep(0.01)  # each newer than the last
    drained(db)
    found = db.scan_conflicts()
    if kind is None:
        assert found == []
        return
    [c] = found
    assert c["conflict_type"] == kind
    assert (c["memory_a"], c["memory_b"]) == (rids[1], rids[0])  # the newer first
    report = json.loads(db.run_maintenance_cycle())
    if kind == "temporal":
        assert c["priority"] == "medium"
        assert report["conflicts"]["auto_resolved"] == 1
        assert db.get_conflict(c["conflict_id"])["winner_rid"] == rids[1]
        assert [db.get(r)["consolidation_status"] for r in rids] == ["tombstoned", "active"]
        return
    assert report["conflicts"]["auto_resolved"] == 0
    assert db.get_conflict(c["conflict_id"])["status"] == "open"
    assert [db.get(r)["consolidation_status"] for r in rids] == ["active", "active"]
    hit = next(h for h in db.recall(texts[-1], top_k=2) if h["rid"] == rids[1])
    assert hit["disputed_with"] == [rids[0]]


# ---------------------------------------------------------------------------
# Substitution categories


def test_seed_categories_after_open(db):
    categories = db.substitution_categories()
    assert [c["name"] for c in categories] == SEED_CATEGORIES
    for c in categories:
        assert list(c) == CATEGORY_KEYS
        assert (c["conflict_mode"], c["status"]) == ("exclusive", "active")
        assert type(c["member_count"]) is int and c["member_count"] > 0
    databases = db.substitution_members("databases")
    assert len(databases) == next(
        c["member_count"] for c in categories if c["name"] == "databases")
    pg = next(m for m in databases if m["token_normalized"] == "postgresql")
    assert list(pg) == MEMBER_KEYS
    assert pg["category_name"] == "databases" and pg["token_display"] == "PostgreSQL"
    assert (pg["source"], pg["status"]) == ("seed", "active")
    assert db.substitution_members("no such category") == []


def test_learn_list_and_reset(db):
    count = lambda name: next(  # noqa: E731
        c["member_count"] for c in db.substitution_categories() if c["name"] == name)
    seeded = count("databases")
    assert db.learn_category_members("databases", [("Fauna", 0.9), ("RavenDB", 1)],
                                     source="user_confirmed") == 2
    assert db.learn_category_members("databases", (("Fauna", 0.5),)) == 0  # a lower source
    assert db.learn_category_members("Bread", [("Rye", 0.7), ("Spelt", 0.8)]) == 2  # pending
    assert count("databases") == seeded + 2
    assert count("Bread") == 0  # llm_suggested members wait for confirmation
    assert [(m["token_normalized"], m["token_display"], m["confidence"], m["source"], m["status"])
            for m in db.substitution_members("Bread")] == [
        ("spelt", "Spelt", 0.8, "llm_suggested", "pending"),
        ("rye", "Rye", 0.7, "llm_suggested", "pending")]
    learned = {m["token_normalized"]: m for m in db.substitution_members("databases")}
    assert learned["ravendb"]["confidence"] == 1.0 and learned["fauna"]["confidence"] == 0.9

    # The seed source is reserved to seeding; nothing is written.
    with pytest.raises(RuntimeError, match="seed"):
        db.learn_category_members("databases", [("Oracle", 0.9)], source="seed")
    for bad in ([("Oracle", 1.5)], [("", 0.5)], [("Oracle", float("nan"))]):
        with pytest.raises(RuntimeError):
            db.learn_category_members("databases", bad, source="user_confirmed")
    # A bad item anywhere: no member learnt, no category created.
    with pytest.raises(TypeError, match="argument 'members'"):
        db.learn_category_members("Cheese", [("Brie", 0.5), "Feta"])
    assert "Cheese" not in [c["name"] for c in db.substitution_categories()]
    assert "oracle" not in {m["token_normalized"] for m in db.substitution_members("databases")}

    assert db.reset_category_to_seed("databases") == 2
    assert count("databases") == seeded
    assert {m["source"] for m in db.substitution_members("databases")} == {"seed"}
    assert db.reset_category_to_seed("databases") == 0
    assert db.reset_category_to_seed("Bread") == 2
    with pytest.raises(RuntimeError, match="no such category"):
        db.reset_category_to_seed("no such category")


# ---------------------------------------------------------------------------
# The pair judgement, as the measurement hook reports it

def test_judge_pair_hook(open_db):
    builtin = open_db(":memory:", 64)
    r = native._testing.judge_pair(builtin, "Marco is carrying a ladder",
                                   "Marco is not carrying a ladder")
    assert (r["relation"], r["label"], r["change_in_b"]) == ("opposite", "negation: {not}", False)
    assert r["reference_cosine"] < r["cosine"]  # the built-in model reads on its own scale
    r = native._testing.judge_pair(builtin, "My manager is Tom.", "My manager is now Priya, not Tom.")
    assert (r["relation"], r["change_in_b"]) == ("change_of_fact", True)
    assert native._testing.judge_pair(builtin, "We use AWS.", "We use Azure.")["category"] == \
        "cloud_providers"

    host = open_db(":memory:", 384, embedder=Hash384())
    r = native._testing.judge_pair(host, "The gym closes at 16:15.", "The gym closes at 17:30.")
    assert (r["relation"], r["label"]) == ("changed_value", "value: {16:15} vs {17:30}")
    assert r["reference_cosine"] == r["cosine"]  # a host embedder keeps its cosine


# ---------------------------------------------------------------------------
# What an assistant hears: facts about the user in the first person and about
# others by name, each pair recorded alone with the built-in model, then one
# think() and one maintenance cycle. "conflict": filed; "trigger": a
# potential_conflict with nothing filed (no subject the two share);
# "settled": the older forgotten, the newer kept; "merged": one summary.
UPKEEP_PAIRS = [
    # Opposites about one subject.
    ("I am allergic to penicillin.", "I'm not allergic to penicillin.", "conflict"),
    ("Tom is allergic to penicillin.", "Tom is not allergic to penicillin.", "conflict"),
    ("My son is older than my daughter.", "My son is younger than my daughter.", "conflict"),
    # Another value of a statement that holds one.
    ("I have two brothers.", "I have three brothers.", "conflict"),
    ("My favourite colour is blue.", "My favourite colour is green.", "conflict"),
    # Changes of fact, settled keeping the newer: where someone lives
    # changes over time, with a cue word or without.
    ("Bob lives in Paris.", "Bob lives in Berlin.", "settled"),
    # No subject shared: the host hears of it, nothing is filed.
    ("The water in the pool is hot.", "The water in the pool is cold.", "trigger"),
    # Changes of fact, settled keeping the newer.
    ("I live in Lisbon.", "I moved from Lisbon to Oslo last month.", "settled"),
    ("My manager is Tom.", "My new manager is Priya.", "settled"),
    ("I drive a Honda.", "I sold my Honda and bought a Tesla.", "settled"),
    # Several values, two speakers, nothing stated: left alone.
    ("I like tea.", "I like coffee.", None),
    ("Alice: I live in Paris.", "Bob: I live in Berlin.", None),
    ("[m53107] So how should I do this?", "[m53108] It is up to you.", None),
    # The same thing said again.
    ("I love coffee.", "I really love coffee.", "merged"),
]


@pytest.mark.parametrize("older, newer, outcome", UPKEEP_PAIRS,
                         ids=[f"{o or 'nothing'}: {n}" for _, n, o in UPKEEP_PAIRS])
def test_the_upkeep_tells_same_opposite_other_value_and_change(open_db, older, newer, outcome):
    db = open_db(embedding_dim=64)
    a = db.record(older)
    time.sleep(0.01)
    b = db.record(newer)
    drained(db)
    db.think({"min_active_memories": 0})
    db.run_maintenance_cycle()
    conflicts = [c for c in db.get_conflicts(limit=100)
                 if {c["memory_a"], c["memory_b"]} == {a, b}]
    triggers = [t for t in db.get_pending_triggers(limit=50)
                if t["trigger_type"] == "potential_conflict" and set(t["source_rids"]) == {a, b}]
    status = [db.get(r)["consolidation_status"] for r in (a, b)]
    assert (status == ["consolidated", "consolidated"]) == (outcome == "merged"), status
    if outcome == "conflict":
        assert len(conflicts) == 1 and conflicts[0]["status"] == "open"
        assert conflicts[0]["memory_a"] == b  # the newer first
    elif outcome == "settled":
        assert len(conflicts) == 1 and conflicts[0]["conflict_type"] == "temporal"
        assert status == ["tombstoned", "active"]
    else:
        assert conflicts == []
    if outcome == "trigger":
        assert len(triggers) == 1
    if outcome in (None, "merged"):
        assert triggers == []
