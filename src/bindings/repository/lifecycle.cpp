// Looking after stored memories: supersession, detail and paging, listing,
// deletion and clearing, and the bindings of every operation of this group
// (subgraph statistics and backfill in stats.cpp and maintenance.cpp).
#include <algorithm>
#include <climits>
#include <numeric>

#include "lifecycle.hpp"

#include "common/scope.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/time.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

// Implements the Python-facing repository operations that look after stored memory records:
// listing and paging them, exporting a tenant's graph, deleting or clearing records, marking one
// record as superseded by another, fetching one record's detail, and paging a search's hits.
// bind_lifecycle registers these on the Repository class, along with the statistics and
// maintenance entries declared in lifecycle.hpp. Most operations hold self.lock around their reads
// of self.memories() or their calls to the backend. They filter with scope_records and
// live_records and shape the result into new lists or dicts. Backend writes are each followed by
// after_backend_write. Most writes then drop the query cache or mark the concept graph dirty, so
// later searches and graphs see the change.
bool is_scoped(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    return !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
}

// nb::find looks up the Python object already bound to this C++ instance. search_paginated uses it
// to call back into Python-level methods of the same repository.
nb::object self_object(Repository& self) { return nb::find(&self); }

// ---------------------------------------------------------------- records of a scope
// The records of `memories` for which _match_tenant holds, passing the scope
// by keyword (or positionally, in the user, session, tenant order).
nb::list scope_records(nb::handle records, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                       bool by_keyword) {
    // The module's _match_tenant is looked up afresh on every call. The same callable backs both
    // the ScopeTest and the keyword call below, so the two paths judge a record by the same
    // function.
    nb::object match = mod_attr("_match_tenant");
    const py::ScopeTest own(match, user_id, session_id, tenant_id);
    nb::list kept;
    for (nb::handle rec : snapshot(records)) {
        bool ok;
        // When own.native() is true, or the caller asked for positional passing, each record goes
        // through own. Otherwise _match_tenant is called with the three scope values as keywords
        // and its result is judged by truthiness.
        if (own.native() || !by_keyword) {
            ok = own(rec);
        } else {
            ok = truthy(match(rec, nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                              nb::arg("tenant_id") = tenant_id));
        }
        // Kept records stay in the order snapshot(records) yields them, which is what
        // list_memories' stable sort relies on for ties.
        if (ok) kept.append(rec);
    }
    return kept;
}

// Keeps, in their original order, the records for which the module's _is_valid_at, called with the
// record alone, returns a truthy value. list_page and export_graph use it to hide superseded
// records unless asked not to.
nb::list live_records(nb::handle records) {
    nb::object valid = mod_attr("_is_valid_at");
    nb::list live;
    for (nb::handle rec : snapshot(records)) {
        if (truthy(valid(rec))) live.append(rec);
    }
    return live;
}

// ---------------------------------------------------------------- listing
nb::object copy_record(nb::handle rec, bool full) {
    // An exact dict is used as it is. Anything else, including dict subclasses, is first turned
    // into a plain dict with the builtin dict().
    nb::object d = PyDict_CheckExact(rec.ptr()) ? nb::borrow(rec) : py::module_attr("builtins", "dict")(rec);
    if (full) {
        // With full, the result is a shallow PyDict_Copy that keeps every field, vectors included.
        // Otherwise public_record decides which fields the caller sees.
        return py::checked(PyDict_Copy(d.ptr()));
    }
    return public_record(d);
}

