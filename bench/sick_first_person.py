#!/usr/bin/env python3
"""The think cycle's upkeep on SICK sentence pairs told in the first person: does it merge what says the same
thing, file what contradicts as a conflict, and leave different statements alone, when the speaker talks of
themself ("I am ...") and the texts name no entity to link?

Data: a SICK file (Marelli et al., 2014; SemEval-2014 Task 1; CC BY-NC-SA 3.0), tab-separated with a header
row and the columns pair_ID, sentence_A, sentence_B, relatedness_score, entailment_judgment. The file is read
from the path given; nothing of it is kept here.

Pairs: those whose two sentences open with the same person phrase ("A man", "The woman", ...) followed by
"is" ("A man is playing a flute"), rewritten "I am ..." in both ("I am playing a flute"). Classes:
contradiction (CONTRADICTION), paraphrase (ENTAILMENT, relatedness >= 4.6), different (NEUTRAL, relatedness
<= 3.0); up to N per class, drawn with one random.Random(5) over the classes in name order.
Each pair: a fresh ":memory:" database with the built-in model (VexlorDB.with_default), both sentences
recorded, one think() with min_active_memories 0 (no wait for entity links: the texts have none).
"merged" = the share of pairs with a source left consolidated, "conflict" = the share with a conflict filed;
"cued_merged" = the merged share of the pairs whose two texts differ by a negation word (one has it, the other
not), of "cued" such pairs.

    PYTHONPATH=build/python .venv/bin/python bench/sick_first_person.py ../shared/data/sick-dev.tsv \\
        [N] [PROCS] [FIRST_ROW]

N pairs per class (default 150), PROCS worker processes (default 4), FIRST_ROW the first data row read
(default 0). Prints one JSON object: per class n, merged, conflict, cued, cued_merged.
"""
import collections
import json
import multiprocessing as mp
import random
import re
import sys

import vexlordb

SUBJ = re.compile(r"^(A|An|The|One)\s+(man|woman|boy|girl|person|child|kid|lady|guy|young man|young woman|"
                  r"little boy|little girl|old man|old woman)\b\s*", re.I)
NEGATION = re.compile(r"\b(not|no|never|nobody|none|nothing|n't)\b|n't\b", re.I)
IS = re.compile(r"^is\s+")


def classify(ent: str, rel: float):
    if ent == "CONTRADICTION":
        return "contradiction"
    if ent == "ENTAILMENT" and rel >= 4.6:
        return "paraphrase"
    if ent == "NEUTRAL" and rel <= 3.0:
        return "different"
    return None


def first_person(rest: str):
    """"is playing a flute" -> "I am playing a flute"; None when the rest does not open with "is"."""
    m = IS.match(rest)
    return "I am " + rest[m.end():] if m else None


def pairs(path: str, n: int, first_row: int = 0) -> dict:
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:][first_row:]
    out = collections.defaultdict(list)
    for pid, a, b, rel, ent in rows:
        ma, mb = SUBJ.match(a), SUBJ.match(b)
        if not (ma and mb) or ma.group(2).lower() != mb.group(2).lower():
            continue
        cls = classify(ent, float(rel))
        fa, fb = first_person(a[ma.end():]), first_person(b[mb.end():])
        if cls and fa and fb:
            out[cls].append({"id": int(pid), "a": fa, "b": fb})
    rng = random.Random(5)
    return {k: rng.sample(v, min(n, len(v))) for k, v in sorted(out.items())}


def one(p: dict) -> tuple:
    db = vexlordb.VexlorDB.with_default(":memory:")
    try:
        ra, rb = db.record(p["a"]), db.record(p["b"])
        db.think({"min_active_memories": 0})
        merged = any(db.get(r)["consolidation_status"] == "consolidated" for r in (ra, rb))
        conflict = len(db.get_conflicts()) > 0
    finally:
        db.close()
    return merged, conflict


def main() -> None:
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    procs = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    sel = pairs(sys.argv[1], n, int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    with mp.get_context("fork").Pool(procs) as pool:
        res = {k: pool.map(one, v) for k, v in sel.items()}
    out = {}
    for k, v in res.items():
        cued = [m for p, (m, _) in zip(sel[k], v)
                if bool(NEGATION.search(p["a"])) != bool(NEGATION.search(p["b"]))]
        out[k] = {"n": len(v),
                  "merged": round(sum(m for m, _ in v) / len(v), 3) if v else 0.0,
                  "conflict": round(sum(c for _, c in v) / len(v), 3) if v else 0.0,
                  "cued": len(cued), "cued_merged": round(sum(cued) / len(cued), 3) if cued else 0.0}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
