"""inspect.signature for the native functions and methods.

Each native entry point publishes its signature as text ("def f(x: str, n: int
= 5) -> list") in ``__nb_signature__``; the native function types read it back
through ``__signature__``, which inspect, help() tools and editors consult.
Only a function type without a ``__signature__`` of its own reads it here
(errors.cpp installs the readers); once nanobind serves signatures itself,
nothing reads this module and it goes.
"""
from __future__ import annotations

import ast
import inspect
from typing import Any

def _default(node: ast.expr | None) -> Any:
    if node is None:
        return inspect.Parameter.empty
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ...


def _parse(text: str) -> inspect.Signature:
    fn = ast.parse(text + ": ...").body[0]
    assert isinstance(fn, ast.FunctionDef)
    a = fn.args
    params = []
    positional = a.posonlyargs + a.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, arg in enumerate(positional):
        kind = inspect.Parameter.POSITIONAL_ONLY if i < len(a.posonlyargs) else inspect.Parameter.POSITIONAL_OR_KEYWORD
        params.append(inspect.Parameter(arg.arg, kind, default=_default(defaults[i]),
                                        annotation=ast.unparse(arg.annotation) if arg.annotation else
                                        inspect.Parameter.empty))
    if a.vararg:
        params.append(inspect.Parameter(a.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append(inspect.Parameter(arg.arg, inspect.Parameter.KEYWORD_ONLY, default=_default(d),
                                        annotation=ast.unparse(arg.annotation) if arg.annotation else
                                        inspect.Parameter.empty))
    if a.kwarg:
        params.append(inspect.Parameter(a.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    returns = ast.unparse(fn.returns) if fn.returns else inspect.Signature.empty
    return inspect.Signature(params, return_annotation=returns)


def function_signature(func: Any) -> inspect.Signature | None:
    """The signature a native function publishes (its first, for overloads)."""
    overloads = getattr(func, "__nb_signature__", None)
    if not overloads:
        return None
    text = overloads[0][0]
    # Defaults nanobind renders itself are placeholders "\N" into the tuple.
    values = overloads[0][2] or ()
    for i, value in enumerate(values):
        text = text.replace("\\%d" % i, repr(value) if isinstance(value, (int, float, str, bool, type(None)))
                            else "...")
    return _parse(text)


def bound_signature(method: Any) -> inspect.Signature:
    """The signature of a method bound to its instance: its function's,
    whichever serves it, without `self`."""
    sig = inspect.signature(method.__func__)
    return sig.replace(parameters=list(sig.parameters.values())[1:])
