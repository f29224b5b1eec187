"""Consolidation, patterns and the personality traits from Python: the module
functions and the cognition methods."""

from __future__ import annotations

import math

import pytest

import vexlordb
from conftest import back_date, drained
from vexlordb import _vexlordb_native as native

DRY_KEYS = ["cluster_size", "preview_summary", "source_rids", "texts"]
RUN_KEYS = ["cluster_size", "consolidated_rid", "entities_linked", "importance", "source_rids", "summary"]
MEMORY_KEYS = [
    "rid",
    "type",
    "text",
    "embedding",
    "created_at",
    "importance",
    "valence",
    "half_life",
    "last_access",
    "metadata",
]


@pytest.fixture
def db4(open_db):
    return open_db(":memory:", 4)


def rows(db, sql):
    return db._conn.execute(sql).fetchall()


def test_consolidate_merges_a_cluster_into_one_findable_summary(db4):
    a = db4.record("The launch moved to May", embedding=[1.0, 0.0, 0.0, 0.0], importance=0.9)
    b = db4.record("  Launch is now in May  ", embedding=[1.0, 0.1, 0.0, 0.0], importance=0.5)
    lone = db4.record("Unrelated note", embedding=[0.0, 0.0, 1.0, 0.0])
    memories_before = rows(db4, "SELECT COUNT(*) AS n FROM memories")

    dry = vexlordb.consolidate(db4, dry_run=True)
    assert [list(c) for c in dry] == [DRY_KEYS]
    assert dry[0]["source_rids"] == [a, b]
    assert dry[0]["texts"] == ["The launch moved to May", "  Launch is now in May  "]
    assert dry[0]["preview_summary"] == "The launch moved to May | Launch is now in May"
    assert rows(db4, "SELECT COUNT(*) AS n FROM memories") == memories_before
    assert rows(db4, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'consolidate'") == [{"n": 0}]

    done = vexlordb.consolidate(db4)
    assert [list(c) for c in done] == [RUN_KEYS]
    result = done[0]
    assert result["source_rids"] == [a, b]
    assert result["summary"] == dry[0]["preview_summary"]
    assert result["importance"] == pytest.approx(0.99)
    summary_rid = result["consolidated_rid"]

    summary = db4.get(summary_rid)
    assert summary["type"] == "semantic" and summary["consolidation_status"] == "active"
    assert summary["metadata"]["consolidated_from"] == [a, b]
    hits = db4.recall(query_embedding=[1.0, 0.05, 0.0, 0.0], top_k=3)
    assert [h["rid"] for h in hits][0] == summary_rid
    assert a not in [h["rid"] for h in hits]  # demoted sources leave plain recall
    for rid in (a, b):
        source = db4.get(rid)
        assert source["consolidation_status"] == "consolidated"
        assert source["consolidated_into"] == summary_rid
    assert db4.get(lone)["consolidation_status"] == "active"
    assert rows(db4, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'consolidate'") == [{"n": 1}]

    assert vexlordb.consolidate(db4) == []


OTHER_NOTES = [
    "The quarterly report is due on the last Friday of March.",
    "Nate prefers window seats on long flights.",
    "The Lima office moved to the fourth floor.",
    "Tim's bike needs a new rear tyre before the race.",
    "The team retrospective happens every second Thursday.",
    "Invoices above 5,000 dollars need two signatures.",
    "The staging cluster runs on three nodes in Frankfurt.",
    "Mia is learning Portuguese for her move to Porto.",
    "The coffee machine on floor two is broken again.",
]


@pytest.mark.parametrize("alone", [False, True], ids=["think", "consolidate alone"])
def test_the_sides_of_an_open_conflict_are_not_merged(open_db, alone):
    db = open_db(embedding_dim=64)
    allergic = db.record("Carol is allergic to peanuts.", importance=0.9)
    for text in OTHER_NOTES:
        db.record(text)
    not_allergic = db.record("Carol is not allergic to peanuts; the test was wrong.",
                             importance=0.9)
    drained(db)
    if alone:
        assert len(db.scan_conflicts()) == 1
        results = vexlordb.consolidate(db)
    else:
        result = db.think()
        assert result["conflicts_found"] == 1
        results = []
    [conflict] = db.get_conflicts(status="open")
    assert {conflict["memory_a"], conflict["memory_b"]} == {allergic, not_allergic}
    for rid in (allergic, not_allergic):
        assert db.get(rid)["consolidation_status"] == "active"
        assert all(rid not in r["source_rids"] for r in results)
    hits = db.recall("Is Carol allergic to peanuts?", top_k=3)
    assert {allergic, not_allergic} <= {h["rid"] for h in hits}
    assert not any(" | " in h["text"] for h in hits)


SAME_THING = [
    "Tim's phone extension is 7018 at the Office in Perth.",
    "Reminder: Tim's phone extension is 7018 at the Office in Perth.",
    "Tim's phone extension is 7018 at the Office in Perth, Carol says.",
]
# Turns of one speaker on one afternoon: similar vectors, one shared name,
# nothing said twice.
SMALL_TALK = [
    "Caroline: Love that purple color! For walking or running?",
    "Caroline: Thanks Melanie - love the blue vase in the pic!",
    "Caroline: I went to a support group yesterday and it was so powerful.",
    "Caroline: Painting helps me show my feelings, like the sunset one.",
    "Caroline: Hey Mel, long time no see! How have the kids been?",
    "Caroline: That sounds amazing, Mel! Camping with the family is the best.",
    "Caroline: Thanks, Mel! Your support means a lot to me.",
    "Caroline: I'm looking into counseling jobs, it feels right for me.",
]


def active_summaries(db) -> list[dict]:
    return db._conn.execute(
        "SELECT rid, text FROM memories WHERE consolidation_status = 'active' AND "
        "json_extract(metadata, '$.consolidated_from') IS NOT NULL").fetchall()


def test_think_merges_what_says_the_same_thing_and_nothing_else(open_db):
    db = open_db(embedding_dim=64)
    same = [db.record(t) for t in SAME_THING]
    talk = [db.record(t) for t in SMALL_TALK]
    drained(db)
    assert db.think()["consolidation_count"] == 1
    [summary] = active_summaries(db)
    assert summary["text"] == " | ".join(SAME_THING)
    assert db.get(summary["rid"])["metadata"]["consolidated_from"] == same
    assert all(db.get(rid)["consolidation_status"] == "active" for rid in talk)
    # Recall finds the summary where it found its sources.
    assert db.recall("What is Tim's phone extension?", top_k=1)[0]["rid"] == summary["rid"]
    # Told again, the same things join the summary's successor once each.
    again = [db.record(t) for t in SAME_THING]
    drained(db)
    assert db.think()["consolidation_count"] == 1
    [summary2] = active_summaries(db)
    assert summary2["text"] == summary["text"]
    assert db.get(summary2["rid"])["metadata"]["consolidated_from"] == [summary["rid"]] + again


# ---------------------------------------------------------------------------
# An assistant's facts over simulated weeks: what daily thinks and one
# maintenance cycle make of them.

# What a person tells an assistant, by day.
FACTS_BY_DAY = {
    0: ["I live in Paris.",
        "My manager is Tom.",
        "I love coffee.",
        "My sister Anna is allergic to peanuts.",
        "The Riverside pool opens at 7:00 on weekdays.",
        "My daughter Mia starts school in September.",
        "I work as a nurse at the Royal Hospital.",
        "My car is a blue Volvo estate.",
        "I take the 7:40 train to work on weekdays.",
        "My brother Luca plays the cello in an orchestra.",
        "I am learning Spanish on Tuesday evenings.",
        "My best friend Zoe lives in Lisbon.",
        "I go running in Victoria Park on Sundays."],
    1: ["Coffee is my favourite drink."],
    2: ["I love drinking coffee."],
    3: ["My sister Anna is not allergic to peanuts.",
        "The Riverside pool opens at 8:30 on weekdays."],
    24: ["I moved from Paris to Berlin.",
         "My manager is now Priya, not Tom."],
}
SAID_AGAIN = ["I love coffee.", "Coffee is my favourite drink.", "I love drinking coffee."]
# A denial and a changed time: contradictions left for the person to settle.
CONTRADICTED = [("My sister Anna is allergic to peanuts.",
                 "My sister Anna is not allergic to peanuts."),
                ("The Riverside pool opens at 7:00 on weekdays.",
                 "The Riverside pool opens at 8:30 on weekdays.")]
# A question, the fact it had, the fact that replaced it, and whether that
# is the question's best hit (the built-in model puts "Where do I live?" far
# from "moved", and the keyword "lives" of Zoe's memory ahead of it).
CHANGED = [("Where do I live?", "I live in Paris.", "I moved from Paris to Berlin.", False),
           ("Who is my manager?", "My manager is Tom.", "My manager is now Priya, not Tom.",
            True)]


def live_through_the_weeks(db) -> tuple[dict[str, str], list[str]]:
    """Records the facts day by day with a think each day (no wait for the
    extraction: think does it first), and on the last day one think and one
    maintenance cycle. Returns the rids by text and the keys of the triggers
    stored while one of their key was still waiting."""
    rids: dict[str, str] = {}
    doubled: list[str] = []
    last = max(FACTS_BY_DAY)
    for day in range(last + 1):
        for text in FACTS_BY_DAY.get(day, []):
            rids[text] = db.record(text)
        if day <= 8 or day == last:
            db.think()
            doubled += [r["cooldown_key"] for r in db._conn.execute(
                "SELECT cooldown_key FROM trigger_log WHERE status IN ('pending', 'delivered') "
                "GROUP BY cooldown_key HAVING COUNT(*) > 1").fetchall()]
        if day < last:
            back_date(db, 1)
    db.run_maintenance_cycle()
    return rids, doubled


@pytest.fixture(scope="module")
def assistant():
    """The database after the weeks, shared by the tests that only read it."""
    db = vexlordb.VexlorDB(embedding_dim=64)
    rids, doubled = live_through_the_weeks(db)
    yield db, rids, doubled
    db.close()


def test_an_assistant_s_facts_said_again_are_merged(assistant):
    db, rids, _ = assistant
    [summary] = active_summaries(db)
    assert summary["text"] == " | ".join(SAID_AGAIN)
    for text in SAID_AGAIN:
        assert db.get(rids[text])["consolidation_status"] == "consolidated"
    assert db.recall("Do I like coffee?", top_k=1)[0]["rid"] == summary["rid"]


@pytest.mark.parametrize("older, newer", CONTRADICTED, ids=["negation", "changed time"])
def test_an_assistant_s_contradictions_are_filed_and_never_merged(assistant, older, newer):
    db, rids, _ = assistant
    [c] = [c for c in db.get_conflicts()
           if {c["memory_a"], c["memory_b"]} == {rids[older], rids[newer]}]
    assert (c["conflict_type"], c["status"]) == ("minor", "open")
    for text in (older, newer):
        assert db.get(rids[text])["consolidation_status"] == "active"
    assert not [s for s in active_summaries(db) if older in s["text"] or newer in s["text"]]


@pytest.mark.parametrize("question, old, current, first", CHANGED, ids=["home", "manager"])
def test_an_assistant_s_changed_facts_are_served_current_first(assistant, question, old,
                                                               current, first):
    db, rids, _ = assistant
    [c] = [c for c in db.get_conflicts()
           if {c["memory_a"], c["memory_b"]} == {rids[old], rids[current]}]
    assert (c["conflict_type"], c["priority"], c["status"]) == ("temporal", "medium", "resolved")
    assert c["winner_rid"] == rids[current]
    served = [h["rid"] for h in db.recall(question, top_k=20, skip_reinforce=True)]
    assert rids[current] in served and rids[old] not in served
    assert served[0] == rids[current] or not first


def test_an_assistant_s_daily_thinks_store_no_trigger_twice(assistant):
    db, rids, doubled = assistant
    assert doubled == []
    # The detectors still see the contradicted pairs every day.
    pending = {frozenset(t["source_rids"]) for t in db.get_trigger_history()
               if t["trigger_type"] == "potential_conflict"}
    assert {frozenset((rids[a], rids[b])) for a, b in CONTRADICTED} <= pending


def test_an_assistant_s_forgotten_fact_is_served_by_no_recall(open_db):
    db = open_db(embedding_dim=64)
    rids, _ = live_through_the_weeks(db)
    gone = "I love coffee."  # held by the summary its summary went into
    db.forget(rids[gone])
    for hits in (db.recall(gone, top_k=20, skip_reinforce=True),
                 db.recall_text(gone, top_k=20),
                 db.query(gone, expand_entities=True, top_k=20, skip_reinforce=True)):
        assert hits and not [h for h in hits if gone in h["text"].split(" | ")]


@pytest.mark.parametrize("corrected, served", [
    ("The user likes coffee.", True),
    # It holds a forgotten memory's words: serving it would serve them again.
    ("I love coffee. The user likes it.", False),
])
def test_a_summary_the_user_corrected_serves_their_words_once_its_sources_are_forgotten(
        open_db, corrected, served):
    db = open_db(embedding_dim=64)
    rids = [db.record(t) for t in
            ["I love coffee.", "Coffee is my favourite drink.", "I love drinking coffee."]]
    drained(db)
    [made] = vexlordb.consolidate(db, min_cluster_size=2)
    summary = made["consolidated_rid"]
    db.correct(summary, new_text=corrected, reason="my own summary")
    for rid in rids:
        db.forget(rid)
    got = db.get(summary)
    assert got["text"] == corrected
    assert got["consolidation_status"] == ("active" if served else "tombstoned")
    hits = db.recall("Does the user like coffee?", top_k=3, skip_reinforce=True)
    assert (summary in [h["rid"] for h in hits]) == served
    assert not [h for h in hits if h["rid"] in rids]


def test_candidates_feed_the_helpers_unchanged(db4):
    db4.record("alpha", embedding=[1.0, 0.0, 0.0, 0.0], metadata={"k": 1})
    db4.record("beta", embedding=[0.9, 0.1, 0.0, 0.0])
    clusters = vexlordb.find_consolidation_candidates(db4)
    assert len(clusters) == 1 and len(clusters[0]) == 2
    first = clusters[0][0]
    assert list(first) == MEMORY_KEYS
    assert first["embedding"] == [1.0, 0.0, 0.0, 0.0] and first["metadata"] == {"k": 1}

    flat = [m for cluster in clusters for m in cluster]
    again = native._find_clusters(flat)
    assert again == clusters
    assert all(x is y for x, y in zip(again[0], flat))  # the caller's own dicts
    assert native._extractive_summary(clusters[0]) == "alpha | beta"


def test_empty_database_has_nothing_to_consolidate(db4):
    assert vexlordb.consolidate(db4) == []
    assert vexlordb.consolidate(db4, dry_run=True) == []
    assert vexlordb.find_consolidation_candidates(db4) == []


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
        ([0.0, 0.0], [1.0, 0.0], 0.0),
        ([], [1.0], 0.0),
        ([1.0, 0.0], [1.0], 1.0),
        ([1.0, 1.0], [1.0], 1 / math.sqrt(2)),  # the longer vector's whole norm
    ],
)
def test_cosine_similarity(a, b, expected):
    assert native._cosine_similarity(a, b) == pytest.approx(expected, abs=1e-12)


