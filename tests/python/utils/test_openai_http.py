"""The lean embeddings client against the real `openai` client: the same loopback
service, the same requests, vectors, errors and kinds."""
import os
import ssl
import subprocess
import sys
import threading

import openai
import pytest

from reference.loopback_embeddings import Drop, EmbeddingServer, Raw, Slow, Status, vector_for
from tolvane.utils import _openai_http as lean
from tolvane.utils.embeddings import EmbeddingGenerator, EmbeddingProviderError, classify_embedding_error

KEY = "sk-lean"
PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
              "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR")


@pytest.fixture(autouse=True)
def no_proxies(clean_env):
    for name in PROXY_VARS:
        clean_env.delenv(name, raising=False)
    return clean_env


def clients(**kw):
    # Long enough for a loaded machine: the slow reply's rows pass a short one.
    kw.setdefault("timeout", 30.0)
    kw.setdefault("max_retries", 0)
    return [openai.OpenAI(api_key=KEY, **kw), lean.OpenAI(api_key=KEY, **kw)]


def outcome(client, **request):
    """The vectors of a request, or the failure as the generator sees it."""
    try:
        answer = client.embeddings.create(**request)
        return [item.embedding for item in answer.data]
    except Exception as exc:  # the outcome itself is compared
        return type(exc).__name__, str(exc), classify_embedding_error(exc)


def meaning(request):
    path, headers, body = request
    kept = {k: headers.get(k) for k in ("authorization", "api-key", "openai-organization", "openai-project",
                                        "content-type", "proxy-authorization")}
    return path, kept, body


REPLIES = [
    None,
    Status(401, {"error": {"message": "Incorrect API key provided: sk-le***an"}}),
    Status(403, {"error": {"message": "Project does not have access"}}),
    Status(429, {"error": {"message": "Rate limit reached for requests"}}),
    Status(429, {"error": {"message": "You exceeded your current quota", "code": "insufficient_quota"}}),
    Status(400, {"error": {"message": "Invalid input"}}),
    Status(404, {"message": "no such deployment"}),
    Status(500, {"error": {"message": "The server had an error"}}),
    Status(503, {"error": {"message": ""}}),
    Status(502, "gateway down"),
    Raw(b"{not json"),
    Raw(b"<html>gateway</html>", "text/html"),
    Raw(b'{"data": 5}'),
    Raw(b'{"data": []}'),
    Raw(b'{"data": [{"embedding": [0.5, -1.25]}]}'),
    Slow(30.0),
    Drop(),
]
REPLY_IDS = ["ok", "401", "403", "429", "quota", "400", "404", "500", "503-empty", "502-text", "bad-json", "html",
             "wrong-shape", "no-data", "floats", "slow", "dropped"]


@pytest.mark.parametrize("reply", REPLIES, ids=REPLY_IDS)
@pytest.mark.parametrize("request_", [{"input": "hello", "model": "text-embedding-3-small"},
                                      {"input": ["a", "b"], "model": "m", "dimensions": 12}], ids=["one", "batch"])
def test_same_outcome_as_the_openai_client(server, no_proxies, reply, request_):
    no_proxies.setenv("OPENAI_ORG_ID", "org-1")
    no_proxies.setenv("OPENAI_PROJECT_ID", "proj-1")
    got = []
    for client in clients(**({"timeout": 0.3} if isinstance(reply, Slow) else {})):
        if reply is not None:
            server.push(reply)
        got.append(outcome(client, **request_))
    assert got[0] == got[1]
    assert len(server.requests) == 2
    assert meaning(server.requests[0]) == meaning(server.requests[1])
    if reply is None:
        texts = request_["input"] if isinstance(request_["input"], list) else [request_["input"]]
        assert got[1] == [vector_for(t, request_.get("dimensions", 8)) for t in texts]


def test_azure_route_key_and_version(server):
    got = []
    for package in (openai, lean):
        client = package.AzureOpenAI(api_key=KEY, api_version="2024-02-01", azure_endpoint=server.url + "/",
                                     timeout=30.0, max_retries=0)
        got.append(outcome(client, model="my deploy", input="x"))
    assert got[0] == got[1] == [vector_for("x")]
    assert meaning(server.requests[0]) == meaning(server.requests[1])
    assert server.requests[1][0] == "/openai/deployments/my%20deploy/embeddings?api-version=2024-02-01"


