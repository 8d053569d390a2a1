"""Tolvane on the flat-file store: save a few memories, search them, format them as context.

Runs offline: embeddings are switched off, so the graph, tag and entity searches
work from shared concepts alone. Set OPENAI_API_KEY and enable_embeddings=True
for the embedding and hybrid searches.
"""
import os
import tempfile

from tolvane.memory.origin import resolve_origin
from tolvane.memory.repository import MemoryRepository

folder = tempfile.mkdtemp(prefix="tolvane-quickstart-")
memory_file = os.path.join(folder, "memoria.json")
repo = MemoryRepository(memory_file=memory_file, enable_embeddings=False)

memories = [
    {
        "summary": "Moved the API gateway to port 8080 because 80 clashed with nginx on the build host",
        "tags": ["api-gateway", "ports", "nginx"],
        "entities": ["api gateway", "nginx"],
        "key_points": ["gateway listens on 8080", "nginx keeps port 80"],
        "tenant_id": "demo",
    },
    {
        "summary": "The nightly backup job writes to /srv/backups and keeps fourteen days",
        "tags": ["backups", "cron"],
        "entities": ["backup job"],
        "key_points": ["retention is fourteen days"],
        "tenant_id": "demo",
    },
    {
        "summary": "nginx reload fails when the gateway certificate has expired",
        "tags": ["nginx", "tls", "certificates"],
        "entities": ["nginx", "api gateway"],
        "key_points": ["renew the certificate before reloading nginx"],
        "tenant_id": "demo",
    },
]
for record in memories:
    repo.save(record)
print(f"saved {repo.count_memories()} memories to {memory_file} (origin: {resolve_origin('Quickstart')})")

for method in ("graph", "tags", "entities"):
    hits = repo.search("Which port does the api gateway use with nginx?", method=method, tenant_id="demo")
    print(f"\n{method} search: {len(hits)} hit(s)")
    for hit in hits:
        print(f"  {hit['similaridade']:.3f}  {hit['memoria']['summary']}")

hits = repo.search("nginx gateway", tenant_id="demo")
print("\ncontext for a language model:\n" + repo.format_for_llm(hits, format="text"))

# The file on disk is the whole store: a new repository reads it back.
again = MemoryRepository(memory_file=memory_file, enable_embeddings=False)
print(f"reloaded {again.count_memories()} memories; stats: {again.get_stats()['graph_stats']['total_edges']} graph edges")