def test_cosine_similarity_refuses_a_str():
    with pytest.raises(TypeError, match="'b'"):
        native._cosine_similarity([1.0], "ab")


def test_memory_dicts_take_defaults_only_for_absent_keys():
    assert native._extractive_summary([{"text": "only"}]) == "only"
    assert native._extractive_summary([]) == ""
    # Importance orders the summary; a key left out reads as 0.5.
    summary = native._extractive_summary(
        [{"text": "low", "importance": 0.1}, {"text": "mid"}, {"text": "top", "importance": 0.9}]
    )
    assert summary == "top | mid | low"
    for bad in ({"text": "x", "importance": None}, {"rid": 7}, {"embedding": "abc"}):
        with pytest.raises(TypeError):
            native._extractive_summary([bad])
    with pytest.raises(TypeError, match="memories"):
        native._extractive_summary(["not a dict"])
    with pytest.raises(TypeError, match="memories"):
        native._find_clusters("abc")


def test_find_clusters_defaults_and_limits():
    same = [{"rid": str(i), "embedding": [1.0, 0.0]} for i in range(3)]
    # No created_at: all at time 0, so within one window.
    assert native._find_clusters(same) == [same]
    assert native._find_clusters(same[:1]) == []
    assert native._find_clusters(same, max_cluster_size=2) == [same[:2]]
    week_apart = [dict(same[0], created_at=0.0), dict(same[1], created_at=8 * 86400.0)]
    assert native._find_clusters(week_apart) == []


