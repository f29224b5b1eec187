"""TenantManager: one database file per tenant under one base directory."""

from __future__ import annotations

import os
import stat
from pathlib import Path

import pytest

import vexlordb

KEY = bytes(range(32))
OTHER_KEY = bytes(range(100, 132))


@pytest.fixture
def base(tmp_path) -> Path:
    return tmp_path / "tenants"


@pytest.fixture
def opened():
    """Databases returned by get(), closed at teardown."""
    made: list[vexlordb.VexlorDB] = []
    yield made
    for db in made:
        db.close()


def get(mgr: vexlordb.TenantManager, opened: list, tenant_id: str, **kwargs) -> vexlordb.VexlorDB:
    db = mgr.get(tenant_id, **kwargs)
    opened.append(db)
    return db


def texts(db: vexlordb.VexlorDB) -> list[str]:
    return sorted(m["text"] for m in db.list_records()["records"])


def accepts_dim(db: vexlordb.VexlorDB, dim: int) -> bool:
    try:
        db.record("probe", embedding=[0.5] * dim)
    except RuntimeError:
        return False
    return True


def test_constructor_creates_a_private_base_directory(base):
    vexlordb.TenantManager(str(base / "a" / "b"))
    assert stat.S_IMODE((base / "a" / "b").stat().st_mode) == 0o700
    vexlordb.TenantManager(str(base / "a" / "b"), embedding_dim=8)  # existing is fine
    with pytest.raises(TypeError):
        vexlordb.TenantManager(base)  # a path object is not a str
    with pytest.raises(OverflowError):
        vexlordb.TenantManager(str(base), -1)


def test_failures_to_create_or_read_the_base_directory(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError, match="^failed to create tenant base dir: Not a directory$"):
        vexlordb.TenantManager(str(blocker / "tenants"))
    with pytest.raises(OSError, match="^failed to create tenant base dir: "):
        vexlordb.TenantManager(str(blocker))
    mgr = vexlordb.TenantManager(str(tmp_path / "gone"))
    os.rmdir(tmp_path / "gone")
    with pytest.raises(OSError, match="^failed to read tenant dir: No such file or directory$"):
        mgr.discovered_tenants()


@pytest.mark.parametrize("tenant_id", ["", ".", "..", "a/b", "../x", "/abs", "a\0b", "a?b", "a#b", "100%"])
def test_ids_that_are_not_one_file_name_are_refused(base, tenant_id):
    mgr = vexlordb.TenantManager(str(base))
    # Registering such an id is refused as opening it is, key or not.
    for call in (lambda: mgr.get(tenant_id), lambda: mgr.register_tenant(tenant_id),
                 lambda: mgr.register_tenant(tenant_id, encryption_key=bytes(32), embedding_dim=8)):
        with pytest.raises(ValueError, match="^tenant_id must be a single file name"):
            call()
    assert os.listdir(base) == []
    assert os.listdir(base.parent) == ["tenants"]


def test_paths_are_never_read_as_uris(tmp_path, monkeypatch, opened):
    monkeypatch.chdir(tmp_path)
    mgr = vexlordb.TenantManager("file:shared?mode=memory&cache=shared", embedding_dim=4)
    get(mgr, opened, "t").record("kept on disk", embedding=[1.0, 0.0, 0.0, 0.0])
    for db in opened:
        db.close()
    assert (tmp_path / "file:shared?mode=memory&cache=shared" / "t.db").is_file()
    assert texts(get(mgr, opened, "t")) == ["kept on disk"]


def test_type_errors(base):
    mgr = vexlordb.TenantManager(str(base))
    with pytest.raises(TypeError):
        mgr.get(5)
    with pytest.raises(TypeError):
        mgr.register_tenant("t", encryption_key="k" * 32)
    with pytest.raises(TypeError):
        mgr.register_tenant(b"t")


