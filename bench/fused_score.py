"""Recall's fused score outside the engine, for trying a ranking rule in
minutes.

The engine hands over, for each query, the candidates one recall ranks
(every channel's admissions, before the finishing stage) with their
evidence and signals: cosine, keyword relevance (bm25 of every term of the
query), decay, recency, importance, valence, lifts, reasons, and the score
the engine gave each (`_testing.recall_candidates`, which records nothing),
and the query's terms with the words each matches. This script fuses them
into scores with numpy, replays the finishing stage (rank, keyword
reservation, diversity, cut) and scores the lists, beside the engine's own
recall of the same query in the same state (called right after, with its
default bookkeeping, as bench/retrieval_bench.py calls it) and the bench's
baselines (bm25, cosine, RRF):

  engine            what db.recall served
  replay            the engine's own scores, finished here: agrees with
                    `engine` list for list when the finishing is replayed
                    faithfully
  standardised      the engine's rule from the raw evidence: each kind of
                    evidence read against the query's candidates (how many
                    spreads above their mean, in units of three, none
                    below), made up to 20 with what unrelated memories give
                    when there are fewer; agrees with `engine` list for list
  relative_to_best  the earlier rule, approximately: the similarity relative
                    to the best cosine, the keyword relevance a share of the
                    best keyword hit's
  logistic_z, percentile   other scales to compare

A rule (RULES) reads the candidates' arrays: `similarity` (cosine), `bm25`
(computed here from a porter FTS5 index of the same texts, one phrase at a
time, summed as FTS5 sums an OR of phrases; the largest difference from
the engine's own `keyword_relevance` is printed at the end), the signals, the
lifts and the reasons. Add one and run it on the kept candidates.

Sets: --cisi DIR (nDCG@10, P@10, top_k 10) and a LoCoMo file (any@1 and
any@10, with top_k 1 and 10, a fresh database per k, as the bench does).
Reported per set and embedder: the figure of each system, per query the
wins and losses against bm25 and RRF, and how many lists equal the
engine's. --dump FILE keeps the candidates; --load FILE scores the rules on
kept candidates without asking the engine (the bookkeeping the served lists
left is then that of the build the dump was made with).

    PYTHONPATH=build/python .venv/bin/python bench/fused_score.py \\
        [../shared/data/locomo-dev.json] [--cisi ../shared/data/cisi] \\
        [--embedder builtin,minilm] [--rules a,b] [--cache DIR] [--dump F | --load F]
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import sqlite3
import sys
from collections import defaultdict

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import retrieval_bench as rb  # noqa: E402
from vexlordb import _vexlordb_native as native  # noqa: E402

GRAPH_IMPORTANCE = 0.7499999999999999
KEYWORD_SCALE = 2.0  # the keyword weight of the earlier rule, per keyword_boost
RESERVED_MIN_SIMILARITY = 0.25
RESERVED_LIFT = 0.001
NEAR_DUPLICATE = 0.98


# ---------------------------------------------------------------------------
# The score


def valence_multiplier(valence: np.ndarray, sentiment: float) -> np.ndarray:
    v = 1.0 + 0.3 * np.abs(valence)
    if sentiment != 0.0:
        tilt = np.where(np.abs(valence) >= 1e-10, 1.0 + 0.2 * sentiment * np.sign(valence), 1.0)
        v = v * tilt
    return v


def composite(c: dict, w: dict, sentiment: float, sim_evidence: np.ndarray,
              keyword_evidence: np.ndarray, keyword_weight: float | None = None) -> np.ndarray:
    """The engine's composite score from the two evidence arrays, with the
    lifts added (scoring::adaptive_composite_score and rescore)."""
    graph = c["graph_scored"]
    total = w["w_sim"] + w["w_decay"] + w["w_recency"]
    shares = (np.array([0.7 * w["w_sim"], 0.7 * w["w_decay"], 0.7 * w["w_recency"]]) / total
              if total > 0 else np.array([0.35, 0.15, 0.2]))
    ws = np.where(graph, shares[0], w["w_sim"])
    wd = np.where(graph, shares[1], w["w_decay"])
    wr = np.where(graph, shares[2], w["w_recency"])
    gterm = np.where(graph, 0.3 * c["graph_proximity"], 0.0)
    alpha = np.where(graph, w["alpha_imp"] * GRAPH_IMPORTANCE, w["alpha_imp"])
    kw = KEYWORD_SCALE * w["keyword_boost"] if keyword_weight is None else keyword_weight
    base = ws * sim_evidence + kw * keyword_evidence + wd * c["decay"] + wr * c["recency"] + gterm
    gate = 1.0 / (1.0 + np.exp(-12.0 * (c["similarity"] - w["gate_tau"])))
    factor = 1.0 + np.fmin(c["importance"], 1.0) * alpha * gate
    score = factor * base * valence_multiplier(c["valence"], sentiment)
    lifts = ((c["lift_graph"] + c["lift_valence"]) + c["lift_cold"])
    return score + lifts


# ---------------------------------------------------------------------------
# Evidence scales

EVIDENCE_SPREADS = 3.0
EVIDENCE_CANDIDATES = 20
KEYWORD_EVIDENCE_SCALE = 0.5 / 0.31


def standardised_evidence(x: np.ndarray, over: np.ndarray,
                          reference: tuple[float, float] = (0.0, 0.0)) -> np.ndarray:
    """The engine's evidence (scoring::evidence): how many spreads above
    the mean of `over` (the query's candidates), in units of three, none
    below it; fewer than EVIDENCE_CANDIDATES candidates are made up to as
    many with values of the reference's mean and spread (what unrelated
    memories give)."""
    n = len(over)
    if n == 0:
        return np.zeros_like(x)
    made_up = max(EVIDENCE_CANDIDATES - n, 0)
    if made_up == 0:
        sd = over.std()
        if not sd > 0 or over.max() == over.min():
            return np.zeros_like(x)
        return np.maximum(x - over.mean(), 0.0) / (sd * EVIDENCE_SPREADS)
    mean_r, spread_r = reference
    mean = (over.sum() + made_up * mean_r) / (n + made_up)
    squares = ((over - mean) ** 2).sum() + made_up * (spread_r ** 2 + (mean_r - mean) ** 2)
    sd = np.sqrt(squares / (n + made_up))
    if not sd > 0:
        return np.zeros_like(x)
    return np.maximum(x - mean, 0.0) / (sd * EVIDENCE_SPREADS)


def relative_to_best(x: np.ndarray, falloff: float = 0.15) -> np.ndarray:
    return np.exp(-np.maximum(x.max() - x, 0.0) / falloff) if len(x) else x


def share_of_best(x: np.ndarray) -> np.ndarray:
    best = x.max() if len(x) else 0.0
    return np.clip(x / best, 0.0, 1.0) if best > 0 else np.zeros_like(x)


def logistic_of_z(x: np.ndarray, over: np.ndarray) -> np.ndarray:
    sd = over.std() if len(over) else 0.0
    z = (x - over.mean()) / sd if sd > 0 else np.zeros_like(x)
    return 1.0 / (1.0 + np.exp(-z))


def percentile(x: np.ndarray, over: np.ndarray) -> np.ndarray:
    """Share of `over` each value lies above (ties count half)."""
    if len(over) < 2:
        return np.ones_like(x)
    ordered = np.sort(over)
    below = np.searchsorted(ordered, x, side="left")
    equal = np.searchsorted(ordered, x, side="right") - below
    return np.clip((below + 0.5 * (equal - 1)) / (len(over) - 1), 0.0, 1.0)


# ---------------------------------------------------------------------------
# Rules: each gives the scores of one query's candidates. `c` holds the
# candidates' arrays (see arrays_of), `q` the query's weights and sentiment.


def rule_replay(c, q):
    """The engine's own scores: checks the finishing stage replayed here."""
    return c["score"]


