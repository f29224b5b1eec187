"""Quickstart: open a vexlordb database, record a dozen memories, read them
back and recall them by meaning.

The database uses the built-in 64-dimension embedder, so record() embeds each
text itself. Memories are also written as one atomic batch with record_batch(),
and a keyed write shows that a retry returns the first write's rid. A recall
then ranks the memories against a question and says why each hit came back.
"""

import os
import tempfile

import vexlordb

NOTES = [
    ("Alice prefers tea over coffee in the morning.", "semantic", 0.6),
    ("The team shipped the search feature on Friday.", "episodic", 0.7),
    ("Deploys run from the main branch after review.", "procedural", 0.8),
    ("Carol is allergic to peanuts, so the team orders sushi.", "semantic", 0.7),
    ("The database migration failed twice before it worked.", "episodic", 0.6),
    ("Our cat sleeps on the warm laptop every afternoon.", "episodic", 0.4),
    ("Invoices are paid on the first Monday of each month.", "procedural", 0.6),
    ("The hiking trip to the lake was the best weekend this year.", "episodic", 0.8),
    ("Dave drinks green tea while he reviews pull requests.", "semantic", 0.5),
]

QUESTION = "which hot drinks do people like?"


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "quickstart.db")
        db = vexlordb.VexlorDB.with_default(path)  # 64 dimensions, built-in model
        try:
            print(f"vexlordb {vexlordb.__version__}: opened {path}")
            print(f"actor id:      {db.actor_id}")
            print(f"has embedder:  {db.has_embedder()}")

            rids = [
                db.record(text, memory_type=kind, importance=importance, metadata={"n": i})
                for i, (text, kind, importance) in enumerate(NOTES)
            ]
            rids += db.record_batch(
                [
                    {"text": "Bob moved to the Berlin office.", "namespace": "people"},
                    {"text": "The quarterly report is due next week.", "domain": "work"},
                ]
            )
            first = db.record("Remember to water the plants.", idempotency_key="plants-1")
            again = db.record("Remember to water the plants.", idempotency_key="plants-1")
            print(f"keyed retry returns the first rid: {first == again}")
            rids.append(first)

            print(f"recorded {len(rids)} memories:")
            for rid in rids:
                m = db.get(rid)
                print(f"  {m['rid']}  [{m['namespace']}/{m['type']}, importance "
                      f"{m['importance']:.2f}]  {m['text']}")

            vector = db.embed("tea in the morning")
            print(f"embedding of a query: {len(vector)} floats, first {vector[0]:+.4f}")

            print(f"recall: {QUESTION!r}")
            for hit in db.recall(QUESTION, top_k=3):
                print(f"  {hit['score']:.3f}  {hit['text']}")
                print(f"         why: {', '.join(hit['why_retrieved'])}")
                scores = hit["scores"]
                print(f"         similarity {scores['similarity']:.3f}, recency "
                      f"{scores['recency']:.3f}, decay {scores['decay']:.3f}")

            print("stats:")
            for key, value in db.stats().items():
                print(f"  {key:31} {value}")
        finally:
            db.close()


if __name__ == "__main__":
    main()
