"""Feedback and learning of the ranking weights from Python: the method
surface, feedback and rejection labels, a learning loop that improves the
ranking, the outcomes of a learning run on exact evidence, importance
recalibration, and recalls racing a learning run."""

from __future__ import annotations

import json
import math
import threading
import time
import uuid

import numpy as np
import pytest

import vexlordb

DIM = 8
KEY = bytes(range(32))
DEFAULT_WEIGHTS = {
    "w_sim": 0.5, "w_decay": 0.2, "w_recency": 0.3, "gate_tau": 0.25, "alpha_imp": 0.8,
    "keyword_boost": 0.31, "generation": 0,
}
REPORT_KEYS = [
    "outcome", "detail", "distinct_episodes", "label_counts", "generation", "train_loss",
    "validation_loss", "champion_validation_loss", "semantic_anchor_drop_rate",
    "engine_resurface_positive_count", "expired_unlabeled_impressions",
]


def unit(v) -> list[float]:
    a = np.asarray(v, dtype=np.float64)
    return (a / np.linalg.norm(a)).tolist()


def rows(db, sql: str, params: tuple = ()) -> list[dict]:
    return db._conn.execute(sql, params).fetchall()


def run(db) -> dict:
    return json.loads(db.run_learning())


# ---------------------------------------------------------------------------
# Method surface


@pytest.mark.parametrize(
    "name, signature",
    [
        ("recall_feedback", "($self, rid, feedback, query_text=None, query_embedding=None, "
                            "score_at_retrieval=None, rank_at_retrieval=None)"),
        ("reject_recalled", "($self, rids)"),
        ("run_learning", "($self)"),
        ("learned_weights", "($self)"),
        ("last_learning_report", "($self)"),
        ("recalibrate_unused_importance", "($self, dry_run=True)"),
    ],
)
def test_text_signatures(name, signature):
    method = getattr(vexlordb.VexlorDB, name)
    assert method.__text_signature__ == signature
    assert method.__doc__


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.reject_recalled("rid-a"), TypeError, "argument 'rids'"),
        (lambda db: db.reject_recalled(None), TypeError, "argument 'rids'"),
        (lambda db: db.reject_recalled([1]), TypeError, "argument 'rids'"),
        (lambda db: db.recall_feedback("r", "relevant", rank_at_retrieval=2**31), OverflowError,
         "argument 'rank_at_retrieval'"),
        (lambda db: db.recall_feedback("r", "relevant", rank_at_retrieval=-(2**31) - 1),
         OverflowError, "argument 'rank_at_retrieval'"),
        (lambda db: db.recall_feedback("r", "relevant", rank_at_retrieval=1.5), TypeError,
         "argument 'rank_at_retrieval'"),
        (lambda db: db.recall_feedback("r", None), TypeError, "argument 'feedback'"),
        (lambda db: db.recall_feedback("r"), TypeError, "feedback"),
        (lambda db: db.recall_feedback("r", "relevant", query_embedding="abc"), TypeError,
         "argument 'query_embedding'"),
        (lambda db: db.recall_feedback("r", "relevant", score_at_retrieval="x"), TypeError,
         "argument 'score_at_retrieval'"),
        (lambda db: db.run_learning(1), TypeError, "run_learning"),
        (lambda db: db.learned_weights(generation=1), TypeError, "generation"),
        (lambda db: db.recalibrate_unused_importance(dry_run=1), TypeError, "argument 'dry_run'"),
    ],
)
def test_argument_errors(shared_db, call, error, message):
    with pytest.raises(error, match=message):
        call(shared_db)


def test_closed_object_refuses_every_method(open_db):
    db = open_db()
    db.close()
    for call in (lambda: db.recall_feedback("r", "relevant"), lambda: db.reject_recalled([]),
                 db.run_learning, db.learned_weights, db.last_learning_report,
                 db.recalibrate_unused_importance):
        with pytest.raises(RuntimeError, match="closed"):
            call()