def scaled_rule(evidence_fn, keyword_scale=KEYWORD_EVIDENCE_SCALE):
    """Each kind of evidence read by `evidence_fn` against the query's
    candidates (the similarity over host and pack hits, the keyword
    relevance over the host's: pack hits get no keyword evidence), keyword
    evidence weighing keyword_scale × keyword_boost."""
    def rule(c, q):
        host = ~c["pack"]
        sim = evidence_fn(c["similarity"], c["similarity"])
        kw = np.where(host, evidence_fn(c["bm25"], c["bm25"][host]), 0.0)
        return composite(c, q["weights"], q["sentiment"], sim, kw,
                         keyword_scale * q["weights"]["keyword_boost"])
    return rule


def rule_standardised(c, q):
    """The engine's rule: standardised evidence, the similarity's few
    candidates made up with the cosine of unrelated memories, the keyword
    relevance's with none of the query's words."""
    host = ~c["pack"]
    sim = standardised_evidence(c["similarity"], c["similarity"], q["similarity_reference"])
    kw = np.where(host, standardised_evidence(c["bm25"], c["bm25"][host]), 0.0)
    return composite(c, q["weights"], q["sentiment"], sim, kw,
                     KEYWORD_EVIDENCE_SCALE * q["weights"]["keyword_boost"])


