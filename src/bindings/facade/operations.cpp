// The facade's operations: search and chat, saving, lifecycle and
// statistics, top memories; and the steps their coroutine forms share.
#include <cmath>

#include "common/declare.hpp"
#include "facade/facade.hpp"

namespace tolvane::facade::bind {
namespace py = tolvane::py;

namespace {

using py::call_method;
using py::interned;
using py::opt;
using py::req;

// obj.name through an interned name: settings are read on every call.
nb::object setting(nb::handle obj, const char* name) {
    // The interned name avoids building a new string on every read. Reading at each call means a
    // replaced config, or a changed field on it, takes effect on the next operation.
    return py::checked(PyObject_GetAttr(obj.ptr(), interned(name)));
}

}  // namespace

// ---------------------------------------------------------------- shared steps
nb::object fill_tenant(Facade& f, nb::handle tenant_id) {
    // Only None falls back to the configuration. An empty string tenant is passed on as given,
    // whereas fill_method treats an empty method as missing.
    if (!tenant_id.is_none()) return nb::borrow(tenant_id);
    return py::check_result(setting(f.config, "tenant_id"), Kind::Str);
}

nb::object fill_method(Facade& f, nb::handle method) {
    // Any true value is returned unchecked; None, an empty string or another false value takes the
    // configured background_memory_method, which must be text.
    if (truthy(method)) return nb::borrow(method);
    return py::check_result(setting(f.config, "background_memory_method"), Kind::Str);
}

nb::object context_of(Facade& f, nb::handle hits) {
    // None or an empty list of hits gives None without calling format_background, so the agent
    // receives no context at all.
    if (!truthy(hits)) return nb::none();
    nb::object context = f.repository.attr("format_background")(hits);
    // The count is computed only when debug is on; a length failure (-1) raises the pending Python
    // error.
    if (truthy(setting(f.config, "debug"))) {
        Py_ssize_t n = PyObject_Length(hits.ptr());
        if (n < 0) throw nb::python_error();
        logger().debug("Found %d relevant memories", nb::int_(n));
    }
    return context;
}

nb::object history_query(nb::handle messages) {
    nb::tuple items = snapshot(messages);
    // Walks from the end so the last message whose role is "user" wins. For example, [user "A",
    // assistant "B", user "C"] yields "C". A message with no role key never matches.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(items.size()) - 1; i >= 0; --i) {
        nb::handle m = items[static_cast<size_t>(i)];
        // A user message without a content key yields the interned empty text rather than None, so
        // callers must test for both.
        if (py::equals(py::get_or(m, "role"), "user")) return py::get_or(m, "content", interned(""));
    }
    return nb::none();
}

nb::object with_context(nb::handle messages, nb::handle context) {
    nb::list copies;
    // Each message is replaced by the result of its own copy method before any change. The later
    // assignment to "content" touches only the copy, not the caller's map.
    for (nb::handle m : snapshot(messages)) copies.append(m.attr("copy")());
    // Scans backwards and breaks after the first user copy, so exactly one message, the last user
    // one, gets the context. With no user message the copies come back unchanged.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(copies)) - 1; i >= 0; --i) {
        nb::object c = copies[static_cast<size_t>(i)];
        if (!py::equals(py::get_or(c, "role"), "user")) continue;
        nb::object content = py::get_or(c, "content", interned(""));
        // PyNumber_Add joins the existing content and the context. With both as text, content "Hi"
        // and context "X" give "HiX"; other types follow Python's + and raise if they cannot be
        // added.
        c[nb::str("content")] = py::checked(PyNumber_Add(content.ptr(), context.ptr()));
        break;
    }
    return copies;
}

nb::object precomputed_record(Facade& f, nb::handle messages, nb::handle summary, nb::handle user_id,
                              nb::handle session_id, nb::handle tenant_id, nb::handle tags, nb::handle entities,
                              nb::handle key_points) {
    // No positional arguments: the agent receives all eight values as keywords, with the tenant
    // already filled by the caller.
    return call_method(f.agent, "build_precomputed_session_data", {},
                   {{"messages", messages}, {"summary", summary}, {"user_id", user_id}, {"session_id", session_id},
                    {"tenant_id", tenant_id}, {"tags", tags}, {"entities", entities}, {"key_points", key_points}});
}

