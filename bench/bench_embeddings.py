"""EmbeddingGenerator.generate_batch against the plain openai client, both talking to
the loopback embeddings service: 1,000 distinct short texts, first cold (every text
sent, the cache filled) and then fully cached (nothing sent). The baseline is the
same request made with the openai client alone; the note gives our layer's cost
per text beyond it."""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import openai  # noqa: E402
from reference.loopback_embeddings import EmbeddingServer  # noqa: E402

from tolvane.utils.embeddings import EmbeddingGenerator  # noqa: E402

N = 1000
WIDTH = 256
ROUNDS = 7


def run():
    server = EmbeddingServer(width=WIDTH)
    try:
        with server.as_openai():
            texts = [f"memory {i}: the user prefers short answers about topic {i % 37}" for i in range(N)]
            plain = openai.OpenAI(api_key="sk-bench", timeout=15.0, max_retries=1)

            def baseline():
                return [d.embedding for d in plain.embeddings.create(model="text-embedding-3-small", input=texts).data]

            check = baseline()
            cold, cached, base = [], [], []
            for _ in range(ROUNDS):
                gen = EmbeddingGenerator(max_cache_size=N)
                t = time.perf_counter()
                first = gen.generate_batch(texts)
                cold.append(time.perf_counter() - t)
                t = time.perf_counter()
                again = gen.generate_batch(texts)
                cached.append(time.perf_counter() - t)
                t = time.perf_counter()
                baseline()
                base.append(time.perf_counter() - t)
                assert first == check and again == check
            ours_cold, ours_cached, plain_time = min(cold), min(cached), min(base)
            over = (ours_cold - plain_time) / N
            yield (f"generate_batch {N} texts, cold (per text)", ours_cold / N, plain_time / N,
                   f"overhead {over * 1e6:+.2f} us/text")
            yield (f"generate_batch {N} texts, cached (per text)", ours_cached / N, plain_time / N,
                   f"{ours_cached / N * 1e6:.2f} us/text, no request")
    finally:
        server.close()
