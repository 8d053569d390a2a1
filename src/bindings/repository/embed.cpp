// Embedding calls, the query-profile cache and identifier extraction.
#include "repository.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// A monotonic clock, so changes to the wall clock do not shorten or lengthen the cache TTL.
double monotonic_now() { return nb::cast<double>(py::module_attr("time", "monotonic")()); }

// The text of one assistant message's content: the text itself, or, for a
// list of parts, its text parts joined by line feeds (plain strings and
// {"type": "text", "text": ...} maps; images and other parts carry no text).
// Any other kind of content is returned as is and refused later by the join.
nb::object content_text(nb::handle content) {
    // Non-list content is returned unchanged. Example of a list: ["a", {"type": "image"}, {"text":
    // "b"}] gives "a\nb", since a part without a type counts as text.
    if (!PyList_Check(content.ptr())) return nb::borrow(content);
    nb::list texts;
    for (nb::handle part : nb::borrow<nb::list>(content)) {
        if (PyUnicode_Check(part.ptr())) {
            if (PyUnicode_GET_LENGTH(part.ptr()) > 0) texts.append(part);
            continue;
        }
        if (!PyDict_Check(part.ptr())) continue;
        nb::object type = py::get_or(part, "type");
        nb::object text = py::get_or(part, "text");
        bool text_type = type.is_none() || (PyUnicode_Check(type.ptr()) && nb::str(type).equal(nb::str("text")));
        if (text_type && PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0) texts.append(text);
    }
    return py::checked(PyUnicode_Join(nb::str("\n").ptr(), texts.ptr()));
}

}  // namespace

