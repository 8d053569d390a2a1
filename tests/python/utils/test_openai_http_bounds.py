"""The hooks' embeddings client against servers that misbehave on loopback:
each row ends within the time the time-out and retry count allow, with the
vectors or a classified failure, holding no more than a few MB, and where the
`openai` client is meant to agree it is run beside it and must."""
import datetime
import gzip
import json
import socket
import ssl
import threading
import time
import tracemalloc
import zlib

import pytest

from reference.misbehaving_http import (
    VECTOR, Listener, Server, answer, answer_body, close_delimited, coded, endless_chunked, endless_continue,
    endless_headers, endless_redirects, gzip_bomb, huge_after_valid, huge_length_after_valid, normal, raw,
    redirect, short_length, status, vectors)
from reference.misbehaving_http import drip as dripping
from tolvane.utils import _openai_http as lean
from tolvane.utils.embeddings import EmbeddingGenerator, EmbeddingProviderError

TIMEOUT = 0.6
# The `openai` client's time-out where it runs beside: its speed on a loaded
# machine is not what a row is about, only what it ends with.
REFERENCE_TIMEOUT = 30.0
# How long a server keeps misbehaving when its client does not give up.
SERVE_FOR = 4.0
drip = dripping(0.05)


# ---------------------------------------------------------------- the table
OK = ("vectors", [VECTOR, VECTOR])
CONNECTION = ("failure", "connection")
UNKNOWN = ("failure", "unknown")
RATE_LIMITED = ("failure", "rate_limited")
SAME = "the same"


class Row:
    def __init__(self, name, behave, expected, openai, retries=0, seconds=None, most_mb=4):
        self.name, self.behave, self.expected, self.openai = name, behave, expected, openai
        self.retries = retries
        # The time the time-out and retry count allow, and a little for the
        # process's own work.
        self.seconds = seconds if seconds is not None else TIMEOUT * (retries + 1) + 0.5
        self.most_mb = most_mb


# `openai`: SAME where the `openai` client is run beside and must agree; else
# what it does instead, which the row does not run (it would take as long as
# the server keeps going).
ROWS = [
    Row("normal", normal, OK, SAME),
    Row("endless chunked body", endless_chunked, CONNECTION, "reads until the server stops, growing all along"),
    Row("300 MB body after a valid answer", huge_after_valid, CONNECTION, "reads all 300 MB, then answers"),
    Row("Content-Length of 300 MB after a valid answer", huge_length_after_valid, CONNECTION,
        "reads all 300 MB, then fails to parse"),
    Row("endless 100 Continue", endless_continue, CONNECTION, "reads until the server stops"),
    Row("endless header lines", endless_headers, CONNECTION, SAME),
    Row("one byte at a time", drip, CONNECTION, "takes as long as the server drips"),
    Row("one byte at a time, one retry", drip, CONNECTION, "takes as long as the server drips, twice", retries=1),
    Row("301", redirect(301), OK, SAME),
    Row("302", redirect(302), OK, SAME),
    Row("307", redirect(307), OK, SAME),
    Row("308", redirect(308), OK, SAME),
    Row("endless redirects", endless_redirects, CONNECTION, SAME),
    Row("gzip", coded(gzip.compress, b"gzip"), OK, SAME),
    Row("deflate", coded(zlib.compress, b"deflate"), OK, SAME),
    Row("raw deflate", coded(lambda b: zlib.compress(b)[2:-4], b"deflate"), OK, SAME),
    Row("gzip twice", coded(lambda b: gzip.compress(gzip.compress(b)), b"gzip, gzip"), OK, SAME),
    Row("gzip that is not", coded(lambda b: b"plain" + b, b"gzip"), CONNECTION, SAME),
    Row("gzip bomb", gzip_bomb, CONNECTION, "inflates all 64 MB, then fails to parse"),
    Row("malformed JSON", raw(answer(b"{not json")), UNKNOWN, SAME),
    Row("Content-Length past the body, then closed", short_length, CONNECTION, SAME),
    Row("Content-Length short of the body", raw(answer(b"", b"Content-Length: 10\r\n", length=False)
                                                + answer_body()), UNKNOWN, SAME),
    Row("close-delimited body", close_delimited, OK, SAME),
    Row("fewer vectors than texts", vectors(1), UNKNOWN, SAME),
    Row("no vectors", vectors(0), UNKNOWN, SAME),
    Row("more vectors than texts", vectors(3), OK, SAME),
    Row("not HTTP", raw(b"SSH-2.0-OpenSSH_9.6\r\n"), CONNECTION, SAME),
    Row("retry-after-ms huge", status(429, b"retry-after-ms: 100000\r\n"), RATE_LIMITED,
        "waits the 100 s, then asks again", retries=1, seconds=0.5),
    Row("retry-after within the budget", status(503, b"retry-after-ms: 300\r\n"), UNKNOWN, SAME, retries=1),
    Row("300 without Location", status(300), UNKNOWN, SAME),
]