nb::object list_memories(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                         nb::handle limit, bool include_embeddings) {
    nb::list kept;
    {
        // Only the scope filtering runs under the lock. Sorting and copying then work on the kept
        // list, so each record is copied as it stands at copy time.
        py::LockGuard guard(self.lock);
        kept = scope_records(self.memories(), user_id, session_id, tenant_id, true);
    }
    size_t n = nb::len(kept);
    std::vector<nb::object> keys(n);
    bool all_text = true;
    for (size_t i = 0; i < n; ++i) {
        nb::object k = py::get_or(kept[i], "created_at");
        // A missing or falsy created_at becomes an empty string, which compares below any
        // non-empty text. Such records therefore land after dated ones in the newest-first order.
        // The fast path below is taken only when every key is an exact str.
        keys[i] = truthy(k) ? k : nb::str("");
        all_text = all_text && PyUnicode_CheckExact(keys[i].ptr());
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (all_text) {
        // Sorts positions by key in descending code-point order. Because stable_sort is used with
        // >, equal keys keep their stored order. Example: keys b, a, b at positions 0, 1, 2 give
        // the order 0, 2, 1.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return PyUnicode_Compare(keys[a].ptr(), keys[b].ptr()) > 0;
        });
    } else {
        // Mixed key kinds compare as the host compares them (and fail as it does).
        nb::list decorated;
        // Each key is paired with its negated position, so an ascending sort followed by a
        // reversal gives keys in descending order with the earlier position first among equals,
        // the same order the stable sort gives. Example: keys x, y, x become (x,0), (y,-1),
        // (x,-2); sorted they are (x,-2), (x,0), (y,-1); reversed they give positions 1, 0, 2.
        for (size_t i = 0; i < n; ++i) decorated.append(nb::make_tuple(keys[i], -static_cast<long long>(i)));
        py::check(PyList_Sort(decorated.ptr()));
        py::check(PyList_Reverse(decorated.ptr()));
        // Negating the second element again recovers the original index into kept.
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<size_t>(-nb::cast<long long>(decorated[i][1]));
    }
    long long cap = py::as_limit(limit);
    // A limit of 0 or less keeps every record; otherwise only the first cap positions, the newest
    // records, survive. Example: limit 50 on 120 kept records returns 50 copies, while limit 0
    // returns all 120.
    if (cap > 0 && static_cast<unsigned long long>(cap) < n) order.resize(static_cast<size_t>(cap));
    nb::list out;
    for (size_t i : order) out.append(copy_record(kept[i], include_embeddings));
    return out;
}

nb::object list_page(nb::handle self, nb::handle tenant_id, nb::handle limit, nb::handle offset,
                     bool include_superseded) {
    // list_memories is called through the Python object's attribute, so an override of it on the
    // Python side is honoured. limit=0 fetches every record of the tenant, already newest first,
    // and the page is cut here.
    nb::object items = self.attr("list_memories")(nb::arg("tenant_id") = tenant_id, nb::arg("limit") = 0);
    if (!include_superseded) items = live_records(items);
    // limit is clamped to 1..200 and offset is raised to at least 0. Example: limit 0 becomes 1,
    // limit 500 becomes 200, and offset -5 becomes 0.
    long long lim = std::max<long long>(std::min<long long>(py::as_limit(limit), 200), 1);
    long long off = std::max<long long>(py::as_limit(offset), 0);
    Py_ssize_t total = PyObject_Length(items.ptr());
    if (total < 0) throw nb::python_error();
    // Both slice ends are capped at total, so an offset past the end gives an empty page rather
    // than an error. Example: total 30, offset 25, limit 10 gives items 25 to 29.
    Py_ssize_t from = static_cast<Py_ssize_t>(std::min<long long>(off, total));
    Py_ssize_t to = static_cast<Py_ssize_t>(std::min<long long>(off + lim, total));
    nb::object page = py::checked(PySequence_GetSlice(items.ptr(), from, to));
    nb::dict out;
    out["items"] = page;
    // total counts every record left after the live filter, not just those on the page, so a
    // caller can work out further offsets.
    out["total"] = total;
    out["limit"] = lim;
    out["offset"] = off;
    return out;
}

