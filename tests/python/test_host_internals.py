"""The interpreter's object layouts (sets, lists, dicts, tuples) are read in
src/bindings/common/ alone: a module elsewhere asks a named helper there, so a
new interpreter version that changes a layout is met in one folder."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINDINGS = ROOT / "src" / "bindings"
# The structs themselves, and the fields only they have.
LAYOUT = re.compile(r"\bPy(?:Set|List|Dict|Tuple)Object\b|->\s*(?:ob_item|weakreflist|ma_[a-z_]+)\b")


def test_no_module_outside_common_reads_a_container_layout():
    found = []
    for path in sorted(BINDINGS.rglob("*.[ch]pp")):
        if path.parent.name == "common":
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//", 1)[0]
            if LAYOUT.search(code):
                found.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert not found, "\n".join(found)


def test_every_native_section_is_one_that_stops_cleanly_at_exit():
    """A scope that lets go of the interpreter lock is a WithoutGil: nanobind's
    own would end the process when a daemon thread leaves it while the
    interpreter finalises."""
    found = [f"{path.relative_to(ROOT)}:{number}"
             for path in sorted(BINDINGS.rglob("*.[ch]pp"))
             for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
             if re.search(r"\bgil_scoped_release\b|\bPy_BEGIN_ALLOW_THREADS\b|\bPyEval_SaveThread\b",
                          line.split("//", 1)[0]) and path.name != "without_gil.hpp"]
    assert not found, "\n".join(found)
