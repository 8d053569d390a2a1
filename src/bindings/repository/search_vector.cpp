// The embedding search (delegated to the backend) and the hybrid search
// (max-pooled cosines against both stored vectors, computed natively).
#include "search.hpp"

#include "tolvane/repository/search_methods.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// Builds {memoria, similaridade, method} from a backend hit. memoria is a new map of every key
// except score and method, and method defaults to "embedding". score is read last, so a hit
// without one raises KeyError only after the copy is made.
nb::object wrap_hit(nb::handle hit) {
    nb::str score_key("score"), method_key("method");
    nb::object method = py::dict_get(hit, method_key);
    if (!method.is_valid()) method = nb::str("embedding");
    nb::dict memoria;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(hit.ptr(), &pos, &key, &value)) {
        nb::object key_ref = nb::borrow(key), value_ref = nb::borrow(value);  // a key's __eq__ is host code
        // Keys are compared with py::equals, so any key equal to "score" or "method" is dropped,
        // not only the exact strings.
        if (!py::equals(key, score_key) && !py::equals(key, method_key)) memoria[nb::handle(key)] = nb::handle(value);
    }
    nb::object score = py::checked(PyObject_GetItem(hit.ptr(), score_key.ptr()));
    nb::dict out;
    out["memoria"] = memoria;
    out["similaridade"] = score;
    out["method"] = method;
    return out;
}

// The four shared parameters come first; hybrid adds memories, and the embedding search adds a
// strict flag that defaults to False.
std::vector<Param> vector_params(bool hybrid) {
    std::vector<Param> p = {py::req("query", Kind::Str), py::req("threshold", Kind::Float), py::req("limit", Kind::Int),
                            py::opt("allowed_ids", Kind::Set).typed("set[str] | None")};
    if (hybrid) {
        p.push_back(py::opt("memories", Kind::List).typed("list[dict[str, typing.Any]] | None"));
    } else {
        p.push_back(py::opt("strict", Kind::Flag, nb::bool_(false)));
    }
    return p;
}

nb::object embedding_search(nb::handle self_obj, nb::object query, nb::object threshold, nb::object limit,
                            nb::object allowed_ids, bool strict) {
    Repository& self = self_of(self_obj);
    // Without an embedding provider, the search returns an empty list before the query is
    // embedded.
    if (!self.can_embed()) return nb::list();
    nb::object vector = embed_hop(self_obj, 2, {{"text", query}, {"strict", nb::bool_(strict)}});
    // A false query vector, such as None or an empty list, raises only when strict; otherwise the
    // search finds nothing.
    if (!truthy(vector)) {
        if (strict) {
            py::raise(PyExc_RuntimeError,
                      "query embedding generation failed (provider error \xe2\x80\x94 see logs); cannot run an "
                      "embedding search. Retry, fix the provider credentials, or search with method='graph'.");
        }
        return nb::list();
    }
    nb::object found = self.backend.attr("vector_search")(
        vector, nb::arg("top_k") = limit, nb::arg("threshold") = threshold, nb::arg("allowed_ids") = allowed_ids);
    nb::list hits;
    for (nb::handle h : found) {
        // Every backend hit must be an exact dict; anything else goes to check_arg before it is
        // wrapped.
        if (!PyDict_CheckExact(h.ptr())) py::check_arg(h, "hit", Kind::Dict, false);
        hits.append(wrap_hit(h));
    }
    return hits;
}

// The vector under `key` when it is present and not empty, else none.
nb::object record_vector(nb::handle record, const char* key) {
    // Returns a null object, not None, when the value is false, so ptr() is null and get_many sees
    // no vector for that slot.
    nb::object v = py::get_or(record, key);
    if (!truthy(v)) return nb::object();
    check_vector(v, "embedding2");
    return v;
}

