from collections.abc import Callable
import datetime
import logging
import re
from typing import Any

from tolvane.core.config import GraphWeights as GraphWeights
import tolvane.graph.concept_graph
from tolvane.graph.concept_graph import ConceptGraph as ConceptGraph
from tolvane.memory.backends.base import (
    StorageBackend as StorageBackend,
    is_valid_at as _is_valid_at,
    match_tenant as _match_tenant
)
from tolvane.memory.backends.flat_store import (
    FileStorageBackend as FileStorageBackend
)
from tolvane.memory.origin import (
    apply_source_origin as apply_source_origin
)
from tolvane.utils.embeddings import (
    EmbeddingGenerator as EmbeddingGenerator,
    cosine_similarity as cosine_similarity
)
from tolvane.utils.encryption import FileEncryptor as FileEncryptor
from tolvane.utils.text import (
    extract_concepts as extract_concepts,
    normalize_items as normalize_items,
    normalize_term as normalize_term,
    validate_file_path as validate_file_path
)


ENCRYPTION_AVAILABLE: bool

logger: logging.Logger = ...

import collections.abc
import typing
TOON_AVAILABLE: bool
toon_encode: collections.abc.Callable[[typing.Any], str] | None
toon_decode: collections.abc.Callable[[str], typing.Any] | None
def __getattr__(name: str) -> object: ...

def _probe_toon_functional() -> bool:
    """
    Whether the installed TOON encoder round-trips a one-record list.

    Returns: False without the package or when the round trip fails or raises; never raises an ordinary error.
    """

_TOON_FALLBACK_WARNED: bool = False

_MMR_NO_EMBED_WARNED: bool = False

def _warn_toon_fallback_once() -> None:
    """
    Logs, once per process, that a broken TOON encoder makes memory context fall back to JSON.
    """

from typing import Literal, TypeAlias
StorageFormat: TypeAlias = Literal["json", "toon"]

OutputFormat: TypeAlias = Literal["json", "toon", "text", "raw"]

PRIVATE_FIELDS: tuple = ('embedding', 'embedding_identifier')

_FIELD_TOKEN_SPLIT: re.Pattern = ...

def public_record(record: dict[str, Any]) -> dict[str, Any]:
    """
    A new dict with every key of the record but its two vectors, values shared.

    Args: record: dict.
    Returns: a new dict in the record's key order without "embedding" and "embedding_identifier".
    Raises: TypeError when record is not a dict.
    """

def _graph_fingerprint(memories: list[dict[str, Any]]) -> str:
    """
    SHA-1 key of what a record list's concept graph depends on.

    Args: memories: list of record dicts.
    Returns: 40 lower-case hexadecimal characters. Each record contributes its id, summary, tags, entities, key_points, valid_from, valid_until, superseded_by, source author and origin, and whether it has an embedding; vector values, created_at and scope keys do not enter.
    Raises: TypeError when memories is not a list; the look-up error of a record that is not a map.
    """

