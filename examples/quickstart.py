"""Quickstart: open a vexlordb database and look at it.

Recording and recalling memories from Python come with later method families;
this example shows what the binding offers today: opening a database with the
built-in embedder, its statistics, the raw operation log and SQL access.
"""

import os
import tempfile

import vexlordb


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "quickstart.db")
        db = vexlordb.VexlorDB.with_default(path)  # 64 dimensions, built-in model
        try:
            print(f"vexlordb {vexlordb.__version__}: opened {path}")
            print(f"actor id:      {db.actor_id}")
            print(f"has embedder:  {db.has_embedder()}")
            print(f"encrypted:     {db.is_encrypted}")

            op_id = db._log_op("note", None, {"text": "hello from the quickstart"})
            print(f"logged op:     {op_id}")

            conn = db._conn
            rows = conn.execute(
                "SELECT op_type, payload FROM oplog WHERE op_id = ?", (op_id,)
            ).fetchall()
            print(f"oplog row:     {rows[0]}")
            del conn

            print("stats:")
            for key, value in db.stats().items():
                print(f"  {key:31} {value}")
        finally:
            db.close()


if __name__ == "__main__":
    main()
