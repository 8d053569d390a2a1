"""Servers on 127.0.0.1 that answer an embeddings request the way a broken
or hostile service might, for the client's tests and benchmarks:

    server = Server(endless_chunked)
    ... OPENAI_BASE_URL=f"http://127.0.0.1:{server.port}/v1" ...
    server.close()

Each behaviour gets the connection after the request was read, with the
method, the path, the number of texts asked for and the request's number.
A server stops misbehaving when its client leaves or after `serve_for`
seconds, so no test or benchmark outlives it.
"""
import base64
import gzip
import json
import socket
import struct
import threading
import time
import zlib

VECTOR = [0.25, -0.5]
# When the connection this thread serves stops misbehaving.
_until = threading.local()


def answer_body(count=2):
    packed = base64.b64encode(struct.pack("<2f", *VECTOR)).decode()
    data = [{"object": "embedding", "index": i, "embedding": packed} for i in range(count)]
    return json.dumps({"object": "list", "data": data, "model": "m"}).encode()


def answer(body, extra=b"", length=True):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


class Listener:
    """A listener on 127.0.0.1 that serves each connection on a thread of its
    own (`_serve`), until `close`."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def port(self):
        return self._listener.getsockname()[1]

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def close(self):
        self._listener.close()


class Server(Listener):
    """Reads each request and hands the connection to `behave`; `wrap` (a
    TLS context's wrap, say) is applied to each connection first."""

    def __init__(self, behave, wrap=None, serve_for=4.0):
        self.behave, self.requests = behave, []
        self.serve_for = serve_for
        self._wrap = wrap
        super().__init__()

    def _serve(self, conn):
        try:
            if self._wrap:
                conn = self._wrap(conn)
            conn.settimeout(self.serve_for)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            length = next((int(h.split(":", 1)[1]) for h in lines if h.lower().startswith("content-length:")), 0)
            while len(body) < length:
                body += conn.recv(65536)
            method, path = lines[0].split()[:2]
            texts = json.loads(body)["input"] if body else ["?", "?"]
            self.requests.append((method, path, {h.split(":", 1)[0].lower(): h.split(":", 1)[1].strip()
                                                 for h in lines[1:] if ":" in h}))
            _until.value = time.monotonic() + self.serve_for
            self.behave(conn, method, path, len(texts) if isinstance(texts, list) else 1, len(self.requests))
        except (OSError, ValueError):
            pass  # the client gave up, as it should
        finally:
            conn.close()


def keep_sending(conn, first, piece, total=None):
    """`first`, then `piece` over and over until the client leaves, the
    server's time is up or `total` bytes went."""
    conn.sendall(first)
    sent = 0
    while time.monotonic() < _until.value and (total is None or sent < total):
        conn.sendall(piece)
        sent += len(piece)


def normal(conn, method, path, n, k):
    conn.sendall(answer(answer_body(n)))


def endless_chunked(conn, method, path, n, k):
    keep_sending(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"1\r\n[\r\n", b"2000\r\n" + b" " * 8192 + b"\r\n")


def huge_after_valid(conn, method, path, n, k):
    # A valid answer, then 300 MB of blanks in the same close-delimited body.
    keep_sending(conn, answer(answer_body(n), length=False), b" " * 65536, total=300 * 2 ** 20)


def huge_length_after_valid(conn, method, path, n, k):
    body = answer_body(n)
    keep_sending(conn, answer(b"", b"Content-Length: %d\r\n" % (len(body) + 300 * 2 ** 20), length=False) + body,
                 b" " * 65536, total=300 * 2 ** 20)


def endless_continue(conn, method, path, n, k):
    keep_sending(conn, b"", b"HTTP/1.1 100 Continue\r\n\r\n" * 64)


def endless_headers(conn, method, path, n, k):
    keep_sending(conn, b"HTTP/1.1 200 OK\r\n", b"X-Pad: " + b"a" * 100 + b"\r\n")


def drip(every):
    """The normal answer, one byte each `every` seconds."""
    def behave(conn, method, path, n, k):
        for byte in answer(answer_body(n)):
            if time.monotonic() > _until.value:
                return
            conn.sendall(bytes([byte]))
            time.sleep(every)
    return behave


def redirect(code):
    def behave(conn, method, path, n, k):
        if path.endswith("/embeddings"):
            conn.sendall(b"HTTP/1.1 %d Moved\r\nLocation: /v1/moved?x=1\r\nConnection: close\r\n"
                         b"Content-Length: 0\r\n\r\n" % code)
        else:
            conn.sendall(answer(answer_body(n)))
    return behave


def endless_redirects(conn, method, path, n, k):
    conn.sendall(b"HTTP/1.1 307 Again\r\nLocation: /v1/embeddings\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")


def coded(encode, name):
    def behave(conn, method, path, n, k):
        conn.sendall(answer(encode(answer_body(n)), b"Content-Encoding: " + name + b"\r\n"))
    return behave


def _bomb(megabytes):
    packer = zlib.compressobj(9, zlib.DEFLATED, zlib.MAX_WBITS | 16)
    blanks = b" " * 2 ** 20
    return b"".join(packer.compress(blanks) for _ in range(megabytes)) + packer.flush()


_BOMB = []


def gzip_bomb(conn, method, path, n, k):
    """64 MB of blanks in about 64 KB of gzip."""
    if not _BOMB:
        _BOMB.append(_bomb(64))
    conn.sendall(answer(_BOMB[0], b"Content-Encoding: gzip\r\n"))


def raw(data):
    return lambda conn, method, path, n, k: conn.sendall(data)


def vectors(count):
    return lambda conn, method, path, n, k: conn.sendall(answer(answer_body(count)))


def short_length(conn, method, path, n, k):
    body = answer_body(n)
    conn.sendall(answer(b"", b"Content-Length: %d\r\n" % (len(body) + 100), length=False) + body)


def status(code, headers=b""):
    body = b'{"error": {"message": "slow down"}}'
    return lambda conn, method, path, n, k: conn.sendall(
        b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nConnection: close\r\n%sContent-Length: %d\r\n\r\n%s"
        % (code, headers, len(body), body))


def close_delimited(conn, method, path, n, k):
    conn.sendall(answer(answer_body(n), length=False))


GZIP = coded(gzip.compress, b"gzip")
