"""Test doubles for the repository's far sides: an embedding generator and a
backend that keeps the PostgreSQL store's contract (fresh copies, no order,
tenant-first scope, keyword-only reads, no get_memory_detail).

The flat-file store itself is real in every test that injects no failure.
"""
import copy
import hashlib
import json
import math
import threading

import tolvane.utils.embeddings as _emb
from tolvane.memory.backends.base import match_tenant

EmbeddingProviderError = getattr(_emb, "EmbeddingProviderError", None)
if EmbeddingProviderError is None:  # until the provider errors land
    class EmbeddingProviderError(RuntimeError):
        def __init__(self, message, kind="unknown"):
            super().__init__(message)
            self.kind = kind


def vector(text, dim=8):
    """A deterministic unit vector for a text."""
    digest = hashlib.sha256(text.encode()).digest()
    raw = [b - 127.5 for b in digest[:dim]]
    norm = math.sqrt(sum(x * x for x in raw))
    return [x / norm for x in raw]


class FakeGenerator:
    """generate/generate_batch with a call log and switchable failure.

    `fail`: every text fails (strict calls raise, others get []).
    `strict_kw`: False makes the operations refuse the `strict` keyword.
    """

    def __init__(self, dim=8, fail=False, strict_kw=True):
        self.dim = dim
        self.fail = fail
        self.strict_kw = strict_kw
        self.calls = []

    def _one(self, text, strict):
        if self.fail or not text.strip():
            if strict and self.fail:
                raise EmbeddingProviderError("provider unreachable", kind="connection")
            return []
        return vector(text, self.dim)

    def generate(self, text, **kw):
        if kw and not self.strict_kw:
            raise TypeError("generate() got an unexpected keyword argument 'strict'")
        self.calls.append(("generate", text, kw.get("strict", False)))
        return self._one(text, kw.get("strict", False))

    def generate_batch(self, texts, **kw):
        if kw and not self.strict_kw:
            raise TypeError("generate_batch() got an unexpected keyword argument 'strict'")
        self.calls.append(("generate_batch", list(texts), kw.get("strict", False)))
        return [self._one(t, kw.get("strict", False)) for t in texts]


class ContractBackend:
    """Keeps records as JSON text and hands out fresh maps in no fixed order."""

    def __init__(self, records=()):
        self._rows = {}
        self._lock = threading.Lock()
        self.memory_file = "postgres"
        self.calls = []
        for r in records:
            self.add(r)

    def _fresh(self, text):
        return json.loads(text)

    def add(self, record):
        self.calls.append(("add", record.get("id")))
        with self._lock:
            self._rows[record["id"]] = json.dumps(record)

    def add_batch(self, records):
        if not isinstance(records, list):
            raise TypeError("records must be a list")
        for r in records:
            self.add(r)
        return len(records)

    def get(self, memory_id):
        text = self._rows.get(memory_id)
        return None if text is None else self._fresh(text)

    def update(self, memory_id, fields):
        with self._lock:
            if memory_id not in self._rows:
                return False
            rec = self._fresh(self._rows[memory_id])
            rec.update(fields)
            self._rows[memory_id] = json.dumps(rec)
            return True

    def delete(self, memory_id):
        with self._lock:
            return self._rows.pop(memory_id, None) is not None

    def all_records(self, *, tenant_id=None, user_id=None, session_id=None):
        self.calls.append(("all_records", tenant_id, user_id, session_id))
        out = [self._fresh(t) for t in self._rows.values()]
        out = [r for r in out if match_tenant(r, user_id=user_id, session_id=session_id, tenant_id=tenant_id)]
        out.reverse()  # no order is promised
        return out

    def vector_search(self, query_embedding, *, top_k, threshold, tenant_id=None, user_id=None,
                      session_id=None, allowed_ids=None):
        return []

    def stats(self, *, tenant_id=None, user_id=None, session_id=None):
        return {"count": len(self.all_records(tenant_id=tenant_id, user_id=user_id, session_id=session_id))}

    def clear(self, tenant_id=None, user_id=None, session_id=None):
        for r in self.all_records(tenant_id=tenant_id, user_id=user_id, session_id=session_id):
            self.delete(r["id"])

    def convert_storage_format(self, new_format, new_file=None):
        raise NotImplementedError(
            "convert_storage_format is a flat-file operation; the Postgres backend has no on-disk format to convert.")


class FailingBackend(ContractBackend):
    """A store whose writes raise the given error."""

    def __init__(self, error, records=()):
        super().__init__(records)
        self.error = error

    def add(self, record):
        if getattr(self, "error", None) is not None:
            raise self.error
        super().add(record)


def flat_repository(path, records=(), **kw):
    """A repository over the real flat-file store at `path`, holding `records`."""
    from tolvane.memory.repository import MemoryRepository
    repo = MemoryRepository(str(path), **kw)
    if records:
        repo._backend.add_batch([dict(r) for r in records])
    return repo
