// The graph search: one pass over the global graph's nodes, scoring shared
// concepts and the query vector's cosine natively, then weighing the scored
// nodes by concept share, density and recency.
#include "search.hpp"

#include <string>

#include "tolvane/repository/search_graph.hpp"

namespace tolvane::repository {
namespace py = tolvane::py;

namespace {

// The recency input of a record: its created_at read as the host's
// fromisoformat reads it after every "Z" became "+00:00". Text that does not
// parse, an empty or missing value and a value that is not text all leave the
// age unknown (factor 1.0).
Moment created_moment(nb::handle record) {
    PyObject* v = nullptr;
    if (PyDict_CheckExact(record.ptr())) {
        if (PyDict_GetItemStringRef(record.ptr(), "created_at", &v) < 0) throw nb::python_error();
    } else {
        v = record.attr("get")("created_at", "").release().ptr();
    }
    if (!v) return std::nullopt;
    nb::object created = nb::steal(v);
    if (!PyUnicode_Check(created.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(created.ptr(), &size);
    if (!utf8) {
        // Text the host cannot encode is refused by its parser with a value error.
        PyErr_Clear();
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<size_t>(size) + 8);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (utf8[i] == 'Z') text += "+00:00";
        else text += utf8[i];
    }
    if (text.empty()) return std::nullopt;
    return parse_iso(text);
}

// A node's vector: None is taken as no vector, so one record stored with a
// null vector cannot stop every graph search; another non-list is refused as
// the cosine refuses it.
VecRef node_vector(nb::handle node) {
    nb::object v = node.attr("embedding");
    if (v.is_none()) return VecRef{};
    check_vector(v, "embedding2");
    return vector_cache().get(v);
}

double number(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

nb::object graph_search(nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {py::req("query", Kind::Str), py::req("threshold", Kind::Float),
                                              py::req("limit", Kind::Int), py::opt("allowed_ids", Kind::Set)};
    auto a = py::parse_args("_graph_search", args, kwargs, params);
    Repository& self = self_of(self_obj);
    nb::handle allowed = a[3];

    nb::object profile = self_obj.attr("_generate_query_profile")(a[0]);
    nb::object qvec = get_item(profile, "embedding");
    nb::object terms = get_item(profile, "terms");
    if (terms.is_none()) terms = nb::set();
    QueryVector q;
    const bool with_vector = !qvec.is_none() && truthy(qvec);
    if (with_vector) {
        check_vector(qvec, "embedding1");
        py::list_to_doubles(qvec, q.data);
    }

    // Term ids for this search: a node's concepts are checked against the
    // query's terms and only the matches are kept.
    nb::dict term_ids;
    std::vector<uint32_t> term_list;
    for (nb::handle t : terms) {
        if (!term_ids.contains(t)) {
            term_ids[t] = nb::int_(term_list.size());
            term_list.push_back(static_cast<uint32_t>(term_list.size()));
        }
    }

    nb::object nodes_obj = self_obj.attr("concept_graph").attr("nodes");
    // Snapshot of the node order: the scores refer to positions in it.
    nb::list nodes = nb::steal<nb::list>(PySequence_List(nodes_obj.attr("values")().ptr()));
    const size_t n = nb::len(nodes);
    std::vector<uint8_t> mask(allowed.is_none() ? 0 : n, 1);
    std::vector<VecRef> vecs(n);
    std::vector<uint32_t> matched;
    std::vector<size_t> offsets{0};
    for (size_t i = 0; i < n; ++i) {
        nb::handle node = PyList_GET_ITEM(nodes.ptr(), static_cast<Py_ssize_t>(i));
        if (!allowed.is_none()) {
            nb::object id = get_item(node.attr("memoria"), "id");
            int in = PySet_Contains(allowed.ptr(), id.ptr());
            if (in < 0) throw nb::python_error();
            if (!in) {
                mask[i] = 0;
                offsets.push_back(matched.size());
                continue;
            }
        }
        if (!term_list.empty()) {
            for (const char* field : {"tags", "entities", "key_points"}) {
                for (nb::handle c : node.attr(field)) {
                    PyObject* id = nullptr;
                    if (PyDict_GetItemRef(term_ids.ptr(), c.ptr(), &id) < 0) throw nb::python_error();
                    if (id) {
                        matched.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(id)));
                        Py_DECREF(id);
                    }
                }
            }
        }
        offsets.push_back(matched.size());
        if (with_vector) vecs[i] = node_vector(node);
    }
    std::vector<ConceptSpan> spans(n);
    for (size_t i = 0; i < n; ++i) spans[i] = ConceptSpan{matched.data() + offsets[i], offsets[i + 1] - offsets[i]};

    std::vector<NodeScore> scored;
    score_nodes(term_list, with_vector ? q.ref() : VecRef{}, spans.data(), 1, vecs.data(), n,
                mask.empty() ? nullptr : mask.data(), scored);
    vector_cache().sweep();
    if (scored.empty()) {
        return self_obj.attr("_embedding_search")(a[0], a[1], a[2], nb::arg("allowed_ids") = allowed);
    }

    std::vector<GraphHitInput> inputs;
    inputs.reserve(scored.size());
    for (const NodeScore& s : scored) {
        nb::handle node = PyList_GET_ITEM(nodes.ptr(), s.node);
        inputs.push_back(GraphHitInput{s.node, s.score, number(node.attr("density")),
                                       created_moment(node.attr("memoria"))});
    }
    GraphScoreWeights w{number(self.graph_weights.attr("score_concept_weight")),
                        number(self.graph_weights.attr("score_density_weight")),
                        number(self.graph_weights.attr("score_temporal_weight"))};
    auto hits = graph_hits(inputs, term_list.size(), w, PyFloat_AS_DOUBLE(a[1].ptr()), limit_value(a[2]), now_clock());

    nb::list out;
    for (const GraphHit& h : hits) {
        nb::handle node = PyList_GET_ITEM(nodes.ptr(), h.node);
        nb::dict hit;
        hit["memoria"] = node.attr("memoria");
        hit["similaridade"] = nb::float_(h.similarity);
        hit["concept_matches"] = nb::int_(h.score);
        hit["graph_density"] = nb::float_(h.density);
        hit["temporal_decay"] = nb::float_(h.recency);
        hit["method"] = "graph";
        out.append(hit);
    }
    return out;
}

}  // namespace

void register_search_graph(nb::class_<Repository>& cls) {
    cls.def("_graph_search", &graph_search,
            "Scores every node of the global graph against the query's concepts and vector.\n\n"
            "Args: query, threshold, limit, allowed_ids (a set of record ids or None).\n"
            "Returns: graph hits (memoria, similaridade, concept_matches, graph_density, temporal_decay, "
            "method), best first, ties in node order; the lenient embedding search's hits when no node "
            "scores.\n"
            "Raises: TypeError for wrongly typed arguments; profile, graph and fallback errors unchanged.");
}

}  // namespace tolvane::repository