bool stamp_record(Facade& f, nb::handle record, nb::handle origin) {
    // A false record (None, an empty dict) means the agent produced nothing. The warning is logged
    // only when debug is on, and the caller gets false without saving.
    if (!truthy(record)) {
        if (truthy(setting(f.config, "debug"))) logger().warning("Failed to process conversation");
        return false;
    }
    // apply_source_origin is read from the module at each call and applied before the repository
    // sees the record; origin may be None.
    mod_attr("apply_source_origin")(record, origin);
    return true;
}

// ---------------------------------------------------------------- declarations
std::vector<Param> search_params() {
    // The order here is the positional order of Tolvane.search and its coroutine form. Only query
    // is required; the rest default to None unless given.
    return {req("query", Kind::Str),   opt("method", Kind::Str),     opt("limit", Kind::Int),
            opt("user_id", Kind::Str), opt("session_id", Kind::Str), opt("tenant_id", Kind::Str),
            opt("as_of", Kind::Any).typed("str | datetime.datetime | None")};
}

std::vector<Param> chat_params(bool history) {
    // The history flag swaps only the first parameter: a list of maps for chat_with_history, a
    // single text for chat. include_memory defaults to True in both.
    return {history ? req("messages", Kind::List).typed("list[dict[str, typing.Any]]") : req("message", Kind::Str),
            opt("include_memory", Kind::Flag, nb::bool_(true)),
            opt("method", Kind::Str),
            opt("user_id", Kind::Str),
            opt("session_id", Kind::Str),
            opt("tenant_id", Kind::Str)};
}

std::vector<Param> save_conversation_params() {
    return {req("messages", Kind::List).typed("list[dict[str, typing.Any]]"),
            opt("user_id", Kind::Str),
            opt("session_id", Kind::Str),
            opt("tenant_id", Kind::Str),
            opt("precomputed_summary", Kind::Str),
            opt("precomputed_tags", Kind::List).typed("list[str] | None"),
            opt("precomputed_entities", Kind::List).typed("list[str] | None"),
            opt("precomputed_key_points", Kind::List).typed("list[str] | None"),
            opt("origin", Kind::Str)};
}

// ---------------------------------------------------------------- search and chat
nb::object search(nb::handle self, nb::str query, nb::handle method_arg, nb::handle limit, nb::handle user_id,
                  nb::handle session_id, nb::handle tenant_id, nb::handle as_of) {
    Facade& f = facade_of(self);
    // The method is filled before the tenant, so a bad configured method is reported before a bad
    // configured tenant.
    nb::object method = fill_method(f, method_arg);
    nb::object tenant = fill_tenant(f, tenant_id);
    // query goes positionally and the rest as keywords. limit and as_of are passed through even
    // when None, leaving their defaults to the repository.
    nb::object hits = call_method(f.repository, "search", {query},
                                  {{"method", method}, {"limit", limit}, {"user_id", user_id},
                                   {"session_id", session_id}, {"tenant_id", tenant}, {"as_of", as_of}});
    return py::check_result(hits, Kind::List);
}

