from typing import Any


import types
np: types.ModuleType | None

class GraphNode:
    """
    One memory record in the graph.

    GraphNode(session_id, summary, created_at=None, tags=set(), entities=set(),
    key_points=set(), embedding=[], memoria={}, density=0.0, centrality=0.0,
    neighbors={}); each container default is a fresh one.
    """

    def __init__(self, session_id: Any, summary: Any, created_at: Any = None, tags: set[str] = ..., entities: set[str] = ..., key_points: set[str] = ..., embedding: list[float] = ..., memoria: dict[str, Any] = ..., density: float = 0.0, centrality: float = 0.0, neighbors: dict[str, dict[str, Any]] = ...) -> None:
        """A node of the given fields; each container left out is a fresh one."""

    @property
    def session_id(self) -> object: ...

    @session_id.setter
    def session_id(self, value: object | None) -> None: ...

    @property
    def summary(self) -> object: ...

    @summary.setter
    def summary(self, value: object | None) -> None: ...

    @property
    def created_at(self) -> object: ...

    @created_at.setter
    def created_at(self, value: object | None) -> None: ...

    @property
    def tags(self) -> object: ...

    @tags.setter
    def tags(self, value: object | None) -> None: ...

    @property
    def entities(self) -> object: ...

    @entities.setter
    def entities(self, value: object | None) -> None: ...

    @property
    def key_points(self) -> object: ...

    @key_points.setter
    def key_points(self, value: object | None) -> None: ...

    @property
    def embedding(self) -> object: ...

    @embedding.setter
    def embedding(self, value: object | None) -> None: ...

    @property
    def memoria(self) -> object: ...

    @memoria.setter
    def memoria(self, value: object | None) -> None: ...

    @property
    def neighbors(self) -> object: ...

    @neighbors.setter
    def neighbors(self, value: object | None) -> None: ...

    @property
    def density(self) -> float: ...

    @density.setter
    def density(self, arg: object, /) -> None: ...

    @property
    def centrality(self) -> float: ...

    @centrality.setter
    def centrality(self, arg: object, /) -> None: ...

    def __repr__(self, /) -> str: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: None  # type: ignore[assignment]