def outcome(generator):
    try:
        return "vectors", generator.generate_batch(["x", "y"], strict=True)
    except EmbeddingProviderError as err:
        return "failure", err.kind


def generators(retries):
    with lean.chosen():
        mine = EmbeddingGenerator(timeout=TIMEOUT, max_retries=retries)
    theirs = EmbeddingGenerator(timeout=REFERENCE_TIMEOUT, max_retries=retries)
    assert type(mine.client) is lean.OpenAI and type(theirs.client).__module__.startswith("openai")
    return mine, theirs


@pytest.fixture
def env(clean_env):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
                 "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        clean_env.delenv(name, raising=False)
    clean_env.setenv("OPENAI_API_KEY", "sk-bounds")
    return clean_env


def measured(generator):
    """The outcome, the seconds and the peak MB that Python allocated."""
    tracemalloc.start()
    t = time.monotonic()
    try:
        got = outcome(generator)
        return got, time.monotonic() - t, tracemalloc.get_traced_memory()[1] / 2 ** 20
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_misbehaving_server(env, row):
    server = Server(row.behave)
    try:
        env.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{server.port}/v1")
        mine, theirs = generators(row.retries)
        got, seconds, peak = measured(mine)
        assert got == row.expected
        assert seconds < row.seconds
        assert peak < row.most_mb
        if row.openai == SAME:
            assert outcome(theirs) == got
    finally:
        server.close()


def test_redirects_as_the_openai_client_sends_them(env):
    """The method, body and credentials of each hop, the same for both clients."""
    hops = []
    for code in (301, 302, 303, 307, 308):
        for which in range(2):
            server = Server(redirect(code))
            env.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{server.port}/v1")
            try:
                assert outcome(generators(0)[which]) == OK
            finally:
                server.close()
            hops.append([(method, path, "authorization" in headers, headers.get("content-length"))
                         for method, path, headers in server.requests])
    for mine, theirs in zip(hops[::2], hops[1::2]):
        assert mine == theirs
    assert [hop[1][0] for hop in hops[::2]] == ["GET", "GET", "GET", "POST", "POST"]


def test_a_redirect_to_another_origin_keeps_azures_key_at_home(env):
    target = Server(normal)
    origin = Server(lambda conn, method, path, n, k: conn.sendall(
        b"HTTP/1.1 307 Away\r\nLocation: http://localhost:%d/v1/there\r\nConnection: close\r\n"
        b"Content-Length: 0\r\n\r\n" % target.port))
    try:
        env.setenv("AZURE_OPENAI_API_KEY", "az-secret")
        env.setenv("AZURE_OPENAI_ENDPOINT", f"http://127.0.0.1:{origin.port}")
        with lean.chosen():
            mine = EmbeddingGenerator(provider="azure", model="dep", timeout=TIMEOUT, max_retries=0)
        theirs = EmbeddingGenerator(provider="azure", model="dep", timeout=REFERENCE_TIMEOUT, max_retries=0)
        keys = []
        for who in (mine, theirs):
            assert outcome(who) == OK
            keys.append([headers.get("api-key") for _, _, headers in target.requests])
            target.requests.clear()
        assert keys == [[None], [None]]
        assert [headers.get("api-key") for _, _, headers in origin.requests] == ["az-secret"] * 2
    finally:
        target.close()
        origin.close()


