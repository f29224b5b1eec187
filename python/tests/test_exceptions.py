"""Exceptions that are not ordinary errors pass through the binding unchanged.

The binding drops an ordinary error (an Exception other than MemoryError) to
try another reading of a value, or turns it into a clearer one. Interrupts,
exits, GeneratorExit and MemoryError must never be dropped or turned into
anything else, wherever they are raised.
"""

from __future__ import annotations

import pytest

import vexlordb
from vexlordb._vexlordb_native import _testing

PASSING = [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError]


def raiser(exc):
    def method(self, *args):
        raise exc("from host code")

    return method


def entry_points(exc):
    """(name, call) pairs; each call gets the open_db factory and raises `exc` from host code."""
    RaisingIndex = type("RaisingIndex", (), {"__index__": raiser(exc)})
    RaisingFloat = type("RaisingFloat", (), {"__float__": raiser(exc)})
    RaisingTolist = type("RaisingTolist", (), {"tolist": raiser(exc)})
    RaisingEncode = type("RaisingEncode", (), {"encode": raiser(exc)})

    class Returns:
        def __init__(self, value):
            self.value = value

        def encode(self, text):
            return self.value

    class NameRaises(type):
        @property
        def __name__(cls):
            raise exc("from host code")

    Unnamed = NameRaises("Unnamed", (), {})

    return [
        ("set_embedder probe", lambda open_db: open_db().set_embedder(RaisingEncode())),
        ("set_embedder vector item", lambda open_db: open_db().set_embedder(Returns([RaisingFloat()]))),
        ("set_embedder tolist", lambda open_db: open_db().set_embedder(Returns(RaisingTolist()))),
        ("constructor probe vector item", lambda open_db: open_db(embedder=Returns([1.0, RaisingFloat()]))),
        ("sql parameter __index__", lambda open_db: open_db()._conn.execute("SELECT ?", (RaisingIndex(),))),
        ("sql parameter __float__", lambda open_db: open_db()._conn.execute("SELECT ?", (RaisingFloat(),))),
        ("sql parameter type name", lambda open_db: open_db()._conn.execute("SELECT ?", (Unnamed(),))),
        ("json payload __index__", lambda open_db: open_db()._log_op("note", None, {"x": RaisingIndex()})),
        ("json payload type name", lambda open_db: open_db()._log_op("note", None, {"x": Unnamed()})),
        ("argument conversion", lambda open_db: _testing.echo_args("a", RaisingIndex())),
    ]


CASES = [(exc, name) for exc in PASSING for name, _ in entry_points(exc)]


@pytest.mark.parametrize("exc, entry", CASES, ids=[f"{e.__name__}-{n}" for e, n in CASES])
def test_non_ordinary_exceptions_pass_unchanged(open_db, exc, entry):
    call = dict(entry_points(exc))[entry]
    with pytest.raises(exc) as info:
        call(open_db)
    assert type(info.value) is exc
    assert str(info.value) == "from host code"
