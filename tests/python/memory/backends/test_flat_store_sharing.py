"""The flat-file store shared: writers in several processes, killed writers, and threads racing a search."""
import errno
import pathlib
import re
import json
import os
import signal
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from tolvane.memory.backends import FileStorageBackend
from tolvane.memory.repository import MemoryRepository
from tolvane.utils.encryption import FileEncryptor


def run_python(code, *args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def start_python(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if ".tmp-" in n)


# ---------------------------------------------------------------- several writing processes

WRITER = """
    import sys
    from tolvane.memory.backends import FileStorageBackend
    path, w, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    store = FileStorageBackend(path, enable_embeddings=False)
    for i in range(n):
        store.add({"id": f"{w}-{i}", "n": 0})
        if i % 3 == 2:
            assert store.update(f"{w}-{i - 1}", {"n": i})
            assert store.update("shared", {w: i})
        if i % 5 == 4:
            assert store.delete(f"{w}-{i - 3}")
    """


def expected_of(w, n):
    recs = {}
    for i in range(n):
        recs[f"{w}-{i}"] = 0
        if i % 3 == 2:
            recs[f"{w}-{i - 1}"] = i
        if i % 5 == 4:
            del recs[f"{w}-{i - 3}"]
    return recs


def test_writers_in_several_processes_lose_nothing(tmp_path):
    path = str(tmp_path / "memoria.json")
    FileStorageBackend(path, enable_embeddings=False).add({"id": "shared"})
    writers, n = ["a", "b", "c", "d"], 40
    procs = [start_python(WRITER, path, w, n) for w in writers]
    for p in procs:
        out, err = p.communicate(timeout=180)
        assert p.returncode == 0, err
    on_disk = {r["id"]: r for r in json.loads(pathlib.Path(path).read_bytes())}
    expected = {}
    for w in writers:
        expected.update(expected_of(w, n))
    assert sorted(on_disk) == sorted(list(expected) + ["shared"])
    assert all(on_disk[i]["n"] == v for i, v in expected.items())
    last = max(i for i in range(n) if i % 3 == 2)
    assert on_disk["shared"] == {"id": "shared", **{w: last for w in writers}}


FORMS = """
    import sys
    from tolvane.memory.backends import FileStorageBackend
    from tolvane.utils.encryption import FileEncryptor

    def options(form, key):
        return {"plain": {}, "lazy": {"lazy_load": True}, "encrypted": {"encryptor": FileEncryptor(key)},
                "toon": {"storage_format": "toon"}}[form]
    """
exec(textwrap.dedent(FORMS))


@pytest.mark.parametrize("form", ["plain", "lazy", "encrypted", "toon"])
def test_a_write_applies_to_what_another_process_committed(tmp_path, form):
    key = FileEncryptor.generate_key()
    path = str(tmp_path / ("memoria.toon" if form == "toon" else "memoria.json"))
    mine = FileStorageBackend(path, enable_embeddings=False, **options(form, key))
    mine.add({"id": "a", "embedding": [1.0, 0.0], "extra": "kept"})
    mine.add({"id": "gone", "embedding": [0.0, 1.0]})
    other = textwrap.dedent(FORMS) + textwrap.dedent("""
        s = FileStorageBackend(sys.argv[1], enable_embeddings=False, **options(sys.argv[2], sys.argv[3]))
        s.add({"id": "theirs", "embedding": [0.6, 0.8]})
        s.update("a", {"note": "theirs"})
        s.delete("gone")
        """)
    done = run_python(other, path, form, key)
    assert done.returncode == 0, done.stderr
    assert mine._reloads == 0
    mine.add({"id": "b"})
    assert mine._reloads == 1
    on_disk = FileStorageBackend(path, **{**options(form, key), "lazy_load": False}).memories
    assert [r["id"] for r in on_disk] == ["a", "theirs", "b"]
    assert on_disk[0] == {"id": "a", "embedding": [1.0, 0.0], "extra": "kept", "note": "theirs"}
    assert [r["id"] for r in mine.memories] == ["a", "theirs", "b"]
    hits = mine.vector_search([0.6, 0.8], top_k=5, threshold=0.99)
    assert [h["id"] for h in hits] == ["theirs"]
    # A file this store wrote last is not read again.
    mine.add({"id": "c"})
    assert mine._reloads == 1


def test_a_repository_sees_records_other_processes_saved(tmp_path):
    path = str(tmp_path / "memoria.json")
    repo = MemoryRepository(memory_file=path, enable_embeddings=False)
    repo.save({"id": "mine", "summary": "deploy the alpha service", "tags": ["alpha"]})
    repo._ensure_graph()
    other = """
        import sys
        from tolvane.memory.repository import MemoryRepository
        r = MemoryRepository(memory_file=sys.argv[1], enable_embeddings=False)
        r.save({"id": "theirs", "summary": "alpha service rollback", "tags": ["alpha"]})
        """
    assert run_python(other, path).returncode == 0
    repo.save({"id": "later", "summary": "unrelated", "tags": ["beta"]})
    assert sorted(r["id"] for r in repo.memories) == ["later", "mine", "theirs"]
    repo._ensure_graph()
    nodes = repo._concept_graph.nodes
    assert sorted(nodes) == ["later", "mine", "theirs"]
    assert all(nodes[i].memoria is r for r in repo.memories for i in [r["id"]])
    assert "theirs" in nodes["mine"].neighbors


# ---------------------------------------------------------------- killed writers

# The writer dies inside its write(2), at a known point: past a file-size limit
# of half the file the kernel sends SIGXFSZ, whose default action kills the
# process as a kill -9 or a power cut would at any other moment of a write.
# (Python ignores SIGXFSZ, so the writer restores the default first.)
KILLED_WRITER = """
    import os, resource, signal, sys
    from tolvane.memory.backends import FileStorageBackend
    from tolvane.auth.key_registry import KeyRegistry
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "store":
        s = FileStorageBackend(path, enable_embeddings=False)
        write = lambda: s.update("r0", {"i": 1})
    else:
        r = KeyRegistry(path)
        tid = next(iter(r.tokens))
        write = lambda: r.update_token(tid, rate_limit=7)
    limit = os.path.getsize(path) // 2
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    write()
    print("the write went through")
    """


def fill(kind, path):
    if kind == "store":
        s = FileStorageBackend(path, enable_embeddings=False)
        s.add_batch([{"id": f"r{i}", "text": f"{i:05d}" * 400} for i in range(200)])
        return lambda: s.add({"id": "next"})
    from tolvane.auth.key_registry import KeyRegistry
    template = KeyRegistry(path).create_token("n")[1].to_dict()
    ids = [f"tok_{i:016x}" for i in range(200)]
    with open(path, "w") as f:
        json.dump({i: dict(template, token_id=i, metadata={"pad": "x" * 2000}) for i in ids}, f, indent=2)
    return lambda: KeyRegistry(path).create_token("next")


@pytest.mark.parametrize("kind", ["store", "key registry"])
def test_leftovers_of_killed_writes_are_removed_before_the_next_write(tmp_path, kind):
    path = str(tmp_path / "memoria.json")
    next_write = fill(kind, path)
    before = pathlib.Path(path).read_bytes()
    killed = run_python(KILLED_WRITER, kind, path)
    assert killed.returncode == -signal.SIGXFSZ, (killed.stdout, killed.stderr[-2000:])
    # Killed inside the write: half a new copy beside the old file, which stays whole.
    [left] = temporaries(tmp_path)
    assert (tmp_path / left).stat().st_size == len(before) // 2
    assert pathlib.Path(path).read_bytes() == before
    next_write()
    assert temporaries(tmp_path) == []
    # A temporary file of another name is not this file's to remove.
    foreign = tmp_path / "memoria.json.other.tmp-0123456789ab"
    foreign.write_text("x")
    next_write()
    assert temporaries(tmp_path) == [foreign.name]


# ---------------------------------------------------------------- threads racing a search

RACE = """
    import os, random, sys, tempfile, threading
    from tolvane.memory.backends import FileStorageBackend, flat_store
    mode = sys.argv[1]
    rng = random.Random(1)
    # Vectors and indexes large enough that freed memory goes back to the system at once.
    dim, n = {"assign": (20000, 30), "load": (20000, 6)}.get(mode, (64, 30000))
    recs = [{"id": str(i), "embedding": [rng.random() for _ in range(dim)]} for i in range(n)]
    path = os.path.join(tempfile.mkdtemp(), "m.json")
    s = FileStorageBackend(path)
    s.memories = recs
    if mode == "load":
        s._save_to_file()
    if mode in ("assign", "load"):
        flat_store.FAISS_AVAILABLE = False
    else:
        s._build_faiss_index()
    q = recs[0]["embedding"]
    stop = False
    def churn():
        while not stop:
            if mode == "assign":
                s.memories = [dict(r) for r in recs]
            elif mode == "load":
                s._load()
            elif mode == "rebuild":
                s._build_faiss_index()
            else:
                s._update_faiss_index(q, "x")
    t = threading.Thread(target=churn)
    t.start()
    try:
        for _ in range(20 if mode == "load" else 120):
            if mode in ("assign", "load"):
                assert s.vector_search(q, top_k=3, threshold=-1.0)
            else:
                assert s._faiss_search(q, -1.0, 3)
    finally:
        stop = True
        t.join()
    print("ok")
    """


@pytest.mark.parametrize("mode", ["assign", "load", "rebuild", "update"])
def test_replacing_what_a_search_reads_while_it_runs(mode):
    done = run_python(RACE, mode, timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]


# ---------------------------------------------------------------- a lock file that cannot be opened
@pytest.mark.parametrize("change", [
    lambda s: s.add({"id": "b"}), lambda s: s.add_batch([{"id": "b"}]), lambda s: s.update("a", {"n": 2}),
    lambda s: s.delete("a"), lambda s: s.clear(),
])
def test_a_write_without_its_lock_is_refused(tmp_path, change):
    path = tmp_path / "memoria.json"
    store = FileStorageBackend(str(path), enable_embeddings=False)
    store.add({"id": "a", "n": 1})
    before = path.read_bytes()
    lock = tmp_path / "memoria.json.lock"
    lock.unlink()
    lock.mkdir()  # what a stray mkdir or a restore leaves; a missing permission is alike
    with pytest.raises(IsADirectoryError) as excinfo:
        change(store)
    assert str(excinfo.value) == f"[Errno 21] Is a directory: '{lock}'. The memory file {path} was not written."
    assert path.read_bytes() == before
    # As after any failed write, the change lives in memory and reaches the file with the next write.
    lock.rmdir()
    store.add({"id": "c"})
    assert FileStorageBackend(str(path), enable_embeddings=False).all_records() == store.all_records()


# A save into a folder the process cannot write: a read-only mount, or a folder
# without write permission for the user (the root user that runs the tests is
# not stopped by permission bits, so that side runs as nobody).
READ_ONLY = """
    import errno, json, logging, os, pathlib, subprocess, sys
    folder, way, lock_there = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    path = os.path.join(folder, "memoria.json")
    if way == "mount":
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
    from tolvane.memory.backends import FileStorageBackend
    from tolvane.memory.repository import MemoryRepository
    if way == "mount":
        FileStorageBackend(path, enable_embeddings=False).add({"id": "a"})
        if not lock_there:
            os.unlink(path + ".lock")
        subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
    elif os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    before = pathlib.Path(path).read_bytes()
    store = FileStorageBackend(path, enable_embeddings=False)
    try:
        store.add({"id": "b"})
        raised = None
    except OSError as e:
        raised = [errno.errorcode[e.errno], str(e)]
    said = []
    handler = logging.Handler()
    handler.emit = lambda r: said.append(r.getMessage())
    logging.getLogger("tolvane").addHandler(handler)
    saved = MemoryRepository(memory_file=path, enable_embeddings=False).save({"id": "c", "summary": "s"})
    print(json.dumps({"raised": raised, "saved": saved, "said": said,
                      "kept": pathlib.Path(path).read_bytes() == before, "records": len(store.all_records())}))
    """


@pytest.fixture
def open_folder():
    """A folder that the user nobody can reach (a test's own tmp_path lies in a folder only root enters)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tolvane-ro-"))
    folder.chmod(0o755)
    yield folder
    folder.chmod(0o755)
    for d in folder.iterdir():
        d.chmod(0o755)
    shutil.rmtree(folder)


def _read_only_folder(open_folder, way, lock_there):
    folder = open_folder / "ro"
    folder.mkdir()
    if way == "mount":
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
            pytest.skip("no mount namespace can be made here (unshare -rm fails)")
        return folder, ["unshare", "-rm"]
    path = folder / "memoria.json"
    FileStorageBackend(str(path), enable_embeddings=False).add({"id": "a"})
    if not lock_there:
        (folder / "memoria.json.lock").unlink()
    if os.geteuid() == 0:
        # The files are nobody's; the folder stays root's.
        for p in folder.iterdir():
            os.chown(p, 65534, 65534)
    folder.chmod(0o555)
    return folder, []


@pytest.mark.parametrize("lock_there", [False, True], ids=["no lock file", "a lock file"])
@pytest.mark.parametrize("way, cause", [("mount", "EROFS"), ("permission", "EACCES")])
def test_a_save_into_a_folder_that_cannot_be_written_reports_why_and_which_file(open_folder, way, cause, lock_there):
    folder, prefix = _read_only_folder(open_folder, way, lock_there)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(READ_ONLY), str(folder), way,
                           "1" if lock_there else "0"], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout)
    path = str(folder / "memoria.json")
    # The file that could not be made (the lock file, or when one is there the
    # new copy of the memory file), the folder, and what to do about it.
    errno_name, text = got["raised"]
    assert errno_name == cause
    made = re.escape(path) + (r"\.tmp-[0-9a-f]{12}" if lock_there else r"\.lock")
    cause_text, next_step = {
        "EROFS": ("Read-only file system", f"the folder {folder} is on a read-only file system; choose a file on one "
                                           "that can be written."),
        "EACCES": ("Permission denied", f"give this user write access to the folder {folder} (its mode or owner)."),
    }[cause]
    message = (rf"\[Errno {getattr(errno, cause)}\] {cause_text}: '{made}'\. The memory file {re.escape(path)} was "
               rf"not written: {re.escape(next_step)}")
    assert re.fullmatch(message, text)
    said = got["said"]
    assert len(said) == 1 and re.fullmatch("Error saving memory: " + message, said[0])
    assert got["saved"] is False and got["kept"] is True and got["records"] == 2