nb::object export_graph(Repository& self, nb::handle tenant_id, nb::handle max_nodes, bool include_superseded,
                        nb::handle max_edges) {
    nb::list kept;
    {
        py::LockGuard guard(self.lock);
        // Positional passing with only tenant_id set, so user and session are left unconstrained.
        kept = scope_records(self.memories(), nb::none(), nb::none(), tenant_id, false);
    }
    nb::object records = include_superseded ? nb::object(kept) : nb::object(live_records(kept));
    // The graph is fetched or built outside the lock, from the record list taken under it.
    nb::object graph = cached_subgraph(self, records);
    // max_nodes is clamped to 1..1000, while max_edges is only raised to at least 0. Example:
    // max_nodes 5000 becomes 1000, and max_edges -3 becomes 0.
    long long nodes = std::max<long long>(std::min<long long>(py::as_limit(max_nodes), 1000), 1);
    long long edges = std::max<long long>(py::as_limit(max_edges), 0);
    nb::object out = graph.attr("to_dict")(nb::arg("max_nodes") = nodes, nb::arg("max_edges_per_node") = edges);
    // The to_dict result goes through check_result with Kind::Dict, the same check memory_detail
    // applies to its backend result.
    return py::check_result(out, Kind::Dict);
}

// ---------------------------------------------------------------- deletion and clearing
nb::object delete_memories(Repository& self, nb::handle predicate, nb::handle user_id, nb::handle session_id,
                           nb::handle tenant_id, bool dry_run) {
    // This guard runs before the lock is taken. is_scoped checks only for None, so any non-None
    // scope value counts as a scope, even a falsy one. A predicate on its own is also enough.
    if (predicate.is_none() && !is_scoped(user_id, session_id, tenant_id)) {
        py::raise(PyExc_ValueError,
                  "delete_memories requires a scope (tenant_id/user_id/session_id) or a predicate. Refusing to "
                  "delete every record on an empty filter \u2014 use clear() when that is the intent.");
    }
    // The lock is held from matching through every deletion, so the reported ids are matched and
    // deleted against the same store state.
    py::LockGuard guard(self.lock);
    nb::list matched;
    for (nb::handle rec : scope_records(self.memories(), user_id, session_id, tenant_id, true)) {
        // The predicate is called once per scoped record, and any truthy result selects the
        // record. An exception from the predicate propagates, and the guard releases the lock on
        // the way out.
        if (predicate.is_none() || truthy(nb::borrow(predicate)(rec))) matched.append(rec);
    }
    nb::list ids;
    for (nb::handle rec : matched) {
        nb::object id = py::get_or(rec, "id");
        // Matched records without a truthy id are counted in matched but never deleted, so matched
        // can exceed the length of ids.
        if (truthy(id)) ids.append(id);
    }
    long long deleted = 0;
    if (!dry_run) {
        try {
            for (nb::handle id : ids) {
                // Only ids for which the backend's delete answers truthily are counted, so an id
                // already gone adds 0.
                deleted += truthy(self.backend.attr("delete")(id));
                self.after_backend_write();
            }
        } catch (...) {
            // Records deleted before the failure are gone: searches must not see them.
            self.invalidate_query_cache();
            self.mark_graph_dirty();
            throw;
        }
        // When nothing was actually deleted, the query cache and graph are left as they were.
        if (deleted > 0) {
            self.invalidate_query_cache();
            self.mark_graph_dirty();
        }
    }
    nb::dict out;
    out["matched"] = nb::len(matched);
    out["deleted"] = deleted;
    // In a dry run, deleted stays 0 while ids still lists what would have been removed.
    out["dry_run"] = dry_run;
    out["ids"] = ids;
    return out;
}

void clear(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    py::LockGuard guard(self.lock);
    self.backend.attr("clear")(nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                               nb::arg("tenant_id") = tenant_id);
    self.after_backend_write();
    // A scoped clear can leave other records behind, so the graph is only marked for rebuilding.
    if (is_scoped(user_id, session_id, tenant_id)) {
        self.mark_graph_dirty();
    } else {
        // An unscoped clear empties the concept graph in place and sets graph_dirty to false,
        // leaving nothing to rebuild.
        self.concept_graph.attr("clear")();
        self.graph_dirty = false;
    }
}