def test_a_redirect_to_another_origin_drops_the_key(env):
    target = Server(normal)
    origin = Server(lambda conn, method, path, n, k: conn.sendall(
        b"HTTP/1.1 307 Away\r\nLocation: http://localhost:%d/v1/there\r\nConnection: close\r\n"
        b"Content-Length: 0\r\n\r\n" % target.port))
    try:
        env.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{origin.port}/v1")
        seen = []
        for who in generators(0):
            assert outcome(who) == OK
            seen.append([("authorization" in headers, headers.get("host")) for _, _, headers in target.requests])
            target.requests.clear()
        assert seen[0] == seen[1] == [(False, f"localhost:{target.port}")]
    finally:
        target.close()
        origin.close()


# ---------------------------------------------------------------- https:// proxy
def _certificates(folder):
    """A throwaway CA and a certificate it signed for 127.0.0.1: (CA file,
    certificate file, key file)."""
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "throwaway test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = folder / "ca.pem", folder / "cert.pem", folder / "key.pem"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths


class TlsProxy(Listener):
    """A proxy on 127.0.0.1 (https:// with a TLS context, else http://):
    CONNECT tunnels to loopback addresses only, relayed both ways."""

    def __init__(self, context):
        self.tunnels = []
        self._context = context
        super().__init__()

    def _serve(self, raw_conn):
        try:
            conn = self._context.wrap_socket(raw_conn, server_side=True) if self._context else raw_conn
            conn.settimeout(SERVE_FOR)
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            verb, target = head.split(b"\r\n")[0].split()[:2]
            host, port = target.decode().rsplit(":", 1)
            if verb != b"CONNECT" or host != "127.0.0.1":
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            self.tunnels.append(target.decode())
            upstream = socket.create_connection((host, int(port)), timeout=SERVE_FOR)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._relay(conn, upstream)
        except (OSError, ValueError):
            pass

    @staticmethod
    def _relay(conn, upstream):
        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        other = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        other.start()
        pump(conn, upstream)
        other.join(SERVE_FOR)
        upstream.close()
        conn.close()


@pytest.mark.parametrize("proxy_scheme", ["https", "http"])
def test_https_proxy_carries_the_inner_tls_inside_its_own(env, tmp_path, proxy_scheme):
    ca, cert, key = _certificates(tmp_path)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    service = Server(normal, wrap=lambda conn: context.wrap_socket(conn, server_side=True))
    proxy = TlsProxy(context if proxy_scheme == "https" else None)
    try:
        env.setenv("SSL_CERT_FILE", str(ca))
        env.setenv("OPENAI_BASE_URL", f"https://127.0.0.1:{service.port}/v1")
        env.setenv("HTTPS_PROXY", f"{proxy_scheme}://127.0.0.1:{proxy.port}")
        mine, theirs = generators(0)
        got, seconds, peak = measured(mine)
        assert got == OK and seconds < TIMEOUT + 0.5 and peak < 4
        assert outcome(theirs) == got
        assert proxy.tunnels == [f"127.0.0.1:{service.port}"] * 2
        assert len(service.requests) == 2
    finally:
        service.close()
        proxy.close()


@pytest.mark.parametrize("dimensions", [3072, None], ids=["asked", "native"])
@pytest.mark.parametrize("indent", [None, 8], ids=["compact", "pretty"])
def test_the_widest_sound_answers_fit(env, dimensions, indent):
    """Floats written out in full, pretty-printed, stay inside the bound."""
    import random
    rng = random.Random(3)
    texts = [f"t{i}" for i in range(16)]
    vectors = [[-rng.random() * 1e-5 for _ in range(3072)] for _ in texts]
    body = json.dumps({"object": "list", "model": "m", "data": [
        {"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)]}, indent=indent).encode()
    server = Server(lambda conn, method, path, n, k: conn.sendall(answer(body)))
    try:
        client = lean.OpenAI(api_key="k", base_url=f"http://127.0.0.1:{server.port}/v1", timeout=5.0, max_retries=0)
        got = client.embeddings.create(model="m", input=texts, dimensions=dimensions)
        assert [item.embedding for item in got.data] == vectors
    finally:
        server.close()
