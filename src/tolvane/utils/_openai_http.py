"""A small client for the OpenAI and Azure OpenAI embeddings route.

The assistant hooks run as a fresh process before every prompt, and loading the
`openai` package costs more than the hook's whole work. This client speaks the
one route the embedding generator uses over `socket`, `ssl` and `json`,
as the `openai` client does: the same request body (vectors asked for in
base64 and decoded from 32-bit floats), the same headers that carry a meaning
(key, organisation, project), `OPENAI_BASE_URL`, the retry rules, redirects,
gzip and deflate bodies, the proxy variables (`HTTP_PROXY`, `HTTPS_PROXY`,
`ALL_PROXY`, `NO_PROXY`; an https:// proxy carries the service's TLS session
inside its own) and the certificate variables (`SSL_CERT_FILE`,
`SSL_CERT_DIR`). Its failures are exceptions of the same names, texts and
kinds as the `openai` client's, so the generator classifies and reports them
the same way.

Where the `openai` client trusts the server, this one does not, since a hook
runs before every prompt: the time-out bounds each attempt whole however
slowly the answer comes, the attempts and the waits between them fit in the
time-out once per attempt, and an answer larger than its vectors can need is
refused as a connection failure.

The generator builds its clients from this module instead of `openai` while a
caller has chosen it with `chosen()`; everywhere else the real client serves.
"""
import contextvars
import json
import os
import time

# Read by type checkers only: importing typing would cost the hook process.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = [
    "APIConnectionError", "APIError", "APIStatusError", "APITimeoutError", "AuthenticationError", "AzureOpenAI",
    "BadRequestError", "ConflictError", "InternalServerError", "NotFoundError", "OpenAI", "OpenAIError",
    "PermissionDeniedError", "RateLimitError", "UnprocessableEntityError", "chosen", "in_use",
]

_DEFAULT_BASE_URL = "https://api.openai.com/v1"
_INITIAL_RETRY_DELAY = 0.5
_MAX_RETRY_DELAY = 8.0
_MAX_RETRY_AFTER_DELAY = 120.0

_chosen: "contextvars.ContextVar[bool]" = contextvars.ContextVar("tolvane_openai_http", default=False)


class chosen:
    """Within the block (this thread or task only), generators built or
    building their client take it from this module."""

    def __enter__(self) -> None:
        self._token = _chosen.set(True)

    def __exit__(self, *exc: object) -> None:
        _chosen.reset(self._token)


def in_use() -> bool:
    return _chosen.get()


# ---------------------------------------------------------------- errors
class OpenAIError(Exception):
    pass


class APIError(OpenAIError):
    def __init__(self, message: str, *, body: "Any" = None) -> None:
        super().__init__(message)
        self.message = message
        self.body = body
        self.code = self.param = self.type = None
        if isinstance(body, dict):
            code = body.get("code")
            self.code = str(code) if code is not None else None
            self.param = body.get("param")
            self.type = body.get("type")


class APIStatusError(APIError):
    def __init__(self, message: str, *, status_code: int, headers: "dict[str, str]", body: "Any") -> None:
        super().__init__(message, body=body)
        self.status_code = status_code
        self.request_id = headers.get("x-request-id")


class APIConnectionError(APIError):
    def __init__(self, *, message: str = "Connection error.") -> None:
        super().__init__(message)


class APITimeoutError(APIConnectionError):
    def __init__(self) -> None:
        super().__init__(message="Request timed out.")


class BadRequestError(APIStatusError):
    pass


class AuthenticationError(APIStatusError):
    pass


class PermissionDeniedError(APIStatusError):
    pass


class NotFoundError(APIStatusError):
    pass


class ConflictError(APIStatusError):
    pass


class UnprocessableEntityError(APIStatusError):
    pass


class RateLimitError(APIStatusError):
    pass


class InternalServerError(APIStatusError):
    pass


_STATUS_ERRORS = {400: BadRequestError, 401: AuthenticationError, 403: PermissionDeniedError, 404: NotFoundError,
                  409: ConflictError, 422: UnprocessableEntityError, 429: RateLimitError}