def rule_relative_to_best(c, q):
    """The earlier rule, approximately: the similarity relative to the
    best cosine (falloff 0.15), the keyword relevance a share of the best
    bm25 among the keyword hits (the earlier searches weighed the rarest
    terms only)."""
    kw = np.where(c["keyword_match"], share_of_best(np.where(c["keyword_match"], c["bm25"], 0)),
                  0.0)
    return composite(c, q["weights"], q["sentiment"], relative_to_best(c["similarity"]), kw)


RULES = {
    "engine": None,
    "replay": rule_replay,
    "standardised": rule_standardised,
    "relative_to_best": rule_relative_to_best,
    "logistic_z": scaled_rule(logistic_of_z),
    "percentile": scaled_rule(percentile),
}


# ---------------------------------------------------------------------------
# The finishing stage


def reserve_keyword_place(order: list[int], scores: np.ndarray, c, top_k: int) -> list[int]:
    """finishing.cc reserve_keyword_place on positions in score order;
    returns the new order and sets the lifted score in `scores`."""
    if top_k < 2 or len(order) <= top_k:
        return order
    if any(c["keyword_match"][i] for i in order[:top_k]):
        return order
    last = top_k - 1
    threshold = scores[order[last]]
    pick = None
    for pos in range(last + 1, len(order)):
        i = order[pos]
        if not c["keyword_match"][i] or not (c["similarity"][i] >= RESERVED_MIN_SIMILARITY) \
                or not (scores[i] < threshold):
            continue
        if pick is None or c["similarity"][i] > c["similarity"][order[pick]]:
            pick = pos
    if pick is None:
        return order
    lifted = order.pop(pick)
    scores[lifted] = min(threshold + RESERVED_LIFT, scores[order[last - 1]])
    order.insert(last, lifted)
    return order


def select_diverse(scores: np.ndarray, vectors: list, top_k: int) -> list[int]:
    n = len(scores)
    if n == 0 or top_k == 0:
        return []
    taken = [False] * n
    max_sim = np.zeros(n)
    unit = [None if v is None else v / (np.linalg.norm(v) or 1.0) for v in vectors]
    selected = []

    def select(s):
        selected.append(s)
        taken[s] = True
        if unit[s] is None:
            return
        for i in range(n):
            if taken[i] or unit[i] is None:
                continue
            max_sim[i] = max(max_sim[i], float(unit[i] @ unit[s]))

    select(0)
    with_vectors = [i for i in range(1, n) if unit[i] is not None]
    typical = float(np.mean([max_sim[i] for i in with_vectors])) if with_vectors else 0.0
    last = min(n, top_k) - 1
    gap = 0.0 if last == 0 else (scores[0] - scores[last]) / last

    def redundancy(i):
        if not typical < 1.0:
            return 0.0
        return max(0.0, (max_sim[i] - typical) / (1.0 - typical))

    while len(selected) < top_k:
        best, best_value = None, 0.0
        for i in range(n):
            if taken[i] or max_sim[i] > NEAR_DUPLICATE:
                continue
            value = scores[i] - gap * redundancy(i)
            if best is None or value > best_value:
                best, best_value = i, value
        if best is None:
            break
        select(best)
    return selected


