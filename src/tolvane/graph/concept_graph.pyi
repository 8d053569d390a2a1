"""Memory records joined into one weighted graph by shared tags, entities and key
points and by embedding similarity, with density, centrality, statistics, a
display export and a strongest-path search."""
from types import ModuleType
from typing import Any

np: ModuleType | None

class GraphNode:
    session_id: Any
    summary: Any
    created_at: Any
    tags: set[str]
    entities: set[str]
    key_points: set[str]
    embedding: list[float]
    memoria: dict[str, Any]
    density: float
    centrality: float
    neighbors: dict[str, dict[str, Any]]
    def __init__(
        self,
        session_id: Any,
        summary: Any,
        created_at: Any = None,
        tags: set[str] = ...,
        entities: set[str] = ...,
        key_points: set[str] = ...,
        embedding: list[float] = ...,
        memoria: dict[str, Any] = ...,
        density: float = 0.0,
        centrality: float = 0.0,
        neighbors: dict[str, dict[str, Any]] = ...,
    ) -> None: ...

class GraphEdge:
    shared_tags: int
    shared_entities: int
    shared_key_points: int
    embedding_similarity: float
    weight: float
    def __init__(
        self,
        shared_tags: int = 0,
        shared_entities: int = 0,
        shared_key_points: int = 0,
        embedding_similarity: float = 0.0,
        weight: float = 0.0,
    ) -> None: ...

class ConceptGraph:
    @property
    def nodes(self) -> dict[str, GraphNode]: ...
    @property
    def edges(self) -> dict[tuple[str, str], GraphEdge]: ...
    total_conversations: int
    last_rebuild: Any
    similarity_threshold: float
    tag_weight: float
    entity_weight: float
    key_point_weight: float
    embedding_weight: float
    def __init__(
        self,
        similarity_threshold: float = 0.75,
        tag_weight: float = 1.0,
        entity_weight: float = 1.2,
        key_point_weight: float = 1.1,
        embedding_weight: float = 2.5,
    ) -> None: ...
    def add_conversation(self, memoria: dict[str, Any]) -> GraphNode: ...
    def add_conversations(self, memorias: list[dict[str, Any]]) -> list[GraphNode]: ...
    def _ensure_node(self, memoria: dict[str, Any]) -> GraphNode: ...
    def _update_edge(
        self,
        session_a: str,
        session_b: str,
        shared_tags: int,
        shared_entities: int,
        shared_key_points: int,
        embedding_similarity: float,
    ) -> None: ...
    def calculate_densities(self) -> None: ...
    def calculate_densities_for(self, node_ids: set[str]) -> None: ...
    @staticmethod
    def _calculate_node_density(node: GraphNode) -> None: ...
    def calculate_centralities(self) -> None: ...
    def calculate_centralities_for(self, node_ids: set[str]) -> None: ...
    def _calculate_node_centrality(self, node: GraphNode) -> None: ...
    def get_top_density_nodes(self, limit: int = 20) -> list[tuple[str, float]]: ...
    def get_top_centrality_nodes(self, limit: int = 20) -> list[tuple[str, float]]: ...
    def get_stats(self) -> dict[str, Any]: ...
    def to_dict(self, max_nodes: int = 300, max_edges_per_node: int = 8, summary_chars: int = 280) -> dict[str, Any]: ...
    def shortest_path(self, source_id: str, target_id: str) -> list[str]: ...
    def clear(self) -> None: ...

def _similarity_matrix(embeddings: list[list[float] | None]) -> list[list[float]]: ...
def _density_entropy(values: list[float], n_bins: int = 10) -> float: ...
def _short(text: str, limit: int) -> str: ...
