"""cosine_similarity against the same compensated algorithm in plain Python."""
import math
import random

from tolvane.utils.embeddings import cosine_similarity


def plain_cosine(a, b):
    if not a or not b or len(a) != len(b):
        return 0.0
    dot = sum([x * y for x, y in zip(a, b)])
    n1 = math.sqrt(sum([x * x for x in a]))
    n2 = math.sqrt(sum([y * y for y in b]))
    if n1 == 0 or n2 == 0:
        return 0.0
    return dot / (n1 * n2)


def cases():
    rng = random.Random(1)
    for width in (384, 1536):
        a = [rng.gauss(0, 1) for _ in range(width)]
        b = [rng.gauss(0, 1) for _ in range(width)]
        assert cosine_similarity(a, b) == plain_cosine(a, b)
        yield f"width {width}", (lambda a=a, b=b: cosine_similarity(a, b)), (lambda a=a, b=b: plain_cosine(a, b))
