// The graph search: one pass over the global graph's nodes, scoring shared
// concepts and the query vector's cosine natively, then weighing the scored
// nodes by concept share, density and recency.
#include "search.hpp"

#include <string>

#include <algorithm>
#include <cmath>

#include "graph/concept_graph.hpp"
#include "tolvane/graph/row_density.hpp"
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

// A node's vector as the graph itself takes it: anything but a list (None
// included) is no vector, so one record stored with a null vector cannot stop
// every graph search.
VecRef node_vector(nb::handle node) {
    nb::object v = node.attr("embedding");
    if (!PyList_CheckExact(v.ptr())) return VecRef{};
    return vector_cache().get(v);
}

double number(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// What the scoring reads of each node, in node order.
struct NodeTable {
    std::vector<nb::object> keep;      // the nodes, alive while their data is read
    std::vector<nb::object> memoria;
    std::vector<double> density;
    std::vector<uint32_t> terms;       // the query's concept ids that can match
    size_t n_terms = 0;                // every query term, matchable or not
    std::vector<uint32_t> ids;         // generic nodes: their matched term ids
    std::vector<ConceptSpan> spans;
    size_t spans_per_node = 1;
    std::vector<VecRef> vecs;
    std::vector<uint8_t> mask;         // empty: every node allowed
};

bool allowed_node(nb::handle allowed, nb::handle memoria) {
    int in = PySet_Contains(allowed.ptr(), get_item(memoria, "id").ptr());
    if (in < 0) throw nb::python_error();
    return in == 1;
}

// The global graph's own per-node features: interned concept ids and vectors
// that the graph keeps up to date with each node's fields.
void native_table(graph::bind::ConceptGraph& g, nb::handle terms, nb::handle allowed, bool with_vector, NodeTable& t) {
    auto refs = g.native_nodes();
    const size_t n = refs.size();
    for (nb::handle term : terms) {
        ++t.n_terms;
        const graph::ConceptId id = g.concept_id(term);
        if (id != graph::kNoConcept) t.terms.push_back(id);
    }
    t.keep.reserve(n);
    t.memoria.reserve(n);
    t.density.reserve(n);
    t.spans.resize(n * graph::kCategories);
    t.spans_per_node = graph::kCategories;
    t.vecs.resize(n);
    if (!allowed.is_none()) t.mask.assign(n, 1);
    for (size_t i = 0; i < n; ++i) {
        graph::bind::GraphNode& node = *refs[i].node;
        t.keep.push_back(refs[i].object);
        t.memoria.push_back(node.memoria);
        t.density.push_back(node.density);
        if (!allowed.is_none() && !allowed_node(allowed, node.memoria)) {
            t.mask[i] = 0;
            continue;
        }
        const graph::NodeFeatures& f = node.cache.features;
        for (int k = 0; k < graph::kCategories; ++k) {
            t.spans[i * graph::kCategories + k] = ConceptSpan{f.concepts[k].data(), f.concepts[k].size()};
        }
        if (with_vector) {
            if (f.vector_kind == graph::VectorKind::Bad) graph::bind::ConceptGraph::raise_vector_error(node);
            if (f.has_vector()) t.vecs[i] = VecRef{f.vector.data(), f.vector.size(), f.norm};
        }
    }
}

// Any other graph object: its nodes' Python fields, read for this search.
void generic_table(nb::handle nodes_obj, nb::handle terms, nb::handle allowed, bool with_vector, NodeTable& t) {
    nb::dict term_ids;
    for (nb::handle term : terms) {
        ++t.n_terms;
        if (!term_ids.contains(term)) {
            term_ids[term] = nb::int_(t.terms.size());
            t.terms.push_back(static_cast<uint32_t>(t.terms.size()));
        }
    }
    nb::list nodes = nb::steal<nb::list>(PySequence_List(nodes_obj.attr("values")().ptr()));
    const size_t n = nb::len(nodes);
    t.vecs.resize(n);
    if (!allowed.is_none()) t.mask.assign(n, 1);
    std::vector<size_t> offsets{0};
    for (size_t i = 0; i < n; ++i) {
        nb::handle node = PyList_GET_ITEM(nodes.ptr(), static_cast<Py_ssize_t>(i));
        t.keep.push_back(nb::borrow(node));
        t.memoria.push_back(node.attr("memoria"));
        t.density.push_back(number(node.attr("density")));
        if (!allowed.is_none() && !allowed_node(allowed, t.memoria.back())) {
            t.mask[i] = 0;
            offsets.push_back(t.ids.size());
            continue;
        }
        if (!t.terms.empty()) {
            for (const char* field : {"tags", "entities", "key_points"}) {
                for (nb::handle c : node.attr(field)) {
                    PyObject* id = nullptr;
                    if (PyDict_GetItemRef(term_ids.ptr(), c.ptr(), &id) < 0) throw nb::python_error();
                    if (id) {
                        t.ids.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(id)));
                        Py_DECREF(id);
                    }
                }
            }
        }
        offsets.push_back(t.ids.size());
        if (with_vector) t.vecs[i] = node_vector(node);
    }
    t.spans.resize(n);
    for (size_t i = 0; i < n; ++i) t.spans[i] = ConceptSpan{t.ids.data() + offsets[i], offsets[i + 1] - offsets[i]};
}