def _status_error(status: int, headers: "dict[str, str]", raw: bytes) -> APIStatusError:
    """The error of a 4xx or 5xx answer, named and worded as the `openai` client's."""
    message = f"Error code: {status}"
    text = raw.decode("utf-8", "replace").strip()
    body = text
    try:
        body = json.loads(text)
    except ValueError:
        pass
    else:
        error = body.get("error", body) if isinstance(body, dict) else None
        detail = error.get("message") if isinstance(error, dict) else None
        if isinstance(detail, str) and detail:
            message += f" - {detail}"
    data = body.get("error", body) if isinstance(body, dict) else body
    cls = _STATUS_ERRORS.get(status) or (InternalServerError if status >= 500 else APIStatusError)
    return cls(message, status_code=status, headers=headers, body=data)


# ---------------------------------------------------------------- answers
class Embedding:
    embedding: "Any"

    def __init__(self, item: "dict[str, Any]") -> None:
        self.__dict__.update(item)


class CreateEmbeddingResponse:
    data: "Any"

    def __init__(self, body: "dict[str, Any]") -> None:
        self.__dict__.update(body)
        data = body.get("data")
        if isinstance(data, list):
            self.data = [Embedding(item) if isinstance(item, dict) else item for item in data]


def _parse(raw: bytes, content_type: str) -> "Any":
    """The answer as the `openai` client hands it out: a response object for
    JSON, the text for anything else; base64 vectors decoded from float32."""
    text = raw.decode("utf-8", "replace")
    kind = content_type.split(";")[0].strip().lower()
    if not (kind == "application/json" or kind.endswith("+json")):
        return text
    body = json.loads(text)
    if not isinstance(body, dict):
        return body
    out = CreateEmbeddingResponse(body)
    if not out.data:
        raise ValueError("No embedding data received")
    if any(isinstance(getattr(e, "embedding", None), str) for e in out.data):
        import array
        import binascii
        for e in out.data:
            data = getattr(e, "embedding", None)
            if isinstance(data, str):
                e.embedding = array.array("f", binascii.a2b_base64(data)).tolist()
    return out


# ---------------------------------------------------------------- transport
def _proxy_for(scheme: str, host: str) -> "str | None":
    """The proxy URL for a request to `scheme://host`, from the environment
    (lower-case names first), or None."""
    def get(name: str) -> "str | None":
        for key in (name.lower(), name.upper()):
            if key in os.environ:
                return os.environ[key]
        return None

    for entry in (get("no_proxy") or "").split(","):
        entry = entry.strip().lower()
        if not entry:
            continue
        if entry == "*":
            return None
        if "://" in entry:
            entry = entry.split("://", 1)[1]
        entry = entry.strip("[]")
        name = host.lower().strip("[]")
        if name == entry or name.endswith(entry if entry.startswith(".") else "." + entry):
            return None
        if "/" in entry:
            import ipaddress
            try:
                if ipaddress.ip_address(name) in ipaddress.ip_network(entry, strict=False):
                    return None
            except ValueError:
                pass
    for name in ("https_proxy" if scheme == "https" else "http_proxy", "all_proxy"):
        value = get(name)
        if value:
            return value if "://" in value else "http://" + value
    return None


class _ProtocolError(Exception):
    """An answer that is no HTTP answer, or a connection closed before one."""


class _TooLarge(_ProtocolError):
    """An answer beyond the bytes its request can need."""


def _split_url(url: str) -> "tuple[str, str, str, int, str]":
    """(scheme, user info, host, port, path with its query) of an absolute URL."""
    scheme, sep, rest = url.partition("://")
    if not sep:
        raise ValueError(f"not an absolute URL: {url!r}")
    scheme = scheme.lower()
    slash = len(rest)
    for mark in "/?#":
        at = rest.find(mark)
        if at != -1:
            slash = min(slash, at)
    authority, target = rest[:slash], rest[slash:].split("#", 1)[0]
    if not target.startswith("/"):
        target = "/" + target
    userinfo, _, hostport = authority.rpartition("@")
    if hostport.startswith("["):
        host, _, after = hostport[1:].partition("]")
        port_text = after[1:] if after.startswith(":") else ""
    else:
        host, _, port_text = hostport.partition(":")
    port = int(port_text) if port_text else (443 if scheme == "https" else 80)
    return scheme, userinfo, host, port, target


