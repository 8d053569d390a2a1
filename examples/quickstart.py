"""A short tour of what is built so far."""
from tolvane.utils.embeddings import cosine_similarity

print("cosine([3, 4], [4, 3]) =", cosine_similarity([3.0, 4.0], [4.0, 3.0]))
