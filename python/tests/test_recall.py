"""The recall methods from Python: argument rules, result shapes, recall by
meaning, knowledge gaps, and recalls racing writers."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vexlordb

DIM = 8

RESULT_KEYS = [
    "rid", "type", "text", "created_at", "importance", "valence", "score", "scores",
    "why_retrieved", "metadata", "namespace", "certainty", "domain", "source",
    "emotional_state", "current_status", "superseded_by", "disputed_with", "aged_last_verified",
]
SCORE_KEYS = ["similarity", "decay", "recency", "importance", "graph_proximity",
              "valence_multiplier", "contributions"]
CONTRIBUTION_KEYS = ["similarity", "decay", "recency", "importance", "graph_proximity", "keyword",
                     "valence", "current"]
RESPONSE_KEYS = ["results", "confidence", "certainty_reasons", "retrieval_summary", "hints",
                 "coverage"]
COVERAGE_KEYS = ["namespace", "memory_type", "candidate_count", "threshold_tau",
                 "top_similarity", "outcome", "label_request"]


def vec(*head: float) -> list[float]:
    v = list(head) + [0.0] * (DIM - len(head))
    return v[:DIM]


class CountingEmbedder:
    def __init__(self) -> None:
        self.calls: list[str] = []

    def encode(self, text: str) -> list[float]:
        self.calls.append(text)
        return vec(1.0, float(len(text) % 5))


@pytest.fixture
def edb(open_db):
    embedder = CountingEmbedder()
    db = open_db(":memory:", DIM, embedder=embedder)
    assert embedder.calls == ["__vexlordb_probe__"]  # the constructor's check
    embedder.calls.clear()
    db.record("alpha notes about tea", embedding=vec(1.0, 0.1))
    db.record("beta notes about coffee", embedding=vec(0.1, 1.0))
    return db, embedder


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.recall(), ValueError, "Must provide either query or query_embedding"),
        (lambda db: db.recall_with_links(), ValueError,
         "Must provide either query or query_embedding"),
        (lambda db: db.recall_with_response(), ValueError,
         "Must provide either query or query_embedding"),
        (lambda db: db.query(), ValueError, "Must provide either query or embedding"),
        (lambda db: db.recall_refine(vec(1.0)), ValueError,
         "Must provide either refinement_text or refinement_embedding"),
        (lambda db: db.recall(query_embedding="abc"), TypeError, "query_embedding"),
        (lambda db: db.recall_refine(vec(1.0), refinement_text="x", original_rids=None),
         TypeError, "original_rids"),
        (lambda db: db.recall_text("tea", 5, "ns"), TypeError, "positional"),
        (lambda db: db.recall_text(None), TypeError, "query"),
        (lambda db: db.query(embedding=vec(1.0), time_window=[0.0, 1.0]), TypeError,
         "time_window"),
        (lambda db: db.query(embedding=vec(1.0), time_window=(0.0, 1.0, 2.0)), TypeError,
         "time_window"),
        (lambda db: db.recall(query_embedding=vec(1.0), include_consolidated=1), TypeError,
         "include_consolidated"),
        (lambda db: db.recall(query="tea", top_k=-1), OverflowError, "top_k"),
        (lambda db: db.recall(query_embedding=vec(1.0), order="Recency"), RuntimeError,
         'invalid `order` value "Recency"'),
        (lambda db: db.recall(query_embedding=[1.0] * (DIM - 1)), RuntimeError,
         "dimension mismatch"),
    ],
)
def test_argument_rules(edb, call, error, message):
    db, embedder = edb
    with pytest.raises(error, match=message.replace("(", r"\(").replace("`", "`")):
        call(db)
    if error is not RuntimeError:
        assert embedder.calls == []  # refused before anything was embedded


def test_conversion_comes_before_the_closed_check(open_db):
    db = open_db(":memory:", DIM)
    db.close()
    with pytest.raises(TypeError, match="query_embedding"):
        db.recall(query_embedding="abc")
    with pytest.raises(RuntimeError, match="VexlorDB is closed"):
        db.recall()


def test_no_embedder(open_db):
    db = open_db(":memory:", DIM)
    db.record("tea", embedding=vec(1.0))
    assert len(db.recall(query_embedding=vec(1.0))) == 1
    with pytest.raises(RuntimeError, match="No embedder configured"):
        db.recall("tea")


def test_embedding_sources(edb):
    db, embedder = edb
    db.recall("tea", query_embedding=vec(1.0))
    assert embedder.calls == []  # a given vector is used as it is
    db.recall("tea")
    db.query("tea")
    db.recall_text("tea", 1)
    db.recall_refine(vec(1.0), refinement_text="more tea")
    assert embedder.calls == ["tea", "tea", "tea", "more tea"]
    assert len(db.recall_text("notes", 1)) == 1


def test_signatures_start_the_docstrings():
    cls = vexlordb.VexlorDB
    assert cls.recall.__text_signature__.startswith("($self, query=None, query_embedding=None")
    assert "*, namespace=None" in cls.recall_text.__text_signature__
    assert "original_rids=..." in cls.recall_refine.__text_signature__
    assert cls.query.__doc__.startswith("Query builder API")


# ---------------------------------------------------------------------------
# Results


def test_result_and_response_shapes(edb):
    db, _ = edb
    hits = db.recall(query_embedding=vec(1.0, 0.1), top_k=1)
    assert len(hits) == 1
    hit = hits[0]
    assert list(hit) == RESULT_KEYS
    assert list(hit["scores"]) == SCORE_KEYS
    assert list(hit["scores"]["contributions"]) == CONTRIBUTION_KEYS
    assert hit["text"] == "alpha notes about tea"
    assert hit["current_status"] == "active"
    assert hit["metadata"] == {}
    assert hit["why_retrieved"]
    # Every result is a dict of its own, down to its scores: changing one
    # leaves the next recall's as it was.
    changed = db.recall(query_embedding=vec(1.0, 0.1), top_k=1)[0]
    changed["rid"] = None
    changed["scores"]["contributions"]["similarity"] = None
    changed["scores"].clear()
    again = db.recall(query_embedding=vec(1.0, 0.1), top_k=2)
    assert len(again) == 2 and again[0]["rid"] is not None and again[0] is not again[1]
    assert list(again[0]["scores"]) == SCORE_KEYS
    assert again[0]["scores"]["contributions"]["similarity"] is not None
    assert again[0]["scores"] is not again[1]["scores"]

    response = db.recall_with_response(query_embedding=vec(1.0, 0.1), top_k=2)
    assert list(response) == RESPONSE_KEYS
    assert list(response["coverage"]) == COVERAGE_KEYS
    assert list(response["retrieval_summary"]) == [
        "top_similarity", "score_spread", "sources_used", "candidate_count"]
    assert response["retrieval_summary"]["sources_used"][0] == "hnsw"
    assert 0.0 <= response["confidence"] <= 1.0

    refined = db.recall_refine(vec(1.0, 0.1), refinement_embedding=vec(0.1, 1.0),
                               original_rids=[hit["rid"]])
    assert hit["rid"] not in [r["rid"] for r in refined["results"]]


def test_recall_by_meaning_with_the_builtin_embedder():
    db = vexlordb.VexlorDB.with_default(":memory:")
    try:
        for text in ["Alice drinks green tea every morning.",
                     "The server migration failed on Friday.",
                     "Our cat sleeps on the warm laptop."]:
            db.record(text)
        hits = db.recall("which drink does Alice like?", top_k=3)
        assert hits[0]["text"] == "Alice drinks green tea every morning."
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
        assert db.recall_text("server migration", 1)[0]["text"].startswith("The server")
    finally:
        db.close()


def test_the_response_names_the_graph_only_when_it_brought_a_hit():
    db = vexlordb.VexlorDB.with_default(":memory:")
    graph = "Graph expansion contributed entity-linked memories"
    try:
        db.record_batch([{"text": t} for t in [
            "Alice Novak drinks green tea every morning.",
            "Alice Novak moved to Kyoto last spring.",
            "The server migration failed on Friday."]])
        # The channel runs for both queries; only the second names an entity
        # whose memories it brings.
        unrelated = db.recall_with_response("zebra quantum", top_k=3)
        assert "graph" in unrelated["retrieval_summary"]["sources_used"]
        assert graph not in unrelated["certainty_reasons"]
        named = db.recall_with_response("Where does Alice Novak live?", top_k=3)
        assert any(r.startswith("graph-connected via ")
                   for hit in named["results"] for r in hit["why_retrieved"])
        assert graph in named["certainty_reasons"]
    finally:
        db.close()


def test_contributions_add_up_to_the_score():
    # Whatever admitted or lifted a hit (keyword relevance, the graph, the
    # importance and emotional factors), its contributions explain all of
    # its score.
    db = vexlordb.VexlorDB.with_default(":memory:")
    try:
        db.record_batch([{"text": t, "valence": v} for t, v in [
            ("Alice drinks green tea every morning in Kyoto.", 0.0),
            ("Bob lost the Kyoto train tickets and felt awful.", -0.8),
            ("The tea ceremony in Kyoto lasted two hours.", 0.6),
            ("Our cat sleeps on the warm laptop.", 0.0)]])
        for query in ["What does Alice drink in Kyoto?", "a sad day with lost tickets", "cat"]:
            hits = db.recall(query, top_k=4)
            assert hits
            for h in hits:
                assert sum(h["scores"]["contributions"].values()) == pytest.approx(
                    h["score"], rel=1e-12, abs=1e-12), (query, h["text"])
    finally:
        db.close()


def test_a_hits_evidence_says_how_well_it_matches_however_few_the_candidates():
    # A recall with few candidates reads them beside what unrelated memories
    # give: a sole hit that matches well gets about the evidence the best
    # hit of a large recall gets (read against the other candidates alone,
    # a sole hit had none), one that does not match gets none, and a few
    # more memories around it change little.
    db = vexlordb.VexlorDB.with_default(":memory:")
    try:
        db.record("The deploy key rotates every Monday.", namespace="one")
        db.record_batch([{"text": t, "namespace": "three"} for t in [
            "The deploy key rotates every Monday.", "The cafeteria serves soup on Fridays.",
            "Our cat sleeps on the warm laptop."]])
        w_sim = db.learned_weights()["w_sim"]
        seen = {}
        for namespace in ("one", "three"):
            for query, close in [("When does the deploy key rotate?", True),
                                 ("a dog in the garden", False)]:
                hit = next(h for h in db.recall(query, top_k=3, namespace=namespace,
                                                skip_reinforce=True)
                           if h["text"].startswith("The deploy key"))
                c = hit["scores"]["contributions"]
                if close:
                    assert c["similarity"] > 0.8 * w_sim, (namespace, c)
                    assert c["keyword"] > 0.8 * w_sim, (namespace, c)
                    seen[namespace] = c["similarity"]
                else:
                    assert c["similarity"] < 0.05 * w_sim, (namespace, c)
                    assert c["keyword"] == 0.0, (namespace, c)
        assert seen["one"] == pytest.approx(seen["three"], rel=0.1)
    finally:
        db.close()


def test_the_best_hit_keeps_the_only_place(open_db):
    db = open_db(":memory:", 3)
    kyoto = db.record("tea from Kyoto", embedding=[1.0, 0.0, 0.0])
    db.record("tea from Assam", embedding=[0.6, 0.8, 0.0])
    first = db.recall(query="tea", query_embedding=[1.0, 0.0, 0.0], top_k=4)[0]
    assert first["rid"] == kyoto
    assert [h["rid"] for h in db.recall(query="tea", query_embedding=[1.0, 0.0, 0.0],
                                        top_k=1)] == [kyoto]


def test_filters_and_order(edb):
    db, _ = edb
    db.record("gamma in work", embedding=vec(1.0, 0.2), namespace="work", certainty=0.99)
    hits = db.recall(query_embedding=vec(1.0), namespace="work")
    assert [h["text"] for h in hits] == ["gamma in work"]
    by_certainty = db.recall(query_embedding=vec(1.0), order="certainty", skip_reinforce=True)
    certainties = [h["certainty"] for h in by_certainty]
    assert certainties == sorted(certainties, reverse=True)


def test_recall_with_links_follows_a_link(edb):
    db, _ = edb
    a = db.record("linked source", embedding=vec(0.0, 0.0, 1.0), namespace="solo")
    b = db.record("linked target", embedding=vec(0.0, 0.0, 0.0, 1.0), namespace="solo")
    assert db.archive(b)  # out of the vector search: only the link reaches it
    db.link(a, b, "supports")
    hits = db.recall_with_links(query_embedding=vec(0.0, 0.0, 1.0), namespace="solo",
                                top_k=5, expand_links=1)
    assert [h["rid"] for h in hits] == [a, b]
    assert hits[1]["why_retrieved"] == [f"linked via supports from {a}"]
    assert hits[1]["text"] == "linked target"
    plain = db.recall_with_links(query_embedding=vec(0.0, 0.0, 1.0), namespace="solo",
                                 top_k=5, expand_links=0)
    assert [h["rid"] for h in plain] == [a]


def test_a_superseded_memory_a_link_reaches_follows_the_status_read_policy(open_db):
    db = open_db(":memory:", DIM)
    # The old note is out of the vector search (archived) and of the graph's
    # reach: only the link reaches it.
    old = db.record("Old note: billing runs on bare metal.", embedding=vec(0.0, 1.0))
    assert db.archive(old)
    new = db.record_with_links("Billing moved to the cloud.", [
        {"target_rid": old, "link_type": "supersedes"}], embedding=vec(1.0))
    ask = dict(query_embedding=vec(1.0), expand_entities=False, skip_reinforce=True)
    assert [h["rid"] for h in db.recall_with_links(**ask)] == [new]

    db.set_status_read_policy(False)  # superseded results are kept
    top, linked = db.recall_with_links(**ask)
    assert (top["rid"], top["current_status"]) == (new, "active")
    assert linked["rid"] == old
    assert (linked["current_status"], linked["superseded_by"]) == ("superseded", new)
    assert linked["score"] == pytest.approx(top["score"] * 0.25 * 0.5)
    assert linked["why_retrieved"][0] == f"linked via supersedes from {new}"
    assert linked["why_retrieved"][-1] == "demoted: superseded by a newer record"


# Every recall method keeps to every filter it takes, whichever channel
# would find a memory: here the keyword search and the never-recalled
# memories find the host's note through its words, and a mounted pack
# serves its copy.
EXCLUDING = {"namespace": "other", "memory_type": "semantic", "domain": "medical",
             "source": "document", "time_window": (0.0, 1.0), "certainty_min": 0.99}
NOTE = "The payroll password is kept in the vault."
ASK = "payroll password"


def matching_filters():
    now = time.time()
    return {"namespace": "default", "memory_type": "episodic", "domain": "finance",
            "source": "user", "time_window": (now - 3600, now + 3600), "certainty_min": 0.8}


RECALL_METHODS = {
    "recall": (lambda db, **f: db.recall(ASK, skip_reinforce=True, **f), set(EXCLUDING)),
    "recall_text": (lambda db, **f: db.recall_text(ASK, **f), {"namespace", "domain", "source"}),
    "query": (lambda db, **f: db.query(ASK, expand_entities=True, skip_reinforce=True, **f),
              {"memory_type", "namespace", "time_window", "domain", "source"}),
    "recall_refine": (lambda db, **f: db.recall_refine(db.embed(ASK), ASK, **f)["results"],
                      {"namespace", "domain", "source"}),
    "recall_with_links": (lambda db, **f: db.recall_with_links(ASK, skip_reinforce=True, **f),
                          set(EXCLUDING)),
    "recall_with_response": (
        lambda db, **f: db.recall_with_response(ASK, skip_reinforce=True, **f)["results"],
        set(EXCLUDING) - {"certainty_min"}),
}


@pytest.fixture(scope="module")
def note_pack(tmp_path_factory):
    path = tmp_path_factory.mktemp("pack") / "notes.vdbpack"
    source = vexlordb.VexlorDB(str(path.with_suffix(".db")), 64)
    source.record(NOTE, domain="finance", source="user", certainty=0.8)
    source.seal_pack(str(path), "notes", "1.0", "acme")
    source.close()
    return str(path)


@pytest.mark.parametrize("where", ["memory", "pack"])
@pytest.mark.parametrize("method, name", [
    (method, name) for method, (_, takes) in RECALL_METHODS.items()
    for name in EXCLUDING if name in takes])
def test_every_recall_method_keeps_to_its_filters(open_db, note_pack, method, name, where):
    db = open_db(":memory:", 64)
    if where == "memory":
        db.record(NOTE, domain="finance", source="user", certainty=0.8)
    else:
        db.mount_pack(note_pack)
    call, takes = RECALL_METHODS[method]
    served = lambda hits: [h["text"] for h in hits if h["text"] == NOTE]  # noqa: E731
    given = {k: v for k, v in matching_filters().items() if k in takes}
    # The excluded first: a recall that serves the note reinforces it, and
    # the never-recalled memories are then one channel fewer.
    assert served(call(db, **{**given, name: EXCLUDING[name]})) == []
    assert served(call(db, **given)) == [NOTE]


@pytest.mark.parametrize("field, value", [
    ("namespace", "other"), ("memory_type", "semantic"), ("domain", "medical"),
    ("source", "document"), ("certainty", 0.2)])
def test_a_link_brings_in_only_what_the_filters_admit(open_db, field, value):
    db = open_db(":memory:", DIM)
    hit = db.record("the hit", embedding=vec(1.0))
    kept = db.record("kept target", embedding=vec(0.0, 1.0))
    excluded = db.record("excluded target", embedding=vec(0.0, 1.0), **{field: value})
    for target in (kept, excluded):
        assert db.archive(target)  # only the link reaches it
        db.link(hit, target, "supports")
    filters = {"namespace": "default", "memory_type": "episodic", "domain": "general",
               "source": "user", "certainty_min": 0.5}
    hits = db.recall_with_links(query_embedding=vec(1.0), skip_reinforce=True, **filters)
    assert [h["rid"] for h in hits] == [hit, kept]


# Thirty notes on gardening: none of them says anything about chemistry.
GARDEN = [
    "Tomatoes need six hours of direct sun each day.",
    "Water the roses deeply once a week in summer.",
    "Mulch keeps the soil moist around the peppers.",
    "Prune the apple tree in late winter before the buds open.",
    "Basil grows well beside the tomatoes in the raised bed.",
    "Compost the kitchen scraps to feed the garden beds.",
    "Slugs eat the lettuce at night; copper tape keeps them off.",
    "Plant garlic cloves in autumn, pointed end up.",
    "Sow carrot seeds thinly and thin the seedlings later.",
    "Aphids on the beans wash off with a jet of water.",
    "Deadhead the marigolds to keep them flowering.",
    "The greenhouse needs venting on hot afternoons.",
    "Cucumbers climb the trellis along the fence.",
    "Rotate the potato bed every year to avoid blight.",
    "Lavender likes dry, well-drained ground.",
    "Strawberries send out runners in early summer.",
    "Divide the hostas in spring when the shoots appear.",
    "Zucchini plants produce more than we can eat.",
    "Bees visit the sunflowers every morning.",
    "Cover the seedlings when frost is forecast.",
    "The rain barrel collects water from the shed roof.",
    "Pinch out tomato side shoots to focus the growth.",
    "Spinach bolts quickly in hot weather.",
    "Clematis climbs the arch by the garden gate.",
    "Earthworms are a sign of healthy soil.",
    "Harvest the onions when their tops fall over.",
    "The peas need netting to keep the pigeons away.",
    "Weed the herb garden every Saturday morning.",
    "Stake the dahlias before the summer storms.",
    "Leeks are blanched by earthing up the stems.",
]


@pytest.mark.parametrize("age_days", [0, 120])
def test_knowledge_gaps_report_the_question_no_note_answers(tmp_path, age_days):
    """With the defaults, a question asked three times that no note answers is
    a gap, and one that a note answers is not, however old the notes are:
    the tally records how close the best hit came to the question, not its
    score (recall reads similarity against the query's other candidates, so
    the best match of an off-topic question scores high too)."""
    path = str(tmp_path / "garden.db")
    db = vexlordb.VexlorDB.with_default(path)
    for text in GARDEN:
        db.record(text, importance=0.3)
    if age_days:
        db._conn.execute(
            "UPDATE memories SET created_at = created_at - ?1, updated_at = updated_at - ?1, "
            "last_access = last_access - ?1", (age_days * 86400.0,))
        db.close()
        db = vexlordb.VexlorDB.with_default(path)
    off_topic = "What is the boiling point of liquid nitrogen?"
    answered = "When should I prune the apple tree?"
    try:
        for _ in range(3):
            assert db.recall(off_topic)  # served hits, none of them close
            assert db.recall(answered)[0]["text"] == GARDEN[3]
        gaps = db.knowledge_gaps()
        assert [g["query"] for g in gaps] == [off_topic]
        assert gaps[0]["count"] == 3 and gaps[0]["avg_results"] == 10.0
        assert 0.0 < gaps[0]["avg_top_score"] <= 0.4
        assert db.knowledge_gaps(max_avg_top_score=1.0)[1]["avg_top_score"] > 0.6
    finally:
        db.close()


def test_knowledge_gaps_by_scope(open_db):
    db = open_db(":memory:", DIM)
    db.record("unrelated", embedding=vec(0.0, 1.0))
    for _ in range(3):
        db.recall("Where is the spare key?", query_embedding=vec(1.0))
    db.recall("Where is the spare key?", query_embedding=vec(1.0), namespace="")
    gaps = db.knowledge_gaps(max_avg_top_score=10.0)
    assert [g["query"] for g in gaps] == ["Where is the spare key?"]
    assert list(gaps[0]) == ["query", "count", "avg_top_score", "avg_results", "last_seen"]
    assert gaps[0]["count"] == 3
    assert db.knowledge_gaps(namespace="", min_count=1, max_avg_top_score=10.0)[0]["count"] == 1
    db.recall("Where is the spare key?", query_embedding=vec(1.0), skip_reinforce=True)
    assert db.knowledge_gaps(max_avg_top_score=10.0)[0]["count"] == 3


def test_an_encrypted_database_records_no_demand(open_db, tmp_path):
    db = open_db(str(tmp_path / "enc.db"), DIM, encryption_key=bytes(range(32)))
    db.record("unrelated", embedding=vec(0.0, 1.0))
    for _ in range(3):
        db.recall("Where is the spare key?", query_embedding=vec(1.0))
    assert db.knowledge_gaps(min_count=1, max_avg_top_score=10.0) == []
    assert db.knowledge_gaps(namespace="", min_count=1, max_avg_top_score=10.0) == []


# ---------------------------------------------------------------------------
# Concurrency


def test_recalls_race_writers_without_forgotten_hits(tmp_path):
    db = vexlordb.VexlorDB(str(tmp_path / "race.db"), DIM)
    forgotten: set[str] = set()
    lock = threading.Lock()
    errors: list[BaseException] = []
    stop = threading.Event()
    try:
        rids = [db.record(f"seed {i}", embedding=vec(1.0, i / 50)) for i in range(50)]

        def writer() -> None:
            try:
                for i, rid in enumerate(rids):
                    db.record(f"new {i}", embedding=vec(1.0, -i / 50))
                    if i % 2 == 0:
                        db.forget(rid)
                        with lock:
                            forgotten.add(rid)
                    else:
                        db.correct(rid, "race", new_importance=0.9)
            except BaseException as e:  # noqa: BLE001 - collected for the assert
                errors.append(e)
            finally:
                stop.set()

        def reader() -> None:
            try:
                while not stop.is_set():
                    with lock:
                        gone_before = set(forgotten)
                    try:
                        hits = db.recall("seed", query_embedding=vec(1.0, 0.3), top_k=20)
                    except vexlordb.RecallContended:
                        continue
                    assert not ({h["rid"] for h in hits} & gone_before)
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=writer)] + [
            threading.Thread(target=reader) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        final = {h["rid"] for h in db.recall(query_embedding=vec(1.0), top_k=200)}
        assert not (final & forgotten)
    finally:
        db.close()


# What the host did before the database opened, once its sqlite3 module has
# started SQLite, and whether SQLite then still counts its allocations (with
# a process-wide mutex that a recall waits in while a background commit
# allocates on another thread): the library is started again with them off
# only while nothing of it is in use and no other thread could be inside it.
@pytest.mark.parametrize("host, counted", [
    ("", False),
    ("keep = sqlite3.connect(':memory:')", True),
    ("import threading; threading.Thread(target=threading.Event().wait, daemon=True).start()",
     True),
])
def test_sqlite_allocations_are_not_counted_after_the_host_module_started_it(tmp_path, host,
                                                                           counted):
    script = textwrap.dedent(f"""
        import ctypes, sqlite3, _sqlite3
        sqlite3.connect(":memory:").close()  # the module has started the library
        {host}
        import vexlordb
        lib = ctypes.CDLL(_sqlite3.__file__)
        native = ctypes.CDLL(vexlordb._vexlordb_native.__file__)
        if ctypes.cast(lib.sqlite3_memory_used, ctypes.c_void_p).value != \\
                ctypes.cast(native.sqlite3_memory_used, ctypes.c_void_p).value:
            print("separate")  # each has an SQLite of its own: nothing is shared
            raise SystemExit
        lib.sqlite3_memory_used.restype = ctypes.c_int64
        lib.sqlite3_malloc.restype = ctypes.c_void_p
        db = vexlordb.VexlorDB.with_default({str(tmp_path / "h.db")!r})
        db.recall(db.record("a note about sqlite"))
        before = lib.sqlite3_memory_used()
        probe = lib.sqlite3_malloc(64)
        print(lib.sqlite3_memory_used() > before)
        lib.sqlite3_free(ctypes.c_void_p(probe))
        db.close()
        sqlite3.connect(":memory:").execute("select 1").fetchone()  # the module still works
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True).stdout.split()
    if out == ["separate"]:
        pytest.skip("the extension and the sqlite3 module each have an SQLite of their own")
    assert out == [str(counted)]
