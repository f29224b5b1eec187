"""The module's contents, its exception types, the error mapping and the stub."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path

import pytest

import vexlordb
from vexlordb import _vexlordb_native as native

EXCEPTIONS = [
    "Backpressure",
    "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed",
    "IdempotencyConflict",
    "InvalidIdempotencyKey",
    "ProvenanceInconsistent",
    "RecallContended",
    "PackEmbedderMismatch",
    "PackAlreadyMounted",
    "PackSignatureInvalid",
]

TRIGGER_API = ["Trigger", "check_decay_triggers", "check_consolidation_triggers",
               "check_all_triggers"]
CONSOLIDATION_FUNCTIONS = [
    "consolidate",
    "find_consolidation_candidates",
    "_cosine_similarity",
    "_extractive_summary",
    "_find_clusters",
]

STUB = Path(__file__).resolve().parents[1] / "vexlordb" / "__init__.pyi"


def test_module_publishes_the_class_and_the_exceptions_in_order():
    own = [name for name in vars(native) if not name.startswith("__")]
    # The private test hooks live in one submodule.
    assert own == [
        "VexlorDB", "TenantManager", *EXCEPTIONS, *TRIGGER_API, *CONSOLIDATION_FUNCTIONS, "_testing"
    ]
    assert not hasattr(native, "ConnectionProxy") and not hasattr(native, "CursorProxy")
    public = {name for name in dir(vexlordb) if not name.startswith("_")}
    assert public == {
        "VexlorDB", "TenantManager", *EXCEPTIONS, *TRIGGER_API,
        "consolidate", "find_consolidation_candidates",
    }


# The class's method blocks, each in its own order (families not built yet
# are simply absent).
METHOD_BLOCKS = [
    ["with_default", "close", "stats", "_log_op", "_conn", "actor_id", "is_encrypted",
     "has_embedder", "set_embedder", "set_embedder_named", "status_read_policy",
     "set_status_read_policy", "provenance_gate_mode", "set_provenance_gate_mode"],
    ["record", "recall", "record_text", "recall_text", "recall_with_response", "recall_refine",
     "query", "get", "forget", "list_memories", "list_records", "chain_head", "decay", "correct",
     "history", "record_with_links", "link", "unlink", "linked_records", "recall_with_links",
     "reify_supersedes_links", "record_with_links_partial", "audit_leak_candidates",
     "record_batch", "recall_feedback", "reject_recalled", "run_learning",
     "last_learning_report", "learned_weights", "embed"],
    ["think", "deliver_trigger", "acknowledge_trigger", "act_on_trigger", "dismiss_trigger",
     "get_pending_triggers", "get_trigger_history", "get_patterns", "get_personality",
     "derive_personality", "set_personality_trait", "get_conflicts", "get_conflict",
     "resolve_conflict", "dismiss_conflict", "scan_conflicts"],
    ["session_start", "session_end", "active_session", "session_history",
     "session_abandon_stale", "stale", "upcoming", "entity_profile", "relationship_depth",
     "surface_procedural", "record_procedural", "reinforce_procedural", "procedural_stats",
     "reclassify_conflict", "substitution_categories", "substitution_members",
     "learn_category_members", "reset_category_to_seed"],
    ["relate", "get_edges", "search_entities", "link_memory_entity", "backfill_memory_entities"],
    ["archive", "hydrate", "evict", "extract_ops_since", "apply_ops", "get_peer_watermark",
     "set_peer_watermark", "rebuild_vec_index", "rebuild_graph_index",
     "repair_tool_call_artifacts", "recalibrate_unused_importance", "split_oversized_episodes",
     "auto_resolve_conflicts", "prune_triggers", "skill_outcome_count", "run_maintenance_cycle",
     "last_maintenance_cycle", "session_digest", "what_changed_since",
     "draft_memories_from_summary", "auto_relate", "record_turn", "recent_turns", "clear_turns",
     "knowledge_gaps", "task_add", "task_update", "task_list", "task_get", "task_delete"],
]


def test_the_class_lists_its_method_blocks_in_order():
    members = [name for name in vars(vexlordb.VexlorDB) if not name.startswith("__")]
    listed = [name for block in METHOD_BLOCKS for name in block]
    present = [name for name in members if name in listed]
    assert present == [name for name in listed if name in present]
    # The two complete blocks are all there, one after the other.
    assert members[:len(METHOD_BLOCKS[0]) + len(METHOD_BLOCKS[1])] == METHOD_BLOCKS[0] + METHOD_BLOCKS[1]


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_types(name):
    exc = getattr(vexlordb, name)
    assert exc is getattr(native, name)
    assert exc.__bases__ == (RuntimeError,)
    assert exc.__module__ == "vexlordb" and exc.__name__ == name
    assert exc.__qualname__ == name
    assert exc.__doc__ and exc.__doc__.endswith(".")
    assert vars(exc).keys() <= {"__module__", "__doc__", "__weakref__"}
    with pytest.raises(RuntimeError):
        raise exc("x")


def test_exception_docstrings_spot_check():
    assert vexlordb.Backpressure.__doc__.startswith("The engine is saturated (pending-op queue")
    assert vexlordb.PackSignatureInvalid.__doc__.endswith("re-download the pack from its publisher.")
    assert "\u2014 the first write's content stands" in vexlordb.IdempotencyConflict.__doc__


# Engine error kind -> the Python type it is raised as: each dedicated type
# serves the engine kind of the same name.
DEDICATED = set(EXCEPTIONS)


def expected_type(kind: str) -> type[BaseException]:
    if kind == "MissingQuery":
        return ValueError
    if kind in DEDICATED:
        return getattr(vexlordb, kind)
    return RuntimeError


@pytest.mark.parametrize("kind", native._testing.error_kinds())
def test_every_engine_error_kind_maps_to_its_python_type(kind):
    with pytest.raises(BaseException) as info:
        native._testing.raise_engine_error(kind, "detail")
    assert type(info.value) is expected_type(kind)
    assert len(info.value.args) == 1 and isinstance(info.value.args[0], str)


@pytest.mark.parametrize(
    "kind, text",
    [
        ("Database", "database error: no such table: x"),
        ("MissingQuery", "Must provide either query or query_embedding"),
        ("NoEmbedder", (
    "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For the "
    "built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
    "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., embedding=...), "
    "recall(query_embedding=...)).")),
    ],
)
def test_engine_error_message_is_its_display_text(kind, text):
    with pytest.raises(BaseException) as info:
        native._testing.raise_engine_error(kind, "no such table: x")
    assert str(info.value) == text
    assert type(info.value) is not ValueError or kind == "MissingQuery"


def test_error_kind_list_is_complete():
    kinds = native._testing.error_kinds()
    assert len(kinds) == 42 and kinds[0] == "Database" and kinds[-1] == "InvalidInput"
    assert DEDICATED | {"MissingQuery"} <= set(kinds)


# ---------------------------------------------------------------------------
# The stub file against the module


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text())


def stub_names(tree: ast.Module) -> set[str]:
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def stub_class(tree: ast.Module, name: str) -> ast.ClassDef:
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)


def stub_params(fn: ast.FunctionDef) -> list[tuple[str, object]]:
    """(name, default) of each parameter after self, defaults as values."""
    args = fn.args.posonlyargs + fn.args.args
    defaults = [inspect.Parameter.empty] * (len(args) - len(fn.args.defaults))
    defaults += [ast.literal_eval(d) for d in fn.args.defaults]
    pairs = list(zip([a.arg for a in args], defaults))
    pairs += [
        (a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d))
        for a, d in zip(fn.args.kwonlyargs, fn.args.kw_defaults)
    ]
    if pairs and pairs[0][0] in ("self", "cls"):
        pairs = pairs[1:]
    return pairs


def runtime_params(obj) -> list[tuple[str, object]]:
    sig = inspect.signature(obj)
    return [(p.name, p.default) for p in sig.parameters.values() if p.name != "self"]


def test_stub_lists_exactly_the_public_names():
    public = {name for name in dir(vexlordb) if not name.startswith("_")} | {"__version__"}
    assert {n for n in stub_names(stub_tree()) if not n.startswith("_")} | {"__version__"} == public


@pytest.mark.parametrize("cls", [vexlordb.VexlorDB, vexlordb.TenantManager], ids=lambda c: c.__name__)
def test_stub_members_and_signatures_match_the_class(cls):
    tree = stub_tree()
    stub = stub_class(tree, cls.__name__)
    functions = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    runtime = {n for n in vars(cls) if not n.startswith("__")}
    assert set(functions) - {"__new__"} == runtime
    assert stub_params(functions["__new__"]) == runtime_params(cls)
    for name, fn in functions.items():
        member = inspect.getattr_static(cls, name)
        if isinstance(member, (property,)) or type(member).__name__ == "getset_descriptor":
            assert any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list), name
        elif name != "__new__":
            assert stub_params(fn) == runtime_params(getattr(cls, name)), name


def test_stub_trigger_api_matches_the_module():
    tree = stub_tree()
    stub = stub_class(tree, "Trigger")
    properties = [n.name for n in stub.body
                  if isinstance(n, ast.FunctionDef) and not n.name.startswith("__")]
    assert properties == [n for n in vars(vexlordb.Trigger) if not n.startswith("__")]
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    for name in TRIGGER_API[1:]:
        assert stub_params(functions[name]) == runtime_params(getattr(vexlordb, name)), name


def test_stub_consolidation_functions_match_the_module():
    functions = {n.name: n for n in stub_tree().body if isinstance(n, ast.FunctionDef)}
    for name in CONSOLIDATION_FUNCTIONS:
        # The stub describes the package: each function is there, underscore
        # names too (which the package's star import alone would skip).
        assert getattr(vexlordb, name) is getattr(native, name), name
        assert stub_params(functions[name]) == runtime_params(getattr(vexlordb, name)), name


def test_stub_proxy_classes_match_the_runtime_proxies(db):
    tree = stub_tree()
    conn = db._conn
    cursor = conn.execute("SELECT 1")
    for stub_name, obj in (("_ConnectionProxy", conn), ("_CursorProxy", cursor)):
        stub = stub_class(tree, stub_name)
        functions = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
        runtime = {n for n in vars(type(obj)) if not n.startswith("__")}
        assert set(functions) == runtime
        for name, fn in functions.items():
            member = getattr(type(obj), name)
            if type(member).__name__ != "getset_descriptor":
                assert stub_params(fn) == runtime_params(member), name


# ---------------------------------------------------------------------------
# Docstrings: the stub's are the module's


def stub_docstrings(tree: ast.Module) -> dict[str, str | None]:
    """Every definition of the stub that exists at run time (classes other
    than the TypedDict and Protocol ones the type checker alone reads), by
    "Class", "Class.member" or "function", with its docstring."""
    docs: dict[str, str | None] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            docs[node.name] = ast.get_docstring(node)
        elif isinstance(node, ast.ClassDef):
            if any(getattr(b, "id", "") in ("TypedDict", "Protocol") for b in node.bases):
                continue
            docs[node.name] = ast.get_docstring(node)
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    docs[f"{node.name}.{member.name}"] = ast.get_docstring(member)
    return docs


def runtime_objects(db) -> dict[str, object]:
    """The module's classes, functions and exception types and the members
    of its classes, keyed as stub_docstrings keys the stub's."""
    conn = db._conn
    classes = {
        "VexlorDB": vexlordb.VexlorDB,
        "TenantManager": vexlordb.TenantManager,
        "Trigger": vexlordb.Trigger,
        "_ConnectionProxy": type(conn),
        "_CursorProxy": type(conn.execute("SELECT 1")),
    }
    objects: dict[str, object] = {}
    for name, cls in classes.items():
        objects[name] = cls
        for member in vars(cls):
            if not member.startswith("__"):
                # getattr unwraps static methods; a property's descriptor is
                # read from the class dict.
                value = inspect.getattr_static(cls, member)
                objects[f"{name}.{member}"] = (
                    value if type(value).__name__ == "getset_descriptor" else getattr(cls, member)
                )
    for name in EXCEPTIONS + TRIGGER_API[1:] + CONSOLIDATION_FUNCTIONS:
        objects[name] = getattr(vexlordb, name)
    return objects