namespace {

// Bound in bind_operations together with the registered search method; search_via_self calls
// through it.
py::Hop search_hop{"search"};

// Chat's search: Tolvane.search's worker while it is the class's own, else the
// replacement, as the host would call it.
nb::object search_via_self(nb::handle self, nb::handle query, nb::handle method, nb::handle user_id,
                           nb::handle session_id, nb::handle tenant_id) {
    // Only query, method and the three scope ids are passed. limit and as_of are left to the
    // search's own defaults.
    return search_hop(self, 1,
                      {{"query", query},
                       {"method", method},
                       {"user_id", user_id},
                       {"session_id", session_id},
                       {"tenant_id", tenant_id}});
}

nb::object chat(nb::handle self, nb::str message, bool include_memory, nb::handle method, nb::handle user_id,
                nb::handle session_id, nb::handle tenant_id) {
    Facade& f = facade_of(self);
    nb::object context = nb::none();
    // Short-circuit order: the background_memory_enabled setting is read only when include_memory
    // is true, and a search runs only when both hold.
    if (include_memory && truthy(setting(f.config, "background_memory_enabled"))) {
        nb::object hits = search_via_self(self, message, method, user_id, session_id, tenant_id);
        context = context_of(f, hits);
    }
    // The context is None when no search ran or the search found nothing.
    nb::object answer = call_method(f.agent, "chat", {message}, {{"context", context}});
    return py::check_result(answer, Kind::Str);
}

nb::object chat_with_history(nb::handle self, nb::list given, bool include_memory, nb::handle method,
                             nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    Facade& f = facade_of(self);
    // Starts as the caller's own list. It is replaced by copies only when hits are found, so
    // otherwise the agent receives the caller's list object.
    nb::object messages = given;
    if (include_memory && truthy(setting(f.config, "background_memory_enabled"))) {
        nb::object query = history_query(messages);
        // A None or empty last user content skips the search entirely. For example, a final user
        // message with content "" leads to no search and no context.
        if (!query.is_none() && truthy(query)) {
            nb::object hits = search_via_self(self, query, method, user_id, session_id, tenant_id);
            // Hits are true here, so context_of returns formatted text, never None, for
            // with_context to append.
            if (truthy(hits)) messages = with_context(messages, context_of(f, hits));
        }
    }
    return py::check_result(f.agent.attr("chat_with_history")(messages), Kind::Str);
}

nb::object format_memory_context(Facade& f, nb::list results) {
    // The hits are handed to format_background unchanged; only the result is checked, as text.
    return py::check_result(f.repository.attr("format_background")(results), Kind::Str);
}

// ---------------------------------------------------------------- saving
nb::object save_conversation(Facade& f, nb::list messages, nb::handle user_id, nb::handle session_id,
                             nb::handle tenant_id, nb::handle summary, nb::handle tags, nb::handle entities,
                             nb::handle key_points, nb::handle origin) {
    // The tenant is filled before choosing the road, so both the precomputed and the agent-built
    // record carry the configured tenant when none is given.
    nb::object tenant = fill_tenant(f, tenant_id);
    nb::object record;
    // The road depends on None, not on truth: an empty summary string still takes the precomputed
    // road and no model is asked.
    if (!summary.is_none()) {
        record = precomputed_record(f, messages, summary, user_id, session_id, tenant, tags, entities, key_points);
    } else {
        record = call_method(f.agent, "process_conversation", {messages},
                             {{"user_id", user_id}, {"session_id", session_id}, {"tenant_id", tenant}});
    }
    // A missing record gives Python False. Otherwise the repository's save result is returned as
    // it stands, with no type check.
    if (!stamp_record(f, record, origin)) return nb::bool_(false);
    return f.repository.attr("save")(record);
}

nb::object save_memories_batch(Facade& f, nb::list data_list) {
    // No tenant is filled and no origin stamped; the batch goes to save_batch as given and the
    // count must come back as an int.
    return py::check_result(f.repository.attr("save_batch")(data_list), Kind::Int);
}

nb::object save_memory(Facade& f, nb::dict data) { return f.repository.attr("save")(data); }

// ---------------------------------------------------------------- lifecycle and statistics
nb::object supersede(Facade& f, nb::str old_id, nb::str new_id, nb::handle valid_until) {
    // Both ids and valid_until go to the repository as given; no tenant is applied.
    return call_method(f.repository, "supersede", {old_id, new_id}, {{"valid_until", valid_until}});
}

nb::object list_memories(Facade& f, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                         nb::handle limit, nb::handle include_embeddings) {
    nb::object tenant = fill_tenant(f, tenant_id);
    // The filled tenant replaces a None tenant_id; limit and include_embeddings pass through
    // unchanged.
    nb::object out = call_method(f.repository, "list_memories", {},
                                 {{"user_id", user_id}, {"session_id", session_id}, {"tenant_id", tenant},
                                  {"limit", limit}, {"include_embeddings", include_embeddings}});
    return py::check_result(out, Kind::List);
}

nb::object delete_memories(Facade& f, nb::handle predicate, nb::handle user_id, nb::handle session_id,
                           nb::handle tenant_id, nb::handle dry_run) {
    nb::object tenant = fill_tenant(f, tenant_id);
    // dry_run is passed straight through, so with its default of true nothing is deleted and only
    // the report is produced.
    nb::object out = call_method(f.repository, "delete_memories", {},
                                 {{"predicate", predicate}, {"user_id", user_id}, {"session_id", session_id},
                                  {"tenant_id", tenant}, {"dry_run", dry_run}});
    return py::check_result(out, Kind::Dict);
}

nb::object get_stats(Facade& f, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                     nb::handle include_superseded) {
    nb::object tenant = fill_tenant(f, tenant_id);
    nb::object out = call_method(f.repository, "get_stats", {},
                                 {{"user_id", user_id}, {"session_id", session_id}, {"tenant_id", tenant},
                                  {"include_superseded", include_superseded}});
    return py::check_result(out, Kind::Dict);
}

nb::object get_graph_stats(Facade& f) {
    // Statistics write every node's measures; a save on another thread must not
    // change the node map meanwhile.
    py::LockGuard guard(f.repository.attr("_lock"));
    // The graph is read inside the lock; per the graph property's description, reading it may
    // build the graph first, and that build then happens under the lock too.
    nb::object graph = f.repository.attr("concept_graph");
    return py::check_result(graph.attr("get_stats")(), Kind::Dict);
}

// ---------------------------------------------------------------- top memories
bool same_score(nb::handle a, nb::handle b) {
    // Equal scores match by Python equality. NaN is never equal to itself, so NaN pairs need the
    // second test.
    if (py::equals(a, b)) return true;
    // NaN scores are ranked too; a NaN pair belongs to a NaN node.
    auto is_nan = [](nb::handle x) { return PyFloat_Check(x.ptr()) && std::isnan(PyFloat_AS_DOUBLE(x.ptr())); };
    return is_nan(a) && is_nan(b);
}

nb::object get_top_memories(Facade& f, nb::int_ limit, nb::str by, nb::handle user_id, nb::handle session_id,
                            nb::handle tenant_id) {
    nb::object tenant = fill_tenant(f, tenant_id);
    // The filled tenant counts, so with a configured tenant every call is scoped even when the
    // caller passes no ids.
    bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant.is_none();
    nb::object asked = limit;
    if (scoped) {
        // Scoped calls rank three times as many, leaving room for pairs filtered out. Limit 10
        // asks for 30, and the result is cut back to 10 at the end; if fewer than 10 of the 30 are
        // in scope, fewer come back.
        asked = py::checked(PyNumber_Multiply(limit.ptr(), nb::int_(3).ptr()));
    }
    // Only the exact text "centrality" selects centrality; any other value of by, including a
    // misspelling, ranks by density.
    bool centrality = py::text_is(by, "centrality");
    const char* measure = centrality ? "centrality" : "density";

    // Ranking writes every node's measure and the walk reads the node map:
    // both under the repository lock, so a concurrent save cannot change them.
    py::LockGuard guard(f.repository.attr("_lock"));
    nb::object graph = f.repository.attr("concept_graph");
    nb::object pairs =
        graph.attr(centrality ? "get_top_centrality_nodes" : "get_top_density_nodes")(asked);
    // Unscoped calls return the graph's pairs directly, already asked for exactly limit, with no
    // slice and no filtering.
    if (!scoped) return py::check_result(pairs, Kind::List);

    nb::object match;
    {
        // The scope test is fetched at each scoped call. Absence raises ImportError with the
        // message of a failed from-import; any other lookup error propagates unchanged.
        nb::object repo_module = py::import("tolvane.memory.repository");
        PyObject* v = PyObject_GetAttrString(repo_module.ptr(), "_match_tenant");
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            py::raise(PyExc_ImportError, "cannot import name '_match_tenant' from 'tolvane.memory.repository'");
        }
        match = nb::steal(v);
    }