// ---------------------------------------------------------------- rows on demand
// A stale global graph would be rebuilt whole for this search, every edge of
// every node, although the scoring reads only the density of the nodes that
// score. When nothing can tell the difference (the repository's own graph
// type and property, no debug log of the rebuild), the search builds the
// nodes alone in a private graph, which gives it the very concept sets and
// vectors a rebuild would, and computes the densities it needs row by row as
// the rebuild would have. The global graph stays stale and is built by its
// first reader.
bool rows_on_demand(nb::handle self_obj, const Repository& self) {
    if (!self.graph_dirty || self.debug) return false;
    if (Py_TYPE(self_obj.ptr()) != reinterpret_cast<PyTypeObject*>(nb::type<Repository>().ptr())) return false;
    return Py_TYPE(self.concept_graph.ptr()) ==
           reinterpret_cast<PyTypeObject*>(nb::type<graph::bind::ConceptGraph>().ptr());
}

PyObject* node_key(int k) {
    static PyObject* keys[5] = {PyUnicode_InternFromString("id"), PyUnicode_InternFromString("tags"),
                                PyUnicode_InternFromString("entities"), PyUnicode_InternFromString("key_points"),
                                PyUnicode_InternFromString("embedding")};
    return keys[k];
}

PyObject* lookup(PyObject* rec, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(rec, key);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// What a node is built from: the record map, and the values it holds under
// the keys the graph reads, under the one mirror rule. False for a record that
// is not a plain map (its node is then made again at every search).
bool node_source(PyObject* rec, Repository::NodeSource& out) {
    if (!PyDict_CheckExact(rec)) return false;
    out.record = nb::borrow(rec);
    for (int k = 0; k < 4; ++k) {
        PyObject* v = lookup(rec, node_key(k));
        out.present[k] = v != nullptr;
        if (v) out.fields[k].take(v, true);
    }
    PyObject* v = lookup(rec, node_key(4));
    out.embedding = v ? nb::borrow(v) : nb::object();
    return true;
}

// Whether `rec` still holds what its node was built from.
bool still_source(const Repository::NodeSource& s, PyObject* rec) {
    if (s.record.ptr() != rec) return false;
    for (int k = 0; k < 4; ++k) {
        PyObject* v = lookup(rec, node_key(k));
        if ((v != nullptr) != s.present[k] || (v && !s.fields[k].same(v))) return false;
    }
    return lookup(rec, node_key(4)) == s.embedding.ptr();
}

// Checking mode: every node kept for a record is what that record makes now.
void check_kept_nodes(graph::bind::ConceptGraph& g, nb::handle records, size_t kept) {
    nb::object normalize = py::module_attr("tolvane.utils.text", "normalize_items");
    nb::object empty = nb::list();
    for (size_t i = 0; i < kept; ++i) {
        PyObject* rec = PyList_GET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i));
        PyObject* node_obj = PyDict_GetItemWithError(g.nodes.ptr(), lookup(rec, node_key(0)));
        if (!node_obj && PyErr_Occurred()) throw nb::python_error();
        graph::bind::GraphNode* node = graph::bind::node_ptr(node_obj);
        if (!node || node->memoria.ptr() != rec) continue;  // a later record under a taken id
        for (int k = 0; k < graph::kCategories; ++k) {
            PyObject* v = lookup(rec, node_key(k + 1));
            nb::object now = normalize(v ? nb::handle(v) : nb::handle(empty));
            int eq = PyObject_RichCompareBool(now.ptr(), node->field(k)->ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            py::check_mirror(eq == 1, "a graph search node's concepts");
        }
        PyObject* v = lookup(rec, node_key(4));
        py::check_mirror(v ? node->embedding.ptr() == v : true, "a graph search node's vector");
    }
}

