"""Downloadable models through set_embedder_named, against a local HTTPS
server whose certificate is made at test time.

The archives of the published models are not available here, so the tests
serve an archive of the built-in model's files as "potion-base-8M" and pin
its digest (and its 64 dimensions) through the private hooks."""

from __future__ import annotations

import gc
import os
import stat
import subprocess
import sys
import tarfile
import threading
import time
from pathlib import Path

import pytest

import vexlordb
from vexlordb._vexlordb_native import _testing

from model_server import (
    MODEL,
    MODEL_DIR,
    MODEL_FILES,
    MODEL_PATH,
    Declared,
    Gated,
    ModelServer,
    Redirect,
    builtin_archive,
    sha256,
    tar_gz,
)

ARCHIVE = builtin_archive()
MISMATCH = "invalid input: model potion-base-8M: SHA-256 mismatch \u2014 expected {}, got {}. Refusing to load (corrupted download or upstream tampering). Try again or fall back to set_embedder() with your own implementation."


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = ModelServer(tmp_path_factory.mktemp("tls"))
    yield srv
    srv.stop()


@pytest.fixture
def cache(tmp_path, monkeypatch) -> Path:
    root = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(root))
    yield root
    _testing.set_model_source()


def serve(server: ModelServer, archive: bytes = ARCHIVE, digest: str | None = None, path: str = MODEL_PATH, base: str | None = None) -> None:
    server.routes[path] = archive
    _testing.set_model_source(
        base_url=base or server.url("/rel/"),
        ca_file=server.ca_file,
        pins={MODEL: (digest or sha256(archive), 64)},
    )


def attach(open_db, dim: int = 64) -> vexlordb.VexlorDB:
    db = open_db(":memory:", dim)
    db.set_embedder_named(MODEL)
    return db


def download_error(open_db) -> str:
    with pytest.raises(RuntimeError) as info:
        attach(open_db)
    return str(info.value)


def test_download_installs_and_the_cache_serves_later_calls(server, cache, open_db):
    serve(server)
    server.requests.clear()
    db = attach(open_db)
    assert db.has_embedder()
    assert server.requests == [(MODEL_PATH, "vexlordb/0.11.1")]
    models = cache / "vexlordb" / "models"
    assert sorted(os.listdir(models)) == [MODEL_DIR]  # no temporary left
    assert sorted(os.listdir(models / MODEL_DIR)) == sorted(MODEL_FILES)
    for directory in (cache / "vexlordb", models, models / MODEL_DIR):
        assert stat.S_IMODE(directory.stat().st_mode) == 0o700, directory

    # The downloaded copy of the built-in model embeds as the built-in one.
    builtin = open_db(":memory:", 64)
    for text in ("the quarterly report is due on friday", ""):
        assert _testing.embed_text(db, text) == _testing.embed_text(builtin, text)

    # The cache is reused without the network: the archive is gone from the
    # server and the release base points nowhere.
    _testing.set_model_source(base_url="https://127.0.0.1:1/", pins={MODEL: ("0" * 64, 64)})
    attach(open_db)
    assert len(server.requests) == 1


def test_an_incomplete_cached_model_is_downloaded_again(server, cache, open_db):
    serve(server)
    attach(open_db)
    model_dir = cache / "vexlordb" / "models" / MODEL_DIR
    (model_dir / "config.json").write_bytes(b"")
    (model_dir / "stray").write_bytes(b"left by a failed install")
    server.requests.clear()
    attach(open_db)
    assert len(server.requests) == 1
    assert sorted(os.listdir(model_dir)) == sorted(MODEL_FILES)
    assert os.listdir(model_dir.parent) == [MODEL_DIR]


def test_digest_mismatch_writes_nothing(server, cache, open_db):
    serve(server, digest="ab" * 32)
    assert download_error(open_db) == MISMATCH.format("ab" * 32, sha256(ARCHIVE))
    assert not cache.exists()