@pytest.mark.parametrize("replies, retries, requests", [
    ([Status(429, {"error": {"message": "slow down"}}, {"retry-after-ms": "1"})], 1, 2),
    ([Status(500, headers={"retry-after": "0.001"})] * 3, 2, 3),
    ([Status(400, headers={"x-should-retry": "true", "retry-after-ms": "1"})], 1, 2),
    ([Status(503, headers={"x-should-retry": "false"})], 3, 1),
    ([Status(404)], 3, 1),
    ([Status(429, headers={"retry-after": "1000"})], 2, 1),
    ([Drop()], 1, 2),
])
def test_retries_as_the_openai_client(server, replies, retries, requests):
    got = []
    for client in clients(max_retries=retries, timeout=2.0):
        server.requests.clear()
        server.push(*replies)
        got.append(outcome(client, model="m", input="r"))
        assert len(server.requests) == requests
    assert got[0] == got[1]


def test_time_out_is_the_generators(server):
    client = lean.OpenAI(api_key=KEY, timeout=0.2, max_retries=0)
    server.push(Slow(30.0))
    with pytest.raises(lean.APITimeoutError) as excinfo:
        client.embeddings.create(model="m", input="t")
    assert str(excinfo.value) == "Request timed out." and classify_embedding_error(excinfo.value) == "connection"


@pytest.mark.parametrize("value", [None, -1, 1.5])
def test_retry_count_is_checked(value):
    with pytest.raises((TypeError, ValueError)):
        lean.OpenAI(api_key=KEY, max_retries=value)


# ---------------------------------------------------------------- proxies
@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_proxy_variables_are_honoured(server, no_proxies, variable):
    # The loopback service answers a forwarded request as well: its path is
    # then the whole URL of a host that does not exist.
    no_proxies.setenv("OPENAI_BASE_URL", "http://api.example.invalid/v1")
    no_proxies.setenv(variable, server.url.replace("http://", "http://user:p%40ss@"))
    got = [outcome(c, model="m", input="p") for c in clients(timeout=2.0)]
    assert got[0] == got[1] == [vector_for("p")]
    assert meaning(server.requests[0]) == meaning(server.requests[1])
    path, headers, _ = server.requests[1]
    assert path == "http://api.example.invalid/v1/embeddings"
    assert headers["proxy-authorization"] == "Basic dXNlcjpwQHNz"  # user:p@ss


@pytest.mark.parametrize("no_proxy", ["127.0.0.1", "*", "localhost,127.0.0.0/8"])
def test_no_proxy_goes_direct(server, no_proxies, no_proxy):
    no_proxies.setenv("HTTP_PROXY", "http://127.0.0.1:9")  # nothing listens there
    no_proxies.setenv("NO_PROXY", no_proxy)
    got = [outcome(c, model="m", input="d") for c in clients(timeout=2.0)]
    assert got[0] == got[1] == [vector_for("d")]


