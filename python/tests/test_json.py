"""JSON <-> Python conversion, through the private hooks and through _log_op."""

from __future__ import annotations

import math
from decimal import Decimal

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


class BadIndex:
    def __index__(self):
        raise KeyError("no index")


# Python value -> compact JSON text (objects key-sorted): only values that
# come back as they went in.
TO_JSON = [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (-1, "-1"),
    (2**63 - 1, "9223372036854775807"),
    (-(2**63), "-9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),  # the unsigned 64-bit range is held
    (1.5, "1.5"),
    (-0.0, "-0.0"),
    (Indexy(), "-7"),
    ("héllo", '"héllo"'),
    ([1, [2, "x"], {}], '[1,[2,"x"],{}]'),
    ((1, (2, "x")), '[1,[2,"x"]]'),  # tuples are arrays
    ({"b": 1, "a": {"d": [], "c": None}}, '{"a":{"c":null,"d":[]},"b":1}'),
]


@pytest.mark.parametrize("value, text", TO_JSON, ids=range(len(TO_JSON)))
def test_python_to_json(value, text):
    assert dumps(value) == text


# What JSON cannot hold as given is refused with TypeError naming where it
# sits, never stored altered.
REFUSED = [
    (2**64, "^argument 'obj': int out of range"),
    (-(2**63) - 1, "^argument 'obj': int out of range"),
    (10**400, "^argument 'obj': int out of range"),
    (math.nan, "^argument 'obj': float nan is not a JSON value"),
    (math.inf, "^argument 'obj': float inf is not a JSON value"),
    (-math.inf, "^argument 'obj': float -inf is not a JSON value"),
    (Floaty(), "Floaty is not a JSON value"),
    (Decimal("0.1"), "^argument 'obj': decimal.Decimal is not a JSON value"),
    ({1, 2}, "^argument 'obj': set is not a JSON value"),
    (b"ab", "^argument 'obj': bytes is not a JSON value"),
    (object(), "^argument 'obj': object is not a JSON value"),
    ({"a": [1, {"b": {2}}]}, r"^argument 'obj': \['a'\]\[1\]\['b'\]: set is not a JSON value"),
    ([0, (1, math.nan)], r"^argument 'obj': \[1\]\[1\]: float nan is not"),
    ({1: "x"}, r"^argument 'obj': dict keys must be str, not int \(key 1\)$"),
    ({"a": {None: 1}}, r"^argument 'obj': \['a'\]: dict keys must be str, not NoneType"),
]


@pytest.mark.parametrize("value, message", REFUSED, ids=range(len(REFUSED)))
def test_python_to_json_refusals(value, message):
    with pytest.raises(TypeError, match=message):
        dumps(value)


def test_a_user_index_that_raises_keeps_its_exception():
    with pytest.raises(KeyError, match="no index"):
        dumps([BadIndex()])


def test_numpy_values_convert_only_when_they_come_back_unchanged():
    np = pytest.importorskip("numpy")
    # Integers, bools and floats of at most 64 bits: a float holds each
    # exactly, and the value read back equals the one given.
    for value, text in [(np.int64(-5), "-5"), (np.uint64(2**64 - 1), "18446744073709551615"),
                        (np.float64(0.5), "0.5"), (np.float32(0.5), "0.5"),
                        (np.float16(-2.5), "-2.5"), (np.float32(0.1), "0.10000000149011612"),
                        (np.bool_(True), "true"), (np.bool_(False), "false"),
                        ([np.float32(1.5), {"b": np.bool_(True)}], '[1.5,{"b":true}]')]:
        assert dumps(value) == text
        assert loads(text) == value
    # What a float cannot hold exactly, or is not one value, is refused.
    for value, message in [(np.longdouble(0.5), r"numpy\.longdouble is not a JSON value"),
                           (np.array([1, 2]), r"numpy\.ndarray is not a JSON value"),
                           (np.float32("nan"), "float nan is not a JSON value"),
                           (np.float16("inf"), "float inf is not a JSON value")]:
        with pytest.raises(TypeError, match=message):
            dumps(value)


def test_a_str_without_utf8_form_fails_as_the_codec_says():
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        dumps({"a": "\ud800"})


def test_dict_changed_during_conversion_fails():
    d: dict = {}

    class Grows:
        def __index__(self):
            d["z"] = 1
            return 1

    d["a"] = Grows()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        dumps(d)

    e: dict = {}

    class Swaps:
        def __index__(self):
            del e["b"]
            e["c"] = 1
            return 1

    e["a"] = Swaps()
    e["b"] = 2
    with pytest.raises(RuntimeError, match="dictionary (changed size|keys changed) during iteration"):
        dumps(e)


def nested(depth: int, inner=None) -> list:
    """`depth` lists one inside another, `inner` innermost."""
    value = inner
    for _ in range(depth):
        value = [value]
    return value


def test_nesting_is_bounded_on_write_and_any_nesting_reads():
    assert dumps(nested(500)) == "[" * 500 + "null" + "]" * 500
    for value, path in [(nested(501), ""), (nested(100_000), ""),
                        ({"a": nested(500)}, r"\['a'\]"),
                        ({"k": [1, {"x": nested(499)}]}, r"\['k'\]\[1\]\['x'\]")]:
        with pytest.raises(ValueError, match=f"^argument 'obj': {path}"
                           r"(\[0\])*(\.\.\.)?: nests deeper than 500 levels of lists and dicts"):
            dumps(value)
    # Reading does not recurse: a stored value nested past the interpreter's
    # recursion limit converts.
    deep = loads("[" * 100_000 + "7" + "]" * 100_000)
    for _ in range(100_000):
        (deep,) = deep
    assert deep == 7


# JSON text -> Python value.
FROM_JSON = [
    ("null", None),
    ("true", True),
    ("-1", -1),
    ("9223372036854775807", 2**63 - 1),
    ("18446744073709551615", 2**64 - 1),  # above the signed range: still an int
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
    op = db._log_op("note", None, {"big": 2**64 - 1, "t": (1, 2), "b": True})
    row = db._conn.execute("SELECT payload FROM oplog WHERE op_id = ?", (op,)).fetchone()
    assert row["payload"] == '{"b":true,"big":18446744073709551615,"t":[1,2]}'
    entries = db._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"]
    with pytest.raises(TypeError, match=r"^payload\['n'\]: float nan is not a JSON value"):
        db._log_op("note", None, {"n": math.nan})
    assert db._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"] == entries


# Metadata comes back from the database exactly as it was given (a tuple as
# a list); what JSON cannot hold is refused, naming where it sits, and
# nothing is written.
METADATA = {"id": 2**64 - 5, "low": -(2**63), "f": 0.1, "flags": [True, None],
            "pair": (1, "x"), "nested": {"z": {"deep": ["é"]}}}


def test_metadata_round_trips_or_is_refused(open_db):
    db = open_db(embedding_dim=4)
    rid = db.record("x", metadata=METADATA, embedding=[1.0, 0, 0, 0])
    assert db.get(rid)["metadata"] == {**METADATA, "pair": [1, "x"]}
    assert type(db.get(rid)["metadata"]["id"]) is int
    before = db.stats()["active_memories"]
    for metadata, message in [
        ({"id": 2**64}, r"^metadata\['id'\]: int out of range"),
        ({"nan": math.nan}, r"^metadata\['nan'\]: float nan is not a JSON value"),
        ({"tags": ["a", {"a"}]}, r"^metadata\['tags'\]\[1\]: set is not a JSON value"),
        ({"raw": b"\x00"}, r"^metadata\['raw'\]: bytes is not a JSON value"),
        ({"obj": object()}, r"^metadata\['obj'\]: object is not a JSON value"),
    ]:
        with pytest.raises(TypeError, match=message):
            db.record("y", metadata=metadata, embedding=[1.0, 0, 0, 0])
    with pytest.raises(TypeError, match=r"^inputs\[1\]\['metadata'\]\['s'\]: set is not"):
        db.record_batch([{"text": "a", "embedding": [1.0, 0, 0, 0]},
                         {"text": "b", "embedding": [1.0, 0, 0, 0], "metadata": {"s": {1}}}])
    with pytest.raises(TypeError, match=r"^metadata_merge\['n'\]: float inf is not"):
        db.correct(rid, "why", metadata_merge={"n": math.inf})
    assert db.stats()["active_memories"] == before
    assert db.history(rid) == []
