"""A client of vexlordb_embed_tool: JSON requests and replies, one per line.

Used by the embedder's reference tests and by bench/embed_bench.py.
"""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path


class EmbedTool:
    """One running tool process; TMPDIR points where it writes the model files."""

    def __init__(self, path: Path, tmpdir: Path | str):
        if not Path(path).exists():
            raise FileNotFoundError(f"{path} is not built (make build)")
        self.proc = subprocess.Popen(
            [str(path)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            env=dict(os.environ, TMPDIR=str(tmpdir)),
        )

    def call(self, request: dict) -> dict:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
