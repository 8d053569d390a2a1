// The search driver, the query profiles and the native vector cache of
// MemoryRepository's searches; each method lives in its own search_*.cpp.
#include "search.hpp"

#include "common/record_registry.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "tolvane/common/parallel.hpp"

namespace tolvane::repository::bind {

tolvane::py::Hop embedding_search_hop{"_embedding_search"}, hybrid_search_hop{"_hybrid_search"},
    graph_search_hop{"_graph_search"}, field_search_hop{"_field_search"}, tag_search_hop{"_tag_search"},
    entity_search_hop{"_entity_search"}, embed_hop{"_embed"}, search_hop{"search"};
namespace py = tolvane::py;

// ---------------------------------------------------------------- shared helpers
void check_vector(nb::handle v, const char* name) {
    if (!PyList_CheckExact(v.ptr())) py::check_arg(v, name, Kind::List, false);
}

// The records a hybrid, tag or entity search reads: the given list as it is,
// else every stored record whose id is allowed. Always a private copy of the
// list, so reading the records cannot change what is being walked.
nb::list search_records(Repository& self, nb::handle memories, nb::handle allowed) {
    nb::object source = memories.is_none() ? self.memories() : nb::borrow(memories);
    nb::list all = py::checked<nb::list>(PySequence_List(source.ptr()));
    if (!memories.is_none() || allowed.is_none()) return all;
    nb::list kept;
    for (nb::handle r : all) {
        int in = PySet_Contains(allowed.ptr(), py::get_or(r, "id").ptr());
        if (in < 0) throw nb::python_error();
        if (in) kept.append(r);
    }
    return kept;
}

namespace {

// ---------------------------------------------------------------- query profiles
nb::object generate_query_profile(Repository& self, nb::handle query) {
    nb::object cached = self.query_cache_get(query);
    if (cached.is_valid()) return cached;
    nb::object terms = py::checked(PySet_New(mod_attr("extract_concepts")(query).ptr()));
    nb::object vector;
    if (self.can_embed()) vector = self.embedding_generator.attr("generate")(query);
    if (!vector.is_valid() || !truthy(vector)) vector = nb::list();
    nb::dict profile;
    for (const char* key : {"tags", "entities", "key_points", "concepts", "terms"}) profile[key] = terms;
    profile["embedding"] = vector;
    self.query_cache_put(query, profile);
    return profile;
}

// ---------------------------------------------------------------- the driver

nb::object resolve_as_of(nb::handle as_of) {
    if (as_of.is_none()) return nb::none();
    nb::object datetime = py::module_attr("datetime", "datetime");
    if (PyUnicode_Check(as_of.ptr())) return datetime.attr("fromisoformat")(as_of);
    int is_dt = PyObject_IsInstance(as_of.ptr(), datetime.ptr());
    if (is_dt < 0) throw nb::python_error();
    if (is_dt) return nb::borrow(as_of);
    nb::str type_text = nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(as_of.ptr()))));
    py::raise(PyExc_TypeError, "as_of must be an ISO string or datetime, got " + py::str_utf8(type_text));
}

constexpr const char* kBaseModule = "tolvane.memory.backends.base";

}  // namespace