// Not strict: one plain call. Strict: the keyword is tried first.
nb::object call_generator(nb::handle fn, nb::handle arg, bool strict) {
    if (!strict) return nb::borrow(fn)(arg);
    try {
        return nb::borrow(fn)(arg, nb::arg("strict") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::str text = nb::str(e.value());
        // A find result below zero means either not found or an error; a pending error from the
        // search is raised in place of the TypeError, otherwise the TypeError itself is rethrown.
        if (PyUnicode_Find(text.ptr(), nb::str("strict").ptr(), 0, PY_SSIZE_T_MAX, 1) < 0) {
            if (PyErr_Occurred()) throw nb::python_error();
            throw;
        }
    }
    // A generator without the keyword: one plain call, whose errors pass.
    return nb::borrow(fn)(arg);
}

// Both the flag and a generator are required; disabling embeddings alone is enough to stop them.
bool Repository::can_embed() const { return enable_embeddings && !embedding_generator.is_none(); }

nb::object Repository::embed(nb::handle text, bool strict) {
    nb::object v = call_generator(embedding_generator.attr("generate"), text, strict);
    return py::check_result(v, Kind::List);
}

nb::object Repository::embed_batch(nb::handle texts, bool strict) {
    nb::object v = call_generator(embedding_generator.attr("generate_batch"), texts, strict);
    return py::check_result(v, Kind::List);
}

void Repository::invalidate_query_cache() {
    if (PyDict_CheckExact(query_cache.ptr())) {
        PyDict_Clear(query_cache.ptr());
    } else {
        query_cache.attr("clear")();
    }
}

// Entries are (time made, profile). A miss and an expired entry both return an invalid object, not
// None; expired entries stay until the next put. Example with a TTL of 60 and an entry made at
// 100.0: a hit at 159.9, a miss at 160.0.
nb::object Repository::query_cache_get(nb::handle query) {
    nb::object e = py::dict_get(query_cache, query);
    if (!e.is_valid()) return nb::object();
    double made = nb::cast<double>(e[0]);
    if (monotonic_now() - made < nb::cast<double>(query_cache_ttl)) return e[1];
    return nb::object();
}

// Each put first sweeps every entry aged TTL or more. Keys are collected before deleting because a
// dict must not change while it is iterated; the query's own entry is then replaced with (now,
// profile).
void Repository::query_cache_put(nb::handle query, nb::handle profile) {
    double now = monotonic_now();
    double ttl = nb::cast<double>(query_cache_ttl);
    nb::dict cache = nb::borrow<nb::dict>(query_cache);
    nb::list stale;
    for (auto [key, entry] : cache) {
        if (now - nb::cast<double>(entry[0]) >= ttl) stale.append(key);
    }
    for (nb::handle key : stale) PyDict_DelItem(cache.ptr(), key.ptr());
    cache[query] = nb::make_tuple(now, profile);
}

nb::object Repository::extract_identifiers(nb::handle data) {
    // Also empty when no pattern was compiled, so a non-empty result needs both the flag and a
    // compiled pattern.
    if (!preserve_identifiers || identifier_pattern.is_none()) return nb::list();
    nb::list texts;
    nb::object conversation = py::get_or(data, "conversation");
    if (PyList_Check(conversation.ptr())) {
        // A copy: the list is the caller's and may change under a callback.
        nb::list messages = py::checked<nb::list>(PySequence_List(conversation.ptr()));
        for (nb::handle msg : messages) {
            if (!PyDict_Check(msg.ptr())) continue;
            nb::object role = py::get_or(msg, "role");
            if (!py::equals(role, "assistant")) continue;
            nb::object content = py::get_or(msg, "content");
            if (!truthy(content)) continue;
            nb::object text = content_text(content);
            if (truthy(text)) texts.append(text);
        }
    }
    // The summary is used only when no assistant message yields text, so assistant text hides any
    // identifiers that appear only in the summary.
    if (nb::len(texts) == 0) {
        nb::object summary = py::get_or(data, "summary");
        if (truthy(summary)) texts.append(summary);
    }
    nb::list tokens;
    if (nb::len(texts) == 0) return tokens;
    nb::object joined = py::checked(PyUnicode_Join(nb::str("\n").ptr(), texts.ptr()));
    // findall returns strings for a pattern with at most one group and tuples for several; from a
    // tuple the first non-empty group is taken, e.g. ("", "AB-12") gives "AB-12".
    nb::object matches = identifier_pattern.attr("findall")(joined);
    nb::set seen;
    for (nb::handle m : matches) {
        nb::object token;
        if (PyUnicode_Check(m.ptr())) {
            token = nb::borrow(m);
        } else {
            token = nb::str("");
            for (nb::handle g : m) {
                if (truthy(g)) {
                    token = nb::borrow(g);
                    break;
                }
            }
        }
        // Empty tokens are dropped, and the set keeps only the first occurrence of each token, in
        // match order.
        if (!truthy(token) || seen.contains(token)) continue;
        seen.add(token);
        tokens.append(token);
    }
    return tokens;
}

// Example: "Order issue" with ["AB-12", "X9"] gives "Order issue AB-12 X9"; an empty summary gives
// "AB-12 X9"; no identifiers gives "". Only the combined form is stripped.
nb::object Repository::identifier_embedding_text(nb::handle summary, nb::handle identifiers) {
    if (nb::len(identifiers) == 0) return nb::str("");
    nb::object joined = py::checked(PyUnicode_Join(nb::str(" ").ptr(), identifiers.ptr()));
    if (PyUnicode_GET_LENGTH(summary.ptr()) == 0) return joined;
    return py::checked(PyUnicode_FromFormat("%U %U", summary.ptr(), joined.ptr())).attr("strip")();
}

void bind_embed(nb::class_<Repository>& cls) {
    def_static(
        cls,
        {.name = "_call_generator",
         .params = {py::req("fn", Kind::Any).typed("collections.abc.Callable[..., typing.Any]"),
                    py::req("arg", Kind::Any).typed("typing.Any"), py::req("strict", Kind::Flag)},
         .returns = "typing.Any"},
        +[](nb::object fn, nb::object arg, nb::object strict) {
            // Only the True object makes the call strict.
            return call_generator(fn, arg, strict.ptr() == Py_True);
        },
        "Calls a generator operation, strictly or not.\n\n"
        "Args: fn: generate or generate_batch; arg: its one argument; strict: truth value.\n"
        "Returns: fn's result. Not strict, fn(arg) is called with no keyword; strict, fn(arg, strict=True), "
        "retried once as fn(arg) when that raises a TypeError mentioning \"strict\".");
    auto embed = +[](Repository& self, nb::object text, bool strict) { return self.embed(text, strict); };
    embed_hop.bind(cls,
                   def(cls,
                       {.name = "_embed",
                        .params = {py::req("text", Kind::Str), py::req("strict", Kind::Flag)},
                        .returns = "list[float] | None"},
                       embed,
                       "The vector of one text from the embedding generator.\n\n"
                       "Args: text: str; strict: truth value.\n"
                       "Returns: a list (or None when the generator gives None).\n"
                       "Raises: TypeError for a result of another kind; the generator's errors."),
                   embed);
    def(
        cls,
        {.name = "_embed_batch",
         .params = {py::req("texts", Kind::List).typed("list[str]"), py::req("strict", Kind::Flag)},
         .returns = "list[list[float]]"},
        +[](Repository& self, nb::object texts, nb::object strict) {
            // As in _call_generator, only the True object makes the batch call strict.
            return self.embed_batch(texts, strict.ptr() == Py_True);
        },
        "The vectors of a list of texts in one generator call.\n\n"
        "Args: texts: list; strict: truth value.\n"
        "Returns: the generator's list (or None).\n"
        "Raises: TypeError for a result of another kind; the generator's errors.");
    def(
        cls, {.name = "_invalidate_query_cache", .params = {}},
        +[](Repository& self) { self.invalidate_query_cache(); }, "Empties the query-profile cache in place.");
    def(
        cls,
        {.name = "_extract_identifiers",
         .params = {py::req("data", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "list[str]"},
        +[](Repository& self, nb::object data) { return py::check_result(self.extract_identifiers(data), Kind::List); },
        "Identifier tokens of a record's assistant messages (else its summary), first-seen order, no "
        "repeats.\n\n"
        "Args: data: dict, the record (not changed).\n"
        "Returns: a new list; empty when identifiers are not preserved.\n"
        "Raises: TypeError for a non-text content or summary.");
    def(
        cls,
        {.name = "_compute_identifier_embedding_text",
         .params = {py::req("summary", Kind::Str), py::req("identifiers", Kind::List).typed("list[str]")},
         .returns = "str"},
        +[](Repository& self, nb::object summary, nb::object identifiers) {
            return self.identifier_embedding_text(summary, identifiers);
        },
        "The text of a record's identifier vector.\n\n"
        "Args: summary: str; identifiers: list of str.\n"
        "Returns: \"\" without identifiers; the joined identifiers when the summary is empty; else the "
        "summary and the identifiers, stripped.");
}

}  // namespace tolvane::repository::bind