def finish(c, scores: np.ndarray, top_k: int) -> list[str]:
    scores = scores.astype(np.float64).copy()
    n = len(scores)
    order = sorted(range(n), key=lambda i: -scores[i])  # stable: admission order on ties
    order = reserve_keyword_place(order, scores, c, top_k)
    if n > top_k and n >= max(3 * top_k, 20):
        order = order[:10 * top_k]
        picked = select_diverse(np.array([scores[i] for i in order]),
                                [c["vector"][i] for i in order], top_k)
        order = [order[p] for p in picked]
    order = order[:top_k]
    out, seen = [], set()
    for i in order:
        if c["rid"][i] in seen:
            continue
        seen.add(c["rid"][i])
        out.append(c["rid"][i])
    return out


# ---------------------------------------------------------------------------
# Evidence the engine does not hand over: bm25 of every term


class PhraseIndex:
    """A porter FTS5 index of the texts; bm25 of one phrase per text, kept
    per phrase (FTS5 sums an OR of phrases phrase by phrase)."""

    def __init__(self, texts: list[str]) -> None:
        self.n = len(texts)
        self.conn = sqlite3.connect(":memory:")
        self.conn.execute("CREATE VIRTUAL TABLE t USING fts5(text, tokenize='porter unicode61')")
        self.conn.executemany("INSERT INTO t(rowid, text) VALUES (?, ?)", enumerate(texts))
        self.kept: dict[str, np.ndarray] = {}

    def phrase(self, word: str) -> np.ndarray:
        if word not in self.kept:
            out = np.zeros(self.n)
            quoted = '"' + word.replace('"', '""') + '"'
            try:
                for rowid, rank in self.conn.execute(
                        "SELECT rowid, bm25(t) FROM t WHERE t MATCH ?", (quoted,)):
                    out[rowid] = -rank
            except sqlite3.OperationalError:
                pass
            self.kept[word] = out
        return self.kept[word]

    def bm25(self, terms) -> np.ndarray:
        """bm25 of the OR of every form of every term, each term's forms
        written as often as its copies, as the engine weighs it."""
        total = np.zeros(self.n)
        for forms, copies in terms:
            for f in forms:
                total += copies * self.phrase(f)
        return total


# ---------------------------------------------------------------------------
# Collection


FIELDS_F = ("score", "similarity", "similarity_evidence", "keyword_evidence",
            "keyword_relevance", "decay", "recency",
            "importance", "valence", "certainty", "created_at", "graph_proximity", "lift_graph",
            "lift_valence", "lift_cold")
FIELDS_B = ("graph_scored", "keyword_match", "fts_sourced", "valence_match", "cold_memory",
            "pack")


def arrays_of(raw: dict, index_of: dict, vectors: np.ndarray, phrases: PhraseIndex) -> dict:
    cands = raw["candidates"]
    c = {f: np.array([x[f] for x in cands], dtype=np.float64) for f in FIELDS_F}
    for f in FIELDS_B:
        c[f] = np.array([x[f] for x in cands], dtype=bool)
    c["rid"] = [x["rid"] for x in cands]
    docs = [index_of.get(x["rid"]) for x in cands]
    c["vector"] = [None if d is None else vectors[d].astype(np.float64) for d in docs]
    all_terms = phrases.bm25(raw["terms"])
    c["bm25"] = np.array([0.0 if d is None else all_terms[d] for d in docs])
    return c


def collect_queries(texts, vectors, queries, qvecs, top_k, namespace, embedder):
    """Per query: (candidates, query info, engine list); queries asked in
    order on one database, each recall with its default bookkeeping."""
    db = rb.open_db(embedder)
    out = []
    try:
        kwargs = {"namespace": namespace} if namespace else {}
        rids = db.record_batch([{"text": t, "embedding": v.tolist(), **kwargs}
                                for t, v in zip(texts, vectors)])
        for question, qv in zip(queries, qvecs):
            raw = native._testing.recall_candidates(
                db, query_embedding=qv.tolist(), query=question, top_k=top_k,
                namespace=namespace)
            served = db.recall(query=question, query_embedding=qv.tolist(), top_k=top_k,
                               **kwargs)
            out.append((raw, [h["rid"] for h in served]))
    finally:
        db.close()
    return rids, out


