"""The host embedder and the vector reader shared by every vector argument."""

from __future__ import annotations

import array
import os

import numpy as np
import pytest

import vexlordb
from vexlordb._vexlordb_native import _testing

embed_text = _testing.embed_text


PROBE = "__vexlordb_probe__"


class Fixed:
    def __init__(self, result):
        self.result = result
        self.texts: list[str] = []

    def encode(self, text):
        self.texts.append(text)
        return self.result


class ProbedThen:
    """Answers the probe of the constructor and set_embedder with a vector of
    two numbers, then hands every other text to `inner`."""

    def __init__(self, inner):
        self.inner = inner

    def encode(self, text):
        return [0.5, 0.5] if text == PROBE else self.inner.encode(text)


def test_host_embedder_is_used_when_the_engine_has_none(open_db):
    host = Fixed([0.25, 0.5])
    db = open_db(":memory:", 2, embedder=host)
    assert db.has_embedder() is True
    assert embed_text(db, "héllo") == [0.25, 0.5]
    assert host.texts == [PROBE, "héllo"]  # probed once by the constructor
    db.close()
    assert embed_text(db, "after close") == [0.25, 0.5]  # the host embedder outlives close


def test_engine_embedder_is_preferred_over_the_host_embedder(path):
    db = vexlordb.VexlorDB.with_default(path)
    try:
        host = Fixed([1.0] * 64)
        db.set_embedder(host)
        assert host.texts == [PROBE]
        assert len(embed_text(db, "text")) == 64 and embed_text(db, "text") != [1.0] * 64
        assert host.texts == [PROBE]  # never called for embedding
    finally:
        db.close()


def test_no_embedder_raises_the_engine_text(db):
    with pytest.raises(RuntimeError) as info:
        embed_text(db, "x")
    assert type(info.value) is RuntimeError
    assert str(info.value) == (
    "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For the "
    "built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
    "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., embedding=...), "
    "recall(query_embedding=...)).")


def test_exceptions_of_encode_pass_unchanged(open_db):
    class Failing:
        def encode(self, text):
            raise KeyError(text)

    db = open_db(":memory:", 2, embedder=ProbedThen(Failing()))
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
    (array.array("d", [1.0, 2.0]), [1.0, 2.0]),
    (memoryview(np.array([3.0], dtype=np.float32)), [3.0]),
    (np.float32(1.0).reshape(()).reshape(1), [1.0]),
    (np.zeros(0, dtype=np.float32), []),
]


@pytest.mark.parametrize("result, expected", VECTORS, ids=range(len(VECTORS)))
def test_vector_reader(open_db, result, expected):
    db = open_db(":memory:", len(expected))
    db.set_embedder(Fixed(result))
    got = embed_text(db, "t")
    assert got == [float(np.float32(x)) for x in expected]


class Tolist:
    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


def test_tolist_is_the_fallback(open_db):
    db = open_db(":memory:", 2)
    db.set_embedder(Fixed(Tolist([1, 2])))
    assert embed_text(db, "t") == [1.0, 2.0]


class Generates:
    """Returns a new generator from each call: an iterable, not a sequence."""

    def encode(self, text):
        return (x for x in (0.5, 0.5))


# What a host embedder returns that is no vector, and the type the refusal names.
NON_VECTORS = [
    (Fixed(None), "NoneType: None"),
    (Fixed("not a vector"), "str: 'not a vector'"),
    (Fixed(3.0), "float: 3.0"),
    (Fixed({"a": 1}), "dict: {'a': 1}"),
    (Generates(), "generator: <generator object"),
    (Fixed([0.5, None]), "list: [0.5, None]"),
    (Fixed(Tolist("abc")), "Tolist: <"),
    (Fixed(Tolist([["x"]])), "Tolist: <"),
    (Fixed(np.zeros((2, 2), dtype=np.float32)), "ndarray: array([[0., 0.],"),
]

