"""Prints what recall returns, for comparing two builds result by result.

    recall_dump.py link <db> <queries.npy>    supersede the top hit of some queries
    recall_dump.py dump <db> <queries.npy> <query_texts.txt>

`link` makes supersedes links on a copy of a benchmark database (one per
query of the first 150 whose fourth hit may supersede its first), so that
the dump exercises the superseded drop and stamps. `dump` prints, for 200
vector and 200 text recalls (bookkeeping skipped, so the database does not
change), each with and without include_superseded, and 50 recall_with_links
calls, every result's rid, score, status, successor and reasons, one line
per result. Run it with two builds on two copies of one database and diff
the outputs.
"""

from __future__ import annotations

import sys

import numpy as np

import vexlordb


def main() -> None:
    mode, path, qpath = sys.argv[1], sys.argv[2], sys.argv[3]
    queries = [v.tolist() for v in np.load(qpath)]
    db = vexlordb.VexlorDB(path, embedding_dim=len(queries[0]))
    try:
        if mode == "link":
            made = 0
            for v in queries[:150]:
                hits = db.recall(query_embedding=v, top_k=10, skip_reinforce=True)
                if len(hits) < 4:
                    continue
                try:
                    db.link(hits[3]["rid"], hits[0]["rid"], "supersedes")
                    made += 1
                except (RuntimeError, ValueError):  # a conflict or a cycle
                    pass
            print("links", made)
            return
        texts = open(sys.argv[4]).read().split("\n")
        for i, v in enumerate(queries[:200]):
            for kind in ("vector", "text"):
                for include in (False, True):
                    kwargs = {"query_embedding": v, "top_k": 10, "skip_reinforce": True,
                              "include_superseded": include}
                    if kind == "text":
                        kwargs["query"] = texts[i]
                    for rank, h in enumerate(db.recall(**kwargs)):
                        print(kind, i, include, rank, h["rid"], repr(h["score"]),
                              h["current_status"], h["superseded_by"], h["why_retrieved"])
        for i, v in enumerate(queries[:50]):
            out = db.recall_with_links(query_embedding=v, top_k=10, skip_reinforce=True)
            for rank, h in enumerate(out):
                print("links", i, rank, h["rid"], repr(h["score"]), h.get("why_retrieved"))
    finally:
        db.close()


if __name__ == "__main__":
    main()
