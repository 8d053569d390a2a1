"""cosine_similarity against the same compensated algorithm in plain Python."""
import pathlib
import random
import sys

from tolvane.utils.embeddings import cosine_similarity

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from reference.cosine import plain_cosine  # noqa: E402


def cases():
    rng = random.Random(1)
    for width in (384, 1536):
        a = [rng.gauss(0, 1) for _ in range(width)]
        b = [rng.gauss(0, 1) for _ in range(width)]
        assert cosine_similarity(a, b) == plain_cosine(a, b)
        yield f"width {width}", (lambda a=a, b=b: cosine_similarity(a, b)), (lambda a=a, b=b: plain_cosine(a, b))