def test_fresh_database(db):
    weights = db.learned_weights()
    assert list(weights) == list(DEFAULT_WEIGHTS) and weights == DEFAULT_WEIGHTS
    assert type(weights["generation"]) is int and type(weights["w_sim"]) is float
    assert db.last_learning_report() is None
    assert db.reject_recalled([]) == 0
    assert db.reject_recalled(["never-served"]) == 0
    text = db.run_learning()
    report = json.loads(text)
    assert text == json.dumps(report, separators=(",", ":"), ensure_ascii=False)  # compact
    assert list(report) == REPORT_KEYS
    assert report["outcome"] == "insufficient_evidence"
    assert report["detail"] == "0 preference-bearing episodes < 50 required (implicit-only path)"
    assert report["generation"] == 0 and report["label_counts"] == {}
    assert report["train_loss"] is None
    assert json.loads(db.last_learning_report()) == report


# ---------------------------------------------------------------------------
# Feedback


@pytest.fixture
def served(open_db):
    """A database whose one recall served three memories."""
    db = open_db(":memory:", DIM)
    rids = [db.record(f"memory number {i}", embedding=unit(np.eye(DIM)[i] + 0.5))
            for i in range(3)]
    hits = db.recall(query_embedding=unit(np.ones(DIM)), top_k=5)
    assert {h["rid"] for h in hits} >= set(rids)
    return db, rids


def labels(db, source: str | None = None) -> list[dict]:
    sql = "SELECT rid, source, polarity, weight, episode_id FROM ranking_labels"
    if source:
        return rows(db, sql + " WHERE source = ? ORDER BY created_at", (source,))
    return rows(db, sql + " ORDER BY created_at")


@pytest.mark.parametrize(
    "feedback, polarity",
    [("irrelevant", -1), ("Irrelevant", 1), ("relevant", 1), ("", 1), ("irrelevant ", 1)],
)
def test_feedback_label_polarity(served, feedback, polarity):
    db, rids = served
    assert db.recall_feedback(rids[0], feedback) is None
    [label] = labels(db)
    assert (label["rid"], label["source"], label["polarity"], label["weight"]) == (
        rids[0], "explicit", polarity, 1.0)
    [row] = rows(db, "SELECT * FROM recall_feedback")
    assert row["feedback"] == feedback and row["rid"] == rids[0]
    assert row["query_text"] is None and row["query_embedding"] is None
    assert row["score_at_retrieval"] is None and row["rank_at_retrieval"] is None


def test_feedback_rows_count_and_one_label_per_impression(served):
    db, rids = served
    db.recall_feedback(rids[0], "relevant", "the query", unit(np.ones(DIM)), 0.75, 2**31 - 1)
    db.recall_feedback(rids[0], "relevant")
    db.recall_feedback("never-served", "irrelevant")
    feedback = rows(db, "SELECT * FROM recall_feedback ORDER BY id")
    assert [r["rid"] for r in feedback] == [rids[0], rids[0], "never-served"]
    assert feedback[0]["query_text"] == "the query"
    assert feedback[0]["score_at_retrieval"] == 0.75
    assert feedback[0]["rank_at_retrieval"] == 2**31 - 1
    assert np.frombuffer(bytes(feedback[0]["query_embedding"]), "<f4").tolist() == pytest.approx(
        unit(np.ones(DIM)))
    [count] = rows(db, "SELECT feedback_count FROM learned_weights")
    assert count["feedback_count"] == 3
    assert [(l["rid"], l["source"]) for l in labels(db)] == [(rids[0], "explicit")]
    # A rejection of the same memory is a label of another source.
    assert db.reject_recalled([rids[0], rids[1], rids[1], "never-served"]) == 2
    assert sorted((l["rid"], l["source"], l["polarity"], l["weight"])
                  for l in labels(db, "rejected_refine")) == sorted(
        [(rids[0], "rejected_refine", -1, 0.5), (rids[1], "rejected_refine", -1, 0.5)])


def test_labels_bind_to_the_latest_recall(served):
    db, rids = served
    db.recall(query_embedding=unit(np.ones(DIM)), top_k=5)
    latest = rows(db, "SELECT episode_id FROM recall_impressions WHERE rid = ? "
                      "ORDER BY created_at DESC, rowid DESC LIMIT 1", (rids[2],))[0]["episode_id"]
    db.reject_recalled([rids[2]])
    assert labels(db)[0]["episode_id"] == latest


def test_encrypted_feedback_seals_the_query(open_db, path):
    db = open_db(path, DIM, encryption_key=KEY)
    rid = db.record("sealed memory", embedding=unit(np.ones(DIM)))
    db.recall(query_embedding=unit(np.ones(DIM)))
    query = unit(np.arange(1, DIM + 1))
    db.recall_feedback(rid, "relevant", "plainly secret query", query)
    [row] = rows(db, "SELECT hex(query_text) AS t, hex(query_embedding) AS e FROM recall_feedback")
    assert "plainly secret query".encode().hex().upper() not in row["t"]
    assert np.asarray(query, "<f4").tobytes().hex().upper() not in row["e"]
    assert len(labels(db, "explicit")) == 1