def score_rules(kept, index_of, vectors, phrases, top_k, rules):
    """rule -> list of ranked rid lists, one per query."""
    ranked = defaultdict(list)
    for raw, served in kept:
        c = arrays_of(raw, index_of, vectors, phrases)
        # The keyword relevance computed here against the engine's.
        host = ~c["pack"]
        gap = np.abs(c["bm25"][host] - c["keyword_relevance"][host])
        BM25_GAP[0] = max(BM25_GAP[0], float(gap.max()) if len(gap) else 0.0)
        q = {"weights": raw["weights"], "sentiment": raw["sentiment"], "terms": raw["terms"],
             "similarity_reference": tuple(raw.get("similarity_reference", (0.0, 0.0)))}
        ranked["engine"].append(served)
        for name in rules:
            if RULES[name] is None:
                continue
            scores = RULES[name](c, q) if len(c["rid"]) else np.zeros(0)
            ranked[name].append(finish(c, np.asarray(scores, dtype=np.float64), top_k))
    return ranked


BM25_GAP = [0.0]  # the largest difference of the keyword relevance here and the engine's


def wl(mine, theirs):
    return rb.wins_losses(mine, theirs)


def report_documents(name, ranked, doc_of, queries, base_ranked, rules):
    print(f"\n### {name}: documents ({len(queries)} queries), nDCG@10\n")
    print("| system | nDCG@10 | P@10 | W/L vs bm25 | W/L vs rrf | same lists as engine |")
    print("|---|---|---|---|---|---|")
    per = {}
    for s in ("bm25", "cosine", "rrf"):
        per[s] = [rb.ndcg_at_10(b[s], q["relevant"]) for b, q in zip(base_ranked, queries)]
    for r in rules:
        per[r] = [rb.ndcg_at_10([doc_of.get(x, "") for x in lst], q["relevant"])
                  for lst, q in zip(ranked[r], queries)]
    for s in list(rules) + ["bm25", "cosine", "rrf"]:
        if s in ("bm25", "cosine", "rrf"):
            p10 = np.mean([sum(1 for d in b[s][:10] if d in q["relevant"]) / 10
                           for b, q in zip(base_ranked, queries)])
        else:
            p10 = np.mean([sum(1 for x in lst[:10] if doc_of.get(x) in q["relevant"]) / 10
                           for lst, q in zip(ranked[s], queries)])
        same = (sum(1 for a, b in zip(ranked[s], ranked["engine"]) if a == b)
                if s in ranked else "-")
        w1, l1 = wl(per[s], per["bm25"])
        w2, l2 = wl(per[s], per["rrf"])
        print(f"| {s} | {np.mean(per[s]):.4f} | {p10:.3f} | {w1} / {l1} | {w2} / {l2} | {same} |")
    sys.stdout.flush()
    return {s: float(np.mean(v)) for s, v in per.items()}


def run_documents(args, embedder_name, rules, store):
    embedder = None
    if embedder_name == "minilm":
        embedder = rb.LazyMiniLM() if args.cache else rb.MiniLM()
    docs, queries = rb.load_documents(args.cisi)
    texts = [t for _, t in docs]
    vectors = rb.vectors_for(texts, embedder)
    qvecs = rb.vectors_for([q["question"] for q in queries], embedder)
    base = rb.Baselines(docs, vectors, tokenizer="porter unicode61", keep_duplicates=True)
    base_ranked = [base.ranked(q["question"], qv, 20) for q, qv in zip(queries, qvecs)]
    key = ("cisi", embedder_name)
    if args.load:
        rids, kept = store[key]
    else:
        rids, kept = collect_queries(texts, vectors, [q["question"] for q in queries], qvecs,
                                     10, rb.DOC_NAMESPACE, embedder)
        store[key] = (rids, kept)
    index_of = {r: i for i, r in enumerate(rids)}
    doc_of = {r: d for r, (d, _) in zip(rids, docs)}
    phrases = PhraseIndex(texts)
    ranked = score_rules(kept, index_of, vectors, phrases, 10, rules)
    return report_documents(f"{embedder_name} cisi", ranked, doc_of, queries, base_ranked, rules)


