"""The recall hook on an encrypted memory file, as the assistant runs it: a cold
`tolvane-mcp hook UserPromptSubmit` process per prompt with
TOLVANE_ENCRYPTION_KEY set, answered from the sealed recall index beside the
file, interleaved in the same run with `python -c pass`, with the same hook on
a plain file of the same records (answered from its recall index), and with
the hook on a copy of the encrypted file that has no index (the whole store
decrypted and loaded, as before the sealed index; fewer runs, none at the
largest size, where it takes minutes and gigabytes).

Graph recall with embeddings off, then graph and hybrid recall with embeddings
on (the provider on a loopback service). Rows: wall time p50 against each
baseline, and the peak memory of each hook.

    .venv/bin/python bench/run.py hook_encrypted   (BENCH_ENC_RUNS=20;
                                                    BENCH_ENC_SIZES=1000x1536,10000x1536,50000x1536;
                                                    BENCH_ENC_SLOW_RUNS=3)
"""
import fcntl
import json
import os
import pathlib
import shutil
import sys
import tempfile

import numpy as np
from bench_hook import _compile_package, child_peak_mb, clean_env, hook_command, interleaved, session_records

from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend
from tolvane.utils.encryption import FileEncryptor

SIZES = [(1_000, 1_536), (10_000, 1_536), (50_000, 1_536)]
if os.environ.get("BENCH_ENC_SIZES"):
    SIZES = [tuple(int(x) for x in size.split("x")) for size in os.environ["BENCH_ENC_SIZES"].split(",")]
RUNS = int(os.environ.get("BENCH_ENC_RUNS", "20"))
SLOW_RUNS = int(os.environ.get("BENCH_ENC_SLOW_RUNS", "3"))
PROJECT = "billing"


def _encrypt_file(source, target, key, chunk=1 << 24):
    """`target` holds what FileEncryptor(key).encrypt_text makes of the text of
    `source`: a Fernet token (version, time, IV, AES-128-CBC of the padded
    text, HMAC-SHA256 of all that, in URL-safe base64), made a chunk at a time."""
    import base64
    import time

    from cryptography.hazmat.primitives import hashes, hmac, padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    raw = base64.urlsafe_b64decode(key)
    iv = os.urandom(16)
    head = b"\x80" + int(time.time()).to_bytes(8, "big") + iv
    encryptor = Cipher(algorithms.AES(raw[16:]), modes.CBC(iv)).encryptor()
    padder = padding.PKCS7(128).padder()
    mac = hmac.HMAC(raw[:16], hashes.SHA256())
    pending = b""

    def emit(out, data, last=False):
        nonlocal pending
        pending += data
        whole = len(pending) if last else len(pending) // 3 * 3
        out.write(base64.urlsafe_b64encode(pending[:whole]))
        pending = pending[whole:]

    with open(source, "rb") as src, open(target, "wb") as out:
        mac.update(head)
        emit(out, head)
        while block := src.read(chunk):
            ct = encryptor.update(padder.update(block))
            mac.update(ct)
            emit(out, ct)
        ct = encryptor.update(padder.finalize()) + encryptor.finalize()
        mac.update(ct)
        emit(out, ct)
        emit(out, mac.finalize(), last=True)


def _stores(folder, n, dim, key):
    """A plain and an encrypted store of the same records, each with the index
    its first recall builds, and a copy of the encrypted one without it; the
    prompt and the query text."""
    records = session_records(n, dim)
    prompt = "why " + records[0]["key_points"][0].lower()
    from tolvane.assistant_hooks import _sanitize
    from reference.loopback_embeddings import vector_for

    # A few of the project's sessions lie near the prompt's vector.
    rng = np.random.default_rng(11)
    near = np.array(vector_for(_sanitize(prompt.strip()), dim))
    for i in range(0, min(n, 400), 40):
        records[i]["embedding"] = np.round(near + rng.standard_normal(dim) * 0.3, 9).tolist()
    plain = os.path.join(folder, f"plain-{n}.json")
    secret = os.path.join(folder, f"secret-{n}.json")
    FileStorageBackend(memory_file=plain, enable_embeddings=False).add_batch(records)
    del records
    # The store's own save of the same records, encrypted as a stream (the
    # encryptor's one call would hold the text several times over at 50,000).
    _encrypt_file(plain, secret, key)
    flat_store._build_recall_index(os.fsencode(plain))
    raw = FileEncryptor(key)._key
    assert flat_store._build_recall_index(os.fsencode(secret), raw)
    shutil.copyfile(secret, secret + ".full.json")
    return plain, secret, prompt


def run():
    _compile_package()
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
    from reference.loopback_embeddings import EmbeddingServer

    key = FileEncryptor.generate_key()
    folder = tempfile.mkdtemp(prefix="tolvane-bench-enc-")
    home = os.path.join(folder, "home")
    os.mkdir(home)
    hook = hook_command() + ["hook", "UserPromptSubmit"]
    recalled = lambda out: out.startswith(b"Memorias Tolvane")  # noqa: E731
    try:
        for n, dim in SIZES:
            server = EmbeddingServer(width=dim)
            held = None
            try:
                plain, secret, prompt = _stores(folder, n, dim, key)
                # The copy's lock held throughout, as by a save in progress:
                # its recall builds no index and decrypts the whole store.
                held = os.open(secret + ".full.json.lock", os.O_RDWR | os.O_CREAT, 0o600)
                fcntl.flock(held, fcntl.LOCK_EX)
                payload = json.dumps({"session_id": "bench-session", "cwd": "/home/dev/" + PROJECT,
                                      "prompt": prompt}).encode()
                label = f"{n:,} x {dim} ({os.path.getsize(secret) / 1e6:.0f} MB encrypted)"
                for mode in ("graph, embeddings off", "graph, embeddings on", "hybrid, embeddings on"):
                    env_plain = clean_env(home, plain)
                    if mode.endswith("on"):
                        env_plain.update(OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=server.openai_url,
                                         TOLVANE_RECALL_METHOD=mode.split(",")[0])
                    env = dict(env_plain, MEMORY_FILE=secret, TOLVANE_ENCRYPTION_KEY=key)
                    full = dict(env, MEMORY_FILE=secret + ".full.json")
                    commands = [(hook, env, payload, None, recalled),
                                (hook, env_plain, payload, None, recalled),
                                ([sys.executable, "-c", "pass"], env, b"", None, None)]
                    if n <= 10_000:
                        commands.append((hook, full, payload, SLOW_RUNS if n >= 10_000 else None, recalled))
                    rows = interleaved(commands, RUNS)
                    (enc, enc95), (pl, _), (nothing, _) = rows[:3]
                    name = f"cold recall, encrypted, {mode}, {label}"
                    yield (name + " p50", enc, nothing, "vs python -c pass p50")
                    yield (name + " p95", enc95, nothing, "vs python -c pass p50")
                    yield (name + " p50", enc, pl, "vs the plain file's recall p50")
                    if len(rows) > 3:
                        yield (name + " p50", enc, rows[3][0], "vs the encrypted full load p50")
                    peak = max(child_peak_mb(hook, env, payload)[0] for _ in range(3))
                    peak_plain = child_peak_mb(hook, env_plain, payload)[0]
                    print(f"    peak memory, {mode}, {label}: encrypted {peak:.0f} MB, plain {peak_plain:.0f} MB",
                          flush=True)
            finally:
                server.close()
                if held is not None:
                    os.close(held)
                for path in pathlib.Path(folder).glob(f"*-{n}.json*"):
                    path.unlink()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