# ---------------------------------------------------------------------------
# A learning loop from real recalls and feedback


def make_topics(rng, n: int):
    """Per topic: a query, its answer (very similar, of low importance) and a
    distractor (less similar, important). The default weights prefer the
    distractor for about half of the topics."""
    topics = []
    for _ in range(n):
        q = unit(rng.standard_normal(DIM))
        answer = unit(np.asarray(q) + rng.uniform(0.15, 0.3) * rng.standard_normal(DIM))
        distractor = unit(np.asarray(q) + rng.uniform(0.35, 0.55) * rng.standard_normal(DIM))
        topics.append({"q": q, "answer": answer, "distractor": distractor,
                       "answer_imp": float(rng.uniform(0.2, 0.45)),
                       "distractor_imp": float(rng.uniform(0.85, 1.0))})
    return topics


def plant(db, topics, tag: str) -> None:
    for i, t in enumerate(topics):
        t["answer_rid"] = db.record(f"{tag} answer {i}", embedding=t["answer"],
                                    importance=t["answer_imp"])
        t["distractor_rid"] = db.record(f"{tag} distractor {i}", embedding=t["distractor"],
                                        importance=t["distractor_imp"])


def mean_reciprocal_rank(db, topics, top_k: int = 10) -> float:
    total = 0.0
    for t in topics:
        hits = [h["rid"] for h in db.recall(query_embedding=t["q"], top_k=top_k,
                                            skip_reinforce=True)]
        if t["answer_rid"] in hits:
            total += 1.0 / (hits.index(t["answer_rid"]) + 1)
    return total / len(topics)


def feedback_round(db, topics) -> None:
    """One recall per topic; the answer is marked relevant and whatever was
    ranked above it irrelevant."""
    for t in topics:
        hits = db.recall(query_embedding=t["q"], top_k=10)
        served = [h["rid"] for h in hits]
        if t["answer_rid"] not in served:
            continue
        rank = served.index(t["answer_rid"])
        db.recall_feedback(t["answer_rid"], "relevant", query_embedding=t["q"],
                           score_at_retrieval=hits[rank]["score"], rank_at_retrieval=rank)
        for rid in served[:rank]:
            db.recall_feedback(rid, "irrelevant")


def test_learning_loop_improves_ranking(open_db):
    rng = np.random.default_rng(7)
    db = open_db(":memory:", DIM)
    train, held = make_topics(rng, 12), make_topics(rng, 12)
    plant(db, train, "train")
    plant(db, held, "held")
    before = mean_reciprocal_rank(db, held)

    outcomes = []
    for cycle in range(3):
        for _ in range(2):
            feedback_round(db, train)
        report = run(db)
        outcomes.append(report["outcome"])
        print(f"cycle {cycle}: {report['outcome']} {report['detail']}")
    after = mean_reciprocal_rank(db, held)
    weights = db.learned_weights()
    print(f"held-back MRR before {before:.4f} after {after:.4f}; weights {weights}")

    # The first cycle may not yet have enough episodes; the later ones swap.
    assert outcomes[0] in ("insufficient_evidence", "swapped"), outcomes
    assert outcomes[1:] == ["swapped", "swapped"], outcomes
    assert weights["generation"] == outcomes.count("swapped") >= 1
    assert weights["w_sim"] > DEFAULT_WEIGHTS["w_sim"]
    assert weights["alpha_imp"] < DEFAULT_WEIGHTS["alpha_imp"] or (
        weights["w_decay"] < DEFAULT_WEIGHTS["w_decay"])
    assert after >= before

    # The next recall ranks with the new weights and says so in its
    # contributions (each hit's similarity evidence times w_sim) and in the
    # impressions it leaves, which record that evidence.
    hits = db.recall(query_embedding=train[0]["q"], top_k=3)
    logged = {r["rid"]: r for r in rows(
        db, "SELECT rid, f_relative_similarity AS e, weight_generation AS g "
            "FROM recall_impressions WHERE weight_generation = ?", (weights["generation"],))}
    for hit in hits:
        assert hit["scores"]["contributions"]["similarity"] == pytest.approx(
            weights["w_sim"] * logged[hit["rid"]]["e"], rel=1e-12)