nb::object hybrid_search(nb::handle self_obj, nb::object query, nb::object threshold, nb::object limit,
                         nb::object allowed_ids, nb::object memories) {
    Repository& self = self_of(self_obj);
    if (!self.can_embed()) return nb::list();
    // Without preserved identifiers, the search is the embedding search run with strict set to
    // True, so an empty query vector raises there too.
    if (!self.preserve_identifiers) {
        return embedding_search_hop(self_obj, 3,
                                    {{"query", query},
                                     {"threshold", threshold},
                                     {"limit", limit},
                                     {"allowed_ids", allowed_ids},
                                     {"strict", Py_True}});
    }
    // Always strict: an empty query vector raises here instead of returning no hits.
    nb::object vector = embed_hop(self_obj, 2, {{"text", query}, {"strict", Py_True}});
    if (!truthy(vector)) {
        py::raise(PyExc_RuntimeError,
                  "query embedding generation failed (empty query embedding); cannot run a hybrid search. Retry, "
                  "fix the provider credentials, or search with method='graph'.");
    }
    check_vector(vector, "embedding1");
    QueryVector q;
    // The query's numbers are copied into q, which must outlive query_ref below.
    py::list_to_doubles(vector, q.data);

    nb::list records = search_records(self, memories, allowed_ids);
    const size_t n = nb::len(records);
    // Each record's summary and identifier vector lists, then their native
    // copies (which hold their buffers until the scores are made). A set of
    // records searched before knows its lists while no record map changed;
    // it holds them through the search.
    std::vector<PyObject*> ptrs(2 * n);
    std::vector<nb::object> lists;
    const auto known = record_set(records.ptr());
    if (const py::RecordTable* kept = known ? vector_table(*known) : nullptr) {
        PyObject* identifiers = kept->identifiers();
        for (size_t i = 0; i < n; ++i) {
            const auto at = static_cast<Py_ssize_t>(i);
            PyObject* v[2] = {kept->embedding(at), PyTuple_GET_ITEM(identifiers, at)};
            // A None or empty entry from the kept table becomes null, just as record_vector gives
            // for a false value.
            for (int k = 0; k < 2; ++k) ptrs[2 * i + k] = v[k] != Py_None && PyList_GET_SIZE(v[k]) > 0 ? v[k] : nullptr;
        }
    } else {
        // With no kept table, each record's two vectors are read and checked. lists holds them so
        // their pointers stay valid.
        lists.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
            nb::handle r = PyList_GET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i));
            lists[2 * i] = record_vector(r, "embedding");
            lists[2 * i + 1] = record_vector(r, "embedding_identifier");
        }
        for (size_t k = 0; k < 2 * n; ++k) ptrs[k] = lists[k].ptr();
    }
    std::vector<CachedVector> held(2 * n);
    std::vector<double> rough(2 * n);
    const VecRef query_ref = q.ref();
    // Fills held and rough, one entry per slot, against the query. The even and odd positions are
    // then split into summary and identifier arrays.
    vector_cache().get_many(ptrs.data(), 2 * n, held.data(), &query_ref, rough.data());
    std::vector<VecRef> summary(n), identifier(n);
    std::vector<double> ss(n), si(n);
    for (size_t i = 0; i < n; ++i) {
        summary[i] = held[2 * i].ref;
        identifier[i] = held[2 * i + 1].ref;
        ss[i] = rough[2 * i];
        si[i] = rough[2 * i + 1];
    }
    auto ranked = hybrid_hits(query_ref, summary.data(), identifier.data(), std::move(ss), std::move(si),
                              PyFloat_AS_DOUBLE(threshold.ptr()), py::as_limit(limit));
    // The sweep runs once the ranked scores are made, while held still owns the cached buffers.
    vector_cache().sweep();
    nb::list hits;
    for (const HybridHit& h : ranked) {
        nb::dict hit;
        // memoria is the record object itself from records, at the index hybrid_hits ranked.
        hit["memoria"] = nb::handle(PyList_GET_ITEM(records.ptr(), h.index));
        hit["similaridade"] = nb::float_(h.score);
        hit["sim_summary"] = nb::float_(h.sim_summary);
        hit["sim_identifier"] = nb::float_(h.sim_identifier);
        hit["method"] = "hybrid";
        hits.append(hit);
    }
    return hits;
}

}  // namespace

void bind_search_vector(nb::class_<Repository>& cls) {
    // Registers _wrap_hit as a static method and the two searches as methods through their hops.
    def_static(
        cls,
        {.name = "_wrap_hit",
         .params = {py::req("hit", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "dict[str, typing.Any]"},
        +[](nb::object hit) { return wrap_hit(hit); },
        "Turns a backend's vector hit into a search hit.\n\n"
        "Args: hit (a map holding a record's keys plus score and, optionally, method).\n"
        "Returns: {memoria: a new map without score and method, similaridade: the score, method: the hit's "
        "method or \"embedding\"}.\n"
        "Raises: TypeError when hit is not a map; KeyError when it has no score.");
    embedding_search_hop.bind(
        cls,
        def(cls,
            {.name = "_embedding_search", .params = vector_params(false), .returns = "list[dict[str, typing.Any]]"},
            &embedding_search,
            "Searches by the query vector through the backend's vector_search.\n\n"
            "Args: query, threshold, limit, allowed_ids (a set or None), strict (ask the provider strictly).\n"
            "Returns: search hits in the backend's order; [] without an embedding provider, and for an empty "
            "query vector when not strict.\n"
            "Raises: RuntimeError for an empty query vector when strict; provider and backend errors unchanged."),
        &embedding_search);
    hybrid_search_hop.bind(
        cls,
        def(cls, {.name = "_hybrid_search", .params = vector_params(true), .returns = "list[dict[str, typing.Any]]"},
            &hybrid_search,
            "Scores records by the better of the query's cosines with their summary and identifier vectors.\n\n"
            "Args: query, threshold, limit, allowed_ids (a set or None), memories (the records to search, or "
            "None for the stored records whose id is allowed).\n"
            "Returns: hybrid hits (memoria, similaridade, sim_summary, sim_identifier, method), best first; the "
            "strict embedding search's hits when identifiers are not preserved; [] without an embedding "
            "provider.\n"
            "Raises: RuntimeError for an empty query vector; provider errors unchanged."),
        &hybrid_search);
}

}  // namespace tolvane::repository::bind