_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def _quote(text: str, safe: str = "") -> str:
    """Percent-encoding of every byte of `text`'s UTF-8 outside the unreserved
    characters and `safe`."""
    keep = _UNRESERVED | frozenset(safe.encode())
    return "".join(chr(b) if b in keep else f"%{b:02X}" for b in text.encode("utf-8"))


def _unquote(text: str) -> str:
    if "%" not in text:
        return text
    from urllib.parse import unquote
    return unquote(text)


def _host_header(host: str, port: int, scheme: str) -> str:
    name = f"[{host}]" if ":" in host else host
    return name if port == (443 if scheme == "https" else 80) else f"{name}:{port}"


# Every header block of one answer (a run of 1xx heads, the final head and a
# chunked body's trailers) fits in this many bytes together.
_MAX_HEAD_BYTES = 64 * 1024
_MAX_REDIRECTS = 20
_REDIRECTS = (301, 302, 303, 307, 308)
# An embeddings answer of n vectors of w values: a fixed part (usage, model,
# an error's text), each item's frame, and each value written as a JSON float
# in the widest form with room for pretty-printing. Base64 floats need about
# 5.4 bytes a value, so a well-formed answer stays far inside.
_ANSWER_FIXED_BYTES = 64 * 1024
_ITEM_BYTES = 1024
_VALUE_BYTES = 64
# Without a width asked for, the model's own: none served today is wider.
_WIDEST_NATIVE = 8192


def _answer_limit(count: int, width: "int | None") -> int:
    """The most bytes an answer of `count` vectors `width` wide may take."""
    w = width if width and width > 0 else _WIDEST_NATIVE
    return _ANSWER_FIXED_BYTES + max(count, 1) * (_ITEM_BYTES + w * _VALUE_BYTES)


def _remaining(deadline: float) -> float:
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("the request's time is up")
    return left


class _Conn:
    """A socket whose every operation ends by one deadline: each call may wait
    only what is left of the request's time, so a server that drips a byte at
    a time cannot stretch it."""

    def __init__(self, sock: "Any", deadline: float) -> None:
        self.sock = sock
        self.deadline = deadline
        self.secure = False

    def recv(self, n: int) -> bytes:
        self.sock.settimeout(_remaining(self.deadline))
        return self.sock.recv(n)

    def sendall(self, data: bytes) -> None:
        self.sock.settimeout(_remaining(self.deadline))
        self.sock.sendall(data)

    def close(self) -> None:
        self.sock.close()


