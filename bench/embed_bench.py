#!/usr/bin/env python3
"""Throughput of the built-in embedder against model2vec on the same model.

Encodes the same 10,000 English texts (docstrings and comments of the Python
standard library, 1 to about 300 words) with:

  - vexlordb: BundledEmbedder.embed_batch, through build/tools/vexlordb_embed_tool;
  - model2vec: StaticModel.encode on the four files in core/data/builtin_model.

Both run on one thread (the tool is single-threaded; model2vec's tokenizer
parallelism and multiprocessing are switched off). Each side encodes the
whole set REPEAT times and the best time counts. Also reports the time to
load the model (vexlordb: from the built-in bytes, as the embedder does; the
median of 11 loads) and the first embed of a new BundledEmbedder, cold (the
files are written to a fresh temporary directory first) and warm (files
present).

A downloaded model: the built-in model's files are packed into an archive
(as the download tests do), served by a local HTTPS server and installed
through DownloadedEmbedder::fetch into a fresh cache directory, under the
name "potion-base-8M". Reports that first fetch (download, digest check,
unpacking, load), a fetch of the cached model (the median of 11; no
network) and the cached model's encoding speed against the built-in
embedder on the same texts (the same model, so the same work per text).

Usage: .venv/bin/python bench/embed_bench.py [--tool PATH] [--repeat N]
"""

from __future__ import annotations

import os

os.environ["TOKENIZERS_PARALLELISM"] = "false"
os.environ["RAYON_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import ast  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import sysconfig  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
MODEL_DIR = ROOT / "core" / "data" / "builtin_model"
N_TEXTS = 10_000

sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "python" / "tests"))
from embed_tool_client import EmbedTool  # noqa: E402
from model_server import MODEL, MODEL_PATH, ModelServer, builtin_archive, sha256  # noqa: E402


def corpus(n: int) -> list[str]:
    """Docstrings (whole) and comment lines of the standard library, in file order."""
    root = Path(sysconfig.get_paths()["stdlib"])
    texts: list[str] = []
    for path in sorted(root.glob("*.py")) + sorted(root.glob("*/*.py")):
        try:
            source = path.read_text(encoding="utf-8")
            tree = ast.parse(source)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Module)):
                doc = ast.get_docstring(node)
                if doc:
                    texts.append(doc)
        texts.extend(line.strip().lstrip("# ") for line in source.splitlines() if line.strip().startswith("# "))
        if len(texts) >= n:
            break
    return texts[:n]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", type=Path, default=ROOT / "build" / "tools" / "vexlordb_embed_tool")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    from model2vec import StaticModel

    texts = corpus(N_TEXTS)
    chars = sum(len(t) for t in texts)

    t0 = time.perf_counter()
    reference = StaticModel.from_pretrained(str(MODEL_DIR))
    m2v_load = time.perf_counter() - t0
    m2v_times = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        reference.encode(texts, use_multiprocessing=False)
        m2v_times.append(time.perf_counter() - t0)

    archive = builtin_archive()
    with tempfile.TemporaryDirectory() as tmpdir:
        server = ModelServer(Path(tmpdir))
        server.routes[MODEL_PATH] = archive
        os.environ["XDG_CACHE_HOME"] = str(Path(tmpdir) / "cache")
        tool = EmbedTool(args.tool, tmpdir)
        cold = tool.call({"op": "first_embed"})["seconds"][0]
        warm = statistics.median(tool.call({"op": "first_embed", "repeat": 11})["seconds"])
        ours_load = statistics.median(tool.call({"op": "load", "repeat": 11})["seconds"])
        ours_times = tool.call({"op": "bench", "texts": texts, "repeat": args.repeat})["seconds"]
        source = {"name": MODEL, "base": server.url("/rel/"), "ca_file": server.ca_file,
                  "sha256": sha256(archive), "dim": 64}
        installed = tool.call({"op": "fetch", **source})["seconds"][0]
        cached = statistics.median(tool.call({"op": "fetch", **source, "repeat": 11})["seconds"])
        fetched_times = tool.call({"op": "bench_fetched", "texts": texts, "repeat": args.repeat})["seconds"]
        tool.close()
        server.stop()

    ours_tps = len(texts) / min(ours_times)
    m2v_tps = len(texts) / min(m2v_times)
    print(f"{len(texts)} texts, {chars} characters, one thread, best of {args.repeat}")
    print()
    print("| encoder | texts/s | model load |")
    print("|---|---:|---:|")
    print(f"| vexlordb BundledEmbedder | {ours_tps:,.0f} | {ours_load * 1000:.1f} ms |")
    print(f"| model2vec StaticModel.encode | {m2v_tps:,.0f} | {m2v_load * 1000:.1f} ms |")
    print(f"| ratio (vexlordb / model2vec) | {ours_tps / m2v_tps:.2f}x | |")
    print()
    print(f"vexlordb first embed of a new embedder: {cold * 1000:.1f} ms writing the files, "
          f"{warm * 1000:.1f} ms with the files present")
    print()
    fetched_tps = len(texts) / min(fetched_times)
    print(f"downloaded model (the built-in model's files as a {len(archive) / 1e6:.1f} MB archive)")
    print()
    print("| encoder | texts/s | model load |")
    print("|---|---:|---:|")
    print(f"| vexlordb BundledEmbedder (built-in bytes) | {ours_tps:,.0f} | {ours_load * 1000:.1f} ms |")
    print(f"| vexlordb DownloadedEmbedder (cached) | {fetched_tps:,.0f} | {cached * 1000:.1f} ms |")
    print(f"| ratio (downloaded / built-in) | {fetched_tps / ours_tps:.2f}x | |")
    print()
    print(f"first fetch (local HTTPS download, SHA-256, unpack, load): {installed * 1000:.1f} ms")


if __name__ == "__main__":
    main()
