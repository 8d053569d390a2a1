// The coroutine forms of search, saving and both chats: declared and checked
// here like the plain operations (a wrong argument raises before any
// coroutine exists); each returns the coroutine of its body in
// tolvane/core/_coroutines.py, which marks them as coroutine functions. The
// native steps the bodies take are the ones the plain operations share.
#include "common/declare.hpp"
#include "facade/facade.hpp"

namespace tolvane::facade::bind {
namespace py = tolvane::py;

namespace {

// The bodies' module, looked up by name on every call.
constexpr const char* kBodies = "tolvane.core._coroutines";

// The arguments reach here already checked by the declaration and are passed on positionally, in
// the order the Python body takes them.
nb::object search_async(nb::handle self, nb::str query, nb::handle method, nb::handle limit, nb::handle user_id,
                        nb::handle session_id, nb::handle tenant_id, nb::handle as_of) {
    return py::module_attr(kBodies, "search_async")(self, query, method, limit, user_id, session_id, tenant_id,
                                                    as_of);
}

nb::object chat_async(nb::handle self, nb::str message, nb::handle include_memory, nb::handle method,
                      nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    return py::module_attr(kBodies, "chat_async")(self, message, include_memory, method, user_id, session_id,
                                                  tenant_id);
}

nb::object chat_with_history_async(nb::handle self, nb::list messages, nb::handle include_memory,
                                   nb::handle method, nb::handle user_id, nb::handle session_id,
                                   nb::handle tenant_id) {
    return py::module_attr(kBodies, "chat_with_history_async")(self, messages, include_memory, method, user_id,
                                                               session_id, tenant_id);
}

// Positional order matters: summary comes after tenant_id here, which the body's signature must
// match.
nb::object save_conversation_async(nb::handle self, nb::list messages, nb::handle user_id, nb::handle session_id,
                                   nb::handle tenant_id, nb::handle summary, nb::handle tags, nb::handle entities,
                                   nb::handle key_points, nb::handle origin) {
    nb::object body = py::module_attr(kBodies, "save_conversation_async");
    return body(self, messages, user_id, session_id, tenant_id, summary, tags, entities, key_points, origin);
}

// The native steps of the bodies.
nb::object steps() {
    nb::dict s;
    // Fills the method before the tenant and returns both as one tuple, so a body needs a single
    // call.
    s["search_defaults"] = nb::cpp_function(
        [](nb::handle self, nb::handle method, nb::handle tenant_id) {
            Facade& f = facade_of(self);
            nb::object m = fill_method(f, method);
            return nb::make_tuple(m, fill_tenant(f, tenant_id));
        },
        nb::arg("self"), nb::arg("method").none(), nb::arg("tenant_id").none());
    s["fill_tenant"] = nb::cpp_function(
        [](nb::handle self, nb::handle tenant_id) { return fill_tenant(facade_of(self), tenant_id); },
        nb::arg("self"), nb::arg("tenant_id").none());
    s["context_of"] = nb::cpp_function(
        [](nb::handle self, nb::handle hits) { return context_of(facade_of(self), hits); }, nb::arg("self"),
        nb::arg("hits").none());
    s["history_query"] = nb::cpp_function([](nb::handle messages) { return history_query(messages); },
                                          nb::arg("messages"));
    s["with_context"] = nb::cpp_function(
        [](nb::handle messages, nb::handle context) { return with_context(messages, context); },
        nb::arg("messages"), nb::arg("context"));
    s["precomputed_record"] = nb::cpp_function(
        [](nb::handle self, nb::handle messages, nb::handle summary, nb::handle user_id, nb::handle session_id,
           nb::handle tenant_id, nb::handle tags, nb::handle entities, nb::handle key_points) {
            return precomputed_record(facade_of(self), messages, summary, user_id, session_id, tenant_id, tags,
                                      entities, key_points);
        },
        nb::arg("self"), nb::arg("messages"), nb::arg("summary"), nb::arg("user_id").none(),
        nb::arg("session_id").none(), nb::arg("tenant_id").none(), nb::arg("tags").none(),
        nb::arg("entities").none(), nb::arg("key_points").none());
    s["stamp_record"] = nb::cpp_function(
        [](nb::handle self, nb::handle record, nb::handle origin) {
            return stamp_record(facade_of(self), record, origin);
        },
        nb::arg("self"), nb::arg("record").none(), nb::arg("origin").none());
    // check_list and check_str apply py::check_result with the list or str kind to a value the
    // bodies produce, None included.
    s["check_list"] = nb::cpp_function([](nb::handle v) { return py::check_result(v, Kind::List); },
                                       nb::arg("value").none());
    s["check_str"] = nb::cpp_function([](nb::handle v) { return py::check_result(v, Kind::Str); },
                                      nb::arg("value").none());
    // SimpleNamespace(**s) turns each dict key into an attribute of the namespace.
    return py::module_attr("types", "SimpleNamespace")(**s);
}

}  // namespace

// Declares the four coroutine methods on the Facade class, then hands the class, module and steps
// to the bodies' install.
void bind_coroutines(nb::module_& m, nb::class_<Facade>& cls) {
    py::def(cls,
            {.name = "search_async",
             .params = search_params(),
             .returns = "collections.abc.Coroutine[typing.Any, typing.Any, list[dict[str, typing.Any]]]",
             .first = {2}},
            &search_async,
            "Coroutine form of search: arguments are checked now; the configuration is read and the repository "
            "searched (on a worker thread) when it is awaited.");
    py::def(cls,
            {.name = "save_conversation_async",
             .params = save_conversation_params(),
             .returns = "collections.abc.Coroutine[typing.Any, typing.Any, bool]"},
            &save_conversation_async,
            "Coroutine form of save_conversation: the agent's distilling coroutine is awaited directly, the "
            "repository's save runs on a worker thread.");
    py::def(cls,
            {.name = "chat_async",
             .params = chat_params(false),
             .returns = "collections.abc.Coroutine[typing.Any, typing.Any, str]",
             .first = {1}},
            &chat_async, "Coroutine form of chat: awaits search_async, then the agent's chat_async.");
    py::def(cls,
            {.name = "chat_with_history_async",
             .params = chat_params(true),
             .returns = "collections.abc.Coroutine[typing.Any, typing.Any, str]",
             .first = {1}},
            &chat_with_history_async,
            "Coroutine form of chat_with_history: awaits search_async, then the agent's "
            "chat_with_history_async.");
    // install runs after all four definitions, so the methods it receives on the class already
    // exist.
    py::module_attr(kBodies, "install")(cls, m, steps());
}

}  // namespace tolvane::facade::bind
