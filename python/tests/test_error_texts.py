"""The texts the module hands to Python (error messages, log messages,
docstrings) speak Python: no C++ scope (`::`), no template or type syntax of
the engine's language, no name of one of its classes.

The texts are read from the sources: every string literal of the engine and
the binding (tests aside), adjacent literals joined as the compiler joins
them, and the type stub the docstrings come from. The texts the engine
builds at run time are assembled from such literals, so a C++ name in one of
them shows here."""

from __future__ import annotations

import re
import sys
from pathlib import Path

import pytest

import vexlordb

ROOT = Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "core" / "src", ROOT / "python" / "src"]
STUB = ROOT / "python" / "vexlordb" / "__init__.pyi"

LITERAL_PREFIX = re.compile(r'(?:u8|u|U|L)?R"([^(\s]*)\(')


def literals(text: str) -> list[tuple[int, str]]:
    """(line, text) of each string literal outside comments and character
    literals, adjacent literals joined; those of #include lines and
    static_assert messages (never shown at run time) left out."""
    found: list[list] = []  # [line, text, start, end]
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif (m := LITERAL_PREFIX.match(text, i)) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + m.group(1) + '"'
            end = text.find(close, m.end())
            found.append([line, text[m.end():end], i, end + len(close)])
            line += text.count("\n", i, end)
            i = end + len(close)
        elif c == "'" and not (i > 0 and text[i - 1].isalnum()):  # a character literal, not 1'000
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif c == '"':
            j, parts = i + 1, []
            while j < n and text[j] != '"':
                step = 2 if text[j] == "\\" else 1
                parts.append(text[j:j + step])
                j += step
            found.append([line, "".join(parts), i, j + 1])
            i = j + 1
        else:
            i += 1
    joined: list[list] = []
    for lit in found:
        if joined and text[joined[-1][3]:lit[2]].strip() == "":
            joined[-1][1] += lit[1]
            joined[-1][3] = lit[3]
        else:
            joined.append(lit)
    out = []
    for line_no, value, start, _ in joined:
        before = text[text.rfind("\n", 0, start) + 1:start]
        if before.lstrip().startswith("#include") or re.search(r"static_assert\([^;]*$", text[max(0, start - 400):start]):
            continue
        out.append((line_no, value))
    return out


def engine_type_names() -> set[str]:
    """The classes, structs, enums and aliases of the engine and the binding
    whose names are not names of the Python surface (two capitals at least:
    one-word names such as Entity or Text are words as well)."""
    names: set[str] = set()
    for root in SOURCES:
        for path in root.rglob("*"):
            if path.suffix in (".h", ".cc"):
                names |= set(re.findall(r"\b(?:class|struct|enum class|enum|using)\s+([A-Z][a-z0-9]+[A-Z]\w*)",
                                        path.read_text()))
    # The classes of the module (a hidden one's stub name has an underscore
    # in front), not the stub's TypedDicts, which no runtime object bears.
    classes = re.findall(r"^class\s+_?(\w+)\s*:", STUB.read_text(), re.M)
    return names - set(classes) - set(dir(vexlordb))


def texts_with_a_cpp_name() -> list[str]:
    cpp_names = engine_type_names()
    name_pattern = re.compile(r"\b(" + "|".join(sorted(cpp_names, key=len, reverse=True)) + r")\b")
    cpp = re.compile(
        r"\b[A-Za-z_]\w*::~?\w"                                      # a C++ scope
        r"|\b(?:Option|Vec|Result|Box|Arc|Rc|HashMap)<"              # a template of the engine's kind
        r"|\bSome\("                                                 # an optional's debug form
        r"|\b(?:u8|u16|u32|u64|i8|i16|i32|i64|f32|f64|usize|isize)\b"  # a primitive type
        r"|\b(?:std|nullptr|size_t|u?int(?:8|16|32|64)_t)\b")
    found = []
    for root in SOURCES:
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".h", ".cc") or re.search(r"_test\.cc$|test_(util|support)", path.name):
                continue
            for line, value in literals(path.read_text()):
                if re.fullmatch(r"vexlordb(::\w+)+", value):  # a log target: a logger name in Python
                    continue
                if value in cpp_names or value.startswith("file::memory:"):  # a class name; a path form
                    continue
                if re.match(r"\s*(SELECT|INSERT|UPDATE|DELETE|CREATE|ALTER|DROP|WITH|PRAGMA)\b", value):
                    continue
                if cpp.search(value) or name_pattern.search(value):
                    found.append(f"{path.relative_to(ROOT)}:{line}: {value!r}")
    # The docstrings, from the stub.
    if STUB.is_file():
        for line, text in enumerate(STUB.read_text().splitlines(), 1):
            if cpp.search(text) or name_pattern.search(text):
                found.append(f"{STUB.relative_to(STUB.parents[2])}:{line}: {text.strip()!r}")
    return found


def test_no_text_handed_to_python_names_the_engines_language():
    assert texts_with_a_cpp_name() == []


@pytest.mark.parametrize("text", [
    "either reopen with `VexlorDB::new(path, 64)` or pick another",
    "expected struct PackManifest with 12 elements",
    "a value of Option<String>",
    "active digest Some(\"x\")",
    "expected u64",
    "refused by MountOptions",
])
def test_the_scan_finds_each_kind_of_cpp_name(tmp_path, monkeypatch, text):
    source = tmp_path / "core" / "src" / "x.cc"
    source.parent.mkdir(parents=True)
    source.write_text(f'// "{text}" in a comment is not a text\nvoid f() {{ fail(\n    "{text[:10]}"\n    "{text[10:]}"); }}\n'
                      'struct MountOptions {};\nstruct PackManifest {};\n')
    monkeypatch.setattr(sys.modules[__name__], "ROOT", tmp_path)
    monkeypatch.setattr(sys.modules[__name__], "SOURCES", [tmp_path / "core" / "src"])
    [hit] = texts_with_a_cpp_name()
    assert hit.startswith("core/src/x.cc:3: ")
