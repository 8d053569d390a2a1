"""Generator calls, identifier extraction and the identifier text."""
import pytest

from argcheck import check_refusals
from repo_fakes import ContractBackend, FakeGenerator
from tolvane.memory.repository import MemoryRepository


@pytest.fixture(autouse=True)
def no_origin(monkeypatch):
    monkeypatch.delenv("TOLVANE_ORIGIN", raising=False)

CALL = MemoryRepository._call_generator


class OnlyText:
    def __init__(self):
        self.calls = 0

    def __call__(self, text):
        self.calls += 1
        return [float(self.calls)]


class TakesStrict:
    def __init__(self):
        self.seen = []

    def __call__(self, text, strict=False):
        self.seen.append(strict)
        return [1.0]


class Raises:
    def __init__(self, error):
        self.error, self.calls = error, 0

    def __call__(self, text, strict=False):
        self.calls += 1
        raise self.error


def test_not_strict_passes_no_keyword():
    fn = OnlyText()
    assert CALL(fn, "x", False) == [1.0] and fn.calls == 1
    assert CALL(fn, "x", 0) == [2.0]


def test_strict_keyword_when_accepted():
    fn = TakesStrict()
    assert CALL(fn, "x", True) == [1.0] and fn.seen == [True]


def test_strict_retried_once_without_the_keyword():
    fn = OnlyText()
    assert CALL(fn, "x", True) == [1.0] and fn.calls == 1  # the refused call never ran the body
    retry = Raises(TypeError("unexpected keyword argument 'strict'"))
    with pytest.raises(TypeError):
        CALL(retry, "x", True)
    assert retry.calls == 2  # the retry's error passes


@pytest.mark.parametrize("error", [TypeError("boom"), RuntimeError("strict failure"), ValueError("strict")])
def test_other_errors_pass_after_one_call(error):
    fn = Raises(error)
    with pytest.raises(type(error)):
        CALL(fn, "x", True)
    assert fn.calls == 1


def test_call_generator_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'strict'"):
        CALL(OnlyText(), "x")


@pytest.fixture
def repo(tmp_path):
    r = MemoryRepository(str(tmp_path / "m.json"), preserve_identifiers=True,
                         identifier_regex=r"\d+\.\d+\.\d+|#\d+")
    r.embedding_generator = FakeGenerator()
    return r


def test_embed_and_batch_results(repo):
    assert repo._embed("hello", False) == FakeGenerator().generate("hello")
    assert repo._embed_batch(["a", "b"], True) == [FakeGenerator().generate("a"), FakeGenerator().generate("b")]
    assert repo.embedding_generator.calls[-1] == ("generate_batch", ["a", "b"], True)
    check_refusals(lambda v: repo._embed(v, False), "text", "str")
    check_refusals(lambda v: repo._embed_batch(v, False), "texts", "list")


@pytest.mark.parametrize("result,ok", [(None, True), ([], True), ((0.1,), False), ("v", False)])
def test_embed_result_must_be_a_list(repo, result, ok):
    class Gen:
        def generate(self, text):
            return result

        def generate_batch(self, texts):
            return result
    repo.embedding_generator = Gen()
    for call in (lambda: repo._embed("x", False), lambda: repo._embed_batch(["x"], False)):
        if ok:
            assert call() == result
        else:
            with pytest.raises(TypeError, match=r"^Expected list, got (tuple|str)$"):
                call()


def test_invalidate_keeps_the_cache_object(repo):
    cache = repo._query_cache
    cache["q"] = (0.0, {})
    repo._invalidate_query_cache()
    assert repo._query_cache is cache and cache == {}


def convo(*messages):
    return {"conversation": [{"role": r, "content": c} for r, c in messages]}


@pytest.mark.parametrize("record,pattern,want", [
    (convo(("user", "which version? 9.9.9"), ("assistant", "bumped to 1.2.3"), ("assistant", "fixes #42, see 1.2.3")),
     None, ["1.2.3", "#42"]),
    ({"summary": "Upgraded to 2.0.1"}, None, ["2.0.1"]),
    (dict(convo(("assistant", "")), summary="now 3.1.4"), None, ["3.1.4"]),
    (dict(convo(("Assistant", "bumped to 1.2.3")), summary="none"), None, []),
    ({"conversation": "assistant: 1.2.3", "summary": "4.5.6"}, None, ["4.5.6"]),
    ({"conversation": [["assistant", "1.2.3"]], "summary": ""}, None, []),
    (convo(("assistant", "see #7")), r"(\d+\.\d+\.\d+)|(#\d+)", ["#7"]),
    (convo(("assistant", "ab a")), r"a(b?)", ["b"]),
    # Content as a list of parts (a common chat format): the text parts are read.
    ({"conversation": [{"role": "assistant", "content": [
        {"type": "text", "text": "shipped 1.2.3"}, {"type": "image_url", "image_url": {"url": "x"}},
        "and #9"]}]}, None, ["1.2.3", "#9"]),
    ({"conversation": [{"role": "assistant", "content": [{"type": "image", "text": "5.5.5"}]}],
      "summary": "from 6.6.6"}, None, ["6.6.6"]),
])
def test_extract_identifiers(repo, record, pattern, want):
    if pattern is not None:
        repo = MemoryRepository(backend=ContractBackend(), preserve_identifiers=True, identifier_regex=pattern)
    snapshot = repr(record)
    assert repo._extract_identifiers(record) == want
    assert repr(record) == snapshot


def test_extract_identifiers_off_and_errors(repo):
    off = MemoryRepository(backend=ContractBackend())
    assert off._extract_identifiers({"summary": "1.2.3"}) == []
    with pytest.raises(TypeError):
        repo._extract_identifiers(convo(("assistant", 5)))
    check_refusals(lambda v: repo._extract_identifiers(v), "data", "dict")


@pytest.mark.parametrize("summary,ids,want", [
    ("Fixed login", ["v2.1.0", "#16"], "Fixed login v2.1.0 #16"),
    ("Fixed login", [], ""),
    ("", [" a "], " a "),
    (" s ", ["a"], "s  a"),
    ("s\u2003", ["a\u2003"], "s\u2003 a"),
])
def test_identifier_text(repo, summary, ids, want):
    assert repo._compute_identifier_embedding_text(summary, ids) == want


def test_identifier_text_arguments(repo):
    check_refusals(lambda v: repo._compute_identifier_embedding_text(v, []), "summary", "str")
    check_refusals(lambda v: repo._compute_identifier_embedding_text("s", v), "identifiers", "list")
    with pytest.raises(TypeError):
        repo._compute_identifier_embedding_text("s", [1])


def test_query_cache_drops_stale_entries_when_it_adds_one(repo, monkeypatch):
    import time
    clock = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: clock[0])
    first = repo._generate_query_profile("first query")
    clock[0] += 30.0
    repo._generate_query_profile("second query")
    clock[0] += 29.999
    assert repo._generate_query_profile("first query") is first  # still fresh: served, nothing added
    clock[0] += 0.001  # the first entry is now exactly 60 s old
    repo._generate_query_profile("third query")
    assert list(repo._query_cache) == ["second query", "third query"]
