"""JSON <-> Python conversion, through the private hooks and through _log_op."""

from __future__ import annotations

import math

import pytest

from vexlordb._vexlordb_native import _testing

dumps = _testing.json_dumps
loads = _testing.json_loads


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return -7


class BadStr:
    def __str__(self):
        raise KeyError("no text")


# Python value -> compact JSON text (objects key-sorted).
TO_JSON = [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (-1, "-1"),
    (2**63 - 1, "9223372036854775807"),
    (-(2**63), "-9223372036854775808"),
    (2**70, "1.1805916207174113e+21"),  # too big for 64 bits: a float
    (10**400, '"1' + "0" * 400 + '"'),  # too big for a float: its digits as a string
    (1.5, "1.5"),
    (math.nan, "null"),
    (math.inf, "null"),
    (-math.inf, "null"),
    (Floaty(), "2.5"),
    (Indexy(), "-7"),
    ("héllo", '"héllo"'),
    ([1, [2, "x"], {}], '[1,[2,"x"],{}]'),
    ((1, 2), '"(1, 2)"'),  # tuples are not arrays: their str()
    ({1, 2} - {2}, '"{1}"'),
    (b"ab", "\"b'ab'\""),
    ({"b": 1, "a": {"d": [], "c": None}}, '{"a":{"c":null,"d":[]},"b":1}'),
]


@pytest.mark.parametrize("value, text", TO_JSON, ids=range(len(TO_JSON)))
def test_python_to_json(value, text):
    assert dumps(value) == text


def test_numpy_values_convert_by_protocol():
    np = pytest.importorskip("numpy")
    assert dumps(np.int64(5)) == "5"
    assert dumps(np.float32(0.5)) == "0.5"
    assert dumps(np.bool_(True)) == "1.0"  # no __index__, but a float conversion
    assert dumps(np.array([1, 2])) == '"[1 2]"'


@pytest.mark.parametrize(
    "value, exc, fragment",
    [
        ({1: "x"}, TypeError, "dict keys must be str, not int"),
        ({"a": {None: 1}}, TypeError, "dict keys must be str"),
        ([BadStr()], KeyError, "no text"),
        ({"a": BadStr()}, KeyError, "no text"),
        ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_python_to_json_failures(value, exc, fragment):
    with pytest.raises(exc, match=fragment):
        dumps(value)


def test_dict_changed_during_conversion_fails():
    d: dict = {}

    class Grows:
        def __float__(self):
            d["z"] = 1
            return 1.0

    d["a"] = Grows()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        dumps(d)

    e: dict = {}

    class Swaps:
        def __float__(self):
            del e["b"]
            e["c"] = 1
            return 1.0

    e["a"] = Swaps()
    e["b"] = 2
    with pytest.raises(RuntimeError, match="dictionary (changed size|keys changed) during iteration"):
        dumps(e)


def test_deep_nesting_raises_instead_of_crashing():
    deep: list = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        dumps(deep)


# JSON text -> Python value.
FROM_JSON = [
    ("null", None),
    ("true", True),
    ("-1", -1),
    ("9223372036854775807", 2**63 - 1),
    ("18446744073709551615", float(2**64)),  # above the signed range: a float
    ("1.25", 1.25),
    ('"\\u00e9"', "é"),
    ('[1, [true], {"x": null}]', [1, [True], {"x": None}]),
]


@pytest.mark.parametrize("text, value", FROM_JSON, ids=range(len(FROM_JSON)))
def test_json_to_python(text, value):
    out = loads(text)
    assert out == value and type(out) is type(value)


def test_round_trip_sorts_keys_and_keeps_types():
    value = loads(dumps({"b": 1, "a": [1.5, "x", None, False], "c": {"z": 1, "y": 2}}))
    assert list(value) == ["a", "b", "c"]
    assert list(value["c"]) == ["y", "z"]
    assert value["a"] == [1.5, "x", None, False]
    assert type(loads(dumps(True))) is bool


def test_log_op_payload_conversion(db):
    op = db._log_op("note", None, {"n": math.nan, "big": 2**70, "t": (1, 2), "b": True})
    row = db._conn.execute("SELECT payload FROM oplog WHERE op_id = ?", (op,)).fetchone()
    assert row["payload"] == '{"b":true,"big":1.1805916207174113e+21,"n":null,"t":"(1, 2)"}'