// ---------------------------------------------------------------- supersession, detail, paging
nb::object supersede(Repository& self, nb::handle old_id, nb::handle new_id, nb::handle valid_until) {
    // This is refused before locking or touching the backend. py::equals compares values, so equal
    // ids given as distinct objects are also caught.
    if (py::equals(old_id, new_id)) {
        py::raise(PyExc_ValueError, "A memory cannot supersede itself");
    }
    py::LockGuard guard(self.lock);
    nb::object replacement = self.backend.attr("get")(new_id);
    // An unknown new_id returns False without any write. What happens with an unknown old_id is
    // left to the backend's update answer.
    if (replacement.is_none()) return nb::bool_(false);
    nb::object end = nb::borrow(valid_until);
    // Each falsy value, not just None, moves on to the next source: the given valid_until, then
    // the replacement's valid_from, then its created_at, then the current local time as ISO text.
    // Example: with valid_until None and no valid_from, the replacement's created_at closes the
    // old record.
    if (!truthy(end)) end = py::get_or(replacement, "valid_from");
    if (!truthy(end)) end = py::get_or(replacement, "created_at");
    if (!truthy(end)) end = text_of_utf8(tolvane::local_iso_now());
    nb::dict patch;
    patch["valid_until"] = end;
    patch["superseded_by"] = new_id;
    // Only these two fields are sent. update's answer is returned unchanged as the method's
    // result.
    nb::object ok = self.backend.attr("update")(old_id, patch);
    self.after_backend_write();
    // The query cache is dropped only when the update reports success.
    if (truthy(ok)) self.invalidate_query_cache();
    return ok;
}

nb::object memory_detail(Repository& self, nb::handle memory_id) {
    int has = PyObject_HasAttrStringWithError(self.backend.ptr(), "get_memory_detail");
    // A -1 from the attribute lookup means an error occurred during lookup, and it is raised
    // rather than treated as a missing method.
    if (has < 0) throw nb::python_error();
    nb::object rec = has ? self.backend.attr("get_memory_detail")(memory_id) : self.backend.attr("get")(memory_id);
    return py::check_result(rec, Kind::Dict);
}

nb::object search_paginated(Repository& self, nb::object query, nb::object page, nb::object page_size,
                            nb::object method, nb::object threshold, nb::object user_id, nb::object session_id,
                            nb::object tenant_id, nb::object as_of) {
    long long ps = py::as_limit(page_size);
    // Refused before the search runs rather than after it.
    if (ps == 0) py::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    // Negative sizes get a ValueError. Together with the zero case, every size below 1 is refused
    // before the lock is taken or anything is searched.
    if (ps < 0) py::raise(PyExc_ValueError, "page_size must be at least 1");
    nb::object self_py = self_object(self);
    nb::object hits;
    long long count;
    {
        // Count and search under one hold of the lock, so a write between them
        // cannot make the limit smaller than the records the search sees.
        py::LockGuard guard(self.lock);
        // The search limit is the scope's record count, so the search can return every hit and
        // paging happens here. An empty scope still searches with limit 1.
        count = py::as_limit(self.count_memories(user_id, session_id, tenant_id));
        if (count == 0) count = 1;
        nb::int_ limit(count);
        // The search runs through the Python-level self with the keywords below.
        hits = search_hop(self_py, 1,
                          {{"query", query},
                           {"method", method},
                           {"limit", limit},
                           {"threshold", threshold},
                           {"user_id", user_id},
                           {"session_id", session_id},
                           {"tenant_id", tenant_id},
                           {"as_of", as_of}});
    }
    Py_ssize_t total = PyObject_Length(hits.ptr());
    if (total < 0) throw nb::python_error();
    // total_pages is the ceiling of total divided by ps, and never less than 1. Example: 23 hits
    // with ps 10 give 3 pages, and 0 hits give 1 page.
    long long pages = std::max<long long>(1, (static_cast<long long>(total) + ps - 1) / ps);
    // The requested page is clamped to 1..pages. Example: page 7 of 3 yields page 3, and page 0
    // yields page 1.
    long long p = std::max<long long>(1, std::min<long long>(py::as_limit(page), pages));
    long long from = (p - 1) * ps;
    // Example: p 3 with ps 10 slices hits 20 to 23 of 23, giving 3 results.
    const Py_ssize_t first = static_cast<Py_ssize_t>(std::min<long long>(from, total));
    const Py_ssize_t last = static_cast<Py_ssize_t>(std::min<long long>(from + ps, total));
    nb::object results = py::checked(PySequence_GetSlice(hits.ptr(), first, last));
    nb::dict out;
    out["results"] = results;
    out["page"] = p;
    // page_size is echoed as the object given, not as the converted ps.
    out["page_size"] = nb::borrow(page_size);
    out["total"] = total;
    out["total_pages"] = pages;
    return out;
}