class _Tunnelled:
    """TLS with the service inside the TLS session with an https:// proxy: the
    inner session runs over memory buffers whose bytes travel through the
    outer one."""

    def __init__(self, outer: _Conn, context: "Any", host: str) -> None:
        import ssl
        self._ssl = ssl
        self._outer = outer
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_hostname=host)
        self._run(self._tls.do_handshake)

    def _run(self, op: "Any", *args: "Any") -> "Any":
        while True:
            try:
                result = op(*args)
            except self._ssl.SSLWantReadError:
                self._flush()
                data = self._outer.recv(65536)
                if data:
                    self._in.write(data)
                else:
                    self._in.write_eof()
                continue
            self._flush()
            return result

    def _flush(self) -> None:
        data = self._out.read()
        if data:
            self._outer.sendall(data)

    def recv(self, n: int) -> bytes:
        try:
            return self._run(self._tls.read, n)
        except (self._ssl.SSLZeroReturnError, self._ssl.SSLEOFError):
            return b""

    def sendall(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[self._run(self._tls.write, view):]

    def close(self) -> None:
        self._outer.close()


class _Reader:
    """Lines and lengths of bytes from a connection, buffered; `taken` counts
    the bytes handed out."""

    def __init__(self, conn: "Any") -> None:
        self._conn = conn
        self._buf = bytearray()
        self.taken = 0

    def _fill(self) -> bool:
        data = self._conn.recv(65536)
        self._buf += data
        return bool(data)

    def _take(self, n: int) -> bytes:
        out = bytes(self._buf[:n])
        del self._buf[:n]
        self.taken += len(out)
        return out

    def readline(self, limit: int) -> bytes:
        """A line of at most `limit` bytes; more is the caller's to refuse."""
        while True:
            at = self._buf.find(b"\n", 0, limit)
            if at >= 0:
                return self._take(at + 1)
            if len(self._buf) >= limit or not self._fill():
                return self._take(limit)

    def read(self, n: int) -> bytes:
        while len(self._buf) < n and self._fill():
            pass
        return self._take(n)

    def read_to_close(self, limit: int) -> bytes:
        """Everything until the peer closes, refused past `limit` bytes."""
        while len(self._buf) <= limit and self._fill():
            pass
        if len(self._buf) > limit:
            raise _TooLarge("the answer's body is larger than its request can need")
        return self._take(len(self._buf))


class _Head:
    """What is left of an answer's budget for header bytes."""

    def __init__(self) -> None:
        self.left = _MAX_HEAD_BYTES

    def line(self, stream: _Reader) -> bytes:
        line = stream.readline(self.left + 1)
        self.left -= len(line)
        if self.left < 0:
            raise _TooLarge("the answer's header lines run past their bound")
        return line


def _read_head(stream: _Reader, budget: _Head) -> "tuple[int, dict[str, str]]":
    """The status and the headers (lower-case names) of an answer, past any 1xx."""
    while True:
        line = budget.line(stream)
        if not line:
            raise _ProtocolError("the connection closed before an answer")
        parts = line.split(None, 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
            raise _ProtocolError(f"not an HTTP answer: {line[:80]!r}")
        status = int(parts[1])
        headers: "dict[str, str]" = {}
        while True:
            h = budget.line(stream)
            if not h:
                raise _ProtocolError("the connection closed within the headers")
            if h in (b"\r\n", b"\n"):
                break
            name, sep, value = h.decode("latin-1").partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        if status >= 200 or status == 101:
            return status, headers


def _read_body(stream: _Reader, status: int, headers: "dict[str, str]", limit: int, budget: _Head) -> bytes:
    """The body as it came over the wire, refused past `limit` bytes."""
    if status in (204, 304) or 100 <= status < 200:
        return b""
    too_large = "the answer's body is larger than its request can need"
    if "chunked" in headers.get("transfer-encoding", "").lower():
        start = stream.taken
        chunks: "list[bytes]" = []
        while True:
            size_line = stream.readline(1025)
            if not size_line.endswith(b"\n"):
                raise _ProtocolError("the connection closed within the body" if len(size_line) < 1025
                                     else "a chunk's size line is too long")
            try:
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
            except ValueError:
                size = -1
            if size < 0:
                raise _ProtocolError(f"not a chunk size: {size_line[:40]!r}")
            if stream.taken - start + size > limit:
                raise _TooLarge(too_large)
            if size == 0:
                while budget.line(stream) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunk = stream.read(size)
            if len(chunk) < size:
                raise _ProtocolError("the connection closed within the body")
            chunks.append(chunk)
            stream.readline(3)
    length = headers.get("content-length")
    if length is not None:
        try:
            n = int(length)
        except ValueError:
            raise _ProtocolError(f"not a length: {length[:40]!r}") from None
        if n < 0:
            raise _ProtocolError(f"not a length: {length[:40]!r}")
        if n > limit:
            raise _TooLarge(too_large)
        body = stream.read(n)
        if len(body) < n:
            raise _ProtocolError("the connection closed within the body")
        return body
    return stream.read_to_close(limit)


def _decode(body: bytes, encoding: str, limit: int) -> bytes:
    """The body with its gzip and deflate codings undone (the last applied
    first), refused when it would grow past `limit`; other codings are left as
    they are, as the `openai` client leaves them."""
    codings = [c.strip().lower() for c in encoding.split(",") if c.strip()]
    if not any(c in ("gzip", "x-gzip", "deflate") for c in codings):
        return body
    import zlib
    for coding in reversed(codings):
        if coding in ("gzip", "x-gzip"):
            attempts = [zlib.MAX_WBITS | 16]
        elif coding == "deflate":
            # Servers send deflate both with and without its zlib frame.
            attempts = [zlib.MAX_WBITS, -zlib.MAX_WBITS]
        else:
            continue
        for i, wbits in enumerate(attempts):
            d = zlib.decompressobj(wbits)
            try:
                out = d.decompress(body, limit + 1)
            except zlib.error as err:
                if i + 1 < len(attempts):
                    continue
                raise _ProtocolError(f"the answer's {coding} body does not decode: {err}") from None
            if len(out) > limit or d.unconsumed_tail:
                raise _TooLarge("the answer's body decodes larger than its request can need")
            body = out
            break
    return body


def _resolve(host: str, port: int, deadline: float) -> "list[Any]":
    """The addresses of `host`, looked up within the deadline: a name's lookup
    runs on a thread of its own, which is left behind if it takes longer."""
    import _socket
    try:
        name = host.encode("ascii")
    except UnicodeEncodeError:
        name = host.encode("idna")
    try:
        return _socket.getaddrinfo(name, port, 0, _socket.SOCK_STREAM, 0, _socket.AI_NUMERICHOST)
    except OSError:
        pass
    import _thread
    done = _thread.allocate_lock()
    done.acquire()
    box: "list[Any]" = []

    def look_up() -> None:
        try:
            box.append(_socket.getaddrinfo(name, port, 0, _socket.SOCK_STREAM))
        except OSError as err:
            box.append(err)
        finally:
            done.release()

    _thread.start_new_thread(look_up, ())
    if not done.acquire(timeout=_remaining(deadline)):
        raise TimeoutError(f"looking up {host} took too long")
    if isinstance(box[0], OSError):
        raise box[0]
    return box[0]


def _join(base: str, location: str) -> str:
    """The absolute URL that `location` names, seen from `base`."""
    if "://" in location.split("?", 1)[0]:
        return location
    scheme, _, rest = base.partition("://")
    if location.startswith("//"):
        return f"{scheme}:{location}"
    slash = min((at for at in (rest.find(m) for m in "/?#") if at != -1), default=len(rest))
    origin, path = f"{scheme}://{rest[:slash]}", rest[slash:].split("?", 1)[0].split("#", 1)[0] or "/"
    if location.startswith("/"):
        return origin + location
    if location.startswith("?"):
        return origin + path + location
    return origin + path[:path.rfind("/") + 1] + location


def _origin(url: str) -> "tuple[str, str, int]":
    scheme, _, host, port, _ = _split_url(url)
    return scheme, host.lower(), port


class _Transport:
    """One request per connection, over plain sockets (TLS where the URL or
    the proxy asks for it): a hook makes one request, and `http.client` costs
    more to load than the request takes. Redirects are followed as the
    `openai` client follows them, within the same deadline."""

    def __init__(self) -> None:
        self._ssl: "Any" = None

    def _context(self) -> "Any":
        if self._ssl is None:
            import ssl
            cafile, capath = os.environ.get("SSL_CERT_FILE"), os.environ.get("SSL_CERT_DIR")
            if cafile:
                self._ssl = ssl.create_default_context(cafile=cafile)
            elif capath:
                self._ssl = ssl.create_default_context(capath=capath)
            else:
                self._ssl = ssl.create_default_context()
        return self._ssl

    def _connect(self, host: str, port: int, deadline: float) -> _Conn:
        # The interpreter's own socket type loads at once (the socket module
        # costs a hook more); TLS wraps it in the ssl module's type.
        import _socket
        failure: "OSError | None" = None
        for family, kind, proto, _, address in _resolve(host, port, deadline):
            sock = _socket.socket(family, kind, proto)
            try:
                sock.settimeout(_remaining(deadline))
                sock.connect(address)
                return _Conn(sock, deadline)
            except OSError as err:
                failure = err
                sock.close()
        raise failure or OSError(f"no address for {host}")

    def _tls(self, conn: _Conn, host: str) -> "Any":
        """TLS with `host` over `conn`: on the socket itself, or inside the
        TLS session that the connection already is (an https:// proxy's)."""
        if conn.secure:
            return _Tunnelled(conn, self._context(), host)
        import socket
        tls = self._context().wrap_socket(socket.socket(fileno=conn.sock.detach()), server_hostname=host,
                                          do_handshake_on_connect=False)
        conn.sock, conn.secure = tls, True
        tls.settimeout(_remaining(conn.deadline))
        tls.do_handshake()
        return conn

    def _open(self, scheme: str, host: str, port: int, url: str,
              deadline: float) -> "tuple[Any, str, dict[str, str]]":
        """A connection for `url`: (the connection, the request target, the
        headers the route adds)."""
        target = _split_url(url)[4]
        extra = {"Host": _host_header(host, port, scheme)}
        proxy = _proxy_for(scheme, host)
        if proxy is None:
            conn = self._connect(host, port, deadline)
            return (self._tls(conn, host) if scheme == "https" else conn), target, extra
        p_scheme, p_user, p_host, p_port, _ = _split_url(proxy)
        auth: "dict[str, str]" = {}
        if p_user:
            import binascii
            user, _, password = p_user.partition(":")
            pair = f"{_unquote(user)}:{_unquote(password)}".encode()
            auth["Proxy-Authorization"] = "Basic " + binascii.b2a_base64(pair, newline=False).decode()
        conn = self._connect(p_host, p_port, deadline)
        try:
            if p_scheme == "https":
                conn = self._tls(conn, p_host)
            if scheme != "https":
                # Forwarded: the whole URL as the target, the proxy's credentials beside.
                extra.update(auth)
                return conn, url, extra
            # A tunnel: CONNECT within the proxy's session (plain or TLS), then
            # TLS with the service inside it.
            hostport = _host_header(host, port, "")
            lines = [f"CONNECT {hostport} HTTP/1.1", f"Host: {hostport}"]
            lines += [f"{k}: {v}" for k, v in auth.items()]
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
            status, _ = _read_head(_Reader(conn), _Head())
            if status != 200:
                raise _ProtocolError(f"the proxy refused the tunnel: {status}")
            return self._tls(conn, host), target, extra
        except BaseException:
            conn.close()
            raise

    def _once(self, method: str, url: str, headers: "dict[str, str]", body: "bytes | None", deadline: float,
              limit: int) -> "tuple[int, dict[str, str], bytes]":
        scheme, _, host, port, _ = _split_url(url)
        conn, target, extra = self._open(scheme, host, port, url, deadline)
        try:
            head = [f"{method} {target} HTTP/1.1"]
            head += [f"{k}: {v}" for k, v in {**extra, **headers}.items()]
            head += ["Accept-Encoding: gzip, deflate", "Connection: close"]
            if body is not None:
                head.append(f"Content-Length: {len(body)}")
            conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode("utf-8") + (body or b""))
            stream = _Reader(conn)
            budget = _Head()
            status, answer = _read_head(stream, budget)
            raw = _read_body(stream, status, answer, limit, budget)
            return status, answer, _decode(raw, answer.get("content-encoding", ""), limit)
        finally:
            conn.close()

    def post(self, url: str, headers: "dict[str, str]", body: bytes, deadline: float,
             limit: int) -> "tuple[int, dict[str, str], bytes]":
        """(status, headers with lower-case names, decoded body) of the answer
        that ends the redirects, all within `deadline`; an answer past `limit`
        bytes is refused."""
        method = "POST"
        content: "bytes | None" = body
        headers = dict(headers)
        for _ in range(_MAX_REDIRECTS + 1):
            status, answer, raw = self._once(method, url, headers, content, deadline, limit)
            location = answer.get("location")
            if status not in _REDIRECTS or location is None:
                return status, answer, raw
            following = _join(url, location)
            # The browsers' rule, which the `openai` client keeps: a 303, a 302
            # and a POST's 301 go on as a GET without the body; 307 and 308
            # repeat the request as it was.
            if status in (302, 303) or (status == 301 and method == "POST"):
                if method != "GET":
                    method, content = "GET", None
            # The key stays with the origin it was given for: Azure's api-key
            # always, a bearer token unless the same host moved to https.
            old, new = _origin(url), _origin(following)
            if old != new:
                upgrade = (old[0], new[0]) == ("http", "https") and old[1] == new[1] and \
                    (old[2], new[2]) == (80, 443)
                dropped = ("api-key",) if upgrade else ("api-key", "authorization")
                headers = {k: v for k, v in headers.items() if k.lower() not in dropped}
            url = following
        raise _ProtocolError("Exceeded maximum allowed redirects.")


def _retry_after(headers: "dict[str, str]") -> "float | None":
    for name, divisor in (("retry-after-ms", 1000), ("retry-after", 1)):
        value = headers.get(name)
        if value is None:
            continue
        try:
            delay = float(value)
        except ValueError:
            continue
        if delay == float("inf") and value.strip().lower() not in ("inf", "+inf", "infinity", "+infinity"):
            return _MAX_RETRY_AFTER_DELAY + 1
        return delay / divisor
    value = headers.get("retry-after")
    if value is None:
        return None
    import email.utils
    try:
        parsed = email.utils.parsedate_tz(value)
        if parsed is None:
            return None
        return float(email.utils.mktime_tz(parsed) - time.time())
    except (TypeError, ValueError, OverflowError, OSError):
        return None


def _should_retry(status: int, headers: "dict[str, str]") -> bool:
    after = _retry_after(headers)
    if after is not None and after == after and after != float("inf") and after > _MAX_RETRY_AFTER_DELAY:
        return False
    flag = headers.get("x-should-retry")
    if flag == "true":
        return True
    if flag == "false":
        return False
    return status in (408, 409, 429) or status >= 500


def _retry_delay(retries_taken: int, headers: "dict[str, str] | None") -> float:
    after = _retry_after(headers) if headers is not None else None
    if after is not None and after == after and after != float("inf") and 0 < after <= _MAX_RETRY_AFTER_DELAY:
        return after
    delay = min(_INITIAL_RETRY_DELAY * pow(2.0, min(retries_taken, 1000)), _MAX_RETRY_DELAY)
    import random
    return max(delay * (1 - 0.25 * random.random()), 0)


class _Client:
    def __init__(self, base_url: str, headers: "dict[str, str]", query: "dict[str, str]", timeout: float,
                 max_retries: int) -> None:
        if max_retries is None:
            raise TypeError("max_retries cannot be None. Use 0 to disable retries or a large integer for a larger "
                            "retry budget.")
        if not isinstance(max_retries, int):
            raise TypeError("max_retries must be a non-negative integer")
        if max_retries < 0:
            raise ValueError("max_retries must be a non-negative integer")
        self.base_url = base_url if base_url.endswith("/") else base_url + "/"
        self.timeout = timeout
        self.max_retries = max_retries
        self._headers = headers
        self._query = query
        self._transport = _Transport()
        self.embeddings = _Embeddings(self)

    def _url(self, path: str, model: "Any") -> str:
        return self.base_url + path

    def _post(self, path: str, body: "dict[str, Any]", limit: int) -> "Any":
        url = self._url(path, body.get("model"))
        if self._query:
            url += "?" + "&".join(f"{_quote(k)}={_quote(v)}" for k, v in self._query.items())
        payload = json.dumps(body, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")
        headers = {"Accept": "application/json", "Content-Type": "application/json", **self._headers}
        # The time-out bounds each attempt as a whole, and the attempts with
        # the waits between them fit in the time-out once per attempt.
        timeout = float(self.timeout)
        end = time.monotonic() + timeout * (self.max_retries + 1)

        def again(retries_taken: int, answer: "dict[str, str] | None") -> bool:
            if retries_taken >= self.max_retries:
                return False
            delay = _retry_delay(retries_taken, answer)
            if time.monotonic() + delay >= end:
                return False
            time.sleep(delay)
            return True

        for retries_taken in range(self.max_retries + 1):
            deadline = min(time.monotonic() + timeout, end)
            try:
                status, answer_headers, raw = self._transport.post(url, headers, payload, deadline, limit)
            except TimeoutError as err:
                if again(retries_taken, None):
                    continue
                raise APITimeoutError() from err
            except _TooLarge as err:
                if again(retries_taken, None):
                    continue
                raise APIConnectionError(message=f"Connection error: {err}.") from err
            except (OSError, ValueError, _ProtocolError) as err:
                if again(retries_taken, None):
                    continue
                raise APIConnectionError() from err
            if not 200 <= status < 300:
                if _should_retry(status, answer_headers) and again(retries_taken, answer_headers):
                    continue
                raise _status_error(status, answer_headers, raw) from None
            return _parse(raw, answer_headers.get("content-type", ""))
        raise AssertionError("unreachable")


class _Embeddings:
    def __init__(self, client: _Client) -> None:
        self._client = client

    def create(self, *, input: "Any", model: "Any", dimensions: "int | None" = None) -> "Any":
        """The vectors of `input` (a text or a list of texts): an answer whose
        `data` holds one item per text, each with its `embedding`."""
        body = {"model": model, "input": input}
        if dimensions is not None:
            body["dimensions"] = dimensions
        body["encoding_format"] = "base64"
        count = len(input) if isinstance(input, list) else 1
        return self._client._post("embeddings", body, _answer_limit(count, dimensions))


class OpenAI(_Client):
    """The OpenAI embeddings route. The base URL is `OPENAI_BASE_URL` when set,
    the organisation `OPENAI_ORG_ID` and the project `OPENAI_PROJECT_ID`."""

    def __init__(self, *, api_key: str, timeout: float = 600.0, max_retries: int = 2, base_url: "str | None" = None,
                 organization: "str | None" = None, project: "str | None" = None) -> None:
        base_url = base_url or os.environ.get("OPENAI_BASE_URL") or _DEFAULT_BASE_URL
        organization = organization if organization is not None else os.environ.get("OPENAI_ORG_ID")
        project = project if project is not None else os.environ.get("OPENAI_PROJECT_ID")
        headers = {"Authorization": f"Bearer {api_key}"}
        if organization is not None:
            headers["OpenAI-Organization"] = organization
        if project is not None:
            headers["OpenAI-Project"] = project
        super().__init__(base_url, headers, {}, timeout, max_retries)
        self.api_key = api_key
        self.organization = organization
        self.project = project


class AzureOpenAI(_Client):
    """The Azure OpenAI embeddings route of a deployment named by each
    request's model, under `azure_endpoint`."""

    def __init__(self, *, api_key: str, api_version: str, azure_endpoint: str, timeout: float = 600.0,
                 max_retries: int = 2) -> None:
        organization = os.environ.get("OPENAI_ORG_ID")
        project = os.environ.get("OPENAI_PROJECT_ID")
        headers = {"api-key": api_key}
        if organization is not None:
            headers["OpenAI-Organization"] = organization
        if project is not None:
            headers["OpenAI-Project"] = project
        super().__init__(f"{azure_endpoint.rstrip('/')}/openai", headers, {"api-version": api_version}, timeout,
                         max_retries)
        self.api_key = api_key
        self._api_version = api_version

    def _url(self, path: str, model: "Any") -> str:
        if model is None:
            return self.base_url + path
        return f"{self.base_url}deployments/{_quote(str(model), "!$&'()*+,;=:@")}/{path}"