# ---------------------------------------------------------------- certificates
@pytest.fixture
def tls_server(tmp_path, no_proxies):
    """The loopback service over TLS, with a self-signed certificate for 127.0.0.1."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    s = EmbeddingServer()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    s._httpd.socket = ctx.wrap_socket(s._httpd.socket, server_side=True)
    no_proxies.setenv("OPENAI_BASE_URL", s.openai_url.replace("http://", "https://"))
    yield s, cert
    s.close()


def test_certificate_file_is_honoured(tls_server, no_proxies):
    server, cert = tls_server
    refused = [outcome(c, model="m", input="c") for c in clients(timeout=2.0)]
    assert refused[0] == refused[1] == ("APIConnectionError", "Connection error.", "connection")
    no_proxies.setenv("SSL_CERT_FILE", str(cert))
    got = [outcome(c, model="m", input="c") for c in clients(timeout=2.0)]
    assert got[0] == got[1] == [vector_for("c")]


def test_certificate_folder_is_honoured(tls_server, no_proxies, tmp_path):
    server, cert = tls_server
    folder = tmp_path / "certs"
    folder.mkdir()
    subprocess.run(["openssl", "rehash", str(folder)], check=False, capture_output=True)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert)], check=True,
                            capture_output=True, text=True).stdout.strip()
    (folder / f"{digest}.0").write_bytes(cert.read_bytes())
    no_proxies.setenv("SSL_CERT_DIR", str(folder))
    got = [outcome(c, model="m", input="c") for c in clients(timeout=2.0)]
    assert got[0] == got[1] == [vector_for("c")]


# ---------------------------------------------------------------- the generator
def test_generator_uses_it_only_where_chosen(server, no_proxies):
    no_proxies.setenv("OPENAI_API_KEY", KEY)
    with lean.chosen():
        g = EmbeddingGenerator(timeout=30.0, max_retries=0, embedding_dim=16)
        seen = []
        t = threading.Thread(target=lambda: seen.append(lean.in_use()))
        t.start()
        t.join()
    assert type(g.client) is lean.OpenAI and seen == [False] and not lean.in_use()
    assert (g.client.timeout, g.client.max_retries) == (30.0, 0)
    assert type(EmbeddingGenerator().client) is openai.OpenAI
    assert g.generate("v") == vector_for("v", 16)
    assert server.requests[0][2]["dimensions"] == 16
    server.push(Status(401, {"error": {"message": "bad key"}}))
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate("w", strict=True)
    assert excinfo.value.kind == "invalid_credential"
    assert isinstance(excinfo.value.__cause__, lean.AuthenticationError)


def test_azure_generator_through_it(server, no_proxies):
    no_proxies.setenv("AZURE_OPENAI_API_KEY", KEY)
    no_proxies.setenv("AZURE_OPENAI_ENDPOINT", server.url)
    with lean.chosen():
        g = EmbeddingGenerator(provider="azure", model="dep", timeout=30.0, max_retries=0)
    assert type(g.client) is lean.AzureOpenAI and g.use_azure
    assert g.generate("z") == vector_for("z")
    path, headers, _ = server.requests[0]
    assert path.startswith("/openai/deployments/dep/embeddings?api-version=") and headers["api-key"] == KEY


def test_a_process_that_chose_it_never_loads_openai(server):
    code = (
        "import sys\n"
        "from tolvane.utils import _openai_http as lean\n"
        "from tolvane.utils.embeddings import EmbeddingGenerator\n"
        "with lean.chosen():\n"
        "    g = EmbeddingGenerator(timeout=2.0, max_retries=0)\n"
        "print(len(g.generate('q')), len(g.generate('fail')), 'openai' in sys.modules)\n"
    )
    server.push(None)
    env = {**os.environ, "OPENAI_API_KEY": KEY, "OPENAI_BASE_URL": server.openai_url}
    server.push(Status(429, {"error": {"message": "Rate limit reached"}}))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["8", "0", "False"]
    assert "[rate_limited]" in done.stderr


# ---------------------------------------------------------------- answers as they come over the wire
def _raw_service(answer):
    """A one-answer service on 127.0.0.1 that reads a request and writes `answer` as it is."""
    import socket

    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = listener.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int([h for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0][15:])
            while len(body) < length:
                body += conn.recv(65536)
            conn.sendall(answer)
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return f"http://127.0.0.1:{listener.getsockname()[1]}/v1"


BODY = b'{"data": [{"embedding": [0.25, -0.5]}]}'


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY),
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (10, BODY[:10], len(BODY) - 10, BODY[10:]),
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + BODY,
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY),
], ids=["length", "chunked", "until-close", "continue-first"])
def test_answers_in_every_framing(answer):
    client = lean.OpenAI(api_key=KEY, base_url=_raw_service(answer), timeout=2.0, max_retries=0)
    assert [e.embedding for e in client.embeddings.create(model="m", input="x").data] == [[0.25, -0.5]]


@pytest.mark.parametrize("answer", [b"", b"SSH-2.0-OpenSSH\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{}"],
                         ids=["closed", "not-http", "cut-short"])
def test_a_broken_answer_is_a_connection_failure(answer):
    client = lean.OpenAI(api_key=KEY, base_url=_raw_service(answer), timeout=2.0, max_retries=0)
    with pytest.raises(lean.APIConnectionError) as excinfo:
        client.embeddings.create(model="m", input="x")
    assert classify_embedding_error(excinfo.value) == "connection"
