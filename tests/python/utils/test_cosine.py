import math
import random

import pytest

from argcheck import check_refusals
from reference.cosine import plain_cosine
from tolvane.utils.embeddings import cosine_similarity


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([], [], 0.0),
        ([], [1.0], 0.0),
        ([1.0, 2.0], [1.0, 2.0, 3.0], 0.0),
        ([0.0, 0.0], [1.0, 2.0], 0.0),
        ([1.0, 0.0, 0.0], [1.0, 0.0, 0.0], 1.0),
        ([3.0, 4.0], [4.0, 3.0], 0.96),
        ([1.0, 0.0], [-1.0, 0.0], -1.0),
        ([0.1] * 10, [0.1] * 10, 1.0000000000000002),
        ([1e16, 1.0, -1e16], [1.0, 1.0, 1.0], 4.0824829046386305e-17),
    ],
)
def test_edge_cases_exact(a, b, expected):
    assert cosine_similarity(a, b) == expected


def test_nan_propagates():
    assert math.isnan(cosine_similarity([float("nan"), 1.0], [1.0, 1.0]))


def test_keywords_accepted():
    assert cosine_similarity(embedding2=[3.0, 4.0], embedding1=[4.0, 3.0]) == 0.96


@pytest.mark.parametrize("seed", range(20))
def test_bit_identical_to_plain_algorithm(seed):
    rng = random.Random(seed)
    n = rng.choice([1, 3, 384, 1536])
    scale = 10 ** rng.uniform(-300, 300) if seed % 5 == 0 else 1.0
    a = [rng.gauss(0, 1) * scale for _ in range(n)]
    b = [rng.gauss(0, 1) for _ in range(n)]
    assert cosine_similarity(a, b).hex() == plain_cosine(a, b).hex()


@pytest.mark.parametrize("position", ["embedding1", "embedding2"])
def test_non_list_is_type_error_naming_argument(position):
    def call(value):
        args = {"embedding1": [1.0], "embedding2": [1.0], position: value}
        return cosine_similarity(args["embedding1"], args["embedding2"])

    check_refusals(call, position, "list")


def test_arguments_unchanged():
    a, b = [1.0, 2.0], [3.0, 4.0]
    cosine_similarity(a, b)
    assert a == [1.0, 2.0] and b == [3.0, 4.0]
