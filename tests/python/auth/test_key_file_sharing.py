"""One key file shared by registries in several processes: no change of one is lost by another's save."""
import pathlib
import json
import logging
import os
import subprocess
import sys
import textwrap
import time

import pytest

from tolvane.auth.key_registry import KeyRegistry


def run_python(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def start_python(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


WRITER = """
    import json, sys
    from tolvane.auth.key_registry import KeyRegistry
    path, w, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    r = KeyRegistry(path)
    made = []
    for i in range(n):
        key, tok = r.create_token(f"{w}-{i}")
        made.append((key, tok.token_id))
        if i % 3 == 1:
            assert r.revoke_token(made[i - 1][1])
        if i % 4 == 3:
            assert r.delete_token(made[i - 2][1])
        assert r.validate_token(made[i][0]) is not None
    print(json.dumps(made))
    """


def test_registries_in_several_processes_lose_no_change(tmp_path):
    path = str(tmp_path / "tokens.json")
    procs = [start_python(WRITER, path, w, 30) for w in "abcd"]
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=180)
        assert p.returncode == 0, err
        outs.append(json.loads(out))
    on_disk = json.loads(pathlib.Path(path).read_text())
    for made in outs:
        for i, (key, tid) in enumerate(made):
            deleted = i % 4 == 1 and i + 2 < len(made)
            revoked = i % 3 == 0 and i + 1 < len(made)
            assert (tid in on_disk) == (not deleted)
            if not deleted:
                assert on_disk[tid]["is_active"] is (not revoked)
                assert on_disk[tid]["last_used"] is not None
    final = KeyRegistry(path)
    assert len(final.tokens) == sum(1 for made in outs for i in range(len(made)) if not (i % 4 == 1 and i + 2 < 30))


def test_a_revocation_elsewhere_holds_after_this_registry_saves(tmp_path):
    path = str(tmp_path / "tokens.json")
    mine = KeyRegistry(path)
    key, tok = mine.create_token("shared")
    key2, tok2 = mine.create_token("doomed")
    run_python("""
        import sys
        from tolvane.auth.key_registry import KeyRegistry
        r = KeyRegistry(sys.argv[1])
        assert r.revoke_token(sys.argv[2]) and r.delete_token(sys.argv[3])
        """, path, tok.token_id, tok2.token_id)
    # The stale map still calls the key active; accepting it would undo the revocation.
    assert mine.validate_token(key) is None and mine.validate_token(key2) is None
    assert tok.is_active is False and tok2.token_id not in mine.tokens
    other_key, _ = mine.create_token("after")
    again = KeyRegistry(path)
    assert again.validate_token(key) is None and again.get_token(tok2.token_id) is None
    assert again.validate_token(other_key).name == "after"


def test_a_field_released_while_the_file_is_read_again_may_drop_its_record(tmp_path):
    # Reading the file again brings a kept record up to date field by field;
    # its old metadata's __del__ removes the record from the map, which held
    # it last.
    out = run_python("""
        import sys
        from tolvane.auth.key_registry import KeyRegistry
        path = sys.argv[1]
        first = KeyRegistry(path)
        _, token = first.create_token("a")
        held = token.token_id
        del token

        class Dying:
            def __del__(self):
                del first.tokens[held]

        first.tokens[held].metadata = {"x": Dying()}
        KeyRegistry(path).create_token("b")
        first.create_token("c")
        print(sorted(t.name for t in first.tokens.values()))
        """, tmp_path / "tokens.json")
    assert out.strip() == "['b', 'c']"


def test_a_change_here_applies_to_keys_issued_elsewhere(tmp_path, clock):
    path = str(tmp_path / "tokens.json")
    mine = KeyRegistry(path)
    limited_key, limited = mine.create_token("limited", rate_limit=1)
    assert mine.validate_token(limited_key) is limited
    new_key = run_python("""
        import sys
        from tolvane.auth.key_registry import KeyRegistry
        print(KeyRegistry(sys.argv[1]).create_token("theirs")[0])
        """, path).strip()
    # A key this registry does not know makes it read the changed file.
    assert mine.validate_token(new_key).name == "theirs"
    mine.update_token(limited.token_id, name="limited!")
    # Read again, the records this registry held are the same objects, their
    # request windows included.
    assert mine.get_token(limited.token_id) is limited
    assert mine.validate_token(limited_key) is None
    clock.advance(61)
    assert mine.validate_token(limited_key) is limited


def test_a_change_without_the_lock_writes_nothing(tmp_path, caplog):
    path = tmp_path / "tokens.json"
    registry = KeyRegistry(str(path))
    key, tok = registry.create_token("first")
    before = path.read_bytes()
    lock = tmp_path / "tokens.json.lock"
    lock.unlink()
    lock.mkdir()  # what a stray mkdir or a restore leaves; a missing permission is alike
    said = f"[Errno 21] Is a directory: '{lock}'. The key file {path} was not written."
    with caplog.at_level(logging.ERROR, logger="tolvane.auth.key_registry"):
        # A key that could not be written is not handed out; a revocation is logged and kept in memory.
        with pytest.raises(IsADirectoryError) as refused:
            registry.create_token("second")
        assert registry.revoke_token(tok.token_id)
    assert str(refused.value) == said
    assert [r.getMessage() for r in caplog.records] == [f"Error saving tokens: {said}"]
    assert path.read_bytes() == before
    assert [t.name for t in registry.tokens.values()] == ["first"] and registry.validate_token(key) is None


def test_a_key_issued_elsewhere_validates_within_a_second(tmp_path):
    path = str(tmp_path / "tokens.json")
    server = KeyRegistry(path)
    server.create_token("worker's own")
    assert server.validate_token("qor_" + "x" * 43) is None  # an unknown key was just looked at
    key = run_python("""
        import sys
        from tolvane.auth.key_registry import KeyRegistry
        print(KeyRegistry(sys.argv[1]).create_token("from the admin")[0])
        """, path).strip()
    # The last look comes after the second is up, however late a loaded
    # machine lets this loop run.
    deadline = time.monotonic() + 1.0
    while True:
        late = time.monotonic() >= deadline
        if (tok := server.validate_token(key)) is not None or late:
            break
        time.sleep(0.02)
    assert tok is not None and tok.name == "from the admin"
