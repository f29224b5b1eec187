"""The argument rules every member follows: binding, conversion, messages."""

from __future__ import annotations

import inspect
import math

import pytest

import vexlordb


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# (call, exception type, message fragment). Each call receives a fresh db.
CASES = [
    # str-only parameters
    (lambda db: db.stats(5), TypeError, "argument 'namespace': expected str, got int"),
    (lambda db: db.stats(b"ns"), TypeError, "argument 'namespace': expected str, got bytes"),
    (lambda db: db._log_op(None, None, {}), TypeError, "argument 'op_type': expected str, got NoneType"),
    (lambda db: vexlordb.VexlorDB(db_path=None), TypeError, "argument 'db_path': expected str, got NoneType"),
    # bool-only parameters
    (lambda db: db.set_status_read_policy(1), TypeError, "argument 'exclude_superseded': expected bool, got int"),
    (lambda db: db.set_status_read_policy(None), TypeError, "argument 'exclude_superseded'"),
    # unsigned integers: out of range is OverflowError, a float is TypeError
    (lambda db: vexlordb.VexlorDB(embedding_dim=-1), OverflowError, "argument 'embedding_dim': "),
    (lambda db: vexlordb.VexlorDB(embedding_dim=2**64), OverflowError, "argument 'embedding_dim': "),
    (lambda db: vexlordb.VexlorDB(embedding_dim=Index(-3)), OverflowError, "argument 'embedding_dim': "),
    (lambda db: vexlordb.VexlorDB(embedding_dim=3.0), TypeError, "argument 'embedding_dim': "),
    # sequences refuse a str; byte values are range-checked
    (lambda db: vexlordb.VexlorDB(encryption_key="k" * 32), TypeError, "argument 'encryption_key': expected a sequence of byte values, got str"),
    (lambda db: vexlordb.VexlorDB(encryption_key=[256] * 32), OverflowError, "argument 'encryption_key': "),
    (lambda db: vexlordb.VexlorDB(encryption_key=[-1] * 32), OverflowError, "argument 'encryption_key': "),
    (lambda db: vexlordb.VexlorDB(encryption_key=5), TypeError, "argument 'encryption_key': "),
    # dict-only and tuple-only parameters
    (lambda db: db._log_op("x", None, [("a", 1)]), TypeError, "argument 'payload': expected dict, got list"),
    (lambda db: db._conn.execute("SELECT ?", [1]), TypeError, "argument 'params': expected tuple, got list"),
    # binding
    (lambda db: db.stats(namespace="a", bogus=1), TypeError, "VexlorDB.stats() got an unexpected keyword argument 'bogus'"),
    (lambda db: db.stats("a", namespace="b"), TypeError, "VexlorDB.stats() got multiple values for argument 'namespace'"),
    (lambda db: db.stats("a", "b"), TypeError, "VexlorDB.stats() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda db: db.has_embedder(1), TypeError, "VexlorDB.has_embedder() takes 0 positional arguments but 1 was given"),
    (lambda db: db._log_op("x"), TypeError, "VexlorDB._log_op() missing 2 required positional arguments: 'target_rid' and 'payload'"),
    (lambda db: vexlordb.VexlorDB.with_default(), TypeError, "VexlorDB.with_default() missing 1 required positional argument: 'db_path'"),
    (lambda db: vexlordb.VexlorDB("a", 1, None, None, None, 6), TypeError, "VexlorDB() takes from 0 to 5 positional arguments but 6 were given"),
    (lambda db: db._conn.execute(sql="SELECT 1", params=(), extra=1), TypeError, "ConnectionProxy.execute() got an unexpected keyword argument 'extra'"),
]


@pytest.mark.parametrize("call, exc, fragment", CASES, ids=range(len(CASES)))
def test_argument_errors(shared_db, call, exc, fragment):
    with pytest.raises(exc) as info:
        call(shared_db)
    assert type(info.value) is exc
    assert fragment in str(info.value)


NAN = float("nan")
VEC = [1.0] + [0.0] * 383

# A NaN where a number bounds a read or sets a threshold passes or fails
# nothing; it is refused as record() refuses a NaN importance, naming the
# member and the parameter, before anything is read.
NAN_BOUNDS = [
    (lambda db: db.recall(query_embedding=VEC, certainty_min=NAN), "recall(): certainty_min"),
    (lambda db: db.recall("x", time_window=(0, NAN)), "recall(): time_window[1]"),
    (lambda db: db.recall_with_response(query_embedding=VEC, time_window=(NAN, 1)),
     "recall_with_response(): time_window[0]"),
    (lambda db: db.what_changed_since(NAN), "what_changed_since(): since"),
    (lambda db: db.think({"importance_threshold": NAN}), "think(): config['importance_threshold']"),
    (lambda db: db.think({"consolidation_sim_threshold": NAN}),
     "think(): config['consolidation_sim_threshold']"),
    (lambda db: db.recall_feedback("r", "used", score_at_retrieval=NAN),
     "recall_feedback(): score_at_retrieval"),
    (lambda db: db.decay(NAN), "decay(): threshold"),
    (lambda db: db.stale(NAN), "stale(): days"),
    (lambda db: db.entity_profile("Ann", days=NAN), "entity_profile(): days"),
    (lambda db: db.session_abandon_stale(NAN), "session_abandon_stale(): max_age_hours"),
    (lambda db: db.knowledge_gaps(max_avg_top_score=NAN), "knowledge_gaps(): max_avg_top_score"),
    (lambda db: vexlordb.check_all_triggers(db, decay_threshold=NAN),
     "check_all_triggers(): decay_threshold"),
    (lambda db: vexlordb.find_consolidation_candidates(db, time_window_days=NAN),
     "find_consolidation_candidates(): time_window_days"),
]


@pytest.mark.parametrize("call, where", NAN_BOUNDS, ids=range(len(NAN_BOUNDS)))
def test_a_nan_bound_is_refused(shared_db, call, where):
    with pytest.raises(RuntimeError) as info:
        call(shared_db)
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"invalid scalar at {where} = NaN (must be a number)"


def test_an_infinite_bound_is_an_open_end(db):
    rid = db.record("kept", embedding=VEC, certainty=0.5)
    hits = db.recall(query_embedding=VEC, time_window=(0, math.inf), certainty_min=-math.inf)
    assert [h["rid"] for h in hits] == [rid]
    assert db.recall(query_embedding=VEC, certainty_min=math.inf) == []


def test_keyword_and_positional_forms_are_equivalent(db):
    assert db.stats(namespace=None) == db.stats(None) == db.stats()
    db.set_status_read_policy(exclude_superseded=False)
    assert db.status_read_policy() is False
    assert isinstance(db._log_op(op_type="x", target_rid=None, payload={}), str)


def test_integer_protocol_is_used_for_integers(open_db):
    # __index__ objects and bools are integers; a str subclass is a str.
    class Path(str):
        pass

    db = open_db(Path(":memory:"), Index(8))
    assert db.stats()["active_memories"] == 0


def test_text_signatures(db):
    cls = vexlordb.VexlorDB
    assert cls.stats.__text_signature__ == "($self, namespace=None)"
    assert str(inspect.signature(cls.stats)) == "(self, /, namespace=None)"
    assert str(inspect.signature(db.stats)) == "(namespace=None)"
    assert str(inspect.signature(cls.with_default)) == "(db_path)"
    assert str(inspect.signature(cls._log_op)) == "(self, /, op_type, target_rid, payload)"
    assert cls.stats.__doc__.startswith("Counts of the database")
    conn = db._conn
    assert type(conn).execute.__text_signature__ == "($self, sql, params=None)"
    assert type(conn).executescript.__text_signature__ == "($self, sql)"
    assert type(conn).commit.__text_signature__ == "($self)"
    cursor = conn.execute("SELECT 1")
    assert type(cursor).fetchall.__text_signature__ == "($self)"
    assert type(cursor).fetchone.__text_signature__ == "($self)"


def test_members_are_real_descriptors():
    cls = vexlordb.VexlorDB
    assert type(vars(cls)["stats"]).__name__ == "method_descriptor"
    assert type(vars(cls)["actor_id"]).__name__ == "getset_descriptor"
    assert isinstance(vars(cls)["with_default"], staticmethod)
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        cls.stats(5)
    with pytest.raises(AttributeError):
        vexlordb.VexlorDB().actor_id = "x"  # read-only property


def test_keyword_only_parameters_and_computed_defaults():
    from vexlordb._vexlordb_native import _testing

    echo = _testing.echo_args
    assert echo.__text_signature__ == "(text, count=3, *, ratio=0.5, tags=..., flag=None)"
    assert echo("a") == ("a", 3, 0.5, [], None)
    assert echo("a", 7, ratio=1, tags=("x", "y"), flag=True) == ("a", 7, 1.0, ["x", "y"], True)
    with pytest.raises(TypeError, match=r"echo_args\(\) takes from 1 to 2 positional arguments but 3 were given"):
        echo("a", 1, 0.5)
    with pytest.raises(TypeError, match=r"echo_args\(\) missing 1 required positional argument: 'text'"):
        echo(ratio=1.0)
    with pytest.raises(OverflowError, match="argument 'count': "):
        echo("a", 2**32)
    with pytest.raises(TypeError, match="argument 'tags': expected a sequence of str, got str"):
        echo("a", tags="xy")
    with pytest.raises(TypeError, match="argument 'tags': expected str, got int"):
        echo("a", tags=["x", 1])
    with pytest.raises(TypeError, match="argument 'ratio': must be real number, not str"):
        echo("a", ratio="1")


def test_conversion_error_with_a_lone_surrogate_keeps_its_text():
    from vexlordb._vexlordb_native import _testing

    class Refuses:
        def __index__(self):
            raise TypeError("bad \ud800 value")

    # The surrogate has no UTF-8 form: the message carries its escape.
    with pytest.raises(TypeError) as info:
        _testing.echo_args("a", Refuses())
    assert str(info.value) == "argument 'count': bad \\ud800 value"


# ---------------------------------------------------------------------------
# Keys and keywords that name no option

THINK_KEYS = ("importance_threshold, decay_threshold, max_triggers, run_consolidation, "
              "run_conflict_scan, run_pattern_mining, min_active_memories, run_personality, "
              "consolidation_limit, consolidation_time_window_days, consolidation_sim_threshold, "
              "extract_attribute_claims")


def link(**keys):
    return lambda db: db.record_with_links("linked", [keys], embedding=VEC)


# A misspelt option would otherwise run with that option's default: a dict of
# options and a keyword argument alike refuse a name they do not know, with
# the nearest they do (or, when none is near, what they take), before
# anything runs.
UNKNOWN_OPTIONS = [
    (lambda db: db.think({"max_trigers": 5}),
     "think() config has an unexpected key 'max_trigers' (did you mean 'max_triggers'?)"),
    (lambda db: db.think({"run_consolidation": False, "Run_Personality": False}),
     "think() config has an unexpected key 'Run_Personality' (did you mean 'run_personality'?)"),
    (lambda db: db.think({"verbose": True}),
     f"think() config has an unexpected key 'verbose': a config takes only the keys of think()'s "
     f"settings ({THINK_KEYS})"),
    (lambda db: db.think({1: 2}),
     f"think() config has an unexpected key 1: a config takes only the keys of think()'s settings "
     f"({THINK_KEYS})"),
    (link(target_rid="r", link_type="supports", weight=0.5),
     "record_with_links() links[0] has an unexpected key 'weight': a link takes only these keys "
     "(target_rid, link_type)"),
    (lambda db: db.record_with_links_partial(
        "linked", [{"target_rid": "r", "link_type": "supports"}, {"target_id": "r", "link_type": "supports"}],
        embedding=VEC),
     "record_with_links_partial() links[1] has an unexpected key 'target_id' (did you mean 'target_rid'?)"),
    (lambda db: db.run_maintenance_cycle(max_pending_trigers=3),
     "VexlorDB.run_maintenance_cycle() got an unexpected keyword argument 'max_pending_trigers' "
     "(did you mean 'max_pending_triggers'?)"),
    (lambda db: db.run_maintenance_cycle(dry_run=True),
     "VexlorDB.run_maintenance_cycle() got an unexpected keyword argument 'dry_run'"),
    (lambda db: vexlordb.consolidate(db, sim_treshold=0.9),
     "consolidate() got an unexpected keyword argument 'sim_treshold' (did you mean 'sim_threshold'?)"),
    (lambda db: db.mount_pack("/nowhere.pack", allow_unverified_embeder=True),
     "VexlorDB.mount_pack() got an unexpected keyword argument 'allow_unverified_embeder' "
     "(did you mean 'allow_unverified_embedder'?)"),
    (lambda db: db.auto_relate(dryrun=False),
     "VexlorDB.auto_relate() got an unexpected keyword argument 'dryrun' (did you mean 'dry_run'?)"),
]


@pytest.mark.parametrize("call, message", UNKNOWN_OPTIONS, ids=range(len(UNKNOWN_OPTIONS)))
def test_an_option_of_no_known_name_is_refused_naming_the_nearest(db, call, message):
    def written():
        return db._conn.execute("SELECT (SELECT COUNT(*) FROM oplog) + (SELECT COUNT(*) FROM memories) "
                                "+ (SELECT COUNT(*) FROM meta WHERE key LIKE 'last_%') AS n").fetchone()["n"]

    before = written()
    with pytest.raises(TypeError) as info:
        call(db)
    assert str(info.value) == message
    assert written() == before


def test_dicts_whose_keys_are_data_stay_open(db):
    rid = db.record("kept", embedding=VEC, metadata={"any key": 1, "max_trigers": 2})
    db.correct(rid, "more", metadata_merge={"another key": 3})
    assert db.get(rid)["metadata"] == {"any key": 1, "max_trigers": 2, "another key": 3}
    db._log_op("note", None, {"whatever": True})
    # An op of a peer on another build may carry keys this one does not know.
    ops = [dict(op, from_a_later_build=1) for op in db.extract_ops_since()]
    other = vexlordb.VexlorDB()
    try:
        assert other.apply_ops(ops)["ops_applied"] == len(ops)
    finally:
        other.close()
    # Every key of think()'s settings is taken.
    defaults = {"importance_threshold": 0.5, "decay_threshold": 0.1, "max_triggers": 10,
                "run_consolidation": True, "run_conflict_scan": True, "run_pattern_mining": False,
                "min_active_memories": 10, "run_personality": True, "consolidation_limit": 5,
                "consolidation_time_window_days": 7.0, "consolidation_sim_threshold": 0.6,
                "extract_attribute_claims": False}
    assert ", ".join(defaults) == THINK_KEYS
    db.think(defaults)
