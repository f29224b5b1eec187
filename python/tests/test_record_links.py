"""record_with_links, record_with_links_partial and reify_supersedes_links."""

import pytest

import vexlordb


@pytest.fixture
def db():
    d = vexlordb.VexlorDB(":memory:", 8)
    yield d
    d.close()


def vec(x):
    return [float(x)] + [1.0] * 7


def test_links_are_attached_from_the_new_record(db):
    target = db.record("the target", embedding=vec(1))
    rid = db.record_with_links(
        "the source", [{"target_rid": target, "link_type": "supports"}], embedding=vec(2)
    )
    [out] = db.linked_records(rid, "outbound")
    assert (out["rid"], out["link_type"], out["direction"]) == (target, "supports", "outbound")
    assert db.record_with_links("no links", [], embedding=vec(3))


def test_partial_reports_each_link_in_order(db):
    target = db.record("the target", embedding=vec(1))
    rid, results = db.record_with_links_partial(
        "partial",
        [
            {"target_rid": target, "link_type": "cites"},
            {"target_rid": target, "link_type": "custom:cites"},
            {"target_rid": "nowhere", "link_type": "supersedes"},
        ],
        embedding=vec(2),
    )
    assert db.get(rid)["text"] == "partial"
    assert [list(r) for r in results] == [
        ["result", "target_rid", "link_type"],
        ["result", "target_rid", "link_type"],
        ["result", "target_rid", "link_type", "error"],
    ]
    assert [r["result"] for r in results] == ["inserted", "already_exists", "failed"]
    assert results[0]["link_type"] == "custom:cites"
    assert results[2]["error"] == "invalid link endpoints: supersedes target nowhere not found"


@pytest.mark.parametrize(
    "links, error",
    [
        ([{"link_type": "supports"}], "each link must have a 'target_rid' key"),
        ([{"target_rid": "x"}], "each link must have a 'link_type' key"),
    ],
)
def test_bad_link_dicts_store_nothing(db, links, error):
    with pytest.raises(ValueError, match=error):
        db.record_with_links("never stored", links, embedding=vec(1))
    assert db.list_memories()["total"] == 0


def test_link_arguments_are_checked(db):
    with pytest.raises(TypeError, match="links"):
        db.record_with_links("t", "not a list", embedding=vec(1))
    with pytest.raises(TypeError):
        db.record_with_links("t", [{"target_rid": 3, "link_type": "supports"}], embedding=vec(1))


def test_reify_counts_declarations(db):
    old = db.record("old fact", embedding=vec(1))
    db.record("new fact", metadata={"supersedes": old}, embedding=vec(2))
    db.record("unrelated", metadata={"supersedes": ""}, embedding=vec(3))
    assert db.reify_supersedes_links() == 1
    assert db.reify_supersedes_links() == 1
    assert [r["link_type"] for r in db.linked_records(old, "inbound")] == ["supersedes"]