def test_a_model_of_another_dimension_is_not_attached(server, cache, open_db):
    serve(server)
    db = open_db(":memory:", 256)
    with pytest.raises(RuntimeError) as info:
        db.set_embedder_named(MODEL)
    assert str(info.value) == (
        'invalid input: embedder "potion-base-8M" dim=64 but engine was opened with dim=256; '
        "either reopen with `VexlorDB(path, embedding_dim=64)` or pick a differently-dimensioned named "
        "embedder"
    )
    assert not db.has_embedder()


def test_every_refusal_comes_before_the_download(server, cache, open_db):
    serve(server)
    server.requests.clear()
    refused = [
        (open_db(":memory:", 256), "invalid input: embedder \"potion-base-8M\" dim=64 but engine "
         "was opened with dim=256"),
        (open_db(":memory:", 64), "set_embedder_named requires exclusive access to the engine"),
        (open_db(":memory:", 64), "embedder change requires db.reembed()"),
    ]
    shared = refused[1][0]
    conn = shared._conn  # a live connection proxy shares the engine
    refused[2][0].record("a memory the built-in model embedded")
    for db, start in refused:
        with pytest.raises(RuntimeError) as info:
            db.set_embedder_named(MODEL)
        assert str(info.value).startswith(start)
    assert server.requests == []
    assert not cache.exists()

    # Offline, the refusal is still the one raised, not the download error.
    _testing.set_model_source(base_url="https://127.0.0.1:1/", pins={MODEL: ("0" * 64, 64)})
    with pytest.raises(RuntimeError, match="^set_embedder_named requires exclusive access"):
        shared.set_embedder_named(MODEL)
    del conn
    gc.collect()
    serve(server)
    shared.set_embedder_named(MODEL)
    assert shared.has_embedder() and len(server.requests) == 1


def test_unknown_names(open_db):
    db = open_db(":memory:", 64)
    for name in ("potion-base-2M", "vexlordb-static-64-v2", "POTION-BASE-8M"):
        with pytest.raises(RuntimeError) as info:
            db.set_embedder_named(name)
        assert str(info.value) == (
            f'invalid input: unknown embedder name "{name}"; known: potion-base-8M, '
            "potion-base-32M, potion-multilingual-128M"
        )


def test_transport_refusals(server, cache, open_db, tmp_path):
    plain = ModelServer(tmp_path, tls=False)
    try:
        plain.routes[MODEL_PATH] = ARCHIVE
        url = f"{server.url('/rel/')}v0.1.0/potion-base-8M.tar.gz"
        cases = [
            # (release base, routes on the TLS server, CA file, expected start)
            (plain.url("/rel/"), {}, server.ca_file, f"invalid input: download {plain.url('/rel/')}v0.1.0/potion-base-8M.tar.gz: "),
            (server.url("/rel/"), {MODEL_PATH: Redirect(plain.url(MODEL_PATH))}, server.ca_file, f"invalid input: download {url}: "),
            (server.url("/rel/"), {MODEL_PATH: ARCHIVE}, None, f"invalid input: download {url}: "),
            (server.url("/rel/"), {MODEL_PATH: Declared(2**31)}, server.ca_file, "invalid input: read body: response body larger than the limit of 1073741824 bytes"),
            (server.url("/missing/"), {}, server.ca_file, f"invalid input: download {server.url('/missing/')}v0.1.0/potion-base-8M.tar.gz: "),
        ]
        for base, routes, ca_file, start in cases:
            server.routes.update(routes)
            _testing.set_model_source(base_url=base, ca_file=ca_file, pins={MODEL: (sha256(ARCHIVE), 64)})
            error = download_error(open_db)
            assert error.startswith(start), (base, routes, error)
            assert not cache.exists()
        assert plain.requests == []  # neither the http base nor the redirect to http was followed
    finally:
        plain.stop()

    # A redirect to https is followed.
    server.routes["/moved/v0.1.0/potion-base-8M.tar.gz"] = Redirect(server.url(MODEL_PATH))
    serve(server, base=server.url("/moved/"))
    assert attach(open_db).has_embedder()