class GraphEdge:
    """One edge; its two ends are the key under which ConceptGraph.edges holds it."""

    shared_tags: int
    shared_entities: int
    shared_key_points: int
    embedding_similarity: float
    weight: float
    def __init__(self, shared_tags: int = 0, shared_entities: int = 0, shared_key_points: int = 0, embedding_similarity: float = 0.0, weight: float = 0.0) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class ConceptGraph:
    """
    Memory records joined by shared concepts and embedding similarity.

    ConceptGraph(similarity_threshold=0.75, tag_weight=1.0, entity_weight=1.2,
    key_point_weight=1.1, embedding_weight=2.5). Holds no lock: callers that
    share a graph serialise its use.
    """

    def __init__(self, similarity_threshold: float = 0.75, tag_weight: float = 1.0, entity_weight: float = 1.2, key_point_weight: float = 1.1, embedding_weight: float = 2.5) -> None: ...

    @property
    def nodes(self) -> dict:
        """Record id -> GraphNode, in insertion order."""

    @property
    def edges(self) -> dict:
        """(smaller id, larger id) -> GraphEdge, in insertion order."""

    @property
    def total_conversations(self) -> int: ...

    @total_conversations.setter
    def total_conversations(self, arg: object, /) -> None: ...

    @property
    def last_rebuild(self) -> object: ...

    @last_rebuild.setter
    def last_rebuild(self, value: object | None) -> None: ...

    @property
    def similarity_threshold(self) -> float: ...

    @similarity_threshold.setter
    def similarity_threshold(self, arg: object, /) -> None: ...

    @property
    def tag_weight(self) -> float: ...

    @tag_weight.setter
    def tag_weight(self, arg: object, /) -> None: ...

    @property
    def entity_weight(self) -> float: ...

    @entity_weight.setter
    def entity_weight(self, arg: object, /) -> None: ...

    @property
    def key_point_weight(self) -> float: ...

    @key_point_weight.setter
    def key_point_weight(self, arg: object, /) -> None: ...

    @property
    def embedding_weight(self) -> float: ...

    @embedding_weight.setter
    def embedding_weight(self, arg: object, /) -> None: ...

    def add_conversation(self, memoria: dict[str, Any]) -> GraphNode:
        """
        Adds one record and links it with every other node.

        Args: memoria: the record (a dict with an 'id').
        Returns: the record's GraphNode, new or already present (then unchanged).
        Raises: TypeError for a non-dict, KeyError for a record without 'id'; a vector
        element that is not a number fails with cosine_similarity's error.
        """

    def add_conversations(self, memorias: list[dict[str, Any]]) -> list[GraphNode]:
        """
        Adds a list of records and relinks every pair of the graph.

        Args: memorias: a list of record dicts.
        Returns: the node of each record, in input order.
        Raises: TypeError for a non-list or a non-dict element, KeyError for a record
        without 'id' (earlier records stay, nothing is relinked).
        """

    def _ensure_node(self, memoria: dict[str, Any]) -> GraphNode:
        """
        The record's node: the one under its id, else a new one appended to nodes.
        """

    def _update_edge(self, session_a: str, session_b: str, shared_tags: int, shared_entities: int, shared_key_points: int, embedding_similarity: float) -> None:
        """
        Sets the edge between two nodes from shared counts and a similarity.

        Args: session_a, session_b (str), shared_tags, shared_entities, shared_key_points
        (numbers, truncated), embedding_similarity (number).
        Raises: KeyError when an id is not a node (before anything changes).
        """

    def calculate_densities(self) -> None:
        """
        Recomputes every node's density: the mean weight of its neighbour entries.
        """

    def calculate_densities_for(self, node_ids: set[str]) -> None:
        """
        Recomputes the density of each id of the set that is a node; others are skipped.
        """

    @staticmethod
    def _calculate_node_density(node: GraphNode) -> None:
        """Recomputes one node's density."""

    def calculate_centralities(self) -> None:
        """
        Recomputes every node's centrality: (degree*0.4 + weight sum*0.6) / max(total_conversations, 1).
        """

    def calculate_centralities_for(self, node_ids: set[str]) -> None:
        """
        Recomputes the centrality of each id of the set that is a node; others are skipped.
        """

    def _calculate_node_centrality(self, node: GraphNode) -> None:
        """Recomputes one node's centrality with the graph's total_conversations."""

    def get_top_density_nodes(self, limit: int = 20) -> list[tuple[str, float]]:
        """
        Recomputes all densities; (summary, density) of the densest nodes, highest first.

        Args: limit: number of entries (list-slice rules; default 20).
        """

    def get_top_centrality_nodes(self, limit: int = 20) -> list[tuple[str, float]]:
        """
        Recomputes all centralities; (summary, centrality) of the most central nodes.

        Args: limit: number of entries (list-slice rules; default 20).
        """

    def get_stats(self) -> dict[str, Any]:
        """
        Recomputes densities and centralities and returns the graph's statistics map.
        """

    def to_dict(self, max_nodes: int = 300, max_edges_per_node: int = 8, summary_chars: int = 280) -> dict[str, Any]:
        """
        A bounded view of the graph for display: the most central nodes and, per node,
        its strongest edges.

        Args: max_nodes (default 300; 0 or less keeps all), max_edges_per_node (default 8;
        0 or less keeps all), summary_chars (default 280).
        Returns: {'nodes', 'edges', 'total_nodes', 'truncated'}. Stored measures are used as they are.
        """

    def shortest_path(self, source_id: str, target_id: str) -> list[str]:
        """
        The strongest chain of nodes between two ids (Dijkstra, distance 1/weight).

        Returns: the ids from source to target; [] for an unknown id or no path.
        """

    def clear(self) -> None:
        """
        Empties nodes and edges in place and resets total_conversations; settings stay.
        """

def _similarity_matrix(embeddings: list[list[float] | None]) -> list[list[float]]:
    """
    The n x n cosine similarities of a list of vectors.

    Vectors of different lengths, empty ones and None score 0.0. The diagonal is
    each vector against itself when numpy is present (module attribute np), else 0.0.
    """

def _density_entropy(values: list[float], n_bins: int = 10) -> float:
    """
    Normalised entropy of the values over n_bins equal bins of [0, max].

    Returns: 0.0 (one bin) to 1.0 (equal shares); 0.0 for fewer than two values or max <= 0.
    Raises: ValueError for n_bins below 2.
    """

def _short(text: str, limit: int) -> str:
    """
    The text cut to `limit` characters, the last one an ellipsis; unchanged when it fits
    or when limit <= 0.
    """

def __getattr__(arg: str, /) -> object: ...