class MemoryRepository:
    """Saves, searches and looks after memory records over a storage backend."""

    def __init__(self, memory_file: str = 'tolvane_store\x2ejson', embedding_model: str = 'text-embedding-3-small', embedding_dim: int | None = None, enable_embeddings: bool = True, debug: bool = False, memory_limit: int = 5, threshold: float = 0.3, storage_format: object = 'json', output_format: object = 'json', lazy_load: bool = False, encryption_key: str | None = None, preserve_identifiers: bool = False, identifier_regex: str | None = None, strict_embeddings: bool | None = None, graph_weights: object = None, backend: object = None) -> None:
        """
        Builds a repository from its configuration.

        Args: memory_file, embedding_model, embedding_dim, enable_embeddings, debug, memory_limit, threshold, storage_format, output_format, lazy_load, encryption_key, preserve_identifiers, identifier_regex, strict_embeddings, graph_weights, backend (all positional or keyword).
        Raises: TypeError for a wrongly typed argument; ValueError for an identifier pattern that does not compile while identifiers are preserved; ImportError or RuntimeError when TOON storage or output is asked for without a working encoder; the errors of the store's construction.
        """

    _RAW_DELIMITER: str = '\n\n---\n\n'

    _SUBGRAPH_CACHE_SIZE: int = 8

    @property
    def memory_file(self) -> object: ...

    @memory_file.setter
    def memory_file(self, arg: object, /) -> None: ...

    @property
    def _lock(self) -> object: ...

    @_lock.setter
    def _lock(self, arg: object, /) -> None: ...

    @property
    def _subgraph_cache(self) -> object: ...

    @_subgraph_cache.setter
    def _subgraph_cache(self, arg: object, /) -> None: ...

    @property
    def _subgraph_build_lock(self) -> object: ...

    @_subgraph_build_lock.setter
    def _subgraph_build_lock(self, arg: object, /) -> None: ...

    @property
    def enable_embeddings(self) -> bool: ...

    @enable_embeddings.setter
    def enable_embeddings(self, arg: bool, /) -> None: ...

    @property
    def strict_embeddings(self) -> bool: ...

    @strict_embeddings.setter
    def strict_embeddings(self, arg: bool, /) -> None: ...

    @property
    def debug(self) -> bool: ...

    @debug.setter
    def debug(self, arg: bool, /) -> None: ...

    @property
    def memory_limit(self) -> object: ...

    @memory_limit.setter
    def memory_limit(self, arg: object, /) -> None: ...

    @property
    def threshold(self) -> object: ...

    @threshold.setter
    def threshold(self, arg: object, /) -> None: ...

    @property
    def storage_format(self) -> object: ...

    @storage_format.setter
    def storage_format(self, arg: object, /) -> None: ...

    @property
    def output_format(self) -> object: ...

    @output_format.setter
    def output_format(self, arg: object, /) -> None: ...

    @property
    def lazy_load(self) -> bool: ...

    @lazy_load.setter
    def lazy_load(self, arg: bool, /) -> None: ...

    @property
    def preserve_identifiers(self) -> bool: ...

    @preserve_identifiers.setter
    def preserve_identifiers(self, arg: bool, /) -> None: ...

    @property
    def identifier_regex(self) -> object: ...

    @identifier_regex.setter
    def identifier_regex(self, arg: object, /) -> None: ...

    @property
    def _identifier_pattern(self) -> object: ...

    @_identifier_pattern.setter
    def _identifier_pattern(self, arg: object, /) -> None: ...

    @property
    def _graph_weights(self) -> object: ...

    @_graph_weights.setter
    def _graph_weights(self, arg: object, /) -> None: ...

    @property
    def _concept_graph(self) -> object: ...

    @_concept_graph.setter
    def _concept_graph(self, arg: object, /) -> None: ...

    @property
    def _query_cache(self) -> object: ...

    @_query_cache.setter
    def _query_cache(self, arg: object, /) -> None: ...

    @property
    def _query_cache_ttl(self) -> object: ...

    @_query_cache_ttl.setter
    def _query_cache_ttl(self, arg: object, /) -> None: ...

    @property
    def _encryptor(self) -> object: ...

    @_encryptor.setter
    def _encryptor(self, arg: object, /) -> None: ...

    @property
    def embedding_generator(self) -> object: ...

    @embedding_generator.setter
    def embedding_generator(self, arg: object, /) -> None: ...

    @property
    def _backend(self) -> object: ...

    @_backend.setter
    def _backend(self, arg: object, /) -> None: ...

    @property
    def _graph_dirty(self) -> bool: ...

    @_graph_dirty.setter
    def _graph_dirty(self, arg: bool, /) -> None: ...

    @property
    def memories(self) -> object:
        """
        Every stored record, unscoped: the backend's all_records(). Takes no lock.
        """

    @property
    def concept_graph(self) -> object:
        """
        The global ConceptGraph, rebuilt from the store first when it is stale.
        """

    def _ensure_graph(self) -> None:
        """Rebuilds the global graph under the repository lock when it is stale."""

    def _rebuild_graph(self) -> None:
        """
        Clears the global graph and fills it from every stored record; the caller holds the lock.
        """

    def count_memories(self, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> int:
        """
        Number of stored records in the scope (all records without one), superseded and expired ones included.

        Args: user_id, session_id, tenant_id: text or None.
        Returns: an int from the backend's stats().
        Raises: TypeError for a scope value that is not text or None; the backend's errors.
        """

    @staticmethod
    def _call_generator(fn: Callable[..., Any], arg: Any, strict: bool) -> Any:
        """
        Calls a generator operation, strictly or not.

        Args: fn: generate or generate_batch; arg: its one argument; strict: truth value.
        Returns: fn's result. Not strict, fn(arg) is called with no keyword; strict, fn(arg, strict=True), retried once as fn(arg) when that raises a TypeError mentioning "strict".
        """

    def _embed(self, text: str, strict: bool) -> list[float] | None:
        """
        The vector of one text from the embedding generator.

        Args: text: str; strict: truth value.
        Returns: a list (or None when the generator gives None).
        Raises: TypeError for a result of another kind; the generator's errors.
        """

    def _embed_batch(self, texts: list[str], strict: bool) -> list[list[float]]:
        """
        The vectors of a list of texts in one generator call.

        Args: texts: list; strict: truth value.
        Returns: the generator's list (or None).
        Raises: TypeError for a result of another kind; the generator's errors.
        """

    def _invalidate_query_cache(self) -> None:
        """Empties the query-profile cache in place."""

    def _extract_identifiers(self, data: dict[str, Any]) -> list[str]:
        """
        Identifier tokens of a record's assistant messages (else its summary), first-seen order, no repeats.

        Args: data: dict, the record (not changed).
        Returns: a new list; empty when identifiers are not preserved.
        Raises: TypeError for a non-text content or summary.
        """

    def _compute_identifier_embedding_text(self, summary: str, identifiers: list[str]) -> str:
        """
        The text of a record's identifier vector.

        Args: summary: str; identifiers: list of str.
        Returns: "" without identifiers; the joined identifiers when the summary is empty; else the summary and the identifiers, stripped.
        """

    def save(self, data: dict[str, Any]) -> bool:
        """
        Completes one record in place and stores it.

        Args: data: dict, the record; id, created_at, the origin and (when the repository embeds) its vectors are filled in.
        Returns: True when stored; False after an input/output, JSON decoding, key or type error, which is logged.
        Raises: TypeError when data is not a dict; EmbeddingProviderError in strict mode; every other error of the generator or the store.
        """

    def save_batch(self, data_list: list[dict[str, Any]]) -> int:
        """
        Completes a list of records in place and stores them with one call per vector kind.

        Args: data_list: list of record dicts.
        Returns: the number of records given; 0 for an empty list or after an input/output, JSON decoding, key or type error, which is logged.
        Raises: TypeError when data_list is not a list; EmbeddingProviderError in strict mode; every other error of the generator or the store.
        """

    def search(self, query: str, method: str = 'graph', limit: int | None = None, threshold: float | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, diversity: float = 0.0, as_of: str | datetime.datetime | None = None) -> list[dict[str, Any]]:
        """
        Finds the records that best match a query.

        Args: query; method ("graph", "embedding", "hybrid", "tags" or "entities"; any other text runs the graph search); limit and threshold (None or 0 take the repository's defaults); user_id, session_id, tenant_id (a scope); diversity (above 0 reselects a larger pool for variety); as_of (ISO text or a datetime; records not valid then are left out).
        Returns: a list of hits, maps with memoria, similaridade, method and the method's own keys.
        Raises: TypeError for wrongly typed arguments or as_of; ValueError for as_of text that does not parse and for a vector method without an embedding provider; provider and backend errors unchanged.
        """

    def _generate_query_profile(self, query: str) -> dict[str, Any]:
        """
        The query's concepts and vector, cached per query text for _query_cache_ttl seconds.

        Args: query (text).
        Returns: a map whose tags, entities, key_points, concepts and terms are one set of concepts, and embedding the query vector ([] when none could be had; never asked for strictly).
        """

    @staticmethod
    def _wrap_hit(hit: dict[str, Any]) -> dict[str, Any]:
        """
        Turns a backend's vector hit into a search hit.

        Args: hit (a map holding a record's keys plus score and, optionally, method).
        Returns: {memoria: a new map without score and method, similaridade: the score, method: the hit's method or "embedding"}.
        Raises: TypeError when hit is not a map; KeyError when it has no score.
        """

    def _embedding_search(self, query: str, threshold: float, limit: int, allowed_ids: set[str] | None = None, strict: bool = False) -> list[dict[str, Any]]:
        """
        Searches by the query vector through the backend's vector_search.

        Args: query, threshold, limit, allowed_ids (a set or None), strict (ask the provider strictly).
        Returns: search hits in the backend's order; [] without an embedding provider, and for an empty query vector when not strict.
        Raises: RuntimeError for an empty query vector when strict; provider and backend errors unchanged.
        """

    def _hybrid_search(self, query: str, threshold: float, limit: int, allowed_ids: set[str] | None = None, memories: list[dict[str, Any]] | None = None) -> list[dict[str, Any]]:
        """
        Scores records by the better of the query's cosines with their summary and identifier vectors.

        Args: query, threshold, limit, allowed_ids (a set or None), memories (the records to search, or None for the stored records whose id is allowed).
        Returns: hybrid hits (memoria, similaridade, sim_summary, sim_identifier, method), best first; the strict embedding search's hits when identifiers are not preserved; [] without an embedding provider.
        Raises: RuntimeError for an empty query vector; provider errors unchanged.
        """

    def _field_search(self, query: str, threshold: float, limit: int, field: str, method_name: str, allowed_ids: set[str] | None = None, memories: list[dict[str, Any]] | None = None) -> list[dict[str, Any]]:
        """
        Scores records by the share of query words found among the tokens of one list field.

        Args: query, threshold, limit, field (the record key), method_name (the hits' method), allowed_ids (a set or None), memories (the records to search, or None for the stored records whose id is allowed).
        Returns: hits (memoria, similaridade, method), best first, ties in record order.
        Raises: TypeError for wrongly typed arguments or a field that holds no list.
        """

    def _tag_search(self, query: str, threshold: float, limit: int, allowed_ids: set[str] | None = None, memories: list[dict[str, Any]] | None = None) -> list[dict[str, Any]]:
        """
        The field search over tags, with method "tags".

        Args: query, threshold, limit, allowed_ids, memories.
        Returns: the field search's hits.
        """

    def _entity_search(self, query: str, threshold: float, limit: int, allowed_ids: set[str] | None = None, memories: list[dict[str, Any]] | None = None) -> list[dict[str, Any]]:
        """
        The field search over entities, with method "entities".

        Args: query, threshold, limit, allowed_ids, memories.
        Returns: the field search's hits.
        """

    def _graph_search(self, query: str, threshold: float, limit: int, allowed_ids: set[str] | None = None) -> list[dict[str, Any]]:
        """
        Scores every node of the global graph against the query's concepts and vector.

        Args: query, threshold, limit, allowed_ids (a set of record ids or None).
        Returns: graph hits (memoria, similaridade, concept_matches, graph_density, temporal_decay, method), best first, ties in node order; the lenient embedding search's hits when no node scores.
        Raises: TypeError for wrongly typed arguments; profile, graph and fallback errors unchanged.
        """

    def format_background(self, results: list[dict[str, Any]], format: str | None = None) -> str:
        """
        Search hits as context for a language model.

        Args: results: list of hits; format: "json", "toon", "text" or "raw" (None or empty: the repository's output_format; unknown names give JSON).
        Returns: the context text; "" for no hits.
        Raises: TypeError when results is not a list; KeyError for a hit without memoria or similaridade.
        """

    def _format_as_text(self, results: list[dict[str, Any]]) -> str:
        """
        The hits as a numbered text block with summary, tags, entities, sentiment and relevance.
        """

    def _format_as_json(self, results: list[dict[str, Any]]) -> str:
        """
        The hits' records without their summary vector, with relevance, as indented JSON.
        """

    def _format_as_toon(self, results: list[dict[str, Any]]) -> str:
        """
        The JSON context's items in TOON, relevance rounded to 3 places; JSON when no working encoder.
        """

    def _format_as_raw(self, results: list[dict[str, Any]]) -> str:
        """
        The first stored assistant reply of each hit, joined by _RAW_DELIMITER.
        """

    def format_for_llm(self, results: list[dict[str, Any]], format: str | None = None) -> str:
        """
        Search hits as context for a language model.

        Args: results: list of hits; format: "json", "toon", "text" or "raw" (None or empty: the repository's output_format; unknown names give JSON).
        Returns: the context text; "" for no hits.
        Raises: TypeError when results is not a list; KeyError for a hit without memoria or similaridade.
        """

    def get_token_estimate(self, results: list[dict[str, Any]]) -> dict[str, Any]:
        """
        Sizes of the hits' context in each format: characters and characters // 4 as tokens.

        Args: results: list of hits.
        Returns: a dict with json, text, json_chars, text_chars and, when TOON is installed, toon, toon_chars and savings_toon_vs_json ("25.7%").
        """

    def supersede(self, old_id: str, new_id: str, valid_until: str | None = None) -> bool:
        """
        Closes an old record's validity and names the record that replaces it.

        Args: old_id, new_id: str; valid_until: str or None (else the new record's valid_from, its created_at, or now).
        Returns: the store's answer: True when the old record was patched, False when either is unknown.
        Raises: ValueError when the ids are equal.
        """

    def get_memory_detail(self, memory_id: str) -> dict[str, Any] | None:
        """
        The whole stored record of an id, or None.

        Uses the backend's get_memory_detail when it has one, else its get.
        Raises: TypeError for a result that is neither a dict nor None.
        """

    def search_paginated(self, query: str, page: int = 1, page_size: int = 10, method: str = 'graph', threshold: float | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, as_of: str | datetime.datetime | None = None) -> dict[str, Any]:
        """
        One page of a whole search's hits, with the totals.

        Args: query; page (1-based, clamped); page_size (at least 1); method; threshold; user_id, session_id, tenant_id; as_of.
        Returns: {results, page, page_size, total, total_pages}.
        Raises: ZeroDivisionError for page_size 0 and ValueError for a negative one, before searching; the search's errors.
        """

    def _cached_subgraph(self, memories: list[dict[str, Any]]) -> tolvane.graph.concept_graph.ConceptGraph:
        """
        The measured, slimmed ConceptGraph of exactly these records, from a cache of the last 8.
        """

    def _build_subgraph(self, memories: list[dict[str, Any]]) -> tolvane.graph.concept_graph.ConceptGraph:
        """
        A new ConceptGraph with the repository's weights over these records (measures not computed).
        """

    def get_stats(self, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, include_superseded: bool = False) -> dict[str, Any]:
        """
        Counts and graph statistics of the store or of one scope.

        Args: user_id, session_id, tenant_id: str or None; include_superseded: graph over every record instead of the live ones.
        Returns: {total_memories, live_memories, superseded, with_valid_from, with_valid_until, graph_stats, memory_file, storage_format, output_format, toon_available}.
        """

    def backfill_embeddings(self, batch_size: int = 64) -> dict[str, int]:
        """
        Gives stored records missing vectors their summary (and identifier) vectors, asked strictly.

        Args: batch_size: texts per provider request, at least 1.
        Returns: {backfilled, skipped_no_summary, total, backfilled_identifiers}.
        Raises: ValueError without a provider or for a batch_size below 1; EmbeddingProviderError; RuntimeError when the provider gives incomplete vectors (rerun to resume).
        """

    def _backfill_identifier_embeddings(self, records: list[dict[str, Any]], batch_size: int) -> int:
        """
        The identifier pass of the backfill over these records; returns how many it persisted.
        """

    def list_memories(self, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, limit: int = 50, include_embeddings: bool = False) -> list[dict[str, Any]]:
        """
        Copies of a scope's records, newest first.

        Args: user_id, session_id, tenant_id; limit (0 or less: all); include_embeddings: keep the vectors.
        Returns: a list of new dicts (without vectors unless asked).
        """

    def list_page(self, tenant_id: str | None, limit: int = 50, offset: int = 0, include_superseded: bool = False) -> dict[str, Any]:
        """
        One page of a tenant's records (None: the whole store), newest first, live ones unless asked.

        Returns: {items, total, limit, offset} with limit clamped to 1..200 and offset to 0 or more.
        """

    def export_graph(self, tenant_id: str | None, max_nodes: int = 300, include_superseded: bool = False, max_edges_per_node: int = 8) -> dict[str, Any]:
        """
        A tenant's memory graph for display: nodes, edges, total_nodes, truncated.
        """

    def delete_memories(self, predicate: Callable[[dict[str, Any]], Any] | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, dry_run: bool = True) -> dict[str, Any]:
        """
        Deletes (or, by default, only reports) the records of a scope and/or a predicate.

        Returns: {matched, deleted, dry_run, ids}.
        Raises: ValueError when neither a scope value nor a predicate is given.
        """

    def clear(self, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> None:
        """
        Removes every record, or a scope's, through the backend and brings the global graph in line.
        """

    def convert_storage_format(self, new_format: str, new_file: str | None = None) -> bool:
        """
        Rewrites the flat-file store in another format and points the repository at the new file.

        Raises: ImportError or RuntimeError for TOON without a working encoder; the backend's errors (NotImplementedError for PostgreSQL).
        """

    def export(self, filepath: str, format: str | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> bool:
        """
        Writes the stored records (of a scope) to a plaintext JSON or TOON file, mode 0600, replaced atomically.

        Returns: True when written; False after an input/output, JSON or type error, which is logged.
        Raises: ImportError or RuntimeError for TOON without a working encoder; the path check's errors.
        """

    @staticmethod
    def is_toon_available() -> bool:
        """Whether a TOON encoder could be imported (not whether it works)."""

def _field_item_tokens(item: str) -> set[str]:
    """
    The tokens a query word may equal to match an item.

    Args: item (text).
    Returns: a set of the item itself and the normalised pieces between its hyphens, underscores and white space.
    Raises: TypeError when item is not text.
    """

def _mmr_select(candidates: list[dict[str, Any]], limit: int, diversity: float) -> list[dict[str, Any]]:
    """
    Reselects hits greedily by maximal marginal relevance.

    Args: candidates (a list of hits), limit, diversity (clamped to 0..1; 0 keeps relevance order).
    Returns: a new list of the chosen hits themselves, in the order they were chosen.
    Raises: KeyError for a hit without similaridade or memoria; TypeError for a hit or record of the wrong kind.
    """

def _pair_redundancy(left: dict[str, Any], right: dict[str, Any]) -> float:
    """
    How alike two records are.

    Args: left, right (record maps).
    Returns: the cosine of their vectors when both have one, else the Jaccard ratio of their normalised tags and entities.
    """

def _concept_set(record: dict[str, Any]) -> set[str]:
    """
    The normalised set of a record's tags followed by its entities.

    Args: record (a map).
    Returns: a set of texts.
    Raises: TypeError when normalize_items gives no set.
    """

def _jaccard(left: set[str], right: set[str]) -> float:
    """
    The size of the intersection of two sets over the size of their union.

    Args: left, right (sets).
    Returns: a float from 0.0 to 1.0; 0.0 when both are empty.
    """

def _has_embedding(record: dict[str, Any]) -> bool:
    """
    Whether a record carries a summary vector.

    Args: record (a map).
    Returns: True when its embedding is present and not empty.
    """

def _warn_mmr_no_embeddings_once() -> None:
    """
    Logs, once per process, that diversity was asked over records without vectors.
    """
