"""Search hits as language-model context, in each format, and their sizes."""
import json
import logging

import pytest

from argcheck import check_refusals
from tolvane.memory import repository as R
from tolvane.memory.repository import MemoryRepository


@pytest.fixture(autouse=True)
def no_origin(monkeypatch):
    monkeypatch.delenv("TOLVANE_ORIGIN", raising=False)

LOGGER = "tolvane.memory.repository"
HEADER = "\n\n\U0001F9E0 BACKGROUND MEMORY (relevant conversations from previous sessions):\n"
FOOTER = "\nUse this information as additional context for more personalized responses.\n"


@pytest.fixture
def repo(tmp_path):
    return MemoryRepository(str(tmp_path / "m.json"), enable_embeddings=False)


def hit(score=0.73456, **record):
    return {"memoria": record, "similaridade": score, "method": "graph"}


FULL = dict(id="a", summary="Deployed gateway", tags=["api", "deploy"], entities=["Gateway"], sentiment="positive",
            embedding=[0.1, 0.2], embedding_identifier=[0.3], identifiers=["1.2.3"],
            conversation=[{"role": "user", "content": "q"}, {"role": "assistant", "content": "shipped \u00e9"}])


def test_text_block(repo):
    out = repo._format_as_text([hit(**FULL), hit(0.5, summary="", tags=[], entities=[]), hit(2, other=1)])
    assert out == (HEADER
                   + "\n1. Deployed gateway\n   Tags: api, deploy\n   Entities: Gateway\n   Sentiment: positive\n"
                     "   Relevance: 0.735\n"
                   + "\n2. \n   Tags: \n   Entities: \n   Sentiment: N/A\n   Relevance: 0.500\n"
                   + "\n3. No summary\n   Tags: \n   Entities: \n   Sentiment: N/A\n   Relevance: 2.000\n"
                   + FOOTER)


@pytest.mark.parametrize("bad,error", [
    ({"similaridade": 1.0}, KeyError),
    ({"memoria": {}}, KeyError),
    ({"memoria": {"tags": [1]}, "similaridade": 1.0}, TypeError),
])
def test_text_block_errors(repo, bad, error):
    with pytest.raises(error):
        repo._format_as_text([bad])


def test_json_context(repo):
    rec = dict(FULL, relevance="old", extra=float("nan"))
    out = repo._format_as_json([hit(**rec), hit(1e16, id="b")])
    item = dict(rec)
    del item["embedding"]
    item["relevance"] = 0.73456
    assert out == json.dumps([item, {"id": "b", "relevance": 1e16}], indent=2, ensure_ascii=False)
    parsed = json.loads(out)
    assert list(parsed[0])[-2:] == ["relevance", "extra"]  # an existing key takes the score in place
    assert "embedding_identifier" in parsed[0] and "embedding" not in parsed[0]
    assert "shipped \u00e9" in out and "NaN" in out and "1e+16" in out
    assert repo._format_as_json([]) == "[]"
    with pytest.raises(TypeError):
        repo._format_as_json([hit(tags={"a set"})])


def test_toon_context(repo):
    out = repo._format_as_toon([hit(**FULL)])
    assert out == R.toon_encode([{k: v for k, v in FULL.items() if k != "embedding"} | {"relevance": 0.735}])
    assert R.toon_decode(out)[0]["relevance"] == 0.735


def test_toon_falls_back(repo, monkeypatch, caplog):
    hits = [hit(**FULL)]
    want = repo._format_as_json(hits)
    monkeypatch.setattr(R, "_TOON_FALLBACK_WARNED", False)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        monkeypatch.setattr(R, "TOON_AVAILABLE", False)
        assert repo._format_as_toon(hits) == want
        assert caplog.records == []  # no package: silent
        monkeypatch.setattr(R, "TOON_AVAILABLE", True)
        monkeypatch.setattr(R, "TOON_FUNCTIONAL", False)
        assert repo._format_as_toon(hits) == want
        assert repo._format_as_toon(hits) == want
        monkeypatch.setattr(R, "TOON_FUNCTIONAL", True)
        monkeypatch.setattr(R, "_TOON_FALLBACK_WARNED", False)

        def stub(items):
            raise NotImplementedError
        monkeypatch.setattr(R, "toon_encode", stub)
        assert repo._format_as_toon(hits) == want  # unrounded scores
    assert len(caplog.records) == 2

    def broken(items):
        raise ValueError("encoder bug")
    monkeypatch.setattr(R, "toon_encode", broken)
    with pytest.raises(ValueError, match="encoder bug"):
        repo._format_as_toon(hits)


