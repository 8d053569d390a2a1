"""The graph's batch add written in plain Python, as the algorithm states it: the
baseline of bench_graph.py. Declared records, sets intersected per pair, one
similarity matrix from numpy (row-normalised vectors times their transpose), and
every pair of the graph visited."""
from dataclasses import dataclass, field

import numpy as np

from tolvane.utils.text import normalize_items


@dataclass
class GraphNode:
    session_id: str
    summary: str
    created_at: object = None
    tags: set = field(default_factory=set)
    entities: set = field(default_factory=set)
    key_points: set = field(default_factory=set)
    embedding: list = field(default_factory=list)
    memoria: dict = field(default_factory=dict)
    density: float = 0.0
    centrality: float = 0.0
    neighbors: dict = field(default_factory=dict)


@dataclass
class GraphEdge:
    shared_tags: int = 0
    shared_entities: int = 0
    shared_key_points: int = 0
    embedding_similarity: float = 0.0
    weight: float = 0.0


def similarity_matrix(embeddings):
    n = len(embeddings)
    m = np.zeros((n, n), dtype=np.float64)
    groups = {}
    for i, v in enumerate(embeddings):
        if isinstance(v, list) and v:
            groups.setdefault(len(v), []).append(i)
    for idx in groups.values():
        a = np.array([embeddings[i] for i in idx], dtype=np.float64)
        norms = np.linalg.norm(a, axis=1)
        norms[norms == 0] = np.inf
        a = a / norms[:, None]
        m[np.ix_(idx, idx)] = a @ a.T
    return m.tolist()


class PlainGraph:
    def __init__(self, similarity_threshold=0.75, tag_weight=1.0, entity_weight=1.2, key_point_weight=1.1,
                 embedding_weight=2.5):
        self.nodes = {}
        self.edges = {}
        self.total_conversations = 0
        self.last_rebuild = None
        self.similarity_threshold = float(similarity_threshold)
        self.tag_weight = float(tag_weight)
        self.entity_weight = float(entity_weight)
        self.key_point_weight = float(key_point_weight)
        self.embedding_weight = float(embedding_weight)

    def _ensure_node(self, memoria):
        sid = memoria["id"]
        node = self.nodes.get(sid)
        if node is not None:
            return node
        node = GraphNode(
            session_id=sid,
            summary=memoria.get("summary", ""),
            created_at=memoria.get("created_at"),
            tags=normalize_items(memoria.get("tags", [])),
            entities=normalize_items(memoria.get("entities", [])),
            key_points=normalize_items(memoria.get("key_points", [])),
            embedding=memoria["embedding"] if "embedding" in memoria else [],
            memoria=memoria,
        )
        self.nodes[sid] = node
        return node

    def _update_edge(self, session_a, session_b, shared_tags, shared_entities, shared_key_points,
                     embedding_similarity):
        if session_a == session_b:
            return
        key = (session_a, session_b) if session_a < session_b else (session_b, session_a)
        edge = self.edges.get(key) or GraphEdge()
        edge.shared_tags = shared_tags
        edge.shared_entities = shared_entities
        edge.shared_key_points = shared_key_points
        if embedding_similarity > edge.embedding_similarity:
            edge.embedding_similarity = embedding_similarity
        weight = (shared_tags * self.tag_weight + shared_entities * self.entity_weight
                  + shared_key_points * self.key_point_weight)
        if embedding_similarity >= self.similarity_threshold:
            weight += embedding_similarity * self.embedding_weight
        edge.weight = weight
        if weight > 0:
            self.edges[key] = edge
            entry = {"shared_tags": edge.shared_tags, "shared_entities": edge.shared_entities,
                     "shared_key_points": edge.shared_key_points,
                     "embedding_similarity": edge.embedding_similarity, "weight": edge.weight}
            self.nodes[session_a].neighbors[session_b] = entry
            self.nodes[session_b].neighbors[session_a] = entry
        else:
            self.edges.pop(key, None)
            self.nodes[session_a].neighbors.pop(session_b, None)
            self.nodes[session_b].neighbors.pop(session_a, None)

    def add_conversations(self, memorias):
        result = [self._ensure_node(m) for m in memorias]
        self.total_conversations = len(self.nodes)
        L = list(self.nodes.values())
        matrix = similarity_matrix([n.embedding for n in L])
        threshold = self.similarity_threshold
        edges = self.edges
        for i, a in enumerate(L):
            row = matrix[i]
            a_id, a_tags, a_ents, a_kps = a.session_id, a.tags, a.entities, a.key_points
            for j in range(i + 1, len(L)):
                b = L[j]
                st = len(a_tags & b.tags)
                se = len(a_ents & b.entities)
                sk = len(a_kps & b.key_points)
                sim = row[j]
                b_id = b.session_id
                if st or se or sk or sim >= threshold or (
                        ((a_id, b_id) if a_id < b_id else (b_id, a_id)) in edges):
                    self._update_edge(a_id, b_id, st, se, sk, sim)
        return result