// The nodes a rebuild would make from `records`, in a graph of their own,
// with the errors the rebuild would raise for a record it cannot take. The
// graph of the last search is reused while the records it was made from still
// hold what they held (the mirror rule), and grown when records were only
// added after them.
nb::object node_graph(Repository& self, nb::handle records) {
    py::GcPause pause;
    auto& sources = self.search_node_sources;
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(records.ptr()));
    auto item = [&](size_t i) { return PyList_GET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i)); };
    size_t kept = 0;
    if (!self.search_nodes.is_none() && sources.size() <= n) {
        while (kept < sources.size() && still_source(sources[kept], item(kept))) ++kept;
    }
    nb::object g;
    if (!self.search_nodes.is_none() && kept == sources.size()) {
        g = self.search_nodes;
        if (py::mirror_checking()) check_kept_nodes(nb::cast<graph::bind::ConceptGraph&>(g), records, kept);
    } else {
        g = nb::type<graph::bind::ConceptGraph>()();
        kept = 0;
        sources.clear();
    }
    self.search_nodes = nb::none();
    nb::object ensure = g.attr("_ensure_node");
    bool cacheable = true;
    for (size_t i = kept; i < n; ++i) {
        ensure(nb::borrow(item(i)));
        if (cacheable) {
            sources.emplace_back();
            cacheable = node_source(item(i), sources.back());
        }
    }
    if (cacheable) {
        self.search_nodes = g;
    } else {
        sources.clear();
    }
    return g;
}

