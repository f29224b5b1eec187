"""The built-in embedder against the reference implementations.

The tokenizer must give the ids of the `tokenizers` package and the vectors
must be those of `model2vec`'s StaticModel, both loaded from the same four
files in core/data/builtin_model. The C++ side is driven through
build/tools/vexlordb_embed_tool (JSON lines on a pipe).
"""

from __future__ import annotations

import ast
import importlib.util
import os
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

ROOT = Path(__file__).resolve().parents[2]

sys.path.insert(0, str(ROOT / "tools"))
from embed_tool_client import EmbedTool  # noqa: E402
MODEL_DIR = ROOT / "core" / "data" / "builtin_model"
MAX_TOKENS = 512


def tool_path() -> Path:
    if os.environ.get("VEXLORDB_EMBED_TOOL"):
        return Path(os.environ["VEXLORDB_EMBED_TOOL"])
    # The build tree's package, <build>/python/vexlordb, found without importing it.
    spec = importlib.util.find_spec("vexlordb")
    return Path(spec.origin).resolve().parents[2] / "tools" / "vexlordb_embed_tool"


class Tool(EmbedTool):
    def ids(self, texts: list[str]) -> list[list[int]]:
        return self.call({"op": "tokenize", "texts": texts})["ids"]

    def vectors(self, texts: list[str]) -> np.ndarray:
        return np.asarray(self.call({"op": "embed", "texts": texts})["vectors"], dtype=np.float32).reshape(-1, 64)


@pytest.fixture(scope="module")
def tool(tmp_path_factory):
    t = Tool(tool_path(), tmp_path_factory.mktemp("embed-tool"))
    yield t
    t.close()


@pytest.fixture(scope="module")
def reference_tokenizer():
    from tokenizers import Tokenizer

    return Tokenizer.from_file(str(MODEL_DIR / "tokenizer.json"))


@pytest.fixture(scope="module")
def reference_model():
    from model2vec import StaticModel

    return StaticModel.from_pretrained(str(MODEL_DIR))


def reference_ids(tokenizer, texts: list[str]) -> list[list[int]]:
    return [e.ids for e in tokenizer.encode_batch(texts, add_special_tokens=False)]


def expected_vectors(model, tokenizer, texts: list[str]) -> np.ndarray:
    """model2vec's vectors, except where its order of steps differs from ours.

    model2vec truncates a text to 512 tokens and then drops the unknown ones;
    the built-in embedder drops unknown tokens first and then keeps 512. The
    two differ only for a text with more than 512 tokens and an unknown token
    among the first 512; those rows follow the built-in order, computed here
    from the same matrix and the reference tokenizer's ids.
    """
    out = model.encode(texts, use_multiprocessing=False).astype(np.float32)
    cut = MAX_TOKENS * model.median_token_length
    unk = model.unk_token_id
    for i, ids in enumerate(reference_ids(tokenizer, [t[:cut] for t in texts])):
        if len(ids) > MAX_TOKENS and unk in ids[:MAX_TOKENS]:
            kept = [x for x in ids if x != unk][:MAX_TOKENS]
            v = model.embedding[kept].mean(axis=0) if kept else np.zeros(64, np.float32)
            out[i] = v / max(np.linalg.norm(v), 1e-12)
    return out


def stdlib_texts(n: int) -> list[str]:
    """Real English: docstrings of the Python standard library."""
    root = Path(sysconfig.get_paths()["stdlib"])
    texts: list[str] = []
    for path in sorted(root.glob("*.py")):
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.ClassDef, ast.Module)):
                doc = ast.get_docstring(node, clean=False)
                if doc:
                    texts.append(doc)
        if len(texts) >= n:
            break
    return texts[:n]