    // Each pair is judged by the node that produced it: the first node, in
    // insertion order, not yet taken that carries the pair's summary and score.
    // The ranking is stable, so pairs of equal summary and score come in the
    // insertion order of their nodes and this finds exactly their producers.
    nb::tuple ranked = snapshot(pairs);
    nb::dict by_summary;  // summary -> [nodes carrying it, in insertion order]
    // Only summaries that appear in the ranking get a list, so the node walk below collects just
    // the candidate producers.
    for (nb::handle pair : ranked) by_summary[nb::borrow(pair)[0]] = nb::list();
    graph = f.repository.attr("concept_graph");
    // Nodes are visited in the order of the graph's node map, and a node whose summary was not
    // ranked is skipped.
    for (nb::handle node : snapshot(graph.attr("nodes").attr("values")())) {
        nb::object summary = node.attr("summary");
        nb::object list = py::dict_get(by_summary, summary);
        if (!list.is_valid()) continue;
        py::check(PyList_Append(list.ptr(), node.ptr()));
    }
    nb::list result;
    for (nb::handle pair : ranked) {
        nb::object summary = nb::borrow(pair)[0];
        nb::object score = nb::borrow(pair)[1];
        // Every ranked summary has a key from the loop above, so this lookup always finds a list,
        // possibly an empty one.
        nb::list nodes = nb::borrow<nb::list>(by_summary[summary]);
        nb::object producer;
        size_t at = 0;
        // Takes the first remaining node whose measure matches the pair's score. For example,
        // nodes A and B both with summary "s" and score 0.5 rank as two ("s", 0.5) pairs: the
        // first takes A, the second B.
        for (size_t i = 0; i < nb::len(nodes); ++i) {
            if (same_score(nodes[i].attr(measure), score)) {
                producer = nodes[i];
                at = i;
                break;
            }
        }
        // A pair with no matching node left is dropped instead of being guessed into or out of
        // scope.
        if (!producer.is_valid()) continue;  // no node carries it
        // The producer is removed so a later pair with the same summary and score goes to the next
        // node, not to this one again.
        nodes.attr("pop")(at);
        // The scope test sees the producer's memoria with the caller's user and session and the
        // filled tenant; only a true result keeps the pair.
        if (truthy(match(producer.attr("memoria"), user_id, session_id, tenant))) {
            result.append(nb::make_tuple(summary, score));
        }
    }
    // Python slicing result[:limit]: limit 10 keeps the first 10. A negative limit drops that many
    // pairs from the end.
    nb::object cut = py::checked(PySlice_New(Py_None, limit.ptr(), Py_None));
    return py::checked(PyObject_GetItem(result.ptr(), cut.ptr()));
}

}  // namespace

