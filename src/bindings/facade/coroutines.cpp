// The coroutine forms of search, saving and both chats.
//
// Each is a plain method that checks its arguments at once (so a wrong one
// raises before any coroutine exists) and returns a coroutine of the host's
// own kind, marked so that inspect and asyncio recognise the method as a
// coroutine function. The coroutine bodies are a few lines of host code that
// only sequence the awaits; every step they take is a native step shared with
// the plain operations. Only the repository's search and save go to a worker
// thread (through the module's run_sync, read at each use); the agent's
// coroutines are awaited directly.
#include "facade/facade.hpp"

namespace tolvane::facade::bind {
namespace py = tolvane::py;

namespace {

const char* const kBodies = R"PY(
import inspect


async def search_async(self, query, method, limit, user_id, session_id, tenant_id, as_of):
    method, tenant_id = _search_defaults(self, method, tenant_id)
    hits = await _facade.run_sync(self._repository.search, query, method=method, limit=limit, user_id=user_id,
                                  session_id=session_id, tenant_id=tenant_id, as_of=as_of)
    return _check_list(hits)


async def chat_async(self, message, include_memory, method, user_id, session_id, tenant_id):
    context = None
    if include_memory and self.config.background_memory_enabled:
        hits = await self.search_async(message, method=method, user_id=user_id, session_id=session_id,
                                       tenant_id=tenant_id)
        context = _context_of(self, hits)
    return _check_str(await self._agent.chat_async(message, context=context))


async def chat_with_history_async(self, messages, include_memory, method, user_id, session_id, tenant_id):
    if include_memory and self.config.background_memory_enabled:
        query = _history_query(messages)
        if query:
            hits = await self.search_async(query, method=method, user_id=user_id, session_id=session_id,
                                           tenant_id=tenant_id)
            if hits:
                messages = _with_context(messages, _context_of(self, hits))
    return _check_str(await self._agent.chat_with_history_async(messages))


async def save_conversation_async(self, messages, user_id, session_id, tenant_id, summary, tags, entities,
                                  key_points, origin):
    tenant_id = _fill_tenant(self, tenant_id)
    if summary is not None:
        record = _precomputed_record(self, messages, summary, user_id, session_id, tenant_id, tags, entities,
                                     key_points)
    else:
        record = await self._agent.process_conversation_async(messages, user_id=user_id, session_id=session_id,
                                                              tenant_id=tenant_id)
    if not _stamp_record(self, record, origin):
        return False
    return await _facade.run_sync(self._repository.save, record)


def coroutine_method(name, check, body, doc):
    def method(self, /, *args, **kwargs):
        return body(self, *check(self, args, kwargs))

    method.__name__ = name
    method.__qualname__ = "Tolvane." + name
    method.__module__ = _facade.__name__
    method.__doc__ = doc
    return inspect.markcoroutinefunction(method)
)PY";

nb::tuple checked(const char* name, const std::vector<Param>& params, std::initializer_list<size_t> first,
                  nb::handle args, nb::handle kwargs) {
    auto a = py::parse_args(name, args, kwargs, params, first);
    nb::list out;
    for (auto& v : a) out.append(v);
    return nb::tuple(out);
}

}  // namespace

void register_coroutines(nb::module_& m, nb::class_<Facade>& cls) {
    nb::dict ns;
    ns["__builtins__"] = nb::handle(PyEval_GetBuiltins());
    ns["__name__"] = nb::str("tolvane.core.tolvane._coroutines");
    ns["_facade"] = m;
    // Native steps; their arguments may be None, so each takes its arguments whole.
    auto step = [&](const char* name, auto fn) { ns[name] = nb::cpp_function([fn](nb::args a) { return fn(a); }); };
    step("_search_defaults", [](nb::args a) {
        Facade& f = facade_of(a[0]);
        nb::object method = fill_method(f, a[1]);
        return nb::make_tuple(method, fill_tenant(f, a[2]));
    });
    step("_fill_tenant", [](nb::args a) { return fill_tenant(facade_of(a[0]), a[1]); });
    step("_context_of", [](nb::args a) { return context_of(facade_of(a[0]), a[1]); });
    step("_history_query", [](nb::args a) { return history_query(a[0]); });
    step("_with_context", [](nb::args a) { return with_context(a[0], a[1]); });
    step("_precomputed_record", [](nb::args a) {
        return precomputed_record(facade_of(a[0]), a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    });
    step("_stamp_record", [](nb::args a) { return nb::bool_(stamp_record(facade_of(a[0]), a[1], a[2])); });
    step("_check_list", [](nb::args a) { return py::check_result(a[0], Kind::List); });
    step("_check_str", [](nb::args a) { return py::check_result(a[0], Kind::Str); });

    PyObject* code = Py_CompileString(kBodies, "<tolvane.core.tolvane coroutines>", Py_file_input);
    if (!code) throw nb::python_error();
    PyObject* done = PyEval_EvalCode(code, ns.ptr(), ns.ptr());
    Py_DECREF(code);
    if (!done) throw nb::python_error();
    Py_DECREF(done);

    nb::object make = ns["coroutine_method"];
    auto install = [&](const char* name, nb::object check, const char* doc) {
        cls.attr(name) = make(name, check, ns[name], doc);
    };
    install("search_async",
            nb::cpp_function([](nb::args a) { return checked("search_async", search_params(), {2}, a[1], a[2]); }),
            "Coroutine form of search: arguments are checked now; the configuration is read and the repository "
            "searched (on a worker thread) when it is awaited.");
    install("save_conversation_async",
            nb::cpp_function([](nb::args a) {
                return checked("save_conversation_async", save_conversation_params(), {}, a[1], a[2]);
            }),
            "Coroutine form of save_conversation: the agent's distilling coroutine is awaited directly, the "
            "repository's save runs on a worker thread.");
    install("chat_async",
            nb::cpp_function([](nb::args a) { return checked("chat_async", chat_params(false), {1}, a[1], a[2]); }),
            "Coroutine form of chat: awaits search_async, then the agent's chat_async.");
    install("chat_with_history_async",
            nb::cpp_function([](nb::args a) {
                return checked("chat_with_history_async", chat_params(true), {1}, a[1], a[2]);
            }),
            "Coroutine form of chat_with_history: awaits search_async, then the agent's "
            "chat_with_history_async.");
}

}  // namespace tolvane::facade::bind
