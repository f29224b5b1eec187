"""What consolidation costs recall: conversations recorded turn by turn, think
cycles run over them, and the same questions recalled after each batch of
cycles, beside the same store whose cycles do not consolidate.

Each conversation of a LoCoMo-format JSON file (the format
bench/retrieval_bench.py reads) is recorded one turn at a time with `record`
("Speaker: text", with the shared photo's caption), into two databases: one
whose `think()` cycles consolidate (the default configuration) and one whose
cycles run with run_consolidation=False. After 0 cycles and after each
count of --cycles, every question of categories 1-4 with evidence is
recalled with `recall(query, query_embedding, top_k=10,
skip_reinforce=True)` on both (skip_reinforce, so the questions leave the
stores as the cycles left them), and any@10 is the share of questions with
an evidence turn among the hits. A summary counts as a hit for every turn it
holds: the turns it was consolidated from, and through a member that is
itself a summary, that member's turns (metadata "consolidated_from",
followed down). The column "direct sources only" counts a summary for the
turns among its own sources alone.

Reported per embedder (the built-in model, and all-MiniLM-L6-v2 as the host
embedder exactly as bench/retrieval_bench.py loads it) and cycle count:
any@10 with and without consolidation and their difference, and what the
cycles left: summaries, memories consolidated, the longest summary and the
summaries' text against their turns' text, open conflicts, and of those the
open conflicts between two speakers: both memories' texts open with a
speaker's "Name:", and the names differ (one speaker's words taken to
contradict another's).

--rounds N also records three similar texts and runs a think() N times
over (per embedder), and reports how long the summaries grow against the
text of the memories they hold. --maintenance N runs N default maintenance
cycles over each conversation and reports the memories they forgot and the
conflicts they left open.

    PYTHONPATH=build/python .venv/bin/python bench/consolidation_recall_bench.py \\
        ../shared/data/locomo-dev.json [--embedder builtin,minilm] \\
        [--cycles 5,20] [--samples conv-26] [--cache DIR] [--json out.json] \\
        [--rounds 300] [--maintenance 3] [--no-locomo]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import time
from collections import defaultdict

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from retrieval_bench import (LazyMiniLM, MiniLM, open_db, questions_of,  # noqa: E402
                             turns_of, vectors_for)
import retrieval_bench  # noqa: E402

TOP_K = 10
# The speaker a recorded turn (or a summary led by one) opens with.
SPEAKER = re.compile(r"([^:|\n]{1,60}):\s")


def record_turns(db, turns, vectors) -> dict[str, str]:
    """Records the turns one at a time; rid -> dia_id."""
    dia_of = {}
    for (dia, text), vec in zip(turns, vectors):
        dia_of[db.record(text, embedding=vec.tolist())] = dia
    return dia_of


class Holdings:
    """The turns each memory holds: a turn itself; a summary the turns it was
    consolidated from, a member that is itself a summary followed down
    (`held`), or only its direct sources that are turns (`direct`)."""

    def __init__(self, db, dia_of: dict[str, str]) -> None:
        self.db = db
        self.turns = dia_of
        self.held: dict[str, frozenset[str]] = {}
        self._sources: dict[str, list[str]] = {}

    def sources(self, rid: str) -> list[str]:
        if rid not in self._sources:
            # Read through SQL: get() would count as a use of the memory.
            row = self.db._conn.execute(
                "SELECT json_extract(metadata, '$.consolidated_from') AS f FROM memories "
                "WHERE rid = ?", (rid,)).fetchone()
            self._sources[rid] = json.loads(row["f"]) if row and row["f"] else []
        return self._sources[rid]

    def of(self, rid: str) -> frozenset[str]:
        if rid in self.turns:
            return frozenset([self.turns[rid]])
        if rid not in self.held:
            self.held[rid] = frozenset()  # a cycle in the metadata holds nothing
            self.held[rid] = frozenset().union(*(self.of(s) for s in self.sources(rid)))
        return self.held[rid]

    def direct(self, rid: str) -> frozenset[str]:
        if rid in self.turns:
            return frozenset([self.turns[rid]])
        return frozenset(self.turns[s] for s in self.sources(rid) if s in self.turns)


def any_at_k(db, holdings: Holdings, questions, qvecs) -> tuple[list[bool], list[bool]]:
    """Per question, whether an evidence turn is among the first TOP_K hits:
    counting what each summary holds, and counting its direct sources only."""
    held_hits, direct_hits = [], []
    for q, qv in zip(questions, qvecs):
        got = db.recall(query=q["question"], query_embedding=qv.tolist(), top_k=TOP_K,
                        skip_reinforce=True)[:TOP_K]
        held_hits.append(any(holdings.of(h["rid"]) & q["evidence"] for h in got))
        direct_hits.append(any(holdings.direct(h["rid"]) & q["evidence"] for h in got))
    return held_hits, direct_hits


def cross_speaker_conflicts(db) -> int:
    """Open conflicts whose two memories open with two different speakers'
    names."""
    rows = db._conn.execute(
        "SELECT a.text AS a, b.text AS b FROM conflicts c JOIN memories a ON a.rid = c.memory_a "
        "JOIN memories b ON b.rid = c.memory_b WHERE c.status = 'open'").fetchall()
    count = 0
    for row in rows:
        sa, sb = SPEAKER.match(row["a"]), SPEAKER.match(row["b"])
        count += bool(sa and sb and sa.group(1) != sb.group(1))
    return count


def store_figures(db, holdings: Holdings, turn_text: dict[str, str]) -> dict:
    """Summaries, consolidated memories, summary text against turn text,
    open conflicts (and those between two speakers)."""
    rows = db._conn.execute(
        "SELECT rid, text FROM memories WHERE json_extract(metadata, '$.consolidated_from') "
        "IS NOT NULL").fetchall()
    lengths = [len(r["text"]) for r in rows]
    held_text = [sum(len(turn_text[d]) for d in holdings.of(r["rid"])) for r in rows]
    consolidated = db._conn.execute(
        "SELECT COUNT(*) AS n FROM memories WHERE consolidation_status = 'consolidated'"
    ).fetchall()[0]["n"]
    return {
        "summaries": len(lengths),
        "consolidated": consolidated,
        "longest_summary": max(lengths, default=0),
        "summary_chars": sum(lengths),
        "held_turn_chars": sum(held_text),
        "open_conflicts": len(db.get_conflicts(status="open", limit=100000)),
        "cross_speaker_conflicts": cross_speaker_conflicts(db),
    }


def run_sample(sample, embedder, cycles, tallies, figures, name) -> None:
    turns = turns_of(sample)
    questions = questions_of(sample)
    vectors = vectors_for([t for _, t in turns], embedder)
    qvecs = vectors_for([q["question"] for q in questions], embedder)
    turn_text = dict(turns)
    dbs = {"with": open_db(embedder), "without": open_db(embedder)}
    try:
        holdings = {}
        for arm, db in dbs.items():
            holdings[arm] = Holdings(db, record_turns(db, turns, vectors))
        done = 0
        for target in [0] + list(cycles):
            for arm, db in dbs.items():
                config = None if arm == "with" else {"run_consolidation": False}
                for _ in range(target - done):
                    db.think(config)
                held_hits, direct_hits = any_at_k(db, holdings[arm], questions, qvecs)
                tallies[(name, target, arm)].extend(held_hits)
                tallies[(name, target, arm, "direct")].extend(direct_hits)
            done = target
            fig = store_figures(dbs["with"], holdings["with"], turn_text)
            fig["open_conflicts_without"] = len(
                dbs["without"].get_conflicts(status="open", limit=100000))
            fig["cross_speaker_conflicts_without"] = cross_speaker_conflicts(dbs["without"])
            figures[(name, target)].append(fig)
            row = {k: round(float(np.mean(tallies[key][-len(questions):])), 3)
                   for k, key in (("with", (name, target, "with")),
                                  ("with_direct", (name, target, "with", "direct")),
                                  ("without", (name, target, "without")))}
            print(json.dumps({"embedder": name, "sample": sample.get("sample_id"),
                              "cycles": target, "any@10": row, **fig}), flush=True)
    finally:
        for db in dbs.values():
            db.close()


ROUND_RECORDS = (
    "Tim's phone extension is 7018 at the Office in Perth.",
    "Reminder: Tim's phone extension is 7018 at the Office in Perth.",
    "Tim's phone extension is 7018 at the Office in Perth, Carol says.",
)


def run_rounds(rounds: int, embedder, name: str) -> dict:
    """Three similar records and a think() per round: how long the summaries
    grow, against the text of the memories they hold."""
    db = open_db(embedder)
    try:
        vectors = vectors_for(list(ROUND_RECORDS), embedder)
        think_cpu = []
        for _ in range(rounds):
            for text, vec in zip(ROUND_RECORDS, vectors):
                db.record(text, embedding=vec.tolist())
            started = time.thread_time()
            db.think()
            think_cpu.append(time.thread_time() - started)
        rows = db._conn.execute(
            "SELECT rid, text FROM memories WHERE rid IN (SELECT consolidation_rid FROM "
            "consolidation_members)").fetchall()
        recorded = {r["rid"]: r["text"] for r in db._conn.execute(
            "SELECT rid, text FROM memories WHERE rid NOT IN (SELECT consolidation_rid FROM "
            "consolidation_members)").fetchall()}
        holdings = Holdings(db, {rid: rid for rid in recorded})
        longest = max(rows, key=lambda r: len(r["text"]), default=None)
        worst = 0.0
        for r in rows:
            held = sum(len(recorded[x]) for x in holdings.of(r["rid"]))
            worst = max(worst, len(r["text"]) / held if held else 0.0)
        out = {
            "embedder": name, "rounds": rounds, "summaries": len(rows),
            "active_summaries": db._conn.execute(
                "SELECT COUNT(*) AS n FROM memories WHERE consolidation_status = 'active' AND "
                "rid IN (SELECT consolidation_rid FROM consolidation_members)").fetchone()["n"],
            "longest_summary": len(longest["text"]) if longest else 0,
            "longest_holds": len(holdings.of(longest["rid"])) if longest else 0,
            "most_held": max((len(holdings.of(r["rid"])) for r in rows), default=0),
            "summary_chars": sum(len(r["text"]) for r in rows),
            "recorded_chars": sum(len(t) for t in recorded.values()),
            "worst_summary_to_held": worst,
            # thread CPU of the last 50 cycles
            "think_ms_p50": float(np.percentile(think_cpu[-50:], 50) * 1e3) if think_cpu else 0.0,
        }
        print(json.dumps(out), flush=True)
        return out
    finally:
        db.close()


def run_maintenance(samples, cycles: int, embedder, name: str) -> dict:
    """Each conversation recorded turn by turn, then `cycles` default
    maintenance cycles: memories the cycles forgot, and conflicts left
    open."""
    out = {"embedder": name, "cycles": cycles, "memories": 0, "tombstoned": 0,
           "consolidated": 0, "open_conflicts": 0}
    for sample in samples:
        turns = turns_of(sample)
        db = open_db(embedder)
        try:
            record_turns(db, turns, vectors_for([t for _, t in turns], embedder))
            for _ in range(cycles):
                db.run_maintenance_cycle()
            counts = {r["status"]: r["n"] for r in db._conn.execute(
                "SELECT consolidation_status AS status, COUNT(*) AS n FROM memories "
                "GROUP BY consolidation_status").fetchall()}
            out["memories"] += len(turns)
            out["tombstoned"] += counts.get("tombstoned", 0)
            out["consolidated"] += counts.get("consolidated", 0)
            out["open_conflicts"] += len(db.get_conflicts(status="open", limit=100000))
        finally:
            db.close()
    print(json.dumps(out), flush=True)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data", help="LoCoMo-format JSON file")
    parser.add_argument("--embedder", default="builtin,minilm",
                        help="builtin, minilm, or both comma-separated")
    parser.add_argument("--cycles", default="5,20",
                        help="think-cycle counts after which recall is measured (0 always is)")
    parser.add_argument("--samples", default="", help="sample_id values to keep (default all)")
    parser.add_argument("--cache", help="directory that keeps the vectors between runs")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--rounds", type=int, default=0,
                        help="also run this many rounds of three similar records and a think() "
                             "each, and report the summaries' length")
    parser.add_argument("--maintenance", type=int, default=0,
                        help="also run this many default maintenance cycles over each "
                             "conversation and report what they forgot and left open")
    parser.add_argument("--no-locomo", action="store_true",
                        help="only the rounds and maintenance runs")
    args = parser.parse_args()
    retrieval_bench.CACHE_DIR = args.cache
    cycles = sorted({int(c) for c in args.cycles.split(",") if c and int(c) > 0})
    with open(args.data) as f:
        samples = json.load(f)
    if args.samples:
        keep = set(args.samples.split(","))
        samples = [s for s in samples if s.get("sample_id") in keep]

    tallies: dict = defaultdict(list)
    figures: dict = defaultdict(list)
    rounds_out: list[dict] = []
    maintenance_out: list[dict] = []
    names = [e for e in args.embedder.split(",") if e]
    for name in names:
        if name not in ("builtin", "minilm"):
            parser.error("--embedder takes builtin, minilm or both")
        embedder = None
        if name == "minilm":
            embedder = LazyMiniLM() if args.cache else MiniLM()
        if args.rounds:
            rounds_out.append(run_rounds(args.rounds, embedder, name))
        if args.maintenance:
            maintenance_out.append(run_maintenance(samples, args.maintenance, embedder, name))
        if args.no_locomo:
            continue
        started = time.perf_counter()
        for sample in samples:
            run_sample(sample, embedder, cycles, tallies, figures, name)
        print(f"embedder {name}: {time.perf_counter() - started:.0f} s", flush=True)

    if rounds_out:
        print("\n| embedder | rounds | summaries (active) | longest summary (memories it holds) "
              "| most memories one holds | all summary text / all recorded text "
              "| worst summary text / text it holds | think() CPU ms, p50 of last 50 |")
        print("|---|---|---|---|---|---|---|---|")
        for r in rounds_out:
            print(f"| {r['embedder']} | {r['rounds']} | {r['summaries']} ({r['active_summaries']}) "
                  f"| {r['longest_summary']} ({r['longest_holds']}) | {r['most_held']} "
                  f"| {r['summary_chars']} / {r['recorded_chars']} "
                  f"| {r['worst_summary_to_held']:.2f} | {r['think_ms_p50']:.1f} |")
    if maintenance_out:
        print("\n| embedder | maintenance cycles | memories | forgotten | consolidated "
              "| open conflicts |")
        print("|---|---|---|---|---|---|")
        for r in maintenance_out:
            print(f"| {r['embedder']} | {r['cycles']} | {r['memories']} | {r['tombstoned']} "
                  f"| {r['consolidated']} | {r['open_conflicts']} |")
    if args.no_locomo:
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"rounds": rounds_out, "maintenance": maintenance_out}, f, indent=1)
        return

    print("\n| embedder | think cycles | any@10 with consolidation | (direct sources only) "
          "| without | difference | summaries | memories consolidated | longest summary "
          "| summary / turn chars | open conflicts | between two speakers "
          "| open conflicts without | between two speakers without |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    out = []
    for name in names:
        for target in [0] + cycles:
            w = float(np.mean(tallies[(name, target, "with")]))
            wd = float(np.mean(tallies[(name, target, "with", "direct")]))
            wo = float(np.mean(tallies[(name, target, "without")]))
            figs = figures[(name, target)]
            total = {k: sum(f[k] or 0 for f in figs) for k in figs[0]}
            total["longest_summary"] = max(f["longest_summary"] for f in figs)
            ratio = (total["summary_chars"] / total["held_turn_chars"]
                     if total["held_turn_chars"] else 0.0)
            print(f"| {name} | {target} | {w:.3f} | {wd:.3f} | {wo:.3f} | {w - wo:+.3f} "
                  f"| {total['summaries']} | {total['consolidated']} "
                  f"| {total['longest_summary']} | {ratio:.2f} | {total['open_conflicts']} "
                  f"| {total['cross_speaker_conflicts']} | {total['open_conflicts_without']} "
                  f"| {total['cross_speaker_conflicts_without']} |")
            out.append({"embedder": name, "cycles": target, "with": w, "with_direct": wd,
                        "without": wo,
                        "questions": len(tallies[(name, target, "with")]), **total})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"locomo": out, "rounds": rounds_out, "maintenance": maintenance_out},
                      f, indent=1)


if __name__ == "__main__":
    main()