// Builds parameter specs that put user_id, session_id and tenant_id first in that order, followed
// by the extra parameters. The lambdas bound with these specs take their arguments in the same
// order.
std::vector<Param> scope_params(std::initializer_list<Param> more) {
    std::vector<Param> p = {py::opt("user_id", Kind::Str), py::opt("session_id", Kind::Str),
                            py::opt("tenant_id", Kind::Str)};
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// Each def call pairs a parameter spec (name, kind, default and shown type) and a return type with
// a callable and its docstring, and attaches the result to the class.
void bind_lifecycle(nb::class_<Repository>& cls) {
    def(
        cls,
        {.name = "supersede",
         .params = {py::req("old_id", Kind::Str), py::req("new_id", Kind::Str), py::opt("valid_until", Kind::Str)},
         .returns = "bool"},
        +[](Repository& self, nb::object old_id, nb::object new_id, nb::object valid_until) {
            return supersede(self, old_id, new_id, valid_until);
        },
        "Closes an old record's validity and names the record that replaces it.\n\n"
        "Args: old_id, new_id: str; valid_until: str or None (else the new record's valid_from, its "
        "created_at, or now).\n"
        "Returns: the store's answer: True when the old record was patched, False when either is unknown.\n"
        "Raises: ValueError when the ids are equal.");
    def(
        cls,
        {.name = "get_memory_detail",
         .params = {py::req("memory_id", Kind::Str)},
         .returns = "dict[str, typing.Any] | None"},
        +[](Repository& self, nb::object memory_id) { return memory_detail(self, memory_id); },
        "The whole stored record of an id, or None.\n\n"
        "Uses the backend's get_memory_detail when it has one, else its get.\n"
        "Raises: TypeError for a result that is neither a dict nor None.");
    // Bound by function pointer, since search_paginated already takes an nb::object for each
    // parameter in spec order.
    def(cls,
        {.name = "search_paginated",
         .params = {py::req("query", Kind::Str), py::opt("page", Kind::Int, nb::int_(1), false),
                    py::opt("page_size", Kind::Int, nb::int_(10), false),
                    py::opt("method", Kind::Str, nb::str("graph"), false), py::opt("threshold", Kind::Float),
                    py::opt("user_id", Kind::Str), py::opt("session_id", Kind::Str), py::opt("tenant_id", Kind::Str),
                    py::opt("as_of", Kind::Any).typed("str | datetime.datetime | None")},
         .returns = "dict[str, typing.Any]"},
        &search_paginated,
        "One page of a whole search's hits, with the totals.\n\n"
        "Args: query; page (1-based, clamped); page_size (at least 1); method; threshold; user_id, session_id, "
        "tenant_id; as_of.\n"
        "Returns: {results, page, page_size, total, total_pages}.\n"
        "Raises: ZeroDivisionError for page_size 0 and ValueError for a negative one, before searching; the "
        "search's errors.");

    def(
        cls,
        {.name = "_cached_subgraph",
         .params = {py::req("memories", Kind::List).typed("list[dict[str, typing.Any]]")},
         .returns = "tolvane.graph.concept_graph.ConceptGraph"},
        +[](Repository& self, nb::object memories) { return cached_subgraph(self, memories); },
        "The measured, slimmed ConceptGraph of exactly these records, from a cache of the last 8.");
    def(
        cls,
        {.name = "_build_subgraph",
         .params = {py::req("memories", Kind::List).typed("list[dict[str, typing.Any]]")},
         .returns = "tolvane.graph.concept_graph.ConceptGraph"},
        +[](Repository& self, nb::object memories) { return build_subgraph(self, memories); },
        "A new ConceptGraph with the repository's weights over these records (measures not computed).");
    def(
        cls,
        {.name = "get_stats",
         .params = scope_params({py::opt("include_superseded", Kind::Flag, nb::bool_(false))}),
         .returns = "dict[str, typing.Any]"},
        +[](Repository& self, nb::object user_id, nb::object session_id, nb::object tenant_id,
            bool include_superseded) { return get_stats(self, user_id, session_id, tenant_id, include_superseded); },
        "Counts and graph statistics of the store or of one scope.\n\n"
        "Args: user_id, session_id, tenant_id: str or None; include_superseded: graph over every record "
        "instead of the live ones.\n"
        "Returns: {total_memories, live_memories, superseded, with_valid_from, with_valid_until, graph_stats, "
        "memory_file, storage_format, output_format, toon_available}.");
    def(
        cls,
        {.name = "backfill_embeddings",
         .params = {py::opt("batch_size", Kind::Int, nb::int_(64), false)},
         .returns = "dict[str, int]"},
        +[](Repository& self, nb::object batch_size) { return backfill(self, batch_size); },
        "Gives stored records missing vectors their summary (and identifier) vectors, asked strictly.\n\n"
        "Args: batch_size: texts per provider request, at least 1.\n"
        "Returns: {backfilled, skipped_no_summary, total, backfilled_identifiers}.\n"
        "Raises: ValueError without a provider or for a batch_size below 1; EmbeddingProviderError; "
        "RuntimeError when the provider gives incomplete vectors (rerun to resume).");
    def(
        cls,
        {.name = "_backfill_identifier_embeddings",
         .params = {py::req("records", Kind::List).typed("list[dict[str, typing.Any]]"),
                    py::req("batch_size", Kind::Int)},
         .returns = "int"},
        +[](Repository& self, nb::object records, nb::object batch_size) {
            return backfill_identifiers(self, records, batch_size);
        },
        "The identifier pass of the backfill over these records; returns how many it persisted.");
    def(
        cls,
        {.name = "list_memories",
         .params = scope_params({py::opt("limit", Kind::Int, nb::int_(50), false),
                                 py::opt("include_embeddings", Kind::Flag, nb::bool_(false))}),
         .returns = "list[dict[str, typing.Any]]"},
        +[](Repository& self, nb::object user_id, nb::object session_id, nb::object tenant_id, nb::object limit,
            bool include_embeddings) {
            return list_memories(self, user_id, session_id, tenant_id, limit, include_embeddings);
        },
        "Copies of a scope's records, newest first.\n\n"
        "Args: user_id, session_id, tenant_id; limit (0 or less: all); include_embeddings: keep the vectors.\n"
        "Returns: a list of new dicts (without vectors unless asked).");
    def(
        cls,
        {.name = "list_page",
         .params = {py::req("tenant_id", Kind::Str, true), py::opt("limit", Kind::Int, nb::int_(50), false),
                    py::opt("offset", Kind::Int, nb::int_(0), false),
                    py::opt("include_superseded", Kind::Flag, nb::bool_(false))},
         .returns = "dict[str, typing.Any]"},
        +[](nb::handle self, nb::object tenant_id, nb::object limit, nb::object offset, nb::object include_superseded) {
            // include_superseded arrives as an object and is turned into a bool with truthy. The
            // lambda takes self as a handle because list_page calls list_memories through the
            // Python object.
            return list_page(self, tenant_id, limit, offset, truthy(include_superseded));
        },
        "One page of a tenant's records (None: the whole store), newest first, live ones unless asked.\n\n"
        "Returns: {items, total, limit, offset} with limit clamped to 1..200 and offset to 0 or more.");
    def(
        cls,
        {.name = "export_graph",
         .params = {py::req("tenant_id", Kind::Str, true), py::opt("max_nodes", Kind::Int, nb::int_(300), false),
                    py::opt("include_superseded", Kind::Flag, nb::bool_(false)),
                    py::opt("max_edges_per_node", Kind::Int, nb::int_(8), false)},
         .returns = "dict[str, typing.Any]"},
        +[](Repository& self, nb::object tenant_id, nb::object max_nodes, nb::object include_superseded,
            nb::object max_edges_per_node) {
            // As in list_page, the flag arrives as an object and is converted with truthy before
            // the call.
            return export_graph(self, tenant_id, max_nodes, truthy(include_superseded), max_edges_per_node);
        },
        "A tenant's memory graph for display: nodes, edges, total_nodes, truncated.");
    std::vector<Param> deleting = {
        py::opt("predicate", Kind::Any).typed("collections.abc.Callable[[dict[str, typing.Any]], typing.Any] | None")};
    // predicate comes first, then the scope values, then dry_run, matching the lambda's argument
    // order. dry_run defaults to True, so a call without it only reports.
    for (Param& p : scope_params({py::opt("dry_run", Kind::Flag, nb::bool_(true))})) deleting.push_back(p);
    def(
        cls, {.name = "delete_memories", .params = deleting, .returns = "dict[str, typing.Any]"},
        +[](Repository& self, nb::object predicate, nb::object user_id, nb::object session_id, nb::object tenant_id,
            bool dry_run) { return delete_memories(self, predicate, user_id, session_id, tenant_id, dry_run); },
        "Deletes (or, by default, only reports) the records of a scope and/or a predicate.\n\n"
        "Returns: {matched, deleted, dry_run, ids}.\n"
        "Raises: ValueError when neither a scope value nor a predicate is given.");
    def(
        cls, {.name = "clear", .params = scope_params()},
        +[](Repository& self, nb::object user_id, nb::object session_id, nb::object tenant_id) {
            clear(self, user_id, session_id, tenant_id);
        },
        "Removes every record, or a scope's, through the backend and brings the global graph in line.");
    def(
        cls,
        {.name = "convert_storage_format",
         .params = {py::req("new_format", Kind::Any).typed("str"), py::opt("new_file", Kind::Str)},
         .returns = "bool"},
        +[](Repository& self, nb::object new_format, nb::object new_file) {
            return convert_storage_format(self, new_format, new_file);
        },
        "Rewrites the flat-file store in another format and points the repository at the new file.\n\n"
        "Raises: ImportError or RuntimeError for TOON without a working encoder; the backend's errors "
        "(NotImplementedError for PostgreSQL).");
    std::vector<Param> exporting = {py::req("filepath", Kind::Str), py::opt("format", Kind::Any).typed("str | None")};
    // filepath and format precede the scope values, matching export_records' argument order.
    for (Param& p : scope_params()) exporting.push_back(p);
    def(
        cls, {.name = "export", .params = exporting, .returns = "bool"},
        +[](Repository& self, nb::object filepath, nb::object format, nb::object user_id, nb::object session_id,
            nb::object tenant_id) { return export_records(self, filepath, format, user_id, session_id, tenant_id); },
        "Writes the stored records (of a scope) to a plaintext JSON or TOON file, mode 0600, replaced "
        "atomically.\n\n"
        "Returns: True when written; False after an input/output, JSON or type error, which is logged.\n"
        "Raises: ImportError or RuntimeError for TOON without a working encoder; the path check's errors.");
    def_static(
        cls, {.name = "is_toon_available", .params = {}, .returns = "bool"},
        +[]() { return mod_attr("TOON_AVAILABLE"); },
        "Whether a TOON encoder could be imported (not whether it works).");
}

}  // namespace tolvane::repository::bind