# ---------------------------------------------------------------------------
# Learning outcomes on exact evidence

SIM_WINS = ((0.9, 0.1, 0.5, 0.2), (0.3, 0.9, 0.5, 0.9))  # (sim, decay, recency, importance)
DECAY_WINS = (SIM_WINS[1], SIM_WINS[0])


class Evidence:
    """Impressions and labels written straight into the tables."""

    def __init__(self, db) -> None:
        self.db = db
        self.n = 0

    def episode(self, good, bad, *, at: float, label_at: float | None = None,
                rids: tuple[str, str] | None = None, explicit: bool = True) -> None:
        eid = str(uuid.uuid4())
        self.n += 1
        rids = rids or (f"good-{self.n}", f"bad-{self.n}")
        sources = ("explicit", "explicit") if explicit else ("caller_used", "rejected_refine")
        for rank, (rid, f, source, polarity) in enumerate(
                ((rids[0], good, sources[0], 1), (rids[1], bad, sources[1], -1))):
            self.db._conn.execute(
                "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, "
                "f_recency, f_importance, f_valence, keyword_boosted, score, weight_generation, "
                "created_at, f_relative_similarity, f_keyword) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, ?, ?, 0)",
                (eid, rid, rank, *f, at, f[0]))
            weight = {"explicit": 1.0, "caller_used": 0.3, "rejected_refine": 0.5}[source]
            self.db._conn.execute(
                "INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                (str(uuid.uuid4()), eid, rid, source, polarity, weight,
                 label_at if label_at is not None else at + 1))

    def many(self, count: int, good, bad, *, start: float, **kw) -> None:
        for i in range(count):
            self.episode(good, bad, at=start + i, **kw)


def history(db) -> list[tuple[int, str]]:
    return [(r["generation"], r["status"]) for r in rows(
        db, "SELECT generation, status FROM learned_weights_history ORDER BY generation")]


T0 = time.time() - 3600.0


def case_too_few_explicit(ev):
    ev.many(19, *SIM_WINS, start=T0)


def case_too_few_implicit(ev):
    ev.many(25, *SIM_WINS, start=T0, explicit=False)


def case_narrow_rids(ev):
    for i in range(25):
        ev.episode(*SIM_WINS, at=T0 + i, rids=(f"r{i % 4}", f"r{4 + i % 3}"))


def case_accepted(ev):
    ev.many(30, *SIM_WINS, start=T0)


def case_rejected_no_gain(ev):
    # Trained on episodes where similarity wins, judged on newer ones where
    # it loses.
    ev.many(20, *SIM_WINS, start=T0)
    ev.many(10, *DECAY_WINS, start=T0 + 100)


def case_rejected_explicit_regressed(ev):
    ev.many(29, *SIM_WINS, start=T0)
    ev.episode(*DECAY_WINS, at=T0 + 100)


def case_no_new_evidence(ev):
    case_accepted(ev)
    assert run(ev.db)["outcome"] == "swapped"


def case_rollback(ev, count=20):
    case_accepted(ev)
    assert run(ev.db)["outcome"] == "swapped"
    # After the swap: episodes on which the promoted weights lose.
    ev.many(count, *DECAY_WINS, start=T0 + 200, label_at=time.time() + 60)