def test_argument_and_state_errors(open_db):
    db = open_db(":memory:", 4)
    with pytest.raises(TypeError, match="db"):
        vexlordb.consolidate(object())
    with pytest.raises(OverflowError):
        vexlordb.consolidate(db, min_cluster_size=-1)
    with pytest.raises(TypeError):
        vexlordb.find_consolidation_candidates(db, limit=1.5)
    db.close()
    with pytest.raises(RuntimeError, match="VexlorDB is closed"):
        vexlordb.find_consolidation_candidates(db)


# ---------------------------------------------------------------------------
# Patterns and personality


def test_get_patterns_lists_stored_patterns_as_dicts(db4):
    assert db4.get_patterns() == []
    db4._conn.execute(
        "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, evidence_rids, "
        "entity_names, context, first_seen, last_confirmed, hlc, origin_actor) VALUES "
        "('p1', 'entity_hub', 0.7, 'hub', '[\"r1\"]', '[\"alice\"]', "
        "'{\"dedup_key\": \"entity_hub:alice\", \"degree\": 5}', 1.0, 2.0, x'00', 'me')"
    )
    (p,) = db4.get_patterns(pattern_type="entity_hub", status="active")
    assert p == {
        "pattern_id": "p1",
        "pattern_type": "entity_hub",
        "status": "active",
        "confidence": 0.7,
        "description": "hub",
        "evidence_rids": ["r1"],
        "entity_names": ["alice"],
        "context": {"dedup_key": "entity_hub:alice", "degree": 5},
        "first_seen": 1.0,
        "last_confirmed": 2.0,
        "occurrence_count": 1,
    }
    assert db4.get_patterns(status="stale") == []
    assert db4.get_patterns(limit=0) == []
    with pytest.raises(OverflowError):
        db4.get_patterns(limit=-1)


