"""validate_token over 10,000 keys against a plain-Python registry doing the same.

The baseline is the plain rendering: dataclass records, hashlib, a dict from
key digest to record (the first record of a digest, as a scan in file order finds it), the host's json with indent=2 and an atomic replace (temporary
file born 0600, fsync, rename, fsync of the folder), the same durability as ours.
"""
import copy
import hashlib
import json
import os
import secrets
import shutil
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime
from typing import Optional

from run import best_of
from tolvane.auth.key_registry import KeyRegistry

N = 10_000
PREFIX = "qor_"


@dataclass
class PlainToken:
    token_id: str
    name: str
    hashed_key: str
    created_at: str
    expires_at: Optional[str] = None
    last_used: Optional[str] = None
    permissions: list = field(default_factory=lambda: ["read", "write"])
    rate_limit: int = 0
    is_active: bool = True
    metadata: dict = field(default_factory=dict)
    _request_timestamps: list = field(default_factory=list, repr=False)

    def is_expired(self):
        return self.expires_at is not None and datetime.now() > datetime.fromisoformat(self.expires_at)

    def is_rate_limited(self):
        if self.rate_limit <= 0:
            return False
        now = time.monotonic()
        self._request_timestamps = [t for t in self._request_timestamps if now - t < 60.0]
        return len(self._request_timestamps) >= self.rate_limit

    def record_request(self):
        self._request_timestamps.append(time.monotonic())

    def to_dict(self):
        return {"token_id": self.token_id, "name": self.name, "hashed_key": self.hashed_key,
                "created_at": self.created_at, "expires_at": self.expires_at, "last_used": self.last_used,
                "permissions": list(self.permissions), "rate_limit": self.rate_limit,
                "is_active": self.is_active, "metadata": copy.deepcopy(self.metadata)}


class PlainRegistry:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as f:
            self.tokens = {k: PlainToken(**v) for k, v in json.load(f).items()}
        self.by_digest = {}
        for t in self.tokens.values():
            self.by_digest.setdefault(t.hashed_key, t)

    def _save(self):
        text = json.dumps({k: t.to_dict() for k, t in self.tokens.items()}, indent=2, ensure_ascii=False)
        folder = os.path.dirname(self.path)
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tokens-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)
        dfd = os.open(folder, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)

    def validate_token(self, api_key):
        if not api_key or not api_key.startswith(PREFIX):
            return None
        hashed = hashlib.sha256(api_key.encode()).hexdigest()
        token = self.by_digest.get(hashed)
        if token is None or not token.is_active or token.is_expired() or token.is_rate_limited():
            return None
        token.record_request()
        token.last_used = datetime.now().isoformat()
        self._save()
        return token


def key_file(folder):
    """A key file of N records; returns the keys in file order."""
    keys, doc = [], {}
    for i in range(N):
        key = PREFIX + secrets.token_urlsafe(32)
        tid = "tok_" + secrets.token_hex(8)
        keys.append(key)
        doc[tid] = {"token_id": tid, "name": f"client {i}", "hashed_key": hashlib.sha256(key.encode()).hexdigest(),
                    "created_at": datetime.now().isoformat(), "expires_at": None, "last_used": None,
                    "permissions": ["read", "write"], "rate_limit": 0, "is_active": i != N // 2,
                    "metadata": {"team": f"t{i % 17}"} if i % 3 == 0 else {}}
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    for sub in ("ours", "plain"):
        os.makedirs(os.path.join(folder, sub))
        with open(os.path.join(folder, sub, "tokens.json"), "w", encoding="utf-8") as f:
            f.write(text)
    return keys


def run():
    folder = tempfile.mkdtemp(prefix="bench-keys-")
    try:
        keys = key_file(folder)
        ours = KeyRegistry(os.path.join(folder, "ours", "tokens.json"))
        plain = PlainRegistry(os.path.join(folder, "plain", "tokens.json"))
        unknown = PREFIX + secrets.token_urlsafe(32)
        revoked = keys[N // 2]
        accepted = keys[-1]
        for key in (unknown, revoked):
            assert ours.validate_token(key) is None and plain.validate_token(key) is None
        assert ours.validate_token(accepted).name == plain.validate_token(accepted).name == f"client {N - 1}"
        yield (f"refused, unknown key, {N} keys", best_of(lambda: ours.validate_token(unknown)),
               best_of(lambda: plain.validate_token(unknown)), "nothing written")
        yield (f"refused, revoked key mid-file, {N} keys", best_of(lambda: ours.validate_token(revoked)),
               best_of(lambda: plain.validate_token(revoked)), "nothing written")
        yield (f"accepted, last key, {N} keys", best_of(lambda: ours.validate_token(accepted), repeat=7),
               best_of(lambda: plain.validate_token(accepted), repeat=7), "one key-file write (~4 MB)")
        with open(ours.tokens_file, encoding="utf-8") as a, open(plain.path, encoding="utf-8") as b:
            mine, theirs = json.load(a), json.load(b)
        assert list(mine) == list(theirs)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
