"""A short tour of what is built so far."""
from tolvane.utils.embeddings import cosine_similarity

print("cosine([3, 4], [4, 3]) =", cosine_similarity([3.0, 4.0], [4.0, 3.0]))

from tolvane.memory.origin import apply_source_origin, resolve_origin

record = {"id": "demo", "summary": "Moved the API gateway to port 8080", "source": {"author": "ana"}}
apply_source_origin(record, "  Claude-Code ")
print("origin:", record["source"], "| default origin:", resolve_origin())
