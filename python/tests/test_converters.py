"""Every record-to-dict shape of the memory methods, in one table: the keys
in their order and the type of each value."""

import pytest

import vexlordb

OPT_STR = (str, type(None))
OPT_FLOAT = (float, type(None))
OPT_BYTES = (bytes, str, type(None))
JSON = (dict, list, str, int, float, bool, type(None))

MEMORY = {
    "rid": str,
    "type": str,
    "text": str,
    "created_at": float,
    "importance": float,
    "valence": float,
    "half_life": float,
    "last_access": float,
    "access_count": int,
    "consolidation_status": str,
    "storage_tier": str,
    "consolidated_into": OPT_STR,
    "metadata": JSON,
    "namespace": str,
    "certainty": float,
    "domain": str,
    "source": str,
    "emotional_state": OPT_STR,
}
CORRECTION = {
    "original_rid": str,
    "corrected_rid": str,
    "original_tombstoned": bool,
    "revision_num": int,
}
REVISION = {
    "revision_id": str,
    "rid": str,
    "revision_num": int,
    "prior_text": str,
    "prior_metadata": JSON,
    "prior_importance": float,
    "prior_valence": float,
    "reason": str,
    "applied_at": float,
    "origin_actor": str,
    "prior_embedding_model": OPT_STR,
    "prior_embedding_hash": OPT_BYTES,
}
DECAYED = {
    "rid": str,
    "text": str,
    "type": str,
    "original_importance": float,
    "current_score": float,
    "days_since_access": float,
}
LINKED = {"rid": str, "link_type": str, "created_at": float, "direction": str}
LINK_RESULT = {"result": str, "target_rid": str, "link_type": str}
RECORDS_PAGE = {"records": list, "next_cursor": OPT_STR, "limit": int}
MEMORIES_PAGE = {"memories": list, "total": int, "offset": int}
LEAK_AUDIT = {"window_floor": OPT_FLOAT, "candidate_count": int, "candidate_rids": list,
              "damaged_count": int, "damaged_rids": list, "damaged_value_count": int,
              "damaged_values": list}
STATS = {
    "active_memories": int,
    "consolidated_memories": int,
    "tombstoned_memories": int,
    "archived_memories": int,
    "edges": int,
    "entities": int,
    "operations": int,
    "open_conflicts": int,
    "resolved_conflicts": int,
    "pending_triggers": int,
    "active_patterns": int,
    "scoring_cache_entries": int,
    "vec_index_entries": int,
    "graph_index_entities": int,
    "graph_index_edges": int,
    "status_read_policy": str,
    "superseded_records": int,
    "superseded_served_since_boot": int,
    "provenance_gate_mode": str,
    "provenance_flagged_since_boot": int,
    "awaiting_embedding": int,
    "recall_bookkeeping_dropped_since_boot": int,
}


@pytest.fixture(scope="module")
def shapes():
    db = vexlordb.VexlorDB(":memory:", 8)
    a = db.record("alpha memory", embedding=[1.0] * 8, importance=0.01)
    b = db.record("beta memory", embedding=[2.0] + [1.0] * 7, emotional_state="calm")
    correction = db.correct(a, "a reason", new_importance=0.02)
    db.link(a, b, "supports")
    _, results = db.record_with_links_partial(
        "gamma", [{"target_rid": a, "link_type": "supports"}], embedding=[3.0] * 8
    )
    out = {
        "memory": db.get(b),
        "correction": correction,
        "revision": db.history(a)[0],
        "decayed": db.decay(threshold=1.0)[0],
        "linked": db.linked_records(a, "outbound")[0],
        "link_result": results[0],
        "records_page": db.list_records(limit=1),
        "listed_memory": db.list_records(limit=1)["records"][0],
        "memories_page": db.list_memories(limit=1),
        "leak_audit": db.audit_leak_candidates(),
        "stats": db.stats(),
    }
    db.close()
    return out


@pytest.mark.parametrize(
    "name, shape",
    [
        ("memory", MEMORY),
        ("listed_memory", MEMORY),
        ("correction", CORRECTION),
        ("revision", REVISION),
        ("decayed", DECAYED),
        ("linked", LINKED),
        ("link_result", LINK_RESULT),
        ("records_page", RECORDS_PAGE),
        ("memories_page", MEMORIES_PAGE),
        ("leak_audit", LEAK_AUDIT),
        ("stats", STATS),
    ],
)
def test_keys_in_order_and_value_types(shapes, name, shape):
    value = shapes[name]
    assert list(value) == list(shape)
    for key, kind in shape.items():
        assert isinstance(value[key], kind), (name, key, type(value[key]))