def hostile(name: str, kind: bytes, target: str = "", size: int = 0) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    info.size = size
    return info


# Archives whose model files arrive only as links, devices or paths outside
# the model directory: nothing lands outside it, and the model is incomplete.
HOSTILE = {
    "links": [hostile(f"m/{name}", tarfile.SYMTYPE, "/etc/hostname") for name in MODEL_FILES],
    "hard links": [("m/x", b"x")] + [hostile(f"m/{name}", tarfile.LNKTYPE, "m/x") for name in MODEL_FILES],
    "devices and fifos": [hostile("m/model.safetensors", tarfile.CHRTYPE), hostile("m/tokenizer.json", tarfile.FIFOTYPE),
                          hostile("m/config.json", tarfile.BLKTYPE), hostile("m/modules.json", tarfile.FIFOTYPE)],
    "climbing paths": [(f"m/../../{name}", b"x") for name in MODEL_FILES] + [(f"../{name}", b"x") for name in MODEL_FILES],
    "absolute paths": [(f"/tmp/vexlordb-escape/{name}", b"x") for name in MODEL_FILES],
}


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_archives_write_only_regular_files_inside_the_model(server, cache, open_db, case):
    archive = tar_gz(HOSTILE[case])
    serve(server, archive)
    model_dir = cache / "vexlordb" / "models" / MODEL_DIR
    assert download_error(open_db) == f"invalid input: after extract, expected files missing in {model_dir}"
    written = [p for p in cache.rglob("*") if not p.is_dir() or p.is_symlink()]
    assert all(p.is_file() and not p.is_symlink() and p.is_relative_to(model_dir) for p in written), written
    assert not any((cache / "vexlordb" / name).exists() for name in MODEL_FILES)
    assert not Path("/tmp/vexlordb-escape").exists()


@pytest.mark.parametrize(
    "archive, start",
    [
        (b"\x1f\x8b" + b"\x00" * 64, "invalid input: tar "),
        (ARCHIVE[: len(ARCHIVE) // 2], "invalid input: tar "),
        (b"not an archive", "invalid input: tar open: "),
    ],
    ids=["damaged gzip", "truncated", "not gzip"],
)
def test_damaged_archives_leave_no_temporary(server, cache, open_db, archive, start):
    serve(server, archive)
    assert download_error(open_db).startswith(start)
    assert os.listdir(cache / "vexlordb" / "models") == []


def test_other_calls_go_on_during_a_download(server, cache, open_db):
    gate = threading.Event()
    serve(server, Gated(ARCHIVE, gate), digest=sha256(ARCHIVE))
    db = open_db(":memory:", 64)
    done: list[object] = []
    worker = threading.Thread(target=lambda: done.append(db.set_embedder_named(MODEL)))
    server.requests.clear()
    worker.start()
    try:
        deadline = time.monotonic() + 10
        while not server.requests and time.monotonic() < deadline:
            time.sleep(0.005)
        assert server.requests, "the download did not start"
        # The download holds no exclusive borrow: this object serves calls.
        assert db.stats()["active_memories"] == 0
        assert db.recall("anything at all") == []
    finally:
        gate.set()
        worker.join(timeout=30)
    assert done == [None]


INSTALL = """
import sys, vexlordb
from vexlordb._vexlordb_native import _testing
base, ca_file, digest = sys.argv[1:4]
_testing.set_model_source(base_url=base, ca_file=ca_file, pins={"potion-base-8M": (digest, 64)})
db = vexlordb.VexlorDB(":memory:", 64)
db.set_embedder_named("potion-base-8M")
print(len(db._conn.execute("SELECT 1").fetchall()))
db.close()
"""


def test_two_processes_install_at_once(server, cache):
    serve(server)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    args = [sys.executable, "-c", INSTALL, server.url("/rel/"), server.ca_file, sha256(ARCHIVE)]
    procs = [subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
    models = cache / "vexlordb" / "models"
    assert os.listdir(models) == [MODEL_DIR]
    assert sorted(os.listdir(models / MODEL_DIR)) == sorted(MODEL_FILES)
