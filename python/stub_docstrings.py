"""Writes the docstrings of the type stub as a C++ table for the extension.

The stub (python/vexlordb/__init__.pyi) is the one place where the
docstring of every public class, method, property and function is written.
The build runs this script on it and compiles the table it writes into the
extension, which gives each member the text of its entry, after the text
signature that the member's parameter table yields. So help(), the stub and
an editor show the same words, and a docstring is changed by editing the
stub alone.

    python3 python/stub_docstrings.py python/vexlordb/__init__.pyi OUT

The table holds one entry per documented definition, keyed as the extension
looks it up: "Class" for a class, "Class.member" for a method, static method
or property, "function" for a module-level function. Classes that exist only
for the type checker (TypedDict and Protocol classes) are left out. A
constructor is documented in its class's docstring, which help() shows with
the constructor's signature: a docstring on __new__ or __init__ is refused.
Texts are those of ast.get_docstring (indentation removed, as
inspect.cleandoc does).
"""

from __future__ import annotations

import ast
import pathlib
import sys

TYPE_ONLY_BASES = {"TypedDict", "Protocol"}
CONSTRUCTORS = {"__new__", "__init__"}


def base_name(node: ast.expr) -> str:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        return node.attr
    if isinstance(node, ast.Subscript):
        return base_name(node.value)
    return ""


def documented(tree: ast.Module) -> list[tuple[str, str]]:
    """(key, docstring) of every documented definition, in stub order."""
    entries: list[tuple[str, str]] = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            doc = ast.get_docstring(node)
            if doc:
                entries.append((node.name, doc))
        elif isinstance(node, ast.ClassDef):
            if any(base_name(b) in TYPE_ONLY_BASES for b in node.bases):
                continue
            doc = ast.get_docstring(node)
            if doc:
                entries.append((node.name, doc))
            for member in node.body:
                if not isinstance(member, ast.FunctionDef):
                    continue
                doc = ast.get_docstring(member)
                if not doc:
                    continue
                if member.name in CONSTRUCTORS:
                    raise SystemExit(
                        f"{node.name}.{member.name} has a docstring: document the constructor "
                        f"in the docstring of class {node.name}"
                    )
                entries.append((f"{node.name}.{member.name}", doc))
    keys = [key for key, _ in entries]
    twice = sorted({key for key in keys if keys.count(key) > 1})
    if twice:
        raise SystemExit(f"documented twice in the stub: {', '.join(twice)}")
    return entries


def c_string(text: str) -> str:
    """A C string literal of text's UTF-8 bytes: printable ASCII as it is,
    every other byte as a three-digit octal escape (which no following
    digit can extend)."""
    out = ['"']
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if byte == 0:
            raise SystemExit("a docstring holds a NUL character")
        if char in '"\\':
            out.append("\\" + char)
        elif char == "\n":
            out.append('\\n"\n    "')
        elif 0x20 <= byte < 0x7F and char != "?":  # "?" could start a trigraph
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    out.append('"')
    return "".join(out)


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit("usage: stub_docstrings.py STUB OUT")
    stub, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    entries = documented(ast.parse(stub.read_text(encoding="utf-8"), filename=str(stub)))
    lines = [f"// Written by python/stub_docstrings.py from {stub.name}: edit the stub, not this."]
    for key, doc in entries:
        lines.append(f"{{{c_string(key)},\n    {c_string(doc)}}},")
    text = "\n".join(lines) + "\n"
    out.parent.mkdir(parents=True, exist_ok=True)
    # Rewritten only when it changes, so an edit elsewhere in the stub that
    # leaves every docstring as it was recompiles nothing.
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
