"""Random sequences of writes, index rebuilds and reopens against a small
model of the expected state: reads, listings, history, links, vector search
and recall always agree with it, and a forgotten memory is never listed,
found or recalled."""

import hashlib
import os
import tempfile

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, invariant, rule

import vexlordb
from vexlordb._vexlordb_native import _testing

DIM = 8
TEXTS = st.text(alphabet="abcdefgh ", min_size=1, max_size=24).filter(lambda t: t.strip())
LINK_TYPES = st.sampled_from(["supports", "questions", "advances", "custom:cites"])


def vector_of(text):
    digest = hashlib.blake2b(text.encode(), digest_size=DIM).digest()
    return [float(b) + 1.0 for b in digest]


class HashEmbedder:
    """The host's embedder: text corrections are re-embedded with it."""

    def encode(self, text):
        return vector_of(text)


class MemoryModel(RuleBasedStateMachine):
    rids = Bundle("rids")

    def __init__(self):
        super().__init__()
        self.dir = tempfile.mkdtemp()
        self.path = os.path.join(self.dir, "model.db")
        self.db = vexlordb.VexlorDB(self.path, DIM, embedder=HashEmbedder())
        self.memories = {}  # rid -> {"text", "metadata", "active", "revisions"}
        self.links = set()  # live (source, target, type)

    def teardown(self):
        self.db.close()

    def active(self, rid):
        return self.memories[rid]["active"]

    @rule(target=rids, text=TEXTS, tag=st.integers(0, 3))
    def record(self, text, tag):
        metadata = {"tag": tag}
        rid = self.db.record(text, metadata=metadata, embedding=vector_of(text))
        self.memories[rid] = {"text": text, "metadata": metadata, "active": True, "revisions": 0}
        return rid

    @rule(rid=rids, text=st.none() | TEXTS, tag=st.none() | st.integers(4, 7))
    def correct(self, rid, text, tag):
        if text is None and tag is None:
            return
        merge = None if tag is None else {"tag": tag}
        if not self.active(rid):
            with pytest.raises(RuntimeError, match="no longer active"):
                self.db.correct(rid, "model", new_text=text, metadata_merge=merge)
            return
        result = self.db.correct(rid, "model", new_text=text, metadata_merge=merge)
        m = self.memories[rid]
        m["revisions"] += 1
        assert result["revision_num"] == m["revisions"]
        if text is not None:
            m["text"] = text
        if merge is not None:
            m["metadata"] = {**m["metadata"], **merge}

    @rule(rid=rids)
    def forget(self, rid):
        assert self.db.forget(rid) == self.active(rid)
        self.memories[rid]["active"] = False
        # Links from or to a forgotten memory are broken: no reader sees them.
        self.links = {l for l in self.links if rid not in (l[0], l[1])}

    @rule(src=rids, dst=rids, link_type=LINK_TYPES)
    def link(self, src, dst, link_type):
        if src == dst:
            with pytest.raises(RuntimeError):
                self.db.link(src, dst, link_type)
            return
        if not (self.active(src) and self.active(dst)):
            return  # links to forgotten memories are not modelled
        self.db.link(src, dst, link_type)
        self.links.add((src, dst, link_type))

    @rule(src=rids, dst=rids, link_type=LINK_TYPES)
    def unlink(self, src, dst, link_type):
        if not (self.active(src) and self.active(dst)):
            return
        key = (src, dst, link_type)
        assert self.db.unlink(src, dst, link_type) == (key in self.links)
        self.links.discard(key)

    @rule()
    def compact(self):
        self.db.rebuild_vec_index()

    @rule()
    def reopen(self):
        self.db.close()
        self.db = vexlordb.VexlorDB(self.path, DIM, embedder=HashEmbedder())

    @invariant()
    def reads_agree(self):
        for rid, m in self.memories.items():
            got = self.db.get(rid)
            assert got is not None
            assert got["consolidation_status"] == ("active" if m["active"] else "tombstoned")
            assert got["text"] == m["text"]
            assert got["metadata"] == m["metadata"]
            assert len(self.db.history(rid)) == m["revisions"]

    @invariant()
    def listing_holds_the_active_memories(self):
        page = self.db.list_memories(limit=1000)
        listed = {d["rid"] for d in page["memories"]}
        expected = {rid for rid, m in self.memories.items() if m["active"]}
        assert listed == expected
        assert page["total"] == len(expected)

    @invariant()
    def search_never_finds_a_forgotten_memory(self):
        # As many neighbours as there are memories: several memories may hold
        # the same text (and vector), and every active one must be among them.
        k = max(len(self.memories), 1)
        for rid, m in self.memories.items():
            found = [rid for rid, _ in _testing.nearest(self.db, vector_of(m["text"]), k)]
            if m["active"]:
                assert rid in found
            else:
                assert rid not in found

    @invariant()
    def recall_never_returns_a_forgotten_memory(self):
        for rid, m in self.memories.items():
            hits = self.db.recall(m["text"], query_embedding=vector_of(m["text"]), top_k=5,
                                  skip_reinforce=bool(len(m["text"]) % 2))
            found = {h["rid"] for h in hits}
            if not m["active"]:
                assert rid not in found
            for h in hits:
                assert self.memories[h["rid"]]["active"]

    @invariant()
    def links_agree(self):
        for rid in self.memories:
            if not self.active(rid):
                continue
            out = {
                (rid, r["rid"], r["link_type"])
                for r in self.db.linked_records(rid, "outbound")
                if r["direction"] == "outbound"
            }
            assert out == {l for l in self.links if l[0] == rid}


TestMemoryModel = MemoryModel.TestCase
TestMemoryModel.settings = settings(
    max_examples=25,
    stateful_step_count=20,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
