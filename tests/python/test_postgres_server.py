"""The test server really has pgvector with HNSW and the cosine operator."""
import psycopg


def test_pgvector_hnsw_cosine(pg_dsn):
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        conn.execute("CREATE EXTENSION IF NOT EXISTS vector")
        conn.execute("DROP TABLE IF EXISTS smoke_vectors")
        conn.execute("CREATE TABLE smoke_vectors (id text PRIMARY KEY, embedding vector(3))")
        conn.execute("CREATE INDEX ON smoke_vectors USING hnsw (embedding vector_cosine_ops)")
        conn.execute("INSERT INTO smoke_vectors VALUES ('a', '[1,0,0]'), ('b', '[0,1,0]'), ('c', '[1,1,0]')")
        rows = conn.execute(
            "SELECT id, 1 - (embedding <=> '[1,0.1,0]') AS score FROM smoke_vectors ORDER BY embedding <=> '[1,0.1,0]'"
        ).fetchall()
        conn.execute("DROP TABLE smoke_vectors")
    assert [r[0] for r in rows] == ["a", "c", "b"]
    assert rows[0][1] > 0.99
