"""A small client for the OpenAI and Azure OpenAI embeddings route.

The assistant hooks run as a fresh process before every prompt, and loading the
`openai` package costs more than the hook's whole work. This client speaks the
one route the embedding generator uses over `socket`, `ssl` and `json`,
as the `openai` client does: the same request body (vectors asked for in
base64 and decoded from 32-bit floats), the same headers that carry a meaning
(key, organisation, project), `OPENAI_BASE_URL`, the time-out and retry rules,
the proxy variables (`HTTP_PROXY`, `HTTPS_PROXY`, `ALL_PROXY`, `NO_PROXY`) and
the certificate variables (`SSL_CERT_FILE`, `SSL_CERT_DIR`). Its failures are
exceptions of the same names, texts and kinds as the `openai` client's, so the
generator classifies and reports them the same way.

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
    for name in (f"{scheme}_proxy", "all_proxy"):
        value = get(name)
        if value:
            return value if "://" in value else "http://" + value
    return None


class _ProtocolError(Exception):
    """An answer that is no HTTP answer, or a connection closed before one."""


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


class _Reader:
    """Lines and lengths of bytes from a socket (plain or TLS), buffered."""

    def __init__(self, sock: "Any") -> None:
        self._sock = sock
        self._buf = bytearray()

    def _fill(self) -> bool:
        data = self._sock.recv(65536)
        self._buf += data
        return bool(data)

    def _take(self, n: int) -> bytes:
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out

    def readline(self, limit: int) -> bytes:
        while True:
            at = self._buf.find(b"\n", 0, limit)
            if at >= 0:
                return self._take(at + 1)
            if len(self._buf) >= limit or not self._fill():
                return self._take(limit)

    def read(self, n: int = -1) -> bytes:
        while (n < 0 or len(self._buf) < n) and self._fill():
            pass
        return self._take(len(self._buf) if n < 0 else n)


def _read_head(stream: "Any") -> "tuple[int, dict[str, str]]":
    """The status and the headers (lower-case names) of an answer, past any 1xx."""
    while True:
        line = stream.readline(65537)
        if not line:
            raise _ProtocolError("the connection closed before an answer")
        parts = line.split(None, 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
            raise _ProtocolError(f"not an HTTP answer: {line[:80]!r}")
        status = int(parts[1])
        headers: "dict[str, str]" = {}
        while True:
            h = stream.readline(65537)
            if not h:
                raise _ProtocolError("the connection closed within the headers")
            if h in (b"\r\n", b"\n"):
                break
            name, sep, value = h.decode("latin-1").partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        if status >= 200 or status == 101:
            return status, headers


def _read_body(stream: "Any", headers: "dict[str, str]") -> bytes:
    if "chunked" in headers.get("transfer-encoding", "").lower():
        chunks: "list[bytes]" = []
        while True:
            size_line = stream.readline(65537)
            if not size_line:
                raise _ProtocolError("the connection closed within the body")
            size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                while stream.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunk = stream.read(size)
            if len(chunk) < size:
                raise _ProtocolError("the connection closed within the body")
            chunks.append(chunk)
            stream.readline(65537)
    length = headers.get("content-length")
    if length is not None:
        n = int(length)
        body = stream.read(n)
        if len(body) < n:
            raise _ProtocolError("the connection closed within the body")
        return body
    return stream.read()


class _Transport:
    """One POST per connection, over plain sockets (TLS where the URL or the
    tunnel asks for it): a hook makes one request, and `http.client` costs
    more to load than the request takes."""

    def __init__(self, timeout: float) -> None:
        self.timeout = timeout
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

    def _connect(self, host: str, port: int, tls: bool) -> "Any":
        if tls:
            import socket
            return socket.create_connection((host, port), timeout=self.timeout)
        # A plain connection needs no more than the interpreter's own socket
        # type, which loads at once (the socket module costs a hook more).
        import _socket
        try:
            name = host.encode("ascii")
        except UnicodeEncodeError:
            name = host.encode("idna")
        failure: "OSError | None" = None
        for family, kind, proto, _, address in _socket.getaddrinfo(name, port, 0, _socket.SOCK_STREAM):
            sock = _socket.socket(family, kind, proto)
            try:
                sock.settimeout(self.timeout)
                sock.connect(address)
                return sock
            except OSError as err:
                failure = err
                sock.close()
        raise failure or OSError(f"no address for {host}")

    def post(self, url: str, headers: "dict[str, str]", body: bytes) -> "tuple[int, dict[str, str], bytes]":
        """(status, headers with lower-case names, body bytes)."""
        scheme, _, host, port, target = _split_url(url)
        proxy = _proxy_for(scheme, host)
        extra = {"Host": _host_header(host, port, scheme)}
        if proxy is None:
            sock = self._connect(host, port, scheme == "https")
        else:
            p_scheme, p_user, p_host, p_port, _ = _split_url(proxy)
            auth: "dict[str, str]" = {}
            if p_user:
                import binascii
                user, _, password = p_user.partition(":")
                pair = f"{_unquote(user)}:{_unquote(password)}".encode()
                auth["Proxy-Authorization"] = "Basic " + binascii.b2a_base64(pair, newline=False).decode()
            sock = self._connect(p_host, p_port, scheme == "https" or p_scheme == "https")
            if p_scheme == "https":
                sock = self._context().wrap_socket(sock, server_hostname=p_host)
            if scheme == "https":
                # A tunnel: CONNECT in the clear, then TLS with the service itself.
                hostport = _host_header(host, port, "")
                lines = [f"CONNECT {hostport} HTTP/1.1", f"Host: {hostport}"]
                lines += [f"{k}: {v}" for k, v in auth.items()]
                sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
                status, _ = _read_head(_Reader(sock))
                if status != 200:
                    sock.close()
                    raise _ProtocolError(f"the proxy refused the tunnel: {status}")
            else:
                # Forwarded: the whole URL as the target, the proxy's credentials beside.
                target = url
                extra.update(auth)
        try:
            if scheme == "https":
                sock = self._context().wrap_socket(sock, server_hostname=host)
            head = [f"POST {target} HTTP/1.1"]
            head += [f"{k}: {v}" for k, v in {**extra, **headers}.items()]
            head += ["Accept-Encoding: identity", f"Content-Length: {len(body)}", "Connection: close"]
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("utf-8") + body)
            stream = _Reader(sock)
            status, answer = _read_head(stream)
            return status, answer, _read_body(stream, answer)
        finally:
            sock.close()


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
        self._transport = _Transport(timeout)
        self.embeddings = _Embeddings(self)

    def _url(self, path: str, model: "Any") -> str:
        return self.base_url + path

    def _post(self, path: str, body: "dict[str, Any]") -> "Any":
        url = self._url(path, body.get("model"))
        if self._query:
            url += "?" + "&".join(f"{_quote(k)}={_quote(v)}" for k, v in self._query.items())
        payload = json.dumps(body, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")
        headers = {"Accept": "application/json", "Content-Type": "application/json", **self._headers}
        for retries_taken in range(self.max_retries + 1):
            remaining = self.max_retries - retries_taken
            try:
                status, answer_headers, raw = self._transport.post(url, headers, payload)
            except TimeoutError as err:
                if remaining > 0:
                    time.sleep(_retry_delay(retries_taken, None))
                    continue
                raise APITimeoutError() from err
            except (OSError, ValueError, _ProtocolError) as err:
                if remaining > 0:
                    time.sleep(_retry_delay(retries_taken, None))
                    continue
                raise APIConnectionError() from err
            if status >= 400:
                if remaining > 0 and _should_retry(status, answer_headers):
                    time.sleep(_retry_delay(retries_taken, answer_headers))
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
        return self._client._post("embeddings", body)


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