# Every method that embeds a text through the host embedder; the refusal
# comes before anything is looked up, so unknown rids and ids do.
EMBEDDING_CALLS = {
    "embed": lambda db: db.embed("t"),
    "record": lambda db: db.record("t"),
    "record_text": lambda db: db.record_text("t"),
    "record_batch": lambda db: db.record_batch([{"text": "t"}]),
    "record_with_links": lambda db: db.record_with_links("t", []),
    "record_with_links_partial": lambda db: db.record_with_links_partial("t", []),
    "record_procedural": lambda db: db.record_procedural("t"),
    "recall": lambda db: db.recall("t"),
    "recall_text": lambda db: db.recall_text("t"),
    "query": lambda db: db.query("t"),
    "recall_refine": lambda db: db.recall_refine([0.5, 0.5], refinement_text="t"),
    "recall_with_links": lambda db: db.recall_with_links("t"),
    "recall_with_response": lambda db: db.recall_with_response("t"),
    "correct": lambda db: db.correct("m-unknown", "why", new_text="t"),
    "resolve_conflict merge": lambda db: db.resolve_conflict("c-unknown", "merge", new_text="t"),
}


@pytest.mark.parametrize("call", EMBEDDING_CALLS)
def test_a_non_vector_from_encode_raises_the_set_embedder_type_error_on_every_call(open_db, call):
    # An embedder whose later results are no vector, though its probe was.
    for embedder, named in NON_VECTORS:
        db = open_db(":memory:", 2, embedder=ProbedThen(embedder))
        with pytest.raises(TypeError) as info:
            EMBEDDING_CALLS[call](db)
        message = str(info.value)
        assert message.startswith(
            "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. "
            "Common cause: passing a str (str.encode is a charset codec, not an embedder). "
            "encode() returned "
        ), message
        assert named in message
        assert db.stats()["active_memories"] == 0


def test_set_embedder_and_the_constructor_name_the_non_vector_too(db, tmp_path):
    for embedder, named in NON_VECTORS:
        with pytest.raises(TypeError, match="got non-numeric") as info:
            db.set_embedder(embedder)
        assert named in str(info.value)
        with pytest.raises(TypeError, match="got non-numeric") as info:
            vexlordb.VexlorDB(str(tmp_path / "never.db"), 2, embedder=embedder)
        assert named in str(info.value)
    assert list(tmp_path.iterdir()) == []  # refused before the open


def test_a_long_result_is_named_by_the_start_of_its_repr(open_db):
    db = open_db(":memory:", 2, embedder=ProbedThen(Fixed(["x"] * 1000)))
    with pytest.raises(TypeError) as info:
        db.embed("t")
    named = str(info.value).split("encode() returned ", 1)[1]
    assert named.startswith("list: ['x', 'x'") and named.endswith("...")
    assert len(named) < 100


def test_an_embedder_of_another_dimension_is_refused_naming_both(open_db, tmp_path):
    def refused(got, advice):
        return (f"^embedder of type Fixed: encode\\(text\\) returned a vector of dimension {got}, "
                f"but {advice}$")

    # Before an open either side may change; the text says which dimension
    # was asked for, not what the file holds (that is the open's to say).
    path = tmp_path / "eight.db"
    with pytest.raises(ValueError, match=refused(
            11, "embedding_dim is 8: pass an embedder of dimension 8, or embedding_dim=11 for a "
                "database of the embedder's dimension")):
        vexlordb.VexlorDB(str(path), 8, embedder=Fixed([0.1] * 11))
    with pytest.raises(ValueError, match=refused(
            8, "embedding_dim is 384 \\(the default\\): pass an embedder of dimension 384, or "
               "embedding_dim=8 for a database of the embedder's dimension")):
        vexlordb.VexlorDB(str(path), embedder=Fixed([0.1] * 8))
    with pytest.raises(ValueError, match=refused(0, "embedding_dim is 8: pass an embedder of "
                                                    "dimension 8")):
        vexlordb.VexlorDB(str(path), 8, embedder=Fixed([]))
    assert not path.exists()  # refused before the open
    manager = vexlordb.TenantManager(str(tmp_path / "tenants"), embedding_dim=8)
    with pytest.raises(ValueError, match=refused(
            3, "this tenant opens at embedding dimension 8 \\(its registered embedding_dim, else "
               "the manager's\\): pass an embedder of dimension 8, or register the tenant with "
               "embedding_dim=3")):
        manager.get("acme", embedder=Fixed(np.zeros(3, dtype=np.float32)))
    assert manager.discovered_tenants() == []

    db = open_db(":memory:", 8, embedder=Fixed([0.5] * 8))
    for wrong in (Fixed([0.1] * 11), Fixed([])):
        with pytest.raises(ValueError, match=refused(
                len(wrong.result), "this database's embedding dimension is 8: pass an embedder "
                                   "of dimension 8")):
            db.set_embedder(wrong)
    assert embed_text(db, "t") == [0.5] * 8  # the embedder held before stays
    db.close()
    db.set_embedder(Fixed([0.1] * 11))  # closed: no dimension to check against

    # With the built-in model attached the object is only checked, never used.
    builtin = open_db(":memory:", 64)
    with pytest.raises(ValueError, match=refused(
            8, "this database's embedding dimension is 64: pass an embedder of dimension 64")):
        builtin.set_embedder(Fixed([0.5] * 8))
    builtin.set_embedder(Fixed([0.5] * 64))