def test_listed_ids_open_the_files_they_were_listed_from(base, opened):
    """Ids with dots, including ones that end in ".db", round trip."""
    mgr = vexlordb.TenantManager(str(base), embedding_dim=4)
    ids = ["x.db", "x", "a.b", ".hidden", "x.db.db", "...a", "caf\u00e9"]
    for tenant_id in ids:
        get(mgr, opened, tenant_id).record(tenant_id, embedding=[1.0, 0.0, 0.0, 0.0])
    assert mgr.discovered_tenants() == sorted(ids, key=lambda s: s.encode())
    for tenant_id in mgr.discovered_tenants():
        db = get(mgr, opened, tenant_id)
        assert texts(db) == [tenant_id]


def test_discovery_lists_database_files_only(base, opened):
    mgr = vexlordb.TenantManager(str(base))
    assert mgr.discovered_tenants() == []
    for tenant_id in ("b", "a"):
        get(mgr, opened, tenant_id)
    (base / "a.db-wal").write_bytes(b"")
    (base / "notes.txt").write_text("x")
    (base / "dir.db").mkdir()  # a directory cannot be opened as a tenant
    (base / ".db").write_bytes(b"")  # its id would be empty
    (base / "q?.db").write_bytes(b"")  # an id get() refuses
    assert mgr.discovered_tenants() == ["a", "b"]


