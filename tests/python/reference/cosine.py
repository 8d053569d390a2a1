"""cosine_similarity's algorithm in plain Python: three compensated sums (sum()
of floats is compensated), shared by the cosine tests, the cosine benchmark and
the plain searches."""
import math


def plain_cosine(a, b):
    if not a or not b or len(a) != len(b):
        return 0.0
    dot = sum([x * y for x, y in zip(a, b)])
    n1 = math.sqrt(sum([x * x for x in a]))
    n2 = math.sqrt(sum([y * y for y in b]))
    if n1 == 0 or n2 == 0:
        return 0.0
    return dot / (n1 * n2)
