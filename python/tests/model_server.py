"""A local HTTPS server of model archives, for the download tests.

The server's certificate is made at start (for 127.0.0.1, by the
`cryptography` package) and written next to its key; clients trust it by
naming that file as their CA file. Routes are set by the test:

    server.routes["/rel/v0.1.0/potion-base-8M.tar.gz"] = archive_bytes
    server.routes["/moved"] = Redirect("https://127.0.0.1:.../elsewhere")
    server.routes["/huge"] = Declared(2**31)   # claims a body of that size

Run as a script (`python model_server.py DIR ARCHIVE`), it serves ARCHIVE at
/rel/v0.1.0/potion-base-8M.tar.gz, prints one JSON line {"base", "ca_file"}
and serves until its standard input closes; the C++ tests use it that way.
"""

from __future__ import annotations

import datetime
import hashlib
import http.server
import io
import ipaddress
import ssl
import tarfile
import threading
from dataclasses import dataclass
from pathlib import Path


@dataclass
class Redirect:
    location: str


@dataclass
class Gated:
    """A body sent only once `gate` is set."""

    body: bytes
    gate: threading.Event


@dataclass
class Declared:
    """A response whose Content-Length says `length` but that sends little."""

    length: int


def make_certificate(directory: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    cert_path = directory / "server-cert.pem"
    key_path = directory / "server-key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    return cert_path, key_path


BUILTIN_MODEL = Path(__file__).resolve().parents[2] / "core" / "data" / "builtin_model"
MODEL_FILES = ("model.safetensors", "tokenizer.json", "config.json", "modules.json")
# The table's model that the tests install from the built-in model's files.
MODEL = "potion-base-8M"
MODEL_PATH = "/rel/v0.1.0/potion-base-8M.tar.gz"
MODEL_DIR = "potion-base-8M-v0.1.0"


def tar_gz(entries: list[tarfile.TarInfo | tuple[str, bytes]]) -> bytes:
    """A gzip-compressed tar archive of (path, bytes) files and ready TarInfo entries."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for entry in entries:
            if isinstance(entry, tarfile.TarInfo):
                tar.addfile(entry)
            else:
                path, data = entry
                info = tarfile.TarInfo(path)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def builtin_archive(top: str = MODEL) -> bytes:
    """The built-in model's four files under the top-level folder `top`."""
    return tar_gz([(f"{top}/{name}", (BUILTIN_MODEL / name).read_bytes()) for name in MODEL_FILES])


def cache_builtin_model(cache_root: Path) -> Path:
    """Puts the built-in model's files in the cache as MODEL; returns the directory."""
    directory = cache_root / "vexlordb" / "models" / MODEL_DIR
    directory.mkdir(parents=True)
    for name in MODEL_FILES:
        (directory / name).write_bytes((BUILTIN_MODEL / name).read_bytes())
    return directory


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class ModelServer:
    """An HTTPS (or, with tls=False, plain HTTP) server on 127.0.0.1."""

    def __init__(self, directory: Path, tls: bool = True):
        self.routes: dict[str, bytes | Redirect | Declared] = {}
        self.requests: list[tuple[str, str]] = []  # (path, User-Agent)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                server.requests.append((self.path, self.headers.get("User-Agent", "")))
                route = server.routes.get(self.path)
                if route is None:
                    self.send_error(404)
                elif isinstance(route, Redirect):
                    self.send_response(302)
                    self.send_header("Location", route.location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif isinstance(route, Gated):
                    route.gate.wait(timeout=30)
                    self._send(route.body)
                elif isinstance(route, Declared):
                    self.send_response(200)
                    self.send_header("Content-Length", str(route.length))
                    self.end_headers()
                    self.wfile.write(b"\0" * 1024)
                else:
                    self._send(route)

            def _send(self, body: bytes) -> None:
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.ca_file = None
        if tls:
            cert, key = make_certificate(directory)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.ca_file = str(cert)
        scheme = "https" if tls else "http"
        self.origin = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return self.origin + path

    def stop(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


if __name__ == "__main__":
    import json
    import sys

    directory, archive = Path(sys.argv[1]), Path(sys.argv[2])
    model_server = ModelServer(directory)
    model_server.routes[MODEL_PATH] = archive.read_bytes()
    print(json.dumps({"base": model_server.url("/rel/"), "ca_file": model_server.ca_file}), flush=True)
    sys.stdin.read()
    model_server.stop()
