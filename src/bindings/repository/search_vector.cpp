// The embedding search (delegated to the backend) and the hybrid search
// (max-pooled cosines against both stored vectors, computed natively).
#include "search.hpp"

#include "tolvane/repository/search_methods.hpp"

namespace tolvane::repository {
namespace py = tolvane::py;

namespace {

nb::object wrap_hit(nb::handle hit) {
    nb::str score_key("score"), method_key("method");
    nb::object method;
    PyObject* m = nullptr;
    if (PyDict_GetItemRef(hit.ptr(), method_key.ptr(), &m) < 0) throw nb::python_error();
    method = m ? nb::steal(m) : nb::object(nb::str("embedding"));
    nb::dict memoria;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(hit.ptr(), &pos, &key, &value)) {
        int skip = PyObject_RichCompareBool(key, score_key.ptr(), Py_EQ);
        if (skip == 0) skip = PyObject_RichCompareBool(key, method_key.ptr(), Py_EQ);
        if (skip < 0) throw nb::python_error();
        if (!skip) memoria[nb::handle(key)] = nb::handle(value);
    }
    PyObject* score = PyObject_GetItem(hit.ptr(), score_key.ptr());
    if (!score) throw nb::python_error();
    nb::dict out;
    out["memoria"] = memoria;
    out["similaridade"] = nb::steal(score);
    out["method"] = method;
    return out;
}

const std::vector<Param>& vector_params(bool hybrid) {
    static const std::vector<Param> embedding = {
        py::req("query", Kind::Str),      py::req("threshold", Kind::Float),
        py::req("limit", Kind::Int),      py::opt("allowed_ids", Kind::Set),
        py::opt("strict", Kind::Flag, nb::bool_(false)),
    };
    static const std::vector<Param> hybrid_params = {
        py::req("query", Kind::Str), py::req("threshold", Kind::Float), py::req("limit", Kind::Int),
        py::opt("allowed_ids", Kind::Set), py::opt("memories", Kind::List),
    };
    return hybrid ? hybrid_params : embedding;
}

nb::object embedding_search(nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("_embedding_search", args, kwargs, vector_params(false));
    Repository& self = self_of(self_obj);
    if (!self.can_embed()) return nb::list();
    const bool strict = PyObject_IsTrue(a[4].ptr()) == 1;
    nb::object vector = self_obj.attr("_embed")(a[0], nb::bool_(strict));
    if (!truthy(vector)) {
        if (strict) {
            py::raise(PyExc_RuntimeError,
                      "query embedding generation failed (provider error \xe2\x80\x94 see logs); cannot run an "
                      "embedding search. Retry, fix the provider credentials, or search with method='graph'.");
        }
        return nb::list();
    }
    nb::object found = self.backend.attr("vector_search")(vector, nb::arg("top_k") = a[2],
                                                          nb::arg("threshold") = a[1],
                                                          nb::arg("allowed_ids") = a[3]);
    nb::list hits;
    for (nb::handle h : found) {
        if (!PyDict_CheckExact(h.ptr())) py::check_arg(h, "hit", Kind::Dict, false);
        hits.append(wrap_hit(h));
    }
    return hits;
}

// The vector under `key` when it is present and not empty, else none.
nb::object record_vector(nb::handle record, const char* key) {
    nb::object v = get_item(record, key);
    if (!truthy(v)) return nb::object();
    check_vector(v, "embedding2");
    return v;
}

nb::object hybrid_search(nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
    auto a = py::parse_args("_hybrid_search", args, kwargs, vector_params(true));
    Repository& self = self_of(self_obj);
    if (!self.can_embed()) return nb::list();
    if (!self.preserve_identifiers) {
        return self_obj.attr("_embedding_search")(a[0], a[1], a[2], nb::arg("allowed_ids") = a[3],
                                                  nb::arg("strict") = true);
    }
    nb::object vector = self_obj.attr("_embed")(a[0], true);
    if (!truthy(vector)) {
        py::raise(PyExc_RuntimeError,
                  "query embedding generation failed (empty query embedding); cannot run a hybrid search. Retry, "
                  "fix the provider credentials, or search with method='graph'.");
    }
    check_vector(vector, "embedding1");
    QueryVector q;
    py::list_to_doubles(vector, q.data);

    nb::list records = search_records(self, a[4], a[3]);
    const size_t n = nb::len(records);
    // Each record's summary and identifier vector lists, then their native
    // copies (which hold their buffers until the scores are made).
    std::vector<nb::object> lists(2 * n);
    for (size_t i = 0; i < n; ++i) {
        nb::handle r = PyList_GET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i));
        lists[2 * i] = record_vector(r, "embedding");
        lists[2 * i + 1] = record_vector(r, "embedding_identifier");
    }
    std::vector<PyObject*> ptrs(2 * n);
    for (size_t k = 0; k < 2 * n; ++k) ptrs[k] = lists[k].ptr();
    std::vector<CachedVector> held(2 * n);
    vector_cache().get_many(ptrs.data(), 2 * n, held.data());
    std::vector<VecRef> summary(n), identifier(n);
    for (size_t i = 0; i < n; ++i) {
        summary[i] = held[2 * i].ref;
        identifier[i] = held[2 * i + 1].ref;
    }
    auto ranked = hybrid_hits(q.ref(), summary.data(), identifier.data(), n, PyFloat_AS_DOUBLE(a[1].ptr()),
                              py::as_limit(a[2]));
    vector_cache().sweep();
    nb::list hits;
    for (const HybridHit& h : ranked) {
        nb::dict hit;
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

void register_search_vector(nb::class_<Repository>& cls) {
    cls.def_static(
        "_wrap_hit",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::req("hit", Kind::Dict)};
            auto a = py::parse_args("_wrap_hit", args, kwargs, params);
            return wrap_hit(a[0]);
        },
        "Turns a backend's vector hit into a search hit.\n\n"
        "Args: hit (a map holding a record's keys plus score and, optionally, method).\n"
        "Returns: {memoria: a new map without score and method, similaridade: the score, method: the hit's "
        "method or \"embedding\"}.\n"
        "Raises: TypeError when hit is not a map; KeyError when it has no score.");
    cls.def("_embedding_search", &embedding_search,
            "Searches by the query vector through the backend's vector_search.\n\n"
            "Args: query, threshold, limit, allowed_ids (a set or None), strict (ask the provider strictly).\n"
            "Returns: search hits in the backend's order; [] without an embedding provider, and for an empty "
            "query vector when not strict.\n"
            "Raises: RuntimeError for an empty query vector when strict; provider and backend errors unchanged.");
    cls.def("_hybrid_search", &hybrid_search,
            "Scores records by the better of the query's cosines with their summary and identifier vectors.\n\n"
            "Args: query, threshold, limit, allowed_ids (a set or None), memories (the records to search, or "
            "None for the stored records whose id is allowed).\n"
            "Returns: hybrid hits (memoria, similaridade, sim_summary, sim_identifier, method), best first; the "
            "strict embedding search's hits when identifiers are not preserved; [] without an embedding "
            "provider.\n"
            "Raises: RuntimeError for an empty query vector; provider errors unchanged.");
}

}  // namespace tolvane::repository
