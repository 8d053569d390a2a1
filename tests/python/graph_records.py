"""Random records for graph tests: a small vocabulary so pairs share items, vectors
around a few centres so some pairs pass the similarity threshold, and the odd
vector of another length, of zeros, missing or not a list."""
import gc


def random_records(rng, n, start=0):
    vocab = [f"w{k}" for k in range(12)]
    centers = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(3)]
    out = []
    for k in range(start, start + n):
        roll = rng.random()
        if roll < 0.1:
            emb = None
        elif roll < 0.15:
            emb = [rng.gauss(0, 1) for _ in range(5)]  # another length
        elif roll < 0.2:
            emb = [0.0] * 8
        elif roll < 0.25:
            emb = (1.0,) * 8  # not a list
        else:
            c = rng.choice(centers)
            emb = [x + rng.gauss(0, 0.45) for x in c]
        r = {"id": f"r{k:03d}", "summary": f"s{k}",
             "tags": rng.sample(vocab, rng.randint(0, 3)),
             "entities": rng.sample(vocab, rng.randint(0, 2)),
             "key_points": rng.sample(vocab, rng.randint(0, 2))}
        if emb is not None or rng.random() < 0.5:
            r["embedding"] = emb
        rng.shuffle(r["tags"])
        out.append(r)
    rng.shuffle(out)
    return out


def edge_map(g):
    """A ConceptGraph's edge map as it stands, read without the `edges` property
    (which would build it)."""
    maps = [d for d in gc.get_referents(g) if type(d) is dict and d is not g.nodes]
    return next((d for d in maps if not d or all(type(k) is tuple for k in d)), None)
