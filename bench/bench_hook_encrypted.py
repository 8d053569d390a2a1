"""The recall hook on an encrypted memory file, as the assistant runs it: a cold
`tolvane-mcp hook UserPromptSubmit` process per prompt with
TOLVANE_ENCRYPTION_KEY set, answered from the sealed recall index beside the
file, interleaved in the same run with `python -c pass`, with the same hook on
a plain file of the same records (answered from its recall index). (A store
without an index no longer loads whole on a prompt beyond a small size: the
prompt starts the detached builder and recalls nothing; the builder's cost is
the `build` part.)

Graph recall with embeddings off, then graph and hybrid recall with embeddings
on (the provider on a loopback service), and hybrid recall from no project
(the store's vector index over every record). Rows: wall time p50 against each
baseline, and the peak memory of each hook.

Then the detached builder of the recall index (as a store's first prompt
starts it, run here in the foreground): on the encrypted store, which checks
the token's HMAC in one pass and decrypts its text a window at a time, against
the same builder on the plain file, against the best plain Python that reads
the records at all (the token decrypted by the `cryptography` package's Fernet
and the text parsed by `json`; up to 10,000 records) and against `python -c
pass`, with each one's peak memory beside the stored vectors' size.

Then the cold `tolvane-mcp hook Stop` on the encrypted store, for a new session
and for a refresh, embeddings off and on: it decrypts the file once, puts the
record in its text and encrypts it again, without the repository. Against the
floor of that work in the best plain Python (a process that decrypts the file
with the `cryptography` package's Fernet, encrypts the text again and writes
it with an fsync), against the same stop on the plain file and against
`python -c pass`, with peak memory.

    .venv/bin/python bench/run.py hook_encrypted   (BENCH_ENC_RUNS=20;
                                                    BENCH_ENC_SIZES=1000x1536,10000x1536,50000x1536;
                                                    BENCH_ENC_SLOW_RUNS=3; BENCH_ENC_STOP_RUNS=8;
                                                    BENCH_ENC_BUILD_RUNS=3;
                                                    BENCH_ENC_PARTS=recall,build,stop)
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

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
STOP_RUNS = int(os.environ.get("BENCH_ENC_STOP_RUNS", "8"))
BUILD_RUNS = int(os.environ.get("BENCH_ENC_BUILD_RUNS", "3"))
PARTS = os.environ.get("BENCH_ENC_PARTS", "recall,build,stop").split(",")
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
    if "recall" in PARTS:
        yield from run_recalls()
    if "build" in PARTS:
        yield from run_builds()
    if "stop" in PARTS:
        yield from run_stops()


def run_recalls():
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
            try:
                plain, secret, prompt = _stores(folder, n, dim, key)
                label = f"{n:,} x {dim} ({os.path.getsize(secret) / 1e6:.0f} MB encrypted)"
                # Without a project (a prompt from "/") the store's vector search
                # goes through its vector index over every record.
                for mode in ("graph, embeddings off", "graph, embeddings on", "hybrid, embeddings on",
                             "hybrid, no project, embeddings on"):
                    cwd = "/" if "no project" in mode else "/home/dev/" + PROJECT
                    payload = json.dumps({"session_id": "bench-session", "cwd": cwd, "prompt": prompt}).encode()
                    env_plain = clean_env(home, plain)
                    if mode.endswith("on"):
                        env_plain.update(OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=server.openai_url,
                                         TOLVANE_RECALL_METHOD=mode.split(",")[0])
                    env = dict(env_plain, MEMORY_FILE=secret, TOLVANE_ENCRYPTION_KEY=key)
                    commands = [(hook, env, payload, None, recalled),
                                (hook, env_plain, payload, None, recalled),
                                ([sys.executable, "-c", "pass"], env, b"", None, None)]
                    rows = interleaved(commands, RUNS)
                    (enc, enc95), (pl, _), (nothing, _) = rows[:3]
                    name = f"cold recall, encrypted, {mode}, {label}"
                    yield (name + " p50", enc, nothing, "vs python -c pass p50")
                    yield (name + " p95", enc95, nothing, "vs python -c pass p50")
                    yield (name + " p50", enc, pl, "vs the plain file's recall p50")
                    peak = max(child_peak_mb(hook, env, payload)[0] for _ in range(3))
                    peak_plain = child_peak_mb(hook, env_plain, payload)[0]
                    print(f"    peak memory, {mode}, {label}: encrypted {peak:.0f} MB, plain {peak_plain:.0f} MB",
                          flush=True)
            finally:
                server.close()
                for path in pathlib.Path(folder).glob(f"*-{n}.json*"):
                    path.unlink()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- the builder

# The builder a store's first prompt starts, on a store whose index is gone.
BUILD = ("import glob, os\n"
         "for p in glob.glob(glob.escape(os.environ['MEMORY_FILE']) + '.recall*'):\n"
         "    os.unlink(p)\n"
         "from tolvane import assistant_hooks\n"
         "assert assistant_hooks._build_recall_index()\n")
# What plain Python does to read the records at all.
READ_ALL = ("import json, os\n"
            "from cryptography.fernet import Fernet\n"
            "with open(os.environ['MEMORY_FILE'], 'rb') as f:\n"
            "    records = json.loads(Fernet(os.environ['TOLVANE_ENCRYPTION_KEY']).decrypt(f.read()))\n"
            "assert records\n")


def run_builds():
    key = FileEncryptor.generate_key()
    folder = tempfile.mkdtemp(prefix="tolvane-bench-enc-build-")
    home = os.path.join(folder, "home")
    os.mkdir(home)
    try:
        for n, dim in SIZES:
            plain, secret, _ = _stores(folder, n, dim, key)
            os.unlink(secret + ".full.json")
            env_plain = clean_env(home, plain)
            env = dict(env_plain, MEMORY_FILE=secret, TOLVANE_ENCRYPTION_KEY=key)
            label = f"{n:,} x {dim} ({os.path.getsize(secret) / 1e6:.0f} MB encrypted)"
            builder = [sys.executable, "-P", "-c", BUILD]
            commands = [(builder, env, b"", None, None), (builder, env_plain, b"", None, None),
                        ([sys.executable, "-c", "pass"], env, b"", None, None)]
            if n <= 10_000:
                commands.append(([sys.executable, "-c", READ_ALL], env, b"", None, None))
            rows = interleaved(commands, BUILD_RUNS)
            name = f"index build, encrypted, {label}"
            yield (name + " p50", rows[0][0], rows[2][0], "vs python -c pass p50")
            yield (name + " p50", rows[0][0], rows[1][0], "vs the plain file's build p50")
            if len(rows) > 3:
                yield (name + " p50", rows[0][0], rows[3][0], "vs Fernet.decrypt + json.loads p50")
            peaks = [child_peak_mb(builder, e)[0] for e in (env, env_plain)]
            print(f"    peak memory of the build, {label}: encrypted {peaks[0]:.0f} MB, plain {peaks[1]:.0f} MB, "
                  f"stored vectors {n * dim * 8 / 1e6:.0f} MB", flush=True)
            for path in pathlib.Path(folder).glob(f"*-{n}.json*"):
                path.unlink()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- the stop hook

# The floor: the file decrypted and encrypted again by the cryptography
# package's Fernet (its C code), written beside it with an fsync.
FLOOR = ("import os, sys\n"
         "from cryptography.fernet import Fernet\n"
         "f = Fernet(os.environ['TOLVANE_ENCRYPTION_KEY'])\n"
         "with open(sys.argv[1], 'rb') as src:\n"
         "    text = f.decrypt(src.read())\n"
         "with open(sys.argv[1] + '.floor', 'wb') as out:\n"
         "    out.write(f.encrypt(text))\n"
         "    out.flush()\n"
         "    os.fsync(out.fileno())\n")
# The stop hook, saying afterwards whether it loaded the repository or the
# encryption package.
STOP_CHECK = ("import sys\n"
              "from tolvane.assistant_hooks import run_hook\n"
              "run_hook('Stop')\n"
              "sys.stderr.write(str('tolvane.memory.repository' in sys.modules or 'cryptography' in sys.modules))\n")


def run_stops():
    from bench_hook import stop_medians, stop_peak_mb, write_stop_transcript
    from reference.loopback_embeddings import EmbeddingServer

    key = FileEncryptor.generate_key()
    folder = tempfile.mkdtemp(prefix="tolvane-bench-enc-stop-")
    home = os.path.join(folder, "home")
    os.mkdir(home)
    transcript = write_stop_transcript(folder)
    hook = hook_command() + ["hook", "Stop"]
    try:
        for n, dim in SIZES:
            plain, secret, _ = _stores(folder, n, dim, key)
            os.unlink(secret + ".full.json")
            server = EmbeddingServer(width=dim)
            try:
                off_plain = clean_env(home, plain)
                off = dict(off_plain, MEMORY_FILE=secret, TOLVANE_ENCRYPTION_KEY=key)
                on = dict(off, OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=server.openai_url)
                count = [0]

                def new_session():
                    count[0] += 1
                    return json.dumps({"session_id": f"bench-new-{count[0]}", "cwd": "/home/dev/" + PROJECT,
                                       "transcript_path": transcript}).encode()

                refresh = json.dumps({"session_id": "bench-refresh", "cwd": "/home/dev/" + PROJECT,
                                      "transcript_path": transcript}).encode()
                for env in (off, on, off_plain):
                    for stdin in (refresh, new_session()):
                        check = subprocess.run([sys.executable, "-c", STOP_CHECK], input=stdin,
                                               capture_output=True, env=env)
                        if check.returncode != 0 or check.stderr != b"False":
                            raise RuntimeError(f"the stop hook loaded the repository or the encryption package: "
                                               f"{check.stderr.decode()[-400:]}")
                label = f"{n:,} x {dim} ({os.path.getsize(secret) / 1e6:.0f} MB encrypted)"
                cases = [("new, embeddings off", hook, off, None), ("refresh, embeddings off", hook, off, refresh),
                         ("new, embeddings on", hook, on, None), ("refresh, embeddings on", hook, on, refresh),
                         ("plain file, new", hook, off_plain, None),
                         ("floor", [sys.executable, "-c", FLOOR, secret], off, b""),
                         ("pass", [sys.executable, "-c", "pass"], off, b"")]
                runs = STOP_RUNS if n < 50_000 else max(2, STOP_RUNS // 3)
                med = stop_medians(cases, runs, new_session)
                for name, _, _, _ in cases[:4]:
                    yield (f"cold Stop, encrypted ({name}) p50, {label}", med[name], med["floor"],
                           "vs decrypt + encrypt + write (cryptography)")
                    yield (f"cold Stop, encrypted ({name}) p50, {label}", med[name], med["plain file, new"],
                           "vs the plain file's stop")
                    yield (f"cold Stop, encrypted ({name}) p50, {label}", med[name], med["pass"],
                           "vs python -c pass")
                peaks = {name: stop_peak_mb(argv, env, new_session() if stdin is None else stdin)
                         for name, argv, env, stdin in cases[:6]}
                print(f"    peak memory, cold Stop {label}: " + ", ".join(f"{k} {v:.0f} MB" for k, v in peaks.items())
                      + f"; the file {os.path.getsize(secret) / 1e6:.0f} MB", flush=True)
            finally:
                server.close()
                for path in pathlib.Path(folder).glob(f"*-{n}.json*"):
                    path.unlink()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