// Which scored nodes need their density: those that can still reach the first
// `limit` hits. Hits rank by score, highest first, ties in node order; a
// density counts only up to 1.0, so a node's score with density 1.0 bounds
// its real score. Nodes are taken by that bound, best first, until the
// limit-th hit found beats every bound left. Sets the density of the inputs
// it keeps and drops the others (which keep their node order).
void keep_needed(std::vector<GraphHitInput>& in, size_t n_terms, const GraphScoreWeights& w, double threshold,
                 int64_t limit, const Now& now, graph::RowDensity& rows) {
    const size_t n = in.size();
    if (limit <= 0 || static_cast<uint64_t>(limit) >= n || !(w.density >= 0.0)) {
        for (GraphHitInput& h : in) h.density = rows.density(h.node);
        return;
    }
    std::vector<uint8_t> need(n, 0);
    std::vector<double> bound(n), recency(n);
    for (size_t k = 0; k < n; ++k) {
        recency[k] = recency_factor(in[k].created, now);
        bound[k] = graph_hit_score(in[k].score, n_terms, 1.0, recency[k], w);
    }
    std::vector<uint32_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
    // Highest bound first, node order among equals; a NaN bound goes first
    // (nothing can be said about it).
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (std::isnan(bound[a])) return !std::isnan(bound[b]);
        if (std::isnan(bound[b])) return false;
        return bound[a] > bound[b];
    });
    struct Found {
        double score;
        uint32_t at;  // position in `in`, which is node order
    };
    std::vector<Found> best;  // the best hits so far, ranked
    const size_t k_max = static_cast<size_t>(limit);
    for (uint32_t at : order) {
        const double b = bound[at];
        if (best.size() == k_max) {
            const Found& last = best.back();
            if (b < last.score || (b == last.score && at > last.at)) break;
        }
        if (b < threshold) break;
        need[at] = 1;
        const double d = in[at].density = rows.density(in[at].node);
        const double score = graph_hit_score(in[at].score, n_terms, d, recency[at], w);
        if (!(score >= threshold)) continue;
        Found f{score, at};
        auto pos = std::find_if(best.begin(), best.end(), [&](const Found& o) {
            return f.score > o.score || (f.score == o.score && f.at < o.at);
        });
        best.insert(pos, f);
        if (best.size() > k_max) best.pop_back();
    }
    size_t out = 0;
    for (size_t k = 0; k < n; ++k) {
        if (need[k]) in[out++] = in[k];
    }
    in.resize(out);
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

    NodeTable t;
    std::optional<py::LockGuard> guard;
    nb::object nodes_only;
    std::vector<const graph::NodeFeatures*> features;
    if (rows_on_demand(self_obj, self)) {
        // Under the lock that a rebuild through concept_graph would hold.
        guard.emplace(self.lock);
        nodes_only = node_graph(self, self.memories());
        auto& g = nb::cast<graph::bind::ConceptGraph&>(nodes_only);
        native_table(g, terms, allowed, with_vector, t);
        for (auto& r : g.native_nodes()) {
            if (r.node->cache.features.vector_kind == graph::VectorKind::Bad) {
                graph::bind::ConceptGraph::raise_vector_error(*r.node);
            }
            features.push_back(&r.node->cache.features);
        }
    } else {
        nb::object graph = self_obj.attr("concept_graph");
        if (nb::isinstance<graph::bind::ConceptGraph>(graph)) {
            native_table(nb::cast<graph::bind::ConceptGraph&>(graph), terms, allowed, with_vector, t);
        } else {
            generic_table(graph.attr("nodes"), terms, allowed, with_vector, t);
        }
    }
    const size_t n = t.memoria.size();
    std::vector<NodeScore> scored;
    score_nodes(t.terms, with_vector ? q.ref() : VecRef{}, t.spans.data(), t.spans_per_node, t.vecs.data(), n,
                t.mask.empty() ? nullptr : t.mask.data(), scored);
    vector_cache().sweep();
    if (scored.empty()) {
        guard.reset();
        return self_obj.attr("_embedding_search")(a[0], a[1], a[2], nb::arg("allowed_ids") = allowed);
    }

    std::vector<GraphHitInput> inputs;
    inputs.reserve(scored.size());
    for (const NodeScore& s : scored) {
        inputs.push_back(GraphHitInput{s.node, s.score, t.density[s.node], created_moment(t.memoria[s.node])});
    }
    GraphScoreWeights w{number(self.graph_weights.attr("score_concept_weight")),
                        number(self.graph_weights.attr("score_density_weight")),
                        number(self.graph_weights.attr("score_temporal_weight"))};
    const double threshold = PyFloat_AS_DOUBLE(a[1].ptr());
    const int64_t limit = limit_value(a[2]);
    const Now now = now_clock();
    if (nodes_only.is_valid()) {
        graph::RowDensity rows(features, nb::cast<graph::bind::ConceptGraph&>(self.concept_graph).weights);
        keep_needed(inputs, t.n_terms, w, threshold, limit, now, rows);
    }
    auto hits = graph_hits(inputs, t.n_terms, w, threshold, limit, now);

    nb::list out;
    for (const GraphHit& h : hits) {
        nb::dict hit;
        hit["memoria"] = t.memoria[h.node];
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