void bind_operations(nb::class_<Facade>& cls) {
    const char* const kHits = "list[dict[str, typing.Any]]";
    // search_hop is bound to the registered Tolvane.search and to the C++ worker, so chat's
    // searches can follow the class's search method.
    search_hop.bind(
        cls,
        py::def(
            cls, {.name = "search", .params = search_params(), .returns = kHits, .first = {2}}, &search,
            "Searches the memories.\n\n"
            "Args: query: text; method: text or None (empty or None: config.background_memory_method); limit: int or "
            "None (None: config.background_memory_limit); user_id, session_id, tenant_id: text or None (tenant None: "
            "config.tenant_id); as_of: ISO-8601 text, a datetime or None (now).\n"
            "Returns: the repository's list of hits.\n"
            "Raises: TypeError for a wrongly typed argument or configured default; the repository's search errors."),
        &search);
    py::def(cls,
            {.name = "supersede",
             .params = {req("old_id", Kind::Str), req("new_id", Kind::Str), opt("valid_until", Kind::Str)},
             .returns = "bool"},
            &supersede,
        "Marks old_id as replaced by new_id from valid_until (default: the new record's valid_from, else its "
        "created_at, else now). Acts on any two ids: the configured tenant is not applied.\n\n"
        "Returns: the repository's truth value.\n"
        "Raises: TypeError; ValueError when both ids are the same.");
    py::def(cls,
            {.name = "list_memories",
             .params = {opt("user_id", Kind::Str), opt("session_id", Kind::Str), opt("tenant_id", Kind::Str),
                        opt("limit", Kind::Int, nb::int_(50), false),
                        opt("include_embeddings", Kind::Flag, nb::bool_(false))},
             .returns = kHits,
             .first = {3, 4}},
            &list_memories,
        "Stored records of a scope, newest first.\n\n"
        "Args: user_id, session_id, tenant_id (None: config.tenant_id); limit: int (0 or less: all); "
        "include_embeddings: flag.\n"
        "Returns: a list of record copies.\nRaises: TypeError.");
    py::def(cls,
            {.name = "delete_memories",
             .params = {opt("predicate", Kind::Any).typed("collections.abc.Callable[[dict[str, typing.Any]], "
                                                          "typing.Any] | None"),
                        opt("user_id", Kind::Str), opt("session_id", Kind::Str), opt("tenant_id", Kind::Str),
                        opt("dry_run", Kind::Flag, nb::bool_(true))},
             .returns = "dict[str, typing.Any]",
             .first = {4}},
            &delete_memories,
        "Deletes the records of a scope that a predicate accepts; a dry run by default.\n\n"
        "Args: predicate: a callable taking a record, or None; user_id, session_id, tenant_id (None: "
        "config.tenant_id); dry_run: flag.\n"
        "Returns: the repository's DeleteReport.\n"
        "Raises: TypeError; ValueError with neither a scope nor a predicate.");
    py::def(cls, {.name = "chat", .params = chat_params(false), .returns = "str", .first = {1}}, &chat,
        "The agent's answer to a message, with the memories it finds as context.\n\n"
        "Args: message: text; include_memory: flag (memories are searched when it and "
        "config.background_memory_enabled hold); method, user_id, session_id, tenant_id as for search.\n"
        "Returns: the answer text.\nRaises: TypeError; the search's and the agent's errors.");
    py::def(cls, {.name = "chat_with_history", .params = chat_params(true), .returns = "str", .first = {1}},
            &chat_with_history,
        "The agent's answer to a conversation; the memories found for the last user message are appended to a "
        "copy of it.\n\n"
        "Args: messages: a list of {role, content} maps; include_memory, method, user_id, session_id, tenant_id "
        "as for chat.\n"
        "Returns: the answer text. The caller's list and maps are never changed.\nRaises: TypeError; the "
        "search's and the agent's errors.");
    py::def(cls, {.name = "save_conversation", .params = save_conversation_params(), .returns = "bool"},
            &save_conversation,
        "Distils a conversation into one memory record and saves it.\n\n"
        "Args: messages: a list of {role, content} maps; user_id, session_id, tenant_id (None: config.tenant_id); "
        "precomputed_summary: text or None (given: the record is built from it and the precomputed lists, no "
        "model is asked); precomputed_tags, precomputed_entities, precomputed_key_points: lists or None; origin: "
        "the writing client, or None (TOLVANE_ORIGIN).\n"
        "Returns: the repository's save result; False when the agent gives no record.\nRaises: TypeError; the "
        "agent's errors; the repository's uncaught save errors.");
    py::def(cls,
            {.name = "save_memories_batch",
             .params = {req("data_list", Kind::List).typed("list[dict[str, typing.Any]]")},
             .returns = "int"},
            &save_memories_batch,
        "Saves prepared records in one batch. No tenant is filled and no origin stamped here.\n\n"
        "Returns: the number saved.\nRaises: TypeError.");
    py::def(cls,
            {.name = "save_memory",
             .params = {req("data", Kind::Dict).typed("dict[str, typing.Any]")},
             .returns = "bool"},
            &save_memory,
        "Saves one prepared record. No tenant is filled and no origin stamped here.\n\n"
        "Returns: the repository's save result.\nRaises: TypeError.");
    py::def(cls,
            {.name = "get_stats",
             .params = {opt("user_id", Kind::Str), opt("session_id", Kind::Str), opt("tenant_id", Kind::Str),
                        opt("include_superseded", Kind::Flag, nb::bool_(false))},
             .returns = "dict[str, typing.Any]",
             .first = {3}},
            &get_stats,
        "The repository's statistics for a scope (tenant None: config.tenant_id).\n\n"
        "Returns: a RepositoryStats map.\nRaises: TypeError.");
    py::def(cls, {.name = "get_graph_stats", .params = {}, .returns = "dict[str, typing.Any]"}, &get_graph_stats,
        "Statistics of the global graph over every stored record, whatever tenant is configured; computed "
        "under the repository lock.\n\nReturns: a GraphStats map.");
    // limit defaults to 10 and by to "density"; the scoped path multiplies this limit by three
    // before ranking.
    py::def(cls,
            {.name = "get_top_memories",
             .params = {opt("limit", Kind::Int, nb::int_(10), false), opt("by", Kind::Str, nb::str("density"), false),
                        opt("user_id", Kind::Str), opt("session_id", Kind::Str), opt("tenant_id", Kind::Str)},
             .returns = "list[tuple[str, float]]",
             .first = {0}},
            &get_top_memories,
        "The memories ranking highest in the global graph, as (summary, score) pairs.\n\n"
        "Args: limit: int; by: \"centrality\", else density; user_id, session_id, tenant_id (None: "
        "config.tenant_id). A scoped call ranks three times limit and keeps the pairs whose own record is in "
        "the scope.\n"
        "Returns: a list of pairs, highest first.\nRaises: TypeError; ImportError without the repository's "
        "scope test.");
    py::def(cls,
            {.name = "format_memory_context",
             .params = {req("results", Kind::List).typed("list[dict[str, typing.Any]]")},
             .returns = "str"},
            &format_memory_context,
        "Search hits formatted as context in the configured output format.\n\n"
        "Args: results: a list of hits.\nReturns: text (empty for no hits).\nRaises: TypeError.");
}

}  // namespace tolvane::facade::bind