@pytest.mark.parametrize(
    "build, outcome, detail, generation, statuses",
    [
        (case_too_few_explicit, "insufficient_evidence",
         "19 preference-bearing episodes < 20 required (explicit path)", 0, []),
        (case_too_few_implicit, "insufficient_evidence",
         "25 preference-bearing episodes < 50 required (implicit-only path)", 0, []),
        (case_narrow_rids, "insufficient_evidence", "rid diversity 7 < 8", 0, []),
        (case_accepted, "swapped", "of 10 validation episodes no worse)", 1, [(1, "active")]),
        (case_rejected_no_gain, "rejected", "improves=false", 0, [(1, "rejected")]),
        (case_rejected_explicit_regressed, "rejected", "explicit_regressed=true", 0,
         [(1, "rejected")]),
        (case_no_new_evidence, "no_new_evidence", "0 episodes with labels beyond watermark", 1,
         [(1, "active")]),
        (case_rollback, "rolled_back", "over 20 episodes", 1, [(1, "rolled_back")]),
    ],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_learning_outcomes(open_db, build, outcome, detail, generation, statuses):
    db = open_db(":memory:", DIM)
    build(Evidence(db))
    report = run(db)
    assert (report["outcome"], report["generation"]) == (outcome, generation), report["detail"]
    assert detail in report["detail"]
    assert history(db) == statuses
    weights = db.learned_weights()
    assert weights["generation"] == generation
    if outcome == "swapped":
        assert weights["w_sim"] > 0.5 and report["validation_loss"] < report[
            "champion_validation_loss"] - 0.02
        assert report["label_counts"] == {"explicit": 60}
    elif outcome == "rolled_back":
        # The last good weights, under the withdrawn generation's number.
        assert weights == {**DEFAULT_WEIGHTS, "generation": 1}
    elif outcome != "no_new_evidence":
        assert weights == DEFAULT_WEIGHTS
    assert json.loads(db.last_learning_report()) == report


def test_rollback_needs_twenty_episodes(open_db):
    db = open_db(":memory:", DIM)
    case_rollback(Evidence(db), count=19)
    assert run(db)["outcome"] != "rolled_back"
    assert (1, "active") in history(db)


def test_expired_unlabelled_impressions_are_counted(open_db):
    db = open_db(":memory:", DIM)
    ev = Evidence(db)
    case_accepted(ev)
    db._conn.execute(
        "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, "
        "f_importance, f_valence, score, weight_generation, created_at) "
        "VALUES ('old', 'x', 0, 0, 0, 0, 0, 0, 0, 0, ?)", (time.time() - 8 * 86400,))
    report = run(db)
    assert report["expired_unlabeled_impressions"] == 1
    assert report["engine_resurface_positive_count"] == 0


# ---------------------------------------------------------------------------
# Importance recalibration

DAY = 86400.0


@pytest.fixture
def stale(open_db):
    """Memories of every kind the recalibration tells apart."""
    db = open_db(":memory:", DIM)
    now = time.time()
    plan = {
        # name: (importance, access_count, days since last access, status)
        "forgotten": (0.95, 0, 120, "active"),
        "used": (0.95, 9, 120, "active"),
        "half_stale": (0.9, 0, 45, "active"),
        "negative_count": (0.95, -3, 100, "active"),
        "fresh": (0.95, 0, 0, "active"),
        "future": (0.95, 0, -10, "active"),
        "modest": (0.65, 0, 120, "active"),
        "low": (0.4, 0, 120, "active"),
        "consolidated": (0.95, 0, 120, "consolidated"),
    }
    rid = {}
    for i, (name, (imp, count, days, status)) in enumerate(plan.items()):
        rid[name] = db.record(f"{name} memory", importance=imp,
                              embedding=unit(np.eye(DIM)[i % DIM] + 0.1))
        db._conn.execute("UPDATE memories SET access_count = ?, last_access = ?, "
                         "consolidation_status = ? WHERE rid = ?",
                         (count, now - days * DAY, status, rid[name]))
    for i in range(55):
        extra = db.record(f"bulk memory {i}", importance=0.8, embedding=unit(np.ones(DIM)))
        db._conn.execute("UPDATE memories SET last_access = ? WHERE rid = ?",
                         (now - 200 * DAY, extra))
    return db, rid


def test_recalibration_dry_run_matches_the_real_run(stale):
    db, rid = stale
    importance = lambda: {r["rid"]: r["importance"] for r in rows(
        db, "SELECT rid, importance FROM memories")}
    stored = importance()
    dry = db.recalibrate_unused_importance()
    assert list(dry) == ["dry_run", "scanned", "adjusted", "total_drift", "sample_rids"]
    assert importance() == stored
    real = db.recalibrate_unused_importance(dry_run=False)
    assert (dry["dry_run"], real["dry_run"]) == (True, False)
    # 7 active above 0.5 plus the bulk; consolidated and low are not selected.
    assert dry["scanned"] == real["scanned"] == 7 + 55
    assert dry["adjusted"] == real["adjusted"] == 4 + 55
    assert dry["sample_rids"] == real["sample_rids"] and len(real["sample_rids"]) == 50
    assert dry["total_drift"] == pytest.approx(real["total_drift"], rel=1e-9)

    after = importance()
    assert after[rid["forgotten"]] == pytest.approx(0.7)
    assert after[rid["negative_count"]] == pytest.approx(0.7)
    used_ceiling = 0.5 + 0.5 * (1 - 0.6 / (math.log(10) + 1))
    assert after[rid["used"]] == pytest.approx(used_ceiling)
    assert 0.7 < after[rid["half_stale"]] < 0.9
    for name in ("fresh", "future", "modest", "low", "consolidated"):
        assert after[rid[name]] == stored[rid[name]], name
    assert real["total_drift"] == pytest.approx(sum(stored[r] - after[r] for r in stored))

    # A recall scores with the new importance, without reopening.
    hit = next(h for h in db.recall(query_embedding=unit(np.eye(DIM)[0] + 0.1), top_k=100)
               if h["rid"] == rid["forgotten"])
    assert hit["importance"] == pytest.approx(0.7)
    assert hit["scores"]["importance"] == pytest.approx(0.7)
    # Converged: a second run right after changes nothing.
    again = db.recalibrate_unused_importance(dry_run=False)
    assert (again["adjusted"], again["sample_rids"]) == (0, [])


# ---------------------------------------------------------------------------
# Recalls racing feedback and learning


def implied_weights(hit) -> tuple[float, float] | None:
    """(w_decay, w_recency) as a hit's contributions show them (its
    similarity evidence is read against the query's candidates, which the
    hit does not show)."""
    s, c = hit["scores"], hit["scores"]["contributions"]
    if s["graph_proximity"] > 0 or s["decay"] < 1e-3 or s["recency"] < 1e-3:
        return None
    return c["decay"] / s["decay"], c["recency"] / s["recency"]


def test_recalls_see_one_whole_generation(open_db, path):
    # A file database: the run reads its evidence on a reader connection
    # while the recalls write their bookkeeping.
    db = open_db(path, DIM)
    rng = np.random.default_rng(3)
    rids = [db.record(f"race memory {i}", importance=float(rng.uniform(0.3, 1.0)),
                      embedding=unit(rng.standard_normal(DIM))) for i in range(40)]
    ev = Evidence(db)
    case_accepted(ev)
    errors: list[BaseException] = []
    seen: list[list[tuple[float, float]]] = []
    stop = threading.Event()

    def recaller(seed: int) -> None:
        r = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                hits = db.recall(query_embedding=unit(r.standard_normal(DIM)), top_k=8)
                seen.append([w for w in map(implied_weights, hits) if w])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def learner() -> None:
        try:
            for cycle in range(6):
                start = T0 + 1000 * (cycle + 1)
                ev.many(8, *SIM_WINS, start=start, label_at=time.time() + cycle + 1)
                db.recall_feedback(rids[cycle], "relevant")
                db.reject_recalled(rids[cycle + 10: cycle + 12])
                db.run_learning()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            stop.set()

    threads = [threading.Thread(target=recaller, args=(i,)) for i in range(3)]
    threads.append(threading.Thread(target=learner))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors
    assert db.learned_weights()["generation"] >= 2

    generations = [DEFAULT_WEIGHTS] + [json.loads(r["weights_json"]) for r in rows(
        db, "SELECT weights_json FROM learned_weights_history WHERE status != 'rejected'")]
    known = [(g["w_decay"], g["w_recency"]) for g in generations]
    # The recalls ran across at least one swap.
    assert len({round(w[0][0], 9) for w in seen if w}) >= 2
    # A small machine makes over a hundred thousand recalls here, so the
    # pairs are compared as pytest.approx(expected, rel=1e-9) would compare
    # them, without building one per pair, and each distinct pair is looked
    # up among the generations once.
    def close(pair, expected) -> bool:
        return pair == expected or all(
            abs(a - b) <= max(1e-9 * abs(b), 1e-12) for a, b in zip(pair, expected))

    generation_known: dict[tuple[float, float], bool] = {}
    for recall_weights in seen:
        for w in recall_weights:
            assert close(w, recall_weights[0]), (w, recall_weights[0])
        if recall_weights:
            first = recall_weights[0]
            if first not in generation_known:
                generation_known[first] = any(close(first, k) for k in known)
            assert generation_known[first], (first, known)
    per_episode = rows(db, "SELECT COUNT(DISTINCT weight_generation) AS n FROM recall_impressions "
                           "GROUP BY episode_id")
    assert all(r["n"] == 1 for r in per_episode)
