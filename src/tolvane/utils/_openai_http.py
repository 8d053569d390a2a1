"""A small client for the OpenAI and Azure OpenAI embeddings route.

The assistant hooks run as a fresh process before every prompt, and loading the
`openai` package costs more than the hook's whole work. This client speaks the
one route the embedding generator uses over `http.client`, `ssl` and `json`,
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
import contextlib
import contextvars
import http.client
import json
import os
import random
import socket
import time

# Read by type checkers only: importing typing would cost the hook process.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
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


@contextlib.contextmanager
def chosen() -> "Iterator[None]":
    """Within the block (this thread or task only), generators built or
    building their client take it from this module."""
    token = _chosen.set(True)
    try:
        yield
    finally:
        _chosen.reset(token)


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


class _Transport:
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

    def _connection(self, url: str) -> "tuple[http.client.HTTPConnection, str, dict[str, str]]":
        from urllib.parse import unquote, urlsplit
        parts = urlsplit(url)
        scheme, host = parts.scheme.lower(), parts.hostname or ""
        port = parts.port or (443 if scheme == "https" else 80)
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        proxy = _proxy_for(scheme, host)
        if proxy is None:
            if scheme == "https":
                return http.client.HTTPSConnection(host, port, timeout=self.timeout, context=self._context()), \
                    target, {}
            return http.client.HTTPConnection(host, port, timeout=self.timeout), target, {}
        p = urlsplit(proxy)
        auth: "dict[str, str]" = {}
        if p.username is not None:
            import binascii
            user = f"{unquote(p.username)}:{unquote(p.password or '')}".encode()
            auth["Proxy-Authorization"] = "Basic " + binascii.b2a_base64(user, newline=False).decode()
        p_host, p_port = p.hostname or "", p.port or (443 if p.scheme == "https" else 80)
        conn: http.client.HTTPConnection
        if scheme == "https":
            # A tunnel: CONNECT in the clear, then TLS with the service itself.
            tunnel = http.client.HTTPSConnection(p_host, p_port, timeout=self.timeout, context=self._context())
            tunnel.set_tunnel(host, port, headers=auth)
            return tunnel, target, {}
        if p.scheme == "https":
            conn = http.client.HTTPSConnection(p_host, p_port, timeout=self.timeout, context=self._context())
        else:
            conn = http.client.HTTPConnection(p_host, p_port, timeout=self.timeout)
        # Forwarded: the whole URL as the target, the proxy's credentials beside.
        return conn, url, auth

    def post(self, url: str, headers: "dict[str, str]", body: bytes) -> "tuple[int, dict[str, str], bytes]":
        """(status, headers with lower-case names, body bytes)."""
        conn, target, extra = self._connection(url)
        try:
            conn.request("POST", target, body=body, headers={**headers, **extra})
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, raw
        finally:
            conn.close()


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
        from urllib.parse import quote
        url = self._url(path, body.get("model"))
        if self._query:
            url += "?" + "&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in self._query.items())
        payload = json.dumps(body, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")
        headers = {"Accept": "application/json", "Content-Type": "application/json", **self._headers}
        for retries_taken in range(self.max_retries + 1):
            remaining = self.max_retries - retries_taken
            try:
                status, answer_headers, raw = self._transport.post(url, headers, payload)
            except (TimeoutError, socket.timeout) as err:
                if remaining > 0:
                    time.sleep(_retry_delay(retries_taken, None))
                    continue
                raise APITimeoutError() from err
            except (OSError, http.client.HTTPException) as err:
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
        from urllib.parse import quote
        return f"{self.base_url}deployments/{quote(str(model), safe="!$&'()*+,;=:@")}/{path}"