@pytest.mark.parametrize("hits,want", [
    ([hit(conversation=[{"role": "assistant", "content": "A"}]), hit(conversation=[{"role": "user", "content": "q"}])],
     "A\n\n---\n\n"),
    ([hit(conversation=["x", {"role": "assistant", "content": ""}, {"role": "assistant", "content": "late"}])], ""),
    ([hit(conversation="assistant: text"), {"similaridade": 1}, {"memoria": None}], "\n\n---\n\n\n\n---\n\n"),
    ([hit(**FULL)], "shipped \u00e9"),
])
def test_raw_context(repo, hits, want):
    assert repo._format_as_raw(hits) == want


def test_raw_non_text_reply(repo):
    with pytest.raises(TypeError):
        repo._format_as_raw([hit(conversation=[{"role": "assistant", "content": 5}])])


@pytest.mark.parametrize("fmt,output_format,formatter", [
    (None, "json", "_format_as_json"), ("", "text", "_format_as_text"), ("text", "json", "_format_as_text"),
    ("toon", "json", "_format_as_toon"), ("raw", "json", "_format_as_raw"), ("TEXT", "text", "_format_as_json"),
    ("yaml", "text", "_format_as_json"), (None, "raw", "_format_as_raw"),
])
def test_format_background_chooses(repo, fmt, output_format, formatter):
    repo.output_format = output_format
    hits = [hit(**FULL)]
    want = getattr(repo, formatter)(hits)
    assert repo.format_background(hits, fmt) == want
    assert repo.format_for_llm(hits, format=fmt) == want
    assert repo.format_background([], fmt) == ""


def test_argument_checks(repo):
    for name in ("format_background", "format_for_llm", "_format_as_text", "_format_as_json", "_format_as_toon",
                 "_format_as_raw", "get_token_estimate"):
        check_refusals(lambda v: getattr(repo, name)(v), "results", "list")


def test_token_estimate_of_nothing(repo):
    assert repo.get_token_estimate([]) == {"json": 0, "text": 37, "json_chars": 2, "text_chars": 148, "toon": 0,
                                           "toon_chars": 2, "savings_toon_vs_json": "0.0%"}


def test_token_estimate_counts_code_points(repo, monkeypatch):
    hits = [hit(**FULL)]
    est = repo.get_token_estimate(hits)
    j, t, o = repo._format_as_json(hits), repo._format_as_text(hits), repo._format_as_toon(hits)
    assert (est["json_chars"], est["text_chars"], est["toon_chars"]) == (len(j), len(t), len(o))
    assert (est["json"], est["text"], est["toon"]) == (len(j) // 4, len(t) // 4, len(o) // 4)
    assert est["savings_toon_vs_json"] == f"{(len(j) // 4 - len(o) // 4) / (len(j) // 4) * 100:.1f}%"
    assert list(est) == ["json", "text", "json_chars", "text_chars", "toon", "toon_chars", "savings_toon_vs_json"]
    monkeypatch.setattr(R, "toon_encode", lambda items: "x" * (512 * 4))
    monkeypatch.setattr(R, "TOON_FUNCTIONAL", False)
    monkeypatch.setattr(R, "_TOON_FALLBACK_WARNED", True)
    est = repo.get_token_estimate(hits)
    assert est["toon"] == est["json"] and est["savings_toon_vs_json"] == "0.0%"
    monkeypatch.setattr(R, "TOON_AVAILABLE", False)
    assert list(repo.get_token_estimate(hits)) == ["json", "text", "json_chars", "text_chars"]


def test_token_saving_worked_example(repo, monkeypatch):
    # A JSON estimate of 689 against a TOON estimate of 512 is a 25.7% saving.
    big = hit(summary="x" * (689 * 4 - 60))
    json_len = len(repo._format_as_json([big]))
    pad = 689 * 4 - json_len
    big["memoria"]["summary"] += "y" * pad
    assert len(repo._format_as_json([big])) // 4 == 689
    monkeypatch.setattr(R, "toon_encode", lambda items: "t" * (512 * 4))
    assert repo.get_token_estimate([big])["savings_toon_vs_json"] == "25.7%"
