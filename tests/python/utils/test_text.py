import re

import pytest

from tolvane.utils.text import (
    STOP_WORDS,
    extract_concepts,
    normalize_items,
    normalize_term,
    validate_file_path,
)

# How the tag search cuts a normalised tag into pieces.
FIELD_SPLIT = re.compile(r"[-_\s]+")


def item_tokens(item):
    form = normalize_term(item)
    pieces = {normalize_term(p) for p in FIELD_SPLIT.split(form) if p}
    return ({form} | pieces) - {""}


WORDS = [
    "gateway", "Gateways", "API", "APIs", "policies", "classes", "boxes", "caches", "matches",
    "node.js", "C++", "c#", "v1.2.3", "Kubernetes", "status", "analysis", "café", "Straße",
    "user's", "deployment", "2024", "GPUs", "(gateway)", "gateway,", "x",
]
COMPOUNDS = ["API-Gateways", "TOLVANE_ORIGIN", "state-of-the-art", "e-mails"]


@pytest.mark.parametrize("word", WORDS)
def test_concept_of_a_word_equals_its_normalised_item(word):
    """The graph search compares query concepts with normalised tags by equality."""
    assert set(extract_concepts(word)) == normalize_items([word])
    assert normalize_items([word]) == {normalize_term(word)}


@pytest.mark.parametrize("word", COMPOUNDS)
def test_compound_yields_itself_then_its_pieces(word):
    concepts = extract_concepts(word)
    assert concepts[0] == normalize_term(word)
    pieces = {normalize_term(p) for p in FIELD_SPLIT.split(word)} - {""}
    assert set(concepts[1:]) == pieces


@pytest.mark.parametrize("query, tag, word", [
    ("the gateway", "API-Gateways", "gateway"),
    ("eiffel", "Eiffel Tower", "eiffel"),
    ("Policies", "security_policy", "policy"),
    ("caches?", "Redis caches", "cache"),
    ("learning", "machine-learning", "learning"),
])
def test_word_and_same_word_inside_a_tag_meet(query, tag, word):
    """The tag search: a query word finds a tag that holds it as a piece."""
    query_terms = [normalize_term(w) for w in query.lower().split()]
    assert normalize_term(word) in query_terms
    assert normalize_term(word) in item_tokens(tag)


@pytest.mark.parametrize("query, tag", [("ai", "praia"), ("deploy", "deployment"), ("gate", "gateway")])
def test_no_substring_matches(query, tag):
    assert normalize_term(query) not in item_tokens(tag)


@pytest.mark.parametrize("text, form", [
    ("The", ""), ("   ", ""), ("?!", ""), (None, ""),
    ("  Machine   Learning  Models ", "machine learning model"),
    ("The Beatles", "beatle"),
    ("state-of-the-art", "state-of-the-art"),
    ("Bill of Rights", "bill of right"),
    ("(API-Gateways),", "api-gateway"),
    ("C++.", "c++"),
    ("#42", "42"),
    (2024, "2024"),
])
def test_normalize_term(text, form):
    assert normalize_term(text) == form


def test_normalize_term_refuses_other_kinds():
    with pytest.raises(TypeError, match="term must be text, got list"):
        normalize_term(["a"])


@pytest.mark.parametrize("items, result", [
    ([], set()),
    (None, set()),
    (["Python", "python", "PYTHON!"], {"python"}),
    (["the", "", "APIs", "api"], {"api"}),
    ("Eiffel Tower", {"eiffel tower"}),
])
def test_normalize_items(items, result):
    assert normalize_items(items) == result


def test_normalize_items_refuses_a_non_list():
    with pytest.raises(TypeError, match="items must be a list of texts, got int"):
        normalize_items(5)


def test_concepts_of_a_query():
    concepts = extract_concepts("How do I configure the API-Gateways for node.js? "
                                "Machine learning models, v1.2.3.")
    assert concepts == [
        "configure", "api-gateway", "api", "gateway", "node.js", "machine", "learning", "model",
        "v1.2.3", "machine learning", "learning model",
    ]
    assert not set(concepts) & STOP_WORDS


@pytest.mark.parametrize("text", ["Why does it fail?", "it was his", "as is", "yours, ours and theirs"])
def test_stop_words_ending_in_s_are_not_folded_into_concepts(text):
    assert not set(extract_concepts(text)) - {"fail"}


def test_multi_word_tags_are_found_by_a_query():
    concepts = set(extract_concepts("notes from our trip to the Eiffel Tower in Paris"))
    assert normalize_items(["Eiffel Tower", "paris", "trips"]) <= concepts


def test_pairs_do_not_cross_a_phrase_or_a_stop_word():
    concepts = extract_concepts("redis, caching of sessions")
    assert "redis caching" not in concepts and "caching session" not in concepts


def test_concepts_are_distinct_texts_in_order():
    concepts = extract_concepts("deploy deploy Deploys now")
    assert concepts == ["deploy"]
    assert extract_concepts("") == [] and extract_concepts("the of and") == []


def test_extract_concepts_refuses_non_text():
    with pytest.raises(TypeError):
        extract_concepts(None)


def test_validate_file_path_keeps_a_usable_path(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert validate_file_path("store.json") == "store.json"
    assert validate_file_path(str(tmp_path / "a.json")) == str(tmp_path / "a.json")
    assert validate_file_path("~/mem.json") == str(tmp_path / "mem.json")
    assert validate_file_path(tmp_path / "b.toon") == str(tmp_path / "b.toon")


@pytest.mark.parametrize("bad, message", [
    ("", "empty"), ("   ", "empty"), ("a\x00b.json", "control character"),
    ("dir/", "directory"), ("line\nbreak.json", "control character"),
])
def test_validate_file_path_refusals(bad, message):
    with pytest.raises(ValueError, match=message):
        validate_file_path(bad)


def test_validate_file_path_refuses_a_directory_and_non_text(tmp_path):
    with pytest.raises(ValueError, match="existing directory"):
        validate_file_path(str(tmp_path))
    with pytest.raises(TypeError):
        validate_file_path(None)
