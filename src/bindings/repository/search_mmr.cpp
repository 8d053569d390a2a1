// Diversity reselection by maximal marginal relevance, and its redundancy
// helpers.
#include "search.hpp"

#include <algorithm>

#include "tolvane/repository/search_methods.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// record.get(key) or []: the value when it is true, else None (no vector).
nb::object true_or_none(nb::handle record, const char* key) {
    // A missing key and a present but false value, such as an empty list or None, both come back
    // as None, so callers need only one test for "no vector".
    nb::object v = py::get_or(record, key);
    return truthy(v) ? v : nb::none();
}

// Appends the items of tags, then of entities, into one list and hands it to normalize_items; a
// key that is absent or false adds nothing. A true value that cannot be iterated raises here.
nb::object concept_set(nb::handle record) {
    nb::list items;
    for (const char* key : {"tags", "entities"}) {
        nb::object v = true_or_none(record, key);
        if (v.is_none()) continue;
        for (nb::handle x : v) items.append(x);
    }
    // The result must be an exact set, since jaccard_of reads it with PySet_GET_SIZE; anything
    // else, a set subclass included, is turned into a TypeError.
    nb::object result = mod_attr("normalize_items")(items);
    if (!PySet_CheckExact(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected set, got %.200s", Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    return result;
}

// Both sets empty gives 0.0 rather than dividing by zero. Otherwise the intersection is built as a
// new set and counted; for example {a, b} and {b, c} give ni = 1 and 1 / (2 + 2 - 1) = 1/3.
double jaccard_of(nb::handle left, nb::handle right) {
    const Py_ssize_t nl = PySet_GET_SIZE(left.ptr()), nr = PySet_GET_SIZE(right.ptr());
    if (nl == 0 && nr == 0) return 0.0;
    const Py_ssize_t ni = PySet_GET_SIZE(py::checked(PyNumber_And(left.ptr(), right.ptr())).ptr());
    return static_cast<double>(ni) / static_cast<double>(nl + nr - ni);
}

// Cosine is used only when both records have a true embedding. If either lacks one, the Jaccard
// ratio of their concept sets is used, even when the other record has a vector.
double pair_redundancy(nb::handle left, nb::handle right) {
    nb::object a = true_or_none(left, "embedding"), b = true_or_none(right, "embedding");
    if (!a.is_none() && !b.is_none()) {
        check_vector(a, "embedding1");
        check_vector(b, "embedding2");
        const CachedVector va = vector_cache().get(a);
        const CachedVector vb = vector_cache().get(b);
        return cosine(va.ref, vb.ref);
    }
    return jaccard_of(concept_set(left), concept_set(right));
}

// The redundancies of a pool, read lazily from the hits' records in the
// order the plain reselection reads them, so the same malformed hit fails
// with the same error. A record's vector and concept set are taken once per
// call; concept sets become sorted ids for the native Jaccard ratio.
class PoolRedundancy : public RedundancySource {
public:
    // One slot per candidate, sized from the list passed in, which is the pool copy that
    // mmr_select_py builds. Slot indices are pool positions.
    explicit PoolRedundancy(nb::handle candidates)
        : candidates_(nb::borrow<nb::list>(candidates)), slots_(nb::len(candidates)) {}

    // For each remaining candidate, writes its redundancy with the picked one into out[k], resized
    // to match. The remaining candidate is read first and is the left side, so its vector errors
    // name embedding1.
    void against(size_t picked, const std::vector<size_t>& remaining, std::vector<double>& out) override {
        out.resize(remaining.size());
        for (size_t k = 0; k < remaining.size(); ++k) {
            const size_t c = remaining[k];
            nb::handle left = memoria(c), right = memoria(picked);
            if (!PyDict_CheckExact(left.ptr())) py::check_arg(left, "left", Kind::Dict, false);
            if (!PyDict_CheckExact(right.ptr())) py::check_arg(right, "right", Kind::Dict, false);
            // vectors() and concepts() read s.memoria, so memoria() must already have been called
            // for both indices, as the two lines above do.
            Slot& l = vectors(c);
            Slot& r = vectors(picked);
            if (l.has_vector && r.has_vector) {
                // Only an exact list gets a cached copy and vector_ok. Any other true value is
                // passed to check_vector again each time it is paired.
                if (!l.vector_ok) check_vector(l.vector_obj, "embedding1");
                if (!r.vector_ok) check_vector(r.vector_obj, "embedding2");
                out[k] = cosine(l.vec.ref, r.vec.ref);
            } else {
                const auto& lc = concepts(c);
                out[k] = jaccard(lc, concepts(picked));
            }
        }
    }

private:
    // The lazy state of one candidate: each flag records that its part was read, so a record's
    // vector and concept set are taken at most once per call.
    struct Slot {
        nb::object memoria;
        bool vector_read = false, has_vector = false, vector_ok = false;
        nb::object vector_obj;
        CachedVector vec;  // shares its buffer: the cache may replace its entry meanwhile
        bool concepts_read = false;
        std::vector<uint32_t> concepts;
    };

    nb::handle memoria(size_t i) {
        Slot& s = slots_[i];
        if (!s.memoria.is_valid()) {
            // Reads hit["memoria"] with PyObject_GetItem, so a hit without it raises KeyError on
            // first use and is never read again.
            s.memoria = py::checked(PyObject_GetItem(PyList_GET_ITEM(candidates_.ptr(), i), nb::str("memoria").ptr()));
        }
        return s.memoria;
    }

    Slot& vectors(size_t i) {
        Slot& s = slots_[i];
        if (!s.vector_read) {
            s.vector_obj = true_or_none(s.memoria, "embedding");
            s.has_vector = !s.vector_obj.is_none();
            s.vector_read = true;
            if (s.has_vector && PyList_CheckExact(s.vector_obj.ptr())) {
                s.vec = vector_cache().get(s.vector_obj);
                s.vector_ok = true;
            }
        }
        return s;
    }

    // Maps each normalised concept to a dense id, handed out in first-seen order for this call,
    // then sorts the ids so the native Jaccard can merge two lists. Example: {x, y} first gets ids
    // 0 and 1; a later {y, z} gets 1 and 2.
    const std::vector<uint32_t>& concepts(size_t i) {
        Slot& s = slots_[i];
        if (!s.concepts_read) {
            nb::object set = concept_set(s.memoria);
            for (nb::handle x : set) {
                nb::object hit = py::dict_get(ids_, x);
                uint32_t id;
                if (hit.is_valid()) {
                    id = static_cast<uint32_t>(PyLong_AsUnsignedLong(hit.ptr()));
                } else {
                    // A new id is the current size of ids_, which keeps ids contiguous from 0.
                    id = static_cast<uint32_t>(nb::len(ids_));
                    ids_[x] = nb::int_(id);
                }
                s.concepts.push_back(id);
            }
            std::sort(s.concepts.begin(), s.concepts.end());
            s.concepts_read = true;
        }
        return s.concepts;
    }

    nb::list candidates_;
    std::vector<Slot> slots_;
    nb::dict ids_;  // concept -> id, for this call
};

// Relevance is each similaridade divided by the largest one. For example, 0.8 and 0.4 give 1.0 and
// 0.5. When the largest is not above 0, every relevance stays 0.0.
nb::object mmr_select_py(nb::handle candidates, nb::handle limit, nb::handle diversity) {
    const double d = clamp_diversity(PyFloat_AS_DOUBLE(diversity.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(candidates.ptr());
    // An empty pool returns before any key is read, so it never raises.
    if (n == 0) return nb::list();
    // A private copy of the pool: reading the hits cannot change what is walked.
    nb::list pool = py::checked<nb::list>(PySequence_List(candidates.ptr()));
    nb::str sim_key("similaridade");
    std::vector<nb::object> sims;
    nb::object best;
    // Every similaridade is read before any memoria, so a missing score raises KeyError before any
    // record is looked at. The largest value is found by Python comparison, so the values need not
    // be floats.
    for (nb::handle c : pool) {
        sims.push_back(py::checked(PyObject_GetItem(c.ptr(), sim_key.ptr())));
        if (!best.is_valid()) {
            best = sims.back();
        } else {
            int gt = PyObject_RichCompareBool(sims.back().ptr(), best.ptr(), Py_GT);
            if (gt < 0) throw nb::python_error();
            if (gt) best = sims.back();
        }
    }
    int positive = PyObject_RichCompareBool(best.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    std::vector<double> relevance(sims.size(), 0.0);
    if (positive) {
        for (size_t i = 0; i < sims.size(); ++i) {
            relevance[i] = py::as_double(py::checked(PyNumber_TrueDivide(sims[i].ptr(), best.ptr())));
        }
    }
    // The source reads the pool copy, not the caller's list, so its indices match the picks.
    PoolRedundancy source(pool);
    auto picks = mmr_select(relevance, d, py::as_limit(limit), source);
    // The sweep runs after selection, while source and its slots still hold their cached vectors.
    vector_cache().sweep();
    nb::list out;
    // The chosen hit objects themselves are returned, not copies, in pick order.
    for (size_t i : picks) out.append(nb::handle(PyList_GET_ITEM(pool.ptr(), static_cast<Py_ssize_t>(i))));
    return out;
}

}  // namespace

void bind_search_mmr(nb::module_& m) {
    // Registers six module functions: the reselection, its redundancy helpers, and the one-time
    // warning.
    def(
        m,
        {.name = "_mmr_select",
         .params = {py::req("candidates", Kind::List).typed("list[dict[str, typing.Any]]"), py::req("limit", Kind::Int),
                    py::req("diversity", Kind::Float)},
         .returns = "list[dict[str, typing.Any]]"},
        +[](nb::object candidates, nb::object limit, nb::object diversity) {
            return mmr_select_py(candidates, limit, diversity);
        },
        "Reselects hits greedily by maximal marginal relevance.\n\n"
        "Args: candidates (a list of hits), limit, diversity (clamped to 0..1; 0 keeps relevance order).\n"
        "Returns: a new list of the chosen hits themselves, in the order they were chosen.\n"
        "Raises: KeyError for a hit without similaridade or memoria; TypeError for a hit or record of the "
        "wrong kind.");
    def(
        m,
        {.name = "_pair_redundancy",
         .params = {py::req("left", Kind::Dict).typed("dict[str, typing.Any]"),
                    py::req("right", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "float"},
        +[](nb::object left, nb::object right) {
            double r = pair_redundancy(left, right);
            // Sweeps the vector cache only after the cosine has been computed from the two cached
            // vectors.
            vector_cache().sweep();
            return r;
        },
        "How alike two records are.\n\n"
        "Args: left, right (record maps).\n"
        "Returns: the cosine of their vectors when both have one, else the Jaccard ratio of their normalised "
        "tags and entities.");
    def(
        m,
        {.name = "_concept_set",
         .params = {py::req("record", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "set[str]"},
        +[](nb::object record) { return concept_set(record); },
        "The normalised set of a record's tags followed by its entities.\n\n"
        "Args: record (a map).\nReturns: a set of texts.\nRaises: TypeError when normalize_items gives no set.");
    def(
        m,
        {.name = "_jaccard",
         .params = {py::req("left", Kind::Set).typed("set[str]"), py::req("right", Kind::Set).typed("set[str]")},
         .returns = "float"},
        +[](nb::object left, nb::object right) { return jaccard_of(left, right); },
        "The size of the intersection of two sets over the size of their union.\n\n"
        "Args: left, right (sets).\nReturns: a float from 0.0 to 1.0; 0.0 when both are empty.");
    def(
        m,
        {.name = "_has_embedding",
         .params = {py::req("record", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "bool"},
        +[](nb::object record) { return truthy(py::get_or(record, "embedding")); },
        "Whether a record carries a summary vector.\n\n"
        "Args: record (a map).\nReturns: True when its embedding is present and not empty.");
    m.def(
        "_warn_mmr_no_embeddings_once", [] { warn_mmr_no_embeddings_once(); },
        "Logs, once per process, that diversity was asked over records without vectors.");
}

}  // namespace tolvane::repository::bind
