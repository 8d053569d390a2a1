"""A small embeddings and chat service on 127.0.0.1 for tests and benchmarks.

It answers the OpenAI (and Azure OpenAI) embeddings route, OpenAI's chat
completions route and Gemini's batchEmbedContents the way the real services
do, so the real `openai` and `google-genai` clients can be pointed at it. Each request takes the next
scripted reply, if any, else a normal answer:

    server = EmbeddingServer()
    server.push(Status(429, {"error": {"message": "Rate limit reached"}}))
    client = openai.OpenAI(api_key="k", base_url=server.openai_url)

Vectors are a pure function of the text (`vector_for`), with values exactly
representable in 32-bit floats, so a base64 answer decodes to the same list.
"""
import base64
import collections
import contextlib
import os
import hashlib
import json
import select
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_WIDTH = 8


def vector_for(text, width=DEFAULT_WIDTH):
    """The service's vector of `text`: bytes of its SHA-256 chain mapped to [-1, 1)."""
    out = []
    seed = text.encode("utf-8")
    while len(out) < width:
        seed = hashlib.sha256(seed).digest()
        out.extend((b - 128) / 128 for b in seed)
    return out[:width]


class Status:
    """An error answer: HTTP status, JSON body and extra headers."""

    def __init__(self, code, body=None, headers=None):
        self.code = code
        self.body = body if body is not None else {"error": {"message": f"status {code}"}}
        self.headers = headers or {}


class Raw:
    """A 200 answer with this exact body (malformed JSON, a wrong shape...)."""

    def __init__(self, body, content_type="application/json"):
        self.body = body if isinstance(body, bytes) else body.encode()
        self.content_type = content_type


class Slow:
    """Waits until the client gives up, at most `seconds`, then answers
    normally (if the client is still there): a client's time-out ends the wait
    however loaded the machine, and a client without one gets its answer."""

    def __init__(self, seconds):
        self.seconds = seconds


class Drop:
    """Closes the connection without an answer."""


class Answer:
    """A chat completion whose message content is this text (or None)."""

    def __init__(self, content):
        self.content = content


class Short:
    """A normal answer missing its last `missing` vectors."""

    def __init__(self, missing=1):
        self.missing = missing


class NonFinite:
    """A normal answer whose first vector holds `value` (NaN or an infinity) in
    its second place: packed into the base64 floats when those were asked for,
    else (or with `literal`) as the bare JSON literal NaN/Infinity."""

    def __init__(self, value, literal=False):
        self.value = value
        self.literal = literal


class EmbeddingServer:
    def __init__(self, width=DEFAULT_WIDTH):
        self.width = width
        self.requests = []  # (path, headers with lower-case names, decoded JSON body)
        self._script = collections.deque()
        self.chat_answer = "ok"  # a chat completion's content when none is scripted
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                try:
                    server._handle(self)
                except ConnectionError:
                    pass  # the client gave up first (a time-out test)

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()

    @property
    def url(self):
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def openai_url(self):
        return self.url + "/v1"

    def chats(self):
        """The `messages` of every chat completion request so far, in order."""
        return [body.get("messages") for path, _, body in self.requests
                if path.split("?")[0].endswith("/chat/completions")]

    def push(self, *replies):
        with self._lock:
            self._script.extend(replies)

    def inputs(self):
        """The `input` of every OpenAI request so far, in order."""
        return [body.get("input") for path, _, body in self.requests if path.split("?")[0].endswith("/embeddings")]

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    @contextlib.contextmanager
    def as_openai(self, key="sk-bench"):
        """OPENAI_BASE_URL and OPENAI_API_KEY point the openai client here for
        the block; both are put back afterwards (for benchmarks, outside pytest)."""
        saved = {k: os.environ.get(k) for k in ("OPENAI_BASE_URL", "OPENAI_API_KEY")}
        os.environ["OPENAI_BASE_URL"] = self.openai_url
        os.environ["OPENAI_API_KEY"] = key
        try:
            yield self
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    # ------------------------------------------------------------ internals
    def _next(self):
        with self._lock:
            return self._script.popleft() if self._script else None

    def _handle(self, h):
        length = int(h.headers.get("content-length") or 0)
        raw = h.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        with self._lock:
            self.requests.append((h.path, {k.lower(): v for k, v in h.headers.items()}, body))
        reply = self._next()
        if isinstance(reply, Drop):
            h.close_connection = True
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if isinstance(reply, Slow):
            self._wait_for_leaving(h.connection, reply.seconds)
            reply = None
        if isinstance(reply, Status):
            self._send(h, reply.code, json.dumps(reply.body).encode(), "application/json", reply.headers)
            return
        if isinstance(reply, Raw):
            self._send(h, 200, reply.body, reply.content_type)
            return
        if h.path.split("?")[0].endswith("/chat/completions"):
            content = reply.content if isinstance(reply, Answer) else self.chat_answer
            self._send(h, 200, json.dumps(self._completion(body, content)).encode(), "application/json")
            return
        missing = reply.missing if isinstance(reply, Short) else 0
        poison = reply if isinstance(reply, NonFinite) else None
        if h.path.split("?")[0].endswith(":batchEmbedContents"):
            out = self._gemini(body, missing, poison)
        else:
            out = self._openai(body, missing, poison)
        self._send(h, 200, json.dumps(out).encode(), "application/json")

    def _openai(self, body, missing, poison=None):
        texts = body["input"]
        if isinstance(texts, str):
            texts = [texts]
        width = body.get("dimensions") or self.width
        base64_wanted = body.get("encoding_format") == "base64" and not (poison and poison.literal)
        data = []
        for i, text in enumerate(texts[: len(texts) - missing]):
            vec = vector_for(text, width)
            if poison and i == 0:
                vec[1] = poison.value
            emb = base64.b64encode(struct.pack(f"<{len(vec)}f", *vec)).decode() if base64_wanted else vec
            data.append({"object": "embedding", "index": i, "embedding": emb})
        return {"object": "list", "data": data, "model": body.get("model"),
                "usage": {"prompt_tokens": len(texts), "total_tokens": len(texts)}}

    @staticmethod
    def _completion(body, content):
        return {"id": "chatcmpl-loopback", "object": "chat.completion", "created": 0, "model": body.get("model"),
                "choices": [{"index": 0, "finish_reason": "stop", "logprobs": None,
                             "message": {"role": "assistant", "content": content}}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}

    def _gemini(self, body, missing, poison=None):
        reqs = body["requests"]
        out = []
        for i, r in enumerate(reqs[: len(reqs) - missing]):
            text = r["content"]["parts"][0]["text"]
            vec = vector_for(text, r.get("outputDimensionality") or self.width)
            if poison and i == 0:
                vec[1] = poison.value
            out.append({"values": vec})
        return {"embeddings": out}

    @staticmethod
    def _wait_for_leaving(conn, seconds):
        """Until the client closes its side of `conn` or `seconds` pass."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if select.select([conn], [], [], left)[0]:
                try:
                    if not conn.recv(1, socket.MSG_PEEK):
                        return
                except OSError:
                    return
                time.sleep(0.01)  # bytes of a next request: not a leaving

    @staticmethod
    def _send(h, code, payload, content_type, headers=None):
        h.send_response(code)
        h.send_header("content-type", content_type)
        h.send_header("content-length", str(len(payload)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        h.wfile.write(payload)
