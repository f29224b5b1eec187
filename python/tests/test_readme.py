"""The README's Python snippets run as pasted, in order, in an empty folder."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import vexlordb

README = Path(__file__).resolve().parents[2] / "README.md"


def snippets() -> list[tuple[int, str]]:
    """(first line, code) of every ```python block of the README, in order."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M)]


def absolute_paths(code: str) -> list[str]:
    """The string constants of `code` that name a place outside the folder
    it runs in (a root-owned /var/lib/... is not a user's to write)."""
    return [node.value for node in ast.walk(ast.parse(code))
            if isinstance(node, ast.Constant) and isinstance(node.value, str)
            and node.value.startswith(("/", "~"))]


def test_the_snippets_run_in_order_in_an_empty_folder(tmp_path, monkeypatch):
    blocks = snippets()
    assert blocks, "no ```python block found in the README"
    monkeypatch.chdir(tmp_path)
    names: dict[str, object] = {"__name__": "readme"}
    try:
        for line, code in blocks:
            assert absolute_paths(code) == [], f"README.md:{line}"
            # Compiled at its own lines, so a failure names the README's.
            exec(compile("\n" * (line - 1) + code, str(README), "exec"), names)
    finally:
        for value in names.values():
            if isinstance(value, vexlordb.VexlorDB):
                value.close()
    # What the snippets name, they wrote in the folder they ran in.
    assert {"memories.db", "replica.db", "host.db", "faq.vdbpack", "tenants"} <= {
        p.name for p in tmp_path.iterdir()}
