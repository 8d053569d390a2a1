"""One facade run end to end on the real PostgreSQL store of the test server,
with the real openai client distilling and embedding against the loopback
service."""
import json

from tolvane.core.config import MemoryConfig
from tolvane.core.tolvane import Tolvane

CONVERSATIONS = [
    ([{"role": "user", "content": "Which port does the api gateway use?"},
      {"role": "assistant", "content": "The gateway listens on 8080; nginx keeps port 80."}],
     {"summary": "API gateway listens on 8080 beside nginx", "tags": ["gateway", "nginx", "ports"],
      "entities": ["api gateway", "nginx"], "key_points": ["gateway on 8080"]}),
    ([{"role": "user", "content": "How long are backups kept?"},
      {"role": "assistant", "content": "Nightly backups are kept fourteen days."}],
     {"summary": "Nightly backups are kept for fourteen days", "tags": ["backups"],
      "entities": ["backup job"], "key_points": ["fourteen days"]}),
]


def test_facade_end_to_end_on_postgres(pg_database, server):
    config = MemoryConfig(storage_backend="Postgres", postgres_dsn=pg_database, embedding_dim=8,
                          enable_embeddings=True, tenant_id="acme")
    facade = Tolvane(config)
    assert type(facade.repository._backend).__name__ == "PostgresVectorBackend"
    for messages, distilled in CONVERSATIONS:
        server.chat_answer = json.dumps(distilled)
        assert facade.save_conversation(messages, user_id="u1", origin="codex") is True
    facade.save_memory({"id": "other", "summary": "API gateway listens on 8080 beside nginx", "tenant_id": "zeta",
                        "tags": ["gateway"]})
    assert facade.memory_count == 3

    listed = facade.list_memories()
    assert {r["summary"] for r in listed} == {c[1]["summary"] for c in CONVERSATIONS}
    assert all(r["tenant_id"] == "acme" and r["source"]["origin"] == "codex" for r in listed)

    graph_hits = facade.search("Which port does the gateway use with nginx?")
    assert graph_hits[0]["memoria"]["summary"] == CONVERSATIONS[0][1]["summary"]
    hybrid = facade.search("API gateway listens on 8080 beside nginx", method="hybrid")
    assert hybrid[0]["memoria"]["tenant_id"] == "acme" and hybrid[0]["similaridade"] > 0.99
    assert "8080" in facade.format_memory_context(hybrid)

    top = facade.get_top_memories()
    assert {s for s, _ in top} == {c[1]["summary"] for c in CONVERSATIONS}
    assert facade.get_stats()["total_memories"] == 2
    assert facade.get_graph_stats()["total_nodes"] == 3

    report = facade.delete_memories(predicate=lambda r: "backups" in r["tags"], dry_run=False)
    assert report["deleted"] == 1
    again = Tolvane(MemoryConfig(storage_backend="postgres", postgres_dsn=pg_database, embedding_dim=8,
                                 enable_embeddings=False))
    assert again.memory_count == 2
