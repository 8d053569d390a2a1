// The module functions: the similarity matrix, the density entropy and the
// shortened text, plus numpy looked up on first use.
#include <cstring>

#include "tolvane/graph/measures.hpp"
#include "tolvane/graph/similarity.hpp"

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

// ---------------------------------------------------------------- similarity matrix
nb::list similarity_matrix(nb::handle embeddings) {
    // A private copy of the list: an element's __float__ may change it.
    nb::object all = checked(PyList_AsTuple(embeddings.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(all.ptr());
    std::vector<std::vector<double>> vecs(static_cast<size_t>(n));
    std::vector<double> norms(static_cast<size_t>(n), 0.0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle v = PyTuple_GET_ITEM(all.ptr(), i);
        if (PyList_CheckExact(v.ptr()) && PyList_GET_SIZE(v.ptr()) > 0) {
            list_to_doubles(v, vecs[static_cast<size_t>(i)]);
            norms[static_cast<size_t>(i)] = vector_norm(vecs[static_cast<size_t>(i)].data(), vecs[static_cast<size_t>(i)].size());
        }
    }
    // Reading `np` goes through the module's __getattr__ below on first use. After that the cached
    // attribute answers, so numpy is imported at most once. A None there means numpy is absent.
    const bool with_numpy = !module_attr(kModule, "np").is_none();
    // The matrix starts all 0.0. Pairs never computed keep that value: empty or non-list vectors,
    // vectors of different lengths, and the diagonal when numpy is missing.
    std::vector<double> m(static_cast<size_t>(n * n), 0.0);
    std::vector<const double*> ptrs;
    std::vector<double> bn, out;
    std::vector<size_t> at;
    for (size_t i = 0; i < vecs.size(); ++i) {
        const auto& a = vecs[i];
        if (a.empty()) continue;
        ptrs.clear();
        bn.clear();
        at.clear();
        // With numpy, row i's own vector goes first in the batch, so the diagonal gets a against
        // itself. Without numpy it stays 0.0.
        if (with_numpy) {
            ptrs.push_back(a.data());
            bn.push_back(norms[i]);
            at.push_back(i);
        }
        // Only later vectors of the same length join the batch. Each result is written to both (i,
        // j) and (j, i). For example, with lengths 2, 2 and 3, row 0 scores vector 1 only, and
        // vector 2 stays 0.0 against both.
        for (size_t j = i + 1; j < vecs.size(); ++j) {
            if (vecs[j].size() != a.size()) continue;
            ptrs.push_back(vecs[j].data());
            bn.push_back(norms[j]);
            at.push_back(j);
        }
        // One cosine per batched vector, in the order of `ptrs`. `at` maps each result back to its
        // column.
        out.resize(ptrs.size());
        cosine_one_to_many(a.data(), norms[i], ptrs.data(), bn.data(), ptrs.size(), a.size(), out.data());
        for (size_t k = 0; k < at.size(); ++k) {
            m[i * vecs.size() + at[k]] = out[k];
            m[at[k] * vecs.size() + i] = out[k];
        }
    }
    nb::list rows;
    // Each row of the flat n*n buffer becomes its own list of n floats.
    for (Py_ssize_t i = 0; i < n; ++i) rows.append(doubles_to_list(m.data() + i * n, static_cast<size_t>(n)));
    return rows;
}

}  // namespace

void bind_functions(nb::module_& m) {
    // ------------------------------------------------------------ module functions
    def(
        m,
        {.name = "_similarity_matrix",
         .params = {req("embeddings", Kind::List).typed("list[list[float] | None]")},
         .returns = "list[list[float]]"},
        +[](nb::object embeddings) { return similarity_matrix(embeddings); },
        "The n x n cosine similarities of a list of vectors.\n\n"
        "Vectors of different lengths, empty ones and None score 0.0. The diagonal is\n"
        "each vector against itself when numpy is present (module attribute np), else 0.0.");
    def(
        m,
        {.name = "_density_entropy",
         .params = {req("values", Kind::List).typed("list[float]"), opt("n_bins", Kind::Int, nb::int_(10), false)},
         .returns = "float"},
        +[](nb::list values, nb::object n_bins) {
            // The values are converted up front. density_entropy then works on plain doubles with
            // the bin count checked by as_limit.
            std::vector<double> numbers;
            list_to_doubles(values, numbers);
            return density_entropy(numbers, as_limit(n_bins));
        },
        "Normalised entropy of the values over n_bins equal bins of [0, max].\n\n"
        "Returns: 0.0 (one bin) to 1.0 (equal shares); 0.0 for fewer than two values or max <= 0.\n"
        "Raises: ValueError for n_bins below 2.");
    def(
        m, {.name = "_short", .params = {req("text", Kind::Str), req("limit", Kind::Int)}, .returns = "str"},
        +[](nb::object text, nb::object limit) { return short_text(text, as_limit(limit)); },
        "The text cut to `limit` characters, the last one an ellipsis; unchanged when it fits\n"
        "or when limit <= 0.");

    // numpy is looked up on first use of `np`: importing it costs more than a
    // hook process spends on everything else, and only the matrix's diagonal
    // depends on it.
    nb::object mod = nb::borrow(m);
    // Module __getattr__ runs only for names the module lacks. Every name except `np` raises the
    // usual AttributeError.
    m.def("__getattr__", [mod](nb::str name) -> nb::object {
        if (std::strcmp(name.c_str(), "np") != 0) {
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule, name.ptr());
            throw nb::python_error();
        }
        nb::object np = nb::none();
        PyObject* r = PyImport_ImportModule("numpy");
        if (r) {
            np = nb::steal(r);
        } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
        } else {
            throw nb::python_error();
        }
        // The result is stored as a real module attribute, so later reads skip this hook. This
        // holds even when the result is None, so a failed import is never retried.
        nb::setattr(mod, "np", np);
        return np;
    });
}

}  // namespace tolvane::graph::bind