def run_conversations(args, embedder_name, rules, store):
    embedder = None
    if embedder_name == "minilm":
        embedder = rb.LazyMiniLM() if args.cache else rb.MiniLM()
    with open(args.data) as f:
        samples = json.load(f)
    hits = {k: defaultdict(list) for k in (1, 10)}
    for sample in samples:
        turns = rb.turns_of(sample)
        questions = rb.questions_of(sample)
        texts = [t for _, t in turns]
        vectors = rb.vectors_for(texts, embedder)
        qvecs = rb.vectors_for([q["question"] for q in questions], embedder)
        base = rb.Baselines(turns, vectors)
        phrases = PhraseIndex(texts)
        for q, qv in zip(questions, qvecs):
            b = base.ranked(q["question"], qv, 20)
            for k in (1, 10):
                for s in ("bm25", "cosine", "rrf"):
                    hits[k][s].append(bool(q["evidence"] & set(b[s][:k])))
        for k in (1, 10):
            key = ("locomo", embedder_name, sample.get("sample_id"), k)
            if args.load:
                rids, kept = store[key]
            else:
                rids, kept = collect_queries(texts, vectors, [q["question"] for q in questions],
                                             qvecs, k, None, embedder)
                store[key] = (rids, kept)
            index_of = {r: i for i, r in enumerate(rids)}
            dia_of = dict(zip(rids, (d for d, _ in turns)))
            ranked = score_rules(kept, index_of, vectors, phrases, k, rules)
            for r in rules:
                for lst, q in zip(ranked[r], questions):
                    hits[k][r].append(bool(q["evidence"] & {dia_of.get(x) for x in lst[:k]}))
            hits[k]["_engine_lists"].extend(ranked["engine"])
            for r in rules:
                hits[k][f"_same_{r}"].extend(
                    a == e for a, e in zip(ranked[r], ranked["engine"]))
    print(f"\n### {embedder_name} locomo ({len(hits[1]['bm25'])} questions)\n")
    print("| system | any@1 | any@10 | W/L@1 vs bm25 | W/L@1 vs rrf | W/L@10 vs bm25 "
          "| W/L@10 vs rrf | same lists @1/@10 |")
    print("|---|---|---|---|---|---|---|---|")
    out = {}
    for s in list(rules) + ["bm25", "cosine", "rrf"]:
        a1, a10 = np.mean(hits[1][s]), np.mean(hits[10][s])
        cells = []
        for k in (1, 10):
            for other in ("bm25", "rrf"):
                w, l = wl(hits[k][s], hits[k][other])
                cells.append(f"{w} / {l}")
        same = (f"{sum(hits[1].get(f'_same_{s}', []))}/{sum(hits[10].get(f'_same_{s}', []))}"
                if s in rules else "-")
        print(f"| {s} | {a1:.3f} | {a10:.3f} | " + " | ".join(cells) + f" | {same} |")
        out[s] = (float(a1), float(a10))
    sys.stdout.flush()
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data", nargs="?", help="LoCoMo-format JSON file")
    parser.add_argument("--cisi")
    parser.add_argument("--embedder", default="builtin,minilm")
    parser.add_argument("--rules", default=",".join(RULES))
    parser.add_argument("--cache", help="directory that keeps the vectors between runs")
    parser.add_argument("--dump", help="keep the candidates in this file")
    parser.add_argument("--load", help="score the rules on candidates kept by --dump")
    args = parser.parse_args()
    rb.CACHE_DIR = args.cache
    rules = ["engine"] + [r for r in args.rules.split(",") if r and r != "engine"]
    unknown = [r for r in rules if r not in RULES]
    if unknown:
        parser.error(f"unknown rules {unknown}; known: {', '.join(RULES)}")
    store = {}
    if args.load:
        with open(args.load, "rb") as f:
            store = pickle.load(f)
    for name in [e for e in args.embedder.split(",") if e]:
        if args.cisi:
            run_documents(args, name, rules, store)
        if args.data:
            run_conversations(args, name, rules, store)
    print(f"\nkeyword relevance here against the engine's: largest difference {BM25_GAP[0]:.2e}")
    if args.dump:
        with open(args.dump, "wb") as f:
            pickle.dump(store, f)


if __name__ == "__main__":
    main()
