"""The host embedder and the vector reader shared by every vector argument."""

from __future__ import annotations

import array

import numpy as np
import pytest

import vexlordb
from vexlordb._vexlordb_native import _testing

embed_text = _testing.embed_text


class Fixed:
    def __init__(self, result):
        self.result = result
        self.texts: list[str] = []

    def encode(self, text):
        self.texts.append(text)
        return self.result


def test_host_embedder_is_used_when_the_engine_has_none(open_db):
    host = Fixed([0.25, 0.5])
    db = open_db(embedder=host)
    assert db.has_embedder() is True
    assert embed_text(db, "héllo") == [0.25, 0.5]
    assert host.texts == ["héllo"]
    db.close()
    assert embed_text(db, "after close") == [0.25, 0.5]  # the host embedder outlives close


def test_engine_embedder_is_preferred_over_the_host_embedder(path):
    db = vexlordb.VexlorDB.with_default(path)
    try:
        host = Fixed([1.0, 2.0])
        db.set_embedder(host)
        assert host.texts == ["__vexlordb_probe__"]
        assert len(embed_text(db, "text")) == 64
        assert host.texts == ["__vexlordb_probe__"]  # never called for embedding
    finally:
        db.close()


def test_no_embedder_raises_the_engine_text(db):
    with pytest.raises(RuntimeError) as info:
        embed_text(db, "x")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder()."


def test_exceptions_of_encode_pass_unchanged(open_db):
    class Failing:
        def encode(self, text):
            raise KeyError(text)

    # The probe of set_embedder would refuse it; the constructor does not probe.
    db = open_db(embedder=Failing())
    with pytest.raises(KeyError, match="boom"):
        embed_text(db, "boom")


# Results of encode() and the vector read from them.
VECTORS = [
    ([1, 2.5, True], [1.0, 2.5, 1.0]),
    ((0.5, -0.5), [0.5, -0.5]),
    (np.array([0.1, 0.2, 0.3], dtype=np.float32), [np.float32(0.1), np.float32(0.2), np.float32(0.3)]),
    (np.array([0.1, 0.2], dtype=np.float64), [np.float32(0.1), np.float32(0.2)]),
    (np.array([1, -2, 3], dtype=np.int64), [1.0, -2.0, 3.0]),
    (np.array([1, 2], dtype=np.uint8), [1.0, 2.0]),
    (np.array([0.5, 1.5], dtype=np.float16), [0.5, 1.5]),
    (np.arange(10, dtype=np.float32)[::3], [0.0, 3.0, 6.0, 9.0]),  # strided view
    (np.array([1.5, 2.5], dtype=">f4"), [1.5, 2.5]),  # byte-swapped: read item by item
    (np.array([1.5, 2], dtype=object), [1.5, 2.0]),
    (array.array("d", [1.0, 2.0]), [1.0, 2.0]),
    (memoryview(np.array([3.0], dtype=np.float32)), [3.0]),
    (np.float32(1.0).reshape(()).reshape(1), [1.0]),
    (np.zeros(0, dtype=np.float32), []),
]


@pytest.mark.parametrize("result, expected", VECTORS, ids=range(len(VECTORS)))
def test_vector_reader(db, result, expected):
    db.set_embedder(Fixed(result))
    got = embed_text(db, "t")
    assert got == [float(np.float32(x)) for x in expected]


class Tolist:
    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


def test_tolist_is_the_fallback(db):
    db.set_embedder(Fixed(Tolist([1, 2])))
    assert embed_text(db, "t") == [1.0, 2.0]


@pytest.mark.parametrize(
    "result",
    ["not a vector", None, 3.0, {"a": 1}, Tolist("abc"), Tolist([["x"]]), np.zeros((2, 2), dtype=np.float32)],
)
def test_non_vectors_are_refused(open_db, result):
    # A 2-D array is no vector, and neither is its nested list.
    db = open_db(embedder=Fixed(result))
    with pytest.raises((TypeError, AttributeError)):
        embed_text(db, "t")
