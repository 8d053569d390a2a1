"""The repository's searches written plainly, one step after another, over a
repository's own state (its graph, store, generator and weights).

The differential tests and the benchmark run these beside the native methods
and compare the results exactly. Nothing here is fast on purpose: every cosine
is three compensated sums over Python floats (sum() of floats is compensated),
every record is read afresh, every redundancy is recomputed each round.
"""
import re
from datetime import datetime

from tolvane.utils.text import extract_concepts, normalize_items, normalize_term
from tolvane.memory.backends.base import is_valid_at

from reference.cosine import plain_cosine

FIELD_TOKEN_SPLIT = re.compile(r"[-_\s]+")


def cosine(a, b):
    if not isinstance(a, list) or not isinstance(b, list):
        raise TypeError("vectors must be lists")
    if not a or not b or len(a) != len(b):
        return 0.0
    return plain_cosine([float(x) for x in a], [float(y) for y in b])


def rank(hits, limit):
    return sorted(hits, key=lambda h: h["similaridade"], reverse=True)[:limit]


class PlainSearch:
    """Plain renderings of the search methods of one repository."""

    def __init__(self, repo):
        self.repo = repo

    # ------------------------------------------------------------ profiles
    def profile(self, query):
        concepts = set(extract_concepts(query))
        vector = []
        if self.repo.enable_embeddings and self.repo.embedding_generator is not None:
            vector = self.repo.embedding_generator.generate(query) or []
        return {"tags": concepts, "entities": concepts, "key_points": concepts, "concepts": concepts,
                "terms": concepts, "embedding": vector}

    # ------------------------------------------------------------ graph
    @staticmethod
    def recency(record):
        created = record.get("created_at", "")
        if not created or not isinstance(created, str):
            return 1.0
        try:
            parsed = datetime.fromisoformat(created.replace("Z", "+00:00"))
            age = (datetime.now(parsed.tzinfo) - parsed).days
            return max(0.1, 1.0 - age / 365.0)
        except (ValueError, TypeError, OverflowError):
            return 1.0

    def graph_search(self, query, threshold, limit, allowed_ids=None):
        profile = self.profile(query)
        qvec = profile.get("embedding", [])
        terms = profile.get("terms", set())
        nodes = self.repo.concept_graph.nodes
        scores = {}
        for node_id, node in nodes.items():
            if allowed_ids is not None and node.memoria.get("id") not in allowed_ids:
                continue
            concepts = node.tags | node.entities | node.key_points
            score = len(concepts & terms)
            if qvec:
                vec = node.embedding if type(node.embedding) is list else []
                if cosine(qvec, vec) >= 0.5:
                    score += 1
            if score > 0:
                scores[node_id] = score
        if not scores:
            return self.embedding_search(query, threshold, limit, allowed_ids=allowed_ids)
        w = self.repo._graph_weights
        hits = []
        for node_id, score in scores.items():
            node = nodes[node_id]
            record = node.memoria
            concept_score = score / max(len(terms), 1)
            density = min(node.density, 1.0)
            recency = self.recency(record)
            sim = (w.score_concept_weight * concept_score + w.score_density_weight * density
                   + w.score_temporal_weight * recency)
            if sim >= threshold:
                hits.append({"memoria": record, "similaridade": sim, "concept_matches": score,
                             "graph_density": density, "temporal_decay": recency, "method": "graph"})
        return rank(hits, limit)

    # ------------------------------------------------------------ vectors
    @staticmethod
    def wrap_hit(hit):
        method = hit["method"] if "method" in hit else "embedding"
        memoria = {k: v for k, v in hit.items() if k not in ("score", "method")}
        return {"memoria": memoria, "similaridade": hit["score"], "method": method}

    def embedding_search(self, query, threshold, limit, allowed_ids=None, strict=False):
        repo = self.repo
        if not repo.enable_embeddings or repo.embedding_generator is None:
            return []
        vector = repo._embed(query, strict)
        if not vector:
            if strict:
                raise RuntimeError("query embedding generation failed (provider error — see logs); cannot run an "
                                   "embedding search. Retry, fix the provider credentials, or search with "
                                   "method='graph'.")
            return []
        found = repo._backend.vector_search(vector, top_k=limit, threshold=threshold, allowed_ids=allowed_ids)
        return [self.wrap_hit(h) for h in found]

    def records(self, memories, allowed_ids):
        if memories is not None:
            return memories
        records = self.repo.memories
        if allowed_ids is not None:
            records = [r for r in records if r.get("id") in allowed_ids]
        return records

    def hybrid_search(self, query, threshold, limit, allowed_ids=None, memories=None):
        repo = self.repo
        if not repo.enable_embeddings or repo.embedding_generator is None:
            return []
        if not repo.preserve_identifiers:
            return self.embedding_search(query, threshold, limit, allowed_ids=allowed_ids, strict=True)
        qvec = repo._embed(query, True)
        if not qvec:
            raise RuntimeError("query embedding generation failed (empty query embedding); cannot run a hybrid "
                               "search. Retry, fix the provider credentials, or search with method='graph'.")
        hits = []
        for record in self.records(memories, allowed_ids):
            sim_summary = 0.0
            sim_identifier = 0.0
            if record.get("embedding"):
                sim_summary = cosine(qvec, record["embedding"])
            if record.get("embedding_identifier"):
                sim_identifier = cosine(qvec, record["embedding_identifier"])
            score = sim_identifier if sim_identifier > sim_summary else sim_summary
            if score >= threshold:
                hits.append({"memoria": record, "similaridade": score, "sim_summary": sim_summary,
                             "sim_identifier": sim_identifier, "method": "hybrid"})
        return rank(hits, limit)

    # ------------------------------------------------------------ tags and entities
    @staticmethod
    def item_tokens(item):
        if type(item) is not str:
            raise TypeError("item must be text")
        tokens = {item}
        for piece in FIELD_TOKEN_SPLIT.split(item):
            if piece:
                term = normalize_term(piece)
                if term:
                    tokens.add(term)
        return tokens

    def field_search(self, query, threshold, limit, field, method_name, allowed_ids=None, memories=None):
        terms = [t for t in (normalize_term(w) for w in query.lower().split()) if t]
        if not terms:
            return []
        hits = []
        for record in self.records(memories, allowed_ids):
            items = [normalize_term(i) for i in record.get(field, [])]
            token_sets = [self.item_tokens(i) for i in items if i]
            matches = sum(1 for t in terms if any(t in s for s in token_sets))
            if matches:
                score = matches / len(terms)
                if score >= threshold:
                    hits.append({"memoria": record, "similaridade": score, "method": method_name})
        return rank(hits, limit)

    # ------------------------------------------------------------ diversity
    @staticmethod
    def concept_set(record):
        return normalize_items(list(record.get("tags") or []) + list(record.get("entities") or []))

    @staticmethod
    def jaccard(left, right):
        if not left and not right:
            return 0.0
        return len(left & right) / len(left | right)

    def pair_redundancy(self, left, right):
        a = left.get("embedding") or []
        b = right.get("embedding") or []
        if a and b:
            return cosine(a, b)
        return self.jaccard(self.concept_set(left), self.concept_set(right))

    def mmr_select(self, candidates, limit, diversity):
        d = float(diversity)
        if d > 1 or d != d:
            d = 1.0
        if d < 0:
            d = 0.0
        if not candidates:
            return []
        max_sim = max(c["similaridade"] for c in candidates)

        def relevance(c):
            return c["similaridade"] / max_sim if max_sim > 0 else 0.0

        lam = 1 - d
        remaining = list(candidates)
        selected = []
        while remaining and len(selected) < limit:
            best_index, best_score = 0, None
            for i, c in enumerate(remaining):
                redundancy = 0.0
                if selected:
                    redundancy = max(self.pair_redundancy(c["memoria"], s["memoria"]) for s in selected)
                score = lam * relevance(c) - (1 - lam) * redundancy
                if best_score is None or score > best_score:
                    best_index, best_score = i, score
            selected.append(remaining.pop(best_index))
        return selected

    # ------------------------------------------------------------ the driver
    def search(self, query, method="graph", limit=None, threshold=None, user_id=None, session_id=None,
               tenant_id=None, diversity=0.0, as_of=None):
        repo = self.repo
        if isinstance(as_of, str):
            as_of = datetime.fromisoformat(as_of)
        elif as_of is not None and not isinstance(as_of, datetime):
            raise TypeError(f"as_of must be an ISO string or datetime, got {type(as_of)}")
        limit = limit or repo.memory_limit
        threshold = threshold or repo.threshold
        scoped = user_id is not None or session_id is not None or tenant_id is not None
        if scoped:
            candidates = list(repo._backend.all_records(user_id=user_id, session_id=session_id,
                                                        tenant_id=tenant_id))
        else:
            candidates = list(repo.memories)
        if not candidates:
            return []
        allowed = {c["id"] for c in candidates} if scoped else None
        valid = {c["id"] for c in candidates if is_valid_at(c, as_of)}
        if len(valid) < len(candidates):
            allowed = valid if allowed is None else allowed & valid
            candidates = [c for c in candidates if c["id"] in valid]
        diverse = diversity > 0 and any(c.get("embedding") for c in candidates)
        pool = max(4 * limit, 20) if diverse else limit
        if method == "embedding":
            hits = self.embedding_search(query, threshold, pool, allowed_ids=allowed, strict=True)
        elif method == "tags":
            hits = self.field_search(query, threshold, pool, "tags", "tags", allowed, candidates)
        elif method == "entities":
            hits = self.field_search(query, threshold, pool, "entities", "entities", allowed, candidates)
        elif method == "hybrid":
            hits = self.hybrid_search(query, threshold, pool, allowed_ids=allowed, memories=candidates)
        else:
            hits = self.graph_search(query, threshold, pool, allowed_ids=allowed)
        if diverse:
            hits = self.mmr_select(hits, limit, diversity)
        return hits