// ---------------------------------------------------------------- record sets
namespace {
using RecordSets = py::Recent<std::shared_ptr<const RecordSet>, 8>;
RecordSets& record_sets() {
    // Never destroyed: entries hold Python objects that must not be released
    // after the interpreter is gone.
    static auto* sets = new RecordSets();
    return *sets;
}

// The set of `list`'s records if it was learnt before, else null. Past the
// release of sets a change retired, runs no host code, so the list may be one
// that others hold.
std::shared_ptr<const RecordSet> known_record_set(PyObject* list) {
    if (!py::records_watched() || !PyList_CheckExact(list)) return nullptr;
    auto& sets = record_sets();
    while (!sets.empty() && sets.items().front()->changes != py::records_changed()) {
        // The last reference to a record may run its values' __del__, which
        // may search (and learn sets) again. The list is read afterwards.
        sets.clear();
    }
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const uint64_t digest = py::list_digest(list);
    for (const auto& e : sets.items()) {
        if (e->digest == digest && PyTuple_GET_SIZE(e->records.ptr()) == n) {
            if (py::mirror_checking()) {
                bool same = true;
                for (Py_ssize_t i = 0; same && i < n; ++i) {
                    same = PyTuple_GET_ITEM(e->records.ptr(), i) == PyList_GET_ITEM(list, i);
                }
                py::check_mirror(same, "a search's record set");
            }
            return e;
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<const RecordSet> record_set(PyObject* list) {
    if (auto e = known_record_set(list)) return e;
    if (!py::records_watched() || !PyList_CheckExact(list)) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const uint64_t digest = py::list_digest(list);
    auto& sets = record_sets();
    auto made = std::make_shared<RecordSet>();
    made->plain = true;
    nb::object ids = py::checked(PySet_New(nullptr));
    // Nothing below runs host code: plain maps and ids of plain text.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::RecordFields f = py::record_fields(PyList_GET_ITEM(list, i));
        if (!f.version || !f.id || !PyUnicode_CheckExact(f.id)) return nullptr;
        py::check(PySet_Add(ids.ptr(), f.id));
        if (f.windowed) made->plain = false;
    }
    made->distinct = PySet_GET_SIZE(ids.ptr()) == n;
    made->ids = py::checked(PyFrozenSet_New(ids.ptr()));
    made->records = py::checked(PyList_AsTuple(list));
    made->digest = digest;
    made->changes = py::records_changed();
    sets.add(made);
    return made;
}

const py::RecordTable* vector_table(const RecordSet& set) {
    if (!set.table) {
        auto made = py::record_table(set.records.ptr());
        // Made only of records that no change touched since the set was
        // learnt (the collector's host code may run while it is made).
        if (!made || made->changes != set.changes) return nullptr;
        auto old = std::exchange(set.table, std::move(made));  // a table a nested search made goes last
    } else if (py::mirror_checking()) {
        py::check_record_table(*set.table, set.records.ptr());
    }
    const py::RecordTable& t = *set.table;
    if (!t.embedding_lists) return nullptr;
    t.identifiers();
    return t.identifier_lists ? &t : nullptr;
}

namespace {

bool has_no_window(nb::handle record) {
    if (!PyDict_CheckExact(record.ptr())) return false;
    return !has_key(record, "valid_from") && !has_key(record, "valid_until") && !has_key(record, "superseded_by");
}

nb::object item_id(nb::handle record) {
    return py::checked(PyObject_GetItem(record.ptr(), nb::str("id").ptr()));
}

// The vector methods need a provider: asked without one, the search says how
// to get one instead of finding nothing.
void require_provider(Repository& self, nb::handle method) {
    if ((!py::text_is(method, "embedding") && !py::text_is(method, "hybrid")) || self.can_embed()) return;
    PyErr_Format(PyExc_ValueError,
                 "search method %R requires embeddings, but this repository has no embedding provider "
                 "(enable_embeddings=False). Configure an OpenAI/Azure/Google credential or "
                 "TOLVANE_EMBEDDING_PROVIDER=local, or search with method='graph'.",
                 method.ptr());
    throw nb::python_error();
}

// The records one search reads and the ids it allows.
struct SearchRecords {
    std::shared_ptr<const RecordSet> known;  // the records as a set learnt now or before, if they are one
    nb::list candidates;                     // unset when `known` serves alone
    Py_ssize_t n = 0;
    nb::object allowed = nb::none();  // None: every record
};

// The records of `source`. The graph and embedding searches are handed no
// candidate list: an unscoped search over records seen before, all valid now
// with ids of their own, needs no copy of the store's list. A list that the
// backend made for this call and nobody else holds is already the search's
// own.
SearchRecords gather_records(nb::handle source, bool scoped, bool skip_plain, bool reads_candidates) {
    SearchRecords r;
    if (!scoped && skip_plain && !reads_candidates && PyList_CheckExact(source.ptr())) {
        r.known = known_record_set(source.ptr());
        if (r.known && !(r.known->plain && r.known->distinct)) r.known = nullptr;
    }
    if (r.known) {
        r.n = PyTuple_GET_SIZE(r.known->records.ptr());
        return r;
    }
    const bool own = PyList_CheckExact(source.ptr()) && Py_REFCNT(source.ptr()) == 1;
    r.candidates = own ? nb::borrow<nb::list>(source) : py::checked<nb::list>(PySequence_List(source.ptr()));
    r.n = PyList_GET_SIZE(r.candidates.ptr());
    if (r.n > 0) r.known = record_set(r.candidates.ptr());
    return r;
}

// Allows the scope's records, then only those valid at `moment`; the
// candidates keep the valid ones.
void allow_scope_and_validity(SearchRecords& r, bool scoped, bool skip_plain, nb::handle is_valid_at,
                              nb::handle moment) {
    if (scoped) {
        if (r.known) {
            r.allowed = py::checked(PySet_New(r.known->ids.ptr()));
        } else {
            nb::set ids;
            for (Py_ssize_t i = 0; i < r.n; ++i) ids.add(item_id(PyList_GET_ITEM(r.candidates.ptr(), i)));
            r.allowed = ids;
        }
    }
    // Records without a window, each with an id of its own, are all valid now.
    if (skip_plain && r.known && r.known->plain && r.known->distinct) return;
    nb::set valid;
    for (Py_ssize_t i = 0; i < r.n; ++i) {
        nb::handle c = PyList_GET_ITEM(r.candidates.ptr(), i);
        if ((skip_plain && has_no_window(c)) || truthy(is_valid_at(c, moment))) valid.add(item_id(c));
    }
    if (static_cast<Py_ssize_t>(nb::len(valid)) >= r.n) return;
    r.allowed = scoped ? py::checked(PyNumber_And(r.allowed.ptr(), valid.ptr())) : nb::object(valid);
    nb::list kept;
    for (Py_ssize_t i = 0; i < r.n; ++i) {
        nb::handle c = PyList_GET_ITEM(r.candidates.ptr(), i);
        if (valid.contains(item_id(c))) kept.append(c);
    }
    r.candidates = kept;
}

// Whether a diversity reselection can run: it needs a candidate with a vector.
bool can_diversify(nb::handle candidates) {
    for (nb::handle c : candidates) {
        if (truthy(py::get_or(c, "embedding"))) return true;
    }
    warn_mmr_no_embeddings_once();
    return false;
}

// How many hits the method finds: the limit, or for a diversity reselection
// a pool of max(20, 4 * limit).
nb::object pool_size(nb::handle limit, bool diverse) {
    if (!diverse) return nb::borrow(limit);
    nb::object quad = py::checked(PyNumber_Multiply(nb::int_(4).ptr(), limit.ptr()));
    nb::object twenty = nb::int_(20);
    int gt = PyObject_RichCompareBool(twenty.ptr(), quad.ptr(), Py_GT);
    if (gt < 0) throw nb::python_error();
    return gt ? twenty : quad;
}

// The hits of `method` (any text but the named ones runs the graph search).
nb::object method_hits(nb::handle self_obj, nb::handle method, nb::handle query, nb::handle threshold,
                       nb::handle pool, const SearchRecords& r) {
    if (py::text_is(method, "embedding")) {
        return embedding_search_hop(self_obj, 3,
                                    {{"query", query},
                                     {"threshold", threshold},
                                     {"limit", pool},
                                     {"allowed_ids", r.allowed},
                                     {"strict", Py_True}});
    }
    if (py::text_is(method, "tags") || py::text_is(method, "entities") || py::text_is(method, "hybrid")) {
        const py::Hop& hop = py::text_is(method, "tags")       ? tag_search_hop
                             : py::text_is(method, "entities") ? entity_search_hop
                                                               : hybrid_search_hop;
        return hop(self_obj, 3,
                   {{"query", query},
                    {"threshold", threshold},
                    {"limit", pool},
                    {"allowed_ids", r.allowed},
                    {"memories", r.candidates}});
    }
    return graph_search_hop(self_obj, 3,
                            {{"query", query}, {"threshold", threshold}, {"limit", pool}, {"allowed_ids", r.allowed}});
}

nb::object search(nb::handle self_obj, nb::object query, nb::object method, nb::object limit, nb::object threshold,
                  nb::object user_id, nb::object session_id, nb::object tenant_id, nb::object diversity,
                  nb::object as_of) {
    Repository& self = self_of(self_obj);
    nb::object moment = resolve_as_of(as_of);
    require_provider(self, method);

    py::LockGuard guard(self.lock);
    nb::object eff_limit = truthy(limit) ? limit : self.memory_limit;
    nb::object eff_threshold = truthy(threshold) ? threshold : self.threshold;

    const bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
    nb::object source = scoped ? self.backend.attr("all_records")(nb::arg("user_id") = user_id,
                                                                  nb::arg("session_id") = session_id,
                                                                  nb::arg("tenant_id") = tenant_id)
                               : self.memories();
    // Asked about now, the validity test holds for every record that has none
    // of valid_from, valid_until and superseded_by, so those records need no
    // call into it. Only the package's own test is known to keep that rule; a
    // replacement is asked about every record.
    nb::object is_valid_at = mod_attr("_is_valid_at");
    const bool skip_plain = moment.is_none() && is_valid_at.is(py::module_attr(kBaseModule, "is_valid_at"));
    const bool wants_diversity = PyFloat_AS_DOUBLE(diversity.ptr()) > 0.0;
    const bool reads_candidates = py::text_is(method, "tags") || py::text_is(method, "entities") ||
                                  py::text_is(method, "hybrid") || wants_diversity;

    SearchRecords records = gather_records(source, scoped, skip_plain, reads_candidates);
    if (records.n == 0) return nb::list();
    allow_scope_and_validity(records, scoped, skip_plain, is_valid_at, moment);

    const bool diverse = wants_diversity && can_diversify(records.candidates);
    nb::object hits = method_hits(self_obj, method, query, eff_threshold, pool_size(eff_limit, diverse), records);
    if (diverse) hits = mod_attr("_mmr_select")(hits, eff_limit, diversity);
    return hits;
}

}  // namespace

void bind_search(nb::module_& m, nb::class_<Repository>& cls) {
    // The record registry joins the dict watcher at load; without a free
    // watcher id the driver learns nothing across searches.
    py::records_watched();
    search_hop.bind(
        cls,
        def(cls,
            {.name = "search",
             .params = {py::req("query", Kind::Str), py::opt("method", Kind::Str, nb::str("graph"), false),
                        py::opt("limit", Kind::Int), py::opt("threshold", Kind::Float), py::opt("user_id", Kind::Str),
                        py::opt("session_id", Kind::Str), py::opt("tenant_id", Kind::Str),
                        py::opt("diversity", Kind::Float, nb::float_(0.0), false),
                        py::opt("as_of", Kind::Any).typed("str | datetime.datetime | None")},
             .returns = "list[dict[str, typing.Any]]"},
            &search,
            "Finds the records that best match a query.\n\n"
            "Args: query; method (\"graph\", \"embedding\", \"hybrid\", \"tags\" or \"entities\"; any other text "
            "runs the graph search); limit and threshold (None or 0 take the repository's defaults); user_id, "
            "session_id, tenant_id (a scope); diversity (above 0 reselects a larger pool for variety); as_of "
            "(ISO text or a datetime; records not valid then are left out).\n"
            "Returns: a list of hits, maps with memoria, similaridade, method and the method's own keys.\n"
            "Raises: TypeError for wrongly typed arguments or as_of; ValueError for as_of text that does not "
            "parse and for a vector method without an embedding provider; provider and backend errors "
            "unchanged."),
        &search);
    def(
        cls,
        {.name = "_generate_query_profile",
         .params = {py::req("query", Kind::Str)},
         .returns = "dict[str, typing.Any]"},
        +[](Repository& self, nb::object query) { return generate_query_profile(self, query); },
        "The query's concepts and vector, cached per query text for _query_cache_ttl seconds.\n\n"
        "Args: query (text).\n"
        "Returns: a map whose tags, entities, key_points, concepts and terms are one set of concepts, and "
        "embedding the query vector ([] when none could be had; never asked for strictly).");
    bind_search_vector(cls);
    bind_search_field(m, cls);
    bind_search_graph(cls);
    bind_search_mmr(m);
}

}  // namespace tolvane::repository::bind
