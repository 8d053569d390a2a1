"""The recall hook's read path in one process, until the hook command lands: build
the repository on a memory file (embeddings off), run one graph search within a
tenant and print the hits as the hook does.

    python bench/hook_read.py MEMORY_FILE TENANT QUERY
"""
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


if __name__ == "__main__":
    main(*sys.argv[1:4])