@pytest.fixture
def umask():
    """Sets the process's file-creation mask for one test."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


def modes(directory: Path) -> dict[str, int]:
    return {p.name: stat.S_IMODE(p.lstat().st_mode) for p in directory.iterdir()}


@pytest.mark.parametrize("mask", [0o022, 0o000, 0o277])
def test_files_are_private_whatever_the_umask(base, opened, umask, tmp_path, mask):
    umask(mask)
    mgr = vexlordb.TenantManager(str(base), embedding_dim=64)  # the built-in embedder
    assert stat.S_IMODE(base.stat().st_mode) == 0o700
    db = get(mgr, opened, "t")
    db.record("the refund window is thirty days")
    pack = tmp_path / "faq.vdbpack"
    db.seal_pack(str(pack), "faq", "1", "acme")
    db.install_pack(str(pack))  # a pack directory beside the database
    seen = modes(base)
    assert {"t.db", "t.db-wal", "t.db-shm", "t.packs"} <= set(seen)
    db.close()
    seen.update(modes(base))  # the saved graph is written at close
    assert "t.db-hnsw" in seen
    for name, mode in seen.items():
        assert mode == (0o700 if name == "t.packs" else 0o600), name
    assert set(modes(base / "t.packs").values()) == {0o600}


def test_an_existing_base_directory_keeps_its_mode(base):
    base.mkdir(mode=0o755)
    os.chmod(base, 0o755)
    vexlordb.TenantManager(str(base))
    assert stat.S_IMODE(base.stat().st_mode) == 0o755


def test_a_tenant_path_that_is_a_symbolic_link_is_refused(base, tmp_path):
    mgr = vexlordb.TenantManager(str(base), embedding_dim=4)
    outside = tmp_path / "outside.db"
    os.symlink(outside, base / "t.db")
    with pytest.raises(OSError, match="is a symbolic link"):
        mgr.get("t")
    assert not outside.exists()
    # Nor to a database that exists.
    vexlordb.VexlorDB(str(outside), 4).close()
    with pytest.raises(OSError, match="is a symbolic link"):
        mgr.get("t")
    assert mgr.discovered_tenants() == []


def test_a_pack_directory_or_an_installed_pack_that_is_a_symbolic_link_is_refused(
        base, tmp_path, opened):
    mgr = vexlordb.TenantManager(str(base), embedding_dim=64)
    db = get(mgr, opened, "t")
    db.record("the refund window is thirty days")
    pack = tmp_path / "faq.vdbpack"
    db.seal_pack(str(pack), "faq", "1", "acme")
    db.close()
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, base / "t.packs")
    with pytest.raises(OSError, match="t.packs is a symbolic link"):
        mgr.get("t")
    # One made while the database is open is not followed either.
    os.remove(base / "t.packs")
    db = get(mgr, opened, "t")
    os.symlink(outside, base / "t.packs")
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        db.install_pack(str(pack))
    assert os.listdir(outside) == [] and db.installed_packs() == []
    os.remove(base / "t.packs")

    # An installed copy replaced by a link is not mounted at the next open.
    db.install_pack(str(pack))
    [installed] = db.installed_packs()
    db.close()
    copy = base / "t.packs" / installed["file_name"]
    os.replace(copy, outside / "copy.vdbpack")
    os.symlink(outside / "copy.vdbpack", copy)
    db = get(mgr, opened, "t")
    assert db.mounted_packs() == []
    [outcome] = db.remount_installed()
    assert not outcome["mounted"] and "is a symbolic link" in outcome["reason"]


def test_ids_too_long_for_a_file_name_are_refused_before_anything_is_created(base, opened):
    mgr = vexlordb.TenantManager(str(base), embedding_dim=4)
    longest = os.pathconf(base, "PC_NAME_MAX") - len(".db-hnsw.tmp")
    for tenant_id in ["x" * n for n in range(longest + 1, longest + 12)] + ["\u00e9" * 122]:
        with pytest.raises(ValueError, match="^tenant_id must be a single file name"):
            mgr.get(tenant_id)
    assert os.listdir(base) == []
    # The longest id opens, and every file of it can be written.
    db = get(mgr, opened, "x" * longest)
    db.record("kept", embedding=[1.0, 0.0, 0.0, 0.0])
    db.close()
    assert mgr.discovered_tenants() == ["x" * longest]
    assert os.path.exists(base / ("x" * longest + ".db-hnsw"))


def test_a_failed_open_leaves_no_file_behind(base):
    mgr = vexlordb.TenantManager(str(base), embedding_dim=4)
    (base / "t.db-wal").mkdir()  # the log cannot be created
    with pytest.raises(RuntimeError):
        mgr.get("t")
    assert os.listdir(base) == ["t.db-wal"]
    assert mgr.discovered_tenants() == []


def test_registration_keys_and_dimensions(base, opened):
    mgr = vexlordb.TenantManager(str(base), embedding_dim=4)
    plain = get(mgr, opened, "plain")
    assert not plain.is_encrypted and accepts_dim(plain, 4) and not accepts_dim(plain, 8)

    mgr.register_tenant("t", encryption_key=KEY, embedding_dim=8)
    secret = get(mgr, opened, "t")
    assert secret.is_encrypted and accepts_dim(secret, 8)
    secret.record("the secret plan", embedding=[0.1] * 8)

    # A 31-byte key is refused and the registration stays.
    for bad in (KEY[:31], b"", list(KEY) + [0]):
        with pytest.raises(ValueError, match="^encryption_key must be exactly 32 bytes$"):
            mgr.register_tenant("t", encryption_key=bad)
    again = get(mgr, opened, "t")
    assert again.is_encrypted
    assert texts(again) == ["probe", "the secret plan"]

    # A sequence of integers is a key too; re-registering replaces key and
    # dimension together, so the wrong key now fails the open, and the key
    # shows in no error text.
    mgr.register_tenant("t", encryption_key=list(OTHER_KEY))
    with pytest.raises(RuntimeError) as info:
        mgr.get("t")
    for key in (KEY, OTHER_KEY):
        assert key.hex() not in str(info.value) and repr(key) not in str(info.value)

    mgr.register_tenant("d", embedding_dim=8)
    mgr.register_tenant("d")  # drops the dimension given before
    assert accepts_dim(get(mgr, opened, "d"), 4)


def test_each_get_opens_an_independent_object(base, opened):
    mgr = vexlordb.TenantManager(str(base), embedding_dim=4)
    first = get(mgr, opened, "a")
    second = get(mgr, opened, "a")
    assert first is not second
    first.record("for tenant a", embedding=[1.0, 0.0, 0.0, 0.0])
    first.close()
    assert second.stats()["active_memories"] == 1  # still usable, over the same file
    other = get(mgr, opened, "b")
    assert texts(other) == []
    assert other.recall(query_embedding=[1.0, 0.0, 0.0, 0.0]) == []
