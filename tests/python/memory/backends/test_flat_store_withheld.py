"""A memory file the store cannot read for a reason other than its content (it
looks encrypted and no key was given, or this user may not read it) is never
moved aside and never written over: the store starts empty, says why once, and
every write of it fails with the file, the cause and the next step. Write
failures name the folder and what to do."""
import json
import os

import pytest

from as_nobody import nobody_folder, run_json
from tolvane.memory.backends import FileStorageBackend
from tolvane.utils.encryption import FileEncryptor

KEY_SETTING = "TOLVANE_ENCRYPTION_KEY, or MemoryConfig's encryption_key"
RECORDS = [{"id": f"m{i}", "summary": f"zebracanary gateway retry {i}", "tags": ["kafka"]} for i in range(5)]

# What a user meets through the library: the store itself, and the
# repository's save over a store of its own (False and one line).
USER = """
    import json, sys
    from as_nobody import become
    from tolvane.memory.backends import FileStorageBackend
    from tolvane.memory.repository import MemoryRepository
    import tolvane.utils.encryption
    path, key, who = sys.argv[1], None if sys.argv[2] == "-" else sys.argv[2], sys.argv[3]
    # Imported first: the interpreter's own files may lie where nobody cannot read.
    said = become(who)
    store = FileStorageBackend(path, enable_embeddings=False)
    out = {"loaded": len(store.all_records()), "said at load": said[:]}
    del said[:]
    for name, write in [("add", lambda: store.add({"id": "new", "summary": "written in the clear"})),
                        ("update", lambda: store.update("m1", {"summary": "patched"})),
                        ("add_batch", lambda: store.add_batch([{"id": "b", "summary": "batch"}]))]:
        try:
            write()
            out[name] = None
        except OSError as e:
            out[name] = [type(e).__name__, e.errno, str(e)]
    out["said at the writes"] = said[:]
    del said[:]
    repo = MemoryRepository(memory_file=path, enable_embeddings=False, encryption_key=key)
    out["saved"] = repo.save({"id": "c", "summary": "a conversation"})
    out["said by the repository"] = said
    print(json.dumps(out))
    """


@pytest.fixture
def folder():
    """A folder the user nobody may write."""
    yield from nobody_folder("tolvane-withheld-")


def run_as(who, path, key="-"):
    return run_json(USER, path, key, who, drop=["TOLVANE_ENCRYPTION_KEY"])


def encrypted(path, secret):
    path.write_bytes(FileEncryptor(secret).encrypt_text(json.dumps(RECORDS)))


def unreadable(path, secret):
    # Another owner's file, which nobody may not read: the folder is nobody's,
    # so the store could rename it aside if it wanted to.
    path.write_text(json.dumps(RECORDS))
    path.chmod(0o600)


CASES = {
    # No key at all, and the empty key of "$(cat keyfile)" when the key file is missing.
    "encrypted, no key": (encrypted, "-", "root"),
    "encrypted, an empty key": (encrypted, "", "root"),
    "another owner's file": (unreadable, "-", "nobody"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_file_the_store_cannot_read_is_neither_moved_nor_written(folder, case):
    make, key, who = CASES[case]
    path = folder / "memoria.json"
    secret = FileEncryptor.generate_key()
    make(path, secret)
    before = path.read_bytes()
    got = run_as(who, path, key)
    # Nothing moved, nothing written beside it or over it.
    assert sorted(p.name for p in folder.iterdir()) == ["memoria.json", "memoria.json.lock"]
    assert path.read_bytes() == before

    if make is encrypted:
        warning = (f"WARNING The memory file {path} looks encrypted and the store has no key: its records are not "
                   f"loaded, and nothing is written over it. Give the store the key it was written with "
                   f"({KEY_SETTING}).")
        refusal = ["OSError", None, f"The memory file {path} looks encrypted and the store has no key, so nothing "
                                    f"was written over it: give the store the key it was written with "
                                    f"({KEY_SETTING})."]
    else:
        warning = (f"WARNING Error loading file: [Errno 13] Permission denied: '{path}'. The records of {path} are "
                   f"not loaded, and nothing is written over the file until it can be read: give this user read "
                   f"and write access to it (its mode or owner).")
        refusal = ["PermissionError", 13, f"[Errno 13] Permission denied: '{path}'. The memory file {path} could "
                                          f"not be read, so nothing was written over it: give this user read and "
                                          f"write access to it (its mode or owner)."]
    # Said once at the load, not again when each write looks at the file anew.
    assert got["loaded"] == 0 and got["said at load"] == [warning]
    assert (got["add"], got["add_batch"]) == (refusal, refusal)
    assert got["update"] is None  # the record is not in memory: nothing to write
    assert got["said at the writes"] == []
    # The repository turns the refusal into False and one line, as any failed write.
    assert got["saved"] is False
    assert got["said by the repository"] == [warning, f"ERROR Error saving memory: {refusal[2]}"]

    # Given what it lacked, the store reads every record and keeps them all.
    if make is encrypted:
        store = FileStorageBackend(str(path), encryptor=FileEncryptor(secret), enable_embeddings=False)
    else:
        path.chmod(0o644)
        os.chown(folder / "memoria.json.lock", 0, 0)  # the store takes no other user's lock file
        store = FileStorageBackend(str(path), enable_embeddings=False)
    store.add({"id": "new", "summary": "s"})
    assert [r["id"] for r in store.all_records()] == [r["id"] for r in RECORDS] + ["new"]


@pytest.mark.parametrize("case", ["a folder that does not exist", "a folder nobody may write"])
def test_a_write_that_fails_names_the_folder_and_the_next_step(folder, case):
    if case == "a folder that does not exist":
        where, who = folder / "missing", "root"
        cause = f"[Errno 2] No such file or directory: '{where}/memoria.json.lock'"
        step = f"the folder {where} does not exist; create it, or choose a file in a folder that exists."
    else:
        where, who = folder / "root's", "nobody"
        where.mkdir(mode=0o755)
        cause = f"[Errno 13] Permission denied: '{where}/memoria.json.lock'"
        step = f"give this user write access to the folder {where} (its mode or owner)."
    path = where / "memoria.json"
    got = run_as(who, path)
    message = f"{cause}. The memory file {path} was not written: {step}"
    assert got["loaded"] == 0 and got["said at load"] == []
    assert got["add"][2] == message and got["add_batch"][2] == message
    assert got["saved"] is False and got["said by the repository"] == [f"ERROR Error saving memory: {message}"]
    assert not path.exists()