class Changes:
    """Answers the probe well, then `later` for every other text."""

    def __init__(self, later):
        self.later = later

    def encode(self, text):
        return [0.5, 0.5] if text == PROBE else self.later


@pytest.mark.parametrize("call", EMBEDDING_CALLS)
def test_a_vector_that_changes_after_the_probe_is_refused_naming_the_embedder(open_db, call):
    # Another length, NaN or an infinity: the embedder's fault, said as
    # such on every call that embeds, before anything is stored.
    for later, told in [
        ([0.5] * 3, "a vector of dimension 3, but this database's embedding dimension is 2, the "
                    "dimension the embedder's vectors had when it was set: an embedder must give "
                    "every text a vector of one dimension"),
        ([0.5, float("nan")], "a vector holding NaN at index 1: an embedder must return finite "
                              "numbers"),
        (np.array([-np.inf, 0.5]), "a vector holding -inf at index 0: an embedder must return "
                                   "finite numbers"),
    ]:
        db = open_db(":memory:", 2, embedder=Changes(later))
        with pytest.raises(ValueError) as info:
            EMBEDDING_CALLS[call](db)
        assert str(info.value) == f"embedder of type Changes: encode(text) returned {told}"
        assert db.stats()["active_memories"] == 0


REAL_NUMBERS = ("^embedder.encode\\(text\\) must return real numbers: a list of floats or an "
                "array of a float or integer type; encode\\(\\) returned ndarray: array")

# Results of encode() that hold no finite real numbers, and the refusal.
NOT_FINITE_REALS = [
    (np.ones(2, dtype=np.complex64), TypeError, REAL_NUMBERS),
    (np.ones(2, dtype=np.complex128), TypeError, REAL_NUMBERS),
    (np.array([1.5, 2], dtype=object), TypeError, REAL_NUMBERS),
    ([0.5, float("inf")], ValueError, "returned a vector holding inf at index 1: "),
    ([float("nan")] * 2, ValueError, "returned a vector holding NaN at index 0: "),
]


@pytest.mark.parametrize("result, exc, match", NOT_FINITE_REALS,
                         ids=range(len(NOT_FINITE_REALS)))
def test_the_probe_refuses_what_holds_no_finite_real_numbers(open_db, tmp_path, result, exc,
                                                             match):
    manager = vexlordb.TenantManager(str(tmp_path / "tenants"), embedding_dim=2)
    db = open_db(":memory:", 2)
    for attach in (lambda: vexlordb.VexlorDB(str(tmp_path / "x.db"), 2, embedder=Fixed(result)),
                   lambda: manager.get("acme", embedder=Fixed(result)),
                   lambda: db.set_embedder(Fixed(result)),
                   lambda: embed_text(open_db(":memory:", 2, embedder=Changes(result)), "t")):
        with pytest.raises(exc, match=match):
            attach()
    assert sorted(os.listdir(tmp_path)) == ["tenants"] and manager.discovered_tenants() == []
    assert db.has_embedder() is False