FIXED = [
    "",
    " ",
    "\t\n\r\x0b\x0c",
    "\x00\x01\x1c\x1f\x7f\x85 control characters",
    "zero\u200bwidth\u200djoiner\ufeffbom \ue000 private \ufffd replacement",
    "Crème brûlée à la carte; naïve café résumé",
    "Ångström Ñandú Øresund Ærøskøbing ŁÓDŹ",
    "e\u0301\u0327 A\u030a o\u0308\u0304 combining sequences",
    "\u0061\u0334\u0301\u0316 reordered marks",
    "İSTANBUL ıi ǅ ǈ ǋ Ǳ ß ẞ STRASSE ﬁ ﬀ",
    "ΣΊΣΥΦΟΣ ὀδυσσεύς Ἀθῆναι",
    "Привет, мир! ЁЖИК",
    "مرحبا بالعالم، كيف حالك؟",
    "שָׁלוֹם עֲלֵיכֶם",
    "नमस्ते दुनिया क्षत्रिय",
    "สวัสดีครับ ภาษาไทย",
    "東京タワーに行きました。",
    "中文分词测试：你好，世界！",
    "한국어 텍스트 처리",
    "日本語とEnglishのmixテキスト",
    "\uf900\ufa0e\u2f00 \U00020000\U0002a6df\U0002b81f\U0002b820\U0002b920",
    "I ❤️ 🍕 and 👩‍👩‍👧 🇩🇪 ✔︎",
    'Hello, world!!! (really?) [yes] {no} <maybe> «quote» „Zitat" – — … ¿¡',
    "$100 + 5% = ~€105 @user #tag ^_^ `code` |pipe| \\back/slash",
    "[CLS] hello [SEP] [UNK][PAD][MASK] [cls] [[MASK]] x[SEP y[SEP]z",
    "a" * 100,
    "a" * 101,
    "é" * 101,
    "supercalifragilisticexpialidocious" * 3,
    "東" * 150,
    "x" * 5000,
    "3.14159 1,000,000 2024-01-01T12:00:00Z 0x7fff",
    "https://example.com/path?q=1&x=y#frag mailto:someone@example.org",
    "def f(x): return x**2  # squares",
    "a\u00a0b\u2003c\u3000d\u2028e\u2029f\u1680g\u202fh",
    "Ça va? — Oui! 東京 🙂 naïve",
    "\u0378\u0379\U000e0001\U0010fffd unassigned and tags",
    "ⰰⰰ hello " * 300 + "world " * 300,  # unknowns early, more than 512 tokens
    "hello " * 700,
    "the quick brown fox " * 200,
]

# Pieces that exercise the tokenizer's corners, to be mixed at random.
PIECES = [
    "[UNK]", "[CLS]", "[PAD]", "[SEP]", "[MASK]", "[", "]", "##", "ing", "un", "Straße", "é", "\u0301",
    "\u0327", "東京", "タワー", "한국", "😀", "\u200d", "\t", "\n", "\x00", "\x7f", "İ", "ǅ", "ﬁ", " ",
    "  ", "-", "'", '"', "…", "¿", "Ⅻ", "①", "ⰰ", "\ufffd", "\ue000", "\uf900", "\u0e33", "ŉ", "ΐ",
]
CHARS = st.characters(exclude_categories=("Cs",))
TEXTS = st.one_of(
    st.text(CHARS, max_size=40),
    st.lists(
        st.one_of(st.sampled_from(PIECES), st.text(CHARS, max_size=6), st.from_regex(r"[A-Za-z]{1,12}", fullmatch=True)),
        max_size=24,
    ).map("".join),
)


@pytest.fixture(scope="module")
def corpus() -> list[str]:
    return FIXED + stdlib_texts(2000)


def test_tokenizer_ids_match_reference_on_fixed_corpus(tool, reference_tokenizer, corpus):
    ours = tool.ids(corpus)
    ref = reference_ids(reference_tokenizer, corpus)
    for text, a, b in zip(corpus, ours, ref):
        assert a == b, repr(text[:200])


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(texts=st.lists(TEXTS, min_size=1, max_size=8))
def test_tokenizer_ids_match_reference_on_generated_text(tool, reference_tokenizer, texts):
    assert tool.ids(texts) == reference_ids(reference_tokenizer, texts)


def test_vectors_match_model2vec_on_fixed_corpus(tool, reference_model, reference_tokenizer, corpus):
    ours = tool.vectors(corpus)
    ref = expected_vectors(reference_model, reference_tokenizer, corpus)
    diff = np.abs(ours - ref).max(axis=1)
    worst = int(np.argmax(diff))
    assert diff[worst] <= 1e-6, repr(corpus[worst][:200])
    # Empty, blank and all-unknown texts give the zero vector.
    assert not tool.vectors(["", "\t", "a" * 101, "ⰰⰰ [UNK]"]).any()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(texts=st.lists(TEXTS, min_size=1, max_size=8))
def test_vectors_match_model2vec_on_generated_text(tool, reference_model, reference_tokenizer, texts):
    ours = tool.vectors(texts)
    ref = expected_vectors(reference_model, reference_tokenizer, texts)
    assert np.abs(ours - ref).max() <= 1e-6


def test_fingerprint_is_stable_across_processes(tool, tmp_path):
    first = tool.call({"op": "fingerprint"})
    other = Tool(tool_path(), tmp_path)
    try:
        second = other.call({"op": "fingerprint"})
    finally:
        other.close()
    assert first == second
    assert first["name"] == "vexlordb-static-64-v2"
    assert len(first["fingerprint"]) == 71 and first["fingerprint"].startswith("blake3:")
