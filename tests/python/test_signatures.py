"""Every declared entry point shows its parameters: inspect.signature gives
the names, kinds and defaults its stub holds, the stubs are what the modules
generate, and the argument errors keep the host's wording."""
import ast
import importlib
import importlib.machinery
import importlib.util
import inspect
import os
import pathlib
import subprocess
import sys
import types

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "stubs"


def _declared_modules():
    loader = importlib.machinery.SourceFileLoader("stubs_script", str(SCRIPT))
    spec = importlib.util.spec_from_loader("stubs_script", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod.MODULES


MODULES = _declared_modules()


def _stub_defs(module):
    """(qualified name -> ast.FunctionDef) of a module's stub."""
    path = pathlib.Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    tree = ast.parse(path.read_text(encoding="utf-8"))
    defs = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            defs[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    defs[f"{node.name}.{item.name}"] = item
    return defs


def _shape(fn):
    """(name, kind, default text) of each parameter of a stub's def."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    shape = [(p.arg, "POSITIONAL_OR_KEYWORD", d and ast.unparse(d)) for p, d in zip(positional, defaults)]
    if a.vararg:
        shape.append((a.vararg.arg, "VAR_POSITIONAL", None))
    shape += [(p.arg, "KEYWORD_ONLY", d and ast.unparse(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        shape.append((a.kwarg.arg, "VAR_KEYWORD", None))
    return shape


def _live_shape(sig):
    def text(default):
        return None if default is inspect.Parameter.empty else "..." if default is ... else repr(default)

    return [(p.name, p.kind.name, text(p.default)) for p in sig.parameters.values()]


def _public_callables(module):
    for name, value in vars(module).items():
        if name.startswith("__") or getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            for attr, member in vars(value).items():
                native = hasattr(member, "__nb_signature__")
                if native and (not attr.startswith("__") or attr in ("__init__", "__enter__", "__exit__")):
                    yield f"{name}.{attr}", member
        elif callable(value):
            yield name, value


@pytest.mark.parametrize("module_name", MODULES)
def test_every_callable_shows_the_signature_of_its_stub(module_name):
    module = importlib.import_module(module_name)
    stubs = _stub_defs(module)
    seen = 0
    for qualname, fn in _public_callables(module):
        sig = inspect.signature(fn)
        # Not the catch-all a function without a declaration shows.
        assert [p.kind for p in sig.parameters.values()][-2:] != [inspect.Parameter.VAR_POSITIONAL,
                                                                  inspect.Parameter.VAR_KEYWORD], qualname
        assert _live_shape(sig) == _shape(stubs[qualname]), qualname
        seen += 1
    assert seen


def _native_kinds():
    """One native function, method and bound method: nanobind's three function types."""
    from tolvane.memory import origin
    from tolvane.memory.backends.pg_store import PostgresVectorBackend

    return {"function": origin.resolve_origin, "method": PostgresVectorBackend.get,
            "bound method": PostgresVectorBackend.get.__get__(object())}


def _sources(obj):
    """The __signature__ attributes along obj's type, each named by who put it there."""
    found = [vars(k)["__signature__"] for k in type(obj).__mro__ if "__signature__" in vars(k)]
    def who(f):
        if isinstance(f, property) and getattr(f.fget, "__module__", None) == "tolvane._signatures":
            return "reader"
        # What a type defined in C declares of its own.
        return "nanobind" if isinstance(f, (types.GetSetDescriptorType, types.MemberDescriptorType)) else repr(f)

    return [(who(f), f) for f in found]


NATIVE_KINDS = _native_kinds()


@pytest.mark.parametrize("kind", [pytest.param(kind, id=f"{kind} by {'+'.join(who for who, _ in _sources(obj))}")
                                  for kind, obj in NATIVE_KINDS.items()])
def test_one_source_serves_each_function_type(kind):
    """nanobind's own __signature__ where its type has one, else the reader of
    the published text, never both; the id says which serves."""
    obj = NATIVE_KINDS[kind]
    sources = _sources(obj)
    assert len(sources) == 1, sources
    who, source = sources[0]
    assert who in ("reader", "nanobind")
    if who == "reader":
        assert inspect.signature(obj) == source.fget(obj)
        assert obj.__nb_signature__
    sig = inspect.signature(obj)
    assert [p.kind for p in sig.parameters.values()][-2:] != [inspect.Parameter.VAR_POSITIONAL,
                                                              inspect.Parameter.VAR_KEYWORD]


@pytest.mark.parametrize("kind", list(NATIVE_KINDS))
def test_help_shows_the_signature_once(kind):
    """help() prints a method's signature itself, from __signature__: its docstring
    leaves it out. A plain function or a bound method is data to help(), which
    prints its docstring alone, so there the signature stays in it."""
    import pydoc

    obj = NATIVE_KINDS[kind]
    name = obj.__name__
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert text.count(name + "(") == 1, text
    docstring = obj.__doc__
    assert docstring.startswith(name + "(") == (kind != "method")
    assert pydoc.getdoc(obj) == inspect.cleandoc(docstring)


def test_a_facade_method_reads_as_its_docstring():
    import pydoc

    from tolvane.core.tolvane import Tolvane

    assert Tolvane.search.__doc__.startswith("Searches the memories.\n")
    text = pydoc.render_doc(Tolvane, renderer=pydoc.plaintext)
    assert text.count("search(") == 1 and text.count("save_conversation(") == 1


def test_bound_methods_drop_self():
    from tolvane.memory.backends.pg_store import PostgresVectorBackend

    sig = inspect.signature(PostgresVectorBackend.get)
    assert list(sig.parameters)[0] == "self"
    # Bound to any object: binding checks nothing, and no connection is needed.
    bound = PostgresVectorBackend.get.__get__(object())
    assert list(inspect.signature(bound).parameters) == list(sig.parameters)[1:]


def test_stubs_are_what_the_modules_generate():
    package_root = pathlib.Path(importlib.import_module("tolvane").__file__).parents[1]
    env = dict(os.environ, PYTHONPATH=str(package_root))
    run = subprocess.run([sys.executable, str(SCRIPT), "--check"], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_package_is_marked_typed():
    package = pathlib.Path(importlib.import_module("tolvane").__file__).parent
    assert (package / "py.typed").is_file()


@pytest.mark.parametrize("call, message", [
    (lambda f: f.resolve_origin("a", "b"), "resolve_origin() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda f: f.resolve_origin(other="a"), "resolve_origin() got an unexpected keyword argument 'other'"),
    (lambda f: f.apply_source_origin({}, None, None),
     "apply_source_origin() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: f.apply_source_origin(), "apply_source_origin() missing 1 required positional argument: 'data'"),
    (lambda f: f.apply_source_origin({}, data={}), "apply_source_origin() got multiple values for argument 'data'"),
])
def test_arity_errors_keep_the_host_wording(call, message):
    from tolvane.memory import origin

    with pytest.raises(TypeError) as excinfo:
        call(origin)
    assert str(excinfo.value) == message


def test_a_type_made_without_nanobind_shows_its_declared_signature():
    from tolvane.graph import concept_graph
    from tolvane.graph.concept_graph import GraphEdge

    stub_init = _stub_defs(concept_graph)["GraphEdge.__init__"]
    assert _live_shape(inspect.signature(GraphEdge)) == _shape(stub_init)[1:]


# The docstring property of the native method type is reachable with any
# argument: it refuses one that is no native method instead of reading it as
# one. Run in a child: such a read ends the process it runs in.
FOREIGN_DOC_READS = """
from tolvane.graph.concept_graph import ConceptGraph

fget = type(ConceptGraph.clear).__dict__["__doc__"].fget
print(fget(ConceptGraph.clear) == ConceptGraph.clear.__doc__)
for x in (object(), "text" * 100, ConceptGraph(), len, ConceptGraph().clear):
    try:
        fget(x)
    except TypeError as e:
        refused = "doesn't apply to a" in str(e) and f"{type(x).__name__}' object" in str(e)
        print(type(x).__name__, "refused" if refused else e)
"""


def test_the_method_docstring_property_refuses_other_objects():
    from host_child import run_child

    assert run_child(FOREIGN_DOC_READS).splitlines() == [
        "True", "object refused", "str refused", "ConceptGraph refused", "builtin_function_or_method refused",
        "nb_bound_method refused"]


# Every method and property accessor of every native class, read from its
# class, called with an instance of another type first (and a few more
# arguments): each refuses with an exception; none reads the object as its
# own. The child prints each call before making it, so a crash names it.
FOREIGN_INSTANCES = """
import importlib, sys

for name in sys.argv[1:]:
    mod = importlib.import_module(name)
    for cname, cls in sorted(vars(mod).items()):
        if not isinstance(cls, type) or cls.__module__ != name:
            continue
        for aname, attr in sorted(vars(cls).items()):
            calls = [attr] if type(attr).__name__ == "nb_method" else []
            if isinstance(attr, property):
                calls = [f for f in (attr.fget, attr.fset, attr.fdel) if f is not None]
            for f in calls:
                for extra in range(4):
                    print(name, cname, aname, extra, flush=True)
                    try:
                        f(object(), *[object()] * extra)
                    except Exception:
                        pass
print("done")
"""


def test_native_methods_refuse_an_instance_of_another_type():
    from host_child import run_child
    from test_native_runtime import NINE

    assert run_child(FOREIGN_INSTANCES, *NINE).splitlines()[-1] == "done"
