"""The recall hook's read path in one process, without the hook command around
it: build the repository on a memory file (embeddings off), run one graph
search within a tenant, print the hits as the hook does and end the process as
the command does.

    python bench/hook_read.py MEMORY_FILE TENANT QUERY
"""
import os
import sys


def main(path, tenant, query):
    from tolvane.memory.repository import MemoryRepository

    repo = MemoryRepository(memory_file=path, enable_embeddings=False)
    hits = repo.search(query, method="graph", limit=5, tenant_id=tenant)
    lines = ["Memorias Tolvane relevantes de sessoes anteriores (contexto de fundo):"]
    for h in hits:
        m = h["memoria"]
        lines.append(f"- [{(m.get('created_at') or '')[:10]}] {m.get('summary', '')}")
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()
    # As the hook command ends: the kernel frees the store.
    os._exit(0)


if __name__ == "__main__":
    main(*sys.argv[1:4])