def test_personality_defaults_derivation_and_manual_scores(open_db, path):
    db = open_db(path, 4)
    fresh = db.get_personality()
    assert [t["trait_name"] for t in fresh["traits"]] == ["attentiveness", "depth", "energy", "warmth"]
    assert all(t == {"trait_name": t["trait_name"], "score": 0.5, "confidence": 0.0,
                     "sample_count": 0, "updated_at": 0.0} for t in fresh["traits"])
    assert fresh["updated_at"] == 0.0
    with pytest.raises(TypeError):
        db.get_personality(1)

    derived = db.derive_personality()
    assert [(t["trait_name"], t["score"]) for t in derived["traits"]] == [
        ("warmth", 0.5), ("depth", 0.1), ("energy", 0.1), ("attentiveness", 0.2)
    ]
    assert all(t["sample_count"] == 1 and t["confidence"] == 0.05 for t in derived["traits"])

    assert db.set_personality_trait("warmth", 1.7) is True
    assert db.set_personality_trait(name="depth", score=-3) is True
    assert db.set_personality_trait("charm", 0.5) is False
    for bad in (math.nan, math.inf):
        with pytest.raises(RuntimeError, match="finite"):
            db.set_personality_trait("energy", bad)
    db.close()

    reopened = open_db(path, 4)
    scores = {t["trait_name"]: t["score"] for t in reopened.get_personality()["traits"]}
    assert scores == {"attentiveness": 0.2, "depth": 0.0, "energy": 0.1, "warmth": 1.0}