def test_every_docstring_is_the_stubs(db):
    stub = stub_docstrings(stub_tree())
    runtime = runtime_objects(db)
    # A constructor is documented in its class's docstring (Trigger's, which
    # refuses every call, is declared for the type checker alone).
    constructors = {"VexlorDB.__new__", "TenantManager.__new__", "Trigger.__new__"}
    assert set(stub) - constructors == set(runtime)
    for key in constructors:
        assert stub[key] is None, key
    for key, obj in runtime.items():
        assert stub[key], f"{key} has no docstring in the stub"
        # For a builtin with a text signature, __doc__ is the text after it.
        assert obj.__doc__ == stub[key], key
    assert vexlordb.__doc__ == ast.get_docstring(stub_tree())


def test_text_signatures_stay_in_front_of_the_docstrings():
    cls = vexlordb.VexlorDB
    assert cls.__text_signature__ == (
        "(db_path=':memory:', embedding_dim=384, embedder=None, encryption_key=None, model_dir=None)"
    )
    assert cls.recall.__text_signature__.startswith("($self, query=None, query_embedding=None")
    assert cls.with_default.__text_signature__ == "(db_path)"
    assert vexlordb.consolidate.__text_signature__.startswith("(db, sim_threshold=0.6")
    assert vexlordb.Backpressure.__doc__.startswith("The engine is saturated")


def typeddict_keys(name: str) -> list[str]:
    node = stub_class(stub_tree(), name)
    return [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]


def test_the_typed_dicts_have_the_keys_of_the_results():
    db = vexlordb.VexlorDB(embedding_dim=4)
    rid = db.record("Alice joined Acme.", embedding=[1.0, 0.0, 0.0, 0.0])
    hit = db.recall("Acme", query_embedding=[1.0, 0.0, 0.0, 0.0])[0]
    results = {
        "_Stats": db.stats(),
        "_Memory": db.get(rid),
        "_RecordPage": db.list_records(),
        "_MemoryPage": db.list_memories(),
        "_RecallHit": hit,
        "_RecallScores": hit["scores"],
        "_ScoreContributions": hit["scores"]["contributions"],
        "_ThinkResult": db.think(),
    }
    for name, result in results.items():
        assert list(result) == typeddict_keys(name), name
    db.close()
